// Timed reads and the receive side of a work call.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stop_token>

#include "cancellation/cancellation.hpp"
#include "concurrency/interrupt.hpp"
#include "kestrova/client/errors.hpp"
#include "kestrova/utils/redact.hpp"
#include "process/util.hpp"
#include "work_loop/polling.hpp"

namespace kestrova_protocol::detail {

using kestrova::client::RpcError;
using utils::RequestStreamTimeout;
using utils::RequestStreamUserTooSlow;

namespace {

// The test is a substring search of the message, so any runtime_error whose text contains
// RUNTIME_EXECUTOR_SHUTDOWN_ERROR counts as a shutdown, even if the text carries more around it.
bool is_executor_shutdown(const std::runtime_error& e) {
  return std::string_view(e.what()).find(RUNTIME_EXECUTOR_SHUTDOWN_ERROR) != std::string_view::npos;
}

// A pause of the receive side. On the runner's calling thread an interrupt ends it with
// KeyboardInterrupt; a stop requested on `stop` ends it at once.
void receive_pause(Seconds d, std::stop_token stop) {
  // Without a stoppable token nothing could end the condition-variable wait early, and on the
  // interrupt target the interruptible sleep is what lets an interrupt cut the pause short, so
  // both cases take that path.
  if (!stop.stop_possible() || on_interrupt_target()) {
    interruptible_sleep(d);
    return;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The mutex and condition variable are local, so nothing ever notifies them, and the predicate
  // is always false; the wait therefore ends only at the deadline or when a stop is requested, and
  // spurious wakeups just wait again.
  cv.wait_until(lock, stop, deadline_after(d), [] { return false; });
}

}  // namespace

// The thrown text is exactly what is_executor_shutdown looks for, so a read through a shut-down
// executor is rethrown by _get_next_with_timeout rather than turned into `none`.
void ReaderExecutor::check_open() const {
  if (shut_down_.load()) throw std::runtime_error(RUNTIME_EXECUTOR_SHUTDOWN_ERROR);
}

// The per-message timeout is read from the runner's timings once, here, and every read of this
// thread uses that value.
PollState::PollState(BaseRunner& r, bool primary)
    : runner(r),
      is_primary_thread(primary),
      per_message_timeout(r.timings().grpc_stream_read_message_timeout),
      executor(std::make_shared<ReaderExecutor>()) {}

// The old executor is shut down before it is replaced, so any holder of the old pointer is refused
// on its next check_open, while this state reads through the new one.
void PollState::replace_executor() {
  executor->shutdown();
  executor = std::make_shared<ReaderExecutor>();
}

NextResponse PollState::_get_next_with_timeout(BidiCall& stream, Seconds timeout, std::stop_token stop) {
  auto& logger = runner.logger();
  try {
    executor->check_open();
    auto result = stream.next_response(timeout, stop);
    // The stop is tested before the read's kind, so a response that arrives together with a stop
    // request is dropped and reported as `stopped`.
    if (stop.stop_requested()) return {NextResponse::stopped, {}};
    switch (result.kind) {
      case BidiCall::ReadKind::response:
        return {NextResponse::response, std::move(result.response)};
      case BidiCall::ReadKind::end:
        return {NextResponse::end, {}};
      case BidiCall::ReadKind::timeout:
        break;
    }
    logger.warning("Timed out getting message. Server may be slow or unresponsive.");
    replace_executor();
    throw RequestStreamTimeout("Timed out after " + seconds_text(timeout) +
                               " seconds waiting for a message from gRPC stream.");
  } catch (const RpcError& e) {
    // Only a deadline becomes a RequestStreamTimeout; every other gRPC status propagates
    // unchanged.
    if (e.code() != grpc::StatusCode::DEADLINE_EXCEEDED) throw;
    replace_executor();
    // The RpcError stays reachable as the nested exception of the RequestStreamTimeout.
    std::throw_with_nested(RequestStreamTimeout("Deadline exceeded while waiting for message from gRPC stream."));
  } catch (const std::runtime_error& e) {
    // Any runtime_error that is not the shutdown error becomes `none`, which receive_iterator
    // treats as the end of the call and answers by cancelling it.
    if (!is_executor_shutdown(e)) return {NextResponse::none, {}};
    logger.debug("RuntimeError getting next message: %s. This may happen if the executor or stream is closed.", e);
    throw;
  }
}

std::pair<std::optional<std::string>, std::optional<std::string>> PollState::check_for_metadata(BidiCall& stream,
                                                                                                 Seconds timeout) {
  auto& logger = runner.logger();
  std::optional<std::string> req_id;
  std::optional<std::string> span;
  try {
    executor->check_open();
    const auto metadata = stream.initial_metadata(timeout);
    // An empty result means the metadata did not arrive within `timeout`.
    if (!metadata) {
      logger.warning("Timed out getting initial RPC metadata. Server may be slow or unresponsive.");
      replace_executor();
      throw RequestStreamTimeout("Timed out after " + seconds_text(timeout) +
                                 " seconds waiting for metadata from gRPC stream.");
    }
    // If a key appears more than once, the last value wins.
    for (const auto& [key, value] : *metadata) {
      if (key == utils::REQ_ID_METADATA_KEY) req_id = value;
      if (key == utils::TRACING_METADATA_KEY) span = value;
    }
    // On this path the request id is always set, for example "unset-rpc-" followed by a random hex
    // id; only the catch path below can return no id.
    if (!req_id) req_id = "unset-rpc-" + random_hex_uuid();
    logger.debug("Got RPC initial metadata: req_id=%s, span=%s", req_id, span);
    return {req_id, span};
  } catch (const std::runtime_error& e) {
    if (is_executor_shutdown(e))
      logger.debug("RuntimeError getting initial metadata: %s. This may happen if the executor or stream is closed.",
                   e);
    return {req_id, span};
  }
}

void drain_call(BidiCall& call) {
  try {
    // There is no timeout, so the loop blocks until a read yields anything other than a response,
    // for example the end of the stream.
    while (call.next_response(std::nullopt).kind == BidiCall::ReadKind::response) {
    }
  } catch (const std::exception& e) {
    kestrova::utils::logger.debug(std::string("Exception while draining request stream: ") + e.what());
  }
}

utils::Sequence<ResponseElement> PollState::receive_iterator(std::shared_ptr<BidiCall> receive_grpc_stream, int,
                                                              std::stop_token stop) {
  auto& logger = runner.logger();
  const auto& timings = runner.timings();
  BidiCall& stream = *receive_grpc_stream;
  // w counts the elements yielded so far, END_OF_QUEUE included, so the gap limit applies from the
  // second message on, while the first may take up to the per-message timeout.
  int w = 0;
  try {
    while (true) {
      // The clock covers only the wait for the message, so that the consumer's work between
      // two pulls (the model's time) does not count as the client's.
      const auto st = std::chrono::steady_clock::now();
      NextResponse next = _get_next_with_timeout(stream, per_message_timeout, stop);
      if (next.kind == NextResponse::stopped) co_return;
      if (next.kind == NextResponse::end) {
        logger.debug("gRPC stream finished cleanly. Exiting receive_iterator.");
        co_return;
      }
      if (next.kind == NextResponse::none) {
        logger.debug("No response");
        stream.cancel();
        co_return;
      }
      Response& response = next.value;
      const double duration_for_message = seconds_since(st);
      // With time_between_stream_requests at 5 seconds, a later message that took 6 seconds to
      // arrive throws; one that took 4 seconds passes.
      if (w > 0 && duration_for_message > timings.time_between_stream_requests.count()) {
        logger.error("Time between messages is too long after first message: %f. Stopping the receive_iterator.",
                     duration_for_message);
        throw RequestStreamUserTooSlow("Timeout waiting for runner item after " +
                                       seconds_text(timings.time_between_stream_requests) +
                                       " seconds. This could indicate the user is sending a request stream too "
                                       "slowly between chunks.");
      }

      const auto [req_id, span] = check_for_metadata(stream, per_message_timeout);
      // The header's id fills the status only when the response carries none of its own.
      if (response.status().req_id().empty() && req_id) response.mutable_status()->set_req_id(*req_id);
      kestrova::utils::set_logger_context(req_id.value_or(""), orig_req_id);
      logger.debug("receive_iterator loop %d", w);
      if (EXTRA_LOGS) logger.debug("Got multi_runner_item_response: %s", kestrova::utils::redacted_text(response));

      // Only the first item's id is checked against the recently aborted ids.
      if (response.runner_items_size() > 0 && !response.runner_items(0).id().empty()) {
        const std::string& item_id = response.runner_items(0).id();
        // The memory is only tested under its lock; the cancel and the drain run outside it.
        if (is_recently_aborted(item_id)) {
          logger.debug("Item " + item_id + " found in recently aborted IDs, cancelling request stream");
          stream.cancel();
          logger.debug("Draining remaining request items after abort detection");
          drain_call(stream);
          co_return;
        }
      }

      // The order of the checks matters: a RUNNER_NEEDS_RETRY status ends the call even when its
      // item is marked cancelled, and both are tested before the status branches below.
      const auto code = response.status().code();
      if (code == kestrova_grpc::RUNNER_NEEDS_RETRY) {
        logger.debug("Signalled to retry. Starting a new request...");
        stream.cancel();
        co_return;
      }
      if (response.runner_items_size() == 1 &&
          response.runner_items(0).processing_info().status().code() == kestrova_grpc::RUNNER_ITEM_CANCELLED) {
        logger.debug("Request was cancelled by user, stopping work. Starting a new request...");
        const std::string item_id = response.runner_items(0).id();
        // The abort is triggered only for an item with an id; the cancel and the drain run either
        // way.
        if (!item_id.empty()) _trigger_abort(runner, item_id);
        stream.cancel();
        logger.debug("Draining remaining request items after cancellation");
        drain_call(stream);
        co_return;
      }
      if (code == kestrova_grpc::RUNNER_STREAM_END) {
        logger.debug("Signalled the end of request from the client. Breaking out of loop...");
        // The loop goes on after END_OF_QUEUE, so responses that follow it are still read and
        // checked.
        co_yield ResponseElement{utils::END_OF_QUEUE};
      } else if (code == kestrova_grpc::CONN_DOES_NOT_EXIST) {
        logger.info("Runner got a CONN_DOES_NOT_EXIST status: %s. Waiting for pod to terminate...",
                    kestrova::utils::redacted_text(response.status()));
        stream.cancel();
        // The pause comes after the cancel, and a stop request on `stop` ends it early.
        receive_pause(timings.time_to_wait_for_deletion, stop);
        co_return;
      } else if (code != kestrova_grpc::SUCCESS) {
        logger.error(
            "Runner got work that didn't have a SUCCESS or RUNNER_STREAM_END status but instead: %s. Backing off "
            "then starting a new request...",
            kestrova::utils::redacted_text(response.status()));
        stream.cancel();
        receive_pause(timings.time_before_retry, stop);
        co_return;
      } else if (response.runner_items_size() == 0) {
        logger.error("No work to do. Waiting then starting a new request...");
        stream.cancel();
        co_return;
      } else {
        co_yield ResponseElement{std::move(response)};
      }

      ++w;
      // This check runs only once the consumer has pulled again, after the element yielded above.
      if (!stream.running()) {
        logger.error("GRPC Stream is not running, stopping the receive_iterator. Starting a new request...");
        // The call is not cancelled here; END_OF_QUEUE is put on it before the pause.
        stream.put(utils::END_OF_QUEUE);
        receive_pause(timings.time_before_retry, stop);
        co_return;
      }
    }
  } catch (const RequestStreamTimeout&) {
    logger.error("Receive stream timed out waiting for next message. Forcing retry.");
    // A timed-out call is cancelled before the error propagates; RequestStreamUserTooSlow is
    // rethrown without a cancel.
    stream.cancel();
    throw;
  } catch (const RequestStreamUserTooSlow&) {
    throw;
  } catch (const std::runtime_error&) {
    logger.debug(
        "Receive stream executor was shutdown. This can happen during graceful shutdown. Exiting receive_iterator.");
  } catch (const std::exception& e) {
    // Every other exception is logged with its details, then rethrown to the consumer.
    logger.exception("%s", e);
    throw;
  }
}

}  // namespace kestrova_protocol::detail

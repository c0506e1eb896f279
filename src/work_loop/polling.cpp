// The polling loop: one work call per iteration, its failure handling and the
// connection-error budget; and the long-poll loop that runs the polling threads.
#include "work_loop/polling.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>

#include "cancellation/cancellation.hpp"
#include "concurrency/interrupt.hpp"
#include "concurrency/thread_pool.hpp"
#include "kestrova/client/errors.hpp"
#include "kestrova/utils/redact.hpp"
#include "kestrova_protocol/utils/buffered_stream.hpp"
#include "process/process_hooks.hpp"
#include "process/util.hpp"
#include "work_loop/messages.hpp"
#include "work_loop/model_calls.hpp"

namespace kestrova_protocol::detail {

namespace {

using kestrova::client::RpcError;
using utils::HealthProbeRequestHandler;

long thread_number() {
  thread_local const long number = static_cast<long>(::syscall(SYS_gettid));
  return number;
}

std::string output_text(const OutputElement& e) {
  if (std::holds_alternative<utils::EndOfQueue>(e)) return "END_OF_QUEUE";
  return kestrova::utils::redacted_text(std::get<RunnerItemOutput>(e));
}

// The iteration found no stub to open its call on (the connection was never made).
class NoStubError : public std::exception {
 public:
  const char* what() const noexcept override { return "No connection to the API"; }
};

// The pulls of an iteration's request items past the first. The model may pull its items on a
// thread of its own (a BufferedStream's reader does), so every pull passes through here: when
// the iteration ends, a pull in progress is stopped (the receive side's read or pause returns
// at once) and waited for, and a later pull gives the end without touching the iteration.
class RequestPulls {
 public:
  RequestPulls() = default;
  RequestPulls(const RequestPulls&) = delete;
  RequestPulls& operator=(const RequestPulls&) = delete;

  // What the receive side's reads and pauses end on.
  std::stop_token stop_token() const { return stop_.get_token(); }

  // One pull; false once the iteration has ended. Off the polling thread, the thread's log
  // lines carry the iteration's context meanwhile.
  class Pull {
   public:
    Pull(RequestPulls& pulls, const std::optional<kestrova::utils::LoggerContext>& context)
        : pulls_(pulls), admitted_(pulls.begin()) {
      if (!admitted_ || std::this_thread::get_id() == pulls_.owner_) return;
      own_context_.emplace(kestrova::utils::current_logger_context());
      if (context)
        kestrova::utils::set_logger_context(context->req_id, context->orig_req_id);
      else
        kestrova::utils::clear_logger_context();
    }
    ~Pull() {
      if (!admitted_) return;
      if (own_context_) {
        if (*own_context_)
          kestrova::utils::set_logger_context((*own_context_)->req_id, (*own_context_)->orig_req_id);
        else
          kestrova::utils::clear_logger_context();
      }
      pulls_.end();
    }
    Pull(const Pull&) = delete;
    Pull& operator=(const Pull&) = delete;
    explicit operator bool() const { return admitted_; }

   private:
    RequestPulls& pulls_;
    const bool admitted_;
    std::optional<std::optional<kestrova::utils::LoggerContext>> own_context_;
  };

  // The iteration ends: no pull begins any more; one in progress is stopped and waited for.
  // Not interruptible: it runs while the iteration unwinds, and the stopped pull returns at once.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    stop_.request_stop();
    std::unique_lock lock(mu_);
    ended_cv_.wait(lock, [this] { return pulling_ == 0; });
  }

 private:
  bool begin() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++pulling_;
    return true;
  }
  void end() {
    std::lock_guard lock(mu_);
    if (--pulling_ == 0) ended_cv_.notify_all();
  }

  const std::thread::id owner_ = std::this_thread::get_id();  // the polling thread
  std::stop_source stop_;
  std::mutex mu_;
  std::condition_variable ended_cv_;
  bool closed_ = false;
  int pulling_ = 0;
};

// Closes the iteration's request pulls at the end of its scope.
struct ClosePulls {
  RequestPulls& pulls;
  ~ClosePulls() { pulls.close(); }
};

// The first response, then the rest of the call's responses, pulled through `pulls`. The frame
// holds what it needs past the iteration's end, and touches `rest` only within a pull.
utils::Sequence<ResponseElement> first_then_rest(Response first, utils::UnbufferedStream<ResponseElement>& rest,
                                                 std::shared_ptr<RequestPulls> pulls,
                                                 std::optional<kestrova::utils::LoggerContext> context) {
  co_yield ResponseElement{std::move(first)};
  for (;;) {
    std::optional<ResponseElement> element;
    {
      RequestPulls::Pull pull(*pulls, context);
      if (!pull) co_return;
      element = rest.next();
    }
    if (!element) co_return;
    co_yield std::move(*element);
  }
}

void drain_outputs(utils::Sequence<OutputElement>& outputs) {
  try {
    while (outputs.next()) {
    }
  } catch (const std::exception& e) {
    kestrova::utils::logger.debug(std::string("Exception while draining output stream: ") + e.what());
  }
}

}  // namespace

CallOptions runner_call_options(const BaseRunner& runner, std::string request_id, std::optional<Seconds> timeout) {
  CallOptions options;
  options.metadata.emplace_back(utils::REQ_ID_METADATA_REQUEST_KEY, std::move(request_id));
  const auto& auth_metadata = runner.auth_helper().metadata();
  if (!auth_metadata.empty()) options.metadata.push_back(auth_metadata.front());
  options.timeout = timeout;
  options.wait_for_ready = false;
  options.log_sends = EXTRA_LOGS;
  return options;
}

void PollState::_single_thread_loop() {
  // Counted while it may call the model: the runner's destructor refuses to run meanwhile.
  ++runner.live_polling_threads_;
  struct Leave {
    std::atomic<int>& live;
    ~Leave() { --live; }
  } leave{runner.live_polling_threads_};
  while (!runner.is_stop()) {
    if (!run_iteration()) return;
  }
}

// One iteration. Everything up to the end of the result loop is the guarded block; its
// failure is handled before the final steps, which run on every way out but the process end.
bool PollState::run_iteration() {
  auto& logger = runner.logger();
  const auto& timings = runner.timings();
  if (!identity) identity = identity_of(runner);
  const RunnerIdentity& identity = *this->identity;

  std::optional<RunnerItem> item;
  std::shared_ptr<kestrova::client::Stub> current_stub_for_rpc;
  std::shared_ptr<BidiCall> receive_grpc_stream;
  bool peek_iterator_entered = false;
  auto loop_st = std::chrono::steady_clock::now();
  call.reset();

  std::exception_ptr failure;
  try {
    kestrova::utils::clear_logger_context();
    orig_req_id = "runner-" + random_hex_uuid() + (is_primary_thread ? "-p" : "");
    kestrova::utils::set_logger_context(orig_req_id, orig_req_id);
    CallOptions options = runner_call_options(runner, orig_req_id, timings.request_stream_total_timeout);
    HealthProbeRequestHandler::is_alive.store(true);
    logger.debug("Loop iteration: %d for thread %d", c, thread_number());
    loop_st = std::chrono::steady_clock::now();
    current_stub_for_rpc = runner.stub();
    auto start_message = stream_start_message(identity, is_primary_thread ? runner._task_ids() : std::string());
    if (!current_stub_for_rpc) throw NoStubError();
    receive_grpc_stream = BidiCall::open(*current_stub_for_rpc, options, {std::move(start_message)});
    call = receive_grpc_stream;

    auto request_pulls = std::make_shared<RequestPulls>();
    utils::UnbufferedStream<ResponseElement> wrapper(
        receive_iterator(receive_grpc_stream, c, request_pulls->stop_token()));
    peek_iterator_entered = true;
    // Before the wrapper goes, after the output sequence (and the model's hold on the items):
    // no pull of the items is inside the receive side once the iteration has ended.
    ClosePulls close_pulls{*request_pulls};

    auto first_element = wrapper.next();
    if (first_element && !std::holds_alternative<utils::EndOfQueue>(*first_element)) {
      Response first_multi_runner_item = std::move(std::get<Response>(*first_element));
      if (first_multi_runner_item.runner_items_size() > 1)
        throw std::runtime_error(std::string("More than one item is not supported currently. Please contact ") +
                                 SUPPORT_CONTACT);
      kestrova::utils::set_logger_context(first_multi_runner_item.status().req_id(), orig_req_id);
      item = first_multi_runner_item.runner_items(0);
      const std::string item_id = item->id();
      set_item_id(item_id);
      const auto method = item->processing_info().runner_method_type();

      auto multi_runner_item_iterator = first_then_rest(std::move(first_multi_runner_item), wrapper, request_pulls,
                                                        kestrova::utils::current_logger_context());
      utils::Sequence<OutputElement> runner_item_output_iterator;
      switch (method) {
        case kestrova_grpc::UNARY_UNARY:
          runner_item_output_iterator = predict_iterator(std::move(multi_runner_item_iterator));
          break;
        case kestrova_grpc::UNARY_STREAMING:
          runner_item_output_iterator = generate_iterator(std::move(multi_runner_item_iterator));
          break;
        case kestrova_grpc::STREAMING_STREAMING:
          runner_item_output_iterator = stream_iterator(std::move(multi_runner_item_iterator));
          break;
        default:
          throw std::runtime_error("Unsupported runner method type: " +
                                   kestrova_grpc::RunnerMethodType_Name(method) + " (" +
                                   std::to_string(static_cast<int>(method)) + ")");
      }

      logger.debug("Before stream iterator");
      const auto st = std::chrono::steady_clock::now();
      // An abort ends the loop once both sides of the call are drained.
      auto drain_both = [&](const std::string& after) {
        logger.debug("Draining remaining output items from stream " + after);
        drain_outputs(runner_item_output_iterator);
        logger.debug("Draining remaining request items " + after);
        drain_call(*receive_grpc_stream);
      };
      while (auto result = runner_item_output_iterator.next()) {
        // An interrupt that came while the model worked drops the result it gave.
        check_interrupt();
        if (!item_id.empty() && is_recently_aborted(item_id)) {
          logger.debug("Item " + item_id + " found in recently aborted IDs, cancelling result stream");
          receive_grpc_stream->cancel();
          drain_both("after abort detection");
          break;
        }
        if (receive_grpc_stream->done() || receive_grpc_stream->cancelled()) {
          if (EXTRA_LOGS) logger.debug("Protocol is done, stopping the stream loop.");
          if (!item_id.empty()) _trigger_abort(runner, item_id);
          drain_both("after abort");
          break;
        }
        if (EXTRA_LOGS) logger.debug("Posting result for item %s %s", item_id, output_text(*result));
        if (std::holds_alternative<utils::EndOfQueue>(*result)) {
          if (EXTRA_LOGS) logger.debug("result was END_OF_QUEUE, breaking out of loop.");
          receive_grpc_stream->put(utils::END_OF_QUEUE);
          break;
        }
        // A unary item's output is followed at once by END_OF_QUEUE: it goes out with the
        // half-close.
        receive_grpc_stream->put(output_message(identity, item_id, std::move(std::get<RunnerItemOutput>(*result))),
                                 /*flush=*/method != kestrova_grpc::UNARY_UNARY);
      }
      logger.debug("Duration of stream iterator %f", seconds_since(st));
    }
  } catch (...) {
    failure = std::current_exception();
  }

  // A call that heard from the API shows that the connection works: the connection-error
  // budget starts afresh, before this iteration's own failure, if any, is counted.
  if (receive_grpc_stream && receive_grpc_stream->heard_from_server()) runner._note_connection_ok();

  // Failure handling.
  bool thread_ends_normally = false;
  std::exception_ptr leaves_thread;
  if (failure) {
    auto refresh_and_pause = [&] {
      runner._update_stub(current_stub_for_rpc);
      interruptible_sleep(timings.time_before_retry);
    };
    auto post_failure = [&](std::string_view description, const std::exception& e, bool log_exception) {
      if (log_exception) logger.exception("%s", e);
      // An item that was cancelled gets nothing more, a failure (often the model's own reaction
      // to its abort) included.
      if (item && !item->id().empty() && is_recently_aborted(item->id())) {
        logger.debug("Item " + item->id() + " was aborted: its failure is not posted");
        return;
      }
      auto status = failure_status(description, e.what(), kestrova::utils::format_exception(failure));
      auto output = call_model([&] { return runner.get_runner_item_output_for_status(status); });
      auto message = failure_message(identity, item ? item->id() : std::string(), std::move(status), std::move(output));
      // The final steps' END_OF_QUEUE follows: the failure goes out with the half-close.
      if (receive_grpc_stream) receive_grpc_stream->put(std::move(message), /*flush=*/false);
    };
    try {
      try {
        std::rethrow_exception(failure);
      } catch (const KeyboardInterrupt&) {
        logger.info("Worker thread interrupted, exiting.");
        // The wrapper's scope has ended (and called its stop) on the way here.
        if (peek_iterator_entered) receive_grpc_stream->cancel("the worker thread was interrupted");
        executor->shutdown();
        logger.exception("KeyboardInterrupt");
        thread_ends_normally = true;
      } catch (const NoStubError&) {
        logger.warning("No connection to the API yet. Reconnecting...");
        refresh_and_pause();
      } catch (const std::invalid_argument& e) {
        if (std::string_view(e.what()).find(kestrova::client::CHANNEL_CLOSED_TEXT) != std::string_view::npos) {
          logger.warning("ValueError: %s. This is a recoverable connection error.", e);
          refresh_and_pause();
        } else {
          // A value error of the item (the model, the chunking, the dispatch) is that item's
          // failure: posted, and the thread goes on.
          post_failure(FAILED_TO_PROCESS_DESCRIPTION, e, true);
        }
      } catch (const RpcError& e) {
        const auto code = e.code();
        if (code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::UNAVAILABLE ||
            code == grpc::StatusCode::DEADLINE_EXCEEDED) {
          logger.info("Encountered a recoverable gRPC error: %s. Reconnecting...",
                      kestrova::client::status_code_name(code));
          runner.conn_error_count_.fetch_add(1);
          {
            std::lock_guard lk(runner.error_lock_);
            if (runner.conn_error_count_.load() > utils::MAX_CONN_ERRORS &&
                seconds_since(runner.last_successful_conn_time_) > runner.max_conn_error_interval_sec()) {
              logger.fatal("Exceeded max consecutive errors in the last %d seconds. Exiting.",
                           runner.max_conn_error_interval_sec());
              exit_immediately(1);
            }
          }
          refresh_and_pause();
        } else {
          logger.exception("Encountered a non-recoverable gRPC error: %s", e);
          leaves_thread = failure;
        }
      } catch (const utils::RequestStreamTimeout&) {
        refresh_and_pause();
      } catch (const utils::RequestStreamEmpty& e) {
        post_failure(SLOW_STREAM_DESCRIPTION, e, false);
      } catch (const utils::RequestStreamUserTooSlow& e) {
        post_failure(SLOW_STREAM_DESCRIPTION, e, false);
      } catch (const std::exception& e) {
        post_failure(FAILED_TO_PROCESS_DESCRIPTION, e, true);
      } catch (...) {
        leaves_thread = failure;
      }
    } catch (...) {
      // An error of the failure handling itself is not handled again.
      leaves_thread = std::current_exception();
    }
  }

  // Final steps.
  if (receive_grpc_stream) {
    receive_grpc_stream->put(utils::END_OF_QUEUE);
    receive_grpc_stream->abandon();
  }
  call.reset();
  set_item_id(std::nullopt);
  logger.debug("Loop iteration: %d for thread %d completed in %f seconds.", c, thread_number(), seconds_since(loop_st));
  ++c;

  if (leaves_thread) std::rethrow_exception(leaves_thread);
  return !thread_ends_normally;
}

}  // namespace kestrova_protocol::detail

namespace kestrova_protocol {

void BaseRunner::_long_poll_loop() {
  logger_.info("Starting %d threads...", num_parallel_polls_);
  try {
    if (num_parallel_polls_ == 1) {
      detail::PollState state(*this, /*is_primary_thread=*/true);
      state._single_thread_loop();
    } else {
      auto pool = std::make_shared<detail::ThreadPool>(static_cast<std::size_t>(std::max(num_parallel_polls_, 0)),
                                                       "poll-");
      pool_.store(pool);
      std::vector<detail::Future<void>> futures;
      const int primary_thread_idx = 0;
      logger_.debug("Primary thread index: %d", primary_thread_idx);
      for (int i = 0; i < num_parallel_polls_; ++i) {
        try {
          futures.push_back(pool->submit([this, primary = (i == primary_thread_idx)] {
            detail::PollState state(*this, primary);
            state._single_thread_loop();
          }));
        } catch (const std::runtime_error&) {
          // A stop while the threads are still being started shuts the pool: the threads
          // not yet started are not needed, and the loop ends with those already running.
          if (!is_stop()) throw;
          break;
        }
        logger_.debug("Sleeping for " + kestrova::utils::format_double(timings_.time_delay_between_thread_starts.count()) +
                          " second before starting thread %d",
                      i + 1);
        detail::interruptible_sleep(timings_.time_delay_between_thread_starts);
      }
      for (auto& future : futures) {
        future.get();
        logger_.debug("None");
      }
      pool->shutdown(/*wait=*/true);
    }
  } catch (const KeyboardInterrupt&) {
    logger_.info("KeyboardInterrupt caught by main thread. Shutting down...");
    force_stop();
    detail::exit_immediately(130);
  }
}

}  // namespace kestrova_protocol

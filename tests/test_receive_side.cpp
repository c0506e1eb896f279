// The polling thread's timed reads, the receive side of a work call with its status rules,
// and the pass-through stream wrapper.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "cancellation/cancellation.hpp"
#include "eventually.hpp"
#include "kestrova/client/errors.hpp"
#include "kestrova/utils/log_capture.hpp"
#include "kestrova/utils/redact.hpp"
#include "kestrova_protocol/utils/buffered_stream.hpp"
#include "process/util.hpp"
#include "rerun.hpp"
#include "test_runner.hpp"
#include "work_loop/polling.hpp"

namespace {

namespace kt = kestrova::testing;
namespace kp = kestrova_protocol;
using namespace std::chrono_literals;
using kestrova::client::RpcError;
using kestrova::testing::eventually;
using kestrova::utils::LogCapture;
using kestrova::utils::LogLevel;
using kestrova::utils::LogRecord;
using kp::detail::BidiCall;
using kp::detail::NextResponse;
using kp::detail::PollState;
using kp::detail::ResponseElement;
using kp::detail::Seconds;
using kp::utils::END_OF_QUEUE;
using kp::utils::RequestStreamTimeout;
using kp::utils::RequestStreamUserTooSlow;
using kp::utils::Sequence;
using kp::utils::UnbufferedStream;
using kt::unique_id;
using Response = kestrova_grpc::MultiRunnerItemResponse;

// kReqId is the request id the scripted server sends in its metadata. kOrigReqId is the
// x-request-id the client sends, and log records must carry it as orig_req_id.
constexpr const char* kReqId = "rid-1";
constexpr const char* kOrigReqId = "runner-orig-1";

// Matches the fallback id used when metadata has no req_id: the 10 characters "unset-rpc-"
// followed by exactly 32 lowercase hex digits, 42 characters in all.
bool is_unset_rpc_id(const std::string& id) {
  if (!id.starts_with("unset-rpc-") || id.size() != 10 + 32) return false;
  return id.find_first_not_of("0123456789abcdef", 10) == std::string::npos;
}

// Sends the metadata, writes the responses, then keeps the call open until it is cancelled.
kt::Script respond_then_hold(std::vector<Response> responses, kt::Metadata metadata = {{"req_id", kReqId}}) {
  // The lambda captures copies of the responses and metadata because it runs on the server's
  // thread after this function returns. After writing, it polls for cancellation every 100ms until
  // the client cancels or the server shuts down. The call therefore stays running, and a further
  // read waits instead of seeing the end of the stream.
  return [responses = std::move(responses), metadata = std::move(metadata)](kt::ServerCall& call) {
    call.send_initial_metadata(metadata);
    for (const auto& r : responses)
      if (!call.write(r)) return grpc::Status(grpc::StatusCode::CANCELLED, "gone");
    while (!call.wait_for_cancel(100ms) && !call.shutting_down()) {
    }
    return grpc::Status(grpc::StatusCode::CANCELLED, "held");
  };
}

// Builds a work response holding a single unary-unary item with the given id; element_name reads
// that id back.
Response item_response(const std::string& id) { return kt::work_response(kt::make_item(id, kestrova_grpc::UNARY_UNARY, 1)); }

// Reduces a receive element to a comparable name: "END" for the end-of-queue marker, otherwise the
// first item's id, or "<no item>" if there are no items.
std::string element_name(const ResponseElement& e) {
  if (std::holds_alternative<kp::utils::EndOfQueue>(e)) return "END";
  const auto& r = std::get<Response>(e);
  return r.runner_items_size() > 0 ? r.runner_items(0).id() : "<no item>";
}

// Each test gets a scripted API server, a runner pointed at it, and a PollState built on that
// runner, with fast timings unless the test rebuilds them.
class ReceiveSide : public ::testing::Test {
 protected:
  void SetUp() override { make_runner(kt::fast_timings()); }

  void make_runner(kp::Timings timings) {
    // The poll state is built on the runner, so it is dropped before the runner and rebuilt after
    // the new one; this lets a test change the timings after SetUp.
    state.reset();
    runner.reset();
    auto options = kt::options_for(server);
    options.timings = timings;
    runner = std::make_unique<kt::TestRunner>(options);
    state = std::make_unique<PollState>(*runner, true);
  }

  // Opens a work call as the polling loop does and makes it the iteration's call.
  std::shared_ptr<BidiCall> open_call(std::optional<Seconds> deadline = std::nullopt) {
    // The call is opened with one stream-start request for runner-1 and kOrigReqId in its
    // metadata; an optional deadline becomes the call's timeout. orig_req_id and call are then set
    // on the state, as the polling loop sets them before reading.
    kp::detail::CallOptions options;
    options.metadata = {{"x-request-id", kOrigReqId}};
    options.timeout = deadline;
    kestrova_grpc::PostRunnerItemOutputsRequest start;
    start.set_runner_id("runner-1");
    start.mutable_status()->set_code(kestrova_grpc::RUNNER_STREAM_START);
    auto call = BidiCall::open(*runner->stub(), options, {start});
    state->orig_req_id = kOrigReqId;
    state->call = call;
    return call;
  }

  // The server's record of the n-th work call, once the client's cancellation reached it.
  bool server_saw_cancel(std::size_t n) {
    // Client cancellation reaches the server asynchronously, so this retries until the server's
    // n-th recorded work call shows it.
    return eventually([&] {
      auto calls = server.work_calls();
      return calls.size() > n && calls[n].cancelled_by_client;
    });
  }

  kt::TestApiServer server;
  std::unique_ptr<kt::TestRunner> runner;
  std::unique_ptr<PollState> state;
};

// ---- timed reads

TEST_F(ReceiveSide, AStalledServerTimesOutAndLaterReadsAreNotStuckBehindIt) {
  // The script's thread outlives this body: the flag lives with the script, not on this stack,
  // whose memory the teardown reuses while that thread may still run.
  auto go = std::make_shared<std::atomic<bool>>(false);
  // The script sends metadata at once but holds back its one message until go is set. This keeps
  // the first read stuck.
  server.push_work_script([go](kt::ServerCall& call) {
    call.send_initial_metadata({{"req_id", kReqId}});
    while (!go->load() && !call.shutting_down()) call.pause(5ms);
    call.write(item_response("late"));
    return kt::hold_until_cancelled()(call);
  });
  LogCapture capture;
  auto call = open_call();
  // The first executor is kept so the test can show the timed-out read replaced it: the old one is
  // shut down with the stuck read still on it, and later reads get a fresh executor.
  const auto first_executor = state->executor;
  try {
    state->_get_next_with_timeout(*call, Seconds(0.25));
    ADD_FAILURE() << "no time-out";
  } catch (const RequestStreamTimeout& e) {
    EXPECT_STREQ(e.what(), "Timed out after 0.25 seconds waiting for a message from gRPC stream.");
  }
  EXPECT_TRUE(capture.contains(LogLevel::warning, "Timed out getting message. Server may be slow or unresponsive."));
  EXPECT_NE(state->executor, first_executor);
  EXPECT_TRUE(first_executor->is_shutdown());
  EXPECT_FALSE(state->executor->is_shutdown());

  go->store(true);
  // Once the server has written, a read with a long limit gets "late", so the message the
  // timed-out read waited for was not lost.
  const auto next = state->_get_next_with_timeout(*call, Seconds(10.0));
  ASSERT_EQ(next.kind, NextResponse::response);
  EXPECT_EQ(next.value.runner_items(0).id(), "late");
}

TEST_F(ReceiveSide, MissingInitialMetadataTimesOut) {
  server.push_work_script(kt::hold_until_cancelled());
  LogCapture capture;
  auto call = open_call();
  const auto first_executor = state->executor;
  try {
    // The server never sends metadata. The metadata check times out after 1 second, logs a warning
    // and replaces the executor, as a timed-out message read does.
    state->check_for_metadata(*call, Seconds(1.0));
    ADD_FAILURE() << "no time-out";
  } catch (const RequestStreamTimeout& e) {
    EXPECT_STREQ(e.what(), "Timed out after 1 seconds waiting for metadata from gRPC stream.");
  }
  EXPECT_TRUE(capture.contains(LogLevel::warning,
                               "Timed out getting initial RPC metadata. Server may be slow or unresponsive."));
  EXPECT_NE(state->executor, first_executor);
}

TEST_F(ReceiveSide, ThePassingOfTheCallsDeadlineIsATimeOutWithTheGrpcErrorAsItsCause) {
  server.push_work_script(kt::hold_until_cancelled());
  LogCapture capture;
  // The call's 0.3 s deadline is shorter than the 10 s read limit, so gRPC's deadline error ends
  // the read first. It is rethrown as RequestStreamTimeout with the RpcError nested inside. The
  // executor is still replaced, but the read-limit warning is not logged.
  auto call = open_call(Seconds(0.3));
  const auto first_executor = state->executor;
  try {
    state->_get_next_with_timeout(*call, Seconds(10.0));
    ADD_FAILURE() << "no time-out";
  } catch (const RequestStreamTimeout& e) {
    EXPECT_STREQ(e.what(), "Deadline exceeded while waiting for message from gRPC stream.");
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    ASSERT_NE(nested, nullptr);
    try {
      nested->rethrow_nested();
    } catch (const RpcError& cause) {
      EXPECT_EQ(cause.code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    }
  }
  EXPECT_NE(state->executor, first_executor);
  EXPECT_FALSE(capture.contains(LogLevel::warning, "Timed out getting message. Server may be slow or unresponsive."));
}

TEST_F(ReceiveSide, InitialMetadataGivesTheRequestIdAndTheSpan) {
  struct Case {
    const char* name;
    kt::Metadata metadata;
    std::optional<std::string> req_id;  // nullopt: an "unset-rpc-" id
    std::optional<std::string> span;
  };
  // Cases: with no req_id the fallback unset-rpc id is used; with no span the span is empty; with
  // two req_id values the later one, "b", is used. The debug line shows the span or "None".
  const std::vector<Case> cases = {
      {"both", {{"req_id", "a"}, {"tracing-span-info", "s"}}, "a", "s"},
      {"span only", {{"tracing-span-info", "s"}}, std::nullopt, "s"},
      {"neither", {{"other", "x"}}, std::nullopt, std::nullopt},
      {"two request ids", {{"req_id", "a"}, {"req_id", "b"}}, "b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.push_work_script(respond_then_hold({}, c.metadata));
    LogCapture capture;
    auto call = open_call();
    const auto [req_id, span] = state->check_for_metadata(*call, Seconds(10.0));
    ASSERT_TRUE(req_id);
    if (c.req_id)
      EXPECT_EQ(*req_id, *c.req_id);
    else
      EXPECT_TRUE(is_unset_rpc_id(*req_id)) << *req_id;
    EXPECT_EQ(span, c.span);
    EXPECT_TRUE(capture.contains(LogLevel::debug, "Got RPC initial metadata: req_id=" + *req_id +
                                                      ", span=" + c.span.value_or("None")));
    // Each case's call is cancelled before the next case so that its held script can end.
    call->cancel();
  }
}

TEST_F(ReceiveSide, AShutDownReaderExecutorRefusesReads) {
  server.push_work_script(respond_then_hold({item_response("x")}));
  LogCapture capture;
  auto call = open_call();
  // With the reader executor shut down, a message read throws runtime_error and logs at debug
  // level. The metadata check does not throw and returns two empty values. The receive sequence
  // ends without producing anything.
  state->executor->shutdown();
  try {
    state->_get_next_with_timeout(*call, Seconds(10.0));
    ADD_FAILURE() << "the read went through";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot schedule new futures after shutdown");
  }
  EXPECT_TRUE(capture.contains(LogLevel::debug,
                               "RuntimeError getting next message: cannot schedule new futures after shutdown. This "
                               "may happen if the executor or stream is closed."));
  const auto [req_id, span] = state->check_for_metadata(*call, Seconds(10.0));
  EXPECT_EQ(req_id, std::nullopt);
  EXPECT_EQ(span, std::nullopt);
  EXPECT_TRUE(capture.contains(LogLevel::debug,
                               "RuntimeError getting initial metadata: cannot schedule new futures after shutdown. "
                               "This may happen if the executor or stream is closed."));

  auto receive = state->receive_iterator(call, 0);
  EXPECT_EQ(receive.next(), std::nullopt);
  EXPECT_TRUE(capture.contains(LogLevel::debug,
                               "Receive stream executor was shutdown. This can happen during graceful shutdown. "
                               "Exiting receive_iterator."));
}

// ---- the receive side

TEST_F(ReceiveSide, EachStatusRuleHasItsEffect) {
  using Line = std::pair<LogLevel, std::string>;
  // Each case gives the responses the server sends and the expected result: the elements produced
  // in order, whether the sequence ends, whether the call was cancelled, which log lines must
  // appear or be absent, the least time before the end, and an id that must then be in the
  // recently-aborted memory.
  struct Case {
    std::string name{};
    std::vector<Response> responses{};
    std::vector<std::string> produced{};  // element names, in order
    bool ends = false;                    // then the sequence ends
    bool cancels = false;                 // the receive side cancelled the call
    std::vector<Line> lines{};
    std::vector<std::string> absent{};    // texts that no line may contain
    Seconds pause{0.0};                   // the sequence ends only after this pause
    std::string aborted{};                // an id that must be in the recently-aborted memory after
  };
  const auto& t = runner->timings();
  // The recently-aborted memory is queried by id alone and outlives a case, so the ids are made
  // unique to keep them from matching ids used elsewhere.
  const std::string cancelled_id = unique_id("cancelled");
  const std::string aborted_id = unique_id("aborted");
  // aborted_id is recorded before any call, so the case that later receives it must reach the
  // abort path before looking at the response status.
  kp::detail::_trigger_abort(*runner, aborted_id);  // already aborted before its call
  // The first of two items is marked cancelled only in its own processing info. The case shows
  // that this neither ends the stream nor records an abort; the item is simply produced.
  auto two_items = item_response("first-of-two");
  two_items.mutable_runner_items(0)->mutable_processing_info()->mutable_status()->set_code(
      kestrova_grpc::RUNNER_ITEM_CANCELLED);
  *two_items.add_runner_items() = kt::make_item("second-of-two", kestrova_grpc::UNARY_UNARY, 1);
  // This response says RUNNER_NEEDS_RETRY, but its item is already aborted. The case expects the
  // abort path to win and "Signalled to retry" to be absent.
  auto aborted_retry = item_response(aborted_id);
  aborted_retry.mutable_status()->set_code(kestrova_grpc::RUNNER_NEEDS_RETRY);
  // These rebuild the statuses the server sends, with kReqId filled in from the metadata, so the
  // expected log text matches their redacted rendering.
  kestrova_grpc::Status conn_status;
  conn_status.set_code(kestrova_grpc::CONN_DOES_NOT_EXIST);
  conn_status.set_req_id(kReqId);
  kestrova_grpc::Status failed_status;
  failed_status.set_code(kestrova_grpc::RUNNER_PROCESSING_FAILED);
  failed_status.set_req_id(kReqId);

  const std::vector<Case> cases = {
      {.name = "success",
       .responses = {item_response("a")},
       .produced = {"a"},
       .lines = {{LogLevel::debug, "receive_iterator loop 0"}}},
      {.name = "retry",
       .responses = {kt::status_response(kestrova_grpc::RUNNER_NEEDS_RETRY)},
       .ends = true,
       .cancels = true,
       .lines = {{LogLevel::debug, "Signalled to retry. Starting a new request..."}}},
      {.name = "cancelled item",
       .responses = {kt::cancelled_item_response(cancelled_id)},
       .ends = true,
       .cancels = true,
       .lines = {{LogLevel::debug, "Request was cancelled by user, stopping work. Starting a new request..."},
                 {LogLevel::info, "Abort item id '" + cancelled_id + "'"},
                 {LogLevel::debug, "Draining remaining request items after cancellation"}},
       .aborted = cancelled_id},
      {.name = "cancelled item without an id",
       .responses = {kt::cancelled_item_response("")},
       .ends = true,
       .cancels = true,
       .lines = {{LogLevel::debug, "Request was cancelled by user, stopping work. Starting a new request..."},
                 {LogLevel::debug, "Draining remaining request items after cancellation"}},
       .absent = {"Abort item id"}},
      {.name = "two items, the first cancelled",
       .responses = {two_items},
       .produced = {"first-of-two"},
       .absent = {"Abort item id"}},
      {.name = "end of the client's stream, then more",
       .responses = {kt::status_response(kestrova_grpc::RUNNER_STREAM_END), item_response("b")},
       .produced = {"END", "b"},
       .lines = {{LogLevel::debug, "Signalled the end of request from the client. Breaking out of loop..."},
                 {LogLevel::debug, "receive_iterator loop 0"},
                 {LogLevel::debug, "receive_iterator loop 1"}}},
      {.name = "connection gone",
       .responses = {kt::status_response(kestrova_grpc::CONN_DOES_NOT_EXIST)},
       .ends = true,
       .cancels = true,
       .lines = {{LogLevel::info, "Runner got a CONN_DOES_NOT_EXIST status: " +
                                      kestrova::utils::redacted_text(conn_status) +
                                      ". Waiting for pod to terminate..."}},
       .pause = t.time_to_wait_for_deletion},
      {.name = "any other status",
       .responses = {kt::status_response(kestrova_grpc::RUNNER_PROCESSING_FAILED)},
       .ends = true,
       .cancels = true,
       .lines = {{LogLevel::error,
                  "Runner got work that didn't have a SUCCESS or RUNNER_STREAM_END status but instead: " +
                      kestrova::utils::redacted_text(failed_status) +
                      ". Backing off then starting a new request..."}},
       .pause = t.time_before_retry},
      {.name = "no items",
       .responses = {kt::status_response(kestrova_grpc::SUCCESS)},
       .ends = true,
       .cancels = true,
       .lines = {{LogLevel::error, "No work to do. Waiting then starting a new request..."}}},
      {.name = "an item already aborted, whatever its status",
       .responses = {aborted_retry},
       .ends = true,
       .cancels = true,
       .lines = {{LogLevel::debug, "Item " + aborted_id + " found in recently aborted IDs, cancelling request stream"},
                 {LogLevel::debug, "Draining remaining request items after abort detection"}},
       .absent = {"Signalled to retry", "Skipping duplicate abort"}},
  };

  // Each case opens exactly one work call, in order, so index i also names the server's i-th
  // recorded call for server_saw_cancel.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    server.push_work_script(respond_then_hold(c.responses));
    LogCapture capture;
    auto call = open_call();
    auto receive = state->receive_iterator(call, static_cast<int>(i));
    // t0 is taken before the first read, so the pause check covers the wait before the sequence
    // ends, for example time_before_retry for "any other status".
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& expected : c.produced) {
      auto element = receive.next();
      ASSERT_TRUE(element);
      EXPECT_EQ(element_name(*element), expected);
    }
    if (c.ends) {
      EXPECT_EQ(receive.next(), std::nullopt);
      EXPECT_GE(std::chrono::steady_clock::now() - t0, c.pause);
    }
    for (const auto& [level, text] : c.lines) EXPECT_TRUE(capture.contains(level, text)) << text;
    for (const auto& text : c.absent) EXPECT_FALSE(capture.contains_substring(text)) << text;
    if (!c.aborted.empty()) {
      EXPECT_TRUE(kp::detail::is_recently_aborted(c.aborted));
    }
    // Cases that end by cancelling must show the cancellation on both the client call and the
    // server; the other cases leave the call running.
    if (c.cancels) {
      EXPECT_TRUE(call->cancelled());
      EXPECT_TRUE(server_saw_cancel(i));
    } else {
      EXPECT_TRUE(call->running());
    }
    // Closing the sequence and cancelling the call lets the held script finish before the next
    // case pushes its own.
    receive.close();
    call->cancel();
  }
}

TEST_F(ReceiveSide, ACallThatEndedWhileItsResponseWasServedEndsTheSequence) {
  // serve_items writes the one response and then ends the call. The next read finds the call no
  // longer running, logs an error, waits time_before_retry and ends without cancelling.
  server.push_work_script(kt::serve_items({item_response("only")}, {{"req_id", kReqId}}, 0ms));
  LogCapture capture;
  auto call = open_call();
  auto receive = state->receive_iterator(call, 0);
  auto first = receive.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(element_name(*first), "only");
  ASSERT_TRUE(eventually([&] { return call->done(); }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(receive.next(), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, runner->timings().time_before_retry);
  EXPECT_TRUE(capture.contains(LogLevel::error,
                               "GRPC Stream is not running, stopping the receive_iterator. Starting a new request..."));
  EXPECT_FALSE(call->cancelled());
}

TEST_F(ReceiveSide, TheEndOfTheResponsesAndTheCallsErrorsEndTheSequence) {
  struct Case {
    const char* name;
    grpc::Status status;
  };
  const std::vector<Case> cases = {
      {"clean end", grpc::Status::OK},
      {"gRPC error", grpc::Status(grpc::StatusCode::INTERNAL, "kaput")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script sends metadata and returns its status with no responses. OK ends the sequence
    // with a debug line. INTERNAL comes out of next() as an RpcError and is logged with "INTERNAL:
    // kaput". Neither case cancels the call.
    server.push_work_script([status = c.status](kt::ServerCall& call) {
      call.send_initial_metadata({{"req_id", kReqId}});
      return status;
    });
    LogCapture capture;
    auto call = open_call();
    auto receive = state->receive_iterator(call, 0);
    if (c.status.ok()) {
      EXPECT_EQ(receive.next(), std::nullopt);
      EXPECT_TRUE(capture.contains(LogLevel::debug, "gRPC stream finished cleanly. Exiting receive_iterator."));
    } else {
      try {
        receive.next();
        ADD_FAILURE() << "no error";
      } catch (const RpcError& e) {
        EXPECT_EQ(e.code(), grpc::StatusCode::INTERNAL);
      }
      EXPECT_TRUE(capture.contains_substring("INTERNAL: kaput\n"));
    }
    EXPECT_FALSE(call->cancelled());
  }
}

TEST_F(ReceiveSide, ATimedOutReadCancelsTheCallAndPassesOn) {
  auto timings = kt::fast_timings();
  timings.grpc_stream_read_message_timeout = Seconds(0.25);
  make_runner(timings);
  server.push_work_script(respond_then_hold({}));
  LogCapture capture;
  auto call = open_call();
  // Waiting until the server holds the call means the 0.25 s read limit starts only once the call
  // exists. The timeout then cancels the call and is rethrown as RequestStreamTimeout.
  ASSERT_TRUE(server.wait_for_work_calls(1, 10s));
  auto receive = state->receive_iterator(call, 0);
  EXPECT_THROW(receive.next(), RequestStreamTimeout);
  EXPECT_TRUE(capture.contains(LogLevel::error, "Receive stream timed out waiting for next message. Forcing retry."));
  EXPECT_TRUE(call->cancelled());
  EXPECT_TRUE(server_saw_cancel(0));
}

TEST_F(ReceiveSide, TheRequestIdComesFromTheMetadata) {
  // The first response has no req_id of its own and is given the metadata's id, or an unset-rpc id
  // if there is none. The second keeps its own "own-id".
  auto own = item_response("second");
  own.mutable_status()->set_req_id("own-id");
  struct Case {
    const char* name;
    kt::Metadata metadata;
  };
  const std::vector<Case> cases = {{"metadata with a request id", {{"req_id", kReqId}}},
                                   {"metadata without one", {}}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    server.push_work_script(respond_then_hold({item_response("first"), own}, cases[i].metadata));
    LogCapture capture;
    auto call = open_call();
    auto receive = state->receive_iterator(call, 0);
    auto first = receive.next();
    auto second = receive.next();
    ASSERT_TRUE(first && second);
    const auto& filled = std::get<Response>(*first).status().req_id();
    if (cases[i].metadata.empty())
      EXPECT_TRUE(is_unset_rpc_id(filled)) << filled;
    else
      EXPECT_EQ(filled, kReqId);
    EXPECT_EQ(std::get<Response>(*second).status().req_id(), "own-id");
    // The logging context takes the metadata's id (a fresh default one for each response
    // when there is none), never the response's own.
    std::vector<std::string> tags;
    // Each response logs one "receive_iterator loop" line, so two responses give exactly two tags.
    for (const auto& r : capture.records()) {
      if (!r.message.starts_with("receive_iterator loop ")) continue;
      tags.push_back(r.req_id);
      EXPECT_EQ(r.orig_req_id, kOrigReqId);
    }
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0], filled);
    if (cases[i].metadata.empty())
      EXPECT_TRUE(is_unset_rpc_id(tags[1])) << tags[1];
    else
      EXPECT_EQ(tags[1], kReqId);
    receive.close();
    call->cancel();
  }
}

TEST_F(ReceiveSide, ASlowClientIsDetectedAndASlowModelIsNot) {
  auto timings = kt::fast_timings();
  // The limit between stream messages is 0.3 s and the gap is 800ms, so any gap that is counted
  // breaks the limit.
  timings.time_between_stream_requests = Seconds(0.3);
  make_runner(timings);
  const auto gap = 800ms;
  auto stream_item = [](const std::string& id) {
    return kt::work_response(kt::make_item(id, kestrova_grpc::STREAMING_STREAMING, 1));
  };

  {
    SCOPED_TRACE("the client pauses between its messages");
    // The server pauses between s1 and s2. The second read throws RequestStreamUserTooSlow, logs
    // the gap and leaves the call uncancelled.
    server.push_work_script([&](kt::ServerCall& call) {
      call.send_initial_metadata({{"req_id", kReqId}});
      call.write(stream_item("s1"));
      call.pause(gap);
      call.write(stream_item("s2"));
      return kt::hold_until_cancelled()(call);
    });
    LogCapture capture;
    auto call = open_call();
    auto receive = state->receive_iterator(call, 0);
    ASSERT_TRUE(receive.next());
    try {
      receive.next();
      ADD_FAILURE() << "the slow client went unnoticed";
    } catch (const RequestStreamUserTooSlow& e) {
      EXPECT_STREQ(e.what(),
                   "Timeout waiting for runner item after 0.3 seconds. This could indicate the user is sending a "
                   "request stream too slowly between chunks.");
    }
    EXPECT_TRUE(capture.contains_substring("Time between messages is too long after first message: "));
    EXPECT_FALSE(call->cancelled());
    call->cancel();
  }
  {
    SCOPED_TRACE("the first message is late and the model is slow");
    // Here the 800ms wait is before the first message, and the test itself sleeps 800ms after each
    // read. No read throws, so neither the wait for the first message nor the consumer's time
    // counts against the client.
    server.push_work_script([&](kt::ServerCall& call) {
      call.send_initial_metadata({{"req_id", kReqId}});
      call.pause(gap);
      call.write(stream_item("m1"));
      call.write(stream_item("m2"));
      call.write(stream_item("m3"));
      return kt::hold_until_cancelled()(call);
    });
    auto call = open_call();
    auto receive = state->receive_iterator(call, 0);
    for (const char* id : {"m1", "m2", "m3"}) {
      auto element = receive.next();  // throws if the model's time were counted as the client's
      ASSERT_TRUE(element);
      EXPECT_EQ(element_name(*element), id);
      std::this_thread::sleep_for(gap);  // the model at work on the item
    }
    call->cancel();
  }
}

// The responses written to the log (EXTRA_LOGS) never show a secret. EXTRA_LOGS is read once
// when the library loads, so the check runs in a child process started with it on.
TEST_F(ReceiveSide, LoggedResponsesHaveTheirSecretsRedacted) {
  // The value is only a marker text whose presence in any log output is searched for.
  constexpr const char* kSecret = "tok-3f9a-secret-value";
  // Without EXTRA_LOGS the test reruns itself in a child process with it set. It then checks that
  // the child passed, logged the response, and never printed the marker. Inside the child the
  // checks below run directly.
  if (!kp::EXTRA_LOGS) {
    const auto rerun = kt::rerun_current_test_with({"EXTRA_LOGS=true"});
    EXPECT_TRUE(rerun.passed()) << rerun.output;
    EXPECT_NE(rerun.output.find("Got multi_runner_item_response: "), std::string::npos) << rerun.output;
    EXPECT_EQ(rerun.output.find(kSecret), std::string::npos) << rerun.output;
    return;
  }

  auto item = kt::make_item("annotate-1", kestrova_grpc::UNARY_UNARY, 0);
  // The marker goes into the auto-annotation request's authorization value; the logged response
  // must show "<redacted>" instead.
  item.mutable_auto_annotation_request()->set_authorization_value(kSecret);
  server.push_work_script(respond_then_hold({kt::work_response(item)}));
  LogCapture capture;
  auto call = open_call();
  auto receive = state->receive_iterator(call, 0);
  ASSERT_TRUE(receive.next());
  bool logged = false;
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find(kSecret), std::string::npos) << r.message;
    if (r.message.starts_with("Got multi_runner_item_response: ")) {
      logged = true;
      EXPECT_NE(r.message.find("<redacted>"), std::string::npos) << r.message;
    }
  }
  EXPECT_TRUE(logged);
  call->cancel();
}

// ---- the pass-through wrapper

struct WrappedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The coroutine yields the items and then rethrows the given exception_ptr, so the read after the
// last item fails with that exact exception object.
Sequence<int> failing_after(std::vector<int> items, std::exception_ptr error) {
  for (int i : items) co_yield i;
  std::rethrow_exception(error);
}

TEST(UnbufferedStreamTest, HandsOnItemsAndTheEndUnchanged) {
  LogCapture capture;
  // Items and the end pass through unchanged; a read after the end still gives nullopt, and
  // nothing is logged.
  UnbufferedStream<int> wrapper(Sequence<int>::from_vector({1, 2, 3}));
  std::vector<int> seen;
  for (int i : wrapper) seen.push_back(i);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(wrapper.next(), std::nullopt);
  EXPECT_TRUE(capture.records().empty());
}

TEST(UnbufferedStreamTest, AFailingReadIsLoggedOnlyWhenLogLevelIsExactlyDebug) {
  struct Case {
    std::optional<std::string> log_level;
    bool logs;
  };
  // Only the exact text "DEBUG" turns logging on. Lower case, surrounding spaces, "INFO" and an
  // unset variable do not.
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"INFO", false}, {"debug", false}, {" DEBUG", false}, {"DEBUG ", false}, {"DEBUG", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log_level.value_or("<unset>"));
    // ScopedEnv restores the environment after each case, and LOG_LEVEL is unset first so the
    // outer environment cannot decide the result.
    kt::ScopedEnv env;
    env.unset("LOG_LEVEL");
    LogCapture capture;
    const auto error = std::make_exception_ptr(WrappedError("the stream broke"));
    UnbufferedStream<int> wrapper(failing_after({7}, error));
    // The variable is read at the failing read, not when the wrapper is made.
    if (c.log_level) env.set("LOG_LEVEL", *c.log_level);
    EXPECT_EQ(wrapper.next(), 7);
    try {
      wrapper.next();
      ADD_FAILURE() << "no error";
    } catch (const WrappedError& e) {
      EXPECT_STREQ(e.what(), "the stream broke");
    }
    const auto records = capture.records();
    if (c.logs) {
      // The single record is at error level, starts with the exception text and a newline, and
      // names the type WrappedError.
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, LogLevel::error);
      EXPECT_TRUE(records[0].message.starts_with("the stream broke\n")) << records[0].message;
      EXPECT_NE(records[0].message.find("WrappedError"), std::string::npos) << records[0].message;
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
}

TEST(UnbufferedStreamTest, RethrowsTheSameErrorObjectAndLetsAnInterruptPass) {
  kt::ScopedEnv env;
  env.set("LOG_LEVEL", "DEBUG");
  LogCapture capture;
  {
    const auto error = std::make_exception_ptr(WrappedError("same"));
    UnbufferedStream<int> wrapper(failing_after({}, error));
    try {
      wrapper.next();
    } catch (const WrappedError& e) {
      try {
        std::rethrow_exception(error);
      } catch (const WrappedError& original) {
        // Comparing addresses shows the caught object is the one held by the exception_ptr, not a
        // copy.
        EXPECT_EQ(&e, &original);
      }
    }
  }
  capture.clear();
  // Even with LOG_LEVEL=DEBUG a KeyboardInterrupt passes through without being logged.
  UnbufferedStream<int> wrapper(failing_after({}, std::make_exception_ptr(kp::KeyboardInterrupt{})));
  EXPECT_THROW(wrapper.next(), kp::KeyboardInterrupt);
  EXPECT_TRUE(capture.records().empty());
}

TEST(UnbufferedStreamTest, StopDoesNothingAndMayBeRepeated) {
  UnbufferedStream<int> wrapper(Sequence<int>::from_vector({1, 2}));
  // stop() before reading, repeated, and between reads changes nothing: both items still arrive in
  // order.
  wrapper.stop();
  wrapper.stop();
  EXPECT_EQ(wrapper.next(), 1);
  wrapper.stop();
  EXPECT_EQ(wrapper.next(), 2);
}

}  // namespace

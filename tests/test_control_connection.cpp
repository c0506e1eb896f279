// The control connection: cancellations announced on the control call, reconnection after
// an end or an error, and its end once the runner stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "cancellation/cancellation.hpp"
#include "cancellation/control_connection.hpp"
#include "kestrova/utils/log_capture.hpp"
#include "process/util.hpp"
#include "rerun.hpp"
#include "test_runner.hpp"

namespace {

namespace kt = kestrova::testing;
namespace kp = kestrova_protocol;
using namespace std::chrono_literals;
using kestrova::utils::LogCapture;
using kestrova::utils::LogLevel;
using kp::detail::RunnerAccess;
using kt::unique_id;
using Response = kestrova_grpc::MultiRunnerItemResponse;

// Runs the control connection on the runner's control thread; the runner's destructor ends
// and joins it.
void start_control_connection(kt::TestRunner& runner) {
  // The thread is stored on the runner's control state so that the runner can join it. Catching
  // everything here turns an escaping exception into a test failure rather than std::terminate.
  RunnerAccess::control(runner)->thread = std::thread([&runner] {
    try {
      kp::detail::_start_control_connection(runner);
    } catch (...) {
      ADD_FAILURE() << "the control connection let an error out";
    }
  });
}

// The joinable check avoids std::system_error when the thread never started or was already joined.
void join_control_connection(kt::TestRunner& runner) {
  auto& thread = RunnerAccess::control(runner)->thread;
  if (thread.joinable()) thread.join();
}

// Records the ids that reach the abort callback; restores the default callback at the end.
class AbortedIds {
 public:
  // The callback holds the State through its own shared_ptr, so recording stays valid even while
  // the library keeps a copy of the callback.
  AbortedIds() : state_(std::make_shared<State>()) {
    kp::register_item_abort_callback([s = state_](const std::string& id) {
      std::lock_guard lk(s->mu);
      s->ids.push_back(id);
      s->cv.notify_all();
    });
  }
  ~AbortedIds() { kp::register_item_abort_callback(kp::detail::default_abort_callback()); }
  // Returns false if the id has not arrived within the timeout. The predicate is checked under the
  // mutex, so an id recorded before the wait is still found.
  bool wait_for(const std::string& id, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_for(lk, timeout, [&] {
      return std::find(state_->ids.begin(), state_->ids.end(), id) != state_->ids.end();
    });
  }
  // Returns a copy taken under the lock, so callers never read the vector while the callback is
  // appending to it.
  std::vector<std::string> ids() const {
    std::lock_guard lk(state_->mu);
    return state_->ids;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> ids;
  };
  std::shared_ptr<State> state_;
};

// Writes each response in order. A failed write means the client has gone, so the script returns
// CANCELLED. Otherwise it holds the call open, so the runner never sees an end and never
// reconnects.
kt::Script write_then_hold(std::vector<Response> responses) {
  return [responses = std::move(responses)](kt::ServerCall& call) {
    for (const auto& r : responses)
      if (!call.write(r)) return grpc::Status(grpc::StatusCode::CANCELLED, "gone");
    return kt::hold_until_cancelled()(call);
  };
}

// Ends the call once the client has closed its request side.
kt::Script end_at_request_end() {
  // The call ends with OK even if the 30 s wait runs out, so the runner sees a plain end of
  // stream.
  return [](kt::ServerCall& call) {
    call.wait_for_request_end(30s);
    return grpc::Status::OK;
  };
}

// Returns the first value stored under key, or an empty string when the key is absent.
std::string metadata_value(const kt::RecordedCall& call, const std::string& key) {
  for (const auto& [k, v] : call.metadata)
    if (k == key) return v;
  return {};
}

// Accepts "runner-control-" (15 characters) followed by exactly 32 lowercase hex digits, 47
// characters in all. Scanning from the end of the prefix, npos means every remaining character is
// a hex digit.
bool is_control_req_id(const std::string& id) {
  const std::string prefix = "runner-control-";
  return id.starts_with(prefix) && id.size() == prefix.size() + 32 &&
         id.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

TEST(ControlConnection, AnnouncedCancellationsReachTheAbortAndOthersAreIgnored) {
  kt::TestApiServer server;
  const std::string cancelled = unique_id("ctl");
  const std::string pair_a = unique_id("pair");
  // This response carries two cancelled items, pair_a and a second id, and
  // is_recently_aborted(pair_a) below shows that neither of them is aborted.
  auto two_cancelled = kt::cancelled_item_response(pair_a);
  *two_cancelled.add_runner_items() = kt::cancelled_item_response(unique_id("pair")).runner_items(0);
  const std::string not_cancelled = unique_id("busy");
  auto other_code = kt::cancelled_item_response(not_cancelled);
  // The same item shape, but with a status code other than cancellation, is not aborted.
  other_code.mutable_runner_items(0)->mutable_processing_info()->mutable_status()->set_code(
      kestrova_grpc::RUNNER_PROCESSING_FAILED);
  server.push_control_script(write_then_hold({two_cancelled, other_code,
                                              kt::status_response(kestrova_grpc::SUCCESS),
                                              kt::cancelled_item_response(cancelled),
                                              kt::cancelled_item_response(cancelled)}));
  AbortedIds aborted;
  LogCapture capture;
  kt::TestRunner runner(kt::options_for(server));
  start_control_connection(runner);

  // The responses are written in order on one call, so once the last id has arrived the earlier
  // ones have all been handled.
  ASSERT_TRUE(aborted.wait_for(cancelled));
  // The second announcement reaches the abort as well, which skips it as a duplicate.
  EXPECT_TRUE(capture.wait_for(LogLevel::debug, "Skipping duplicate abort for item_id " + cancelled, 10s));
  EXPECT_EQ(aborted.ids(), std::vector<std::string>{cancelled});
  EXPECT_EQ(capture.count(LogLevel::info, "Abort item id '" + cancelled + "'"), 1u);
  EXPECT_FALSE(kp::detail::is_recently_aborted(pair_a));
  EXPECT_FALSE(kp::detail::is_recently_aborted(not_cancelled));

  EXPECT_TRUE(capture.contains(LogLevel::info, "Starting control connection with runner_id: control-runner-1"));
  EXPECT_TRUE(capture.contains(LogLevel::info, "Control connection established, listening for cancellations..."));
  // The held call never ends, so there is exactly one control call.
  ASSERT_EQ(server.control_call_count(), 1u);
  const auto call = server.control_calls().at(0);
  EXPECT_TRUE(is_control_req_id(metadata_value(call, "x-request-id"))) << metadata_value(call, "x-request-id");
  EXPECT_EQ(metadata_value(call, "authorization"), "Key test-pat-secret");
  EXPECT_EQ(call.deadline, std::nullopt);
  ASSERT_EQ(call.requests.size(), 1u);  // the start message only
  // The start message is built field by field and compared byte for byte in serialized form, so
  // any extra or missing field fails the check.
  kestrova_grpc::PostRunnerItemOutputsRequest expected;
  *expected.mutable_user_app_id() = runner.user_app_id();
  expected.set_runner_id("control-runner-1");
  expected.set_runner_replica_id(runner.runner_replica_id());
  expected.set_nodepool_id("nodepool-1");
  expected.set_compute_cluster_id("cluster-1");
  expected.mutable_status()->set_code(kestrova_grpc::RUNNER_STREAM_START);
  expected.mutable_status()->set_description("Control connection");
  EXPECT_EQ(call.requests[0].SerializeAsString(), expected.SerializeAsString()) << call.requests[0].DebugString();
  EXPECT_FALSE(call.half_closed);  // the request side stays open while the runner runs
}

TEST(ControlConnection, ReconnectsAfterAnEndAndAfterAnError) {
  kt::TestApiServer server;
  // The three scripts are used in order. The first call ends at once with OK, the second fails
  // with UNAVAILABLE, and the third delivers the cancellation. The 20 s wait covers the 5 s delay
  // after the error.
  server.push_control_script([](kt::ServerCall&) { return grpc::Status::OK; });
  server.push_control_script(
      [](kt::ServerCall&) { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "control plane restarting"); });
  const std::string cancelled = unique_id("after-reconnect");
  server.push_control_script(write_then_hold({kt::cancelled_item_response(cancelled)}));
  AbortedIds aborted;
  LogCapture capture;
  kt::TestRunner runner(kt::options_for(server));
  start_control_connection(runner);

  ASSERT_TRUE(aborted.wait_for(cancelled, 20s));
  EXPECT_EQ(server.control_call_count(), 3u);
  EXPECT_TRUE(capture.contains(LogLevel::info, "Control connection stream ended, reconnecting..."));
  EXPECT_TRUE(capture.contains(
      LogLevel::warning,
      "Control connection gRPC error: UNAVAILABLE: control plane restarting, reconnecting in 5s..."));
  // One "established" line is logged per call, including the calls that then end or fail.
  EXPECT_EQ(capture.count(LogLevel::info, "Control connection established, listening for cancellations..."), 3u);
  std::set<std::string> req_ids;
  for (const auto& call : server.control_calls()) req_ids.insert(metadata_value(call, "x-request-id"));
  // Three calls with three distinct x-request-id values shows the id is regenerated on every
  // reconnect.
  EXPECT_EQ(req_ids.size(), 3u);  // a new request id for every call
}

TEST(ControlConnection, AnUnreachableApiIsRetriedUntilTheRunnerStops) {
  LogCapture capture;
  // The offline options point at no reachable API, so every attempt fails with UNAVAILABLE and is
  // retried 5 s later.
  kt::TestRunner runner(kt::offline_options());
  start_control_connection(runner);
  // Only the prefix and suffix are matched, because the test does not fix the error text that gRPC
  // puts between them.
  auto warnings = [&] {
    std::size_t n = 0;
    for (const auto& r : capture.records())
      if (r.level == LogLevel::warning && r.message.starts_with("Control connection gRPC error: UNAVAILABLE") &&
          r.message.ends_with(", reconnecting in 5s..."))
        ++n;
    return n;
  };
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (warnings() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_GE(warnings(), 2u);
  // The "established" line is logged for each attempt, even when the call then fails.
  EXPECT_GE(capture.count(LogLevel::info, "Control connection established, listening for cancellations..."), 2u);
  // Stopping ends the retry loop; the thread logs that it stopped and can then be joined.
  runner.stop();
  EXPECT_TRUE(capture.wait_for(LogLevel::info, "Control connection stopped", 10s));
  join_control_connection(runner);
}

TEST(ControlConnection, EndsOnceTheRunnerStops) {
  struct Case {
    const char* name;
    bool stop_first;  // the stop flag is already set when the thread starts
    bool chatty;      // the API writes more often than the stop poll
  };
  // Writes a response that announces nothing, again and again, until the request side ends.
  const kt::Script chatter = [](kt::ServerCall& call) {
    while (!call.wait_for_request_end(50ms) && !call.shutting_down())
      if (!call.write(kt::status_response(kestrova_grpc::SUCCESS))) break;
    return grpc::Status::OK;
  };
  for (const Case c : {Case{"stopped while listening", false, false}, Case{"stopped before it started", true, false},
                       Case{"stopped while the API keeps writing", false, true}}) {
    SCOPED_TRACE(c.name);
    kt::TestApiServer server;
    server.set_default_control_script(c.chatty ? chatter : end_at_request_end());
    LogCapture capture;
    kt::TestRunner runner(kt::options_for(server));
    // Stopped beforehand, the thread still logs its start line but makes no call, as the expected
    // count of 0 confirms.
    if (c.stop_first) runner.stop();
    start_control_connection(runner);
    if (!c.stop_first) {
      ASSERT_TRUE(server.wait_for_control_calls(1, 10s));
      runner.stop();
      // Within one stop poll the request side closes; the server then ends the call.
    }
    EXPECT_TRUE(capture.wait_for(LogLevel::info, "Control connection stopped", 10s));
    join_control_connection(runner);
    EXPECT_TRUE(capture.contains(LogLevel::info, "Starting control connection with runner_id: control-runner-1"));
    EXPECT_EQ(server.control_call_count(), c.stop_first ? 0u : 1u);
    if (!c.stop_first) {
      // Even on a stop, the end of the call is logged as "stream ended, reconnecting" before the
      // loop sees the stop flag. The request side was closed, as half_closed shows.
      EXPECT_TRUE(capture.contains(LogLevel::info, "Control connection stream ended, reconnecting..."));
      EXPECT_TRUE(server.control_calls().at(0).half_closed);
    }
  }
}

TEST(ControlConnection, TheRunnerStartsItAndItEndsWithTheRunner) {
  kt::TestApiServer server;
  server.set_default_control_script(end_at_request_end());
  LogCapture capture;
  kt::TestRunner runner(kt::options_for(server));
  // start(false) blocks until the runner stops, so it runs on a separate task and the test keeps
  // control.
  auto started = std::async(std::launch::async, [&] { runner.start(false); });
  ASSERT_TRUE(capture.wait_for(LogLevel::info, "Control connection thread started", 10s));
  ASSERT_TRUE(server.wait_for_control_calls(1, 10s));
  char name[16] = {};
  // Linux thread names hold at most 15 characters plus the terminator, which is why the buffer is
  // 16 bytes and the name is "control-connect".
  pthread_getname_np(RunnerAccess::control(runner)->thread.native_handle(), name, sizeof name);
  EXPECT_STREQ(name, "control-connect");
  runner.stop();
  // Once stop() is called, start must return within 30 s.
  EXPECT_EQ(started.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(capture.wait_for(LogLevel::info, "Control connection stopped", 10s));
  EXPECT_EQ(server.control_call_count(), 1u);
}

TEST(ControlConnection, ARunnerThatGoesAwayEndsAHeldControlCall) {
  kt::TestApiServer server;  // the default control script holds the call until it is cancelled
  LogCapture capture;
  {
    kt::TestRunner runner(kt::options_for(server));
    start_control_connection(runner);
    ASSERT_TRUE(server.wait_for_control_calls(1, 10s));
  }
  // contains, not wait_for: the line has been logged by the time the runner's destructor has
  // returned.
  EXPECT_TRUE(capture.contains(LogLevel::info, "Control connection stopped"));
  // The server marks the call done asynchronously, so the test polls for up to 10 s before
  // checking that the client cancelled it.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!server.control_calls().at(0).done && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  const auto call = server.control_calls().at(0);
  EXPECT_TRUE(call.done);
  EXPECT_TRUE(call.cancelled_by_client);
}

// With EXTRA_LOGS on, work calls write their send-side lines and the control call does not.
// EXTRA_LOGS is read once, when the library loads: the test runs again with it on.
TEST(ControlConnection, OnlyWorkCallsWriteSendSideLines) {
  // With EXTRA_LOGS off, the test reruns itself in a child process with EXTRA_LOGS=true and passes
  // only if that child passes. The checks below run in the child.
  if (!kp::EXTRA_LOGS) {
    const auto rerun = kt::rerun_current_test_with({"EXTRA_LOGS=true"});
    EXPECT_TRUE(rerun.passed()) << rerun.output;
    return;
  }
  kt::TestApiServer server;
  LogCapture capture;
  kt::TestRunner runner(kt::options_for(server));
  auto started = std::async(std::launch::async, [&] { runner.start(false); });
  // Both a control call and a work call must be open, so that each kind has had the chance to
  // write send-side lines.
  ASSERT_TRUE(server.wait_for_control_calls(1, 10s));
  ASSERT_TRUE(server.wait_for_work_calls(1, 10s));
  runner.stop();
  server.shutdown();  // ends the held calls
  EXPECT_EQ(started.wait_for(30s), std::future_status::ready);
  std::size_t send_lines = 0;
  for (const auto& r : capture.records()) {
    // Only debug lines that start with "send_iterator got item: " count. There must be at least
    // one, and none may mention the control connection's start message.
    if (r.level != LogLevel::debug || !r.message.starts_with("send_iterator got item: ")) continue;
    ++send_lines;
    EXPECT_EQ(r.message.find("Control connection"), std::string::npos) << r.message;
  }
  EXPECT_GE(send_lines, 1u);
}

}  // namespace

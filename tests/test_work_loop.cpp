// The long-poll loop and the polling iteration, end to end: a real runner against the test
// API server; the interrupt and its exit statuses in helper processes.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <set>
#include <thread>

#include "concurrency/interrupt.hpp"
#include "helper_program.hpp"
#include "kestrova/utils/log_capture.hpp"
#include "kestrova_protocol/auto_annotation_task.hpp"
#include "remote_server.hpp"
#include "running.hpp"
#include "test_runner.hpp"

extern char** environ;

using namespace kestrova::testing;
using namespace std::chrono_literals;
using kestrova::utils::LogCapture;
using kestrova::utils::LogLevel;
namespace d = kestrova_protocol::detail;

namespace {
constexpr auto kLong = 60s;  // a bound for what a loaded machine does in well under a second
}  // namespace

TEST(WorkLoop, UnaryItemIsChunkedMergedAndPosted) {
  ScopedEnv env;
  env.set("KESTROVA_MAX_BATCH_SIZE", "2");
  TestApiServer server;
  server.push_work_script(serve_items({work_response(make_item("unary-1", kestrova_grpc::UNARY_UNARY, 5))}));
  TestRunner runner(options_for(server));
  std::vector<long> free_permits;
  bool alive = false;
  runner.predict = [&](const RunnerItem& item) {
    alive = kestrova_protocol::utils::HealthProbeRequestHandler::is_alive.load();
    free_permits.push_back(runner.input_semaphore().available());
    auto out = echo_output(item);
    // Each chunk names itself in its status; the merged output keeps the first chunk's.
    out.mutable_multi_output_response()->mutable_status()->set_description(
        "chunk from " + item.post_model_outputs_request().inputs(0).data().text().raw());
    return out;
  };
  LogCapture capture;
  const auto before_start = std::chrono::system_clock::now();
  auto first_call_ended = before_start;
  {
    Running running(runner, &server);
    ASSERT_TRUE(server.wait_for_finished_work_calls(1, kLong));
    first_call_ended = std::chrono::system_clock::now();
    ASSERT_TRUE(server.wait_for_control_calls(1, kLong));
  }

  std::vector<int> sizes;
  for (const auto& seen : runner.predicted()) {
    sizes.push_back(seen.item.post_model_outputs_request().inputs_size());
    EXPECT_EQ(seen.item.id(), "unary-1");
    EXPECT_EQ(seen.item_id, "unary-1");
  }
  EXPECT_EQ(sizes, (std::vector<int>{2, 2, 1}));
  EXPECT_EQ(free_permits, (std::vector<long>{0, 0, 1}));
  EXPECT_TRUE(alive);  // every iteration sets the liveness flag
  EXPECT_EQ(runner.input_semaphore().available(), 2);

  const auto calls = server.work_calls();
  ASSERT_GE(calls.size(), 1u);
  const auto& call = calls[0];
  // As the server sees them: exactly the request id and the auth helper's first pair (the
  // server lists them by key), and a deadline of request_stream_total_timeout (30 s here)
  // from the opening of the call. The control call has a request id of its own and no
  // deadline.
  auto expect_metadata = [](const RecordedCall& c, const std::string& id_pattern) {
    ASSERT_EQ(c.metadata.size(), 2u);
    EXPECT_EQ(c.metadata[0], (std::pair<std::string, std::string>("authorization", "Key test-pat-secret")));
    EXPECT_EQ(c.metadata[1].first, "x-request-id");
    EXPECT_TRUE(std::regex_match(c.metadata[1].second, std::regex(id_pattern))) << c.metadata[1].second;
  };
  expect_metadata(call, "runner-[0-9a-f]{32}-p");
  ASSERT_TRUE(call.deadline.has_value());
  EXPECT_GT(*call.deadline, before_start + 29s);
  EXPECT_LT(*call.deadline, first_call_ended + 31s);
  const auto control = server.control_calls().at(0);
  expect_metadata(control, "runner-control-[0-9a-f]{32}");
  EXPECT_FALSE(control.deadline.has_value());

  ASSERT_EQ(call.requests.size(), 2u);
  const auto& start = call.requests[0];
  EXPECT_EQ(start.status().code(), kestrova_grpc::RUNNER_STREAM_START);
  EXPECT_EQ(start.status().description(), "Success");
  EXPECT_EQ(start.status().internal_details(), "");
  EXPECT_EQ(start.runner_id(), "runner-1");
  EXPECT_EQ(start.runner_replica_id(), runner.runner_replica_id());
  const auto& posted = call.requests[1];
  EXPECT_EQ(posted.runner_item_id(), "unary-1");
  EXPECT_EQ(posted.status().code(), kestrova_grpc::SUCCESS);
  EXPECT_EQ(posted.status().description(), "Success");
  EXPECT_EQ(posted.user_app_id().user_id(), "test-user");
  EXPECT_EQ(posted.runner_id(), "runner-1");
  EXPECT_EQ(posted.nodepool_id(), "nodepool-1");
  EXPECT_EQ(posted.compute_cluster_id(), "cluster-1");
  ASSERT_EQ(posted.runner_item_outputs_size(), 1);
  EXPECT_EQ(output_texts(posted), (std::vector<std::string>{"input-0", "input-1", "input-2", "input-3", "input-4"}));
  EXPECT_EQ(posted.runner_item_outputs(0).multi_output_response().status().description(), "chunk from input-0");
  // The request side was closed after the output, not cancelled.
  EXPECT_TRUE(call.half_closed);
  EXPECT_FALSE(call.cancelled_by_client);

  std::vector<std::string> permit_lines;
  for (const auto& r : capture.records()) {
    const auto& m = r.message;
    if (r.level == LogLevel::debug &&
        (m.starts_with("Acquiring ") || m.starts_with("Running model") || m.starts_with("Releasing ")))
      permit_lines.push_back(m);
  }
  const std::vector<std::string> chunk_of_two = {"Acquiring 2 permits from semaphore", "Running model on chunk of 2 inputs",
                                                 "Releasing 2 permits to semaphore"};
  std::vector<std::string> expected = chunk_of_two;
  expected.insert(expected.end(), chunk_of_two.begin(), chunk_of_two.end());
  expected.insert(expected.end(), {"Acquiring 1 permits from semaphore", "Running model on chunk of 1 inputs",
                                   "Releasing 1 permits to semaphore"});
  EXPECT_EQ(permit_lines, expected);
  EXPECT_TRUE(capture.contains(LogLevel::debug, "Before stream iterator"));
  EXPECT_TRUE(capture.contains_substring("Duration of stream iterator "));
  EXPECT_TRUE(capture.contains_substring("Loop iteration: 0 for thread "));
}

// Nothing to serve: no output, no failure, and the next iteration opens a new call.
TEST(WorkLoop, CallWithoutWorkEndsTheIterationQuietly) {
  struct Case {
    const char* name;
    Script script;
  };
  const Case cases[] = {
      {"first response ends the client's stream",
       serve_items({status_response(kestrova_grpc::RUNNER_STREAM_END),
                    work_response(make_item("never-served", kestrova_grpc::UNARY_UNARY, 1))})},
      {"call ends before any response",
       [](ServerCall& call) {
         call.send_initial_metadata({{"req_id", kTestReqId}});
         return grpc::Status::OK;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApiServer server;
    server.push_work_script(c.script);
    TestRunner runner(options_for(server));
    LogCapture capture;
    Running running(runner, &server);
    ASSERT_TRUE(server.wait_for_work_calls(2, kLong));
    running.finish();
    const auto calls = server.work_calls();
    ASSERT_EQ(calls[0].requests.size(), 1u);
    EXPECT_EQ(calls[0].requests[0].status().code(), kestrova_grpc::RUNNER_STREAM_START);
    EXPECT_TRUE(runner.predicted().empty());
    EXPECT_FALSE(capture.contains(LogLevel::debug, "Before stream iterator"));
    EXPECT_TRUE(capture.contains_substring("Loop iteration: 0 for thread "));
  }
}

TEST(WorkLoop, PollingThreadsAreStartedApartAndOnlyTheFirstIsPrimary) {
  for (const int n : {1, 3}) {
    SCOPED_TRACE(n);
    ScopedEnv env;
    env.unset("KESTROVA_MAX_BATCH_SIZE");
    TestApiServer server;
    auto options = options_for(server);
    options.num_parallel_polls = n;
    TestRunner runner(options);
    d::RunnerAccess::add_task(runner, "t-report",
                              std::make_unique<kestrova_protocol::AutoAnnotationTask>(
                                  video_annotation_request("t-report"), runner, runner.base()));
    LogCapture capture;
    Running running(runner, &server);
    ASSERT_TRUE(server.wait_for_work_calls(n, kLong));
    EXPECT_EQ(d::RunnerAccess::has_pool(runner), n > 1);
    running.finish();

    // Each thread's first call outlasts the starts of the others: the first n calls are one per
    // thread. Every call has a request id of its own.
    const auto calls = server.work_calls();
    int primaries = 0;
    std::set<std::string> ids;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      std::string id;
      for (const auto& [key, value] : calls[i].metadata)
        if (key == "x-request-id") id = value;
      EXPECT_TRUE(std::regex_match(id, std::regex("runner-[0-9a-f]{32}(-p)?"))) << id;
      ids.insert(id);
      const bool primary = id.ends_with("-p");
      if (i < static_cast<std::size_t>(n)) primaries += primary;
      // Only the primary thread reports the running auto-annotation tasks.
      EXPECT_EQ(calls[i].requests.at(0).status().internal_details(), primary ? "task ids: t-report" : "");
    }
    EXPECT_EQ(ids.size(), calls.size());
    EXPECT_EQ(primaries, 1);

    EXPECT_TRUE(capture.contains(LogLevel::info, "Starting " + std::to_string(n) + " threads..."));
    EXPECT_EQ(capture.contains(LogLevel::debug, "Primary thread index: 0"), n > 1);
    for (int i = 1; i <= 3; ++i)
      EXPECT_EQ(capture.contains(LogLevel::debug, "Sleeping for 0.02 second before starting thread " + std::to_string(i)),
                i <= n && n > 1);
  }
}

// A stop while the model works lets the iteration finish and post; then the loop ends.
TEST(WorkLoop, StopDuringAnIterationLetsItFinish) {
  TestApiServer server;
  server.push_work_script(serve_items({work_response(make_item("stop-1", kestrova_grpc::UNARY_UNARY, 1))}));
  TestRunner runner(options_for(server));
  std::atomic<bool> entered{false}, release{false};
  runner.predict = [&](const RunnerItem& item) {
    entered = true;
    eventually([&] { return release.load(); });
    return echo_output(item);
  };
  Running running(runner);
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  runner.stop();
  release = true;
  ASSERT_TRUE(running.wait_returned(kLong));
  ASSERT_TRUE(server.wait_for_finished_work_calls(1, kLong));
  const auto calls = server.work_calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].requests.size(), 2u);
  EXPECT_EQ(calls[0].requests[1].runner_item_id(), "stop-1");
}

namespace {

// For item-0: one large output, then the model works on without another output until the
// test is done (other items: no output; the model waits for the test's end too).
Sequence<RunnerItemOutput> large_output_then_work(std::string id, const std::atomic<bool>* done) {
  if (id != "item-0") {
    while (!done->load()) std::this_thread::sleep_for(10ms);
    co_return;
  }
  RunnerItemOutput out;
  out.mutable_multi_output_response()->add_outputs()->mutable_data()->mutable_text()->set_raw(std::string(4 << 20, 'x'));
  co_yield std::move(out);
  while (!done->load()) std::this_thread::sleep_for(10ms);
}

}  // namespace

// A large output leaves while the model goes on working: nothing else of the process polls the
// call's socket (the server runs in a process of its own, the control connection pauses after
// its failed call), and the polling thread is in the model, which works on until the server
// has reported the output (or the test gave up waiting for it).
TEST(WorkLoop, ALargeOutputLeavesWhileTheModelWorksOn) {
  if (!in_process_without_backup_poll()) return;
  RemoteServer server("generate");
  auto options = offline_options();
  options.base_url = server.address();
  options.timings.control_error_pause = std::chrono::seconds(600);
  TestRunner runner(options);
  std::atomic<bool> done{false};
  runner.generate = [&](const RunnerItem& item) { return large_output_then_work(item.id(), &done); };
  Running running(runner);
  const auto arrived = server.next_line(kLong);
  done = true;
  running.finish();
  ASSERT_TRUE(arrived.has_value()) << "the output did not leave while the model worked on";
  const auto words = words_of(*arrived);
  ASSERT_EQ(words.size(), 4u) << *arrived;
  EXPECT_EQ(words[1], "item-0");
  EXPECT_GT(std::stoll(words[2]), 4 << 20);
}

// With one polling thread, an interrupt inside the iteration ends the loop normally: start()
// returns, the call is cancelled, nothing is posted, and no forced stop happens.
TEST(WorkLoop, InterruptInsideTheIterationEndsTheOnlyThreadNormally) {
  for (const bool during_model : {true, false}) {
    SCOPED_TRACE(during_model ? "while the model runs" : "during the long poll");
    TestApiServer server;
    if (during_model)
      server.push_work_script(serve_items({work_response(make_item("interrupted-1", kestrova_grpc::UNARY_UNARY, 1))}));
    TestRunner runner(options_for(server));
    std::atomic<bool> entered{false};
    runner.predict = [&](const RunnerItem& item) {
      entered = true;
      eventually([] { return d::interrupt_pending(); });
      return echo_output(item);
    };
    LogCapture capture;
    Running running(runner, &server);
    if (during_model)
      ASSERT_TRUE(eventually([&] { return entered.load(); }));
    else
      ASSERT_TRUE(server.wait_for_work_calls(1, kLong));
    d::post_interrupt();
    ASSERT_TRUE(running.wait_returned(kLong));
    EXPECT_FALSE(runner.is_stop());
    ASSERT_TRUE(eventually([&] { return server.work_calls()[0].cancelled_by_client; }));
    const auto calls = server.work_calls();
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].requests.size(), 1u);
    EXPECT_TRUE(capture.contains(LogLevel::info, "Worker thread interrupted, exiting."));
    EXPECT_FALSE(capture.contains(LogLevel::info, "KeyboardInterrupt caught by main thread. Shutting down..."));
  }
}

namespace {

// `n` outputs of `size` bytes each, then the model waits for the interrupt.
Sequence<RunnerItemOutput> outputs_then_wait_for_interrupt(int n, std::size_t size, std::atomic<bool>* yielded) {
  for (int i = 0; i < n; ++i) {
    RunnerItemOutput out;
    out.mutable_multi_output_response()->add_outputs()->mutable_data()->mutable_text()->set_raw(std::string(size, 'x'));
    co_yield std::move(out);
  }
  yielded->store(true);
  eventually([] { return d::interrupt_pending(); }, 30s);
}

}  // namespace

// The interrupt cancels the call while the server, which reads nothing, holds back most of the
// outputs: one warning says how many were not sent, and for which item.
TEST(WorkLoop, AnInterruptThatCancelsOutputsOnTheirWayWarnsOfThem) {
  constexpr int kOutputs = 8;
  TestApiServer server(0, /*small_windows=*/true);
  server.push_work_script([](ServerCall& call) {
    call.hold_reads(true);
    call.send_initial_metadata({{"req_id", kTestReqId}});
    call.write(work_response(make_item("gen-1", kestrova_grpc::UNARY_STREAMING, 1)));
    return hold_until_cancelled()(call);
  });
  TestRunner runner(options_for(server));
  std::atomic<bool> yielded{false};
  runner.generate = [&](const RunnerItem&) { return outputs_then_wait_for_interrupt(kOutputs, 1 << 20, &yielded); };
  LogCapture capture;
  Running running(runner, &server);
  ASSERT_TRUE(eventually([&] { return yielded.load(); }, 30s));
  d::post_interrupt();
  ASSERT_TRUE(running.wait_returned(10s));
  ASSERT_TRUE(server.wait_for_finished_work_calls(1, 30s));
  EXPECT_TRUE(server.work_calls()[0].cancelled_by_client);

  std::vector<std::string> warnings;
  ASSERT_TRUE(eventually([&] {
    warnings.clear();
    for (const auto& r : capture.records())
      if (r.level == LogLevel::warning && r.message.starts_with("Call ended with ")) warnings.push_back(r.message);
    return !warnings.empty();
  }, 30s)) << "no warning of the outputs not sent";
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      warnings[0], m,
      std::regex("Call ended with ([0-9]+) output\\(s\\) of item 'gen-1' not sent: the worker thread was interrupted")))
      << warnings[0];
  EXPECT_GE(std::stoi(m[1].str()), kOutputs - 2);
  EXPECT_LE(std::stoi(m[1].str()), kOutputs);
}

// ---- the interrupt in a helper process

namespace {

// The helper program with its standard output and error on pipes, default signal
// dispositions and an empty signal mask.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    const std::string path = helper_program("kp_work_loop_probe");
    if (::access(path.c_str(), X_OK) != 0) throw std::runtime_error("helper not built: " + path);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> argv_s = {path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
    env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
  ~Helper() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_fd_);
    ::close(err_fd_);
  }

  // Reads until standard output or error holds `text`, or the time runs out.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (out_.find(text) == std::string::npos && err_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (!read_some(50ms)) return out_.find(text) != std::string::npos || err_.find(text) != std::string::npos;
    }
    return true;
  }
  void signal(int signum) { ::kill(pid_, signum); }
  // The exit status, or -1 when the process was ended by a signal or not within `timeout`.
  int wait_exit(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        while (read_some(0ms)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      if (!read_some(20ms)) std::this_thread::sleep_for(5ms);
    }
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // False once both pipes are at their end.
  bool read_some(std::chrono::milliseconds wait) {
    if (at_end_[0] && at_end_[1]) return false;
    pollfd fds[2] = {{at_end_[0] ? -1 : out_fd_, POLLIN, 0}, {at_end_[1] ? -1 : err_fd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(wait.count())) < 0) return false;
    std::string* sinks[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0)
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      else
        at_end_[i] = true;
    }
    return !(at_end_[0] && at_end_[1]);
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool at_end_[2] = {false, false};
  std::string out_;
  std::string err_;
};

}  // namespace

// With several polling threads the calling thread waits for them; an interrupt there forces a
// stop and ends the process with status 130, skipping the exit hooks.
TEST(WorkLoopProcess, InterruptWithSeveralThreadsEndsTheProcessWith130) {
  Helper helper({"interrupt", "3"});
  ASSERT_TRUE(helper.wait_for_output("ready\n", kLong)) << helper.err();
  helper.signal(SIGINT);
  EXPECT_EQ(helper.wait_exit(kLong), 130) << helper.err();
  EXPECT_THAT(helper.err(), ::testing::HasSubstr("KeyboardInterrupt caught by main thread. Shutting down..."));
  EXPECT_THAT(helper.out(), ::testing::Not(::testing::HasSubstr("start-returned")));
  EXPECT_THAT(helper.out(), ::testing::Not(::testing::HasSubstr("exit-hook")));
}

// With one polling thread, an interrupt outside the iteration's guarded block (here the
// refresh or the pause after a connection failure) also ends the process with status 130.
TEST(WorkLoopProcess, InterruptDuringThePauseAfterAFailureEndsTheProcessWith130) {
  Helper helper({"interrupt-in-pause"});
  ASSERT_TRUE(helper.wait_for_output("Encountered a recoverable gRPC error: UNAVAILABLE. Reconnecting...", kLong))
      << helper.err();
  helper.signal(SIGINT);
  EXPECT_EQ(helper.wait_exit(kLong), 130) << helper.err();
  EXPECT_THAT(helper.err(), ::testing::HasSubstr("KeyboardInterrupt caught by main thread. Shutting down..."));
  EXPECT_THAT(helper.err(), ::testing::Not(::testing::HasSubstr("Worker thread interrupted, exiting.")));
  EXPECT_THAT(helper.out(), ::testing::Not(::testing::HasSubstr("exit-hook")));
}

// The connection-error budget against a refusing server: the count is seeded so that the
// first failure is the one tested. Only a count past 120 with the last successful connection
// older than the window ends the process.
TEST(WorkLoopProcess, ExhaustedErrorBudgetEndsTheProcessWithStatus1) {
  struct Case {
    const char* seed;
    const char* window;
    int status;
  };
  const Case cases[] = {
      {"120", "0", 1},     // the 121st counted error, any time after the last connection
      {"119", "0", 0},     // the 120th never ends the process
      {"500", "3600", 0},  // the last successful connection is recent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("seed ") + c.seed + ", window " + c.window);
    Helper helper({"budget", c.seed}, {std::string("MAX_CONN_ERROR_INTERVAL_SEC=") + c.window});
    EXPECT_EQ(helper.wait_exit(kLong), c.status) << helper.err();
    EXPECT_THAT(helper.err(), ::testing::HasSubstr("Encountered a recoverable gRPC error: UNAVAILABLE. Reconnecting..."));
    const std::string fatal = std::string("Exceeded max consecutive errors in the last ") + c.window + " seconds. Exiting.";
    if (c.status == 1) {
      EXPECT_THAT(helper.err(), ::testing::HasSubstr(fatal));
      EXPECT_THAT(helper.out(), ::testing::Not(::testing::HasSubstr("exit-hook")));
    } else {
      EXPECT_THAT(helper.err(), ::testing::Not(::testing::HasSubstr("Exceeded max consecutive errors")));
      EXPECT_THAT(helper.out(), ::testing::HasSubstr("start-returned"));
    }
  }
}

// A model that throws a value of a type that is no std::exception (here an int) fails its item
// as any error of the model does: the failure is posted and logged, the same polling thread
// serves the next item, and SIGTERM ends the process in order.
TEST(WorkLoopProcess, AModelThrowingAnIntFailsOnlyItsItem) {
  for (const auto method : {kestrova_grpc::UNARY_UNARY, kestrova_grpc::UNARY_STREAMING,
                            kestrova_grpc::STREAMING_STREAMING}) {
    for (const int threads : {1, 3}) {
      SCOPED_TRACE(kestrova_grpc::RunnerMethodType_Name(method) + ", " + std::to_string(threads) + " thread(s)");
      auto is_primary = [](const Metadata& metadata) {
        for (const auto& [key, value] : metadata)
          if (key == "x-request-id") return value.ends_with("-p");
        return false;
      };
      // The primary thread gets the two items in turn; every other call is a short long poll
      // without work, so that the stop is seen soon.
      std::atomic<int> primary_calls{0};
      TestApiServer server;
      server.set_default_work_script([&](ServerCall& call) {
        if (!is_primary(call.client_metadata())) return end_idle_call_after(100ms)(call);
        const int k = primary_calls++;
        if (k > 1) return end_idle_call_after(100ms)(call);
        return serve_items({work_response(make_item(k == 0 ? "throw-int" : "after-throw", method, 1)),
                            status_response(kestrova_grpc::RUNNER_STREAM_END)})(call);
      });
      Helper helper({"serve", server.address(), std::to_string(threads)});
      std::vector<RecordedCall> served;
      ASSERT_TRUE(eventually(
          [&] {
            served.clear();
            for (const auto& call : server.work_calls())
              if (is_primary(call.metadata)) served.push_back(call);
            return served.size() >= 2 && served[0].done && served[1].done;
          },
          15s))
          << "the primary thread did not serve the next item\n"
          << helper.err();

      ASSERT_EQ(served[0].requests.size(), 2u);
      const auto& failure = served[0].requests[1];
      EXPECT_EQ(failure.runner_item_id(), "throw-int");
      EXPECT_EQ(failure.status().code(), kestrova_grpc::RUNNER_PROCESSING_FAILED);
      EXPECT_EQ(failure.status().description(), "Failed to process with runner");
      EXPECT_EQ(failure.status().details(), "An exception of unknown type was thrown (int)");
      EXPECT_THAT(failure.status().stack_trace(),
                  ::testing::ElementsAre(
                      "kestrova_protocol::detail::UnknownTypeError: An exception of unknown type was thrown (int)",
                      "Caused by int", ""));
      ASSERT_EQ(served[1].requests.size(), 2u);
      EXPECT_EQ(served[1].requests[1].runner_item_id(), "after-throw");
      EXPECT_EQ(served[1].requests[1].status().code(), kestrova_grpc::SUCCESS);

      helper.signal(SIGTERM);
      EXPECT_EQ(helper.wait_exit(15s), 0) << helper.err();
      EXPECT_THAT(helper.out(), ::testing::HasSubstr("start-returned"));
      EXPECT_THAT(helper.err(), ::testing::HasSubstr("Caused by int"));
    }
  }
}

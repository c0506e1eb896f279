#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "cancellation/cancellation.hpp"
#include "kestrova/utils/log_capture.hpp"
#include "kestrova_protocol/kestrova_protocol.hpp"
#include "process/process_hooks.hpp"
#include "process/util.hpp"
#include "test_runner.hpp"

using namespace kestrova::testing;
namespace kp = kestrova_protocol;

namespace {

// Supplies three of the four model operations: stays abstract.
class WithoutStream : public kp::BaseRunner {
 public:
  using BaseRunner::BaseRunner;
  kestrova_grpc::RunnerItemOutput runner_item_predict(const kestrova_grpc::RunnerItem&) override { return {}; }
  kp::utils::Sequence<kestrova_grpc::RunnerItemOutput> runner_item_generate(const kestrova_grpc::RunnerItem&) override {
    return {};
  }
  kestrova_grpc::RunnerItemOutput get_runner_item_output_for_status(const kestrova_grpc::Status&) override {
    return {};
  }
};
static_assert(std::is_abstract_v<WithoutStream>);
static_assert(!std::is_abstract_v<TestRunner>);

// Calls the base versions of the model operations.
class CallsBase : public TestRunner {
 public:
  using TestRunner::TestRunner;
  void call_all() {
    const kestrova_grpc::RunnerItem item;
    expect_not_implemented([&] { BaseRunner::runner_item_predict(item); }, "runner_item_predict() not implemented");
    expect_not_implemented([&] { BaseRunner::runner_item_generate(item); }, "runner_item_generate() not implemented");
    expect_not_implemented([&] { BaseRunner::runner_item_stream({}); }, "runner_item_stream() not implemented");
    expect_not_implemented([&] { BaseRunner::get_runner_item_output_for_status({}); },
                           "set_runner_item_output_status() not implemented in base class.");
  }

 private:
  template <class F>
  static void expect_not_implemented(F f, const char* text) {
    try {
      f();
      ADD_FAILURE() << "expected NotImplementedError: " << text;
    } catch (const kp::NotImplementedError& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
};

}  // namespace

TEST(BaseRunner, BaseVersionsOfTheModelOperationsAreNotImplemented) {
  CallsBase runner(offline_options());
  runner.call_all();
}

TEST(BaseRunner, FlagTexts) {
  for (const char* on : {"1", "true", "TRUE", "True", "yes", "YES"}) EXPECT_TRUE(kp::detail::flag_text_is_on(on)) << on;
  for (const char* off : {"", "0", "false", "on", "y", "2", " true", "true "})
    EXPECT_FALSE(kp::detail::flag_text_is_on(off)) << off;
}

TEST(BaseRunner, ItemIdIsPerThreadAndNoneOutsideARequest) {
  EXPECT_FALSE(kp::get_item_id().has_value());
  std::optional<std::string> seen_elsewhere = "unset";
  kp::detail::set_item_id("item-7");
  std::thread([&] { seen_elsewhere = kp::get_item_id(); }).join();
  EXPECT_EQ(kp::get_item_id(), "item-7");
  EXPECT_FALSE(seen_elsewhere.has_value());
  kp::detail::set_item_id(std::nullopt);
}

TEST(BaseRunner, StopBeforeStartOnlyChangesTheFlags) {
  TestRunner runner(offline_options());
  kp::utils::HealthProbeRequestHandler::is_alive = true;
  runner.stop();
  runner.stop();
  EXPECT_TRUE(runner.is_stop());
  EXPECT_FALSE(kp::utils::HealthProbeRequestHandler::is_alive);
  EXPECT_FALSE(kp::detail::RunnerAccess::has_pool(runner));
}

// EXTRA_LOGS is read once when the library is loaded: a fresh process shows it.
TEST(BaseRunner, ExtraLogsIsReadAtLoad) {
  const char* dir = std::getenv("KP_TEST_HELPER_DIR");
  ASSERT_NE(dir, nullptr);
  auto run = [&](const std::string& value) {
    const std::string cmd = "EXTRA_LOGS='" + value + "' " + dir + "/kp_runner_probe extra-logs";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[16] = {};
    const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
    ::pclose(p);
    return got ? std::string(buf) : std::string("<none>");
  };
  EXPECT_EQ(run("TRUE"), "1\n");
  EXPECT_EQ(run(" true"), "0\n");
  EXPECT_EQ(run("no"), "0\n");
}

// At normal exit, every runner that still exists is stopped by its exit hook.
TEST(BaseRunner, ExitHooksStopTheRemainingRunners) {
  const char* dir = std::getenv("KP_TEST_HELPER_DIR");
  ASSERT_NE(dir, nullptr);
  const std::string cmd = std::string(dir) + "/kp_runner_probe exit-hooks";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[64] = {};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  const int status = ::pclose(p);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf), "first=1 second=1\n");
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ExitHooks, RunNewestFirst) {
  namespace d = kp::detail;
  std::vector<int> order;
  int a = 0, b = 0;
  d::register_exit_hook(&a, [&] { order.push_back(1); });
  d::register_exit_hook(&b, [&] { order.push_back(2); });
  d::run_exit_hooks();
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST(BaseRunner, ASecondStartIsARuntimeError) {
  TestRunner runner(offline_options());
  runner.stop();
  runner.start(false);  // stopped: returns at its first test of the stop flag
  try {
    runner.start(false);
    ADD_FAILURE() << "expected a runtime error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "start() was already called on this runner");
  }
}

// Taking an owner's hooks away waits for a SIGTERM action or an exit hook of that owner that
// runs at that moment: once the owner is gone, none of its hooks may still touch it.
TEST(ExitHooks, RemovingAnOwnersHooksWaitsForTheOneRunningNow) {
  namespace d = kp::detail;
  d::install_signal_dispatch();
  struct Case {
    const char* name;
    std::function<void(const void*, std::function<void()>)> install;
    std::function<void()> trigger;
    std::function<void(const void*)> remove;
  };
  const Case cases[] = {
      {"sigterm", d::set_sigterm_action, [] { std::raise(SIGTERM); }, d::clear_sigterm_action},
      {"exit hook", d::register_exit_hook, [] { std::thread(d::run_exit_hooks).detach(); }, d::unregister_exit_hook},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int owner = 0;
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    c.install(&owner, [&started, released] {
      started.set_value();
      released.wait();
    });
    c.trigger();
    started.get_future().wait();
    auto removed = std::async(std::launch::async, [&] { c.remove(&owner); });
    EXPECT_EQ(removed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(removed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
}

// The init process's reaping loop over a scripted wait: an interrupted wait is repeated at
// once and silently, another error is logged and repeated after the pause, an orphan is
// reaped silently, and the worker's end gives the status to end with.
TEST(InitProcess, ReapingLoopOnInterruptsErrorsOrphansAndTheWorkersEnd) {
  namespace d = kp::detail;
  using kestrova::utils::LogCapture;
  constexpr int kWorker = 4242;
  const auto exited = [](int code) { return code << 8; };  // a wait status of exit(code)
  const int killed = SIGKILL;                               // a wait status of a kill
  struct Case {
    const char* name;
    std::vector<d::ChildWait> waits;
    double pause_s;  // a pause after an interrupted wait would run past the test's time limit
    std::optional<int> status;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"interrupted", {{-1, 0, EINTR}, {-1, 0, EINTR}, {-1, 0, EINTR}, {kWorker, exited(3), 0}}, 1000.0, 3, {}},
      {"error", {{-1, 0, EIO}, {kWorker, exited(0), 0}}, 0.01, 0, {"Error in init process loop: Input/output error"}},
      {"orphan first", {{777, exited(9), 0}, {kWorker, exited(130), 0}}, 1000.0, 130, {}},
      {"worker killed", {{kWorker, killed, 0}}, 1000.0, 1, {}},
      {"no child left", {{-1, 0, ECHILD}}, 1000.0, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    std::size_t next = 0;
    const auto status = d::reap_until_worker_ends(
        kWorker,
        [&] {
          if (next >= c.waits.size()) throw std::logic_error("waited once too often");
          return c.waits[next++];
        },
        kp::Timings::Seconds(c.pause_s));
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(next, c.waits.size());
    std::vector<std::string> errors;
    for (const auto& r : capture.records())
      if (r.level == kestrova::utils::LogLevel::error) errors.push_back(r.message);
    EXPECT_EQ(errors, c.errors);
  }
}

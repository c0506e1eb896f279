#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <thread>
#include <type_traits>

#include "cancellation.hpp"
#include "kestrova_protocol/kestrova_protocol.hpp"
#include "process_hooks.hpp"
#include "test_runner.hpp"
#include "util.hpp"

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

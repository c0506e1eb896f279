#include <gtest/gtest.h>

#include <thread>

#include "kestrova/utils/log_capture.hpp"
#include "kestrova_protocol/auto_annotation_task.hpp"
#include "test_runner.hpp"

using namespace kestrova::testing;
using kestrova::utils::LogCapture;
using kestrova::utils::LogLevel;
namespace d = kestrova_protocol::detail;

namespace {

struct Refresh : ::testing::Test {
  TestApiServer server;
  std::unique_ptr<TestRunner> runner = std::make_unique<TestRunner>(options_for(server));
  ScriptedAuthHelper* auth = nullptr;

  void SetUp() override {
    auto helper = std::make_unique<ScriptedAuthHelper>(server.address());
    auth = helper.get();
    runner->replace_auth_helper(std::move(helper));
  }
};

}  // namespace

TEST_F(Refresh, UnconditionalRefreshClosesTheOldChannel) {
  const auto old_stub = runner->stub();
  const auto old_channel = runner->channel();
  ASSERT_TRUE(old_stub && old_channel);
  d::RunnerAccess::conn_error_count(*runner) = 120;
  LogCapture capture;
  d::RunnerAccess::update_stub(*runner);
  EXPECT_TRUE(old_channel->closed());
  EXPECT_NE(runner->stub(), old_stub);
  EXPECT_FALSE(runner->channel()->closed());
  // A new channel proves nothing yet: only a call that hears from the API resets the budget.
  EXPECT_EQ(d::RunnerAccess::conn_error_count(*runner).load(), 120);
  EXPECT_EQ(auth->calls.load(), 1);
  EXPECT_TRUE(capture.contains(LogLevel::info, "Existing gRPC channel closed before creating new stub."));
  EXPECT_TRUE(capture.contains(LogLevel::info, "Successfully created new gRPC channel."));
}

TEST_F(Refresh, AStubAlreadyReplacedIsLeftAlone) {
  const auto stale = runner->stub();
  d::RunnerAccess::update_stub(*runner);
  const auto current_channel = runner->channel();
  d::RunnerAccess::conn_error_count(*runner) = 7;
  LogCapture capture;
  d::RunnerAccess::update_stub(*runner, stale);
  EXPECT_TRUE(capture.records().empty());
  EXPECT_FALSE(current_channel->closed());
  EXPECT_EQ(d::RunnerAccess::conn_error_count(*runner).load(), 7);
  EXPECT_EQ(auth->calls.load(), 1);
}

TEST_F(Refresh, ConcurrentRefreshesOfOneStubReconnectOnce) {
  const auto failed = runner->stub();
  auth->stall_ms = 100;  // keeps the first refresh in progress while the others arrive
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { d::RunnerAccess::update_stub(*runner, failed); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(auth->calls.load(), 1);

  // When the fetch fails, the stub stays and the next caller with it tries again.
  auth->stall_ms = 0;
  auth->fail = true;
  const auto stub = runner->stub();
  d::RunnerAccess::update_stub(*runner, stub);
  d::RunnerAccess::update_stub(*runner, stub);
  EXPECT_EQ(auth->calls.load(), 3);
  EXPECT_EQ(runner->stub(), stub);
}

TEST_F(Refresh, AFailedFetchKeepsTheOldStubOverItsClosedChannel) {
  const auto stub = runner->stub();
  const auto channel = runner->channel();
  d::RunnerAccess::conn_error_count(*runner) = 5;
  auth->fail = true;
  LogCapture capture;
  d::RunnerAccess::update_stub(*runner);
  EXPECT_TRUE(capture.contains(LogLevel::error, "Failed to create new gRPC channel: no route to the API"));
  EXPECT_EQ(runner->stub(), stub);
  EXPECT_EQ(runner->channel(), channel);
  EXPECT_TRUE(channel->closed());
  EXPECT_EQ(d::RunnerAccess::conn_error_count(*runner).load(), 5);
}

TEST(RefreshTimeout, ASlowFetchIsAbandonedAndItsPairDropped) {
  TestApiServer server;
  auto o = options_for(server);
  o.timings.new_channel_timeout = kestrova_protocol::Timings::Seconds(0.1);
  TestRunner runner(o);
  auto helper = std::make_unique<ScriptedAuthHelper>(server.address());
  auto* auth = helper.get();
  runner.replace_auth_helper(std::move(helper));
  auth->stall_ms = 400;
  const auto stub = runner.stub();
  LogCapture capture;
  d::RunnerAccess::update_stub(runner);
  EXPECT_TRUE(capture.contains(LogLevel::warning, "Timed out creating new gRPC channel after 0.1 seconds."));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(runner.stub(), stub);
}

TEST(TaskIds, ReportTheTableInOrder) {
  TestRunner runner(offline_options());
  EXPECT_EQ(d::RunnerAccess::task_ids(runner), "");
  auto task = [&](const std::string& id) {
    return std::make_unique<kestrova_protocol::AutoAnnotationTask>(video_annotation_request(id), runner, runner.base());
  };
  d::RunnerAccess::add_task(runner, "t1", task("t1"));
  EXPECT_EQ(d::RunnerAccess::task_ids(runner), "task ids: t1");
  d::RunnerAccess::add_task(runner, "t2", task("t2"));
  EXPECT_EQ(d::RunnerAccess::task_ids(runner), "task ids: t1, t2");
}

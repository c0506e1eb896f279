/*
 * Tests how the runner swaps its gRPC stub and channel through update_stub. The auth helper
 * fetches each new stub and channel pair. A refresh with no stub argument closes the current
 * channel and installs a freshly fetched pair. A refresh naming a stub that is no longer current
 * does nothing. The Refresh fixture hands the runner a scripted auth helper, whose call count,
 * stall and failure switches each test reads or sets. Failed, slow and refused-close fetches are
 * checked through their log lines, and through which stub and channel the runner keeps afterwards.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kestrova/utils/log_capture.hpp"
#include "eventually.hpp"
#include "kestrova_protocol/auto_annotation_task.hpp"
#include "test_runner.hpp"

using namespace kestrova::testing;
using kestrova::utils::LogCapture;
using kestrova::utils::LogLevel;
namespace d = kestrova_protocol::detail;

namespace {

// The runner is built against the local test server. SetUp then replaces its auth helper, and auth
// keeps a raw pointer to that helper, valid only while the runner holds it.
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
  // A large error count, checked after the refresh to show that reconnecting alone leaves it
  // unchanged.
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

// The first update_stub makes stale no longer current. Passing stale again must log nothing, close
// nothing and fetch nothing, so auth->calls stays at 1.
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
  // All four threads name the same stub. Only the first one fetches, and the others arrive during
  // its 100 ms stall and find the stub already replaced.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { d::RunnerAccess::update_stub(*runner, failed); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(auth->calls.load(), 1);

  // When the fetch fails, the stub stays and the next caller with it tries again.
  auth->stall_ms = 0;
  auth->fail = true;
  const auto stub = runner->stub();
  d::RunnerAccess::update_stub(*runner, stub);
  d::RunnerAccess::update_stub(*runner, stub);
  // The count is 3: one from the concurrent round above, plus one for each failing refresh,
  // because a failed fetch leaves the stub current and the second call fetches again.
  EXPECT_EQ(auth->calls.load(), 3);
  EXPECT_EQ(runner->stub(), stub);
}

// The old channel is closed before the fetch, so after a failed fetch the runner keeps its old
// stub over a channel that is already closed, and the error count stays at 5.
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

// A channel whose close fails: the warning carries the error's text, and the refresh still
// fetches a new pair.
TEST_F(Refresh, AFailingCloseIsAWarningAndTheRefreshGoesOn) {
  auth->channels_refuse_close = true;
  d::RunnerAccess::update_stub(*runner);  // the runner's channel now refuses to close
  const auto stub = runner->stub();
  LogCapture capture;
  d::RunnerAccess::update_stub(*runner);
  EXPECT_TRUE(capture.contains(LogLevel::warning, "Error closing existing gRPC channel: close refused"));
  EXPECT_FALSE(capture.contains(LogLevel::info, "Existing gRPC channel closed before creating new stub."));
  EXPECT_TRUE(capture.contains(LogLevel::info, "Successfully created new gRPC channel."));
  EXPECT_NE(runner->stub(), stub);
  // The count is 2: the first refresh installed the refusing channel, and this one fetched again
  // despite the failed close.
  EXPECT_EQ(auth->calls.load(), 2);
}

namespace {

// An auth helper whose fetch stalls, and that notes whether it was destroyed while a fetch
// of it still ran. Its fetch and destructor touch only these globals while it stalls.
std::atomic<int> g_fetches_running{0};
std::atomic<bool> g_destroyed{false};
std::atomic<bool> g_destroyed_while_fetching{false};

// The fetch sleeps 500 ms, counting itself in g_fetches_running meanwhile, and then returns the
// base helper's pair. The destructor records whether any fetch was still counted when it ran.
class StallingAuthHelper : public kestrova::client::AuthHelper {
 public:
  explicit StallingAuthHelper(const std::string& base)
      : AuthHelper("test-user", "", base, std::string("test-pat-secret"), std::nullopt) {}
  ~StallingAuthHelper() override {
    if (g_fetches_running.load() > 0) g_destroyed_while_fetching = true;
    g_destroyed = true;
  }
  std::pair<std::shared_ptr<kestrova::client::Stub>, std::shared_ptr<kestrova::client::Channel>>
  get_stub_and_channel() const override {
    ++g_fetches_running;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    --g_fetches_running;
    return AuthHelper::get_stub_and_channel();
  }
};

}  // namespace

// A fetch left running after its time limit outlives the runner: what it uses lives until it
// returns.
TEST(RefreshTimeout, AFetchThatOutlivesItsLimitDoesNotTouchADestroyedRunner) {
  TestApiServer server;
  auto o = options_for(server);
  // A limit of 0.05 s against a 500 ms stall makes the refresh give up and log the timeout while
  // the fetch keeps running.
  o.timings.new_channel_timeout = kestrova_protocol::Timings::Seconds(0.05);
  auto runner = std::make_unique<TestRunner>(o);
  runner->replace_auth_helper(std::make_unique<StallingAuthHelper>(server.address()));
  LogCapture capture;
  d::RunnerAccess::update_stub(*runner);
  EXPECT_TRUE(capture.contains(LogLevel::warning, "Timed out creating new gRPC channel after 0.05 seconds."));
  runner.reset();
  // The helper is destroyed only after the runner is reset and the stalled fetch has returned.
  // g_destroyed_while_fetching staying false shows that no destructor ran mid-fetch.
  EXPECT_TRUE(eventually([] { return g_destroyed.load(); }));
  EXPECT_FALSE(g_destroyed_while_fetching.load());
}

TEST(RefreshTimeout, ASlowFetchIsAbandonedAndItsPairDropped) {
  TestApiServer server;
  auto o = options_for(server);
  o.timings.new_channel_timeout = kestrova_protocol::Timings::Seconds(0.1);
  TestRunner runner(o);
  auto helper = std::make_unique<ScriptedAuthHelper>(server.address());
  auto* auth = helper.get();
  runner.replace_auth_helper(std::move(helper));
  // A 400 ms stall outlasts the 0.1 s limit. The 500 ms sleep lets the abandoned fetch finish, and
  // its pair must not replace the stub.
  auth->stall_ms = 400;
  const auto stub = runner.stub();
  LogCapture capture;
  d::RunnerAccess::update_stub(runner);
  EXPECT_TRUE(capture.contains(LogLevel::warning, "Timed out creating new gRPC channel after 0.1 seconds."));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(runner.stub(), stub);
}

// An empty table gives an empty string. Otherwise the text is "task ids: " followed by the ids
// joined with ", ", here t1 then t2.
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

/*
 * Checks how TestRunner construction resolves its settings from options and the environment: user
 * id, record fields, batch size and input semaphore, connection-error window, replica id and
 * health-check port. Every failing case also compares d::exit_hook_count() with a snapshot taken
 * beforehand, so a rejected construction must leave no exit hook registered. Later tests follow
 * hooks and the SIGTERM action across two live runners: the newest one owns the action, and
 * destroying it hands the action back to the older one. The fixture clears four environment
 * variables before each test, so the host's values cannot change the defaults being checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <set>

#include "kestrova/utils/log_capture.hpp"
#include "process/process_hooks.hpp"
#include "test_runner.hpp"

using namespace kestrova::testing;
using kestrova_protocol::RunnerField;
using kestrova_protocol::utils::HealthProbeRequestHandler;
namespace d = kestrova_protocol::detail;

namespace {

// A runner for construction tests; it never reaches an API.
std::unique_ptr<TestRunner> make_runner(kestrova_protocol::RunnerOptions o = offline_options(),
                                        std::string runner_id = "r1") {
  // Returns a unique_ptr so that tests can destroy a runner early, with reset() or at the end of a
  // scope, and watch its hooks go away.
  return std::make_unique<TestRunner>(std::move(o), std::move(runner_id));
}

// env_ is the fixture's ScopedEnv, and every test sets or unsets variables through it.
class Construction : public ::testing::Test {
 protected:
  void SetUp() override {
    // unset returns the ScopedEnv, which is what lets these calls chain.
    env_.unset("KESTROVA_USER_ID")
        .unset("KESTROVA_MAX_BATCH_SIZE")
        .unset("MAX_CONN_ERROR_INTERVAL_SEC")
        .unset("KESTROVA_RUNNER_REPLICA_ID");
  }
  ScopedEnv env_;
};

}  // namespace

TEST_F(Construction, UserIdFromArgumentOrEnvironment) {
  {
    auto o = offline_options();
    o.user_id = std::nullopt;
    // Snapshot of the hook count, so the check below shows that the throwing constructor
    // registered nothing.
    const auto hooks = d::exit_hook_count();
    try {
      make_runner(o);
      FAIL() << "expected UserError";
    } catch (const kestrova_protocol::UserError& e) {
      EXPECT_STREQ(e.what(), "Set KESTROVA_USER_ID as environment variables or pass user_id as input arguments");
    }
    EXPECT_EQ(d::exit_hook_count(), hooks);
    // An empty KESTROVA_USER_ID is rejected just like an unset one.
    env_.set("KESTROVA_USER_ID", "");
    EXPECT_THROW(make_runner(o), kestrova_protocol::UserError);
  }
  env_.set("KESTROVA_USER_ID", "from-env");
  auto o = offline_options();
  // An empty user_id argument falls back to the environment, while a non-empty argument wins over
  // it.
  o.user_id = "";
  EXPECT_EQ(make_runner(o)->user_id(), "from-env");
  o.user_id = "from-arg";
  EXPECT_EQ(make_runner(o)->user_id(), "from-arg");
}

TEST_F(Construction, RecordTextFormAndFieldFallBack) {
  auto plain = make_runner();
  // With no extra fields, the record holds only "id".
  ASSERT_EQ(plain->kwargs().size(), 1u);
  EXPECT_EQ(plain->kwargs()[0].name, "id");
  EXPECT_EQ(plain->runner_info().id(), "r1");
  EXPECT_EQ(plain->to_string(), "Runner Details: \nid=r1\n");

  auto o = offline_options();
  // The extra "id" value "other" is overridden by the runner_id "r1", as to_string shows; the
  // other fields keep the order in which they were given.
  o.extra = {RunnerField{"id", std::string("other")}, RunnerField{"description", std::string("gpu box")},
             RunnerField{"max_replicas", std::int64_t{3}}};
  auto runner = make_runner(o);
  EXPECT_EQ(runner->to_string(), "Runner Details: \nid=r1, description=gpu box, max_replicas=3\n");
  EXPECT_EQ(std::get<std::string>(runner->field("id")), "r1");
  EXPECT_EQ(std::get<std::string>(runner->field("description")), "gpu box");
  EXPECT_EQ(std::get<std::int64_t>(runner->field("max_replicas")), 3);
  // "runner_id" resolves to the same value as "id", while "pool" is rejected with AttributeError
  // just like an unknown name.
  EXPECT_EQ(std::get<std::string>(runner->field("runner_id")), "r1");
  EXPECT_THROW(runner->field("no_such_field"), kestrova_protocol::AttributeError);
  EXPECT_THROW(runner->field("pool"), kestrova_protocol::AttributeError);
}

TEST_F(Construction, BadRecordFieldFailsBeforeAnyHook) {
  const auto hooks = d::exit_hook_count();
  auto o = offline_options();
  // Both an unknown field name and a value of the wrong type ("three" for an integer field) throw
  // invalid_argument, and neither leaves a hook behind.
  o.extra = {RunnerField{"not_a_field", std::string("x")}};
  EXPECT_THROW(make_runner(o), std::invalid_argument);
  o.extra = {RunnerField{"max_replicas", std::string("three")}};
  EXPECT_THROW(make_runner(o), std::invalid_argument);
  EXPECT_EQ(d::exit_hook_count(), hooks);
}

TEST_F(Construction, BatchSizeAndSemaphore) {
  struct Case {
    std::optional<std::string> env;
    int polls;
    int expected;  // 0: rejected
  };
  // Unset with 4 polls gives 4. Surrounding spaces and a leading '+' are accepted. Text, an empty
  // string, zero, a negative number and a decimal are all rejected. With the variable unset and 0
  // polls, construction is rejected as well.
  const Case cases[] = {
      {std::nullopt, 4, 4}, {"16", 4, 16}, {" 8 ", 1, 8},    {"+5", 1, 5},   {"abc", 4, 0},
      {"", 4, 0},           {"0", 4, 0},   {"-3", 4, 0},     {"1.5", 4, 0},  {std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    // The trace labels each failure with its case, for example "abc polls=4".
    SCOPED_TRACE(c.env.value_or("<unset>") + " polls=" + std::to_string(c.polls));
    if (c.env)
      env_.set("KESTROVA_MAX_BATCH_SIZE", *c.env);
    else
      env_.unset("KESTROVA_MAX_BATCH_SIZE");
    auto o = offline_options();
    o.num_parallel_polls = c.polls;
    const auto hooks = d::exit_hook_count();
    if (c.expected == 0) {
      try {
        make_runner(o);
        ADD_FAILURE() << "expected a value error";
      } catch (const std::invalid_argument& e) {
        // The message names either the environment variable or max_batch_inputs, depending on
        // which source produced the bad value.
        EXPECT_THAT(e.what(), ::testing::AnyOf(::testing::HasSubstr("KESTROVA_MAX_BATCH_SIZE"),
                                               ::testing::HasSubstr("max_batch_inputs")));
      }
      EXPECT_EQ(d::exit_hook_count(), hooks);
    } else {
      auto runner = make_runner(o);
      EXPECT_EQ(runner->max_batch_inputs(), c.expected);
      // The input semaphore starts with exactly max_batch_inputs free permits.
      EXPECT_EQ(runner->input_semaphore().available(), c.expected);
    }
  }
}

TEST_F(Construction, ConnectionErrorWindowAndReplicaId) {
  // The window defaults to 1800 seconds. Unlike KESTROVA_USER_ID, an empty value here throws
  // instead of falling back to the default.
  EXPECT_EQ(make_runner()->max_conn_error_interval_sec(), 1800);
  env_.set("MAX_CONN_ERROR_INTERVAL_SEC", "60");
  EXPECT_EQ(make_runner()->max_conn_error_interval_sec(), 60);
  env_.set("MAX_CONN_ERROR_INTERVAL_SEC", "");
  EXPECT_THROW(make_runner(), std::invalid_argument);
  env_.unset("MAX_CONN_ERROR_INTERVAL_SEC");

  // A generated replica id is 32 lowercase hex characters and differs between runners, but an
  // empty KESTROVA_RUNNER_REPLICA_ID is taken as it stands.
  const std::regex hex32("[0-9a-f]{32}");
  const auto a = make_runner()->runner_replica_id();
  const auto b = make_runner()->runner_replica_id();
  EXPECT_TRUE(std::regex_match(a, hex32)) << a;
  EXPECT_NE(a, b);
  env_.set("KESTROVA_RUNNER_REPLICA_ID", "");
  EXPECT_EQ(make_runner()->runner_replica_id(), "");
}

TEST_F(Construction, ClearsTheProbeFlags) {
  // All three flags are set to true first, so the checks below prove that the constructor clears
  // them.
  HealthProbeRequestHandler::is_alive = true;
  HealthProbeRequestHandler::is_ready = true;
  HealthProbeRequestHandler::is_startup = true;
  auto runner = make_runner();
  EXPECT_FALSE(HealthProbeRequestHandler::is_alive);
  EXPECT_FALSE(HealthProbeRequestHandler::is_ready);
  EXPECT_FALSE(HealthProbeRequestHandler::is_startup);
}

TEST_F(Construction, SdkFailureLeavesNoHookBehind) {
  const auto hooks = d::exit_hook_count();
  auto o = offline_options();
  // Having neither pat nor token throws, and so does a base_url whose scheme is not one the runner
  // accepts. Neither case leaves a hook.
  o.pat = std::nullopt;
  o.token = std::nullopt;
  EXPECT_THROW(make_runner(o), std::invalid_argument);
  o.pat = "p";
  o.base_url = "ftp://nowhere";
  EXPECT_THROW(make_runner(o), std::invalid_argument);
  EXPECT_EQ(d::exit_hook_count(), hooks);
}

TEST_F(Construction, HooksFollowTheRunnersLife) {
  const auto hooks = d::exit_hook_count();
  {
    auto first = make_runner(offline_options(), "first");
    auto second = make_runner(offline_options(), "second");
    // Each live runner adds one exit hook, and only the newer runner owns the SIGTERM action.
    // Leaving the scope destroys both runners and restores the count.
    EXPECT_EQ(d::exit_hook_count(), hooks + 2);
    EXPECT_TRUE(d::owns_sigterm_action(second.get()));
    EXPECT_FALSE(d::owns_sigterm_action(first.get()));
  }
  EXPECT_EQ(d::exit_hook_count(), hooks);
}

TEST_F(Construction, SigtermRunsTheNewestRunnersStopOffTheSignalPath) {
  auto first = make_runner(offline_options(), "first");
  auto second = make_runner(offline_options(), "second");
  // The handler sets the stop flag off the signal path, so the test polls every 5 ms for up to 10
  // s instead of checking right away.
  std::raise(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!second->is_stop() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(second->is_stop());
  EXPECT_FALSE(first->is_stop());
}

// Destroying the newest runner hands SIGTERM back to the older one, which is still alive.
TEST_F(Construction, SigtermGoesBackToTheOlderRunnerOnceTheNewestIsGone) {
  auto first = make_runner(offline_options(), "first");
  auto second = make_runner(offline_options(), "second");
  const auto hooks = d::exit_hook_count();
  second.reset();
  EXPECT_TRUE(d::owns_sigterm_action(first.get()));
  EXPECT_EQ(d::exit_hook_count(), hooks - 1);
  std::raise(SIGTERM);  // without an action this would end the test process with 143
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!first->is_stop() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(first->is_stop());
}

// A probe port must leave room for the worker's port (port + 1); none or 0 leaves it unset.
TEST_F(Construction, HealthCheckPortIsCheckedBeforeAnyHook) {
  // 65535 is rejected because the worker's port, 65535 + 1 = 65536, would be out of range.
  for (const int bad : {-1, 65535, 65536, 70000}) {
    SCOPED_TRACE(bad);
    auto o = offline_options();
    o.health_check_port = bad;
    const auto hooks = d::exit_hook_count();
    try {
      make_runner(o);
      ADD_FAILURE() << "expected a value error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "health_check_port must be between 1 and 65534 (the worker serves its probes on "
                "health_check_port + 1), got " +
                    std::to_string(bad));
    }
    EXPECT_EQ(d::exit_hook_count(), hooks);
  }
  // Both nullopt and 0 are accepted and returned unchanged, and 65534 is the highest port
  // accepted.
  for (const std::optional<int> good : {std::optional<int>(), std::optional<int>(0), std::optional<int>(1),
                                        std::optional<int>(8080), std::optional<int>(65534)}) {
    auto o = offline_options();
    o.health_check_port = good;
    EXPECT_EQ(make_runner(o)->health_check_port(), good);
  }
}

TEST_F(Construction, SecretsNeverReachTheLog) {
  kestrova::utils::LogCapture capture;
  auto o = offline_options();
  o.pat = "pat-very-secret-123";
  auto runner = make_runner(o);
  // The secret must not appear in the captured log after update_stub has run on the runner.
  d::RunnerAccess::update_stub(*runner);
  EXPECT_FALSE(capture.contains_substring("pat-very-secret-123"));
}

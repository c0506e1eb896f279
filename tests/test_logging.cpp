/*
 * Tests for the shared `logger` and its helpers: printf-style rendering of many argument kinds,
 * shortest round-trip doubles, level filtering, per-thread request context, exception trace text,
 * the `LogCapture` helper, logging after `fork`, and redaction of secret protobuf fields. Most
 * tests open a `LogCapture`, which collects records while it lives and sets the logger's level for
 * that scope. When the capture is destroyed, the previous level comes back. Because every test
 * goes through the one global logger, each test depends on its capture to isolate both the level
 * and the records.
 */
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "kestrova/client/errors.hpp"
#include "kestrova/utils/log_capture.hpp"
#include "kestrova/utils/logging.hpp"
#include "kestrova/utils/redact.hpp"
#include "kestrova_grpc/service.pb.h"

using kestrova::utils::format_double;
using kestrova::utils::format_exception;
using kestrova::utils::LogCapture;
using kestrova::utils::logger;
using kestrova::utils::LogLevel;
using kestrova::utils::redacted_text;
using ::testing::HasSubstr;
using ::testing::Not;

namespace logtest {

// The formatting test expects the logger to render this type through the `log_text` overload
// beside it in its namespace.
struct Marker {};
std::string log_text(const Marker&) { return "END_OF_QUEUE"; }

// Counts how often it is rendered.
struct Counted {
  // Points at a counter owned by the test, so every copy made while logging bumps the same count,
  // and the test can see whether rendering happened at all.
  int* renders;
};
std::string log_text(const Counted& c) {
  ++*c.renders;
  return "counted";
}

// Neither type derives from `std::exception`, so the trace tests expect only their type name, with
// no message after it.
struct Plain {};  // not a std::exception
struct Wrapped {};

}  // namespace logtest

namespace {

// The message of the one record that `log` writes at info level.
std::string rendered(const std::function<void()>& log) {
  // Opens the capture at debug so that every level is recorded, whichever logger method `log`
  // calls.
  LogCapture capture(LogLevel::debug);
  log();
  const auto records = capture.records();
  // Returns a placeholder instead of reading `front()` of an empty list, so a case that writes 0
  // or 2 records fails showing "<0 records>" or "<2 records>".
  if (records.size() != 1) return "<" + std::to_string(records.size()) + " records>";
  return records.front().message;
}

// Places the secret two messages deep, beside a task id and a video URL, so tests can check that
// only the secret is hidden.
kestrova_grpc::MultiRunnerItemResponse response_with_secret(const std::string& secret) {
  kestrova_grpc::MultiRunnerItemResponse response;
  response.mutable_status()->set_code(kestrova_grpc::SUCCESS);
  auto* item = response.add_runner_items();
  item->set_id("item-7");
  auto* request = item->mutable_auto_annotation_request();
  request->set_authorization_value(secret);
  request->mutable_task()->set_id("task-1");
  request->mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_video()->set_url(
      "https://example.com/v.mp4");
  return response;
}

}  // namespace

TEST(LoggerFormat, RendersPrintfPlaceholders) {
  std::exception_ptr error_ptr = std::make_exception_ptr(std::invalid_argument("bad value"));
  kestrova_grpc::Status status;
  status.set_code(kestrova_grpc::SUCCESS);
  status.set_description("Success");
  const char* null_text = nullptr;

  struct Case {
    const char* name;
    std::function<void()> log;
    std::string expected;
  };
  // The rules these cases pin down: doubles print in shortest form even under `%d`, and bools
  // print True/False under `%s` but 1 under `%d`. Empty optionals and null text print None. A
  // missing argument leaves its placeholder as written, and extra arguments are dropped. Unknown
  // conversions stay as typed. A format with no arguments is printed verbatim, so its `%%` is not
  // collapsed. Text passed as an argument is never scanned again for placeholders.
  const std::vector<Case> cases = {
      {"int", [] { logger.info("loop %d of %i", 3, -4); }, "loop 3 of -4"},
      {"unsigned", [] { logger.info("%d", std::numeric_limits<std::uint64_t>::max()); }, "18446744073709551615"},
      {"float %s", [] { logger.info("%s|%s|%s", 0.02, 1.0, 46.0); }, "0.02|1.0|46.0"},
      {"float %d", [] { logger.info("%d", 46.0); }, "46.0"},
      {"float %f", [] { logger.info("%f|%f|%f", 0.5, 3, 1.0 / 3); }, "0.500000|3.000000|0.333333"},
      {"precision", [] { logger.info("%.2f|%.0f", 1.239, 2.5); }, "1.24|2"},
      {"bool", [] { logger.info("%s %s %d", true, false, true); }, "True False 1"},
      {"optional", [] { logger.info("%s %s", std::optional<int>{}, std::optional<double>{2.0}); }, "None 2.0"},
      {"null text", [&] { logger.info("%s", null_text); }, "None"},
      {"text kinds", [] { logger.info("%s-%s-%s", "a", std::string("b"), std::string_view("c")); }, "a-b-c"},
      {"exception", [] { logger.info("error: %s", std::runtime_error("boom")); }, "error: boom"},
      {"exception_ptr", [&] { logger.info("%s", error_ptr); }, "bad value"},
      {"message", [&] { logger.info("status: %s", status); }, "status: code: SUCCESS description: \"Success\""},
      {"log_text", [] { logger.info("got %s", logtest::Marker{}); }, "got END_OF_QUEUE"},
      {"enum", [] { logger.info("%d", kestrova_grpc::RUNNER_STREAM_END); }, "25001"},
      {"missing arg", [] { logger.info("%s and %s, %d", "a"); }, "a and %s, %d"},
      {"extra args", [] { logger.info("only %s", "a", "b", 3); }, "only a"},
      {"literal %", [] { logger.info("100%% of %d", 5); }, "100% of 5"},
      {"unknown conversion", [] { logger.info("%x %s %", "a"); }, "%x a %"},
      {"finished text", [] { logger.info("100% sure, %s %d %%"); }, "100% sure, %s %d %%"},
      {"object as message", [] { logger.error(std::out_of_range("index 9")); }, "index 9"},
      {"text argument verbatim", [] { logger.info("%s", "50% %s"); }, "50% %s"},
  };
  // Streams the case name so a failure says which row broke.
  for (const auto& c : cases) EXPECT_EQ(rendered(c.log), c.expected) << c.name;
}

TEST(LoggerFormat, DoublesInShortestRoundTripForm) {
  // Integral values keep a trailing ".0". Exponent form starts at 1e16 but not at 1e15, exponents
  // have at least two digits (1.5e-5 gives "1.5e-05"), and infinities and NaN are lowercase.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.02, "0.02"},
      {1.0, "1.0"},
      {46.0, "46.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {1.5e-5, "1.5e-05"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {123456789.125, "123456789.125"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(format_double(value), expected);
}

TEST(LoggerLevels, ADisabledLevelRendersNothing) {
  LogCapture capture(LogLevel::warning);
  int renders = 0;
  const logtest::Counted counted{&renders};
  // Both levels are below warning, so the arguments must not be rendered: `renders` stays 0.
  logger.debug("%s", counted);
  logger.info("%s", counted);
  EXPECT_FALSE(logger.enabled(LogLevel::info));
  EXPECT_EQ(renders, 0);
  EXPECT_TRUE(capture.records().empty());

  logger.warning("%s", counted);
  // Fatal is above warning, so it is recorded; each enabled call renders `counted` exactly once,
  // giving 2.
  logger.fatal("%s", counted);
  EXPECT_EQ(renders, 2);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, LogLevel::warning);
  EXPECT_EQ(records[1].level, LogLevel::fatal);

  try {
    throw std::runtime_error("x");
  } catch (const std::exception&) {
    // Clears the two earlier records so the check below sees only what `exception` adds.
    capture.clear();
    logger.set_level(LogLevel::fatal);
    // `exception` writes at error level, so with the level raised to fatal it is filtered and
    // renders nothing. The capture restores the level when the test ends.
    logger.exception("%s", counted);
  }
  EXPECT_EQ(renders, 2);
  EXPECT_TRUE(capture.records().empty());
}

TEST(LoggerLevels, CaptureRestoresThePreviousLevel) {
  const LogLevel before = logger.level();
  {
    LogCapture outer(LogLevel::error);
    {
      LogCapture inner(LogLevel::debug);
      // The inner capture enables debug, so this record is written and reaches both captures.
      logger.debug("seen by both");
      EXPECT_TRUE(inner.contains(LogLevel::debug, "seen by both"));
    }
    // Destroying `inner` puts back the level that `outer` had set, not the level from before both.
    EXPECT_EQ(logger.level(), LogLevel::error);
    // `outer` received the record even though its own level is error, because the level in force
    // when the record was written was debug.
    EXPECT_EQ(outer.count(LogLevel::debug, "seen by both"), 1u);
  }
  EXPECT_EQ(logger.level(), before);
}

TEST(LoggerLevels, NamesOfLevels) {
  const std::vector<std::pair<std::string, LogLevel>> cases = {
      {"DEBUG", LogLevel::debug}, {"INFO", LogLevel::info},   {"WARNING", LogLevel::warning},
      {"ERROR", LogLevel::error}, {"FATAL", LogLevel::fatal}, {"debug", LogLevel::info},
      {" DEBUG", LogLevel::info}, {"WARN", LogLevel::info},   {"", LogLevel::info}};
  // Only the exact uppercase names are recognised; lowercase, a leading space, "WARN" and the
  // empty string all fall back to info.
  for (const auto& [name, level] : cases) EXPECT_EQ(kestrova::utils::log_level_from_name(name), level) << name;
}

TEST(LoggerLevelsDeathTest, LevelComesFromTheEnvironmentAtFirstUseOnly) {
  // The threadsafe style runs the body in a freshly started process, so the logger there has not
  // yet read its level.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the logger is unused there
  // Set in the parent before the death test starts so the child inherits it.
  ASSERT_EQ(setenv("LOG_LEVEL", "DEBUG", 1), 0);
  // The child exits 0 only if debug is enabled at first use and is still enabled after LOG_LEVEL
  // changes to ERROR, which shows the variable is read once.
  EXPECT_EXIT(
      {
        const bool debug_at_first_use = logger.enabled(LogLevel::debug);
        setenv("LOG_LEVEL", "ERROR", 1);
        std::exit(debug_at_first_use && logger.enabled(LogLevel::debug) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Removed so later tests and their child processes do not inherit it.
  unsetenv("LOG_LEVEL");
}

TEST(LoggerContext, EachThreadCarriesItsOwnContext) {
  LogCapture capture;
  kestrova::utils::set_logger_context("req-main", "orig-main");
  std::thread::id other_id;
  // A new thread starts with no context even though the main thread has already set one, because
  // context is kept per thread.
  std::thread other([&] {
    EXPECT_FALSE(kestrova::utils::current_logger_context().has_value());
    logger.info("other before");
    kestrova::utils::set_logger_context("req-other", "orig-other");
    logger.info("other after");
    other_id = std::this_thread::get_id();
  });
  // Joining before the main thread logs fixes the record order: the other thread's two records,
  // then "main", then "main cleared".
  other.join();
  logger.info("main");
  kestrova::utils::clear_logger_context();
  logger.info("main cleared");
  EXPECT_FALSE(kestrova::utils::current_logger_context().has_value());

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 4u);
  auto context_of = [](const kestrova::utils::LogRecord& r) { return r.req_id + "/" + r.orig_req_id; };
  // Empty ids render as "/": the other thread's first record carries none of the main thread's
  // context.
  EXPECT_EQ(context_of(records[0]), "/");
  EXPECT_EQ(context_of(records[1]), "req-other/orig-other");
  EXPECT_EQ(records[1].thread, other_id);
  EXPECT_EQ(context_of(records[2]), "req-main/orig-main");
  EXPECT_EQ(records[2].thread, std::this_thread::get_id());
  EXPECT_EQ(context_of(records[3]), "/");
}

TEST(LoggerContext, StandardErrorLinesCarryLevelThreadAndContext) {
  LogCapture capture(LogLevel::debug);
  ::testing::internal::CaptureStderr();
  kestrova::utils::set_logger_context("r-1", "o-1");
  logger.warning("careful %d", 2);
  kestrova::utils::clear_logger_context();
  try {
    throw std::runtime_error("bad");
  } catch (const std::exception&) {
    logger.exception("failed");
  }
  // Flushes so every line has reached standard error before the captured text is read.
  logger.flush();
  const std::string out = ::testing::internal::GetCapturedStderr();
  // The second line has no context block because the context was cleared first. `exception`
  // appends the trace on its own line below the message.
  EXPECT_THAT(out, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                                           "WARNING \\[[0-9]+\\] \\[req_id=r-1 orig_req_id=o-1\\] careful 2\n"
                                           "[-0-9 :.]+ ERROR \\[[0-9]+\\] failed\n"
                                           "std::runtime_error: bad\n"));
}

TEST(LoggerException, RecordsTheTraceWithNestedCauses) {
  LogCapture capture;
  try {
    try {
      throw std::out_of_range("inner");
    } catch (const std::exception&) {
      std::throw_with_nested(kestrova::client::ChannelClosedError());
    }
  } catch (const std::exception&) {
    // Inside a handler, `exception` logs at error and appends the current exception and each
    // nested cause, one "Caused by" line per level.
    logger.exception("Failed %s", "item-1");
  }
  // With no exception in flight, only the message is recorded, with no trace text.
  logger.exception("outside any handler");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, LogLevel::error);
  EXPECT_EQ(records[0].message,
            "Failed item-1\n"
            "kestrova::client::ChannelClosedError: Cannot invoke RPC: Channel closed!\n"
            "Caused by std::out_of_range: inner\n");
  EXPECT_EQ(records[1].message, "outside any handler");
}

TEST(LoggerException, TraceTextOfAnyThrownType) {
  // Builds an exception_ptr whose outer exception carries `inner` as its nested cause;
  // `throw_with_nested` also accepts an outer class that is not a `std::exception`.
  auto nested = [](auto outer, auto inner) {
    try {
      try {
        throw inner;
      } catch (...) {
        std::throw_with_nested(outer);
      }
    } catch (...) {
      return std::current_exception();
    }
  };
  const std::vector<std::pair<std::exception_ptr, std::string>> cases = {
      {std::make_exception_ptr(std::runtime_error("boom")), "std::runtime_error: boom\n"},
      {std::make_exception_ptr(kestrova::client::RpcError(grpc::StatusCode::UNAVAILABLE, "down")),
       "kestrova::client::RpcError: UNAVAILABLE: down\n"},
      {std::make_exception_ptr(logtest::Plain{}), "logtest::Plain\n"},
      {std::make_exception_ptr(42), "int\n"},
      {nested(logtest::Wrapped{}, std::logic_error("cause")), "logtest::Wrapped\nCaused by std::logic_error: cause\n"},
      {nested(std::runtime_error("top"), logtest::Plain{}), "std::runtime_error: top\nCaused by logtest::Plain\n"},
      {nullptr, ""},
  };
  // Type name alone for non-`std::exception` types, name plus ": " and `what()` otherwise, one
  // line per cause, and an empty string for a null pointer.
  for (const auto& [error, expected] : cases) EXPECT_EQ(format_exception(error), expected);
}

TEST(LoggerCapture, WaitsForARecordFromAnotherThread) {
  LogCapture capture;
  // Nothing has logged "later" yet, so the 10 ms wait runs out and returns false.
  EXPECT_FALSE(capture.wait_for(LogLevel::info, "later", std::chrono::milliseconds(10)));
  std::thread writer([] { logger.info("later"); });
  EXPECT_TRUE(capture.wait_for(LogLevel::info, "later", std::chrono::seconds(10)));
  writer.join();
  // `contains` matches level and message together, so an info record does not satisfy a warning
  // query.
  EXPECT_FALSE(capture.contains(LogLevel::warning, "later"));
  // `contains_substring` matches part of a message, at any level.
  EXPECT_TRUE(capture.contains_substring("ate"));
  capture.clear();
  EXPECT_TRUE(capture.records().empty());
}

// A process that forks while another of its threads logs (a probe server's thread, when the
// init process forks) gives the child a logger that works: no sink lock is inherited held.
TEST(LoggerFork, AChildForkedWhileAnotherThreadLogsCanLog) {
  LogCapture capture(LogLevel::info);
  // The writer's lines go to standard error too: keep them out of the test's output.
  const int saved_stderr = ::dup(2);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(saved_stderr, 0);
  ASSERT_GE(null_fd, 0);
  ::dup2(null_fd, 2);
  std::atomic<bool> done{false};
  // Logs in a tight loop so each fork is likely to happen while this thread is inside the logger.
  std::thread writer([&] {
    while (!done.load()) logger.info("busy %d", 1);
  });
  int hung = 0;
  // Up to 50 forks, stopping at the first child that hangs.
  for (int round = 0; round < 50 && hung == 0; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      logger.info("from the child");
      logger.flush();
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls with WNOHANG rather than blocking, so a child stuck on a lock can be killed after 20
    // seconds instead of hanging the test.
    while (::waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        // Stores the round plus 1 so that 0 still means no child hung.
        hung = round + 1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Stops the writer before standard error is restored, so none of its lines reach the real
  // output.
  done = true;
  writer.join();
  ::dup2(saved_stderr, 2);
  ::close(saved_stderr);
  ::close(null_fd);
  EXPECT_EQ(hung, 0) << "the child of fork " << hung << " hung in its first log line";
}

TEST(Redaction, SecretsInNestedMessagesAreRedacted) {
  const auto response = response_with_secret("pat-SECRET-123");
  // The redacted text is one line with no trailing space. Secrets become "<redacted>" while other
  // fields print as usual.
  const std::string text = redacted_text(response);
  EXPECT_THAT(text, HasSubstr("authorization_value: \"<redacted>\""));
  EXPECT_THAT(text, Not(HasSubstr("pat-SECRET-123")));
  EXPECT_THAT(text, HasSubstr("id: \"task-1\""));
  EXPECT_THAT(text, HasSubstr("url: \"https://example.com/v.mp4\""));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.back(), ' ');
  // Redaction works on its own output only; the message it was given still holds the secret.
  EXPECT_EQ(response.runner_items(0).auto_annotation_request().authorization_value(), "pat-SECRET-123");

  // An empty proto3 string is the default value and is not printed, so no redacted line appears
  // for it.
  EXPECT_THAT(redacted_text(response_with_secret("")), Not(HasSubstr("authorization_value")));

  // The default capture records debug too, since both records below are expected. Messages passed
  // as arguments, top-level or nested, go through the same redaction.
  LogCapture capture;
  logger.debug("Got multi_runner_item_response: %s", response);
  logger.info("%s", response.runner_items(0));
  EXPECT_EQ(capture.records().size(), 2u);
  EXPECT_FALSE(capture.contains_substring("pat-SECRET-123"));
}

TEST(Redaction, EverySecretNameOfStringOrBytesAtAnyDepth) {
  // A message type made for this test: each secret name as a string, a bytes and a repeated
  // field, beside fields whose names only resemble secrets, inside a nested message.
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(R"pb(
    name: "redact_test.proto" package: "redact_test" syntax: "proto3"
    message_type {
      name: "Secrets"
      field { name: "authorization_value" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "pat" number: 2 type: TYPE_BYTES label: LABEL_OPTIONAL }
      field { name: "token" number: 3 type: TYPE_STRING label: LABEL_REPEATED }
      field { name: "session_token" number: 4 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "api_key" number: 5 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "password" number: 6 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "secret" number: 7 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "access_token" number: 8 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "tokens" number: 9 type: TYPE_STRING label: LABEL_OPTIONAL }
      field { name: "pat_id" number: 10 type: TYPE_STRING label: LABEL_OPTIONAL }
    }
    message_type {
      name: "Outer"
      field { name: "inner" number: 1 type: TYPE_MESSAGE type_name: ".redact_test.Secrets" label: LABEL_REPEATED }
    }
  )pb", &file));
  // The types exist only in this runtime pool with no generated classes, so redaction has to work
  // through each message's descriptors and reflection.
  google::protobuf::DescriptorPool pool;
  ASSERT_NE(pool.BuildFile(file), nullptr);
  google::protobuf::DynamicMessageFactory factory(&pool);
  std::unique_ptr<google::protobuf::Message> outer(
      factory.GetPrototype(pool.FindMessageTypeByName("redact_test.Outer"))->New());
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(R"pb(
    inner { authorization_value: "s1" pat: "s2" token: "s3" token: "" token: "s4" session_token: "s5"
            api_key: "s6" password: "s7" secret: "s8" access_token: "s9" tokens: "kept1" pat_id: "kept2" }
    inner { secret: "" }
  )pb", outer.get()));

  const std::string text = redacted_text(*outer);
  // Every value from s1 to s9 sits in a secret field and must be gone.
  for (int i = 1; i <= 9; ++i) EXPECT_THAT(text, Not(HasSubstr("\"s" + std::to_string(i) + "\""))) << i;
  // Each non-empty element of a repeated secret field is redacted, while the empty one stays
  // empty.
  EXPECT_THAT(text, HasSubstr("token: \"<redacted>\" token: \"\" token: \"<redacted>\""));
  EXPECT_THAT(text, HasSubstr("pat: \"<redacted>\""));
  // Names that only resemble secrets, a plural or a longer name with a secret as prefix, keep
  // their values: matching is by the whole field name.
  EXPECT_THAT(text, HasSubstr("tokens: \"kept1\" pat_id: \"kept2\""));
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

/*
 * Tests the timing constants, the end-of-queue marker and the stream error types. derive and
 * first_failed_check are usable in constant expressions, so a modified BaseValues is checked with
 * static_assert at compile time. first_failed_check returns the number of the first check that
 * fails, or 0 when every check holds. The three stream errors are shown to derive from neither
 * std::runtime_error nor one another, reaching only std::exception.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <variant>

#include "kestrova_grpc/service.pb.h"
#include "kestrova_protocol/utils/constants.hpp"

namespace u = kestrova_protocol::utils;

TEST(Constants, DerivedValuesFollowTheBaseValues) {
  EXPECT_EQ(u::REQUEST_STREAM_TOTAL_TIMEOUT, 1845);
  EXPECT_EQ(u::TOTAL_BUFFER_EXECUTION_SECONDS, 1840);
  EXPECT_EQ(u::MAX_MODEL_EXECUTION_SECONDS, 1800);
  EXPECT_EQ(u::SINGLE_BUFFER_WAIT_SECONDS, 43);
  EXPECT_EQ(u::GRPC_STREAM_READ_MESSAGE_TIMEOUT, 46);
  EXPECT_EQ(u::first_failed_check(u::BASE_VALUES), 0);

  // A larger margin moves every value derived from it, and every check still holds.
  constexpr u::BaseValues wider = [] {
    u::BaseValues b{};
    b.RUNNER_RESPONSE_BUFFER = 10;
    return b;
  }();
  constexpr auto d = u::derive(wider);
  static_assert(d.REQUEST_STREAM_TOTAL_TIMEOUT == 1840);
  static_assert(d.TOTAL_BUFFER_EXECUTION_SECONDS == 1830);
  static_assert(d.MAX_MODEL_EXECUTION_SECONDS == 1790);
  static_assert(u::first_failed_check(wider) == 0);
}

TEST(Constants, OnlyTheFirstFailingCheckIsReported) {
  struct Case {
    int xread, server, tbsr;
    int expected;
  };
  const Case cases[] = {
      {27, 1850, 30, 1},  // buffer wait 30 is not above the stream request interval
      {40, 1850, 43, 1},
      {40, 53, 30, 3},    // total buffer execution 43
      {40, 93, 30, 4},    // model execution 43
      {0, 1850, 30, 1},   // checks 1 and 5 fail; 1 is reported
  };
  // Each case starts from the default base values and overrides only these three. expected is the
  // number of the first check that fails, even when a later check also fails.
  for (const auto& c : cases) {
    u::BaseValues b{};
    b.XREAD_DURATION = c.xread;
    b.SERVER_TIMEOUT = c.server;
    b.TIME_BETWEEN_STREAM_REQUESTS = c.tbsr;
    EXPECT_EQ(u::first_failed_check(b), c.expected) << c.xread << " " << c.server << " " << c.tbsr;
  }
}

TEST(Constants, EndOfQueueIsNoMessage) {
  using Element = std::variant<kestrova_grpc::RunnerItemOutput, u::EndOfQueue>;
  // A default-constructed output message is still the message alternative, not the marker, so only
  // END_OF_QUEUE signals the end.
  const Element empty_output = kestrova_grpc::RunnerItemOutput{};
  const Element marker = u::END_OF_QUEUE;
  EXPECT_FALSE(std::holds_alternative<u::EndOfQueue>(empty_output));
  EXPECT_TRUE(std::holds_alternative<u::EndOfQueue>(marker));
}

TEST(Constants, StreamErrorsShareNoBaseButTheGeneralOne) {
  // The lambda throws its argument by value. It returns true only if a std::runtime_error handler
  // catches it, and false if it falls through to std::exception.
  auto caught_as_runtime_error = [](auto error) {
    try {
      throw error;
    } catch (const std::runtime_error&) {
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  EXPECT_FALSE(caught_as_runtime_error(u::RequestStreamTimeout("t")));
  EXPECT_FALSE(caught_as_runtime_error(u::RequestStreamEmpty("e")));
  EXPECT_FALSE(caught_as_runtime_error(u::RequestStreamUserTooSlow("s")));

  bool caught_by_other = false;
  // Handlers for the two sibling types must not catch RequestStreamEmpty. It reaches the outer
  // std::exception handler with its message intact.
  try {
    try {
      throw u::RequestStreamEmpty("empty");
    } catch (const u::RequestStreamTimeout&) {
      caught_by_other = true;
    } catch (const u::RequestStreamUserTooSlow&) {
      caught_by_other = true;
    }
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "empty");
  }
  EXPECT_FALSE(caught_by_other);
}

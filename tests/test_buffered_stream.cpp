// The read-ahead wrapper: its reader pool, its buffer, its time limits, the errors of the
// wrapped sequence and stop; and the contract it shares with the pass-through wrapper.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "concurrency/interrupt.hpp"
#include "eventually.hpp"
#include "interrupt_target.hpp"
#include "kestrova/client/errors.hpp"
#include "kestrova/utils/log_capture.hpp"
#include "kestrova_protocol/utils/buffered_stream.hpp"

namespace kp = kestrova_protocol;
namespace ku = kestrova::utils;
using namespace std::chrono_literals;
using kestrova::testing::eventually;
using kp::utils::BufferedStream;
using kp::utils::BufferedStreamBase;
using kp::utils::BufferedStreamTimings;
using kp::utils::RequestStreamEmpty;
using kp::utils::RequestStreamTimeout;
using kp::utils::RequestStreamUserTooSlow;
using kp::utils::Sequence;
using kp::utils::UnbufferedStream;

namespace {

// Waits of the consumer that must not run out on a loaded machine, and ones that are meant to.
constexpr BufferedStreamTimings kPatient{30s, 1e6s};
constexpr BufferedStreamTimings kImpatient{0.05s, 1e6s};

// A gate that a wrapped sequence waits on until the test opens it (bounded, so that a fault
// cannot hang the suite). A test that holds a gate for long sets `bound` before the wait begins.
class Gate {
 public:
  void wait() const { opened_.wait_for(bound); }
  void open() {
    if (!open_.exchange(true)) promise_.set_value();
  }

  std::chrono::seconds bound{20s};

 private:
  std::atomic<bool> open_{false};
  std::promise<void> promise_;
  std::shared_future<void> opened_{promise_.get_future().share()};
};

// What a wrapped sequence did: its pulls, whether a pull is waiting at the gate, and whether
// its clean-up ran (the sequence was released).
struct Probe {
  std::atomic<int> pulls{0};
  std::atomic<bool> at_gate{false};
  std::atomic<bool> released{false};
  std::string thread_name;
  Gate gate;
};

// Yields 0, 1, ... up to `count` items, one per pull; before the item of index `gated_at`
// it waits at the probe's gate; after the last item it throws `error`, if any.
Sequence<int> probed(std::shared_ptr<Probe> probe, int count, int gated_at = -1, std::exception_ptr error = nullptr) {
  struct Release {
    Probe& probe;
    ~Release() { probe.released = true; }
  } release{*probe};
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  probe->thread_name = name;
  for (int i = 0; i < count; ++i) {
    if (i == gated_at) {
      probe->at_gate = true;
      probe->gate.wait();
      probe->at_gate = false;
    }
    ++probe->pulls;
    co_yield i;
  }
  if (error) std::rethrow_exception(error);
}

// Adds one to its counter when the last of its moved copies is destroyed.
class CountsDestruction {
 public:
  explicit CountsDestruction(std::atomic<int>& count) : count_(&count) {}
  CountsDestruction(CountsDestruction&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  CountsDestruction& operator=(CountsDestruction&&) = delete;
  ~CountsDestruction() {
    if (count_) ++*count_;
  }

 private:
  std::atomic<int>* count_;
};

// One item; the frame holds `count`, so its counter tells how often the frame was destroyed.
Sequence<int> counted(CountsDestruction count) {
  (void)count;
  co_yield 0;
}

// next(), passing over the RequestStreamEmpty of an impatient wrapper until something else comes.
template <class W>
auto next_after_empties(W& wrapper) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    try {
      return wrapper.next();
    } catch (const RequestStreamEmpty&) {
      if (std::chrono::steady_clock::now() > end) throw;
    }
  }
}

// Each test starts without a reader pool, with small pools, and waits for its readers at the end.
class BufferedStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BufferedStreamBase::shutdown_executor();
    BufferedStreamBase::set_thread_pool_size(4);
  }
  void TearDown() override {
    BufferedStreamBase::shutdown_executor();
    BufferedStreamBase::set_thread_pool_size(kp::utils::BUFFERED_STREAM_THREAD_POOL_SIZE);
  }
};

// ---- the contract shared with the pass-through wrapper ----

template <class W>
class StreamWrapperContract : public BufferedStreamTest {};
using Wrappers = ::testing::Types<UnbufferedStream<int>, BufferedStream<int>>;
TYPED_TEST_SUITE(StreamWrapperContract, Wrappers);

TYPED_TEST(StreamWrapperContract, HandsOnItemsInOrderThenTheEnd) {
  TypeParam wrapper(Sequence<int>::from_vector({1, 2, 3, 4, 5}));
  for (int expected = 1; expected <= 5; ++expected) EXPECT_EQ(wrapper.next(), expected);
  EXPECT_EQ(wrapper.next(), std::nullopt);

  TypeParam empty(Sequence<int>{});
  EXPECT_EQ(empty.next(), std::nullopt);

  TypeParam looped(Sequence<int>::from_vector({7, 8}));
  std::vector<int> seen;
  for (int item : looped) seen.push_back(item);
  EXPECT_EQ(seen, (std::vector<int>{7, 8}));
  looped.stop();
  looped.stop();  // after the end, and again: no effect
}

TEST_F(BufferedStreamTest, AnItemThatIsTheEndMarkerIsHandedOnAsAnItem) {
  using Element = std::variant<int, kp::utils::EndOfQueue>;
  BufferedStream<Element> wrapper(Sequence<Element>::from_vector({Element{1}, Element{kp::utils::END_OF_QUEUE}}),
                                  2, kPatient);
  EXPECT_EQ(wrapper.next(), Element{1});
  EXPECT_EQ(wrapper.next(), Element{kp::utils::END_OF_QUEUE});
  EXPECT_EQ(wrapper.next(), std::nullopt);
}

// ---- read-ahead ----

class ReadAhead : public BufferedStreamTest, public ::testing::WithParamInterface<int> {};

TEST_P(ReadAhead, PullsAtMostBufferSizePlusOneAheadOfTheConsumer) {
  const int buffer_size = GetParam();
  auto probe = std::make_shared<Probe>();
  BufferedStream<int> wrapper(probed(probe, 100), buffer_size, kPatient);
  ASSERT_TRUE(eventually([&] { return probe->pulls == buffer_size + 1; }));
  std::this_thread::sleep_for(50ms);  // a reader that ran further would have done so by now
  EXPECT_EQ(probe->pulls, buffer_size + 1);
  EXPECT_EQ(wrapper.next(), 0);
  EXPECT_TRUE(eventually([&] { return probe->pulls == buffer_size + 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(probe->pulls, buffer_size + 2);
  EXPECT_EQ(wrapper.next(), 1);
}
INSTANTIATE_TEST_SUITE_P(BufferSizes, ReadAhead, ::testing::Values(1, 2, 5));

TEST_F(BufferedStreamTest, ANonPositiveBufferSizeLeavesTheBufferUnbounded) {
  for (int buffer_size : {0, -1}) {
    auto probe = std::make_shared<Probe>();
    BufferedStream<int> wrapper(probed(probe, 50), buffer_size, kPatient);
    EXPECT_TRUE(eventually([&] { return probe->released.load(); }));  // read to its end unconsumed
    EXPECT_EQ(probe->pulls, 50);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(wrapper.next(), i);
    EXPECT_EQ(wrapper.next(), std::nullopt);
  }
}

// ---- errors of the wrapped sequence ----

struct ErrorCase {
  const char* name;
  std::exception_ptr error;
  // The reader's one line: its level and its exact text or, for exception-level lines, the
  // text before the trace. No level: nothing is logged.
  std::optional<ku::LogLevel> level;
  std::string line;
  bool handed_on;  // next() raises the error before the end
};

std::vector<ErrorCase> error_cases() {
  using kestrova::client::RpcError;
  return {
      {"Cancelled", std::make_exception_ptr(RpcError(grpc::StatusCode::CANCELLED, "cancelled by client")),
       ku::LogLevel::debug, "RPC CANCELLED. Likely due to client-side RPC cancellation when early stopping.", false},
      {"DeadlineExceeded", std::make_exception_ptr(RpcError(grpc::StatusCode::DEADLINE_EXCEEDED, "late")),
       ku::LogLevel::debug, "RPC DEADLINE_EXCEEDED. Likely due to current request taking too long overall.", false},
      {"Unavailable", std::make_exception_ptr(RpcError(grpc::StatusCode::UNAVAILABLE, "down")), ku::LogLevel::debug,
       "RPC UNAVAILABLE. Likely due to the API being down.", false},
      {"OtherRpcCode", std::make_exception_ptr(RpcError(grpc::StatusCode::INTERNAL, "stream broke")),
       ku::LogLevel::error, "INTERNAL: stream broke\n", false},
      {"RequestStreamTimeout", std::make_exception_ptr(RequestStreamTimeout("read timed out")), ku::LogLevel::error,
       "Error fetching from stream\n", false},
      {"RuntimeError", std::make_exception_ptr(std::runtime_error("bad response")), ku::LogLevel::error,
       "Error fetching from stream\n", false},
      {"UserTooSlow", std::make_exception_ptr(RequestStreamUserTooSlow("client too slow")), std::nullopt, "", true},
      {"Interrupt", std::make_exception_ptr(kp::KeyboardInterrupt{}), std::nullopt, "", false},
      {"ExitRequest", std::make_exception_ptr(kp::SystemExit{1}), std::nullopt, "", false},
  };
}

class WrappedStreamError : public BufferedStreamTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(WrappedStreamError, IsHandledAsTheTableSays) {
  const ErrorCase& c = GetParam();
  ku::LogCapture capture(ku::LogLevel::debug);
  auto probe = std::make_shared<Probe>();
  BufferedStream<int> wrapper(probed(probe, 2, -1, c.error), 2, kPatient);
  EXPECT_EQ(wrapper.next(), 0);
  EXPECT_EQ(wrapper.next(), 1);
  if (c.handed_on) {
    try {
      wrapper.next();
      ADD_FAILURE() << "no error handed on";
    } catch (const RequestStreamUserTooSlow& e) {
      try {
        std::rethrow_exception(c.error);
      } catch (const RequestStreamUserTooSlow& original) {
        EXPECT_EQ(&e, &original) << "not the same error object";
      }
    }
  }
  EXPECT_EQ(wrapper.next(), std::nullopt);

  const auto records = capture.records();
  if (!c.level) {
    EXPECT_TRUE(records.empty()) << records.front().message;
    return;
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, *c.level);
  if (*c.level == ku::LogLevel::debug) {
    EXPECT_EQ(records[0].message, c.line);
  } else {
    EXPECT_THAT(records[0].message, ::testing::StartsWith(c.line));
    EXPECT_GT(records[0].message.size(), c.line.size()) << "no trace";
  }
  EXPECT_NE(records[0].thread, std::this_thread::get_id()) << "logged by the reader, not the consumer";
}
INSTANTIATE_TEST_SUITE_P(Errors, WrappedStreamError, ::testing::ValuesIn(error_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the consumer's time limits ----

TEST_F(BufferedStreamTest, AnEmptySingleWaitRaisesRequestStreamEmptyAndTheWrapperStaysUsable) {
  ku::LogCapture capture(ku::LogLevel::debug);
  auto probe = std::make_shared<Probe>();
  BufferedStream<int> wrapper(probed(probe, 1, /*gated_at=*/0), 2, kImpatient);
  ASSERT_TRUE(eventually([&] { return probe->at_gate.load(); }));  // the reader has started
  try {
    wrapper.next();
    FAIL() << "no error";
  } catch (const RequestStreamEmpty& e) {
    EXPECT_STREQ(e.what(),
                 "Timeout waiting for runner item after 0.05 seconds. This could indicate the user is sending a "
                 "request stream too slowly between chunks.");
  }
  probe->gate.open();
  EXPECT_EQ(next_after_empties(wrapper), 0);
  EXPECT_EQ(next_after_empties(wrapper), std::nullopt);
  // The end is reported once; afterwards the buffer stays empty.
  EXPECT_THROW(wrapper.next(), RequestStreamEmpty);
  EXPECT_TRUE(capture.records().empty()) << "the consumer's errors are not logged";
}

TEST_F(BufferedStreamTest, ASingleWaitRunningOutOnceTheWholeBudgetIsSpentRaisesRequestStreamTimeout) {
  struct Case {
    BufferedStreamTimings timings;
    std::string limit_text;
  };
  for (const Case& c : {Case{{0.05s, 0.05s}, "0.05"}, Case{{0.05s, 0s}, "0"}}) {
    auto probe = std::make_shared<Probe>();
    BufferedStream<int> wrapper(probed(probe, 1, /*gated_at=*/0), 2, c.timings);
    EXPECT_TRUE(eventually([&] { return probe->at_gate.load(); }));
    try {
      wrapper.next();
      ADD_FAILURE() << "no error";
    } catch (const RequestStreamTimeout& e) {
      const std::regex text("Timeout waiting for runner item after " + c.limit_text +
                            " seconds\\. Took (\\S+) seconds which is too long to complete the overall request of "
                            "streamed requests from the user\\.");
      std::smatch match;
      const std::string what = e.what();
      ASSERT_TRUE(std::regex_match(what, match, text)) << what;
      const double elapsed = std::stod(match[1]);
      EXPECT_GE(elapsed, 0.05);
      EXPECT_EQ(ku::format_double(elapsed), match[1].str()) << "not in round-trip form";
    }
    probe->gate.open();
  }
}

TEST_F(BufferedStreamTest, ItemsArrivingWithinTheSingleWaitAreNeverCutOffByTheWholeBudget) {
  auto slow = []() -> Sequence<int> {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(20ms);
      co_yield i;
    }
  };
  BufferedStream<int> wrapper(slow(), 2, {30s, 0.01s});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(wrapper.next(), i);
  EXPECT_EQ(wrapper.next(), std::nullopt);
}

class BufferedStreamInterruptTest : public kestrova::testing::InterruptTargetTest {};

TEST_F(BufferedStreamInterruptTest, AnInterruptEndsTheConsumersWaitOnTheRunnersThread) {
  auto probe = std::make_shared<Probe>();
  BufferedStream<int> wrapper(probed(probe, 1, /*gated_at=*/0), 2, kPatient);
  ASSERT_TRUE(eventually([&] { return probe->at_gate.load(); }));
  std::thread poster([] {
    std::this_thread::sleep_for(20ms);
    kp::detail::post_interrupt();
  });
  EXPECT_THROW(wrapper.next(), kp::KeyboardInterrupt);
  poster.join();
  probe->gate.open();
  EXPECT_EQ(wrapper.next(), 0);  // still usable
  BufferedStreamBase::shutdown_executor();
}

// ---- stop ----

TEST_F(BufferedStreamTest, StopWithdrawsAReaderThatHasNotStarted) {
  BufferedStreamBase::set_thread_pool_size(1);
  auto busy = std::make_shared<Probe>();
  BufferedStream<int> holder(probed(busy, 1, /*gated_at=*/0), 2, kPatient);  // takes the one reader thread
  ASSERT_TRUE(eventually([&] { return busy->at_gate.load(); }));

  auto probe = std::make_shared<Probe>();
  BufferedStream<int> wrapper(probed(probe, 3), 2, kImpatient);
  wrapper.stop();
  // The sequence never started, so only its frame holds a copy of the probe.
  EXPECT_EQ(probe.use_count(), 1) << "a withdrawn reader's sequence is released at once";
  // A withdrawn reader is not one that waits for a busy pool.
  try {
    wrapper.next();
    ADD_FAILURE() << "no error";
  } catch (const RequestStreamEmpty& e) {
    EXPECT_STREQ(e.what(),
                 "Timeout waiting for runner item after 0.05 seconds. This could indicate the user is sending a "
                 "request stream too slowly between chunks.");
  }
  wrapper.stop();

  busy->gate.open();
  EXPECT_EQ(holder.next(), 0);
  BufferedStreamBase::shutdown_executor();  // every task has run or been withdrawn
  EXPECT_EQ(probe->pulls, 0);
  EXPECT_THROW(wrapper.next(), RequestStreamEmpty) << "not even the end reaches the buffer";
}

// Two stops at once of a wrapper whose reader still waits for a thread: the reader is
// withdrawn once, and its sequence closed exactly once, before either stop returns.
TEST_F(BufferedStreamTest, ConcurrentStopsCloseAQueuedReadersSequenceOnceBeforeEitherReturns) {
  BufferedStreamBase::set_thread_pool_size(1);
  auto busy = std::make_shared<Probe>();
  busy->gate.bound = 250s;  // the rounds take half a minute on a loaded machine
  BufferedStream<int> holder(probed(busy, 1, /*gated_at=*/0), 2, kPatient);  // takes the one reader thread
  ASSERT_TRUE(eventually([&] { return busy->at_gate.load(); }));

  constexpr int kRounds = 2000;
  int bad_rounds = 0;
  std::string first_bad;
  for (int round = 0; round < kRounds; ++round) {
    // Each round's reader waits for the one thread only while the holder keeps it.
    ASSERT_TRUE(busy->at_gate.load()) << "the holder let go of the reader thread before round " << round;
    std::atomic<int> closes{0};
    int seen[2] = {-1, -1};  // the closes that each stop had seen when it returned
    {
      BufferedStream<int> wrapper(counted(CountsDestruction(closes)), 2, kPatient);
      std::latch both(2);
      auto stop = [&](int i) {
        both.arrive_and_wait();
        wrapper.stop();
        seen[i] = closes.load();
      };
      std::thread other(stop, 1);
      stop(0);
      other.join();
    }
    if (closes != 1 || seen[0] != 1 || seen[1] != 1) {
      if (bad_rounds++ == 0)
        first_bad = "round " + std::to_string(round) + ": closed " + std::to_string(closes.load()) +
                    " times; the stops returned after " + std::to_string(seen[0]) + " and " +
                    std::to_string(seen[1]);
    }
  }
  EXPECT_EQ(bad_rounds, 0) << first_bad;

  busy->gate.open();
  EXPECT_EQ(holder.next(), 0);
}

TEST_F(BufferedStreamTest, StopFreesAReaderWaitingForRoomInAFullBuffer) {
  BufferedStreamBase::set_thread_pool_size(1);
  auto probe = std::make_shared<Probe>();
  BufferedStream<int> wrapper(probed(probe, 1000), 1, kPatient);
  ASSERT_TRUE(eventually([&] { return probe->pulls == 2; }));  // one buffered, one in hand
  wrapper.stop();
  EXPECT_TRUE(eventually([&] { return probe->released.load(); })) << "the reader did not end";
  EXPECT_EQ(probe->pulls, 2) << "pulled after stop";
  EXPECT_EQ(wrapper.next(), 0) << "what was buffered stays readable";

  // The pool's one thread is free again: another wrapper is read.
  BufferedStream<int> next_one(Sequence<int>::from_vector({42}), 2, kPatient);
  EXPECT_EQ(next_one.next(), 42);
  auto shutdown = std::async(std::launch::async, [] { BufferedStreamBase::shutdown_executor(); });
  EXPECT_EQ(shutdown.wait_for(20s), std::future_status::ready);
}

TEST_F(BufferedStreamTest, AWrapperDestroyedWhileItsReaderPullsLeavesTheReaderSafe) {
  auto probe = std::make_shared<Probe>();
  {
    BufferedStream<int> wrapper(probed(probe, 5, /*gated_at=*/1), 2, kPatient);
    ASSERT_TRUE(eventually([&] { return probe->at_gate.load(); }));
  }
  probe->gate.open();
  EXPECT_TRUE(eventually([&] { return probe->released.load(); }));
  EXPECT_EQ(probe->pulls, 2) << "the reader pulls no further once its wrapper is gone";
}

// ---- the reader pool ----

TEST_F(BufferedStreamTest, ThePoolIsCreatedAtFirstUseSharedAndReplacedAfterShutdown) {
  BufferedStreamBase::shutdown_executor();  // without a pool: nothing happens
  BufferedStreamBase::set_thread_pool_size(2);

  auto probe = std::make_shared<Probe>();
  BufferedStream<int> first(probed(probe, 1), 2, kPatient);
  const auto pool = BufferedStreamBase::get_executor();
  EXPECT_EQ(pool->max_workers(), 2u);
  EXPECT_EQ(first.next(), 0);
  EXPECT_EQ(probe->thread_name.rfind("BufferedStream", 0), 0u) << probe->thread_name;
  BufferedStream<std::string> other_type(Sequence<std::string>::from_vector({"x"}), 2, kPatient);
  EXPECT_EQ(BufferedStream<std::string>::get_executor(), pool) << "one pool for every element type";
  EXPECT_EQ(other_type.next(), "x");

  BufferedStreamBase::shutdown_executor();
  EXPECT_TRUE(pool->is_shutdown());
  const auto replacement = BufferedStreamBase::get_executor();
  EXPECT_NE(replacement, pool);
  EXPECT_FALSE(replacement->is_shutdown());

  pool->shutdown();  // a pool shut down by other means is replaced at the next use
  replacement->shutdown();
  BufferedStreamBase::shutdown_executor();
  EXPECT_NE(BufferedStreamBase::get_executor(), replacement);

  EXPECT_THROW(BufferedStreamBase::set_thread_pool_size(0), std::invalid_argument);
}

TEST_F(BufferedStreamTest, AReaderBeyondThePoolsThreadsStartsWhenOneIsFree) {
  BufferedStreamBase::set_thread_pool_size(2);
  auto first = std::make_shared<Probe>();
  auto second = std::make_shared<Probe>();
  BufferedStream<int> a(probed(first, 1, /*gated_at=*/0), 2, kPatient);
  BufferedStream<int> b(probed(second, 1, /*gated_at=*/0), 2, kPatient);
  ASSERT_TRUE(eventually([&] { return first->at_gate && second->at_gate; }));

  auto third = std::make_shared<Probe>();
  BufferedStream<int> c(probed(third, 1), 2, kImpatient);
  EXPECT_THROW(c.next(), RequestStreamEmpty);
  EXPECT_EQ(third->pulls, 0);

  first->gate.open();
  EXPECT_EQ(a.next(), 0);
  EXPECT_EQ(next_after_empties(c), 0);
  second->gate.open();
  EXPECT_EQ(b.next(), 0);
}

// Wrappers kept past their item, neither read nor stopped, hold their reader threads once
// their buffers are full. When they hold them all, a new wrapper's wait says so rather than
// blaming the client, with the error type that the budget decides; once they are stopped,
// readers start again.
TEST_F(BufferedStreamTest, AWaitForAReaderThatCannotStartSaysThatThePoolIsHeld) {
  BufferedStreamBase::set_thread_pool_size(2);
  std::vector<std::shared_ptr<Probe>> probes;
  std::vector<std::unique_ptr<BufferedStream<int>>> kept;
  for (int i = 0; i < 2; ++i) {
    probes.push_back(std::make_shared<Probe>());
    kept.push_back(std::make_unique<BufferedStream<int>>(probed(probes.back(), 100), 1, kPatient));
  }
  ASSERT_TRUE(eventually([&] { return probes[0]->pulls == 2 && probes[1]->pulls == 2; }));  // full, one in hand

  const std::string held =
      "reader never started because all 2 reader threads of the shared BufferedStream pool are busy, e.g. held by "
      "wrappers kept past their item that are neither read nor stopped.";
  BufferedStream<int> waiting(Sequence<int>::from_vector({1}), 2, kImpatient);
  try {
    waiting.next();
    ADD_FAILURE() << "no error";
  } catch (const RequestStreamEmpty& e) {
    EXPECT_EQ(e.what(), "Timeout waiting for runner item after 0.05 seconds. The stream's " + held);
  }
  BufferedStream<int> spent(Sequence<int>::from_vector({2}), 2, {0.05s, 0s});
  try {
    spent.next();
    ADD_FAILURE() << "no error";
  } catch (const RequestStreamTimeout& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("Timeout waiting for runner item after 0 seconds. Took "));
    EXPECT_THAT(e.what(), ::testing::EndsWith(" seconds, and the stream's " + held));
  }

  for (auto& wrapper : kept) wrapper->stop();
  EXPECT_EQ(next_after_empties(waiting), 1);
  BufferedStream<int> fresh(Sequence<int>::from_vector({3}), 2, kPatient);
  EXPECT_EQ(fresh.next(), 3);
  EXPECT_EQ(kept[0]->next(), 0) << "what was buffered stays readable";
}

TEST_F(BufferedStreamTest, ShutdownWaitsForRunningReadersWithoutHoldingTheClassWideLock) {
  auto probe = std::make_shared<Probe>();
  BufferedStream<int> wrapper(probed(probe, 1, /*gated_at=*/0), 2, kPatient);
  ASSERT_TRUE(eventually([&] { return probe->at_gate.load(); }));
  const auto pool = BufferedStreamBase::get_executor();

  auto shutdown = std::async(std::launch::async, [] { BufferedStreamBase::shutdown_executor(); });
  ASSERT_TRUE(eventually([&] { return pool->is_shutdown(); }));
  // Meanwhile a new pool is handed out at once, and serves a new wrapper.
  auto fresh = std::async(std::launch::async, [] {
    BufferedStream<int> other(Sequence<int>::from_vector({5}), 2, kPatient);
    return std::make_pair(BufferedStreamBase::get_executor(), other.next());
  });
  const bool fresh_ready = fresh.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(fresh_ready) << "get_executor waited for the shut-down";
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout) << "did not wait for the running reader";

  probe->gate.open();
  EXPECT_EQ(shutdown.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(wrapper.next(), 0);
  if (fresh_ready) {
    auto [new_pool, item] = fresh.get();
    EXPECT_NE(new_pool, pool);
    EXPECT_EQ(item, 5);
  }
}

TEST_F(BufferedStreamTest, ConcurrentShutdownsEachWaitForTheRunningReaders) {
  auto probe = std::make_shared<Probe>();
  BufferedStream<int> wrapper(probed(probe, 1, /*gated_at=*/0), 2, kPatient);
  ASSERT_TRUE(eventually([&] { return probe->at_gate.load(); }));
  const auto pool = BufferedStreamBase::get_executor();

  auto first = std::async(std::launch::async, [] { BufferedStreamBase::shutdown_executor(); });
  ASSERT_TRUE(eventually([&] { return pool->is_shutdown(); }));
  auto second = std::async(std::launch::async, [] { BufferedStreamBase::shutdown_executor(); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout) << "returned while the reader still runs";

  probe->gate.open();
  EXPECT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(wrapper.next(), 0);
}

// A fork child inherits the pool without its threads: it reads with a pool of its own.
TEST_F(BufferedStreamTest, AForkChildMakesAPoolOfItsOwnAtItsFirstUse) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads started after a multi-threaded fork";
#endif
  BufferedStream<int> before(Sequence<int>::from_vector({1}), 2, kPatient);
  EXPECT_EQ(before.next(), 1);
  EXPECT_EQ(before.next(), std::nullopt);  // the pool's worker is idle now
  const auto inherited = BufferedStreamBase::get_executor();

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int status = 0;
    try {
      if (BufferedStreamBase::get_executor() == inherited) status |= 1;
      BufferedStream<int> after(Sequence<int>::from_vector({2, 3}), 2, kPatient);
      if (after.next() != 2 || after.next() != 3 || after.next() != std::nullopt) status |= 2;
      BufferedStreamBase::shutdown_executor();
    } catch (...) {
      status |= 4;
    }
    ::_exit(status);
  }
  int status = -1;
  pid_t reaped = 0;
  // Beyond the child's own waits for its items.
  ASSERT_TRUE(eventually([&] { return (reaped = ::waitpid(pid, &status, WNOHANG)) != 0; }, 120s)) << "the child hangs";
  if (reaped != pid) ::kill(pid, SIGKILL);
  ASSERT_EQ(reaped, pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the inherited pool, 2: the items did not come, 4: an error";
  // The parent's pool is untouched.
  EXPECT_EQ(BufferedStreamBase::get_executor(), inherited);
  BufferedStream<int> again(Sequence<int>::from_vector({4}), 2, kPatient);
  EXPECT_EQ(again.next(), 4);
}

}  // namespace

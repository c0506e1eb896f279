// The batcher: release by size, by time or when forced, on a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kestrova_protocol/utils/batcher.hpp"

using kestrova_protocol::utils::Batcher;
using namespace std::chrono_literals;

namespace {

// A steady clock that moves only when told to; counts its readings.
struct FakeClock {
  // Starts well past the clock's epoch; the test only ever adds to it, so only the differences
  // between readings matter.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  // Counts every call of the clock function, so the test can check how many times add and get read
  // the clock.
  int readings = 0;
  // The lambda captures this, so the FakeClock must outlive any Batcher that holds this function.
  Batcher<int>::ClockFn fn() {
    return [this] {
      ++readings;
      return now;
    };
  }
};

// One step of a script: advance the clock, add items, then get (or not).
struct Step {
  std::chrono::milliseconds advance{0};
  int add = 0;
  // With get false, a step only moves the clock and adds items, and nothing is checked.
  bool get = true;
  bool force = false;
  std::optional<int> released;  // expected batch size; nullopt: no batch
};

struct Case {
  const char* name;
  std::size_t batch_size;
  std::chrono::milliseconds interval;
  std::vector<Step> steps;
};

}  // namespace

// Each case gets a fresh clock and batcher and runs its steps in order. Items are consecutive
// integers, so each released batch can be checked against a running counter.
TEST(Batcher, ReleasesBySizeByTimeOrWhenForced) {
  const Case cases[] = {
      {"few items, interval running: nothing; the first get starts the clock",
       128, 1000ms, {{.add = 5, .released = std::nullopt}, {.advance = 999ms, .released = std::nullopt},
                     {.advance = 1ms, .released = 5}}},
      {"items added long before the first get do not make it late",
       128, 1000ms, {{.advance = 0ms, .add = 5, .get = false, .released = std::nullopt}, {.advance = 5000ms, .released = std::nullopt}}},
      {"exactly batch_size pending", 128, 1000ms, {{.add = 128, .released = 128}}},
      {"200 pending: 128, then nothing (72 left, clock restarted)",
       128, 1000ms, {{.add = 200, .released = 128}, {.released = std::nullopt}, {.advance = 1000ms, .released = 72}}},
      {"300 pending, forced: 128, 128, 44, then empty",
       128, 1000ms, {{.add = 300, .get = false, .released = std::nullopt}, {.force = true, .released = 128}, {.force = true, .released = 128},
                     {.force = true, .released = 44}, {.force = true, .released = 0}}},
      {"nothing pending, interval elapsed: an empty batch, and the clock restarts",
       128, 1000ms, {{.released = std::nullopt}, {.advance = 1000ms, .released = 0},
                     {.advance = 500ms, .add = 1, .released = std::nullopt}, {.advance = 500ms, .released = 1}}},
      {"forced with nothing pending: empty; the clock restarts",
       128, 1000ms, {{.released = std::nullopt}, {.advance = 600ms, .force = true, .released = 0},
                     {.advance = 600ms, .add = 1, .released = std::nullopt}, {.advance = 400ms, .released = 1}}},
      {"a zero interval: every get releases", 128, 0ms, {{.released = 0}, {.add = 3, .released = 3}, {.released = 0}}},
      {"a get without a batch does not restart the clock",
       128, 1000ms, {{.released = std::nullopt}, {.advance = 700ms, .add = 1, .released = std::nullopt},
                     {.advance = 300ms, .released = 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    // The clock is declared before the batcher, so it is destroyed after the batcher that captured
    // it.
    Batcher<int> batcher(c.batch_size, c.interval, clock.fn());
    EXPECT_EQ(clock.readings, 0);  // construction reads no clock
    int next_item = 0;
    int expected_first = 0;
    int gets = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      // The clock moves before the adds, so items added in a step carry that step's time into its
      // get.
      clock.now += step.advance;
      for (int k = 0; k < step.add; ++k) batcher.add(next_item++);
      if (!step.get) continue;
      const auto batch = batcher.get(step.force);
      // A step with get false reads no clock, so in the second case the count stays at 1 after
      // both steps.
      EXPECT_EQ(clock.readings, ++gets);  // one reading per get, none per add
      ASSERT_EQ(batch.has_value(), step.released.has_value());
      if (!batch) continue;
      ASSERT_EQ(batch->size(), static_cast<std::size_t>(*step.released));
      // Released in the order added, none twice.
      for (int k = 0; k < *step.released; ++k) EXPECT_EQ((*batch)[k], expected_first + k);
      // In the 200-item case the first batch holds 0 to 127, so the second must start at 128 and
      // hold 128 to 199.
      expected_first += *step.released;
    }
  }
}

TEST(Batcher, AReleasedBatchSharesNothingWithTheBatcher) {
  // With an hour's interval, only the size of 2 can release a batch while this test runs.
  Batcher<std::string> batcher(2, 1h);
  batcher.add("a");
  batcher.add("b");
  batcher.add("c");
  // Three items are pending and the size is 2, so this get releases "a" and "b" and leaves "c".
  auto batch = batcher.get();
  ASSERT_TRUE(batch);
  (*batch)[0] = "changed";
  EXPECT_EQ(batcher.pending(), 1u);
  // A forced get releases the one remainder, "c", whatever the interval.
  EXPECT_EQ(*batcher.get(true), std::vector<std::string>{"c"});
}

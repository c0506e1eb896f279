#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "concurrency/interrupt.hpp"
#include "interrupt_target.hpp"
#include "kestrova_protocol/multi_acquire_semaphore.hpp"

namespace kp = kestrova_protocol;
namespace kd = kestrova_protocol::detail;
using namespace std::chrono_literals;
using kp::MultiAcquireSemaphore;

namespace {

// Waits (bounded, generously) until the semaphore has `n` queued calls.
void await_waiting(const MultiAcquireSemaphore& sem, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (sem.waiting() != n) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waiting() stayed at " << sem.waiting();
    std::this_thread::yield();
  }
}

// acquire(n) on a thread of its own, queued behind the calls already waiting.
class Acquirer {
 public:
  Acquirer(MultiAcquireSemaphore& sem, long n) {
    const std::size_t before = sem.waiting();
    thread_ = std::thread([&sem, n, this] {
      sem.acquire(n);
      done_.store(true);
    });
    await_waiting(sem, before + 1);
  }
  ~Acquirer() {
    if (thread_.joinable()) thread_.join();
  }
  // Served calls have left the queue already; this only waits for the thread to return.
  bool join() {
    thread_.join();
    return done_.load();
  }
  bool done() const { return done_.load(); }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(MultiAcquireSemaphore, FastPathTakesEverythingThenTheNextCallWaits) {
  MultiAcquireSemaphore sem(4);
  sem.acquire(4);
  EXPECT_EQ(sem.available(), 0);
  Acquirer one(sem, 1);
  EXPECT_FALSE(one.done());
  sem.release(1);
  EXPECT_EQ(sem.waiting(), 0u);
  EXPECT_TRUE(one.join());
  EXPECT_EQ(sem.available(), 0);
}

TEST(MultiAcquireSemaphore, ReleaseServesInOrderAndStopsAtTheFirstThatDoesNotFit) {
  MultiAcquireSemaphore sem(4);
  sem.acquire(4);
  Acquirer b(sem, 3), c(sem, 1), d(sem, 2);
  sem.release(4);  // B (free 1), then C, whose count equals the free count (free 0); D does not fit
  EXPECT_TRUE(b.join());
  EXPECT_TRUE(c.join());
  EXPECT_EQ(sem.waiting(), 1u);
  EXPECT_EQ(sem.available(), 0);
  EXPECT_FALSE(d.done());
  sem.release(2);
  EXPECT_TRUE(d.join());
  EXPECT_EQ(sem.available(), 0);
}

TEST(MultiAcquireSemaphore, HeadOfLineBlocksASmallerRequestThatWouldFit) {
  MultiAcquireSemaphore sem(4);
  sem.acquire(3);
  Acquirer b(sem, 4);
  Acquirer c(sem, 1);  // queues although 1 permit is free
  EXPECT_EQ(sem.available(), 1);
  EXPECT_EQ(sem.waiting(), 2u);
  sem.release(3);
  EXPECT_TRUE(b.join());
  EXPECT_EQ(sem.waiting(), 1u);  // B took all 4; C still waits
  sem.release(4);
  EXPECT_TRUE(c.join());
  EXPECT_EQ(sem.available(), 3);
}

TEST(MultiAcquireSemaphore, ZeroCountsAndOverRelease) {
  MultiAcquireSemaphore sem(0);
  sem.acquire(0);  // nobody waits: returns at once
  Acquirer one(sem, 1);
  Acquirer zero(sem, 0);  // someone waits: queues even for nothing
  sem.release(0);
  EXPECT_EQ(sem.waiting(), 2u);
  sem.release(1);  // serves the 1, then the 0 behind it, which takes nothing
  EXPECT_TRUE(one.join());
  EXPECT_TRUE(zero.join());
  EXPECT_EQ(sem.available(), 0);

  sem.release(3);  // more than was ever taken: kept for good
  EXPECT_EQ(sem.available(), 3);
  sem.acquire(3);
  EXPECT_EQ(sem.available(), 0);
}

TEST(MultiAcquireSemaphore, NeverServableRequestHoldsUpEverythingBehindIt) {
  MultiAcquireSemaphore sem(2);
  Acquirer big(sem, 5);
  Acquirer small(sem, 1);
  sem.release(1);
  EXPECT_EQ(sem.available(), 3);
  EXPECT_EQ(sem.waiting(), 2u);
  sem.release(2);  // 5 free: the big one at last, nothing left for the small one
  EXPECT_TRUE(big.join());
  EXPECT_EQ(sem.waiting(), 1u);
  sem.release(1);
  EXPECT_TRUE(small.join());
}

TEST(MultiAcquireSemaphore, NegativeStartServesNothingUntilLifted) {
  MultiAcquireSemaphore sem(-2);
  Acquirer zero(sem, 0);  // the fast path needs 0 free
  sem.release(1);
  EXPECT_EQ(sem.waiting(), 1u);
  sem.release(1);
  EXPECT_TRUE(zero.join());
  EXPECT_EQ(sem.available(), 0);
}

// Many threads taking and giving back random counts: the permits in use never exceed the start,
// and all come back.
TEST(MultiAcquireSemaphore, ConcurrentUseConservesPermits) {
  constexpr long kPermits = 5;
  MultiAcquireSemaphore sem(kPermits);
  std::atomic<long> in_use{0};
  std::atomic<long> max_in_use{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::uniform_int_distribution<long> count(0, kPermits);
      for (int i = 0; i < 2000; ++i) {
        const long n = count(rng);
        sem.acquire(n);
        const long now = in_use.fetch_add(n) + n;
        long seen = max_in_use.load();
        while (now > seen && !max_in_use.compare_exchange_weak(seen, now)) {
        }
        in_use.fetch_sub(n);
        sem.release(n);
      }
    });
  }
  threads.clear();
  EXPECT_LE(max_in_use.load(), kPermits);
  EXPECT_EQ(sem.available(), kPermits);
  EXPECT_EQ(sem.waiting(), 0u);
}

class SemaphoreInterrupt : public kestrova::testing::InterruptTargetTest {};

TEST_F(SemaphoreInterrupt, InterruptedHeadWithdrawsAndServesTheCallsBehindIt) {
  MultiAcquireSemaphore sem(0);
  std::unique_ptr<Acquirer> behind;
  std::jthread helper([&] {
    await_waiting(sem, 1);  // the test thread waits for 2
    behind = std::make_unique<Acquirer>(sem, 1);
    sem.release(1);  // fits the call behind, not the head
    EXPECT_EQ(sem.waiting(), 2u);
    kd::post_interrupt();
  });
  EXPECT_THROW(sem.acquire(2), kp::KeyboardInterrupt);
  helper.join();
  EXPECT_TRUE(behind->join());
  EXPECT_EQ(sem.waiting(), 0u);
  EXPECT_EQ(sem.available(), 0);
}

TEST_F(SemaphoreInterrupt, PendingInterruptEndsAQueuedAcquireButNotTheFastPath) {
  MultiAcquireSemaphore sem(1);
  kd::post_interrupt();
  sem.acquire(1);  // not a wait
  EXPECT_THROW(sem.acquire(1), kp::KeyboardInterrupt);
  EXPECT_EQ(sem.waiting(), 0u);
  sem.release(1);
  EXPECT_EQ(sem.available(), 1);
}

// A release that serves the target just before the interrupt: whichever wins, no permit is lost
// and the call behind is served once the target's permits are back.
TEST_F(SemaphoreInterrupt, InterruptRacingAHandOverLosesNoPermits) {
  for (int round = 0; round < 100; ++round) {
    MultiAcquireSemaphore sem(0);
    std::unique_ptr<Acquirer> behind;
    std::jthread helper([&] {
      await_waiting(sem, 1);
      behind = std::make_unique<Acquirer>(sem, 1);
      sem.release(1);  // serves the test thread
      kd::post_interrupt();
    });
    bool interrupted = false;
    try {
      sem.acquire(1);
    } catch (const kp::KeyboardInterrupt&) {
      interrupted = true;
    }
    helper.join();
    if (!interrupted) {
      EXPECT_THROW(kd::check_interrupt(), kp::KeyboardInterrupt);  // still pending for later
      sem.release(1);
    }
    ASSERT_TRUE(behind->join()) << "round " << round;
    EXPECT_EQ(sem.waiting(), 0u);
    EXPECT_EQ(sem.available(), 0);
  }
}

}  // namespace

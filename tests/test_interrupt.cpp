/*
 * Tests of the interrupt helpers in the detail namespace. post_interrupt marks one interrupt
 * pending. On the thread named by set_interrupt_target, check_interrupt, interruptible_sleep and
 * the interruptible waits take that pending interrupt and throw KeyboardInterrupt. Every other
 * thread, and every thread when the target is a default thread id, runs as if nothing were
 * pending. The tests expect the test thread to be the target. They cover coalescing, clearing, the
 * lock's state after a throw, a fork child's copy of the state, and how deadline_after clamps
 * durations.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "concurrency/interrupt.hpp"
#include "interrupt_target.hpp"

namespace kp = kestrova_protocol;
namespace kd = kestrova_protocol::detail;
using namespace std::chrono_literals;

namespace {

// condition_variable_any lets these waits use std::unique_lock<std::mutex>.
class InterruptTest : public kestrova::testing::InterruptTargetTest {
 protected:
  std::mutex mu;
  std::condition_variable_any cv;
};

// Posts an interrupt from another thread after a pause, so that it usually arrives while the
// target waits (arriving earlier is the pending-before case, which must give the same result).
std::jthread post_soon() {
  // The jthread is joined at the end of the caller's scope, so each block's poster has finished
  // before the next block starts.
  return std::jthread([] {
    std::this_thread::sleep_for(50ms);
    kd::post_interrupt();
  });
}

// Two rounds show that a consumed interrupt can be posted again, and that two posts before a check
// give only one throw.
TEST_F(InterruptTest, CheckPointConsumesOnePendingInterruptAndRearms) {
  EXPECT_NO_THROW(kd::check_interrupt());
  for (int round = 0; round < 2; ++round) {
    kd::post_interrupt();
    kd::post_interrupt();  // posts before a consumption coalesce
    EXPECT_TRUE(kd::interrupt_pending());
    EXPECT_THROW(kd::check_interrupt(), kp::KeyboardInterrupt);
    EXPECT_FALSE(kd::interrupt_pending());
    EXPECT_NO_THROW(kd::check_interrupt());
  }
}

// A non-target thread's check, sleep and wait all run as if nothing were pending. Its wait returns
// false at the deadline instead of throwing, and it leaves the interrupt pending.
TEST_F(InterruptTest, OtherThreadsNeverSeeTheInterrupt) {
  kd::post_interrupt();
  std::jthread other([this] {
    EXPECT_FALSE(kd::on_interrupt_target());
    EXPECT_NO_THROW(kd::check_interrupt());
    EXPECT_NO_THROW(kd::interruptible_sleep(1ms));
    std::unique_lock lk(mu);
    EXPECT_FALSE(kd::interruptible_wait_until(cv, lk, kd::deadline_after(1ms), [] { return false; }));
  });
  other.join();
  EXPECT_TRUE(kd::interrupt_pending());  // still there for the target
  EXPECT_THROW(kd::check_interrupt(), kp::KeyboardInterrupt);
}

TEST_F(InterruptTest, NoTargetMeansNobodyIsInterrupted) {
  // A default-constructed id names no thread, so the posted interrupt stays pending and nothing
  // throws.
  kd::set_interrupt_target(std::thread::id{});
  kd::post_interrupt();
  EXPECT_NO_THROW(kd::check_interrupt());
  EXPECT_NO_THROW(kd::interruptible_sleep(0s));
  EXPECT_TRUE(kd::interrupt_pending());
}

TEST_F(InterruptTest, ClearedInterruptIsNotDelivered) {
  kd::post_interrupt();
  kd::clear_pending_interrupt();
  EXPECT_FALSE(kd::interrupt_pending());
  EXPECT_NO_THROW(kd::check_interrupt());
  std::unique_lock lk(mu);
  // With the interrupt cleared, the wait simply times out and returns false.
  EXPECT_FALSE(kd::interruptible_wait_until(cv, lk, kd::deadline_after(10ms), [] { return false; }));
}

// A pending interrupt is thrown even when the predicate already holds. The lock is still owned
// after the throw, so the caller's unique_lock unlocks as usual. Each throw consumes its post,
// hence the post before each call.
TEST_F(InterruptTest, PendingInterruptWinsOverASatisfiedWaitAndLeavesTheLockHeld) {
  kd::post_interrupt();
  std::unique_lock lk(mu);
  EXPECT_THROW(kd::interruptible_wait_until(cv, lk, kd::deadline_after(10s), [] { return true; }),
               kp::KeyboardInterrupt);
  EXPECT_TRUE(lk.owns_lock());
  kd::post_interrupt();
  EXPECT_THROW(kd::interruptible_wait(cv, lk, [] { return true; }), kp::KeyboardInterrupt);
  EXPECT_TRUE(lk.owns_lock());
  kd::post_interrupt();
  EXPECT_THROW(kd::interruptible_sleep(0s), kp::KeyboardInterrupt);
}

// The predicate ends the wait with true and the deadline ends it with false. The notifier can only
// take mu if the wait released it meanwhile.
TEST_F(InterruptTest, WaitsWithoutInterruptEndByPredicateOrDeadline) {
  std::unique_lock lk(mu);
  EXPECT_TRUE(kd::interruptible_wait_until(cv, lk, kd::deadline_after(10s), [] { return true; }));
  EXPECT_FALSE(kd::interruptible_wait_until(cv, lk, kd::deadline_after(5ms), [] { return false; }));
  EXPECT_TRUE(lk.owns_lock());

  bool ready = false;
  std::jthread notifier([&] {
    std::lock_guard g(mu);
    ready = true;
    cv.notify_all();
  });
  kd::interruptible_wait(cv, lk, [&] { return ready; });
  EXPECT_TRUE(ready);
}

TEST_F(InterruptTest, InterruptArrivingDuringAWaitEndsIt) {
  const auto started = std::chrono::steady_clock::now();
  {
    auto poster = post_soon();
    EXPECT_THROW(kd::interruptible_sleep(60s), kp::KeyboardInterrupt);
  }
  {
    auto poster = post_soon();
    std::unique_lock lk(mu);
    EXPECT_THROW(kd::interruptible_wait_until(cv, lk, kd::deadline_after(60s), [] { return false; }),
                 kp::KeyboardInterrupt);
    EXPECT_TRUE(lk.owns_lock());
  }
  {
    auto poster = post_soon();
    std::unique_lock lk(mu);
    EXPECT_THROW(kd::interruptible_wait(cv, lk, [] { return false; }), kp::KeyboardInterrupt);
  }
  // Each wait here would last 60s without the interrupt, so a total under 30s shows that each one
  // ended early.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // Each throw consumed its own post, so none is left pending.
  EXPECT_FALSE(kd::interrupt_pending());
}

TEST_F(InterruptTest, ForkChildStartsUsableAndClearsWhatItInherited) {
  std::atomic<bool> stop{false};
  // Keeps another thread using the interrupt state while the fork happens; the child must still be
  // able to use that state.
  std::jthread poster([&] {  // keeps the interrupt state busy while the test forks
    while (!stop.load()) kd::interrupt_pending();
  });
  kd::post_interrupt();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // In the child, exit codes 1, 2 and 3 each name the step that failed. _exit skips the inherited
  // atexit handlers and buffers, which belong to the parent.
  if (pid == 0) {
    int status = 0;
    if (!kd::interrupt_pending()) status = 1;
    kd::clear_pending_interrupt();
    if (kd::interrupt_pending()) status = 2;
    kd::post_interrupt();
    try {
      kd::interruptible_sleep(60s);
      status = 3;
    } catch (const kp::KeyboardInterrupt&) {
    }
    ::_exit(status);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  stop = true;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's clear and post did not reach the parent's pending interrupt.
  EXPECT_THROW(kd::check_interrupt(), kp::KeyboardInterrupt);  // the parent's is untouched
}

TEST(DeadlineAfter, NonPositiveAndHugeDurationsAreSafe) {
  using std::chrono::duration;
  // Negative, zero and NaN durations all give a deadline no later than now.
  for (double seconds : {-5.0, 0.0, std::nan("")}) {
    const auto deadline = kd::deadline_after(duration<double>(seconds));
    EXPECT_LE(deadline, std::chrono::steady_clock::now()) << seconds;
  }
  const auto now = std::chrono::steady_clock::now();
  // An infinite duration gives a deadline more than 50 years away rather than an overflowed one.
  // 0.25s gives at least now + 250ms.
  const auto far = kd::deadline_after(duration<double>(std::numeric_limits<double>::infinity()));
  EXPECT_GT(far, now + std::chrono::hours(24 * 365 * 50));
  EXPECT_GE(kd::deadline_after(duration<double>(0.25)), now + 250ms);
}

}  // namespace

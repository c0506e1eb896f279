/*
 * Exercises ThreadPool and the Future it returns. The tests cover how values and exceptions reach
 * the caller, how workers start on demand with named threads, and how queued tasks are cancelled.
 * They also cover shutdown with and without waiting, shutdown from many threads or from a worker
 * itself, destruction that does not block, submissions racing a shutdown, and interrupts that end
 * a caller's wait. Tasks block on a bounded Gate while latches tell the test when they are
 * running, so each check sees a known mix of running and queued tasks.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/interrupt.hpp"
#include "concurrency/thread_pool.hpp"
#include "interrupt_target.hpp"

namespace kp = kestrova_protocol;
namespace kd = kestrova_protocol::detail;
using namespace std::chrono_literals;
using kd::Future;
using kd::ThreadPool;

namespace {

// A gate that tasks wait on until the test opens it (bounded, so a fault cannot hang a test).
class Gate {
 public:
  // True when opened, false when the bound passed.
  bool wait() const { return opened_.wait_for(20s) == std::future_status::ready; }
  // Callable only once, because setting a std::promise a second time throws std::future_error.
  void open() { promise_.set_value(); }

 private:
  std::promise<void> promise_;
  // promise_ is declared before opened_, so it is already constructed when this initialiser calls
  // get_future on it.
  std::shared_future<void> opened_{promise_.get_future().share()};
};

struct CustomError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string thread_name() {
  // Sixteen bytes hold a 15-character Linux thread name plus its terminator.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(ThreadPool, RejectsZeroWorkers) {
  try {
    ThreadPool pool(0);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "max_workers must be greater than 0");
  }
}

TEST(ThreadPool, FuturesCarryValuesAndExceptionsUnchanged) {
  ThreadPool pool(2);
  EXPECT_EQ(pool.max_workers(), 2u);
  EXPECT_EQ(pool.submit([] { return 42; }).get(), 42);

  std::atomic<bool> ran{false};
  Future<void> v = pool.submit([&] { ran = true; });
  v.get();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(v.done());

  auto moved = pool.submit([] { return std::make_unique<int>(7); });
  EXPECT_EQ(*moved.get(), 7);

  auto failing = pool.submit([]() -> int { throw CustomError("boom"); });
  try {
    failing.get();
    FAIL() << "no exception";
  } catch (const CustomError& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_THROW(failing.get(), CustomError);  // stored, rethrown on every get
  EXPECT_TRUE(failing.done());
  EXPECT_FALSE(failing.cancelled());

  // Not general errors either: stored like any other, and the worker survives them.
  EXPECT_THROW(pool.submit([] { throw kp::KeyboardInterrupt{}; }).get(), kp::KeyboardInterrupt);
  EXPECT_THROW(pool.submit([] { throw kp::SystemExit{3}; }).get(), kp::SystemExit);
  EXPECT_EQ(pool.submit([] { return 1; }).get(), 1);
}

TEST(ThreadPool, WorkersStartOnDemandUpToTheLimitAndCarryTheirNames) {
  ThreadPool pool(3, "abort-");
  Gate gate;
  std::mutex mu;
  std::set<std::string> names;
  // Only three tasks can run at once with three workers, so this latch opens once all three are
  // blocked on the gate and the other two are still queued.
  std::latch three_running(3);
  std::vector<Future<bool>> futures;
  for (int i = 0; i < 5; ++i) {
    futures.push_back(pool.submit([&] {
      {
        std::lock_guard lk(mu);
        names.insert(thread_name());
      }
      three_running.count_down();
      return gate.wait();
    }));
  }
  three_running.wait();
  int running = 0;
  for (auto& f : futures) running += f.running() ? 1 : 0;
  EXPECT_EQ(running, 3);
  gate.open();
  for (auto& f : futures) EXPECT_TRUE(f.get());
  // Five tasks with a limit of three give exactly three threads, named by the prefix plus the
  // indexes 0 to 2.
  EXPECT_EQ(names, (std::set<std::string>{"abort-0", "abort-1", "abort-2"}));

  ThreadPool long_named(1, "a-very-long-prefix-");
  // The name "a-very-long-prefix-0" is cut to its first 15 characters.
  EXPECT_EQ(long_named.submit(thread_name).get(), "a-very-long-pre");
}

TEST(ThreadPool, CancelWithdrawsOnlyQueuedTasks) {
  ThreadPool pool(1);
  Gate gate;
  std::latch started(1);
  auto blocker = pool.submit([&] {
    started.count_down();
    return gate.wait();
  });
  std::atomic<bool> ran{false};
  auto queued = pool.submit([&] { ran = true; });
  // Waiting here ensures blocker is running before the checks, so its cancel must fail while
  // queued's cancel succeeds.
  started.wait();

  EXPECT_TRUE(blocker.running());
  EXPECT_FALSE(blocker.cancel());
  // wait_for reports false on a timeout, even a zero one.
  EXPECT_FALSE(blocker.wait_for(0s));
  EXPECT_FALSE(blocker.wait_for(1ms));

  EXPECT_FALSE(queued.running());
  EXPECT_FALSE(queued.done());
  // Copies share one task state, so a cancel through queued is seen through copy, and cancelling
  // an already cancelled task still returns true.
  Future<void> copy = queued;  // the same task
  EXPECT_TRUE(queued.cancel());
  EXPECT_TRUE(copy.cancel());  // already cancelled
  EXPECT_TRUE(copy.cancelled());
  EXPECT_TRUE(copy.done());
  EXPECT_TRUE(copy.wait_for(0s));
  EXPECT_THROW(copy.get(), kd::CancelledError);

  gate.open();
  EXPECT_TRUE(blocker.get());
  EXPECT_FALSE(blocker.cancel());  // done
  EXPECT_TRUE(blocker.wait_for(0s));
  pool.shutdown();
  // The cancelled task was withdrawn from the queue, so it never ran, even after shutdown drained
  // the pool.
  EXPECT_FALSE(ran);
}

TEST(ThreadPool, FuturesCanBeWaitedOnFromManyThreads) {
  ThreadPool pool(1);
  Gate gate;
  auto f = pool.submit([&] { return gate.wait() ? 5 : -1; });
  std::atomic<int> sum{0};
  {
    std::vector<std::jthread> waiters;
    // Each waiter holds its own copy of f, and every copy yields the same 5, so the sum is 4 × 5 =
    // 20 once the jthreads join at the end of the block.
    for (int i = 0; i < 4; ++i) waiters.emplace_back([f, &sum]() mutable { sum += f.get(); });
    gate.open();
  }
  EXPECT_EQ(sum, 20);
}

TEST(ThreadPool, ShutdownRefusesNewWorkAndRunsWhatIsQueued) {
  ThreadPool pool(1);
  Gate gate;
  std::atomic<int> count{0};
  auto first = pool.submit([&] { return gate.wait(); });
  std::vector<Future<void>> rest;
  for (int i = 0; i < 5; ++i) rest.push_back(pool.submit([&] { ++count; }));

  // This call returns while first is still blocked on the gate, and the five other tasks stay
  // queued.
  pool.shutdown(/*wait=*/false);
  EXPECT_TRUE(pool.is_shutdown());
  try {
    pool.submit([] {});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kp::RUNTIME_EXECUTOR_SHUTDOWN_ERROR);
  }
  gate.open();
  // The waiting shutdown returns only after the queued tasks have run, so count reaches 5.
  pool.shutdown(/*wait=*/true);
  EXPECT_EQ(count, 5);
  for (auto& f : rest) EXPECT_TRUE(f.done());
}

TEST(ThreadPool, ShutdownCancelFuturesCancelsTheQueueNotTheRunningTask) {
  ThreadPool pool(1);
  Gate gate;
  std::latch started(1);
  auto running = pool.submit([&] {
    started.count_down();
    return gate.wait();
  });
  std::vector<Future<int>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(pool.submit([] { return 1; }));
  started.wait();
  // cancel_futures cancels the three queued tasks but leaves the task already running alone.
  pool.shutdown(/*wait=*/false, /*cancel_futures=*/true);
  for (auto& f : queued) EXPECT_TRUE(f.cancelled());
  gate.open();
  EXPECT_TRUE(running.get());
  pool.shutdown();
}

TEST(ThreadPool, ConcurrentShutdownsWithWaitAllReturn) {
  ThreadPool pool(3);
  Gate gate;
  std::vector<Future<bool>> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(pool.submit([&] { return gate.wait(); }));
  {
    std::vector<std::jthread> callers;
    // All four callers block until the three gated tasks end, and the jthreads join at the end of
    // the block.
    for (int i = 0; i < 4; ++i) callers.emplace_back([&] { pool.shutdown(/*wait=*/true); });
    gate.open();
  }
  for (auto& t : tasks) EXPECT_TRUE(t.get());
  pool.shutdown(/*wait=*/true);  // again, after the joins
}

TEST(ThreadPool, WorkersShuttingDownTheirOwnPoolDoNotWaitForThemselves) {
  ThreadPool pool(2);
  std::latch both_running(2);
  std::vector<Future<void>> tasks;
  for (int i = 0; i < 2; ++i) {
    tasks.push_back(pool.submit([&] {
      // Both tasks run before either calls shutdown, so each waiting shutdown is made from a
      // worker thread; a result within 20 s shows neither call deadlocks.
      both_running.arrive_and_wait();
      pool.shutdown(/*wait=*/true);
    }));
  }
  for (auto& t : tasks) EXPECT_TRUE(t.wait_for(20s));
  pool.shutdown(/*wait=*/true);
}

TEST(ThreadPool, DestructionNeverBlocksAndRunningTasksFinishOnTheirOwn) {
  // Shared ownership keeps the gate alive for the task after the pool and its stack frame are
  // gone.
  auto gate = std::make_shared<Gate>();
  Future<bool> running;
  Future<int> queued;
  {
    ThreadPool pool(1);
    std::latch started(1);
    running = pool.submit([gate, &started] {
      started.count_down();
      return gate->wait();
    });
    queued = pool.submit([] { return 9; });
    started.wait();
  }
  gate->open();  // a destructor that waited would have let the gate time out
  EXPECT_TRUE(running.get());
  // The queued task still runs after the pool object was destroyed.
  EXPECT_EQ(queued.get(), 9);
}

// Submissions racing a shutdown either are refused with the shutdown error or complete.
TEST(ThreadPool, SubmissionsRacingShutdownAreRefusedOrCompleted) {
  ThreadPool pool(4);
  std::atomic<int> accepted{0}, refused{0}, ran{0};
  std::mutex mu;
  std::vector<Future<void>> futures;
  {
    std::vector<std::jthread> submitters;
    for (int t = 0; t < 6; ++t) {
      submitters.emplace_back([&] {
        // Six threads each submit 500 tasks, 3000 in all, which is the total checked below.
        for (int i = 0; i < 500; ++i) {
          try {
            auto f = pool.submit([&] { ++ran; });
            ++accepted;
            std::lock_guard lk(mu);
            futures.push_back(std::move(f));
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), kp::RUNTIME_EXECUTOR_SHUTDOWN_ERROR);
            ++refused;
          }
        }
      });
    }
    std::this_thread::yield();
    // Runs while the submitters are still going, so some submissions are accepted and the rest are
    // refused.
    pool.shutdown(/*wait=*/true);
  }
  // A second waiting shutdown after the submitters joined is also expected to return.
  pool.shutdown(/*wait=*/true);
  EXPECT_EQ(accepted + refused, 3000);
  EXPECT_EQ(ran, accepted);
  for (auto& f : futures) EXPECT_TRUE(f.done());
}

class PoolInterrupt : public kestrova::testing::InterruptTargetTest {};

TEST_F(PoolInterrupt, InterruptEndsTheTargetsWaitAndLeavesTheTaskAlone) {
  ThreadPool pool(1);
  Gate gate;
  auto f = pool.submit([&] { return gate.wait(); });
  std::jthread poster([] {
    std::this_thread::sleep_for(20ms);
    kd::post_interrupt();
  });
  // The interrupt posted by poster ends this wait, while the task stays blocked on the gate.
  EXPECT_THROW(f.get(), kp::KeyboardInterrupt);
  kd::post_interrupt();
  // An interrupt posted beforehand ends even a 60 s wait, and the task is still not done.
  EXPECT_THROW(f.wait_for(60s), kp::KeyboardInterrupt);
  EXPECT_FALSE(f.done());
  gate.open();
  EXPECT_TRUE(f.get());
}

}  // namespace

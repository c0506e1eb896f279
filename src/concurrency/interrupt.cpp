// The interactive interrupt: its pending state, its target thread, interruptible waits.
#include "concurrency/interrupt.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace kestrova_protocol::detail {

namespace {

struct InterruptState {
  std::atomic<std::thread::id> target{};
  std::mutex mu;
  bool pending = false;
  std::stop_source epoch;
};

InterruptState* g_state = nullptr;  // set once, before the fork handlers are registered

// A fork child must not inherit the mutex held by a thread that does not exist there, nor stop
// callbacks registered by such threads: the child starts a fresh epoch (a pending interrupt
// stays pending until the child clears or consumes it). The mutex is a leaf lock.
void before_fork() { g_state->mu.lock(); }
void after_fork_in_parent() { g_state->mu.unlock(); }
void after_fork_in_child() {
  g_state->epoch = std::stop_source{};
  g_state->mu.unlock();
}

// Leaked on purpose: detached threads may wait interruptibly during static destruction.
InterruptState& state() {
  static InterruptState* s = [] {
    g_state = new InterruptState;
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return g_state;
  }();
  return *s;
}

}  // namespace

void set_interrupt_target(std::thread::id id) { state().target.store(id); }

std::thread::id interrupt_target() { return state().target.load(); }

bool on_interrupt_target() {
  const std::thread::id target = interrupt_target();
  return target != std::thread::id{} && target == std::this_thread::get_id();
}

void post_interrupt() {
  std::stop_source epoch;
  {
    std::lock_guard lk(state().mu);
    state().pending = true;
    epoch = state().epoch;
  }
  // Outside the lock: request_stop runs the waiters' callbacks (notify on their cv) here.
  epoch.request_stop();
}

bool interrupt_pending() {
  std::lock_guard lk(state().mu);
  return state().pending;
}

bool consume_interrupt() {
  std::lock_guard lk(state().mu);
  if (!state().pending) return false;
  state().pending = false;
  state().epoch = std::stop_source{};
  return true;
}

void check_interrupt() {
  if (on_interrupt_target() && consume_interrupt()) throw KeyboardInterrupt{};
}

void clear_pending_interrupt() { consume_interrupt(); }

std::stop_token interrupt_token() {
  std::lock_guard lk(state().mu);
  return state().epoch.get_token();
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::duration<double> d) {
  using std::chrono::steady_clock;
  constexpr std::chrono::duration<double> cap = std::chrono::hours(24 * 365 * 100);
  const steady_clock::time_point now = steady_clock::now();
  if (!(d.count() > 0)) return now;
  if (!(d < cap)) d = cap;
  return now + std::chrono::ceil<steady_clock::duration>(d);
}

void interruptible_sleep(std::chrono::duration<double> d) {
  const auto deadline = deadline_after(d);
  if (!on_interrupt_target()) {
    std::this_thread::sleep_until(deadline);
    return;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  interruptible_wait_until(cv, lk, deadline, [] { return false; });
}

}  // namespace kestrova_protocol::detail

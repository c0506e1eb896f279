// Delivery of the interactive interrupt as a KeyboardInterrupt thrown on one target thread.
//
// C++ has no asynchronous exception: the interrupt is recorded as pending by post_interrupt()
// and thrown on the target thread (the host's thread that runs the runner) when it reaches an
// interruptible wait or an explicit check point. Other threads never see it.
//
// Each pending interrupt belongs to an "epoch" with its own std::stop_source; posting requests
// stop on the current source (which wakes interruptible waits through condition_variable_any's
// stop_token overloads), consuming replaces it with a fresh one, so interrupts are re-armable.
//
// A pending interrupt wins over the wait's own outcome: when an interruptible wait on the target
// thread ends (its predicate true, its deadline passed) and an interrupt is pending, the wait
// throws. Callers that move state to the waiting thread before waking it must undo that on
// KeyboardInterrupt (the input semaphore does).
#pragma once

#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <thread>

#include "kestrova_protocol/errors.hpp"

namespace kestrova_protocol::detail {

// The thread that receives interrupts; std::thread::id{} (the default) means none.
void set_interrupt_target(std::thread::id id);
std::thread::id interrupt_target();
// The calling thread is the interrupt target.
bool on_interrupt_target();

// Records a pending interrupt and wakes the target wherever it waits interruptibly.
// Thread-safe; not async-signal-safe (a dispatcher thread calls it, never a signal handler).
void post_interrupt();
// An interrupt is pending (posted, not yet consumed or cleared).
bool interrupt_pending();
// On the target thread: consumes a pending interrupt and throws KeyboardInterrupt{}.
// On any other thread: does nothing.
void check_interrupt();
// Drops a pending interrupt without throwing (used after fork).
void clear_pending_interrupt();

// Consumes a pending interrupt; true when there was one. Any thread may call it.
bool consume_interrupt();
// Token of the current interrupt epoch: stop is requested once an interrupt is posted in it.
std::stop_token interrupt_token();

// now + d on the steady clock; d that is not positive (or NaN) gives now, a huge d is capped
// at about a century so the addition cannot overflow.
std::chrono::steady_clock::time_point deadline_after(std::chrono::duration<double> d);

// Sleeps d (steady clock); on the target thread an interrupt ends the sleep with
// KeyboardInterrupt (also a pending one, even when d is zero).
void interruptible_sleep(std::chrono::duration<double> d);

// Waits on cv (lock held by the caller) until pred() is true or the deadline passes; returns
// pred(). On the target thread an interrupt pending before or arriving during the wait ends it
// with KeyboardInterrupt, lock re-held. Elsewhere a plain wait.
template <class Lock, class Pred>
bool interruptible_wait_until(std::condition_variable_any& cv, Lock& lock,
                              std::chrono::steady_clock::time_point deadline, Pred pred) {
  if (!on_interrupt_target()) return cv.wait_until(lock, deadline, std::move(pred));
  for (;;) {
    // The token is taken before the pending test: an interrupt posted after the test stops
    // this token (or one of a later epoch, which exists only after this one was stopped).
    std::stop_token token = interrupt_token();
    if (consume_interrupt()) throw KeyboardInterrupt{};
    const bool satisfied = cv.wait_until(lock, token, deadline, pred);
    if (consume_interrupt()) throw KeyboardInterrupt{};
    if (satisfied) return true;
    // Stopped by an interrupt that was cleared meanwhile: wait on for the time left.
    if (!token.stop_requested() || std::chrono::steady_clock::now() >= deadline) return pred();
  }
}

// As interruptible_wait_until, without a deadline.
template <class Lock, class Pred>
void interruptible_wait(std::condition_variable_any& cv, Lock& lock, Pred pred) {
  if (!on_interrupt_target()) {
    cv.wait(lock, std::move(pred));
    return;
  }
  for (;;) {
    std::stop_token token = interrupt_token();
    if (consume_interrupt()) throw KeyboardInterrupt{};
    const bool satisfied = cv.wait(lock, token, pred);
    if (consume_interrupt()) throw KeyboardInterrupt{};
    if (satisfied) return;
  }
}

}  // namespace kestrova_protocol::detail

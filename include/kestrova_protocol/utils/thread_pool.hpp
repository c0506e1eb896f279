// A thread pool with futures: workers created on demand up to a limit, tasks that can be
// withdrawn while queued, and an idempotent, thread-safe shutdown.
//
// Waits on a future (wait, wait_for, get) on the runner's calling thread end with
// KeyboardInterrupt when an interrupt reaches that thread.
//
// The pool is the library's own executor (the polling threads, the abort workers, the
// BufferedStream readers); kestrova_protocol::utils names it for the code that uses those.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrova_protocol/errors.hpp"

namespace kestrova_protocol::detail {

// Thrown by Future::get() of a cancelled task.
class CancelledError : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

// State shared by a task and its futures. Pending -> running -> finished, or pending -> cancelled.
class FutureStateBase {
 public:
  FutureStateBase() = default;
  FutureStateBase(const FutureStateBase&) = delete;
  FutureStateBase& operator=(const FutureStateBase&) = delete;
  virtual ~FutureStateBase() = default;

  bool cancel();
  bool cancelled() const;
  bool running() const;
  bool done() const;
  bool wait_for(std::chrono::duration<double> timeout) const;
  void wait() const;

  // Worker side: pending -> running; false when the task was cancelled (it must not run).
  bool start();
  // Worker side: running -> finished, with the task's exception if it failed.
  void finish(std::exception_ptr error = nullptr);

 protected:
  enum class Status { pending, running, finished, cancelled };

  // Finished or cancelled (lock held).
  bool done_locked() const { return status_ == Status::finished || status_ == Status::cancelled; }
  // Waits until done and throws what get() must throw (lock held).
  void wait_and_check(std::unique_lock<std::mutex>& lk) const;

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  Status status_ = Status::pending;
  std::exception_ptr error_;
};

template <class T>
class FutureState : public FutureStateBase {
 public:
  void set_value(T value) {
    std::lock_guard lk(mu_);
    value_.emplace(std::move(value));
  }
  T get() {
    std::unique_lock lk(mu_);
    wait_and_check(lk);
    if constexpr (std::is_copy_constructible_v<T>) {
      return *value_;
    } else {
      return std::move(*value_);
    }
  }

 private:
  std::optional<T> value_;
};

template <>
class FutureState<void> : public FutureStateBase {
 public:
  void get() {
    std::unique_lock lk(mu_);
    wait_and_check(lk);
  }
};

// Copyable handle to a task's shared state; usable from any thread. T may be void.
// get() of a T that cannot be copied moves the value out: call it once.
template <class T>
class Future {
  static_assert(!std::is_reference_v<T>, "a task must return a value, not a reference");

 public:
  Future() = default;
  explicit Future(std::shared_ptr<FutureState<T>> state) : state_(std::move(state)) {}

  bool valid() const noexcept { return state_ != nullptr; }
  // Withdraws a task that has not started: true if it is now cancelled (also when it already
  // was); false when it is running or done.
  bool cancel() { return checked().cancel(); }
  bool cancelled() const { return checked().cancelled(); }
  bool running() const { return checked().running(); }
  // Finished, failed or cancelled.
  bool done() const { return checked().done(); }
  // True when done within timeout (zero or negative: a test of done()).
  bool wait_for(std::chrono::duration<double> timeout) const { return checked().wait_for(timeout); }
  void wait() const { checked().wait(); }
  // Waits; rethrows the task's exception unchanged; CancelledError when cancelled.
  T get() { return checked().get(); }

 private:
  FutureState<T>& checked() const {
    if (!state_) throw std::logic_error("future has no state");
    return *state_;
  }

  std::shared_ptr<FutureState<T>> state_;
};

// A queued unit of work.
class PoolTask {
 public:
  virtual ~PoolTask() = default;
  // Runs the work unless it was cancelled; stores its outcome in the future. Never throws.
  virtual void run() noexcept = 0;
  // Cancels the future of a task withdrawn from the queue.
  virtual void cancel() noexcept = 0;
};

template <class T, class F>
class PoolTaskImpl final : public PoolTask {
 public:
  PoolTaskImpl(std::shared_ptr<FutureState<T>> state, F fn) : state_(std::move(state)), fn_(std::move(fn)) {}

  void run() noexcept override {
    if (!state_->start()) return;
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<T>) {
        std::invoke(fn_);
      } else {
        state_->set_value(std::invoke(fn_));
      }
    } catch (...) {
      // Any exception (KeyboardInterrupt and SystemExit included) belongs to the future.
      error = std::current_exception();
    }
    state_->finish(std::move(error));
  }
  void cancel() noexcept override { state_->cancel(); }

 private:
  std::shared_ptr<FutureState<T>> state_;
  F fn_;
};

class ThreadPool {
 public:
  // max_workers == 0 throws std::invalid_argument("max_workers must be greater than 0").
  // Workers are named thread_name_prefix + index ("abort-0"...), cut to 15 characters;
  // with an empty prefix, "worker-" + index.
  explicit ThreadPool(std::size_t max_workers, std::string thread_name_prefix = "");
  // shutdown(false), then the workers are detached: never blocks. Queued and running tasks
  // finish on their own; the workers keep the pool's shared state alive.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues f; starts a worker when no idle one is left and the limit allows.
  // After shutdown throws std::runtime_error(RUNTIME_EXECUTOR_SHUTDOWN_ERROR).
  template <class F>
  auto submit(F&& f) -> Future<std::invoke_result_t<std::decay_t<F>>> {
    using T = std::invoke_result_t<std::decay_t<F>>;
    auto state = std::make_shared<FutureState<T>>();
    enqueue(std::make_unique<PoolTaskImpl<T, std::decay_t<F>>>(state, std::forward<F>(f)));
    return Future<T>(std::move(state));
  }

  // Idempotent and thread-safe. No new work is accepted; cancel_futures cancels every queued
  // task; queued tasks that are not cancelled still run before the workers end. wait joins the
  // workers (a worker of this pool calling it never waits for itself).
  void shutdown(bool wait = true, bool cancel_futures = false);
  bool is_shutdown() const;
  std::size_t max_workers() const { return max_workers_; }

  struct Core;  // shared with the workers

 private:
  void enqueue(std::unique_ptr<PoolTask> task);

  std::size_t max_workers_;
  std::shared_ptr<Core> core_;
};

}  // namespace kestrova_protocol::detail

namespace kestrova_protocol::utils {

using ThreadPool = detail::ThreadPool;
template <class T>
using Future = detail::Future<T>;
using CancelledError = detail::CancelledError;

}  // namespace kestrova_protocol::utils

// The thread pool and its futures: submission, cancellation, timed waits, shutdown.
#include "concurrency/thread_pool.hpp"

#include <pthread.h>

namespace kestrova_protocol::detail {

// ---- futures ----

bool FutureStateBase::cancel() {
  std::lock_guard lk(mu_);
  if (status_ == Status::cancelled) return true;
  if (status_ != Status::pending) return false;
  status_ = Status::cancelled;
  cv_.notify_all();
  return true;
}

bool FutureStateBase::cancelled() const {
  std::lock_guard lk(mu_);
  return status_ == Status::cancelled;
}

bool FutureStateBase::running() const {
  std::lock_guard lk(mu_);
  return status_ == Status::running;
}

bool FutureStateBase::done() const {
  std::lock_guard lk(mu_);
  return done_locked();
}

bool FutureStateBase::wait_for(std::chrono::duration<double> timeout) const {
  const auto deadline = deadline_after(timeout);
  std::unique_lock lk(mu_);
  return interruptible_wait_until(cv_, lk, deadline, [this] { return done_locked(); });
}

void FutureStateBase::wait() const {
  std::unique_lock lk(mu_);
  interruptible_wait(cv_, lk, [this] { return done_locked(); });
}

void FutureStateBase::wait_and_check(std::unique_lock<std::mutex>& lk) const {
  interruptible_wait(cv_, lk, [this] { return done_locked(); });
  if (status_ == Status::cancelled) throw CancelledError{};
  if (error_) std::rethrow_exception(error_);
}

bool FutureStateBase::start() {
  std::lock_guard lk(mu_);
  if (status_ != Status::pending) return false;
  status_ = Status::running;
  return true;
}

void FutureStateBase::finish(std::exception_ptr error) {
  std::lock_guard lk(mu_);
  error_ = std::move(error);
  status_ = Status::finished;
  cv_.notify_all();
}

// ---- pool ----

struct ThreadPool::Core {
  std::string prefix;
  std::mutex mu;
  std::condition_variable work_cv;  // a task was queued, or shutdown
  std::condition_variable exit_cv;  // a worker ended
  std::deque<std::unique_ptr<PoolTask>> queue;
  std::vector<std::thread> threads;  // default-constructed once claimed by a joiner or detached
  std::size_t idle = 0;              // workers waiting for a task
  std::size_t live = 0;              // workers whose body has not ended
  std::size_t shutdown_waiters = 0;  // workers of this pool blocked in shutdown(wait)
  bool shutdown = false;
};

namespace {

// The pool whose worker the calling thread is, if any.
thread_local const ThreadPool::Core* current_core = nullptr;

void worker_body(const std::shared_ptr<ThreadPool::Core>& core, const std::string& name) {
  current_core = core.get();
  pthread_setname_np(pthread_self(), name.c_str());
  struct EndMark {
    ThreadPool::Core& core;
    ~EndMark() {
      std::lock_guard lk(core.mu);
      --core.live;
      core.exit_cv.notify_all();
    }
  } end_mark{*core};

  std::unique_lock lk(core->mu);
  for (;;) {
    ++core->idle;
    core->work_cv.wait(lk, [&] { return !core->queue.empty() || core->shutdown; });
    --core->idle;
    if (core->queue.empty()) return;  // shut down, nothing left to run
    std::unique_ptr<PoolTask> task = std::move(core->queue.front());
    core->queue.pop_front();
    lk.unlock();
    task->run();
    task.reset();  // the task's captures are destroyed outside the lock
    lk.lock();
  }
}

}  // namespace

ThreadPool::ThreadPool(std::size_t max_workers, std::string thread_name_prefix)
    : max_workers_(max_workers), core_(std::make_shared<Core>()) {
  if (max_workers == 0) throw std::invalid_argument("max_workers must be greater than 0");
  core_->prefix = thread_name_prefix.empty() ? std::string("worker-") : std::move(thread_name_prefix);
}

ThreadPool::~ThreadPool() {
  shutdown(/*wait=*/false);
  std::lock_guard lk(core_->mu);
  for (std::thread& t : core_->threads) {
    if (t.joinable()) t.detach();
  }
}

void ThreadPool::enqueue(std::unique_ptr<PoolTask> task) {
  std::lock_guard lk(core_->mu);
  if (core_->shutdown) throw std::runtime_error(RUNTIME_EXECUTOR_SHUTDOWN_ERROR);
  // Every queued task needs an idle worker of its own; else start one, if the limit allows.
  if (core_->queue.size() >= core_->idle && core_->threads.size() < max_workers_) {
    std::string name = core_->prefix + std::to_string(core_->threads.size());
    if (name.size() > 15) name.resize(15);
    core_->threads.emplace_back([core = core_, name = std::move(name)] {
      try {
        worker_body(core, name);
      } catch (...) {
        // Outermost guard of the worker: tasks store their own exceptions; nothing else throws.
      }
    });
    ++core_->live;
  }
  core_->queue.push_back(std::move(task));
  core_->work_cv.notify_one();
}

void ThreadPool::shutdown(bool wait, bool cancel_futures) {
  std::deque<std::unique_ptr<PoolTask>> withdrawn;
  std::vector<std::thread> to_join;
  const bool self_is_worker = current_core == core_.get();
  {
    std::lock_guard lk(core_->mu);
    core_->shutdown = true;
    if (cancel_futures) {
      withdrawn.swap(core_->queue);
      for (auto& task : withdrawn) task->cancel();
    }
    core_->work_cv.notify_all();
    // Only outside threads join, each worker by exactly one caller; the others (and workers of
    // this pool, which never join) wait for the workers' ends below.
    if (wait && !self_is_worker) {
      for (std::thread& t : core_->threads) {
        if (t.joinable()) to_join.push_back(std::move(t));
      }
    }
  }
  withdrawn.clear();  // captures of withdrawn tasks are destroyed outside the lock
  if (!wait) return;
  for (std::thread& t : to_join) t.join();
  std::unique_lock lk(core_->mu);
  if (self_is_worker) {
    // Workers waiting here do not wait for one another.
    ++core_->shutdown_waiters;
    core_->exit_cv.notify_all();
    core_->exit_cv.wait(lk, [&] { return core_->live == core_->shutdown_waiters; });
    --core_->shutdown_waiters;
  } else {
    core_->exit_cv.wait(lk, [&] { return core_->live == 0; });
  }
}

bool ThreadPool::is_shutdown() const {
  std::lock_guard lk(core_->mu);
  return core_->shutdown;
}

}  // namespace kestrova_protocol::detail

// The runner object: default model operations, destruction, stop and force_stop, fields.
#include "kestrova_protocol/base_runner.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "calls/bidi_call.hpp"
#include "cancellation/cancellation.hpp"
#include "cancellation/control_connection.hpp"
#include "concurrency/thread_pool.hpp"
#include "kestrova_protocol/auto_annotation_task.hpp"
#include "process/process_hooks.hpp"
#include "process/util.hpp"
#include "runner/task_table.hpp"

namespace kestrova_protocol {

const bool EXTRA_LOGS = detail::flag_text_is_on(detail::getenv_opt("EXTRA_LOGS").value_or("false"));

kestrova_grpc::RunnerItemOutput BaseRunner::get_runner_item_output_for_status(const kestrova_grpc::Status&) {
  throw NotImplementedError("set_runner_item_output_status() not implemented in base class.");
}

kestrova_grpc::RunnerItemOutput BaseRunner::runner_item_predict(const kestrova_grpc::RunnerItem&) {
  throw NotImplementedError("runner_item_predict() not implemented");
}

utils::Sequence<kestrova_grpc::RunnerItemOutput> BaseRunner::runner_item_generate(const kestrova_grpc::RunnerItem&) {
  throw NotImplementedError("runner_item_generate() not implemented");
}

utils::Sequence<kestrova_grpc::RunnerItemOutput> BaseRunner::runner_item_stream(
    utils::Sequence<kestrova_grpc::RunnerItem>) {
  throw NotImplementedError("runner_item_stream() not implemented");
}

BaseRunner::~BaseRunner() {
  // The derived part of the object, with the model operations, is already destroyed: a
  // polling thread still in its loop, or a task's worker, may call them at any moment. That
  // is a fault of the derived class, reported loudly rather than left to undefined behaviour.
  const int live = live_polling_threads_.load();
  int workers = 0;
  if (live == 0) {
    std::lock_guard lk(tasks_->lock);
    workers = tasks_->running_workers();
  }
  if (live > 0 || workers > 0) {
    logger_.flush();
    const std::string what = live > 0 ? std::to_string(live) + " polling thread(s)"
                                      : std::to_string(workers) + " auto-annotation worker(s)";
    std::fprintf(stderr,
                 "kestrova_protocol: runner '%s' destroyed while %s still run its model "
                 "operations. Call stop() in the destructor of the class derived from BaseRunner, and destroy "
                 "the runner only after start() has returned. Aborting.\n",
                 runner_id_.c_str(), what.c_str());
    std::fflush(stderr);
    std::abort();
  }
  // Waits for a stop that SIGTERM or an exit hook runs now: it must not outlive the runner.
  _uninstall_stop_hooks();
  stop();
  {
    // A start() still returning on another thread touches the runner until it has returned.
    std::unique_lock lk(start_mu_);
    start_cv_.wait(lk, [&] { return !start_thread_ || *start_thread_ == std::this_thread::get_id(); });
  }
  // The control connection holds the runner: end its call and its pauses, and wait for it.
  if (control_) {
    {
      std::lock_guard lk(control_->mu);
      control_->closing = true;
      if (control_->call) control_->call->cancel();
    }
    control_->cv.notify_all();
    if (control_->thread.joinable() && control_->thread.get_id() != std::this_thread::get_id()) control_->thread.join();
  }
}

void BaseRunner::_uninstall_stop_hooks() {
  if (!hooks_installed_) return;
  detail::clear_sigterm_action(this);
  detail::unregister_exit_hook(this);
  hooks_installed_ = false;
}

void BaseRunner::stop(int) {
  {
    std::unique_lock lk(init_mu_);
    is_stop_.store(true);
    if (worker_pid_ > 0 && !worker_ended_) {
      // The init process: the stop is the worker's. The worker is not reaped before
      // worker_ended_ is set, so its pid is still its own.
      ::kill(worker_pid_, SIGTERM);
      init_cv_.wait(lk, [&] { return worker_ended_; });
    }
  }
  _stop(true);
}

void BaseRunner::_worker_ended() {
  detail::end_forwarding();
  {
    std::lock_guard lk(init_mu_);
    worker_ended_ = true;
  }
  init_cv_.notify_all();
}

void BaseRunner::force_stop(int) { _stop(false); }

void BaseRunner::_stop(bool wait) {
  is_stop_.store(true);
  HealthProbeRequestHandler::is_alive.store(false);
  // Held here: the later steps touch the table, not the runner.
  const std::shared_ptr<detail::TaskTable> tasks = tasks_;
  {
    // One task that fails to stop must not keep the others, the polling pool and the abort
    // pool from being stopped. With `wait`, this also waits for the workers of tasks that an
    // abort removed: no worker calls the model once stop() has returned.
    std::lock_guard lk(tasks->lock);
    tasks->stop_all(wait);
  }
  if (auto pool = pool_.load()) {
    if (wait)
      pool->shutdown(/*wait=*/true);
    else
      pool->shutdown(/*wait=*/false, /*cancel_futures=*/true);
  }
  // A polling iteration under way starts no task once the stop flag is set: the one pass over
  // the table above found every task there will be.
  if (wait) shutdown_abort_executor();
}

RunnerFieldValue BaseRunner::field(std::string_view name) const {
  if (name == "runner_id") return runner_id_;
  if (name == "nodepool_id") return nodepool_id_;
  if (name == "compute_cluster_id") return compute_cluster_id_;
  if (name == "user_id") return user_id_;
  if (name == "runner_replica_id") return runner_replica_id_;
  if (name == "num_parallel_polls") return std::int64_t{num_parallel_polls_};
  if (name == "max_batch_inputs") return std::int64_t{max_batch_inputs_};
  if (name == "max_conn_error_interval_sec") return std::int64_t{max_conn_error_interval_sec_};
  if (auto value = detail::runner_record_field(runner_info_, name)) return *value;
  throw AttributeError("Runner has no field '" + std::string(name) + "'");
}

std::string BaseRunner::to_string() const {
  std::string pairs;
  for (const auto& [key, value] : kwargs_) {
    const auto field_value = detail::runner_record_field(runner_info_, key);
    if (!field_value) continue;
    if (!pairs.empty()) pairs += ", ";
    pairs += key + "=" + detail::field_value_text(*field_value);
  }
  return "Runner Details: \n" + pairs + "\n";
}

std::ostream& operator<<(std::ostream& os, const BaseRunner& runner) { return os << runner.to_string(); }

}  // namespace kestrova_protocol

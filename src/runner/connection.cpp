// The runner's connection refresh and the report of its running task ids.
#include "concurrency/thread_pool.hpp"
#include "kestrova_protocol/auto_annotation_task.hpp"
#include "kestrova_protocol/base_runner.hpp"
#include "process/util.hpp"
#include "runner/task_table.hpp"

namespace kestrova_protocol {

void BaseRunner::_update_stub(const std::shared_ptr<Stub>& current_active_stub) {
  if (current_active_stub && stub_.load() != current_active_stub) return;
  std::lock_guard lk(stub_update_lock_);
  if (current_active_stub && stub_.load() != current_active_stub) return;

  if (auto old_channel = channel_.load()) {
    try {
      old_channel->close();
      logger_.info("Existing gRPC channel closed before creating new stub.");
    } catch (const std::exception& e) {
      logger_.warning("Error closing existing gRPC channel: %s", e.what());
    }
  }

  // The new pair is fetched on a pool of its own so that the wait is bounded. A fetch that
  // outlives the limit finishes on its own and its pair is dropped; it holds the auth helper
  // itself, never the runner, which may be gone by then. A fetch that ended is joined: no
  // thread of it may still be exiting when the process forks.
  detail::ThreadPool pool(1, "stub-refresh-");
  try {
    auto future = pool.submit([helper = shared_auth_helper()] { return helper->get_stub_and_channel(); });
    if (!future.wait_for(timings_.new_channel_timeout)) {
      logger_.warning("Timed out creating new gRPC channel after %s seconds.",
                      detail::seconds_text(timings_.new_channel_timeout));
      pool.shutdown(/*wait=*/false);
      return;
    }
    auto [new_stub, new_channel] = future.get();
    if (!new_stub || !new_channel) throw std::runtime_error("get_stub_and_channel returned no stub and channel");
    // The budget is not reset here: a new channel connects only at its first call, so it
    // proves nothing yet. The first call that hears from the API resets it.
    stub_.store(std::move(new_stub));
    channel_.store(std::move(new_channel));
    logger_.info("Successfully created new gRPC channel.");
  } catch (const std::exception& e) {
    logger_.error("Failed to create new gRPC channel: %s", e.what());
  }
  pool.shutdown(/*wait=*/true);
}

void BaseRunner::_note_connection_ok() {
  std::lock_guard lk(error_lock_);
  conn_error_count_.store(0);
  last_successful_conn_time_ = std::chrono::steady_clock::now();
}

std::string BaseRunner::_task_ids() {
  std::lock_guard lk(tasks_->lock);
  if (tasks_->entries.empty()) return "";
  std::string report = "task ids: ";
  bool first = true;
  for (const auto& [task_id, task] : tasks_->entries) {
    if (!first) report += ", ";
    report += task_id;
    first = false;
  }
  return report;
}

}  // namespace kestrova_protocol

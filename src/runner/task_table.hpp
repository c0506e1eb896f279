// The runner's table of auto-annotation tasks, shared with the abort workers.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kestrova/utils/logging.hpp"
#include "kestrova_protocol/auto_annotation_task.hpp"

namespace kestrova_protocol::detail {

struct TaskTable {
  std::mutex lock;  // auto_annotation_tasks_lock
  // Task id to task, in the order the ids were added.
  std::vector<std::pair<std::string, std::unique_ptr<AutoAnnotationTask>>> entries;
  // Tasks that an abort removed and stopped without waiting: the runner still owns them
  // until their workers have ended, since a worker may still be calling the model.
  std::vector<std::unique_ptr<AutoAnnotationTask>> retired;

  AutoAnnotationTask* find(const std::string& task_id) {
    for (auto& [id, task] : entries)
      if (id == task_id) return task.get();
    return nullptr;
  }
  // Takes the task out of the table; null when there is none of that id.
  std::unique_ptr<AutoAnnotationTask> remove(const std::string& task_id) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->first != task_id) continue;
      std::unique_ptr<AutoAnnotationTask> task = std::move(it->second);
      entries.erase(it);
      return task;
    }
    return nullptr;
  }
  // Keeps a removed task until its worker has ended; drops the retired tasks whose workers
  // have. Called with the lock held.
  void retire(std::unique_ptr<AutoAnnotationTask> task) {
    std::erase_if(retired, [](const auto& t) { return !t->worker_running(); });
    if (task) retired.push_back(std::move(task));
  }
  // Joins the workers of the table's tasks that have ended. Called with the lock held.
  void join_ended_workers() {
    for (auto& [id, task] : entries) task->join_ended_worker();
  }
  // Workers, in the table or retired, that have not ended: each may still call the model.
  // Called with the lock held.
  int running_workers() const {
    int n = 0;
    for (const auto& [id, task] : entries) n += task->worker_running() ? 1 : 0;
    for (const auto& task : retired) n += task->worker_running() ? 1 : 0;
    return n;
  }
  // The runner's stop (`wait`) and force_stop: every task in the table is stopped, in order;
  // with `wait`, the retired tasks' workers are waited for too. Every child is signalled,
  // and then drained, killed at its deadline and reaped, before any worker is waited for, so
  // that the tasks end, and their kill deadlines run, side by side, however long a worker's
  // last upload takes. A task whose stop fails does not keep the others from being stopped.
  // Called with the lock held.
  void stop_all(bool wait) {
    for (auto& [task_id, task] : entries) logged(task_id, [&] { task->begin_stop(wait); });
    for (auto& [task_id, task] : entries) logged(task_id, [&] { task->end_child(wait); });
    for (auto& [task_id, task] : entries) logged(task_id, [&] { task->stop(wait); });
    if (!wait) return;
    for (auto& task : retired) logged(task->task_id(), [&] { task->stop(/*wait=*/true); });
    retire(nullptr);
  }

 private:
  // Runs one task's step of a stop; its error is logged.
  template <class Step>
  static void logged(const std::string& task_id, Step step) {
    try {
      step();
    } catch (const std::exception&) {
      kestrova::utils::logger.exception("Error stopping auto-annotation task '%s'", task_id);
    }
  }
};

}  // namespace kestrova_protocol::detail

// The runner's table of auto-annotation tasks, shared with the abort workers.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kestrova_protocol/auto_annotation_task.hpp"

namespace kestrova_protocol::detail {

struct TaskTable {
  std::mutex lock;  // auto_annotation_tasks_lock
  // Task id to task, in the order the ids were added.
  std::vector<std::pair<std::string, std::unique_ptr<AutoAnnotationTask>>> entries;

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
};

}  // namespace kestrova_protocol::detail

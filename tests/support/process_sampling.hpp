// Threads and resident memory of the calling process, read from /proc: for checks that a
// runner's threads and memory stay bounded and that its threads end with it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace kestrova::testing {

// The threads of this process: thread id -> name. A thread that ends meanwhile is left out.
inline std::map<long, std::string> thread_names() {
  std::map<long, std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (!std::getline(comm, name)) continue;  // the thread ended meanwhile
    names[std::stol(it->path().filename().string())] = name;
  }
  return names;
}

// The runner's own threads, by the names it gives them.
inline bool is_runner_thread(const std::string& name) {
  return name.starts_with("poll-") || name.starts_with("abort-") || name == "control-connect" ||
         name.starts_with("stub-refresh-");
}

// "name (tid)" of each of the runner's threads.
inline std::vector<std::string> runner_threads() {
  std::vector<std::string> found;
  for (const auto& [tid, name] : thread_names())
    if (is_runner_thread(name)) found.push_back(name + " (" + std::to_string(tid) + ")");
  return found;
}

struct ThreadCounts {
  int all = 0;     // threads of this process
  int runner = 0;  // the runner's own among them
};

inline ThreadCounts thread_counts() {
  ThreadCounts counts;
  for (const auto& [tid, name] : thread_names()) {
    ++counts.all;
    counts.runner += is_runner_thread(name);
  }
  return counts;
}

inline long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace kestrova::testing

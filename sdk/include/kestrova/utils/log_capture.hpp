// Captures the shared logger's records, for tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestrova/utils/logging.hpp"

namespace kestrova::utils {

struct LogRecord {
  LogLevel level;
  std::string message;  // for exception(): the message, "\n" and the trace text
  std::string req_id;   // the logging thread's context; empty without one
  std::string orig_req_id;
  std::thread::id thread;
};

// Installs a capturing sink on the shared logger for its lifetime. Records still go to
// standard error as well.
class LogCapture {
 public:
  // Sets the logger's level; the previous level is restored on destruction.
  explicit LogCapture(LogLevel level = LogLevel::debug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  std::size_t count(LogLevel level, std::string_view exact_message) const;
  bool contains(LogLevel level, std::string_view exact_message) const;
  bool contains_substring(std::string_view text) const;  // any record, any level
  // Waits up to `timeout` until a record with this level and exact message is there.
  bool wait_for(LogLevel level, std::string_view exact_message, std::chrono::milliseconds timeout) const;
  void clear();

  class Sink;

 private:
  std::shared_ptr<Sink> sink_;
  LogLevel previous_level_;
};

}  // namespace kestrova::utils

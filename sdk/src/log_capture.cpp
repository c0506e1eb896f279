/*
 * Captures the records written through the shared logger, for tests. The LogCapture constructor
 * adds a Sink to the shared sinks under the sink lock and sets the logger's level; the destructor
 * restores the earlier level and removes the sink. The Sink stores each record together with the
 * logging thread's context and wakes waiters, so wait_for can block until a matching record
 * arrives. Every query reads the records under the Sink's mutex.
 */
#include "kestrova/utils/log_capture.hpp"

#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "logging_sinks.hpp"

namespace kestrova::utils {

class LogCapture::Sink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    // The payload is copied because the message's buffer lives only for this call. The request ids
    // start empty and the thread id is the logging thread's.
    LogRecord record{detail::from_spdlog_level(msg.level), std::string(msg.payload.data(), msg.payload.size()), {},
                     {}, std::this_thread::get_id()};
    // Sinks run on the logging thread, so its context is the record's.
    if (auto context = current_logger_context()) {
      record.req_id = std::move(context->req_id);
      record.orig_req_id = std::move(context->orig_req_id);
    }
    {
      std::lock_guard lk(mu_);
      records_.push_back(std::move(record));
    }
    // Notifying after the mutex is released keeps a woken waiter from blocking on it straight
    // away.
    cv_.notify_all();
  }
  // Formatting is ignored: the sink stores the raw payload, so patterns or formatters set on the
  // fan-out do not change captured messages.
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  std::vector<LogRecord> records() const {
    std::lock_guard lk(mu_);
    return records_;
  }
  std::size_t count(LogLevel level, std::string_view message) const {
    std::lock_guard lk(mu_);
    return count_locked(level, message);
  }
  bool wait_for(LogLevel level, std::string_view message, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    // The predicate is checked before the first wait and on each wake-up. A matching record
    // already present returns true at once; false means the timeout passed with no match.
    return cv_.wait_for(lk, timeout, [&] { return count_locked(level, message) > 0; });
  }
  void clear() {
    std::lock_guard lk(mu_);
    records_.clear();
  }

 private:
  std::size_t count_locked(LogLevel level, std::string_view message) const {
    return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [&](const LogRecord& r) {
      return r.level == level && r.message == message;
    }));
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<LogRecord> records_;
};

// The old level is saved before set_level so the destructor can restore it. The sink is added
// under the sink lock, so it never changes during a write or a fork.
LogCapture::LogCapture(LogLevel level) : sink_(std::make_shared<Sink>()), previous_level_(logger.level()) {
  {
    const auto lock = detail::lock_sinks();
    detail::shared_sinks().add_sink(sink_);
  }
  logger.set_level(level);
}

LogCapture::~LogCapture() {
  // Restores the level seen at construction; nested captures must be destroyed in reverse order,
  // or the outer one's level is left in place.
  logger.set_level(previous_level_);
  const auto lock = detail::lock_sinks();
  detail::shared_sinks().remove_sink(sink_);
}

std::vector<LogRecord> LogCapture::records() const { return sink_->records(); }

std::size_t LogCapture::count(LogLevel level, std::string_view exact_message) const {
  return sink_->count(level, exact_message);
}

bool LogCapture::contains(LogLevel level, std::string_view exact_message) const {
  return count(level, exact_message) > 0;
}

bool LogCapture::contains_substring(std::string_view text) const {
  // The scan runs on a copied snapshot, so the sink's mutex is not held while messages are
  // searched.
  const auto all = records();
  return std::any_of(all.begin(), all.end(),
                     [&](const LogRecord& r) { return r.message.find(text) != std::string::npos; });
}

bool LogCapture::wait_for(LogLevel level, std::string_view exact_message, std::chrono::milliseconds timeout) const {
  return sink_->wait_for(level, exact_message, timeout);
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace kestrova::utils

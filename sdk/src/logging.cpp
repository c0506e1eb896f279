#include "kestrova/utils/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <pthread.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "logging_sinks.hpp"

namespace kestrova::utils {
namespace {

thread_local std::optional<LoggerContext> t_context;

spdlog::level::level_enum to_spdlog_level(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::warning: return spdlog::level::warn;
    case LogLevel::error: return spdlog::level::err;
    case LogLevel::fatal: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

const char* level_name(spdlog::level::level_enum level) {
  switch (detail::from_spdlog_level(level)) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARNING";
    case LogLevel::error: return "ERROR";
    case LogLevel::fatal: return "FATAL";
  }
  return "INFO";
}

LogLevel level_from_environment() {
  const char* value = std::getenv("LOG_LEVEL");
  return log_level_from_name(value ? value : "");
}

void append(spdlog::memory_buf_t& dest, std::string_view text) { dest.append(text.data(), text.data() + text.size()); }

// %*: the level's name.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    append(dest, level_name(msg.level));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// %&: "[req_id=... orig_req_id=...] " when the logging thread has a context. Sinks run on
// the logging thread (the logger is synchronous).
class ContextFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
    if (!t_context) return;
    append(dest, "[req_id=");
    append(dest, t_context->req_id);
    append(dest, " orig_req_id=");
    append(dest, t_context->orig_req_id);
    append(dest, "] ");
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ContextFlag>(); }
};

// %~: the message without a trailing line feed (an exception record ends with one).
class MessageFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    append(dest, text);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<MessageFlag>(); }
};

struct State {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks;
  std::shared_ptr<spdlog::logger> logger;

  State() : sinks(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelFlag>('*').add_flag<ContextFlag>('&').add_flag<MessageFlag>('~');
    formatter->set_pattern("%Y-%m-%d %H:%M:%S.%e %* [%t] %&%~");
    auto stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    stderr_sink->set_formatter(std::move(formatter));
    sinks->add_sink(std::move(stderr_sink));
    // Not registered with spdlog: the state lives for the whole process.
    logger = std::make_shared<spdlog::logger>("kestrova", sinks);
    logger->set_level(spdlog::level::trace);  // the levels are gated by Logger
  }
};

State& state() {
  static State* const s = new State();  // never destroyed: usable until the very end
  return *s;
}

constinit Logger shared_logger;

// Held by every write, flush and sink change, and taken by a fork before it copies the
// process: a fork child never inherits a sink lock held by a thread that did not come with
// it (a probe server's thread that logs while the init process forks, say). Registered at
// load, before any other fork handler that takes a lock, so that a fork takes it last.
std::mutex& fork_lock() {
  static std::mutex* const mu = new std::mutex();
  return *mu;
}
[[maybe_unused]] const int g_fork_handlers = ::pthread_atfork([] { fork_lock().lock(); }, [] { fork_lock().unlock(); },
                                                              [] { fork_lock().unlock(); });

}  // namespace

constinit Logger& logger = shared_logger;

namespace detail {

spdlog::sinks::dist_sink_mt& shared_sinks() { return *state().sinks; }

std::unique_lock<std::mutex> lock_sinks() { return std::unique_lock(fork_lock()); }

LogLevel from_spdlog_level(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return LogLevel::debug;
    case spdlog::level::info: return LogLevel::info;
    case spdlog::level::warn: return LogLevel::warning;
    case spdlog::level::err: return LogLevel::error;
    case spdlog::level::critical: return LogLevel::fatal;
    default: return LogLevel::info;
  }
}

}  // namespace detail

LogLevel log_level_from_name(std::string_view name) {
  if (name == "DEBUG") return LogLevel::debug;
  if (name == "WARNING") return LogLevel::warning;
  if (name == "ERROR") return LogLevel::error;
  if (name == "FATAL") return LogLevel::fatal;
  return LogLevel::info;
}

LogLevel Logger::level() const {
  int value = level_.load(std::memory_order_relaxed);
  if (value < 0) {
    int expected = -1;
    const int initial = static_cast<int>(level_from_environment());
    value = level_.compare_exchange_strong(expected, initial, std::memory_order_relaxed) ? initial : expected;
  }
  return static_cast<LogLevel>(value);
}

void Logger::write(LogLevel level, std::string message) {
  const auto lock = detail::lock_sinks();
  state().logger->log(spdlog::source_loc{}, to_spdlog_level(level), spdlog::string_view_t(message.data(), message.size()));
}

void Logger::flush() {
  const auto lock = detail::lock_sinks();
  state().logger->flush();
}

void set_logger_context(std::string req_id, std::string orig_req_id) {
  t_context = LoggerContext{std::move(req_id), std::move(orig_req_id)};
}

void clear_logger_context() { t_context.reset(); }

std::optional<LoggerContext> current_logger_context() { return t_context; }

}  // namespace kestrova::utils

// The shared logger and the per-thread logging context.
//
// Calls take finished text, or a printf-style format (%s, %d, %f, %.Nf and %%) with its
// arguments; arguments are rendered only when the level is on. An argument of a library type
// is rendered through a `std::string log_text(const T&)` found by argument-dependent lookup.
#pragma once

#include <google/protobuf/message.h>

#include <atomic>
#include <concepts>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace kestrova::utils {

enum class LogLevel { debug, info, warning, error, fatal };

// "DEBUG", "INFO", "WARNING", "ERROR" or "FATAL" (exactly); anything else: info.
LogLevel log_level_from_name(std::string_view name);

// Shortest round-trip form, with ".0" for whole values: "0.02", "1.0", "46.0", "1e+16".
std::string format_double(double value);

// The trace text of an error: "<demangled type>: <what>\n", then one line
// "Caused by <type>: <what>\n" for each nested cause. For a type not derived from
// std::exception only the type name is given. Empty for a null pointer.
std::string format_exception(std::exception_ptr error);

namespace detail {

struct None {};
using LogValue = std::variant<std::string, long long, unsigned long long, double, bool, None>;

std::string message_text(const google::protobuf::Message& message);  // the redacted text form
std::string exception_text(const std::exception_ptr& error);          // what(), or the type name
std::string format_printf(std::string_view format, const LogValue* values, std::size_t count);
std::string plain_text(const LogValue& value);                         // as %s renders it

void log_text() = delete;  // only argument-dependent lookup finds the customization
template <class T>
concept HasLogText = requires(const T& v) {
  { log_text(v) } -> std::convertible_to<std::string>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
inline constexpr bool always_false = false;

template <class T>
LogValue to_log_value(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasLogText<U>) {
    return LogValue{std::string(log_text(v))};
  } else if constexpr (std::is_same_v<U, bool>) {
    return LogValue{v};
  } else if constexpr (std::is_same_v<U, char>) {
    return LogValue{std::string(1, v)};
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return LogValue{static_cast<long long>(v)};
  } else if constexpr (std::is_integral_v<U>) {
    return LogValue{static_cast<unsigned long long>(v)};
  } else if constexpr (std::is_floating_point_v<U>) {
    return LogValue{static_cast<double>(v)};
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
    return LogValue{None{}};
  } else if constexpr (std::is_pointer_v<U> && std::is_same_v<std::remove_cv_t<std::remove_pointer_t<U>>, char>) {
    return v ? LogValue{std::string(v)} : LogValue{None{}};
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return LogValue{std::string(std::string_view(v))};
  } else if constexpr (IsOptional<U>::value) {
    return v ? to_log_value(*v) : LogValue{None{}};
  } else if constexpr (std::is_same_v<U, std::exception_ptr>) {
    return v ? LogValue{exception_text(v)} : LogValue{None{}};
  } else if constexpr (std::is_base_of_v<std::exception, U>) {
    return LogValue{std::string(v.what())};
  } else if constexpr (std::is_base_of_v<google::protobuf::Message, U>) {
    return LogValue{message_text(v)};
  } else if constexpr (std::is_enum_v<U>) {
    return to_log_value(static_cast<std::underlying_type_t<U>>(v));
  } else {
    static_assert(always_false<U>, "no log rendering for this type: give it a log_text(const T&) overload");
  }
}

}  // namespace detail

class Logger {
 public:
  constexpr Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(LogLevel level) const { return static_cast<int>(level) >= static_cast<int>(this->level()); }
  void set_level(LogLevel level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  // At first use: from LOG_LEVEL (DEBUG, INFO, WARNING, ERROR or FATAL; anything else: INFO).
  LogLevel level() const;

  template <class F, class... A>
  void debug(const F& format, const A&... args) { log(LogLevel::debug, format, args...); }
  template <class F, class... A>
  void info(const F& format, const A&... args) { log(LogLevel::info, format, args...); }
  template <class F, class... A>
  void warning(const F& format, const A&... args) { log(LogLevel::warning, format, args...); }
  template <class F, class... A>
  void error(const F& format, const A&... args) { log(LogLevel::error, format, args...); }
  template <class F, class... A>
  void fatal(const F& format, const A&... args) { log(LogLevel::fatal, format, args...); }

  // Error level: the message, "\n", then the trace text of the exception being handled, as
  // one record.
  template <class F, class... A>
  void exception(const F& format, const A&... args) {
    if (!enabled(LogLevel::error)) return;
    const std::exception_ptr current = std::current_exception();
    std::string message = render(format, args...);
    if (current) message += "\n" + format_exception(current);
    write(LogLevel::error, std::move(message));
  }

  template <class F, class... A>
  void log(LogLevel level, const F& format, const A&... args) {
    if (!enabled(level)) return;
    write(level, render(format, args...));
  }

  void flush();

 private:
  // A format with arguments is filled in; text without arguments is taken as finished; any
  // other object as the message stands for its own text.
  template <class F, class... A>
  static std::string render(const F& format, const A&... args) {
    if constexpr (std::is_convertible_v<const F&, std::string_view>) {
      if constexpr (sizeof...(A) == 0) {
        return std::string(std::string_view(format));
      } else {
        const detail::LogValue values[] = {detail::to_log_value(args)...};
        return detail::format_printf(format, values, sizeof...(A));
      }
    } else {
      static_assert(sizeof...(A) == 0, "an object given as the message takes no arguments");
      return detail::plain_text(detail::to_log_value(format));
    }
  }

  void write(LogLevel level, std::string message);

  mutable std::atomic<int> level_{-1};  // -1: not read from the environment yet
};

// The one shared logger; usable from any thread and at any time of the process's life.
extern Logger& logger;

struct LoggerContext {
  std::string req_id;
  std::string orig_req_id;
};

// Tags the calling thread's later log lines with both request ids.
void set_logger_context(std::string req_id, std::string orig_req_id);
void clear_logger_context();
std::optional<LoggerContext> current_logger_context();

}  // namespace kestrova::utils

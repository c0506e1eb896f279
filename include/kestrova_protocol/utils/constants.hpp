// Time limits, sizes, metadata keys, the end marker and the stream errors shared by
// the runner and the stream wrappers.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace kestrova_protocol::utils {

// The literal values from which the derived limits are computed. Durations in seconds.
struct BaseValues {
  int MAX_CONN_ERRORS = 120;
  int MAX_CONN_ERROR_INTERVAL_SEC = 1800;
  int XREAD_DURATION = 40;
  int SERVER_TIMEOUT = 1850;
  int RUNNER_RESPONSE_BUFFER = 5;
  int BUFFERED_STREAM_THREAD_POOL_SIZE = 32;
  int TIME_BETWEEN_STREAM_REQUESTS = 30;
};

// The limits derived from a set of base values.
struct DerivedValues {
  int REQUEST_STREAM_TOTAL_TIMEOUT;
  int TOTAL_BUFFER_EXECUTION_SECONDS;
  int MAX_MODEL_EXECUTION_SECONDS;
  int SINGLE_BUFFER_WAIT_SECONDS;
  int GRPC_STREAM_READ_MESSAGE_TIMEOUT;
};

constexpr DerivedValues derive(const BaseValues& b) {
  DerivedValues d{};
  d.REQUEST_STREAM_TOTAL_TIMEOUT = b.SERVER_TIMEOUT - b.RUNNER_RESPONSE_BUFFER;
  d.TOTAL_BUFFER_EXECUTION_SECONDS = d.REQUEST_STREAM_TOTAL_TIMEOUT - b.RUNNER_RESPONSE_BUFFER;
  d.MAX_MODEL_EXECUTION_SECONDS = d.REQUEST_STREAM_TOTAL_TIMEOUT - b.XREAD_DURATION - b.RUNNER_RESPONSE_BUFFER;
  d.SINGLE_BUFFER_WAIT_SECONDS = b.XREAD_DURATION + 3;
  d.GRPC_STREAM_READ_MESSAGE_TIMEOUT = b.XREAD_DURATION + 6;
  return d;
}

// Number (1 to 8) of the first consistency check that does not hold, or 0 when all hold.
constexpr int first_failed_check(const BaseValues& b) {
  const DerivedValues d = derive(b);
  if (!(b.TIME_BETWEEN_STREAM_REQUESTS < d.SINGLE_BUFFER_WAIT_SECONDS)) return 1;
  if (!(b.XREAD_DURATION < d.SINGLE_BUFFER_WAIT_SECONDS)) return 2;
  if (!(d.SINGLE_BUFFER_WAIT_SECONDS < d.TOTAL_BUFFER_EXECUTION_SECONDS)) return 3;
  if (!(d.SINGLE_BUFFER_WAIT_SECONDS < d.MAX_MODEL_EXECUTION_SECONDS)) return 4;
  if (!(d.MAX_MODEL_EXECUTION_SECONDS < d.TOTAL_BUFFER_EXECUTION_SECONDS)) return 5;
  if (!(d.MAX_MODEL_EXECUTION_SECONDS <=
        d.REQUEST_STREAM_TOTAL_TIMEOUT - b.XREAD_DURATION - b.RUNNER_RESPONSE_BUFFER))
    return 6;
  if (!(d.TOTAL_BUFFER_EXECUTION_SECONDS <= d.REQUEST_STREAM_TOTAL_TIMEOUT - b.RUNNER_RESPONSE_BUFFER)) return 7;
  if (!(d.REQUEST_STREAM_TOTAL_TIMEOUT <= b.SERVER_TIMEOUT - b.RUNNER_RESPONSE_BUFFER)) return 8;
  return 0;
}

// Instantiating this with a set of base values stops the build at the first check that
// does not hold, with that check's text.
template <BaseValues B>
struct ConsistencyChecks {
  static constexpr int first_failed = first_failed_check(B);
  static_assert(first_failed != 1, "Stream request too slow [1]");
  static_assert(first_failed != 2, "Buffer wait too short [2]");
  static_assert(first_failed != 3, "Buffer waiting too long [3]");
  static_assert(first_failed != 4, "Buffer waits too long [4]");
  static_assert(first_failed != 5, "Model execution too long [5]");
  static_assert(first_failed != 6, "Model execution too long [6]");
  static_assert(first_failed != 7, "Buffer execution too long [7]");
  static_assert(first_failed != 8, "Total timeout too long [7]");
  static constexpr bool ok = true;
};

inline constexpr BaseValues BASE_VALUES{};
static_assert(ConsistencyChecks<BASE_VALUES>::ok);
inline constexpr DerivedValues DERIVED_VALUES = derive(BASE_VALUES);

inline constexpr int MAX_CONN_ERRORS = BASE_VALUES.MAX_CONN_ERRORS;
inline constexpr int MAX_CONN_ERROR_INTERVAL_SEC = BASE_VALUES.MAX_CONN_ERROR_INTERVAL_SEC;
inline constexpr int XREAD_DURATION = BASE_VALUES.XREAD_DURATION;
inline constexpr int SERVER_TIMEOUT = BASE_VALUES.SERVER_TIMEOUT;
inline constexpr int RUNNER_RESPONSE_BUFFER = BASE_VALUES.RUNNER_RESPONSE_BUFFER;
inline constexpr int REQUEST_STREAM_TOTAL_TIMEOUT = DERIVED_VALUES.REQUEST_STREAM_TOTAL_TIMEOUT;
inline constexpr int TOTAL_BUFFER_EXECUTION_SECONDS = DERIVED_VALUES.TOTAL_BUFFER_EXECUTION_SECONDS;
inline constexpr int MAX_MODEL_EXECUTION_SECONDS = DERIVED_VALUES.MAX_MODEL_EXECUTION_SECONDS;
inline constexpr int SINGLE_BUFFER_WAIT_SECONDS = DERIVED_VALUES.SINGLE_BUFFER_WAIT_SECONDS;
inline constexpr int GRPC_STREAM_READ_MESSAGE_TIMEOUT = DERIVED_VALUES.GRPC_STREAM_READ_MESSAGE_TIMEOUT;
inline constexpr int BUFFERED_STREAM_THREAD_POOL_SIZE = BASE_VALUES.BUFFERED_STREAM_THREAD_POOL_SIZE;
inline constexpr int TIME_BETWEEN_STREAM_REQUESTS = BASE_VALUES.TIME_BETWEEN_STREAM_REQUESTS;
inline constexpr double TIME_BEFORE_RETRY = 1.0;
inline constexpr int TIME_TO_WAIT_FOR_DELETION = 300;

// The end marker of every internal queue and output stream. An element that may be the
// marker is a std::variant<T, EndOfQueue>; no message, however empty, can be taken for it.
struct EndOfQueue {
  friend constexpr bool operator==(EndOfQueue, EndOfQueue) { return true; }
};
inline constexpr EndOfQueue END_OF_QUEUE{};

inline constexpr const char* REQ_ID_METADATA_KEY = "req_id";
inline constexpr const char* TRACING_METADATA_KEY = "tracing-span-info";
inline constexpr const char* REQ_ID_METADATA_REQUEST_KEY = "x-request-id";
inline constexpr double TIME_DELAY_BETWEEN_THREAD_STARTS = 0.02;

// The three stream errors. Each derives from std::exception directly and from nothing
// else, so a handler for one of them, or for std::runtime_error, catches no other.
class RequestStreamTimeout : public std::exception {
 public:
  explicit RequestStreamTimeout(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class RequestStreamEmpty : public std::exception {
 public:
  explicit RequestStreamEmpty(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class RequestStreamUserTooSlow : public std::exception {
 public:
  explicit RequestStreamUserTooSlow(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace kestrova_protocol::utils

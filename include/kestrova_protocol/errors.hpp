// Error types and texts of the runner module.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrova_protocol {

// Text of the error with which every thread pool of the library refuses work submitted
// after its shut-down (a std::runtime_error carrying exactly this text).
inline constexpr const char* RUNTIME_EXECUTOR_SHUTDOWN_ERROR = "cannot schedule new futures after shutdown";

// Raised by the runner's constructor when no user id is known.
class UserError : public std::exception {
 public:
  explicit UserError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Raised by the base versions of the model operations.
class NotImplementedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The interactive interrupt (SIGINT), delivered to the host's calling thread at its
// interruptible waits. Not derived from std::exception: general handlers let it pass.
struct KeyboardInterrupt {
  const char* what() const noexcept { return "KeyboardInterrupt"; }
};

// A request to end the process with a status. Not derived from std::exception.
struct SystemExit {
  int status = 0;
  const char* what() const noexcept { return "SystemExit"; }
};

}  // namespace kestrova_protocol

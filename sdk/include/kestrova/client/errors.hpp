// Errors raised by the client.
#pragma once

#include <grpcpp/support/status.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace kestrova::client {

inline constexpr const char* CHANNEL_CLOSED_TEXT = "Cannot invoke RPC: Channel closed!";

// A call was started on a channel that has been closed.
class ChannelClosedError : public std::invalid_argument {
 public:
  ChannelClosedError();
};

// A failed RPC: its gRPC status code and details. Deliberately not a std::runtime_error, so
// that handlers of runtime errors never catch it.
class RpcError : public std::exception {
 public:
  RpcError(grpc::StatusCode code, std::string details);
  explicit RpcError(const grpc::Status& status);

  grpc::StatusCode code() const { return code_; }
  const std::string& details() const { return details_; }
  // "<CODE_NAME>: <details>", e.g. "UNAVAILABLE: connection refused".
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  grpc::StatusCode code_;
  std::string details_;
  std::string what_;
};

// "OK", "CANCELLED", "UNAVAILABLE", "DEADLINE_EXCEEDED", ...; "CODE_<n>" for a value outside
// the enumeration.
std::string status_code_name(grpc::StatusCode code);

}  // namespace kestrova::client

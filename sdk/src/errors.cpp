/*
 * Defines the client's error types. ChannelClosedError is a std::invalid_argument with fixed text.
 * RpcError keeps a gRPC status code and its details, and builds its message from the code's name
 * and the details. status_code_name gives the name for each standard gRPC code and a numeric
 * fallback for any other code.
 */
#include "kestrova/client/errors.hpp"

#include <utility>

namespace kestrova::client {

ChannelClosedError::ChannelClosedError() : std::invalid_argument(CHANNEL_CLOSED_TEXT) {}

// For example, RpcError(NOT_FOUND, "no app") stores what_ as "NOT_FOUND: no app"; the text is
// built once here, not on each call to what().
RpcError::RpcError(grpc::StatusCode code, std::string details)
    : code_(code), details_(std::move(details)), what_(status_code_name(code_) + ": " + details_) {}

// The status's error message becomes details, so an empty message gives a message such as
// "UNAVAILABLE: ".
RpcError::RpcError(const grpc::Status& status) : RpcError(status.error_code(), status.error_message()) {}

std::string status_code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED: return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    default: break;
  }
  // A value outside the named codes, say 42, is named "CODE_42" rather than being rejected.
  return "CODE_" + std::to_string(static_cast<int>(code));
}

}  // namespace kestrova::client

// A scriptable Kestrova API server for tests: a real gRPC server on 127.0.0.1 whose
// ProcessRunnerItems calls are answered by scripts, one thread per call, and recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "kestrova_grpc/resources.pb.h"
#include "kestrova_grpc/service.pb.h"
#include "kestrova_grpc/status_code.pb.h"

namespace grpc {
class Server;
}

namespace kestrova::testing {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// The request id that serve_items announces unless told otherwise.
inline constexpr const char* kTestReqId = "test-req-id";

namespace detail {
struct CallState;
struct ServerState;
class CallReactor;
class Service;
}  // namespace detail

// One ProcessRunnerItems call as its script sees it. Every method is thread-safe; every
// blocking one returns at the latest when the server shuts down.
class ServerCall {
 public:
  ServerCall(const ServerCall&) = delete;
  ServerCall& operator=(const ServerCall&) = delete;

  // The client's metadata as the server received it, without the transport's own entries
  // (pseudo-headers, "grpc-*", "user-agent", "te", "content-type"). gRPC clients send
  // their metadata ordered by key; pairs with the same key keep the client's order.
  const Metadata& client_metadata() const;
  std::optional<std::string> metadata_value(std::string_view key) const;  // first match
  std::optional<std::chrono::system_clock::time_point> deadline() const;  // none: infinite
  // The stream-start (or control-start) request; the script starts after it arrived.
  const kestrova_grpc::PostRunnerItemOutputsRequest& first_request() const;
  bool is_control() const;  // first request's runner_id starts with "control-"

  // The next request after the ones already taken (the first one never is): waits up to
  // `timeout`; nullopt on half-close, cancellation, shutdown or time-out once every
  // received request has been taken.
  std::optional<kestrova_grpc::PostRunnerItemOutputsRequest> next_request(std::chrono::milliseconds timeout);
  std::vector<kestrova_grpc::PostRunnerItemOutputsRequest> requests() const;  // all, in order

  // The client closed its request side (and has not cancelled right with it).
  bool wait_for_half_close(std::chrono::milliseconds timeout);
  // The client cancelled the call or went away (its deadline included).
  bool wait_for_cancel(std::chrono::milliseconds timeout);
  // The client's request side ended either way: half-close or cancellation.
  bool wait_for_request_end(std::chrono::milliseconds timeout);
  bool half_closed() const;
  bool cancelled() const;
  bool shutting_down() const;  // the server is shutting down

  // While held, the server takes no further request off the call (a read already under way
  // completes), so flow control holds the client's writes back, and neither the half-close
  // nor a cancellation shows in the reads; released, it reads on.
  void hold_reads(bool held);

  // At most once, before the first write; a write without it sends empty initial metadata.
  // Keys must be valid lowercase metadata keys. Waits until the metadata went out.
  void send_initial_metadata(const Metadata& pairs);
  // Waits until the response went out (or the call failed); false when the call is gone.
  bool write(const kestrova_grpc::MultiRunnerItemResponse& response);
  void pause(std::chrono::milliseconds d);  // returns early when the server shuts down

 private:
  friend class detail::CallReactor;
  ServerCall(std::shared_ptr<detail::ServerState> server, std::shared_ptr<detail::CallState> call);
  void finish(const grpc::Status& status);

  std::shared_ptr<detail::ServerState> server_;
  std::shared_ptr<detail::CallState> call_;
};

// A script runs on the call's own thread; the call ends with the status it returns (the
// client sees CANCELLED instead when it cancelled first, or when the server shut down while
// the client's request side was still open).
// Returning ends the call even while the client's request side is still open. A script
// that throws ends its call with INTERNAL and the error's text.
using Script = std::function<grpc::Status(ServerCall&)>;

// What one call carried; kept after the call ended.
struct RecordedCall {
  Metadata metadata;
  std::optional<std::chrono::system_clock::time_point> deadline;
  bool control = false;
  std::vector<kestrova_grpc::PostRunnerItemOutputsRequest> requests;  // all received
  bool half_closed = false;
  bool cancelled_by_client = false;
  std::optional<grpc::Status> final_status;  // what the server ended the call with
  bool done = false;                         // the call is over on the server's side
};

class TestApiServer {
 public:
  // Listens on 127.0.0.1; port 0: the system picks. With `small_windows`, the server's HTTP/2
  // receive windows keep their initial size (64 KiB) instead of growing with the connection's
  // bandwidth-delay product, so a script that holds its reads (ServerCall::hold_reads) holds
  // back nearly all that the client writes, and little is on its way once it reads on.
  explicit TestApiServer(int port = 0, bool small_windows = false);
  ~TestApiServer();                      // shutdown()
  TestApiServer(const TestApiServer&) = delete;
  TestApiServer& operator=(const TestApiServer&) = delete;

  int port() const;
  std::string address() const;  // "127.0.0.1:<port>"

  // Work calls take the queued scripts one per call, in order, then the default script
  // (initially hold_until_cancelled). Control calls likewise with their own queue and default.
  void push_work_script(Script script);
  void set_default_work_script(Script script);
  void push_control_script(Script script);
  void set_default_control_script(Script script);

  std::size_t work_call_count() const;
  std::size_t control_call_count() const;
  bool wait_for_work_calls(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_control_calls(std::size_t n, std::chrono::milliseconds timeout) const;
  std::vector<RecordedCall> work_calls() const;
  std::vector<RecordedCall> control_calls() const;
  // Until `n` work calls have ended.
  bool wait_for_finished_work_calls(std::size_t n, std::chrono::milliseconds timeout) const;

  // PostAnnotations is recorded with its metadata and answered with the annotations echoed
  // (status SUCCESS), or with the failure status set here (OK restores the echo).
  void set_post_annotations_status(grpc::Status status);
  std::vector<kestrova_grpc::PostAnnotationsRequest> annotation_requests() const;
  std::vector<Metadata> annotation_metadata() const;
  bool wait_for_annotation_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Called with each PostAnnotations request once it is recorded, on the server's thread.
  void set_annotations_observer(std::function<void(const kestrova_grpc::PostAnnotationsRequest&)> observer);

  // Wakes every script (its waits return early), cancels the calls whose client has not
  // closed its request side, joins every script thread and stops the server. Idempotent;
  // prompt as long as scripts block only through ServerCall.
  void shutdown();

 private:
  std::shared_ptr<detail::ServerState> state_;
  std::unique_ptr<detail::Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::mutex shutdown_mu_;
  bool stopped_ = false;
};

// Holds the call until the client cancels or the server shuts down (a long poll without work).
Script hold_until_cancelled();

// A long poll without work as the API ends it: after `long_poll` the call ends OK with no
// response, which the runner reads as a quiet end of the stream. A client that cancels first
// gets CANCELLED; at shutdown it returns at once.
Script end_idle_call_after(std::chrono::milliseconds long_poll);

// Sends `initial` as initial metadata, writes each response in order, then waits up to
// `wait_for_outputs` for the client to end its request side and ends the call OK.
Script serve_items(std::vector<kestrova_grpc::MultiRunnerItemResponse> responses,
                   Metadata initial = {{"req_id", kTestReqId}},
                   std::chrono::milliseconds wait_for_outputs = std::chrono::seconds(30));

// An item with `n_inputs` inputs whose text data is "input-<i>".
kestrova_grpc::RunnerItem make_item(std::string id, kestrova_grpc::RunnerMethodType type, int n_inputs);
// A response carrying one item.
kestrova_grpc::MultiRunnerItemResponse work_response(kestrova_grpc::RunnerItem item,
                                                     kestrova_grpc::StatusCode code = kestrova_grpc::SUCCESS);
// A response with only a status (no items), e.g. RUNNER_STREAM_END or RUNNER_NEEDS_RETRY.
kestrova_grpc::MultiRunnerItemResponse status_response(kestrova_grpc::StatusCode code);
// A response whose one item, `id`, is marked RUNNER_ITEM_CANCELLED.
kestrova_grpc::MultiRunnerItemResponse cancelled_item_response(std::string id);

}  // namespace kestrova::testing

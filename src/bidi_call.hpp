// A ProcessRunnerItems call behind a small blocking facade over gRPC's callback API.
//
// No thread is ever blocked inside gRPC: writes are driven by the reactor from the send
// queue, responses are read ahead into a small buffer, and the facade's waits are plain
// condition-variable waits with time limits (interruptible on the interrupt target thread).
// Every call is brought to its end: a call whose owners let go of it (abandon(), or the last
// handle dropped) is half-closed, its remaining responses are discarded, and if it has not
// ended within a grace period it is cancelled, so no call holds its channel until its deadline.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrova/client/base.hpp"
#include "kestrova/client/channel.hpp"
#include "kestrova_grpc/service.pb.h"
#include "kestrova_protocol/utils/constants.hpp"

namespace kestrova_protocol::detail {

using Request = kestrova_grpc::PostRunnerItemOutputsRequest;
using Response = kestrova_grpc::MultiRunnerItemResponse;
using SendElement = std::variant<Request, utils::EndOfQueue>;
using Metadata = kestrova::client::Metadata;
using Seconds = std::chrono::duration<double>;

struct CallOptions {
  Metadata metadata;              // sent in this order
  std::optional<Seconds> timeout; // the call's deadline; none: no deadline
  bool wait_for_ready = false;
  bool log_sends = false;         // the request side's debug lines
  Seconds abandon_grace{30.0};    // how long an abandoned, unfinished call may linger
};

class BidiCall final : public grpc::ClientBidiReactor<Request, Response> {
 public:
  // Opens the call on `stub` and starts it, with `initial` already queued on its request
  // side. Throws kestrova::client::ChannelClosedError (a std::invalid_argument) when the
  // stub's channel has been closed. The handle returned is the owners' one: when its last
  // copy goes, the call is abandoned.
  static std::shared_ptr<BidiCall> open(kestrova::client::Stub& stub, CallOptions options,
                                        std::vector<SendElement> initial = {});

  ~BidiCall() override;

  // The send queue: never blocks. Messages are sent in order; the first END_OF_QUEUE closes
  // the request side and anything put after it is never sent.
  void put(SendElement element);

  enum class ReadKind { response, end, timeout };
  struct ReadResult {
    ReadKind kind;
    Response response;
  };
  // The next response, waiting at most `timeout`. `end` when the server ended the response
  // stream with OK; throws kestrova::client::RpcError when the call ended with another status,
  // and at once (CANCELLED) once the call was cancelled. No limit when `timeout` is nullopt.
  ReadResult next_response(std::optional<Seconds> timeout);

  // The server's initial metadata, waiting at most `timeout`; nullopt on time-out; empty
  // when the call ended without any.
  std::optional<Metadata> initial_metadata(Seconds timeout);

  // Ends the call in both directions: responses not yet read are dropped and later reads fail
  // at once. Does nothing on a call that has already ended; may be repeated.
  void cancel();
  // The call has ended: it was cancelled, or its responses ended and every one read ahead
  // has been taken.
  bool done() const;
  bool cancelled() const;
  bool running() const { return !done(); }
  // The final status; meaningful once done().
  grpc::Status final_status() const;
  // The server has answered on this call (its initial metadata or a response arrived): the
  // connection under it works.
  bool heard_from_server() const;

  // The owners let go: the request side is closed, responses are no longer kept, and a call
  // that has not ended within the grace period is cancelled. May be repeated.
  void abandon();

  // Reactor callbacks.
  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnWritesDoneDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;

 private:
  explicit BidiCall(CallOptions options);
  // Starts the next write or the half-close if none is in flight; called without mu_.
  void pump_writes();
  // Starts a read from a thread that is not inside a reaction, when one is wanted.
  void maybe_start_read(std::unique_lock<std::mutex>& lk);
  // An operation may be started from outside a reaction only while the call holds its hold:
  // begin_start_locked() claims that, end_start() gives it back.
  bool begin_start_locked();
  void end_start();
  // Drops the hold once nothing more will be started from outside a reaction (nothing more
  // to send, and no read that a consumer may still ask for), so the call can complete.
  void release_if_finished(std::unique_lock<std::mutex>& lk);

  CallOptions options_;
  grpc::ClientContext context_;
  std::shared_ptr<void> channel_keepalive_;
  std::shared_ptr<BidiCall> self_;  // keeps the reactor alive until OnDone
  std::weak_ptr<BidiCall> weak_self_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool hold_ = true;
  int starting_ = 0;
  bool abandoned_ = false;
  // Request side.
  std::deque<SendElement> pending_;
  bool write_in_flight_ = false;
  bool send_closed_ = false;       // END_OF_QUEUE put
  bool writes_done_started_ = false;
  bool writes_done_finished_ = false;
  bool writes_failed_ = false;
  Request write_buf_;
  // Response side.
  Response read_buf_;
  std::deque<Response> responses_;
  bool read_in_flight_ = false;
  bool reads_ended_ = false;
  bool metadata_ready_ = false;
  bool heard_from_server_ = false;
  Metadata metadata_;
  // Call state.
  bool done_ = false;
  bool cancelled_ = false;
  grpc::Status status_;
};

}  // namespace kestrova_protocol::detail

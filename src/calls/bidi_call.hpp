// A ProcessRunnerItems call behind a small blocking facade over gRPC's asynchronous API.
//
// The call runs on the completion queue of the thread that opened it (call_queue.hpp): the
// thread that waits for one of its events drives the queue itself, so no gRPC thread and no
// hand-off between threads stands between a response and its reader. Writes start from the
// send queue as soon as the previous one has completed; a response is read when a reader
// asks for one, and the final status is asked for from the start, so the end of the call
// shows while nobody reads. The facade's waits have time limits and are interruptible on the
// interrupt target thread.
//
// Every call is brought to its end: a call whose owners let go of it (abandon(), or the last
// handle dropped) sends what is queued and its half-close at the connection's pace, its
// remaining responses are read and discarded, and if it has not ended within a grace period
// after its half-close went out (after the let-go, for a call that has not got through) it is
// cancelled, so no call holds its channel until its deadline. Whoever drives its queue does
// this, the call reaper when no thread does. A call that ends by its deadline, or by a cancel
// that gives a reason, with outputs still to send says so in one warning: how many, and for
// which item.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "calls/call_queue.hpp"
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
  // How long an abandoned, unfinished call may linger once its half-close has gone out (while
  // its messages are still on their way, only its deadline bounds it).
  Seconds abandon_grace{30.0};
  // Waits on the call leave the process's I/O to the threads that poll for their own calls
  // (see CallQueue): for a call that is waited on long and hears rarely.
  bool quiet = false;
};

class BidiCall final : public std::enable_shared_from_this<BidiCall> {
 public:
  // Opens the call on `stub` and starts it, with `initial` already queued on its request
  // side. Throws kestrova::client::ChannelClosedError (a std::invalid_argument) when the
  // stub's channel has been closed. The handle returned is the owners' one: when its last
  // copy goes, the call is abandoned.
  static std::shared_ptr<BidiCall> open(kestrova::client::Stub& stub, CallOptions options,
                                        std::vector<SendElement> initial = {});

  ~BidiCall();
  BidiCall(const BidiCall&) = delete;
  BidiCall& operator=(const BidiCall&) = delete;

  // The send queue: never blocks. Messages are sent in order; the first END_OF_QUEUE closes
  // the request side and anything put after it is never sent. With `flush` false the element
  // waits for the next put (or abandon()), which the caller makes at once: a message put so
  // before END_OF_QUEUE goes out with the half-close, in one write.
  void put(SendElement element, bool flush = true);

  enum class ReadKind { response, end, timeout };
  struct ReadResult {
    ReadKind kind;
    Response response;
  };
  // The next response, waiting at most `timeout`. `end` when the server ended the response
  // stream with OK; throws kestrova::client::RpcError when the call ended with another status,
  // and at once (CANCELLED) once the call was cancelled. No limit when `timeout` is nullopt.
  // A stop requested on `stop` ends the wait at once, as a time-out; the call goes on.
  ReadResult next_response(std::optional<Seconds> timeout, std::stop_token stop = {});

  // The server's initial metadata, waiting at most `timeout`; nullopt on time-out; empty
  // when the call ended without any.
  std::optional<Metadata> initial_metadata(Seconds timeout);

  // Ends the call in both directions: responses not yet read are dropped and later reads fail
  // at once; messages not yet sent are dropped. With `unsent_reason` (why the call ends), the
  // outputs that were still queued or in flight are reported in one warning once the call has
  // ended. Does nothing on a call that has already ended; may be repeated.
  void cancel(const char* unsent_reason = nullptr);
  // The call has ended: it was cancelled, or its responses ended and every one read ahead
  // has been taken. Takes in what has completed meanwhile when no thread drives the queue.
  bool done() const;
  bool cancelled() const;
  bool running() const { return !done(); }
  // The final status; meaningful once done().
  grpc::Status final_status() const;
  // The server has answered on this call (its initial metadata or a response arrived): the
  // connection under it works.
  bool heard_from_server() const;

  // The owners let go: the request side is closed after what is queued, responses are no
  // longer kept, and a call that has not ended within the grace period after its half-close
  // went out is cancelled. May be repeated.
  void abandon();

 private:
  friend class CallQueue;
  enum Op { kMeta, kRead, kWrite, kFinish, kOps };

  BidiCall(CallOptions options, std::shared_ptr<CallQueue> queue);

  // Starts, on the queue's leader, whatever the call's state asks for next: the call itself
  // with its initial-metadata read, the next write or the half-close, the next read, the
  // final status.
  void pump();
  void pump_locked(std::vector<std::string>& log_lines);
  // An operation completed (on the queue's leader). Returns the call's own reference once
  // the call has ended, for the caller to drop.
  std::shared_ptr<BidiCall> on_event(int op, bool ok);
  // A write (a message, the half-close, or both) is in flight.
  bool sending() const;
  bool send_over() const;
  bool wants_read() const;
  // Once per abandoned call, when nothing is left to send: its grace period begins.
  bool grace_due_locked();
  // The grace period has passed (on the queue's leader): the call is cancelled, unless it was
  // let go before it got through and has got through since, whose grace begins with its
  // half-close.
  void grace_ended();
  // Messages that will never be sent: the outputs among them are counted for the warning.
  void drop_pending_locked();
  void count_unsent_locked(const Request& message);

  // The queue outlives the gRPC objects below (declared first, destroyed last).
  const std::shared_ptr<CallQueue> queue_;
  const CallOptions options_;
  // Outlives the context, which holds the gRPC channel too: the channel's last reference is
  // then always ours.
  std::shared_ptr<grpc::Channel> channel_keepalive_;
  grpc::ClientContext context_;
  // Lives in the call's arena: destroyed before the context releases the call.
  std::unique_ptr<grpc::ClientAsyncReaderWriter<Request, Response>> stream_;
  CallTag tags_[kOps];
  std::shared_ptr<BidiCall> self_;  // keeps the call alive until its operations have completed

  // Touched by the queue's leader only (gRPC fills them while their operation is in flight).
  Request write_buf_;
  Response read_buf_;
  grpc::Status finish_status_;

  mutable std::mutex mu_;
  bool corked_ = false;            // the request metadata waits for the first write
  bool started_ = false;
  bool abandoned_ = false;
  int pending_ops_ = 0;
  // Request side.
  std::deque<SendElement> pending_;
  bool send_closed_ = false;       // END_OF_QUEUE put
  bool write_in_flight_ = false;
  bool writes_done_started_ = false;
  bool writes_failed_ = false;
  bool counted_sending_ = false;   // counted in the queue's sends
  bool output_in_flight_ = false;  // the write in flight carries an output
  bool first_sent_ = false;        // a write has completed: the call has got through
  bool grace_started_ = false;     // abandoned, nothing left to send: its grace period asked for
  // Outputs that were never sent, the item of the first of them, and why the call was cancelled
  // when its owners want such outputs reported.
  int unsent_outputs_ = 0;
  std::string unsent_item_;
  const char* unsent_reason_ = nullptr;
  // Response side.
  std::deque<Response> responses_;
  bool meta_done_ = false;
  bool read_in_flight_ = false;
  bool reader_waiting_ = false;    // a next_response() waits
  bool reads_ended_ = false;
  bool heard_from_server_ = false;
  Metadata metadata_;
  // Call state.
  bool finish_started_ = false;
  bool done_ = false;
  bool ended_ = false;             // every operation has completed: nothing more starts
  bool cancelled_ = false;
  grpc::Status status_;

  std::atomic<bool> start_held_{false};  // the queue holds the call's start back (call_queue.hpp)

  // Guarded by the queue's lock.
  CallQueue::TimePoint q_abandoned_at_;
  bool q_ended_ = false;
  bool q_abandoned_ = false;
  std::optional<CallQueue::TimePoint> q_grace_end_;  // its grace began before the queue knew it abandoned
  std::optional<std::multimap<CallQueue::TimePoint, std::weak_ptr<BidiCall>>::iterator> q_grace_;
};

}  // namespace kestrova_protocol::detail

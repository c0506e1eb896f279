// A ProcessRunnerItems call on a completion queue: writes, reads, metadata, cancel, end.
#include "calls/bidi_call.hpp"

#include "concurrency/interrupt.hpp"
#include "kestrova/client/errors.hpp"
#include "kestrova/utils/logging.hpp"
#include "kestrova/utils/redact.hpp"

namespace kestrova_protocol::detail {

namespace {

constexpr const char* kCancelledText = "Cancelled";

// The owners' handle: when its last copy goes, the call is abandoned.
struct CallOwner {
  explicit CallOwner(std::shared_ptr<BidiCall> c) : call(std::move(c)) {}
  CallOwner(const CallOwner&) = delete;
  CallOwner& operator=(const CallOwner&) = delete;
  ~CallOwner() { call->abandon(); }
  std::shared_ptr<BidiCall> call;
};

void log_lines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) kestrova::utils::logger.debug(line);
}

// The stream-start message opens a call; every other message is an output (or a failure) of
// the call's item.
bool is_output(const Request& message) { return message.status().code() != kestrova_grpc::RUNNER_STREAM_START; }

// Outputs that a call dropped, reported once it has ended.
struct UnsentOutputs {
  int count = 0;
  std::string item;
  const char* reason = nullptr;
  void log() const {
    if (reason != nullptr)
      kestrova::utils::logger.warning("Call ended with %d output(s) of item '%s' not sent: %s", count, item, reason);
  }
};

}  // namespace

BidiCall::BidiCall(CallOptions options, std::shared_ptr<CallQueue> queue)
    : queue_(std::move(queue)), options_(std::move(options)) {
  for (int op = 0; op < kOps; ++op) tags_[op] = CallTag{this, op};
}

BidiCall::~BidiCall() = default;

std::shared_ptr<BidiCall> BidiCall::open(kestrova::client::Stub& stub, CallOptions options,
                                         std::vector<SendElement> initial) {
  ensure_call_reaper();
  const bool quiet = options.quiet;
  std::shared_ptr<BidiCall> call(new BidiCall(std::move(options), CallQueue::home(quiet)));
  for (const auto& [key, value] : call->options_.metadata) call->context_.AddMetadata(key, value);
  if (call->options_.timeout) {
    call->context_.set_deadline(std::chrono::system_clock::now() +
                                std::chrono::duration_cast<std::chrono::system_clock::duration>(*call->options_.timeout));
  }
  call->context_.set_wait_for_ready(call->options_.wait_for_ready);
  // The request metadata goes out with the first message rather than on its own.
  call->corked_ = !initial.empty();
  call->context_.set_initial_metadata_corked(call->corked_);
  for (auto& e : initial) {
    if (call->send_closed_) break;
    if (std::holds_alternative<utils::EndOfQueue>(e)) call->send_closed_ = true;
    call->pending_.push_back(std::move(e));
  }
  // The owners' handle is made before anything starts, so nothing after the start can fail.
  auto owner = std::make_shared<CallOwner>(call);
  // Throws ChannelClosedError before anything exists of the call in gRPC; the owner's
  // abandon() then finds nothing to do.
  auto prepared = stub.PrepareAsyncProcessRunnerItems(&call->context_, &call->queue_->completion_queue());
  {
    std::lock_guard lk(call->mu_);
    call->stream_ = std::move(prepared.stream);
    call->channel_keepalive_ = std::move(prepared.channel);
    call->self_ = call;
  }
  // Unless the queue holds it back for a moment, the call starts at once.
  call->queue_->hold_start(*call);
  call->queue_->kick(call);
  return std::shared_ptr<BidiCall>(owner, call.get());
}

bool BidiCall::send_over() const {
  return writes_done_started_ || writes_failed_ || reads_ended_ || cancelled_ || done_;
}

// A response is read when a reader waits for one, or, once the call is abandoned, to discard
// it: the final status operation, in flight from the initial metadata on, shows the end of a
// call that nobody reads (gRPC completes it only once every response has been read).
bool BidiCall::wants_read() const {
  return meta_done_ && !read_in_flight_ && !reads_ended_ && !cancelled_ && !done_ &&
         (abandoned_ || (reader_waiting_ && responses_.empty()));
}

bool BidiCall::sending() const {
  std::lock_guard lk(mu_);
  return write_in_flight_;
}

bool BidiCall::grace_due_locked() {
  if (!abandoned_ || grace_started_ || write_in_flight_ || !send_over()) return false;
  grace_started_ = true;
  return true;
}

void BidiCall::count_unsent_locked(const Request& message) {
  if (!is_output(message)) return;
  if (unsent_outputs_++ == 0) unsent_item_ = message.runner_item_id();
}

void BidiCall::drop_pending_locked() {
  for (const auto& e : pending_)
    if (const auto* message = std::get_if<Request>(&e)) count_unsent_locked(*message);
  pending_.clear();
}

void BidiCall::pump() {
  std::vector<std::string> lines;
  bool grace_due = false;
  {
    std::lock_guard lk(mu_);
    pump_locked(lines);
    grace_due = grace_due_locked();
  }
  log_lines(lines);
  if (grace_due) queue_->grace_begins(*this, deadline_after(options_.abandon_grace));
}

void BidiCall::pump_locked(std::vector<std::string>& lines) {
  // Nothing more starts on a call that has ended: its last operation has completed.
  if (!stream_ || ended_) return;
  if (!started_) {
    if (start_held_.load()) return;
    started_ = true;
    if (corked_) {
      stream_->StartCall(nullptr);  // the metadata goes with the first write
    } else {
      write_in_flight_ = true;
      ++pending_ops_;
      stream_->StartCall(&tags_[kWrite]);
    }
    ++pending_ops_;
    stream_->ReadInitialMetadata(&tags_[kMeta]);
  }

  if (!write_in_flight_ && !pending_.empty()) {
    if (send_over()) {
      drop_pending_locked();
    } else {
      SendElement e = std::move(pending_.front());
      pending_.pop_front();
      const bool log = options_.log_sends;
      if (std::holds_alternative<utils::EndOfQueue>(e)) {
        if (log) {
          lines.emplace_back("send_iterator got item: END_OF_QUEUE");
          lines.emplace_back("send_iterator got END_OF_QUEUE, breaking...");
        }
        writes_done_started_ = true;
        pending_.clear();
        write_in_flight_ = true;
        output_in_flight_ = false;
        ++pending_ops_;
        stream_->WritesDone(&tags_[kWrite]);
      } else {
        write_buf_ = std::move(std::get<Request>(e));
        if (log) lines.push_back("send_iterator got item: " + kestrova::utils::redacted_text(write_buf_));
        // A message followed by END_OF_QUEUE goes out with the half-close. A write completes
        // once the socket has taken all of it (gRPC would complete it once flow control has let
        // it through, its tail still to be written): until then it needs a thread in the queue.
        const bool last = !pending_.empty() && std::holds_alternative<utils::EndOfQueue>(pending_.front());
        write_in_flight_ = true;
        output_in_flight_ = is_output(write_buf_);
        ++pending_ops_;
        if (last) {
          if (log) {
            lines.emplace_back("send_iterator got item: END_OF_QUEUE");
            lines.emplace_back("send_iterator got END_OF_QUEUE, breaking...");
          }
          writes_done_started_ = true;
          pending_.clear();
          stream_->Write(write_buf_, grpc::WriteOptions().set_last_message().set_write_through(), &tags_[kWrite]);
        } else {
          stream_->Write(write_buf_, grpc::WriteOptions().set_write_through(), &tags_[kWrite]);
        }
      }
    }
  }

  if (wants_read()) {
    read_in_flight_ = true;
    ++pending_ops_;
    stream_->Read(&read_buf_, &tags_[kRead]);
  }

  // The final status is asked for as soon as the initial metadata is in (the status operation
  // would otherwise take the metadata itself).
  if (meta_done_ && !finish_started_) {
    finish_started_ = true;
    ++pending_ops_;
    stream_->Finish(&finish_status_, &tags_[kFinish]);
  }

  // A write in flight needs a thread in the queue until it completes (what the socket or the
  // peer's flow control did not take at once goes out as they let it, which that thread sees),
  // and the messages queued behind it start only then.
  if (write_in_flight_ != counted_sending_) {
    counted_sending_ = write_in_flight_;
    queue_->sends(write_in_flight_ ? 1 : -1);
  }
}

std::shared_ptr<BidiCall> BidiCall::on_event(int op, bool ok) {
  std::vector<std::string> lines;
  std::shared_ptr<BidiCall> self;
  bool grace_due = false;
  UnsentOutputs unsent;
  {
    std::lock_guard lk(mu_);
    --pending_ops_;
    switch (op) {
      case kMeta:
        meta_done_ = true;
        if (ok) {
          heard_from_server_ = true;
          for (const auto& [key, value] : context_.GetServerInitialMetadata())
            metadata_.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
        }
        break;
      case kRead:
        read_in_flight_ = false;
        if (ok) {
          heard_from_server_ = true;
          // A cancelled call keeps nothing; an abandoned one reads on, discarding, so that the
          // server can end it.
          if (!cancelled_ && !abandoned_) responses_.push_back(std::move(read_buf_));
          read_buf_.Clear();
        } else {
          reads_ended_ = true;
        }
        break;
      case kWrite:
        write_in_flight_ = false;
        if (ok) first_sent_ = true;
        if (!ok) {
          writes_failed_ = true;
          if (output_in_flight_) count_unsent_locked(write_buf_);
          drop_pending_locked();
        }
        output_in_flight_ = false;
        break;
      case kFinish:
        done_ = true;
        status_ = finish_status_;
        break;
      default:
        break;
    }
    pump_locked(lines);
    if (done_ && pending_ops_ == 0) {
      ended_ = true;
      self = std::move(self_);
      // Outputs lost to the call's deadline, or to a cancel that asked for them to be told.
      if (unsent_outputs_ > 0) {
        unsent = {unsent_outputs_, unsent_item_, unsent_reason_};
        if (!unsent.reason && status_.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED)
          unsent.reason = "its deadline passed";
      }
    }
    grace_due = !ended_ && grace_due_locked();
  }
  log_lines(lines);
  unsent.log();
  if (grace_due) queue_->grace_begins(*this, deadline_after(options_.abandon_grace));
  if (self) queue_->call_ended(*this);
  return self;
}

void BidiCall::put(SendElement element, bool flush) {
  {
    std::lock_guard lk(mu_);
    if (send_closed_ || !stream_) return;
    if (std::holds_alternative<utils::EndOfQueue>(element)) send_closed_ = true;
    if (send_over()) return;
    pending_.push_back(std::move(element));
  }
  if (flush) queue_->kick(shared_from_this());
}

BidiCall::ReadResult BidiCall::next_response(std::optional<Seconds> timeout, std::stop_token stop) {
  const auto deadline = timeout ? deadline_after(*timeout) : CallQueue::TimePoint::max();
  bool start_read = false;
  {
    std::lock_guard lk(mu_);
    reader_waiting_ = true;
    start_read = wants_read();
  }
  struct NotWaiting {
    BidiCall& call;
    ~NotWaiting() {
      std::lock_guard lk(call.mu_);
      call.reader_waiting_ = false;
    }
  } not_waiting{*this};
  if (start_read) queue_->kick(shared_from_this());
  // Whoever leads the queue tests the wait again when the stop comes.
  std::stop_callback wake_on_stop(stop, [this] { queue_->wake(); });
  const bool ready = queue_->wait_until(
      [this, &stop] {
        if (stop.stop_requested()) return true;
        std::lock_guard lk(mu_);
        return !responses_.empty() || done_ || cancelled_;
      },
      deadline);
  std::unique_lock lk(mu_);
  if (!ready || stop.stop_requested()) return {ReadKind::timeout, {}};
  if (cancelled_) {
    if (done_ && status_.error_code() == grpc::StatusCode::CANCELLED) throw kestrova::client::RpcError(status_);
    throw kestrova::client::RpcError(grpc::StatusCode::CANCELLED, kCancelledText);
  }
  if (!responses_.empty()) {
    ReadResult result{ReadKind::response, std::move(responses_.front())};
    responses_.pop_front();
    return result;
  }
  if (status_.ok()) return {ReadKind::end, {}};
  throw kestrova::client::RpcError(status_.error_code(), status_.error_message());
}

std::optional<Metadata> BidiCall::initial_metadata(Seconds timeout) {
  const bool ready = queue_->wait_until(
      [this] {
        std::lock_guard lk(mu_);
        return meta_done_ || done_;
      },
      deadline_after(timeout));
  if (!ready) return std::nullopt;
  std::lock_guard lk(mu_);
  return metadata_;
}

void BidiCall::cancel(const char* unsent_reason) {
  {
    std::lock_guard lk(mu_);
    if (done_ || cancelled_ || !stream_) return;
    cancelled_ = true;
    unsent_reason_ = unsent_reason;
    responses_.clear();
    drop_pending_locked();
  }
  context_.TryCancel();
  // A thread that waits on the queue tests its wait again (and the final status is asked for,
  // once the initial metadata is in, if it was not yet).
  queue_->kick(shared_from_this());
}

bool BidiCall::done() const {
  queue_->progress();
  std::lock_guard lk(mu_);
  // Responses read ahead but not yet taken still belong to a running call.
  return cancelled_ || ((done_ || reads_ended_) && responses_.empty());
}

bool BidiCall::cancelled() const {
  std::lock_guard lk(mu_);
  return cancelled_ || (done_ && status_.error_code() == grpc::StatusCode::CANCELLED);
}

bool BidiCall::heard_from_server() const {
  std::lock_guard lk(mu_);
  return heard_from_server_;
}

grpc::Status BidiCall::final_status() const {
  std::lock_guard lk(mu_);
  if (!done_ && cancelled_) return grpc::Status(grpc::StatusCode::CANCELLED, kCancelledText);
  return status_;
}

void BidiCall::grace_ended() {
  {
    std::lock_guard lk(mu_);
    // It got through after it was let go, and its messages are on their way: its grace begins
    // once its half-close has gone out.
    if (first_sent_ && !grace_started_) return;
  }
  cancel();
}

void BidiCall::abandon() {
  bool grace_due = false;
  bool not_through = false;
  {
    std::lock_guard lk(mu_);
    if (abandoned_ || !stream_) return;
    abandoned_ = true;
    responses_.clear();
    if (!send_closed_) {
      send_closed_ = true;
      if (!send_over()) pending_.push_back(utils::END_OF_QUEUE);
    }
    grace_due = grace_due_locked();
    // A call that has not got through (not even its first message has gone out) has nothing on
    // its way: its grace runs from now, unless it gets through meanwhile (grace_ended()).
    not_through = !grace_due && !first_sent_;
  }
  // Unless it has ended by then, the call is cancelled once its grace period has passed: from
  // now when nothing is left to send, else from when its half-close has gone out.
  queue_->abandoned(*this, grace_due || not_through ? std::optional(deadline_after(options_.abandon_grace))
                                                    : std::nullopt);
  // The half-close goes out, and the call reads on (and discards) so that a server that ends
  // the call is not held back.
  queue_->kick(shared_from_this());
}

}  // namespace kestrova_protocol::detail

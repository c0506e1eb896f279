#include "bidi_call.hpp"

#include <pthread.h>

#include <map>
#include <thread>

#include "interrupt.hpp"
#include "tsan.hpp"
#include "kestrova/client/errors.hpp"
#include "kestrova/utils/logging.hpp"
#include "kestrova/utils/redact.hpp"

namespace kestrova_protocol::detail {

namespace {

// Responses read ahead of the consumer. Small, so that flow control still holds back a
// client that streams faster than the model consumes.
constexpr std::size_t kReadAhead = 4;

constexpr const char* kCancelledText = "Cancelled";

// One process-wide thread that cancels abandoned calls whose grace period has passed, and
// releases what finished calls held (never on a gRPC callback thread).
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* r = [] {
      auto* reaper = new Reaper;  // leaked: may run while the process exits
      pthread_atfork([] { instance().mu_.lock(); }, [] { instance().mu_.unlock(); },
                     [] { instance().after_fork_in_child(); });
      return reaper;
    }();
    return *r;
  }

  // Starts the thread; called where a failure can reach a caller (never from a reaction).
  void ensure_started() {
    std::lock_guard lk(mu_);
    if (started_) return;
    std::thread([this] {
      pthread_setname_np(pthread_self(), "kp-call-reaper");
      try {
        run();
      } catch (...) {
        // Outermost guard of the thread: run() handles its own errors.
      }
    }).detach();
    started_ = true;
  }

  void schedule(std::chrono::steady_clock::time_point when, std::weak_ptr<BidiCall> call) {
    std::lock_guard lk(mu_);
    // The thread sleeps until the earliest timer: only a new earliest one needs to wake it.
    const bool earliest = timers_.empty() || when < timers_.begin()->first;
    timers_.emplace(when, std::move(call));
    if (earliest) cv_.notify_one();
  }

  void bury(std::shared_ptr<void> a, std::shared_ptr<void> b = nullptr) {
    if (!a && !b) return;
    std::lock_guard lk(mu_);
    const bool was_empty = graveyard_.empty();
    if (a) graveyard_.push_back(std::move(a));
    if (b) graveyard_.push_back(std::move(b));
    if (was_empty) cv_.notify_one();
  }

 private:
  // The child has no reaper thread, and the calls of the parent are not its own: it forgets
  // them (without releasing them) and starts a thread of its own when it needs one.
  void after_fork_in_child() {
    started_ = false;
    timers_.clear();
    for (auto& remains : graveyard_) forgotten_.push_back(std::move(remains));
    graveyard_.clear();
    mu_.unlock();
  }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (!graveyard_.empty()) {
        std::vector<std::shared_ptr<void>> dead;
        dead.swap(graveyard_);
        lk.unlock();
        dead.clear();
        lk.lock();
        continue;
      }
      if (timers_.empty()) {
        cv_.wait(lk);
        continue;
      }
      const auto when = timers_.begin()->first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto call = timers_.begin()->second.lock();
      timers_.erase(timers_.begin());
      if (call) {
        lk.unlock();
        try {
          if (!call->done()) call->cancel();
        } catch (const std::exception& e) {
          kestrova::utils::logger.warning("Cancelling an abandoned call failed: %s", e);
        }
        call.reset();
        lk.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<BidiCall>> timers_;
  std::vector<std::shared_ptr<void>> graveyard_;
  std::vector<std::shared_ptr<void>> forgotten_;  // a fork child's inheritance, never released
};

// The owners' handle: when its last copy goes, the call is abandoned.
struct CallOwner {
  explicit CallOwner(std::shared_ptr<BidiCall> c) : call(std::move(c)) {}
  CallOwner(const CallOwner&) = delete;
  CallOwner& operator=(const CallOwner&) = delete;
  ~CallOwner() { call->abandon(); }
  std::shared_ptr<BidiCall> call;
};

}  // namespace

BidiCall::BidiCall(CallOptions options) : options_(std::move(options)) {}

BidiCall::~BidiCall() = default;

std::shared_ptr<BidiCall> BidiCall::open(kestrova::client::Stub& stub, CallOptions options,
                                         std::vector<SendElement> initial) {
  Reaper::instance().ensure_started();
  std::shared_ptr<BidiCall> call(new BidiCall(std::move(options)));
  for (const auto& [key, value] : call->options_.metadata) call->context_.AddMetadata(key, value);
  if (call->options_.timeout) {
    call->context_.set_deadline(std::chrono::system_clock::now() +
                                std::chrono::duration_cast<std::chrono::system_clock::duration>(*call->options_.timeout));
  }
  call->context_.set_wait_for_ready(call->options_.wait_for_ready);
  // The request metadata goes out with the first message rather than on its own.
  if (!initial.empty()) call->context_.set_initial_metadata_corked(true);
  for (auto& e : initial) {
    if (call->send_closed_) break;
    if (std::holds_alternative<utils::EndOfQueue>(e)) call->send_closed_ = true;
    call->pending_.push_back(std::move(e));
  }
  call->weak_self_ = call;
  // The owners' handle is made before anything starts, so nothing after the start can fail.
  auto owner = std::make_shared<CallOwner>(call);
  // Throws ChannelClosedError before anything was started.
  try {
    call->channel_keepalive_ = stub.ProcessRunnerItems(&call->context_, call.get());
  } catch (...) {
    // Never started: there is nothing to abandon.
    call->abandoned_ = true;
    call->hold_ = false;
    throw;
  }
  call->self_ = call;
  call->AddHold();
  call->read_in_flight_ = true;
  tsan_release(call.get());
  call->StartRead(&call->read_buf_);
  call->StartCall();
  call->pump_writes();
  return std::shared_ptr<BidiCall>(owner, call.get());
}

bool BidiCall::begin_start_locked() {
  if (!hold_) return false;
  ++starting_;
  return true;
}

void BidiCall::end_start() {
  std::unique_lock lk(mu_);
  --starting_;
  release_if_finished(lk);
}

void BidiCall::release_if_finished(std::unique_lock<std::mutex>& lk) {
  // Nothing more to send.
  const bool sending_over = writes_done_finished_ || writes_failed_ || reads_ended_ || cancelled_;
  // No consumer will ask for a read that only a start from outside a reaction could begin:
  // the responses ended, or nobody reads them any more (reads then chain inside reactions).
  const bool reading_over = reads_ended_ || cancelled_ || abandoned_;
  if (!hold_ || starting_ > 0 || write_in_flight_ || !sending_over || !reading_over) return;
  hold_ = false;
  pending_.clear();
  lk.unlock();
  tsan_release(this);
  RemoveHold();
  lk.lock();
}

void BidiCall::put(SendElement element) {
  {
    std::lock_guard lk(mu_);
    if (send_closed_ || !hold_) return;
    if (std::holds_alternative<utils::EndOfQueue>(element)) send_closed_ = true;
    pending_.push_back(std::move(element));
  }
  pump_writes();
}

void BidiCall::pump_writes() {
  std::unique_lock lk(mu_);
  if (write_in_flight_ || writes_done_started_ || writes_failed_ || pending_.empty()) return;
  if (!begin_start_locked()) return;
  SendElement e = std::move(pending_.front());
  pending_.pop_front();
  const bool log = options_.log_sends;
  const bool end = std::holds_alternative<utils::EndOfQueue>(e);
  write_in_flight_ = true;
  if (end) {
    writes_done_started_ = true;
    pending_.clear();
  } else {
    write_buf_ = std::move(std::get<Request>(e));
  }
  lk.unlock();
  if (log) {
    kestrova::utils::logger.debug("send_iterator got item: %s",
                                  end ? std::string("END_OF_QUEUE") : kestrova::utils::redacted_text(write_buf_));
    if (end) kestrova::utils::logger.debug("send_iterator got END_OF_QUEUE, breaking...");
  }
  tsan_release(this);
  if (end)
    StartWritesDone();
  else
    StartWrite(&write_buf_);
  end_start();
}

void BidiCall::OnWriteDone(bool ok) {
  tsan_acquire(this);
  {
    std::unique_lock lk(mu_);
    write_in_flight_ = false;
    if (!ok) {
      writes_failed_ = true;
      pending_.clear();
    }
    release_if_finished(lk);
  }
  if (ok) pump_writes();
}

void BidiCall::OnWritesDoneDone(bool ok) {
  tsan_acquire(this);
  std::unique_lock lk(mu_);
  write_in_flight_ = false;
  if (ok)
    writes_done_finished_ = true;
  else
    writes_failed_ = true;
  release_if_finished(lk);
}

void BidiCall::OnReadInitialMetadataDone(bool ok) {
  tsan_acquire(this);
  std::lock_guard lk(mu_);
  metadata_ready_ = true;
  if (ok) {
    heard_from_server_ = true;
    for (const auto& [key, value] : context_.GetServerInitialMetadata())
      metadata_.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  cv_.notify_all();
}

void BidiCall::OnReadDone(bool ok) {
  tsan_acquire(this);
  bool chain = false;
  {
    std::unique_lock lk(mu_);
    if (ok) {
      heard_from_server_ = true;
      // A cancelled call keeps nothing; an abandoned one reads on, discarding, so that the
      // server can end it.
      if (!cancelled_ && !abandoned_) responses_.push_back(std::move(read_buf_));
      read_buf_.Clear();
      chain = !cancelled_ && (abandoned_ || responses_.size() < kReadAhead);
    } else {
      reads_ended_ = true;
    }
    read_in_flight_ = chain;
    cv_.notify_all();
    if (!chain) release_if_finished(lk);
  }
  // Chaining from inside the reaction is always allowed: the call cannot be done yet.
  if (chain) {
    tsan_release(this);
    StartRead(&read_buf_);
  }
}

void BidiCall::OnDone(const grpc::Status& status) {
  tsan_acquire(this);
  std::shared_ptr<void> keepalive;
  std::shared_ptr<BidiCall> self;
  {
    std::lock_guard lk(mu_);
    done_ = true;
    status_ = status;
    keepalive = std::move(channel_keepalive_);
    self = std::move(self_);
    cv_.notify_all();
  }
  // The channel may be the last reference: release it off the callback thread.
  Reaper::instance().bury(std::move(keepalive), std::move(self));
}

void BidiCall::maybe_start_read(std::unique_lock<std::mutex>& lk) {
  if (read_in_flight_ || reads_ended_ || cancelled_ || responses_.size() >= kReadAhead) return;
  if (!begin_start_locked()) return;
  read_in_flight_ = true;
  lk.unlock();
  tsan_release(this);
  StartRead(&read_buf_);
  end_start();
  lk.lock();
}

BidiCall::ReadResult BidiCall::next_response(std::optional<Seconds> timeout) {
  std::unique_lock lk(mu_);
  auto ready = [&] { return !responses_.empty() || done_ || cancelled_; };
  if (timeout) {
    if (!interruptible_wait_until(cv_, lk, deadline_after(*timeout), ready)) return {ReadKind::timeout, {}};
  } else {
    interruptible_wait(cv_, lk, ready);
  }
  if (cancelled_) {
    if (done_ && status_.error_code() == grpc::StatusCode::CANCELLED) throw kestrova::client::RpcError(status_);
    throw kestrova::client::RpcError(grpc::StatusCode::CANCELLED, kCancelledText);
  }
  if (!responses_.empty()) {
    ReadResult result{ReadKind::response, std::move(responses_.front())};
    responses_.pop_front();
    maybe_start_read(lk);
    return result;
  }
  if (status_.ok()) return {ReadKind::end, {}};
  throw kestrova::client::RpcError(status_.error_code(), status_.error_message());
}

std::optional<Metadata> BidiCall::initial_metadata(Seconds timeout) {
  std::unique_lock lk(mu_);
  if (!interruptible_wait_until(cv_, lk, deadline_after(timeout), [&] { return metadata_ready_ || done_; }))
    return std::nullopt;
  return metadata_;
}

void BidiCall::cancel() {
  {
    std::unique_lock lk(mu_);
    if (done_ || cancelled_) return;
    cancelled_ = true;
    responses_.clear();
    cv_.notify_all();
    release_if_finished(lk);
  }
  tsan_release(this);
  context_.TryCancel();
}

bool BidiCall::done() const {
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

void BidiCall::abandon() {
  put(utils::END_OF_QUEUE);
  {
    std::unique_lock lk(mu_);
    if (abandoned_) return;
    abandoned_ = true;
    responses_.clear();
    if (done_) return;
    // Read on (and discard) so that a server that ends the call is not held back.
    maybe_start_read(lk);
    release_if_finished(lk);
    if (done_ || cancelled_) return;
  }
  Reaper::instance().schedule(deadline_after(options_.abandon_grace), weak_self_);
}

}  // namespace kestrova_protocol::detail

/*
 * A gRPC callback server for tests that serves ProcessRunnerItems and PostAnnotations on
 * 127.0.0.1. Each ProcessRunnerItems call gets a CallReactor that reads the first request and
 * routes the call as work or control by its runner id. It then starts the next queued or default
 * Script on a thread of its own, handing it a ServerCall through which the script reads requests,
 * writes responses and finishes. gRPC reactions and scripts share one CallState per call and one
 * ServerState, all guarded by ServerState::mu: reactions update flags and notify condition
 * variables, and scripts wait on them. shutdown() wakes every wait, joins the script threads,
 * waits briefly for finishing calls and then stops gRPC.
 */
#include "test_api_server.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>

#include "kestrova_grpc/service.grpc.pb.h"

namespace kestrova::testing {
namespace detail {
namespace {

// gRPC, built without ThreadSanitizer, starts an operation on one thread and runs its reaction
// on another: a reactor releases itself before each operation and acquires itself in each
// reaction, so that ThreadSanitizer sees the hand-off.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
// Marks for ThreadSanitizer that this thread's earlier writes are visible to whichever thread
// later calls handoff_acquire with the same address; the reactor's address serves as that address.
void handoff_release(void* p) { __tsan_release(p); }
void handoff_acquire(void* p) { __tsan_acquire(p); }
#else
// Without ThreadSanitizer both hand-off calls do nothing.
void handoff_release(void*) {}
void handoff_acquire(void*) {}
#endif

using Clock = std::chrono::steady_clock;
using Request = kestrova_grpc::PostRunnerItemOutputsRequest;
using Response = kestrova_grpc::MultiRunnerItemResponse;

// gRPC reports a client's cancellation to the pending read and to OnCancel separately, in
// either order. A cancellation that follows the end of the reads this closely caused it;
// an end of the reads that no cancellation follows this soon is a half-close.
constexpr auto kHalfCloseGrace = std::chrono::milliseconds(100);

// Keys that gRPC and HTTP/2 set themselves, such as ":path" or "grpc-timeout". They are left out
// of recorded metadata and refused as keys a script sends.
bool is_transport_key(std::string_view key) {
  return key.starts_with(':') || key.starts_with("grpc-") || key == "user-agent" || key == "te" ||
         key == "content-type";
}

// Copies each non-transport pair into owned strings, in the multimap's order. grpc::string_ref
// does not own its bytes, so the copy is what stays readable after the call.
Metadata to_metadata(const std::multimap<grpc::string_ref, grpc::string_ref>& pairs) {
  Metadata out;
  for (const auto& [key, value] : pairs) {
    std::string_view k(key.data(), key.size());
    if (!is_transport_key(k)) out.emplace_back(std::string(k), std::string(value.data(), value.size()));
  }
  return out;
}

void check_metadata_key(const std::string& key) {
  // Only non-empty keys of lowercase letters, digits, '-', '_' and '.' pass. For example "x-trace"
  // passes, while "X-Trace" and "grpc-foo" throw before anything is sent.
  const bool valid = !key.empty() && std::all_of(key.begin(), key.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.';
  });
  if (!valid || is_transport_key(key)) throw std::invalid_argument("invalid initial metadata key: \"" + key + "\"");
}

// The server whose script runs on this thread, if any.
thread_local const void* current_script_server = nullptr;

// Linux thread names hold at most 15 characters, so longer names are cut; "tsrv-work-99999" is
// exactly 15.
void set_thread_name(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace

// Shared through shared_ptr by the reactor, the script thread and the server's call lists. It
// therefore outlives the reactor, which deletes itself in OnDone, and can still be recorded
// afterwards.
struct CallState {
  // Set before the script starts, then left alone.
  grpc::CallbackServerContext* ctx = nullptr;  // valid until done
  // Both pointers are nulled in OnDone. Every use of them with mu released is counted in
  // api_users, which finish() waits on.
  CallReactor* reactor = nullptr;              // valid until done
  Metadata metadata;
  std::optional<std::chrono::system_clock::time_point> deadline;
  Request first;
  bool control = false;

  // Guarded by ServerState::mu.
  bool routed = false;
  std::vector<Request> requests;
  // Starts at 1 because requests[0] is the first request, kept by route() and returned by
  // first_request(); next_request() hands out from index 1.
  std::size_t taken = 1;
  bool read_ended = false;  // the client ended the reads: half-close or cancellation
  // When the read end was seen, measured against cancel_time to tell a half-close from a
  // cancellation.
  Clock::time_point read_end_time;
  bool cancelled = false;  // OnCancel ran
  bool cancelled_by_client = false;
  Clock::time_point cancel_time;
  // Set before the server's own TryCancel, so OnCancel does not count that cancellation as the
  // client's.
  bool server_cancel = false;  // the server cancelled the call itself (shutdown)
  // Once set, no new read, write or metadata operation starts, and later finish() calls return at
  // once.
  bool finishing = false;      // Finish is called or about to be
  std::optional<grpc::Status> final_status;
  bool done = false;
  int api_users = 0;  // threads inside a call of the reactor or the context
  bool metadata_sent = false;
  // StartSendInitialMetadata was issued and OnSendInitialMetadataDone has not yet run.
  bool metadata_pending = false;
  bool write_started = false;
  bool write_pending = false;
  // The ok of the last OnWriteDone, returned by write().
  bool write_ok = false;
  bool reads_held = false;
  // Set by OnReadDone instead of starting the next read while reads_held; hold_reads(false) then
  // starts it.
  bool read_parked = false;  // held: the next read waits for the release
  // StartWrite keeps a pointer to the message until OnWriteDone, so it lives here rather than on
  // the script's stack; write() waits for write_pending to clear before reusing it.
  Response write_buffer;
  // Waited on by this call's script only, with ServerState::mu; notified on every change of
  // this call and at shutdown. Server-wide waits use ServerState::cv.
  std::condition_variable cv;

  // Caller holds mu. For example, with reads ended at t: a client cancel at t+30ms means not
  // half-closed, a cancel at t+150ms means half-closed, and with no cancel the answer becomes true
  // at t+100ms, or at once when the call is done or cancelled by the server.
  bool half_closed_at(Clock::time_point now) const {
    if (!read_ended) return false;
    if (cancelled_by_client) return cancel_time - read_end_time >= kHalfCloseGrace;
    return done || server_cancel || now - read_end_time >= kHalfCloseGrace;
  }

  // Caller holds mu. half_closed is judged at the moment of recording, so within the grace period
  // two records can differ.
  RecordedCall record() const {
    RecordedCall r;
    r.metadata = metadata;
    r.deadline = deadline;
    r.control = control;
    r.requests = requests;
    r.half_closed = half_closed_at(Clock::now());
    r.cancelled_by_client = cancelled_by_client;
    r.final_status = final_status;
    r.done = done;
    return r;
  }
};

struct Worker {
  std::thread thread;
  // Set by run_script as its last step, so route() joins only threads that are ending.
  std::shared_ptr<std::atomic<bool>> finished;
};

// Every field is guarded by mu and shared by TestApiServer, Service, all reactors and all script
// threads.
struct ServerState {
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // notified on every change below and in any call
  bool shutting_down = false;
  // Each routed call takes the front script of its kind, or a copy of the default when its queue
  // is empty.
  std::deque<Script> work_scripts;
  std::deque<Script> control_scripts;
  Script default_work = hold_until_cancelled();
  Script default_control = hold_until_cancelled();
  // Every routed call in routing order, refused ones included, kept for the server's whole life.
  std::vector<std::shared_ptr<CallState>> work_calls;
  std::vector<std::shared_ptr<CallState>> control_calls;
  std::vector<kestrova_grpc::PostAnnotationsRequest> annotation_requests;
  std::vector<Metadata> annotation_metadata;
  // Default-constructed, that is OK; set_post_annotations_status changes it for later requests.
  grpc::Status annotation_status;
  std::function<void(const kestrova_grpc::PostAnnotationsRequest&)> annotations_observer;
  std::vector<Worker> workers;
  // Only feeds thread names, as a serial modulo 100000.
  unsigned thread_serial = 0;
};

namespace {

// Ends the call with INTERNAL if the script's thread unwinds before finishing it.
class FinishGuard {
 public:
  explicit FinishGuard(std::function<void(const grpc::Status&)> finish) : finish_(std::move(finish)) {}
  FinishGuard(const FinishGuard&) = delete;
  FinishGuard& operator=(const FinishGuard&) = delete;
  // Runs only when finish() was never reached, e.g. the body threw after the guard was made.
  ~FinishGuard() {
    if (finish_) finish_(grpc::Status(grpc::StatusCode::INTERNAL, "script failed"));
  }
  void finish(const grpc::Status& status) {
    // Disarms before calling, so the destructor cannot finish a second time even if f throws.
    auto f = std::move(finish_);
    finish_ = nullptr;
    f(status);
  }

 private:
  std::function<void(const grpc::Status&)> finish_;
};

}  // namespace

// One per ProcessRunnerItems call. At most one read and one write of it are outstanding at a time;
// it deletes itself in OnDone.
class CallReactor final : public grpc::ServerBidiReactor<Request, Response> {
 public:
  CallReactor(std::shared_ptr<ServerState> server, grpc::CallbackServerContext* ctx)
      : server_(std::move(server)), call_(std::make_shared<CallState>()) {
    // Later reactions and the script read these on other threads, after taking the lock.
    std::lock_guard lock(server_->mu);
    call_->ctx = ctx;
    call_->reactor = this;
    call_->metadata = to_metadata(ctx->client_metadata());
    const auto deadline = ctx->deadline();
    // time_point::max() means the client set no deadline; it is then recorded as nullopt.
    if (deadline != std::chrono::system_clock::time_point::max()) call_->deadline = deadline;
  }

  void start() {
    handoff_release(this);
    // The first read starts from ProcessRunnerItems itself, before gRPC has the reactor back.
    StartRead(&incoming_);
  }

  void OnReadDone(bool ok) override {
    handoff_acquire(this);
    // A failed read means the client's request side ended, by half-close or cancellation.
    if (!ok) {
      reads_ended();
      return;
    }
    bool routed = false;
    {
      std::lock_guard lock(server_->mu);
      routed = call_->routed;
      if (routed) {
        // Later requests go to the call's list and wake a script waiting in next_request().
        call_->requests.push_back(std::move(incoming_));
        call_->cv.notify_all();
      }
    }
    // Called without mu because route() takes mu itself and may call Finish.
    if (!routed) route();
    bool more = false;
    {
      std::lock_guard lock(server_->mu);
      // Each completed read starts the next one, unless the call is finishing or its reads are
      // held; a held read is parked for hold_reads(false).
      more = !call_->finishing;
      if (more && call_->reads_held) {
        call_->read_parked = true;
        more = false;
      }
    }
    if (more) read_on();
  }

  // The next read (with ServerState::mu not held).
  void read_on() {
    // incoming_ is the single read target, reset before reuse.
    incoming_.Clear();
    handoff_release(this);
    StartRead(&incoming_);
  }

  // ok is ignored: only the end of the operation matters, so that write() and
  // send_initial_metadata() can go on.
  void OnSendInitialMetadataDone(bool) override {
    handoff_acquire(this);
    std::lock_guard lock(server_->mu);
    call_->metadata_pending = false;
    call_->cv.notify_all();
    server_->cv.notify_all();
  }

  void OnWriteDone(bool ok) override {
    handoff_acquire(this);
    std::lock_guard lock(server_->mu);
    call_->write_pending = false;
    // A false ok (the call ended) reaches the script as write()'s result.
    call_->write_ok = ok;
    call_->cv.notify_all();
    server_->cv.notify_all();
  }

  // Runs for any cancellation, the server's own TryCancel included; server_cancel set beforehand
  // tells them apart.
  void OnCancel() override {
    handoff_acquire(this);
    std::lock_guard lock(server_->mu);
    call_->cancelled = true;
    call_->cancel_time = Clock::now();
    if (!call_->server_cancel) call_->cancelled_by_client = true;
    call_->cv.notify_all();
    server_->cv.notify_all();
  }

  void OnDone() override {
    handoff_acquire(this);
    {
      std::lock_guard lock(server_->mu);
      // OnDone is the last reaction, so ctx and reactor are cleared under mu before the reactor
      // deletes itself, and nobody uses them afterwards.
      call_->done = true;
      call_->ctx = nullptr;
      call_->reactor = nullptr;
      call_->cv.notify_all();
      server_->cv.notify_all();
    }
    delete this;
  }

 private:
  void reads_ended() {
    bool unrouted = false;
    const grpc::Status status(grpc::StatusCode::INVALID_ARGUMENT, "the call ended before its first request");
    {
      std::lock_guard lock(server_->mu);
      // Only the first read end counts, and only when the server did not cause it by finishing or
      // cancelling.
      if (!call_->finishing && !call_->server_cancel && !call_->read_ended) {
        call_->read_ended = true;
        call_->read_end_time = Clock::now();
      }
      // A call that ended before any request is still recorded but gets no script: it is finished
      // with INVALID_ARGUMENT.
      unrouted = !call_->routed;
      if (unrouted) {
        // Nothing to route by but the request id the control connection uses.
        call_->routed = true;
        for (const auto& [key, value] : call_->metadata) {
          if (key == "x-request-id") {
            // Control connections use request ids starting "runner-control-".
            call_->control = value.starts_with("runner-control-");
            break;
          }
        }
        (call_->control ? server_->control_calls : server_->work_calls).push_back(call_);
        call_->finishing = true;
        call_->final_status = status;
      }
      call_->cv.notify_all();
      server_->cv.notify_all();
    }
    if (unrouted) {
      handoff_release(this);
      Finish(status);
    }
  }

  void route();
  static void run_script(std::shared_ptr<ServerState> server, std::shared_ptr<CallState> call, Script script,
                         std::shared_ptr<std::atomic<bool>> finished, std::string name, std::vector<Worker> reaped);

  std::shared_ptr<ServerState> server_;
  std::shared_ptr<CallState> call_;
  Request incoming_;
};

class Service final : public kestrova_grpc::KestrovaApi::CallbackService {
 public:
  explicit Service(std::shared_ptr<ServerState> state) : state_(std::move(state)) {}

  grpc::ServerBidiReactor<Request, Response>* ProcessRunnerItems(grpc::CallbackServerContext* ctx) override {
    auto* reactor = new CallReactor(state_, ctx);
    reactor->start();
    return reactor;
  }

  grpc::ServerUnaryReactor* PostAnnotations(grpc::CallbackServerContext* ctx,
                                            const kestrova_grpc::PostAnnotationsRequest* request,
                                            kestrova_grpc::MultiAnnotationResponse* response) override {
    grpc::Status status;
    std::function<void(const kestrova_grpc::PostAnnotationsRequest&)> observer;
    {
      std::lock_guard lock(state_->mu);
      state_->annotation_requests.push_back(*request);
      state_->annotation_metadata.push_back(to_metadata(ctx->client_metadata()));
      status = state_->annotation_status;
      observer = state_->annotations_observer;
      state_->cv.notify_all();
    }
    if (observer) observer(*request);
    if (status.ok()) {
      response->mutable_status()->set_code(kestrova_grpc::SUCCESS);
      *response->mutable_annotations() = request->annotations();
    }
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(status);
    return reactor;
  }

 private:
  std::shared_ptr<ServerState> state_;
};

// Runs once, on the first request. Shutting down refuses the call with UNAVAILABLE, and a failed
// thread start refuses it with RESOURCE_EXHAUSTED; a refused call is finished directly from this
// gRPC thread.
void CallReactor::route() {
  grpc::Status refusal(grpc::StatusCode::UNAVAILABLE, "the server is shutting down");
  bool started = false;
  {
    std::lock_guard lock(server_->mu);
    call_->routed = true;
    call_->first = incoming_;
    call_->requests.push_back(incoming_);
    // The runner id of the first request alone decides the kind: "control-..." is a control call.
    call_->control = incoming_.runner_id().starts_with("control-");
    (call_->control ? server_->control_calls : server_->work_calls).push_back(call_);
    if (!server_->shutting_down) {
      auto& queue = call_->control ? server_->control_scripts : server_->work_scripts;
      Script script = call_->control ? server_->default_control : server_->default_work;
      if (!queue.empty()) {
        script = std::move(queue.front());
        queue.pop_front();
      }
      // Threads of ended calls are joined by the next script thread, off gRPC's threads.
      std::vector<Worker> reaped;
      // Stable partition: running workers stay first and finished ones move behind split, to be
      // joined by the new script thread rather than on this gRPC thread.
      auto split = std::stable_partition(server_->workers.begin(), server_->workers.end(),
                                         [](const Worker& w) { return !w.finished->load(); });
      std::move(split, server_->workers.end(), std::back_inserter(reaped));
      server_->workers.erase(split, server_->workers.end());
      auto finished = std::make_shared<std::atomic<bool>>(false);
      // E.g. serial 100123 gives "tsrv-work-123", which fits the 15-character limit.
      const std::string name =
          std::string(call_->control ? "tsrv-ctl-" : "tsrv-work-") + std::to_string(server_->thread_serial++ % 100000);
      try {
        std::thread thread(&CallReactor::run_script, server_, call_, std::move(script), finished, name,
                           std::move(reaped));
        server_->workers.push_back(Worker{std::move(thread), std::move(finished)});
        started = true;
      } catch (const std::system_error& e) {
        refusal = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, std::string("no script thread: ") + e.what());
        // The reaped threads go back to workers, so a later route() or shutdown() joins them.
        std::move(reaped.begin(), reaped.end(), std::back_inserter(server_->workers));
      }
    }
    if (!started) {
      call_->finishing = true;
      call_->final_status = refusal;
    }
    call_->cv.notify_all();
    server_->cv.notify_all();
  }
  if (!started) {
    handoff_release(this);
    Finish(refusal);
  }
}

// sc and guard are made before anything else, so a failure in the setup still finishes the call.
// The thread marks itself as serving this server, so shutdown() from a script throws.
void CallReactor::run_script(std::shared_ptr<ServerState> server, std::shared_ptr<CallState> call, Script script,
                             std::shared_ptr<std::atomic<bool>> finished, std::string name,
                             std::vector<Worker> reaped) {
  try {
    ServerCall sc(server, call);
    FinishGuard guard([&sc](const grpc::Status& status) { sc.finish(status); });
    current_script_server = server.get();
    set_thread_name(name);
    // Joins threads of ended calls; they finish quickly, having stored finished as their last
    // step.
    for (auto& worker : reaped) worker.thread.join();
    reaped.clear();
    grpc::Status status;
    try {
      status = script(sc);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "test API server: script failed: %s\n", e.what());
      // A script's exception ends the call with INTERNAL carrying its message, and is logged to
      // stderr.
      status = grpc::Status(grpc::StatusCode::INTERNAL, std::string("script failed: ") + e.what());
    }
    guard.finish(status);
  } catch (...) {
    std::fputs("test API server: a script thread failed\n", stderr);
  }
  // Stored even after a failure, so route() can reap this thread.
  finished->store(true);
}

}  // namespace detail

// ---- ServerCall

ServerCall::ServerCall(std::shared_ptr<detail::ServerState> server, std::shared_ptr<detail::CallState> call)
    : server_(std::move(server)), call_(std::move(call)) {}

// Set before the script started and never changed, so read without mu.
const Metadata& ServerCall::client_metadata() const { return call_->metadata; }

// The first pair in recorded order wins; later duplicates of the key are not seen.
std::optional<std::string> ServerCall::metadata_value(std::string_view key) const {
  for (const auto& [k, v] : call_->metadata) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> ServerCall::deadline() const { return call_->deadline; }

const kestrova_grpc::PostRunnerItemOutputsRequest& ServerCall::first_request() const { return call_->first; }

bool ServerCall::is_control() const { return call_->control; }

// Hands out requests in arrival order. nullopt comes on timeout, or when none is left after the
// reads ended, a cancellation or shutdown; requests that arrived before the end are still handed
// out first.
std::optional<kestrova_grpc::PostRunnerItemOutputsRequest> ServerCall::next_request(std::chrono::milliseconds timeout) {
  std::unique_lock lock(server_->mu);
  auto& c = *call_;
  c.cv.wait_for(lock, timeout, [&] {
    return c.taken < c.requests.size() || c.read_ended || c.cancelled || server_->shutting_down;
  });
  if (c.taken < c.requests.size()) return c.requests[c.taken++];
  return std::nullopt;
}

std::vector<kestrova_grpc::PostRunnerItemOutputsRequest> ServerCall::requests() const {
  std::lock_guard lock(server_->mu);
  // A copy that includes the first request.
  return call_->requests;
}

// Returns false on timeout, shutdown or a cancellation not counted as a half-close. With reads
// ended, it wakes by read_end_time + 100ms to decide even when nothing notifies.
bool ServerCall::wait_for_half_close(std::chrono::milliseconds timeout) {
  const auto deadline = detail::Clock::now() + timeout;
  std::unique_lock lock(server_->mu);
  auto& c = *call_;
  for (;;) {
    const auto now = detail::Clock::now();
    if (c.half_closed_at(now)) return true;
    if (c.cancelled || server_->shutting_down || now >= deadline) return false;
    auto wake = deadline;
    if (c.read_ended) wake = std::min(wake, c.read_end_time + detail::kHalfCloseGrace);
    c.cv.wait_until(lock, wake);
  }
}

// Only the client's cancellation counts, not one the server made at shutdown; false on timeout or
// shutdown.
bool ServerCall::wait_for_cancel(std::chrono::milliseconds timeout) {
  std::unique_lock lock(server_->mu);
  auto& c = *call_;
  c.cv.wait_for(lock, timeout, [&] { return c.cancelled_by_client || server_->shutting_down; });
  return c.cancelled_by_client;
}

// True when the client half-closed or cancelled; false on timeout or shutdown.
bool ServerCall::wait_for_request_end(std::chrono::milliseconds timeout) {
  std::unique_lock lock(server_->mu);
  auto& c = *call_;
  c.cv.wait_for(lock, timeout, [&] { return c.read_ended || c.cancelled_by_client || server_->shutting_down; });
  return c.read_ended || c.cancelled_by_client;
}

bool ServerCall::half_closed() const {
  std::lock_guard lock(server_->mu);
  return call_->half_closed_at(detail::Clock::now());
}

bool ServerCall::cancelled() const {
  std::lock_guard lock(server_->mu);
  return call_->cancelled_by_client;
}

bool ServerCall::shutting_down() const {
  std::lock_guard lock(server_->mu);
  return server_->shutting_down;
}

namespace {

// With the lock held and an operation of the call pending while the server shuts down:
// cancels the call so that the operation completes.
void cancel_for_shutdown(detail::ServerState& server, detail::CallState& call, std::unique_lock<std::mutex>& lock) {
  // Does nothing if the call is already cancelled, cancelled by the server or being finished.
  // api_users covers the unlocked TryCancel, so finish() cannot call Finish meanwhile and ctx
  // stays set.
  if (call.cancelled || call.server_cancel || call.finishing) return;
  call.server_cancel = true;
  ++call.api_users;
  auto* ctx = call.ctx;
  lock.unlock();
  detail::handoff_release(call.reactor);
  ctx->TryCancel();
  lock.lock();
  --call.api_users;
  call.cv.notify_all();
  server.cv.notify_all();
}

}  // namespace

void ServerCall::send_initial_metadata(const Metadata& pairs) {
  // Keys are checked first, so an invalid key throws before any state changes.
  for (const auto& pair : pairs) detail::check_metadata_key(pair.first);
  std::unique_lock lock(server_->mu);
  auto& c = *call_;
  if (c.metadata_sent || c.write_started) {
    throw std::logic_error("initial metadata can be sent only once, before the first write");
  }
  // Marked sent even on the early return below, so a second call still throws after the call
  // ended.
  c.metadata_sent = true;
  if (c.finishing || c.cancelled || server_->shutting_down) return;
  c.metadata_pending = true;
  ++c.api_users;
  auto* ctx = c.ctx;
  auto* reactor = c.reactor;
  lock.unlock();
  // gRPC is called with mu released and api_users raised: reactions that take mu are not blocked,
  // while finish() waits for this to end.
  for (const auto& [key, value] : pairs) ctx->AddInitialMetadata(key, value);
  detail::handoff_release(reactor);
  reactor->StartSendInitialMetadata();
  lock.lock();
  --c.api_users;
  c.cv.notify_all();
  server_->cv.notify_all();
  // Blocks until OnSendInitialMetadataDone. At shutdown the call is cancelled so that the pending
  // operation completes.
  c.cv.wait(lock, [&] { return !c.metadata_pending || server_->shutting_down; });
  if (c.metadata_pending) {
    cancel_for_shutdown(*server_, c, lock);
    c.cv.wait(lock, [&] { return !c.metadata_pending; });
  }
}

bool ServerCall::write(const kestrova_grpc::MultiRunnerItemResponse& response) {
  std::unique_lock lock(server_->mu);
  auto& c = *call_;
  // Waits for the previous write and any metadata send to complete, so only one write is
  // outstanding at a time.
  c.cv.wait(lock,
                   [&] { return (!c.write_pending && !c.metadata_pending) || c.finishing || server_->shutting_down; });
  // Nothing is written once the call is finishing, cancelled or the server shuts down; false tells
  // the script.
  if (c.finishing || c.cancelled || server_->shutting_down) return false;
  c.write_buffer = response;
  c.write_pending = true;
  c.write_started = true;
  ++c.api_users;
  auto* reactor = c.reactor;
  lock.unlock();
  detail::handoff_release(reactor);
  reactor->StartWrite(&c.write_buffer);
  lock.lock();
  --c.api_users;
  c.cv.notify_all();
  server_->cv.notify_all();
  // Waits for OnWriteDone; at shutdown the call is cancelled so that the write completes, with ok
  // false.
  c.cv.wait(lock, [&] { return !c.write_pending || server_->shutting_down; });
  if (c.write_pending) {
    cancel_for_shutdown(*server_, c, lock);
    c.cv.wait(lock, [&] { return !c.write_pending; });
  }
  return c.write_ok;
}

// Holding makes the next completed read park instead of starting another; a read already in flight
// still completes and is recorded. Releasing starts a parked read unless the call is finishing.
void ServerCall::hold_reads(bool held) {
  std::unique_lock lock(server_->mu);
  auto& c = *call_;
  c.reads_held = held;
  if (held || !c.read_parked || c.finishing) return;
  c.read_parked = false;
  ++c.api_users;
  auto* reactor = c.reactor;
  lock.unlock();
  reactor->read_on();
  lock.lock();
  --c.api_users;
  c.cv.notify_all();
  server_->cv.notify_all();
}

// Sleeps for d but returns at once when the server shuts down.
void ServerCall::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(server_->mu);
  call_->cv.wait_for(lock, d, [&] { return server_->shutting_down; });
}

// The first call wins. It waits until no thread is inside a gRPC call on this reactor, then calls
// Finish with mu released.
void ServerCall::finish(const grpc::Status& status) {
  std::unique_lock lock(server_->mu);
  auto& c = *call_;
  if (c.finishing) return;
  c.finishing = true;
  c.final_status = status;
  c.cv.notify_all();
  server_->cv.notify_all();
  c.cv.wait(lock, [&] { return c.api_users == 0; });
  // At shutdown a call whose client still has its request side open is cancelled; one the
  // client has half-closed gets the script's status.
  const bool cancel = server_->shutting_down && !c.cancelled && !c.server_cancel && !c.read_ended;
  if (cancel) c.server_cancel = true;
  auto* ctx = c.ctx;
  auto* reactor = c.reactor;
  lock.unlock();
  detail::handoff_release(reactor);
  if (cancel) ctx->TryCancel();
  reactor->Finish(status);
}

// ---- TestApiServer

TestApiServer::TestApiServer(int port, bool small_windows) : state_(std::make_shared<detail::ServerState>()) {
  // Port 0 lets gRPC pick one; port_ receives the port actually bound.
  if (port < 0 || port > 65535) throw std::invalid_argument("invalid port " + std::to_string(port));
  service_ = std::make_unique<detail::Service>(state_);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(service_.get());
  // Without port reuse, binding a port already taken fails, leaving port_ at 0.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Clients may ping as often as they like.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // No BDP probe keeps HTTP/2 flow-control windows from growing, so large writes stall sooner.
  if (small_windows) builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // -1 removes the message size limits in both directions.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  server_ = builder.BuildAndStart();
  // A failed bind shows as a null server or a port_ of 0.
  if (!server_ || port_ == 0) {
    throw std::runtime_error("test API server cannot listen on 127.0.0.1:" + std::to_string(port));
  }
}

// A later explicit shutdown() returns at once through stopped_.
TestApiServer::~TestApiServer() { shutdown(); }

int TestApiServer::port() const { return port_; }

std::string TestApiServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

// Each queued script serves one later work call, in FIFO order; calls already routed keep theirs.
void TestApiServer::push_work_script(Script script) {
  std::lock_guard lock(state_->mu);
  state_->work_scripts.push_back(std::move(script));
}

// Copied for every work call that finds the queue empty.
void TestApiServer::set_default_work_script(Script script) {
  std::lock_guard lock(state_->mu);
  state_->default_work = std::move(script);
}

void TestApiServer::push_control_script(Script script) {
  std::lock_guard lock(state_->mu);
  state_->control_scripts.push_back(std::move(script));
}

void TestApiServer::set_default_control_script(Script script) {
  std::lock_guard lock(state_->mu);
  state_->default_control = std::move(script);
}

std::size_t TestApiServer::work_call_count() const {
  std::lock_guard lock(state_->mu);
  return state_->work_calls.size();
}

std::size_t TestApiServer::control_call_count() const {
  std::lock_guard lock(state_->mu);
  return state_->control_calls.size();
}

// Counts routed calls, refused ones included; server cv is notified when calls are added.
bool TestApiServer::wait_for_work_calls(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->work_calls.size() >= n; });
}

bool TestApiServer::wait_for_control_calls(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->control_calls.size() >= n; });
}

namespace {

// Caller holds mu, which record() relies on.
std::vector<RecordedCall> records(const std::vector<std::shared_ptr<detail::CallState>>& calls) {
  std::vector<RecordedCall> out;
  out.reserve(calls.size());
  for (const auto& call : calls) out.push_back(call->record());
  return out;
}

}  // namespace

std::vector<RecordedCall> TestApiServer::work_calls() const {
  std::lock_guard lock(state_->mu);
  return records(state_->work_calls);
}

std::vector<RecordedCall> TestApiServer::control_calls() const {
  std::lock_guard lock(state_->mu);
  return records(state_->control_calls);
}

// done means OnDone ran, i.e. gRPC ended the call.
bool TestApiServer::wait_for_finished_work_calls(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(state_->work_calls.begin(), state_->work_calls.end(),
                                                  [](const auto& call) { return call->done; })) >= n;
  });
}

// Applies to later PostAnnotations calls; with a non-OK status the response stays empty.
void TestApiServer::set_post_annotations_status(grpc::Status status) {
  std::lock_guard lock(state_->mu);
  state_->annotation_status = std::move(status);
}

// Called on a gRPC thread with mu released, before the answer is sent.
void TestApiServer::set_annotations_observer(
    std::function<void(const kestrova_grpc::PostAnnotationsRequest&)> observer) {
  std::lock_guard lock(state_->mu);
  state_->annotations_observer = std::move(observer);
}

std::vector<kestrova_grpc::PostAnnotationsRequest> TestApiServer::annotation_requests() const {
  std::lock_guard lock(state_->mu);
  return state_->annotation_requests;
}

std::vector<Metadata> TestApiServer::annotation_metadata() const {
  std::lock_guard lock(state_->mu);
  return state_->annotation_metadata;
}

bool TestApiServer::wait_for_annotation_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->annotation_requests.size() >= n; });
}

// shutdown_mu_ serializes callers and stopped_ makes it run once. The workers are moved out so
// they can be joined without mu; route() starts no new thread once shutting_down is set.
void TestApiServer::shutdown() {
  if (detail::current_script_server == state_.get()) {
    // It would wait for the very script that called it.
    throw std::logic_error("TestApiServer::shutdown() called from one of its own scripts");
  }
  std::lock_guard guard(shutdown_mu_);
  if (stopped_) return;
  stopped_ = true;
  std::vector<detail::Worker> workers;
  {
    std::lock_guard lock(state_->mu);
    state_->shutting_down = true;
    workers = std::move(state_->workers);
    state_->workers.clear();
    state_->cv.notify_all();
    for (const auto* calls : {&state_->work_calls, &state_->control_calls})
      for (const auto& call : *calls) call->cv.notify_all();
  }
  // Each script returns at its next wait; its thread cancels the call and finishes it.
  for (auto& worker : workers) worker.thread.join();
  {
    // A finished call is done once its status went out.
    std::unique_lock lock(state_->mu);
    // Bounded to one second so a call whose OnDone never comes does not stop shutdown.
    state_->cv.wait_for(lock, std::chrono::seconds(1), [&] {
      const auto pending = [](const auto& call) { return call->finishing && !call->done; };
      return std::none_of(state_->work_calls.begin(), state_->work_calls.end(), pending) &&
             std::none_of(state_->control_calls.begin(), state_->control_calls.end(), pending);
    });
  }
  // Cancels what is left (calls that never sent a request) and drops the connections, which
  // gRPC would otherwise wait for until the clients close them.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
}

// ---- scripts and messages

Script hold_until_cancelled() {
  // Waits in hour-long steps until the client cancels or the server shuts down, then returns
  // CANCELLED; at shutdown finish() cancels the call unless the client already half-closed.
  return [](ServerCall& call) {
    while (!call.wait_for_cancel(std::chrono::hours(1)) && !call.shutting_down()) {
    }
    return grpc::Status(grpc::StatusCode::CANCELLED, "held until cancelled");
  };
}

Script end_idle_call_after(std::chrono::milliseconds long_poll) {
  // A long poll: OK with nothing written after long_poll, CANCELLED if the client cancels first.
  return [long_poll](ServerCall& call) {
    if (call.wait_for_cancel(long_poll)) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled by the client");
    return grpc::Status::OK;
  };
}

Script serve_items(std::vector<kestrova_grpc::MultiRunnerItemResponse> responses, Metadata initial,
                   std::chrono::milliseconds wait_for_outputs) {
  // Initial metadata always goes first, even an empty list. The status is OK whether or not the
  // client ended its requests within wait_for_outputs.
  return [responses = std::move(responses), initial = std::move(initial), wait_for_outputs](ServerCall& call) {
    call.send_initial_metadata(initial);
    for (const auto& response : responses) {
      if (!call.write(response)) return grpc::Status(grpc::StatusCode::CANCELLED, "the call ended early");
    }
    call.wait_for_request_end(wait_for_outputs);
    return grpc::Status::OK;
  };
}

// n_inputs 2 gives inputs with raw texts "input-0" and "input-1"; zero or a negative count gives
// none.
kestrova_grpc::RunnerItem make_item(std::string id, kestrova_grpc::RunnerMethodType type, int n_inputs) {
  kestrova_grpc::RunnerItem item;
  item.set_id(std::move(id));
  item.mutable_processing_info()->set_runner_method_type(type);
  auto* request = item.mutable_post_model_outputs_request();
  for (int i = 0; i < n_inputs; ++i) {
    request->add_inputs()->mutable_data()->mutable_text()->set_raw("input-" + std::to_string(i));
  }
  return item;
}

kestrova_grpc::MultiRunnerItemResponse work_response(kestrova_grpc::RunnerItem item, kestrova_grpc::StatusCode code) {
  kestrova_grpc::MultiRunnerItemResponse response;
  // code is the response's own status, separate from the item's processing status.
  response.mutable_status()->set_code(code);
  *response.add_runner_items() = std::move(item);
  return response;
}

kestrova_grpc::MultiRunnerItemResponse status_response(kestrova_grpc::StatusCode code) {
  kestrova_grpc::MultiRunnerItemResponse response;
  response.mutable_status()->set_code(code);
  return response;
}

// The response succeeds while its one item carries RUNNER_ITEM_CANCELLED and only its id.
kestrova_grpc::MultiRunnerItemResponse cancelled_item_response(std::string id) {
  kestrova_grpc::RunnerItem item;
  item.set_id(std::move(id));
  item.mutable_processing_info()->mutable_status()->set_code(kestrova_grpc::RUNNER_ITEM_CANCELLED);
  return work_response(std::move(item), kestrova_grpc::SUCCESS);
}

}  // namespace kestrova::testing

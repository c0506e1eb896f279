// The completion queue that a thread's calls run on, and who drives it.
//
// Every thread that opens calls has a queue of its own (made with its first call; a second,
// quiet one for calls that ask for it); its calls run on it, on gRPC's asynchronous API. A queue is driven by one thread at a time, its
// leader: the thread that waits for an event of one of its calls polls the queue itself
// (AsyncNext with the wait's deadline) and handles every event that comes, for whichever call
// of the queue. So the thread that waits for an event is the thread that uses it; no gRPC
// thread runs any of our code.
//
// Only the leader starts operations and handles their completions; leadership passes through
// the queue's lock, so a call's operation buffers are never touched by two threads at once
// without a lock between them. A thread that wants an operation started while another thread
// leads hands it to the leader (a kick) and wakes it with an alarm. A thread that waits while
// another leads follows: it sleeps on the queue's condition variable, and the leader wakes it
// after each event.
//
// Nothing is left undriven: a queue that still has work nobody waits for and that no thread
// has led for a little while is driven by the process's call reaper: a write in flight until
// it is done (a moment after the thread that started it went back to other work), the rest
// (abandoned calls that have not ended, calls held back) by a look every little while. The
// reaper leads one queue at a time, and gives way at once to a thread that comes to wait on
// it. The leader of a queue cancels its abandoned calls once their grace period has passed.
#pragma once

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace kestrova_protocol::detail {

class BidiCall;

// The tag of one operation: the call it belongs to and which of its operations it is. The
// queue's own wake-up has no call.
struct CallTag {
  BidiCall* call;
  int op;
};

class CallQueue : public std::enable_shared_from_this<CallQueue> {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // The calling thread's queue (a quiet one or not), made at its first use. A fork child
  // never uses (nor releases) a queue of its parent: it makes its own.
  static std::shared_ptr<CallQueue> home(bool quiet);

  // The leader of a quiet queue does not wait in it while the threads that poll for their own
  // calls are busy: it looks at the queue every little while instead. A thread that waits in a
  // queue takes turns with the others at polling the process's I/O, so a thread that waits
  // long and hears rarely (the control connection) would otherwise see every event of the
  // busy threads pass through it. While they are quiet it waits in its queue, and their next
  // event wakes it.
  explicit CallQueue(bool quiet);
  // Runs once no call of the queue is left: shuts the queue down and drains it.
  ~CallQueue();
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  grpc::CompletionQueue& completion_queue() { return cq_; }

  // Drives the queue until `ready()` is true or `deadline` passes (TimePoint::max(): no
  // limit); returns `ready()`. On the interrupt target thread an interrupt pending before or
  // arriving during the wait ends it with KeyboardInterrupt. `ready` is tested with the
  // queue's lock held or by the leader, never concurrently with itself on one wait.
  bool wait_until(const std::function<bool()>& ready, TimePoint deadline);

  // Starts what the call has to start: at once when no other thread leads the queue (taking
  // in, without waiting, what has completed when a write is in flight), else by the leader,
  // woken for it. Never blocks.
  void kick(std::shared_ptr<BidiCall> call);

  // Takes in, without waiting, what has completed, when no other thread leads the queue.
  void progress();

  // Whether a new call waits to start: while calls abandoned on the queue have not ended, a
  // new call's start is held back until they have (for at most a few times as long as they
  // have recently taken to end), so that the API does not serve the new call while it ends the
  // old one. When abandoned calls take long to end (a distant API), no call is held back.
  bool hold_start(BidiCall& call);

  // The call was abandoned: until it ends, the queue has work that the reaper drives when
  // nobody else does. With `grace_end` (nothing of it is on its way) its grace period ends
  // then (BidiCall::grace_ended()).
  void abandoned(BidiCall& call, std::optional<TimePoint> grace_end);
  // The abandoned call has sent its last message: its grace period ends at `grace_end`, in
  // place of one it had. On the leader only; may come before abandoned().
  void grace_begins(BidiCall& call, TimePoint grace_end);
  // The call has ended: every operation it started has completed.
  void call_ended(BidiCall& call);
  // A call started or ended a write.
  void sends(int delta) { sends_.fetch_add(delta, std::memory_order_relaxed); }

  // For the reaper (with its lock held). When the queue has no work left, drop: it leaves the
  // reaper's list. Otherwise when the reaper should look at it again, and whether a write is
  // in flight.
  struct Look {
    bool drop = false;
    TimePoint due;
    bool write = false;
  };
  Look reaper_look(TimePoint now);
  // The reaper leads the queue if it still needs it, nobody leads it or waits on it, and it
  // has been left alone long enough; it must then call glance() or assist(). `reaper_turn`
  // becomes `now`.
  bool reaper_claim(TimePoint now);
  // The reaper takes in what has completed (and cancels what is overdue, starts what was held
  // back), then lets go.
  void glance();
  // The reaper drives the queue until no write is in flight, a thread waits on it, or `until`
  // (read again after each event and after each wake()).
  void assist(const std::atomic<TimePoint::rep>& until);
  // On the reaper's list: set under the reaper's lock, cleared under both its and the queue's.
  std::atomic<bool> watched{false};
  // When the reaper last took the lead: the reaper's own, under the queue's lock.
  TimePoint reaper_turn{};

  // Wakes the leader, wherever it waits for the queue's next event.
  void wake();

 private:
  enum class Leader { none, thread, reaper };
  class LeadGuard;
  struct Waker;

  bool needs_attention() const;
  // How long a queue with this work may be left alone before the reaper drives it.
  Clock::duration reaper_idle() const;
  // One wait for the next event of the queue, until `wait_end`.
  grpc::CompletionQueue::NextStatus next_event(void** tag, bool* ok, TimePoint wait_end, TimePoint now);
  bool wait_inner(const std::function<bool()>& ready, TimePoint deadline, const std::stop_token* interrupt);
  // The leader's loop: handles events until `stop()`, `deadline`, an interrupt (stop requested
  // on `interrupt`, when given) or, for the reaper, a thread that waits or the time in
  // `reaper_until`.
  void lead(const std::function<bool()>& stop, TimePoint deadline, const std::stop_token* interrupt,
            const std::atomic<TimePoint::rep>* reaper_until = nullptr);
  // Handles every event that has already completed.
  void poll_ready();
  void dispatch(void* tag, bool ok);
  void run_kicks();
  void cancel_overdue(TimePoint now);
  // Lets held calls start: those whose hold has passed, or all of them.
  void release_held_locked(TimePoint now, bool all);
  void release_due(TimePoint now);
  void release_lead();
  void wake_locked();
  void update_next_grace_locked();

  const bool quiet_;
  grpc::CompletionQueue cq_;
  std::optional<grpc::Alarm> alarm_;  // the wake-up, made at its first use
  CallTag wake_tag_{nullptr, 0};

  std::mutex mu_;
  std::condition_variable_any cv_;  // followers wait here
  Leader leader_ = Leader::none;
  std::thread::id leader_id_;
  TimePoint idle_since_;  // when a thread last let go of the lead
  std::atomic<TimePoint::rep> last_poll_{0};  // when the queue was last polled
  bool alarm_armed_ = false;
  std::condition_variable_any quiet_cv_;  // a quiet leader's pause between two looks
  bool quiet_woken_ = false;
  std::vector<std::shared_ptr<BidiCall>> kicks_;
  std::atomic<bool> has_kicks_{false};
  std::atomic<int> waiting_{0};  // followers
  // Abandoned calls that have not ended, by the end of their grace period.
  std::multimap<TimePoint, std::weak_ptr<BidiCall>> grace_;
  std::atomic<TimePoint::rep> next_grace_{TimePoint::max().time_since_epoch().count()};
  std::atomic<int> abandoned_live_{0};
  // New calls held back, and when the first of them may start.
  std::vector<std::weak_ptr<BidiCall>> held_;
  std::atomic<TimePoint::rep> next_release_{TimePoint::max().time_since_epoch().count()};
  // How long abandoned calls have recently taken to end (a moving average).
  Clock::duration end_time_{std::chrono::milliseconds(1)};
  std::atomic<int> sends_{0};  // calls with a write in flight
};

// Starts the process's call reaper thread if it is not running; throws when it cannot be
// started. Called where a failure can reach a caller.
void ensure_call_reaper();

}  // namespace kestrova_protocol::detail

// The threads' completion queues, who leads each, and the reaper of the queues nobody leads.
#include "calls/call_queue.hpp"

#include <pthread.h>

#include <algorithm>
#include <stop_token>

#include "calls/bidi_call.hpp"
#include "concurrency/interrupt.hpp"
#include "kestrova/utils/logging.hpp"

namespace kestrova_protocol::detail {

namespace {

using Clock = CallQueue::Clock;
using TimePoint = CallQueue::TimePoint;

// How long a queue with work nobody waits for may go undriven before the reaper drives it: a
// moment for a write in flight (the thread that started it has gone back to other work, and
// the connection would otherwise stall), longer for the rest (abandoned calls that have not
// ended, calls held back), which then gets a look every kReaperIdle. And how long the reaper
// drives one write before it looks at the others again.
constexpr auto kReaperWriteIdle = std::chrono::milliseconds(1);
constexpr auto kReaperIdle = std::chrono::milliseconds(20);
constexpr auto kReaperSlice = std::chrono::milliseconds(50);

// Bumped in every fork child: queues of an earlier generation belong to the parent.
std::atomic<unsigned> g_fork_generation{0};
[[maybe_unused]] const int g_generation_hook =
    ::pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });

// A new call waits for calls abandoned before it on its queue to end for kHoldFactor times as
// long as they have recently taken, within kHoldMin..kHoldMax; not at all once they take longer
// than kHoldWorthwhile (a distant API, whose round trip the wait would add to every item). One
// sample weighs 1/kEndTimeWeight, and counts for kEndSampleMax at most.
constexpr int kHoldFactor = 4;
constexpr Clock::duration kHoldMin = std::chrono::microseconds(500);
constexpr Clock::duration kHoldMax = std::chrono::milliseconds(40);
constexpr Clock::duration kHoldWorthwhile = std::chrono::milliseconds(10);
constexpr int kEndTimeWeight = 8;
constexpr Clock::duration kEndSampleMax = std::chrono::milliseconds(50);

// While some thread that polls for its own calls has had an event within kQuietCheck, the
// leader of a quiet queue looks at its queue every kQuietCheck instead of waiting in it.
constexpr auto kQuietCheck = std::chrono::milliseconds(20);

// A look at a queue (done(), running()) that comes this soon after the queue was last polled
// takes nothing in.
constexpr Clock::duration kRecentLook = std::chrono::microseconds(200);

// When a thread that polls for its own calls last had an event.
std::atomic<Clock::rep> g_last_event{0};

// Quiet queues whose leader waits in its queue: the next event of a polling thread wakes them.
struct Sleepers {
  std::mutex mu;
  std::vector<CallQueue*> queues;
};
std::atomic<int> g_sleeper_count{0};
Sleepers& sleepers() {
  static Sleepers* s = [] {
    auto* created = new Sleepers;  // leaked: used by detached threads while the process exits
    // A fork child has none of its parent's waiting threads: it forgets their queues.
    pthread_atfork([] { sleepers().mu.lock(); }, [] { sleepers().mu.unlock(); },
                   [] {
                     sleepers().queues.clear();
                     g_sleeper_count.store(0);
                     sleepers().mu.unlock();
                   });
    return created;
  }();
  return *s;
}

gpr_timespec gpr_deadline(TimePoint deadline, TimePoint now) {
  if (deadline == TimePoint::max()) return gpr_inf_future(GPR_CLOCK_MONOTONIC);
  if (deadline <= now) return gpr_inf_past(GPR_CLOCK_MONOTONIC);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
  return gpr_time_from_nanos(ns, GPR_TIMESPAN);
}

// The process's call reaper: one thread that drives the queues whose work nobody else drives.
// It leads one queue at a time, claimed just before it drives it. Most work (abandoned calls
// that have not ended, calls held back) needs only a look now and then: every kReaperIdle the
// reaper takes in what has completed on such a queue, and lets go at once. A write in flight
// needs a thread in its queue until it is done: the reaper drives it for turns of a slice at
// most. It looks at a queue that someone else drives again only after kReaperIdle, so the
// queues of busy threads, which drive themselves, cost it one look per period at most.
class Reaper {
 public:
  static Reaper& instance() {
    static const bool registered = [] {
      current().store(new Reaper);  // leaked: may run while the process exits
      // A fork child has no reaper thread, and the parent's queues are not its own: it makes a
      // fresh reaper. The parent's is left as it is (its condition variable still counts the
      // parent's waiting thread, so it would never wake a thread of the child).
      pthread_atfork([] { instance().mu_.lock(); }, [] { instance().mu_.unlock(); },
                     [] { current().store(new Reaper); });
      return true;
    }();
    (void)registered;
    return *current().load();
  }

  void ensure_started() {
    std::lock_guard lk(mu_);
    if (started_) return;
    std::thread([this] {
      pthread_setname_np(pthread_self(), "kp-call-reaper");
      try {
        run();
      } catch (const std::exception& e) {
        kestrova::utils::logger.error("The call reaper failed: %s", e);
      } catch (...) {
        // Outermost guard of the thread.
      }
    }).detach();
    started_ = true;
  }

  // The queue, which a thread has just let go of, has work that someone must drive from
  // `due` on (a write in flight when `sends`).
  void watch(const std::shared_ptr<CallQueue>& queue, TimePoint due, bool sends) {
    const auto at = due.time_since_epoch().count();
    // A queue on the list stays there while it has work (see CallQueue::reaper_look), and the
    // reaper looks at every queue on its list again within kReaperIdle: only a write may need
    // it sooner.
    if (queue->watched.load() && (!sends || at >= next_look_.load())) return;
    std::lock_guard lk(mu_);
    if (!queue->watched.load()) {
      queue->watched.store(true);
      watched_.push_back(queue);
    }
    if (at >= next_look_.load()) return;
    if (driving_ != nullptr) {
      // The reaper looks at its list again after its turn; only a write cuts the turn short.
      if (!sends) return;
      next_look_.store(at);
      driving_->wake();
      return;
    }
    next_look_.store(at);
    cv_.notify_one();
  }

 private:
  static std::atomic<Reaper*>& current() {
    static std::atomic<Reaper*> reaper{nullptr};
    return reaper;
  }

  void run() {
    std::unique_lock lk(mu_);
    std::vector<std::shared_ptr<CallQueue>> glances;
    for (;;) {
      if (watched_.empty()) {
        next_look_.store(kNever);
        cv_.wait(lk);
        continue;
      }
      const auto look_at = next_look_.load();
      if (Clock::now().time_since_epoch().count() < look_at) {
        if (look_at == kNever)
          cv_.wait(lk);
        else
          cv_.wait_until(lk, TimePoint{Clock::duration(look_at)});
        continue;
      }
      // A queue let go of during the look is watched after it: watch() waits for the lock.
      next_look_.store(kNever);
      const auto now = Clock::now();
      std::shared_ptr<CallQueue> turn;  // of the due writes, the one the reaper drove least recently
      auto next = TimePoint::max();
      for (auto it = watched_.begin(); it != watched_.end();) {
        auto queue = it->lock();
        const auto look = queue ? queue->reaper_look(now) : CallQueue::Look{true, {}, false};
        if (look.drop) {
          it = watched_.erase(it);
          continue;
        }
        ++it;
        if (look.due > now) {
          next = std::min(next, look.due);
        } else if (!look.write) {
          glances.push_back(std::move(queue));
        } else if (!turn || queue->reaper_turn < turn->reaper_turn) {
          turn = std::move(queue);
        }
      }
      if (glances.empty() && !turn) {
        next_look_.store(next.time_since_epoch().count());
        continue;
      }
      // The others' work needs a look only now and then: the reaper takes in what has
      // completed on their queues. A write needs a thread in its queue until it is done: the
      // reaper drives it for a turn of a slice at most, cut short by a new write elsewhere.
      next_look_.store((turn ? now + kReaperSlice : now).time_since_epoch().count());
      driving_ = turn.get();
      lk.unlock();
      try {
        for (auto& queue : glances) {
          if (queue->reaper_claim(Clock::now())) queue->glance();
        }
        if (turn && turn->reaper_claim(Clock::now())) turn->assist(next_look_);
      } catch (const std::exception& e) {
        kestrova::utils::logger.warning("Driving abandoned calls failed: %s", e);
      }
      lk.lock();
      driving_ = nullptr;
      lk.unlock();
      glances.clear();  // may hold the last references: the queues are shut down here
      turn.reset();
      lk.lock();
      next_look_.store(Clock::now().time_since_epoch().count());  // look again at once
    }
  }

  static constexpr TimePoint::rep kNever = TimePoint::max().time_since_epoch().count();

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::vector<std::weak_ptr<CallQueue>> watched_;
  // When the reaper looks at its list next (during a turn: when the turn ends): written under
  // the lock, read without it.
  std::atomic<TimePoint::rep> next_look_{kNever};
  CallQueue* driving_ = nullptr;  // the queue whose write the reaper drives
};

void wake_sleepers() {
  auto& s = sleepers();
  std::lock_guard lk(s.mu);
  for (auto* queue : s.queues) queue->wake();
}

}  // namespace

void ensure_call_reaper() { Reaper::instance().ensure_started(); }

// ---- the queue

// The lead, given back on every way out of the scope that took it.
class CallQueue::LeadGuard {
 public:
  explicit LeadGuard(CallQueue& queue) : queue_(queue) {}
  ~LeadGuard() { queue_.release_lead(); }
  LeadGuard(const LeadGuard&) = delete;
  LeadGuard& operator=(const LeadGuard&) = delete;

 private:
  CallQueue& queue_;
};

// Wakes the leader when an interrupt is posted.
struct CallQueue::Waker {
  CallQueue* queue;
  void operator()() const { queue->wake(); }
};

std::shared_ptr<CallQueue> CallQueue::home(bool quiet) {
  struct Home {
    std::shared_ptr<CallQueue> queues[2];
    unsigned generation = 0;
    void forget_if_inherited() {
      // A queue of the parent of a fork child is never released in the child.
      if (generation == g_fork_generation.load()) return;
      for (auto& queue : queues)
        if (queue) new std::shared_ptr<CallQueue>(std::move(queue));
      generation = g_fork_generation.load();
    }
    ~Home() { forget_if_inherited(); }
  };
  thread_local Home home;
  home.forget_if_inherited();
  auto& queue = home.queues[quiet ? 1 : 0];
  if (!queue) queue = std::make_shared<CallQueue>(quiet);
  return queue;
}

CallQueue::CallQueue(bool quiet) : quiet_(quiet) {}

CallQueue::~CallQueue() {
  // No call is left on the queue, so no operation is in flight but perhaps the wake-up.
  if (alarm_) alarm_->Cancel();
  cq_.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq_.Next(&tag, &ok)) {
  }
}

bool CallQueue::needs_attention() const {
  return abandoned_live_.load(std::memory_order_relaxed) > 0 || sends_.load(std::memory_order_relaxed) > 0 ||
         next_release_.load(std::memory_order_relaxed) != TimePoint::max().time_since_epoch().count();
}

Clock::duration CallQueue::reaper_idle() const {
  return sends_.load(std::memory_order_relaxed) > 0 ? Clock::duration(kReaperWriteIdle) : Clock::duration(kReaperIdle);
}

bool CallQueue::wait_until(const std::function<bool()>& ready, TimePoint deadline) {
  auto keep = shared_from_this();  // an event may end the last call that refers to the queue
  if (!on_interrupt_target()) return wait_inner(ready, deadline, nullptr);
  // Interrupts are looked at outside the queue's lock, through the epoch's token (taken before
  // the pending test, so that an interrupt posted after the test stops it).
  for (;;) {
    const std::stop_token token = interrupt_token();
    if (consume_interrupt()) throw KeyboardInterrupt{};
    const bool result = wait_inner(ready, deadline, &token);
    if (consume_interrupt()) throw KeyboardInterrupt{};
    if (result || !token.stop_requested() || Clock::now() >= deadline) return result;
    // Stopped by an interrupt that was cleared meanwhile: wait on for the time left.
  }
}

bool CallQueue::wait_inner(const std::function<bool()>& ready, TimePoint deadline, const std::stop_token* interrupt) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (ready()) return true;
    if (Clock::now() >= deadline) return false;
    if (interrupt && interrupt->stop_requested()) return false;  // the caller throws
    if (leader_ == Leader::none) {
      leader_ = Leader::thread;
      leader_id_ = std::this_thread::get_id();
      lk.unlock();
      {
        LeadGuard guard(*this);
        std::optional<std::stop_callback<Waker>> on_interrupt;
        if (interrupt) on_interrupt.emplace(*interrupt, Waker{this});
        lead(ready, deadline, interrupt);
      }
      lk.lock();
      continue;
    }
    // Another thread leads: follow it. The reaper gives way at once.
    waiting_.fetch_add(1);
    struct Unwait {
      std::atomic<int>& waiting;
      ~Unwait() { waiting.fetch_sub(1); }
    } unwait{waiting_};
    if (leader_ == Leader::reaper) wake_locked();
    auto woken = [&] { return leader_ == Leader::none || ready(); };
    if (deadline == TimePoint::max()) {
      if (interrupt)
        cv_.wait(lk, *interrupt, woken);
      else
        cv_.wait(lk, woken);
    } else if (interrupt) {
      cv_.wait_until(lk, *interrupt, deadline, woken);
    } else {
      cv_.wait_until(lk, deadline, woken);
    }
  }
}

void CallQueue::lead(const std::function<bool()>& stop, TimePoint deadline, const std::stop_token* interrupt,
                     const std::atomic<TimePoint::rep>* reaper_until) {
  run_kicks();
  for (;;) {
    if (stop()) return;
    if (interrupt && interrupt->stop_requested()) return;
    if (reaper_until) {
      if (waiting_.load() > 0) return;
      deadline = TimePoint{Clock::duration(reaper_until->load())};
    }
    const auto now = Clock::now();
    if (now >= deadline) return;
    auto wait_end = deadline;
    const TimePoint grace{TimePoint::duration(next_grace_.load(std::memory_order_relaxed))};
    if (grace <= now) {
      cancel_overdue(now);
      continue;
    }
    if (grace < wait_end) wait_end = grace;
    const TimePoint release{TimePoint::duration(next_release_.load(std::memory_order_relaxed))};
    if (release <= now) {
      release_due(now);
      run_kicks();
      continue;
    }
    if (release < wait_end) wait_end = release;
    void* tag = nullptr;
    bool ok = false;
    const auto status = next_event(&tag, &ok, wait_end, now);
    if (status == grpc::CompletionQueue::GOT_EVENT) dispatch(tag, ok);
    run_kicks();
    if (waiting_.load() > 0) {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    }
  }
}

grpc::CompletionQueue::NextStatus CallQueue::next_event(void** tag, bool* ok, TimePoint wait_end, TimePoint now) {
  using Status = grpc::CompletionQueue::NextStatus;
  if (!quiet_) {
    const Status status = cq_.AsyncNext(tag, ok, gpr_deadline(wait_end, now));
    const auto after = Clock::now();
    last_poll_.store(after.time_since_epoch().count(), std::memory_order_relaxed);
    // Shared by every polling thread: written only when it moves by a good part of a check.
    if (after - TimePoint{Clock::duration(g_last_event.load(std::memory_order_relaxed))} > kQuietCheck / 16)
      g_last_event.store(after.time_since_epoch().count());
    if (g_sleeper_count.load() > 0) wake_sleepers();
    return status;
  }
  const TimePoint last{Clock::duration(g_last_event.load())};
  if (now - last >= kQuietCheck) {
    // The polling threads are quiet too: wait in the queue, until one of them has an event.
    g_sleeper_count.fetch_add(1);
    {
      std::lock_guard lk(sleepers().mu);
      sleepers().queues.push_back(this);
    }
    struct Unregister {
      CallQueue* queue;
      ~Unregister() {
        {
          std::lock_guard lk(sleepers().mu);
          std::erase(sleepers().queues, queue);
        }
        g_sleeper_count.fetch_sub(1);
      }
    } unregister{this};
    if (TimePoint{Clock::duration(g_last_event.load())} == last) return cq_.AsyncNext(tag, ok, gpr_deadline(wait_end, now));
  }
  // Look at the queue without waiting in it, then pause.
  const Status status = cq_.AsyncNext(tag, ok, gpr_inf_past(GPR_CLOCK_MONOTONIC));
  if (status == Status::GOT_EVENT) return status;
  std::unique_lock lk(mu_);
  quiet_cv_.wait_until(lk, std::min(wait_end, now + kQuietCheck), [&] { return quiet_woken_; });
  quiet_woken_ = false;
  return Status::TIMEOUT;
}

void CallQueue::poll_ready() {
  for (;;) {
    const auto now = Clock::now();
    if (TimePoint{TimePoint::duration(next_grace_.load(std::memory_order_relaxed))} <= now) cancel_overdue(now);
    if (TimePoint{TimePoint::duration(next_release_.load(std::memory_order_relaxed))} <= now) {
      release_due(now);
      run_kicks();
    }
    void* tag = nullptr;
    bool ok = false;
    const auto status = cq_.AsyncNext(&tag, &ok, gpr_inf_past(GPR_CLOCK_MONOTONIC));
    last_poll_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (status != grpc::CompletionQueue::GOT_EVENT) break;
    dispatch(tag, ok);
    run_kicks();
  }
}

void CallQueue::dispatch(void* tag, bool ok) {
  auto* t = static_cast<CallTag*>(tag);
  if (t->call == nullptr) {
    std::lock_guard lk(mu_);
    alarm_armed_ = false;
    return;
  }
  // The call's last reference may go here, after its last operation.
  std::shared_ptr<BidiCall> ended = t->call->on_event(t->op, ok);
}

void CallQueue::run_kicks() {
  while (has_kicks_.load()) {
    std::vector<std::shared_ptr<BidiCall>> kicks;
    {
      std::lock_guard lk(mu_);
      kicks.swap(kicks_);
      has_kicks_.store(false);
    }
    for (auto& call : kicks) call->pump();
  }
}

void CallQueue::kick(std::shared_ptr<BidiCall> call) {
  std::unique_lock lk(mu_);
  if (leader_ == Leader::none) {
    leader_ = Leader::thread;
    leader_id_ = std::this_thread::get_id();
    lk.unlock();
    LeadGuard guard(*this);
    call->pump();
    // A write that went out whole has completed already: then nothing is left for anyone to
    // drive. Only what has completed is taken in; a poll of the connections for more costs as
    // much as the write on a busy process, and whoever leads the queue next does it anyway.
    while (call->sending()) {
      void* tag = nullptr;
      bool ok = false;
      if (cq_.AsyncNext(&tag, &ok, gpr_inf_past(GPR_CLOCK_MONOTONIC)) != grpc::CompletionQueue::GOT_EVENT) break;
      dispatch(tag, ok);
      run_kicks();
    }
    return;
  }
  if (leader_id_ == std::this_thread::get_id()) {
    lk.unlock();
    call->pump();
    return;
  }
  kicks_.push_back(std::move(call));
  has_kicks_.store(true);
  wake_locked();
}

void CallQueue::progress() {
  // What completed since a look a moment ago would have completed a moment later anyway.
  if (Clock::now() - TimePoint{Clock::duration(last_poll_.load(std::memory_order_relaxed))} < kRecentLook) return;
  std::unique_lock lk(mu_);
  if (leader_ != Leader::none) return;
  leader_ = Leader::thread;
  leader_id_ = std::this_thread::get_id();
  lk.unlock();
  LeadGuard guard(*this);
  poll_ready();
}

void CallQueue::release_lead() {
  std::unique_lock lk(mu_);
  while (!kicks_.empty()) {
    std::vector<std::shared_ptr<BidiCall>> kicks;
    kicks.swap(kicks_);
    has_kicks_.store(false);
    lk.unlock();
    for (auto& call : kicks) call->pump();
    kicks.clear();
    lk.lock();
  }
  // The reaper, which keeps a queue with work on its list, looks at it again after its turn.
  const bool thread_let_go = leader_ == Leader::thread;
  if (thread_let_go) idle_since_ = Clock::now();
  leader_ = Leader::none;
  leader_id_ = std::thread::id{};
  if (waiting_.load() > 0) cv_.notify_all();
  const bool attention = thread_let_go && needs_attention();
  const auto due = idle_since_ + reaper_idle();
  const bool sends = sends_.load(std::memory_order_relaxed) > 0;
  lk.unlock();
  if (attention) Reaper::instance().watch(shared_from_this(), due, sends);
}

void CallQueue::wake() {
  std::lock_guard lk(mu_);
  wake_locked();
}

void CallQueue::wake_locked() {
  if (quiet_) {
    quiet_woken_ = true;
    quiet_cv_.notify_all();
  }
  if (alarm_armed_) return;
  if (!alarm_) alarm_.emplace();
  alarm_armed_ = true;
  alarm_->Set(&cq_, gpr_inf_past(GPR_CLOCK_MONOTONIC), &wake_tag_);
}

bool CallQueue::hold_start(BidiCall& call) {
  std::lock_guard lk(mu_);
  if (abandoned_live_.load() == 0 || end_time_ > kHoldWorthwhile) return false;
  const auto hold = std::clamp<Clock::duration>(kHoldFactor * end_time_, kHoldMin, kHoldMax);
  const auto until = Clock::now() + hold;
  call.start_held_.store(true);
  held_.push_back(call.weak_from_this());
  if (until.time_since_epoch().count() < next_release_.load()) next_release_.store(until.time_since_epoch().count());
  return true;
}

void CallQueue::release_due(TimePoint now) {
  std::lock_guard lk(mu_);
  release_held_locked(now, false);
}

void CallQueue::release_held_locked(TimePoint now, bool all) {
  if (held_.empty()) return;
  // All held calls were held for about as long: the first one's time lets them all go.
  if (!all && TimePoint{TimePoint::duration(next_release_.load())} > now) return;
  for (auto& weak : held_) {
    if (auto call = weak.lock()) {
      call->start_held_.store(false);
      kicks_.push_back(std::move(call));
    }
  }
  held_.clear();
  next_release_.store(TimePoint::max().time_since_epoch().count());
  has_kicks_.store(true);
  if (leader_id_ != std::this_thread::get_id()) wake_locked();
}

void CallQueue::abandoned(BidiCall& call, std::optional<TimePoint> grace_end) {
  std::lock_guard lk(mu_);
  if (call.q_ended_ || call.q_abandoned_) return;
  call.q_abandoned_ = true;
  call.q_abandoned_at_ = Clock::now();
  abandoned_live_.fetch_add(1);
  if (call.q_grace_end_) grace_end = call.q_grace_end_;
  if (grace_end) {
    call.q_grace_ = grace_.emplace(*grace_end, call.weak_from_this());
    update_next_grace_locked();
  }
}

void CallQueue::grace_begins(BidiCall& call, TimePoint grace_end) {
  std::lock_guard lk(mu_);
  if (call.q_ended_) return;
  if (!call.q_abandoned_) {
    call.q_grace_end_ = grace_end;  // abandoned() is on its way
    return;
  }
  // In place of the grace that it had from its abandon, before it got through.
  if (call.q_grace_) grace_.erase(*call.q_grace_);
  call.q_grace_ = grace_.emplace(grace_end, call.weak_from_this());
  update_next_grace_locked();
}

void CallQueue::call_ended(BidiCall& call) {
  std::lock_guard lk(mu_);
  call.q_ended_ = true;
  if (!call.q_abandoned_) return;
  call.q_abandoned_ = false;
  const auto took = std::min<Clock::duration>(Clock::now() - call.q_abandoned_at_, kEndSampleMax);
  end_time_ += (took - end_time_) / kEndTimeWeight;
  // The last abandoned call has ended: the calls held back for it start now.
  if (abandoned_live_.fetch_sub(1) == 1) release_held_locked(Clock::now(), true);
  if (call.q_grace_) {
    grace_.erase(*call.q_grace_);
    call.q_grace_.reset();
    update_next_grace_locked();
  }
}

void CallQueue::update_next_grace_locked() {
  next_grace_.store((grace_.empty() ? TimePoint::max() : grace_.begin()->first).time_since_epoch().count(),
                    std::memory_order_relaxed);
}

void CallQueue::cancel_overdue(TimePoint now) {
  std::vector<std::shared_ptr<BidiCall>> due;
  {
    std::lock_guard lk(mu_);
    while (!grace_.empty() && grace_.begin()->first <= now) {
      auto call = grace_.begin()->second.lock();
      grace_.erase(grace_.begin());
      if (call) {
        call->q_grace_.reset();
        due.push_back(std::move(call));
      }
    }
    update_next_grace_locked();
  }
  for (auto& call : due) {
    try {
      call->grace_ended();
    } catch (const std::exception& e) {
      kestrova::utils::logger.warning("Cancelling an abandoned call failed: %s", e);
    }
  }
}

CallQueue::Look CallQueue::reaper_look(TimePoint now) {
  std::lock_guard lk(mu_);
  // A queue without work leaves the list (under the queue's lock: whoever gives it work
  // afterwards lets go of the lead afterwards too, and finds it off the list).
  if (!needs_attention()) {
    watched.store(false);
    return {true, {}, false};
  }
  const bool write = sends_.load(std::memory_order_relaxed) > 0;
  // A thread that leads the queue, or is about to, drives its work meanwhile; when it lets go,
  // a write of the queue is watched anew.
  if (leader_ != Leader::none || waiting_.load() > 0) return {false, now + kReaperIdle, write};
  const auto left_alone = idle_since_ + reaper_idle();
  if (write) return {false, left_alone, true};
  // After a look, the next one comes a period later, or when a grace period ends or a held
  // call may start.
  const TimePoint timer{Clock::duration(std::min(next_grace_.load(), next_release_.load()))};
  return {false, std::max(left_alone, std::min(reaper_turn + kReaperIdle, timer)), false};
}

bool CallQueue::reaper_claim(TimePoint now) {
  std::lock_guard lk(mu_);
  if (!needs_attention() || leader_ != Leader::none || waiting_.load() > 0 || now - idle_since_ < reaper_idle())
    return false;
  leader_ = Leader::reaper;
  leader_id_ = std::this_thread::get_id();
  reaper_turn = now;
  return true;
}

void CallQueue::glance() {
  auto keep = shared_from_this();
  LeadGuard guard(*this);
  run_kicks();
  poll_ready();
}

void CallQueue::assist(const std::atomic<TimePoint::rep>& until) {
  auto keep = shared_from_this();
  LeadGuard guard(*this);
  lead([this] { return sends_.load(std::memory_order_relaxed) == 0; }, TimePoint::max(), nullptr, &until);
}

}  // namespace kestrova_protocol::detail

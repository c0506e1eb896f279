#include "call_queue.hpp"

#include <pthread.h>

#include <algorithm>
#include <stop_token>

#include "bidi_call.hpp"
#include "interrupt.hpp"
#include "kestrova/utils/logging.hpp"

namespace kestrova_protocol::detail {

namespace {

using Clock = CallQueue::Clock;
using TimePoint = CallQueue::TimePoint;

// How long a queue with work nobody waits for may go undriven before the reaper drives it,
// and how long the reaper drives one queue before it looks at the others again.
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
// It only ever looks at a queue again after kReaperIdle, so the queues of busy threads, which
// drive themselves, cost it one look per period at most.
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

  // The queue has work that someone must drive; the reaper looks at it within a period.
  void watch(const std::shared_ptr<CallQueue>& queue) {
    // A queue on the list stays there while it has work (see CallQueue::reaper_check).
    if (queue->watched.load()) return;
    std::lock_guard lk(mu_);
    if (queue->watched.load()) return;
    queue->watched.store(true);
    const bool was_empty = watched_.empty();
    watched_.push_back(queue);
    if (was_empty) cv_.notify_one();
  }

 private:
  // The child has no reaper thread, and the queues of the parent are not its own: it forgets
  // them and starts a thread of its own when it needs one.
  void after_fork_in_child() {
    started_ = false;
    for (auto& q : watched_) forgotten_.push_back(std::move(q));
    watched_.clear();
    mu_.unlock();
  }

  void run() {
    std::unique_lock lk(mu_);
    auto next_round = Clock::now();
    for (;;) {
      if (watched_.empty()) {
        cv_.wait(lk, [&] { return !watched_.empty(); });
        next_round = Clock::now() + kReaperIdle;
      }
      // A watch added meanwhile waits for the round: it does not wake the thread.
      while (Clock::now() < next_round) cv_.wait_until(lk, next_round);
      const auto now = Clock::now();
      std::vector<std::shared_ptr<CallQueue>> assist;
      for (auto it = watched_.begin(); it != watched_.end();) {
        auto queue = it->lock();
        const auto check = queue ? queue->reaper_check(now, kReaperIdle) : CallQueue::Check::drop;
        if (check == CallQueue::Check::drop) {
          it = watched_.erase(it);
          continue;
        }
        if (check == CallQueue::Check::assist) assist.push_back(std::move(queue));
        ++it;
      }
      next_round = now + kReaperIdle;
      if (assist.empty()) continue;
      lk.unlock();
      for (auto& queue : assist) {
        try {
          queue->assist(Clock::now() + kReaperSlice);
        } catch (const std::exception& e) {
          kestrova::utils::logger.warning("Driving abandoned calls failed: %s", e);
        }
        queue.reset();  // may be the last reference: the queue is shut down here
      }
      lk.lock();
      next_round = Clock::now();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::vector<std::weak_ptr<CallQueue>> watched_;
  std::vector<std::weak_ptr<CallQueue>> forgotten_;  // a fork child's inheritance, never used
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
  return abandoned_live_.load(std::memory_order_relaxed) > 0 || writes_waiting_.load(std::memory_order_relaxed) > 0 ||
         next_release_.load(std::memory_order_relaxed) != TimePoint::max().time_since_epoch().count();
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
        lead(ready, deadline, interrupt, false);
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
                     bool as_reaper) {
  run_kicks();
  for (;;) {
    if (stop()) return;
    if (interrupt && interrupt->stop_requested()) return;
    if (as_reaper && waiting_.load() > 0) return;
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
    if (call->writes_waiting()) poll_ready();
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
  if (leader_ == Leader::thread) idle_since_ = Clock::now();
  leader_ = Leader::none;
  leader_id_ = std::thread::id{};
  if (waiting_.load() > 0) cv_.notify_all();
  const bool attention = needs_attention();
  lk.unlock();
  if (attention) Reaper::instance().watch(shared_from_this());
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

void CallQueue::abandoned(BidiCall& call, TimePoint grace_end) {
  std::lock_guard lk(mu_);
  if (call.q_ended_ || call.q_abandoned_) return;
  call.q_abandoned_ = true;
  call.q_abandoned_at_ = Clock::now();
  call.q_grace_ = grace_.emplace(grace_end, call.weak_from_this());
  abandoned_live_.fetch_add(1);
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
      call->cancel();
    } catch (const std::exception& e) {
      kestrova::utils::logger.warning("Cancelling an abandoned call failed: %s", e);
    }
  }
}

CallQueue::Check CallQueue::reaper_check(TimePoint now, Clock::duration idle_for) {
  std::lock_guard lk(mu_);
  // A queue without work leaves the list (under the queue's lock: whoever gives it work
  // afterwards lets go of the lead afterwards too, and finds it off the list). A thread that
  // leads the queue, or is about to, drives its work meanwhile.
  if (!needs_attention()) {
    watched.store(false);
    return Check::drop;
  }
  if (leader_ != Leader::none || waiting_.load() > 0 || now - idle_since_ < idle_for) return Check::keep;
  leader_ = Leader::reaper;
  leader_id_ = std::this_thread::get_id();
  return Check::assist;
}

void CallQueue::assist(TimePoint until) {
  auto keep = shared_from_this();
  LeadGuard guard(*this);
  lead([this] { return !needs_attention(); }, until, nullptr, true);
}

}  // namespace kestrova_protocol::detail

// Signal dispatch through a self-pipe, exit hooks, and the init process's forwarding.
#include "process/process_hooks.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "concurrency/interrupt.hpp"
#include "kestrova/utils/logging.hpp"

namespace kestrova_protocol::detail {

namespace {

using Hook = std::pair<const void*, std::function<void()>>;

// A SIGTERM action or exit hook that runs now, outside the lock, and on which thread.
struct RunningHook {
  const void* owner;
  std::thread::id thread;
};

struct HookState {
  std::mutex mu;
  std::condition_variable cv;
  bool installed = false;
  int read_fd = -1;
  int write_fd = -1;
  // One SIGTERM action per owner, newest last: SIGTERM runs the newest.
  std::vector<Hook> sigterm_actions;
  int pending_sigterms = 0;
  bool sigterm_thread_running = false;
  // SIGTERM has started a stop, and no newer action was installed since: the process was
  // asked to end. A later SIGTERM joins that stop instead of killing the process.
  bool sigterm_stop_begun = false;
  // The process has begun to run its exit hooks, which stop every runner left.
  bool exiting = false;
  // How many of the signals written to the pipe (g_sigterms_arrived, g_sigints_arrived) have
  // taken effect: their SIGTERM action has returned, their interrupt is posted.
  unsigned sigterms_settled = 0;
  unsigned sigints_settled = 0;
  // The process forks an init process's worker: what the pipe holds arrived before the fork
  // and is the worker's, which replays what had not taken effect. This process drops it.
  bool handed_to_worker = false;
  std::vector<Hook> exit_hooks;
  bool atexit_registered = false;
  std::vector<RunningHook> running;
  std::condition_variable running_cv;  // an entry left `running`, or a SIGTERM action returned
  std::atomic<unsigned> dispatchers_started{0};
  std::atomic<unsigned> sigterm_threads_started{0};
  // SIGTERM actions running now (on the SIGTERM thread, or on the dispatcher).
  int sigterm_actions_running = 0;
};

// Leaked on purpose: the dispatcher threads may outlive static destruction.
HookState& state() {
  static HookState* s = new HookState;
  return *s;
}

// The self-pipe's write end and the pid of the process whose dispatcher reads it, in one
// value: a fork child that has no dispatcher of its own tells by its pid.
std::atomic<std::uint64_t> g_pipe{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

std::uint64_t pipe_value(pid_t pid, int fd) {
  return (std::uint64_t{static_cast<std::uint32_t>(pid)} << 32) | static_cast<std::uint32_t>(fd);
}

// Signals that the handler wrote to the pipe.
std::atomic<unsigned> g_sigterms_arrived{0};
std::atomic<unsigned> g_sigints_arrived{0};
// Handlers running now, on any thread.
std::atomic<int> g_handlers_running{0};

// Init-process mode. The process whose start() forks forwards both signals to its worker
// (held until the worker's pid is known); the worker holds what it gets until its own
// dispatcher runs.
std::atomic<pid_t> g_forwarder{0};
std::atomic<bool> g_start_fork_pending{false};
std::atomic<pid_t> g_forward_pid{0};
std::atomic<unsigned> g_forward_pending{0};

void send_held_signals(pid_t pid) {
  const unsigned bits = g_forward_pending.exchange(0);
  for (int sig = 1; sig < 32; ++sig)
    if (bits & (1u << sig)) ::kill(pid, sig);
}

void hold_signal(int signum) {
  if (signum > 0 && signum < 32) g_forward_pending.fetch_or(1u << signum);
}

// The signal's default action, from its handler: it ends the process once the handler returns.
void take_default_action(int signum) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(signum, &sa, nullptr);
  ::raise(signum);
}

extern "C" void on_signal(int signum) {
  const int saved = errno;
  g_handlers_running.fetch_add(1);
  const pid_t self = ::getpid();
  const std::uint64_t pipe = g_pipe.load();
  if (self == g_forwarder.load()) {
    // The init process, and the process that is forking it: the worker's signal.
    hold_signal(signum);
    if (const pid_t worker = g_forward_pid.load(); worker > 0) send_held_signals(worker);
  } else if (g_start_fork_pending.load() && ::getppid() == g_forwarder.load()) {
    // The worker, before its dispatcher runs.
    hold_signal(signum);
  } else if (static_cast<pid_t>(pipe >> 32) == self) {
    (signum == SIGTERM ? g_sigterms_arrived : g_sigints_arrived).fetch_add(1);
    const auto byte = static_cast<unsigned char>(signum);
    [[maybe_unused]] const ssize_t n = ::write(static_cast<int>(pipe & 0xffffffffu), &byte, 1);
  } else {
    // A fork child that started no runner of its own: the pipe is its parent's.
    take_default_action(signum);
  }
  g_handlers_running.fetch_sub(1);
  errno = saved;
}

// Dispatches each signal of `bits` (bit n: signal n) as if it had just arrived.
void replay_signals(unsigned bits) {
  for (int sig = 1; sig < 32; ++sig)
    if (bits & (1u << sig)) on_signal(sig);
}

void set_thread_name(const char* name) { pthread_setname_np(pthread_self(), name); }

// Takes the newest hook of `hooks` (removing it when `take`) and marks its owner as running;
// called with s.mu held. Null when there is none.
std::function<void()> begin_hook_locked(HookState& s, std::vector<Hook>& hooks, bool take, const void*& owner) {
  if (hooks.empty()) return nullptr;
  owner = hooks.back().first;
  std::function<void()> hook = take ? std::move(hooks.back().second) : hooks.back().second;
  if (take) hooks.pop_back();
  s.running.push_back({owner, std::this_thread::get_id()});
  return hook;
}

// Runs a hook taken by begin_hook_locked and clears its running mark.
void run_hook(HookState& s, const std::function<void()>& hook, const void* owner, const char* failure) {
  try {
    hook();
  } catch (...) {
    kestrova::utils::logger.exception(failure);
  }
  std::lock_guard lk(s.mu);
  const auto it = std::find_if(s.running.begin(), s.running.end(), [&](const RunningHook& r) {
    return r.owner == owner && r.thread == std::this_thread::get_id();
  });
  if (it != s.running.end()) s.running.erase(it);
  s.running_cv.notify_all();
}

// Waits until no hook of `owner` runs, except on the calling thread; called with s.mu held.
void wait_for_running_hooks_locked(HookState& s, std::unique_lock<std::mutex>& lk, const void* owner) {
  s.running_cv.wait(lk, [&] {
    return std::none_of(s.running.begin(), s.running.end(), [&](const RunningHook& r) {
      return r.owner == owner && r.thread != std::this_thread::get_id();
    });
  });
}

// Handles the SIGTERMs counted so far on the calling thread: runs the SIGTERM action, joins
// the stop under way, or takes SIGTERM's default action. Called, and returns, with `lk` held.
void handle_sigterms_locked(HookState& s, std::unique_lock<std::mutex>& lk) {
  const unsigned taken = static_cast<unsigned>(s.pending_sigterms);
  s.pending_sigterms = 0;
  if (s.handed_to_worker) return;
  std::function<void()> action;
  const void* owner = nullptr;
  if (!s.exiting) action = begin_hook_locked(s, s.sigterm_actions, /*take=*/false, owner);
  if (action) s.sigterm_stop_begun = true;
  const bool joins_stop = s.exiting || s.sigterm_stop_begun;
  if (!action) {
    lk.unlock();
    if (joins_stop) {
      // The process was asked to end, or is ending: this SIGTERM joins the stop under way.
      kestrova::utils::logger.debug("SIGTERM joins the stop under way");
    } else {
      // No runner to stop: SIGTERM does what it would do without a handler.
      ::signal(SIGTERM, SIG_DFL);
      ::raise(SIGTERM);
    }
    lk.lock();
    s.sigterms_settled += taken;
    return;
  }
  ++s.sigterm_actions_running;
  lk.unlock();
  run_hook(s, action, owner, "Error while stopping on SIGTERM");
  lk.lock();
  --s.sigterm_actions_running;
  s.running_cv.notify_all();
  // SIGTERMs that came while the stop ran are part of it.
  const unsigned joined = static_cast<unsigned>(s.pending_sigterms);
  s.pending_sigterms = 0;
  s.sigterms_settled += taken + joined;
  if (joined > 0) {
    lk.unlock();
    kestrova::utils::logger.debug("SIGTERM joins the stop under way");
    lk.lock();
  }
}

void sigterm_loop() {
  set_thread_name("kp-sigterm");
  auto& s = state();
  s.sigterm_threads_started.fetch_add(1);
  s.sigterm_threads_started.notify_all();
  std::unique_lock lk(s.mu);
  for (;;) {
    s.cv.wait(lk, [&] { return s.pending_sigterms > 0; });
    handle_sigterms_locked(s, lk);
  }
}

void dispatch_sigint(HookState& s) {
  {
    std::lock_guard lk(s.mu);
    if (s.handed_to_worker) return;
  }
  if (interrupt_target() == std::thread::id{}) {
    // No runner is running on a host thread: the interrupt does what it would do without a
    // handler.
    ::signal(SIGINT, SIG_DFL);
    ::raise(SIGINT);
  }
  post_interrupt();
  std::lock_guard lk(s.mu);
  ++s.sigints_settled;
}

void dispatch_sigterm(HookState& s) {
  std::unique_lock lk(s.mu);
  ++s.pending_sigterms;
  if (!s.sigterm_thread_running) {
    try {
      // Returns only once the thread runs its loop, as for the dispatcher.
      const unsigned started = s.sigterm_threads_started.load();
      std::thread(sigterm_loop).detach();
      s.sigterm_thread_running = true;
      s.sigterm_threads_started.wait(started);
    } catch (const std::exception& e) {
      // No thread for it now (a limit on processes, memory): the stop runs here, which holds
      // none of the runner's locks either; signals wait until it returns. The next SIGTERM
      // tries to start the thread again.
      kestrova::utils::logger.error("Cannot start the SIGTERM thread (%s): stopping on the signal dispatcher",
                                    e.what());
      handle_sigterms_locked(s, lk);
      return;
    }
  }
  s.cv.notify_all();
}

void dispatcher_loop(int read_fd) {
  set_thread_name("kp-signals");
  auto& s = state();
  s.dispatchers_started.fetch_add(1);
  s.dispatchers_started.notify_all();
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(read_fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    try {
      if (byte == SIGINT)
        dispatch_sigint(s);
      else if (byte == SIGTERM)
        dispatch_sigterm(s);
    } catch (...) {
      // The dispatcher must survive anything; a failed dispatch drops that one signal.
      kestrova::utils::logger.exception("Error dispatching signal %d", static_cast<int>(byte));
    }
  }
}

// Creates the self-pipe and the dispatcher thread. Called with s.mu held.
void start_dispatcher_locked(HookState& s) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  s.read_fd = fds[0];
  s.write_fd = fds[1];
  g_pipe.store(pipe_value(::getpid(), fds[1]));
  // Returns only once the thread runs its loop: a process that forks right after must not
  // fork a thread in the middle of its start-up (the child would inherit the locks it held).
  const unsigned started = s.dispatchers_started.load();
  std::thread(dispatcher_loop, fds[0]).detach();
  s.dispatchers_started.wait(started);
}

// In a fork child, the process's first dispatcher of its own: the pipe and the dispatcher
// thread are its parent's, and so are the signals under way there. Called with s.mu held.
void start_dispatcher_in_child_locked(HookState& s) {
  ::close(s.read_fd);
  ::close(s.write_fd);
  s.pending_sigterms = 0;
  s.sigterm_thread_running = false;
  s.handed_to_worker = false;
  s.sigterms_settled = g_sigterms_arrived.load();
  s.sigints_settled = g_sigints_arrived.load();
  start_dispatcher_locked(s);
}

void install_handler(int signum, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(signum, &sa, nullptr);
}

// Installs the handler of both termination signals.
void install_termination_handlers() {
  install_handler(SIGTERM, on_signal);
  install_handler(SIGINT, on_signal);
}

void run_exit_hooks_at_exit() {
  {
    auto& s = state();
    std::lock_guard lk(s.mu);
    s.exiting = true;
  }
  run_exit_hooks();
}

}  // namespace

void run_exit_hooks() {
  auto& s = state();
  // One at a time, each marked as running: a runner destroyed meanwhile on another thread
  // either takes its hook away first or waits for it to return.
  for (;;) {
    std::function<void()> hook;
    const void* owner = nullptr;
    {
      std::lock_guard lk(s.mu);
      hook = begin_hook_locked(s, s.exit_hooks, /*take=*/true, owner);
    }
    if (!hook) break;
    run_hook(s, hook, owner, "Error in exit hook");
  }
  kestrova::utils::logger.flush();
}

namespace {

void lock_for_fork() { state().mu.lock(); }
void unlock_after_fork() { state().mu.unlock(); }
void unlock_in_child() {
  // Hooks that other threads were running did not come along: nothing may wait for them.
  auto& s = state();
  std::erase_if(s.running, [](const RunningHook& r) { return r.thread != std::this_thread::get_id(); });
  // Neither did the threads that waited on the condition variables, and a notification in
  // the child would wait for them for ever: the child's are new (the old are never used).
  new (&s.cv) std::condition_variable;
  new (&s.running_cv) std::condition_variable;
  s.mu.unlock();
}

}  // namespace

void install_signal_dispatch() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (s.installed) {
    // A fork child gets a dispatcher of its own (an init process's worker at its start-up).
    if (static_cast<pid_t>(g_pipe.load() >> 32) == ::getpid() || g_start_fork_pending.load()) return;
    start_dispatcher_in_child_locked(s);
    install_termination_handlers();
    return;
  }
  start_dispatcher_locked(s);
  install_termination_handlers();
  ::signal(SIGPIPE, SIG_IGN);
  ::pthread_atfork(lock_for_fork, unlock_after_fork, unlock_in_child);
  s.installed = true;
}

void set_sigterm_action(const void* owner, std::function<void()> action) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  std::erase_if(s.sigterm_actions, [&](const Hook& h) { return h.first == owner; });
  s.sigterm_actions.emplace_back(owner, std::move(action));
  // A new runner takes SIGTERM over: the stop that an earlier SIGTERM began is over.
  s.sigterm_stop_begun = false;
}

void clear_sigterm_action(const void* owner) {
  auto& s = state();
  std::unique_lock lk(s.mu);
  std::erase_if(s.sigterm_actions, [&](const Hook& h) { return h.first == owner; });
  wait_for_running_hooks_locked(s, lk, owner);
}

bool owns_sigterm_action(const void* owner) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return !s.sigterm_actions.empty() && s.sigterm_actions.back().first == owner;
}

void register_exit_hook(const void* owner, std::function<void()> hook) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (!s.atexit_registered) {
    std::atexit(run_exit_hooks_at_exit);
    s.atexit_registered = true;
  }
  s.exit_hooks.emplace_back(owner, std::move(hook));
}

void unregister_exit_hook(const void* owner) {
  auto& s = state();
  std::unique_lock lk(s.mu);
  std::erase_if(s.exit_hooks, [&](const Hook& h) { return h.first == owner; });
  wait_for_running_hooks_locked(s, lk, owner);
}

std::size_t exit_hook_count() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return s.exit_hooks.size();
}

void exit_immediately(int status) {
  kestrova::utils::logger.flush();
  ::_exit(status);
}

void begin_fork_forwarding() {
  auto& s = state();
  g_forward_pid.store(0);
  g_forward_pending.store(0);
  g_forwarder.store(::getpid());
  g_start_fork_pending.store(true);
  // A handler that began before sees none of this: it has written to the pipe by the time
  // the fork copies the process, so the worker finds its signal under way.
  while (g_handlers_running.load() != 0) std::this_thread::yield();
  std::unique_lock lk(s.mu);
  s.handed_to_worker = true;
  // A SIGTERM action that runs now ends before the fork (the worker inherits its stop): no
  // thread of the signal dispatch is then in the middle of anything when the process is
  // copied (a lock that does not come along with a fork, a sanitizer's allocator say).
  s.running_cv.wait(lk, [&] { return s.sigterm_actions_running == 0; });
}

void cancel_fork_forwarding() {
  auto& s = state();
  unsigned under_way = 0;
  {
    std::lock_guard lk(s.mu);
    s.handed_to_worker = false;
    // Those dropped meanwhile are dispatched again (the rest join them).
    if (g_sigterms_arrived.load() != s.sigterms_settled) under_way |= 1u << SIGTERM;
    if (g_sigints_arrived.load() != s.sigints_settled) under_way |= 1u << SIGINT;
  }
  g_forwarder.store(0);
  g_start_fork_pending.store(false);
  replay_signals(under_way | g_forward_pending.exchange(0));
}

void set_forwarding_target(int pid) {
  g_forward_pid.store(pid);
  g_start_fork_pending.store(false);
  send_held_signals(pid);
}

void end_forwarding() { g_forward_pid.store(0); }

void end_fork_forwarding_in_worker() {
  auto& s = state();
  unsigned under_way = 0;
  {
    std::lock_guard lk(s.mu);
    // Signals that the parent's handling had not made take effect when it forked (in the
    // pipe, or with the dispatcher): the parent drops them, and they are the worker's.
    if (g_sigterms_arrived.load() != s.sigterms_settled) under_way |= 1u << SIGTERM;
    if (g_sigints_arrived.load() != s.sigints_settled) under_way |= 1u << SIGINT;
    start_dispatcher_in_child_locked(s);
  }
  g_start_fork_pending.store(false);
  replay_signals(under_way | g_forward_pending.exchange(0));
}

}  // namespace kestrova_protocol::detail

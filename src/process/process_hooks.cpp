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
#include <cstdlib>
#include <mutex>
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
  std::vector<Hook> exit_hooks;
  bool atexit_registered = false;
  std::vector<RunningHook> running;
  std::condition_variable running_cv;  // an entry left `running`
  std::atomic<unsigned> dispatchers_started{0};
};

// Leaked on purpose: the dispatcher threads may outlive static destruction.
HookState& state() {
  static HookState* s = new HookState;
  return *s;
}

std::atomic<int> g_write_fd{-1};
// Signals that arrived while no pipe was open (in a fork child before its dispatcher started).
std::atomic<unsigned> g_pending_mask{0};

extern "C" void on_signal(int signum) {
  const int saved = errno;
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signum);
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  } else if (signum > 0 && signum < 32) {
    g_pending_mask.fetch_or(1u << signum);
  }
  errno = saved;
}

// Dispatches each signal of `bits` (bit n: signal n) as if it had just arrived.
void replay_signals(unsigned bits) {
  for (int sig = 1; sig < 32; ++sig)
    if (bits & (1u << sig)) on_signal(sig);
}

std::atomic<pid_t> g_forward_pid{0};
std::atomic<unsigned> g_forward_pending{0};

void send_held_signals(pid_t pid) {
  const unsigned bits = g_forward_pending.exchange(0);
  for (int sig = 1; sig < 32; ++sig)
    if (bits & (1u << sig)) ::kill(pid, sig);
}

extern "C" void forward_signal(int signum) {
  const int saved = errno;
  if (signum > 0 && signum < 32) g_forward_pending.fetch_or(1u << signum);
  const pid_t pid = g_forward_pid.load();
  if (pid > 0) send_held_signals(pid);
  errno = saved;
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

void sigterm_loop() {
  set_thread_name("kp-sigterm");
  auto& s = state();
  for (;;) {
    std::function<void()> action;
    const void* owner = nullptr;
    bool joins_stop = false;
    {
      std::unique_lock lk(s.mu);
      s.cv.wait(lk, [&] { return s.pending_sigterms > 0; });
      s.pending_sigterms = 0;
      if (!s.exiting) action = begin_hook_locked(s, s.sigterm_actions, /*take=*/false, owner);
      if (action) s.sigterm_stop_begun = true;
      joins_stop = s.exiting || s.sigterm_stop_begun;
    }
    if (!action) {
      if (joins_stop) {
        // The process was asked to end, or is ending: this SIGTERM joins the stop under way.
        kestrova::utils::logger.debug("SIGTERM joins the stop under way");
        continue;
      }
      // No runner to stop: SIGTERM does what it would do without a handler.
      ::signal(SIGTERM, SIG_DFL);
      ::raise(SIGTERM);
      continue;
    }
    run_hook(s, action, owner, "Error while stopping on SIGTERM");
    // SIGTERMs that came while the stop ran are part of it.
    bool joined = false;
    {
      std::lock_guard lk(s.mu);
      joined = s.pending_sigterms > 0;
      s.pending_sigterms = 0;
    }
    if (joined) kestrova::utils::logger.debug("SIGTERM joins the stop under way");
  }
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
      if (byte == SIGINT) {
        if (interrupt_target() == std::thread::id{}) {
          // No runner is running on a host thread: the interrupt does what it would do
          // without a handler.
          ::signal(SIGINT, SIG_DFL);
          ::raise(SIGINT);
        }
        post_interrupt();
      } else if (byte == SIGTERM) {
        std::lock_guard lk(s.mu);
        ++s.pending_sigterms;
        if (!s.sigterm_thread_running) {
          s.sigterm_thread_running = true;
          std::thread(sigterm_loop).detach();
        }
        s.cv.notify_all();
      }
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
  g_write_fd.store(fds[1]);
  // Returns only once the thread runs its loop: a process that forks right after must not
  // fork a thread in the middle of its start-up (the child would inherit the locks it held).
  const unsigned started = s.dispatchers_started.load();
  std::thread(dispatcher_loop, fds[0]).detach();
  s.dispatchers_started.wait(started);
}

void install_handler(int signum, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(signum, &sa, nullptr);
}

// Installs `handler` for both termination signals.
void install_termination_handlers(void (*handler)(int)) {
  install_handler(SIGTERM, handler);
  install_handler(SIGINT, handler);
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
  // The pipe is shared with the parent, whose dispatcher reads it: the child records its
  // signals until it has a pipe of its own.
  g_write_fd.store(-1);
  // Hooks that other threads were running did not come along: nothing may wait for them.
  auto& s = state();
  std::erase_if(s.running, [](const RunningHook& r) { return r.thread != std::this_thread::get_id(); });
  s.mu.unlock();
}

}  // namespace

void install_signal_dispatch() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (s.installed) return;
  start_dispatcher_locked(s);
  install_termination_handlers(on_signal);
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

void restart_signal_dispatch_in_child() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (!s.installed) return;
  // The inherited pipe belongs to the parent's dispatcher.
  ::close(s.read_fd);
  s.pending_sigterms = 0;
  s.sigterm_thread_running = false;
  ::close(s.write_fd);
  start_dispatcher_locked(s);
  replay_signals(g_pending_mask.exchange(0));
}

void begin_fork_forwarding() {
  g_forward_pid.store(0);
  g_forward_pending.store(0);
  install_termination_handlers(forward_signal);
}

void cancel_fork_forwarding() {
  install_termination_handlers(on_signal);
  replay_signals(g_forward_pending.exchange(0));
}

void set_forwarding_target(int pid) {
  g_forward_pid.store(pid);
  send_held_signals(pid);
}

void end_fork_forwarding_in_worker() {
  restart_signal_dispatch_in_child();
  install_termination_handlers(on_signal);
  replay_signals(g_forward_pending.exchange(0));
}

}  // namespace kestrova_protocol::detail

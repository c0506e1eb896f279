// Process-wide signal dispatch and exit hooks.
//
// The SIGTERM and SIGINT handlers only write the signal number to a self-pipe. A dispatcher
// thread reads it: SIGINT posts the interactive interrupt to the interrupt target thread;
// SIGTERM runs the installed action on a thread of its own that holds none of the runner's
// locks. SIGPIPE is ignored.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace kestrova_protocol::detail {

// Installs the handlers and starts the dispatcher thread; idempotent. A fork child has none
// until it calls this (a runner built or started there does; an init process's worker gets
// one at its start-up): until then SIGTERM and SIGINT take their default action there.
void install_signal_dispatch();

// The SIGTERM actions, one per owner: SIGTERM runs the newest one that is still installed,
// so an owner that goes away hands SIGTERM back to the one installed before it. A SIGTERM
// dispatched while that action runs joins it: the action does not run again for it. Once
// SIGTERM has run an action, a SIGTERM that finds none installed joins that stop too and
// does nothing, until a new action is installed; so does every SIGTERM once the process has
// begun to run its exit hooks. Otherwise a SIGTERM that finds no action takes its default
// action and ends the process.
void set_sigterm_action(const void* owner, std::function<void()> action);
// Removes `owner`'s action, then waits until no SIGTERM action or exit hook of `owner` runs
// on another thread: once it returns, none of its hooks touches the owner again.
void clear_sigterm_action(const void* owner);
// Whether `owner`'s action is the one SIGTERM runs.
bool owns_sigterm_action(const void* owner);

// Exit hooks run at normal process exit, newest first; one per owner.
void register_exit_hook(const void* owner, std::function<void()> hook);
// Removes `owner`'s hook and waits for its hooks as clear_sigterm_action does.
void unregister_exit_hook(const void* owner);
// Runs and removes every registered hook, newest first (the process-exit handler).
void run_exit_hooks();
// Number of registered hooks (for tests).
std::size_t exit_hook_count();

// One wait for the end of any child process: its pid and wait status, or a pid of -1 and
// the errno of the failed wait. `before_reaping` is called with the pid of the child that
// ended while it is still unreaped (its pid not yet free for another process).
struct ChildWait {
  int pid = -1;
  int status = 0;
  int error = 0;
};
ChildWait wait_for_any_child(const std::function<void(int)>& before_reaping);

// The init process's reaping loop: reaps every child that ends until `worker` does, and gives
// the status to end with (the worker's exit status; 1 when a signal ended it), or nullopt
// when no child is left. An interrupted wait is repeated at once; any other failure is
// logged ("Error in init process loop: ...") and the wait repeated after `error_pause`.
std::optional<int> reap_until_worker_ends(int worker, const std::function<ChildWait()>& wait,
                                          std::chrono::duration<double> error_pause);

// Ends the process at once with `status`, running no exit hooks, after flushing the logs.
[[noreturn]] void exit_immediately(int status);

// Init-process mode. From begin_fork_forwarding() on, SIGTERM and SIGINT go to the worker:
// held until set_forwarding_target() names it in the parent, then sent straight to it until
// end_forwarding() (the worker has ended; later ones are dropped). begin_fork_forwarding()
// returns once no SIGTERM action runs. What the signal pipe then holds arrived before the
// fork: the parent drops it, and the worker, in end_fork_forwarding_in_worker(), gets a
// dispatcher of its own and replays every signal that had not taken effect in the parent
// (still in the pipe or with the dispatcher) together with those it received itself
// meanwhile. cancel_fork_forwarding() undoes begin_fork_forwarding() when the fork failed.
void begin_fork_forwarding();
void cancel_fork_forwarding();
void set_forwarding_target(int pid);
void end_forwarding();
void end_fork_forwarding_in_worker();

}  // namespace kestrova_protocol::detail

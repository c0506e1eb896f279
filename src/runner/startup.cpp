// Start-up of the runner, with the optional init process.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "cancellation/cancellation.hpp"
#include "cancellation/control_connection.hpp"
#include "concurrency/interrupt.hpp"
#include "kestrova_protocol/base_runner.hpp"
#include "process/process_hooks.hpp"
#include "process/util.hpp"
#include "runner/task_table.hpp"
#include "utils/health_servers.hpp"

namespace kestrova_protocol {

void BaseRunner::start(std::optional<bool> make_init_process) {
  if (started_.exchange(true)) throw std::runtime_error("start() was already called on this runner");
  {
    std::lock_guard lk(start_mu_);
    start_thread_ = std::this_thread::get_id();
  }
  struct StartReturned {
    BaseRunner& runner;
    ~StartReturned() {
      {
        std::lock_guard lk(runner.start_mu_);
        runner.start_thread_.reset();
      }
      runner.start_cv_.notify_all();
    }
  } start_returned{*this};
  // In a fork child of the process that built the runner, SIGTERM and SIGINT reach it once
  // the child has a dispatcher of its own.
  detail::install_signal_dispatch();
  const bool init_process_mode =
      make_init_process.has_value()
          ? *make_init_process
          : detail::flag_text_is_on(detail::getenv_opt("KESTROVA_DAEMONIZE").value_or("true"));
  detail::set_interrupt_target(std::this_thread::get_id());
  struct ClearTarget {
    ~ClearTarget() {
      detail::set_interrupt_target(std::thread::id{});
      detail::clear_pending_interrupt();
    }
  } clear_target;
  const bool port_set = health_check_port_.has_value() && *health_check_port_ != 0;

  // An interrupt on the way to the long-poll loop (the worker's first connection, say) ends
  // the process as the loop's own handling does: it never leaves start().
  try {
    if (init_process_mode) {
      // A probe server that the host started just before is set up in full first: the worker
      // would inherit a half-built one, and the locks its thread held.
      detail::wait_for_health_servers_set_up();
      // Termination signals that arrive while forking are held and reach the worker once it
      // exists.
      detail::begin_fork_forwarding();
      const pid_t parent = ::getpid();
      // The init process reaps its worker itself: with SIGCHLD ignored (or a handler that
      // reaps), the worker's status would be lost to it. The worker, where the host's code
      // runs, keeps the host's disposition.
      struct sigaction host_sigchld {};
      struct sigaction default_sigchld {};
      default_sigchld.sa_handler = SIG_DFL;
      sigemptyset(&default_sigchld.sa_mask);
      ::sigaction(SIGCHLD, &default_sigchld, &host_sigchld);
      // A stop() on another thread comes before the fork (the worker inherits the stop flag) or
      // after the worker's pid is known (the stop is passed on to it).
      std::unique_lock init_lock(init_mu_);
      // A stop on another thread may hold the task table's lock: the child, which has no such
      // thread, would find it held for ever. The fork waits for it instead.
      std::unique_lock table_lock(tasks_->lock);
      const pid_t pid = ::fork();
      const int fork_error = errno;
      table_lock.unlock();
      if (pid > 0) worker_pid_ = pid;
      init_lock.unlock();
      if (pid <= 0) ::sigaction(SIGCHLD, &host_sigchld, nullptr);
      if (pid < 0) {
        detail::cancel_fork_forwarding();
        throw std::system_error(fork_error, std::generic_category(), "fork");
      }
      if (pid == 0) {
        detail::end_fork_forwarding_in_worker();
        // A worker whose init process is gone (killed) stops instead of running on unseen.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::raise(SIGTERM);
        if (auto inherited = channel_.load()) {
          try {
            inherited->close_after_fork();
          } catch (const std::exception&) {
          }
        }
        channel_.store(nullptr);
        stub_.store(nullptr);
        _update_stub();
        if (port_set) utils::start_health_server_thread(*health_check_port_ + 1);
      } else {
        detail::set_forwarding_target(pid);
        if (port_set) PROXY_READINESS_PORT.store(*health_check_port_ + 1);
        _run_init_process(pid);
        return;
      }
    }

    control_->thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "control-connect");
      try {
        detail::_start_control_connection(*this);
      } catch (...) {
        logger_.exception("Control connection thread failed");
      }
    });
    logger_.info("Control connection thread started");
    _long_poll_loop();
  } catch (const KeyboardInterrupt&) {
    logger_.info("KeyboardInterrupt caught by main thread. Shutting down...");
    force_stop();
    detail::exit_immediately(130);
  }
}

void BaseRunner::_run_init_process(int child_pid) {
  // Orphans of the worker's process tree come to this process even when it is not process 1.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  is_alive.store(true);
  is_ready.store(false);
  is_startup.store(true);
  const auto exit_status = detail::reap_until_worker_ends(
      child_pid,
      [&] {
        return detail::wait_for_any_child([&](int pid) {
          if (pid == child_pid) _worker_ended();
        });
      },
      timings_.init_process_error_pause);
  if (!exit_status) {
    _worker_ended();
    return;  // no child left
  }
  // A normal end of the process with the worker's status: the exit hooks run.
  logger_.flush();
  std::exit(*exit_status);
}

namespace detail {

ChildWait wait_for_any_child(const std::function<void(int)>& before_reaping) {
  ChildWait result;
  siginfo_t ended{};
  if (::waitid(P_ALL, 0, &ended, WEXITED | WNOWAIT) != 0) {
    result.error = errno;
    return result;
  }
  if (before_reaping) before_reaping(ended.si_pid);
  result.pid = ::waitpid(ended.si_pid, &result.status, 0);
  if (result.pid < 0) result.error = errno;
  return result;
}

std::optional<int> reap_until_worker_ends(int worker, const std::function<ChildWait()>& wait,
                                          std::chrono::duration<double> error_pause) {
  for (;;) {
    const ChildWait ended = wait();
    if (ended.pid < 0) {
      if (ended.error == ECHILD) return std::nullopt;
      if (ended.error == EINTR) continue;
      kestrova::utils::logger.error("Error in init process loop: %s",
                                    std::system_error(ended.error, std::generic_category()).what());
      std::this_thread::sleep_for(error_pause);
      continue;
    }
    // Any other child (an orphan handed to this process) is reaped and nothing else happens.
    if (ended.pid == worker) return WIFEXITED(ended.status) ? WEXITSTATUS(ended.status) : 1;
  }
}

}  // namespace detail

}  // namespace kestrova_protocol

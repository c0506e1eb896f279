// Programs that the lifecycle tests run as subprocesses. Each prints one line per event on
// stdout and ends with the status the test expects to see through the init process.
//
//   kp_lifecycle_probe serve <server address> <threads> <status> [init|noinit|default|init-sigchld-ignored]
//                            [health port]
//     runs a runner with echo predict, started with true, false or no argument (init by
//     default; init-sigchld-ignored: init, with SIGCHLD ignored by the host); "spawn-orphan" items make the worker spawn an orphan grandchild whose pid is
//     the item's output text, "whoami" items answer the worker's pid; main returns <status>
//     after start().
//   kp_lifecycle_probe fork-under-task-lock <server address>
//     as serve with one thread in init-process mode, while another thread holds the task
//     table's lock across the fork.
//   kp_lifecycle_probe destroy-running
//     destroys a runner whose class never calls stop() while its polling threads run.
//   kp_lifecycle_probe idle
//     loads the library and reports its threads and signal dispositions.
//   kp_lifecycle_probe stop-windows <server address> <threads> <init|noinit> <sigterm|host>
//     as serve, and pauses at each moment where a late SIGTERM may come: it prints the
//     moment's name and goes on once it has read one byte from stdin. A "hold" item prints
//     "holding"; with sigterm the item is then held until the stop has begun ("stopping");
//     with host its predict calls stop() itself. Then "runner gone" once the runner is
//     destroyed, and "exiting" in an exit hook ("init process exiting" in the init process).
//     main returns 0.
//   kp_lifecycle_probe signal-at <moment> <TERM|INT> <threads>
//     an offline runner in init-process mode that sends itself the signal at one moment of its
//     start-up: before-runner, before-start (the runner built, just before start()),
//     start-entered (as start() is entered: the thread is already the interrupt target),
//     fork-prepare, fork-parent or fork-child (from fork handlers: before the fork, in the
//     init process just after it, in the worker at its first moment). The worker's first
//     connection takes 200 ms. main returns 7 after start().
//   kp_lifecycle_probe probe-server-at-fork
//     starts the host's probe server, whose listen() is held (until the fork's prepare
//     handler runs, or 1 s after start() is entered), then an offline runner in init-process
//     mode; prints "probe server set up at fork: yes" (or "no") from the fork's prepare
//     handler, and the worker sends itself SIGTERM. main returns 7 after start().
//   kp_lifecycle_probe sigterm-under-thread-limit
//     SIGTERM to a runner while the process may create no thread, then, the limit lifted, to
//     a second runner; prints "first=<stopped> second=<stopped>" (1 or 0).
//   kp_lifecycle_probe host-stop <server address> <threads> <status> <init|noinit>
//     as serve; a thread that the host starts before start() calls stop() once it has read
//     one byte from stdin. main returns <status> after start().
//   kp_lifecycle_probe fork-child <server address> <threads> <idle|start|two-runners>
//     forks a child without exec from a process that has a runner: "idle" waits in pause(),
//     "start" runs start(false) and returns 7; with "two-runners", the parent's runner was
//     stopped by SIGTERM before the fork, and the child builds two runners in turn, each
//     stopped by a SIGTERM that it sends itself, and returns 7 when both stopped. The parent
//     prints "child <pid>", then "exited <status>" or "signaled <signal>" when the child ends.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "concurrency/interrupt.hpp"
#include "kestrova_protocol/kestrova_protocol.hpp"
#include "kestrova_protocol/utils/health.hpp"
#include "process/process_hooks.hpp"
#include "test_runner.hpp"

using namespace kestrova::testing;

namespace {

int count_threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

bool default_disposition(int sig) {
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return sa.sa_handler == SIG_DFL;
}

// Forks a child that forks a grandchild and exits at once: the grandchild is orphaned and
// ends a little later. Returns the grandchild's pid.
pid_t spawn_orphan() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      ::usleep(300 * 1000);
      ::_exit(0);
    }
    [[maybe_unused]] auto n = ::write(fds[1], &grandchild, sizeof grandchild);
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t grandchild = -1;
  [[maybe_unused]] auto n = ::read(fds[0], &grandchild, sizeof grandchild);
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return grandchild;
}

kestrova_grpc::RunnerItemOutput text_output(const std::string& text) {
  kestrova_grpc::RunnerItemOutput out;
  out.mutable_multi_output_response()->add_outputs()->mutable_data()->mutable_text()->set_raw(text);
  return out;
}

kestrova_grpc::RunnerItemOutput serve_item(const kestrova_grpc::RunnerItem& item) {
  if (item.id() == "spawn-orphan") return text_output(std::to_string(spawn_orphan()));
  if (item.id() == "whoami") return text_output(std::to_string(::getpid()));
  return echo_output(item);
}

// The runner's options against the test's API, whose scripts hand out their items at once and
// end calls without work after a short long poll: the read limit is long, so that a script
// that a loaded machine slows does not lose its item to it.
kestrova_protocol::RunnerOptions probe_options(const std::string& address) {
  auto options = offline_options();
  options.base_url = address;
  options.timings.grpc_stream_read_message_timeout = kestrova_protocol::Timings::Seconds(30.0);
  return options;
}

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// Prints `moment` and waits for the test's go-ahead. Unbuffered: in init-process mode both
// processes read the same stdin, each only the byte meant for it.
void pause_at(const char* moment) {
  say(moment);
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
  }
}

int stop_windows(const std::string& address, int threads, bool init_process, bool by_sigterm) {
  kestrova::utils::logger.set_level(kestrova::utils::LogLevel::warning);
  const pid_t main_pid = ::getpid();
  // Registered before the runner's hook, so that it runs after it.
  static int hook_owner = 0;
  kestrova_protocol::detail::register_exit_hook(&hook_owner, [init_process, main_pid] {
    pause_at(init_process && ::getpid() == main_pid ? "init process exiting" : "exiting");
  });
  {
    auto options = probe_options(address);
    options.num_parallel_polls = threads;
    TestRunner runner(options);
    runner.predict = [&runner, by_sigterm](const kestrova_grpc::RunnerItem& item) {
      if (item.id() != "hold") return echo_output(item);
      if (!by_sigterm) {
        runner.stop();
        return echo_output(item);
      }
      say("holding");
      while (!runner.is_stop()) ::usleep(1000);
      pause_at("stopping");
      return echo_output(item);
    };
    runner.start(init_process);
  }
  pause_at("runner gone");
  return 0;
}

// signal-at: the signal, the moment, and the worker's first connection.
int g_signal = 0;
std::string g_moment;
ScriptedAuthHelper* g_auth = nullptr;

void signal_self_at(const char* moment) {
  if (g_moment == moment) ::kill(::getpid(), g_signal);
}

int signal_at(const std::string& moment, int sig, int threads) {
  // The API cannot be reached: every call fails, and says so.
  kestrova::utils::logger.set_level(kestrova::utils::LogLevel::fatal);
  g_signal = sig;
  g_moment = moment;
  signal_self_at("before-runner");
  auto options = offline_options();
  options.num_parallel_polls = threads;
  TestRunner runner(options);
  auto auth = std::make_unique<ScriptedAuthHelper>(options.base_url);
  g_auth = auth.get();
  runner.replace_auth_helper(std::move(auth));
  ::pthread_atfork([] { signal_self_at("fork-prepare"); }, [] { signal_self_at("fork-parent"); },
                   [] {
                     g_auth->stall_ms = 200;
                     signal_self_at("fork-child");
                   });
  signal_self_at("before-start");
  if (moment == "start-entered") {
    kestrova_protocol::detail::set_interrupt_target(std::this_thread::get_id());
    ::kill(::getpid(), sig);
  }
  runner.start(true);
  return 7;
}

std::atomic<bool> g_hold_listen{false};  // probe-server-at-fork only
std::atomic<bool> g_fork_prepared{false};
std::atomic<bool> g_start_entered{false};
std::atomic<bool> g_listened{false};

int probe_server_at_fork() {
  using namespace std::chrono_literals;
  kestrova::utils::logger.set_level(kestrova::utils::LogLevel::fatal);
  ::pthread_atfork(
      [] {
        const char* line = g_listened ? "probe server set up at fork: yes\n" : "probe server set up at fork: no\n";
        (void)!::write(STDOUT_FILENO, line, std::char_traits<char>::length(line));
        g_fork_prepared = true;
      },
      nullptr, [] { ::kill(::getpid(), SIGTERM); });
  g_hold_listen = true;
  kestrova_protocol::utils::start_health_server_thread(0);
  TestRunner runner(offline_options());
  g_start_entered = true;
  runner.start(true);
  return 7;
}

}  // namespace

// The probe server's listen(): held, so that its thread is in the middle of setting up when
// start() is entered.
extern "C" int listen(int fd, int backlog) noexcept {
  using namespace std::chrono_literals;
  const int result = static_cast<int>(::syscall(SYS_listen, fd, backlog));
  if (g_hold_listen && !g_listened) {
    const auto bound = std::chrono::steady_clock::now() + 30s;
    std::optional<std::chrono::steady_clock::time_point> after_start;
    while (!g_fork_prepared && std::chrono::steady_clock::now() < bound) {
      if (g_start_entered && !after_start) after_start = std::chrono::steady_clock::now() + 1s;
      if (after_start && std::chrono::steady_clock::now() > *after_start) break;
      ::usleep(1000);
    }
    g_listened = true;
  }
  return result;
}

namespace {

bool stops_within_a_while(const kestrova_protocol::BaseRunner& runner) {
  for (int i = 0; i < 60000 && !runner.is_stop(); ++i) ::usleep(1000);
  return runner.is_stop();
}

int sigterm_under_thread_limit() {
  kestrova::utils::logger.set_level(kestrova::utils::LogLevel::fatal);
  const auto options = offline_options();
  TestRunner first(options, "first");
  // No thread can be created from here on. The limit holds the processes of the real user
  // back, not root's: as root, the process takes a user of its own first.
  constexpr id_t spare_id = 65533;
  if (::getuid() == 0 && (::setgid(spare_id) != 0 || ::setuid(spare_id) != 0)) return 3;
  rlimit limit{};
  ::getrlimit(RLIMIT_NPROC, &limit);
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = 0;
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 4;
  ::kill(::getpid(), SIGTERM);
  const bool first_stopped = stops_within_a_while(first);
  limit.rlim_cur = soft;
  ::setrlimit(RLIMIT_NPROC, &limit);
  TestRunner second(options, "second");
  ::kill(::getpid(), SIGTERM);
  const bool second_stopped = stops_within_a_while(second);
  std::printf("first=%d second=%d\n", first_stopped ? 1 : 0, second_stopped ? 1 : 0);
  std::fflush(stdout);
  return 0;
}

int host_stop(const std::string& address, int threads, int status, bool init_process) {
  kestrova::utils::logger.set_level(kestrova::utils::LogLevel::warning);
  auto options = probe_options(address);
  options.num_parallel_polls = threads;
  TestRunner runner(options);
  static std::atomic<bool> reading{false};
  static std::atomic<bool> stop_returned{false};
  std::thread([&runner] {
    char byte = 0;
    reading = true;
    while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
    }
    runner.stop();
    stop_returned = true;
  }).detach();
  // Forked only once the thread has started (under a sanitizer, a thread that starts while
  // the process forks may hold the allocator's lock in the child).
  while (!reading) ::usleep(1000);
  const pid_t host_pid = ::getpid();
  runner.start(init_process);
  // The host thread exists only in the process that started it.
  if (::getpid() == host_pid)
    for (int i = 0; i < 60000 && !stop_returned; ++i) ::usleep(1000);
  return status;
}

// Two runners in turn, each stopped by a SIGTERM that the process sends itself: 7 when
// both stopped.
int two_runners_stopped_in_turn(const kestrova_protocol::RunnerOptions& options) {
  for (const char* id : {"first", "second"}) {
    TestRunner runner(options, id);
    ::kill(::getpid(), SIGTERM);
    if (!stops_within_a_while(runner)) return 1;
  }
  return 7;
}

int fork_child(const std::string& address, int threads, const std::string& child_does) {
  kestrova::utils::logger.set_level(kestrova::utils::LogLevel::warning);
  auto options = probe_options(address);
  options.num_parallel_polls = threads;
  std::optional<TestRunner> runner;
  if (child_does == "two-runners") {
    // The SIGTERM thread that this stop starts waits for the next SIGTERM as the process
    // forks: the child must not wait for that thread.
    TestRunner stopped(options, "stopped");
    ::kill(::getpid(), SIGTERM);
    if (!stops_within_a_while(stopped)) return 3;
  } else {
    runner.emplace(options);
  }
  const pid_t child = ::fork();
  if (child < 0) return 3;
  if (child == 0) {
    if (child_does == "two-runners") return two_runners_stopped_in_turn(options);
    if (child_does == "idle")
      for (;;) ::pause();
    runner->start(false);
    return 7;
  }
  std::printf("child %d\n", static_cast<int>(child));
  std::fflush(stdout);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    std::printf("exited %d\n", WEXITSTATUS(status));
  else
    std::printf("signaled %d\n", WTERMSIG(status));
  std::fflush(stdout);
  return 0;
}

// A runner class that forgets to call stop() in its destructor.
class WithoutStop : public kestrova_protocol::BaseRunner {
 public:
  using BaseRunner::BaseRunner;
  kestrova_grpc::RunnerItemOutput runner_item_predict(const kestrova_grpc::RunnerItem& item) override {
    return echo_output(item);
  }
  Sequence<kestrova_grpc::RunnerItemOutput> runner_item_generate(const kestrova_grpc::RunnerItem&) override {
    return {};
  }
  Sequence<kestrova_grpc::RunnerItemOutput> runner_item_stream(Sequence<kestrova_grpc::RunnerItem>) override {
    return {};
  }
  kestrova_grpc::RunnerItemOutput get_runner_item_output_for_status(const kestrova_grpc::Status&) override {
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "idle") {
    std::printf("threads=%d sigterm_default=%d sigint_default=%d\n", count_threads(),
                default_disposition(SIGTERM) ? 1 : 0, default_disposition(SIGINT) ? 1 : 0);
    return 0;
  }
  if (mode == "serve" && argc >= 5) {
    kestrova::utils::logger.set_level(kestrova::utils::LogLevel::warning);
    auto options = probe_options(argv[2]);
    options.num_parallel_polls = std::atoi(argv[3]);
    const int status = std::atoi(argv[4]);
    const std::string how = argc >= 6 ? argv[5] : "init";
    if (argc >= 7) options.health_check_port = std::atoi(argv[6]);
    TestRunner runner(options);
    runner.predict = serve_item;
    kestrova_protocol::utils::HealthProbeRequestHandler::is_ready = true;
    if (how == "init-sigchld-ignored") ::signal(SIGCHLD, SIG_IGN);
    if (how == "default")
      runner.start();
    else
      runner.start(how != "noinit");
    std::printf("start returned in %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    return status;
  }
  if (mode == "stop-windows" && argc >= 6) {
    return stop_windows(argv[2], std::atoi(argv[3]), std::string(argv[4]) == "init",
                        std::string(argv[5]) == "sigterm");
  }
  if (mode == "signal-at" && argc >= 5) {
    return signal_at(argv[2], std::string(argv[3]) == "INT" ? SIGINT : SIGTERM, std::atoi(argv[4]));
  }
  if (mode == "sigterm-under-thread-limit") return sigterm_under_thread_limit();
  if (mode == "probe-server-at-fork") return probe_server_at_fork();
  if (mode == "host-stop" && argc >= 6) {
    return host_stop(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::string(argv[5]) == "init");
  }
  if (mode == "fork-child" && argc >= 5) return fork_child(argv[2], std::atoi(argv[3]), argv[4]);
  if (mode == "fork-under-task-lock" && argc >= 3) {
    kestrova::utils::logger.set_level(kestrova::utils::LogLevel::warning);
    TestRunner runner(probe_options(argv[2]));
    runner.predict = serve_item;
    // As a stop on another thread would: the lock is held while start() forks.
    std::atomic<bool> held{false};
    std::thread holder([&] {
      std::lock_guard lk(kestrova_protocol::detail::RunnerAccess::task_table_lock(runner));
      held = true;
      ::usleep(500 * 1000);
    });
    while (!held) ::usleep(1000);
    holder.detach();  // the worker child has no such thread; the parent never returns here
    runner.start(true);
    return 0;
  }
  if (mode == "destroy-running") {
    auto options = offline_options();
    options.num_parallel_polls = 2;
    auto* runner = new WithoutStop("runner-1", "nodepool-1", "cluster-1", options);
    std::thread host([runner] { runner->start(false); });
    // Unreachable API: the polling threads keep failing, refreshing and retrying.
    for (int i = 0; i < 10000 && kestrova_protocol::detail::RunnerAccess::live_polling_threads(*runner) < 2; ++i)
      ::usleep(1000);
    delete runner;
    host.join();
    std::printf("destroyed\n");
    return 0;
  }
  return 2;
}

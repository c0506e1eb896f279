#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <memory>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "kestrova/utils/log_capture.hpp"
#include "kestrova_protocol/utils/health.hpp"
#include "local_port.hpp"
#include "test_runner.hpp"

extern char** environ;

using namespace kestrova::testing;
using namespace std::chrono_literals;
using kestrova_protocol::utils::HealthProbeRequestHandler;

namespace {

// A bound for what a loaded machine does in well under a second: a helper program's start and
// first call, its end after a signal.
constexpr auto kLong = 60s;

std::string helper(const char* name) {
  const char* dir = std::getenv("KP_TEST_HELPER_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

// A child process running one of the helper programs, with extra environment variables. It
// leads a process group of its own, so that a failed test leaves none of its descendants
// behind (a worker whose init process was killed would keep the test's output open). With
// `piped`, its stdin and stdout are one socket to the test.
class Subprocess {
 public:
  Subprocess(std::vector<std::string> args, std::vector<std::string> extra_env = {}, bool piped = false) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int ends[2] = {-1, -1};
    if (piped && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
      posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
      posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    }
    if (::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (ends[1] >= 0) ::close(ends[1]);
    socket_ = ends[0];
  }
  ~Subprocess() {
    if (socket_ >= 0) ::close(socket_);
    if (pid_ <= 0) return;
    // The leader is not reaped before this (wait() leaves it a zombie), so its process group
    // id cannot have been given to another process meanwhile.
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }
  // Piped: the next line of its stdout, without the newline; nullopt at its end or when
  // none came in time.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto end = output_.find('\n'); end != std::string::npos) {
        std::string line = output_.substr(0, end);
        output_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{socket_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[256];
      const ssize_t n = ::read(socket_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      output_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Piped: one byte to its stdin (nothing when it is gone).
  void write_byte() const { [[maybe_unused]] const ssize_t n = ::send(socket_, "g", 1, MSG_NOSIGNAL); }
  // The wait status, or nullopt when the process has not ended in time. The process is left
  // unreaped until the destructor.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
        // The wait status that waitpid would give.
        status_ = info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8 : info.si_status & 0x7f;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }
  std::optional<int> exit_code(std::chrono::milliseconds timeout) {
    auto s = wait(timeout);
    if (!s) return std::nullopt;
    return WIFEXITED(*s) ? WEXITSTATUS(*s) : 128 + WTERMSIG(*s);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  int socket_ = -1;
  std::string output_;
};

// A server whose every work call asks for one item with the given id and keeps the output.
Script serve_one(const std::string& id) {
  return serve_items({work_response(make_item(id, kestrova_grpc::UNARY_UNARY, 1))}, {{"req_id", "rq"}}, kLong);
}

std::string posted_text(const RecordedCall& call) {
  for (const auto& r : call.requests)
    if (r.runner_item_outputs_size() == 1 && r.runner_item_outputs(0).multi_output_response().outputs_size() == 1)
      return r.runner_item_outputs(0).multi_output_response().outputs(0).data().text().raw();
  return "";
}

// The API of the tests that run the probe helper: calls without work end quietly after a short
// long poll, as the probe's long read limit expects, so that its stop need not wait one out.
struct ProbeApi : TestApiServer {
  ProbeApi() { set_default_work_script(end_idle_call_after(100ms)); }
};

// The text that the call of the item posted, once that call has ended ("" if none did in time).
std::string posted_item_text(const TestApiServer& server) {
  std::string text;
  eventually(
      [&] {
        for (const auto& call : server.work_calls())
          if (call.done && !(text = posted_text(call)).empty()) return true;
        return false;
      },
      kLong);
  return text;
}

// "exited <status>" or "signaled <signal>" for a wait status.
std::string ending(int status) {
  return WIFEXITED(status) ? "exited " + std::to_string(WEXITSTATUS(status))
                           : "signaled " + std::to_string(WTERMSIG(status));
}

// Runs the probe helper against `server` in init-process mode with `threads` polling threads
// and waits until its worker polls.
struct InitProcess {
  InitProcess(TestApiServer& server, int threads, int status, std::vector<std::string> env = {},
              std::optional<int> health_port = std::nullopt)
      : process(make_args(server, threads, status, health_port), std::move(env)) {}

  static std::vector<std::string> make_args(TestApiServer& server, int threads, int status,
                                            std::optional<int> health_port) {
    std::vector<std::string> args{helper("kp_lifecycle_probe"), "serve", server.address(), std::to_string(threads),
                                  std::to_string(status), "init"};
    if (health_port) args.push_back(std::to_string(*health_port));
    return args;
  }
  Subprocess process;
};

// Runs the stop-windows probe with two polling threads, answers each moment it pauses at, and
// sends SIGTERM (to the process started: in init-process mode the init process, which
// forwards it) at the moments named. The SIGTERM at `killed_at` must end the process, which
// gets no answer there. Gives the moments seen and the exit code.
struct StopWindowsRun {
  std::vector<std::string> moments;
  std::optional<int> exit_code;
};
StopWindowsRun run_stop_windows(bool init_process, const char* stopped_by, const std::set<std::string>& sigterm_at,
                                const std::string& killed_at = "") {
  ProbeApi server;
  server.push_work_script(serve_one("hold"));
  Subprocess process({helper("kp_lifecycle_probe"), "stop-windows", server.address(), "2",
                      init_process ? "init" : "noinit", stopped_by},
                     {}, /*piped=*/true);
  StopWindowsRun run;
  while (auto moment = process.read_line(kLong)) {
    run.moments.push_back(*moment);
    if (sigterm_at.contains(*moment) || *moment == killed_at) {
      process.signal(SIGTERM);
      if (*moment == killed_at) continue;
      // Time for the signal to reach the runner's handling before the process goes on; a
      // SIGTERM handled later meets a later moment, which must end the same way.
      std::this_thread::sleep_for(100ms);
    }
    if (*moment != "holding") process.write_byte();
  }
  run.exit_code = process.exit_code(kLong);
  return run;
}

}  // namespace

TEST(Lifecycle, LoadingTheLibraryStartsNothing) {
  FILE* p = ::popen((helper("kp_lifecycle_probe") + " idle").c_str(), "r");
  char buf[128] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
  ::pclose(p);
  EXPECT_EQ(std::string(buf), "threads=1 sigterm_default=1 sigint_default=1\n");
}

TEST(Lifecycle, WorkerServesAfterTheForkAndSigtermEndsItWithItsStatus) {
  ProbeApi server;
  server.push_work_script(serve_one("whoami"));
  InitProcess init(server, 2, 7);
  const std::string posted = posted_item_text(server);
  ASSERT_FALSE(posted.empty()) << "the worker did not serve its item";
  const auto worker_pid = std::stoi(posted);
  EXPECT_NE(worker_pid, init.process.pid());
  init.process.signal(SIGTERM);
  EXPECT_EQ(init.process.exit_code(kLong), 7) << "the process did not end after SIGTERM";
  EXPECT_EQ(::kill(worker_pid, 0), -1);  // the worker is gone, and was reaped
}

// A signal that the start-up helper sends itself at one moment of an init-process start-up
// (kp_lifecycle_probe signal-at): how the process ends, every round.
struct StartUpSignal {
  const char* moment;
  int threads;
  const char* ends;
};
void expect_start_up_signal_ends(int sig, const std::vector<StartUpSignal>& cases, int rounds) {
  for (const auto& c : cases) {
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(std::string(c.moment) + ", " + std::to_string(c.threads) + " thread(s), round " +
                   std::to_string(round));
      Subprocess process({helper("kp_lifecycle_probe"), "signal-at", c.moment, sig == SIGINT ? "INT" : "TERM",
                          std::to_string(c.threads)});
      const auto status = process.wait(kLong);
      ASSERT_TRUE(status.has_value()) << "the process did not end";
      ASSERT_EQ(ending(*status), c.ends);
    }
  }
}

// A SIGTERM at any moment of the start-up, the fork included, reaches the worker, which
// stops and ends with the host's status (7), and so does the init process. Before the runner
// exists SIGTERM takes its default action.
TEST(Lifecycle, SigtermDuringStartUpIsNeverLost) {
  expect_start_up_signal_ends(SIGTERM,
                              {{"before-runner", 2, "signaled 15"},
                               {"before-start", 2, "exited 7"},
                               {"fork-prepare", 2, "exited 7"},
                               {"fork-parent", 2, "exited 7"},
                               {"fork-child", 2, "exited 7"}},
                              3);
}

// The host's probe server, started just before start(), is still setting up (its listen() is
// held) when start() is entered: the fork waits until it serves, so that the worker inherits
// no server half built, nor a lock that its thread held.
TEST(Lifecycle, StartForksOnceTheHostsProbeServerIsSetUp) {
  Subprocess process({helper("kp_lifecycle_probe"), "probe-server-at-fork"}, {}, /*piped=*/true);
  EXPECT_EQ(process.read_line(kLong), "probe server set up at fork: yes");
  const auto status = process.wait(kLong);
  ASSERT_TRUE(status.has_value()) << "the process did not end";
  EXPECT_EQ(ending(*status), "exited 7");
}

// The host's own stop() from a thread that it started before start(): in init-process mode
// that thread lives in the init process, which passes the stop on to the worker. Either way
// the worker stops and the process ends with the host's status.
TEST(Lifecycle, StopFromAHostThreadEndsTheProcessInBothModes) {
  for (const bool init_process : {false, true}) {
    SCOPED_TRACE(init_process ? "init process" : "only process");
    ProbeApi server;
    Subprocess process({helper("kp_lifecycle_probe"), "host-stop", server.address(), "2", "7",
                        init_process ? "init" : "noinit"},
                       {}, /*piped=*/true);
    ASSERT_TRUE(server.wait_for_work_calls(2, kLong)) << "the runner never polled";
    process.write_byte();
    EXPECT_EQ(process.exit_code(kLong), 7) << "the process did not end with the host's status";
  }
}

// A SIGINT at any moment after start() is entered, the fork included, reaches the worker and
// ends the process with 130: the worker's first connection, where it arrives, comes before
// any call.
TEST(Lifecycle, InterruptDuringStartUpEndsWith130) {
  std::vector<StartUpSignal> cases;
  for (const int threads : {1, 2})
    for (const char* moment : {"start-entered", "fork-prepare", "fork-parent", "fork-child"})
      cases.push_back({moment, threads, "exited 130"});
  expect_start_up_signal_ends(SIGINT, cases, 2);
}

// A SIGTERM that comes while the process can create no thread (a limit on processes) still
// stops the runner; once the limit is lifted, a SIGTERM stops a newer runner as usual.
TEST(Lifecycle, SigtermWhileNoThreadCanBeCreatedStillStops) {
  FILE* p = ::popen((helper("kp_lifecycle_probe") + " sigterm-under-thread-limit").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  const bool read = std::fgets(buf, sizeof buf, p) != nullptr;
  const int status = ::pclose(p);
  ASSERT_TRUE(read) << ending(status);
  EXPECT_EQ(std::string(buf), "first=1 second=1\n");
}

// A fork child (without exec) of a process that has a runner: SIGTERM and SIGINT take their
// default action there, unless the child runs a runner, which then stops on them as usual.
TEST(Lifecycle, SignalsInAForkChildOfAProcessWithARunner) {
  struct Case {
    const char* child_does;
    int sig;  // 0: the child signals itself
    const char* ends;
  };
  for (const Case c : {Case{"idle", SIGTERM, "signaled 15"}, Case{"idle", SIGINT, "signaled 2"},
                       Case{"start", SIGTERM, "exited 7"}, Case{"start", SIGINT, "exited 130"},
                       Case{"two-runners", 0, "exited 7"}}) {
    SCOPED_TRACE(std::string(c.child_does) + " " + std::to_string(c.sig));
    ProbeApi server;
    Subprocess process({helper("kp_lifecycle_probe"), "fork-child", server.address(), "2", c.child_does}, {},
                       /*piped=*/true);
    const auto child_line = process.read_line(kLong);
    ASSERT_TRUE(child_line && child_line->starts_with("child ")) << child_line.value_or("no line");
    const pid_t child = std::stoi(child_line->substr(6));
    if (std::string(c.child_does) == "start") {
      ASSERT_TRUE(server.wait_for_work_calls(2, kLong)) << "the child's runner never polled";
    }
    if (c.sig != 0) ::kill(child, c.sig);
    EXPECT_EQ(process.read_line(kLong).value_or("the child did not end"), c.ends);
  }
}

// A host that ignores SIGCHLD: the init process still reaps its worker itself and ends with
// the worker's status (1 when the worker was killed); the host's code after start() runs in
// the worker only.
TEST(Lifecycle, InitProcessReapsItsWorkerWhenTheHostIgnoresSigchld) {
  struct Case {
    int sig;
    bool to_worker;  // else to the init process
    int exit_code;
  };
  for (const Case c : {Case{SIGTERM, false, 7}, Case{SIGKILL, true, 1}}) {
    SCOPED_TRACE(c.sig);
    ProbeApi server;
    server.push_work_script(serve_one("whoami"));
    Subprocess process({helper("kp_lifecycle_probe"), "serve", server.address(), "1", "7", "init-sigchld-ignored"},
                       {}, /*piped=*/true);
    const std::string worker = posted_item_text(server);
    ASSERT_FALSE(worker.empty()) << "the worker did not serve its item";
    ::kill(c.to_worker ? std::stoi(worker) : process.pid(), c.sig);
    EXPECT_EQ(process.exit_code(kLong), c.exit_code) << "the process did not end";
    std::vector<std::string> returned;
    while (auto line = process.read_line(kLong)) returned.push_back(*line);
    EXPECT_EQ(returned, c.to_worker ? std::vector<std::string>{}
                                    : std::vector<std::string>{"start returned in " + worker});
  }
}

TEST(Lifecycle, InterruptThroughTheInitProcess) {
  struct Case {
    int threads;
    int expected;  // several threads: the forced stop and 130; one thread: a normal end
  };
  for (const Case c : {Case{2, 130}, Case{1, 7}}) {
    SCOPED_TRACE(c.threads);
    ProbeApi server;
    InitProcess init(server, c.threads, 7);
    ASSERT_TRUE(server.wait_for_work_calls(static_cast<std::size_t>(c.threads), kLong))
        << "the worker's threads did not all poll";
    std::this_thread::sleep_for(100ms);
    init.process.signal(SIGINT);
    EXPECT_EQ(init.process.exit_code(kLong), c.expected) << "the process did not end after SIGINT";
  }
}

TEST(Lifecycle, WorkerEndedByASignalGivesStatusOne) {
  ProbeApi server;
  server.push_work_script(serve_one("whoami"));
  InitProcess init(server, 1, 0);
  const std::string posted = posted_item_text(server);
  ASSERT_FALSE(posted.empty()) << "the worker did not serve its item";
  ::kill(std::stoi(posted), SIGKILL);
  EXPECT_EQ(init.process.exit_code(kLong), 1) << "the init process did not end with its worker";
}

// An API that cannot be reached: every call fails with UNAVAILABLE, every refresh makes a new
// channel, and the 121st error ends the worker, and so the init process, with status 1.
TEST(Lifecycle, SpentConnectionBudgetEndsWorkerAndInitProcessWithOne) {
  ProbeApi server;
  const std::string unreachable = "127.0.0.1:" + std::to_string(free_port());
  Subprocess init({helper("kp_lifecycle_probe"), "serve", unreachable, "1", "0", "init"},
                  {"MAX_CONN_ERROR_INTERVAL_SEC=0"});
  EXPECT_EQ(init.exit_code(2 * kLong), 1) << "the spent budget did not end the process";
}

// A reachable API that fails calls after answering them resets the budget each time: the
// runner keeps going.
TEST(Lifecycle, ErrorsOfAnAnsweringApiDoNotSpendTheBudget) {
  ProbeApi server;
  server.set_default_work_script([](ServerCall& call) {
    call.send_initial_metadata({{"req_id", "rq"}});
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy");
  });
  InitProcess init(server, 1, 0, {"MAX_CONN_ERROR_INTERVAL_SEC=0"});
  ASSERT_TRUE(server.wait_for_work_calls(150, 2 * kLong)) << "the runner did not make its 150 calls";
  EXPECT_FALSE(init.process.wait(0ms).has_value());
  init.process.signal(SIGTERM);
  EXPECT_EQ(init.process.exit_code(kLong), 0) << "the process did not end after SIGTERM";
}

TEST(Lifecycle, OrphanedGrandchildIsReaped) {
  ProbeApi server;
  server.push_work_script(serve_one("spawn-orphan"));
  InitProcess init(server, 1, 0);
  const std::string posted = posted_item_text(server);
  ASSERT_FALSE(posted.empty()) << "the worker did not serve its item";
  const pid_t orphan = std::stoi(posted);
  ASSERT_GT(orphan, 0);
  // It was handed to the init process when its parent ended.
  {
    std::ifstream stat("/proc/" + std::to_string(orphan) + "/stat");
    std::string pid, comm, state;
    int ppid = 0;
    if (stat >> pid >> comm >> state >> ppid) {
      EXPECT_EQ(ppid, init.process.pid());
    }
  }
  // A zombie still answers kill(pid, 0); a reaped process does not.
  EXPECT_TRUE(eventually([&] { return ::kill(orphan, 0) == -1; }, kLong)) << "the orphan was not reaped";
  init.process.signal(SIGTERM);
  EXPECT_EQ(init.process.exit_code(kLong), 0) << "the process did not end after SIGTERM";
}

TEST(Lifecycle, WithoutTheInitProcessANormalEndGivesZero) {
  ProbeApi server;
  Subprocess runner({helper("kp_lifecycle_probe"), "serve", server.address(), "2", "0", "noinit"});
  ASSERT_TRUE(server.wait_for_work_calls(2, kLong)) << "the runner's threads did not both poll";
  runner.signal(SIGTERM);
  EXPECT_EQ(runner.exit_code(kLong), 0) << "the process did not end after SIGTERM";
}

// start() without an argument reads KESTROVA_DAEMONIZE ("true", "1" or "yes" in any case; an
// unset variable is on); a given argument wins over it. The worker answers "whoami" with its
// pid: the helper's own pid means no fork.
TEST(Lifecycle, InitProcessModeFromTheArgumentOrKestrovaDaemonize) {
  struct Case {
    std::optional<std::string> env;
    const char* how;  // how start() is called
    bool forks;
  };
  const Case cases[] = {
      {std::nullopt, "default", true}, {"TRUE", "default", true}, {"Yes", "default", true},
      {"1", "default", true},          {"false", "default", false}, {"on", "default", false},
      {"", "default", false},          {" true", "default", false}, {"true", "noinit", false},
      {"false", "init", true},
  };
  // The cases run side by side, each a helper program's start, fork and end with an API of its
  // own; each gets the variable in its own environment.
  ScopedEnv env;
  env.unset("KESTROVA_DAEMONIZE");
  struct Run {
    ProbeApi server;
    std::unique_ptr<Subprocess> process;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const auto& c : cases) {
    auto& run = *runs.emplace_back(std::make_unique<Run>());
    run.server.push_work_script(serve_one("whoami"));
    std::vector<std::string> extra;
    if (c.env) extra.push_back("KESTROVA_DAEMONIZE=" + *c.env);
    run.process = std::make_unique<Subprocess>(
        std::vector<std::string>{helper("kp_lifecycle_probe"), "serve", run.server.address(), "1", "0", c.how}, extra);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Subprocess& process = *runs[i]->process;
    SCOPED_TRACE(c.env.value_or("<unset>") + " " + c.how);
    const std::string posted = posted_item_text(runs[i]->server);
    EXPECT_FALSE(posted.empty()) << "the runner did not serve its item";
    if (!posted.empty()) {
      const int worker = std::stoi(posted);
      EXPECT_EQ(worker != process.pid(), c.forks) << worker << " " << process.pid();
    }
    process.signal(SIGTERM);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].env.value_or("<unset>") + " " + cases[i].how);
    EXPECT_EQ(runs[i]->process->exit_code(kLong), 0) << "the process did not end after SIGTERM";
  }
}

// A SIGTERM that comes while the stop that SIGTERM began runs, or once the runner is gone and
// the process ends, joins that stop: the process ends with the status of its normal end.
TEST(Lifecycle, LaterSigtermsJoinTheStopThatSigtermBegan) {
  const std::set<std::string> every{"holding", "stopping", "runner gone", "exiting", "init process exiting"};
  // The runs go side by side, each with an API of its own.
  std::vector<std::pair<bool, std::future<StopWindowsRun>>> runs;
  for (const bool init_process : {false, true})
    for (int round = 0; round < 3; ++round)
      runs.emplace_back(init_process, std::async(std::launch::async, [init_process, &every] {
                          return run_stop_windows(init_process, "sigterm", every);
                        }));
  int round = 0;
  for (auto& [init_process, future] : runs) {
    std::vector<std::string> expected{"holding", "stopping", "runner gone", "exiting"};
    if (init_process) expected.push_back("init process exiting");
    SCOPED_TRACE(std::string(init_process ? "init process" : "only process") + ", round " + std::to_string(round++ % 3));
    const auto run = future.get();
    EXPECT_EQ(run.moments, expected);
    EXPECT_EQ(run.exit_code, 0);
  }
}

// A runner that the host stopped leaves SIGTERM its default action once the runner is gone,
// until the process has begun to exit: from then on SIGTERM changes nothing.
TEST(Lifecycle, SigtermAfterTheHostsStopEndsTheProcessUntilItExits) {
  struct Case {
    bool init_process;
    std::set<std::string> sigterm_at;
    std::string killed_at;
    std::vector<std::string> moments;
    int exit_code;  // killed by SIGTERM: 143; a worker killed so: 1 from the init process
  };
  const Case cases[] = {
      {false, {}, "runner gone", {"runner gone"}, 143},
      {true, {}, "runner gone", {"runner gone", "init process exiting"}, 1},
      {false, {"exiting"}, "", {"runner gone", "exiting"}, 0},
      {true, {"exiting", "init process exiting"}, "", {"runner gone", "exiting", "init process exiting"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.init_process ? "init process, " : "only process, ") + "SIGTERM at " +
                 (c.killed_at.empty() ? *c.sigterm_at.begin() : c.killed_at));
    const auto run = run_stop_windows(c.init_process, "host", c.sigterm_at, c.killed_at);
    EXPECT_EQ(run.moments, c.moments);
    EXPECT_EQ(run.exit_code, c.exit_code);
  }
}

// A stop on another thread that holds the task table's lock while start() forks must not
// leave the worker with that lock held for ever: the worker polls (its first iteration takes
// the lock to report its tasks).
TEST(Lifecycle, ForkWhileAnotherThreadHoldsTheTaskTableLock) {
  ProbeApi server;
  Subprocess process({helper("kp_lifecycle_probe"), "fork-under-task-lock", server.address()});
  EXPECT_TRUE(server.wait_for_work_calls(1, kLong)) << "the worker never polled";
  process.signal(SIGTERM);
  EXPECT_EQ(process.exit_code(kLong), 0) << "the process did not end after SIGTERM";
}

// A runner class that never calls stop() in its destructor, destroyed while its polling
// threads run: the process says so and aborts, rather than have the threads call the model
// on a destroyed object.
TEST(Lifecycle, DestroyingARunnerWhoseThreadsStillRunIsLoud) {
  FILE* p = ::popen(("exec " + helper("kp_lifecycle_probe") + " destroy-running 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) output += buf;
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << output;
  EXPECT_NE(output.find("kestrova_protocol: runner 'runner-1' destroyed while 2 polling thread(s) still run its "
                        "model operations. Call stop() in the destructor of the class derived from BaseRunner"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("destroyed\n"), std::string::npos) << output;
}

TEST(Probes, AnswerFromTheFlags) {
  const int port = free_port();
  kestrova_protocol::utils::start_health_server_thread(port);
  ASSERT_TRUE(eventually([&] { return probe_status(port, "/healthz/liveness") != -1; }, kLong))
      << "the probe server did not answer";
  HealthProbeRequestHandler::PROXY_READINESS_PORT = 0;
  for (const bool on : {true, false}) {
    HealthProbeRequestHandler::is_alive = on;
    HealthProbeRequestHandler::is_ready = on;
    HealthProbeRequestHandler::is_startup = on;
    const int expected = on ? 200 : 500;
    EXPECT_EQ(probe_status(port, "/healthz/liveness"), expected);
    EXPECT_EQ(probe_status(port, "/healthz/readiness"), expected);
    EXPECT_EQ(probe_status(port, "/healthz/startup"), expected);
  }
  for (const char* other : {"/", "/healthz/liveness/", "/healthz/liveness?x=1", "/HEALTHZ/LIVENESS", "/metrics"})
    EXPECT_EQ(probe_status(port, other), 404) << other;

  httplib::Client client("127.0.0.1", port);
  auto post = client.Post("/healthz/liveness", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 501);
  auto get = client.Get("/healthz/liveness");
  ASSERT_TRUE(get);
  EXPECT_TRUE(get->body.empty());
}

TEST(Probes, ReadinessProxy) {
  kestrova::utils::LogCapture capture;
  HealthProbeRequestHandler::is_ready = true;
  HealthProbeRequestHandler::PROXY_READINESS_PORT = free_port();  // nothing listens there
  EXPECT_FALSE(HealthProbeRequestHandler::handle_readiness_probe());
  EXPECT_TRUE(capture.contains_substring("Error proxying readiness probe: "));

  // A proxied server that answers 204, or too late, means not ready.
  httplib::Server slow;
  slow.Get("/healthz/readiness", [](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
  });
  slow.Get("/late/healthz/readiness", [](const httplib::Request&, httplib::Response&) {});
  const int port = slow.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { slow.listen_after_bind(); });
  HealthProbeRequestHandler::PROXY_READINESS_PORT = port;
  EXPECT_FALSE(HealthProbeRequestHandler::handle_readiness_probe());
  slow.stop();
  serving.join();
  HealthProbeRequestHandler::PROXY_READINESS_PORT = 0;
  EXPECT_TRUE(HealthProbeRequestHandler::handle_readiness_probe());
}

// In init-process mode the worker serves probes on the health port + 1; the init process's
// readiness is the worker's, asked through the proxy (here the test plays the init process).
TEST(Probes, ReadinessOfTheWorkerThroughTheProxy) {
  ProbeApi server;
  const int health_port = free_port_pair();
  InitProcess init(server, 1, 0, {}, health_port);
  ASSERT_TRUE(server.wait_for_work_calls(1, kLong)) << "the worker did not poll";
  const int worker_port = health_port + 1;
  EXPECT_TRUE(eventually([&] { return probe_status(worker_port, "/healthz/liveness") == 200; }, kLong))
      << "the worker's liveness probe did not answer 200";
  EXPECT_EQ(probe_status(worker_port, "/healthz/startup"), 500);  // the worker never sets startup
  HealthProbeRequestHandler::is_ready = false;
  HealthProbeRequestHandler::PROXY_READINESS_PORT = worker_port;
  EXPECT_TRUE(HealthProbeRequestHandler::handle_readiness_probe());
  init.process.signal(SIGTERM);
  EXPECT_EQ(init.process.exit_code(kLong), 0) << "the process did not end after SIGTERM";
  EXPECT_FALSE(HealthProbeRequestHandler::handle_readiness_probe());
  HealthProbeRequestHandler::PROXY_READINESS_PORT = 0;
}

TEST(Stopping, StopFromModelCodeOnAPollingThreadDoesNotWaitForItself) {
  TestApiServer server;
  server.push_work_script(serve_one("stop-me"));
  auto options = options_for(server);
  options.num_parallel_polls = 2;
  TestRunner runner(options);
  runner.predict = [&](const kestrova_grpc::RunnerItem& item) {
    runner.stop();
    return echo_output(item);
  };
  std::thread host([&] { runner.start(false); });
  ASSERT_TRUE(server.wait_for_finished_work_calls(1, kLong)) << "the item's call did not end";
  host.join();  // would hang if stop waited for the thread that called it
  EXPECT_TRUE(runner.is_stop());
  // The call that finished first may be the other thread's; the server reads the output of
  // the item's call once that call has ended on its side.
  ASSERT_TRUE(server.wait_for_finished_work_calls(server.work_call_count(), kLong)) << "the calls did not end";
  EXPECT_EQ(server.work_calls()[0].requests.size(), 2u);  // the output was still posted
}

TEST(Stopping, ConcurrentStopsAllReturnAfterThePollingThreads) {
  TestApiServer server;
  auto options = options_for(server);
  options.num_parallel_polls = 3;
  TestRunner runner(options);
  std::thread host([&] { runner.start(false); });
  ASSERT_TRUE(server.wait_for_work_calls(3, kLong)) << "the three threads did not all poll";
  std::vector<std::thread> stoppers;
  std::atomic<int> running_at_return{0};
  for (int i = 0; i < 3; ++i)
    stoppers.emplace_back([&] {
      runner.stop();
      running_at_return += kestrova_protocol::detail::RunnerAccess::live_polling_threads(runner);
    });
  for (auto& t : stoppers) t.join();
  host.join();
  EXPECT_EQ(running_at_return.load(), 0) << "a stop returned while polling threads still ran";
  EXPECT_FALSE(HealthProbeRequestHandler::is_alive);
}

// Programs that the lifecycle tests run as subprocesses. Each prints one line per event on
// stdout and ends with the status the test expects to see through the init process.
//
//   kp_lifecycle_probe serve <server address> <threads> <status> [init|noinit|default] [health port]
//     runs a runner with echo predict, started with true, false or no argument (init by
//     default); "spawn-orphan" items make the worker spawn an orphan grandchild whose pid is
//     the item's output text, "whoami" items answer the worker's pid; main returns <status>
//     after start().
//   kp_lifecycle_probe fork-under-task-lock <server address>
//     as serve with one thread in init-process mode, while another thread holds the task
//     table's lock across the fork.
//   kp_lifecycle_probe destroy-running
//     destroys a runner whose class never calls stop() while its polling threads run.
//   kp_lifecycle_probe idle
//     loads the library and reports its threads and signal dispositions.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "kestrova_protocol/kestrova_protocol.hpp"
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
    auto options = offline_options();
    options.base_url = argv[2];
    options.num_parallel_polls = std::atoi(argv[3]);
    const int status = std::atoi(argv[4]);
    const std::string how = argc >= 6 ? argv[5] : "init";
    if (argc >= 7) options.health_check_port = std::atoi(argv[6]);
    TestRunner runner(options);
    runner.predict = serve_item;
    kestrova_protocol::utils::HealthProbeRequestHandler::is_ready = true;
    if (how == "default")
      runner.start();
    else
      runner.start(how == "init");
    std::printf("start returned in %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    return status;
  }
  if (mode == "fork-under-task-lock" && argc >= 3) {
    kestrova::utils::logger.set_level(kestrova::utils::LogLevel::warning);
    auto options = offline_options();
    options.base_url = argv[2];
    TestRunner runner(options);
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

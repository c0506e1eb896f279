// Programs that the lifecycle tests run as subprocesses. Each prints one line per event on
// stdout and ends with the status the test expects to see through the init process.
//
//   kp_lifecycle_probe serve <server address> <threads> <status> [init|noinit] [health port]
//     runs a runner with echo predict; "spawn-orphan" items make the worker spawn an orphan
//     grandchild whose pid is the item's output text; main returns <status> after start().
//   kp_lifecycle_probe idle
//     loads the library and reports its threads and signal dispositions.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
    const bool init = argc < 6 || std::string(argv[5]) == "init";
    if (argc >= 7) options.health_check_port = std::atoi(argv[6]);
    TestRunner runner(options);
    runner.predict = [](const kestrova_grpc::RunnerItem& item) {
      if (item.id() == "spawn-orphan") {
        kestrova_grpc::RunnerItemOutput out;
        out.mutable_multi_output_response()->add_outputs()->mutable_data()->mutable_text()->set_raw(
            std::to_string(spawn_orphan()));
        return out;
      }
      if (item.id() == "whoami") {
        kestrova_grpc::RunnerItemOutput out;
        out.mutable_multi_output_response()->add_outputs()->mutable_data()->mutable_text()->set_raw(
            std::to_string(::getpid()));
        return out;
      }
      return echo_output(item);
    };
    kestrova_protocol::utils::HealthProbeRequestHandler::is_ready = true;
    runner.start(init);
    std::printf("start returned in %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    return status;
  }
  return 2;
}

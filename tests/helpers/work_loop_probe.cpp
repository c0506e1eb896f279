// Runners whose process ends the test observes: the interrupt and the connection-error budget.
//
//   interrupt <threads>   a runner with <threads> polling threads long-polling a test API server
//                         in this process; prints "ready" once every thread has opened its call
//   interrupt-in-pause    one polling thread against a refusing server, pausing 30 s after each
//                         failure
//   budget <seed>         one polling thread against a refusing server with the error count
//                         seeded; stops the runner once the first failure has been counted
//   serve <address> <threads>
//                         a runner with <threads> polling threads served by the API server at
//                         <address>, without the init process; its model echoes, and throws an
//                         int for an item whose id is "throw-int": predict at once, generate
//                         and stream at the first pull of their outputs
//
// Each prints "start-returned" when start() returns and "exit-hook" from an exit hook.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "test_runner.hpp"

using namespace kestrova::testing;
using namespace std::chrono_literals;

namespace {

void print(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

// A loopback port on which nothing listens.
int refusing_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("refusing_port");
    std::exit(2);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

kestrova_protocol::RunnerOptions refusing_options() {
  auto options = offline_options();
  options.base_url = "127.0.0.1:" + std::to_string(refusing_port());
  return options;
}

// Starts a named thread whose body is guarded.
template <class F>
std::thread guarded_thread(const char* name, F body) {
  return std::thread([name, body] {
    pthread_setname_np(pthread_self(), name);
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s failed: %s\n", name, e.what());
    } catch (...) {
      std::fprintf(stderr, "%s failed\n", name);
    }
  });
}

int run(TestRunner& runner) {
  runner.start(false);
  print("start-returned\n");
  return 0;
}

bool throws_int(const RunnerItem& item) { return item.id() == "throw-int"; }

Sequence<RunnerItemOutput> generate_or_throw(RunnerItem item) {
  if (throws_int(item)) throw 42;
  co_yield echo_output(item);
}

Sequence<RunnerItemOutput> stream_or_throw(Sequence<RunnerItem> items) {
  while (auto item = items.next()) {
    if (throws_int(*item)) throw 42;
    co_yield echo_output(*item);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  std::atexit([] { print("exit-hook\n"); });

  if (mode == "interrupt" && argc == 3) {
    const int threads = std::atoi(argv[2]);
    TestApiServer server;
    auto options = options_for(server);
    options.num_parallel_polls = threads;
    TestRunner runner(options);
    auto watcher = guarded_thread("probe-watcher", [&] {
      if (server.wait_for_work_calls(static_cast<std::size_t>(threads), 15s)) print("ready\n");
    });
    watcher.detach();
    return run(runner);
  }
  if (mode == "serve" && argc == 4) {
    auto options = offline_options();
    options.base_url = argv[2];
    options.num_parallel_polls = std::atoi(argv[3]);
    TestRunner runner(options);
    runner.predict = [](const RunnerItem& item) {
      if (throws_int(item)) throw 42;
      return echo_output(item);
    };
    runner.generate = [](const RunnerItem& item) { return generate_or_throw(item); };
    runner.stream = stream_or_throw;
    return run(runner);
  }
  if (mode == "interrupt-in-pause") {
    auto options = refusing_options();
    options.timings.time_before_retry = kestrova_protocol::Timings::Seconds(30.0);
    TestRunner runner(options);
    return run(runner);
  }
  if (mode == "budget" && argc == 3) {
    auto options = refusing_options();
    // One failure before the watchdog stops the runner.
    options.timings.time_before_retry = kestrova_protocol::Timings::Seconds(2.0);
    TestRunner runner(options);
    const int seed = std::atoi(argv[2]);
    auto& count = kestrova_protocol::detail::RunnerAccess::conn_error_count(runner);
    count = seed;
    auto watchdog = guarded_thread("probe-watchdog", [&] {
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (count.load() == seed && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(100ms);
      runner.stop();
    });
    const int status = run(runner);
    watchdog.join();
    return status;
  }
  return 2;
}

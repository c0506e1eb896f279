// Small programs that the subprocess tests run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kestrova/utils/log_capture.hpp"
#include "kestrova_protocol/utils/health.hpp"
#include "test_runner.hpp"

using namespace kestrova::testing;

namespace {

kestrova_protocol::BaseRunner* g_first = nullptr;
kestrova_protocol::BaseRunner* g_second = nullptr;

// One whole request to the probe server on `port`, answered or not.
void probe_once(int port, const char* path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = std::string("GET ") + path + " HTTP/1.0\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char answer[512];
      while (::recv(fd, answer, sizeof answer, 0) > 0) {
      }
    }
  }
  ::close(fd);
}

void report_stops() {
  std::printf("first=%d second=%d\n", g_first->is_stop() ? 1 : 0, g_second->is_stop() ? 1 : 0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "extra-logs") {
    std::printf("%d\n", kestrova_protocol::EXTRA_LOGS ? 1 : 0);
    return 0;
  }
  if (mode == "probe-out-of-fds" && argc >= 3) {
    // A probe server in a process that runs out of file descriptors while a prober waits.
    using kestrova::utils::LogCapture;
    using kestrova::utils::LogLevel;
    const int port = std::atoi(argv[2]);
    LogCapture capture;
    kestrova_protocol::utils::HealthTimings timings;
    timings.accept_error_pause = kestrova_protocol::utils::HealthTimings::Seconds(0.05);
    kestrova_protocol::utils::set_health_timings(timings);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 256);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    kestrova_protocol::utils::start_health_server_thread(port, "127.0.0.1");
    if (!capture.wait_for(LogLevel::debug, "Health server running on 127.0.0.1:" + std::to_string(port),
                          std::chrono::seconds(10)))
      return 3;
    // The server's accept and answer run once while descriptors are left: UndefinedBehavior-
    // Sanitizer's first check of a type opens a pipe, and would report its own failure to open
    // one as a bad vptr once none are.
    probe_once(port, "/healthz/startup");
    std::vector<int> held;
    for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
    std::printf("exhausted\n");
    std::fflush(stdout);
    auto logged = [&] { return capture.contains_substring("Error accepting a health probe connection: "); };
    for (int i = 0; i < 2000 && !logged(); ++i) ::usleep(10 * 1000);
    const bool accept_failed = logged();
    for (const int fd : held) ::close(fd);
    std::printf("accept error logged=%d\n", accept_failed ? 1 : 0);
    std::fflush(stdout);
    const bool answered =
        capture.wait_for(LogLevel::debug, "\"GET /healthz/liveness HTTP/1.1\" 500 -", std::chrono::seconds(20));
    std::printf("answered=%d\n", answered ? 1 : 0);
    return 0;
  }
  if (mode == "exit-hooks") {
    // Registered before the runners, so it runs after their exit hooks.
    std::atexit(report_stops);
    g_first = new TestRunner(offline_options(), "first");
    g_second = new TestRunner(offline_options(), "second");
    return 0;  // the runners are left to the exit hooks
  }
  return 2;
}

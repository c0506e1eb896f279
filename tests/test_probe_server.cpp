// The probe server under clients that misbehave, and the readiness proxy's time limits:
// real sockets on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "helper_program.hpp"
#include "kestrova/utils/log_capture.hpp"
#include "kestrova_protocol/utils/health.hpp"
#include "local_port.hpp"

using namespace kestrova::testing;
using namespace std::chrono_literals;
using kestrova::utils::LogCapture;
using kestrova::utils::LogLevel;
using kestrova_protocol::utils::HealthProbeRequestHandler;
using kestrova_protocol::utils::HealthTimings;

namespace {

// Sets the probe endpoints' time limits for its lifetime.
class ScopedHealthTimings {
 public:
  explicit ScopedHealthTimings(const HealthTimings& timings) : saved_(kestrova_protocol::utils::health_timings()) {
    kestrova_protocol::utils::set_health_timings(timings);
  }
  ~ScopedHealthTimings() { kestrova_protocol::utils::set_health_timings(saved_); }

 private:
  HealthTimings saved_;
};

// A client socket that does only what the test tells it.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<unsigned short>(port));
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(const std::string& text) const { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  void shutdown_write() const { ::shutdown(fd_, SHUT_WR); }

  // The server ended the connection (closed or reset it) within `timeout`; what it sent
  // before is read and dropped.
  bool closed_by_server(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) return false;
      char buf[256];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
  }

 private:
  int fd_;
};

// A probe server on a port of its own, answering.
int start_probe_server() {
  const int port = free_port();
  kestrova_protocol::utils::start_health_server_thread(port);
  EXPECT_TRUE(eventually([&] { return probe_status(port, "/healthz/liveness") != -1; }, 10s));
  return port;
}

}  // namespace

// A client that sends nothing, one whose request stops half-way, one that closes its side
// half-way and one that sends a byte at a time: none of them delays the probes of another
// client, while the silent one is still held open.
TEST(ProbeServer, SilentSlowAndHalfOpenClientsDoNotHoldUpOtherProbes) {
  const int port = start_probe_server();
  HealthProbeRequestHandler::is_alive = true;
  RawClient silent(port);
  RawClient unfinished(port);
  unfinished.send("GET /healthz/liveness HTTP/1.0\r\nHost: x\r\n");
  RawClient half_open(port);
  half_open.send("GET /healthz/live");
  half_open.shutdown_write();
  std::atomic<bool> trickling{true};
  std::thread slow([&] {
    RawClient client(port);
    for (const char c : std::string("GET /healthz/liveness HTTP/1.0\r\n")) {
      if (!trickling) break;
      client.send(std::string(1, c));
      std::this_thread::sleep_for(100ms);
    }
    while (trickling) std::this_thread::sleep_for(10ms);
  });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(probe_status(port, "/healthz/liveness"), 200);
  EXPECT_FALSE(silent.closed_by_server(0ms));  // answered while it was still being held
  trickling = false;
  slow.join();
}

// A connection whose request has not arrived whole within the limit is closed, however
// slowly it trickles in.
TEST(ProbeServer, ARequestThatDoesNotArriveInTimeIsCutOff) {
  HealthTimings timings;
  timings.request_timeout = HealthTimings::Seconds(0.5);
  ScopedHealthTimings scoped(timings);
  const int port = start_probe_server();
  RawClient silent(port);
  RawClient unfinished(port);
  unfinished.send("GET /healthz/liveness HTTP/1.0\r\n");
  std::atomic<bool> cut{false};
  std::thread slow([&] {
    RawClient client(port);
    for (int i = 0; i < 100; ++i) {
      if (client.closed_by_server(100ms)) {
        cut = true;
        return;
      }
      client.send("X");  // a method name that never ends
    }
  });
  EXPECT_TRUE(silent.closed_by_server(10s));
  EXPECT_TRUE(unfinished.closed_by_server(10s));
  slow.join();
  EXPECT_TRUE(cut);
}

// Many more silent clients than the server keeps open: the oldest make room, the prober is
// answered, and the server goes on once they are gone.
TEST(ProbeServer, AFloodOfSilentClientsCannotShutAProberOut) {
  const int port = start_probe_server();
  HealthProbeRequestHandler::is_alive = true;
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 200; ++i) flood.push_back(std::make_unique<RawClient>(port));
  EXPECT_EQ(probe_status(port, "/healthz/liveness"), 200);
  std::size_t closed = 0;
  for (const auto& client : flood) closed += client->closed_by_server(100ms) ? 1 : 0;
  EXPECT_GE(closed, 100u);  // at most 64 connections are kept open
  flood.clear();
  EXPECT_EQ(probe_status(port, "/healthz/liveness"), 200);
}

// A readiness probe waits for the worker through the proxy; other probes go on meanwhile.
TEST(ProbeServer, AProxiedReadinessProbeDoesNotHoldUpOtherProbes) {
  HealthTimings timings;
  timings.proxy_answer_timeout = HealthTimings::Seconds(20);
  ScopedHealthTimings scoped(timings);
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, release = false;
  httplib::Server worker;
  worker.Get("/healthz/readiness", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lk(mu);
    asked = true;
    cv.notify_all();
    cv.wait_for(lk, 15s, [&] { return release; });
    res.status = 200;
  });
  const int worker_port = worker.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { worker.listen_after_bind(); });
  const int port = start_probe_server();
  HealthProbeRequestHandler::is_alive = true;
  HealthProbeRequestHandler::PROXY_READINESS_PORT = worker_port;

  int readiness = 0;
  std::thread prober([&] { readiness = probe_status(port, "/healthz/readiness", 20); });
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return asked; }));
  }
  EXPECT_EQ(probe_status(port, "/healthz/liveness"), 200);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  prober.join();
  EXPECT_EQ(readiness, 200);
  HealthProbeRequestHandler::PROXY_READINESS_PORT = 0;
  worker.stop();
  serving.join();
}

// A failed accept (here: the process is out of file descriptors) is logged, and the server
// accepts again once descriptors are free. The helper process runs the server and exhausts
// its descriptors; this process is the prober.
TEST(ProbeServer, AFailedAcceptIsLoggedAndTheServerGoesOn) {
  const int port = free_port();
  const std::string cmd =
      "EXTRA_LOGS=true " + helper_program("kp_runner_probe") + " probe-out-of-fds " + std::to_string(port) + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  EXPECT_STREQ(line, "exhausted\n");
  EXPECT_EQ(probe_status(port, "/healthz/liveness", 30), 500);  // the helper's liveness flag is off
  std::string rest;
  while (std::fgets(line, sizeof line, p) != nullptr) rest += line;
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(rest, "accept error logged=1\nanswered=1\n");
}

// A second server on a port already bound ends its own thread, logged; the first goes on.
TEST(ProbeServer, ASecondServerOnABoundPortEndsWithTheBindError) {
  const int port = start_probe_server();
  LogCapture capture;
  kestrova_protocol::utils::start_health_server_thread(port);
  EXPECT_TRUE(eventually(
      [&] { return capture.contains_substring("Health server on port " + std::to_string(port) + " stopped"); }, 10s));
  HealthProbeRequestHandler::is_alive = true;
  EXPECT_EQ(probe_status(port, "/healthz/liveness"), 200);
}

// Connecting and waiting for the answer have a time limit each (1 second by default).
TEST(Probes, ReadinessProxyHasALimitForConnectingAndOneForTheAnswer) {
  const HealthTimings defaults;
  EXPECT_EQ(defaults.proxy_connect_timeout.count(), 1.0);
  EXPECT_EQ(defaults.proxy_answer_timeout.count(), 1.0);

  httplib::Server worker;
  worker.Get("/healthz/readiness", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(600ms);
    res.status = 200;
  });
  const int worker_port = worker.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { worker.listen_after_bind(); });
  HealthProbeRequestHandler::PROXY_READINESS_PORT = worker_port;
  {
    // The answer comes after the connect limit, within its own.
    HealthTimings timings;
    timings.proxy_connect_timeout = HealthTimings::Seconds(0.3);
    timings.proxy_answer_timeout = HealthTimings::Seconds(10);
    ScopedHealthTimings scoped(timings);
    EXPECT_TRUE(HealthProbeRequestHandler::handle_readiness_probe());
  }
  {
    HealthTimings timings;
    timings.proxy_connect_timeout = HealthTimings::Seconds(10);
    timings.proxy_answer_timeout = HealthTimings::Seconds(0.2);
    ScopedHealthTimings scoped(timings);
    LogCapture capture;
    EXPECT_FALSE(HealthProbeRequestHandler::handle_readiness_probe());
    EXPECT_TRUE(capture.contains_substring("Error proxying readiness probe: "));
  }
  HealthProbeRequestHandler::PROXY_READINESS_PORT = 0;
  worker.stop();
  serving.join();
}

// The test API server in a process of its own, for tests whose client must be the only one
// polling the process's sockets (a server in the test's own process polls them too).
//
//   kp_remote_server hold|generate
//
// hold:     every work call is held until the client cancels it; reported as "call <n>" when
//           it starts and "cancelled <n>" when the client cancelled it.
// generate: every work call gets one UNARY_STREAMING item "item-<n>"; every request posted
//           after the stream-start one is reported as "arrived <runner item id> <bytes>
//           <steady clock, ns>" once it has arrived whole; the call ends OK once the client's
//           request side has ended, reported as "ended <n> half-closed|cancelled <ns>".
// Control calls end at once with UNAVAILABLE. Prints "listening on <address>" first and runs
// until its standard input ends.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "test_api_server.hpp"

namespace kt = kestrova::testing;

namespace {

std::mutex out_mu;

void report(const std::string& line) {
  std::lock_guard lk(out_mu);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

long long steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 2 ? argv[1] : "";
  if (mode != "hold" && mode != "generate") {
    std::fprintf(stderr, "usage: kp_remote_server hold|generate\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::atomic<int> serial{0};
  kt::TestApiServer server;
  server.set_default_control_script(
      [](kt::ServerCall&) { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no control calls here"); });
  if (mode == "hold") {
    server.set_default_work_script([&](kt::ServerCall& call) {
      const std::string n = std::to_string(serial++);
      report("call " + n);
      while (!call.wait_for_cancel(std::chrono::hours(1)) && !call.shutting_down()) {
      }
      if (call.cancelled()) report("cancelled " + n);
      return grpc::Status(grpc::StatusCode::CANCELLED, "held until cancelled");
    });
  } else {
    server.set_default_work_script([&](kt::ServerCall& call) {
      const std::string n = std::to_string(serial++);
      call.send_initial_metadata({{"req_id", "remote-" + n}});
      if (!call.write(kt::work_response(kt::make_item("item-" + n, kestrova_grpc::UNARY_STREAMING, 1)))) {
        return grpc::Status(grpc::StatusCode::CANCELLED, "the call ended early");
      }
      while (const auto request = call.next_request(std::chrono::minutes(10))) {
        report("arrived " + request->runner_item_id() + " " + std::to_string(request->ByteSizeLong()) + " " +
               std::to_string(steady_ns()));
      }
      const long long ended = steady_ns();
      const bool half_closed = call.wait_for_half_close(std::chrono::seconds(10));
      report("ended " + n + (half_closed ? " half-closed " : " cancelled ") + std::to_string(ended));
      return grpc::Status::OK;
    });
  }
  report("listening on " + server.address());
  char buf[256];
  while (std::fgets(buf, sizeof buf, stdin) != nullptr) {
  }
  server.shutdown();
  return 0;
}

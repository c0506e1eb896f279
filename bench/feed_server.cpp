/*
 * Serves unary work items from a child process and measures, for each one, the time from sending
 * it to the runner's output arriving. The send time is carried in the item's description. Lines on
 * the input drive a measurement window shared with the work calls under one mutex: "mark" opens it
 * and clears its counts, and "report" closes it and writes one line with the elapsed time, CPU
 * usage, failures, missing outputs and every latency. FeedServerProcess is the parent's handle: it
 * sends those commands through a ServerProcess and parses the answers. Outputs are only counted
 * while the window is open.
 */
#include "feed_server.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "process_usage.hpp"
#include "test_api_server.hpp"

namespace kestrova::bench {

namespace {

namespace kt = kestrova::testing;
using Clock = std::chrono::steady_clock;

// This bounds both the wait for each output and the wait for the request's end.
constexpr auto kOutputWait = std::chrono::minutes(10);

// The outputs of the open window.
struct Window {
  // The work calls and the command loop touch the window's fields only under this mutex.
  std::mutex mu;
  bool open = false;
  Clock::time_point opened;
  ProcessUsage usage_at_open;
  std::uint64_t failed = 0;
  std::uint64_t missing = 0;
  std::vector<std::int64_t> latencies_ns;
};

}  // namespace

int serve_feed(std::FILE* in, std::FILE* out) {
  ::signal(SIGPIPE, SIG_IGN);
  Window window;
  std::atomic<std::size_t> serial{0};
  kt::TestApiServer server(0);
  server.set_default_work_script([&](kt::ServerCall& call) {
    // The atomic increment gives concurrent calls distinct ids: feed-req-0, feed-item-0, and so
    // on.
    const std::string n = std::to_string(serial++);
    call.send_initial_metadata({{"req_id", "feed-req-" + n}});
    auto response = kt::work_response(kt::make_item("feed-item-" + n, kestrova_grpc::UNARY_UNARY, 1));
    // The client learns when the item left: its description carries the steady clock's
    // reading (nanoseconds), which every process of the machine shares.
    const auto sent = Clock::now();
    response.mutable_runner_items(0)->set_description(
        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(sent.time_since_epoch()).count()));
    if (!call.write(response)) return grpc::Status(grpc::StatusCode::CANCELLED, "the call ended early");
    // An empty result after the wait counts as missing. The arrival time is taken before waiting
    // for the request end, so latency excludes that wait.
    const auto output = call.next_request(kOutputWait);
    const auto arrived = Clock::now();
    call.wait_for_request_end(kOutputWait);
    std::lock_guard lock(window.mu);
    // Calls that finish while no window is open are not counted anywhere.
    if (window.open) {
      if (!output) {
        ++window.missing;
      } else if (output->status().code() != kestrova_grpc::SUCCESS) {
        ++window.failed;
      } else {
        window.latencies_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(arrived - sent).count());
      }
    }
    return grpc::Status::OK;
  });

  std::fprintf(out, "listening on %s\n", server.address().c_str());
  std::fflush(out);

  char line[64];
  while (std::fgets(line, sizeof line, in)) {
    // strcspn cuts the line at the first \r or \n, so CRLF input works too.
    const std::string command(line, std::strcspn(line, "\r\n"));
    if (command == "mark") {
      {
        std::lock_guard lock(window.mu);
        window.open = true;
        window.opened = Clock::now();
        window.usage_at_open = ProcessUsage::now();
        // A second mark restarts the window and drops anything gathered so far.
        window.failed = window.missing = 0;
        window.latencies_ns.clear();
      }
      std::fputs("marked\n", out);
    } else if (command == "report") {
      std::vector<std::int64_t> latencies;
      double seconds = 0;
      ProcessUsage used;
      std::uint64_t failed = 0;
      std::uint64_t missing = 0;
      {
        std::lock_guard lock(window.mu);
        window.open = false;
        seconds = std::chrono::duration<double>(Clock::now() - window.opened).count();
        used = ProcessUsage::now() - window.usage_at_open;
        failed = window.failed;
        missing = window.missing;
        // The swap moves the latencies out and leaves the window empty, so the long output line is
        // written outside the lock.
        latencies.swap(window.latencies_ns);
      }
      // Format: "report <seconds> <cpu> <switches> <failed> <missing> <n>" followed by n latencies
      // in nanoseconds, which is what report() parses.
      std::fprintf(out, "report %.9f %.6f %ld %llu %llu %zu", seconds, used.cpu_seconds, used.context_switches,
                   static_cast<unsigned long long>(failed), static_cast<unsigned long long>(missing),
                   latencies.size());
      for (const auto ns : latencies) std::fprintf(out, " %lld", static_cast<long long>(ns));
      std::fputc('\n', out);
    } else {
      std::fprintf(out, "unknown command: %s\n", command.c_str());
    }
    std::fflush(out);
  }
  server.shutdown();
  return 0;
}

// ---- the parent's handle

FeedServerProcess::FeedServerProcess(const std::string& program) : process_(program) {}

FeedServerProcess::~FeedServerProcess() { close(); }

// The server must answer exactly "marked"; any other line throws.
void FeedServerProcess::mark() {
  process_.send("mark");
  const std::string answer = process_.read_line();
  if (answer != "marked") throw std::runtime_error("unexpected answer of the server: " + answer);
}

// The count n read from the line sizes the latency vector. A short line fails the final stream
// check and throws.
WindowReport FeedServerProcess::report() {
  process_.send("report");
  std::istringstream in(process_.read_line());
  std::string word;
  std::size_t n = 0;
  WindowReport r;
  in >> word >> r.seconds >> r.server.cpu_seconds >> r.server.context_switches >> r.failed >> r.missing >> n;
  if (!in || word != "report") throw std::runtime_error("unexpected report of the server");
  r.latencies_ns.resize(n);
  for (auto& ns : r.latencies_ns) in >> ns;
  if (!in) throw std::runtime_error("truncated report of the server");
  return r;
}

// Reports a child that exited with a nonzero code or did not exit normally. When close yields no
// status, nothing is printed.
void FeedServerProcess::close() {
  const auto status = process_.close();
  if (status && (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)) {
    std::fprintf(stderr, "bench_work_loop: the server process ended with status %d\n", *status);
  }
}

}  // namespace kestrova::bench

// The benchmark's work server: the test API server in feed mode, in a process of its own,
// timing every item it hands out.
//
// Each work call gets one UNARY_UNARY item and ends once the client has closed its side. The
// server measures, per item, the time from the start of the item's write to the arrival of
// the output, and counts the outputs that arrive within a measurement window. The item's
// description is the steady clock's reading at the start of its write, in nanoseconds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "process_usage.hpp"
#include "server_process.hpp"

namespace kestrova::bench {

// What the server saw in one measurement window.
struct WindowReport {
  double seconds = 0;             // length of the window on the server's clock
  ProcessUsage server;            // what the server process used within the window
  std::uint64_t failed = 0;       // outputs whose status was not SUCCESS
  std::uint64_t missing = 0;      // calls that ended without an output
  std::vector<std::int64_t> latencies_ns;  // one per output that arrived in the window
};

// The server side: serves on 127.0.0.1 (a free port) and takes commands from `in`, one per
// line: "mark" opens a window (answered "marked"), "report" closes it (answered by one
// report line). Prints "listening on <address>" first; returns at end of input.
int serve_feed(std::FILE* in, std::FILE* out);

// The parent's handle on a server process: `program` run with the argument "--serve".
class FeedServerProcess {
 public:
  explicit FeedServerProcess(const std::string& program);
  ~FeedServerProcess();  // close()
  FeedServerProcess(const FeedServerProcess&) = delete;
  FeedServerProcess& operator=(const FeedServerProcess&) = delete;

  const std::string& address() const { return process_.address(); }  // "127.0.0.1:<port>"
  void mark();
  WindowReport report();
  // Ends the server (end of its input) and waits for it. Idempotent.
  void close();

 private:
  ServerProcess process_;
};

}  // namespace kestrova::bench

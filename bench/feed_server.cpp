#include "feed_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "process_usage.hpp"
#include "test_api_server.hpp"

extern char** environ;

namespace kestrova::bench {

namespace {

namespace kt = kestrova::testing;
using Clock = std::chrono::steady_clock;

constexpr auto kOutputWait = std::chrono::minutes(10);

// The outputs of the open window.
struct Window {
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
    const std::string n = std::to_string(serial++);
    call.send_initial_metadata({{"req_id", "feed-req-" + n}});
    auto response = kt::work_response(kt::make_item("feed-item-" + n, kestrova_grpc::UNARY_UNARY, 1));
    // The client learns when the item left: its description carries the steady clock's
    // reading (nanoseconds), which every process of the machine shares.
    const auto sent = Clock::now();
    response.mutable_runner_items(0)->set_description(
        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(sent.time_since_epoch()).count()));
    if (!call.write(response)) return grpc::Status(grpc::StatusCode::CANCELLED, "the call ended early");
    const auto output = call.next_request(kOutputWait);
    const auto arrived = Clock::now();
    call.wait_for_request_end(kOutputWait);
    std::lock_guard lock(window.mu);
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
    const std::string command(line, std::strcspn(line, "\r\n"));
    if (command == "mark") {
      {
        std::lock_guard lock(window.mu);
        window.open = true;
        window.opened = Clock::now();
        window.usage_at_open = ProcessUsage::now();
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
        latencies.swap(window.latencies_ns);
      }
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

FeedServerProcess::FeedServerProcess(const std::string& program) {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(to_child[0]);
    ::close(to_child[1]);
    throw std::system_error(err, std::generic_category(), "pipe2");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  // The child starts with default signal dispositions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string arg0 = program;
  std::string arg1 = "--serve";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    pid_ = -1;
    throw std::system_error(rc, std::generic_category(), "posix_spawn " + program);
  }
  to_server_ = ::fdopen(to_child[1], "w");
  from_server_ = ::fdopen(from_child[0], "r");
  if (!to_server_ || !from_server_) {
    if (!to_server_) ::close(to_child[1]);
    if (!from_server_) ::close(from_child[0]);
    close();
    throw std::runtime_error("fdopen failed");
  }
  const std::string first = read_line();
  constexpr std::string_view prefix = "listening on ";
  if (!std::string_view(first).starts_with(prefix)) {
    close();
    throw std::runtime_error("unexpected first line of the server: " + first);
  }
  address_ = first.substr(prefix.size());
}

FeedServerProcess::~FeedServerProcess() { close(); }

std::string FeedServerProcess::read_line() {
  std::string line;
  int ch = 0;
  while ((ch = std::fgetc(from_server_)) != EOF && ch != '\n') line.push_back(static_cast<char>(ch));
  if (ch == EOF && line.empty()) throw std::runtime_error("the server process ended early");
  return line;
}

void FeedServerProcess::send(const char* command) {
  if (std::fprintf(to_server_, "%s\n", command) < 0 || std::fflush(to_server_) != 0) {
    throw std::runtime_error(std::string("cannot send \"") + command + "\" to the server process");
  }
}

void FeedServerProcess::mark() {
  send("mark");
  const std::string answer = read_line();
  if (answer != "marked") throw std::runtime_error("unexpected answer of the server: " + answer);
}

WindowReport FeedServerProcess::report() {
  send("report");
  std::istringstream in(read_line());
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

void FeedServerProcess::close() {
  if (to_server_) {
    std::fclose(to_server_);
    to_server_ = nullptr;
  }
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "bench_work_loop: the server process ended with status %d\n", status);
    }
    pid_ = -1;
  }
  if (from_server_) {
    std::fclose(from_server_);
    from_server_ = nullptr;
  }
}

}  // namespace kestrova::bench

// The test API server in a process of its own (tests/helpers/remote_server.cpp): the test
// reads what it reports, line by line, with a time limit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "helper_program.hpp"
#include "rerun.hpp"

extern char** environ;

namespace kestrova::testing {

// The steady clock's reading in nanoseconds, as the remote server reports its times: every
// process of the machine shares the clock.
inline long long steady_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The words of a reported line.
inline std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto end = std::min(line.find(' ', at), line.size());
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// gRPC polls the sockets of its channels every few seconds on a timer thread of its own, which
// moves a stalled write at some moment. A test that shows who drives a call runs without that
// poll, in a process of its own: true in that process; elsewhere the test is run there and its
// result reported.
inline bool in_process_without_backup_poll() {
  if (std::getenv("KP_TEST_WITHOUT_BACKUP_POLL") != nullptr) return true;
  const auto result =
      rerun_current_test_with({"KP_TEST_WITHOUT_BACKUP_POLL=1", "GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS=0"});
  EXPECT_TRUE(result.passed()) << result.output;
  return false;
}

class RemoteServer {
 public:
  // Starts `kp_remote_server <mode>` and waits for its address.
  explicit RemoteServer(const std::string& mode) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    std::string program = helper_program("kp_remote_server");
    std::string mode_arg = mode;
    char* argv[] = {program.data(), mode_arg.data(), nullptr};
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    from_child_ = from_child[0];
    if (rc != 0) {
      pid_ = -1;
      close();
      throw std::runtime_error("cannot start " + program);
    }
    const auto first = next_line(std::chrono::seconds(30));
    constexpr std::string_view prefix = "listening on ";
    if (!first || !std::string_view(*first).starts_with(prefix)) {
      close();
      throw std::runtime_error("the remote server did not start");
    }
    address_ = first->substr(prefix.size());
  }
  ~RemoteServer() { close(); }
  RemoteServer(const RemoteServer&) = delete;
  RemoteServer& operator=(const RemoteServer&) = delete;

  const std::string& address() const { return address_; }

  // The next line the server reported, without its newline; nullopt when none came within
  // `timeout` or the server ended.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || from_child_ < 0) return std::nullopt;
      pollfd p{from_child_, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t got = ::read(from_child_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Ends the server's input and waits for it (killed if it does not end within seconds).
  void close() {
    if (to_child_ >= 0) {
      ::close(to_child_);
      to_child_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        ::usleep(10 * 1000);
      }
      pid_ = -1;
    }
    if (from_child_ >= 0) {
      ::close(from_child_);
      from_child_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
  std::string address_;
};

}  // namespace kestrova::testing

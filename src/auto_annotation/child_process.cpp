#include "auto_annotation/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <utility>

extern char** environ;

namespace kestrova_protocol::detail {

namespace {

using Clock = std::chrono::steady_clock;

// The pipe's capacity: room for many frames, so that the child is not paced frame by frame.
constexpr int PIPE_CAPACITY = 1 << 20;
// While a stop drains the pipe, how often it looks for the child's exit and its deadline.
constexpr std::chrono::milliseconds DRAIN_POLL{50};

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace

PipeReader::PipeReader(int fd) : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_fd_ < 0) {
    const int err = errno;
    ::close(fd_);
    throw std::system_error(err, std::generic_category(), "eventfd");
  }
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
    const int err = errno;
    ::close(fd_);
    ::close(wake_fd_);
    throw std::system_error(err, std::generic_category(), "fcntl");
  }
}

PipeReader::~PipeReader() { close(); }

PipeReader::Result PipeReader::read(void* buffer, std::size_t size, std::optional<std::chrono::milliseconds> timeout) {
  const Clock::time_point deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  {
    std::lock_guard lk(mu_);
    if (closing_) return {Status::closed};
    ++in_flight_;
  }
  struct Leave {
    PipeReader& reader;
    ~Leave() {
      std::lock_guard lk(reader.mu_);
      if (--reader.in_flight_ == 0) reader.cv_.notify_all();
    }
  } leave{*this};
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closing_) return {Status::closed};
      if (eof_) return {Status::eof};
      if (size == 0) return {Status::data, 0};
      const ssize_t n = ::read(fd_, buffer, size);
      if (n > 0) return {Status::data, static_cast<std::size_t>(n)};
      if (n == 0) {
        eof_ = true;
        return {Status::eof};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno("read from the child's pipe");
    }
    int wait_ms = -1;
    if (timeout) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return {Status::timeout};
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    // The descriptor stays open while this read is in flight: close() waits for it.
    std::array<pollfd, 2> fds{{{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) throw_errno("poll on the child's pipe");
  }
}

void PipeReader::close() {
  std::unique_lock lk(mu_);
  if (closing_) {
    cv_.wait(lk, [&] { return closed_; });
    return;
  }
  closing_ = true;
  const std::uint64_t one = 1;
  // Wakes the reads that wait in poll; the eventfd stays readable from now on.
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
  cv_.wait(lk, [&] { return in_flight_ == 0; });
  ::close(fd_);
  ::close(wake_fd_);
  closed_ = true;
  cv_.notify_all();
}

bool PipeReader::closed() const {
  std::lock_guard lk(mu_);
  return closing_;
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("no program to run");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("pipe");
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  // The write end becomes the child's standard output by dup2, which clears close-on-exec
  // only when it moves the descriptor: keep it clear of 0, 1 and 2.
  if (write_end.get() <= STDERR_FILENO) {
    const int moved = ::fcntl(write_end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) throw_errno("fcntl");
    write_end.reset(moved);
  }
  // Best effort: the system's limit on pipe sizes may be lower.
  ::fcntl(read_end.get(), F_SETPIPE_SZ, PIPE_CAPACITY);

  posix_spawn_file_actions_t actions;
  if (int err = posix_spawn_file_actions_init(&actions); err != 0)
    throw std::system_error(err, std::generic_category(), "posix_spawn_file_actions_init");
  struct ActionsGuard {
    posix_spawn_file_actions_t* a;
    ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
  } actions_guard{&actions};
  posix_spawnattr_t attr;
  if (int err = posix_spawnattr_init(&attr); err != 0)
    throw std::system_error(err, std::generic_category(), "posix_spawnattr_init");
  struct AttrGuard {
    posix_spawnattr_t* a;
    ~AttrGuard() { posix_spawnattr_destroy(a); }
  } attr_guard{&attr};

  sigset_t all_signals;
  sigfillset(&all_signals);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  int err = posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  if (err == 0) err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &all_signals);
  if (err == 0) err = posix_spawnattr_setsigmask(&attr, &no_signals);
  if (err == 0) err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (err != 0) throw std::system_error(err, std::generic_category(), "posix_spawn attributes");

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  err = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  if (err != 0) throw std::system_error(err, std::generic_category(), "Failed to start " + argv[0]);
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, read_end.release()));
}

ChildProcess::ChildProcess(pid_t pid, int read_fd) : pid_(pid) {
  try {
    reader_ = std::make_shared<PipeReader>(read_fd);
  } catch (...) {
    ::kill(pid_, SIGKILL);
    reap();
    throw;
  }
}

ChildProcess::~ChildProcess() {
  if (stopped_) return;
  try {
    stop(/*graceful=*/false, Seconds(0));
  } catch (const std::exception&) {
    // Nothing more can be done for a child whose end failed here.
  }
}

bool ChildProcess::try_reap() {
  while (!reaped_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return false;
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      // ECHILD: reaped by someone else (SIGCHLD ignored); its id may be reused, never signal it.
      reaped_ = true;
    } else if (r < 0 && errno != EINTR) {
      throw_errno("waitpid");
    }
  }
  return true;
}

void ChildProcess::reap() {
  while (!reaped_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped_ = true;
    } else if (r < 0 && errno != EINTR) {
      throw_errno("waitpid");
    }
  }
}

void ChildProcess::signal(int sig) {
  if (reaped_) return;
  if (::kill(pid_, sig) != 0 && errno != ESRCH) throw_errno("kill");
}

void ChildProcess::stop(bool graceful, Seconds grace) {
  if (stopped_) return;
  stopped_ = true;
  bool killed = false;
  if (!try_reap()) {
    signal(graceful ? SIGTERM : SIGKILL);
    killed = !graceful;
  }
  const Clock::time_point kill_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(grace);
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const auto r = reader_->read(buffer.data(), buffer.size(), DRAIN_POLL);
    if (r.status == PipeReader::Status::eof || r.status == PipeReader::Status::closed) break;
    if (r.status == PipeReader::Status::timeout && try_reap()) {
      // The child is gone but its pipe has not ended (a descendant holds it): take what is
      // there and stop.
      while (reader_->read(buffer.data(), buffer.size(), std::chrono::milliseconds(0)).status ==
             PipeReader::Status::data) {
      }
      break;
    }
    if (!killed && Clock::now() >= kill_at) {
      if (!try_reap()) signal(SIGKILL);
      killed = true;
    }
  }
  reader_->close();
  reap();
}

}  // namespace kestrova_protocol::detail

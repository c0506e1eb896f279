// The ffmpeg child: its spawn, the reader of its output, the relay of its errors, its stop.
#include "auto_annotation/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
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
// The longest line of the child's standard error that is written whole.
constexpr std::size_t MAX_ERROR_LINE = 64 * 1024;

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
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
  return read_as(/*owner=*/false, buffer, size, timeout);
}

PipeReader::Result PipeReader::drain(void* buffer, std::size_t size, std::chrono::milliseconds timeout) {
  return read_as(/*owner=*/true, buffer, size, timeout);
}

PipeReader::Result PipeReader::read_as(bool owner, void* buffer, std::size_t size,
                                       std::optional<std::chrono::milliseconds> timeout) {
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
      if (closing_ || (refused_ && !owner)) return {Status::closed};
      if (ended_ && !owner) return {Status::ended};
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
    // The descriptor stays open while this read is in flight: close() waits for it. The
    // owner's reads are bounded and come from the thread that closes: they do not watch the
    // wake-up, which stays readable once written.
    std::array<pollfd, 2> fds{{{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
    if (::poll(fds.data(), owner ? 1 : 2, wait_ms) < 0 && errno != EINTR) throw_errno("poll on the child's pipe");
  }
}

void PipeReader::end_reads() {
  std::lock_guard lk(mu_);
  if (ended_ || closing_) return;
  ended_ = true;
  wake_readers();
}

bool PipeReader::reads_ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

void PipeReader::refuse_reads() {
  std::lock_guard lk(mu_);
  if (refused_) return;
  refused_ = true;
  // A closing reader has woken its reads already, and its wake-up may be closed.
  if (!closing_) wake_readers();
}

bool PipeReader::reads_refused() const {
  std::lock_guard lk(mu_);
  return refused_;
}

void PipeReader::close() {
  std::unique_lock lk(mu_);
  if (closing_) {
    cv_.wait(lk, [&] { return closed_; });
    return;
  }
  closing_ = true;
  wake_readers();
  cv_.wait(lk, [&] { return in_flight_ == 0; });
  ::close(fd_);
  ::close(wake_fd_);
  closed_ = true;
  cv_.notify_all();
}

void PipeReader::wake_readers() {
  const std::uint64_t one = 1;
  // Wakes the reads that wait in poll; the eventfd stays readable from now on.
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

bool PipeReader::closed() const {
  std::lock_guard lk(mu_);
  return closing_;
}

void PipeReader::drain_held(void* buffer, std::size_t size, std::size_t limit,
                            const std::function<void(std::size_t)>& take) {
  for (std::size_t taken = 0; taken <= limit;) {
    const auto r = drain(buffer, size, std::chrono::milliseconds(0));
    if (r.status != Status::data) return;
    if (take) take(r.size);
    taken += r.size;
  }
}

namespace {

// A pipe, both ends close-on-exec. The write end becomes one of the child's standard
// descriptors by dup2, which clears close-on-exec only when it moves the descriptor: it is
// kept clear of 0, 1 and 2.
std::pair<Fd, Fd> child_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("pipe");
  std::pair<Fd, Fd> ends{Fd(fds[0]), Fd(fds[1])};
  if (ends.second.get() <= STDERR_FILENO) {
    const int moved = ::fcntl(ends.second.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) throw_errno("fcntl");
    ends.second.reset(moved);
  }
  return ends;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, LineFilter error_line) {
  if (argv.empty()) throw std::invalid_argument("no program to run");
  auto [read_end, write_end] = child_pipe();
  auto [error_read_end, error_write_end] = child_pipe();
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
  if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, error_write_end.get(), STDERR_FILENO);
  if (err == 0) err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Whatever the runner holds open without close-on-exec (a socket between accept and the
  // flag, a model's files) stays with the runner.
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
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
  return std::unique_ptr<ChildProcess>(
      new ChildProcess(pid, read_end.release(), error_read_end.release(), std::move(error_line)));
}

ChildProcess::ChildProcess(pid_t pid, int read_fd, int error_fd, LineFilter error_line)
    : pid_(pid), error_line_(std::move(error_line)) {
  Fd error_owned(error_fd);
  try {
    reader_ = std::make_shared<PipeReader>(read_fd);
    error_reader_ = std::make_unique<PipeReader>(error_owned.release());
    relay_ = std::thread([this] { relay_error_lines(); });
  } catch (...) {
    ::kill(pid_, SIGKILL);
    reap();
    throw;
  }
}

ChildProcess::~ChildProcess() {
  if (!stopped_.load()) {
    try {
      stop(End::kill, Seconds(0));
    } catch (const std::exception&) {
      // Nothing more can be done for a child whose end failed here.
    }
  }
  // A stop that failed before its end leaves the relay running: it ends once its reader is.
  if (relay_.joinable()) {
    error_reader_->close();
    relay_.join();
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

void ChildProcess::begin_locked(End how, Seconds grace) {
  if (deadline_) return;
  deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(grace);
  if (how != End::await_exit && !try_reap()) {
    signal(how == End::terminate ? SIGTERM : SIGKILL);
    killed_ = how == End::kill;
  }
}

void ChildProcess::begin_stop(End how, Seconds grace) {
  // A stop under way (the worker's own) ends the child itself: this one does not wait for it.
  std::unique_lock lk(stop_mu_, std::try_to_lock);
  if (!lk.owns_lock() || stopped_.load()) return;
  begin_locked(how, grace);
}

void ChildProcess::stop(End how, Seconds grace) {
  std::lock_guard lk(stop_mu_);
  if (stopped_.load()) return;
  std::exception_ptr error;
  try {
    begin_locked(how, grace);
    killed_ = drain_until_end(*deadline_, killed_);
  } catch (...) {
    error = std::current_exception();
  }
  reader_->close();
  // Until the child is reaped the stop is not done: a later stop, or the destructor, goes on.
  await_exit(*deadline_, killed_);
  end_relay();
  stopped_.store(true);
  if (error) std::rethrow_exception(error);
}

bool ChildProcess::drain_until_end(Clock::time_point deadline, bool killed) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const auto r = reader_->drain(buffer.data(), buffer.size(), DRAIN_POLL);
    if (r.status == PipeReader::Status::eof || r.status == PipeReader::Status::closed) return killed;
    if (try_reap()) {
      // The child is gone but its pipe has not ended (a descendant holds it): take what the
      // pipe holds, no more, and stop.
      reader_->drain_held(buffer.data(), buffer.size(), static_cast<std::size_t>(PIPE_CAPACITY), nullptr);
      return killed;
    }
    if (!killed && Clock::now() >= deadline) {
      signal(SIGKILL);
      killed = true;
    }
  }
}

void ChildProcess::await_exit(Clock::time_point deadline, bool killed) {
  std::chrono::milliseconds pause{1};
  while (!try_reap()) {
    if (!killed && Clock::now() >= deadline) {
      signal(SIGKILL);
      killed = true;
    }
    if (killed) {
      reap();
      return;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    std::this_thread::sleep_for(std::clamp(left, std::chrono::milliseconds(0), pause));
    pause = std::min(pause * 2, DRAIN_POLL);
  }
}

void ChildProcess::end_relay() {
  if (!relay_.joinable()) return;
  // The relay writes what the pipe holds now and ends: a descendant that keeps the child's
  // standard error open does not keep the stop waiting.
  error_reader_->end_reads();
  relay_.join();
  error_reader_->close();
}

void ChildProcess::relay_error_lines() {
  pthread_setname_np(pthread_self(), "ffmpeg-stderr");
  // The thread's outermost guard: an error ends the relay, and nothing more of this child's
  // standard error is written.
  try {
    std::string line;
    bool cut = false;  // the rest of an over-long line is dropped up to its newline
    auto write_line = [&](std::string_view text, bool ended) {
      std::string out = error_line_ ? error_line_(text, ended) : std::string(text);
      out += '\n';
      std::fwrite(out.data(), 1, out.size(), stderr);
      std::fflush(stderr);
    };
    std::array<char, 4096> buffer;
    auto take = [&](std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        const char c = buffer[i];
        if (c == '\n') {
          if (!cut) write_line(line, true);
          line.clear();
          cut = false;
        } else if (!cut) {
          line += c;
          if (line.size() >= MAX_ERROR_LINE) {
            // Written up to its last blank, so that no word (a URL) is written in part.
            const auto blank = line.find_last_of(" \t\r");
            if (blank != std::string::npos) write_line(std::string_view(line).substr(0, blank), false);
            line.clear();
            cut = true;
          }
        }
      }
    };
    for (;;) {
      const auto r = error_reader_->read(buffer.data(), buffer.size());
      if (r.status == PipeReader::Status::data) {
        take(r.size);
        continue;
      }
      if (r.status == PipeReader::Status::ended) {
        // The child is reaped: what the pipe holds now is the rest of what it wrote.
        error_reader_->drain_held(buffer.data(), buffer.size(), MAX_ERROR_LINE, take);
      }
      break;
    }
    // Cut wherever the child's output or the drain ended.
    if (!line.empty() && !cut) write_line(line, false);
  } catch (...) {
  }
}

}  // namespace kestrova_protocol::detail

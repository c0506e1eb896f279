// The ffmpeg child of an auto-annotation task: a program run without a shell, its standard
// output a pipe, and the one reader of that pipe that the task's worker and its stop share.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrova_protocol::detail {

// The read end of a pipe. Reads are serialised; a read waits for data without holding the
// reader's lock, so that another reader (the drain of a stop) can read meanwhile. close()
// wakes every waiting read and waits for the reads in progress; a read after the close fails
// without touching the descriptor again.
class PipeReader {
 public:
  enum class Status { data, eof, timeout, closed };
  struct Result {
    Status status;
    std::size_t size = 0;  // bytes read, for Status::data
  };

  // Takes ownership of `fd`, which it makes non-blocking.
  explicit PipeReader(int fd);
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Reads up to `size` bytes, waiting up to `timeout` for some (none: no limit). Throws
  // std::system_error on a failure of the platform.
  Result read(void* buffer, std::size_t size, std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Idempotent.
  void close();
  bool closed() const;

 private:
  int fd_;
  int wake_fd_;  // an eventfd: readable once close() has begun
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  bool closed_ = false;
  bool eof_ = false;
  int in_flight_ = 0;
};

// A child process whose standard output is a pipe read through a PipeReader.
class ChildProcess {
 public:
  using Seconds = std::chrono::duration<double>;

  // Runs argv[0], found through PATH, with `argv`, no shell. Its standard input is the null
  // device, its standard output a new pipe (close-on-exec on the parent's side), its standard
  // error the parent's; it starts with default signal dispositions and an empty signal
  // mask. Throws std::system_error when the program cannot be started.
  static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv);
  // Ends the child if stop() has not run: killed, drained, reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::shared_ptr<PipeReader>& reader() const { return reader_; }

  // Ends the child: asks it to end (SIGTERM) when `graceful`, else kills it (SIGKILL); a
  // child known to have exited is not signalled. Then reads the pipe to its end, discarding
  // what it reads, closes the reader and reaps the child. A graceful child that has not
  // exited `grace` after SIGTERM is killed. Returns at once after the first call.
  void stop(bool graceful, Seconds grace);
  bool stopped() const { return stopped_; }

 private:
  ChildProcess(pid_t pid, int read_fd);
  // Reaps the child if it has exited; true once it is reaped.
  bool try_reap();
  void reap();
  void signal(int sig);

  pid_t pid_;
  std::shared_ptr<PipeReader> reader_;
  bool reaped_ = false;
  bool stopped_ = false;
};

}  // namespace kestrova_protocol::detail

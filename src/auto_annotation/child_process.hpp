// The ffmpeg child of an auto-annotation task: a program run without a shell, its standard
// output a pipe, and the one reader of that pipe that the task's worker and its stop share.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrova_protocol::detail {

// The read end of a pipe. Reads are serialised; a read waits for data without holding the
// reader's lock, so that another reader (the drain of a stop) can read meanwhile. close()
// wakes every waiting read and waits for the reads in progress; a read after the close fails
// without touching the descriptor again.
class PipeReader {
 public:
  // ended: end_reads() was called; what is left in the pipe is not for read().
  // closed: close() or refuse_reads() was called.
  enum class Status { data, eof, timeout, closed, ended };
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
  // The same for the pipe's owner, which empties it whether or not end_reads() was called.
  Result drain(void* buffer, std::size_t size, std::chrono::milliseconds timeout);
  // Drains, without waiting, what the pipe holds now, passing the size of each piece read
  // into `buffer` to `take` (when given), until it is empty or more than `limit` bytes came.
  void drain_held(void* buffer, std::size_t size, std::size_t limit, const std::function<void(std::size_t)>& take);
  // From now on read() reports Status::ended (a waiting one at once); drain() reads on.
  void end_reads();
  bool reads_ended() const;
  // From now on read() fails as after close() (a waiting one at once), also after
  // end_reads(); drain() reads on.
  void refuse_reads();
  bool reads_refused() const;
  // Idempotent.
  void close();
  bool closed() const;

 private:
  Result read_as(bool owner, void* buffer, std::size_t size, std::optional<std::chrono::milliseconds> timeout);
  // Called with mu_ held.
  void wake_readers();

  int fd_;
  int wake_fd_;  // an eventfd: readable once close() or end_reads() has begun
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  bool closed_ = false;
  bool ended_ = false;
  bool refused_ = false;
  bool eof_ = false;
  int in_flight_ = 0;
};

// A child process whose standard output is a pipe read through a PipeReader, and whose
// standard error reaches the parent's through a relay that rewrites each line.
class ChildProcess {
 public:
  using Seconds = std::chrono::duration<double>;
  // Gives the text written to the parent's standard error for one line of the child's (the
  // line without its newline). `ended` is false for a line that its newline did not end: the
  // part kept of an over-long line, or what the end of the child's output left.
  using LineFilter = std::function<std::string(std::string_view line, bool ended)>;
  // How stop() begins: no signal (the child's output has ended and it exits by itself),
  // SIGTERM, or SIGKILL.
  enum class End { await_exit, terminate, kill };

  // Runs argv[0], found through PATH, with `argv`, no shell. Its standard input is the null
  // device, its standard output a new pipe, its standard error another, whose lines a thread
  // of the parent writes to the parent's standard error through `error_line`; no other
  // descriptor reaches it. It starts with default signal dispositions and an empty signal
  // mask. Throws std::system_error when the program cannot be started.
  static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv, LineFilter error_line);
  // Ends the child if no stop() has completed: killed, drained, reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::shared_ptr<PipeReader>& reader() const { return reader_; }

  // Ends the child, as `how` says; a child known to have exited is not signalled. Then reads
  // the pipe to its end, discarding what it reads, closes the reader, waits for the child's
  // exit and reaps it. A child that has not exited `grace` after the stop began is killed.
  // The relay of its standard error ends with it. An error of a step does not keep the later
  // ones from running; it is thrown at the end. Calls are serialised; once one has completed,
  // later ones return at once. After begin_stop(), the stop it began is finished: its signal
  // and its deadline hold, and `how` and `grace` are not used.
  void stop(End how, Seconds grace);
  // The first step of stop() without its waits: signals the child as `how` says and sets the
  // kill deadline, `grace` from now. Returns at once when a stop is under way or done, or has
  // begun already; a later stop() finishes it.
  void begin_stop(End how, Seconds grace);
  bool stopped() const { return stopped_.load(); }

 private:
  ChildProcess(pid_t pid, int read_fd, int error_fd, LineFilter error_line);
  // Reaps the child if it has exited; true once it is reaped.
  bool try_reap();
  void reap();
  void signal(int sig);
  // begin_stop()'s step, for a stop not yet begun. Called with stop_mu_ held.
  void begin_locked(End how, Seconds grace);
  // Reads the pipe to its end; kills the child at `deadline`. Reports whether it killed.
  bool drain_until_end(std::chrono::steady_clock::time_point deadline, bool killed);
  void await_exit(std::chrono::steady_clock::time_point deadline, bool killed);
  // The relay's body: the child's standard error, line by line, to the parent's.
  void relay_error_lines();
  void end_relay();

  pid_t pid_;
  std::shared_ptr<PipeReader> reader_;
  std::unique_ptr<PipeReader> error_reader_;
  LineFilter error_line_;
  std::thread relay_;
  std::mutex stop_mu_;  // serialises stop() and begin_stop()
  bool reaped_ = false;
  // Set once a stop has begun: when the child is killed, and whether it was.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool killed_ = false;
  std::atomic<bool> stopped_{false};
};

}  // namespace kestrova_protocol::detail

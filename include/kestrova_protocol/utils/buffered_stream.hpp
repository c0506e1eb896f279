// Stream wrappers: interchangeable wrappers around a lazy sequence, placed around the
// receive side of a work call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "kestrova/utils/logging.hpp"
#include "kestrova_protocol/utils/constants.hpp"
#include "kestrova_protocol/utils/sequence.hpp"
#include "kestrova_protocol/utils/thread_pool.hpp"

namespace kestrova_protocol::utils {

// The single-pass iterator of a stream wrapper: each step is one next() of the wrapper.
template <class Wrapper, class T>
class WrapperIterator {
 public:
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  WrapperIterator() = default;
  explicit WrapperIterator(Wrapper* owner) : owner_(owner) { ++*this; }
  T& operator*() const { return *current_; }
  WrapperIterator& operator++() {
    current_ = owner_->next();
    return *this;
  }
  void operator++(int) { ++*this; }
  friend bool operator==(const WrapperIterator& it, std::default_sentinel_t) { return !it.current_.has_value(); }

 private:
  Wrapper* owner_ = nullptr;
  mutable std::optional<T> current_;
};

// The pass-through wrapper: hands on the wrapped sequence's elements, its end and its errors
// unchanged, on the caller's thread, only when asked. It reads nothing ahead, starts no
// thread and sets no time limit. The end of its scope (its destruction) calls stop().
template <class T>
class UnbufferedStream {
 public:
  explicit UnbufferedStream(Sequence<T> stream) : stream_(std::move(stream)) {}
  ~UnbufferedStream() { stop(); }
  UnbufferedStream(const UnbufferedStream&) = delete;
  UnbufferedStream& operator=(const UnbufferedStream&) = delete;

  // The next element, or nullopt at the end. An error of the wrapped sequence is rethrown
  // unchanged, after an exception-level line when LOG_LEVEL is exactly "DEBUG" at that moment.
  std::optional<T> next() {
    try {
      return stream_.next();
    } catch (const std::exception&) {
      const char* level = std::getenv("LOG_LEVEL");
      if (std::string_view(level != nullptr ? level : "INFO") == "DEBUG") {
        kestrova::utils::logger.exception("%s", std::current_exception());
      }
      throw;
    }
  }

  // Does nothing; may be called any number of times.
  void stop() {}

  // Range-for over the wrapper pulls through next(), so errors reach the loop unchanged.
  using iterator = WrapperIterator<UnbufferedStream, T>;
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }

  Sequence<T>& stream() { return stream_; }

 private:
  Sequence<T> stream_;
};

// The consumer's waits of a BufferedStream. The defaults are the system's limits.
struct BufferedStreamTimings {
  using Seconds = std::chrono::duration<double>;
  // One wait for the next entry of the read-ahead buffer.
  Seconds single_buffer_wait{SINGLE_BUFFER_WAIT_SECONDS};
  // The budget of the whole sequence, counted from construction; tested only when a single
  // wait runs out.
  Seconds total_buffer_execution{TOTAL_BUFFER_EXECUTION_SECONDS};
};

// The class-wide part of BufferedStream: the reader pool that every wrapper shares, whatever
// its element type.
class BufferedStreamBase {
 public:
  // The shared reader pool; a new one (threads named "BufferedStream...") when there is none
  // or the current one has been shut down.
  static std::shared_ptr<ThreadPool> get_executor();
  // Shuts the shared pool down and forgets it, waiting for its reader tasks (those still
  // queued run first). The class-wide lock is not held while it waits, so constructions
  // meanwhile get a new pool. A call made while another one waits waits too: each returns
  // once every pool being shut down has ended its readers. Without a running pool, or one
  // being shut down, it does nothing. A fork child starts without a pool: the parent's is
  // forgotten, and the child's first use makes its own.
  static void shutdown_executor();
  // Worker count of the pools that get_executor creates from now on;
  // BUFFERED_STREAM_THREAD_POOL_SIZE until changed. 0 throws std::invalid_argument.
  static void set_thread_pool_size(std::size_t size);

 protected:
  BufferedStreamBase() = default;
  ~BufferedStreamBase() = default;
};

}  // namespace kestrova_protocol::utils

namespace kestrova_protocol::detail {

// Waits on `cv` (its lock held) until `ready()` or `timeout` has passed; returns ready().
// On the runner's calling thread an interrupt ends the wait with KeyboardInterrupt.
bool buffered_stream_wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                          std::chrono::duration<double> timeout, const std::function<bool()>& ready);
// Throws what a next() whose single wait ran out raises: RequestStreamTimeout once the whole
// budget is spent since `start_time`, else RequestStreamEmpty. Unless `reader_started`, the
// text says that the reader never started because all `pool_size` threads of its pool are busy.
[[noreturn]] void buffered_stream_wait_ran_out(const utils::BufferedStreamTimings& timings,
                                               std::chrono::steady_clock::time_point start_time, bool reader_started,
                                               std::size_t pool_size);
// Handles an error that ended the wrapped sequence on the reader's thread: a
// RequestStreamUserTooSlow goes to `forward` (handed on to the consumer); a gRPC error or any
// other std::exception is logged and goes no further; an interrupt, an exit request or
// anything else goes to `rethrow` (it ends the reader task).
void buffered_stream_reader_failed(std::exception_ptr error, std::exception_ptr& forward,
                                   std::exception_ptr& rethrow);

}  // namespace kestrova_protocol::detail

namespace kestrova_protocol::utils {

// The read-ahead wrapper: interchangeable with UnbufferedStream. A reader task on the shared
// pool pulls the wrapped sequence ahead of the consumer into a buffer of `buffer_size` entries
// (0 or less: unbounded); it runs at most buffer_size + 1 items ahead. next() waits at most
// single_buffer_wait for an entry. What the consumer sees of the wrapped sequence: its items,
// then the end; a RequestStreamUserTooSlow is raised by next() (the same object) before the
// end; every other error is logged by the reader and ends the sequence.
//
// The reader task owns the wrapped sequence: it is pulled, and released, on a thread of the
// pool, never on the consumer's. Neither stop() nor the end of the wrapper's scope (its
// destruction, which calls stop()) waits for a pull in progress, so the wrapped sequence must
// own everything that its pulls touch, or end them itself once what they touch goes away. A
// model may wrap the request items that runner_item_stream receives: they are such a
// sequence (when the item's iteration ends, a pull in progress returns at once and later
// pulls give the end), and the call's responses are then read on the reader's thread. It may
// equally wrap a sequence of its own that owns what it yields, such as a copy of the one
// request of the other modes; not a sequence that refers to the runner's objects of the
// iteration. One consumer thread at a time.
//
// A wrapper kept past its item (moved elsewhere, say) must be stopped or destroyed once it is
// no longer read: one neither read nor stopped holds a reader thread of the shared pool for as
// long as its buffer is full. When every thread is held so, no other wrapper's reader starts,
// and a next() whose wait runs out before its reader has started says so.
template <class T>
class BufferedStream : public BufferedStreamBase {
 public:
  explicit BufferedStream(Sequence<T> stream, int buffer_size = 2, BufferedStreamTimings timings = {})
      : state_(std::make_shared<State>(std::move(stream), buffer_size)), timings_(timings) {
    const std::shared_ptr<ThreadPool> pool = get_executor();
    pool_size_ = pool->max_workers();
    future_ = pool->submit([state = state_] { run(*state); });
    start_time_ = std::chrono::steady_clock::now();
  }
  ~BufferedStream() { stop(); }
  BufferedStream(const BufferedStream&) = delete;
  BufferedStream& operator=(const BufferedStream&) = delete;

  // The next item, or nullopt at the end (reported once: a later next() waits again).
  // Throws the wrapped sequence's RequestStreamUserTooSlow; RequestStreamEmpty or
  // RequestStreamTimeout when no entry arrives within single_buffer_wait, whose text tells a
  // reader still waiting for a pool thread from one that waits for the wrapped sequence.
  std::optional<T> next() {
    std::unique_lock lock(state_->mu);
    if (!detail::buffered_stream_wait(state_->entry_cv, lock, timings_.single_buffer_wait,
                                      [this] { return !state_->buffer.empty(); })) {
      // A reader withdrawn by stop() never starts either, but not for want of a thread.
      const bool reader_started = state_->started || state_->stopped;
      lock.unlock();
      detail::buffered_stream_wait_ran_out(timings_, start_time_, reader_started, pool_size_);
    }
    Entry entry = std::move(state_->buffer.front());
    state_->buffer.pop_front();
    lock.unlock();
    state_->room_cv.notify_one();
    switch (entry.index()) {
      case kEnd:
        return std::nullopt;
      case kError:
        std::rethrow_exception(std::get<kError>(entry).error);
      default:
        return std::optional<T>(std::move(std::get<kItem>(entry)));
    }
  }

  // Withdraws a reader task that has not started (it never runs, and its sequence is released
  // now); a running one ends at its next hand-over without pulling further, also when it waits
  // for room in a full buffer. Entries already buffered stay readable. May be repeated, also
  // on several threads at once: one of them withdraws the reader, and each returns once the
  // withdrawn reader's sequence is released (a stop called back from that release returns at
  // once).
  void stop() {
    bool withdraws = false;
    {
      std::unique_lock lock(state_->mu);
      state_->stopped = true;
      if (state_->withdrawal == Withdrawal::none) {
        if (!future_.done() && future_.cancel()) {
          state_->withdrawal = Withdrawal::releasing;
          state_->withdrawer = std::this_thread::get_id();
          withdraws = true;
        }
      } else if (state_->withdrawer != std::this_thread::get_id()) {
        state_->released_cv.wait(lock, [&] { return state_->withdrawal == Withdrawal::released; });
      }
    }
    state_->room_cv.notify_all();
    if (!withdraws) return;
    // Without the lock: the release runs the sequence's clean-up, which may call back.
    state_->stream.close();
    {
      std::lock_guard lock(state_->mu);
      state_->withdrawal = Withdrawal::released;
    }
    state_->released_cv.notify_all();
  }

  // Range-for over the wrapper pulls through next(), so errors reach the loop unchanged.
  using iterator = WrapperIterator<BufferedStream, T>;
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  struct Failed {
    std::exception_ptr error;
  };
  struct Ended {};
  // An entry of the buffer; the wrapper's own end marker cannot be taken for an item, whatever T is.
  using Entry = std::variant<Ended, Failed, T>;
  static constexpr std::size_t kEnd = 0;
  static constexpr std::size_t kError = 1;
  static constexpr std::size_t kItem = 2;

  enum class Withdrawal { none, releasing, released };

  // Shared by the wrapper and its reader task.
  struct State {
    State(Sequence<T> s, int size) : stream(std::move(s)), buffer_size(size) {}

    // False once stopped: the entry is dropped and the reader ends.
    bool put(Entry entry) {
      std::unique_lock lock(mu);
      room_cv.wait(lock, [&] {
        return stopped || buffer_size <= 0 || buffer.size() < static_cast<std::size_t>(buffer_size);
      });
      if (stopped) return false;
      buffer.push_back(std::move(entry));
      lock.unlock();
      entry_cv.notify_one();
      return true;
    }
    bool is_stopped() {
      std::lock_guard lock(mu);
      return stopped;
    }

    Sequence<T> stream;  // pulled only by the reader task
    const int buffer_size;
    std::mutex mu;
    std::condition_variable_any entry_cv;  // an entry was put
    std::condition_variable room_cv;       // an entry was taken, or stopped
    std::deque<Entry> buffer;
    bool started = false;  // the reader task runs, or has run
    bool stopped = false;
    // Of a reader task that stop() withdrew: its sequence is released by that stop's thread.
    Withdrawal withdrawal = Withdrawal::none;
    std::thread::id withdrawer;
    std::condition_variable released_cv;  // the withdrawn reader's sequence was released
  };

  static void run(State& state) {
    {
      std::lock_guard lock(state.mu);
      state.started = true;
    }
    std::exception_ptr forward;
    std::exception_ptr rethrow;
    try {
      while (!state.is_stopped()) {
        std::optional<T> item = state.stream.next();
        if (!item || !state.put(Entry(std::in_place_index<kItem>, std::move(*item)))) break;
      }
    } catch (...) {
      detail::buffered_stream_reader_failed(std::current_exception(), forward, rethrow);
    }
    if (!forward || state.put(Entry(std::in_place_index<kError>, Failed{forward}))) {
      state.put(Entry(std::in_place_index<kEnd>));
    }
    state.stream.close();
    if (rethrow) std::rethrow_exception(rethrow);
  }

  std::shared_ptr<State> state_;
  BufferedStreamTimings timings_;
  std::size_t pool_size_ = 0;  // threads of the pool the reader task was submitted to
  Future<void> future_;
  std::chrono::steady_clock::time_point start_time_;
};

}  // namespace kestrova_protocol::utils

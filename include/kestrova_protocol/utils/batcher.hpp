// Collects items and hands them out in batches, by size or by time, whichever comes first.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace kestrova_protocol::utils {

// A passive container with a clock: a batch becomes due only when its owner calls get(). Not
// synchronised: one thread at a time.
template <class T>
class Batcher {
 public:
  using Clock = std::chrono::steady_clock;
  using ClockFn = std::function<Clock::time_point()>;
  using Seconds = std::chrono::duration<double>;

  // Neither argument is validated: callers pass a positive batch size and a non-negative
  // interval. The clock is not read here; `clock` replaces the steady clock (tests).
  Batcher(std::size_t batch_size, Seconds max_interval, ClockFn clock = &Clock::now)
      : batch_size_(batch_size), max_interval_(max_interval), clock_(std::move(clock)) {}

  void add(T item) { current_batch_.push_back(std::move(item)); }

  // No batch while none is due; otherwise (full, interval elapsed, or `force`) the first
  // batch_size pending items, possibly none, and the interval starts again. The interval
  // is measured from the last release, or from the first call.
  std::optional<std::vector<T>> get(bool force = false) {
    const Clock::time_point now = clock_();
    if (!last_flush_time_) last_flush_time_ = now;
    const bool batch_full = current_batch_.size() >= batch_size_;
    const bool time_exceeded = now - *last_flush_time_ >= max_interval_;
    if (!batch_full && !time_exceeded && !force) return std::nullopt;
    const auto end = current_batch_.begin() +
                     static_cast<std::ptrdiff_t>(std::min(batch_size_, current_batch_.size()));
    std::vector<T> batch(std::make_move_iterator(current_batch_.begin()), std::make_move_iterator(end));
    current_batch_.erase(current_batch_.begin(), end);
    last_flush_time_ = now;
    return batch;
  }

  std::size_t batch_size() const { return batch_size_; }
  Seconds max_interval() const { return max_interval_; }
  std::size_t pending() const { return current_batch_.size(); }

 private:
  std::size_t batch_size_;
  Seconds max_interval_;
  ClockFn clock_;
  std::vector<T> current_batch_;
  std::optional<Clock::time_point> last_flush_time_;
};

}  // namespace kestrova_protocol::utils

// Lazy, pull-driven sequences: a C++20 coroutine type whose body runs only when pulled.
#pragma once

#include <atomic>
#include <concepts>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrova_protocol::utils {

// A lazy sequence of T. Creating one runs nothing; each next() runs the body on the calling
// thread up to its next `co_yield` (or its end). Destroying or closing a suspended sequence
// destroys its coroutine frame, so the body's locals are destroyed in reverse order: permits
// and locks held by RAII locals are released and owned inner sequences are destroyed.
//
// The body may pull other sequences and may be resumed on different threads over its life,
// but never concurrently. A next() that overlaps another one, on another thread or from the
// body itself (a body must not pull its own sequence), throws std::logic_error and leaves the
// sequence as it was; close(), destruction, moves and iteration must not overlap a next() or
// each other. `co_await` is not available in a body.
//
// Move-only. Range-for works (single pass: begin() pulls the first element).
template <class T>
class Sequence {
  static_assert(!std::is_reference_v<T>, "a sequence yields values");

 public:
  struct promise_type {
    std::optional<T> current;
    std::exception_ptr error;

    Sequence get_return_object() noexcept { return Sequence(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }

    std::suspend_always yield_value(const T& value)
      requires std::copy_constructible<T>
    {
      current.emplace(value);
      return {};
    }
    std::suspend_always yield_value(T&& value) {
      current.emplace(std::move(value));
      return {};
    }
    template <class U>
      requires(!std::same_as<std::remove_cvref_t<U>, T> && std::constructible_from<T, U>)
    std::suspend_always yield_value(U&& value) {
      current.emplace(std::forward<U>(value));
      return {};
    }

    void return_void() noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }

    template <class U>
    std::suspend_never await_transform(U&&) = delete;
  };

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = T&;
    using pointer = T*;

    iterator() = default;
    explicit iterator(Sequence* seq) : seq_(seq) {}

    T& operator*() const { return *seq_->current_; }
    T* operator->() const { return &*seq_->current_; }
    iterator& operator++() {
      seq_->current_ = seq_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) noexcept { return it.at_end(); }

   private:
    bool at_end() const noexcept { return seq_ == nullptr || !seq_->current_.has_value(); }

    Sequence* seq_ = nullptr;
  };

  // Empty: next() gives std::nullopt.
  Sequence() noexcept = default;

  // Adapter from a pull function: each next() calls pull once, until it gives std::nullopt
  // (an empty function gives an empty sequence). Its exceptions propagate as the body's do.
  explicit Sequence(std::function<std::optional<T>()> pull) : Sequence(from_pull(std::move(pull))) {}

  // The items in order (moved out as they are pulled).
  static Sequence from_vector(std::vector<T> items) {
    for (T& item : items) co_yield std::move(item);
  }

  Sequence(Sequence&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), current_(std::move(other.current_)) {
    other.current_.reset();
  }
  Sequence& operator=(Sequence&& other) noexcept {
    if (this != &other) {
      destroy();
      handle_ = std::exchange(other.handle_, nullptr);
      current_ = std::move(other.current_);
      other.current_.reset();
    }
    return *this;
  }
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  ~Sequence() { destroy(); }

  // The next element, or std::nullopt at the end. An exception thrown by the body propagates
  // unchanged, after which the sequence is ended.
  std::optional<T> next() {
    // The guard is taken before handle_ is read and released only once the element has been
    // taken out or the frame destroyed, so the next step sees all that this one wrote.
    if (running_.exchange(true, std::memory_order_acquire)) throw std::logic_error("sequence resumed while it runs");
    struct Release {
      std::atomic<bool>& running;
      ~Release() { running.store(false, std::memory_order_release); }
    } release{running_};
    if (!handle_) return std::nullopt;
    promise_type& promise = handle_.promise();
    handle_.resume();
    if (handle_.done()) {
      std::exception_ptr error = std::move(promise.error);
      destroy();
      if (error) std::rethrow_exception(error);
      return std::nullopt;
    }
    std::optional<T> out(std::move(promise.current));
    promise.current.reset();
    return out;
  }

  // Ends the sequence now, running the clean-up of a suspended body.
  void close() noexcept {
    destroy();
    current_.reset();
  }

  // No further element can come: the end was reached, the body failed, or it was closed.
  bool ended() const noexcept { return !handle_; }

  iterator begin() {
    current_ = next();
    return iterator(this);
  }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  using Handle = std::coroutine_handle<promise_type>;

  explicit Sequence(Handle handle) noexcept : handle_(handle) {}

  static Sequence from_pull(std::function<std::optional<T>()> pull) {
    if (!pull) co_return;
    while (std::optional<T> item = pull()) co_yield std::move(*item);
  }

  void destroy() noexcept {
    if (handle_) std::exchange(handle_, nullptr).destroy();
  }

  Handle handle_ = nullptr;
  std::optional<T> current_;          // element under the range-for iterator
  std::atomic<bool> running_{false};  // a next() is under way; belongs to the object, not the frame
};

}  // namespace kestrova_protocol::utils

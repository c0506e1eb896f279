// Stream wrappers: interchangeable wrappers around a lazy sequence, placed around the
// receive side of a work call.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "kestrova/utils/logging.hpp"
#include "kestrova_protocol/utils/constants.hpp"
#include "kestrova_protocol/utils/sequence.hpp"

namespace kestrova_protocol::utils {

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
  class iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(UnbufferedStream* owner) : owner_(owner) { ++*this; }
    T& operator*() const { return *current_; }
    iterator& operator++() {
      current_ = owner_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) { return !it.current_.has_value(); }

   private:
    UnbufferedStream* owner_ = nullptr;
    mutable std::optional<T> current_;
  };
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }

  Sequence<T>& stream() { return stream_; }

 private:
  Sequence<T> stream_;
};

}  // namespace kestrova_protocol::utils

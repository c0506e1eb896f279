// The input semaphore: n permits at a time, handed over first come, first served.
#include "kestrova_protocol/multi_acquire_semaphore.hpp"

#include <algorithm>
#include <condition_variable>

#include "concurrency/interrupt.hpp"

namespace kestrova_protocol {

// One blocked acquire call; lives on that call's stack while it is queued.
struct MultiAcquireSemaphore::Waiter {
  long n;
  std::condition_variable_any waiter;
  bool flag = false;  // set by the release that served the entry, under _lock
};

MultiAcquireSemaphore::MultiAcquireSemaphore(long value) : _value(value) {}

void MultiAcquireSemaphore::acquire(long n) {
  Waiter entry{n, {}, false};
  std::unique_lock lk(_lock);
  if (_waiters.empty() && _value >= n) {
    _value -= n;
    return;
  }
  _waiters.push_back(&entry);
  try {
    detail::interruptible_wait(entry.waiter, lk, [&] { return entry.flag; });
  } catch (const KeyboardInterrupt&) {
    if (entry.flag) {
      _value += n;  // served just before the interrupt: the permits go back
    } else {
      _waiters.erase(std::find(_waiters.begin(), _waiters.end(), &entry));
    }
    _serve_waiters();
    throw;
  }
}

void MultiAcquireSemaphore::release(long n) {
  std::lock_guard lk(_lock);
  _value += n;
  _serve_waiters();
}

void MultiAcquireSemaphore::_serve_waiters() {
  while (!_waiters.empty()) {
    Waiter* front = _waiters.front();
    if (front->n > _value) break;
    _waiters.pop_front();
    _value -= front->n;
    front->flag = true;
    front->waiter.notify_one();
  }
}

long MultiAcquireSemaphore::available() const {
  std::lock_guard lk(_lock);
  return _value;
}

std::size_t MultiAcquireSemaphore::waiting() const {
  std::lock_guard lk(_lock);
  return _waiters.size();
}

}  // namespace kestrova_protocol

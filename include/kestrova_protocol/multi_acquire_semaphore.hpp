// Counting semaphore whose operations move any number of permits at once and which serves
// blocked callers strictly in arrival order.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

namespace kestrova_protocol {

// Semaphore that allows acquiring multiple permits at once and releasing multiple permits at once.
//
// acquire takes permits at once only while nobody waits; otherwise it queues with a condition
// variable of its own. release serves queued calls strictly in order, stops at the first that
// does not fit, and wakes only the calls it served. Counts are not validated.
//
// On the interrupt target thread a waiting acquire ends with KeyboardInterrupt: it withdraws its
// entry (giving back permits a release handed it just before), serves the entries behind it
// that now fit, then throws.
class MultiAcquireSemaphore {
 public:
  explicit MultiAcquireSemaphore(long value);
  MultiAcquireSemaphore(const MultiAcquireSemaphore&) = delete;
  MultiAcquireSemaphore& operator=(const MultiAcquireSemaphore&) = delete;

  // Takes n permits, waiting in FIFO order with no time limit.
  void acquire(long n = 1);
  // Gives back n permits, then hands permits to queued calls in order.
  void release(long n = 1);

  // Free permits now.
  long available() const;
  // Queued acquire calls.
  std::size_t waiting() const;

 private:
  struct Waiter;

  // Serves queued calls from the front while they fit (_lock held).
  void _serve_waiters();

  long _value;
  mutable std::mutex _lock;
  std::deque<Waiter*> _waiters;
};

}  // namespace kestrova_protocol

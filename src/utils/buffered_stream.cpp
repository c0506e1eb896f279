// The class-wide reader pool of BufferedStream, and the parts of its reads that do not depend
// on the element type.
#include "kestrova_protocol/utils/buffered_stream.hpp"

#include <pthread.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "concurrency/interrupt.hpp"
#include "kestrova/client/errors.hpp"
#include "process/util.hpp"

namespace kestrova_protocol::utils {

namespace {

struct ClassState {
  std::mutex lock;  // guards every test and change of threadpool and closing, and pool_size
  std::shared_ptr<ThreadPool> threadpool;
  // Pools that shutdown_executor has taken out of threadpool and waits for.
  std::vector<std::shared_ptr<ThreadPool>> closing;
  // A fork child's inheritance, never used nor released: its workers are the parent's.
  std::vector<std::shared_ptr<ThreadPool>> forgotten;
  std::size_t pool_size = BUFFERED_STREAM_THREAD_POOL_SIZE;

  // A fork child has none of the parent's reader threads: it forgets the pools and makes a
  // new one at its first use.
  void forget_inherited_pools() {
    if (threadpool) forgotten.push_back(std::move(threadpool));
    for (auto& pool : closing) forgotten.push_back(std::move(pool));
    closing.clear();
  }
};

// Never destroyed: wrappers and their readers may outlive static destruction at exit.
ClassState& class_state() {
  static ClassState* const state = [] {
    auto* created = new ClassState;
    ::pthread_atfork([] { class_state().lock.lock(); }, [] { class_state().lock.unlock(); },
                     [] {
                       class_state().forget_inherited_pools();
                       class_state().lock.unlock();
                     });
    return created;
  }();
  return *state;
}

}  // namespace

std::shared_ptr<ThreadPool> BufferedStreamBase::get_executor() {
  ClassState& s = class_state();
  std::lock_guard lock(s.lock);
  if (!s.threadpool || s.threadpool->is_shutdown()) {
    s.threadpool = std::make_shared<ThreadPool>(s.pool_size, "BufferedStream");
  }
  return s.threadpool;
}

void BufferedStreamBase::shutdown_executor() {
  ClassState& s = class_state();
  std::vector<std::shared_ptr<ThreadPool>> pools;
  {
    std::lock_guard lock(s.lock);
    // A pool shut down by other means stays until get_executor replaces it.
    if (s.threadpool && !s.threadpool->is_shutdown()) s.closing.push_back(std::move(s.threadpool));
    // Also those that concurrent calls are shutting down: no caller returns before they end.
    pools = s.closing;
  }
  for (const auto& pool : pools) pool->shutdown(/*wait=*/true);
  std::lock_guard lock(s.lock);
  std::erase_if(s.closing, [&](const auto& pool) { return std::find(pools.begin(), pools.end(), pool) != pools.end(); });
}

void BufferedStreamBase::set_thread_pool_size(std::size_t size) {
  if (size == 0) throw std::invalid_argument("the reader pool needs at least one thread");
  ClassState& s = class_state();
  std::lock_guard lock(s.lock);
  s.pool_size = size;
}

}  // namespace kestrova_protocol::utils

namespace kestrova_protocol::detail {

bool buffered_stream_wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                          std::chrono::duration<double> timeout, const std::function<bool()>& ready) {
  return interruptible_wait_until(cv, lock, deadline_after(timeout), ready);
}

void buffered_stream_wait_ran_out(const utils::BufferedStreamTimings& timings,
                                  std::chrono::steady_clock::time_point start_time, bool reader_started,
                                  std::size_t pool_size) {
  using utils::RequestStreamEmpty;
  using utils::RequestStreamTimeout;
  // The error type depends on the budget alone, so callers handle both cases alike; only the
  // text tells a reader that never got a thread from a client that sends nothing.
  const std::string never_started = "stream's reader never started because all " + std::to_string(pool_size) +
                                    " reader threads of the shared BufferedStream pool are busy, e.g. held by "
                                    "wrappers kept past their item that are neither read nor stopped.";
  if (seconds_since(start_time) >= timings.total_buffer_execution.count()) {
    const std::string took = "Timeout waiting for runner item after " + seconds_text(timings.total_buffer_execution) +
                             " seconds. Took " + kestrova::utils::format_double(seconds_since(start_time)) + " seconds";
    if (!reader_started) throw RequestStreamTimeout(took + ", and the " + never_started);
    throw RequestStreamTimeout(took + " which is too long to complete the overall request of streamed requests from "
                                      "the user.");
  }
  const std::string waited =
      "Timeout waiting for runner item after " + seconds_text(timings.single_buffer_wait) + " seconds. ";
  if (!reader_started) throw RequestStreamEmpty(waited + "The " + never_started);
  throw RequestStreamEmpty(waited +
                           "This could indicate the user is sending a request stream too slowly between chunks.");
}

void buffered_stream_reader_failed(std::exception_ptr error, std::exception_ptr& forward, std::exception_ptr& rethrow) {
  auto& logger = kestrova::utils::logger;
  try {
    std::rethrow_exception(error);
  } catch (const kestrova::client::RpcError& e) {
    if (e.code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      logger.debug("RPC DEADLINE_EXCEEDED. Likely due to current request taking too long overall.");
    } else if (e.code() == grpc::StatusCode::CANCELLED) {
      logger.debug("RPC CANCELLED. Likely due to client-side RPC cancellation when early stopping.");
    } else if (e.code() == grpc::StatusCode::UNAVAILABLE) {
      logger.debug("RPC UNAVAILABLE. Likely due to the API being down.");
    } else {
      logger.exception("%s", e);
    }
  } catch (const utils::RequestStreamUserTooSlow&) {
    forward = error;
  } catch (const std::exception&) {
    logger.exception("Error fetching from stream");
  } catch (...) {
    // An interrupt or an exit request: the reader ends with it once the end is queued.
    rethrow = error;
  }
}

}  // namespace kestrova_protocol::detail

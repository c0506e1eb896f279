// Item ids, the abort callback and its executor, recent aborts, the control connection.
#include "cancellation/cancellation.hpp"

#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "calls/bidi_call.hpp"
#include "cancellation/control_connection.hpp"
#include "concurrency/thread_pool.hpp"
#include "kestrova/client/errors.hpp"
#include "kestrova/utils/logging.hpp"
#include "kestrova_protocol/base_runner.hpp"
#include "process/util.hpp"
#include "runner/task_table.hpp"
#include "work_loop/messages.hpp"
#include "work_loop/model_calls.hpp"
#include "work_loop/polling.hpp"

namespace kestrova_protocol {

namespace {

thread_local std::optional<std::string> _item_id_context;

void _default_abort_callback(const std::string& item_id) {
  kestrova::utils::logger.info("Item " + item_id + " was cancelled, but abort callback not implemented for this model");
}

struct CancellationState {
  std::mutex abort_callback_lock;
  detail::AbortCallback abort_callback = _default_abort_callback;
  std::mutex abort_executor_lock;
  std::shared_ptr<detail::ThreadPool> abort_executor;
  std::mutex recently_aborted_lock;
  std::deque<std::string> recently_aborted_ids;
  std::unordered_set<std::string> recently_aborted_set;
};

// Leaked on purpose: abort workers may still run while the process exits.
CancellationState& state() {
  static CancellationState* s = new CancellationState;
  return *s;
}

constexpr std::string_view TASK_PREFIX = "task-";

// The abort pool, created when there is none; called with abort_executor_lock held.
detail::ThreadPool& abort_executor_locked(CancellationState& s) {
  if (!s.abort_executor) s.abort_executor = std::make_shared<detail::ThreadPool>(4, "abort-");
  return *s.abort_executor;
}

}  // namespace

std::optional<std::string> get_item_id() { return _item_id_context; }

void register_item_abort_callback(std::function<void(const std::string&)> callback) {
  auto& s = state();
  std::lock_guard lk(s.abort_callback_lock);
  s.abort_callback = std::move(callback);
}

void shutdown_abort_executor() {
  auto& s = state();
  std::lock_guard lk(s.abort_executor_lock);
  if (!s.abort_executor) return;
  s.abort_executor->shutdown(/*wait=*/false);
  s.abort_executor.reset();
}

namespace detail {

void set_item_id(std::optional<std::string> item_id) { _item_id_context = std::move(item_id); }

std::shared_ptr<ThreadPool> _get_abort_executor() {
  auto& s = state();
  std::lock_guard lk(s.abort_executor_lock);
  abort_executor_locked(s);
  return s.abort_executor;
}

AbortCallback default_abort_callback() { return _default_abort_callback; }

AbortCallback current_abort_callback() {
  auto& s = state();
  std::lock_guard lk(s.abort_callback_lock);
  return s.abort_callback;
}

bool is_recently_aborted(const std::string& item_id) {
  auto& s = state();
  std::lock_guard lk(s.recently_aborted_lock);
  return s.recently_aborted_set.contains(item_id);
}

std::vector<std::string> recently_aborted_ids() {
  auto& s = state();
  std::lock_guard lk(s.recently_aborted_lock);
  return {s.recently_aborted_ids.begin(), s.recently_aborted_ids.end()};
}

void _trigger_abort(BaseRunner& base_runner, const std::string& item_id) {
  auto& s = state();
  auto& logger = kestrova::utils::logger;
  const AbortCallback callback = current_abort_callback();
  if (item_id.empty()) return;
  const bool is_task = item_id.starts_with(TASK_PREFIX);
  if (!callback && !is_task) return;
  // The memory's lock covers the test and the record only; the log lines come after it.
  bool duplicate = false;
  {
    std::lock_guard lk(s.recently_aborted_lock);
    duplicate = s.recently_aborted_set.contains(item_id);
    if (!duplicate) {
      if (s.recently_aborted_ids.size() >= RECENTLY_ABORTED_CAPACITY) {
        s.recently_aborted_set.erase(s.recently_aborted_ids.front());
        s.recently_aborted_ids.pop_front();
      }
      s.recently_aborted_ids.push_back(item_id);
      s.recently_aborted_set.insert(item_id);
    }
  }
  if (duplicate) {
    logger.debug("Skipping duplicate abort for item_id " + item_id);
    return;
  }
  logger.info("Abort item id '" + item_id + "'");

  // The abort worker needs the task table only; it holds the table, not the runner.
  std::shared_ptr<TaskTable> tasks = base_runner.tasks_;
  auto run_abort = [tasks, callback, item_id] {
    auto& log = kestrova::utils::logger;
    try {
      if (item_id.starts_with(TASK_PREFIX)) {
        const std::string task_id = item_id.substr(TASK_PREFIX.size());
        std::lock_guard lk(tasks->lock);
        // The removed task stays the runner's until its worker, which this stop does not
        // wait for, has ended.
        std::unique_ptr<AutoAnnotationTask> removed = tasks->remove(task_id);
        if (removed) {
          log.info("Stopping auto-annotation task '" + task_id + "'");
          AutoAnnotationTask& task = *removed;
          tasks->retire(std::move(removed));
          task.stop(/*wait=*/false);
        }
      }
    } catch (...) {
      // Anything a task's stop throws, of whatever type, ends only this step.
      log.warning("Stopping auto-annotation task raised exception for item_id %s: %s", item_id,
                  std::current_exception());
    }
    if (callback) {
      try {
        call_model([&] { callback(item_id); });
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        // Model code may throw anything; the abort worker stays available.
        log.warning("Abort callback raised exception for item_id %s: %s", item_id, std::current_exception());
      }
    }
  };
  // Submitting under the executor's lock: a concurrent shutdown_abort_executor cannot come
  // between fetching the pool and handing it the abort, so a recorded abort always runs.
  std::lock_guard lk(s.abort_executor_lock);
  abort_executor_locked(s).submit(std::move(run_abort));
}

namespace {

// Pauses the control thread; a runner that goes away ends the pause at once.
void control_pause(ControlConnection& control, Seconds d) {
  std::unique_lock lk(control.mu);
  control.cv.wait_for(lk, d, [&] { return control.closing; });
}

}  // namespace

void _start_control_connection(BaseRunner& base_runner) {
  auto& logger = kestrova::utils::logger;
  ControlConnection& control = *base_runner.control_;
  const auto& timings = base_runner.timings();
  const RunnerIdentity identity = identity_of(base_runner);
  kestrova::client::AuthHelper& auth_helper = base_runner.auth_helper();
  auto is_stop = [&] {
    std::lock_guard lk(control.mu);
    return base_runner.is_stop() || control.closing;
  };

  logger.info("Starting control connection with runner_id: " + std::string(CONTROL_RUNNER_ID_PREFIX) +
              identity.runner_id);
  while (!is_stop()) {
    std::shared_ptr<kestrova::client::Channel> channel;
    try {
      auto [stub, new_channel] = auth_helper.get_stub_and_channel();
      channel = new_channel;
      auto options = runner_call_options(base_runner, "runner-control-" + random_hex_uuid(), std::nullopt);
      options.log_sends = false;  // only work calls write their send-side lines
      options.quiet = true;
      auto call = BidiCall::open(*stub, std::move(options), {control_start_message(identity)});
      {
        std::lock_guard lk(control.mu);
        control.call = call;
        if (control.closing) call->cancel();
      }
      logger.info("Control connection established, listening for cancellations...");
      bool half_closed = false;
      for (;;) {
        // The request side stays open until the runner stops; it is closed within one stop
        // poll after the stop flag is set, however often the API writes meanwhile.
        auto next = call->next_response(timings.control_stop_poll);
        if (!half_closed && base_runner.is_stop()) {
          call->put(utils::END_OF_QUEUE);
          half_closed = true;
        }
        if (next.kind == BidiCall::ReadKind::timeout) continue;
        if (next.kind == BidiCall::ReadKind::end) break;
        const auto& response = next.response;
        if (response.runner_items_size() == 1 &&
            response.runner_items(0).processing_info().status().code() == kestrova_grpc::RUNNER_ITEM_CANCELLED) {
          _trigger_abort(base_runner, response.runner_items(0).id());
        }
      }
      logger.info("Control connection stream ended, reconnecting...");
    } catch (const kestrova::client::RpcError& e) {
      // The runner going away cancels the open call itself: that is no failure to report.
      const bool closing = [&] {
        std::lock_guard lk(control.mu);
        return control.closing;
      }();
      if (!closing) {
        logger.warning(std::string("Control connection gRPC error: ") + e.what() + ", reconnecting in 5s...");
        control_pause(control, timings.control_error_pause);
      }
    } catch (const std::exception& e) {
      logger.error(std::string("Control connection error: ") + e.what() + ", reconnecting in 5s...");
      control_pause(control, timings.control_error_pause);
    }
    {
      // An attempt that ends while its call is still open (an error of its own) ends the call
      // with it, as closing its channel would.
      std::shared_ptr<BidiCall> finished;
      {
        std::lock_guard lk(control.mu);
        finished = std::move(control.call);
      }
      if (finished) {
        finished->cancel();
        finished->abandon();
      }
    }
    if (channel) {
      try {
        channel->close();
      } catch (const std::exception&) {
      }
    }
    control_pause(control, timings.control_reconnect_pause);
  }
  logger.info("Control connection stopped");
}

}  // namespace detail
}  // namespace kestrova_protocol

// The runner: the abstract class from which a model author derives, its construction,
// connection, start-up, stopping and work loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kestrova/client/base.hpp"
#include "kestrova/client/channel.hpp"
#include "kestrova/utils/logging.hpp"
#include "kestrova_grpc/service.pb.h"
#include "kestrova_grpc/status.pb.h"
#include "kestrova_protocol/errors.hpp"
#include "kestrova_protocol/multi_acquire_semaphore.hpp"
#include "kestrova_protocol/runner_record.hpp"
#include "kestrova_protocol/utils/constants.hpp"
#include "kestrova_protocol/utils/health.hpp"
#include "kestrova_protocol/utils/sequence.hpp"

namespace kestrova_protocol {

class AutoAnnotationTask;

class BaseRunner;

namespace detail {
class ThreadPool;
struct RunnerAccess;
struct TaskTable;
struct ControlConnection;
struct PollState;
void _trigger_abort(BaseRunner& base_runner, const std::string& item_id);
void _start_control_connection(BaseRunner& base_runner);
}  // namespace detail

// The id of the item that the calling thread is serving, or nullopt outside a request.
std::optional<std::string> get_item_id();
// Makes `callback` the process-wide abort callback; it is called with the id of each
// cancelled item, on an abort worker (up to 4 at once), possibly more than once per id.
void register_item_abort_callback(std::function<void(const std::string&)> callback);
// Shuts the abort executor down without waiting; callbacks already handed to it still run.
void shutdown_abort_executor();

// Whether the optional debug lines of the work loop are written: the environment variable
// EXTRA_LOGS, read once when the library is loaded ("true", "1" or "yes", any case).
extern const bool EXTRA_LOGS;

// Every time limit and pause of the runner. The defaults are the system's constants.
struct Timings {
  using Seconds = std::chrono::duration<double>;
  // Each read of a response and the wait for a call's initial metadata.
  Seconds grpc_stream_read_message_timeout{utils::GRPC_STREAM_READ_MESSAGE_TIMEOUT};
  // The deadline of every work call.
  Seconds request_stream_total_timeout{utils::REQUEST_STREAM_TOTAL_TIMEOUT};
  // The wait for a new stub and channel.
  Seconds new_channel_timeout{utils::GRPC_STREAM_READ_MESSAGE_TIMEOUT};
  Seconds time_before_retry{utils::TIME_BEFORE_RETRY};
  Seconds time_to_wait_for_deletion{utils::TIME_TO_WAIT_FOR_DELETION};
  Seconds time_between_stream_requests{utils::TIME_BETWEEN_STREAM_REQUESTS};
  Seconds time_delay_between_thread_starts{utils::TIME_DELAY_BETWEEN_THREAD_STARTS};
  // Control connection: pause after a failed call, pause between calls, and the interval at
  // which an open control call's request side tests the stop flag.
  Seconds control_error_pause{5.0};
  Seconds control_reconnect_pause{1.0};
  Seconds control_stop_poll{60.0};
  // Pause of the init process after an unexpected error of its wait.
  Seconds init_process_error_pause{1.0};
  // How long an auto-annotation task's ffmpeg may take to end after SIGTERM before it is
  // killed.
  Seconds ffmpeg_kill_after{5.0};
};

// The optional constructor arguments.
struct RunnerOptions {
  // The user id; when absent or empty, KESTROVA_USER_ID is read.
  std::optional<std::string> user_id;
  // Accepted and ignored.
  bool check_runner_exists = true;
  std::string base_url = kestrova::client::DEFAULT_BASE_URL;
  // Personal access token and session token, handed to the client SDK.
  std::optional<std::string> pat;
  std::optional<std::string> token;
  int num_parallel_polls = 4;
  // The orchestrator's probe port; none or 0 means unset.
  std::optional<int> health_check_port = 8080;
  // Fields of the runner's record, in the caller's order.
  std::vector<RunnerField> extra;
  Timings timings;
};

class BaseRunner : public kestrova::client::BaseClient, public utils::HealthProbeRequestHandler {
 public:
  // Throws std::invalid_argument for a bad setting (the batch size, the connection-error
  // window, a health_check_port outside 1..65534), before any process-wide change.
  BaseRunner(std::string runner_id, std::string nodepool_id, std::string compute_cluster_id,
             RunnerOptions options = {});
  // A derived class calls stop() in its own destructor: the polling threads call the model
  // operations, which are gone once the derived part of the object is destroyed. Finding a
  // polling thread still running here, the destructor reports it on standard error and aborts
  // the process. Otherwise it stops the runner, waits for a stop that SIGTERM or an exit hook
  // is running and for a start() still returning on another thread, and removes the
  // runner's SIGTERM action and exit hook.
  ~BaseRunner() override;
  BaseRunner(const BaseRunner&) = delete;
  BaseRunner& operator=(const BaseRunner&) = delete;

  // Runs the runner: in init-process mode (the default, or KESTROVA_DAEMONIZE) the process
  // forks and the parent becomes the worker's init process; the worker runs the work loop on
  // the calling thread and returns when it ends. Once per runner: a second call throws
  // std::runtime_error.
  void start(std::optional<bool> make_init_process = std::nullopt);
  // The orderly stop: SIGTERM and the exit hook run it. Waits for what it stops. In the init
  // process (init-process mode) it passes the stop on to the worker, as SIGTERM there does,
  // and returns once the worker has ended (the init process then ends with its status).
  void stop(int signum = 0);
  // The fast stop: waits for nothing and cancels polling work not yet started.
  void force_stop(int signum = 0);

  // The model operations. The base versions (callable explicitly) raise NotImplementedError.
  // They are called from several threads at once.
  virtual kestrova_grpc::RunnerItemOutput get_runner_item_output_for_status(const kestrova_grpc::Status& status) = 0;
  virtual kestrova_grpc::RunnerItemOutput runner_item_predict(const kestrova_grpc::RunnerItem& request) = 0;
  virtual utils::Sequence<kestrova_grpc::RunnerItemOutput> runner_item_generate(
      const kestrova_grpc::RunnerItem& request) = 0;
  // runner_item_stream's items are read from the call on the thread that pulls them: the
  // polling thread, or the reader of a BufferedStream that wraps them. Once the item is over
  // (the model's stream has ended or failed, an abort, a stop), a pull in progress returns at
  // once and later pulls give the end.
  virtual utils::Sequence<kestrova_grpc::RunnerItemOutput> runner_item_stream(
      utils::Sequence<kestrova_grpc::RunnerItem> request_iterator) = 0;

  // A field by name: the runner's own text and integer fields first, then the fields of its
  // record. Throws AttributeError when neither has it.
  RunnerFieldValue field(std::string_view name) const;
  // "Runner Details: \n" followed by the record's fields named by kwargs, "key=value, ...".
  std::string to_string() const;

  const std::string& runner_id() const { return runner_id_; }
  const std::string& nodepool_id() const { return nodepool_id_; }
  const std::string& compute_cluster_id() const { return compute_cluster_id_; }
  const std::string& user_id() const { return user_id_; }
  const std::string& runner_replica_id() const { return runner_replica_id_; }
  const std::vector<RunnerField>& kwargs() const { return kwargs_; }
  const kestrova_grpc::Runner& runner_info() const { return runner_info_; }
  int num_parallel_polls() const { return num_parallel_polls_; }
  std::optional<int> health_check_port() const { return health_check_port_; }
  int max_batch_inputs() const { return max_batch_inputs_; }
  int max_conn_error_interval_sec() const { return max_conn_error_interval_sec_; }
  bool is_stop() const { return is_stop_.load(); }
  const Timings& timings() const { return timings_; }
  kestrova::utils::Logger& logger() const { return logger_; }
  MultiAcquireSemaphore& input_semaphore() const { return *input_semaphore_; }
  std::shared_ptr<kestrova::client::Stub> stub() const { return stub_.load(); }
  std::shared_ptr<kestrova::client::Channel> channel() const { return channel_.load(); }

 private:
  friend struct detail::RunnerAccess;
  friend struct detail::PollState;
  friend void detail::_trigger_abort(BaseRunner& base_runner, const std::string& item_id);
  friend void detail::_start_control_connection(BaseRunner& base_runner);

  using Stub = kestrova::client::Stub;
  using Channel = kestrova::client::Channel;

  // Replaces stub and channel by a new pair, unless the caller's stub was already replaced.
  void _update_stub(const std::shared_ptr<Stub>& current_active_stub = nullptr);
  // A call has heard from the API: the connection works, so the connection-error budget
  // starts afresh.
  void _note_connection_ok();
  // "task ids: a, b" for the running auto-annotation tasks; the empty text when none.
  std::string _task_ids();
  // The init process: forwards SIGTERM and SIGINT to the worker, reaps every child and ends
  // the process with the worker's status (1 when a signal ended it).
  void _run_init_process(int child_pid);
  // Runs the polling threads and waits for them.
  void _long_poll_loop();
  void _stop(bool wait);
  // The init process's worker has ended (or is gone): nothing is passed on to it any more.
  void _worker_ended();
  void _uninstall_stop_hooks();

  std::string runner_id_;
  std::string nodepool_id_;
  std::string compute_cluster_id_;
  std::string user_id_;
  kestrova::utils::Logger& logger_;
  std::vector<RunnerField> kwargs_;
  kestrova_grpc::Runner runner_info_;
  int num_parallel_polls_ = 0;
  std::optional<int> health_check_port_;
  std::atomic<bool> is_stop_{false};
  std::unique_ptr<MultiAcquireSemaphore> input_semaphore_;
  int max_batch_inputs_ = 0;
  // The auto-annotation task table and its lock (shared with the abort workers).
  std::shared_ptr<detail::TaskTable> tasks_;
  int max_conn_error_interval_sec_ = 0;
  std::chrono::steady_clock::time_point last_successful_conn_time_;
  std::atomic<int> conn_error_count_{0};
  std::mutex error_lock_;
  std::string runner_replica_id_;
  std::mutex stub_update_lock_;
  std::atomic<std::shared_ptr<Stub>> stub_;
  std::atomic<std::shared_ptr<Channel>> channel_;
  std::atomic<std::shared_ptr<detail::ThreadPool>> pool_;
  Timings timings_;
  bool hooks_installed_ = false;
  std::unique_ptr<detail::ControlConnection> control_;
  // start() was called; a second call is refused.
  std::atomic<bool> started_{false};
  // A thread runs start() in the worker (not yet returned); the destructor waits for it.
  std::mutex start_mu_;
  std::condition_variable start_cv_;
  std::optional<std::thread::id> start_thread_;
  // Polling threads inside their loop, where they may call the model operations.
  std::atomic<int> live_polling_threads_{0};
  // Init-process mode, in the init process: the worker's pid (0 elsewhere), and whether it
  // has ended. Held across the fork: a stop() meanwhile either comes before it, and the
  // worker inherits the stop flag, or passes the stop on.
  std::mutex init_mu_;
  std::condition_variable init_cv_;
  int worker_pid_ = 0;
  bool worker_ended_ = false;
};

std::ostream& operator<<(std::ostream& os, const BaseRunner& runner);

}  // namespace kestrova_protocol

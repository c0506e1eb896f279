// The runner's construction: identity, settings, probe flags, hooks, first connection.
#include <csignal>
#include <limits>
#include <stdexcept>

#include "cancellation/control_connection.hpp"
#include "concurrency/thread_pool.hpp"
#include "kestrova_protocol/auto_annotation_task.hpp"
#include "kestrova_protocol/base_runner.hpp"
#include "process/process_hooks.hpp"
#include "process/util.hpp"
#include "runner/task_table.hpp"

namespace kestrova_protocol {

namespace {

// The configured batch size: KESTROVA_MAX_BATCH_SIZE when set, else num_parallel_polls. The
// work loop cuts requests into chunks of this many inputs and sizes the input semaphore by
// it, so anything but a positive integer is refused here.
int resolve_max_batch_inputs(int num_parallel_polls) {
  const auto raw = detail::getenv_opt("KESTROVA_MAX_BATCH_SIZE");
  if (!raw) {
    if (num_parallel_polls <= 0)
      throw std::invalid_argument(
          "max_batch_inputs must be a positive integer: KESTROVA_MAX_BATCH_SIZE is unset and num_parallel_polls is " +
          std::to_string(num_parallel_polls));
    return num_parallel_polls;
  }
  const auto value = detail::parse_int(*raw);
  if (!value || *value <= 0 || *value > std::numeric_limits<int>::max())
    throw std::invalid_argument("KESTROVA_MAX_BATCH_SIZE must be a positive integer (max_batch_inputs), got '" +
                                *raw + "'");
  return static_cast<int>(*value);
}

// The probe port: none or 0 leaves it unset; otherwise the worker serves its probes on the
// next port, so both must be TCP ports.
std::optional<int> checked_health_check_port(std::optional<int> port) {
  if (port && *port != 0 && (*port < 1 || *port > 65534))
    throw std::invalid_argument(
        "health_check_port must be between 1 and 65534 (the worker serves its probes on health_check_port + 1), "
        "got " +
        std::to_string(*port));
  return port;
}

int resolve_max_conn_error_interval_sec() {
  const auto raw = detail::getenv_opt("MAX_CONN_ERROR_INTERVAL_SEC");
  if (!raw) return utils::MAX_CONN_ERROR_INTERVAL_SEC;
  const auto value = detail::parse_int(*raw);
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
    throw std::invalid_argument("MAX_CONN_ERROR_INTERVAL_SEC must be an integer number of seconds, got '" + *raw +
                                "'");
  return static_cast<int>(*value);
}

}  // namespace

BaseRunner::BaseRunner(std::string runner_id, std::string nodepool_id, std::string compute_cluster_id,
                       RunnerOptions options)
    : logger_(kestrova::utils::logger), timings_(options.timings) {
  std::string user_id = options.user_id.value_or("");
  if (user_id.empty()) user_id = detail::getenv_opt("KESTROVA_USER_ID").value_or("");
  if (user_id.empty())
    throw UserError("Set KESTROVA_USER_ID as environment variables or pass user_id as input arguments");

  runner_id_ = std::move(runner_id);
  nodepool_id_ = std::move(nodepool_id);
  compute_cluster_id_ = std::move(compute_cluster_id);
  user_id_ = std::move(user_id);

  kwargs_ = std::move(options.extra);
  bool has_id = false;
  for (auto& [name, value] : kwargs_) {
    if (name == "id") {
      value = runner_id_;
      has_id = true;
    }
  }
  if (!has_id) kwargs_.push_back({"id", runner_id_});
  runner_info_ = detail::build_runner_record(kwargs_);

  num_parallel_polls_ = options.num_parallel_polls;
  health_check_port_ = checked_health_check_port(options.health_check_port);

  max_batch_inputs_ = resolve_max_batch_inputs(num_parallel_polls_);
  input_semaphore_ = std::make_unique<MultiAcquireSemaphore>(max_batch_inputs_);

  tasks_ = std::make_shared<detail::TaskTable>();
  control_ = std::make_unique<detail::ControlConnection>();

  max_conn_error_interval_sec_ = resolve_max_conn_error_interval_sec();
  last_successful_conn_time_ = std::chrono::steady_clock::now();
  conn_error_count_.store(0);

  runner_replica_id_ = detail::getenv_opt("KESTROVA_RUNNER_REPLICA_ID").value_or(detail::random_hex_uuid());

  HealthProbeRequestHandler::is_alive.store(false);
  HealthProbeRequestHandler::is_ready.store(false);
  HealthProbeRequestHandler::is_startup.store(false);

  // The stop hooks. SIGTERM only requests the stop: it runs on a thread of its own that
  // holds none of the runner's locks.
  detail::install_signal_dispatch();
  detail::set_sigterm_action(this, [this] { stop(SIGTERM); });
  // The exit hook stops this process's part only: an init process that ends otherwise than
  // by its worker's end leaves the worker to its parent-death signal.
  detail::register_exit_hook(this, [this] { _stop(true); });
  hooks_installed_ = true;

  try {
    init_client(user_id_, "", options.base_url, std::move(options.pat), std::move(options.token));
  } catch (...) {
    // The object will not exist: leave no hook pointing at it.
    _uninstall_stop_hooks();
    throw;
  }

  stub_.store(nullptr);
  channel_.store(nullptr);
  _update_stub();
}

}  // namespace kestrova_protocol

// Cancellation state of the runner module: the item identifier, the abort callback and its
// executor, the memory of recently aborted ids, and the control connection.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrova_protocol {
class BaseRunner;
}

namespace kestrova_protocol::detail {

class ThreadPool;

// Sets the calling thread's item id (nullopt: none).
void set_item_id(std::optional<std::string> item_id);

// The abort pool (4 workers named "abort-"), created when there is none.
std::shared_ptr<ThreadPool> _get_abort_executor();

using AbortCallback = std::function<void(const std::string&)>;
// The current abort callback (copied under its lock).
AbortCallback current_abort_callback();
// The callback in force until model code registers one: it logs that the model has none.
AbortCallback default_abort_callback();

// The memory of the last 1000 aborted ids.
inline constexpr std::size_t RECENTLY_ABORTED_CAPACITY = 1000;
bool is_recently_aborted(const std::string& item_id);
std::vector<std::string> recently_aborted_ids();

// Records a cancelled item and runs its abort on the abort pool: a "task-" id first stops
// and removes that auto-annotation task; then the abort callback runs with the id. Returns
// at once. The recently-aborted lock is held only to test and record the id.
void _trigger_abort(BaseRunner& base_runner, const std::string& item_id);

// The body of the "control-connection" thread.
void _start_control_connection(BaseRunner& base_runner);

}  // namespace kestrova_protocol::detail

// Fixtures for the runner's tests: a configurable test model, options pointing at the test
// API server with shrunk time limits, environment guards, and access to runner internals.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/client/base.hpp"
#include "kestrova_protocol/base_runner.hpp"
#include "test_api_server.hpp"

namespace kestrova_protocol::detail {

// Reaches the runner's internals from tests.
struct RunnerAccess {
  static void update_stub(BaseRunner& r, const std::shared_ptr<kestrova::client::Stub>& current = nullptr) {
    r._update_stub(current);
  }
  static std::string task_ids(BaseRunner& r) { return r._task_ids(); }
  static std::atomic<int>& conn_error_count(BaseRunner& r) { return r.conn_error_count_; }
  static void add_task(BaseRunner& r, std::string task_id, std::unique_ptr<AutoAnnotationTask> task);
  static std::size_t task_count(BaseRunner& r);
  static bool has_pool(BaseRunner& r) { return r.pool_.load() != nullptr; }
  static void long_poll_loop(BaseRunner& r) { r._long_poll_loop(); }
  // -- work calls and cancellation: add accessors below this line --
  // The runner's control connection state: its thread slot (joined by the runner's
  // destructor), its open call and its closing flag.
  static ControlConnection* control(BaseRunner& r) { return r.control_.get(); }
  // -- serving: add accessors below this line --
  // -- lifecycle: add accessors below this line --
  // The task table's lock (auto_annotation_tasks_lock).
  static std::mutex& task_table_lock(BaseRunner& r);
  // Polling threads inside their loop.
  static int live_polling_threads(BaseRunner& r) { return r.live_polling_threads_.load(); }
  // Workers of auto-annotation tasks, in the table or retired, that have not ended.
  static int running_task_workers(BaseRunner& r);
};

}  // namespace kestrova_protocol::detail

namespace kestrova::testing {

using kestrova_grpc::RunnerItem;
using kestrova_grpc::RunnerItemOutput;
using kestrova_protocol::utils::Sequence;

// Sets (or unsets) environment variables for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// Time limits shrunk so that tests run fast.
kestrova_protocol::Timings fast_timings();

// Options for a runner served by `server`: credentials, one polling thread, no probe port.
kestrova_protocol::RunnerOptions options_for(const TestApiServer& server);
// Options for a runner whose API cannot be reached.
kestrova_protocol::RunnerOptions offline_options();

// The echo output: one output per input, carrying the input's id.
RunnerItemOutput echo_output(const RunnerItem& item);

// The text data of every output in `request`, in order.
std::vector<std::string> output_texts(const kestrova_grpc::PostRunnerItemOutputsRequest& request);

// An auto-annotation request of task `task_id` with `n_inputs` video inputs (http URLs), one
// worker and an authorization value.
kestrova_grpc::AutoAnnotationRequest video_annotation_request(const std::string& task_id, int n_inputs = 1);

// A fresh id: the recently-aborted memory is process-wide and outlives each test.
std::string unique_id(const std::string& prefix);

// A runner whose model operations are functions set by the test. By default predict echoes,
// generate yields one echo output per input, and stream echoes each item.
class TestRunner : public kestrova_protocol::BaseRunner {
 public:
  using PredictFn = std::function<RunnerItemOutput(const RunnerItem&)>;
  using GenerateFn = std::function<Sequence<RunnerItemOutput>(const RunnerItem&)>;
  using StreamFn = std::function<Sequence<RunnerItemOutput>(Sequence<RunnerItem>)>;
  using StatusFn = std::function<RunnerItemOutput(const kestrova_grpc::Status&)>;

  TestRunner(kestrova_protocol::RunnerOptions options, std::string runner_id = "runner-1");
  ~TestRunner() override;

  PredictFn predict;
  GenerateFn generate;
  StreamFn stream;
  StatusFn status_output;

  RunnerItemOutput runner_item_predict(const RunnerItem& item) override;
  Sequence<RunnerItemOutput> runner_item_generate(const RunnerItem& item) override;
  Sequence<RunnerItemOutput> runner_item_stream(Sequence<RunnerItem> items) override;
  RunnerItemOutput get_runner_item_output_for_status(const kestrova_grpc::Status& status) override;

  // Every item that predict saw, with the item id that get_item_id() gave meanwhile.
  struct Seen {
    RunnerItem item;
    std::optional<std::string> item_id;
  };
  std::vector<Seen> predicted() const;

 private:
  mutable std::mutex mu_;
  std::vector<Seen> predicted_;
};

// An auth helper whose get_stub_and_channel can be made to fail or stall, and that counts
// its calls; it otherwise behaves as the SDK's own.
class ScriptedAuthHelper : public kestrova::client::AuthHelper {
 public:
  explicit ScriptedAuthHelper(const std::string& base);
  std::pair<std::shared_ptr<kestrova::client::Stub>, std::shared_ptr<kestrova::client::Channel>>
  get_stub_and_channel() const override;

  mutable std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::atomic<int> stall_ms{0};
  // The channels it makes refuse to close: close() throws "close refused".
  std::atomic<bool> channels_refuse_close{false};
};

}  // namespace kestrova::testing

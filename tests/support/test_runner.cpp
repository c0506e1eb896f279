/*
 * Gives tests a way into a BaseRunner's task table, scoped environment changes, short timings,
 * runner options and canned requests and outputs. TestRunner answers predict, generate and stream
 * through optional hooks and otherwise echoes its inputs back; each predict is recorded under a
 * mutex for later inspection. ScriptedAuthHelper counts its stub requests and, through atomic
 * switches, can stall, fail, or hand out channels whose close throws. ScopedEnv restores every
 * variable it touched when it is destroyed.
 */
#include "test_runner.hpp"

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "kestrova_protocol/auto_annotation_task.hpp"
#include "process/util.hpp"
#include "runner/task_table.hpp"

namespace kestrova_protocol::detail {

// Appends under the table's own lock, so the runner's workers never see a half-added entry.
void RunnerAccess::add_task(BaseRunner& r, std::string task_id, std::unique_ptr<AutoAnnotationTask> task) {
  std::lock_guard lk(r.tasks_->lock);
  r.tasks_->entries.emplace_back(std::move(task_id), std::move(task));
}

// Handing out the lock lets a test hold it and so block every runner path that needs the table.
std::mutex& RunnerAccess::task_table_lock(BaseRunner& r) { return r.tasks_->lock; }

std::size_t RunnerAccess::task_count(BaseRunner& r) {
  std::lock_guard lk(r.tasks_->lock);
  return r.tasks_->entries.size();
}

int RunnerAccess::running_task_workers(BaseRunner& r) {
  std::lock_guard lk(r.tasks_->lock);
  return r.tasks_->running_workers();
}

}  // namespace kestrova_protocol::detail

namespace kestrova::testing {

// Each remembered variable gets its old value back, or is removed again if it was unset before.
ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first change to a name is remembered: with FOO=a, set("FOO","b") then set("FOO","c")
  // still restores "a".
  if (saved_.contains(name)) return;
  const char* v = std::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

// Returns itself so calls can be chained.
ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
  return *this;
}

// Every pause and timeout is cut to at most 30 seconds, in seconds as Timings::Seconds.
kestrova_protocol::Timings fast_timings() {
  using S = kestrova_protocol::Timings::Seconds;
  kestrova_protocol::Timings t;
  t.grpc_stream_read_message_timeout = S(2.0);
  t.request_stream_total_timeout = S(30.0);
  t.new_channel_timeout = S(2.0);
  t.time_before_retry = S(0.05);
  t.time_to_wait_for_deletion = S(0.2);
  t.time_between_stream_requests = S(1.0);
  t.time_delay_between_thread_starts = S(0.02);
  t.control_error_pause = S(0.1);
  t.control_reconnect_pause = S(0.05);
  t.control_stop_poll = S(0.2);
  t.init_process_error_pause = S(0.05);
  return t;
}

// One poll and no health-check port, aimed at the test server's loopback address.
kestrova_protocol::RunnerOptions options_for(const TestApiServer& server) {
  kestrova_protocol::RunnerOptions o;
  o.user_id = "test-user";
  o.pat = "test-pat-secret";
  o.base_url = server.address();
  o.num_parallel_polls = 1;
  o.health_check_port = std::nullopt;
  o.timings = fast_timings();
  return o;
}

kestrova_protocol::RunnerOptions offline_options() {
  kestrova_protocol::RunnerOptions o;
  o.user_id = "test-user";
  o.pat = "test-pat-secret";
  // Same as options_for but with a fixed loopback address on port 1 instead of a test server.
  o.base_url = "127.0.0.1:1";
  o.num_parallel_polls = 1;
  o.health_check_port = std::nullopt;
  o.timings = fast_timings();
  return o;
}

// One output per input, keeping its id and data, under status SUCCESS; an item with no inputs
// gives SUCCESS with no outputs.
RunnerItemOutput echo_output(const RunnerItem& item) {
  RunnerItemOutput out;
  auto* r = out.mutable_multi_output_response();
  r->mutable_status()->set_code(kestrova_grpc::SUCCESS);
  for (const auto& input : item.post_model_outputs_request().inputs()) {
    auto* o = r->add_outputs();
    o->set_id(input.id());
    *o->mutable_data() = input.data();
  }
  return out;
}

// Flattens the raw text of every output across all item outputs, in order; an output without text
// adds an empty string.
std::vector<std::string> output_texts(const kestrova_grpc::PostRunnerItemOutputsRequest& request) {
  std::vector<std::string> texts;
  for (const auto& out : request.runner_item_outputs())
    for (const auto& o : out.multi_output_response().outputs()) texts.push_back(o.data().text().raw());
  return texts;
}

// Every input points at the same video URL, and the task gets one default worker.
kestrova_grpc::AutoAnnotationRequest video_annotation_request(const std::string& task_id, int n_inputs) {
  kestrova_grpc::AutoAnnotationRequest request;
  for (int i = 0; i < n_inputs; ++i)
    request.mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_video()->set_url("http://videos.test/v.mp4");
  request.mutable_task()->set_id(task_id);
  request.mutable_task()->mutable_worker()->add_workers();
  request.set_authorization_value("task-pat-secret");
  return request;
}

std::string unique_id(const std::string& prefix) { return prefix + "-" + kestrova_protocol::detail::random_hex_uuid(); }

namespace {

// Wraps each input in an item of its own, so each yielded output echoes exactly one input; no
// inputs yield nothing.
Sequence<RunnerItemOutput> echo_each_input(RunnerItem item) {
  for (const auto& input : item.post_model_outputs_request().inputs()) {
    RunnerItem one;
    *one.mutable_post_model_outputs_request()->add_inputs() = input;
    co_yield echo_output(one);
  }
}

// Reads items until next() comes back empty, echoing each one as it arrives.
Sequence<RunnerItemOutput> echo_each_item(Sequence<RunnerItem> items) {
  while (auto item = items.next()) co_yield echo_output(*item);
}

}  // namespace

TestRunner::TestRunner(kestrova_protocol::RunnerOptions options, std::string runner_id)
    : BaseRunner(std::move(runner_id), "nodepool-1", "cluster-1", std::move(options)) {}

// Stops the runner before TestRunner's own members, which its overrides use, are destroyed.
TestRunner::~TestRunner() { stop(); }

RunnerItemOutput TestRunner::runner_item_predict(const RunnerItem& item) {
  {
    // Recording comes before the hook runs, so a predict that throws still shows up in
    // predicted().
    std::lock_guard lk(mu_);
    predicted_.push_back({item, kestrova_protocol::get_item_id()});
  }
  if (predict) return predict(item);
  return echo_output(item);
}

Sequence<RunnerItemOutput> TestRunner::runner_item_generate(const RunnerItem& item) {
  if (generate) return generate(item);
  return echo_each_input(item);
}

Sequence<RunnerItemOutput> TestRunner::runner_item_stream(Sequence<RunnerItem> items) {
  if (stream) return stream(std::move(items));
  return echo_each_item(std::move(items));
}

// Without a hook the status is wrapped unchanged in an output.
RunnerItemOutput TestRunner::get_runner_item_output_for_status(const kestrova_grpc::Status& status) {
  if (status_output) return status_output(status);
  RunnerItemOutput out;
  *out.mutable_multi_output_response()->mutable_status() = status;
  return out;
}

// Returns a copy taken under the lock, so the caller can read it while predicts go on.
std::vector<TestRunner::Seen> TestRunner::predicted() const {
  std::lock_guard lk(mu_);
  return predicted_;
}

namespace {

class ChannelRefusingClose : public kestrova::client::Channel {
 public:
  using Channel::Channel;
  // Every close on this channel throws.
  void close() override { throw std::runtime_error("close refused"); }
};

}  // namespace

ScriptedAuthHelper::ScriptedAuthHelper(const std::string& base)
    : AuthHelper("test-user", "", base, std::string("test-pat-secret"), std::nullopt) {}

std::pair<std::shared_ptr<kestrova::client::Stub>, std::shared_ptr<kestrova::client::Channel>>
ScriptedAuthHelper::get_stub_and_channel() const {
  // Counted before the stall and the failure, so failed attempts are counted too.
  calls.fetch_add(1);
  if (const int ms = stall_ms.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (fail.load()) throw std::runtime_error("no route to the API");
  // Builds an insecure channel to the target parsed from the base URL, wrapped so that closing it
  // throws.
  if (channels_refuse_close.load()) {
    const auto target = kestrova::client::parse_base_url(base()).target;
    auto channel = std::make_shared<ChannelRefusingClose>(
        [target] { return grpc::CreateChannel(target, grpc::InsecureChannelCredentials()); });
    return {std::make_shared<kestrova::client::Stub>(channel), channel};
  }
  return AuthHelper::get_stub_and_channel();
}

}  // namespace kestrova::testing

// The item identifier, the abort callback and its executor, and abort triggering with the
// memory of recently aborted ids.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "cancellation/cancellation.hpp"
#include "kestrova/utils/log_capture.hpp"
#include "kestrova_protocol/auto_annotation_task.hpp"
#include "process/util.hpp"
#include "test_runner.hpp"

namespace {

namespace kt = kestrova::testing;
namespace kp = kestrova_protocol;
using namespace std::chrono_literals;
using kestrova::utils::LogCapture;
using kestrova::utils::LogLevel;
using kp::detail::_trigger_abort;
using kp::detail::RunnerAccess;
using kp::utils::Sequence;
using kt::unique_id;

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Registers an abort callback for its lifetime, then restores the default one.
class ScopedCallback {
 public:
  explicit ScopedCallback(std::function<void(const std::string&)> callback) {
    kp::register_item_abort_callback(std::move(callback));
  }
  ~ScopedCallback() { kp::register_item_abort_callback(kp::detail::default_abort_callback()); }
  ScopedCallback(const ScopedCallback&) = delete;
  ScopedCallback& operator=(const ScopedCallback&) = delete;
};

// A recording abort callback, registered for the recorder's lifetime. The callback can be
// held at a gate, to keep abort workers busy.
class Recorder {
 public:
  struct Call {
    std::string item_id;
    std::string thread;
    std::optional<std::string> seen_item_id;
  };

  Recorder() : state_(std::make_shared<State>()), registration_([s = state_](const std::string& id) { s->on_abort(id); }) {}
  ~Recorder() { open_gate(); }

  void close_gate() {
    std::lock_guard lk(state_->mu);
    state_->gate_open = false;
  }
  void open_gate() {
    std::lock_guard lk(state_->mu);
    state_->gate_open = true;
    state_->cv.notify_all();
  }
  // Waits until `n` callbacks have started.
  bool wait_started(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_for(lk, timeout, [&] { return state_->started >= n; });
  }
  bool wait_finished(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_for(lk, timeout, [&] { return state_->calls.size() >= n; });
  }
  std::vector<Call> calls() const {
    std::lock_guard lk(state_->mu);
    return state_->calls;
  }
  std::size_t count(const std::string& id) const {
    std::lock_guard lk(state_->mu);
    return static_cast<std::size_t>(
        std::count_if(state_->calls.begin(), state_->calls.end(), [&](const Call& c) { return c.item_id == id; }));
  }
  std::size_t started() const {
    std::lock_guard lk(state_->mu);
    return state_->started;
  }
  std::size_t most_at_once() const {
    std::lock_guard lk(state_->mu);
    return state_->most_at_once;
  }

 private:
  // Shared with the callback, which an abort worker may still run after the recorder is gone.
  struct State {
    void on_abort(const std::string& id) {
      std::unique_lock lk(mu);
      ++started;
      ++running;
      most_at_once = std::max(most_at_once, running);
      cv.notify_all();
      cv.wait(lk, [&] { return gate_open; });
      --running;
      calls.push_back({id, thread_name(), kp::get_item_id()});
      cv.notify_all();
    }

    std::mutex mu;
    std::condition_variable cv;
    bool gate_open = true;
    std::size_t started = 0;
    std::size_t running = 0;
    std::size_t most_at_once = 0;
    std::vector<Call> calls;
  };

  std::shared_ptr<State> state_;
  ScopedCallback registration_;
};

kestrova_grpc::AutoAnnotationRequest task_request(const std::string& task_id) {
  kestrova_grpc::AutoAnnotationRequest request;
  request.mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_video()->set_url(
      "http://videos.test/clip.mp4");
  request.mutable_task()->set_id(task_id);
  request.mutable_task()->mutable_worker()->add_workers()->mutable_model()->mutable_model_version()->set_id("mv-1");
  request.set_authorization_value("task-pat-secret");
  return request;
}

class Cancellation : public ::testing::Test {
 protected:
  Cancellation() : runner(kt::offline_options()) {}
  kt::TestRunner runner;
};

TEST_F(Cancellation, TheItemIdBelongsToTheThreadThatSetIt) {
  EXPECT_EQ(kp::get_item_id(), std::nullopt);
  kp::detail::set_item_id("item-here");
  EXPECT_EQ(kp::get_item_id(), "item-here");
  EXPECT_EQ(std::async(std::launch::async, [] { return kp::get_item_id(); }).get(), std::nullopt);
  {
    // Nor does the abort worker see the id of the thread that triggered the abort.
    Recorder recorder;
    _trigger_abort(runner, unique_id("seen"));
    ASSERT_TRUE(recorder.wait_finished(1));
    EXPECT_EQ(recorder.calls().at(0).seen_item_id, std::nullopt);
  }
  kp::detail::set_item_id(std::nullopt);
  EXPECT_EQ(kp::get_item_id(), std::nullopt);
}

TEST_F(Cancellation, CallbacksRunOnAbortWorkersAtMostFourAtOnce) {
  Recorder recorder;
  recorder.close_gate();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(unique_id("busy"));
  for (const auto& id : ids) _trigger_abort(runner, id);  // returns at once, the gate shut
  ASSERT_TRUE(recorder.wait_started(4));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorder.started(), 4u);  // the fifth waits for a free worker
  recorder.open_gate();
  ASSERT_TRUE(recorder.wait_finished(5));
  EXPECT_EQ(recorder.most_at_once(), 4u);
  std::vector<std::string> called;
  for (const auto& c : recorder.calls()) {
    called.push_back(c.item_id);
    EXPECT_TRUE(c.thread.starts_with("abort-")) << c.thread;
  }
  EXPECT_THAT(called, ::testing::UnorderedElementsAreArray(ids));
}

TEST_F(Cancellation, AnIdIsAbortedOnceWhileItIsRemembered) {
  Recorder recorder;
  LogCapture capture;
  const std::string id = unique_id("twice");
  // From several threads at once: exactly one of them goes on to the abort.
  std::vector<std::future<void>> triggers;
  for (int i = 0; i < 8; ++i)
    triggers.push_back(std::async(std::launch::async, [&] { _trigger_abort(runner, id); }));
  for (auto& f : triggers) f.get();
  ASSERT_TRUE(recorder.wait_finished(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(recorder.count(id), 1u);
  EXPECT_EQ(capture.count(LogLevel::info, "Abort item id '" + id + "'"), 1u);
  EXPECT_EQ(capture.count(LogLevel::debug, "Skipping duplicate abort for item_id " + id), 7u);
  EXPECT_TRUE(kp::detail::is_recently_aborted(id));
}

TEST_F(Cancellation, TheMemoryHoldsTheLast1000Ids) {
  Recorder recorder;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i <= kp::detail::RECENTLY_ABORTED_CAPACITY; ++i) ids.push_back(unique_id("mem"));
  for (const auto& id : ids) _trigger_abort(runner, id);
  ASSERT_TRUE(recorder.wait_finished(ids.size(), 30s));
  // The 1001st id dropped the first, and only the first.
  EXPECT_FALSE(kp::detail::is_recently_aborted(ids.front()));
  EXPECT_TRUE(kp::detail::is_recently_aborted(ids[1]));
  EXPECT_TRUE(kp::detail::is_recently_aborted(ids.back()));
  const auto memory = kp::detail::recently_aborted_ids();
  EXPECT_EQ(memory.size(), kp::detail::RECENTLY_ABORTED_CAPACITY);
  EXPECT_EQ(memory.front(), ids[1]);
  // An id that left the memory is aborted again; one still in it is not.
  _trigger_abort(runner, ids.front());
  _trigger_abort(runner, ids.back());
  ASSERT_TRUE(recorder.wait_finished(ids.size() + 1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(recorder.count(ids.front()), 2u);
  EXPECT_EQ(recorder.count(ids.back()), 1u);
}

TEST_F(Cancellation, AnEmptyIdOrAnEmptyCallbackLeavesNoTrace) {
  LogCapture capture;
  {
    Recorder recorder;
    _trigger_abort(runner, "");
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(recorder.calls().empty());
  }
  ScopedCallback empty(nullptr);
  const std::string ordinary = unique_id("plain");
  _trigger_abort(runner, ordinary);
  EXPECT_FALSE(kp::detail::is_recently_aborted(ordinary));
  // A task's cancellation id still stops its task, with nothing to call afterwards.
  const std::string task_id = unique_id("t");
  RunnerAccess::add_task(runner, task_id, std::make_unique<kp::AutoAnnotationTask>(task_request(task_id), runner, runner.base()));
  _trigger_abort(runner, "task-" + task_id);
  EXPECT_TRUE(kp::detail::is_recently_aborted("task-" + task_id));
  EXPECT_TRUE(capture.wait_for(LogLevel::info, "Stopping auto-annotation task '" + task_id + "'", 10s));
  EXPECT_EQ(RunnerAccess::task_count(runner), 0u);

  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find(ordinary), std::string::npos) << r.message;
    EXPECT_NE(r.level, LogLevel::warning) << r.message;
    EXPECT_EQ(r.message.find("Abort item id ''"), std::string::npos);
  }
  EXPECT_FALSE(capture.contains_substring("was cancelled, but abort callback not implemented"));
}

TEST_F(Cancellation, ATasksCancellationIdStopsAndRemovesThatTaskBeforeTheCallback) {
  Recorder recorder;
  LogCapture capture;
  const std::string task_id = unique_id("t");
  const std::string other_task = unique_id("t");
  RunnerAccess::add_task(runner, task_id, std::make_unique<kp::AutoAnnotationTask>(task_request(task_id), runner, runner.base()));
  RunnerAccess::add_task(runner, other_task,
                         std::make_unique<kp::AutoAnnotationTask>(task_request(other_task), runner, runner.base()));
  _trigger_abort(runner, "task-" + task_id);
  ASSERT_TRUE(recorder.wait_finished(1));
  EXPECT_EQ(recorder.calls().at(0).item_id, "task-" + task_id);
  EXPECT_TRUE(capture.contains(LogLevel::info, "Stopping auto-annotation task '" + task_id + "'"));
  EXPECT_EQ(RunnerAccess::task_count(runner), 1u);  // only the named task went

  // A task that the table does not hold: no stop, and the callback still gets the whole id.
  const std::string unknown = "task-" + unique_id("absent");
  _trigger_abort(runner, unknown);
  ASSERT_TRUE(recorder.wait_finished(2));
  EXPECT_EQ(recorder.calls().at(1).item_id, unknown);
  EXPECT_FALSE(capture.contains_substring("Stopping auto-annotation task '" + unknown.substr(5)));
  EXPECT_EQ(RunnerAccess::task_count(runner), 1u);
}

TEST_F(Cancellation, WithoutARegisteredCallbackTheDefaultOneLogsOnAnAbortWorker) {
  LogCapture capture;
  for (const std::string& id : {unique_id("no-callback"), "task-" + unique_id("no-such-task")}) {
    _trigger_abort(runner, id);
    const std::string line = "Item " + id + " was cancelled, but abort callback not implemented for this model";
    ASSERT_TRUE(capture.wait_for(LogLevel::info, line, 10s));
    for (const auto& r : capture.records())
      if (r.message == line) {
        EXPECT_NE(r.thread, std::this_thread::get_id());
      }
  }
}

// Whatever a callback throws, a standard error or not, is logged with its text (for a value of
// a type that is no std::exception, a text that says so and names the type) and the abort
// worker goes on.
TEST_F(Cancellation, ACallbackThatRaisesIsLoggedAndTheNextAbortRuns) {
  LogCapture capture;
  auto next = std::make_shared<std::promise<std::string>>();
  ScopedCallback callback([next](const std::string& id) {
    if (id.starts_with("raise")) throw std::runtime_error("model backend refused");
    if (id.starts_with("throw-int")) throw 7;
    next->set_value(id);
  });
  const std::string failing = unique_id("raise");
  const std::string odd = unique_id("throw-int");
  const std::string fine = unique_id("fine");
  _trigger_abort(runner, failing);
  EXPECT_TRUE(capture.wait_for(LogLevel::warning,
                               "Abort callback raised exception for item_id " + failing + ": model backend refused",
                               10s));
  _trigger_abort(runner, odd);
  EXPECT_TRUE(capture.wait_for(LogLevel::warning,
                               "Abort callback raised exception for item_id " + odd +
                                   ": An exception of unknown type was thrown (int)",
                               10s));
  _trigger_abort(runner, fine);
  auto got = next->get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), fine);
}

TEST_F(Cancellation, AnAbortUsesTheCallbackRegisteredWhenItWasTriggered) {
  Recorder first;
  first.close_gate();
  const std::string early = unique_id("early");
  _trigger_abort(runner, early);
  ASSERT_TRUE(first.wait_started(1));
  {
    Recorder second;
    const std::string late = unique_id("late");
    _trigger_abort(runner, late);
    ASSERT_TRUE(second.wait_finished(1));
    EXPECT_EQ(second.calls().at(0).item_id, late);
    first.open_gate();
    ASSERT_TRUE(first.wait_finished(1));
    EXPECT_EQ(first.calls().at(0).item_id, early);
    EXPECT_EQ(first.count(late), 0u);
  }
}

TEST_F(Cancellation, ShuttingTheAbortExecutorDownLetsQueuedCallbacksRunAndTheNextAbortMakesANewOne) {
  kp::shutdown_abort_executor();  // with or without a pool: nothing to wait for
  kp::shutdown_abort_executor();
  Recorder recorder;
  recorder.close_gate();
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(unique_id("queued"));
  for (const auto& id : ids) _trigger_abort(runner, id);
  ASSERT_TRUE(recorder.wait_started(4));
  kp::shutdown_abort_executor();  // returns at once; the two queued callbacks still run
  recorder.open_gate();
  ASSERT_TRUE(recorder.wait_finished(6));

  const std::string after = unique_id("after");
  _trigger_abort(runner, after);
  ASSERT_TRUE(recorder.wait_finished(7));
  EXPECT_EQ(recorder.count(after), 1u);
}

TEST_F(Cancellation, AnAbortRacingWithTheExecutorsShutdownStillRuns) {
  Recorder recorder;
  constexpr int kRounds = 200;
  std::vector<std::string> ids;
  for (int i = 0; i < kRounds; ++i) ids.push_back(unique_id("race"));
  auto shutdowns = std::async(std::launch::async, [] {
    for (int i = 0; i < kRounds; ++i) {
      kp::shutdown_abort_executor();
      std::this_thread::yield();
    }
  });
  for (const auto& id : ids) EXPECT_NO_THROW(_trigger_abort(runner, id));
  shutdowns.get();
  ASSERT_TRUE(recorder.wait_finished(kRounds, 30s));
  for (const auto& id : ids) EXPECT_EQ(recorder.count(id), 1u) << id;
}

TEST_F(Cancellation, ACallbackMayTriggerFurtherAborts) {
  // The callback runs with no lock held: it can test the memory and abort again.
  auto nested_done = std::make_shared<std::promise<bool>>();
  auto done = nested_done->get_future();
  const std::string outer = unique_id("outer");
  const std::string inner = unique_id("inner");
  ScopedCallback callback([&runner = runner, nested_done, outer, inner](const std::string& id) {
    if (id == outer) {
      _trigger_abort(runner, inner);
    } else if (id == inner) {
      nested_done->set_value(kp::detail::is_recently_aborted(outer));
    }
  });
  _trigger_abort(runner, outer);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

// Model code that the work loop drains after finding its item aborted runs with the memory's
// lock free: a cancellation announced meanwhile (here from another thread, as the control
// connection would) is not held up behind it.
struct DrainProbe {
  std::promise<bool> other_abort_went_through;
  std::future<void> other_abort;
};

Sequence<kestrova_grpc::RunnerItemOutput> aborted_while_generating(kt::TestRunner& runner,
                                                                   kestrova_grpc::RunnerItem item,
                                                                   std::string other,
                                                                   std::shared_ptr<DrainProbe> probe) {
  co_yield kt::echo_output(item);
  _trigger_abort(runner, item.id());  // the item is cancelled while the model works on it
  co_yield kt::echo_output(item);
  // The work loop has found the item aborted and is draining this sequence now.
  probe->other_abort = std::async(std::launch::async, [&runner, other] { _trigger_abort(runner, other); });
  probe->other_abort_went_through.set_value(probe->other_abort.wait_for(5s) == std::future_status::ready);
  co_yield kt::echo_output(item);
}

TEST(AbortDuringWork, ModelCodeDrainedAfterAnAbortRunsWithoutTheMemoryLock) {
  kt::TestApiServer server;
  const std::string item_id = unique_id("gen");
  const std::string other = unique_id("other");
  server.push_work_script([item_id](kt::ServerCall& call) {
    call.send_initial_metadata({{"req_id", "rid"}});
    call.write(kt::work_response(kt::make_item(item_id, kestrova_grpc::UNARY_STREAMING, 1)));
    return kt::hold_until_cancelled()(call);
  });
  auto probe = std::make_shared<DrainProbe>();
  auto went_through = probe->other_abort_went_through.get_future();
  Recorder recorder;
  kt::TestRunner runner(kt::options_for(server));
  runner.generate = [&runner, other, probe](const kestrova_grpc::RunnerItem& item) {
    return aborted_while_generating(runner, item, other, probe);
  };
  LogCapture capture;
  auto started = std::async(std::launch::async, [&] { runner.start(false); });
  ASSERT_EQ(went_through.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(went_through.get());
  EXPECT_TRUE(capture.contains(LogLevel::debug,
                               "Item " + item_id + " found in recently aborted IDs, cancelling result stream"));
  EXPECT_TRUE(recorder.wait_finished(2));
  EXPECT_EQ(recorder.count(other), 1u);
  runner.stop();
  EXPECT_EQ(started.wait_for(30s), std::future_status::ready);
  probe->other_abort.wait();
}

}  // namespace

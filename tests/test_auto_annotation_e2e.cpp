// Auto-annotation through a running runner: items from the test API server start, refresh and
// cancel tasks on the primary polling thread; the runner's stop stops them and waits for every
// worker that can still call the model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "eventually.hpp"
#include "kestrova/utils/log_capture.hpp"
#include "running.hpp"
#include "test_runner.hpp"
#include "video_fixtures.hpp"

using namespace kestrova::testing;
using namespace std::chrono_literals;
using kestrova::utils::LogCapture;
using kestrova::utils::LogLevel;
using kestrova_grpc::PostRunnerItemOutputsRequest;
namespace d = kestrova_protocol::detail;

namespace {

constexpr auto kLong = 60s;

RunnerItem annotation_item(const std::string& id, const std::string& task_id, const std::string& url) {
  RunnerItem item;
  item.set_id(id);
  item.mutable_processing_info()->set_runner_method_type(kestrova_grpc::UNARY_UNARY);
  *item.mutable_auto_annotation_request() = annotation_request(task_id, url);
  return item;
}

bool is_frame(const RunnerItem& item) {
  return item.post_model_outputs_request().inputs_size() == 1 &&
         !item.post_model_outputs_request().inputs(0).data().image().base64().empty();
}

// Whether the one child of this process has written at least `bytes` (its output is a pipe).
bool child_wrote(std::uint64_t bytes) {
  const auto children = child_processes();
  if (children.size() != 1) return false;
  std::ifstream io("/proc/" + std::to_string(children[0].pid) + "/io");
  for (std::string key; io >> key;) {
    std::uint64_t value = 0;
    io >> value;
    if (key == "wchar:") return value >= bytes;
  }
  return false;
}

// The work call, once it has ended, that posted an output of item `id`.
std::optional<RecordedCall> ended_call_posting(const TestApiServer& server, const std::string& id) {
  for (auto& call : server.work_calls())
    for (const auto& request : call.requests)
      if (call.done && request.runner_item_id() == id) return call;
  return std::nullopt;
}

std::size_t annotation_count(const TestApiServer& server) {
  std::size_t n = 0;
  for (const auto& request : server.annotation_requests()) n += static_cast<std::size_t>(request.annotations_size());
  return n;
}

// Work calls that hand out items in turn: item n goes to the first call that finds n allowed
// by the test. A call with nothing allowed ends quietly after a short long poll, as the API's
// do, so that the runner's read limit never runs out on it (a call that it gives up would
// leave its item unserved) however long the test keeps the next item back.
class ItemsInTurn {
 public:
  explicit ItemsInTurn(std::function<RunnerItem(int)> item) : item_(std::move(item)) {}
  void allow(int n) { allowed_ = n; }
  Script script() {
    return [this](ServerCall& call) {
      const auto idle_end = std::chrono::steady_clock::now() + 200ms;
      while (!call.shutting_down()) {
        int n = next_.load();
        if (n < allowed_.load()) {
          if (next_.compare_exchange_strong(n, n + 1)) return serve_items({work_response(item_(n))})(call);
          continue;
        }
        if (std::chrono::steady_clock::now() >= idle_end) break;
        call.pause(5ms);
      }
      return grpc::Status::OK;
    };
  }

 private:
  std::function<RunnerItem(int)> item_;
  std::atomic<int> allowed_{0};
  std::atomic<int> next_{0};
};

class AutoAnnotationThroughTheRunner : public ::testing::Test {
 protected:
  static kestrova_protocol::RunnerOptions options(const TestApiServer& server) {
    auto o = options_for(server);
    o.timings.ffmpeg_kill_after = kestrova_protocol::Timings::Seconds(0.5);
    // The scripts here hand out work, or end their calls, at the tests' events: no read of the
    // runner's may give a call up first on a loaded machine.
    o.timings.grpc_stream_read_message_timeout = kestrova_protocol::Timings::Seconds(30.0);
    return o;
  }

  TempDir dir;
  VideoServer videos{dir.path()};
  TestApiServer server;
  TestRunner runner{options(server)};
};

}  // namespace

// A new task id starts a task whose start output is posted and whose annotations arrive at the
// API; the same id again only refreshes it (nothing posted) and later calls report it.
TEST_F(AutoAnnotationThroughTheRunner, AnItemStartsATaskAndItsRepeatPostsNothing) {
  make_video(dir / "clip.mkv", 20, 10);
  const std::string task_id = unique_id("task");
  const std::string url = videos.url("clip.mkv");
  server.push_work_script(serve_items({work_response(annotation_item("aa-1", task_id, url))}));
  server.push_work_script(serve_items({work_response(annotation_item("aa-2", task_id, url))}));
  LogCapture capture;
  ::testing::internal::CaptureStdout();
  std::vector<RecordedCall> calls;
  {
    Running running(runner, &server);
    ASSERT_TRUE(eventually([&] { return annotation_count(server) == 20; }, kLong));
    ASSERT_TRUE(server.wait_for_work_calls(3, kLong));
    ASSERT_TRUE(server.wait_for_finished_work_calls(2, kLong));
    calls = server.work_calls();
    EXPECT_EQ(d::RunnerAccess::task_count(runner), 1u);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_EQ(calls[0].requests.size(), 2u);
  const PostRunnerItemOutputsRequest& started = calls[0].requests[1];
  EXPECT_EQ(started.runner_item_id(), "aa-1");
  EXPECT_EQ(started.status().code(), kestrova_grpc::SUCCESS);
  ASSERT_EQ(started.runner_item_outputs_size(), 1);
  EXPECT_EQ(started.runner_item_outputs(0).multi_output_response().status().description(),
            "Auto-annotation task started.");
  EXPECT_TRUE(calls[0].half_closed);
  // The repeat: nothing posted, the request side closed; the next call reports the task.
  EXPECT_EQ(calls[1].requests.size(), 1u);
  EXPECT_TRUE(calls[1].half_closed);
  EXPECT_EQ(calls[1].requests[0].status().internal_details(), "task ids: " + task_id);
  EXPECT_EQ(calls[2].requests[0].status().internal_details(), "task ids: " + task_id);
  EXPECT_EQ(capture.count(LogLevel::info, "Handling auto-annotation task with ID: " + task_id), 2u);
  EXPECT_EQ(capture.count(LogLevel::info, "Starting auto-annotation task on video from " + url), 1u);

  for (const auto& request : server.annotation_requests())
    for (const auto& a : request.annotations()) EXPECT_EQ(a.task_id(), task_id);
  for (const auto& metadata : server.annotation_metadata())
    EXPECT_THAT(metadata, ::testing::Contains(std::pair<std::string, std::string>("authorization", "Key task-pat-secret")));
  EXPECT_EQ(out.find("task-pat-secret"), std::string::npos);
  for (const auto& r : capture.records()) EXPECT_EQ(r.message.find("task-pat-secret"), std::string::npos) << r.message;
  EXPECT_TRUE(child_processes().empty());
}

// A URL that is not http(s) is the item's failure; nothing is started or registered.
TEST_F(AutoAnnotationThroughTheRunner, ALocalVideoPathIsTheItemsFailure) {
  server.push_work_script(serve_items({work_response(annotation_item("aa-file", unique_id("task"), "/etc/passwd"))}));
  LogCapture capture;
  std::vector<RecordedCall> calls;
  {
    Running running(runner, &server);
    ASSERT_TRUE(server.wait_for_finished_work_calls(1, kLong));
    calls = server.work_calls();
  }
  ASSERT_EQ(calls[0].requests.size(), 2u);
  EXPECT_EQ(calls[0].requests[1].status().code(), kestrova_grpc::RUNNER_PROCESSING_FAILED);
  EXPECT_EQ(calls[0].requests[1].status().details(), "Input video URL must be an http or https URL.");
  EXPECT_EQ(d::RunnerAccess::task_count(runner), 0u);
  EXPECT_FALSE(capture.contains_substring("Starting auto-annotation task"));
  EXPECT_TRUE(child_processes().empty());
}

// The cancellation of "task-" + id stops the task (its child ends at once) and removes it, while
// its worker is still in the model; the runner's stop then waits for that worker, so that no
// worker calls the model once stop() has returned. The frame in the worker's hands is the last
// it predicts, whatever the demuxer still holds of the stream, and nothing more is uploaded: the
// stop waits for that frame only.
TEST_F(AutoAnnotationThroughTheRunner, ACancelledTaskStopsAndTheRunnersStopWaitsForItsWorker) {
  make_video(dir / "long.mkv", 300, 10);  // about 400 KiB of frames: within the pipe's capacity
  const std::string task_id = unique_id("task");
  std::atomic<bool> cancel{false};
  server.push_control_script([&](ServerCall& call) {
    call.send_initial_metadata({});
    while (!cancel.load() && !call.shutting_down() && !call.cancelled()) call.pause(10ms);
    call.write(cancelled_item_response("task-" + task_id));
    return hold_until_cancelled()(call);
  });
  server.push_work_script(serve_items({work_response(annotation_item("aa-c", task_id, videos.held_url("long.mkv")))}));

  std::mutex mu;
  std::condition_variable cv;
  bool gate_open = false;
  std::atomic<int> frames{0};
  std::atomic<bool> stop_returned{false};
  std::atomic<int> calls_after_stop{0};
  std::atomic<bool> child_ahead{false};
  runner.predict = [&](const RunnerItem& item) {
    if (stop_returned.load()) ++calls_after_stop;
    const int frame = is_frame(item) ? ++frames : 0;
    // The child gets well ahead of the worker, so that the demuxer's next read takes many frames.
    if (frame == 1) child_ahead = eventually([] { return child_wrote(128 * 1024); }, kLong);
    if (frame == 3) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return gate_open; });
    }
    return echo_output(item);
  };
  auto open_gate = [&] {
    {
      std::lock_guard lk(mu);
      gate_open = true;
    }
    cv.notify_all();
  };
  LogCapture capture;
  {
    Running running(runner, &server);
    ASSERT_TRUE(eventually([&] { return frames.load() == 3; }, kLong));
    ASSERT_TRUE(child_ahead.load()) << "the child did not write 128 KiB while the first frame was held";
    ASSERT_EQ(d::RunnerAccess::task_count(runner), 1u);
    const std::size_t uploaded_before = annotation_count(server);
    cancel = true;
    ASSERT_TRUE(capture.wait_for(LogLevel::info, "Stopping auto-annotation task '" + task_id + "'", kLong));
    ASSERT_TRUE(eventually([&] { return d::RunnerAccess::task_count(runner) == 0 && child_processes().empty(); }, kLong));

    auto stopping = std::async(std::launch::async, [&] {
      runner.stop();
      stop_returned = true;
    });
    EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout);  // the worker is still in the model
    open_gate();
    ASSERT_EQ(stopping.wait_for(kLong), std::future_status::ready);
    stopping.get();
    EXPECT_EQ(frames.load(), 3);
    EXPECT_EQ(annotation_count(server), uploaded_before);
  }
  open_gate();
  EXPECT_EQ(calls_after_stop.load(), 0);
  EXPECT_TRUE(child_processes().empty());
}

// The runner's stop (SIGTERM's, the exit hook's) stops a running task (its child waits on a
// video that goes on) and waits for its worker, which uploads every annotation it computed and
// reports no error; the task stays in the table.
TEST_F(AutoAnnotationThroughTheRunner, TheRunnersStopStopsARunningTask) {
  make_video(dir / "long.mkv", 200, 10);
  server.push_work_script(serve_items({work_response(annotation_item("aa-s", unique_id("task"), videos.held_url("long.mkv")))}));
  std::atomic<int> frames{0};
  runner.predict = [&](const RunnerItem& item) {
    if (is_frame(item)) ++frames;
    return echo_output(item);
  };
  ::testing::internal::CaptureStderr();
  Running running(runner, &server);
  ASSERT_TRUE(eventually([&] { return frames.load() > 0; }, kLong));
  ASSERT_EQ(child_processes().size(), 1u);
  runner.stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(child_processes().empty());
  EXPECT_EQ(d::RunnerAccess::task_count(runner), 1u);
  const int seen = frames.load();
  EXPECT_EQ(annotation_count(server), static_cast<std::size_t>(seen));
  EXPECT_EQ(err.find("Exception in the worker thread"), std::string::npos) << err;
  running.finish();
  EXPECT_EQ(frames.load(), seen);
}

// With one polling thread, an iteration under way when the runner's stop passed over the task
// table gets its auto-annotation item afterwards: no task is started, the item gets a failure.
TEST_F(AutoAnnotationThroughTheRunner, NoTaskIsStartedOnceTheRunnersStopHasBegun) {
  make_video(dir / "clip.mkv", 20, 10);
  std::atomic<bool> stopped{false};
  server.push_work_script([&](ServerCall& call) {
    while (!stopped.load() && !call.shutting_down()) call.pause(10ms);
    return serve_items({work_response(annotation_item("aa-late", unique_id("task"), videos.url("clip.mkv")))})(call);
  });
  LogCapture capture;
  std::vector<RecordedCall> calls;
  {
    Running running(runner, &server);
    ASSERT_TRUE(server.wait_for_work_calls(1, kLong));
    runner.stop();
    stopped = true;
    ASSERT_TRUE(server.wait_for_finished_work_calls(1, kLong));
    calls = server.work_calls();
    EXPECT_EQ(d::RunnerAccess::task_count(runner), 0u);
    EXPECT_TRUE(child_processes().empty());
  }
  ASSERT_EQ(calls[0].requests.size(), 2u);
  EXPECT_EQ(calls[0].requests[1].runner_item_id(), "aa-late");
  EXPECT_EQ(calls[0].requests[1].status().code(), kestrova_grpc::RUNNER_PROCESSING_FAILED);
  EXPECT_EQ(calls[0].requests[1].status().details(), "The runner is stopping: no new auto-annotation task is started.");
  EXPECT_FALSE(capture.contains_substring("Starting auto-annotation task"));
  EXPECT_TRUE(server.annotation_requests().empty());
}

// A runner that annotates many short videos in turn holds, once they have ended, no more
// descriptors and no zombie than after the first: a finished task gives back what it held. A
// task that kept even one descriptor would leave one more with each video after the first.
TEST_F(AutoAnnotationThroughTheRunner, ManyVideosInTurnHoldNoMoreThanOne) {
  constexpr int kVideos = 10;
  constexpr int kFrames = 2;
  make_video(dir / "short.mkv", kFrames, 10);
  const std::string url = videos.url("short.mkv");
  ItemsInTurn items([&](int i) { return annotation_item("aa-" + std::to_string(i), unique_id("task"), url); });
  items.allow(1);
  server.set_default_work_script(items.script());
  // Done: the video's annotations uploaded, its worker ended (and with it the task's client),
  // its child reaped. The cheap looks first: a look at every process is not.
  auto videos_done = [&](int n) {
    return eventually(
        [&] {
          return annotation_count(server) == static_cast<std::size_t>(n * kFrames) &&
                 d::RunnerAccess::running_task_workers(runner) == 0 && child_processes().empty();
        },
        kLong);
  };
  Running running(runner, &server);
  ASSERT_TRUE(videos_done(1)) << "the first video was not annotated";
  // What the first task's connections still hold now only makes the bound looser by as much.
  const std::size_t after_first = open_descriptors().size();
  for (int i = 1; i < kVideos; ++i) {
    items.allow(i + 1);
    ASSERT_TRUE(videos_done(i + 1)) << "video " << i << " was not annotated";
  }
  EXPECT_EQ(d::RunnerAccess::task_count(runner), static_cast<std::size_t>(kVideos));
  EXPECT_TRUE(eventually([&] { return open_descriptors().size() <= after_first; }, kLong))
      << open_descriptors().size() << " descriptors, " << after_first << " after the first video";
  EXPECT_TRUE(child_processes().empty());
}

namespace {

// The mappings of this process that are the stacks of threads made with the default
// attributes: an anonymous read-write mapping of the default stack size right above its guard
// page. A thread's stack stays mapped until the thread is joined (a joined thread's stack may
// be kept for a later thread).
int default_thread_stacks() {
  pthread_attr_t attr;
  std::size_t stack = 0;
  std::size_t guard = 0;
  if (::pthread_getattr_default_np(&attr) != 0) return -1;
  ::pthread_attr_getstacksize(&attr, &stack);
  ::pthread_attr_getguardsize(&attr, &guard);
  ::pthread_attr_destroy(&attr);
  std::ifstream maps("/proc/self/maps");
  int stacks = 0;
  unsigned long long below_end = 0;  // the mapping just below: its end, whether it is a guard
  bool below_is_guard = false;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    unsigned long long begin = 0, end = 0;
    char dash = 0;
    std::string perms, offset, device, path;
    long inode = -1;
    fields >> std::hex >> begin >> dash >> end >> perms >> offset >> device >> std::dec >> inode >> path;
    const bool anonymous = inode == 0 && path.empty();
    if (anonymous && perms == "rw-p" && end - begin == stack && below_is_guard && below_end == begin) ++stacks;
    below_is_guard = anonymous && perms == "---p" && end - begin == guard;
    below_end = end;
  }
  return stacks;
}

}  // namespace

// Tasks that the runner starts in turn give back their workers' threads: each hand-off joins
// the workers that have ended. An ended thread that nobody joins is gone from /proc/self/task
// but keeps its stack mapped, one more per task.
TEST_F(AutoAnnotationThroughTheRunner, TasksInTurnLeaveNoEndedWorkerUnjoined) {
  constexpr int kTasks = 30;
  TempDir bin;
  write_script(bin / "ffmpeg", "exit 0\n");  // an empty stream: the worker ends at once
  ScopedEnv env;
  env.set("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  ItemsInTurn items([](int i) {
    return annotation_item("aa-" + std::to_string(i), unique_id("task"), "http://videos.test/clip.mkv");
  });
  items.allow(1);
  server.set_default_work_script(items.script());
  auto tasks_done = [&](int n) {
    return eventually(
        [&] { return d::RunnerAccess::task_count(runner) == static_cast<std::size_t>(n) && child_processes().empty(); },
        kLong);
  };
  Running running(runner, &server);
  // Two tasks first: the threads that the first ones start for good are not counted.
  ASSERT_TRUE(tasks_done(1));
  items.allow(2);
  ASSERT_TRUE(tasks_done(2));
  const int before = default_thread_stacks();
  ASSERT_GT(before, 0);
  for (int i = 2; i < kTasks; ++i) {
    items.allow(i + 1);
    ASSERT_TRUE(tasks_done(i + 1)) << "task " << i;
  }
  const int after = default_thread_stacks();
  EXPECT_LT(after - before, (kTasks - 2) / 2) << before << " thread stacks after two tasks, " << after << " after "
                                              << kTasks;
  EXPECT_TRUE(child_processes().empty());
}

// What the model throws at the third frame, and the error report it gives.
struct FrameModelError {
  const char* name;
  void (*raise)();
  const char* report;
};
void PrintTo(const FrameModelError& error, std::ostream* os) { *os << error.name; }

class AutoAnnotationModelError : public AutoAnnotationThroughTheRunner,
                                 public ::testing::WithParamInterface<FrameModelError> {};

// An error of the model in the task's worker ends that worker only: the error goes to standard
// error, the child is ended with the worker, and the runner serves the next item. A value of a
// type that is no std::exception is such an error too.
TEST_P(AutoAnnotationModelError, EndsOnlyTheWorker) {
  make_video(dir / "clip.mkv", 20, 25, "64x48");
  std::atomic<int> frames{0};
  runner.predict = [&](const RunnerItem& item) {
    if (is_frame(item) && ++frames == 3) GetParam().raise();
    return echo_output(item);
  };
  const std::string task_id = unique_id("task");
  const std::string url = videos.held_url("clip.mkv");  // a video that goes on: the child waits for more
  ItemsInTurn items([&](int i) {
    return i == 0 ? annotation_item("aa-e", task_id, url) : make_item("after-error", kestrova_grpc::UNARY_UNARY, 2);
  });
  items.allow(1);
  server.set_default_work_script(items.script());
  ::testing::internal::CaptureStderr();
  std::optional<RecordedCall> after_error;
  {
    Running running(runner, &server);
    ASSERT_TRUE(eventually([&] { return frames.load() >= 3; }, kLong)) << "the model did not get its third frame";
    items.allow(2);
    ASSERT_TRUE(eventually([&] { return (after_error = ended_call_posting(server, "after-error")).has_value(); }, kLong))
        << "no work call ended with the output of the item served after the error";
    // Killed by the end of its worker, which would no longer read its pipe.
    EXPECT_TRUE(eventually([] { return child_processes().empty(); }, kLong)) << "the child outlived its worker";
    EXPECT_FALSE(runner.is_stop()) << "the worker's error stopped the runner";
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::HasSubstr("Exception in the worker thread of auto-annotation task '" + task_id +
                                        "':\n" + GetParam().report));
  ASSERT_EQ(after_error->requests.size(), 2u);
  EXPECT_EQ(after_error->requests[1].status().code(), kestrova_grpc::SUCCESS);
  EXPECT_EQ(output_texts(after_error->requests[1]), (std::vector<std::string>{"input-0", "input-1"}));
  EXPECT_EQ(frames.load(), 3);
  EXPECT_TRUE(child_processes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Thrown, AutoAnnotationModelError,
    ::testing::Values(FrameModelError{"StandardError", [] { throw std::runtime_error("frame model exploded"); },
                                      "std::runtime_error: frame model exploded\n"},
                      FrameModelError{"Int", [] { throw 42; },
                                      "kestrova_protocol::detail::UnknownTypeError: An exception of unknown type was "
                                      "thrown (int)\nCaused by int\n"}),
    [](const ::testing::TestParamInfo<FrameModelError>& info) { return std::string(info.param.name); });

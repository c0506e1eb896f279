// The auto-annotation task with the real ffmpeg and libavformat, on small videos made at test
// time and served over loopback HTTP; fake ffmpeg programs on PATH where the test needs to see
// how the child was started or make it misbehave.
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "auto_annotation/child_process.hpp"
#include "auto_annotation/video_url.hpp"
#include "eventually.hpp"
#include "kestrova/utils/log_capture.hpp"
#include "kestrova_protocol/auto_annotation_task.hpp"
#include "process_sampling.hpp"
#include "test_runner.hpp"
#include "video_fixtures.hpp"

using namespace kestrova::testing;
using namespace std::chrono_literals;
using kestrova::utils::LogCapture;
using kestrova::utils::LogLevel;
using kestrova_grpc::Annotation;
using kestrova_protocol::AutoAnnotationTask;
using TaskAccess = kestrova_protocol::detail::AutoAnnotationTaskAccess;
namespace d = kestrova_protocol::detail;

namespace {

constexpr auto kLong = 60s;  // a bound for what a loaded machine does in well under a second

// The trivial model: one text output per frame, naming the image's size.
RunnerItemOutput frame_size_output(const RunnerItem& item) {
  RunnerItemOutput out;
  auto* r = out.mutable_multi_output_response();
  r->mutable_status()->set_code(kestrova_grpc::SUCCESS);
  const auto& image = item.post_model_outputs_request().inputs(0).data().image().base64();
  r->add_outputs()->mutable_data()->mutable_text()->set_raw(std::to_string(image.size()) + " bytes");
  return out;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<Annotation> uploaded(const TestApiServer& api) {
  std::vector<Annotation> all;
  for (const auto& request : api.annotation_requests())
    for (const auto& a : request.annotations()) all.push_back(a);
  return all;
}

std::vector<int> upload_sizes(const TestApiServer& api) {
  std::vector<int> sizes;
  for (const auto& request : api.annotation_requests()) sizes.push_back(request.annotations_size());
  return sizes;
}

// Blocks the model at one frame until opened.
class Gate {
 public:
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  ~Gate() { open(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class AutoAnnotation : public ::testing::Test {
 protected:
  AutoAnnotation() { runner.predict = frame_size_output; }

  std::unique_ptr<AutoAnnotationTask> make_task(const std::string& url, const std::string& task_id = "task-1") {
    auto task = std::make_unique<AutoAnnotationTask>(annotation_request(task_id, url), runner, api.address());
    TaskAccess::set_kill_after(*task, 0.5s);
    return task;
  }
  // No release by time: the batches are those of size and of the final drain.
  static void release_by_size_only(AutoAnnotationTask& task) {
    TaskAccess::batcher(task) = kestrova_protocol::utils::Batcher<Annotation>(AutoAnnotationTask::BATCH_SIZE, 1h);
  }
  static bool worker_ends(const AutoAnnotationTask& task) {
    return eventually([&] { return !TaskAccess::worker_running(task); }, kLong);
  }

  TempDir dir;
  VideoServer videos{dir.path()};
  TestApiServer api;
  TestRunner runner{options_for(api)};
};

}  // namespace

TEST(AutoAnnotationTaskConstruction, ChecksTheRequestInOrder) {
  TestRunner runner(offline_options());
  const std::string ok_url = "http://videos.test/clip.mkv";
  using Request = kestrova_grpc::AutoAnnotationRequest;
  auto set_url = [](const char* url) {
    return [url](Request& r) { r.mutable_post_model_outputs_request()->mutable_inputs(0)->mutable_data()->mutable_video()->set_url(url); };
  };
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    const char* error;  // nullptr: accepted
    bool out_of_range = false;
  };
  const Case cases[] = {
      {"no input", [](Request& r) { r.mutable_post_model_outputs_request()->clear_inputs(); },
       "Expected exactly one input for auto-annotation task."},
      // The count is tested before the URL: two inputs without URLs.
      {"two inputs",
       [](Request& r) {
         r.mutable_post_model_outputs_request()->clear_inputs();
         r.mutable_post_model_outputs_request()->add_inputs();
         r.mutable_post_model_outputs_request()->add_inputs();
       },
       "Expected exactly one input for auto-annotation task."},
      {"empty URL", set_url(""), "Input video URL is missing."},
      {"local path", set_url("/etc/passwd"), "Input video URL must be an http or https URL."},
      {"file URL", set_url("file:///etc/passwd"), "Input video URL must be an http or https URL."},
      {"no host", set_url("http:///clip.mkv"), "Input video URL must be an http or https URL."},
      // It would reach ffmpeg's request line.
      {"CR LF in the URL", set_url("http://videos.test/clip.mkv\r\nX-Injected: 1"),
       "Input video URL must be an http or https URL."},
      // The client is built before the workers are read: its refusal comes first.
      {"no worker, no authorization",
       [](Request& r) {
         r.mutable_task()->mutable_worker()->clear_workers();
         r.set_authorization_value("");
       },
       "Either pat or token must be provided"},
      {"no worker", [](Request& r) { r.mutable_task()->mutable_worker()->clear_workers(); },
       "Auto-annotation task names no worker.", true},
      {"accepted", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = annotation_request("task-7", ok_url);
    if (c.change) c.change(request);
    if (!c.error) {
      AutoAnnotationTask task(request, runner, "127.0.0.1:1");
      EXPECT_EQ(task.video_url(), ok_url);
      EXPECT_EQ(task.task_id(), "task-7");
      EXPECT_EQ(task.input_id(), "input-1");
      EXPECT_EQ(task.model_version_id(), "mv-1");
      task.stop();  // before start: nothing
      task.refresh(request);
      EXPECT_FALSE(TaskAccess::started(task));
      continue;
    }
    try {
      AutoAnnotationTask task(request, runner, "127.0.0.1:1");
      ADD_FAILURE() << "constructed";
    } catch (const std::out_of_range& e) {
      EXPECT_TRUE(c.out_of_range);
      EXPECT_STREQ(e.what(), c.error);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.out_of_range);
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(AutoAnnotationTaskConstruction, AcceptsOnlyHttpAndHttpsUrlsAndLogsThemWithoutSecrets) {
  struct Case {
    std::string url;
    bool accepted;
    const char* logged;
  };
  const Case cases[] = {
      {"http://videos.test/a.mp4", true, "http://videos.test/a.mp4"},
      {"HTTPS://videos.test:8443/a.mp4", true, "HTTPS://videos.test:8443/a.mp4"},
      {"https://user:pw@videos.test/a.mp4?X-Sig=abc&exp=1#t=5", true, "https://videos.test/a.mp4"},
      {"http://[::1]:8080/a.mp4", true, "http://[::1]:8080/a.mp4"},
      {"http://videos.test?token=t", true, "http://videos.test"},
      // Malformed credentials: no part of them is logged, even if some of an odd path goes too.
      {"http://user:pa/ss@videos.test/v.mp4", true, "http://videos.test/v.mp4"},
      {"http://us/er:pa@ss@videos.test/v.mp4?sig=s", true, "http://videos.test/v.mp4"},
      {"http://user:pa?ss@videos.test/v.mp4", true, "http://"},
      {"http://user:pa#ss@videos.test/v.mp4", true, "http://"},
      {"http://videos.test/v.mp4?mail=a@b.test&sig=s", true, "http://"},
      {"http://videos.test/a@b/v.mp4", true, "http://b/v.mp4"},
      {"file:///etc/passwd", false, nullptr},
      {"/etc/passwd", false, nullptr},
      {"-i", false, nullptr},
      {"concat:http://a/1.ts|http://a/2.ts", false, nullptr},
      {"pipe:0", false, nullptr},
      {"subfile,,start,0,end,0,,:http://a/b", false, nullptr},
      {"ftp://videos.test/a.mp4", false, nullptr},
      {"http://", false, nullptr},
      {"http://user@/a.mp4", false, nullptr},
      {"httpx://videos.test/a.mp4", false, nullptr},
      // Blanks and control bytes would reach ffmpeg's request line.
      {"http://videos.test/a.mp4\r\nX-Injected: 1", false, nullptr},
      {"http://videos.test/a.mp4\nHost: evil", false, nullptr},
      {"http://videos.test/a b.mp4", false, nullptr},
      {"http://videos.test/a\tb.mp4", false, nullptr},
      {std::string("http://videos.test/a\0b.mp4", 26), false, nullptr},
      {"http://videos.test/a\x1f.mp4", false, nullptr},
      {"http://videos.test/a\x7f.mp4", false, nullptr},
      {"http://videos.test/caf\xc3\xa9.mp4", true, "http://videos.test/caf\xc3\xa9.mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d::is_accepted_video_url(c.url), c.accepted) << c.url;
    if (c.logged) {
      EXPECT_EQ(d::loggable_video_url(c.url), c.logged) << c.url;
    }
  }
}

// The lines of ffmpeg's standard error as the runner writes them: the task's URL, and any
// other URL, without user information, query and fragment. A URL right after a quote ends at
// the closing quote on its line, blanks included, and the quote is kept.
TEST(AutoAnnotationTaskConstruction, TheChildsErrorLinesAreWrittenWithoutSecrets) {
  const std::string url = "http://user:pw@127.0.0.1:1/a.mp4?sig=SECRET";
  struct Case {
    const char* line;
    const char* written;
    bool ended = true;  // false: a line cut short
  };
  const Case cases[] = {
      {"http://user:pw@127.0.0.1:1/a.mp4?sig=SECRET: Connection refused", "http://127.0.0.1:1/a.mp4: Connection refused"},
      {"[tcp @ 0x55d0] Connection to tcp://127.0.0.1:1?timeout=0 failed: Connection refused",
       "[tcp @ 0x55d0] Connection to tcp://127.0.0.1:1 failed: Connection refused"},
      {"Redirected to https://cdn:key@cdn.test/a.mp4?sig=OTHER then failed", "Redirected to https://cdn.test/a.mp4 then failed"},
      {"cut: http://user:pw@127.0.0.1:1/a.mp4?sig=SEC", "cut: http://127.0.0.1:1/a.mp4"},
      {"no URL at all", "no URL at all"},
      {"", ""},
      // In quotes.
      {"[hls @ 0x1] Opening 'http://host/seg 1.ts?tok=T' for reading", "[hls @ 0x1] Opening 'http://host/seg 1.ts' for reading"},
      {"Opening \"https://cdn:k ey@cdn.test/seg 2.ts?tok=T#f\" failed", "Opening \"https://cdn.test/seg 2.ts\" failed"},
      {"Opening 'http://host/seg.ts?tok=T more=U': 403", "Opening 'http://host/seg.ts': 403"},
      {"Opening 'crypto+http://host/k 1.key?tok=T' for reading", "Opening 'crypto+http://host/k 1.key' for reading"},
      {"Opening 'http://host/seg 1.ts?tok=\"T\" x' then", "Opening 'http://host/seg 1.ts' then"},
      {"'http://user:pw@127.0.0.1:1/a.mp4?sig=SECRET': Connection refused", "'http://127.0.0.1:1/a.mp4': Connection refused"},
      {"Opening 'http://host/a\x01 b?tok=T' failed", "Opening 'http://' failed"},
      // No closing quote on the line: the URL ends at a blank.
      {"Opening 'http://host/seg.ts?tok=T failed", "Opening 'http://host/seg.ts failed"},
      {"Opening 'http://host/seg.ts?tok=T failed\nnext 'line'", "Opening 'http://host/seg.ts failed\nnext 'line'"},
      // Cut short: without its closing quote the URL may go on past a blank.
      {"Opening 'http://host/seg 1.ts?tok=T", "Opening 'http://", false},
      {"Opening 'http://host/seg 1.ts", "Opening 'http://", false},
      {"Opening 'http://host/seg 1.ts?tok=T' for rea", "Opening 'http://host/seg 1.ts' for rea", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(d::without_url_secrets(c.line, url, c.ended), c.written) << c.line << (c.ended ? "" : " (cut)");
  EXPECT_EQ(d::without_url_secrets("http://user:pa/ss@host/v.mp4: Server returned 403", "http://user:pa/ss@host/v.mp4"),
            "http://host/v.mp4: Server returned 403");
}

// A read waiting on an empty pipe is woken by close(), which waits for it; later reads fail
// without touching the descriptor.
TEST(AutoAnnotationPipe, CloseWakesAWaitingReadAndLaterReadsFail) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  d::PipeReader reader(fds[0]);
  char buf[16];
  EXPECT_EQ(reader.read(buf, sizeof buf, 10ms).status, d::PipeReader::Status::timeout);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  const auto got = reader.read(buf, sizeof buf);
  EXPECT_EQ(got.status, d::PipeReader::Status::data);
  EXPECT_EQ(std::string(buf, got.size), "abc");
  auto waiting = std::async(std::launch::async, [&] { return reader.read(buf, sizeof buf).status; });
  std::this_thread::sleep_for(20ms);  // lets the read start waiting; either order passes
  reader.close();
  ASSERT_EQ(waiting.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(waiting.get(), d::PipeReader::Status::closed);
  EXPECT_EQ(reader.read(buf, sizeof buf).status, d::PipeReader::Status::closed);
  reader.close();
  ::close(fds[1]);
}

// Every frame reaches the model in order, as the bytes ffmpeg makes of it, with no item id;
// every output becomes one annotation with the frame's time, uploaded with the request's
// credentials; the log shows the URL without its secrets.
TEST_F(AutoAnnotation, FramesArePredictedInOrderAndTheirAnnotationsUploaded) {
  make_video(dir / "clip.mkv", 30, 10);
  const auto reference = reference_frames(dir / "clip.mkv", dir.path());
  ASSERT_EQ(reference.size(), 30u);
  std::string url = videos.url("clip.mkv");
  const std::string plain_url = url;
  url.replace(0, 7, "http://viewer:url-secret@");
  url += "?signature=sig-secret";

  LogCapture capture;
  auto task = make_task(url);
  const RunnerItemOutput started = task->start();
  EXPECT_EQ(started.multi_output_response().status().code(), kestrova_grpc::SUCCESS);
  EXPECT_EQ(started.multi_output_response().status().description(), "Auto-annotation task started.");
  EXPECT_EQ(started.multi_output_response().outputs_size(), 0);
  try {
    task->start();
    ADD_FAILURE() << "started twice";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Auto-annotation task was already started.");
  }
  ASSERT_TRUE(worker_ends(*task));

  const auto predicted = runner.predicted();
  ASSERT_EQ(predicted.size(), reference.size());
  for (std::size_t i = 0; i < predicted.size(); ++i) {
    const RunnerItem& item = predicted[i].item;
    EXPECT_FALSE(predicted[i].item_id.has_value()) << i;
    EXPECT_EQ(item.id(), "") << i;
    EXPECT_FALSE(item.has_processing_info()) << i;
    ASSERT_EQ(item.post_model_outputs_request().inputs_size(), 1) << i;
    EXPECT_TRUE(item.post_model_outputs_request().inputs(0).data().image().base64() == reference[i].bytes) << i;
  }

  const auto annotations = uploaded(api);
  ASSERT_EQ(annotations.size(), reference.size());
  for (std::size_t i = 0; i < annotations.size(); ++i) {
    const Annotation& a = annotations[i];
    EXPECT_EQ(a.input_id(), "input-1");
    EXPECT_EQ(a.task_id(), "task-1");
    EXPECT_EQ(a.status().code(), kestrova_grpc::ANNOTATION_SUCCESS);
    EXPECT_EQ(a.status().description(), "");
    ASSERT_EQ(a.data().frames_size(), 1);
    EXPECT_EQ(a.data().frames(0).frame_info().time(), reference[i].time_ms) << i;
    EXPECT_EQ(a.data().frames(0).frame_info().time(), static_cast<std::int64_t>(100 * i));
    EXPECT_EQ(a.data().frames(0).data().text().raw(), std::to_string(reference[i].bytes.size()) + " bytes");
    EXPECT_EQ(a.worker().model().model_version().id(), "mv-1");
  }
  int logged_total = 0;
  for (const int n : upload_sizes(api)) {
    EXPECT_LE(n, 128);
    EXPECT_TRUE(capture.contains(LogLevel::info, "Uploading batch of " + std::to_string(n) + " annotations."));
    logged_total += n;
  }
  EXPECT_EQ(logged_total, 30);
  for (const auto& request : api.annotation_requests()) {
    EXPECT_EQ(request.user_app_id().user_id(), "task-user");
    EXPECT_EQ(request.user_app_id().app_id(), "task-app");
  }
  for (const auto& metadata : api.annotation_metadata())
    EXPECT_THAT(metadata, ::testing::Contains(std::pair<std::string, std::string>("authorization", "Key task-pat-secret")));

  EXPECT_TRUE(capture.contains(LogLevel::info, "Starting auto-annotation task on video from " + plain_url));
  for (const auto& r : capture.records()) {
    for (const char* secret : {"url-secret", "sig-secret", "task-pat-secret"})
      EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
  }

  // The video has ended: the stop signals nothing, reaps the child; a second stop is quiet.
  task->stop();
  EXPECT_TRUE(child_processes().empty());
  task->stop();
  task->stop(false);
  EXPECT_THROW(task->start(), std::runtime_error);
}

TEST_F(AutoAnnotation, ThreeHundredFramesAreUploadedIn128_128And44) {
  make_video(dir / "long.mkv", 300, 10);
  LogCapture capture;
  auto task = make_task(videos.url("long.mkv"));
  release_by_size_only(*task);
  task->start();
  ASSERT_TRUE(worker_ends(*task));
  EXPECT_EQ(upload_sizes(api), (std::vector<int>{128, 128, 44}));
  EXPECT_EQ(capture.count(LogLevel::info, "Uploading batch of 128 annotations."), 2u);
  EXPECT_EQ(capture.count(LogLevel::info, "Uploading batch of 44 annotations."), 1u);
  const auto annotations = uploaded(api);
  ASSERT_EQ(annotations.size(), 300u);
  for (std::size_t i = 0; i < annotations.size(); ++i)
    EXPECT_EQ(annotations[i].data().frames(0).frame_info().time(), static_cast<std::int64_t>(100 * i));
  task->stop();
}

// Three outputs, none, a failed status and an unset one: annotations follow the outputs, and a
// failed frame is logged and skipped.
TEST_F(AutoAnnotation, EachOutputIsOneAnnotationAndAFailedFrameIsLoggedAndSkipped) {
  make_video(dir / "clip.mkv", 8, 10);
  std::atomic<int> frame{0};
  runner.predict = [&](const RunnerItem&) {
    const int i = frame++;
    RunnerItemOutput out;
    auto* r = out.mutable_multi_output_response();
    if (i == 2) {
      r->mutable_status()->set_code(kestrova_grpc::FAILURE);
      r->mutable_status()->set_description("model could not see");
    } else if (i != 3) {  // frame 3: no code at all
      r->mutable_status()->set_code(kestrova_grpc::SUCCESS);
    }
    const int outputs = i == 0 ? 3 : i == 1 ? 0 : 1;
    for (int k = 0; k < outputs; ++k)
      r->add_outputs()->mutable_data()->mutable_text()->set_raw("f" + std::to_string(i) + "-" + std::to_string(k));
    return out;
  };
  LogCapture capture;
  auto task = make_task(videos.url("clip.mkv"));
  task->start();
  ASSERT_TRUE(worker_ends(*task));
  std::vector<std::pair<std::int64_t, std::string>> got;
  for (const auto& a : uploaded(api)) got.emplace_back(a.data().frames(0).frame_info().time(), a.data().frames(0).data().text().raw());
  const std::vector<std::pair<std::int64_t, std::string>> expected = {
      {0, "f0-0"}, {0, "f0-1"}, {0, "f0-2"}, {400, "f4-0"}, {500, "f5-0"}, {600, "f6-0"}, {700, "f7-0"}};
  EXPECT_EQ(got, expected);
  std::vector<std::string> failures;
  for (const auto& r : capture.records())
    if (r.level == LogLevel::error) failures.push_back(r.message);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_THAT(failures[0], ::testing::StartsWith("Failed to predict frame at 200ms: "));
  EXPECT_THAT(failures[0], ::testing::HasSubstr("FAILURE"));
  EXPECT_THAT(failures[0], ::testing::HasSubstr("model could not see"));
  EXPECT_THAT(failures[1], ::testing::StartsWith("Failed to predict frame at 300ms: "));
  task->stop();
}

// An error of the model ends the worker only: written to standard error, the pending
// annotations never uploaded; the worker's end kills the child, which nothing reads any more.
TEST_F(AutoAnnotation, AModelErrorEndsOnlyTheWorker) {
  make_video(dir / "long.mkv", 3000, 25, "64x48");
  runner.predict = [&](const RunnerItem& item) {
    if (runner.predicted().size() == 5) throw std::runtime_error("model exploded");
    return frame_size_output(item);
  };
  auto task = make_task(videos.url("long.mkv"));
  release_by_size_only(*task);
  ::testing::internal::CaptureStderr();
  task->start();
  const bool ended = worker_ends(*task);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  EXPECT_THAT(err, ::testing::HasSubstr("Exception in the worker thread of auto-annotation task 'task-1':\n"
                                        "std::runtime_error: model exploded\n"));
  EXPECT_EQ(runner.predicted().size(), 5u);
  EXPECT_TRUE(api.annotation_requests().empty());
  EXPECT_TRUE(child_processes().empty());
  task->stop();
  EXPECT_TRUE(api.annotation_requests().empty());
}

// A worker that has ended, at the end of its video or by an error, leaves no zombie and no
// descriptor behind: a runner serves many videos over its life. The task stays started.
TEST_F(AutoAnnotation, AnEndedWorkerGivesBackTheChildItsPipesAndTheClient) {
  make_video(dir / "clip.mkv", 20, 10);
  make_video(dir / "long.mkv", 3000, 25, "64x48");
  for (const bool model_fails : {false, true}) {
    SCOPED_TRACE(model_fails ? "the model fails" : "the video ends");
    const std::size_t frames_before = runner.predicted().size();
    runner.predict = [&](const RunnerItem& item) {
      if (model_fails && runner.predicted().size() == frames_before + 3) throw std::runtime_error("model exploded");
      return frame_size_output(item);
    };
    auto task = make_task(videos.url(model_fails ? "long.mkv" : "clip.mkv"));
    const std::size_t descriptors = open_descriptors().size();
    ::testing::internal::CaptureStderr();
    task->start();
    const bool ended = worker_ends(*task);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(child_processes().empty());
    // The client's connection closes in the background.
    EXPECT_TRUE(eventually([&] { return open_descriptors().size() <= descriptors; }, kLong))
        << open_descriptors().size() << " descriptors, " << descriptors << " before the start";
    EXPECT_TRUE(TaskAccess::started(*task));
    EXPECT_THROW(task->start(), std::runtime_error);
    task->stop();
    task->stop(false);
  }
}

// A video that gives no packet (unreachable, or without frames): nothing predicted, nothing
// uploaded, no line, no error.
TEST_F(AutoAnnotation, AVideoWithoutPacketsEndsQuietly) {
  make_video(dir / "empty.mkv", 0, 10);
  for (const std::string& url : {videos.url("missing.mkv"), videos.url("empty.mkv")}) {
    SCOPED_TRACE(url);
    LogCapture capture;
    auto task = make_task(url);
    ::testing::internal::CaptureStderr();
    task->start();
    const bool ended = worker_ends(*task);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_EQ(err.find("Exception in the worker thread"), std::string::npos) << err;
    task->stop();
    EXPECT_TRUE(runner.predicted().empty());
    EXPECT_TRUE(api.annotation_requests().empty());
    for (const auto& r : capture.records())
      EXPECT_THAT(r.message, ::testing::StartsWith("Starting auto-annotation task on video from "));
    EXPECT_TRUE(child_processes().empty());
  }
}

// A video that goes on (its server holds the stream open) and a model held at its sixth frame:
// the stop ends and reaps the child either way; only with waiting does it wait for the worker,
// which then takes the stop for the end of the video: it uploads the six annotations it holds
// and reports no error. Without waiting, the frame in its hands is the last it predicts (none
// of the frames that the demuxer still holds follows), and what it holds is lost, although the
// sixth frame's annotation fills a batch.
TEST_F(AutoAnnotation, StopWithAndWithoutWaitingOnALongVideo) {
  make_video(dir / "long.mkv", 200, 10);
  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "waiting" : "not waiting");
    Gate gate;
    std::atomic<int> frames{0};
    runner.predict = [&](const RunnerItem& item) {
      if (++frames == 6) gate.wait();
      return frame_size_output(item);
    };
    const std::string task_id = wait ? "task-wait" : "task-no-wait";
    auto task = make_task(videos.held_url("long.mkv"), task_id);
    if (wait)
      release_by_size_only(*task);
    else
      TaskAccess::batcher(*task) = kestrova_protocol::utils::Batcher<Annotation>(6, 1h);
    ::testing::internal::CaptureStderr();
    task->start();
    ASSERT_TRUE(eventually([&] { return frames.load() == 6; }, kLong));
    ASSERT_EQ(child_processes().size(), 1u);
    EXPECT_NE(child_processes()[0].state, 'Z');

    auto stopping = std::async(std::launch::async, [&] { task->stop(wait); });
    if (!wait) {
      ASSERT_EQ(stopping.wait_for(kLong), std::future_status::ready);
      EXPECT_TRUE(child_processes().empty());
      EXPECT_TRUE(TaskAccess::worker_running(*task));
      gate.open();
      EXPECT_TRUE(worker_ends(*task));
    } else {
      ASSERT_TRUE(eventually([] { return child_processes().empty(); }, kLong));
      // The child is gone; the stop still waits for the worker held in the model.
      EXPECT_EQ(stopping.wait_for(0ms), std::future_status::timeout);
      gate.open();
      ASSERT_EQ(stopping.wait_for(kLong), std::future_status::ready);
      EXPECT_FALSE(TaskAccess::worker_running(*task));
    }
    stopping.get();
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::size_t annotations = 0;
    for (const auto& a : uploaded(api)) annotations += a.task_id() == task_id ? 1 : 0;
    EXPECT_EQ(frames.load(), 6);
    if (wait) {
      EXPECT_EQ(annotations, 6u);
      EXPECT_EQ(err.find("Exception in the worker thread"), std::string::npos) << err;
    } else {
      EXPECT_EQ(annotations, 0u);
      EXPECT_THAT(err, ::testing::HasSubstr("Exception in the worker thread of auto-annotation task '" + task_id +
                                            "':\nstd::runtime_error: The video stream's pipe was closed: the task "
                                            "was stopped.\n"));
    }
    task->stop();  // again: quiet
    EXPECT_TRUE(child_processes().empty());
  }
}

// Two tasks whose videos go on: stopping one leaves the other's child and worker running; once
// its video ends, the other uploads all of its frames.
TEST_F(AutoAnnotation, TwoTasksStopIndependently) {
  make_video(dir / "a.mkv", 200, 10);
  make_video(dir / "b.mkv", 30, 10);
  auto a = make_task(videos.held_url("a.mkv"), "task-a");
  auto b = make_task(videos.held_url("b.mkv"), "task-b");
  a->start();
  b->start();
  ASSERT_EQ(child_processes().size(), 2u);
  a->stop();
  EXPECT_FALSE(TaskAccess::worker_running(*a));
  ASSERT_EQ(child_processes().size(), 1u);
  EXPECT_NE(child_processes()[0].state, 'Z');
  EXPECT_TRUE(TaskAccess::worker_running(*b));
  // b's video ends: its worker ends normally and the final drain uploads all of its frames.
  videos.release();
  ASSERT_TRUE(worker_ends(*b));
  std::vector<std::int64_t> b_times;
  for (const auto& ann : uploaded(api))
    if (ann.task_id() == "task-b") b_times.push_back(ann.data().frames(0).frame_info().time());
  ASSERT_EQ(b_times.size(), 30u);
  for (std::size_t i = 0; i < b_times.size(); ++i) EXPECT_EQ(b_times[i], static_cast<std::int64_t>(100 * i));
  b->stop();
  EXPECT_TRUE(child_processes().empty());
}

// The child: exactly the 15 arguments, the URL one of them untouched (no shell); standard input
// the null device; default signal dispositions and an empty mask, whatever the starting thread
// blocks or the runner ignores.
TEST_F(AutoAnnotation, TheChildIsStartedWithItsArgumentsNullInputAndDefaultSignals) {
  TempDir bin;
  // The mask is read by the shell itself, from its own status: a command it forked would read
  // it while the shell blocks every signal around the fork.
  write_script(bin / "ffmpeg", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + (dir / "args.txt").string() +
                                   "\nreadlink /proc/$$/fd/0 > " + (dir / "stdin.txt").string() +
                                   "\nwhile IFS= read -r line; do case $line in SigBlk:*|SigIgn:*) printf '%s\\n' "
                                   "\"$line\";; esac; done < /proc/$$/status > " +
                                   (dir / "signals.txt").string() + "\n");
  ScopedEnv env;
  env.set("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  const std::string url = "http://videos.test/a;touch${IFS}" + (dir / "pwned").string() + ";$(id)`id`'\"|&.mkv";
  auto task = make_task(url);

  struct sigaction old_pipe {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  task->start();
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  ASSERT_TRUE(worker_ends(*task));
  task->stop();
  const std::vector<std::string> expected = {"-loglevel", "error", "-i", url, "-map", "v:0", "-copyts",
                                             "-codec", "mjpeg", "-f", "nut", "-write_index", "0", "pipe:1"};
  EXPECT_EQ(lines_of(read_text(dir / "args.txt")), expected);  // $0 is the program, the 14 others follow
  EXPECT_EQ(read_text(dir / "stdin.txt"), "/dev/null\n");
  // Signals 32 and 33 are the C library's own (thread cancellation, set*id): its posix_spawn
  // leaves them ignored, and the C library of the program run resets them for itself.
  const auto signal_lines = lines_of(read_text(dir / "signals.txt"));
  ASSERT_EQ(signal_lines.size(), 2u);
  EXPECT_EQ(signal_lines[0], "SigBlk:\t0000000000000000");
  ASSERT_THAT(signal_lines[1], ::testing::StartsWith("SigIgn:\t"));
  const unsigned long long ignored = std::stoull(signal_lines[1].substr(8), nullptr, 16);
  EXPECT_EQ(ignored & ~((1ULL << 31) | (1ULL << 32)), 0u) << signal_lines[1];
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  EXPECT_TRUE(runner.predicted().empty());
  EXPECT_TRUE(child_processes().empty());
}

// The child holds exactly its standard descriptors: none of what the runner holds open
// without close-on-exec (a socket not yet flagged, a model's file) reaches it.
TEST_F(AutoAnnotation, TheChildHoldsOnlyItsStandardDescriptors) {
  TempDir bin;
  write_script(bin / "ffmpeg", "exec sleep 1000\n");
  ScopedEnv env;
  env.set("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  const int inherited = ::open("/dev/null", O_RDONLY);
  ASSERT_GT(inherited, 2);
  auto task = make_task("http://videos.test/clip.mkv");
  task->start();
  ::close(inherited);
  // Listed once the shell has become the program, which keeps what it was given.
  ASSERT_TRUE(eventually([] {
    const auto children = child_processes();
    return children.size() == 1 && children[0].name == "sleep";
  }, kLong));
  // The program opens files of its own while it starts (its locale): they close again.
  const pid_t pid = child_processes()[0].pid;
  eventually([&] { return open_descriptors(pid).size() <= 3; }, 10s);
  EXPECT_EQ(open_descriptors(pid), (std::vector<int>{0, 1, 2}));
  task->stop(false);
  EXPECT_TRUE(child_processes().empty());
}

namespace {

// Makes `path` the process's working directory while it lives.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& path) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~WorkingDirectory() { std::filesystem::current_path(before_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path before_;
};

}  // namespace

// A child that writes something else in place of the NUT stream: the worker reads its pipe as
// NUT only. A script of another format that names a video beside the runner opens no file and
// gives no frame; endless bytes of no format end the worker too. Either way the worker ends with
// the demuxer's error.
TEST_F(AutoAnnotation, TheChildsOutputIsReadAsNutOnly) {
  make_video(dir / "clip.mkv", 10, 10);
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"a concat script", "printf 'ffconcat version 1.0\\nfile clip.mkv\\n'\n"},
      {"endless bytes of no format", "exec yes\n"},
  };
  TempDir bin;
  ScopedEnv env;
  env.set("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  WorkingDirectory beside_the_video(dir.path());  // where a relative name in the script points
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_script(bin / "ffmpeg", c.script);
    auto task = make_task("http://videos.test/clip.mkv");
    const std::size_t predicted_before = runner.predicted().size();
    ::testing::internal::CaptureStderr();
    task->start();
    const bool ended = worker_ends(*task);
    task->stop(false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended) << "the worker did not end by itself";
    EXPECT_EQ(runner.predicted().size(), predicted_before);
    EXPECT_THAT(err, ::testing::HasSubstr("Exception in the worker thread of auto-annotation task 'task-1':\n"
                                          "std::runtime_error: Could not open the video stream: "))
        << err;
    EXPECT_TRUE(child_processes().empty());
  }
}

// What ffmpeg writes on its standard error reaches the runner's through the runner, without the
// URL's credentials, query and fragment; the task's log lines have none of them either.
TEST_F(AutoAnnotation, TheChildsErrorsReachStandardErrorWithoutTheUrlsSecrets) {
  const std::string url = "http://user:pw-secret@127.0.0.1:1/a.mp4?sig=sig-secret#frag-secret";
  LogCapture capture;
  auto task = make_task(url);
  ::testing::internal::CaptureStderr();
  task->start();
  const bool ended = worker_ends(*task);
  task->stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  EXPECT_THAT(err, ::testing::HasSubstr("http://127.0.0.1:1/a.mp4: Connection refused\n"));
  for (const char* secret : {"pw-secret", "sig-secret", "frag-secret"}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
    for (const auto& r : capture.records()) EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
  }
}

namespace {

// A task URL whose secret parts (user information, query, fragment) have 3-byte pieces that
// no other text of these tests holds.
const std::string kSecretUser = "Qz9jX:vK7wPm4Rt8";
const std::string kSecretQuery = "Zq7=Xw3Vj";
const std::string kSecretFragment = "Wv5Yk";
const std::string kSecretUrl = "http://" + kSecretUser + "@127.0.0.1:1/a.mp4?" + kSecretQuery + "#" + kSecretFragment;

// The 3-byte pieces of the secret parts that `text` holds.
std::vector<std::string> secret_pieces(std::string_view text) {
  std::vector<std::string> found;
  for (const std::string& secret : {kSecretUser, kSecretQuery, kSecretFragment})
    for (std::size_t i = 0; i + 3 <= secret.size(); ++i)
      if (text.find(secret.substr(i, 3)) != std::string_view::npos) found.push_back(secret.substr(i, 3));
  return found;
}

// The ends of a long text, for a failure's message.
std::string ends_of(const std::string& text) {
  if (text.size() <= 400) return text;
  return std::to_string(text.size()) + " bytes: " + text.substr(0, 200) + " [...] " + text.substr(text.size() - 200);
}

}  // namespace

// A line that may have been cut and a URL that holds a control byte: such a URL shows only
// its scheme; a URL that a blank ends is whole.
TEST(AutoAnnotationRedaction, ACutLineOrAControlByteLeavesOnlyTheUrlsScheme) {
  using namespace std::string_literals;
  struct Case {
    std::string line;
    bool ended;
    std::string written;
  };
  const Case cases[] = {
      // Cut before its newline: the URL at the end may go on.
      {"Opening http://Qz9jX:vK7wPm4", false, "Opening http://"},
      {"Opening " + kSecretUrl, false, "Opening http://"},
      {"Redirected to https://cdn:key@cdn.test/a.mp4?sig=OTH", false, "Redirected to https://"},
      {kSecretUrl + ": Connection refused", false, "http://127.0.0.1:1/a.mp4: Connection refused"},
      {"Connection to tcp://127.0.0.1:1?timeout=0\tfail", false, "Connection to tcp://127.0.0.1:1\tfail"},
      {"no URL in this one", false, "no URL in this one"},
      // The task's URL cut before the end of its user information, however the line ends.
      {"Opening http://Qz9jX:vK7wPm4", true, "Opening http://"},
      {"Opening http://Qz9jX:vK7wPm4Rt8@127.0", true, "Opening http://127.0"},
      {"Opening 'http://Qz9jX:vK7w' failed", true, "Opening 'http://' failed"},
      {"Opening http://Qz9jX:vK7w...", true, "Opening http://"},
      {"Redirected to http://127.0.0.1:2/b.mp4", true, "Redirected to http://127.0.0.1:2/b.mp4"},
      // A control byte ends no word: what follows it is part of the URL.
      {"http://Qz9jX:vK7w\0Pm4Rt8@127.0.0.1:1/a.mp4?Zq7=Xw3Vj#Wv5Yk: failed"s, true, "http:// failed"},
      {"http://Qz9jX:vK7w\x01Pm4Rt8@127.0.0.1:1/a.mp4 failed", true, "http:// failed"},
      {"http://Qz9jX:vK7wPm4Rt8@127.0.0.1:1/a.mp4?Zq7=Xw\x01" "3Vj#Wv5Yk\r\nnext", true, "http://\r\nnext"},
      {"see https://a.test/b#Wv\x7f" "5Yk", true, "see https://"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(d::without_url_secrets(c.line, kSecretUrl, c.ended), c.written) << c.line << (c.ended ? "" : " (cut)");
  // A host that begins as the user name does is still shown where the whole URL is.
  EXPECT_EQ(d::without_url_secrets("http://video:Zx8Kq@video.test/a.mp4: 404 Not Found",
                                   "http://video:Zx8Kq@video.test/a.mp4"),
            "http://video.test/a.mp4: 404 Not Found");
}

namespace {

// True while this process has exactly one child, running `name`.
std::function<bool()> child_runs(const char* name) {
  return [name] {
    const auto children = child_processes();
    return children.size() == 1 && children[0].name == name;
  };
}

// The state letter of process `pid` ('Z': a zombie), or 0 once it is gone.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// The script lines that start `command` in the background and write its pid to `pid_file`.
std::string in_background(const std::string& command, const std::filesystem::path& pid_file) {
  const std::string file = pid_file.string();
  return command + " &\necho $! > " + file + ".tmp\nmv " + file + ".tmp " + file + "\n";
}

// A process that a fake child leaves running in the background (in_background): once the
// child has exited it is no child of this process. Known by its pid file; killed by the test
// at the latest at its end.
class Descendant {
 public:
  explicit Descendant(std::filesystem::path pid_file) : pid_file_(std::move(pid_file)) {
    std::filesystem::remove(pid_file_);
  }
  ~Descendant() { kill(); }
  Descendant(const Descendant&) = delete;
  Descendant& operator=(const Descendant&) = delete;

  // 0 until the script has written the pid.
  pid_t pid() {
    if (pid_ == 0 && std::filesystem::exists(pid_file_)) pid_ = std::stoi(read_text(pid_file_));
    return pid_;
  }
  bool alive() {
    const char state = pid() > 0 ? process_state(pid_) : 0;
    return state != 0 && state != 'Z';
  }
  void kill() {
    if (alive()) ::kill(pid_, SIGKILL);
  }

 private:
  std::filesystem::path pid_file_;
  pid_t pid_ = 0;
};

// Writes to its standard output without pause, and goes on once nobody reads it: SIGPIPE
// ignored, the write errors dropped (its standard error is the null device).
const std::string kEndlessWriter =
    "(trap '' PIPE; exec 2>/dev/null; line=$(head -c 4096 /dev/zero | tr '\\0' y); while :; do echo \"$line\"; done)";

}  // namespace

// Lines of the child's cut short (by its stop, or by the bounded drain of what a descendant
// floods after the child has exited), and URLs that hold control bytes: no piece of the task
// URL's secrets reaches standard error, with or without waiting.
TEST_F(AutoAnnotation, TheChildsOddLinesLeakNoPieceOfTheUrlsSecrets) {
  // The flood comes in whole pages of the pipe, each of them ending inside the URL's user
  // information. Writes of a page are atomic and the relay reads at most a page at a time, so
  // every read, and with it wherever the drain stops, ends there. The child exits once the
  // flood has filled the pipe a few times over.
  constexpr std::size_t kPage = 4096;
  const std::string head = "Opening http://Qz9jX:vK7wPm";
  const std::string tail = "4Rt8@127.0.0.1:1/a.mp4?Zq7=Xw3Vj#Wv5Yk: Server returned 403 Forbidden ";
  {
    std::ofstream(dir / "first") << std::string(kPage - 1 - head.size(), '.') << '\n' << head;
    std::ofstream flood(dir / "flood");
    const std::string page = tail + std::string(kPage - tail.size() - 1 - head.size(), '.') + '\n' + head;
    for (int i = 0; i < 64; ++i) flood << page;
  }
  const std::string pid_file = (dir / "flood.pid").string();
  const std::string flooding = (dir / "flooding").string();
  struct Case {
    const char* name;
    std::string script;
    std::function<bool()> ready;
    const char* also_written;  // a line whose URL had an end
  };
  const Case cases[] = {
      {"a line cut before its newline", "printf 'Opening %.20s' \"$4\" >&2\nexec sleep 1000\n", child_runs("sleep"),
       ""},
      {"control bytes in the user information and the query",
       "printf 'Opening http://Qz9jX:vK7w\\000Pm4Rt8@127.0.0.1:1/a.mp4?Zq7=Xw3Vj#Wv5Yk: failed\\n"
       "Opening http://Qz9jX:vK7w\\001Pm4Rt8@127.0.0.1:1/a.mp4: failed\\n"
       "Opening http://Qz9jX:vK7wPm4Rt8@127.0.0.1:1/a.mp4?Zq7=Xw\\0013Vj#Wv5Yk: failed\\n' >&2\nexec sleep 1000\n",
       child_runs("sleep"), ""},
      {"a segment's URL in quotes, a blank in it",
       "printf \"Opening http://127.0.0.1:1/list.m3u8\\n[hls @ 0x1] Opening 'http://127.0.0.1:1/seg 1.ts?" +
           kSecretQuery + "#" + kSecretFragment + "' for reading\\n\" >&2\nexec sleep 1000\n",
       child_runs("sleep"), "[hls @ 0x1] Opening 'http://127.0.0.1:1/seg 1.ts' for reading\n"},
      {"a descendant flooding after the child's exit",
       in_background("(dd if=" + (dir / "first").string() + " bs=4096 status=none; dd if=" +
                         (dir / "flood").string() + " bs=4096 status=none; : > " + flooding + "; while dd if=" +
                         (dir / "flood").string() + " bs=4096 status=none; do :; done) >&2",
                     pid_file) +
           "while [ ! -e " + flooding + " ]; do sleep 0.01; done\nexit 0\n",
       [&] { return std::filesystem::exists(pid_file) && std::filesystem::exists(flooding); },
       "Opening http://127.0.0.1:1/a.mp4: Server returned 403 Forbidden ."},
  };
  TempDir bin;
  ScopedEnv env;
  env.set("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  for (const auto& c : cases) {
    for (const bool wait : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (wait ? ", waiting" : ", not waiting"));
      Descendant flood(pid_file);
      std::filesystem::remove(flooding);
      write_script(bin / "ffmpeg", c.script);
      auto task = make_task(kSecretUrl);
      ::testing::internal::CaptureStderr();
      task->start();
      const bool ready = eventually(c.ready, kLong);
      task->stop(wait);
      const std::string err = ::testing::internal::GetCapturedStderr();
      // The flood ends once its pipe is closed; this ends it in any case.
      flood.kill();
      ASSERT_TRUE(ready);
      EXPECT_THAT(secret_pieces(err), ::testing::IsEmpty()) << ends_of(err);
      EXPECT_THAT(err, ::testing::HasSubstr("Opening http://")) << ends_of(err);
      EXPECT_THAT(err, ::testing::HasSubstr(c.also_written)) << ends_of(err);
      EXPECT_TRUE(worker_ends(*task));
      EXPECT_TRUE(child_processes().empty());
    }
  }
}

// A line of the child's longer than the relay keeps (64 KiB) is written up to its last blank,
// so that the URL cut there is not written at all; one without a blank is not written at all.
TEST_F(AutoAnnotation, AnOverLongLineOfTheChildsIsWrittenUpToItsLastBlank) {
  std::string words;
  while (words.size() < 65000) words += "ab ";
  words.pop_back();
  std::string user;
  for (int i = 0; i < 1000; ++i) user += "Qz9jX";
  {
    // The first URL runs past 64 KiB inside its user information.
    std::ofstream out(dir / "lines");
    out << words << " http://" << user << ":vK7wPm4Rt8@127.0.0.1:1/a.mp4?" << kSecretQuery << '\n';
    out << "Opening-" << kSecretUrl << std::string(70 * 1024, 'y') << '\n';
    out << "end of lines\n";
  }
  TempDir bin;
  ScopedEnv env;
  env.set("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  write_script(bin / "ffmpeg", "cat " + (dir / "lines").string() + " >&2\n");
  auto task = make_task(kSecretUrl);
  ::testing::internal::CaptureStderr();
  task->start();
  const bool ended = worker_ends(*task);
  task->stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  std::vector<std::string> relayed;
  for (const auto& line : lines_of(err))
    if (line.find("Starting auto-annotation task on video from ") == std::string::npos) relayed.push_back(line);
  EXPECT_TRUE(relayed == (std::vector<std::string>{words, "end of lines"})) << ends_of(err);
  EXPECT_THAT(secret_pieces(err), ::testing::IsEmpty()) << ends_of(err);
}

// An upper-case scheme, which ffmpeg does not know: the child is given it in lower case and
// every frame is annotated. The start line shows the URL as it came; ffmpeg's errors, which
// name the URL in the child's form, reach standard error without its secrets.
TEST_F(AutoAnnotation, AnUpperCaseSchemeReachesTheChildInLowerCase) {
  EXPECT_EQ(d::with_lower_case_scheme("HTTP://Videos.Test/A.mkv?Sig=X#F"), "http://Videos.Test/A.mkv?Sig=X#F");
  EXPECT_EQ(d::with_lower_case_scheme("HtTpS://h/p"), "https://h/p");
  make_video(dir / "clip.mkv", 10, 10);
  const std::string host_and_path = videos.url("clip.mkv").substr(std::string("http://").size());
  LogCapture capture;
  auto task = make_task("HTTP://" + kSecretUser + "@" + host_and_path + "?" + kSecretQuery);
  task->start();
  ASSERT_TRUE(worker_ends(*task));
  task->stop();
  const auto annotations = uploaded(api);
  ASSERT_EQ(annotations.size(), 10u);
  for (std::size_t i = 0; i < annotations.size(); ++i)
    EXPECT_EQ(annotations[i].data().frames(0).frame_info().time(), static_cast<std::int64_t>(100 * i));
  EXPECT_TRUE(capture.contains(LogLevel::info, "Starting auto-annotation task on video from HTTP://" + host_and_path));

  auto refused = make_task("HTTP://" + kSecretUrl.substr(std::string("http://").size()), "task-2");
  ::testing::internal::CaptureStderr();
  refused->start();
  const bool ended = worker_ends(*refused);
  refused->stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  EXPECT_THAT(err, ::testing::HasSubstr("http://127.0.0.1:1/a.mp4: Connection refused\n"));
  EXPECT_THAT(secret_pieces(err), ::testing::IsEmpty()) << err;
  for (const auto& r : capture.records()) EXPECT_THAT(secret_pieces(r.message), ::testing::IsEmpty()) << r.message;
}

namespace {

constexpr auto kStopBound = 20s;  // a stop takes well under a second with the shrunk grace

// Runs the task's stop and fails the test when it does not return in time; the children are
// then killed (and `also`, a process that is not a child), so that the test ends.
void stop_within_bound(AutoAnnotationTask& task, bool wait, pid_t also = 0) {
  auto stopping = std::async(std::launch::async, [&] { task.stop(wait); });
  if (stopping.wait_for(kStopBound) != std::future_status::ready) {
    ADD_FAILURE() << "stop(" << wait << ") did not return within " << kStopBound.count() << " s";
    for (const auto& child : child_processes()) ::kill(child.pid, SIGKILL);
    if (also > 0) ::kill(also, SIGKILL);
  }
  stopping.get();
}

}  // namespace

// Whatever the child does, the stop ends within its time (the child killed at the deadline)
// and leaves neither the child nor a zombie, with or without waiting. A descendant that the
// child leaves writing to its output is no child of the runner: the stop neither waits for it
// nor ends it (it is still writing afterwards), and the test kills it.
TEST_F(AutoAnnotation, StopEndsEveryKindOfChildInTimeAndLeavesNoProcess) {
  const auto pid_file = dir / "descendant.pid";
  // Written once the child's output is closed: the worker, which sees the end of the stream at
  // once, ends the child itself a moment later, so that a watch for the child could miss it.
  const auto closed_mark = dir / "output.closed";
  struct Case {
    const char* name;
    std::string script;
    std::function<bool()> ready;  // the child does what the case is about
  };
  const Case cases[] = {
      {"ignores SIGTERM, its output open", "trap '' TERM\nexec sleep 1000\n", child_runs("sleep")},
      {"ignores SIGTERM, its output closed", "trap '' TERM\nexec >&-\n: > " + closed_mark.string() + "\nexec sleep 1000\n",
       [&] { return std::filesystem::exists(closed_mark); }},
      {"exits at once", "exit 0\n", [] { return true; }},
      {"leaves a descendant writing to its output", in_background(kEndlessWriter, pid_file) + "exit 0\n",
       [&] { return std::filesystem::exists(pid_file); }},
  };
  TempDir bin;
  ScopedEnv env;
  env.set("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  for (const auto& c : cases) {
    for (const bool wait : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (wait ? ", waiting" : ", not waiting"));
      Descendant left(pid_file);
      std::filesystem::remove(closed_mark);
      write_script(bin / "ffmpeg", c.script);
      auto task = make_task("http://videos.test/clip.mkv");
      TaskAccess::set_kill_after(*task, 0.2s);
      ::testing::internal::CaptureStderr();  // the worker's errors of a stream that is no video
      task->start();
      const bool ready = eventually(c.ready, kLong);
      if (ready) stop_within_bound(*task, wait, left.pid());
      const bool descendant_lives = left.alive();
      left.kill();
      ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(ready) << "the child did not get to what the case is about";
      EXPECT_TRUE(child_processes().empty());
      EXPECT_TRUE(worker_ends(*task));
      EXPECT_EQ(descendant_lives, left.pid() > 0);
    }
  }
}

// A stop that comes while a fast worker is in the middle of the stream, at a few points: in
// time and leaving no process either way; with waiting, every annotation computed is
// uploaded and no error is reported.
TEST_F(AutoAnnotation, AStopInTheMiddleOfTheStreamEndsInTimeAndAnOrderlyOneKeepsTheResults) {
  make_video(dir / "long.mkv", 300, 10);
  for (int round = 0; round < 3; ++round) {
    for (const bool wait : {false, true}) {
      SCOPED_TRACE("round " + std::to_string(round) + (wait ? ", waiting" : ", not waiting"));
      const std::string task_id = "task-" + std::to_string(round) + (wait ? "-wait" : "-no-wait");
      const std::size_t frames_before = runner.predicted().size();
      auto task = make_task(videos.held_url("long.mkv"), task_id);
      release_by_size_only(*task);
      ::testing::internal::CaptureStderr();
      task->start();
      ASSERT_TRUE(eventually([&] { return runner.predicted().size() > frames_before + 7 * round; }, kLong));
      stop_within_bound(*task, wait);
      EXPECT_TRUE(child_processes().empty());
      const bool ended = worker_ends(*task);
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(ended);
      if (!wait) continue;
      std::size_t annotations = 0;
      for (const auto& a : uploaded(api)) annotations += a.task_id() == task_id ? 1 : 0;
      EXPECT_EQ(annotations, runner.predicted().size() - frames_before);
      EXPECT_EQ(err.find("Exception in the worker thread"), std::string::npos) << err;
    }
  }
}

// A stop whose drain fails still ends and reaps the child; the failure reaches the caller.
TEST(AutoAnnotationChild, AStopThatFailsMidwayStillReapsTheChild) {
  auto child = d::ChildProcess::spawn({"sleep", "1000"}, nullptr);
  // The reader's descriptor, found by the pipe the child writes to, now reads a directory.
  const std::string pipe = std::filesystem::read_symlink("/proc/" + std::to_string(child->pid()) + "/fd/1");
  int reader_fd = -1;
  for (const int fd : open_descriptors()) {
    std::error_code ec;
    if (fd > 2 && std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec) == pipe) reader_fd = fd;
  }
  ASSERT_GE(reader_fd, 0);
  const int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  ASSERT_EQ(::dup3(directory, reader_fd, O_CLOEXEC), reader_fd);
  ::close(directory);
  EXPECT_THROW(child->stop(d::ChildProcess::End::terminate, 0.2s), std::system_error);
  child.reset();
  EXPECT_TRUE(child_processes().empty());
}

namespace {

// The first program of that name on PATH ("" if none).
std::string program_on_path(const std::string& name) {
  std::istringstream dirs(std::getenv("PATH"));
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const auto path = std::filesystem::path(dir) / name;
    if (!dir.empty() && ::access(path.c_str(), X_OK) == 0) return path.string();
  }
  return "";
}

// From now on kill() fails with EPERM on the calling thread (and on no other).
bool deny_kill_on_this_thread() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_kill, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// One CPU that this thread may run on.
int some_allowed_cpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) return cpu;
  return 0;
}

bool pin_to_cpu(pid_t tid, int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return ::sched_setaffinity(tid, sizeof one, &one) == 0;
}

// The count of bytes in the summary that dd writes when it ends (also at a failed write).
std::optional<long long> bytes_copied(const std::filesystem::path& dd_summary) {
  for (const auto& line : lines_of(read_text(dd_summary)))
    if (line.find(" bytes") != std::string::npos) return std::stoll(line);
  return std::nullopt;
}

}  // namespace

// The relay of the child's standard error ends with the child, not with the pipe: a descendant
// that keeps only that pipe open does not hold the worker's end. What the child wrote there
// still reaches standard error, and the task gives back the relay thread and its descriptors
// at once, while the descendant lives on.
TEST_F(AutoAnnotation, ADescendantHoldingTheChildsStandardErrorDoesNotHoldTheWorkersEnd) {
  make_video(dir / "clip.mkv", 5, 10);
  const std::string ffmpeg = program_on_path("ffmpeg");
  ASSERT_FALSE(ffmpeg.empty());
  struct Case {
    const char* name;
    std::string then;
    std::size_t frames;
  };
  const Case cases[] = {
      {"writes a short video", "exec " + ffmpeg + " \"$@\"\n", 5},
      {"exits at once", "exit 0\n", 0},
  };
  TempDir bin;
  ScopedEnv env;
  env.set("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  const auto relay_gone = [] {
    for (const auto& [tid, name] : thread_names())
      if (name == "ffmpeg-stderr") return false;
    return true;
  };
  ASSERT_TRUE(eventually(relay_gone, kLong));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t frames_before = runner.predicted().size();
    auto task = make_task(videos.url("clip.mkv"));
    const std::size_t descriptors = open_descriptors().size();
    Descendant descendant(dir / "holder.pid");  // killed before the task is destroyed
    write_script(bin / "ffmpeg", "echo 'the last line before the end' >&2\n" +
                                     in_background("sleep 1000 </dev/null >/dev/null", dir / "holder.pid") + c.then);
    ::testing::internal::CaptureStderr();
    task->start();
    const bool ended = eventually([&] { return descendant.pid() > 0; }, kLong) && worker_ends(*task);
    const bool holder_lives = descendant.alive();
    const bool relay_ended = ended && eventually(relay_gone, kLong);
    descendant.kill();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(holder_lives);
    EXPECT_TRUE(relay_ended);
    EXPECT_THAT(err, ::testing::HasSubstr("the last line before the end\n"));
    EXPECT_EQ(runner.predicted().size() - frames_before, c.frames);
    EXPECT_TRUE(child_processes().empty());
    // The client's connection closes in the background.
    EXPECT_TRUE(eventually([&] { return open_descriptors().size() <= descriptors; }, kLong))
        << open_descriptors().size() << " descriptors, " << descriptors << " before the start";
    task->stop();
  }
}

// A stop that fails before the child is reaped (here every signal it sends fails) is not done:
// a later stop, or the destructor, ends and reaps the child. A failing drain cannot show this:
// the stop goes on past it to the reap in the same call.
TEST(AutoAnnotationChild, AStopThatFailsBeforeTheReapLeavesItToALaterStopOrTheDestructor) {
  for (const bool second_stop : {true, false}) {
    SCOPED_TRACE(second_stop ? "a second stop" : "the destructor");
    auto child = d::ChildProcess::spawn({"sleep", "1000"}, nullptr);
    const pid_t pid = child->pid();
    std::thread([&] {
      ASSERT_TRUE(deny_kill_on_this_thread());
      EXPECT_THROW(child->stop(d::ChildProcess::End::terminate, 0.1s), std::system_error);
    }).join();
    EXPECT_FALSE(child->stopped());
    ASSERT_EQ(child_processes().size(), 1u);
    if (second_stop) {
      child->stop(d::ChildProcess::End::terminate, 0.1s);
      EXPECT_TRUE(child->stopped());
      EXPECT_TRUE(child_processes().empty());
    }
    child.reset();
    const bool reaped = child_processes().empty();
    if (!reaped) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(reaped);
  }
}

// Once the child is reaped, the stop takes what the pipe holds, no more, and ends: a descendant
// that writes into the pipe without pause (SIGPIPE ignored) does not keep it reading until the
// descendant's end. The stop runs at idle priority on the writer's CPU, so that each read that
// makes room lets the writer fill the pipe again first: the pipe is never found empty, and only
// the bound ends the drain. The writer, 32 MiB at most, says how much it could write.
TEST(AutoAnnotationChild, AfterTheReapTheStopTakesWhatThePipeHoldsAndNoMore) {
  constexpr long long kWriterTotal = 32LL << 20;
  constexpr long long kPipe = 1LL << 20;  // the capacity that the spawn asks for
  TempDir dir;
  const auto summary = dir / "dd.txt";
  Descendant writer(dir / "writer.pid");
  const std::string dd = "(trap '' PIPE; export LC_ALL=C; exec dd if=/dev/zero bs=65536 count=" +
                         std::to_string(kWriterTotal / 65536) + " 2>" + summary.string() + ")";
  auto child = d::ChildProcess::spawn({"sh", "-c", in_background(dd, dir / "writer.pid") + "exit 0\n"}, nullptr);
  const pid_t pid = child->pid();
  ASSERT_TRUE(eventually([&] { return writer.pid() > 0 && process_state(pid) == 'Z'; }, kLong));
  const int cpu = some_allowed_cpu();
  ASSERT_TRUE(pin_to_cpu(writer.pid(), cpu));
  auto stopping = std::async(std::launch::async, [&] {
    sched_param none{};
    const bool idle = pin_to_cpu(0, cpu) && ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none) == 0;
    child->stop(d::ChildProcess::End::terminate, 0.2s);
    return idle;
  });
  const bool in_time = stopping.wait_for(kStopBound) == std::future_status::ready;
  if (!in_time) writer.kill();
  EXPECT_TRUE(stopping.get());
  EXPECT_TRUE(in_time) << "the stop did not return within " << kStopBound.count() << " s";
  EXPECT_TRUE(child->stopped());
  EXPECT_TRUE(child_processes().empty());
  // The writer ends at its first write after the close.
  ASSERT_TRUE(eventually([&] { return bytes_copied(summary).has_value(); }, kLong)) << read_text(summary);
  const long long written = *bytes_copied(summary);
  EXPECT_LT(written, 8 * kPipe) << "the stop read " << written - kPipe << " bytes or more after the reap";
}

// Without an ffmpeg on PATH the start fails with the platform's error and starts nothing; a
// later start tries again.
TEST_F(AutoAnnotation, StartWithoutAnFfmpegFailsAndCanBeRetried) {
  TempDir bin;
  auto task = make_task("http://videos.test/clip.mkv");
  {
    ScopedEnv env;
    env.set("PATH", bin.path().string());
    try {
      task->start();
      ADD_FAILURE() << "started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
      EXPECT_THAT(e.what(), ::testing::HasSubstr("Failed to start ffmpeg"));
    }
    EXPECT_FALSE(TaskAccess::started(*task));
    EXPECT_FALSE(TaskAccess::has_thread(*task));
    task->stop();  // nothing to stop
  }
  write_script(bin / "ffmpeg", "exit 0\n");
  ScopedEnv env;
  env.set("PATH", bin.path().string());
  task->start();
  EXPECT_TRUE(TaskAccess::started(*task));
  ASSERT_TRUE(worker_ends(*task));
  task->stop();
  EXPECT_TRUE(child_processes().empty());
}

namespace {

// A runner class that forgets to call stop() in its destructor; its predict holds each frame
// at the gate.
class HeldWithoutStop : public kestrova_protocol::BaseRunner {
 public:
  HeldWithoutStop(kestrova_protocol::RunnerOptions options, std::atomic<bool>& in_model, Gate& gate)
      : BaseRunner("runner-1", "nodepool-1", "cluster-1", std::move(options)), in_model_(in_model), gate_(gate) {}
  RunnerItemOutput runner_item_predict(const RunnerItem& item) override {
    in_model_.store(true);
    gate_.wait();
    return echo_output(item);
  }
  Sequence<RunnerItemOutput> runner_item_generate(const RunnerItem&) override { return {}; }
  Sequence<RunnerItemOutput> runner_item_stream(Sequence<RunnerItem>) override { return {}; }
  RunnerItemOutput get_runner_item_output_for_status(const kestrova_grpc::Status&) override { return {}; }

 private:
  std::atomic<bool>& in_model_;
  Gate& gate_;
};

}  // namespace

// Such a runner destroyed while a task's worker is in its model: the process says so and
// aborts, rather than have the worker call the model on a destroyed object.
TEST_F(AutoAnnotation, DestroyingARunnerWhileATaskWorkerRunsIsLoud) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  make_video(dir / "clip.mkv", 20, 10);
  EXPECT_DEATH(
      {
        std::atomic<bool> in_model{false};
        Gate gate;
        auto* held = new HeldWithoutStop(options_for(api), in_model, gate);
        auto task = std::make_unique<AutoAnnotationTask>(annotation_request("task-1", videos.url("clip.mkv")), *held,
                                                         api.address());
        task->start();
        if (!eventually([&] { return in_model.load(); }, kLong)) std::_Exit(3);
        d::RunnerAccess::add_task(*held, "task-1", std::move(task));
        delete held;
      },
      "runner 'runner-1' destroyed while 1 auto-annotation worker\\(s\\) still run its model operations\\. "
      "Call stop\\(\\) in the destructor");
}

// -- Stopping several tasks: each one's waits run beside the others'.

namespace {

// Tasks started and handed to the runner's table, whose stop and force_stop stop them.
class StoppingSeveralTasks : public AutoAnnotation {
 protected:
  AutoAnnotationTask& add_task(const std::string& task_id, const std::string& url,
                               std::chrono::duration<double> kill_after) {
    auto task = make_task(url, task_id);
    TaskAccess::set_kill_after(*task, kill_after);
    task->start();
    AutoAnnotationTask& started = *task;
    d::RunnerAccess::add_task(runner, task_id, std::move(task));
    return started;
  }
  // The state letter of child `pid`, 0 once it is reaped.
  static char state_of(pid_t pid) {
    for (const auto& child : child_processes())
      if (child.pid == pid) return child.state;
    return 0;
  }
};

}  // namespace

// Two children that ignore SIGTERM and keep their output open: their kill deadlines run side by
// side, so the runner's stop ends well within twice the deadline (one after the other, it
// would take both), and leaves no process.
TEST_F(StoppingSeveralTasks, TheKillDeadlinesOfTwoTasksRunTogether) {
  TempDir bin;
  write_script(bin / "ffmpeg", "trap '' TERM\nexec sleep 1000\n");
  ScopedEnv env;
  env.set("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  constexpr auto kDeadline = 2s;
  AutoAnnotationTask& a = add_task("task-a", "http://videos.test/a.mkv", kDeadline);
  AutoAnnotationTask& b = add_task("task-b", "http://videos.test/b.mkv", kDeadline);
  // SIGTERM is ignored once the shell has become the program.
  ASSERT_TRUE(eventually([] {
    const auto children = child_processes();
    return children.size() == 2 && children[0].name == "sleep" && children[1].name == "sleep";
  }, kLong));
  const auto began = std::chrono::steady_clock::now();
  runner.stop();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, 3.5s) << std::chrono::duration<double>(took).count() << " s for a deadline of "
                        << kDeadline.count() << " s";
  EXPECT_TRUE(child_processes().empty());
  EXPECT_FALSE(TaskAccess::worker_running(a));
  EXPECT_FALSE(TaskAccess::worker_running(b));
}

// The first task's worker is held in the model: while the stop waits for it, the second task's
// child has had its SIGTERM already (its trap leaves a mark) and, deaf to it, has been killed
// at its own deadline and reaped. Once the worker goes on, the stop ends and the held task
// uploads what it computed.
TEST_F(StoppingSeveralTasks, TheNextTasksChildIsSignalledWhileTheFirstTaskIsWaitedFor) {
  make_video(dir / "long.mkv", 200, 10);
  Gate gate;
  std::atomic<int> frames{0};
  runner.predict = [&](const RunnerItem& item) {
    if (++frames == 3) gate.wait();
    return frame_size_output(item);
  };
  add_task("task-held", videos.held_url("long.mkv"), 0.5s);
  const auto ready = dir / "ready";
  const auto signalled = dir / "signalled";
  TempDir bin;
  write_script(bin / "ffmpeg", "trap 'touch " + signalled.string() + "' TERM\ntouch " + ready.string() +
                                   "\nwhile :; do sleep 0.05; done\n");
  pid_t next_pid = 0;
  {
    ScopedEnv env;
    env.set("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    next_pid = TaskAccess::child(add_task("task-next", "http://videos.test/next.mkv", 0.5s))->pid();
  }
  ASSERT_TRUE(eventually([&] { return frames.load() == 3 && std::filesystem::exists(ready); }, kLong));

  ::testing::internal::CaptureStderr();
  auto stopping = std::async(std::launch::async, [&] { runner.stop(); });
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(signalled); }, kStopBound))
      << "the second task's child got no SIGTERM while the first task's worker was held";
  EXPECT_TRUE(eventually([&] { return state_of(next_pid) == 0; }, kStopBound))
      << "the second task's child was not killed and reaped while the first task's worker was held";
  EXPECT_EQ(stopping.wait_for(0ms), std::future_status::timeout);
  gate.open();
  ASSERT_EQ(stopping.wait_for(kLong), std::future_status::ready);
  stopping.get();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(child_processes().empty());
  EXPECT_EQ(frames.load(), 3);
  EXPECT_EQ(uploaded(api).size(), 3u);
}

// force_stop kills every child before it reaps any: the first task's child is reaped only once
// its worker's own stop has ended (the child closed its output and does not exit; the worker
// waits for it up to the deadline, which the test cuts short once it has seen the order), and
// the second's is killed meanwhile.
TEST_F(StoppingSeveralTasks, ForceStopKillsEveryChildBeforeItReapsOne) {
  TempDir bin;
  write_script(bin / "ffmpeg", "case $4 in *first*) exec sleep 1000 >&- ;; *) exec sleep 1000 ;; esac\n");
  ScopedEnv env;
  env.set("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  AutoAnnotationTask& first = add_task("task-first", "http://videos.test/first.mkv", kLong);
  AutoAnnotationTask& second = add_task("task-second", "http://videos.test/second.mkv", 5s);
  const pid_t first_pid = TaskAccess::child(first)->pid();
  const pid_t second_pid = TaskAccess::child(second)->pid();
  // The first worker has read the end of the stream and waits for its child in its stop.
  ASSERT_TRUE(eventually([&] { return TaskAccess::child(first)->reader()->closed(); }, kLong));
  ASSERT_NE(state_of(first_pid), 'Z');

  ::testing::internal::CaptureStderr();  // the second worker's read fails: its pipe is closed
  auto stopping = std::async(std::launch::async, [&] { runner.force_stop(); });
  ASSERT_TRUE(eventually([&] { return state_of(second_pid) == 'Z' || state_of(second_pid) == 0; }, kLong))
      << "the second child was not killed";
  const char first_state = state_of(first_pid);
  EXPECT_TRUE(first_state != 0 && first_state != 'Z')
      << "the first child was " << (first_state ? "killed" : "reaped") << " before the second was killed";
  if (first_state != 0) ::kill(first_pid, SIGKILL);  // the first worker's wait ends here, not at its deadline
  ASSERT_EQ(stopping.wait_for(kLong), std::future_status::ready);
  stopping.get();
  EXPECT_TRUE(child_processes().empty());
  EXPECT_TRUE(worker_ends(first));
  EXPECT_TRUE(worker_ends(second));
  ::testing::internal::GetCapturedStderr();
}

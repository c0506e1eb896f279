// bench_auto_annotation: the frames per second of an auto-annotation task with a trivial model,
// beside ffmpeg alone making the same NUT/JPEG stream into a null sink.
//
//   bench_auto_annotation [--frames N] [--size WxH] [--rounds R]
//
// A test-pattern video of N frames (default 600, 640x360) is made once with ffmpeg and served
// over loopback HTTP. Each round runs, in alternating order: ffmpeg with the task's own command
// line, its standard output on /dev/null; and a real AutoAnnotationTask of a runner whose model
// answers every frame with one text output, its annotations uploaded to an in-process test API
// server. The task's time runs from start() to the upload of the last annotation. Prints each
// round and the medians; the goal is a ratio task/ffmpeg of at least 0.9.
#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "figures.hpp"
#include "kestrova_protocol/auto_annotation_task.hpp"
#include "kestrova_protocol/base_runner.hpp"
#include "test_api_server.hpp"

// Declared here because posix_spawnp takes the environment explicitly, and run passes this
// process's environment on to each child.
extern char** environ;

namespace kp = kestrova_protocol;
using Clock = std::chrono::steady_clock;

namespace {

// With the defaults, 600 frames at 25 fps make 24 s of video, and each measured pass runs 7 times.
// frames is also the number of annotations task_run waits for and the numerator of every fps
// figure.
struct Options {
  int frames = 600;
  std::string size = "640x360";
  int rounds = 7;
};

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "bench_auto_annotation: %s\nusage: bench_auto_annotation [--frames N] [--size WxH] [--rounds R]\n",
               problem.c_str());
  std::exit(2);
}

// Arguments are read in pairs, so every flag needs a value. atoi turns a non-number into 0, and
// the check at the end then rejects it. --size is not checked here; a bad size only shows when
// ffmpeg fails to make the video.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Checked before the value is read, so a trailing flag such as "--rounds" alone exits with
    // status 2 instead of reading past argv.
    if (i + 1 >= argc) usage(arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--frames") {
      o.frames = std::atoi(value.c_str());
    } else if (arg == "--size") {
      o.size = value;
    } else if (arg == "--rounds") {
      o.rounds = std::atoi(value.c_str());
    } else {
      usage("unknown argument: " + arg);
    }
  }
  // For example, "--rounds 0" or "--frames x" (atoi gives 0) both end here with status 2.
  if (o.frames <= 0 || o.rounds <= 0) usage("--frames and --rounds take positive numbers");
  return o;
}

// Runs a program found on PATH, standard output to /dev/null when `quiet_stdout`; its status.
int run(const std::vector<std::string>& argv, bool quiet_stdout) {
  // The pointers stay valid while `argv` lives, which outlasts the spawn. The const_cast only
  // meets posix_spawnp's char* signature, and the terminating nullptr is what exec expects.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is redirected. Standard error stays attached, so ffmpeg's messages at
  // -loglevel error still reach the console.
  if (quiet_stdout) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp searches PATH for args[0] and reports failure through its return value rather
  // than errno. A failed spawn gives -1, the same as a failed run.
  const int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return -1;
  int status = 0;
  // Retrying on EINTR keeps a signal from losing the child's status; any other waitpid error gives
  // -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal also gives -1, so callers treat every nonzero result as failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the whole file into one string, in binary mode so the video's bytes are kept unchanged for
// serving.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Stands in for the model. generate and stream throw logic_error, so only runner_item_predict
// produces outputs.
class BenchRunner : public kp::BaseRunner {
 public:
  using BaseRunner::BaseRunner;
  // Calling stop in the derived destructor ends the runner's work while this class's overrides are
  // still the ones in effect.
  ~BenchRunner() override { stop(); }

  // Every frame gets the same answer: a SUCCESS status and one text output "frame". The input is
  // ignored, so model cost is close to zero and the measurement covers the task's own pipeline.
  kestrova_grpc::RunnerItemOutput runner_item_predict(const kestrova_grpc::RunnerItem&) override {
    kestrova_grpc::RunnerItemOutput out;
    auto* r = out.mutable_multi_output_response();
    r->mutable_status()->set_code(kestrova_grpc::SUCCESS);
    r->add_outputs()->mutable_data()->mutable_text()->set_raw("frame");
    return out;
  }
  kp::utils::Sequence<kestrova_grpc::RunnerItemOutput> runner_item_generate(const kestrova_grpc::RunnerItem&) override {
    throw std::logic_error("not used");
  }
  kp::utils::Sequence<kestrova_grpc::RunnerItemOutput> runner_item_stream(
      kp::utils::Sequence<kestrova_grpc::RunnerItem>) override {
    throw std::logic_error("not used");
  }
  // Puts the given status into a multi-output response with no outputs, the same shape that
  // predict returns.
  kestrova_grpc::RunnerItemOutput get_runner_item_output_for_status(const kestrova_grpc::Status& status) override {
    kestrova_grpc::RunnerItemOutput out;
    *out.mutable_multi_output_response()->mutable_status() = status;
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // The directory name includes the pid, so benchmarks running at the same time do not share
  // files.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kp-bench-aa-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The destructor removes the directory on every return from main, error paths included. The
  // error_code overload keeps a failed removal from throwing out of a destructor.
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};

  const std::filesystem::path video = dir / "video.mkv";
  std::printf("making a %d-frame %s video with ffmpeg...\n", options.frames, options.size.c_str());
  // The video is lavfi's test source at 25 fps, cut to `frames` frames, encoded as mpeg4 at
  // quality 3 in Matroska. Standard output is not silenced here.
  if (run({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=" + options.size + ":rate=25",
           "-frames:v", std::to_string(options.frames), "-c:v", "mpeg4", "-q:v", "3", "-f", "matroska", video.string()},
          false) != 0) {
    std::fprintf(stderr, "bench_auto_annotation: ffmpeg could not make the video\n");
    return 1;
  }

  // The file is read once and served from memory for every request. The handler captures `content`
  // by reference, which is valid because http is stopped before main returns.
  httplib::Server http;
  const std::string content = read_file(video);
  http.Get("/video.mkv", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(content, "video/x-matroska");
  });
  // bind_to_any_port picks a free loopback port. listen_after_bind blocks its thread until
  // http.stop(), which is why every exit path below stops and joins it.
  const int http_port = http.bind_to_any_port("127.0.0.1");
  std::thread http_thread([&] { http.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(http_port) + "/video.mkv";

  kestrova::testing::TestApiServer api;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t annotations = 0;
  // Adds each PostAnnotations request's annotation count under mu, then notifies after the lock is
  // released. task_run waits on this counter.
  api.set_annotations_observer([&](const kestrova_grpc::PostAnnotationsRequest& request) {
    {
      std::lock_guard lk(mu);
      annotations += static_cast<std::size_t>(request.annotations_size());
    }
    cv.notify_all();
  });
  kp::RunnerOptions runner_options;
  runner_options.user_id = "bench-user";
  runner_options.pat = "bench-pat";
  runner_options.base_url = api.address();
  // Together with base_url this points a single polling thread at the in-process API server, with
  // no health-check port opened.
  runner_options.num_parallel_polls = 1;
  runner_options.health_check_port = std::nullopt;
  BenchRunner runner("bench-runner", "bench-nodepool", "bench-cluster", runner_options);

  kestrova_grpc::AutoAnnotationRequest request;
  // One input whose video URL is the loopback server's file, plus the task's user, app, input
  // source, one model-version worker and an authorization value. Only the task id changes between
  // rounds.
  request.mutable_post_model_outputs_request()->add_inputs()->mutable_data()->mutable_video()->set_url(url);
  request.mutable_task()->set_user_id("bench-user");
  request.mutable_task()->set_app_id("bench-app");
  request.mutable_task()->mutable_input_source()->set_id("bench-input");
  request.mutable_task()->mutable_worker()->add_workers()->mutable_model()->mutable_model_version()->set_id("mv");
  request.set_authorization_value("bench-task-pat");

  // Runs the same decode as the task: the first video stream, timestamps copied, MJPEG in NUT
  // without an index, written to stdout, which goes to /dev/null. The timing includes process
  // start-up. A failure throws and is handled in main's catch.
  auto ffmpeg_alone = [&] {
    const auto t0 = Clock::now();
    const int status = run({"ffmpeg", "-loglevel", "error", "-i", url, "-map", "v:0", "-copyts", "-codec", "mjpeg", "-f",
                            "nut", "-write_index", "0", "pipe:1"},
                           true);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (status != 0) throw std::runtime_error("ffmpeg alone failed");
    return options.frames / seconds;
  };
  int round_number = 0;
  // Each round gets a distinct task id (bench-task-0, bench-task-1, ...). The counter is reset
  // under mu because the observer keeps adding across rounds.
  auto task_run = [&] {
    request.mutable_task()->set_id("bench-task-" + std::to_string(round_number));
    {
      std::lock_guard lk(mu);
      annotations = 0;
    }
    // The task is built before t0, so construction is outside the measured time.
    kp::AutoAnnotationTask task(request, runner, api.address());
    const auto t0 = Clock::now();
    task.start();
    std::unique_lock lk(mu);
    // The predicate is checked under mu, so a notify that arrives between start() and the wait is
    // not lost. After five minutes without all frames annotated, the round throws.
    if (!cv.wait_for(lk, std::chrono::minutes(5), [&] { return annotations >= static_cast<std::size_t>(options.frames); }))
      throw std::runtime_error("the task did not annotate every frame");
    // The time is read while the lock is still held, right when the count is reached. task.stop()
    // comes afterwards and is not measured.
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    lk.unlock();
    task.stop();
    return options.frames / seconds;
  };

  // Each vector gets one entry per round, in round order.
  std::vector<double> alone_fps;
  std::vector<double> task_fps;
  std::vector<double> ratios;
  try {
    // The warm-up's fps is discarded.
    ffmpeg_alone();  // warm-up: the program and the video in the page cache
    for (round_number = 0; round_number < options.rounds; ++round_number) {
      double a = 0;
      double t = 0;
      // The order alternates so that slow drift falls on both sides. With the default 7 rounds,
      // ffmpeg goes first in rounds 1, 3, 5 and 7, and the task goes first in 2, 4 and 6.
      if (round_number % 2 == 0) {
        a = ffmpeg_alone();
        t = task_run();
      } else {
        t = task_run();
        a = ffmpeg_alone();
      }
      alone_fps.push_back(a);
      task_fps.push_back(t);
      // The per-round ratio is kept separately, so the reported median ratio can differ from the
      // ratio of the two medians.
      ratios.push_back(t / a);
      std::printf("round %d: ffmpeg alone %.1f fps, task %.1f fps, ratio %.3f\n", round_number + 1, a, t, t / a);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_auto_annotation: %s\n", e.what());
    // The server must be stopped and its thread joined before returning; destroying a joinable
    // std::thread calls std::terminate. Cleanup's destructor still removes the directory.
    http.stop();
    http_thread.join();
    return 1;
  }
  // Medians are computed with figures.hpp's median, once over each of the three vectors.
  std::printf("median of %d rounds (%d frames, %s): ffmpeg alone %.1f fps, task %.1f fps, ratio %.3f (goal >= 0.9)\n",
              options.rounds, options.frames, options.size.c_str(), kestrova::bench::median(alone_fps),
              kestrova::bench::median(task_fps), kestrova::bench::median(ratios));
  // This is the same shutdown order as the error path.
  http.stop();
  http_thread.join();
  return 0;
}

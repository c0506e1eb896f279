// The auto-annotation task: construction from its request, start, refresh and stop.
#include "kestrova_protocol/auto_annotation_task.hpp"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "auto_annotation/child_process.hpp"
#include "auto_annotation/demuxer_input.hpp"
#include "auto_annotation/video_url.hpp"
#include "kestrova/client/input.hpp"
#include "kestrova_protocol/base_runner.hpp"
#include "work_loop/messages.hpp"

namespace kestrova_protocol {

namespace {

// The child's command line: the first video stream of the input, its own timestamps kept,
// every frame one JPEG image, in NUT without an index, on standard output.
std::vector<std::string> ffmpeg_arguments(const std::string& video_url) {
  return {"ffmpeg", "-loglevel", "error",   "-i",   video_url,      "-map", "v:0", "-copyts",
          "-codec", "mjpeg",     "-f",      "nut",  "-write_index", "0",    "pipe:1"};
}

// The worker's error ends only the worker: written to standard error, nothing else.
void report_worker_error(const std::string& task_id) {
  const std::string text = "Exception in the worker thread of auto-annotation task '" + task_id + "':\n" +
                           kestrova::utils::format_exception(std::current_exception());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// A worker that ended by an error reads no more: its child is killed, not asked.
detail::ChildProcess::End child_end(bool wait, bool worker_failed) {
  return wait && !worker_failed ? detail::ChildProcess::End::terminate : detail::ChildProcess::End::kill;
}

}  // namespace

AutoAnnotationTask::AutoAnnotationTask(const kestrova_grpc::AutoAnnotationRequest& request, BaseRunner& runner,
                                       std::string base_url)
    : runner_(nullptr),
      logger_(kestrova::utils::logger),
      batcher_(BATCH_SIZE, BATCH_INTERVAL),
      kill_after_(runner.timings().ffmpeg_kill_after) {
  const auto& inputs = request.post_model_outputs_request().inputs();
  if (inputs.size() != 1) throw std::invalid_argument("Expected exactly one input for auto-annotation task.");
  video_url_ = inputs.Get(0).data().video().url();
  if (video_url_.empty()) throw std::invalid_argument("Input video URL is missing.");
  // The URL goes to ffmpeg, which would also open local files and other protocols.
  if (!detail::is_accepted_video_url(video_url_))
    throw std::invalid_argument("Input video URL must be an http or https URL.");
  runner_ = &runner;
  client_ = std::make_unique<kestrova::client::Inputs>(request.task().user_id(), request.task().app_id(),
                                                       request.authorization_value(), std::move(base_url));
  task_id_ = request.task().id();
  input_id_ = request.task().input_source().id();
  const auto& workers = request.task().worker().workers();
  if (workers.empty()) throw std::out_of_range("Auto-annotation task names no worker.");
  model_version_id_ = workers.Get(0).model().model_version().id();
}

AutoAnnotationTask::~AutoAnnotationTask() {
  // The worker's reads end once the child is ended and the pipe closed.
  try {
    if (ffmpeg_) ffmpeg_->stop(detail::ChildProcess::End::kill, kill_after_);
  } catch (const std::exception&) {
    // The child could not be ended; the worker is still waited for.
  }
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
}

kestrova_grpc::RunnerItemOutput AutoAnnotationTask::start() {
  if (ffmpeg_) throw std::runtime_error("Auto-annotation task was already started.");
  if (!detail::nut_demuxer_available())
    throw std::runtime_error(
        "libavformat is not installed: auto-annotation needs FFmpeg's demuxing library with its NUT demuxer.");
  logger_.info("Starting auto-annotation task on video from " + detail::loggable_video_url(video_url_));
  // ffmpeg's own messages name the URL whole, in the form the child was given: they reach
  // standard error without its secrets.
  const std::string child_url = detail::with_lower_case_scheme(video_url_);
  std::unique_ptr<detail::ChildProcess> child = detail::ChildProcess::spawn(
      ffmpeg_arguments(child_url), [child_url](std::string_view line, bool ended) {
        return detail::without_url_secrets(line, child_url, ended);
      });
  std::shared_ptr<detail::PipeReader> reader = child->reader();
  detail::ChildProcess* const ffmpeg = child.get();
  worker_running_.store(true);
  try {
    thread_ = std::thread([this, ffmpeg, reader] {
      bool failed = false;
      try {
        _run(*reader);
      } catch (...) {
        failed = true;
        worker_failed_.store(true);
        report_worker_error(task_id_);
      }
      // What only a running task needs goes back now: the child is reaped (killed first when
      // the worker failed, since nothing reads its pipe any more), its pipes are closed, and
      // the client is released. Reads ended by an orderly stop: that stop ends the child.
      try {
        if (failed || !reader->reads_ended())
          ffmpeg->stop(failed ? detail::ChildProcess::End::kill : detail::ChildProcess::End::await_exit,
                       kill_after_);
      } catch (...) {
        report_worker_error(task_id_);
      }
      client_.reset();
      worker_running_.store(false);
    });
  } catch (...) {
    // No worker: the child would block on its full pipe. End it; the task stays startable.
    worker_running_.store(false);
    child->stop(detail::ChildProcess::End::kill, kill_after_);
    throw;
  }
  ffmpeg_ = std::move(child);
  return detail::auto_annotation_start_output();
}

void AutoAnnotationTask::refresh(const kestrova_grpc::AutoAnnotationRequest&) {}

void AutoAnnotationTask::begin_stop(bool wait) {
  if (!ffmpeg_) return;
  // With waiting, the worker takes the end of its reads for the end of the video, so that
  // what it has computed is uploaded; without, it gives the stream up: it predicts no further
  // frame, not even one that the demuxer holds already, and uploads nothing more.
  if (wait)
    ffmpeg_->reader()->end_reads();
  else
    ffmpeg_->reader()->refuse_reads();
  ffmpeg_->begin_stop(child_end(wait, worker_failed_.load()), kill_after_);
}

void AutoAnnotationTask::stop(bool wait) {
  if (!ffmpeg_) return;
  end_child(wait);
  // A stop from the worker itself (model code) cannot wait for its own thread.
  if (wait && thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void AutoAnnotationTask::end_child(bool wait) {
  if (!ffmpeg_) return;
  // Begins the stop unless begin_stop() has, then finishes the child's part of it.
  begin_stop(wait);
  ffmpeg_->stop(child_end(wait, worker_failed_.load()), kill_after_);
}

void AutoAnnotationTask::join_ended_worker() {
  if (thread_.joinable() && !worker_running_.load() && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
}

}  // namespace kestrova_protocol

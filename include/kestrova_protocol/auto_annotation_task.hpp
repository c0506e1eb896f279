// One auto-annotation job: the model run over every frame of a video, the frame
// annotations uploaded in batches.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "kestrova/utils/logging.hpp"
#include "kestrova_grpc/resources.pb.h"
#include "kestrova_grpc/service.pb.h"
#include "kestrova_protocol/utils/batcher.hpp"

namespace kestrova::client {
class Inputs;
}

namespace kestrova_protocol {

class BaseRunner;

namespace detail {
class ChildProcess;
class PipeReader;
struct TaskTable;
struct AutoAnnotationTaskAccess;
}  // namespace detail

// The task owns an ffmpeg child, which fetches the video and writes it to a pipe as JPEG
// frames in the NUT container, and a worker thread, which reads the pipe, runs the runner's
// runner_item_predict on every frame and uploads the annotations through the SDK's Inputs
// client. The runner's task table owns the task and keeps start and stop of one task apart.
class AutoAnnotationTask {
 public:
  static constexpr std::size_t BATCH_SIZE = 128;
  static constexpr std::chrono::seconds BATCH_INTERVAL{1};

  // Throws std::invalid_argument when the request does not hold exactly one input, when its
  // video URL is empty, not an http(s) URL or holds a blank or a control byte, or when the
  // Inputs client refuses its arguments (no authorization value, a bad base URL);
  // std::out_of_range when the task names no worker. `base_url` is the API base URL for the
  // uploads.
  AutoAnnotationTask(const kestrova_grpc::AutoAnnotationRequest& request, BaseRunner& runner,
                     std::string base_url);
  // Ends the child (if stop() did not) and waits for the worker.
  ~AutoAnnotationTask();
  AutoAnnotationTask(const AutoAnnotationTask&) = delete;
  AutoAnnotationTask& operator=(const AutoAnnotationTask&) = delete;

  // Starts the child and the worker; returns the start output (status SUCCESS, "Auto-
  // annotation task started."). Throws std::runtime_error when the task was already started
  // or libavformat cannot demux the stream, std::system_error when ffmpeg cannot be started
  // (the task can then be started again).
  kestrova_grpc::RunnerItemOutput start();
  // A request for a task that is already known: nothing changes.
  void refresh(const kestrova_grpc::AutoAnnotationRequest& request);
  // Ends the child (SIGTERM with `wait`, SIGKILL without; a child that has not exited a few
  // seconds after the stop began is killed), drains and closes its pipe and reaps it; with
  // `wait`, the worker takes the stop for the end of the video (it uploads what it has
  // computed), and is waited for; without, the worker predicts at most the frame in its
  // hands and uploads nothing more. Does nothing before start, and nothing more once the
  // worker has ended (it has given back the child, the pipe and the client then). After
  // begin_stop(), it finishes the stop begun there.
  void stop(bool wait = true);
  // The first step of stop(wait), without its waits: with `wait`, the worker's reads end,
  // without, they are refused; the child is signalled, its kill deadline counting from now.
  // Stopping several tasks, this comes first for each, so that their children end side by
  // side.
  void begin_stop(bool wait = true);

  const std::string& video_url() const { return video_url_; }
  const std::string& task_id() const { return task_id_; }
  const std::string& input_id() const { return input_id_; }
  const std::string& model_version_id() const { return model_version_id_; }

 private:
  friend struct detail::TaskTable;
  friend struct detail::AutoAnnotationTaskAccess;

  // The worker's body: the frames of the stream read through `file`.
  void _run(detail::PipeReader& file);
  // Uploads `batch`, unless the reads of `file` were refused.
  void upload(const std::vector<kestrova_grpc::Annotation>& batch, const detail::PipeReader& file);
  // stop(wait) up to the join of the worker: the child ended, its pipe drained and closed,
  // the child reaped.
  void end_child(bool wait);
  // The worker was started and has not ended.
  bool worker_running() const { return worker_running_.load(); }
  // Joins a worker that has ended: its thread gives back its stack. Called under the
  // runner's task-table lock.
  void join_ended_worker();

  std::string video_url_;
  BaseRunner* runner_;
  std::unique_ptr<kestrova::client::Inputs> client_;
  std::string task_id_;
  std::string input_id_;
  std::string model_version_id_;
  kestrova::utils::Logger& logger_;
  utils::Batcher<kestrova_grpc::Annotation> batcher_;
  std::unique_ptr<detail::ChildProcess> ffmpeg_;
  std::thread thread_;
  // How long a child may take to end after SIGTERM before it is killed.
  std::chrono::duration<double> kill_after_;
  std::atomic<bool> worker_running_{false};
  std::atomic<bool> worker_failed_{false};
};

}  // namespace kestrova_protocol

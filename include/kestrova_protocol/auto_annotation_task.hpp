// One auto-annotation job: the model run over every frame of a video, the frame
// annotations uploaded in batches.
#pragma once

#include <memory>
#include <string>

#include "kestrova_grpc/service.pb.h"

namespace kestrova::client {
class Inputs;
}

namespace kestrova_protocol {

class BaseRunner;

class AutoAnnotationTask {
 public:
  // Throws std::invalid_argument when the request does not hold exactly one input or its video
  // URL is empty, and std::out_of_range when the task names no worker.
  AutoAnnotationTask(const kestrova_grpc::AutoAnnotationRequest& request, BaseRunner& runner,
                     std::string base_url);
  ~AutoAnnotationTask();
  AutoAnnotationTask(const AutoAnnotationTask&) = delete;
  AutoAnnotationTask& operator=(const AutoAnnotationTask&) = delete;

  // Starts the task; returns its start output. A second start throws std::runtime_error.
  kestrova_grpc::RunnerItemOutput start();
  // A request for a task that is already known: nothing changes.
  void refresh(const kestrova_grpc::AutoAnnotationRequest& request);
  // Ends the task's work; with `wait`, also waits for its worker.
  void stop(bool wait = true);

  const std::string& task_id() const { return task_id_; }
  const std::string& video_url() const { return video_url_; }

 private:
  struct Impl;
  std::string video_url_;
  BaseRunner* runner_;
  std::string task_id_;
  std::string input_id_;
  std::string model_version_id_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova_protocol

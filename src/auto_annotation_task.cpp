/*
 * Builds an auto-annotation task from its request: the request must carry exactly one input with a
 * non-empty video URL and at least one worker, and the task, input and model version ids are kept.
 * Each failed check throws before the later fields are read. Starting the task always throws,
 * while refresh and stop do nothing.
 */
#include "kestrova_protocol/auto_annotation_task.hpp"

#include <stdexcept>

#include "kestrova_protocol/base_runner.hpp"

namespace kestrova_protocol {

struct AutoAnnotationTask::Impl {};

AutoAnnotationTask::AutoAnnotationTask(const kestrova_grpc::AutoAnnotationRequest& request, BaseRunner& runner,
                                       std::string /*base_url*/)
    : runner_(&runner) {
  const auto& inputs = request.post_model_outputs_request().inputs();
  if (inputs.size() != 1) throw std::invalid_argument("Expected exactly one input for auto-annotation task.");
  video_url_ = inputs.Get(0).data().video().url();
  if (video_url_.empty()) throw std::invalid_argument("Input video URL is missing.");
  task_id_ = request.task().id();
  input_id_ = request.task().input_source().id();
  const auto& workers = request.task().worker().workers();
  // Checked before Get(0), which reads the first worker and needs one to exist.
  if (workers.empty()) throw std::out_of_range("Auto-annotation task names no worker.");
  model_version_id_ = workers.Get(0).model().model_version().id();
}

AutoAnnotationTask::~AutoAnnotationTask() = default;

kestrova_grpc::RunnerItemOutput AutoAnnotationTask::start() {
  throw std::runtime_error("Auto-annotation tasks are not available in this build.");
}

void AutoAnnotationTask::refresh(const kestrova_grpc::AutoAnnotationRequest&) {}

void AutoAnnotationTask::stop(bool) {}

}  // namespace kestrova_protocol

// The worker of an auto-annotation task: every frame of the child's stream predicted, its
// annotations uploaded in batches.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "auto_annotation/demuxer_input.hpp"
#include "kestrova/client/input.hpp"
#include "kestrova/utils/redact.hpp"
#include "kestrova_protocol/auto_annotation_task.hpp"
#include "kestrova_protocol/base_runner.hpp"
#include "work_loop/messages.hpp"
#include "work_loop/model_calls.hpp"

namespace kestrova_protocol {

void AutoAnnotationTask::upload(const std::vector<kestrova_grpc::Annotation>& batch, const detail::PipeReader& file) {
  // A stop without waiting gives up what the worker holds, the frame in its hands included.
  detail::throw_if_refused(file);
  logger_.info("Uploading batch of " + std::to_string(batch.size()) + " annotations.");
  client_->upload_annotations(batch);
}

// One frame in flight: the next packet is read once the frame's prediction and upload have
// returned, so the child goes at the model's pace. Any error ends the worker at once, without
// the final drain; so does a stop without waiting, at the worker's next packet or upload.
void AutoAnnotationTask::_run(detail::PipeReader& file) {
  {
    detail::Demuxer demuxer(file);
    if (demuxer.open()) {
      while (const auto packet = demuxer.next()) {
        if (packet->bytes.empty()) continue;
        if (!packet->pts) throw std::runtime_error("A packet of the video stream has no presentation timestamp.");
        const std::int64_t frame_time =
            detail::frame_time_ms(*packet->pts, packet->time_base_num, packet->time_base_den);
        const kestrova_grpc::RunnerItemOutput output = detail::call_model(
            [&] { return runner_->runner_item_predict(detail::frame_item(std::string(packet->bytes))); });
        const auto& response = output.multi_output_response();
        if (response.status().code() != kestrova_grpc::SUCCESS) {
          logger_.error("Failed to predict frame at " + std::to_string(frame_time) +
                        "ms: " + kestrova::utils::redacted_text(response.status()));
          continue;
        }
        for (const auto& out : response.outputs())
          batcher_.add(detail::frame_annotation(input_id_, task_id_, frame_time, out.data(), model_version_id_));
        if (const auto batch = batcher_.get(); batch && !batch->empty()) upload(*batch, file);
      }
    }
  }
  for (auto batch = batcher_.get(/*force=*/true); !batch->empty(); batch = batcher_.get(/*force=*/true))
    upload(*batch, file);
}

}  // namespace kestrova_protocol

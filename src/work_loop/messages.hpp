// Builders of the messages the runner sends and of the items it makes for the model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova_grpc/resources.pb.h"
#include "kestrova_grpc/service.pb.h"
#include "kestrova_grpc/status.pb.h"

namespace kestrova_protocol {
class BaseRunner;
}

namespace kestrova_protocol::detail {

using kestrova_grpc::Annotation;
using kestrova_grpc::Data;
using kestrova_grpc::PostRunnerItemOutputsRequest;
using kestrova_grpc::RunnerItem;
using kestrova_grpc::RunnerItemOutput;
using kestrova_grpc::Status;

inline constexpr std::string_view SUCCESS_DESCRIPTION = "Success";
inline constexpr std::string_view CONTROL_CONNECTION_DESCRIPTION = "Control connection";
inline constexpr std::string_view FAILED_TO_PROCESS_DESCRIPTION = "Failed to process with runner";
inline constexpr std::string_view SLOW_STREAM_DESCRIPTION =
    "Receive queue in runner timed out waiting on a request from customer. Please send requests faster to the API.";
inline constexpr std::string_view TASK_STARTED_DESCRIPTION = "Auto-annotation task started.";
inline constexpr std::string_view CONTROL_RUNNER_ID_PREFIX = "control-";

// The identity that every message of the runner carries.
struct RunnerIdentity {
  kestrova_grpc::UserAppIDSet user_app_id;
  std::string runner_id;
  std::string runner_replica_id;
  std::string nodepool_id;
  std::string compute_cluster_id;
};
RunnerIdentity identity_of(const BaseRunner& runner);

Status stream_start_status(std::string internal_details);
Status control_start_status();
Status success_status();
// `trace` is the error's trace text; it is split into stack_trace at every line feed.
Status failure_status(std::string_view description, std::string_view error_text, std::string_view trace);
Status task_started_status();
Status annotation_status();

// Splits at every line feed; a text that ends with a line feed gives an empty last element.
std::vector<std::string> split_lines(std::string_view text);

PostRunnerItemOutputsRequest stream_start_message(const RunnerIdentity& id, std::string internal_details);
PostRunnerItemOutputsRequest output_message(const RunnerIdentity& id, const std::string& item_id,
                                            RunnerItemOutput output);
PostRunnerItemOutputsRequest failure_message(const RunnerIdentity& id, const std::string& item_id,
                                             Status status, RunnerItemOutput output);
PostRunnerItemOutputsRequest control_start_message(const RunnerIdentity& id);

RunnerItemOutput auto_annotation_start_output();

// Number of inputs of the item's model request; 0 for an item carrying another request.
int input_count(const RunnerItem& item);

// Chunking: a copy of `req` without inputs, and from it the chunk holding req's inputs
// [start, start + size) (fewer at the end).
RunnerItem base_chunk_item(const RunnerItem& req);
RunnerItem chunk_item(const RunnerItem& base, const RunnerItem& req, int start, int size);

// Appends the outputs of `later` to those of `kept`, and takes the status of `later` when that
// is the first one that is not SUCCESS; everything else of `later` is dropped.
void merge_output(RunnerItemOutput& kept, const RunnerItemOutput& later);

// The model request for one video frame: one input whose image holds the encoded bytes.
RunnerItem frame_item(std::string encoded_image);

// The annotation of one model output for a frame at `time_ms`.
Annotation frame_annotation(const std::string& input_id, const std::string& task_id, std::int64_t time_ms,
                            const Data& data, const std::string& model_version_id);

// pts × (num / den) × 1000, exact, rounded to the nearest integer with halves to even.
std::int64_t frame_time_ms(std::int64_t pts, std::int64_t time_base_num, std::int64_t time_base_den);

}  // namespace kestrova_protocol::detail

// Builders of the messages the runner sends and of the items it makes for the model.
#include "work_loop/messages.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "kestrova_protocol/base_runner.hpp"

namespace kestrova_protocol::detail {

namespace {

// Sets only the app and runner IDs; each caller adds the other identity fields. Of the messages
// built here, only stream_start_message and control_start_message also set the replica ID.
PostRunnerItemOutputsRequest identity_message(const RunnerIdentity& id) {
  PostRunnerItemOutputsRequest msg;
  *msg.mutable_user_app_id() = id.user_app_id;
  msg.set_runner_id(id.runner_id);
  return msg;
}

}  // namespace

RunnerIdentity identity_of(const BaseRunner& runner) {
  RunnerIdentity id;
  id.user_app_id = runner.user_app_id();
  id.runner_id = runner.runner_id();
  id.runner_replica_id = runner.runner_replica_id();
  id.nodepool_id = runner.nodepool_id();
  id.compute_cluster_id = runner.compute_cluster_id();
  return id;
}

// internal_details is supplied by the caller; the polling loop passes the task IDs on the primary
// thread and an empty string otherwise.
Status stream_start_status(std::string internal_details) {
  Status s;
  s.set_code(kestrova_grpc::RUNNER_STREAM_START);
  s.set_description(std::string(SUCCESS_DESCRIPTION));
  s.set_internal_details(std::move(internal_details));
  return s;
}

Status control_start_status() {
  Status s;
  s.set_code(kestrova_grpc::RUNNER_STREAM_START);
  s.set_description(std::string(CONTROL_CONNECTION_DESCRIPTION));
  return s;
}

Status success_status() {
  Status s;
  s.set_code(kestrova_grpc::SUCCESS);
  s.set_description(std::string(SUCCESS_DESCRIPTION));
  return s;
}

// The error text goes into both details and internal_details, and the trace becomes one
// stack_trace entry per line.
Status failure_status(std::string_view description, std::string_view error_text, std::string_view trace) {
  Status s;
  s.set_code(kestrova_grpc::RUNNER_PROCESSING_FAILED);
  s.set_description(std::string(description));
  s.set_details(std::string(error_text));
  for (auto& line : split_lines(trace)) s.add_stack_trace(std::move(line));
  s.set_internal_details(std::string(error_text));
  return s;
}

Status task_started_status() {
  Status s;
  s.set_code(kestrova_grpc::SUCCESS);
  s.set_description(std::string(TASK_STARTED_DESCRIPTION));
  return s;
}

Status annotation_status() {
  Status s;
  s.set_code(kestrova_grpc::ANNOTATION_SUCCESS);
  return s;
}

// For example, "a\n\nb" gives "a", "" and "b", and an empty text gives one empty string.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

PostRunnerItemOutputsRequest stream_start_message(const RunnerIdentity& id, std::string internal_details) {
  PostRunnerItemOutputsRequest msg = identity_message(id);
  msg.set_runner_replica_id(id.runner_replica_id);
  msg.set_nodepool_id(id.nodepool_id);
  msg.set_compute_cluster_id(id.compute_cluster_id);
  *msg.mutable_status() = stream_start_status(std::move(internal_details));
  return msg;
}

// Carries no replica ID, unlike the stream start message.
PostRunnerItemOutputsRequest output_message(const RunnerIdentity& id, const std::string& item_id,
                                            RunnerItemOutput output) {
  PostRunnerItemOutputsRequest msg = identity_message(id);
  msg.set_runner_item_id(item_id);
  msg.set_nodepool_id(id.nodepool_id);
  msg.set_compute_cluster_id(id.compute_cluster_id);
  *msg.mutable_status() = success_status();
  *msg.add_runner_item_outputs() = std::move(output);
  return msg;
}

PostRunnerItemOutputsRequest failure_message(const RunnerIdentity& id, const std::string& item_id,
                                             Status status, RunnerItemOutput output) {
  PostRunnerItemOutputsRequest msg = identity_message(id);
  msg.set_nodepool_id(id.nodepool_id);
  msg.set_compute_cluster_id(id.compute_cluster_id);
  msg.set_runner_item_id(item_id);
  *msg.mutable_status() = std::move(status);
  *msg.add_runner_item_outputs() = std::move(output);
  return msg;
}

// For example, runner ID "r1" is sent as "control-r1".
PostRunnerItemOutputsRequest control_start_message(const RunnerIdentity& id) {
  PostRunnerItemOutputsRequest msg;
  *msg.mutable_user_app_id() = id.user_app_id;
  msg.set_runner_id(std::string(CONTROL_RUNNER_ID_PREFIX) + id.runner_id);
  msg.set_runner_replica_id(id.runner_replica_id);
  msg.set_nodepool_id(id.nodepool_id);
  msg.set_compute_cluster_id(id.compute_cluster_id);
  *msg.mutable_status() = control_start_status();
  return msg;
}

RunnerItemOutput auto_annotation_start_output() {
  RunnerItemOutput out;
  *out.mutable_multi_output_response()->mutable_status() = task_started_status();
  return out;
}

int input_count(const RunnerItem& item) {
  if (!item.has_post_model_outputs_request()) return 0;
  return item.post_model_outputs_request().inputs_size();
}

// Everything of `req` except its inputs is kept, so each chunk repeats the request's other
// settings.
RunnerItem base_chunk_item(const RunnerItem& req) {
  RunnerItem base;
  base.CopyFrom(req);
  base.mutable_post_model_outputs_request()->clear_inputs();
  return base;
}

// The end is clipped to the input count: with 10 inputs, start 8 and size 4, end is 10 and 2
// inputs are copied.
RunnerItem chunk_item(const RunnerItem& base, const RunnerItem& req, int start, int size) {
  RunnerItem chunk;
  chunk.CopyFrom(base);
  const auto& inputs = req.post_model_outputs_request().inputs();
  const int end = std::min(inputs.size(), start + size);
  auto* dst = chunk.mutable_post_model_outputs_request()->mutable_inputs();
  dst->Reserve(end - start);
  for (int i = start; i < end; ++i) *dst->Add() = inputs.Get(i);
  return chunk;
}

// Example: if kept is SUCCESS and later failed, kept takes the failure; if kept has already
// failed, a later failure is ignored.
void merge_output(RunnerItemOutput& kept, const RunnerItemOutput& later) {
  // A failure is never posted as a success: the first status that is not SUCCESS wins.
  if (kept.multi_output_response().status().code() == kestrova_grpc::SUCCESS &&
      later.multi_output_response().status().code() != kestrova_grpc::SUCCESS)
    *kept.mutable_multi_output_response()->mutable_status() = later.multi_output_response().status();
  const auto& outputs = later.multi_output_response().outputs();
  auto* dst = kept.mutable_multi_output_response()->mutable_outputs();
  dst->Reserve(dst->size() + outputs.size());
  for (const auto& o : outputs) *dst->Add() = o;
}

RunnerItem frame_item(std::string encoded_image) {
  RunnerItem item;
  auto* input = item.mutable_post_model_outputs_request()->add_inputs();
  input->mutable_data()->mutable_image()->set_base64(std::move(encoded_image));
  return item;
}

Annotation frame_annotation(const std::string& input_id, const std::string& task_id, std::int64_t time_ms,
                            const Data& data, const std::string& model_version_id) {
  Annotation a;
  a.set_input_id(input_id);
  a.set_task_id(task_id);
  *a.mutable_status() = annotation_status();
  auto* frame = a.mutable_data()->add_frames();
  frame->mutable_frame_info()->set_time(time_ms);
  *frame->mutable_data() = data;
  a.mutable_worker()->mutable_model()->mutable_model_version()->set_id(model_version_id);
  return a;
}

// 128-bit integers, an extension of GCC and Clang: __extension__ keeps pedantic builds of
// the library quiet.
__extension__ typedef __int128 Int128;

// Computes in 128 bits and checks the range before narrowing to 64 bits. For example, pts 1 with
// time base 1/3 gives 1000 / 3, so q is 333 and r is 1, which rounds down to 333.
std::int64_t frame_time_ms(std::int64_t pts, std::int64_t time_base_num, std::int64_t time_base_den) {
  if (time_base_den == 0) throw std::invalid_argument("time base with a zero denominator");
  Int128 num = static_cast<Int128>(pts) * time_base_num * 1000;
  Int128 den = time_base_den;
  // Flipping both signs keeps the value and makes the divisor positive, which the floor step below
  // needs.
  if (den < 0) {
    num = -num;
    den = -den;
  }
  // Floor division, then round the remainder half to even.
  Int128 q = num / den;
  Int128 r = num % den;
  // C++ division truncates toward zero, so a negative remainder means q is one above the floor.
  // For example, -7 / 2 gives q = -3 and r = -1, which becomes q = -4 and r = 1.
  if (r < 0) {
    q -= 1;
    r += den;
  }
  const Int128 twice = 2 * r;
  // Ties go to the even quotient: 2.5 stays 2, 3.5 becomes 4, and -3.5 (q = -4, r = 1, den = 2)
  // stays -4.
  if (twice > den || (twice == den && (q % 2 != 0))) q += 1;
  // A result outside the int64 range throws instead of being truncated.
  if (q > std::numeric_limits<std::int64_t>::max() || q < std::numeric_limits<std::int64_t>::min())
    throw std::out_of_range("frame time of timestamp " + std::to_string(pts) + " does not fit in 64 bits");
  return static_cast<std::int64_t>(q);
}

}  // namespace kestrova_protocol::detail

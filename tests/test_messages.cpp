/*
 * Tests the helpers that build protocol messages. They build the stream-start, output, control and
 * failure requests, split stack traces into lines, slice a work item's inputs into chunks and
 * merge the chunk outputs, convert frame timestamps to milliseconds, build frame items and
 * annotations, and build runner records from named fields. Three factories in the anonymous
 * namespace supply a fixed identity, an item with n numbered inputs, and an output with given ids
 * and a status code. Each test passes them to one helper and checks the fields that come back. The
 * tests share no state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "kestrova_protocol/runner_record.hpp"
#include "work_loop/messages.hpp"

namespace d = kestrova_protocol::detail;
using kestrova_grpc::RunnerItem;
using kestrova_grpc::RunnerItemOutput;

namespace {

// Every field gets its own short value, so a test can tell which identity field a message copied,
// for example "r1" for the runner and "rep1" for the replica.
d::RunnerIdentity identity() {
  d::RunnerIdentity id;
  id.user_app_id.set_user_id("u1");
  id.runner_id = "r1";
  id.runner_replica_id = "rep1";
  id.nodepool_id = "np1";
  id.compute_cluster_id = "cc1";
  return id;
}

// The item is a unary-unary item "item-1" for model "m1", with inputs named in-0 up to in-(n-1).
// With n = 5 the chunk test can name which ids land in which slice.
RunnerItem item_with_inputs(int n) {
  RunnerItem item;
  item.set_id("item-1");
  item.mutable_processing_info()->set_runner_method_type(kestrova_grpc::UNARY_UNARY);
  auto* req = item.mutable_post_model_outputs_request();
  req->set_model_id("m1");
  for (int i = 0; i < n; ++i) req->add_inputs()->set_id("in-" + std::to_string(i));
  return item;
}

// The multi-output response gets the given status code and one output per id, in list order. An
// empty list gives a response that has a status but no outputs.
RunnerItemOutput output_with(std::initializer_list<const char*> ids, kestrova_grpc::StatusCode code) {
  RunnerItemOutput out;
  out.mutable_multi_output_response()->mutable_status()->set_code(code);
  for (const char* id : ids) out.mutable_multi_output_response()->add_outputs()->set_id(id);
  return out;
}

}  // namespace

// The same identity gives three request shapes. The start request has runner, replica and app ids
// and the task text in internal_details, but no item id or outputs. The output request has the
// item id and the output. The control request has only the connection fields.
TEST(Messages, RequestShapesCarryExactlyTheirFields) {
  const auto id = identity();
  const auto start = d::stream_start_message(id, "task ids: t1");
  EXPECT_EQ(start.runner_id(), "r1");
  EXPECT_EQ(start.runner_replica_id(), "rep1");
  EXPECT_EQ(start.user_app_id().user_id(), "u1");
  EXPECT_EQ(start.status().code(), kestrova_grpc::RUNNER_STREAM_START);
  EXPECT_EQ(start.status().description(), "Success");
  EXPECT_EQ(start.status().internal_details(), "task ids: t1");
  EXPECT_TRUE(start.runner_item_id().empty());
  EXPECT_EQ(start.runner_item_outputs_size(), 0);

  const auto out = d::output_message(id, "item-1", output_with({"a"}, kestrova_grpc::SUCCESS));
  EXPECT_EQ(out.runner_item_id(), "item-1");
  // The output request leaves the replica id empty, while the start request built from the same
  // identity fills it in.
  EXPECT_TRUE(out.runner_replica_id().empty());
  EXPECT_EQ(out.status().code(), kestrova_grpc::SUCCESS);
  EXPECT_EQ(out.status().description(), "Success");
  ASSERT_EQ(out.runner_item_outputs_size(), 1);
  EXPECT_EQ(out.runner_item_outputs(0).multi_output_response().outputs(0).id(), "a");

  const auto control = d::control_start_message(id);
  // The control connection is marked by "control-" before the identity's runner id, so "r1"
  // becomes "control-r1".
  EXPECT_EQ(control.runner_id(), "control-r1");
  EXPECT_EQ(control.runner_replica_id(), "rep1");
  EXPECT_EQ(control.status().description(), "Control connection");
  EXPECT_TRUE(control.runner_item_id().empty());
  EXPECT_EQ(control.runner_item_outputs_size(), 0);
}

TEST(Messages, FailureStatusCarriesTheErrorTwiceAndTheTraceAsLines) {
  // The error text "boom" fills both details and internal_details. The trace ends in a newline, so
  // it splits into two entries, and the second is empty.
  const auto status = d::failure_status(d::FAILED_TO_PROCESS_DESCRIPTION, "boom", "std::runtime_error: boom\n");
  EXPECT_EQ(status.code(), kestrova_grpc::RUNNER_PROCESSING_FAILED);
  EXPECT_EQ(status.description(), "Failed to process with runner");
  EXPECT_EQ(status.details(), "boom");
  EXPECT_EQ(status.internal_details(), "boom");
  ASSERT_EQ(status.stack_trace_size(), 2);
  EXPECT_EQ(status.stack_trace(0), "std::runtime_error: boom");
  EXPECT_EQ(status.stack_trace(1), "");

  // An empty item id gives a message without one. The output is attached even though it holds no
  // outputs, so the count is 1.
  const auto msg = d::failure_message(identity(), "", status, output_with({}, kestrova_grpc::FAILURE));
  EXPECT_TRUE(msg.runner_item_id().empty());
  EXPECT_TRUE(msg.runner_replica_id().empty());
  EXPECT_EQ(msg.runner_item_outputs_size(), 1);
}

TEST(Messages, SplitLines) {
  using V = std::vector<std::string>;
  // Empty pieces are kept: "" gives one empty line, not zero lines, and "a\n\nb\n" gives four
  // lines, the last empty after the trailing newline.
  EXPECT_EQ(d::split_lines(""), V{""});
  EXPECT_EQ(d::split_lines("a"), V{"a"});
  EXPECT_EQ(d::split_lines("a\nb"), (V{"a", "b"}));
  EXPECT_EQ(d::split_lines("a\n\nb\n"), (V{"a", "", "b", ""}));
}

TEST(Messages, ChunksSliceTheInputsAndKeepEveryOtherField) {
  const RunnerItem req = item_with_inputs(5);
  // The base copy has every field of the request except its inputs. Each chunk_item call then adds
  // back at most count inputs, starting at start.
  const RunnerItem base = d::base_chunk_item(req);
  EXPECT_EQ(base.post_model_outputs_request().inputs_size(), 0);
  std::vector<std::vector<std::string>> got;
  // With 5 inputs and chunks of 2 the starts are 0, 2 and 4, so the last chunk holds only in-4.
  for (int start = 0; start < 5; start += 2) {
    const RunnerItem chunk = d::chunk_item(base, req, start, 2);
    EXPECT_EQ(chunk.id(), "item-1");
    EXPECT_EQ(chunk.processing_info().runner_method_type(), kestrova_grpc::UNARY_UNARY);
    EXPECT_EQ(chunk.post_model_outputs_request().model_id(), "m1");
    std::vector<std::string> ids;
    for (const auto& in : chunk.post_model_outputs_request().inputs()) ids.push_back(in.id());
    got.push_back(ids);
  }
  using V = std::vector<std::vector<std::string>>;
  EXPECT_EQ(got, (V{{"in-0", "in-1"}, {"in-2", "in-3"}, {"in-4"}}));
  EXPECT_EQ(req.post_model_outputs_request().inputs_size(), 5);  // the received item is untouched
  // input_count counts the inputs of the post-model-outputs request. An item of another kind, here
  // an auto-annotation request, counts as 0.
  EXPECT_EQ(d::input_count(req), 5);

  RunnerItem other;
  other.mutable_auto_annotation_request();
  EXPECT_EQ(d::input_count(other), 0);
}

// Merged chunk outputs: the first chunk's output with every later chunk's outputs appended
// in order, and the status of the first chunk that did not succeed, so that a failure is
// never posted as a success.
TEST(Messages, MergingAppendsTheOutputsAndKeepsTheFirstFailure) {
  using kestrova_grpc::FAILURE;
  using kestrova_grpc::SUCCESS;
  struct Chunk {
    kestrova_grpc::StatusCode code;
    const char* description;
  };
  struct Case {
    std::vector<Chunk> chunks;
    const char* description;  // of the merged status
  };
  // Each case lists the chunk statuses in order and the description expected on the merged status;
  // the descriptions label which chunk's status was kept. In case 2, b fails after a succeeds, so
  // b replaces a. In case 3, c's later failure does not replace b. In case 4, a failed first and
  // stays.
  const Case cases[] = {
      {{{SUCCESS, "a"}, {SUCCESS, "b"}, {SUCCESS, "c"}}, "a"},
      {{{SUCCESS, "a"}, {FAILURE, "b"}, {SUCCESS, "c"}}, "b"},
      {{{SUCCESS, "a"}, {FAILURE, "b"}, {FAILURE, "c"}}, "b"},
      {{{FAILURE, "a"}, {FAILURE, "b"}, {SUCCESS, "c"}}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const std::vector<std::vector<const char*>> ids = {{"a1", "a2"}, {"b1"}, {"c1", "c2"}};
    auto chunk_output = [&](std::size_t i) {
      RunnerItemOutput out;
      auto* r = out.mutable_multi_output_response();
      r->mutable_status()->set_code(c.chunks[i].code);
      r->mutable_status()->set_description(c.chunks[i].description);
      for (const char* id : ids[i]) r->add_outputs()->set_id(id);
      return out;
    };
    // The result starts as chunk 0's output, and each later chunk is merged into it in place, one
    // at a time.
    RunnerItemOutput kept = chunk_output(0);
    for (std::size_t i = 1; i < c.chunks.size(); ++i) d::merge_output(kept, chunk_output(i));
    EXPECT_EQ(kept.multi_output_response().status().description(), c.description);
    std::vector<std::string> merged_ids;
    for (const auto& o : kept.multi_output_response().outputs()) merged_ids.push_back(o.id());
    // Whatever the statuses, the output ids are appended in chunk order: a1 and a2, then b1, then
    // c1 and c2.
    EXPECT_EQ(merged_ids, (std::vector<std::string>{"a1", "a2", "b1", "c1", "c2"}));
  }
}

TEST(Messages, FrameTimeRoundsHalvesToEven) {
  struct Case {
    std::int64_t pts, num, den, ms;
  };
  // Each case is pts, num, den and the expected milliseconds, with the result rounded half to
  // even. 1·1/30 s = 33.3 ms gives 33. 3/2000 s = 1.5 ms gives 2, 5/2000 s = 2.5 ms gives 2,
  // 7/2000 s = 3.5 ms gives 4, -3/2000 s = -1.5 ms gives -2, and ±1/2000 s = ±0.5 ms gives 0.
  const Case cases[] = {
      {1, 1, 30, 33},   {1, 1, 3000, 0},  {30, 1, 30, 1000}, {3, 1, 2000, 2}, {5, 1, 2000, 2},
      {7, 1, 2000, 4},  {-3, 1, 2000, -2}, {-1, 1, 2000, 0}, {1, 1, 2000, 0}, {0, 1, 90000, 0},
      // Large timestamps must not overflow.
      {INT64_C(9000000000000000), 1, 90000, INT64_C(100000000000000)},
  };
  for (const auto& c : cases) EXPECT_EQ(d::frame_time_ms(c.pts, c.num, c.den), c.ms) << c.pts << "/" << c.den;
  // A time that no 64-bit number holds is an error, not a wrapped value.
  EXPECT_THROW(d::frame_time_ms(INT64_MAX, 1000, 1), std::out_of_range);
  EXPECT_EQ(d::frame_time_ms(INT64_MAX, 1, 1000), INT64_MAX);
}

TEST(Messages, FrameItemAndAnnotation) {
  // The bytes are passed with an explicit length of 6 so the std::string keeps all of them. They
  // come back unchanged in the image's base64 field of the item's single input, and the item has
  // no id and no processing info.
  const RunnerItem frame = d::frame_item(std::string("\xff\xd8jpeg", 6));
  EXPECT_TRUE(frame.id().empty());
  EXPECT_FALSE(frame.has_processing_info());
  ASSERT_EQ(frame.post_model_outputs_request().inputs_size(), 1);
  EXPECT_EQ(frame.post_model_outputs_request().inputs(0).data().image().base64(), std::string("\xff\xd8jpeg", 6));

  kestrova_grpc::Data data;
  data.mutable_text()->set_raw("cat");
  // The annotation puts the given data into a single frame timed at 1000 ms, with status
  // ANNOTATION_SUCCESS and the model version id under worker.
  const auto a = d::frame_annotation("in-1", "task-9", 1000, data, "mv-3");
  EXPECT_EQ(a.input_id(), "in-1");
  EXPECT_EQ(a.task_id(), "task-9");
  EXPECT_EQ(a.status().code(), kestrova_grpc::ANNOTATION_SUCCESS);
  ASSERT_EQ(a.data().frames_size(), 1);
  EXPECT_EQ(a.data().frames(0).frame_info().time(), 1000);
  EXPECT_EQ(a.data().frames(0).data().text().raw(), "cat");
  EXPECT_EQ(a.worker().model().model_version().id(), "mv-3");

  // The start-of-auto-annotation output is a success status with a fixed description and no
  // outputs.
  const auto started = d::auto_annotation_start_output();
  EXPECT_EQ(started.multi_output_response().status().code(), kestrova_grpc::SUCCESS);
  EXPECT_EQ(started.multi_output_response().status().description(), "Auto-annotation task started.");
  EXPECT_EQ(started.multi_output_response().outputs_size(), 0);
}

TEST(Messages, RunnerRecordFromNamedFields) {
  using kestrova_protocol::RunnerField;
  // Fields are set by name with typed values; the int64 3 for max_replicas is stored as the
  // unsigned 3.
  const auto record = d::build_runner_record(
      {RunnerField{"description", std::string("gpu")}, RunnerField{"max_replicas", std::int64_t{3}},
       RunnerField{"disabled", true}, RunnerField{"id", std::string("r1")}});
  EXPECT_EQ(record.description(), "gpu");
  EXPECT_EQ(record.max_replicas(), 3u);
  EXPECT_TRUE(record.disabled());
  // field_value_text renders a stored value as text, for example 3 becomes "3". Asking
  // runner_record_field for an unknown name gives an empty optional.
  EXPECT_EQ(d::field_value_text(*d::runner_record_field(record, "max_replicas")), "3");
  EXPECT_EQ(d::field_value_text(*d::runner_record_field(record, "id")), "r1");
  EXPECT_FALSE(d::runner_record_field(record, "nope").has_value());

  // An unknown name, a string for an integer field, and a negative value for the unsigned
  // max_replicas each throw invalid_argument.
  EXPECT_THROW(d::build_runner_record({RunnerField{"nope", std::string("x")}}), std::invalid_argument);
  EXPECT_THROW(d::build_runner_record({RunnerField{"max_replicas", std::string("3")}}), std::invalid_argument);
  EXPECT_THROW(d::build_runner_record({RunnerField{"max_replicas", std::int64_t{-1}}}), std::invalid_argument);
}

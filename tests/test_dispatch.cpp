// Dispatch of a call's item, end to end: the generate mode's chunk streams merged per pass, the
// stream mode over the items of one call, and the auto-annotation hand-off.
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <map>
#include <thread>

#include "kestrova/utils/log_capture.hpp"
#include "kestrova_protocol/auto_annotation_task.hpp"
#include "running.hpp"
#include "test_runner.hpp"

using namespace kestrova::testing;
using namespace std::chrono_literals;
using kestrova::utils::LogCapture;
using kestrova::utils::LogLevel;
using kestrova_grpc::PostRunnerItemOutputsRequest;
namespace d = kestrova_protocol::detail;

namespace {

// The requests of the server's first call that came after the stream-start message, once the
// runner has closed its request side (or the call ended).
std::vector<PostRunnerItemOutputsRequest> posted_on_first_call(TestApiServer& server) {
  EXPECT_TRUE(server.wait_for_finished_work_calls(1, 10s));
  auto requests = server.work_calls().at(0).requests;
  EXPECT_FALSE(requests.empty());
  if (!requests.empty()) requests.erase(requests.begin());
  return requests;
}

RunnerItemOutput text_output(const std::string& text) {
  RunnerItemOutput out;
  auto* r = out.mutable_multi_output_response();
  r->mutable_status()->set_code(kestrova_grpc::SUCCESS);
  r->mutable_status()->set_description(text);
  r->add_outputs()->mutable_data()->mutable_text()->set_raw(text);
  return out;
}

// A chunk's stream: `count` outputs "<first input>#k", each noting the free permits of the
// input semaphore at the moment the model produced it.
Sequence<RunnerItemOutput> counted_stream(RunnerItem item, int count, kestrova_protocol::MultiAcquireSemaphore* semaphore,
                                          std::vector<std::pair<int, long>>* steps) {
  const std::string first = item.post_model_outputs_request().inputs(0).data().text().raw();
  for (int k = 0; k < count; ++k) {
    steps->emplace_back(item.post_model_outputs_request().inputs_size(), semaphore->available());
    co_yield text_output(first + "#" + std::to_string(k));
  }
}

kestrova_grpc::RunnerItem auto_annotation_item(const std::string& id, const std::string& task_id, int inputs) {
  kestrova_grpc::RunnerItem item;
  item.set_id(id);
  item.mutable_processing_info()->set_runner_method_type(kestrova_grpc::UNARY_UNARY);
  *item.mutable_auto_annotation_request() = video_annotation_request(task_id, inputs);
  return item;
}

}  // namespace

// More inputs than max_batch_inputs: every chunk's stream runs, one merged output per pass in
// chunk order, and no thread ever waits for permits that it holds itself.
TEST(Dispatch, GenerateMergesOnePassOverChunkStreamsOfDifferentLengths) {
  ScopedEnv env;
  env.set("KESTROVA_MAX_BATCH_SIZE", "2");
  TestApiServer server;
  server.push_work_script(serve_items({work_response(make_item("gen-1", kestrova_grpc::UNARY_STREAMING, 5))}));
  TestRunner runner(options_for(server));
  // Chunks [input-0, input-1], [input-2, input-3], [input-4] give 3, 1 and 2 outputs.
  const std::map<std::string, int> lengths = {{"input-0", 3}, {"input-2", 1}, {"input-4", 2}};
  std::vector<std::pair<int, long>> steps;
  std::vector<std::optional<std::string>> item_ids;
  runner.generate = [&](const RunnerItem& item) {
    item_ids.push_back(kestrova_protocol::get_item_id());
    return counted_stream(item, lengths.at(item.post_model_outputs_request().inputs(0).data().text().raw()),
                          &runner.input_semaphore(), &steps);
  };
  Running running(runner, &server);
  if (!server.wait_for_finished_work_calls(1, 10s)) {
    runner.input_semaphore().release(100);  // frees a thread that waits for its own permits
    FAIL() << "the call did not end: the polling thread waits for permits";
  }
  const auto posted = posted_on_first_call(server);
  running.finish();  // what the model recorded is read once the runner has ended

  ASSERT_EQ(posted.size(), 3u);
  const std::vector<std::vector<std::string>> expected = {
      {"input-0#0", "input-2#0", "input-4#0"}, {"input-0#1", "input-4#1"}, {"input-0#2"}};
  for (std::size_t k = 0; k < posted.size(); ++k) {
    EXPECT_EQ(posted[k].runner_item_id(), "gen-1");
    EXPECT_EQ(output_texts(posted[k]), expected[k]);
    // A merged output keeps the status of its pass's lowest-indexed chunk.
    EXPECT_EQ(posted[k].runner_item_outputs(0).multi_output_response().status().description(), expected[k][0]);
  }
  EXPECT_TRUE(server.work_calls()[0].half_closed);
  EXPECT_EQ(item_ids, (std::vector<std::optional<std::string>>(3, "gen-1")));
  // While a chunk's model steps, only that chunk holds permits.
  ASSERT_EQ(steps.size(), 6u);
  for (const auto& [inputs, free] : steps) EXPECT_EQ(free, 2 - inputs);
  EXPECT_EQ(runner.input_semaphore().available(), 2);
}

// Inputs that form one chunk: the model's outputs one by one, each unchanged, under the
// chunk's permits held for as long as the stream runs.
TEST(Dispatch, GenerateOfOneChunkPostsEachOutputUnchanged) {
  for (const int count : {2, 0}) {
    SCOPED_TRACE(count);
    ScopedEnv env;
    env.set("KESTROVA_MAX_BATCH_SIZE", "4");
    TestApiServer server;
    server.push_work_script(serve_items({work_response(make_item("gen-one", kestrova_grpc::UNARY_STREAMING, 3))}));
    TestRunner runner(options_for(server));
    std::vector<std::pair<int, long>> steps;
    runner.generate = [&](const RunnerItem& item) {
      return counted_stream(item, count, &runner.input_semaphore(), &steps);
    };
    Running running(runner, &server);
    const auto posted = posted_on_first_call(server);
    running.finish();
    ASSERT_EQ(posted.size(), static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
      EXPECT_EQ(posted[k].runner_item_id(), "gen-one");
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(posted[k].runner_item_outputs(0),
                                                                     text_output("input-0#" + std::to_string(k))));
    }
    for (const auto& step : steps) EXPECT_EQ(step.second, 1);
    EXPECT_TRUE(server.work_calls()[0].half_closed);
    EXPECT_EQ(runner.input_semaphore().available(), 4);
  }
}

// The model's stream takes the call's items one at a time until the client ends its stream;
// every output goes under the first item's id, which get_item_id gives throughout.
TEST(Dispatch, StreamModeServesTheItemsOfOneCallUnderTheFirstId) {
  TestApiServer server;
  std::vector<kestrova_grpc::MultiRunnerItemResponse> responses;
  for (const char* id : {"s-1", "s-2", "s-3"})
    responses.push_back(work_response(make_item(id, kestrova_grpc::STREAMING_STREAMING, 1)));
  responses.push_back(status_response(kestrova_grpc::RUNNER_STREAM_END));
  responses.push_back(work_response(make_item("s-after-end", kestrova_grpc::STREAMING_STREAMING, 1)));
  server.push_work_script(serve_items(responses));
  TestRunner runner(options_for(server));
  std::vector<std::string> seen;
  std::vector<std::optional<std::string>> item_ids;
  runner.stream = [&](Sequence<RunnerItem> items) -> Sequence<RunnerItemOutput> {
    return [](Sequence<RunnerItem> items, std::vector<std::string>* seen, std::vector<std::optional<std::string>>* ids,
              kestrova_protocol::MultiAcquireSemaphore* semaphore) -> Sequence<RunnerItemOutput> {
      while (auto item = items.next()) {
        seen->push_back(item->id());
        ids->push_back(kestrova_protocol::get_item_id());
        EXPECT_EQ(semaphore->available(), 1);  // this mode takes no permits
        co_yield text_output("out-" + item->id());
      }
    }(std::move(items), &seen, &item_ids, &runner.input_semaphore());
  };
  Running running(runner, &server);
  const auto posted = posted_on_first_call(server);
  running.finish();
  EXPECT_EQ(seen, (std::vector<std::string>{"s-1", "s-2", "s-3"}));
  EXPECT_EQ(item_ids, (std::vector<std::optional<std::string>>(3, "s-1")));
  ASSERT_EQ(posted.size(), 3u);
  for (std::size_t k = 0; k < posted.size(); ++k) {
    EXPECT_EQ(posted[k].runner_item_id(), "s-1");
    EXPECT_EQ(output_texts(posted[k]), (std::vector<std::string>{"out-s-" + std::to_string(k + 1)}));
  }
  EXPECT_TRUE(server.work_calls()[0].half_closed);
}

// A later response of a streaming call with two items fails the model's pull; the response is
// written to the log in its redacted text form, not to standard output.
TEST(Dispatch, ResponseOfSeveralItemsIsLoggedRedactedAndFailsTheCall) {
  TestApiServer server;
  auto second = work_response(make_item("dump-2", kestrova_grpc::STREAMING_STREAMING, 1));
  auto* extra = second.add_runner_items();
  extra->set_id("dump-3");
  extra->mutable_auto_annotation_request()->set_authorization_value("secret-token-value");
  server.push_work_script(
      serve_items({work_response(make_item("dump-1", kestrova_grpc::STREAMING_STREAMING, 1)), second}));
  TestRunner runner(options_for(server));
  LogCapture capture;
  ::testing::internal::CaptureStdout();
  std::vector<PostRunnerItemOutputsRequest> posted;
  {
    Running running(runner, &server);
    posted = posted_on_first_call(server);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].runner_item_id(), "dump-1");
  EXPECT_EQ(posted[1].runner_item_id(), "dump-1");
  EXPECT_EQ(posted[1].status().code(), kestrova_grpc::RUNNER_PROCESSING_FAILED);
  EXPECT_EQ(posted[1].status().details(), "Expected one item. Please contact support@kestrova.com");
  EXPECT_TRUE(capture.contains_substring("Unexpected response: "));
  EXPECT_TRUE(capture.contains_substring("<redacted>"));
  EXPECT_FALSE(capture.contains_substring("secret-token-value"));
}

// A malformed request is the item's failure: nothing is registered and the thread goes on; a
// known task id is only refreshed. (Tasks that start: test_auto_annotation_e2e.cpp.)
TEST(Dispatch, AutoAnnotationRequestsOnThePrimaryThread) {
  struct Case {
    const char* name;
    int inputs;
    bool known;
    const char* details;  // of the posted failure; nullptr: nothing posted
    const char* url = nullptr;
  };
  const Case cases[] = {
      {"local video path", 1, false, "Input video URL must be an http or https URL.", "/etc/passwd"},
      {"two inputs", 2, false, "Expected exactly one input for auto-annotation task."},
      {"known task", 1, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApiServer server;
    const std::string task_id = std::string("task-of-") + c.name;
    auto item = auto_annotation_item("aa-item", task_id, c.inputs);
    if (c.url)
      item.mutable_auto_annotation_request()->mutable_post_model_outputs_request()->mutable_inputs(0)->mutable_data()
          ->mutable_video()->set_url(c.url);
    server.push_work_script(serve_items({work_response(item)}));
    TestRunner runner(options_for(server));
    if (c.known) {
      auto known = auto_annotation_item("", task_id, 1).auto_annotation_request();
      d::RunnerAccess::add_task(runner, task_id,
                                std::make_unique<kestrova_protocol::AutoAnnotationTask>(known, runner, runner.base()));
    }
    LogCapture capture;
    Running running(runner, &server);
    const auto posted = posted_on_first_call(server);
    // The next iteration's stream-start message takes the task-table lock: it is free again.
    ASSERT_TRUE(server.wait_for_work_calls(2, 10s));
    EXPECT_EQ(server.work_calls()[1].requests.at(0).status().internal_details(),
              c.known ? "task ids: " + task_id : "");
    EXPECT_TRUE(capture.contains(LogLevel::info, "Handling auto-annotation task with ID: " + task_id));
    EXPECT_EQ(d::RunnerAccess::task_count(runner), c.known ? 1u : 0u);
    EXPECT_TRUE(runner.predicted().empty());
    if (c.details == nullptr) {
      EXPECT_TRUE(posted.empty());
      EXPECT_TRUE(server.work_calls()[0].half_closed);
    } else {
      ASSERT_EQ(posted.size(), 1u);
      EXPECT_EQ(posted[0].runner_item_id(), "aa-item");
      EXPECT_EQ(posted[0].status().code(), kestrova_grpc::RUNNER_PROCESSING_FAILED);
      EXPECT_EQ(posted[0].status().description(), "Failed to process with runner");
      EXPECT_EQ(posted[0].status().details(), c.details);
    }
  }
}

TEST(Dispatch, AutoAnnotationIsRefusedOnOtherPollingThreads) {
  std::atomic<bool> served{false};
  TestApiServer server;
  // Work only for a non-primary thread; the primary one long-polls in vain.
  server.set_default_work_script([&served](ServerCall& call) {
    if (!call.metadata_value("x-request-id").value_or("").ends_with("-p") && !served.exchange(true))
      return serve_items({work_response(auto_annotation_item("aa-other", "task-other", 1))})(call);
    return hold_until_cancelled()(call);
  });
  auto options = options_for(server);
  options.num_parallel_polls = 2;
  TestRunner runner(options);
  LogCapture capture;
  Running running(runner, &server);
  std::optional<RecordedCall> refused;
  ASSERT_TRUE(eventually([&] {
    for (const auto& call : server.work_calls())
      if (call.requests.size() >= 2) refused = call;
    return refused.has_value();
  }));
  const auto& failure = refused->requests[1];
  EXPECT_EQ(failure.runner_item_id(), "aa-other");
  EXPECT_EQ(failure.status().code(), kestrova_grpc::RUNNER_PROCESSING_FAILED);
  EXPECT_EQ(failure.status().details(), "Auto-annotation tasks can only be handled by the primary runner thread.");
  EXPECT_FALSE(capture.contains_substring("Handling auto-annotation task with ID: "));
  EXPECT_EQ(d::RunnerAccess::task_count(runner), 0u);
}

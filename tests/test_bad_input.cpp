// Bad input from the API, end to end: odd items, unknown method types and status codes, huge
// inputs, empty and repeated item ids. None of it may crash the runner or stop its polling
// thread: each gets a clear failure of its item or is ignored, and the next call is served.
#include <gmock/gmock.h>
#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "cancellation/cancellation.hpp"
#include "kestrova/utils/log_capture.hpp"
#include "process/util.hpp"
#include "running.hpp"
#include "test_runner.hpp"

namespace {

using namespace kestrova::testing;
using namespace std::chrono_literals;
using kestrova::utils::LogCapture;
using kestrova::utils::LogLevel;
using kestrova_grpc::MultiRunnerItemResponse;
using kestrova_grpc::PostRunnerItemOutputsRequest;
namespace d = kestrova_protocol::detail;

constexpr auto kWait = 60s;  // a bound for what a loaded machine does in a second or two

std::string unique(const std::string& prefix) { return prefix + "-" + d::random_hex_uuid().substr(0, 12); }

// What a call posted after its stream start.
std::vector<PostRunnerItemOutputsRequest> posted(const RecordedCall& call) {
  return {call.requests.begin() + (call.requests.empty() ? 0 : 1), call.requests.end()};
}

kestrova_grpc::RunnerItem item_without_request(const std::string& id, kestrova_grpc::RunnerMethodType type) {
  kestrova_grpc::RunnerItem item;
  item.set_id(id);
  item.mutable_processing_info()->set_runner_method_type(type);
  return item;
}

// Serves `responses` on the first call and a plain item on the second, and hands both calls'
// records to `check` once both have ended.
template <class Check>
void serve_and_follow(TestRunner& runner, TestApiServer& server, std::vector<MultiRunnerItemResponse> responses,
                      Check check) {
  const std::string after = unique("after");
  server.push_work_script(serve_items(std::move(responses), {{"req_id", kTestReqId}}, kWait));
  server.push_work_script(serve_items({work_response(make_item(after, kestrova_grpc::UNARY_UNARY, 1))}));
  std::vector<RecordedCall> calls;
  {
    Running running(runner, &server);
    ASSERT_TRUE(server.wait_for_finished_work_calls(2, kWait)) << "the two calls did not end";
    calls = server.work_calls();
  }
  // The polling thread went on: the next call was served normally.
  ASSERT_EQ(posted(calls[1]).size(), 1u);
  EXPECT_EQ(posted(calls[1])[0].runner_item_id(), after);
  EXPECT_EQ(posted(calls[1])[0].status().code(), kestrova_grpc::SUCCESS);
  check(calls[0]);
}

}  // namespace

// Items the model can serve although something is missing or odd: each is handed to the model
// and its output posted under the item's id (nothing, for a generate stream that is empty).
TEST(BadInput, OddItemsAreServedByTheModel) {
  auto odd_status = make_item("odd-status", kestrova_grpc::UNARY_UNARY, 1);
  odd_status.mutable_processing_info()->mutable_status()->set_code(static_cast<kestrova_grpc::StatusCode>(424242));
  struct Case {
    const char* name;
    kestrova_grpc::RunnerItem item;
    std::size_t messages;  // output messages posted
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"unary item without inputs", make_item("no-inputs", kestrova_grpc::UNARY_UNARY, 0), 1, {}},
      {"unary item without a request", item_without_request("no-request", kestrova_grpc::UNARY_UNARY), 1, {}},
      {"generate item without a request", item_without_request("no-request-gen", kestrova_grpc::UNARY_STREAMING), 0, {}},
      {"stream item without inputs", make_item("no-inputs-stream", kestrova_grpc::STREAMING_STREAMING, 0), 1, {}},
      {"item with an empty id", make_item("", kestrova_grpc::UNARY_UNARY, 2), 1, {"input-0", "input-1"}},
      {"item whose own status code is unknown", odd_status, 1, {"input-0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.set("KESTROVA_MAX_BATCH_SIZE", "4");
    TestApiServer server;
    TestRunner runner(options_for(server));
    std::atomic<int> model_calls{0};
    runner.predict = [&](const RunnerItem& item) {
      ++model_calls;
      return echo_output(item);
    };
    runner.generate = [&](const RunnerItem&) -> Sequence<RunnerItemOutput> {
      ++model_calls;
      return [](int n) -> Sequence<RunnerItemOutput> {
        for (int i = 0; i < n; ++i) co_yield RunnerItemOutput();
      }(0);
    };
    runner.stream = [&](Sequence<RunnerItem> items) -> Sequence<RunnerItemOutput> {
      ++model_calls;
      return [](Sequence<RunnerItem> items) -> Sequence<RunnerItemOutput> {
        while (auto item = items.next()) co_yield echo_output(*item);
      }(std::move(items));
    };
    std::vector<MultiRunnerItemResponse> responses = {work_response(c.item)};
    if (c.item.processing_info().runner_method_type() == kestrova_grpc::STREAMING_STREAMING)
      responses.push_back(status_response(kestrova_grpc::RUNNER_STREAM_END));
    serve_and_follow(runner, server, responses, [&](const RecordedCall& call) {
      const auto messages = posted(call);
      ASSERT_EQ(messages.size(), c.messages);
      for (const auto& m : messages) {
        EXPECT_EQ(m.runner_item_id(), c.item.id());
        EXPECT_EQ(m.status().code(), kestrova_grpc::SUCCESS);
        EXPECT_EQ(output_texts(m), c.texts);
      }
      EXPECT_TRUE(call.half_closed);
    });
    EXPECT_EQ(model_calls.load(), 2);  // this item and the follow-up
    EXPECT_EQ(runner.input_semaphore().available(), 4);
  }
}

// Method types outside the three: a failure of the item, posted under its id.
TEST(BadInput, UnknownMethodTypesArePostedAsFailures) {
  struct Case {
    const char* name;
    std::vector<MultiRunnerItemResponse> responses;
    std::string item_id;
    std::size_t outputs_before;
    std::string details_prefix;
  };
  const Case cases[] = {
      {"method type beyond the enumeration",
       {work_response(make_item("m-99", static_cast<kestrova_grpc::RunnerMethodType>(99), 1))}, "m-99", 0,
       "Unsupported runner method type:"},
      {"negative method type", {work_response(make_item("m-neg", static_cast<kestrova_grpc::RunnerMethodType>(-7), 1))},
       "m-neg", 0, "Unsupported runner method type:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApiServer server;
    TestRunner runner(options_for(server));
    serve_and_follow(runner, server, c.responses, [&](const RecordedCall& call) {
      const auto messages = posted(call);
      ASSERT_EQ(messages.size(), c.outputs_before + 1);
      const auto& failure = messages.back();
      EXPECT_EQ(failure.runner_item_id(), c.item_id);
      EXPECT_EQ(failure.status().code(), kestrova_grpc::RUNNER_PROCESSING_FAILED);
      EXPECT_EQ(failure.status().description(), "Failed to process with runner");
      EXPECT_THAT(failure.status().details(), ::testing::StartsWith(c.details_prefix));
      EXPECT_TRUE(call.half_closed);
    });
  }
}

// A response status that the runner does not know is "not SUCCESS": the runner logs it, cancels
// the call, backs off and polls again; a response with SUCCESS and no item is "no work", also
// when it comes in the middle of a stream. Nothing of such a response reaches the model, and
// what a stream posted before it stays posted, without a failure. The stream's item is aborted
// when the response comes: its output is posted only if it went out before that.
TEST(BadInput, UnknownStatusCodesAndEmptyResponsesEndTheCallWithoutAPost) {
  const auto unknown = static_cast<kestrova_grpc::StatusCode>(987654);
  auto with_item = work_response(make_item("unknown-status", kestrova_grpc::UNARY_UNARY, 1), unknown);
  auto empty_later = work_response(make_item("stream-empty-later", kestrova_grpc::STREAMING_STREAMING, 1));
  empty_later.clear_runner_items();
  const std::string other_status =
      "Runner got work that didn't have a SUCCESS or RUNNER_STREAM_END status but instead: ";
  const std::string no_work = "No work to do. Waiting then starting a new request...";
  struct Case {
    const char* name;
    std::vector<MultiRunnerItemResponse> responses;
    std::vector<std::string> served;  // items the model saw
    std::string logged;
  };
  const Case cases[] = {
      {"unknown status with an item", {with_item}, {}, other_status},
      {"unknown status without items", {status_response(unknown)}, {}, other_status},
      {"unknown status later in a stream",
       {work_response(make_item("stream-b", kestrova_grpc::STREAMING_STREAMING, 1)),
        work_response(make_item("stream-b-2", kestrova_grpc::STREAMING_STREAMING, 1), unknown)},
       {"stream-b"}, other_status},
      {"later stream response without items",
       {work_response(make_item("stream-c", kestrova_grpc::STREAMING_STREAMING, 1)), empty_later}, {"stream-c"},
       no_work},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApiServer server;
    TestRunner runner(options_for(server));
    std::vector<std::string> served;
    runner.stream = [&served](Sequence<RunnerItem> items) -> Sequence<RunnerItemOutput> {
      return [](Sequence<RunnerItem> items, std::vector<std::string>* served) -> Sequence<RunnerItemOutput> {
        while (auto item = items.next()) {
          served->push_back(item->id());
          co_yield echo_output(*item);
        }
      }(std::move(items), &served);
    };
    LogCapture capture;
    serve_and_follow(runner, server, c.responses, [&](const RecordedCall& call) {
      const auto messages = posted(call);
      EXPECT_LE(messages.size(), c.served.size());
      for (std::size_t i = 0; i < messages.size() && i < c.served.size(); ++i) {
        EXPECT_EQ(messages[i].status().code(), kestrova_grpc::SUCCESS);
        EXPECT_EQ(messages[i].runner_item_id(), c.served[i]);
      }
      EXPECT_TRUE(call.cancelled_by_client);
    });
    EXPECT_EQ(served, c.served);
    // Only the follow-up item reached predict.
    EXPECT_EQ(runner.predicted().size(), 1u);
    EXPECT_TRUE(capture.contains_substring(c.logged));
  }
}

// Huge inputs travel whole in both directions, and an item of many inputs is cut into chunks
// and merged in order.
TEST(BadInput, HugeInputsAreServedWhole) {
  const std::string big(16u << 20, 'x');
  auto huge = make_item("huge-16mib", kestrova_grpc::UNARY_UNARY, 1);
  huge.mutable_post_model_outputs_request()->mutable_inputs(0)->mutable_data()->mutable_text()->set_raw(big);
  auto huge_stream = make_item("huge-stream", kestrova_grpc::STREAMING_STREAMING, 1);
  huge_stream.mutable_post_model_outputs_request()->mutable_inputs(0)->mutable_data()->mutable_text()->set_raw(big);
  const int many = 5000;
  struct Case {
    const char* name;
    std::vector<MultiRunnerItemResponse> responses;
    std::size_t texts;
    std::size_t first_size;
  };
  const Case cases[] = {
      {"16 MiB input", {work_response(huge)}, 1, big.size()},
      {"16 MiB stream item",
       {work_response(huge_stream), status_response(kestrova_grpc::RUNNER_STREAM_END)}, 1, big.size()},
      {"5000 inputs", {work_response(make_item("many-inputs", kestrova_grpc::UNARY_UNARY, many))},
       static_cast<std::size_t>(many), std::string("input-0").size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.set("KESTROVA_MAX_BATCH_SIZE", "64");
    TestApiServer server;
    auto options = options_for(server);
    // A 16 MiB message can take seconds to arrive on a loaded machine, and its output as long
    // to leave; the short test limits would turn that into a retry.
    options.timings.grpc_stream_read_message_timeout = kestrova_protocol::Timings::Seconds(30.0);
    options.timings.request_stream_total_timeout = kestrova_protocol::Timings::Seconds(120.0);
    TestRunner runner(options);
    serve_and_follow(runner, server, c.responses, [&](const RecordedCall& call) {
      const auto messages = posted(call);
      ASSERT_EQ(messages.size(), 1u);
      const auto texts = output_texts(messages[0]);
      ASSERT_EQ(texts.size(), c.texts);
      EXPECT_EQ(texts.front().size(), c.first_size);
      if (c.texts == static_cast<std::size_t>(many)) {
        EXPECT_EQ(texts.back(), "input-" + std::to_string(many - 1));
      } else {
        EXPECT_EQ(texts.front(), big);
      }
    });
    if (c.texts == static_cast<std::size_t>(many)) {
      EXPECT_EQ(runner.predicted().size(), (many + 63) / 64 + 1u);  // the chunks and the follow-up
    }
  }
}

// The runner keeps no memory of served ids: an id that comes again is served again, also
// within one stream. Only an aborted id is remembered, and an item that comes under it later
// is dropped without reaching the model. Cancellations with an empty id leave no trace.
TEST(BadInput, EmptyAndRepeatedItemIds) {
  const std::string again = unique("again");
  const std::string aborted = unique("aborted");
  // The same id on two calls and three times in one stream.
  {
    TestApiServer server;
    server.push_work_script(serve_items({work_response(make_item(again, kestrova_grpc::UNARY_UNARY, 1))}));
    TestRunner runner(options_for(server));
    std::vector<MultiRunnerItemResponse> stream;
    for (int i = 0; i < 3; ++i) stream.push_back(work_response(make_item(again, kestrova_grpc::STREAMING_STREAMING, 1)));
    stream.push_back(status_response(kestrova_grpc::RUNNER_STREAM_END));
    server.push_work_script(serve_items(stream));
    server.push_work_script(serve_items({work_response(make_item(again, kestrova_grpc::UNARY_UNARY, 1))}));
    std::vector<RecordedCall> calls;
    {
      Running running(runner, &server);
      ASSERT_TRUE(server.wait_for_finished_work_calls(3, kWait));
      calls = server.work_calls();
    }
    EXPECT_EQ(posted(calls[0]).size(), 1u);
    EXPECT_EQ(posted(calls[1]).size(), 3u);
    EXPECT_EQ(posted(calls[2]).size(), 1u);
    for (std::size_t i = 0; i < 3; ++i)
      for (const auto& m : posted(calls[i])) EXPECT_EQ(m.runner_item_id(), again);
  }
  // Cancellations: with an empty id on the control call and on the work call, and a real one;
  // then the aborted id comes back as new work.
  {
    TestApiServer server;
    server.push_control_script([aborted](ServerCall& call) {
      call.send_initial_metadata({});
      auto odd = cancelled_item_response("");
      call.write(odd);
      odd.mutable_runner_items(0)->mutable_processing_info()->mutable_status()->set_code(
          static_cast<kestrova_grpc::StatusCode>(31337));
      odd.mutable_runner_items(0)->set_id(aborted + "-odd-code");
      call.write(odd);
      call.write(cancelled_item_response(aborted));
      return hold_until_cancelled()(call);
    });
    server.push_work_script(serve_items({cancelled_item_response("")}));
    server.push_work_script([aborted](ServerCall& call) {
      for (int i = 0; i < 2000 && !d::is_recently_aborted(aborted); ++i) call.pause(5ms);
      return serve_items({work_response(make_item(aborted, kestrova_grpc::UNARY_UNARY, 1))})(call);
    });
    TestRunner runner(options_for(server));
    LogCapture capture(LogLevel::debug);
    std::vector<RecordedCall> calls;
    {
      Running running(runner, &server);
      ASSERT_TRUE(server.wait_for_finished_work_calls(2, kWait));
      calls = server.work_calls();
    }
    // The work call's empty cancellation: cancelled and drained, nothing posted.
    EXPECT_TRUE(calls[0].cancelled_by_client);
    EXPECT_TRUE(posted(calls[0]).empty());
    // The aborted id as new work: dropped before the model.
    EXPECT_TRUE(posted(calls[1]).empty());
    EXPECT_TRUE(calls[1].cancelled_by_client);
    EXPECT_TRUE(runner.predicted().empty());
    EXPECT_TRUE(
        capture.contains(LogLevel::debug, "Item " + aborted + " found in recently aborted IDs, cancelling request stream"));
    // Only the real cancellation was recorded.
    std::size_t aborts = 0;
    for (const auto& r : capture.records()) aborts += r.message.starts_with("Abort item id '");
    EXPECT_EQ(aborts, 1u);
    EXPECT_FALSE(d::is_recently_aborted(""));
    EXPECT_FALSE(d::is_recently_aborted(aborted + "-odd-code"));
  }
}

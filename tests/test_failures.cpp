// Failures of an iteration, end to end: failures posted for the item, aborted and ended calls,
// and connection failures with their refresh, pause and error budget.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "cancellation/cancellation.hpp"
#include "kestrova/utils/log_capture.hpp"
#include "running.hpp"
#include "test_runner.hpp"

using namespace kestrova::testing;
using namespace std::chrono_literals;
using kestrova::utils::LogCapture;
using kestrova::utils::LogLevel;
using kestrova_grpc::PostRunnerItemOutputsRequest;
using Seconds = kestrova_protocol::Timings::Seconds;
namespace d = kestrova_protocol::detail;

namespace {

// Builds an output with exactly one output entry whose text is the given string; the tests use it
// both for model outputs and for the status output.
RunnerItemOutput text_output(const std::string& text) {
  RunnerItemOutput out;
  out.mutable_multi_output_response()->add_outputs()->mutable_data()->mutable_text()->set_raw(text);
  return out;
}

// Assumes the item carries at least one input; the cases below match its text against names such
// as input-2 to choose which call fails.
const std::string& first_input(const RunnerItem& item) {
  return item.post_model_outputs_request().inputs(0).data().text().raw();
}

// Outputs "<first input>#k" for k < fail_at, then the error.
template <class E>
Sequence<RunnerItemOutput> failing_stream(RunnerItem item, int fail_at, std::string text) {
  // With fail_at 0 nothing is yielded and the first pull throws. With fail_at 2 and first input
  // input-0, it yields input-0#0 and input-0#1, and the throw comes on the pull after the last
  // yield.
  for (int k = 0; k < fail_at; ++k) co_yield text_output(first_input(item) + "#" + std::to_string(k));
  throw E(text);
}

// As failing_stream, throwing an int.
Sequence<RunnerItemOutput> stream_throwing_int(RunnerItem item, int fail_at) {
  // Throwing a value that is no std::exception is what makes the posted text kUnknownTypeText and
  // adds a Caused by int line to the trace.
  for (int k = 0; k < fail_at; ++k) co_yield text_output(first_input(item) + "#" + std::to_string(k));
  throw 42;
}

// What a model's throw of an int is posted as, and the type that the trace names for it.
constexpr const char* kUnknownTypeText = "An exception of unknown type was thrown (int)";
// kUnknownType is the type the trace names for a thrown int. The matching message above is what
// gets posted.
constexpr const char* kUnknownType = "kestrova_protocol::detail::UnknownTypeError";

// A loopback port on which nothing listens.
int refusing_port() {
  // The address is zero-initialised, so the port is 0 and bind lets the kernel choose a free
  // loopback port. getsockname reads that port back, and closing the socket leaves nothing
  // listening there, so connects to it are refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The helper returns an int, and gtest's ASSERT macros can only be used in functions that return
  // void, so the bind and getsockname checks use EXPECT.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  // sin_port is in network byte order; ntohs turns it into the number used in the URL.
  return ntohs(addr.sin_port);
}

}  // namespace

// An error of the model (a value error included, and a value of a type that is no
// std::exception) is posted as the item's failure, after any outputs already posted; the
// permits all come back and the thread goes on.
TEST(Failures, ModelErrorIsPostedAsTheItemsFailure) {
  // One row per failure shape. Each row pairs a method type and input count with the hook that
  // makes the model fail, plus what the posted failure must then look like.
  struct Case {
    const char* name;
    kestrova_grpc::RunnerMethodType method;
    int inputs;
    std::function<void(TestRunner&)> arm;
    const char* type;  // of the error, as the trace names it
    // Texts of the outputs expected before the failure, in order, at request indices 1, 2 and so
    // on.
    std::vector<std::string> posted_first;
    // Decides whether the debug line Before stream iterator must appear. Case 6 and the last case
    // set it false because the stream call throws before any sequence exists.
    bool reaches_result_loop = true;  // the stream mode calls the model at dispatch
    bool throws_int = false;          // the trace then names the int as the error's cause
  };
  const std::string text = "the model broke";
  const Case cases[] = {
      {"predict fails on the second chunk", kestrova_grpc::UNARY_UNARY, 5,
       [&](TestRunner& r) {
         // With the batch size of 2 set below, five inputs form chunks starting at input-0,
         // input-2 and input-4. Only the chunk whose first input is input-2 throws; the others
         // echo.
         r.predict = [&](const RunnerItem& item) {
           if (first_input(item) == "input-2") throw std::runtime_error(text);
           return echo_output(item);
         };
       },
       "std::runtime_error", {}},
      {"predict raises a value error", kestrova_grpc::UNARY_UNARY, 1,
       [&](TestRunner& r) {
         // Throws for every call, so the failure does not depend on which chunk is processed.
         r.predict = [&](const RunnerItem&) -> RunnerItemOutput { throw std::invalid_argument(text); };
       },
       "std::invalid_argument", {}},
      {"one of several chunk streams fails", kestrova_grpc::UNARY_STREAMING, 5,
       [&](TestRunner& r) {
         r.generate = [&](const RunnerItem& item) {
           // The chunk starting at input-2 throws before any output (fail_at 0). Every other chunk
           // yields two outputs and then throws, yet posted_first stays empty for this case.
           return failing_stream<std::runtime_error>(item, first_input(item) == "input-2" ? 0 : 2, text);
         };
       },
       "std::runtime_error", {}},
      {"a chunk stream fails after an output", kestrova_grpc::UNARY_STREAMING, 2,
       [&](TestRunner& r) {
         // With two inputs and a batch size of 2 there is a single chunk. Its stream yields
         // input-0#0 and then throws out_of_range, so that one output is posted before the
         // failure.
         r.generate = [&](const RunnerItem& item) { return failing_stream<std::out_of_range>(item, 1, text); };
       },
       "std::out_of_range", {"input-0#0"}},
      {"the stream fails at its second item", kestrova_grpc::STREAMING_STREAMING, 1,
       [&](TestRunner& r) {
         // The inner lambda captures nothing and takes items and text as parameters. Parameters
         // are copied into the coroutine frame, while captures would live in a temporary lambda
         // object that is gone before the stream is pulled.
         r.stream = [&](Sequence<RunnerItem> items) {
           return [](Sequence<RunnerItem> items, std::string text) -> Sequence<RunnerItemOutput> {
             // The first item, fail-item, yields out-fail-item. Any item with another id throws,
             // which gives the out-fail-item entry in posted_first.
             while (auto item = items.next()) {
               if (item->id() != "fail-item") throw std::runtime_error(text);
               co_yield text_output("out-" + item->id());
             }
           }(std::move(items), text);
         };
       },
       "std::runtime_error", {"out-fail-item"}},
      {"the stream refuses at once", kestrova_grpc::STREAMING_STREAMING, 1,
       [&](TestRunner& r) {
         // The throw happens in the call itself, before a sequence is returned, so the result loop
         // is never reached.
         r.stream = [&](Sequence<RunnerItem>) -> Sequence<RunnerItemOutput> { throw std::runtime_error(text); };
       },
       "std::runtime_error", {}, false},
      {"predict throws an int on the second chunk", kestrova_grpc::UNARY_UNARY, 5,
       [&](TestRunner& r) {
         r.predict = [&](const RunnerItem& item) {
           if (first_input(item) == "input-2") throw 42;
           return echo_output(item);
         };
       },
       kUnknownType, {}, true, true},
      {"generate throws an int instead of a stream", kestrova_grpc::UNARY_STREAMING, 1,
       [&](TestRunner& r) { r.generate = [&](const RunnerItem&) -> Sequence<RunnerItemOutput> { throw 42; }; },
       kUnknownType, {}, true, true},
      {"generate throws an int for one of several chunks", kestrova_grpc::UNARY_STREAMING, 5,
       [&](TestRunner& r) {
         // The chunk starting at input-2 throws at the call. Other chunks get a stream that throws
         // an int after two outputs.
         r.generate = [&](const RunnerItem& item) {
           if (first_input(item) == "input-2") throw 42;
           return stream_throwing_int(item, 2);
         };
       },
       kUnknownType, {}, true, true},
      {"a chunk stream throws an int after an output", kestrova_grpc::UNARY_STREAMING, 5,
       [&](TestRunner& r) { r.generate = [&](const RunnerItem& item) { return stream_throwing_int(item, 1); }; },
       kUnknownType, {"input-0#0"}, true, true},
      {"the stream throws an int at its second item", kestrova_grpc::STREAMING_STREAMING, 1,
       [&](TestRunner& r) {
         r.stream = [&](Sequence<RunnerItem> items) {
           return [](Sequence<RunnerItem> items) -> Sequence<RunnerItemOutput> {
             while (auto item = items.next()) {
               if (item->id() != "fail-item") throw 42;
               co_yield text_output("out-" + item->id());
             }
           }(std::move(items));
         };
       },
       kUnknownType, {"out-fail-item"}, true, true},
      {"the stream throws an int at once", kestrova_grpc::STREAMING_STREAMING, 1,
       [&](TestRunner& r) { r.stream = [&](Sequence<RunnerItem>) -> Sequence<RunnerItemOutput> { throw 42; }; },
       kUnknownType, {}, false, true},
  };
  // Each case gets its own environment, server and runner, so nothing leaks from one case into the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    // The batch size of 2 is what splits the 5-input items into chunks, and it matches the 2
    // permits checked at the end.
    env.set("KESTROVA_MAX_BATCH_SIZE", "2");
    TestApiServer server;
    // fail-item is served first and is the one whose failure is checked. fail-later is only the
    // next item served.
    server.push_work_script(serve_items({work_response(make_item("fail-item", c.method, c.inputs)),
                                         work_response(make_item("fail-later", c.method, 1))}));
    TestRunner runner(options_for(server));
    c.arm(runner);
    std::vector<std::optional<std::string>> ids_for_status;
    // Records the item id visible when the status output is built, then returns an output carrying
    // the given status. This checks both that the failure carries this output and that it ran in
    // fail-item's context.
    runner.status_output = [&](const kestrova_grpc::Status& status) {
      ids_for_status.push_back(kestrova_protocol::get_item_id());
      auto out = text_output("status-output");
      *out.mutable_multi_output_response()->mutable_status() = status;
      return out;
    };
    LogCapture capture;
    Running running(runner, &server);
    ASSERT_TRUE(server.wait_for_finished_work_calls(1, 10s));
    // A second work call only opens if the polling thread survived the failure.
    ASSERT_TRUE(server.wait_for_work_calls(2, 10s));  // the thread goes on
    // A copy is taken here because the server keeps recording; later checks read this snapshot.
    const auto call = server.work_calls()[0];
    running.finish();  // what the model recorded is read once the runner has ended

    // The count is one stream-start request, then posted_first, then the failure. For example, the
    // input-0#0 cases expect 1 + 1 + 1 = 3.
    ASSERT_EQ(call.requests.size(), 2 + c.posted_first.size());
    for (std::size_t k = 0; k < c.posted_first.size(); ++k) {
      // The index starts at 1 to skip the stream-start request at index 0.
      const auto& out = call.requests[1 + k].runner_item_outputs(0).multi_output_response();
      EXPECT_EQ(out.outputs(0).data().text().raw(), c.posted_first[k]);
    }
    const auto& failure = call.requests.back();
    EXPECT_EQ(failure.runner_item_id(), "fail-item");
    EXPECT_EQ(failure.runner_id(), "runner-1");
    EXPECT_EQ(failure.nodepool_id(), "nodepool-1");
    EXPECT_EQ(failure.compute_cluster_id(), "cluster-1");
    EXPECT_EQ(failure.runner_replica_id(), "");
    const auto& status = failure.status();
    // A thrown int is posted as the fixed unknown-type text, while any std::exception is posted
    // with its own message, here the model broke.
    const std::string details = c.throws_int ? kUnknownTypeText : text;
    // The expected trace is "<type>: <details>", then Caused by int only for int throws, then a
    // trailing empty line. For example: std::runtime_error: the model broke, then "".
    std::vector<std::string> trace{std::string(c.type) + ": " + details};
    if (c.throws_int) trace.push_back("Caused by int");
    trace.push_back("");
    EXPECT_EQ(status.code(), kestrova_grpc::RUNNER_PROCESSING_FAILED);
    EXPECT_EQ(status.description(), "Failed to process with runner");
    EXPECT_EQ(status.details(), details);
    EXPECT_EQ(status.internal_details(), details);
    EXPECT_EQ(std::vector<std::string>(status.stack_trace().begin(), status.stack_trace().end()), trace);
    ASSERT_EQ(failure.runner_item_outputs_size(), 1);
    const auto& status_output = failure.runner_item_outputs(0).multi_output_response();
    EXPECT_EQ(status_output.outputs(0).data().text().raw(), "status-output");
    EXPECT_EQ(status_output.status().description(), "Failed to process with runner");
    // The status output must be built exactly once, and for fail-item only.
    EXPECT_EQ(ids_for_status, (std::vector<std::optional<std::string>>{"fail-item"}));
    EXPECT_TRUE(call.half_closed);
    // The error log must hold details and each trace line joined by newlines, e.g. the model
    // broke\nstd::runtime_error: the model broke\n.
    std::string logged = details;
    for (const auto& line : trace) logged += "\n" + line;
    EXPECT_TRUE(capture.contains(LogLevel::error, logged));
    // Both permits must be back, so no failure path kept one.
    EXPECT_EQ(runner.input_semaphore().available(), 2);
    EXPECT_EQ(capture.contains(LogLevel::debug, "Before stream iterator"), c.reaches_result_loop);
  }
}

// The closed-channel failure is a connection error: nothing is posted, the stub is refreshed
// and the next call is opened.
TEST(Failures, ClosedChannelIsRetriedWithoutAPost) {
  // Covers both sources of the same message: the model throwing it, and a real closed channel.
  for (const bool by_model : {false, true}) {
    SCOPED_TRACE(by_model ? "raised by the model" : "the call's channel was closed");
    TestApiServer server;
    // Only the model variant needs an item. With a closed channel the call fails before any item
    // arrives.
    if (by_model)
      server.push_work_script(serve_items({work_response(make_item("closed-1", kestrova_grpc::UNARY_UNARY, 1))}));
    TestRunner runner(options_for(server));
    // The expected warning names this std::invalid_argument as a ValueError and treats it as a
    // recoverable connection error, even though the model raised it.
    runner.predict = [](const RunnerItem&) -> RunnerItemOutput {
      throw std::invalid_argument("while posting: Cannot invoke RPC: Channel closed!");
    };
    if (!by_model) runner.channel()->close();
    // The stub is kept here to prove it was replaced by the refresh.
    const auto first_stub = runner.stub();
    LogCapture capture;
    Running running(runner, &server);
    // The model variant must see a second call, the one opened after the failed item. In the
    // closed-channel variant the first call the server sees already follows the refresh.
    ASSERT_TRUE(server.wait_for_work_calls(by_model ? 2 : 1, 10s));
    // The model's message keeps its while posting: prefix, while the closed channel yields the
    // bare text.
    const std::string text =
        by_model ? "while posting: Cannot invoke RPC: Channel closed!" : "Cannot invoke RPC: Channel closed!";
    EXPECT_TRUE(capture.contains(LogLevel::warning, "ValueError: " + text + ". This is a recoverable connection error."));
    EXPECT_NE(runner.stub(), first_stub);
    if (by_model) {
      // Only the stream-start request exists, so no failure was posted for closed-1.
      EXPECT_EQ(server.work_calls()[0].requests.size(), 1u);
    }
    // This check holds in both variants.
    EXPECT_FALSE(capture.contains_substring("Failed to process with runner"));
  }
}

// Errors that end the polling thread, with nothing posted; with one thread they leave start().
TEST(Failures, ThreadEndingErrorsLeaveStartAndPostNothing) {
  struct Case {
    const char* name;
    std::function<void(TestApiServer&, TestRunner&)> arm;
    const char* error;
    // The substring that must appear in the logs, or nullptr where no such line is checked.
    const char* logged;  // exception-level line, or nullptr
  };
  const Case cases[] = {
      {"non-recoverable gRPC error",
       [](TestApiServer& server, TestRunner&) {
         // Headers are sent first, so the call has heard from the API, and then it ends with a
         // status the runner does not retry.
         server.push_work_script([](ServerCall& call) {
           call.send_initial_metadata({});
           return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not yours");
         });
       },
       "PERMISSION_DENIED: not yours", "Encountered a non-recoverable gRPC error: PERMISSION_DENIED: not yours"},
      {"the model's status output fails",
       [](TestApiServer& server, TestRunner& runner) {
         server.push_work_script(serve_items({work_response(make_item("no-status", kestrova_grpc::UNARY_UNARY, 1))}));
         // The model fails, and building the status output for that failure fails too. It is this
         // second error that ends the thread and comes out of start().
         runner.predict = [](const RunnerItem&) -> RunnerItemOutput { throw std::runtime_error("model failed"); };
         runner.status_output = [](const kestrova_grpc::Status&) -> RunnerItemOutput {
           throw std::runtime_error("no status output");
         };
       },
       "no status output", nullptr},
      {"a process-exit request of the model",
       [](TestApiServer& server, TestRunner& runner) {
         server.push_work_script(serve_items({work_response(make_item("exit-request", kestrova_grpc::UNARY_UNARY, 1))}));
         // A process-exit request is passed through, not posted as the item's failure. It surfaces
         // as an error of no standard type.
         runner.predict = [](const RunnerItem&) -> RunnerItemOutput { throw kestrova_protocol::SystemExit{3}; };
       },
       "an error of no standard type", nullptr},
      {"the model's status output throws an int",
       [](TestApiServer& server, TestRunner& runner) {
         server.push_work_script(serve_items({work_response(make_item("int-status", kestrova_grpc::UNARY_UNARY, 1))}));
         runner.predict = [](const RunnerItem&) -> RunnerItemOutput { throw std::runtime_error("model failed"); };
         // A thrown int from the status output surfaces with the same unknown-type text the posted
         // failures use.
         runner.status_output = [](const kestrova_grpc::Status&) -> RunnerItemOutput { throw 42; };
       },
       kUnknownTypeText, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApiServer server;
    TestRunner runner(options_for(server));
    c.arm(server, runner);
    LogCapture capture;
    Running running(runner, &server);
    // With a single polling thread the error alone makes start() return, without finish().
    ASSERT_TRUE(running.wait_returned(10s));
    ASSERT_TRUE(server.wait_for_finished_work_calls(1, 10s));
    // The error taken from the ended run must carry exactly this text.
    EXPECT_EQ(running.finish_taking_error(), c.error);
    const auto calls = server.work_calls();
    ASSERT_EQ(calls.size(), 1u);
    // Only the stream-start request was sent; even the model-failure cases post no failure.
    EXPECT_EQ(calls[0].requests.size(), 1u);
    if (c.logged != nullptr) {
      EXPECT_TRUE(capture.contains_substring(c.logged));
    }
    // The single permit is back after the thread ended.
    EXPECT_EQ(runner.input_semaphore().available(), 1);
  }
}

// With several threads, the error of a later thread surfaces only after the earlier ones end.
TEST(Failures, ErrorOfALaterThreadWaitsForTheEarlierOnes) {
  TestApiServer server;
  server.set_default_work_script([](ServerCall& call) {
    // Calls whose x-request-id ends in -p are held until cancelled, and every other call is
    // refused with PERMISSION_DENIED. The test relies on the held call belonging to the primary
    // thread.
    if (call.metadata_value("x-request-id").value_or("").ends_with("-p")) return hold_until_cancelled()(call);
    call.send_initial_metadata({});
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not yours");
  });
  auto options = options_for(server);
  options.num_parallel_polls = 2;
  TestRunner runner(options);
  LogCapture capture;
  Running running(runner, &server);
  // First waits until the refusing thread has logged its non-recoverable error.
  ASSERT_TRUE(eventually([&] { return capture.contains_substring("Encountered a non-recoverable gRPC error"); }));
  EXPECT_FALSE(running.wait_returned(300ms));  // the primary thread still polls
  // The earlier thread only ends at finish(), and only then does the later thread's error come
  // out.
  EXPECT_EQ(running.finish_taking_error(), "PERMISSION_DENIED: not yours");
}

// A client that pauses too long between the items of its stream.
TEST(Failures, SlowClientIsPostedWithTheSlowStreamDescription) {
  TestApiServer server;
  server.push_work_script([](ServerCall& call) {
    call.send_initial_metadata({{"req_id", kTestReqId}});
    call.write(work_response(make_item("slow-1", kestrova_grpc::STREAMING_STREAMING, 1)));
    // This 600 ms pause is three times the 0.2 s limit set below, so the runner gives up between
    // slow-1 and slow-2.
    call.pause(600ms);
    call.write(work_response(make_item("slow-2", kestrova_grpc::STREAMING_STREAMING, 1)));
    call.wait_for_request_end(10s);
    return grpc::Status::OK;
  });
  auto options = options_for(server);
  // The 0.2 here is the number quoted in the posted details.
  options.timings.time_between_stream_requests = Seconds(0.2);
  TestRunner runner(options);
  LogCapture capture;
  Running running(runner, &server);
  ASSERT_TRUE(server.wait_for_finished_work_calls(1, 10s));
  const auto call = server.work_calls()[0];
  // The three requests are the stream start, the output for slow-1, and the failure.
  ASSERT_EQ(call.requests.size(), 3u);
  EXPECT_EQ(call.requests[1].runner_item_id(), "slow-1");
  const auto& failure = call.requests[2];
  // The failure is posted under the item whose stream stalled, slow-1, not under slow-2.
  EXPECT_EQ(failure.runner_item_id(), "slow-1");
  EXPECT_EQ(failure.status().code(), kestrova_grpc::RUNNER_PROCESSING_FAILED);
  EXPECT_EQ(failure.status().description(),
            "Receive queue in runner timed out waiting on a request from customer. Please send requests faster to the "
            "API.");
  const std::string text =
      "Timeout waiting for runner item after 0.2 seconds. This could indicate the user is sending a request stream "
      "too slowly between chunks.";
  EXPECT_EQ(failure.status().details(), text);
  // The call is not cancelled by the runner; the script ends it after the request side closes.
  EXPECT_FALSE(call.cancelled_by_client);
  EXPECT_TRUE(capture.contains_substring("Time between messages is too long after first message: "));
  // This failure is posted without an exception-level line.
  for (const auto& r : capture.records()) EXPECT_FALSE(r.message.starts_with(text)) << r.message;
}

// Items the dispatch refuses are failures of the item; the next call is served normally.
TEST(Failures, RefusedItemsArePostedAndTheThreadGoesOn) {
  struct Case {
    const char* name;
    kestrova_grpc::MultiRunnerItemResponse response;
    const char* item_id;
    // Only the start of the details is checked, so any text after it is free.
    std::string details_prefix;
  };
  // One response carrying two items is refused as a whole.
  auto two_items = work_response(make_item("two-a", kestrova_grpc::UNARY_UNARY, 1));
  *two_items.add_runner_items() = make_item("two-b", kestrova_grpc::UNARY_UNARY, 1);
  const Case cases[] = {
      {"unknown method type", work_response(make_item("m-unknown", kestrova_grpc::UNKNOWN, 1)), "m-unknown",
       "Unsupported runner method type: UNKNOWN"},
      {"streaming-unary method type", work_response(make_item("m-su", kestrova_grpc::STREAMING_UNARY, 1)), "m-su",
       "Unsupported runner method type: STREAMING_UNARY"},
      {"two items in one response", two_items, "",
       "More than one item is not supported currently. Please contact support@kestrova.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApiServer server;
    server.push_work_script(serve_items({c.response}));
    // A second script serves a normal item to show the thread goes on after a refusal.
    server.push_work_script(serve_items({work_response(make_item("after-refusal", kestrova_grpc::UNARY_UNARY, 1))}));
    TestRunner runner(options_for(server));
    LogCapture capture;
    Running running(runner, &server);
    ASSERT_TRUE(server.wait_for_finished_work_calls(2, 10s));
    const auto calls = server.work_calls();
    // The first call holds just the stream start and the failure.
    ASSERT_EQ(calls[0].requests.size(), 2u);
    const auto& failure = calls[0].requests[1];
    EXPECT_EQ(failure.runner_item_id(), c.item_id);
    EXPECT_EQ(failure.status().description(), "Failed to process with runner");
    EXPECT_THAT(failure.status().details(), ::testing::StartsWith(c.details_prefix));
    EXPECT_TRUE(capture.contains_substring(c.details_prefix));
    ASSERT_EQ(calls[1].requests.size(), 2u);
    EXPECT_EQ(calls[1].requests[1].runner_item_id(), "after-refusal");
    // The normal item is posted as a success on the next call.
    EXPECT_EQ(calls[1].requests[1].status().code(), kestrova_grpc::SUCCESS);
    // Only after-refusal ever reached the model.
    EXPECT_TRUE(runner.predicted().size() == 1u && runner.predicted()[0].item.id() == "after-refusal");
  }
}

// A cancellation announced on the control connection while the model works: nothing more is
// posted for the item, the call is cancelled, the model's stream is drained (its permits come
// back), and the other polling thread is served throughout.
TEST(Failures, ItemAbortedWhileTheModelRunsPostsNothing) {
  ScopedEnv env;
  // Unsetting the variable makes the runner use its default batch size.
  env.unset("KESTROVA_MAX_BATCH_SIZE");
  const std::string aborted = "aborted-while-running";
  std::atomic<bool> entered{false}, drained{false};
  TestApiServer server;
  // The cancellation comes once the other polling thread has been served meanwhile.
  auto other_served = [&server] {
    for (const auto& call : server.work_calls())
      for (const auto& r : call.requests)
        if (r.runner_item_id() == "served-meanwhile") return true;
    return false;
  };
  // Polls every 5 ms until the model has started and the other thread was served, or the server
  // shuts down. Then it announces the abort and holds the control call open.
  server.set_default_control_script([&entered, aborted, other_served](ServerCall& call) {
    while (!(entered.load() && other_served()) && !call.shutting_down()) call.pause(5ms);
    call.send_initial_metadata({});
    call.write(cancelled_item_response(aborted));
    return hold_until_cancelled()(call);
  });
  server.push_work_script(serve_items({work_response(make_item(aborted, kestrova_grpc::UNARY_STREAMING, 1))}));
  // Queued second, so a second call gets served-meanwhile while the aborted item is still running.
  server.push_work_script(serve_items({work_response(make_item("served-meanwhile", kestrova_grpc::UNARY_UNARY, 1))}));
  auto options = options_for(server);
  options.num_parallel_polls = 2;
  TestRunner runner(options);
  runner.generate = [&](const RunnerItem& item) {
    // The lambda captures nothing and gets the item by value and the flags by pointer. The
    // coroutine runs after generate returns, so references into generate's frame would not
    // survive.
    return [](RunnerItem item, std::atomic<bool>* entered, std::atomic<bool>* drained) -> Sequence<RunnerItemOutput> {
      *entered = true;
      // The stream waits until the abort is recorded before yielding. That makes late-1 and late-2
      // outputs that must be drained, not posted.
      eventually([&] { return d::is_recently_aborted(item.id()); });
      co_yield text_output("late-1");
      co_yield text_output("late-2");
      *drained = true;
    }(item, &entered, &drained);
  };
  LogCapture capture;
  Running running(runner, &server);
  ASSERT_TRUE(capture.wait_for(LogLevel::debug, "Draining remaining request items after abort detection", 10000ms));
  // drained is set only after late-2 is pulled, so the stream was consumed to its end.
  EXPECT_TRUE(drained.load());
  // Pushed after the drain to show this thread serves a fresh call afterwards.
  server.push_work_script(serve_items({work_response(make_item("served-after", kestrova_grpc::UNARY_UNARY, 1))}));

  std::vector<std::string> posted_ids;
  ASSERT_TRUE(eventually([&] {
    posted_ids.clear();
    for (const auto& call : server.work_calls())
      for (const auto& r : call.requests)
        if (!r.runner_item_id().empty()) posted_ids.push_back(r.runner_item_id());
    return std::find(posted_ids.begin(), posted_ids.end(), "served-after") != posted_ids.end();
  }));
  // The aborted item never appears among the posted ids.
  EXPECT_THAT(posted_ids, ::testing::UnorderedElementsAre("served-meanwhile", "served-after"));
  // The aborted item came from the first queued script, so the first recorded call is the one
  // cancelled.
  EXPECT_TRUE(eventually([&] { return server.work_calls()[0].cancelled_by_client; }));
  EXPECT_EQ(server.work_calls()[0].requests.size(), 1u);
  EXPECT_TRUE(capture.contains(LogLevel::info, "Abort item id '" + aborted + "'"));
  EXPECT_TRUE(
      capture.contains(LogLevel::debug, "Item " + aborted + " found in recently aborted IDs, cancelling result stream"));
  EXPECT_TRUE(capture.contains(LogLevel::debug, "Draining remaining output items from stream after abort detection"));
  // Both permits are back after the drained stream.
  EXPECT_EQ(runner.input_semaphore().available(), 2);
}

// A model that fails because its item was aborted (as an abort callback typically makes it)
// posts nothing: an aborted item gets no failure either.
TEST(Failures, AModelThatFailsAfterItsAbortPostsNothing) {
  const std::string aborted = "aborted-then-failed";
  std::atomic<bool> entered{false};
  TestApiServer server;
  // Waits until predict has started, so the abort arrives while the model works.
  server.set_default_control_script([&entered, aborted](ServerCall& call) {
    while (!entered.load() && !call.shutting_down()) call.pause(5ms);
    call.send_initial_metadata({});
    call.write(cancelled_item_response(aborted));
    return hold_until_cancelled()(call);
  });
  server.push_work_script(serve_items({work_response(make_item(aborted, kestrova_grpc::UNARY_UNARY, 1))}));
  TestRunner runner(options_for(server));
  runner.predict = [&](const RunnerItem& item) -> RunnerItemOutput {
    entered = true;
    // Blocks until the abort is recorded and only then throws, so the failure is known to belong
    // to an aborted item.
    eventually([&] { return d::is_recently_aborted(item.id()); });
    throw std::runtime_error("aborted by the backend");
  };
  LogCapture capture;
  Running running(runner, &server);
  // This debug line marks the branch that drops the failure of an aborted item.
  ASSERT_TRUE(capture.wait_for(LogLevel::debug, "Item " + aborted + " was aborted: its failure is not posted", 10000ms));
  ASSERT_TRUE(server.wait_for_finished_work_calls(1, 10s));
  EXPECT_EQ(server.work_calls()[0].requests.size(), 1u);  // the stream-start message only
}

// The server ends the call while the model works: the result is dropped, the item is treated
// as aborted, and both drains run.
TEST(Failures, CallEndedWhileTheModelRunsPostsNothing) {
  ScopedEnv env;
  env.unset("KESTROVA_MAX_BATCH_SIZE");
  const std::string ended = "ended-while-running";
  TestApiServer server;
  // Writes the item and ends the call at once with OK, while the model is still working on it.
  server.push_work_script([ended](ServerCall& call) {
    call.send_initial_metadata({{"req_id", kTestReqId}});
    call.write(work_response(make_item(ended, kestrova_grpc::UNARY_UNARY, 1)));
    return grpc::Status::OK;
  });
  TestRunner runner(options_for(server));
  // predict returns only once the server has recorded the call as finished, plus 300 ms, so its
  // result arrives on an ended call.
  runner.predict = [&](const RunnerItem& item) {
    server.wait_for_finished_work_calls(1, 10s);
    std::this_thread::sleep_for(300ms);  // the end reaches the runner's side of the call
    return echo_output(item);
  };
  LogCapture capture;
  Running running(runner, &server);
  ASSERT_TRUE(capture.wait_for(LogLevel::debug, "Draining remaining request items after abort", 10000ms));
  EXPECT_EQ(server.work_calls()[0].requests.size(), 1u);
  // An ended call marks its item as recently aborted, just like an announced abort.
  EXPECT_TRUE(d::is_recently_aborted(ended));
  EXPECT_TRUE(capture.contains(LogLevel::debug, "Draining remaining output items from stream after abort"));
  // The output drain runs, but without the detection wording used for an abort announced on the
  // control connection.
  EXPECT_FALSE(capture.contains(LogLevel::debug, "Draining remaining output items from stream after abort detection"));
  // The single permit is back.
  EXPECT_EQ(runner.input_semaphore().available(), 1);
}

// A refusing server: each failure is counted, the connection refreshed and the thread
// pauses. A refresh resets nothing (only a call that hears from the API does), and a count far
// past 120 does not end the process while the last successful connection is recent.
TEST(Failures, UnavailableServerIsRetriedAfterARefresh) {
  auto options = offline_options();
  options.base_url = "127.0.0.1:" + std::to_string(refusing_port());
  TestRunner runner(options);
  // The raw pointer is taken before the helper's ownership moves to the runner; it is used to
  // count the refresh calls.
  auto helper = std::make_unique<ScriptedAuthHelper>(options.base_url);
  auto* auth = helper.get();
  runner.replace_auth_helper(std::move(helper));
  // The counter starts far past 120. This checks that the count alone does not end the process
  // while the last successful connection is recent.
  d::RunnerAccess::conn_error_count(runner) = 500;
  LogCapture capture;
  Running running(runner);
  // Waits for three recoverable-error logs, i.e. at least three refresh cycles.
  ASSERT_TRUE(eventually([&] {
    return capture.count(LogLevel::info, "Encountered a recoverable gRPC error: UNAVAILABLE. Reconnecting...") >= 3;
  }));
  running.finish();
  EXPECT_GE(capture.count(LogLevel::info, "Successfully created new gRPC channel."), 3u);
  EXPECT_GE(auth->calls.load(), 3);
  // The API never answered, so the refreshes reset nothing: every error was counted. The
  // process goes on: the last successful connection (construction) is inside the window.
  EXPECT_GE(d::RunnerAccess::conn_error_count(runner).load(), 503);
  EXPECT_FALSE(capture.contains_substring("Exceeded max consecutive errors"));
}

// A server that sends nothing: the read runs out of time, the call is cancelled, the stub
// refreshed, and a new call follows; nothing is posted and nothing counted.
TEST(Failures, SilentServerTimesOutAndIsRetried) {
  TestApiServer server;
  auto options = options_for(server);
  // With a 0.3 s read timeout, a call that never writes times out quickly.
  options.timings.grpc_stream_read_message_timeout = Seconds(0.3);
  TestRunner runner(options);
  LogCapture capture;
  Running running(runner, &server);
  // A second call shows the runner retried after the timeout.
  ASSERT_TRUE(server.wait_for_work_calls(2, 10s));
  // The timed-out call is cancelled from the runner's side.
  ASSERT_TRUE(eventually([&] { return server.work_calls()[0].cancelled_by_client; }));
  // Only the stream start was sent on the silent call.
  EXPECT_EQ(server.work_calls()[0].requests.size(), 1u);
  EXPECT_TRUE(capture.contains(LogLevel::warning, "Timed out getting message. Server may be slow or unresponsive."));
  EXPECT_TRUE(capture.contains(LogLevel::error, "Receive stream timed out waiting for next message. Forcing retry."));
  EXPECT_TRUE(capture.contains(LogLevel::info, "Existing gRPC channel closed before creating new stub."));
  // The timeout is not handled as a recoverable gRPC error.
  EXPECT_FALSE(capture.contains_substring("Encountered a recoverable gRPC error"));
}

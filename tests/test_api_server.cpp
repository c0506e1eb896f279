// The scriptable test API server, driven through a real loopback client, and its program, also
// with a runner against it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "eventually.hpp"
#include "helper_program.hpp"
#include "kestrova/utils/log_capture.hpp"
#include "kestrova_grpc/service.grpc.pb.h"
#include "running.hpp"
#include "test_api_server.hpp"
#include "test_runner.hpp"

// Declared so that posix_spawn can pass the test's environment to the program.
extern char** environ;

namespace {

namespace kt = kestrova::testing;
using namespace std::chrono_literals;
using kestrova_grpc::MultiRunnerItemResponse;
using kestrova_grpc::PostRunnerItemOutputsRequest;
using kestrova::utils::LogCapture;
using kestrova::utils::LogLevel;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Every wait that is expected to finish is bounded by this value, so a broken case fails instead
// of hanging the suite.
constexpr auto kWait = 20s;  // upper bound of waits that must end

// The first request a runner sends on a work or control call: its runner id with the
// RUNNER_STREAM_START status.
PostRunnerItemOutputsRequest start_request(const std::string& runner_id) {
  PostRunnerItemOutputsRequest r;
  r.set_runner_id(runner_id);
  r.mutable_status()->set_code(kestrova_grpc::RUNNER_STREAM_START);
  return r;
}

// A runner's answer to item `item_id`: a SUCCESS status and one output whose own status is also
// SUCCESS.
PostRunnerItemOutputsRequest output_request(const std::string& item_id) {
  PostRunnerItemOutputsRequest r;
  r.set_runner_item_id(item_id);
  r.mutable_status()->set_code(kestrova_grpc::SUCCESS);
  r.add_runner_item_outputs()->mutable_multi_output_response()->mutable_status()->set_code(kestrova_grpc::SUCCESS);
  return r;
}

// Compares field by field rather than through serialized bytes.
bool same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// Copies gRPC's string views into owned strings. It is called only after a read or a finish, once
// the server's initial metadata has arrived.
kt::Metadata server_initial_metadata(const grpc::ClientContext& ctx) {
  kt::Metadata out;
  for (const auto& [k, v] : ctx.GetServerInitialMetadata())
    out.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

// The client's side of one ProcessRunnerItems call, opened with its first request sent.
struct ClientCall {
  grpc::ClientContext ctx;
  // Declared after ctx, so it is destroyed first, while the context it uses still exists.
  std::unique_ptr<grpc::ClientReaderWriter<PostRunnerItemOutputsRequest, MultiRunnerItemResponse>> stream;
  std::optional<grpc::Status> status;

  // A deadline 60 s ahead is the default, and nullopt sends none. With send_first false the call
  // opens without any request.
  ClientCall(kestrova_grpc::KestrovaApi::Stub& stub, const std::string& runner_id, const kt::Metadata& metadata = {},
             std::optional<std::chrono::system_clock::time_point> deadline = std::chrono::system_clock::now() + 60s,
             bool send_first = true) {
    // Repeated keys are all added, so one key can carry several values.
    for (const auto& [k, v] : metadata) ctx.AddMetadata(k, v);
    if (deadline) ctx.set_deadline(*deadline);
    stream = stub.ProcessRunnerItems(&ctx);
    if (send_first) stream->Write(start_request(runner_id));
  }
  // A test that stops early (for example, on a failed ASSERT) still cancels its call, so Finish
  // returns and no call stays open on the server.
  ~ClientCall() {
    if (!status) {
      ctx.TryCancel();
      stream->Finish();
    }
  }
  // gRPC allows Finish only once per stream, so its status is cached and later calls give it back.
  grpc::Status finish() {
    if (!status) status = stream->Finish();
    return *status;
  }
  std::optional<MultiRunnerItemResponse> read() {
    MultiRunnerItemResponse r;
    // Read fails both at a normal end of the stream and when the call fails; finish() tells the
    // two apart.
    if (!stream->Read(&r)) return std::nullopt;
    return r;
  }
};

class ApiServerTest : public ::testing::Test {
 protected:
  kt::TestApiServer server;
  // Members are set up in declaration order, so the server is running before the channel takes its
  // address.
  std::shared_ptr<grpc::Channel> channel = grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials());
  std::unique_ptr<kestrova_grpc::KestrovaApi::Stub> stub = kestrova_grpc::KestrovaApi::NewStub(channel);
};

TEST_F(ApiServerTest, RecordsMetadataAndDeadline) {
  struct Seen {
    std::optional<std::string> request_id, extra;
    std::optional<std::chrono::system_clock::time_point> deadline;
    bool control = true;
  };
  std::promise<Seen> seen;
  // The script records what the server saw and then holds the call until it is cancelled, so the
  // call is still open while the records are checked.
  server.push_work_script([&](kt::ServerCall& call) {
    seen.set_value(
        {call.metadata_value("x-request-id"), call.metadata_value("x-extra"), call.deadline(), call.is_control()});
    return kt::hold_until_cancelled()(call);
  });
  // An odd number of seconds, so that the rounding in the transport's timeout encoding becomes
  // visible.
  const auto deadline = std::chrono::system_clock::now() + 1845s;
  ClientCall work(*stub, "runner-1",
                  {{"x-request-id", "runner-abc"}, {"authorization", "Key pat"}, {"x-extra", "1"}, {"x-extra", "2"}},
                  deadline);
  // A control call with no deadline, to show that the server records none.
  ClientCall control(*stub, "control-runner-1", {{"x-request-id", "runner-control-abc"}}, std::nullopt);

  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  const Seen s = f.get();
  EXPECT_EQ(s.request_id, "runner-abc");
  // With two x-extra values, metadata_value gives the first.
  EXPECT_EQ(s.extra, "1");
  EXPECT_FALSE(s.control);
  // The transport carries the timeout in a coarse encoding that rounds it up (1845 s: 1850 s).
  const auto near = [&](std::chrono::system_clock::time_point t) { return t > deadline - 1s && t < deadline + 11s; };
  ASSERT_TRUE(s.deadline);
  EXPECT_TRUE(near(*s.deadline));

  // Both calls exist once the control call is recorded, so the work record can be read after this
  // wait.
  ASSERT_TRUE(server.wait_for_control_calls(1, kWait));
  // at() fails the test with an exception if no record exists, instead of reading past the end.
  const auto w = server.work_calls().at(0);
  // The client library sends its metadata ordered by key.
  EXPECT_EQ(
      w.metadata,
      (kt::Metadata{{"authorization", "Key pat"}, {"x-extra", "1"}, {"x-extra", "2"}, {"x-request-id", "runner-abc"}}));
  ASSERT_TRUE(w.deadline);
  EXPECT_TRUE(near(*w.deadline));
  // Only the start request is recorded, since the client has sent nothing else.
  ASSERT_EQ(w.requests.size(), 1u);
  EXPECT_TRUE(same(w.requests[0], start_request("runner-1")));

  const auto c = server.control_calls().at(0);
  EXPECT_TRUE(c.control);
  EXPECT_FALSE(c.deadline);
  EXPECT_EQ(c.metadata, (kt::Metadata{{"x-request-id", "runner-control-abc"}}));
  EXPECT_EQ(server.work_call_count(), 1u);
  EXPECT_EQ(server.control_call_count(), 1u);
}

TEST_F(ApiServerTest, ServesScriptedResponsesWithOrWithoutInitialMetadata) {
  // Each case must produce the same two responses: a work item, then a stream-end status.
  const std::vector<MultiRunnerItemResponse> responses{
      kt::work_response(kt::make_item("item-1", kestrova_grpc::UNARY_UNARY, 2)),
      kt::status_response(kestrova_grpc::RUNNER_STREAM_END)};
  // The cases differ only in initial metadata: given explicitly, the default req_id alone, or none
  // when the script only writes.
  const kt::Metadata initial{{"req_id", "req-7"}, {"tracing-span-info", "span-1"}};
  const struct {
    const char* name;
    kt::Script script;
    kt::Metadata expected;
  } cases[] = {
      {"serve_items", kt::serve_items(responses, initial), initial},
      {"default req_id", kt::serve_items(responses), {{"req_id", kt::kTestReqId}}},
      {"writes only",
       [&](kt::ServerCall& call) {
         for (const auto& r : responses) call.write(r);
         call.wait_for_request_end(kWait);
         return grpc::Status::OK;
       },
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server.push_work_script(tc.script);
    ClientCall call(*stub, "runner-1");
    for (const auto& expected : responses) {
      const auto got = call.read();
      ASSERT_TRUE(got);
      EXPECT_TRUE(same(*got, expected)) << got->ShortDebugString();
    }
    // The initial metadata is checked after the reads, because it is available only once the first
    // response has arrived.
    EXPECT_EQ(server_initial_metadata(call.ctx), tc.expected);
    // After answering and half-closing, the client expects the stream to end and the call to
    // finish OK.
    ASSERT_TRUE(call.stream->Write(output_request("item-1")));
    ASSERT_TRUE(call.stream->WritesDone());
    EXPECT_FALSE(call.read());
    EXPECT_TRUE(call.finish().ok());
  }
  // The server may record a call's end after the client already has its status, so the checks wait
  // for every record to finish.
  ASSERT_TRUE(server.wait_for_finished_work_calls(std::size(cases), kWait));
  for (const auto& r : server.work_calls()) {
    // Two requests: the start request and the answer to item-1.
    ASSERT_EQ(r.requests.size(), 2u);
    EXPECT_EQ(r.requests[1].runner_item_id(), "item-1");
    EXPECT_TRUE(r.half_closed);
    EXPECT_FALSE(r.cancelled_by_client);
    ASSERT_TRUE(r.final_status);
    EXPECT_TRUE(r.final_status->ok());
  }
}

TEST_F(ApiServerTest, EndsCallWithChosenStatusWhileClientStillStreams) {
  const struct {
    const char* name;
    kt::Script script;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"returned",
       [](kt::ServerCall& call) {
         call.next_request(kWait);
         return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "enough");
       },
       grpc::StatusCode::FAILED_PRECONDITION, "enough"},
      {"thrown",
       [](kt::ServerCall& call) -> grpc::Status {
         call.next_request(kWait);
         // The second send throws, and the server ends the call with INTERNAL and "script failed:
         // " before the exception's message.
         call.send_initial_metadata({});
         call.send_initial_metadata({});
         return grpc::Status::OK;
       },
       grpc::StatusCode::INTERNAL, "script failed: initial metadata can be sent only once, before the first write"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server.push_work_script(tc.script);
    ClientCall call(*stub, "runner-1");
    ASSERT_TRUE(call.stream->Write(output_request("item-1")));
    // Finish is called without WritesDone: the server's status ends the call although the client's
    // request side is still open.
    const auto status = call.finish();  // the request side is still open
    EXPECT_EQ(status.error_code(), tc.code);
    EXPECT_EQ(status.error_message(), tc.message);
  }
  ASSERT_TRUE(server.wait_for_finished_work_calls(std::size(cases), kWait));
  const auto records = server.work_calls();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(records[i].requests.size(), 2u);
    // Not half-closed, since the client never called WritesDone; and not cancelled, since the
    // server ended the call.
    EXPECT_FALSE(records[i].half_closed);
    EXPECT_FALSE(records[i].cancelled_by_client);
    EXPECT_EQ(records[i].final_status->error_code(), cases[i].code);
  }
}

// gRPC reports a client's cancel to the read and to OnCancel in either order; repeated
// calls make sure a cancel is never taken for a half-close.
TEST_F(ApiServerTest, TellsHalfCloseFromCancel) {
  struct Seen {
    std::vector<std::string> taken;
    bool half_closed = false, cancelled = false, wrote = false;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  // The default serves every call. It reads requests until none remain, then records whether the
  // end was a half-close or a cancel, and whether a write still succeeds.
  server.set_default_work_script([&](kt::ServerCall& call) {
    Seen s;
    while (auto r = call.next_request(kWait)) s.taken.push_back(r->runner_item_id());
    s.half_closed = call.wait_for_half_close(kWait);
    s.cancelled = call.cancelled();
    s.wrote = call.write(kt::status_response(kestrova_grpc::RUNNER_STREAM_END));
    std::lock_guard lock(mu);
    seen.push_back(s);
    return grpc::Status::OK;
  });
  constexpr int kRounds = 10;
  // Ten rounds of half-close are followed by ten rounds of cancel, and each mode is checked
  // against its own rounds.
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "half-close");
    seen.clear();
    // Records from earlier rounds are skipped by starting the checks from this count.
    const auto before = server.work_call_count();
    for (int i = 0; i < kRounds; ++i) {
      ClientCall call(*stub, "runner-1");
      ASSERT_TRUE(call.stream->Write(output_request("a")));
      ASSERT_TRUE(call.stream->Write(output_request("b")));
      if (cancel) {
        // The cancel waits until the server has the call, so a running script sees it and not a
        // call that was never accepted.
        ASSERT_TRUE(server.wait_for_work_calls(before + i + 1, kWait));
        call.ctx.TryCancel();
      } else {
        call.stream->WritesDone();
        // Reads the RUNNER_STREAM_END that the script writes after the half-close.
        EXPECT_TRUE(call.read());
      }
      EXPECT_EQ(call.finish().ok(), !cancel);
    }
    ASSERT_TRUE(server.wait_for_finished_work_calls(before + kRounds, kWait));
    std::lock_guard lock(mu);
    for (const auto& s : seen) {
      EXPECT_EQ(s.half_closed, !cancel);
      EXPECT_EQ(s.cancelled, cancel);
      // A write on a cancelled call fails.
      EXPECT_EQ(s.wrote, !cancel);
      if (!cancel) {
        // The requests taken are checked only for half-close, since a cancel may reach the script
        // before it reads "a" and "b".
        EXPECT_EQ(s.taken, (std::vector<std::string>{"a", "b"}));
      }
    }
    const auto records = server.work_calls();
    // The cast is needed because iterator arithmetic takes a signed difference.
    for (auto r = records.begin() + static_cast<std::ptrdiff_t>(before); r != records.end(); ++r) {
      EXPECT_EQ(r->half_closed, !cancel);
      EXPECT_EQ(r->cancelled_by_client, cancel);
      EXPECT_TRUE(r->done);
    }
  }
}

TEST_F(ApiServerTest, RoutesWorkAndControlCallsThroughTheirQueuesAndDefaults) {
  // Makes a script that ends its call at once with ABORTED and the given text.
  auto ends_with = [](const std::string& text) {
    return [text](kt::ServerCall&) { return grpc::Status(grpc::StatusCode::ABORTED, text); };
  };
  server.push_work_script(ends_with("work 1"));
  server.push_work_script(ends_with("work 2"));
  server.set_default_work_script(ends_with("work default"));
  server.push_control_script(ends_with("control 1"));
  const struct {
    const char* runner_id;
    const char* expected;
  } calls[] = {{"runner-1", "work 1"},
               {"control-runner-1", "control 1"},
               {"runner-1", "work 2"},
               {"runner-1", "work default"},
               {"runner-1", "work default"}};
  for (const auto& c : calls) {
    ClientCall call(*stub, c.runner_id);
    EXPECT_EQ(call.finish().error_message(), c.expected) << c.runner_id;
  }
  // The control default still holds its calls.
  ClientCall held(*stub, "control-runner-1");
  ASSERT_TRUE(server.wait_for_control_calls(2, kWait));
  EXPECT_FALSE(server.control_calls().at(1).done);
  held.ctx.TryCancel();
  EXPECT_EQ(held.finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(server.work_call_count(), 4u);
  EXPECT_EQ(server.control_call_count(), 2u);

  // A call that ends before its first request is still recorded, routed by its request id.
  {
    // No first request is sent, so the server routes the call by its x-request-id. A call that
    // half-closes with no request ends with INVALID_ARGUMENT but is still recorded.
    ClientCall silent(*stub, "", {{"x-request-id", "runner-control-1"}}, std::nullopt, /*send_first=*/false);
    silent.stream->WritesDone();
    EXPECT_EQ(silent.finish().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
  EXPECT_EQ(server.control_call_count(), 3u);
  EXPECT_TRUE(server.control_calls().at(2).requests.empty());
}

TEST_F(ApiServerTest, RecordsPostAnnotationsAndAnswersWithTheStatusSet) {
  kestrova_grpc::PostAnnotationsRequest request;
  request.mutable_user_app_id()->set_user_id("user");
  request.add_annotations()->set_input_id("input-1");
  request.add_annotations()->set_input_id("input-2");
  // Each post gets a fresh context with the task's authorization and a bounded deadline.
  auto post = [&](kestrova_grpc::MultiAnnotationResponse& response) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Key task-pat");
    ctx.set_deadline(std::chrono::system_clock::now() + kWait);
    return stub->PostAnnotations(&ctx, request, &response);
  };
  std::atomic<int> observed{0};
  // Runs for each recorded upload; only requests with two annotations are counted.
  server.set_annotations_observer([&](const kestrova_grpc::PostAnnotationsRequest& seen) {
    if (seen.annotations_size() == 2) ++observed;
  });

  kestrova_grpc::MultiAnnotationResponse echoed;
  // With no status set, the server answers OK and echoes the annotations with a SUCCESS status.
  ASSERT_TRUE(post(echoed).ok());
  EXPECT_EQ(echoed.status().code(), kestrova_grpc::SUCCESS);
  ASSERT_EQ(echoed.annotations_size(), 2);
  EXPECT_EQ(echoed.annotations(1).input_id(), "input-2");

  // From now on, posts fail with this status but are still recorded.
  server.set_post_annotations_status(grpc::Status(grpc::StatusCode::UNAVAILABLE, "upload down"));
  kestrova_grpc::MultiAnnotationResponse failed;
  const auto status = post(failed);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "upload down");

  ASSERT_TRUE(server.wait_for_annotation_requests(2, kWait));
  const auto requests = server.annotation_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(same(requests[0], request));
  EXPECT_TRUE(same(requests[1], request));
  // Each recorded upload is expected to carry exactly the one authorization pair.
  EXPECT_EQ(server.annotation_metadata(), (std::vector<kt::Metadata>(2, {{"authorization", "Key task-pat"}})));
  EXPECT_EQ(observed.load(), 2);  // each recorded upload, failed or not
}

TEST(ApiServerShutdown, EndsOpenCallsAndBlockedScriptsPromptly) {
  auto server = std::make_unique<kt::TestApiServer>();
  std::atomic<int> writes{0};
  std::atomic<bool> write_failed{false};
  server->push_work_script([](kt::ServerCall& call) {
    // Each queued script blocks in a different way, and shutdown must end every one of them.
    call.pause(1h);
    return grpc::Status::OK;
  });
  server->push_work_script([](kt::ServerCall& call) {
    call.next_request(1h);
    return grpc::Status::OK;
  });
  server->push_work_script([&](kt::ServerCall& call) {
    // The client reads nothing, so flow control soon blocks a write.
    auto big = kt::work_response(kt::make_item("big", kestrova_grpc::UNARY_UNARY, 1));
    // A 1 MiB item written up to 1000 times to a client that never reads fills the flow-control
    // window, so a write blocks until shutdown makes it fail.
    big.mutable_runner_items(0)->set_description(std::string(1 << 20, 'x'));
    for (int i = 0; i < 1000; ++i) {
      if (!call.write(big)) {
        write_failed = true;
        break;
      }
      ++writes;
    }
    return grpc::Status::OK;
  });
  server->push_work_script([](kt::ServerCall& call) {
    call.send_initial_metadata({{"req_id", "r"}});
    // Sends its metadata, then waits for a half-close that never comes.
    call.wait_for_half_close(1h);
    return grpc::Status::OK;
  });
  auto channel = grpc::CreateChannel(server->address(), grpc::InsecureChannelCredentials());
  auto stub = kestrova_grpc::KestrovaApi::NewStub(channel);
  std::vector<std::unique_ptr<ClientCall>> calls;
  // Five work calls: four take the queued scripts and the fifth falls to the default script.
  for (int i = 0; i < 5; ++i)
    calls.push_back(std::make_unique<ClientCall>(*stub, "runner-1", kt::Metadata{}, std::nullopt));
  calls.push_back(std::make_unique<ClientCall>(*stub, "control-runner-1", kt::Metadata{}, std::nullopt));
  // Opened, but never sends a request: no script ever runs for it.
  calls.push_back(std::make_unique<ClientCall>(*stub, "", kt::Metadata{}, std::nullopt, false));
  ASSERT_TRUE(server->wait_for_work_calls(5, kWait));
  ASSERT_TRUE(server->wait_for_control_calls(1, kWait));
  // Waits up to 2 s (200 × 10 ms) until the large-write script has written once, so its next write
  // is blocked when shutdown starts.
  for (int i = 0; i < 200 && writes.load() == 0; ++i) std::this_thread::sleep_for(10ms);

  // Shutdown runs on another thread, so a hang shows up as a failed wait_for instead of stalling
  // the test.
  auto stopped = std::async(std::launch::async, [&] { server->shutdown(); });
  ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready) << "shutdown hangs";
  for (auto& call : calls) {
    // Drains any responses until the stream ends; afterwards every call must have failed.
    while (call->read()) {
    }
    EXPECT_FALSE(call->finish().ok());
  }
  EXPECT_TRUE(write_failed);
  for (const auto& r : server->work_calls()) EXPECT_TRUE(r.done);
  for (const auto& r : server->control_calls()) EXPECT_TRUE(r.done);
  // A second shutdown must return at once.
  server->shutdown();  // idempotent
  server.reset();
}

// ---- the standalone program

// The program running with its standard output on a pipe.
class Program {
 public:
  // With `merge_stderr`, its standard error goes to the same pipe.
  explicit Program(std::vector<std::string> args, bool merge_stderr = false) {
    const std::string path = kt::helper_program("kestrova-test-api-server");
    // Fails with a clear message when the helper binary is missing or not executable.
    if (::access(path.c_str(), X_OK) != 0) throw std::runtime_error("program not built: " + path);
    int fds[2];
    // O_CLOEXEC keeps the pipe out of other children. In this child, dup2 gives stdout a copy that
    // stays open across the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (merge_stderr) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    // The program's path becomes argv[0].
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) throw std::runtime_error("spawn failed");
  }
  ~Program() {
    // Kills and reaps the child unless wait() already reaped it (pid_ reset to -1).
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  // The next line of its output, waiting at most `timeout`.
  std::optional<std::string> line(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Lines already buffered are returned without waiting on the pipe.
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll loops back to check the deadline again.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const auto n = ::read(out_, chunk, sizeof chunk);
      // End of file or a read error gives nullopt; a last line without a newline is never
      // returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Its exit status, waiting at most `timeout`; nullopt if it is still running.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // A signal death is reported as 128 plus the signal number, e.g. SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // Checks every 10 ms; the do-while checks at least once even with a zero timeout.
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }
  void signal(int sig) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// A file for the program's --items, removed at the end.
class ItemsFile {
 public:
  explicit ItemsFile(const std::string& content) {
    // The process id and a counter keep paths apart between files in one process and between test
    // processes running at once.
    static std::atomic<int> serial{0};
    path = ::testing::TempDir() + "/test_api_server_items." + std::to_string(::getpid()) + "." +
           std::to_string(serial++) + ".txt";
    std::ofstream(path) << content;
  }
  ~ItemsFile() { std::remove(path.c_str()); }
  ItemsFile(const ItemsFile&) = delete;
  ItemsFile& operator=(const ItemsFile&) = delete;
  std::string path;
};

// One queued call holding one unary item, in the item file's text format.
constexpr const char* kOneUnaryCall =
    "status { code: SUCCESS }\n"
    "runner_items { id: \"q-1\" processing_info { runner_method_type: UNARY_UNARY } }\n";

// The program's first line names its address. A wrong line records a failure, but a stub is still
// returned.
std::unique_ptr<kestrova_grpc::KestrovaApi::Stub> connect(const std::string& listening_line) {
  const std::string prefix = "listening on ";
  EXPECT_THAT(listening_line, StartsWith(prefix + "127.0.0.1:"));
  return kestrova_grpc::KestrovaApi::NewStub(
      grpc::CreateChannel(listening_line.substr(prefix.size()), grpc::InsecureChannelCredentials()));
}

TEST(ApiServerProgram, FeedsItemsAndExitsCleanlyOnSigterm) {
  // In feed mode each work call gets one unary item with three inputs.
  Program program({"--mode", "feed", "--inputs", "3"});
  const auto first = program.line(kWait);
  ASSERT_TRUE(first);
  auto stub = connect(*first);
  for (int i = 0; i < 2; ++i) {
    ClientCall call(*stub, "runner-1");
    const auto work = call.read();
    ASSERT_TRUE(work);
    ASSERT_EQ(work->runner_items_size(), 1);
    const auto& item = work->runner_items(0);
    EXPECT_EQ(item.processing_info().runner_method_type(), kestrova_grpc::UNARY_UNARY);
    EXPECT_EQ(item.post_model_outputs_request().inputs_size(), 3);
    const auto metadata = server_initial_metadata(call.ctx);
    ASSERT_EQ(metadata.size(), 1u);
    EXPECT_EQ(metadata[0].first, "req_id");
    ASSERT_TRUE(call.stream->Write(output_request(item.id())));
    call.stream->WritesDone();
    EXPECT_TRUE(call.finish().ok());
  }
  // A control call is held open; SIGTERM still ends the program.
  ClientCall control(*stub, "control-runner-1", {}, std::nullopt);
  // Gives the control call time to reach the program before the signal.
  std::this_thread::sleep_for(100ms);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(kWait), 0);
  // The summary is printed on the way out, after the calls have been served.
  EXPECT_EQ(program.line(kWait), "served 2 items, 0 failed");
  EXPECT_FALSE(control.finish().ok());
}

TEST(ApiServerProgram, ServesQueuedCallsFromFileAndExitsWhenDone) {
  const std::string path = ::testing::TempDir() + "/test_api_server_items." + std::to_string(::getpid()) + ".txt";
  {
    std::ofstream f(path);
    // "#" starts a comment line, "===" separates calls and "---" separates the responses of one
    // call, so q-1 gets one response and q-2 two.
    f << "# one unary call\n"
         "status { code: SUCCESS }\n"
         "runner_items { id: \"q-1\" processing_info { runner_method_type: UNARY_UNARY } }\n"
         "===\n"
         "status { code: SUCCESS }\n"
         "runner_items { id: \"q-2\" processing_info { runner_method_type: STREAMING_STREAMING } }\n"
         "---\n"
         "status { code: RUNNER_STREAM_END }\n";
  }
  // --exit-when-done makes the program exit on its own once every queued call is answered.
  Program program({"--mode", "queue", "--items", path, "--exit-when-done"});
  const auto first = program.line(kWait);
  ASSERT_TRUE(first);
  auto stub = connect(*first);
  const struct {
    const char* id;
    int responses;
  } expected[] = {{"q-1", 1}, {"q-2", 2}};
  for (const auto& e : expected) {
    ClientCall call(*stub, "runner-1");
    for (int i = 0; i < e.responses; ++i) {
      ASSERT_TRUE(call.read()) << call.finish().error_message();
    }
    ASSERT_TRUE(call.stream->Write(output_request(e.id)));
    call.stream->WritesDone();
    EXPECT_TRUE(call.finish().ok());
    // The program prints each output it receives on a line starting "output <item id> ".
    const auto printed = program.line(kWait);
    ASSERT_TRUE(printed);
    EXPECT_THAT(*printed, StartsWith(std::string("output ") + e.id + " "));
    EXPECT_THAT(*printed, HasSubstr("runner_item_id: \"" + std::string(e.id) + "\""));
  }
  EXPECT_EQ(program.wait(kWait), 0);
  EXPECT_EQ(program.line(kWait), "answered 2 of 2 calls");
  std::remove(path.c_str());
}

// Answers the one queued call as a runner would.
void answer_queued_call(kestrova_grpc::KestrovaApi::Stub& stub) {
  ClientCall call(stub, "runner-1");
  ASSERT_TRUE(call.read());
  ASSERT_TRUE(call.stream->Write(output_request("q-1")));
  call.stream->WritesDone();
  EXPECT_TRUE(call.finish().ok());
}

TEST(ApiServerProgram, EndsAnIdleWorkCallWithOkAfterTheLongPollAndAtOnceAtShutdown) {
  ItemsFile items(kOneUnaryCall);
  {
    // A long poll of half a second ends idle work calls with OK.
    Program program({"--mode", "queue", "--items", items.path, "--long-poll", "0.5"});
    const auto first = program.line(kWait);
    ASSERT_TRUE(first);
    auto stub = connect(*first);
    answer_queued_call(*stub);
    // No work is left: the next call is a long poll that ends, OK and without a response.
    const auto st = std::chrono::steady_clock::now();
    ClientCall idle(*stub, "runner-1", {}, std::chrono::system_clock::now() + kWait);
    EXPECT_FALSE(idle.read());
    const grpc::Status status = idle.finish();
    EXPECT_TRUE(status.ok()) << status.error_code() << ": " << status.error_message();
    // The idle call must have lasted at least half of the 0.5 s long poll.
    EXPECT_GE(std::chrono::steady_clock::now() - st, 250ms);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(kWait), 0);
  }
  {
    // The default long poll, the API's 40 s, does not hold up the server's end.
    Program program({"--mode", "queue", "--items", items.path});
    const auto first = program.line(kWait);
    ASSERT_TRUE(first);
    auto stub = connect(*first);
    answer_queued_call(*stub);
    ClientCall idle(*stub, "runner-1");
    std::this_thread::sleep_for(200ms);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(kWait), 0);
    // An idle call cut short by shutdown ends with an error, not OK.
    EXPECT_FALSE(idle.read());
    EXPECT_FALSE(idle.finish().ok());
    auto last = program.line(kWait);
    while (last && last->starts_with("output ")) last = program.line(kWait);
    EXPECT_EQ(last, "answered 1 of 1 calls");
  }
}

TEST(ApiServerProgram, RefusesALongPollOutsideItsRangeAndOutsideQueueMode) {
  ItemsFile items(kOneUnaryCall);
  // Each of zero, negative, too small, above 3600, non-numeric, with a unit and empty must make
  // the program exit with status 2.
  for (const char* bad : {"0", "-1", "0.0001", "3601", "nan", "inf", "two", "1s", ""}) {
    SCOPED_TRACE(std::string("--long-poll \"") + bad + "\"");
    // Standard error is merged into the pipe so the program's complaint can be read.
    Program program({"--mode", "queue", "--items", items.path, "--long-poll", bad}, /*merge_stderr=*/true);
    EXPECT_EQ(program.wait(kWait), 2);
    const auto said = program.line(kWait);
    ASSERT_TRUE(said);
    EXPECT_THAT(*said, HasSubstr("invalid long poll"));
  }
  // Feed mode has work for every call at once: it has no long poll.
  Program feed({"--mode", "feed", "--long-poll", "1"}, /*merge_stderr=*/true);
  EXPECT_EQ(feed.wait(kWait), 2);
  const auto said = feed.line(kWait);
  ASSERT_TRUE(said);
  EXPECT_THAT(*said, HasSubstr("need --mode queue"));
}

TEST(ApiServerProgram, HelpPrintsTheUsageOnStandardOutputAndExitsZero) {
  Program program({"--help"});
  const auto first = program.line(kWait);
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, StartsWith("usage: kestrova-test-api-server "));
  std::string rest;
  while (const auto l = program.line(kWait)) rest += *l + "\n";
  EXPECT_THAT(rest, HasSubstr("--long-poll SECONDS"));
  EXPECT_EQ(program.wait(kWait), 0);
}

// A runner with the library's own limit for one read (46 s), idle against the program.
TEST(ApiServerProgram, ARunnerIdlesAcrossLongPollsAndStopsWithoutATimeOutOrAConnectionError) {
  // An empty item file queues no calls, so every work call is a long poll.
  ItemsFile no_calls("");
  Program program({"--mode", "queue", "--items", no_calls.path, "--long-poll", "0.3"});
  const auto first = program.line(kWait);
  ASSERT_TRUE(first);
  ASSERT_THAT(*first, StartsWith("listening on "));
  kestrova_protocol::RunnerOptions options;
  options.user_id = "test-user";
  options.pat = "test-pat";
  options.base_url = first->substr(std::string("listening on ").size());
  // Two polling threads, each going from one long poll to the next.
  options.num_parallel_polls = 2;
  options.health_check_port = std::nullopt;
  options.timings = kt::fast_timings();
  // Keeps the library's own read limit while the other timings shrink. The 0.3 s polls end well
  // before it, so no read may time out.
  options.timings.grpc_stream_read_message_timeout = kestrova_protocol::Timings{}.grpc_stream_read_message_timeout;

  LogCapture capture(LogLevel::debug);
  kt::TestRunner runner(options);
  {
    kt::Running running(runner);
    // Several long polls (six over the two threads), each ended by the server.
    EXPECT_TRUE(kt::eventually(
        [&] { return capture.count(LogLevel::debug, "gRPC stream finished cleanly. Exiting receive_iterator.") >= 6; },
        kWait));
    // The stop lets each thread finish its long poll.
    const auto st = std::chrono::steady_clock::now();
    // Stopping must not wait for the read limit: each thread only finishes its current long poll.
    running.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - st, kWait);
  }
  // No connection errors were counted across all the polls.
  EXPECT_EQ(kestrova_protocol::detail::RunnerAccess::conn_error_count(runner).load(), 0);
  for (const auto& r : capture.records()) {
    // Nothing at warning level or above was logged.
    EXPECT_LT(r.level, LogLevel::warning) << r.message;
    // "imed out" matches both "Timed out" and "timed out".
    EXPECT_THAT(r.message, Not(HasSubstr("imed out")));
    EXPECT_THAT(r.message, Not(HasSubstr("Encountered a recoverable gRPC error")));
  }
}

}  // namespace

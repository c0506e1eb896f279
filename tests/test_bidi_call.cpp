// The call facade on its own, against the test API server over loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "calls/bidi_call.hpp"
#include "eventually.hpp"
#include "kestrova/client/errors.hpp"
#include "kestrova/utils/log_capture.hpp"
#include "kestrova/utils/redact.hpp"
#include "remote_server.hpp"
#include "rerun.hpp"
#include "test_api_server.hpp"

namespace {

namespace kt = kestrova::testing;
using namespace std::chrono_literals;
using kestrova::client::RpcError;
using kestrova::testing::eventually;
using kestrova::utils::LogCapture;
using kestrova::utils::LogLevel;
using kestrova_protocol::detail::BidiCall;
using kestrova_protocol::detail::CallOptions;
using kestrova_protocol::detail::Request;
using kestrova_protocol::detail::Response;
using kestrova_protocol::detail::Seconds;
using kestrova_protocol::detail::SendElement;
using kestrova_protocol::utils::END_OF_QUEUE;
using ReadKind = BidiCall::ReadKind;

constexpr auto kLong = 60s;  // a bound for what a loaded machine does in well under a second

// A stub on a channel of its own to the test server.
struct Client {
  explicit Client(const kt::TestApiServer& server) : Client(server.address()) {}
  explicit Client(const std::string& address)
      : channel(kestrova::client::create_channel(address, grpc::InsecureChannelCredentials())), stub(channel) {}
  std::shared_ptr<kestrova::client::Channel> channel;
  kestrova::client::Stub stub;
};

Request start_message() {
  Request r;
  r.set_runner_id("runner-1");
  r.mutable_status()->set_code(kestrova_grpc::RUNNER_STREAM_START);
  return r;
}

Request output(const std::string& item_id, std::size_t payload = 0) {
  Request r;
  r.set_runner_item_id(item_id);
  if (payload > 0) r.mutable_status()->set_details(std::string(payload, 'x'));
  return r;
}

Response numbered(int i, std::size_t payload = 0) {
  auto r = kt::status_response(kestrova_grpc::SUCCESS);
  r.mutable_status()->set_description("r" + std::to_string(i));
  if (payload > 0) r.mutable_status()->set_details(std::string(payload, 'y'));
  return r;
}

CallOptions options(Seconds grace = Seconds(30.0)) {
  CallOptions o;
  o.metadata = {{"x-request-id", "runner-facade-test"}};
  o.abandon_grace = grace;
  return o;
}

// Waits (on the server's side) until a flag is set or the server shuts down.
void await_flag(kt::ServerCall& call, const std::atomic<bool>& flag) {
  while (!flag.load() && !call.shutting_down()) call.pause(5ms);
}

kt::Script end_at_request_end(grpc::Status status = grpc::Status::OK) {
  return [status](kt::ServerCall& call) {
    call.wait_for_request_end(10s);
    return status;
  };
}

std::vector<std::string> item_ids(const std::vector<Request>& requests) {
  std::vector<std::string> ids;
  for (const auto& r : requests) ids.push_back(r.runner_item_id());
  return ids;
}

TEST(BidiCall, SendsTheQueueInOrderAndClosesItAtTheFirstEndOfQueue) {
  struct Case {
    const char* name;
    std::vector<SendElement> initial;
    std::vector<SendElement> later;  // put after the call started
  };
  const std::vector<Case> cases = {
      {"queued before the start", {start_message(), output("m1"), END_OF_QUEUE, output("m2")}, {output("m3")}},
      {"put while the call runs", {start_message()}, {output("m1"), END_OF_QUEUE, output("m2"), END_OF_QUEUE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kt::TestApiServer server;
    server.push_work_script(end_at_request_end());
    Client client(server);
    LogCapture capture;
    auto opts = options();
    opts.log_sends = true;
    auto call = BidiCall::open(client.stub, opts, c.initial);
    for (const auto& e : c.later) call->put(e);
    ASSERT_TRUE(server.wait_for_finished_work_calls(1, 10s));
    EXPECT_EQ(call->next_response(10s).kind, ReadKind::end);

    const auto recorded = server.work_calls().at(0);
    EXPECT_EQ(recorded.requests.at(0).status().code(), kestrova_grpc::RUNNER_STREAM_START);
    EXPECT_EQ(item_ids(recorded.requests), (std::vector<std::string>{"", "m1"}));
    EXPECT_TRUE(recorded.half_closed);
    EXPECT_FALSE(recorded.cancelled_by_client);

    std::vector<std::string> send_lines;
    for (const auto& r : capture.records())
      if (r.message.starts_with("send_iterator")) send_lines.push_back(r.message);
    EXPECT_EQ(send_lines, (std::vector<std::string>{
                              "send_iterator got item: " + kestrova::utils::redacted_text(start_message()),
                              "send_iterator got item: " + kestrova::utils::redacted_text(output("m1")),
                              "send_iterator got item: END_OF_QUEUE",
                              "send_iterator got END_OF_QUEUE, breaking...",
                          }));
  }
}

TEST(BidiCall, ReadsResponsesAndInitialMetadataWithinTheirLimits) {
  kt::TestApiServer server;
  std::atomic<bool> first{false}, second{false};
  server.push_work_script([&](kt::ServerCall& call) {
    await_flag(call, first);
    call.send_initial_metadata({{"req_id", "rid-7"}, {"tracing-span-info", "span-7"}});
    call.write(numbered(1));
    await_flag(call, second);
    call.write(numbered(2));
    call.wait_for_request_end(10s);
    return grpc::Status::OK;
  });
  Client client(server);
  auto call = BidiCall::open(client.stub, options(), {start_message()});

  EXPECT_EQ(call->initial_metadata(Seconds(0.1)), std::nullopt);
  EXPECT_EQ(call->next_response(Seconds(0.1)).kind, ReadKind::timeout);
  first = true;
  const auto metadata = call->initial_metadata(Seconds(10.0));
  ASSERT_TRUE(metadata);
  kestrova_protocol::detail::Metadata ours;
  for (const auto& pair : *metadata)
    if (pair.first == "req_id" || pair.first == "tracing-span-info") ours.push_back(pair);
  EXPECT_EQ(ours, (kestrova_protocol::detail::Metadata{{"req_id", "rid-7"}, {"tracing-span-info", "span-7"}}));

  auto r1 = call->next_response(Seconds(10.0));
  ASSERT_EQ(r1.kind, ReadKind::response);
  EXPECT_EQ(r1.response.status().description(), "r1");
  // A read that ran out of time leaves nothing behind: the next one gets the next response.
  EXPECT_EQ(call->next_response(Seconds(0.1)).kind, ReadKind::timeout);
  second = true;
  auto r2 = call->next_response(Seconds(10.0));
  ASSERT_EQ(r2.kind, ReadKind::response);
  EXPECT_EQ(r2.response.status().description(), "r2");
  call->put(END_OF_QUEUE);
  EXPECT_EQ(call->next_response(Seconds(10.0)).kind, ReadKind::end);
  EXPECT_TRUE(call->done());
  EXPECT_TRUE(call->final_status().ok());
}

TEST(BidiCall, KeepsEveryResponseAfterItsRequestSideClosed) {
  // More responses than the read-ahead holds arrive after the half-close has completed: the
  // consumer still gets them all, then the end.
  constexpr int kResponses = 12;
  kt::TestApiServer server;
  std::atomic<bool> written{false};
  server.push_work_script([&](kt::ServerCall& call) {
    call.wait_for_request_end(10s);
    for (int i = 0; i < kResponses; ++i) call.write(numbered(i));
    written = true;
    return grpc::Status::OK;
  });
  Client client(server);
  auto call = BidiCall::open(client.stub, options(), {start_message(), END_OF_QUEUE});
  ASSERT_TRUE(eventually([&] { return written.load(); }));
  ASSERT_TRUE(server.wait_for_finished_work_calls(1, 10s));
  std::this_thread::sleep_for(100ms);  // let the client take in what it will
  EXPECT_FALSE(call->done());  // responses are still to be taken

  int got = 0;
  for (;;) {
    auto r = call->next_response(Seconds(10.0));
    ASSERT_NE(r.kind, ReadKind::timeout);
    if (r.kind == ReadKind::end) break;
    EXPECT_EQ(r.response.status().description(), "r" + std::to_string(got));
    ++got;
  }
  EXPECT_EQ(got, kResponses);
  EXPECT_TRUE(call->done());
}

TEST(BidiCall, CancelEndsTheCallAndMakesReadsFailAtOnce) {
  kt::TestApiServer server;
  std::atomic<bool> written{false};
  server.push_work_script([&](kt::ServerCall& call) {
    for (int i = 0; i < 3; ++i) call.write(numbered(i));
    written = true;
    return kt::hold_until_cancelled()(call);
  });
  Client client(server);
  auto call = BidiCall::open(client.stub, options(), {start_message()});
  ASSERT_EQ(call->next_response(Seconds(10.0)).kind, ReadKind::response);
  ASSERT_TRUE(eventually([&] { return written.load(); }));
  std::this_thread::sleep_for(50ms);  // the other two are read ahead meanwhile
  EXPECT_TRUE(call->running());

  call->cancel();
  EXPECT_TRUE(call->done());
  EXPECT_FALSE(call->running());
  EXPECT_TRUE(call->cancelled());
  EXPECT_EQ(call->final_status().error_code(), grpc::StatusCode::CANCELLED);
  // Neither a response read ahead nor a wait: the read fails at once, and again.
  for (int i = 0; i < 2; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    try {
      call->next_response(Seconds(30.0));
      ADD_FAILURE() << "a read of a cancelled call returned";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code(), grpc::StatusCode::CANCELLED);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  }
  call->cancel();  // repeated: nothing happens
  ASSERT_TRUE(server.wait_for_finished_work_calls(1, 10s));
  EXPECT_TRUE(server.work_calls().at(0).cancelled_by_client);
}

TEST(BidiCall, ReportsHowTheServerEndedTheCall) {
  struct Case {
    const char* name;
    grpc::Status status;
  };
  const std::vector<Case> cases = {
      {"ok", grpc::Status::OK},
      {"error", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not yours")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kt::TestApiServer server;
    std::atomic<bool> go{false};
    server.push_work_script([&](kt::ServerCall& call) {
      await_flag(call, go);
      return c.status;
    });
    Client client(server);
    auto call = BidiCall::open(client.stub, options(), {start_message()});
    EXPECT_TRUE(call->running());
    EXPECT_FALSE(call->done());
    EXPECT_FALSE(call->cancelled());
    go = true;
    if (c.status.ok()) {
      EXPECT_EQ(call->next_response(Seconds(10.0)).kind, ReadKind::end);
    } else {
      try {
        call->next_response(Seconds(10.0));
        ADD_FAILURE() << "no error";
      } catch (const RpcError& e) {
        EXPECT_EQ(e.code(), grpc::StatusCode::PERMISSION_DENIED);
        EXPECT_EQ(e.details(), "not yours");
      }
    }
    ASSERT_TRUE(eventually([&] { return call->final_status().error_code() == c.status.error_code(); }));
    EXPECT_TRUE(call->done());
    EXPECT_FALSE(call->running());
    call->cancel();  // the call has ended: nothing to cancel
    EXPECT_FALSE(call->cancelled());
    EXPECT_EQ(call->final_status().error_code(), c.status.error_code());
  }
}

TEST(BidiCall, AnAbandonedCallIsAlwaysBroughtToItsEnd) {
  struct Case {
    const char* name;
    bool drop_handle;  // let go by dropping the last handle rather than by abandon()
    bool server_ends;  // the server ends the call once the request side is closed
    bool expect_cancel;
  };
  const std::vector<Case> cases = {
      {"abandoned, server holds: cancelled after the grace", false, false, true},
      {"handle dropped, server holds: cancelled after the grace", true, false, true},
      {"abandoned, server ends it: not cancelled", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kt::TestApiServer server;
    server.push_work_script(c.server_ends ? end_at_request_end() : kt::hold_until_cancelled());
    Client client(server);
    auto call = BidiCall::open(client.stub, options(Seconds(0.3)), {start_message()});
    ASSERT_TRUE(server.wait_for_work_calls(1, 10s));
    if (c.drop_handle)
      call.reset();
    else
      call->abandon();
    ASSERT_TRUE(server.wait_for_finished_work_calls(1, 10s));
    const auto recorded = server.work_calls().at(0);
    EXPECT_TRUE(recorded.done);
    EXPECT_TRUE(recorded.half_closed);
    EXPECT_EQ(recorded.cancelled_by_client, c.expect_cancel);
  }
}

namespace {

// Outputs far beyond what the connection's windows take in while the server reads nothing (with
// the test server's small windows).
constexpr int kStuckOutputs = 12;
constexpr std::size_t kStuckPayload = 1 << 20;

std::vector<SendElement> stuck_outputs(const std::string& item_id) {
  std::vector<SendElement> outputs;
  for (int i = 0; i < kStuckOutputs; ++i) {
    auto message = output(item_id, kStuckPayload);
    message.mutable_status()->set_description("o" + std::to_string(i));
    outputs.push_back(std::move(message));
  }
  return outputs;
}

void put_stuck_outputs(BidiCall& call, const std::string& item_id) {
  for (auto& e : stuck_outputs(item_id)) call.put(std::move(e));
}

// The warnings about outputs that a call never sent.
std::vector<std::string> unsent_warnings(const LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& r : capture.records())
    if (r.level == LogLevel::warning && r.message.starts_with("Call ended with ")) lines.push_back(r.message);
  return lines;
}

// The call has ended on the client's side: every operation completed, and the call let go of
// its own reference (after its warning, if any). done() takes in what completed meanwhile.
bool ended(const std::shared_ptr<BidiCall>& call) {
  return eventually([&] { return call->done() && call->weak_from_this().use_count() == 1; }, 30s);
}

}  // namespace

TEST(BidiCall, AnAbandonedCallSendsAllItHoldsBeforeItsGraceBegins) {
  // The server reads nothing for several graces after the owners let go, so most outputs wait
  // in the call meanwhile; then it reads on. The grace begins only once the half-close has gone
  // out, which is after the server read on.
  const auto grace = 300ms;
  struct Case {
    const char* name;
    bool server_ends;  // after the half-close; else it holds the call
    bool let_go_at_open;  // the outputs queued with the open, and let go before the call got through
  };
  const Case cases[] = {
      {"the server ends the call: not cancelled", true, false},
      {"the server holds the call: cancelled a grace after the half-close", false, false},
      {"let go before it got through, the server ends the call: not cancelled", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kt::TestApiServer server(0, /*small_windows=*/true);
    std::atomic<bool> let_go{false};
    std::atomic<bool> cancelled_while_held{false};
    std::atomic<long long> reads_on_at{0}, cancel_seen_at{0};
    server.push_work_script([&](kt::ServerCall& call) {
      call.hold_reads(true);
      await_flag(call, let_go);
      call.pause(5 * grace);
      cancelled_while_held = call.cancelled();
      reads_on_at = kt::steady_clock_ns();
      call.hold_reads(false);
      if (c.server_ends) {
        call.wait_for_request_end(30s);
        return grpc::Status::OK;
      }
      if (call.wait_for_cancel(30s)) cancel_seen_at = kt::steady_clock_ns();
      return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
    });
    Client client(server);
    LogCapture capture;
    std::vector<SendElement> initial = {start_message()};
    if (c.let_go_at_open) {
      auto outputs = stuck_outputs("item-1");
      initial.insert(initial.end(), outputs.begin(), outputs.end());
    }
    auto call = BidiCall::open(client.stub, options(Seconds(grace)), initial);
    if (!c.let_go_at_open) put_stuck_outputs(*call, "item-1");
    call->abandon();
    let_go = true;
    ASSERT_TRUE(server.wait_for_finished_work_calls(1, 60s));

    const auto recorded = server.work_calls().at(0);
    EXPECT_FALSE(cancelled_while_held.load());
    ASSERT_EQ(recorded.requests.size(), kStuckOutputs + 1u);
    for (int i = 0; i < kStuckOutputs; ++i) {
      const auto& r = recorded.requests[i + 1];
      EXPECT_EQ(r.status().description(), "o" + std::to_string(i));
      EXPECT_EQ(r.status().details().size(), kStuckPayload) << "output " << i;
    }
    if (c.server_ends) {
      EXPECT_TRUE(recorded.half_closed);
      EXPECT_FALSE(recorded.cancelled_by_client);
    } else {
      // Every output arrived, so the cancel came after the half-close, which went out only once
      // the server read on (flow control held the last outputs until then): a grace later.
      EXPECT_TRUE(recorded.cancelled_by_client);
      ASSERT_NE(cancel_seen_at.load(), 0) << "no cancel";
      EXPECT_GE(cancel_seen_at.load() - reads_on_at.load(), std::chrono::nanoseconds(grace).count());
    }
    ASSERT_TRUE(ended(call));
    EXPECT_THAT(unsent_warnings(capture), ::testing::IsEmpty());
  }
}

TEST(BidiCall, ACallThatEndsWithOutputsUnsentSaysHowManyAndForWhichItem) {
  // The server reads nothing, so nearly every output is still in the call when it ends; without
  // a server, none gets out (nor the stream-start message, which is no output).
  enum class End { deadline, deadline_after_let_go, cancel_with_reason, cancel };
  struct Case {
    const char* name;
    bool server;
    End end;
    const char* reason;  // of the warning; none: no warning
    int at_least;        // outputs not sent
  };
  const Case cases[] = {
      {"its deadline passes", true, End::deadline, "its deadline passed", kStuckOutputs - 2},
      {"its deadline passes after the owners let go", true, End::deadline_after_let_go, "its deadline passed",
       kStuckOutputs - 2},
      {"its deadline passes before it got through", false, End::deadline, "its deadline passed", kStuckOutputs},
      {"cancelled with a reason", true, End::cancel_with_reason, "the worker thread was interrupted",
       kStuckOutputs - 2},
      {"cancelled without one (an abort)", true, End::cancel, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kt::TestApiServer server(0, /*small_windows=*/true);
    server.push_work_script([](kt::ServerCall& call) {
      call.hold_reads(true);
      return kt::hold_until_cancelled()(call);
    });
    Client client(c.server ? server.address() : std::string("127.0.0.1:1"));
    LogCapture capture;
    auto opts = options(Seconds(0.2));
    const bool deadline = c.end == End::deadline || c.end == End::deadline_after_let_go;
    if (deadline) opts.timeout = Seconds(2.0);
    opts.wait_for_ready = !c.server;
    auto call = BidiCall::open(client.stub, opts, {start_message()});
    put_stuck_outputs(*call, "item-7");
    if (c.server) {
      ASSERT_TRUE(server.wait_for_work_calls(1, 10s));
    }
    if (c.end == End::deadline_after_let_go) call->abandon();
    if (c.end == End::cancel_with_reason) call->cancel(c.reason);
    if (c.end == End::cancel) call->cancel();
    ASSERT_TRUE(ended(call));
    if (deadline) {
      EXPECT_EQ(call->final_status().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    }

    const auto warnings = unsent_warnings(capture);
    if (!c.reason) {
      EXPECT_THAT(warnings, ::testing::IsEmpty());
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(warnings[0], m,
                                 std::regex("Call ended with ([0-9]+) output\\(s\\) of item 'item-7' not sent: (.*)")))
        << warnings[0];
    EXPECT_EQ(m[2].str(), c.reason);
    const int unsent = std::stoi(m[1].str());
    EXPECT_GE(unsent, c.at_least);
    EXPECT_LE(unsent, kStuckOutputs);
  }
}

TEST(BidiCall, AnAbandonedCallDoesNotHoldBackAServerThatKeepsWriting) {
  // Far more than flow control lets through unread: the abandoned call reads on, so the
  // server gets to end the call itself well within the grace period.
  kt::TestApiServer server;
  server.push_work_script([](kt::ServerCall& call) {
    for (int i = 0; i < 64; ++i)
      if (!call.write(numbered(i, 64 * 1024))) return grpc::Status(grpc::StatusCode::ABORTED, "write failed");
    return grpc::Status::OK;
  });
  Client client(server);
  auto call = BidiCall::open(client.stub, options(Seconds(60.0)), {start_message()});
  call->abandon();
  ASSERT_TRUE(server.wait_for_finished_work_calls(1, 30s));
  const auto recorded = server.work_calls().at(0);
  EXPECT_FALSE(recorded.cancelled_by_client);
  ASSERT_TRUE(recorded.final_status);
  EXPECT_TRUE(recorded.final_status->ok());
  EXPECT_TRUE(eventually([&] { return call->done(); }));
}

TEST(BidiCall, TheServerEndingTheCallWhileWritesArePendingIsHarmless) {
  kt::TestApiServer server;
  server.push_work_script([](kt::ServerCall&) { return grpc::Status::OK; });
  Client client(server);
  auto call = BidiCall::open(client.stub, options(), {start_message()});
  for (int i = 0; i < 200; ++i) call->put(output("m" + std::to_string(i), 32 * 1024));
  EXPECT_EQ(call->next_response(Seconds(10.0)).kind, ReadKind::end);
  ASSERT_TRUE(eventually([&] { return call->done(); }));
  call->put(output("late"));
  call->put(END_OF_QUEUE);
  call->abandon();
  EXPECT_TRUE(call->final_status().ok());
  ASSERT_TRUE(server.wait_for_finished_work_calls(1, 10s));
}

TEST(BidiCall, MessagesPutWhileNobodyWaitsOnTheCallStillGoOut) {
  // The thread that put them goes on with other work (the model) without touching the call:
  // the messages behind the one in flight, and the half-close, go out all the same.
  constexpr int kMessages = 60;
  kt::TestApiServer server;
  std::atomic<int> received{0};
  server.push_work_script([&](kt::ServerCall& call) {
    call.pause(300ms);  // flow control holds the client's writes back meanwhile
    while (call.next_request(10s)) ++received;
    return grpc::Status::OK;
  });
  Client client(server);
  auto call = BidiCall::open(client.stub, options(), {start_message()});
  for (int i = 0; i < kMessages; ++i) call->put(output("m" + std::to_string(i), 64 * 1024));
  call->put(END_OF_QUEUE);
  ASSERT_TRUE(server.wait_for_finished_work_calls(1, 30s));
  EXPECT_EQ(received.load(), kMessages);
  EXPECT_TRUE(server.work_calls().at(0).half_closed);
  EXPECT_EQ(call->next_response(Seconds(10.0)).kind, ReadKind::end);
}

TEST(BidiCall, AMessagePutWithoutFlushGoesOutByTheNextPutOrTheAbandonAtTheLatest) {
  enum class Then { message, end_of_queue, abandon };
  struct Case {
    const char* name;
    Then then;
    std::vector<std::string> sent;  // item ids the server received after the start message
  };
  const std::vector<Case> cases = {
      {"a message, then END_OF_QUEUE", Then::message, {"m1", "m2"}},
      {"END_OF_QUEUE", Then::end_of_queue, {"m1"}},
      {"the owners let go", Then::abandon, {"m1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kt::TestApiServer server;
    server.push_work_script([](kt::ServerCall& call) {
      call.send_initial_metadata({});
      call.wait_for_request_end(10s);
      return grpc::Status::OK;
    });
    Client client(server);
    auto call = BidiCall::open(client.stub, options(), {start_message()});
    // The call's first exchange is over, so nothing but the next put moves the message.
    ASSERT_TRUE(call->initial_metadata(10s).has_value());
    call->put(output("m1"), /*flush=*/false);
    switch (c.then) {
      case Then::message:
        call->put(output("m2"));
        call->put(END_OF_QUEUE);
        break;
      case Then::end_of_queue:
        call->put(END_OF_QUEUE);
        break;
      case Then::abandon:
        call.reset();
        break;
    }
    ASSERT_TRUE(server.wait_for_finished_work_calls(1, 10s));
    const auto recorded = server.work_calls().at(0);
    auto ids = item_ids(recorded.requests);
    ASSERT_FALSE(ids.empty());
    ids.erase(ids.begin());  // the start message
    EXPECT_EQ(ids, c.sent);
    EXPECT_TRUE(recorded.half_closed);
    EXPECT_FALSE(recorded.cancelled_by_client);
  }
}

TEST(BidiCall, ACallIsServedFromAnyThread) {
  // The opening thread waits on one call of its queue while another thread reads a second
  // call of the same queue, and a third cancels the first.
  kt::TestApiServer server;
  std::atomic<bool> go{false};
  server.push_work_script(kt::hold_until_cancelled());
  server.push_work_script([&](kt::ServerCall& call) {
    await_flag(call, go);
    call.write(numbered(1));
    return kt::hold_until_cancelled()(call);
  });
  Client client(server);
  auto waited = BidiCall::open(client.stub, options(), {start_message()});
  ASSERT_TRUE(server.wait_for_work_calls(1, 10s));
  auto read = BidiCall::open(client.stub, options(), {start_message()});
  ASSERT_TRUE(server.wait_for_work_calls(2, 10s));

  auto reader = std::async(std::launch::async, [&] { return read->next_response(Seconds(20.0)); });
  auto canceller = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(300ms);
    go = true;  // the second call's response comes while this thread waits on the first
    std::this_thread::sleep_for(300ms);
    waited->cancel();
  });
  try {
    waited->next_response(Seconds(30.0));
    ADD_FAILURE() << "the read of the cancelled call returned";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::CANCELLED);
  }
  canceller.get();
  const auto r = reader.get();
  ASSERT_EQ(r.kind, ReadKind::response);
  EXPECT_EQ(r.response.status().description(), "r1");
  read->cancel();
}

TEST(BidiCall, ANewCallStartsWhileTheCallAbandonedBeforeItLingers) {
  // The first call is abandoned and the server keeps it open: the next call of the thread
  // still reaches the server and is served, well before the first call's grace runs out.
  kt::TestApiServer server;
  server.push_work_script(kt::hold_until_cancelled());
  server.push_work_script(kt::serve_items({numbered(0)}, {{"req_id", "x"}}, 10s));
  Client client(server);
  auto first = BidiCall::open(client.stub, options(Seconds(60.0)), {start_message()});
  ASSERT_TRUE(server.wait_for_work_calls(1, 10s));
  first->abandon();
  auto second = BidiCall::open(client.stub, options(), {start_message()});
  const auto r = second->next_response(Seconds(20.0));
  ASSERT_EQ(r.kind, ReadKind::response);
  EXPECT_EQ(r.response.status().description(), "r0");
  EXPECT_FALSE(server.work_calls().at(0).done);
  second->put(END_OF_QUEUE);
  EXPECT_EQ(second->next_response(Seconds(10.0)).kind, ReadKind::end);
}

TEST(BidiCall, ACallOnAClosedChannelIsRefused) {
  kt::TestApiServer server;
  Client client(server);
  client.channel->close();
  try {
    BidiCall::open(client.stub, options(), {start_message()});
    ADD_FAILURE() << "the call was opened";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Cannot invoke RPC: Channel closed!");
  }
  EXPECT_EQ(server.work_call_count(), 0u);
}

TEST(BidiCall, ManyConcurrentCallsAllEnd) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  kt::TestApiServer server;
  server.set_default_work_script(kt::serve_items({numbered(0), numbered(1), numbered(2)}, {{"req_id", "x"}}, 10s));
  Client client(server);

  // Each thread opens all its calls first, then ends each one a different way once the server
  // has it (its answer's metadata came): a call abandoned before its start went out may end
  // without ever reaching the server.
  std::atomic<int> unanswered{0};
  auto worker = [&](int t) {
    std::vector<std::shared_ptr<BidiCall>> calls;
    for (int i = 0; i < kPerThread; ++i) calls.push_back(BidiCall::open(client.stub, options(Seconds(0.5)), {start_message()}));
    for (auto& call : calls) unanswered += call->initial_metadata(kLong).has_value() ? 0 : 1;
    int complete = 0;
    for (int i = 0; i < kPerThread; ++i) {
      auto& call = calls[i];
      switch ((t + i) % 4) {
        case 0: {  // read everything, answer, close
          int n = 0;
          for (;;) {
            auto r = call->next_response(Seconds(20.0));
            if (r.kind != ReadKind::response) {
              EXPECT_EQ(r.kind, ReadKind::end);
              break;
            }
            if (++n == 3) {
              call->put(output("out"));
              call->put(END_OF_QUEUE);
            }
          }
          complete += n == 3;
          break;
        }
        case 1:  // cancel after the first response
          call->next_response(Seconds(20.0));
          call->cancel();
          break;
        case 2:
          call->abandon();
          break;
        default:
          break;  // the handle is simply dropped
      }
      call.reset();
    }
    return complete;
  };
  std::vector<std::future<int>> futures;
  for (int t = 0; t < kThreads; ++t) futures.push_back(std::async(std::launch::async, worker, t));
  int complete = 0;
  for (auto& f : futures) complete += f.get();
  EXPECT_EQ(unanswered.load(), 0) << "calls that the server did not answer";
  EXPECT_EQ(complete, kThreads * kPerThread / 4);
  // Every call ends on the server's side at the latest when its script has waited for the
  // client's outputs.
  EXPECT_TRUE(server.wait_for_finished_work_calls(kThreads * kPerThread, kLong)) << [&] {
    std::string open;
    int n = 0;
    for (const auto& call : server.work_calls()) {
      if (call.done) continue;
      if (++n <= 10)
        open += "\n  " + std::to_string(call.requests.size()) + " requests" + (call.half_closed ? ", half-closed" : "") +
                (call.cancelled_by_client ? ", cancelled by the client" : "");
    }
    return std::to_string(n) + " of " + std::to_string(server.work_call_count()) + " calls did not end:" + open;
  }();
}

TEST(BidiCall, AWriteInFlightGoesOutWhileNobodyTouchesTheCall) {
  // More than the connection takes at once: the rest of the write waits for the socket and the
  // peer's flow control, which only a thread in the call's queue sees. The server runs in a
  // process of its own, so that no thread of this process polls the call's socket for it. The
  // thread touches the call again only once the server has reported what it waits for: a
  // write that nothing else drives never arrives.
  if (!kt::in_process_without_backup_poll()) return;
  struct Case {
    const char* name;
    bool last;  // the message goes out with the half-close
  };
  const Case cases[] = {{"a message", false}, {"a message with the half-close", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kt::RemoteServer server("generate");
    Client client(server.address());
    auto call = BidiCall::open(client.stub, options(), {start_message()});
    ASSERT_TRUE(call->initial_metadata(kLong).has_value());  // the call's first exchange is over
    call->put(output("big", 4 << 20), /*flush=*/!c.last);
    if (c.last) call->put(END_OF_QUEUE);
    // The thread goes on with other work without touching the call.
    const auto arrived = server.next_line(kLong);
    ASSERT_TRUE(arrived.has_value()) << "the message did not arrive while nobody touched the call";
    const auto words = kt::words_of(*arrived);
    ASSERT_EQ(words.size(), 4u) << *arrived;
    EXPECT_EQ(words[0], "arrived");
    EXPECT_EQ(words[1], "big");
    if (c.last) {
      const auto ended = server.next_line(kLong);
      ASSERT_TRUE(ended.has_value()) << "the half-close did not arrive while nobody touched the call";
      const auto end_words = kt::words_of(*ended);
      ASSERT_EQ(end_words.size(), 4u) << *ended;
      EXPECT_EQ(end_words[2], "half-closed");
    }
    call->put(END_OF_QUEUE);
    EXPECT_EQ(call->next_response(Seconds(kLong)).kind, ReadKind::response);  // the server's item
    EXPECT_EQ(call->next_response(Seconds(kLong)).kind, ReadKind::end);
  }
}

TEST(BidiCall, AnArrivedResponseIsReadAtOnceWhateverOtherQueuesHold) {
  // Threads whose queues each hold a call that was abandoned and that the server keeps open,
  // so that the reaper has work on every queue; one of them reads, now and then, a response
  // that arrived a while before. Its reads never wait for the reaper's work on other queues.
  constexpr int kIdleThreads = 10;
  constexpr int kResponses = 12;
  kt::TestApiServer server;
  std::atomic<int> written{0};
  server.set_default_work_script([&](kt::ServerCall& call) {
    if (call.metadata_value("x-request-id") != "answered") return kt::hold_until_cancelled()(call);
    call.send_initial_metadata({});
    for (int i = 0; i < kResponses && call.write(numbered(i)); ++i) {
      ++written;
      call.pause(100ms);
    }
    return kt::hold_until_cancelled()(call);
  });
  Client client(server);
  std::mutex mu;
  std::vector<std::shared_ptr<BidiCall>> calls;  // cancelled at the end
  auto lingering_call = [&] {
    auto call = BidiCall::open(client.stub, options(Seconds(60.0)), {start_message()});
    call->abandon();
    std::lock_guard lk(mu);
    calls.push_back(call);
  };

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> idle_ready{0};
  std::vector<std::thread> idle;
  for (int i = 0; i < kIdleThreads; ++i) {
    idle.emplace_back([&] {
      lingering_call();
      ++idle_ready;
      released.wait();  // never touches its queue again
    });
  }
  ASSERT_TRUE(eventually([&] { return idle_ready.load() == kIdleThreads; }));

  auto reader = std::async(std::launch::async, [&] {
    lingering_call();
    auto opts = options();
    opts.metadata = {{"x-request-id", "answered"}};
    auto call = BidiCall::open(client.stub, opts, {start_message()});
    std::vector<std::chrono::steady_clock::duration> took;
    EXPECT_EQ(call->next_response(Seconds(20.0)).response.status().description(), "r0");
    for (int i = 1; i < kResponses; ++i) {
      // The response has arrived, and the queue has been left alone for longer than the
      // reaper waits before it drives a queue.
      if (!eventually([&] { return written.load() > i; })) break;
      std::this_thread::sleep_for(40ms);
      const auto t0 = std::chrono::steady_clock::now();
      const auto r = call->next_response(Seconds(20.0));
      took.push_back(std::chrono::steady_clock::now() - t0);
      EXPECT_EQ(r.kind, ReadKind::response);
      EXPECT_EQ(r.response.status().description(), "r" + std::to_string(i));
    }
    call->cancel();
    return took;
  });
  const auto took = reader.get();
  release.set_value();
  for (auto& t : idle) t.join();
  for (auto& call : calls) call->cancel();

  ASSERT_EQ(took.size(), static_cast<std::size_t>(kResponses - 1));
  std::string all;
  for (const auto t : took) all += " " + std::to_string(std::chrono::duration<double, std::milli>(t).count());
  EXPECT_LT(*std::max_element(took.begin(), took.end()), 100ms) << "reads took (ms):" << all;
}

// Opens a call that the server holds, abandons it with a short grace and waits, without
// driving its queue, until it has been cancelled.
bool abandoned_call_is_cancelled(kestrova::client::Stub& stub) {
  auto call = BidiCall::open(stub, options(Seconds(0.2)), {start_message()});
  call->abandon();
  return eventually([&] { return call->cancelled(); }, 10s);
}

TEST(BidiCall, AForkChildAfterCallsEndsItsOwnAbandonedCallsAfterTheirGrace) {
  if (std::getenv("KP_TEST_FORK_AFTER_CALLS") == nullptr) {
    // gRPC survives a fork after calls only when told so as it starts: in a process of its own.
    std::vector<std::string> env = {"KP_TEST_FORK_AFTER_CALLS=1", "GRPC_ENABLE_FORK_SUPPORT=1"};
    // ThreadSanitizer lets the child of a process with threads start threads only when told so.
    if (const char* tsan = std::getenv("TSAN_OPTIONS")) env.push_back(std::string("TSAN_OPTIONS=") + tsan + " die_after_fork=0");
    const auto result = kt::rerun_current_test_with(env);
    EXPECT_TRUE(result.passed()) << result.output;
    return;
  }
  kt::RemoteServer server("hold");
  {
    Client client(server.address());
    ASSERT_TRUE(abandoned_call_is_cancelled(client.stub));
  }
  std::this_thread::sleep_for(200ms);  // the reaper has no work left: it waits for some
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Client client(server.address());
    // The reaper's list empties between two calls: each call needs it woken again.
    for (int i = 0; i < 3; ++i) {
      if (!abandoned_call_is_cancelled(client.stub)) ::_exit(10 + i);
      std::this_thread::sleep_for(200ms);
    }
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 + the index of the child's call that was not cancelled";
  Client client(server.address());
  EXPECT_TRUE(abandoned_call_is_cancelled(client.stub));  // the parent's reaper goes on
}

}  // namespace

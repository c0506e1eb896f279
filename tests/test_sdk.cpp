/*
 * Tests the client side of the SDK: error types and their texts, base URL parsing, how the auth
 * helper builds its credential metadata, client setup, stubs and channels, channel closing, and
 * uploads through Inputs. Most tests run against a TestApiServer; the connection test runs its own
 * gRPC server with PeerRecordingService, which records the peer of each call. OneRequestCall
 * drives one streaming call on a background thread so that a call can still be open while the test
 * closes its channel. UninitialisedClient and FixedMetadataHelper expose or replace parts of
 * BaseClient and AuthHelper. The last test checks that the PAT appears in no error text and no
 * captured log record.
 */
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "kestrova/client/base.hpp"
#include "kestrova/client/channel.hpp"
#include "kestrova/client/errors.hpp"
#include "kestrova/client/input.hpp"
#include "kestrova/utils/log_capture.hpp"
#include "kestrova/utils/logging.hpp"
#include "kestrova_grpc/service.grpc.pb.h"
#include "test_api_server.hpp"

using kestrova::client::AuthHelper;
using kestrova::client::BaseClient;
using kestrova::client::Channel;
using kestrova::client::ChannelClosedError;
using kestrova::client::Inputs;
using kestrova::client::Metadata;
using kestrova::client::RpcError;
using kestrova::client::Stub;
using kestrova::testing::TestApiServer;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

namespace {

using Request = kestrova_grpc::PostRunnerItemOutputsRequest;
using Response = kestrova_grpc::MultiRunnerItemResponse;

// Records the peer address of every PostAnnotations call: one per client connection.
class PeerRecordingService final : public kestrova_grpc::KestrovaApi::Service {
 public:
  // Records the caller's peer under the lock and answers OK with an empty response. Two calls over
  // one client connection report the same peer string, so the list shows how many connections were
  // used.
  grpc::Status PostAnnotations(grpc::ServerContext* context, const kestrova_grpc::PostAnnotationsRequest*,
                               kestrova_grpc::MultiAnnotationResponse*) override {
    std::lock_guard lk(mu_);
    peers_.push_back(context->peer());
    return grpc::Status::OK;
  }
  // Returns a copy taken under the lock, so the test can read it while server threads may still be
  // appending.
  std::vector<std::string> peers() const {
    std::lock_guard lk(mu_);
    return peers_;
  }

 private:
  // Mutable so that the const peers() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> peers_;
};

// A ProcessRunnerItems call from the client side, on a completion queue of its own that a
// thread drives: sends one request, half-closes and reads every response until the call is done.
class OneRequestCall {
 public:
  OneRequestCall() = default;
  OneRequestCall(const OneRequestCall&) = delete;
  OneRequestCall& operator=(const OneRequestCall&) = delete;
  // The driver thread uses cq_, stream_ and the other members, so it must be joined here, before
  // any member is destroyed.
  ~OneRequestCall() {
    if (driver_.joinable()) driver_.join();
  }
  // Prepares the call without starting it and keeps the channel that comes with it alive until
  // drive() releases it. If PrepareAsyncProcessRunnerItems throws (for example on a closed
  // channel), no thread is started and the destructor has nothing to join. done() may be called
  // only once, because a promise gives out a single future.
  void start(Stub& stub) {
    request_.set_runner_id("r-1");
    auto prepared = stub.PrepareAsyncProcessRunnerItems(&context_, &cq_);
    stream_ = std::move(prepared.stream);
    keep_channel_ = std::move(prepared.channel);
    driver_ = std::thread([this] { drive(); });
  }
  std::future<grpc::Status> done() { return done_.get_future(); }
  int responses() const { return responses_.load(); }

 private:
  // Waits for the operation in flight; whether it succeeded.
  bool completed() {
    void* tag = nullptr;
    bool ok = false;
    return cq_.Next(&tag, &ok) && ok;
  }
  // Runs StartCall, Write, WritesDone and then Read in order, and any failure skips the remaining
  // steps. Finish is always called, so a status is always delivered, even for a call that never
  // started.
  void drive() {
    stream_->StartCall(this);
    bool ok = completed();
    if (ok) {
      stream_->Write(request_, this);
      ok = completed();
    }
    if (ok) {
      stream_->WritesDone(this);
      ok = completed();
    }
    while (ok) {
      stream_->Read(&response_, this);
      // A failed Read means the server has ended its side, so only the reads that succeeded are
      // counted.
      if (!completed()) break;
      responses_.fetch_add(1);
    }
    grpc::Status status;
    stream_->Finish(&status, this);
    completed();
    // Releases the stream and the channel before shutting the queue down, so nothing else is
    // queued after Shutdown.
    stream_.reset();
    keep_channel_.reset();
    cq_.Shutdown();
    void* tag = nullptr;
    // A completion queue must be drained until Next returns false before it is destroyed.
    while (cq_.Next(&tag, &ok)) {
    }
    // Set last, so a waiter on done() sees every count and release already made.
    done_.set_value(status);
  }

  grpc::CompletionQueue cq_;
  grpc::ClientContext context_;
  // Declared after context_ and cq_, so it is destroyed before both.
  std::unique_ptr<grpc::ClientAsyncReaderWriter<Request, Response>> stream_;
  Request request_;
  Response response_;
  std::shared_ptr<grpc::Channel> keep_channel_;
  // Atomic because the driver thread increments it while the test thread reads it.
  std::atomic<int> responses_{0};
  std::promise<grpc::Status> done_;
  std::thread driver_;
};

// Builds an annotation with ANNOTATION_SUCCESS for the given input under a fixed task id.
kestrova_grpc::Annotation annotation(const std::string& input_id) {
  kestrova_grpc::Annotation a;
  a.set_input_id(input_id);
  a.set_task_id("task-1");
  a.mutable_status()->set_code(kestrova_grpc::ANNOTATION_SUCCESS);
  return a;
}

// Default-constructs the client with nothing set up and makes the protected init_client callable
// from the test.
class UninitialisedClient : public BaseClient {
 public:
  using BaseClient::init_client;
};

class FixedMetadataHelper : public AuthHelper {
 public:
  // The base gets a non-empty pat so that its credential check passes; the metadata it builds is
  // then hidden by the override.
  FixedMetadataHelper() : AuthHelper("u", "a", "127.0.0.1:1", "p", std::nullopt) {}
  const Metadata& metadata() const override { return metadata_; }

 private:
  Metadata metadata_{{"authorization", "Key replaced"}};
};

}  // namespace

// The static_asserts check the class hierarchy at compile time. The code 20 entry checks the
// fallback name used for a value with no named code.
TEST(Errors, TypesAndTexts) {
  static_assert(std::is_base_of_v<std::invalid_argument, ChannelClosedError>);
  static_assert(std::is_base_of_v<std::exception, RpcError>);
  static_assert(!std::is_base_of_v<std::runtime_error, RpcError>);
  EXPECT_STREQ(ChannelClosedError().what(), "Cannot invoke RPC: Channel closed!");

  const RpcError error(grpc::StatusCode::UNAVAILABLE, "connection refused");
  EXPECT_EQ(error.code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(error.details(), "connection refused");
  EXPECT_STREQ(error.what(), "UNAVAILABLE: connection refused");
  EXPECT_STREQ(RpcError(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "late")).what(), "DEADLINE_EXCEEDED: late");

  const std::vector<std::pair<grpc::StatusCode, std::string>> names = {
      {grpc::StatusCode::OK, "OK"},
      {grpc::StatusCode::CANCELLED, "CANCELLED"},
      {grpc::StatusCode::UNAUTHENTICATED, "UNAUTHENTICATED"},
      {grpc::StatusCode::DATA_LOSS, "DATA_LOSS"},
      {static_cast<grpc::StatusCode>(20), "CODE_20"}};
  for (const auto& [code, name] : names) EXPECT_EQ(kestrova::client::status_code_name(code), name);
}

// The expected targets show the default ports (443 for https, 80 for http), a trailing slash
// dropped, the scheme matched without regard to case, a bare host:port taken as plain text, and a
// bracketed IPv6 host kept as written.
TEST(BaseUrl, AcceptedForms) {
  struct Case {
    const char* url;
    const char* target;
    bool tls;
  };
  const std::vector<Case> cases = {
      {"https://api.kestrova.com", "api.kestrova.com:443", true},
      {"https://api.kestrova.com/", "api.kestrova.com:443", true},
      {"HTTPS://api.kestrova.com:8443", "api.kestrova.com:8443", true},
      {"http://localhost", "localhost:80", false},
      {"http://localhost:8080/", "localhost:8080", false},
      {"127.0.0.1:50051", "127.0.0.1:50051", false},
      {"[::1]:50051", "[::1]:50051", false},
      {"https://[::1]", "[::1]:443", true},
  };
  for (const auto& c : cases) {
    const auto endpoint = kestrova::client::parse_base_url(c.url);
    EXPECT_EQ(endpoint.target, c.target) << c.url;
    EXPECT_EQ(endpoint.tls, c.tls) << c.url;
  }
}

// Each URL must throw invalid_argument whose text quotes the URL. Any other exception type escapes
// the catch and fails the test. The list covers a missing scheme or port, other schemes, an empty
// host or port, ports 0 and 65536, a path, user info, a space and an unbracketed or portless IPv6
// address.
TEST(BaseUrl, RejectedForms) {
  for (const char* url : {"", "localhost", "api.kestrova.com", "ftp://host:21", "grpc://host:1", "https://",
                          "https://:443", "https://host:", "https://host:0", "https://host:65536", "host:port",
                          "https://host/v2", "https://user@host", "http://ho st", "[::1]", "::1:50051"}) {
    try {
      kestrova::client::parse_base_url(url);
      ADD_FAILURE() << "accepted: \"" << url << "\"";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr("Invalid base URL \"" + std::string(url) + "\"")) << url;
    }
  }
}

// The cases show that the pat wins when both are given and that an empty pat counts as absent, so
// the token is used instead.
TEST(AuthHelper, TheFirstMetadataPairCarriesTheCredentials) {
  struct Case {
    std::optional<std::string> pat;
    std::optional<std::string> token;
    std::pair<std::string, std::string> first;
  };
  const std::vector<Case> cases = {
      {"p-1", std::nullopt, {"authorization", "Key p-1"}},
      {std::nullopt, "t-1", {"x-kestrova-session-token", "t-1"}},
      {"p-1", "t-1", {"authorization", "Key p-1"}},
      {"", "t-1", {"x-kestrova-session-token", "t-1"}},
  };
  for (const auto& c : cases) {
    const AuthHelper helper("u", "a", "https://api.kestrova.com", c.pat, c.token);
    ASSERT_FALSE(helper.metadata().empty());
    EXPECT_EQ(helper.metadata().front(), c.first);
  }
  for (const auto& [pat, token] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {std::nullopt, std::nullopt}, {"", ""}, {"", std::nullopt}}) {
    try {
      AuthHelper("u", "a", "https://api.kestrova.com", pat, token);
      ADD_FAILURE() << "no credentials accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Either pat or token must be provided");
    }
  }
}

TEST(BaseClient, HoldsIdentityBaseAndAuthHelper) {
  const BaseClient client("user-1", "app-1", "http://localhost:9", "p", std::nullopt);
  EXPECT_EQ(client.user_app_id().user_id(), "user-1");
  EXPECT_EQ(client.user_app_id().app_id(), "app-1");
  EXPECT_EQ(client.base(), "http://localhost:9");
  EXPECT_EQ(client.auth_helper().base(), "http://localhost:9");

  UninitialisedClient later;
  EXPECT_THROW(later.auth_helper(), std::logic_error);
  // A failed init must leave the client still uninitialised, which the next line checks.
  EXPECT_THROW(later.init_client("u", "", "not a url", "p", std::nullopt), std::invalid_argument);
  EXPECT_THROW(later.auth_helper(), std::logic_error);
  // An empty app id is accepted; with only a token, the token becomes the first metadata value.
  later.init_client("u", "", "127.0.0.1:1", std::nullopt, "tok");
  EXPECT_EQ(later.auth_helper().metadata().front().second, "tok");
  EXPECT_EQ(later.user_app_id().user_id(), "u");

  later.replace_auth_helper(std::make_unique<FixedMetadataHelper>());
  EXPECT_EQ(later.auth_helper().metadata().front().second, "Key replaced");
}

TEST(AuthHelper, EachStubAndChannelIsNewWithItsOwnConnection) {
  PeerRecordingService service;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a port, which is written into port once the server starts.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_NE(port, 0);

  const AuthHelper helper("u", "a", "127.0.0.1:" + std::to_string(port), "p", std::nullopt);
  auto [stub1, channel1] = helper.get_stub_and_channel();
  auto [stub2, channel2] = helper.get_stub_and_channel();
  EXPECT_NE(stub1, stub2);
  EXPECT_NE(channel1, channel2);
  EXPECT_EQ(stub1->channel(), channel1);
  EXPECT_EQ(stub2->channel(), channel2);
  EXPECT_NE(channel1->connection()->channel, channel2->connection()->channel);
  // Lazy: nothing connects before the first call.
  EXPECT_EQ(channel1->connection()->channel->GetState(false), GRPC_CHANNEL_IDLE);

  // Calling stub1 again after stub2 lets peers[2] show that stub1 reuses its own connection rather
  // than opening a new one.
  for (auto* stub : {stub1.get(), stub2.get(), stub1.get()}) {
    grpc::ClientContext context;
    kestrova_grpc::MultiAnnotationResponse response;
    ASSERT_TRUE(stub->PostAnnotations(&context, {}, &response).ok());
  }
  const auto peers = service.peers();
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_NE(peers[0], peers[1]);  // a connection of its own for each channel
  EXPECT_EQ(peers[0], peers[2]);
  server->Shutdown();
}

TEST(Channel, ClosingRefusesNewCallsWhileACallInFlightFinishes) {
  TestApiServer server;
  std::atomic<bool> release{false};
  // Holds the call open until the test releases it or the server shuts down, then writes one
  // response.
  server.push_work_script([&](kestrova::testing::ServerCall& call) {
    while (!release.load() && !call.shutting_down()) call.pause(std::chrono::milliseconds(5));
    Response response;
    response.mutable_status()->set_code(kestrova_grpc::SUCCESS);
    call.write(response);
    call.wait_for_request_end(std::chrono::seconds(10));
    return grpc::Status::OK;
  });

  const AuthHelper helper("u", "a", server.address(), "p", std::nullopt);
  auto [stub, channel] = helper.get_stub_and_channel();
  auto in_flight = std::make_unique<OneRequestCall>();
  auto done = in_flight->done();
  in_flight->start(*stub);
  // Waits until the server has the call, so it is in flight when the channel closes.
  ASSERT_TRUE(server.wait_for_work_calls(1, std::chrono::seconds(10)));

  EXPECT_FALSE(channel->closed());
  channel->close();
  channel->close();  // idempotent
  EXPECT_TRUE(channel->closed());
  EXPECT_TRUE(stub->channel()->closed());

  // Start throws during preparation, so no thread is created and the destructor has nothing to
  // join.
  OneRequestCall refused;
  try {
    refused.start(*stub);
    ADD_FAILURE() << "a call started on a closed channel";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Cannot invoke RPC: Channel closed!");
  }
  grpc::ClientContext context;
  kestrova_grpc::MultiAnnotationResponse response;
  EXPECT_THROW(stub->PostAnnotations(&context, {}, &response), ChannelClosedError);

  // Lets the script answer. The in-flight call must then end OK with one response, and the
  // server's single work call shows the refused call never reached it.
  release = true;
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const grpc::Status status = done.get();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(in_flight->responses(), 1);
  EXPECT_EQ(server.work_call_count(), 1u);
}

TEST(Inputs, UploadSendsTheBatchWithCredentials) {
  TestApiServer server;
  Inputs inputs("user-1", "app-1", "pat-abc", server.address());
  const auto response = inputs.upload_annotations({annotation("in-1"), annotation("in-2")});
  EXPECT_EQ(response.annotations_size(), 2);

  const auto requests = server.annotation_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].user_app_id().user_id(), "user-1");
  EXPECT_EQ(requests[0].user_app_id().app_id(), "app-1");
  ASSERT_EQ(requests[0].annotations_size(), 2);
  EXPECT_EQ(requests[0].annotations(1).input_id(), "in-2");
  EXPECT_THAT(server.annotation_metadata().at(0), Contains(Pair("authorization", "Key pat-abc")));

  // Built with a session token and no pat, so the second upload must carry only the token header.
  Inputs with_token("user-1", "app-1", std::nullopt, server.address(), "session-1");
  with_token.upload_annotations({annotation("in-3")});
  ASSERT_EQ(server.annotation_metadata().size(), 2u);
  EXPECT_THAT(server.annotation_metadata()[1], Contains(Pair("x-kestrova-session-token", "session-1")));
  EXPECT_THAT(server.annotation_metadata()[1], Not(Contains(::testing::Key("authorization"))));
}

TEST(Inputs, FailedUploadRaisesRpcErrorWithTheCode) {
  // Held in a unique_ptr so the server can be destroyed partway through the test.
  auto server = std::make_unique<TestApiServer>();
  Inputs inputs("u", "a", "pat-abc", server->address());
  server->set_post_annotations_status(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not yours"));
  try {
    inputs.upload_annotations({annotation("in-1")});
    ADD_FAILURE() << "upload succeeded";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(e.details(), "not yours");
  }
  // The injected status stays in force until reset, so the next upload succeeds only after this
  // line.
  server->set_post_annotations_status(grpc::Status::OK);
  EXPECT_NO_THROW(inputs.upload_annotations({annotation("in-2")}));

  const std::string address = server->address();
  server.reset();  // nothing listens there any more
  // A new client aimed at the address where nothing listens any more; the failure comes from the
  // transport, not from a server status.
  Inputs unreachable("u", "a", "pat-abc", address);
  try {
    unreachable.upload_annotations({annotation("in-3")});
    ADD_FAILURE() << "upload succeeded";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::UNAVAILABLE);
  }
}

// The pat reaches the upload metadata, an error from a refused upload, an error quoting a bad URL
// and a message that is logged twice. Exactly two captured records means the uploads and failures
// added none beyond the two logger calls.
TEST(Secrets, ThePatNeverReachesALogRecordOrAnErrorText) {
  const std::string pat = "pat-TOP-SECRET-42";
  kestrova::utils::LogCapture capture;
  TestApiServer server;
  std::vector<std::string> error_texts;

  Inputs inputs("u", "a", pat, server.address());
  inputs.upload_annotations({annotation("in-1")});
  server.set_post_annotations_status(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad credentials"));
  try {
    inputs.upload_annotations({annotation("in-2")});
  } catch (const std::exception& e) {
    error_texts.push_back(e.what());
  }
  try {
    // The invalid URL makes the constructor throw; its text quotes the URL but must not quote the
    // pat.
    Inputs("u", "a", pat, "not a url");
  } catch (const std::exception& e) {
    error_texts.push_back(e.what());
  }
  kestrova_grpc::RunnerItem item;
  item.mutable_auto_annotation_request()->set_authorization_value(pat);
  kestrova::utils::logger.info("item: %s", item);
  kestrova::utils::logger.debug("%s", item.auto_annotation_request());

  ASSERT_EQ(error_texts.size(), 2u);
  for (const auto& text : error_texts) EXPECT_THAT(text, Not(HasSubstr(pat)));
  EXPECT_EQ(capture.records().size(), 2u);
  EXPECT_FALSE(capture.contains_substring(pat));
}

// GRPCServer against real gRPC clients on loopback: plaintext and TLS ports (a self-signed
// certificate made with openssl), the receive limit, the bound on concurrent calls, the
// channel arguments and the TLS settings' failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "kestrova/utils/log_capture.hpp"
#include "kestrova_grpc/service.grpc.pb.h"
#include "kestrova_protocol/utils/grpc_server.hpp"

namespace ku = kestrova::utils;
using namespace std::chrono_literals;
using kestrova::testing::eventually;
using kestrova_protocol::utils::GRPCServer;

namespace {

// Answers PostAnnotations with the number of annotations; while held, each call waits in its
// handler until released.
class AnnotationService final : public kestrova_grpc::KestrovaApi::Service {
 public:
  // Bumps the count of calls entered and wakes wait_entered, then stays in the handler while
  // holding_ is set. The wait gives up after 20s whatever the flag says, so a test that never
  // releases still lets its calls end. The answer is the request's annotation count as text, which
  // post checks against "1".
  grpc::Status PostAnnotations(grpc::ServerContext*, const kestrova_grpc::PostAnnotationsRequest* request,
                               kestrova_grpc::MultiAnnotationResponse* response) override {
    {
      std::unique_lock lock(mu_);
      ++entered_;
      // changed_ is shared with release and wait_entered, so notify_all is needed to wake a waiter
      // for the count among handlers waiting for release.
      changed_.notify_all();
      changed_.wait_for(lock, 20s, [&] { return !holding_; });
    }
    response->mutable_status()->set_description(std::to_string(request->annotations_size()));
    return grpc::Status::OK;
  }

  // Needs no notify: setting holding_ never satisfies any waiter's predicate. Calls that already
  // passed their wait are not held back.
  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  // Wakes every held handler at once; waiters in wait_entered wake too and recheck their own
  // count.
  void release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    changed_.notify_all();
  }
  // True once at least n calls have entered in all, counting ones that have already ended; false
  // after 20s. The count is never reset.
  bool wait_entered(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return entered_ >= n; });
  }
  // Counts every call that reached the handler, so a refused call shows up as no change in this
  // number.
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool holding_ = false;
};

// One PostAnnotations call with an annotation whose id has `id_bytes` bytes.
grpc::Status post(const std::shared_ptr<grpc::Channel>& channel, std::size_t id_bytes = 8) {
  auto stub = kestrova_grpc::KestrovaApi::NewStub(channel);
  grpc::ClientContext context;
  // The deadline bounds a call that the server never answers, so a broken test fails rather than
  // hangs.
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  kestrova_grpc::PostAnnotationsRequest request;
  // The id's length sets the request's size. For example, 8000 bytes is over a 4096-byte receive
  // limit and 1000 bytes is under it.
  request.add_annotations()->set_id(std::string(id_bytes, 'a'));
  kestrova_grpc::MultiAnnotationResponse response;
  grpc::Status status = stub->PostAnnotations(&context, request, &response);
  // A successful call with the wrong count becomes INTERNAL, so ok() means the handler saw exactly
  // the one annotation sent.
  if (status.ok() && response.status().description() != "1") return {grpc::StatusCode::INTERNAL, "wrong answer"};
  return status;
}

std::shared_ptr<grpc::Channel> plaintext_channel(int port) {
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
}

// Sets or unsets an environment variable for a test's life, restoring it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into old_ before set runs, because setenv and unsetenv may
    // invalidate the pointer that getenv returned. nullopt means the variable was unset and will
    // be unset again.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Kept as a pointer, not copied; every caller here passes a string literal.
  const char* name_;
  std::optional<std::string> old_;
};

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A self-signed certificate for localhost and 127.0.0.1, with its key, made once per process.
class TlsFiles : public ::testing::Environment {
 public:
  // Valid only once SetUp has run, which gtest does for global environments before any test.
  static const TlsFiles& get() { return *instance_; }

  void SetUp() override {
    instance_ = this;
    // mkdtemp replaces the XXXXXX in place, so dir_template holds the created directory's name
    // afterwards.
    char dir_template[] = "/tmp/kp_grpc_server_XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    dir = dir_template;
    key = dir + "/key.pem";
    cert = dir + "/cert.pem";
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                                " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
                                " -keyout " + key + " -out " + cert + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // The empty file and the non-PEM file are the inputs for the failure cases: one cannot be read
    // as a key at all, and gRPC cannot use the other.
    empty = dir + "/empty.pem";
    std::ofstream(empty).close();
    garbage = dir + "/garbage.pem";
    std::ofstream(garbage) << "not a PEM file\n";
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

  std::string dir, key, cert, empty, garbage;

 private:
  static inline TlsFiles* instance_ = nullptr;
};

// Registered during static initialization so it is in place before RUN_ALL_TESTS; gtest takes
// ownership of the environment.
const auto* const tls_environment = ::testing::AddGlobalTestEnvironment(new TlsFiles);

std::shared_ptr<grpc::Channel> tls_channel(int port) {
  grpc::SslCredentialsOptions options;
  // The self-signed certificate is the only root trusted, so the handshake succeeds only against
  // this test's server.
  options.pem_root_certs = read_file(TlsFiles::get().cert);
  grpc::ChannelArguments args;
  // The channel dials an IP address, but the certificate is checked against the name "localhost".
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(options), args);
}

// ---- construction ----

TEST(GRPCServerTest, ChannelArgumentsAndTheBoundFollowTheConstructorsArguments) {
  using Args = std::vector<GRPCServer::ChannelArgument>;
  // The arguments every server carries: a 64 MiB receive limit (67108864 = 64 × 1024 × 1024), a
  // minimum ping interval and keepalive without calls.
  const Args base{{GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, 67108864},
                  {"grpc.http2.min_ping_interval_without_data_ms", 60000},
                  {"grpc.keepalive_permit_without_calls", 1}};
  struct Case {
    const char* name;
    std::function<std::unique_ptr<GRPCServer>()> make;
    Args arguments;
    std::optional<std::size_t> bound;
  };
  Args gzip = base;
  gzip.emplace_back("grpc.default_compression_algorithm", static_cast<int>(GRPC_COMPRESS_GZIP));
  Args small_limit = base;
  // Only the receive limit, the first entry, follows the constructor's second argument.
  small_limit[0].second = 1024;
  // The expected bound is workers plus queue size, for example 2 + 3 = 5 and 4 + 0 = 4. The
  // "defaults" case expects 14 from 4 workers, as a queue of 10 gives. GRPC_COMPRESS_NONE adds no
  // argument at all.
  const std::vector<Case> cases{
      {"defaults", [] { return std::make_unique<GRPCServer>(4); }, base, 14},
      {"no bound", [] { return std::make_unique<GRPCServer>(4, 67108864, std::nullopt); }, base, std::nullopt},
      {"no queue", [] { return std::make_unique<GRPCServer>(4, 67108864, 0); }, base, 4},
      {"receive limit", [] { return std::make_unique<GRPCServer>(2, 1024, 3); }, small_limit, 5},
      {"gzip", [] { return std::make_unique<GRPCServer>(4, 67108864, 10, GRPC_COMPRESS_GZIP); }, gzip, 14},
      {"no compression",
       [] { return std::make_unique<GRPCServer>(4, 67108864, 10, GRPC_COMPRESS_NONE); }, base, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto server = c.make();
    EXPECT_EQ(server->channel_arguments(), c.arguments);
    EXPECT_EQ(server->max_concurrent_rpcs(), c.bound);
  }
}

// ---- ports ----

TEST(GRPCServerTest, APlaintextPortServesARealClient) {
  // Both TLS variables are unset, so a plaintext port cannot depend on them.
  ScopedEnv cert("TLS_CERT_PATH", std::nullopt);
  ScopedEnv key("TLS_KEY_PATH", std::nullopt);
  ku::LogCapture capture(ku::LogLevel::debug);
  AnnotationService service;
  GRPCServer server(2);
  int port = 0;
  // Port 0 lets the system pick a free port. The chosen one is written to port once Start has run,
  // hence the check after Start.
  server.RegisterService(&service).add_port_to_server("127.0.0.1:0", false, &port);
  // The log names the address as given, ":0" included, not the chosen port.
  EXPECT_EQ(capture.count(ku::LogLevel::info, "Adding insecure port 127.0.0.1:0"), 1u);
  server.Start();
  ASSERT_GT(port, 0);
  EXPECT_TRUE(post(plaintext_channel(port)).ok());
  // Adding a port after Start is refused with logic_error.
  EXPECT_THROW(server.add_port_to_server("127.0.0.1:0"), std::logic_error);
}

TEST(GRPCServerTest, ATlsPortServesATlsClientAndRefusesAPlaintextOne) {
  const TlsFiles& files = TlsFiles::get();
  ScopedEnv cert("TLS_CERT_PATH", files.cert);
  ScopedEnv key("TLS_KEY_PATH", files.key);
  ku::LogCapture capture(ku::LogLevel::debug);
  AnnotationService service;
  GRPCServer server(2);
  int port = 0;
  server.RegisterService(&service).add_port_to_server("127.0.0.1:0", true, &port);
  server.Start();
  ASSERT_GT(port, 0);

  const grpc::Status secure = post(tls_channel(port));
  EXPECT_TRUE(secure.ok()) << secure.error_message();
  // A plaintext client fails at the TLS port before any call is made, so the count of calls
  // entered stays at the one TLS call.
  const grpc::Status plain = post(plaintext_channel(port));
  EXPECT_EQ(plain.error_code(), grpc::StatusCode::UNAVAILABLE) << plain.error_message();
  EXPECT_EQ(service.entered(), 1) << "the plaintext call reached the service";

  EXPECT_EQ(capture.count(ku::LogLevel::info, "Adding secure port 127.0.0.1:0"), 1u);
  // Not a byte of the key reaches a log line.
  const std::string key_text = read_file(files.key);
  // Checks each captured record for the PEM header's "PRIVATE KEY" text and for the key's first
  // line after that header.
  for (const auto& record : capture.records()) {
    EXPECT_THAT(record.message, ::testing::Not(::testing::HasSubstr("PRIVATE KEY")));
    // One past the first newline is the start of the second line, the first line of the key's
    // body.
    std::size_t line_start = key_text.find('\n') + 1;
    const std::string key_body_line = key_text.substr(line_start, key_text.find('\n', line_start) - line_start);
    EXPECT_THAT(record.message, ::testing::Not(::testing::HasSubstr(key_body_line)));
  }
}

// What a TLS setting names in a failure case.
enum class TlsPath { unset, empty_text, key, cert, missing, directory, empty_file };

// Maps each case to the value given to ScopedEnv: nullopt unsets the variable, while "" sets it to
// empty text.
std::optional<std::string> tls_path(TlsPath path) {
  const TlsFiles& f = TlsFiles::get();
  switch (path) {
    case TlsPath::unset:
      return std::nullopt;
    case TlsPath::empty_text:
      return "";
    case TlsPath::key:
      return f.key;
    case TlsPath::cert:
      return f.cert;
    case TlsPath::missing:
      return f.dir + "/nothing.pem";
    case TlsPath::directory:
      return f.dir;
    case TlsPath::empty_file:
      return f.empty;
  }
  // Reached only for a value outside the enum's named ones.
  return std::nullopt;
}

struct TlsFailure {
  const char* name;
  TlsPath key;           // TLS_KEY_PATH
  TlsPath cert;          // TLS_CERT_PATH
  const char* setting;   // the setting that the error names
  // nullopt means the error is expected to be a std::runtime_error that is not a
  // std::system_error.
  std::optional<int> errc;  // the error's errno, for a std::system_error
};

class TlsSettings : public ::testing::TestWithParam<TlsFailure> {};

TEST_P(TlsSettings, AKeyOrCertificateThatCannotBeReadFailsNamingItsSettingAndAddsNoPort) {
  const TlsFailure& c = GetParam();
  ScopedEnv cert("TLS_CERT_PATH", tls_path(c.cert));
  ScopedEnv key("TLS_KEY_PATH", tls_path(c.key));
  ku::LogCapture capture(ku::LogLevel::debug);
  AnnotationService service;
  GRPCServer server(1);
  server.RegisterService(&service);
  int port = -1;
  try {
    server.add_port_to_server("127.0.0.1:0", true, &port);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(c.setting));
    ASSERT_TRUE(c.errc.has_value()) << e.what();
    EXPECT_EQ(e.code().value(), *c.errc) << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(c.setting));
    EXPECT_FALSE(c.errc.has_value()) << e.what();
  }
  // gtest builds the streamed message only on failure, so front() is called only when records
  // exist. An empty capture also shows that the "Adding secure port" line did not appear.
  EXPECT_TRUE(capture.records().empty()) << capture.records().front().message;
  // Start still succeeds with no port at all, and port keeps -1 because no port was ever added for
  // it to be written to.
  server.Start();  // with no port at all: nothing was added, plaintext or otherwise
  EXPECT_EQ(port, -1);
}

// Unset and empty paths both give ENOENT, and a directory gives EISDIR. An empty file gives a
// runtime_error with no errno. With both variables unset, the key's setting is the one named.
INSTANTIATE_TEST_SUITE_P(
    Failures, TlsSettings,
    ::testing::Values(TlsFailure{"KeyUnset", TlsPath::unset, TlsPath::cert, "TLS_KEY_PATH", ENOENT},
                      TlsFailure{"KeyEmptyText", TlsPath::empty_text, TlsPath::cert, "TLS_KEY_PATH", ENOENT},
                      TlsFailure{"BothUnsetKeyFirst", TlsPath::unset, TlsPath::unset, "TLS_KEY_PATH", ENOENT},
                      TlsFailure{"KeyMissing", TlsPath::missing, TlsPath::cert, "TLS_KEY_PATH", ENOENT},
                      TlsFailure{"KeyUnreadable", TlsPath::directory, TlsPath::cert, "TLS_KEY_PATH", EISDIR},
                      TlsFailure{"KeyFileEmpty", TlsPath::empty_file, TlsPath::cert, "TLS_KEY_PATH", std::nullopt},
                      TlsFailure{"CertUnset", TlsPath::key, TlsPath::unset, "TLS_CERT_PATH", ENOENT},
                      TlsFailure{"CertMissing", TlsPath::key, TlsPath::missing, "TLS_CERT_PATH", ENOENT},
                      TlsFailure{"CertFileEmpty", TlsPath::key, TlsPath::empty_file, "TLS_CERT_PATH", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Here adding the port succeeds, because both files can be read. The failure comes from Start, and
// afterwards server() throws logic_error because no server was built.
TEST(GRPCServerTest, TlsFilesThatGrpcCannotUseStopTheStart) {
  const TlsFiles& files = TlsFiles::get();
  ScopedEnv cert("TLS_CERT_PATH", files.garbage);
  ScopedEnv key("TLS_KEY_PATH", files.key);
  AnnotationService service;
  GRPCServer server(1);
  int port = -1;
  server.RegisterService(&service).add_port_to_server("127.0.0.1:0", true, &port);
  EXPECT_THROW(server.Start(), std::runtime_error);
  EXPECT_THROW(server.server(), std::logic_error);
}

// ---- limits ----

TEST(GRPCServerTest, AMessageOverTheReceiveLimitIsRefused) {
  AnnotationService service;
  GRPCServer server(1, 4096);
  int port = 0;
  server.RegisterService(&service).add_port_to_server("127.0.0.1:0", false, &port);
  server.Start();
  const auto channel = plaintext_channel(port);
  EXPECT_TRUE(post(channel, 1000).ok());
  EXPECT_EQ(post(channel, 8000).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // The oversized call was refused before reaching the handler, so only the first call entered.
  EXPECT_EQ(service.entered(), 1);
}

struct BoundCase {
  const char* name;
  std::size_t workers;
  std::optional<std::size_t> qsize;
  int held;          // calls held in the handler at once: the bound, or more without one
  bool next_refused;  // a further call is refused meanwhile
};

class ConcurrentCalls : public ::testing::TestWithParam<BoundCase> {};

TEST_P(ConcurrentCalls, CallsBeyondTheBoundAreRefusedUntilOneEnds) {
  const BoundCase c = GetParam();
  AnnotationService service;
  GRPCServer server(c.workers, 67108864, c.qsize);
  int port = 0;
  server.RegisterService(&service).add_port_to_server("127.0.0.1:0", false, &port);
  server.Start();
  const auto channel = plaintext_channel(port);

  // Set before any call starts, so each call stays in the handler and takes up one of the bound's
  // places.
  service.hold();
  std::vector<grpc::Status> held(c.held);
  std::vector<std::thread> callers;
  // Each thread writes only its own slot of held, and the joins below come before held is read.
  for (int i = 0; i < c.held; ++i) callers.emplace_back([&, i] { held[i] = post(channel); });
  ASSERT_TRUE(service.wait_entered(c.held));

  // Only with a bound: the extra call is refused with RESOURCE_EXHAUSTED while the held calls fill
  // every place, and it never enters the handler.
  if (c.next_refused) {
    const grpc::Status next = post(channel);
    EXPECT_EQ(next.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << next.error_message();
    EXPECT_EQ(service.entered(), c.held);
  }
  service.release();
  for (auto& t : callers) t.join();
  for (const auto& status : held) EXPECT_TRUE(status.ok()) << status.error_message();
  // Once the held calls have ended, calls are served again.
  EXPECT_TRUE(eventually([&] { return post(channel).ok(); }));
}

// WorkersAndQueue holds 1 + 1 = 2 calls and WorkersAlone holds 2 + 0 = 2. NoBound expects six
// calls in the handler at once with a single worker, and no refusal.
INSTANTIATE_TEST_SUITE_P(Bounds, ConcurrentCalls,
                         ::testing::Values(BoundCase{"WorkersAndQueue", 1, 1, 2, true},
                                           BoundCase{"WorkersAlone", 2, 0, 2, true},
                                           BoundCase{"NoBound", 1, std::nullopt, 6, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

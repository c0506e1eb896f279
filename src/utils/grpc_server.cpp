// GRPCServer: preset channel arguments, a bound on concurrent calls, TLS ports from files.
#include "kestrova_protocol/utils/grpc_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <grpc/support/time.h>
#include <grpcpp/resource_quota.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "kestrova/utils/logging.hpp"

namespace kestrova_protocol::utils {

namespace {

// An unset variable and one set to the empty string both give "", and read_tls_file reports either
// one as not set.
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// The whole file as raw bytes. Errors name the setting; the bytes never reach a message.
std::string read_tls_file(const char* setting, const std::string& path, const char* content) {
  if (path.empty()) {
    throw std::system_error(ENOENT, std::generic_category(),
                            std::string(setting) + " is not set: a TLS port needs the " + content + " file");
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), std::string(setting) + ": cannot open " + path);
  // Closes the descriptor on every way out of the function, including each throw below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string bytes;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), std::string(setting) + ": cannot read " + path);
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  // An empty file is refused here and is not passed on as an empty key or chain.
  if (bytes.empty()) throw std::runtime_error(std::string(setting) + " names an empty file: " + path);
  return bytes;
}

}  // namespace

GRPCServer::GRPCServer(std::size_t max_workers, int max_msg_length, std::optional<std::size_t> max_qsize,
                       std::optional<grpc_compression_algorithm> compression)
    : builder_(std::make_unique<grpc::ServerBuilder>()) {
  channel_arguments_ = {
      {GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, max_msg_length},
      {"grpc.http2.min_ping_interval_without_data_ms", 60000},
      {"grpc.keepalive_permit_without_calls", 1},
  };
  // Only a real algorithm becomes the channel default; GRPC_COMPRESS_NONE adds nothing.
  if (compression && *compression != GRPC_COMPRESS_NONE) {
    channel_arguments_.emplace_back("grpc.default_compression_algorithm", static_cast<int>(*compression));
  }
  // Without max_qsize there is no bound and no resource quota. With max_workers 10 and max_qsize
  // 5, the bound is 15 concurrent calls.
  if (max_qsize) max_concurrent_rpcs_ = max_workers + *max_qsize;

  for (const auto& [key, value] : channel_arguments_) builder_->AddChannelArgument(key, value);
  // Synchronous calls run on the handler threads of one completion queue, which gRPC takes
  // from the resource quota: one thread polls for the next call while the others run calls,
  // and a call that finds no thread left to take over the polling is refused with
  // RESOURCE_EXHAUSTED. So the bound is the quota less the polling thread.
  builder_->SetSyncServerOption(grpc::ServerBuilder::NUM_CQS, 1);
  builder_->SetSyncServerOption(grpc::ServerBuilder::MIN_POLLERS, 1);
  if (max_concurrent_rpcs_) {
    // The quota is one thread more than the bound, for the polling thread, so 15 calls give 16
    // threads. Capping at INT_MAX - 1 keeps that sum within int.
    const std::size_t threads = std::min<std::size_t>(*max_concurrent_rpcs_, INT_MAX - 1) + 1;
    grpc::ResourceQuota quota("GRPCServer");
    quota.SetMaxThreads(static_cast<int>(threads));
    builder_->SetResourceQuota(quota);
  }
}

// A deadline of now gives pending calls no grace, so they are cancelled at once; Wait then blocks
// until the server has ended.
GRPCServer::~GRPCServer() {
  if (server_) {
    server_->Shutdown(gpr_now(GPR_CLOCK_MONOTONIC));
    server_->Wait();
  }
}

// builder_ is null once Start has run, so every builder step named by `operation` throws
// logic_error after that.
grpc::ServerBuilder& GRPCServer::unstarted(const char* operation) {
  if (!builder_) throw std::logic_error(std::string(operation) + " after Start()");
  return *builder_;
}

GRPCServer& GRPCServer::RegisterService(grpc::Service* service) {
  unstarted("RegisterService").RegisterService(service);
  return *this;
}

GRPCServer& GRPCServer::AddListeningPort(const std::string& addr, std::shared_ptr<grpc::ServerCredentials> creds,
                                         int* selected_port) {
  unstarted("AddListeningPort").AddListeningPort(addr, std::move(creds), selected_port);
  return *this;
}

GRPCServer& GRPCServer::add_port_to_server(const std::string& addr, bool enable_tls, int* selected_port) {
  grpc::ServerBuilder& builder = unstarted("add_port_to_server");
  // Both paths are read even for an insecure port, but only the TLS branch uses them. It reads the
  // key first, so a missing key is reported before a missing chain.
  const std::string cert_path = env_text("TLS_CERT_PATH");
  const std::string key_path = env_text("TLS_KEY_PATH");
  auto& logger = kestrova::utils::logger;
  if (!enable_tls) {
    logger.info("Adding insecure port %s", addr);
    builder.AddListeningPort(addr, grpc::InsecureServerCredentials(), selected_port);
    return *this;
  }
  // Clients are not asked for a certificate, so the port encrypts traffic without checking who the
  // callers are.
  grpc::SslServerCredentialsOptions options(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
  pair.private_key = read_tls_file("TLS_KEY_PATH", key_path, "private key");
  pair.cert_chain = read_tls_file("TLS_CERT_PATH", cert_path, "certificate chain");
  options.pem_key_cert_pairs.push_back(std::move(pair));
  std::shared_ptr<grpc::ServerCredentials> server_credentials = grpc::SslServerCredentials(options);
  logger.info("Adding secure port %s", addr);
  builder.AddListeningPort(addr, std::move(server_credentials), selected_port);
  return *this;
}

grpc::ServerBuilder& GRPCServer::builder() { return unstarted("builder"); }

void GRPCServer::Start() {
  std::unique_ptr<grpc::Server> server = unstarted("Start").BuildAndStart();
  // The builder is dropped even when BuildAndStart fails, so a failed Start cannot be tried again:
  // every later builder call, Start included, throws logic_error.
  builder_.reset();  // spent either way
  if (!server) throw std::runtime_error("The gRPC server could not be started (see gRPC's log for the cause)");
  server_ = std::move(server);
}

grpc::Server& GRPCServer::server() {
  // Shutdown and Wait both go through here, so calling either one before a successful Start throws
  // instead of touching a null server.
  if (!server_) throw std::logic_error("the server is not running: Start() has not succeeded");
  return *server_;
}

void GRPCServer::Shutdown(std::chrono::duration<double> grace) {
  // The grace is clamped to between 0 and 1e9 seconds. A negative grace means an immediate cancel,
  // and the upper cap keeps the nanosecond count (at most 1e18) within the 64-bit value gpr takes.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::max(std::chrono::duration<double>::zero(), std::min(grace, std::chrono::duration<double>(1e9))));
  server().Shutdown(gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(nanos.count(), GPR_TIMESPAN)));
}

void GRPCServer::Wait() { server().Wait(); }

}  // namespace kestrova_protocol::utils

// A gRPC server with preset channel arguments, a bound on concurrent calls, an optional default
// compression, and listening ports whose TLS key and certificate files the environment names.
// Its own library target (kestrova_grpc_server); the runner library does not use it.
#pragma once

#include <grpc/compression.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova_protocol::utils {

// The server is assembled as gRPC C++ assembles one: services and ports are added first, then
// Start() binds the ports and starts serving; a port's number is reported once bound.
//
// Calls run on the server's handler threads. With a bound (max_qsize set), at most
// max_workers + max_qsize calls of synchronous services are in progress at once; a further
// call is refused at once with RESOURCE_EXHAUSTED. Without one, handler threads are added as
// calls need them.
class GRPCServer {
 public:
  using ChannelArgument = std::pair<std::string, int>;

  // max_workers: the handler threads that the bound is sized for; max_msg_length: the largest
  // message received, in bytes; compression: the default algorithm of the server's messages
  // (none, or GRPC_COMPRESS_NONE, leaves gRPC's default).
  explicit GRPCServer(std::size_t max_workers, int max_msg_length = 67108864,
                      std::optional<std::size_t> max_qsize = 10,
                      std::optional<grpc_compression_algorithm> compression = std::nullopt);
  // A started server is shut down without grace: calls in progress are cancelled.
  ~GRPCServer();
  GRPCServer(const GRPCServer&) = delete;
  GRPCServer& operator=(const GRPCServer&) = delete;

  // The channel arguments handed to the server, in order: the receive limit,
  // "grpc.http2.min_ping_interval_without_data_ms" 60000, "grpc.keepalive_permit_without_calls"
  // 1, and "grpc.default_compression_algorithm" when a compression is set.
  const std::vector<ChannelArgument>& channel_arguments() const { return channel_arguments_; }
  // max_workers + max_qsize, or none without a bound.
  std::optional<std::size_t> max_concurrent_rpcs() const { return max_concurrent_rpcs_; }

  // Before Start(). The service must outlive the server.
  GRPCServer& RegisterService(grpc::Service* service);
  // Before Start(): a port with the caller's credentials. *selected_port receives the bound
  // port number at Start().
  GRPCServer& AddListeningPort(const std::string& addr, std::shared_ptr<grpc::ServerCredentials> creds,
                               int* selected_port = nullptr);
  // Before Start(): a plaintext port at addr ("host:port"; port 0 picks a free one), or with
  // enable_tls a TLS port whose PEM private key and certificate chain are read now from the
  // files named by TLS_KEY_PATH and TLS_CERT_PATH (without client-certificate authentication).
  // *selected_port receives the bound port number at Start().
  // A TLS port whose setting is unset or empty, or whose file is missing or unreadable, throws
  // std::system_error; an empty file throws std::runtime_error. Either names the setting, and
  // no port is added.
  GRPCServer& add_port_to_server(const std::string& addr, bool enable_tls = false, int* selected_port = nullptr);
  // Before Start(): gRPC's builder, for what the operations above do not cover (asynchronous or
  // generic services, completion queues). The arguments set by the constructor are not to be
  // changed through it.
  grpc::ServerBuilder& builder();

  // Binds every port and starts serving. std::runtime_error when gRPC cannot start the server
  // (a port that cannot be bound, TLS files that gRPC cannot use); gRPC logs the cause.
  void Start();
  // After Start(): the running server, with every operation of gRPC's own.
  grpc::Server& server();
  // After Start(): stops accepting calls and cancels those still in progress after `grace`.
  void Shutdown(std::chrono::duration<double> grace);
  // After Start(): blocks until the server has shut down.
  void Wait();

 private:
  grpc::ServerBuilder& unstarted(const char* operation);

  std::vector<ChannelArgument> channel_arguments_;
  std::optional<std::size_t> max_concurrent_rpcs_;
  std::unique_ptr<grpc::ServerBuilder> builder_;  // until Start()
  std::unique_ptr<grpc::Server> server_;          // from Start()
};

}  // namespace kestrova_protocol::utils

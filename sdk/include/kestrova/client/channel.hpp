// A closable channel to the API and the service stub over it.
//
// gRPC C++ channels cannot be closed. Ours marks itself closed and drops its reference to the
// gRPC channel: new calls are refused with ChannelClosedError, while calls already started
// keep the gRPC channel alive themselves and finish normally.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kestrova_grpc/service.grpc.pb.h"
#include "kestrova_grpc/service.pb.h"

namespace kestrova::client {

class Channel {
 public:
  explicit Channel(std::shared_ptr<grpc::Channel> channel);
  // A channel whose gRPC channel is made by `connect` at the first call. Until then nothing
  // of gRPC exists for it, so a process may fork safely after making one.
  explicit Channel(std::function<std::shared_ptr<grpc::Channel>()> connect);
  virtual ~Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Idempotent, thread-safe. Virtual so that tests can make it fail.
  virtual void close();
  bool closed() const;
  // In a fork child: closes the channel without destroying the gRPC objects that the parent
  // created, which must not be torn down in the child. They are left for the process end.
  void close_after_fork();

  // The open connection: the gRPC channel with the generated stub over it. Throws
  // ChannelClosedError once the channel is closed.
  struct Connection {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<kestrova_grpc::KestrovaApi::Stub> api;
  };
  std::shared_ptr<const Connection> connection() const;

 private:
  mutable std::mutex mu_;
  mutable std::function<std::shared_ptr<grpc::Channel>()> connect_;  // empty once connected
  mutable std::shared_ptr<const Connection> connection_;  // null until connected and once closed
  bool closed_ = false;
};

// A new channel to `target` with its own connection (no subchannel shared with other
// channels, so a new channel really reconnects). Does not connect until the first call.
std::shared_ptr<Channel> create_channel(const std::string& target,
                                        const std::shared_ptr<grpc::ChannelCredentials>& credentials);
// The same, with TLS (system roots) or plaintext credentials made at the first call too.
std::shared_ptr<Channel> create_channel(const std::string& target, bool tls);

class Stub {
 public:
  explicit Stub(std::shared_ptr<Channel> channel);

  // Prepares a ProcessRunnerItems call on `cq` (the asynchronous API): nothing is sent until
  // the caller starts it. Throws ChannelClosedError once the channel is closed. The channel
  // returned keeps the connection alive: the caller keeps it until the call has ended.
  struct PreparedCall {
    std::unique_ptr<grpc::ClientAsyncReaderWriter<kestrova_grpc::PostRunnerItemOutputsRequest,
                                                  kestrova_grpc::MultiRunnerItemResponse>>
        stream;
    std::shared_ptr<grpc::Channel> channel;
  };
  PreparedCall PrepareAsyncProcessRunnerItems(grpc::ClientContext* context, grpc::CompletionQueue* cq);

  // Blocking unary call. Throws ChannelClosedError when the channel is closed; otherwise
  // returns the call's status.
  grpc::Status PostAnnotations(grpc::ClientContext* context, const kestrova_grpc::PostAnnotationsRequest& request,
                               kestrova_grpc::MultiAnnotationResponse* response);

  const std::shared_ptr<Channel>& channel() const { return channel_; }

 private:
  std::shared_ptr<Channel> channel_;
};

}  // namespace kestrova::client

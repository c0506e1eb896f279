#include "kestrova/client/channel.hpp"

#include <utility>

#include "kestrova/client/errors.hpp"

namespace kestrova::client {

Channel::Channel(std::shared_ptr<grpc::Channel> channel) {
  auto connection = std::make_shared<Connection>();
  connection->api = kestrova_grpc::KestrovaApi::NewStub(channel);
  connection->channel = std::move(channel);
  connection_ = std::move(connection);
}

void Channel::close() {
  std::shared_ptr<const Connection> dropped;  // released outside the lock
  std::lock_guard lk(mu_);
  dropped = std::move(connection_);
}

bool Channel::closed() const {
  std::lock_guard lk(mu_);
  return connection_ == nullptr;
}

std::shared_ptr<const Channel::Connection> Channel::connection() const {
  std::lock_guard lk(mu_);
  if (!connection_) throw ChannelClosedError();
  return connection_;
}

std::shared_ptr<Channel> create_channel(const std::string& target,
                                        const std::shared_ptr<grpc::ChannelCredentials>& credentials) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  return std::make_shared<Channel>(grpc::CreateCustomChannel(target, credentials, args));
}

Stub::Stub(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

std::shared_ptr<grpc::Channel> Stub::ProcessRunnerItems(
    grpc::ClientContext* context,
    grpc::ClientBidiReactor<kestrova_grpc::PostRunnerItemOutputsRequest, kestrova_grpc::MultiRunnerItemResponse>*
        reactor) {
  auto connection = channel_->connection();
  connection->api->async()->ProcessRunnerItems(context, reactor);
  // Keeps the whole connection (channel and generated stub) alive for the call.
  return std::shared_ptr<grpc::Channel>(connection, connection->channel.get());
}

grpc::Status Stub::PostAnnotations(grpc::ClientContext* context, const kestrova_grpc::PostAnnotationsRequest& request,
                                   kestrova_grpc::MultiAnnotationResponse* response) {
  auto connection = channel_->connection();
  return connection->api->PostAnnotations(context, request, response);
}

}  // namespace kestrova::client

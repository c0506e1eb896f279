/*
 * Wraps a gRPC channel so that its connection is built on first use and can be closed. A Channel
 * starts either with a ready Connection (the gRPC channel plus its generated stub) or with a
 * connect function. The first call to connection() runs that function once, under the mutex, and
 * then drops it. close() and close_after_fork() mark the channel closed, and every later
 * connection() call throws ChannelClosedError. Stub gets the connection again for each RPC, and
 * the local shared pointer keeps it alive for the whole call.
 */
#include "kestrova/client/channel.hpp"

#include <utility>

#include "kestrova/client/errors.hpp"

namespace kestrova::client {

namespace {

// The stub is made from the channel before the channel is moved into the Connection; moving it
// first would hand NewStub an empty pointer.
std::shared_ptr<const Channel::Connection> make_connection(std::shared_ptr<grpc::Channel> channel) {
  auto connection = std::make_shared<Channel::Connection>();
  connection->api = kestrova_grpc::KestrovaApi::NewStub(channel);
  connection->channel = std::move(channel);
  return connection;
}

grpc::ChannelArguments channel_arguments() {
  grpc::ChannelArguments args;
  // Gives each channel its own subchannel pool rather than the process-wide one; the -1 sizes
  // below lift gRPC's message size limits in both directions.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  return args;
}

}  // namespace

Channel::Channel(std::shared_ptr<grpc::Channel> channel) : connection_(make_connection(std::move(channel))) {}

Channel::Channel(std::function<std::shared_ptr<grpc::Channel>()> connect) : connect_(std::move(connect)) {}

void Channel::close() {
  std::shared_ptr<const Connection> dropped;  // released outside the lock
  std::lock_guard lk(mu_);
  closed_ = true;
  // Dropping the function also frees the target and credentials it captured, and keeps any later
  // call from reconnecting.
  connect_ = nullptr;
  // dropped is declared before the lock guard, so it is destroyed after the guard unlocks; a last
  // reference to the Connection is torn down without mu_ held.
  dropped = std::move(connection_);
}

void Channel::close_after_fork() {
  std::lock_guard lk(mu_);
  closed_ = true;
  connect_ = nullptr;
  if (!connection_) return;
  // Never released: destroying a channel of the parent's gRPC instance in the child would
  // wait for threads that did not survive the fork.
  new std::shared_ptr<const Connection>(std::move(connection_));
}

bool Channel::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::shared_ptr<const Channel::Connection> Channel::connection() const {
  std::lock_guard lk(mu_);
  // Checked before connecting, so a closed channel never connects, even one that never had a
  // connection.
  if (closed_) throw ChannelClosedError();
  if (!connection_) {
    // Runs under mu_, so concurrent first callers wait and only one connection is made. If
    // connect_ or make_connection throws, connection_ stays empty and connect_ is kept, so the
    // next call tries again.
    connection_ = make_connection(connect_());
    connect_ = nullptr;
  }
  return connection_;
}

std::shared_ptr<Channel> create_channel(const std::string& target,
                                        const std::shared_ptr<grpc::ChannelCredentials>& credentials) {
  return std::make_shared<Channel>([target, credentials] {
    return grpc::CreateCustomChannel(target, credentials, channel_arguments());
  });
}

std::shared_ptr<Channel> create_channel(const std::string& target, bool tls) {
  return std::make_shared<Channel>([target, tls] {
    // The credentials are created inside the lambda, so each connect builds them anew: default SSL
    // options when tls is set, plaintext otherwise.
    auto credentials = tls ? grpc::SslCredentials(grpc::SslCredentialsOptions()) : grpc::InsecureChannelCredentials();
    return grpc::CreateCustomChannel(target, credentials, channel_arguments());
  });
}

Stub::Stub(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

Stub::PreparedCall Stub::PrepareAsyncProcessRunnerItems(grpc::ClientContext* context, grpc::CompletionQueue* cq) {
  auto connection = channel_->connection();
  PreparedCall prepared;
  prepared.stream = connection->api->PrepareAsyncProcessRunnerItems(context, cq);
  // Aliasing constructor: the returned channel pointer shares ownership of the whole Connection,
  // so the stub and channel outlive a close() for as long as the caller holds prepared.channel.
  prepared.channel = std::shared_ptr<grpc::Channel>(connection, connection->channel.get());
  return prepared;
}

grpc::Status Stub::PostAnnotations(grpc::ClientContext* context, const kestrova_grpc::PostAnnotationsRequest& request,
                                   kestrova_grpc::MultiAnnotationResponse* response) {
  auto connection = channel_->connection();
  return connection->api->PostAnnotations(context, request, response);
}

}  // namespace kestrova::client

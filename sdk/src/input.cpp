/*
 * Client for input-related calls that uploads annotations over gRPC. The stub comes from the auth
 * helper on first use and is cached under mu_. upload_annotations builds a request carrying the
 * user and app id and copies of the annotations, adds the auth metadata and a deadline, and throws
 * RpcError on any status other than OK.
 */
#include "kestrova/client/input.hpp"

#include <utility>

#include "kestrova/client/errors.hpp"

namespace kestrova::client {

Inputs::Inputs(std::string user_id, std::string app_id, std::optional<std::string> pat, std::string base_url,
               std::optional<std::string> token)
    : BaseClient(std::move(user_id), std::move(app_id), std::move(base_url), std::move(pat), std::move(token)) {}

Inputs::~Inputs() = default;

std::shared_ptr<Stub> Inputs::stub() {
  std::lock_guard lk(mu_);
  // Only the first call asks the auth helper; later calls reuse the cached stub. Only the first
  // member of the returned pair is kept.
  if (!stub_) stub_ = auth_helper().get_stub_and_channel().first;
  return stub_;
}

kestrova_grpc::MultiAnnotationResponse Inputs::upload_annotations(
    const std::vector<kestrova_grpc::Annotation>& annotations) {
  kestrova_grpc::PostAnnotationsRequest request;
  *request.mutable_user_app_id() = user_app_id();
  // Reserving up front avoids repeated growth. The cast is needed because protobuf sizes repeated
  // fields with int.
  request.mutable_annotations()->Reserve(static_cast<int>(annotations.size()));
  for (const auto& annotation : annotations) *request.add_annotations() = annotation;

  grpc::ClientContext context;
  for (const auto& [key, value] : auth_helper().metadata()) context.AddMetadata(key, value);
  // The deadline is absolute. A call that outlives UPLOAD_TIMEOUT ends with DEADLINE_EXCEEDED,
  // which reaches the caller as RpcError.
  context.set_deadline(std::chrono::system_clock::now() + UPLOAD_TIMEOUT);

  kestrova_grpc::MultiAnnotationResponse response;
  const grpc::Status status = stub()->PostAnnotations(&context, request, &response);
  if (!status.ok()) throw RpcError(status);
  return response;
}

}  // namespace kestrova::client

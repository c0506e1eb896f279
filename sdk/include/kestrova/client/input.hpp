// The inputs client: uploads annotations.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/client/base.hpp"
#include "kestrova_grpc/resources.pb.h"
#include "kestrova_grpc/service.pb.h"

namespace kestrova::client {

class Inputs : public BaseClient {
 public:
  static constexpr std::chrono::seconds UPLOAD_TIMEOUT{60};

  Inputs(std::string user_id, std::string app_id, std::optional<std::string> pat,
         std::string base_url = DEFAULT_BASE_URL, std::optional<std::string> token = std::nullopt);
  ~Inputs() override;

  // Uploads one batch of annotations (callers send at most 128). Blocks until the API answers
  // or UPLOAD_TIMEOUT passes; throws RpcError when the call fails, ChannelClosedError when the
  // client's channel was closed under it. The first upload opens the client's channel; later
  // ones reuse it.
  kestrova_grpc::MultiAnnotationResponse upload_annotations(const std::vector<kestrova_grpc::Annotation>& annotations);

 private:
  std::shared_ptr<Stub> stub();

  std::mutex mu_;
  std::shared_ptr<Stub> stub_;
};

}  // namespace kestrova::client

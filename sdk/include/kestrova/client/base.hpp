// The client base: credentials, the API endpoint and the stubs over it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/client/channel.hpp"
#include "kestrova_grpc/resources.pb.h"

namespace kestrova::client {

inline constexpr const char* DEFAULT_BASE_URL = "https://api.kestrova.com";

using Metadata = std::vector<std::pair<std::string, std::string>>;

// Where a base URL points: "https://host[:port]" (TLS, port 443 by default),
// "http://host[:port]" (plaintext, port 80 by default) or "host:port" (plaintext).
struct Endpoint {
  std::string target;  // "host:port"
  bool tls = false;
};
// Throws std::invalid_argument for any other form.
Endpoint parse_base_url(std::string_view base_url);

class AuthHelper {
 public:
  // Throws std::invalid_argument when neither a pat nor a token is given (or both are
  // empty), or when `base` is not a valid base URL.
  AuthHelper(std::string user_id, std::string app_id, std::string base, std::optional<std::string> pat,
             std::optional<std::string> token);
  virtual ~AuthHelper();
  AuthHelper(const AuthHelper&) = delete;
  AuthHelper& operator=(const AuthHelper&) = delete;

  // A new (stub, channel) pair, with its own connection, on every call.
  virtual std::pair<std::shared_ptr<Stub>, std::shared_ptr<Channel>> get_stub_and_channel() const;

  // Call metadata. The first pair carries the credentials: ("authorization", "Key " + pat)
  // when a pat is given, else ("x-kestrova-session-token", token).
  virtual const Metadata& metadata() const;

  const std::string& base() const { return base_; }
  const std::string& user_id() const { return user_id_; }
  const std::string& app_id() const { return app_id_; }

 private:
  std::string user_id_;
  std::string app_id_;
  std::string base_;
  Endpoint endpoint_;
  Metadata metadata_;
};

class BaseClient {
 public:
  BaseClient(std::string user_id, std::string app_id, std::string base, std::optional<std::string> pat,
             std::optional<std::string> token);
  virtual ~BaseClient();
  BaseClient(const BaseClient&) = delete;
  BaseClient& operator=(const BaseClient&) = delete;

  // Throws std::logic_error before the client is initialised.
  AuthHelper& auth_helper() const;
  // The same helper, shared: work that may outlive the client (a fetch left running after
  // its time limit) holds it this way.
  std::shared_ptr<AuthHelper> shared_auth_helper() const;
  const kestrova_grpc::UserAppIDSet& user_app_id() const { return user_app_id_; }
  const std::string& base() const { return base_; }

  // Replaces the auth helper (for tests of callers).
  void replace_auth_helper(std::unique_ptr<AuthHelper> auth_helper);

 protected:
  // Two-phase construction: init_client completes it.
  BaseClient();
  void init_client(std::string user_id, std::string app_id, std::string base, std::optional<std::string> pat,
                   std::optional<std::string> token);

 private:
  std::shared_ptr<AuthHelper> auth_helper_;
  kestrova_grpc::UserAppIDSet user_app_id_;
  std::string base_;
};

}  // namespace kestrova::client

/*
 * Turns a base URL into a gRPC target and a TLS flag, builds the credential metadata, and
 * completes client construction. AuthHelper parses its base once, in its initializer, and each
 * get_stub_and_channel call opens a new channel to that stored target. init_client builds the
 * helper before it assigns any member, so when the URL or credentials are rejected, an already
 * built client keeps its old ids, base and helper.
 */
#include "kestrova/client/base.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

namespace kestrova::client {
namespace {

// Every parse failure ends here, so each message names the three accepted forms.
[[noreturn]] void invalid_base_url(std::string_view base_url, std::string_view why) {
  throw std::invalid_argument("Invalid base URL \"" + std::string(base_url) + "\" (" + std::string(why) +
                              "): expected https://host[:port], http://host[:port] or host:port");
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

bool valid_host_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '-' || c == '.' || c == '_';
}

}  // namespace

Endpoint parse_base_url(std::string_view base_url) {
  Endpoint endpoint;
  std::string_view rest = base_url;
  std::string_view default_port;
  if (starts_with_nocase(rest, "https://")) {
    endpoint.tls = true;
    default_port = "443";
    rest.remove_prefix(8);
  } else if (starts_with_nocase(rest, "http://")) {
    default_port = "80";
    rest.remove_prefix(7);
  } else if (rest.find("://") != std::string_view::npos) {
    invalid_base_url(base_url, "unsupported scheme");
  }
  if (!default_port.empty() && !rest.empty() && rest.back() == '/') rest.remove_suffix(1);

  std::string_view host;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {  // [IPv6]
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close == 1) invalid_base_url(base_url, "bad IPv6 host");
    for (char c : rest.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        invalid_base_url(base_url, "bad IPv6 host");
      }
    }
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') invalid_base_url(base_url, "unexpected text after the host");
      port = rest.substr(1);
      if (port.empty()) invalid_base_url(base_url, "empty port");
    }
  } else {
    // The last colon splits host from port. ':' is not a valid host character, so an unbracketed
    // IPv6 address such as "::1:80" fails the host check.
    const auto colon = rest.rfind(':');
    host = colon == std::string_view::npos ? rest : rest.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) invalid_base_url(base_url, "empty port");
    }
    if (host.empty()) invalid_base_url(base_url, "empty host");
    if (!std::all_of(host.begin(), host.end(), valid_host_char)) invalid_base_url(base_url, "bad host");
  }
  if (port.empty()) {
    if (default_port.empty()) invalid_base_url(base_url, "no port");
    port = default_port;
  } else {
    unsigned value = 0;
    // from_chars must consume the whole port, so "80x", "+80" and "-1" fail. Overflow fails too,
    // and 0 or a value above 65535 is refused.
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      invalid_base_url(base_url, "bad port");
    }
  }
  endpoint.target = std::string(host) + ":" + std::string(port);
  return endpoint;
}

AuthHelper::AuthHelper(std::string user_id, std::string app_id, std::string base, std::optional<std::string> pat,
                       std::optional<std::string> token)
    : user_id_(std::move(user_id)), app_id_(std::move(app_id)), base_(std::move(base)),
      endpoint_(parse_base_url(base_)) {
  // A non-empty pat wins over any token. An empty pat falls through to the token.
  if (pat && !pat->empty()) {
    metadata_.emplace_back("authorization", "Key " + *pat);
  } else if (token && !token->empty()) {
    metadata_.emplace_back("x-kestrova-session-token", *token);
  } else {
    throw std::invalid_argument("Either pat or token must be provided");
  }
}

AuthHelper::~AuthHelper() = default;

std::pair<std::shared_ptr<Stub>, std::shared_ptr<Channel>> AuthHelper::get_stub_and_channel() const {
  // Nothing of gRPC is made until the first call on the channel.
  auto channel = create_channel(endpoint_.target, endpoint_.tls);
  return {std::make_shared<Stub>(channel), channel};
}

const Metadata& AuthHelper::metadata() const { return metadata_; }

BaseClient::BaseClient() = default;

BaseClient::BaseClient(std::string user_id, std::string app_id, std::string base, std::optional<std::string> pat,
                       std::optional<std::string> token) {
  init_client(std::move(user_id), std::move(app_id), std::move(base), std::move(pat), std::move(token));
}

BaseClient::~BaseClient() = default;

void BaseClient::init_client(std::string user_id, std::string app_id, std::string base,
                             std::optional<std::string> pat, std::optional<std::string> token) {
  // The ids and base are copied here because they are moved into the members afterwards.
  auto helper = std::make_unique<AuthHelper>(user_id, app_id, base, std::move(pat), std::move(token));
  user_app_id_.set_user_id(std::move(user_id));
  user_app_id_.set_app_id(std::move(app_id));
  base_ = std::move(base);
  auth_helper_ = std::move(helper);
}

AuthHelper& BaseClient::auth_helper() const {
  if (!auth_helper_) throw std::logic_error("The client is not initialised: no auth helper");
  return *auth_helper_;
}

std::shared_ptr<AuthHelper> BaseClient::shared_auth_helper() const {
  // The call is made only for its logic_error when no helper is set.
  auth_helper();  // the same check
  return auth_helper_;
}

void BaseClient::replace_auth_helper(std::unique_ptr<AuthHelper> auth_helper) {
  // A null argument is accepted; auth_helper() then throws logic_error.
  auth_helper_ = std::move(auth_helper);
}

}  // namespace kestrova::client

#include "auto_annotation/video_url.hpp"

#include <cctype>

namespace kestrova_protocol::detail {

namespace {

struct UrlParts {
  std::string_view scheme;     // before "://"; empty when there is none
  std::string_view authority;  // after "://", up to the path, query or fragment
  std::string_view rest;       // from the path on
};

UrlParts split(std::string_view url) {
  UrlParts parts;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) {
    parts.rest = url;
    return parts;
  }
  parts.scheme = url.substr(0, sep);
  const std::string_view after = url.substr(sep + 3);
  const auto end = after.find_first_of("/?#");
  parts.authority = after.substr(0, end);
  parts.rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  return parts;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view without_user_info(std::string_view authority) {
  const auto at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

}  // namespace

bool is_accepted_video_url(std::string_view url) {
  const UrlParts parts = split(url);
  if (!iequals(parts.scheme, "http") && !iequals(parts.scheme, "https")) return false;
  const std::string_view host_port = without_user_info(parts.authority);
  const std::string_view host = host_port.starts_with('[') ? host_port : host_port.substr(0, host_port.rfind(':'));
  return !host.empty();
}

std::string loggable_video_url(std::string_view url) {
  const UrlParts parts = split(url);
  std::string_view rest = parts.rest;
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (parts.scheme.empty()) return std::string(rest);
  std::string text(parts.scheme);
  text += "://";
  text += without_user_info(parts.authority);
  text += rest;
  return text;
}

}  // namespace kestrova_protocol::detail

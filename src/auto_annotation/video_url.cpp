// Which video URLs a task accepts, and their forms with no secrets in them.
#include "auto_annotation/video_url.hpp"

#include <algorithm>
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

// A blank or a control byte: none is part of a URL, so each ends a word.
bool is_blank_or_control(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x20 || b == 0x7f;
}

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

}  // namespace

bool is_accepted_video_url(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), is_blank_or_control)) return false;
  const UrlParts parts = split(url);
  if (!iequals(parts.scheme, "http") && !iequals(parts.scheme, "https")) return false;
  const std::string_view host_port = without_user_info(parts.authority);
  const std::string_view host = host_port.starts_with('[') ? host_port : host_port.substr(0, host_port.rfind(':'));
  return !host.empty();
}

std::string loggable_video_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url.substr(0, url.find_first_of("?#")));
  const std::string_view after = url.substr(sep + 3);
  // Not the authority's end: a malformed credential may hold '/', '?' or '#'.
  const auto query = std::min(after.find_first_of("?#"), after.size());
  const auto at = after.rfind('@');
  std::string text(url.substr(0, sep + 3));
  if (at == std::string_view::npos)
    text += after.substr(0, query);
  else if (at < query)
    text += after.substr(at + 1, query - at - 1);
  return text;
}

std::string without_url_secrets(std::string_view text, std::string_view url) {
  std::string replaced;
  const std::string shown = loggable_video_url(url);
  for (std::size_t from = 0;;) {
    const auto found = url.empty() ? std::string_view::npos : text.find(url, from);
    replaced += text.substr(from, found == std::string_view::npos ? std::string_view::npos : found - from);
    if (found == std::string_view::npos) break;
    replaced += shown;
    from = found + url.size();
  }
  // Other URLs (a redirection's target, the URL cut or changed by ffmpeg): each word that holds
  // "://" is one, from its scheme to the next blank.
  std::string out;
  std::size_t copied = 0;
  for (auto sep = replaced.find("://"); sep != std::string::npos; sep = replaced.find("://", sep + 3)) {
    if (sep < copied) continue;
    std::size_t begin = sep;
    while (begin > copied && is_scheme_char(replaced[begin - 1])) --begin;
    auto end = std::find_if(replaced.begin() + static_cast<std::ptrdiff_t>(sep), replaced.end(), is_blank_or_control) -
               replaced.begin();
    out.append(replaced, copied, begin - copied);
    out += loggable_video_url(std::string_view(replaced).substr(begin, static_cast<std::size_t>(end) - begin));
    copied = static_cast<std::size_t>(end);
  }
  out.append(replaced, copied, std::string::npos);
  return out;
}

}  // namespace kestrova_protocol::detail

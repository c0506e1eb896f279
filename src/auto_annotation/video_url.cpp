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

bool is_control(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

// None is part of an accepted URL.
bool is_blank_or_control(char c) { return c == ' ' || is_control(c); }

// What ends a word of ffmpeg's lines. Other control bytes do not: one inside a URL leaves
// the rest of the URL in the same word.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_quote(char c) { return c == '\'' || c == '"'; }

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Where the user information of `url` ends: the '@' after which loggable_video_url shows the
// URL. 0 when it has none.
std::size_t user_info_end(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return 0;
  const auto at = url.substr(sep + 3).rfind('@');
  return at == std::string_view::npos ? 0 : sep + 3 + at;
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

std::string with_lower_case_scheme(std::string_view url) {
  std::string text(url);
  const auto sep = text.find("://");
  if (sep == std::string::npos) return text;
  std::transform(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(sep), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string without_url_secrets(std::string_view text, std::string_view url, bool ended) {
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
  const std::size_t secret_end = user_info_end(url);
  std::string out;
  std::size_t copied = 0;
  for (auto sep = replaced.find("://"); sep != std::string::npos; sep = replaced.find("://", sep + 3)) {
    if (sep < copied) continue;
    std::size_t begin = sep;
    while (begin > copied && is_scheme_char(replaced[begin - 1])) --begin;
    // ffmpeg writes some URLs in quotes, blanks included: such a URL ends at the closing quote
    // on its line, which stays. Without one it ends at a blank, or, when the line was cut
    // short, may go on past the cut.
    const char quote = begin > copied && is_quote(replaced[begin - 1]) ? replaced[begin - 1] : '\0';
    const auto line_end = std::min(replaced.find('\n', sep), replaced.size());
    const auto closing = quote != '\0' ? replaced.find(quote, sep + 3) : std::string::npos;
    std::size_t end = 0;
    if (closing < line_end)
      end = closing;
    else if (quote != '\0' && !ended && line_end == replaced.size())
      end = replaced.size();
    else
      end = static_cast<std::size_t>(
          std::find_if(replaced.begin() + static_cast<std::ptrdiff_t>(sep), replaced.end(), is_blank) -
          replaced.begin());
    const std::string_view word = std::string_view(replaced).substr(begin, end - begin);
    out.append(replaced, copied, begin - copied);
    // Where such a URL ends, and so where its user information does, is not known.
    const bool may_go_on = !ended && end == replaced.size();
    // A copy of the task's URL that leaves it inside its user information (cut there, or with
    // something else after the cut, such as a quote) holds a piece of it; the task's URL as
    // the first pass showed it does not, even when its host begins as its user name does.
    const std::size_t shared = static_cast<std::size_t>(
        std::mismatch(word.begin(), word.end(), url.begin(), url.end()).first - word.begin());
    const bool cut_in_user_info = shared > sep + 3 - begin && shared <= secret_end && !word.starts_with(shown);
    if (may_go_on || cut_in_user_info || std::any_of(word.begin(), word.end(), is_control))
      out += word.substr(0, sep + 3 - begin);
    else
      out += loggable_video_url(word);
    copied = end;
  }
  out.append(replaced, copied, std::string::npos);
  return out;
}

}  // namespace kestrova_protocol::detail

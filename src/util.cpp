/*
 * Small helpers for reading settings and making ids: an environment lookup that tells unset from
 * empty, a loose on/off test, a strict whole-string integer parser, a random 32-digit hex id and a
 * seconds formatter that drops the fraction of whole values.
 */
#include "util.hpp"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "kestrova/utils/logging.hpp"

namespace kestrova_protocol::detail {

std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Case does not matter, and only "true", "1" and "yes" count as on: "TRUE" is on, while "on", "2"
// and the empty string are off.
bool flag_text_is_on(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "true" || lower == "1" || lower == "yes";
}

std::optional<long long> parse_int(std::string_view text) {
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // After at most one sign the text must start with a digit, so "", "+" and "--5" are refused
  // before from_chars sees them.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  unsigned long long magnitude = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  constexpr auto max = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  if (negative) {
    // The negative range reaches one further than the positive one: "-9223372036854775808" has
    // magnitude max + 1 and maps straight to min, because negating it as a long long would
    // overflow.
    if (magnitude > max + 1) return std::nullopt;
    return magnitude == max + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<long long>(magnitude);
}

std::string random_hex_uuid() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may fill fewer bytes than asked for, so the loop goes on from where it stopped and
  // retries a call that was interrupted.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  // Sets the version and variant bits of a random UUID; the text has no dashes.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return out;
}

std::string seconds_text(std::chrono::duration<double> seconds) {
  const double s = seconds.count();
  // A whole value prints with no fraction: 30.0 gives "30", while 1.5 goes to format_double. The
  // 1e15 bound keeps the cast well inside long long.
  if (std::isfinite(s) && s == std::floor(s) && std::fabs(s) < 1e15) return std::to_string(static_cast<long long>(s));
  return kestrova::utils::format_double(s);
}

}  // namespace kestrova_protocol::detail

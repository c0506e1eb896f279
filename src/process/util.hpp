// Small helpers of the runner: environment, numbers, ids.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova_protocol::detail {

// The value of an environment variable, or nullopt when it is unset.
std::optional<std::string> getenv_opt(const char* name);

// A flag's text is on when, lower-cased and untrimmed, it is "true", "1" or "yes".
bool flag_text_is_on(std::string_view text);

// A base-10 integer with optional surrounding white space and a leading sign; nullopt when
// the text is anything else or out of range.
std::optional<long long> parse_int(std::string_view text);

// 32 lowercase hexadecimal digits of a random (version 4) UUID.
std::string random_hex_uuid();

// Seconds as the runner writes them in texts: whole values as integers ("46"), others in
// shortest round-trip form ("0.25").
std::string seconds_text(std::chrono::duration<double> seconds);

// Seconds on the steady clock from `t` to now.
inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace kestrova_protocol::detail

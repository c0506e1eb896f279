// Small helpers of the runner: environment, numbers, random ids, texts of seconds.
#include "process/util.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <random>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "kestrova/utils/logging.hpp"

namespace kestrova_protocol::detail {

// A variable that is set but empty gives an empty string, not nullopt. The value is copied out of
// the environment, so the result does not depend on later changes to it.
std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The match is exact after lower-casing. "TRUE" and "Yes" are on, while " true", "on" and "" are
// off.
bool flag_text_is_on(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "true" || lower == "1" || lower == "yes";
}

std::optional<long long> parse_int(std::string_view text) {
  // White space is trimmed at both ends first, so "  42\n" parses as 42.
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A second sign or a bare sign is refused here, for example "+-5", "-" or "".
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  unsigned long long magnitude = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
  // Trailing characters ("12a") and magnitudes beyond unsigned long long
  // (errc::result_out_of_range) are both refused.
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  constexpr auto max = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  if (negative) {
    // A negative value may reach one past the positive maximum. "-9223372036854775808" has
    // magnitude max + 1, which cannot be negated as a long long, so it maps straight to the
    // minimum.
    if (magnitude > max + 1) return std::nullopt;
    return magnitude == max + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<long long>(magnitude);
}

namespace {

// getrandom may deliver fewer bytes than asked, so the loop continues from the offset reached.
// EINTR retries, and any other error throws std::system_error.
void fill_random(unsigned char* bytes, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(bytes + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
}

// Bumped in every fork child, so that a child never repeats its parent's ids.
std::atomic<unsigned> g_fork_epoch{0};
// The handler runs only in the child of a fork. Registration happens during static initialisation
// of this file.
[[maybe_unused]] const int g_fork_hook = ::pthread_atfork(nullptr, nullptr, [] { g_fork_epoch.fetch_add(1); });

}  // namespace

std::string random_hex_uuid() {
  // A generator per thread, seeded from the system's random source: ids are made once per
  // call, on hot paths, and need only be unique.
  thread_local std::mt19937_64 generator;
  // Starting at ~0u makes it differ from the epoch, which starts at 0, so each thread seeds its
  // generator on its first call.
  thread_local unsigned epoch = ~0u;
  // A fork child inherits the calling thread's generator state. Without this reseed, parent and
  // child would produce the same sequence of ids.
  if (epoch != g_fork_epoch.load()) {
    std::uint64_t seed[4];
    fill_random(reinterpret_cast<unsigned char*>(seed), sizeof seed);
    std::seed_seq seq{seed[0], seed[1], seed[2], seed[3]};
    generator.seed(seq);
    epoch = g_fork_epoch.load();
  }
  unsigned char bytes[16];
  const std::uint64_t hi = generator();
  const std::uint64_t lo = generator();
  std::memcpy(bytes, &hi, 8);
  std::memcpy(bytes + 8, &lo, 8);
  // These two lines set version 4 in the high nibble of byte 6 and variant bits 10 in byte 8. A
  // byte of 0xFF becomes 0x4F at index 6 and 0xBF at index 8.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(32, '0');
  // Each byte gives two digits, high nibble first, so 0x4F gives "4f". The output has no hyphens.
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return out;
}

std::string seconds_text(std::chrono::duration<double> seconds) {
  const double s = seconds.count();
  // The 1e15 bound keeps the cast within long long and exact. 46.0 gives "46" and -3.0 gives "-3",
  // while 0.25, NaN, infinities and 1e20 go to format_double.
  if (std::isfinite(s) && s == std::floor(s) && std::fabs(s) < 1e15) return std::to_string(static_cast<long long>(s));
  return kestrova::utils::format_double(s);
}

}  // namespace kestrova_protocol::detail

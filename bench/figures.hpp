// The figures the benchmarks print: percentiles, medians over rounds and their spread, and
// the verdict on a goal.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::bench {

// Nearest-rank percentile in milliseconds of durations in nanoseconds; 0 when there are none.
inline double percentile_ms(std::vector<std::int64_t> ns, double q) {
  if (ns.empty()) return 0;
  const auto rank = std::min(static_cast<std::size_t>(q * static_cast<double>(ns.size())), ns.size() - 1);
  std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(rank), ns.end());
  return static_cast<double>(ns[rank]) * 1e-6;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The lowest and highest of `v`, through a format that takes both ("%.2f .. %.2f").
inline std::string spread(const std::vector<double>& v, const char* format) {
  if (v.empty()) return "-";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char text[64];
  std::snprintf(text, sizeof text, format, *lo, *hi);
  return text;
}

inline const char* verdict(bool met) { return met ? "met" : "NOT met"; }

// The parts of a comma-separated list of an argument.
inline std::vector<std::string> split_list(std::string_view list) {
  std::vector<std::string> parts;
  while (!list.empty()) {
    const auto comma = list.find(',');
    parts.emplace_back(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return parts;
}

}  // namespace kestrova::bench

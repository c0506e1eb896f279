// What the calling process (all its threads) has used so far.
#pragma once

#include <sys/resource.h>

namespace kestrova::bench {

struct ProcessUsage {
  double cpu_seconds = 0;  // user + system
  long context_switches = 0;  // voluntary + involuntary

  static ProcessUsage now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return {seconds(u.ru_utime) + seconds(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw};
  }
  ProcessUsage operator-(const ProcessUsage& earlier) const {
    return {cpu_seconds - earlier.cpu_seconds, context_switches - earlier.context_switches};
  }
};

}  // namespace kestrova::bench

// Small programs that the subprocess tests run.
#include <cstdio>
#include <cstring>
#include <memory>

#include "test_runner.hpp"

using namespace kestrova::testing;

namespace {

kestrova_protocol::BaseRunner* g_first = nullptr;
kestrova_protocol::BaseRunner* g_second = nullptr;

void report_stops() {
  std::printf("first=%d second=%d\n", g_first->is_stop() ? 1 : 0, g_second->is_stop() ? 1 : 0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "extra-logs") {
    std::printf("%d\n", kestrova_protocol::EXTRA_LOGS ? 1 : 0);
    return 0;
  }
  if (mode == "exit-hooks") {
    // Registered before the runners, so it runs after their exit hooks.
    std::atexit(report_stops);
    g_first = new TestRunner(offline_options(), "first");
    g_second = new TestRunner(offline_options(), "second");
    return 0;  // the runners are left to the exit hooks
  }
  return 2;
}

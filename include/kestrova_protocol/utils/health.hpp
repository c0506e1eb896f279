// Health probes of an orchestrator: liveness, readiness and startup, answered over HTTP
// from process-wide flags.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

namespace kestrova_protocol::utils {

class HealthProbeRequestHandler {
 public:
  // Process-wide probe values, one copy per process; each read and write is one atomic step.
  // The host sets is_ready once its model can serve; nothing in the library sets it to true.
  static inline std::atomic<bool> is_ready{false};
  static inline std::atomic<bool> is_alive{false};
  static inline std::atomic<bool> is_startup{false};
  // When set (non-zero), readiness is asked of the probe server on this loopback port.
  static inline std::atomic<int> PROXY_READINESS_PORT{0};

  static bool handle_liveness_probe();
  static bool handle_readiness_probe();
  static bool handle_startup_probe();
  // The status code answering a GET of `target`: 200 or 500 for the three probe paths
  // (exact match), 404 for anything else.
  static int answer_get(std::string_view target);
};

// Whether the probe server writes its access lines: EXTRA_LOGS read once at load.
extern const bool HEALTH_EXTRA_LOGS;

// The time limit of the readiness proxy, for connecting and for the answer (1 second).
void set_readiness_proxy_timeout(std::chrono::duration<double> limit);

// Serves the probes on `address`:`port` (the empty address: all interfaces; port 0: one the
// system chooses), one connection at a time, until the process ends.
void serve_health(const std::string& address, int port);

// Runs serve_health on a background thread and returns at once. A failure to bind ends
// that thread only.
void start_health_server_thread(int port = 8080, const std::string& address = "");

}  // namespace kestrova_protocol::utils

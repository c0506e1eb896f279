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
  // Through the proxy this waits for the worker, up to the proxy's time limits.
  static bool handle_readiness_probe();
  static bool handle_startup_probe();
  // The status code answering a GET of `target`: 200 or 500 for the three probe paths
  // (exact match), 404 for anything else.
  static int answer_get(std::string_view target);
};

// Whether the probe server writes its access lines: EXTRA_LOGS read once at load.
extern const bool HEALTH_EXTRA_LOGS;

// The time limits of the probe endpoints. Process-wide; the defaults are the system's.
struct HealthTimings {
  using Seconds = std::chrono::duration<double>;
  // The readiness proxy: connecting to the worker, then waiting for its answer.
  Seconds proxy_connect_timeout{1.0};
  Seconds proxy_answer_timeout{1.0};
  // A connection whose request has not arrived whole in this time is closed, and an answer
  // that the client does not take in this time is dropped.
  Seconds request_timeout{5.0};
  // The pause after a failed accept (the process out of file descriptors, for instance).
  Seconds accept_error_pause{0.5};
};
void set_health_timings(const HealthTimings& timings);
HealthTimings health_timings();

// Serves the probes on `address`:`port` (the empty address: all interfaces; port 0: one the
// system chooses) until the process ends. Connections are served concurrently on one
// thread: a client that is silent, slow or never finishes its request holds only its own
// connection, up to the request time limit. At most 64 connections are open at once; beyond
// that a new one replaces the oldest that is still waiting for its request. A failed accept
// is logged and retried after a pause. Throws when it cannot bind or listen.
void serve_health(const std::string& address, int port);

// Runs serve_health on a background thread and returns at once. A failure to bind ends
// that thread only. start() in init-process mode forks once that server is serving.
void start_health_server_thread(int port = 8080, const std::string& address = "");

}  // namespace kestrova_protocol::utils

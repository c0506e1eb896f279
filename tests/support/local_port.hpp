// Loopback ports and HTTP probes for tests.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>

namespace kestrova::testing {

// Binds a socket to `host` and `port` (0: the system picks) and closes it: the port it was
// bound to, or -1 when the bind failed.
inline int bind_and_release(in_addr_t host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(host);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  return bound ? ntohs(addr.sin_port) : -1;
}

// A loopback port that was free a moment ago (nothing listens on it).
inline int free_port() { return bind_and_release(INADDR_LOOPBACK, 0); }

// A port P such that P and P + 1 were both free on every interface a moment ago: the probe
// port of an init process and its worker's. Taken below the range from which the system picks
// the ports of connections, so that none of those takes either meanwhile.
inline int free_port_pair() {
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> port_in(20000, 32000);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = port_in(pick);
    if (bind_and_release(INADDR_ANY, port) == port && bind_and_release(INADDR_ANY, port + 1) == port + 1) return port;
  }
  return free_port();
}

// The status of a GET of `path` on 127.0.0.1:`port`, or -1 when none came within the client's
// time limits (2 s to connect, `read_timeout_s` for the answer).
inline int probe_status(int port, const std::string& path, int read_timeout_s = 3) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(read_timeout_s, 0);
  auto result = client.Get(path);
  return result ? result->status : -1;
}

}  // namespace kestrova::testing

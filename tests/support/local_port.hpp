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

// A loopback port that was free a moment ago (nothing listens on it).
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A port P such that P and P + 1 were both free on every interface a moment ago: the probe
// port of an init process and its worker's. Taken below the range from which the system picks
// the ports of connections, so that none of those takes either meanwhile.
inline int free_port_pair() {
  const auto free_now = [](int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
  };
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> port_in(20000, 32000);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = port_in(pick);
    if (free_now(port) && free_now(port + 1)) return port;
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

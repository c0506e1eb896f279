#include "kestrova_protocol/utils/health.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <exception>
#include <thread>

#include "kestrova/utils/logging.hpp"
#include "util.hpp"

namespace kestrova_protocol::utils {

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

std::atomic<double> g_proxy_timeout_seconds{1.0};

// A connection that sends no request in this time is cut off, so that it cannot hold up
// the probes queued behind it.
constexpr int kRequestReadTimeoutSeconds = 5;

void log_access(const std::string& request_line, int code) {
  if (!HEALTH_EXTRA_LOGS) return;
  try {
    kestrova::utils::logger.debug("\"%s\" %s %s", request_line, code, "-");
  } catch (const std::exception& e) {
    kestrova::utils::logger.exception("Error during debug logging: %s. Format String: %s, Arguments: %s", e,
                                      "\"%s\" %s %s", request_line);
  }
}

void answer_connection(tcp::socket& socket) {
  timeval tv{kRequestReadTimeoutSeconds, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  http::status status = http::status::ok;
  std::string request_line;
  boost::beast::error_code ec;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);
  http::read(socket, buffer, parser, ec);
  if (ec == http::error::end_of_stream) return;
  if (ec) {
    status = http::status::bad_request;
  } else {
    request = parser.release();
    request_line = std::string(request.method_string()) + " " + std::string(request.target()) + " HTTP/" +
                   std::to_string(request.version() / 10) + "." + std::to_string(request.version() % 10);
    if (request.method() != http::verb::get)
      status = http::status::not_implemented;
    else
      status = static_cast<http::status>(
          HealthProbeRequestHandler::answer_get(std::string_view(request.target().data(), request.target().size())));
  }
  http::response<http::empty_body> response{status, 10};
  http::write(socket, response, ec);
  log_access(request_line, static_cast<int>(status));
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

const bool HEALTH_EXTRA_LOGS =
    kestrova_protocol::detail::flag_text_is_on(kestrova_protocol::detail::getenv_opt("EXTRA_LOGS").value_or("false"));

void set_readiness_proxy_timeout(std::chrono::duration<double> limit) { g_proxy_timeout_seconds.store(limit.count()); }

bool HealthProbeRequestHandler::handle_liveness_probe() { return is_alive.load(); }

bool HealthProbeRequestHandler::handle_startup_probe() { return is_startup.load(); }

bool HealthProbeRequestHandler::handle_readiness_probe() {
  const int port = PROXY_READINESS_PORT.load();
  if (port == 0) return is_ready.load();
  // One GET on 127.0.0.1:port, all of it (connect, request, answer) within the limit.
  net::io_context ioc{1};
  boost::beast::tcp_stream stream(ioc);
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> request{http::verb::get, "/healthz/readiness", 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::connection, "close");
  http::response<http::string_body> response;
  boost::beast::error_code failure;
  stream.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(g_proxy_timeout_seconds.load())));
  stream.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
                       [&](boost::beast::error_code ec) {
                         if (ec) {
                           failure = ec;
                           return;
                         }
                         http::async_write(stream, request, [&](boost::beast::error_code ec, std::size_t) {
                           if (ec) {
                             failure = ec;
                             return;
                           }
                           http::async_read(stream, buffer, response,
                                            [&](boost::beast::error_code ec, std::size_t) { failure = ec; });
                         });
                       });
  ioc.run();
  if (failure) {
    kestrova::utils::logger.debug("Error proxying readiness probe: %s", failure.message());
    return false;
  }
  return response.result_int() == 200;
}

int HealthProbeRequestHandler::answer_get(std::string_view target) {
  if (target == "/healthz/liveness") return handle_liveness_probe() ? 200 : 500;
  if (target == "/healthz/readiness") return handle_readiness_probe() ? 200 : 500;
  if (target == "/healthz/startup") return handle_startup_probe() ? 200 : 500;
  return 404;
}

void serve_health(const std::string& address, int port) {
  net::io_context ioc{1};
  const auto ip = address.empty() ? net::ip::address(net::ip::address_v4::any()) : net::ip::make_address(address);
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  tcp::acceptor acceptor(ioc);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  const int bound = acceptor.local_endpoint().port();
  kestrova::utils::logger.debug("Health server running on %s:%d", address.empty() ? std::string("localhost") : address,
                                bound);
  for (;;) {
    tcp::socket socket(ioc);
    acceptor.accept(socket);
    try {
      answer_connection(socket);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Error handling a health probe connection: %s\n", e.what());
    }
  }
}

void start_health_server_thread(int port, const std::string& address) {
  std::thread([port, address] {
    try {
      serve_health(address, port);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Health server on port %d stopped: %s\n", port, e.what());
    } catch (...) {
      std::fprintf(stderr, "Health server on port %d stopped\n", port);
    }
  }).detach();
}

}  // namespace kestrova_protocol::utils

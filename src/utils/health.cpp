// The probe handler, its readiness proxy, and the probe server on one thread.
#include "kestrova_protocol/utils/health.hpp"

#include <fcntl.h>
#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "kestrova/utils/logging.hpp"
#include "process/util.hpp"
#include "utils/health_servers.hpp"

namespace kestrova_protocol::utils {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Open probe connections at most; an orchestrator needs a handful.
constexpr std::size_t kMaxConnections = 64;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;

std::mutex g_timings_mu;
HealthTimings g_timings;

std::chrono::steady_clock::duration steady(HealthTimings::Seconds d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// Probe sockets are not handed to child processes (ffmpeg, say).
void set_cloexec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

void log_access(const std::string& request_line, int code) {
  if (!HEALTH_EXTRA_LOGS) return;
  try {
    kestrova::utils::logger.debug("\"%s\" %s %s", request_line, code, "-");
  } catch (const std::exception& e) {
    kestrova::utils::logger.exception("Error during debug logging: %s. Format String: %s, Arguments: %s", e,
                                      "\"%s\" %s %s", request_line);
  }
}

enum class Probe { liveness, readiness, startup, none };

Probe probe_of(std::string_view target) {
  if (target == "/healthz/liveness") return Probe::liveness;
  if (target == "/healthz/readiness") return Probe::readiness;
  if (target == "/healthz/startup") return Probe::startup;
  return Probe::none;
}

http::status status_of(bool ok) { return ok ? http::status::ok : http::status::internal_server_error; }

// One GET of /healthz/readiness on a loopback port, run on an io_context: `done` learns
// whether the answer was 200. Connecting and waiting for the answer each have their own
// time limit.
class ReadinessProxy : public std::enable_shared_from_this<ReadinessProxy> {
 public:
  using Done = std::function<void(bool ready)>;

  static void start(net::io_context& ioc, int port, Done done) {
    std::shared_ptr<ReadinessProxy> proxy(new ReadinessProxy(ioc, port, std::move(done)));
    proxy->connect();
  }

 private:
  ReadinessProxy(net::io_context& ioc, int port, Done done)
      : stream_(ioc), port_(port), timings_(health_timings()), done_(std::move(done)) {}

  void connect() {
    beast::error_code ec;
    stream_.socket().open(tcp::v4(), ec);
    if (ec) return fail(ec);
    set_cloexec(stream_.socket().native_handle());
    stream_.expires_after(steady(timings_.proxy_connect_timeout));
    stream_.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port_)),
                          [self = shared_from_this()](beast::error_code ec) { self->on_connect(ec); });
  }

  void on_connect(beast::error_code ec) {
    if (ec) return fail(ec);
    request_ = {http::verb::get, "/healthz/readiness", 11};
    request_.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    request_.set(http::field::connection, "close");
    stream_.expires_after(steady(timings_.proxy_answer_timeout));
    http::async_write(stream_, request_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_sent(ec); });
  }

  void on_sent(beast::error_code ec) {
    if (ec) return fail(ec);
    parser_.header_limit(kHeaderLimit);
    // The status line decides; headers are read to complete it, the body is ignored.
    http::async_read_header(stream_, buffer_, parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_answer(ec); });
  }

  void on_answer(beast::error_code ec) {
    if (ec) return fail(ec);
    finish(parser_.get().result_int() == 200);
  }

  void fail(const beast::error_code& ec) {
    kestrova::utils::logger.debug("Error proxying readiness probe: %s", ec.message());
    finish(false);
  }

  void finish(bool ready) {
    beast::error_code ignored;
    stream_.socket().close(ignored);
    done_(ready);
  }

  beast::tcp_stream stream_;
  const int port_;
  const HealthTimings timings_;
  Done done_;
  http::request<http::empty_body> request_;
  beast::flat_buffer buffer_;
  http::response_parser<http::empty_body> parser_;
};

class ProbeServer;

// One probe connection: its request (read within the request time limit), its answer, and
// the end of the connection (HTTP/1.0).
class ProbeConnection : public std::enable_shared_from_this<ProbeConnection> {
 public:
  ProbeConnection(ProbeServer& server, tcp::socket socket);
  ~ProbeConnection();
  ProbeConnection(const ProbeConnection&) = delete;
  ProbeConnection& operator=(const ProbeConnection&) = delete;

  void start();
  // Closes a connection that is still waiting for its request, to make room for a new one.
  void evict();

 private:
  void on_request(beast::error_code ec);
  void answer(http::status status);
  void on_answered(beast::error_code ec);
  void stop_waiting();
  void release_slot();

  ProbeServer& server_;
  beast::tcp_stream stream_;
  const HealthTimings timings_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
  std::string request_line_;
  http::response<http::empty_body> response_;
  bool counted_ = true;  // holds one of the server's connection slots
  bool waiting_ = false;
  std::list<std::weak_ptr<ProbeConnection>>::iterator waiting_pos_;

  friend class ProbeServer;
};

// The listening socket and its connections, all on one thread. It serves until the process
// ends and is never destroyed.
class ProbeServer {
 public:
  ProbeServer(net::io_context& ioc, const tcp::endpoint& endpoint) : ioc_(ioc), acceptor_(ioc), pause_(ioc) {
    acceptor_.open(endpoint.protocol());
    set_cloexec(acceptor_.native_handle());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
  }

  int port() const { return acceptor_.local_endpoint().port(); }
  net::io_context& io_context() { return ioc_; }

  // Accepts again unless an accept or its pause is already pending (after an error that
  // left the io_context's run).
  void resume() {
    if (!accept_pending_ && !pause_pending_) accept();
  }

 private:
  friend class ProbeConnection;

  void accept() {
    accept_pending_ = true;
    acceptor_.async_accept(ioc_, [this](beast::error_code ec, tcp::socket socket) {
      accept_pending_ = false;
      on_accept(ec, std::move(socket));
    });
  }

  void on_accept(beast::error_code ec, tcp::socket socket) {
    if (ec) {
      // Out of file descriptors, for instance: the server goes on once some are free.
      kestrova::utils::logger.error("Error accepting a health probe connection: %s", ec.message());
      pause_pending_ = true;
      pause_.expires_after(steady(health_timings().accept_error_pause));
      pause_.async_wait([this](beast::error_code) {
        pause_pending_ = false;
        accept();
      });
      return;
    }
    try {
      admit(std::move(socket));
    } catch (...) {
      kestrova::utils::logger.exception("Error handling a health probe connection");
    }
    accept();
  }

  void admit(tcp::socket socket) {
    set_cloexec(socket.native_handle());
    if (open_ >= kMaxConnections) {
      if (waiting_.empty()) return;  // every slot answers a request: this one is closed
      // The oldest connection that has not sent its request makes room: a flood of silent
      // clients cannot shut a prober out.
      if (auto oldest = waiting_.front().lock()) oldest->evict();
    }
    auto connection = std::make_shared<ProbeConnection>(*this, std::move(socket));
    connection->start();
  }

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  net::steady_timer pause_;
  bool accept_pending_ = false;
  bool pause_pending_ = false;
  std::size_t open_ = 0;
  // The connections still waiting for their request, oldest first.
  std::list<std::weak_ptr<ProbeConnection>> waiting_;
};

ProbeConnection::ProbeConnection(ProbeServer& server, tcp::socket socket)
    : server_(server), stream_(std::move(socket)), timings_(health_timings()) {
  ++server_.open_;
}

ProbeConnection::~ProbeConnection() {
  stop_waiting();
  release_slot();
}

void ProbeConnection::start() {
  waiting_pos_ = server_.waiting_.insert(server_.waiting_.end(), weak_from_this());
  waiting_ = true;
  parser_.header_limit(kHeaderLimit);
  // One limit for the whole request, however slowly it trickles in.
  stream_.expires_after(steady(timings_.request_timeout));
  http::async_read(stream_, buffer_, parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_request(ec); });
}

void ProbeConnection::evict() {
  stop_waiting();
  release_slot();
  stream_.close();  // the pending read ends with operation_aborted
}

void ProbeConnection::stop_waiting() {
  if (!waiting_) return;
  server_.waiting_.erase(waiting_pos_);
  waiting_ = false;
}

void ProbeConnection::release_slot() {
  if (!counted_) return;
  counted_ = false;
  --server_.open_;
}

void ProbeConnection::on_request(beast::error_code ec) {
  stop_waiting();
  // The client left without a request, ran out of time (the stream closed the socket) or
  // was evicted: nothing to answer.
  if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted) return;
  if (ec) return answer(http::status::bad_request);
  const auto& request = parser_.get();
  request_line_ = std::string(request.method_string()) + " " + std::string(request.target()) + " HTTP/" +
                  std::to_string(request.version() / 10) + "." + std::to_string(request.version() % 10);
  if (request.method() != http::verb::get) return answer(http::status::not_implemented);
  const Probe probe = probe_of(std::string_view(request.target().data(), request.target().size()));
  switch (probe) {
    case Probe::liveness:
      return answer(status_of(HealthProbeRequestHandler::handle_liveness_probe()));
    case Probe::startup:
      return answer(status_of(HealthProbeRequestHandler::handle_startup_probe()));
    case Probe::none:
      return answer(http::status::not_found);
    case Probe::readiness:
      break;
  }
  const int port = HealthProbeRequestHandler::PROXY_READINESS_PORT.load();
  if (port == 0) return answer(status_of(HealthProbeRequestHandler::is_ready.load()));
  // The proxy runs beside the other connections, never in their way.
  ReadinessProxy::start(server_.io_context(), port,
                        [self = shared_from_this()](bool ready) { self->answer(status_of(ready)); });
}

void ProbeConnection::answer(http::status status) {
  response_ = http::response<http::empty_body>{status, 10};
  stream_.expires_after(steady(timings_.request_timeout));
  http::async_write(stream_, response_,
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_answered(ec); });
}

void ProbeConnection::on_answered(beast::error_code) {
  log_access(request_line_, response_.result_int());
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.close();
}

// A probe server and the io_context it runs on, on the heap and on the process's list of
// servers for good: a server serves until the process ends. A fork child, which has none of
// their threads, never uses them, and finds them still reachable, not leaked.
struct ServerHome {
  net::io_context ioc{1};
  std::optional<ProbeServer> server;
};

struct ServerList {
  std::mutex mu;
  std::vector<ServerHome*> homes;
  int setting_up = 0;                // servers whose threads have not finished setting up
  std::condition_variable set_up_cv;  // one of them has
};

ServerList& server_list() {
  static ServerList* const list = [] {
    auto* created = new ServerList;
    // A fork child must not inherit the lock held by a thread that did not come with it, and
    // has none of the threads that were setting up.
    ::pthread_atfork([] { server_list().mu.lock(); }, [] { server_list().mu.unlock(); },
                     [] {
                       server_list().setting_up = 0;
                       server_list().mu.unlock();
                     });
    return created;
  }();
  return *list;
}

// A new server's home, on the list; `drop` takes it off again and frees it (when its server
// could not be made).
ServerHome* new_server_home() {
  auto home = std::make_unique<ServerHome>();
  std::lock_guard lk(server_list().mu);
  server_list().homes.push_back(home.get());
  return home.release();
}

void drop_server_home(ServerHome* home) {
  {
    std::lock_guard lk(server_list().mu);
    std::erase(server_list().homes, home);
  }
  delete home;
}

}  // namespace

const bool HEALTH_EXTRA_LOGS =
    kestrova_protocol::detail::flag_text_is_on(kestrova_protocol::detail::getenv_opt("EXTRA_LOGS").value_or("false"));

void set_health_timings(const HealthTimings& timings) {
  std::lock_guard lk(g_timings_mu);
  g_timings = timings;
}

HealthTimings health_timings() {
  std::lock_guard lk(g_timings_mu);
  return g_timings;
}

bool HealthProbeRequestHandler::handle_liveness_probe() { return is_alive.load(); }

bool HealthProbeRequestHandler::handle_startup_probe() { return is_startup.load(); }

bool HealthProbeRequestHandler::handle_readiness_probe() {
  const int port = PROXY_READINESS_PORT.load();
  if (port == 0) return is_ready.load();
  net::io_context ioc{1};
  bool ready = false;
  ReadinessProxy::start(ioc, port, [&](bool answer) { ready = answer; });
  ioc.run();
  return ready;
}

int HealthProbeRequestHandler::answer_get(std::string_view target) {
  switch (probe_of(target)) {
    case Probe::liveness:
      return handle_liveness_probe() ? 200 : 500;
    case Probe::readiness:
      return handle_readiness_probe() ? 200 : 500;
    case Probe::startup:
      return handle_startup_probe() ? 200 : 500;
    case Probe::none:
      break;
  }
  return 404;
}

namespace {

// A server listening on `address` and `port`, its accept armed; throws when it cannot be made.
ServerHome& set_up_health_server(const std::string& address, int port) {
  const auto ip = address.empty() ? net::ip::address(net::ip::address_v4::any()) : net::ip::make_address(address);
  ServerHome* const home = new_server_home();
  try {
    home->server.emplace(home->ioc, tcp::endpoint(ip, static_cast<unsigned short>(port)));
  } catch (...) {
    drop_server_home(home);
    throw;
  }
  kestrova::utils::logger.debug("Health server running on %s:%d", address.empty() ? std::string("localhost") : address,
                                home->server->port());
  home->server->resume();
  return *home;
}

[[noreturn]] void run_health_server(ServerHome& home) {
  for (;;) {
    home.server->resume();
    try {
      home.ioc.run();
    } catch (...) {
      // A handler that failed ends only its own connection.
      kestrova::utils::logger.exception("Error in the health server");
    }
    home.ioc.restart();
  }
}

void set_up_done() {
  ServerList& list = server_list();
  {
    std::lock_guard lk(list.mu);
    --list.setting_up;
  }
  list.set_up_cv.notify_all();
}

}  // namespace

void serve_health(const std::string& address, int port) { run_health_server(set_up_health_server(address, port)); }

void start_health_server_thread(int port, const std::string& address) {
  {
    std::lock_guard lk(server_list().mu);
    ++server_list().setting_up;
  }
  try {
    std::thread([port, address] {
      bool set_up = false;
      try {
        ServerHome& home = set_up_health_server(address, port);
        set_up = true;
        set_up_done();
        run_health_server(home);
      } catch (...) {
        if (!set_up) set_up_done();
        kestrova::utils::logger.exception("Health server on port %d stopped", port);
      }
    }).detach();
  } catch (...) {
    set_up_done();
    throw;
  }
}

}  // namespace kestrova_protocol::utils

namespace kestrova_protocol::detail {

void wait_for_health_servers_set_up() {
  auto& list = utils::server_list();
  std::unique_lock lk(list.mu);
  list.set_up_cv.wait(lk, [&] { return list.setting_up == 0; });
}

}  // namespace kestrova_protocol::detail

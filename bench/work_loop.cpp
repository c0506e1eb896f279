// The work-loop benchmark: the runner with an echo model, and beside it a minimal gRPC client
// doing the same exchange per item (open the call, send the stream-start message, read the
// item, send the output, close), against the same feed server, at several concurrencies.
//
//   bench_work_loop [--threads 1,8,32] [--duration S] [--warmup S] [--rounds R]
//                   [--clients minimal,runner[,callback]]
//
// With both the runner and the minimal client it ends with the work loop's goals and whether
// each is met: the throughput ratio at every concurrency (the median of the rounds, with their
// spread), and at 1 polling thread the client CPU and context switches per item and the
// median latency that the runner adds.
//
// "minimal" uses gRPC's synchronous API; "callback" is the same client over gRPC's callback
// API, which shows what that API's hand-offs between threads cost.
//
// Each run gets a fresh server process, started from this program ("--serve"), so both
// clients meet the same server in the same state. Throughput and latency are measured by
// the server: items/s counts the outputs that arrived within the window; an item's latency
// is the time from the start of its write to the arrival of its output. The client notes
// how long of that the item took to reach the client's own code (the model, or the return
// of the minimal client's read).

#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "feed_server.hpp"
#include "figures.hpp"
#include "kestrova/utils/logging.hpp"
#include "kestrova_grpc/service.grpc.pb.h"
#include "kestrova_protocol/base_runner.hpp"
#include "kestrova_protocol/utils/constants.hpp"
#include "server_process.hpp"

namespace {

namespace kb = kestrova::bench;
namespace kp = kestrova_protocol;
using kestrova_grpc::MultiRunnerItemResponse;
using kestrova_grpc::PostRunnerItemOutputsRequest;
using kestrova_grpc::RunnerItem;
using kestrova_grpc::RunnerItemOutput;
using Seconds = std::chrono::duration<double>;

// The identity both clients announce.
constexpr const char* kUserId = "bench-user";
constexpr const char* kPat = "bench-pat";
constexpr const char* kRunnerId = "bench-runner";
constexpr const char* kNodepoolId = "bench-nodepool";
constexpr const char* kClusterId = "bench-cluster";

struct Options {
  std::vector<int> threads{1, 8, 32};
  double duration = 4.0;
  double warmup = 1.0;
  int rounds = 5;
  std::vector<std::string> clients{"minimal", "runner"};
};

bool has_client(const Options& o, std::string_view name) {
  return std::find(o.clients.begin(), o.clients.end(), name) != o.clients.end();
}

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "bench_work_loop: %s\n"
               "usage: bench_work_loop [--threads 1,8,32] [--duration S] [--warmup S] [--rounds R]\n"
               "                       [--clients minimal,runner[,callback]]\n",
               problem.c_str());
  std::exit(2);
}

double parse_seconds(std::string_view text, const char* what) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !(value >= 0) || value > 3600) {
    usage(std::string("invalid ") + what + ": " + std::string(text));
  }
  return value;
}

int parse_count(std::string_view text, const char* what) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 1024) {
    usage(std::string("invalid ") + what + ": " + std::string(text));
  }
  return value;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--threads") {
      o.threads.clear();
      for (const auto& count : kb::split_list(value())) o.threads.push_back(parse_count(count, "thread count"));
      if (o.threads.empty()) usage("--threads needs at least one count");
    } else if (arg == "--duration") {
      o.duration = parse_seconds(value(), "duration");
    } else if (arg == "--warmup") {
      o.warmup = parse_seconds(value(), "warm-up");
    } else if (arg == "--rounds") {
      o.rounds = parse_count(value(), "number of rounds");
    } else if (arg == "--clients") {
      o.clients.clear();
      for (const auto& name : kb::split_list(value())) {
        if (name != "minimal" && name != "runner" && name != "callback") usage("unknown client: " + name);
        if (!has_client(o, name)) o.clients.push_back(name);
      }
      if (o.clients.empty()) usage("--clients needs at least one client");
    } else {
      usage("unknown argument: " + std::string(arg));
    }
  }
  if (o.duration <= 0) usage("--duration must be positive");
  return o;
}

void sleep_for(double seconds) { std::this_thread::sleep_for(Seconds(seconds)); }

// Per item: the time from the start of the server's write to the item's arrival in the
// client's code, for the items that arrive while recording.
class ArrivalLog {
 public:
  void record(const RunnerItem& item) {
    if (!recording_.load(std::memory_order_relaxed)) return;
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    std::int64_t sent = 0;
    const std::string& text = item.description();
    if (std::from_chars(text.data(), text.data() + text.size(), sent).ec != std::errc()) return;
    std::lock_guard lock(mu_);
    ns_.push_back(now - sent);
  }
  void set_recording(bool on) { recording_.store(on); }
  std::vector<std::int64_t> take() {
    std::lock_guard lock(mu_);
    return std::move(ns_);
  }

 private:
  std::atomic<bool> recording_{false};
  std::mutex mu_;
  std::vector<std::int64_t> ns_;
};

// The model's answer, shared by the echo runner and the minimal client.
RunnerItemOutput echo_output(const RunnerItem& item) {
  RunnerItemOutput out;
  auto* response = out.mutable_multi_output_response();
  response->mutable_status()->set_code(kestrova_grpc::SUCCESS);
  response->mutable_status()->set_description("Success");
  for (const auto& input : item.post_model_outputs_request().inputs()) {
    auto* output = response->add_outputs();
    output->set_id(input.id());
    *output->mutable_data() = input.data();
  }
  return out;
}

class EchoRunner : public kp::BaseRunner {
 public:
  EchoRunner(kp::RunnerOptions options, ArrivalLog& arrivals)
      : BaseRunner(kRunnerId, kNodepoolId, kClusterId, std::move(options)), arrivals_(arrivals) {}
  ~EchoRunner() override { stop(); }

  RunnerItemOutput runner_item_predict(const RunnerItem& item) override {
    arrivals_.record(item);
    return echo_output(item);
  }

  kp::utils::Sequence<RunnerItemOutput> runner_item_generate(const RunnerItem& item) override {
    return once(echo_output(item));
  }

  kp::utils::Sequence<RunnerItemOutput> runner_item_stream(kp::utils::Sequence<RunnerItem> items) override {
    return echo_each(std::move(items));
  }

  RunnerItemOutput get_runner_item_output_for_status(const kestrova_grpc::Status& status) override {
    RunnerItemOutput out;
    *out.mutable_multi_output_response()->mutable_status() = status;
    return out;
  }

 private:
  static kp::utils::Sequence<RunnerItemOutput> once(RunnerItemOutput output) { co_yield std::move(output); }
  static kp::utils::Sequence<RunnerItemOutput> echo_each(kp::utils::Sequence<RunnerItem> items) {
    while (auto item = items.next()) co_yield echo_output(*item);
  }

  ArrivalLog& arrivals_;
};

// 32 hexadecimal digits from the system's random source, as the runner's request ids.
std::string random_hex() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(32, '0');
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 0xf];
  }
  return text;
}

// What one client run measured.
struct RunResult {
  kb::WindowReport server;
  std::vector<std::int64_t> arrivals_ns;
  kb::ProcessUsage client;
  std::uint64_t client_errors = 0;
};

// Runs `start` (which starts the client), waits out the warm-up, measures one window, then
// runs `stop`.
template <class Start, class Stop>
RunResult measure(kb::FeedServerProcess& server, const Options& options, ArrivalLog& arrivals, Start&& start,
                  Stop&& stop) {
  start();
  RunResult result;
  try {
    sleep_for(options.warmup);
    server.mark();
    arrivals.set_recording(true);
    const auto usage0 = kb::ProcessUsage::now();
    sleep_for(options.duration);
    result.server = server.report();
    arrivals.set_recording(false);
    result.client = kb::ProcessUsage::now() - usage0;
  } catch (...) {
    stop();
    throw;
  }
  stop();
  result.arrivals_ns = arrivals.take();
  return result;
}

// ---- the raw gRPC clients

// What the runner puts on the wire, built without the runner.
class Exchange {
 public:
  Exchange() {
    user_app_id_.set_user_id(kUserId);
    *start_.mutable_user_app_id() = user_app_id_;
    start_.set_runner_id(kRunnerId);
    start_.set_runner_replica_id(random_hex());
    start_.set_nodepool_id(kNodepoolId);
    start_.set_compute_cluster_id(kClusterId);
    start_.mutable_status()->set_code(kestrova_grpc::RUNNER_STREAM_START);
    start_.mutable_status()->set_description("Success");
  }

  // The call's metadata and deadline.
  void prepare(grpc::ClientContext& context) const {
    context.AddMetadata(kp::utils::REQ_ID_METADATA_REQUEST_KEY, "runner-" + random_hex());
    context.AddMetadata("authorization", authorization_);
    context.set_deadline(std::chrono::system_clock::now() + call_timeout_);
  }
  const PostRunnerItemOutputsRequest& start() const { return start_; }
  PostRunnerItemOutputsRequest output_for(const RunnerItem& item) const {
    PostRunnerItemOutputsRequest output;
    *output.mutable_user_app_id() = user_app_id_;
    output.set_runner_item_id(item.id());
    output.set_runner_id(kRunnerId);
    output.set_nodepool_id(kNodepoolId);
    output.set_compute_cluster_id(kClusterId);
    output.mutable_status()->set_code(kestrova_grpc::SUCCESS);
    output.mutable_status()->set_description("Success");
    *output.add_runner_item_outputs() = echo_output(item);
    return output;
  }

 private:
  kestrova_grpc::UserAppIDSet user_app_id_;
  PostRunnerItemOutputsRequest start_;
  std::string authorization_ = std::string("Key ") + kPat;
  std::chrono::system_clock::duration call_timeout_ =
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Seconds(kp::utils::REQUEST_STREAM_TOTAL_TIMEOUT));
};

using Stub = kestrova_grpc::KestrovaApi::Stub;

// One exchange over the synchronous API; false when it failed.
bool sync_exchange(Stub& stub, const Exchange& exchange, ArrivalLog& arrivals) {
  grpc::ClientContext context;
  exchange.prepare(context);
  auto stream = stub.ProcessRunnerItems(&context);
  bool ok = stream->Write(exchange.start());
  MultiRunnerItemResponse response;
  ok = ok && stream->Read(&response) && response.runner_items_size() == 1;
  if (ok) {
    arrivals.record(response.runner_items(0));
    ok = stream->Write(exchange.output_for(response.runner_items(0)));
  }
  stream->WritesDone();
  return stream->Finish().ok() && ok;
}

// One exchange over the callback API, driven from the calling thread as the sync one is:
// the thread waits for the item, builds the output, and waits for the call's end.
class CallbackExchange final : public grpc::ClientBidiReactor<PostRunnerItemOutputsRequest, MultiRunnerItemResponse> {
 public:
  static bool run(Stub& stub, const Exchange& exchange, ArrivalLog& arrivals) {
    CallbackExchange call;
    exchange.prepare(call.context_);
    stub.async()->ProcessRunnerItems(&call.context_, &call);
    call.StartWrite(&exchange.start());
    call.StartRead(&call.response_);
    call.StartCall();
    std::unique_lock lock(call.mu_);
    call.cv_.wait(lock, [&] { return (call.writes_ == 1 && call.read_) || call.done_; });
    if (!call.done_ && call.read_ok_ && call.response_.runner_items_size() == 1) {
      lock.unlock();
      arrivals.record(call.response_.runner_items(0));
      call.output_ = exchange.output_for(call.response_.runner_items(0));
      call.StartWrite(&call.output_);  // its completion closes the request side
      lock.lock();
    } else if (!call.done_) {
      lock.unlock();
      call.context_.TryCancel();
      lock.lock();
    }
    call.cv_.wait(lock, [&] { return call.done_; });
    return call.status_.ok() && call.read_ok_ && call.writes_ok_;
  }

  void OnWriteDone(bool ok) override {
    bool close = false;
    {
      std::lock_guard lock(mu_);
      writes_ok_ = writes_ok_ && ok;
      close = ++writes_ == 2 && ok;
      cv_.notify_all();
    }
    if (close) StartWritesDone();
  }
  void OnReadDone(bool ok) override {
    std::lock_guard lock(mu_);
    read_ = true;
    read_ok_ = ok;
    cv_.notify_all();
  }
  void OnDone(const grpc::Status& status) override {
    std::lock_guard lock(mu_);
    status_ = status;
    done_ = true;
    cv_.notify_all();
  }

 private:
  grpc::ClientContext context_;
  MultiRunnerItemResponse response_;
  PostRunnerItemOutputsRequest output_;
  std::mutex mu_;
  std::condition_variable cv_;
  int writes_ = 0;
  bool writes_ok_ = true;
  bool read_ = false;
  bool read_ok_ = false;
  bool done_ = false;
  grpc::Status status_;
};

// `n` threads, each running `exchange_once` in a loop, over one channel.
template <class ExchangeOnce>
RunResult run_raw_client(kb::FeedServerProcess& server, const Options& options, int n, const char* name,
                         ExchangeOnce exchange_once) {
  // The channel the runner's client SDK makes: its own connection, no message size limits.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  auto channel = grpc::CreateCustomChannel(server.address(), grpc::InsecureChannelCredentials(), args);
  auto stub = kestrova_grpc::KestrovaApi::NewStub(channel);

  ArrivalLog arrivals;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> errors{0};
  std::vector<std::thread> threads;
  auto start = [&] {
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        try {
          pthread_setname_np(pthread_self(), ("bench-" + std::string(name).substr(0, 3) + "-" + std::to_string(i)).c_str());
          const Exchange exchange;
          while (!stopping.load(std::memory_order_relaxed)) {
            if (!exchange_once(*stub, exchange, arrivals)) ++errors;
          }
        } catch (const std::exception& e) {
          std::fprintf(stderr, "bench_work_loop: %s client thread failed: %s\n", name, e.what());
          ++errors;
        } catch (...) {
          std::fprintf(stderr, "bench_work_loop: %s client thread failed\n", name);
          ++errors;
        }
      });
    }
  };
  auto stop = [&] {
    stopping.store(true);
    for (auto& t : threads) t.join();
  };
  RunResult result = measure(server, options, arrivals, start, stop);
  result.client_errors = errors.load();
  return result;
}

// ---- the runner

RunResult run_runner(kb::FeedServerProcess& server, const Options& options, int n) {
  kp::RunnerOptions o;
  o.user_id = kUserId;
  o.pat = kPat;
  o.base_url = server.address();
  o.num_parallel_polls = n;
  o.health_check_port = std::nullopt;
  ArrivalLog arrivals;
  EchoRunner runner(o, arrivals);

  std::thread thread;
  std::exception_ptr failure;
  auto start = [&] {
    thread = std::thread([&] {
      try {
        pthread_setname_np(pthread_self(), "bench-runner");
        runner.start(false);
      } catch (...) {
        failure = std::current_exception();
      }
    });
  };
  auto stop = [&] {
    runner.stop();
    thread.join();
  };
  RunResult result = measure(server, options, arrivals, start, stop);
  if (failure) std::rethrow_exception(failure);
  return result;
}

// ---- the table

double quotient(double a, double b) { return b > 0 ? a / b : 0.0; }

// All runs of one client at one concurrency.
struct Totals {
  double seconds = 0;
  kb::ProcessUsage client;
  kb::ProcessUsage server;
  std::uint64_t errors = 0;
  std::vector<std::int64_t> latencies_ns;
  std::vector<std::int64_t> arrivals_ns;
  // Each run (round) on its own: items/s, p50 latency (ms), client CPU (us) and context
  // switches per item.
  struct Run {
    double per_second, p50, client_us, client_cs;
  };
  std::vector<Run> runs;

  void add(const RunResult& r) {
    seconds += r.server.seconds;
    client.cpu_seconds += r.client.cpu_seconds;
    client.context_switches += r.client.context_switches;
    server.cpu_seconds += r.server.server.cpu_seconds;
    server.context_switches += r.server.server.context_switches;
    errors += r.server.failed + r.server.missing + r.client_errors;
    latencies_ns.insert(latencies_ns.end(), r.server.latencies_ns.begin(), r.server.latencies_ns.end());
    arrivals_ns.insert(arrivals_ns.end(), r.arrivals_ns.begin(), r.arrivals_ns.end());
    const double n = static_cast<double>(r.server.latencies_ns.size());
    auto latencies = r.server.latencies_ns;
    runs.push_back({quotient(n, r.server.seconds), kb::percentile_ms(latencies, 0.5), quotient(r.client.cpu_seconds, n) * 1e6,
                    quotient(static_cast<double>(r.client.context_switches), n)});
  }
  double items() const { return static_cast<double>(latencies_ns.size()); }

  struct Row {
    double per_second, p50, p99, p50_in, client_us, server_us, client_cs, server_cs;
  };
  Row row() {
    const double n = items();
    return {quotient(n, seconds),
            kb::percentile_ms(latencies_ns, 0.5),
            kb::percentile_ms(latencies_ns, 0.99),
            kb::percentile_ms(arrivals_ns, 0.5),
            quotient(client.cpu_seconds, n) * 1e6,
            quotient(server.cpu_seconds, n) * 1e6,
            quotient(static_cast<double>(client.context_switches), n),
            quotient(static_cast<double>(server.context_switches), n)};
  }
};

void print_row(int n, const char* client, const Totals::Row& r, std::uint64_t errors) {
  std::printf("%7d  %-16s %9.0f %8.3f %8.3f %8.3f %8.1f %8.1f %6.1f %6.1f %6llu\n", n, client, r.per_second, r.p50,
              r.p99, r.p50_in, r.client_us, r.server_us, r.client_cs, r.server_cs,
              static_cast<unsigned long long>(errors));
}

RunResult run_client(const std::string& client, kb::FeedServerProcess& server, const Options& options, int n) {
  if (client == "runner") return run_runner(server, options, n);
  if (client == "callback") return run_raw_client(server, options, n, "callback", CallbackExchange::run);
  return run_raw_client(server, options, n, "minimal", sync_exchange);
}

// The goals of the work loop, runner against minimal client.
constexpr double kThroughputGoal = 0.95;  // items/s ratio, at every concurrency
constexpr double kCpuGoal = 1.3;          // client CPU per item ratio, at 1 polling thread
constexpr double kSwitchGoal = 2.0;       // context switches per item ratio, at 1 polling thread
constexpr double kLatencyGoalUs = 60.0;   // p50 latency added, at 1 polling thread

// The runner against the minimal client at one concurrency, round by round: both ran in each
// round, one right after the other, so a ratio or difference of one round compares them under
// about the same load; the goals take the median over the rounds.
struct Comparison {
  int threads = 0;
  std::vector<double> throughput, cpu, switches, latency_added_us;

  Comparison(int n, const std::vector<Totals::Run>& runner, const std::vector<Totals::Run>& minimal) : threads(n) {
    for (std::size_t i = 0; i < runner.size() && i < minimal.size(); ++i) {
      throughput.push_back(quotient(runner[i].per_second, minimal[i].per_second));
      cpu.push_back(quotient(runner[i].client_us, minimal[i].client_us));
      switches.push_back(quotient(runner[i].client_cs, minimal[i].client_cs));
      latency_added_us.push_back((runner[i].p50 - minimal[i].p50) * 1e3);
    }
  }
};

// One goal line: the median over the rounds, their spread, and whether the goal is met.
bool goal_line(const char* what, const std::vector<double>& rounds, const char* format, const char* goal_text,
               bool (*met)(double)) {
  const double m = kb::median(rounds);
  char value[32];
  std::snprintf(value, sizeof value, format, m);
  const std::string low_high = kb::spread(rounds, (std::string(format) + " .. " + format).c_str());
  const bool ok = met(m);
  std::printf("  %-42s %9s  (rounds %s)   goal %s   %s\n", what, value, low_high.c_str(), goal_text, kb::verdict(ok));
  return ok;
}

// Prints the goal lines; returns the number of goals met and checked.
std::pair<int, int> print_goals(const std::vector<Comparison>& comparisons, int rounds) {
  int met = 0, checked = 0;
  auto count = [&](bool ok) {
    ++checked;
    met += ok;
  };
  std::printf("\ngoals, runner against minimal client (medians of %d interleaved round(s)):\n", rounds);
  for (const auto& c : comparisons) {
    const std::string what = "throughput ratio at " + std::to_string(c.threads) + " thread(s)";
    count(goal_line(what.c_str(), c.throughput, "%.3f", ">= 0.95", [](double x) { return x >= kThroughputGoal; }));
  }
  for (const auto& c : comparisons) {
    if (c.threads != 1) continue;
    count(goal_line("client CPU per item ratio at 1 thread", c.cpu, "%.2f", "<= 1.3", [](double x) { return x <= kCpuGoal; }));
    count(goal_line("context switches per item ratio at 1 thread", c.switches, "%.2f", "<= 2.0",
                    [](double x) { return x <= kSwitchGoal; }));
    count(goal_line("p50 latency added at 1 thread (us)", c.latency_added_us, "%.0f", "<= 60",
                    [](double x) { return x <= kLatencyGoalUs; }));
  }
  std::printf("%d of %d goal(s) met\n", met, checked);
  return {met, checked};
}

int run(const Options& options) {
  const std::string program = kb::own_program();
  std::printf("work-loop benchmark: runner (echo model) vs minimal gRPC client, %u core(s)\n",
              std::thread::hardware_concurrency());
  std::printf("  %.1f s measured after %.1f s warm-up per run, %d round(s); a fresh server process per run\n",
              options.duration, options.warmup, options.rounds);
  std::printf("  log level WARNING (logger.set_level); runner timings: library defaults\n");
  std::printf("  items/s, p50, p99: measured by the server; latency = start of the item's write -> output arrival\n");
  std::printf("  in p50: start of the item's write -> item in the client's code (model / read returned)\n");
  std::printf("  CPU, cs: CPU time (us) and context switches of the client process and of the server process,\n"
              "           per item\n\n");
  std::printf("%7s  %-16s %9s %8s %8s %8s %8s %8s %6s %6s %6s\n", "threads", "client", "items/s", "p50 ms",
              "p99 ms", "in p50", "cli CPU", "srv CPU", "cli cs", "srv cs", "errors");
  std::fflush(stdout);

  const bool compare = has_client(options, "minimal") && has_client(options, "runner");
  std::vector<Comparison> comparisons;
  for (const int n : options.threads) {
    std::vector<Totals> totals(options.clients.size());
    for (int round = 0; round < options.rounds; ++round) {
      // Reverse the order every other round so that drift of the machine favours no client.
      for (std::size_t k = 0; k < options.clients.size(); ++k) {
        const std::size_t c = round % 2 == 0 ? k : options.clients.size() - 1 - k;
        kb::FeedServerProcess server(program);
        totals[c].add(run_client(options.clients[c], server, options, n));
        server.close();
      }
    }
    std::vector<Totals::Row> rows;
    for (std::size_t c = 0; c < options.clients.size(); ++c) {
      rows.push_back(totals[c].row());
      print_row(n, options.clients[c].c_str(), rows.back(), totals[c].errors);
    }
    const auto minimal = std::find(options.clients.begin(), options.clients.end(), "minimal") - options.clients.begin();
    for (std::size_t c = 0; c < options.clients.size() && has_client(options, "minimal"); ++c) {
      if (static_cast<std::ptrdiff_t>(c) == minimal) continue;
      const auto& m = rows[static_cast<std::size_t>(minimal)];
      const auto& r = rows[c];
      std::printf("%7d  %-16s %9.3f %8.3f %8.3f %8.3f %8.3f %8.3f %6.2f %6.2f\n", n,
                  (options.clients[c] + "/minimal").c_str(), quotient(r.per_second, m.per_second),
                  quotient(r.p50, m.p50), quotient(r.p99, m.p99), quotient(r.p50_in, m.p50_in),
                  quotient(r.client_us, m.client_us), quotient(r.server_us, m.server_us),
                  quotient(r.client_cs, m.client_cs), quotient(r.server_cs, m.server_cs));
      // The items/s ratio of each round (both clients ran in it, one after the other).
      const Comparison pairs(n, totals[c].runs, totals[static_cast<std::size_t>(minimal)].runs);
      std::printf("%7s  %-16s", "", "  per round:");
      for (const double x : pairs.throughput) std::printf(" %.3f", x);
      std::printf("\n");
      if (options.clients[c] == "runner") comparisons.push_back(pairs);
    }
    std::fflush(stdout);
  }
  if (compare) print_goals(comparisons, options.rounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--serve") {
    try {
      return kb::serve_feed(stdin, stdout);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_work_loop server: %s\n", e.what());
      return 1;
    }
  }
  const Options options = parse_options(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  kestrova::utils::logger.set_level(kestrova::utils::LogLevel::warning);
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_work_loop: %s\n", e.what());
    return 1;
  }
}

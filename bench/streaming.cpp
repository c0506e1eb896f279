// The streaming benchmark: large outputs that leave while the model works on, and reads of
// responses that have arrived while other queues hold calls that have not ended.
//
//   bench_streaming [--rounds R] [--outputs N] [--step S] [--read-threads 8,32] [--read-duration S]
//
// 1. Arrival of large outputs. Generate mode: the model yields an output of 1 MiB, or of 4 MiB,
//    after every step of --step seconds (0.5), --outputs of them (12) per run. For each output
//    the server measures the time from its put (the model's yield; the minimal client's write)
//    to its complete arrival. Beside the runner, a minimal client does the same exchange over
//    gRPC's synchronous API, its write going through to the socket before it returns (so its
//    outputs leave at the pace of the connection). The server refuses control calls, so that
//    the runner's control thread, which would otherwise poll the process's sockets now and then,
//    does not move the runner's writes for it.
// 2. Reads of arrived responses. A runner with 8 and with 32 polling threads in stream mode:
//    the second item of every call has arrived before the model, which worked a random while
//    (5 to 60 ms), asks for it; meanwhile every thread's queue holds the calls of its earlier
//    items, which the server ends only some time (300 ms) after the runner has let go of them.
//    Per read, the time that the model waits for the item.
//
// Every run gets a fresh server process (this program run again with "--serve"), and the runs
// of one measurement are interleaved rounds. It ends with the goals, whether each is met, and
// "N of M goal(s) met".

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
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "kestrova/utils/logging.hpp"
#include "kestrova_grpc/service.grpc.pb.h"
#include "kestrova_protocol/base_runner.hpp"
#include "figures.hpp"
#include "kestrova_protocol/utils/constants.hpp"
#include "server_process.hpp"
#include "test_api_server.hpp"

namespace {

namespace kb = kestrova::bench;
namespace kp = kestrova_protocol;
namespace kt = kestrova::testing;
using kestrova_grpc::MultiRunnerItemResponse;
using kestrova_grpc::PostRunnerItemOutputsRequest;
using kestrova_grpc::RunnerItem;
using kestrova_grpc::RunnerItemOutput;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr const char* kUserId = "bench-user";
constexpr const char* kPat = "bench-pat";
constexpr const char* kRunnerId = "bench-runner";
constexpr const char* kNodepoolId = "bench-nodepool";
constexpr const char* kClusterId = "bench-cluster";

constexpr std::size_t kSizes[] = {1u << 20, 4u << 20};
constexpr auto kLinger = std::chrono::milliseconds(300);  // how long the server keeps a call let go of
constexpr int kWorkMinMs = 5;
constexpr int kWorkMaxMs = 60;

struct Options {
  int rounds = 3;
  int outputs = 12;
  double step = 0.5;
  std::vector<int> read_threads{8, 32};
  double read_duration = 6.0;
};

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "bench_streaming: %s\n"
               "usage: bench_streaming [--rounds R] [--outputs N] [--step S] [--read-threads 8,32]\n"
               "                       [--read-duration S]\n",
               problem.c_str());
  std::exit(2);
}

double parse_seconds(std::string_view text, const char* what) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !(value > 0) || value > 600) {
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
    if (i + 1 >= argc) usage(std::string(arg) + " needs a value");
    const std::string_view value = argv[++i];
    if (arg == "--rounds") {
      o.rounds = parse_count(value, "number of rounds");
    } else if (arg == "--outputs") {
      o.outputs = parse_count(value, "number of outputs");
    } else if (arg == "--step") {
      o.step = parse_seconds(value, "step");
    } else if (arg == "--read-threads") {
      o.read_threads.clear();
      for (const auto& count : kb::split_list(value)) o.read_threads.push_back(parse_count(count, "thread count"));
      if (o.read_threads.empty()) usage("--read-threads needs at least one count");
    } else if (arg == "--read-duration") {
      o.read_duration = parse_seconds(value, "read duration");
    } else {
      usage("unknown argument: " + std::string(arg));
    }
  }
  return o;
}

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// An output of `bytes` payload bytes.
RunnerItemOutput payload_output(std::size_t bytes) {
  RunnerItemOutput out;
  auto* response = out.mutable_multi_output_response();
  response->mutable_status()->set_code(kestrova_grpc::SUCCESS);
  response->add_outputs()->mutable_data()->mutable_text()->set_raw(std::string(bytes, 'x'));
  return out;
}

// The moment of the put, read by the server (the steady clock is the machine's).
void stamp(RunnerItemOutput& out) {
  out.mutable_multi_output_response()->mutable_status()->set_description(std::to_string(steady_ns()));
}

// ---- the server process

grpc::Status refuse_control(kt::ServerCall&) { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no control calls"); }

// "--serve generate": the first work call gets one UNARY_STREAMING item and every output's
// arrival time is noted; later calls are held. "wait N S" answers, once N outputs have arrived
// or after S seconds, "report <n> <ns>...".
int serve_generate(std::FILE* in, std::FILE* out) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::int64_t> latencies;
  std::atomic<bool> served{false};
  kt::TestApiServer server(0);
  server.set_default_control_script(refuse_control);
  server.set_default_work_script([&](kt::ServerCall& call) {
    if (served.exchange(true)) return kt::hold_until_cancelled()(call);
    call.send_initial_metadata({{"req_id", "bench-generate"}});
    if (!call.write(kt::work_response(kt::make_item("generate-item", kestrova_grpc::UNARY_STREAMING, 1)))) {
      return grpc::Status(grpc::StatusCode::CANCELLED, "the call ended early");
    }
    while (const auto request = call.next_request(std::chrono::minutes(10))) {
      const auto arrived = steady_ns();
      if (request->runner_item_outputs_size() != 1) continue;
      const std::string& text = request->runner_item_outputs(0).multi_output_response().status().description();
      std::int64_t put = 0;
      if (std::from_chars(text.data(), text.data() + text.size(), put).ec != std::errc()) continue;
      std::lock_guard lk(mu);
      latencies.push_back(arrived - put);
      cv.notify_all();
    }
    return grpc::Status::OK;
  });
  std::fprintf(out, "listening on %s\n", server.address().c_str());
  std::fflush(out);
  char line[64];
  while (std::fgets(line, sizeof line, in)) {
    std::istringstream words(line);
    std::string command;
    std::size_t n = 0;
    double seconds = 0;
    words >> command >> n >> seconds;
    if (command != "wait" || !words) {
      std::fprintf(out, "unknown command\n");
      std::fflush(out);
      continue;
    }
    std::unique_lock lk(mu);
    cv.wait_for(lk, Seconds(seconds), [&] { return latencies.size() >= n; });
    std::fprintf(out, "report %zu", latencies.size());
    for (const auto ns : latencies) std::fprintf(out, " %lld", static_cast<long long>(ns));
    std::fputc('\n', out);
    std::fflush(out);
  }
  server.shutdown();
  return 0;
}

// "--serve reads": every work call gets a STREAMING_STREAMING item, its second item right
// after it, then the end of the client's stream; once the client has let go of the call, the
// server keeps it a while before it ends it.
int serve_reads(std::FILE* in, std::FILE* out) {
  std::atomic<std::uint64_t> serial{0};
  kt::TestApiServer server(0);
  server.set_default_control_script(refuse_control);
  server.set_default_work_script([&](kt::ServerCall& call) {
    const std::string id = "stream-" + std::to_string(serial++);
    call.send_initial_metadata({{"req_id", "bench-" + id}});
    for (const auto& response : {kt::work_response(kt::make_item(id, kestrova_grpc::STREAMING_STREAMING, 1)),
                                 kt::work_response(kt::make_item(id + "/2", kestrova_grpc::STREAMING_STREAMING, 1)),
                                 kt::status_response(kestrova_grpc::RUNNER_STREAM_END)}) {
      if (!call.write(response)) return grpc::Status(grpc::StatusCode::CANCELLED, "the call ended early");
    }
    call.wait_for_request_end(std::chrono::minutes(10));
    call.pause(kLinger);
    return grpc::Status::OK;
  });
  std::fprintf(out, "listening on %s\n", server.address().c_str());
  std::fflush(out);
  char line[64];
  while (std::fgets(line, sizeof line, in)) {
  }
  server.shutdown();
  return 0;
}

// ---- the clients

// The times the model waited for an item that had arrived, while recording.
class ReadLog {
 public:
  void record(Clock::duration waited) {
    if (!recording_.load(std::memory_order_relaxed)) return;
    std::lock_guard lk(mu_);
    ns_.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count());
  }
  void set_recording(bool on) { recording_.store(on); }
  std::vector<std::int64_t> take() {
    std::lock_guard lk(mu_);
    return std::move(ns_);
  }

 private:
  std::atomic<bool> recording_{false};
  std::mutex mu_;
  std::vector<std::int64_t> ns_;
};

class BenchRunner : public kp::BaseRunner {
 public:
  BenchRunner(kp::RunnerOptions options, std::size_t bytes, int outputs, double step, ReadLog* reads)
      : BaseRunner(kRunnerId, kNodepoolId, kClusterId, std::move(options)),
        bytes_(bytes),
        outputs_(outputs),
        step_(step),
        reads_(reads) {}
  ~BenchRunner() override { stop(); }

  RunnerItemOutput runner_item_predict(const RunnerItem&) override { return payload_output(0); }
  kp::utils::Sequence<RunnerItemOutput> runner_item_generate(const RunnerItem&) override {
    return timed_outputs(bytes_, outputs_, step_);
  }
  kp::utils::Sequence<RunnerItemOutput> runner_item_stream(kp::utils::Sequence<RunnerItem> items) override {
    std::uint32_t seed = 0;
    ::getrandom(&seed, sizeof seed, 0);
    return read_second(std::move(items), reads_, seed);
  }
  RunnerItemOutput get_runner_item_output_for_status(const kestrova_grpc::Status& status) override {
    RunnerItemOutput out;
    *out.mutable_multi_output_response()->mutable_status() = status;
    return out;
  }

 private:
  static kp::utils::Sequence<RunnerItemOutput> timed_outputs(std::size_t bytes, int n, double step) {
    for (int i = 0; i < n; ++i) {
      std::this_thread::sleep_for(Seconds(step));
      auto out = payload_output(bytes);
      stamp(out);
      co_yield std::move(out);
    }
  }
  static kp::utils::Sequence<RunnerItemOutput> read_second(kp::utils::Sequence<RunnerItem> items, ReadLog* reads,
                                                           std::uint32_t seed) {
    if (!items.next()) co_return;
    std::mt19937 rng(seed);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(kWorkMinMs, kWorkMaxMs)(rng)));
    const auto asked = Clock::now();
    const bool got = items.next().has_value();
    if (got && reads) reads->record(Clock::now() - asked);
    while (items.next()) {
    }
    co_yield payload_output(16);
  }

  std::size_t bytes_;
  int outputs_;
  double step_;
  ReadLog* reads_;
};

kp::RunnerOptions runner_options(const std::string& address, int threads) {
  kp::RunnerOptions o;
  o.user_id = kUserId;
  o.pat = kPat;
  o.base_url = address;
  o.num_parallel_polls = threads;
  o.health_check_port = std::nullopt;
  return o;
}

// Runs `start(false)` of the runner on a thread of its own until `stop_when` returns, then stops
// it: the server's end (the held long polls then end at once) comes between the stop and the
// wait for the runner.
template <class Runner, class Until>
void run_runner(Runner& runner, kb::ServerProcess& server, Until&& until) {
  std::exception_ptr failure;
  std::thread thread([&] {
    try {
      pthread_setname_np(pthread_self(), "bench-runner");
      runner.start(false);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  try {
    until();
  } catch (...) {
    runner.stop();
    server.close();
    thread.join();
    throw;
  }
  runner.stop();
  server.close();
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

std::vector<std::int64_t> parse_report(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  std::size_t n = 0;
  in >> word >> n;
  if (!in || word != "report") throw std::runtime_error("unexpected report of the server: " + line.substr(0, 80));
  std::vector<std::int64_t> ns(n);
  for (auto& x : ns) in >> x;
  if (!in) throw std::runtime_error("truncated report of the server");
  return ns;
}

std::vector<std::int64_t> wait_report(kb::ServerProcess& server, int outputs, double seconds) {
  server.send("wait " + std::to_string(outputs) + " " + std::to_string(seconds));
  return parse_report(server.read_line());
}

double run_seconds(const Options& o) { return static_cast<double>(o.outputs) * o.step + 60.0; }

std::vector<std::int64_t> arrivals_of_runner(const std::string& program, const Options& o, std::size_t bytes) {
  kb::ServerProcess server(program, {"generate"});
  BenchRunner runner(runner_options(server.address(), 1), bytes, o.outputs, o.step, nullptr);
  std::vector<std::int64_t> ns;
  run_runner(runner, server, [&] { ns = wait_report(server, o.outputs, run_seconds(o)); });
  return ns;
}

// The same exchange as the runner's: the stream-start message, the item, the outputs, the
// half-close.
std::vector<std::int64_t> arrivals_of_minimal(const std::string& program, const Options& o, std::size_t bytes) {
  kb::ServerProcess server(program, {"generate"});
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  auto channel = grpc::CreateCustomChannel(server.address(), grpc::InsecureChannelCredentials(), args);
  auto stub = kestrova_grpc::KestrovaApi::NewStub(channel);
  kestrova_grpc::UserAppIDSet user_app_id;
  user_app_id.set_user_id(kUserId);
  {
    grpc::ClientContext context;
    context.AddMetadata(kp::utils::REQ_ID_METADATA_REQUEST_KEY, "runner-bench-minimal");
    context.AddMetadata("authorization", std::string("Key ") + kPat);
    auto stream = stub->ProcessRunnerItems(&context);
    PostRunnerItemOutputsRequest start;
    *start.mutable_user_app_id() = user_app_id;
    start.set_runner_id(kRunnerId);
    start.set_nodepool_id(kNodepoolId);
    start.set_compute_cluster_id(kClusterId);
    start.mutable_status()->set_code(kestrova_grpc::RUNNER_STREAM_START);
    MultiRunnerItemResponse response;
    if (!stream->Write(start) || !stream->Read(&response) || response.runner_items_size() != 1) {
      throw std::runtime_error("the minimal client got no item");
    }
    const std::string item_id = response.runner_items(0).id();
    for (int i = 0; i < o.outputs; ++i) {
      std::this_thread::sleep_for(Seconds(o.step));
      auto out = payload_output(bytes);
      stamp(out);
      PostRunnerItemOutputsRequest request;
      *request.mutable_user_app_id() = user_app_id;
      request.set_runner_item_id(item_id);
      request.set_runner_id(kRunnerId);
      request.set_nodepool_id(kNodepoolId);
      request.set_compute_cluster_id(kClusterId);
      request.mutable_status()->set_code(kestrova_grpc::SUCCESS);
      *request.add_runner_item_outputs() = std::move(out);
      if (!stream->Write(request, grpc::WriteOptions().set_write_through())) break;
    }
    stream->WritesDone();
    while (stream->Read(&response)) {
    }
    stream->Finish();
  }
  auto ns = wait_report(server, o.outputs, run_seconds(o));
  server.close();
  return ns;
}

std::vector<std::int64_t> reads_of_runner(const std::string& program, const Options& o, int threads) {
  kb::ServerProcess server(program, {"reads"});
  ReadLog reads;
  BenchRunner runner(runner_options(server.address(), threads), 0, 0, 0, &reads);
  run_runner(runner, server, [&] {
    // Every thread has started and let go of some calls before the window opens.
    std::this_thread::sleep_for(Seconds(1.0 + 0.02 * threads));
    reads.set_recording(true);
    std::this_thread::sleep_for(Seconds(o.read_duration));
    reads.set_recording(false);
  });
  return reads.take();
}

// ---- the figures

using kb::median;
using kb::percentile_ms;
using kb::spread;

struct Goals {
  int met = 0;
  int checked = 0;
  void line(const std::string& what, double value, const std::string& rounds, const std::string& goal, bool ok) {
    ++checked;
    met += ok;
    std::printf("  %-52s %9.2f  (rounds %s)   goal %s   %s\n", what.c_str(), value, rounds.c_str(), goal.c_str(),
                kb::verdict(ok));
  }
};

constexpr double kArrivalFactor = 1.2;
constexpr double kArrivalSlackMs = 5.0;
constexpr double kReadGoalMs = 2.0;

int run(const Options& o) {
  const std::string program = kb::own_program();
  std::printf("streaming benchmark, %u core(s); log level FATAL; a fresh server process per run\n",
              std::thread::hardware_concurrency());
  std::printf("  arrival: generate mode, %d outputs per run, one per %.2f s model step, %d interleaved round(s);\n"
              "           per output: its put -> its complete arrival at the server (ms)\n",
              o.outputs, o.step, o.rounds);
  std::printf("  reads:   stream mode, model works %d..%d ms before it asks for the arrived second item;\n"
              "           the server ends each call %lld ms after the runner let go of it; %.1f s per round (ms)\n\n",
              kWorkMinMs, kWorkMaxMs, static_cast<long long>(kLinger.count()), o.read_duration);
  std::fflush(stdout);

  Goals goals;
  struct ArrivalRows {
    std::size_t bytes;
    std::vector<double> runner_p50, runner_p99, minimal_p50, minimal_p99, excess_p50, excess_p99;
  };
  std::vector<ArrivalRows> arrival_rows;
  std::printf("%-8s %-8s %5s %9s %9s %9s %9s\n", "output", "client", "round", "n", "p50", "p99", "max");
  for (const std::size_t bytes : kSizes) {
    ArrivalRows rows{bytes, {}, {}, {}, {}, {}, {}};
    for (int round = 0; round < o.rounds; ++round) {
      std::vector<std::int64_t> runs[2];
      // Reverse the order every other round so that drift of the machine favours no client.
      for (int k = 0; k < 2; ++k) {
        const bool runner = (k == 0) == (round % 2 == 0);
        runs[runner ? 0 : 1] = runner ? arrivals_of_runner(program, o, bytes) : arrivals_of_minimal(program, o, bytes);
      }
      const char* names[] = {"runner", "minimal"};
      for (int c = 0; c < 2; ++c) {
        std::printf("%5zu MiB %-8s %5d %9zu %9.2f %9.2f %9.2f\n", bytes >> 20, names[c], round + 1, runs[c].size(),
                    percentile_ms(runs[c], 0.5), percentile_ms(runs[c], 0.99), percentile_ms(runs[c], 1.0));
      }
      if (runs[0].size() < static_cast<std::size_t>(o.outputs) || runs[1].size() < static_cast<std::size_t>(o.outputs)) {
        std::printf("         outputs missing in this round\n");
      }
      const double r50 = percentile_ms(runs[0], 0.5), r99 = percentile_ms(runs[0], 0.99);
      const double m50 = percentile_ms(runs[1], 0.5), m99 = percentile_ms(runs[1], 0.99);
      rows.runner_p50.push_back(r50);
      rows.runner_p99.push_back(r99);
      rows.minimal_p50.push_back(m50);
      rows.minimal_p99.push_back(m99);
      // A round without every output counts as missed.
      const bool whole = runs[0].size() >= static_cast<std::size_t>(o.outputs);
      rows.excess_p50.push_back(whole ? r50 - (kArrivalFactor * m50 + kArrivalSlackMs) : 1e9);
      rows.excess_p99.push_back(whole ? r99 - (kArrivalFactor * m99 + kArrivalSlackMs) : 1e9);
      std::fflush(stdout);
    }
    arrival_rows.push_back(std::move(rows));
  }

  std::printf("\n%-8s %5s %9s %9s %9s %9s %9s\n", "reads", "round", "n", "p50", "p99", "p99.9", "max");
  struct ReadRows {
    int threads;
    std::vector<double> p99;
  };
  std::vector<ReadRows> read_rows;
  for (const int threads : o.read_threads) {
    ReadRows rows{threads, {}};
    for (int round = 0; round < o.rounds; ++round) {
      const auto ns = reads_of_runner(program, o, threads);
      std::printf("%3d thr. %5d %9zu %9.3f %9.3f %9.3f %9.3f\n", threads, round + 1, ns.size(), percentile_ms(ns, 0.5),
                  percentile_ms(ns, 0.99), percentile_ms(ns, 0.999), percentile_ms(ns, 1.0));
      rows.p99.push_back(ns.empty() ? 1e9 : percentile_ms(ns, 0.99));
      std::fflush(stdout);
    }
    read_rows.push_back(std::move(rows));
  }

  std::printf("\ngoals (medians of %d interleaved round(s), ms):\n", o.rounds);
  for (const auto& rows : arrival_rows) {
    const std::string size = std::to_string(rows.bytes >> 20) + " MiB";
    std::printf("  %s arrival: runner p50 %.2f (rounds %s), minimal p50 %.2f (rounds %s);\n", size.c_str(),
                median(rows.runner_p50), spread(rows.runner_p50, "%.2f .. %.2f").c_str(), median(rows.minimal_p50),
                spread(rows.minimal_p50, "%.2f .. %.2f").c_str());
    std::printf("  %*s runner p99 %.2f (rounds %s), minimal p99 %.2f (rounds %s)\n", static_cast<int>(size.size() + 9), "",
                median(rows.runner_p99), spread(rows.runner_p99, "%.2f .. %.2f").c_str(), median(rows.minimal_p99),
                spread(rows.minimal_p99, "%.2f .. %.2f").c_str());
    const double e50 = median(rows.excess_p50), e99 = median(rows.excess_p99);
    goals.line(size + " arrival p50, runner - (1.2 x minimal + 5)", e50, spread(rows.excess_p50, "%.2f .. %.2f"), "<= 0",
               e50 <= 0);
    goals.line(size + " arrival p99, runner - (1.2 x minimal + 5)", e99, spread(rows.excess_p99, "%.2f .. %.2f"), "<= 0",
               e99 <= 0);
  }
  for (const auto& rows : read_rows) {
    const double p99 = median(rows.p99);
    goals.line("arrived response read p99 at " + std::to_string(rows.threads) + " polling threads", p99,
               spread(rows.p99, "%.3f .. %.3f"), "<= 2", p99 <= kReadGoalMs);
  }
  std::printf("%d of %d goal(s) met\n", goals.met, goals.checked);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--serve") {
    ::signal(SIGPIPE, SIG_IGN);
    try {
      if (std::string_view(argv[2]) == "generate") return serve_generate(stdin, stdout);
      if (std::string_view(argv[2]) == "reads") return serve_reads(stdin, stdout);
      std::fprintf(stderr, "bench_streaming server: unknown mode %s\n", argv[2]);
      return 2;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_streaming server: %s\n", e.what());
      return 1;
    }
  }
  const Options options = parse_options(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  // Left out: the runner's lines about the refused control calls and about its calls that the
  // server's end cancels.
  kestrova::utils::logger.set_level(kestrova::utils::LogLevel::fatal);
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_streaming: %s\n", e.what());
    return 1;
  }
}

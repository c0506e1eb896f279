// Bounds of a runner with many polling threads: the number of threads and the resident memory
// of the runner's process, sampled while it is idle (long polls that run out of time and are
// renewed) and while it is served a load with faults (the soak's mix: clean items of the three
// method types, model failures, gRPC errors, calls ended mid-item, stalls, retry and
// connection-gone statuses, cancellations on the control call, slow clients). Both must level
// off: the second half of each phase holds no more threads and hardly more memory than the
// first.
//
//   bench_bounds [--threads 32] [--idle S] [--load S] [--interval S] [--seed N]
//
// The API server is the test API server in a process of its own (this program run with
// "--serve"), so that only the runner's threads and memory are counted.

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "item_directives.hpp"
#include "kestrova/utils/logging.hpp"
#include "kestrova_protocol/base_runner.hpp"
#include "process_sampling.hpp"
#include "server_process.hpp"
#include "test_api_server.hpp"

namespace {

namespace kb = kestrova::bench;
namespace kp = kestrova_protocol;
namespace kt = kestrova::testing;
using kestrova_grpc::MultiRunnerItemResponse;
using kestrova_grpc::RunnerItem;
using kestrova_grpc::RunnerItemOutput;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Defaults: 32 polling threads, two idle phases of 20 s around a 40 s load phase, a sample every
// 0.5 s, and a fixed seed for the fault mix.
struct Options {
  int threads = 32;
  double idle = 20;
  double load = 40;
  double interval = 0.5;
  std::uint64_t seed = 6021;
};

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "bench_bounds: %s\nusage: bench_bounds [--threads N] [--idle S] [--load S] [--interval S] "
               "[--seed N]\n",
               problem.c_str());
  std::exit(2);
}

// Every value is parsed as a double that must be entirely numeric and positive. --threads and
// --seed are truncated, so "--threads 2.7" gives 2 and "--seed 1e3" gives 1000. An unknown option
// is only reported once its value has passed the number check.
Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage("missing value for " + std::string(arg));
    const char* value = argv[++i];
    char* end = nullptr;
    const double number = std::strtod(value, &end);
    // end == value catches text with no number at all; *end != '\0' catches trailing text such as
    // "5s".
    if (end == value || *end != '\0' || number <= 0) usage("bad value for " + std::string(arg) + ": " + value);
    if (arg == "--threads")
      o.threads = static_cast<int>(number);
    else if (arg == "--idle")
      o.idle = number;
    else if (arg == "--load")
      o.load = number;
    else if (arg == "--interval")
      o.interval = number;
    else if (arg == "--seed")
      o.seed = static_cast<std::uint64_t>(number);
    else
      usage("unknown option " + std::string(arg));
  }
  return o;
}

// ---- the server process

// The model's instructions in the item id: "<serial>", then the directives.
using kt::Directives;
// The runner's three methods use this to read the suffixes that LoadServer::work appends to an
// item id.
Directives parse_directives(const std::string& id) { return kt::parse_directives(id, 1); }

// The fault mix: each work call draws one plan. In idle mode every long poll is held until the
// runner's read runs out of time.
class LoadServer {
 public:
  // The seed fixes the sequence of draws. Which concurrent work call takes which draw still
  // depends on timing.
  explicit LoadServer(std::uint64_t seed) : rng_(seed) {}

  // serve's "load" and "idle" commands switch loaded. calls counts every work call; items counts
  // only calls that take a plan while loaded.
  std::atomic<bool> loaded{false};
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> items{0};

  grpc::Status work(kt::ServerCall& call) {
    calls.fetch_add(1);
    // When idle, each long poll is held until the runner cancels it after its read timeout, so the
    // runner keeps renewing polls.
    if (!loaded.load()) return kt::hold_until_cancelled()(call);
    int kind = 0, n = 0, method = 0, k = 0, delay = 0;
    std::string id;
    {
      std::lock_guard lk(mu_);
      kind = std::uniform_int_distribution<int>(0, 99)(rng_);
      method = std::uniform_int_distribution<int>(0, 2)(rng_);
      n = std::uniform_int_distribution<int>(1, 6)(rng_);
      // k is an index among the item's n inputs or stream items; for example, n = 3 gives k in
      // 0..2.
      k = std::uniform_int_distribution<int>(0, n - 1)(rng_);
      delay = std::uniform_int_distribution<int>(0, 10)(rng_);
      id = "b" + std::to_string(serial_++);
    }
    const kestrova_grpc::RunnerMethodType types[] = {kestrova_grpc::UNARY_UNARY, kestrova_grpc::UNARY_STREAMING,
                                                     kestrova_grpc::STREAMING_STREAMING};
    const auto type = types[method];
    // Unary and unary-streaming plans send one item carrying n inputs. A streaming plan sends n
    // one-input items and then RUNNER_STREAM_END. For example, n = 3 with id b7 gives b7, b7/s1,
    // b7/s2 and the end status.
    auto responses_for = [&](const std::string& item_id) {
      std::vector<MultiRunnerItemResponse> responses;
      if (type != kestrova_grpc::STREAMING_STREAMING) {
        responses.push_back(kt::work_response(kt::make_item(item_id, type, n)));
        return responses;
      }
      for (int j = 0; j < n; ++j)
        responses.push_back(kt::work_response(kt::make_item(j == 0 ? item_id : item_id + "/s" + std::to_string(j), type, 1)));
      responses.push_back(kt::status_response(kestrova_grpc::RUNNER_STREAM_END));
      return responses;
    };
    // Stops at the first failed write and returns false, so the caller skips waiting for a request
    // end on a call that is already gone.
    auto write_all = [&](const std::vector<MultiRunnerItemResponse>& responses) {
      for (const auto& r : responses)
        if (!call.write(r)) return false;
      return true;
    };
    const kt::Metadata initial = {{"req_id", "bounds-" + id}};
    // Counted before the branch, so items also includes injected errors, stalls and statuses that
    // carry no work.
    items.fetch_add(1);
    // kind is drawn from 0..99, so the shares are: 40 clean, 10 model failure, 10 error mid-item,
    // 6 error before any item, 2 stall, 12 bare status, 13 cancellation and 7 slow client.
    if (kind < 40) {  // clean
      call.send_initial_metadata(initial);
      if (write_all(responses_for(id))) call.wait_for_request_end(std::chrono::seconds(30));
      return grpc::Status::OK;
    }
    if (kind < 50) {  // model failure
      call.send_initial_metadata(initial);
      if (write_all(responses_for(id + ".f" + std::to_string(k)))) call.wait_for_request_end(std::chrono::seconds(30));
      return grpc::Status::OK;
    }
    if (kind < 60) {  // a recoverable gRPC error or OK, mid-item
      call.send_initial_metadata(initial);
      // Whether or not the writes succeed, the call ends after `delay` ms with one of four codes,
      // while the runner may still be working on the item.
      write_all(responses_for(id + ".d" + std::to_string(delay + 2)));
      call.pause(std::chrono::milliseconds(delay));
      const grpc::StatusCode codes[] = {grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::CANCELLED,
                                        grpc::StatusCode::DEADLINE_EXCEEDED, grpc::StatusCode::OK};
      // OK is one of the four codes chosen by k % 4, so some calls also end normally with the item
      // unfinished.
      return grpc::Status(codes[k % 4], "bounds: injected");
    }
    if (kind < 66) {  // a recoverable gRPC error before any item
      // This plan sends no metadata and no item, only the status.
      return grpc::Status(k % 2 ? grpc::StatusCode::UNAVAILABLE : grpc::StatusCode::CANCELLED, "bounds: injected");
    }
    if (kind < 68) {  // stall past the read limit
      call.send_initial_metadata(initial);
      // After the metadata the call sends nothing more, so it lasts until the runner's read
      // timeout cancels it.
      return kt::hold_until_cancelled()(call);
    }
    if (kind < 80) {  // statuses without work
      // With kind in 68..79, kind % 5 picks the code. For example, kind 70 gives
      // RUNNER_NEEDS_RETRY and kind 74 gives RUNNER_STREAM_END.
      const kestrova_grpc::StatusCode codes[] = {kestrova_grpc::RUNNER_NEEDS_RETRY, kestrova_grpc::CONN_DOES_NOT_EXIST,
                                                 kestrova_grpc::RUNNER_PROCESSING_FAILED, kestrova_grpc::SUCCESS,
                                                 kestrova_grpc::RUNNER_STREAM_END};
      call.send_initial_metadata(initial);
      if (call.write(kt::status_response(codes[kind % 5]))) call.wait_for_request_end(std::chrono::seconds(30));
      return grpc::Status::OK;
    }
    // Sends the whole item, waits `delay` ms, then queues its id for the control call, which tells
    // the runner the item was cancelled. The work call stays open until the runner ends the
    // request.
    if (kind < 93) {  // cancellation on the control call
      call.send_initial_metadata(initial);
      const std::string cancelled = id + ".w";
      if (write_all(responses_for(cancelled))) {
        call.pause(std::chrono::milliseconds(delay));
        announce(cancelled);
        call.wait_for_request_end(std::chrono::seconds(30));
      }
      return grpc::Status::OK;
    }
    // A slow client: a pause past the time between stream requests before the last item.
    call.send_initial_metadata(initial);
    // The 600 ms pause is longer than the 0.3 s time_between_stream_requests that run sets, so the
    // runner sees a late second item before the stream end.
    const auto item = [&](int j) {
      return kt::work_response(kt::make_item(id + "/s" + std::to_string(j), kestrova_grpc::STREAMING_STREAMING, 1));
    };
    if (call.write(kt::work_response(kt::make_item(id, kestrova_grpc::STREAMING_STREAMING, 1)))) {
      call.pause(std::chrono::milliseconds(600));
      if (call.write(item(1)) && call.write(kt::status_response(kestrova_grpc::RUNNER_STREAM_END)))
        call.wait_for_request_end(std::chrono::seconds(30));
    }
    return grpc::Status::OK;
  }

  // The 50 ms wait lets the loop notice shutdown, cancellation or half-close even when nothing is
  // queued. Ids are taken newest first. A failed write ends the call with CANCELLED.
  grpc::Status control(kt::ServerCall& call) {
    call.send_initial_metadata({});
    while (!call.shutting_down() && !call.cancelled() && !call.half_closed()) {
      std::optional<std::string> id;
      {
        std::unique_lock lk(mu_);
        if (cv_.wait_for(lk, std::chrono::milliseconds(50), [&] { return !pending_.empty(); })) {
          id = pending_.back();
          pending_.pop_back();
        }
      }
      if (id && !call.write(kt::cancelled_item_response(*id))) return grpc::Status(grpc::StatusCode::CANCELLED, "gone");
    }
    return grpc::Status::OK;
  }

 private:
  // Called from work calls. notify_one wakes one waiting control call, and the id goes to
  // whichever control call takes it first.
  void announce(const std::string& id) {
    std::lock_guard lk(mu_);
    pending_.push_back(id);
    cv_.notify_one();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> pending_;
  std::mt19937_64 rng_;
  std::uint64_t serial_ = 0;
};

// Serves until the end of its input. Commands, one per line: "load", "idle", "count".
int serve(std::uint64_t seed) {
  ::signal(SIGPIPE, SIG_IGN);
  LoadServer load(seed);
  // The address printed below is the first line the parent process reads.
  kt::TestApiServer server(0);
  server.set_default_work_script([&](kt::ServerCall& call) { return load.work(call); });
  server.set_default_control_script([&](kt::ServerCall& call) { return load.control(call); });
  std::printf("listening on %s\n", server.address().c_str());
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    // The newline is dropped only when present. A line longer than 63 characters is read in
    // pieces, and each piece is handled as its own command.
    const std::string_view command(line, std::strlen(line) - (std::strchr(line, '\n') ? 1 : 0));
    if (command == "load") load.loaded.store(true);
    if (command == "idle") load.loaded.store(false);
    // Every line gets exactly one answer with both counters, whatever the command ("count" only
    // reads them). This keeps send_command's one-line reply in step.
    std::printf("%llu %llu\n", static_cast<unsigned long long>(load.calls.load()),
                static_cast<unsigned long long>(load.items.load()));
    std::fflush(stdout);
  }
  server.shutdown();
  return 0;
}

// Sends a command to the server process; answers the server's call and item counts.
std::pair<std::uint64_t, std::uint64_t> send_command(kb::ServerProcess& server, const char* text) {
  // One command, one answer line. A line that does not parse leaves both counts at 0.
  server.send(text);
  std::istringstream in(server.read_line());
  std::uint64_t calls = 0, items = 0;
  in >> calls >> items;
  return {calls, items};
}

// ---- the runner

RunnerItemOutput text_output(const std::vector<std::string>& texts) {
  // Builds a SUCCESS response with one text output per string, in order.
  RunnerItemOutput out;
  out.mutable_multi_output_response()->mutable_status()->set_code(kestrova_grpc::SUCCESS);
  for (const auto& t : texts) out.mutable_multi_output_response()->add_outputs()->mutable_data()->mutable_text()->set_raw(t);
  return out;
}

// Set before the runner is stopped, so model calls blocked in Cancellations::wait return at once
// instead of after their one second.
std::atomic<bool> g_stopping{false};

// Waits for the item's cancellation (through the abort callback), at most a second.
class Cancellations {
 public:
  // Records aborted ids for waiting model calls. notify_all is needed because several calls may be
  // waiting, each on a different id.
  void aborted(const std::string& id) {
    std::lock_guard lk(mu_);
    ids_.push_back(id);
    // Past 4096 ids the oldest 2048 are dropped, which keeps this list from growing over a long
    // load.
    if (ids_.size() > 4096) ids_.erase(ids_.begin(), ids_.begin() + 2048);
    cv_.notify_all();
  }
  // Returns true once the id has been aborted or the run is stopping, and false after one second.
  bool wait(const std::string& id) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(1), [&] {
      return g_stopping.load() || std::find(ids_.begin(), ids_.end(), id) != ids_.end();
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ids_;
};

Cancellations g_cancellations;

class BoundsRunner : public kp::BaseRunner {
 public:
  explicit BoundsRunner(kp::RunnerOptions options)
      : BaseRunner("bounds-runner", "bounds-nodepool", "bounds-cluster", std::move(options)) {}
  // Stopping in the derived destructor ends the polling while this class's overrides are still in
  // effect.
  ~BoundsRunner() override { stop(); }

  // Applies the id's delay and abort wait, then echoes each input's text as an output.
  RunnerItemOutput runner_item_predict(const RunnerItem& item) override {
    const Directives dir = parse_directives(item.id());
    if (dir.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(dir.delay_ms));
    if (dir.wait_abort) g_cancellations.wait(item.id());
    std::vector<std::string> texts;
    for (const auto& input : item.post_model_outputs_request().inputs()) {
      // An input whose text equals "input-<fail_at>" makes the model throw. For example, fail_at 2
      // fails on "input-2".
      if (input.data().text().raw() == "input-" + std::to_string(dir.fail_at)) throw std::runtime_error("model failure");
      texts.push_back(input.data().text().raw());
    }
    return text_output(texts);
  }

  // The static coroutine takes the item by value, so its frame holds its own copy after this call
  // returns.
  kp::utils::Sequence<RunnerItemOutput> runner_item_generate(const RunnerItem& item) override {
    return generate(item);
  }

  kp::utils::Sequence<RunnerItemOutput> runner_item_stream(kp::utils::Sequence<RunnerItem> items) override {
    return stream(std::move(items));
  }

  RunnerItemOutput get_runner_item_output_for_status(const kestrova_grpc::Status& status) override {
    RunnerItemOutput out;
    *out.mutable_multi_output_response()->mutable_status() = status;
    return out;
  }

 private:
  // Yields one output per input, with the delay before each.
  static kp::utils::Sequence<RunnerItemOutput> generate(RunnerItem item) {
    const Directives dir = parse_directives(item.id());
    bool first = true;
    for (const auto& input : item.post_model_outputs_request().inputs()) {
      if (dir.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(dir.delay_ms));
      // std::exchange returns the old value and clears first, so the first output goes out without
      // waiting and every later input waits for the cancellation.
      if (dir.wait_abort && !std::exchange(first, false)) g_cancellations.wait(item.id());
      if (input.data().text().raw() == "input-" + std::to_string(dir.fail_at)) throw std::runtime_error("model failure");
      co_yield text_output(std::vector<std::string>(1, input.data().text().raw()));
    }
  }

  // Directives come only from the first item's id, and the abort wait is keyed on that first id. j
  // counts items, and the loop ends when the input sequence does.
  static kp::utils::Sequence<RunnerItemOutput> stream(kp::utils::Sequence<RunnerItem> items) {
    std::optional<Directives> dir;
    std::string first_id;
    for (int j = 0;; ++j) {
      auto item = items.next();
      if (!item) break;
      if (!dir) {
        dir = parse_directives(item->id());
        first_id = item->id();
      }
      if (dir->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(dir->delay_ms));
      // The check uses the item's position, not its text. For example, fail_at 1 throws on the
      // second item, before it is echoed.
      if (j == dir->fail_at) throw std::runtime_error("model failure");
      if (dir->wait_abort && j > 0) g_cancellations.wait(first_id);
      co_yield text_output(std::vector<std::string>(1, item->id()));
    }
  }
};

// ---- sampling

// "name xN, ..." of this process's threads, the digits that end a name left out.
std::string thread_summary() {
  // Counts threads by base name, so "worker3" and "worker12" are summed as "worker x2".
  std::map<std::string, int> names;
  for (auto [tid, name] : kt::thread_names()) {
    while (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) name.pop_back();
    ++names[name];
  }
  std::string text;
  for (const auto& [name, n] : names) text += (text.empty() ? "" : ", ") + name + " x" + std::to_string(n);
  return text;
}

// t is seconds since run's t0. threads counts all of this process's threads; runner_threads counts
// those thread_counts reports as the runner's own.
struct Sample {
  double t;
  int threads;
  int runner_threads;
  long rss_kib;
};

// calls and items are the differences in the server's counters between the start and the end of
// the phase.
struct PhaseSummary {
  std::string name;
  std::vector<Sample> samples;
  std::uint64_t calls = 0;
  std::uint64_t items = 0;
};

void print_phase(const PhaseSummary& p) {
  if (p.samples.empty()) return;
  // The samples are split by index; an odd count gives the extra sample to the second half. For
  // example, 40 samples split into 0..19 and 20..39.
  const std::size_t half = p.samples.size() / 2;
  auto max_in = [&](std::size_t from, std::size_t to, auto field) {
    long m = 0;
    for (std::size_t i = from; i < to; ++i) m = std::max(m, static_cast<long>(field(p.samples[i])));
    return m;
  };
  auto threads = [](const Sample& s) { return s.threads; };
  auto rss = [](const Sample& s) { return s.rss_kib; };
  std::printf("%-6s %7.1f s %7llu calls %7llu items | threads first %3d, max 1st half %3ld, max 2nd half %3ld, last %3d"
              " | RSS KiB first %7ld, max 1st half %7ld, max 2nd half %7ld, last %7ld\n",
              p.name.c_str(), p.samples.back().t - p.samples.front().t, static_cast<unsigned long long>(p.calls),
              static_cast<unsigned long long>(p.items), p.samples.front().threads, max_in(0, half, threads),
              max_in(half, p.samples.size(), threads), p.samples.back().threads, p.samples.front().rss_kib,
              max_in(0, half, rss), max_in(half, p.samples.size(), rss), p.samples.back().rss_kib);
  std::fflush(stdout);
}

// The server child gets the seed as its argument. The abort callback is registered before the
// runner starts, so every abort reaches g_cancellations.
int run(const Options& options, const std::string& program) {
  kb::ServerProcess server(program, {std::to_string(options.seed)});
  kp::register_item_abort_callback([](const std::string& id) { g_cancellations.aborted(id); });

  kp::RunnerOptions o;
  o.user_id = "bounds-user";
  o.pat = "bounds-pat";
  o.base_url = server.address();
  o.num_parallel_polls = options.threads;
  o.health_check_port = std::nullopt;
  auto& t = o.timings;
  // The 2 s read timeout sets the length of each idle long poll. The 0.3 s between stream requests
  // is below the slow client's 600 ms pause.
  t.grpc_stream_read_message_timeout = Seconds(2.0);
  t.time_before_retry = Seconds(0.05);
  t.time_to_wait_for_deletion = Seconds(0.2);
  t.time_between_stream_requests = Seconds(0.3);
  t.control_error_pause = Seconds(0.2);
  t.control_reconnect_pause = Seconds(0.1);
  t.control_stop_poll = Seconds(1.0);

  // The baseline is taken before any runner thread exists.
  const int threads_before = kt::thread_counts().all;
  const long rss_before = kt::resident_kib();
  std::printf("bench_bounds: %d polling threads, server %s, seed %llu\n", options.threads, server.address().c_str(),
              static_cast<unsigned long long>(options.seed));
  std::printf("before the runner: %d threads, %ld KiB resident\n", threads_before, rss_before);
  std::fflush(stdout);

  // start runs on its own named thread until stop. Any exception it throws is kept and rethrown
  // only after the report below.
  auto runner = std::make_unique<BoundsRunner>(o);
  std::exception_ptr failure;
  std::thread thread([&] {
    pthread_setname_np(pthread_self(), "bench-runner");
    try {
      runner->start(false);
    } catch (...) {
      failure = std::current_exception();
    }
  });

  const auto t0 = Clock::now();
  // The command is sent again at the end only to read the counters; repeating it leaves the mode
  // unchanged. With the defaults, a 20 s phase gives about 40 samples.
  auto phase = [&](const char* name, const char* command, double seconds) {
    PhaseSummary p;
    p.name = name;
    const auto [calls0, items0] = send_command(server, command);
    const auto end = Clock::now() + Seconds(seconds);
    while (Clock::now() < end) {
      const auto [all, own] = kt::thread_counts();
      p.samples.push_back({Seconds(Clock::now() - t0).count(), all, own, kt::resident_kib()});
      std::this_thread::sleep_for(Seconds(options.interval));
    }
    const auto [calls1, items1] = send_command(server, command);
    p.calls = calls1 - calls0;
    p.items = items1 - items0;
    print_phase(p);
    std::printf("       threads at the end: %s\n", thread_summary().c_str());
    return p;
  };
  // The threads start 0.02 s apart; the first idle phase begins once they all run.
  std::this_thread::sleep_for(Seconds(0.02 * options.threads + 1.0));
  const auto idle1 = phase("idle", "idle", options.idle);
  const auto load = phase("load", "load", options.load);
  const auto idle2 = phase("idle", "idle", options.idle);

  // Set before stop so that model calls blocked in Cancellations::wait return without waiting
  // their full second.
  g_stopping.store(true);
  const auto stop_start = Clock::now();
  runner->stop();
  thread.join();
  const double stop_seconds = Seconds(Clock::now() - stop_start).count();
  const auto destroy_start = Clock::now();
  // The runner is destroyed separately so its destruction time is measured apart from stop.
  runner.reset();
  const double destroy_seconds = Seconds(Clock::now() - destroy_start).count();
  // Abort workers end once their queue is empty.
  std::this_thread::sleep_for(Seconds(0.5));
  std::printf("stop took %.3f s, destruction %.3f s; after the runner: %d threads (%s), %ld KiB resident\n",
              stop_seconds, destroy_seconds, kt::thread_counts().all, thread_summary().c_str(), kt::resident_kib());
  // A failure from the runner's start is rethrown here, after the report, and main turns it into
  // exit status 1.
  if (failure) std::rethrow_exception(failure);

  // Levelled off: in the second half of the load no more threads than in the first (one more for
  // a connection refresh's short-lived worker) and at most 10% (at least 2 MiB) more memory; the
  // idle phase after the load no more than the load; the runner's own threads never more than
  // its polling threads, 4 abort workers, the control connection and two refresh workers.
  auto max_of = [](const PhaseSummary& p, std::size_t from, std::size_t to, auto field) {
    long m = 0;
    for (std::size_t i = from; i < to && i < p.samples.size(); ++i) m = std::max(m, static_cast<long>(field(p.samples[i])));
    return m;
  };
  auto all = [](const Sample& x) { return x.threads; };
  auto own = [](const Sample& x) { return x.runner_threads; };
  auto rss = [](const Sample& x) { return x.rss_kib; };
  auto whole = [&](const PhaseSummary& p, auto field) { return max_of(p, 0, p.samples.size(), field); };
  // Growth means more than 10% or 2048 KiB above the earlier value, whichever is larger. For
  // example, from 10000 KiB the limit is 12048; from 50000 KiB it is 55000.
  auto grown = [](long before, long after) { return after > std::max(before + before / 10, before + 2048); };
  const std::size_t half = load.samples.size() / 2;
  const long own_max = std::max({whole(idle1, own), whole(load, own), whole(idle2, own)});
  // With the default 32 polling threads, the runner may own at most 39 threads.
  bool bounded = own_max <= options.threads + 4 + 1 + 2;
  // The one-thread allowance covers a connection refresh worker that happens to be alive when a
  // sample is taken.
  bounded = bounded && max_of(load, half, load.samples.size(), all) <= max_of(load, 0, half, all) + 1;
  bounded = bounded && !grown(max_of(load, 0, half, rss), max_of(load, half, load.samples.size(), rss));
  // The idle phase after the load is compared against the maximum over the whole load phase.
  bounded = bounded && whole(idle2, all) <= whole(load, all) + 1 && !grown(whole(load, rss), whole(idle2, rss));
  std::printf("runner's own threads at most %ld (%d polling threads)\n", own_max, options.threads);
  std::printf("threads and memory %s over the run\n", bounded ? "level off" : "GROW");
  return bounded ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // This is the child role started by kb::ServerProcess, with the seed as its only argument.
  // strtoull turns an unparsable seed into 0.
  if (argc == 3 && std::string_view(argv[1]) == "--serve") {
    try {
      return serve(std::strtoull(argv[2], nullptr, 10));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_bounds server: %s\n", e.what());
      return 1;
    }
  }
  const Options options = parse_options(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  // Only fatal messages are logged, so the runner's logging stays out of the report.
  kestrova::utils::logger.set_level(kestrova::utils::LogLevel::fatal);
  try {
    return run(options, kb::own_program());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_bounds: %s\n", e.what());
    return 1;
  }
}

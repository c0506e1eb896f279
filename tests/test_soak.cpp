// Fault-injection soak: the real runner (several polling threads, all three method types,
// chunked requests) against the test API server, whose scripts inject faults at random from
// a fixed seed and keep the books of every call. After the soak the runner must still serve
// clean items, stop within a bounded time under load and leave none of its threads behind.
//
// Environment: KP_SOAK_SECONDS (length of the fault phase, default 4), KP_SOAK_SEED (default
// 6021), KP_SOAK_MAX_CALLS (the fault phase also ends after this many work calls, default
// 200000). scripts/soak.sh runs a long soak.
//
// The books. Every work call gets one plan, drawn from the seeded generator in the order in
// which the calls reach the server. A plan that hands out work has a complete posting: the
// list of output messages that a runner which met no fault would post, each message being
// the texts of the outputs of its one RunnerItemOutput:
//   - UNARY_UNARY: one message with the texts of all inputs, in input order (the chunks'
//     outputs merged);
//   - UNARY_STREAMING: one message per pass over the chunk streams: pass j holds, in chunk
//     order, the j-th output of every chunk that has one;
//   - STREAMING_STREAMING: one message per item of the call before RUNNER_STREAM_END, in
//     order, each holding that item's id, and every message carries the first item's id.
// A failure is one RUNNER_PROCESSING_FAILED message with one output, and it is the last
// message of the call. Rules that hold for every call:
//   - the first request is the stream start; every later one carries the id of the call's
//     first item (calls that hand out no item get no later request at all);
//   - no output that the model produced after it saw the item's cancellation is posted (the
//     model marks such outputs);
//   - the runner ends every call that the server leaves open for it (half-close or cancel).
// And per plan, for what was posted (P) against the complete posting (C):
//   - clean: P = C, no failure. Anything shorter is a lost item, anything longer a duplicate.
//   - model failure at input (or item) k: P = the first k % max_batch_inputs messages of C
//     (generate), none (predict) or the first k (stream), then the model's failure.
//   - server ends the call mid-item (a recoverable gRPC status or OK), server stalls past the
//     read time limit after some items, cancellation announced on the control call or on the
//     work call itself: P is a prefix of C (possibly all of it, possibly nothing), no failure.
//   - slow client (a pause past the time between stream requests before item g): P = C, or
//     the first g messages followed by the slow-stream failure, or (the read ran out of time
//     first) a prefix of C without failure, counted apart.
//   - long polls that end without work (gRPC errors before any item, a stall, RUNNER_NEEDS_RETRY,
//     CONN_DOES_NOT_EXIST, another status, no items, RUNNER_STREAM_END first): nothing posted.
// Non-recoverable gRPC errors are not injected: they end a polling thread by design.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cancellation/cancellation.hpp"
#include "item_directives.hpp"
#include "kestrova/utils/log_capture.hpp"
#include "process_sampling.hpp"
#include "running.hpp"
#include "test_runner.hpp"

namespace {

using namespace kestrova::testing;
using namespace std::chrono_literals;
using kestrova::utils::LogCapture;
using kestrova::utils::LogLevel;
using kestrova_grpc::MultiRunnerItemResponse;
using kestrova_grpc::PostRunnerItemOutputsRequest;
using kestrova_grpc::RunnerMethodType;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
namespace d = kestrova_protocol::detail;
namespace kp = kestrova_protocol;

// Sanitizer builds run everything several times slower: their time limits grow with it.
#if defined(__SANITIZE_THREAD__)
constexpr double kScale = 8.0;
#elif defined(__SANITIZE_ADDRESS__)
constexpr double kScale = 2.0;
#else
constexpr double kScale = 1.0;
#endif

std::chrono::milliseconds ms(double seconds) {
  return std::chrono::milliseconds(static_cast<long>(seconds * 1000.0));
}

double env_number(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtod(v, nullptr);
}

// ---- threads of this process

// "name xN, ..." of the threads that `after` has and `before` had not.
std::string new_threads(const std::map<long, std::string>& before, const std::map<long, std::string>& after) {
  std::map<std::string, int> names;
  for (const auto& [tid, name] : after)
    if (!before.contains(tid)) ++names[name];
  std::string text;
  for (const auto& [name, n] : names) text += (text.empty() ? "" : ", ") + name + " x" + std::to_string(n);
  return text.empty() ? "none" : text;
}

// ---- the plans

enum class Kind {
  clean,
  model_failure,
  grpc_error_early,
  grpc_error_mid,
  ended_mid,
  stall_first,
  stall_mid,
  needs_retry,
  conn_gone,
  other_status,
  no_work,
  stream_end_first,
  control_cancel,
  call_cancel,
  slow_client,
};

struct KindInfo {
  Kind kind;
  const char* name;
  int weight;
  bool has_item;
};

constexpr KindInfo kKinds[] = {
    {Kind::clean, "clean", 30, true},
    {Kind::model_failure, "model failure", 8, true},
    {Kind::grpc_error_early, "gRPC error before any item", 6, false},
    {Kind::grpc_error_mid, "gRPC error mid-item", 6, true},
    {Kind::ended_mid, "call ended (OK) mid-item", 5, true},
    {Kind::stall_first, "stall past the read limit before any item", 1, false},
    {Kind::stall_mid, "stall past the read limit mid-stream", 1, true},
    {Kind::needs_retry, "RUNNER_NEEDS_RETRY", 5, false},
    {Kind::conn_gone, "CONN_DOES_NOT_EXIST", 3, false},
    {Kind::other_status, "another status than SUCCESS", 3, false},
    {Kind::no_work, "SUCCESS without items", 3, false},
    {Kind::stream_end_first, "RUNNER_STREAM_END first", 3, false},
    {Kind::control_cancel, "cancellation on the control call", 9, true},
    {Kind::call_cancel, "cancellation on the work call", 4, true},
    {Kind::slow_client, "slow client", 4, true},
};

const KindInfo& info(Kind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k;
  throw std::logic_error("unknown kind");
}

using Entry = std::vector<std::string>;  // the output texts of one posted message

constexpr const char* kAfterAbort = "after-abort";

struct Book {
  Kind kind = Kind::clean;
  bool clean_phase = false;  // drawn after the fault phase
  RunnerMethodType method = kestrova_grpc::UNKNOWN;
  std::string item_id;          // the call's first item; empty when the plan hands out none
  std::vector<Entry> complete;  // the complete posting
  std::size_t failure_prefix = 0;
  std::string failure_text;
  grpc::StatusCode code = grpc::StatusCode::OK;  // what the server ends the call with
  bool waits_for_runner = false;                 // the script waits for the runner to end the call
  bool runner_ended_call = false;
};

// The model's instructions in the item id: "i<serial>.<tag>", then the directives.
Directives parse_directives(const std::string& id) { return kestrova::testing::parse_directives(id, 2); }

std::string failure_text(int k) { return "soak model failure at " + std::to_string(k); }

std::vector<Entry> generate_posting(int n, int batch) {
  std::vector<Entry> posting;
  const int passes = std::min(n, batch);
  for (int j = 0; j < passes; ++j) {
    Entry entry;
    for (int start = 0; start + j < n; start += batch) entry.push_back("input-" + std::to_string(start + j));
    posting.push_back(entry);
  }
  return posting;
}

struct SoakConfig {
  std::uint64_t seed = 6021;
  double fault_seconds = 4;
  std::size_t max_calls = 200000;
  int threads = 4;
  int batch = 3;
  // Wide enough that a loaded machine's scheduling delays never look like a fault: 0.1 s
  // between stream requests ran out once in a 300 s run beside a parallel build.
  Seconds read_timeout{0.75 * kScale};
  Seconds between_requests{0.25 * kScale};
  Seconds slow_gap{0.5 * kScale};
  Seconds abort_wait{1.0 * kScale};
  std::chrono::milliseconds runner_end_wait{ms(10 * kScale)};
};

// Cancellations waiting to be announced on the control call.
class ControlBus {
 public:
  void announce(std::string id) {
    std::lock_guard lk(mu_);
    ids_.push_back(std::move(id));
    cv_.notify_one();
  }
  std::optional<std::string> take(std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, wait, [&] { return !ids_.empty(); })) return std::nullopt;
    std::string id = std::move(ids_.front());
    ids_.pop_front();
    return id;
  }
  void put_back(std::string id) {
    std::lock_guard lk(mu_);
    ids_.push_front(std::move(id));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> ids_;
};

enum class Phase { faults, clean };

// The server's side of the soak: the scripts, the generator and the books.
class Soak {
 public:
  explicit Soak(SoakConfig config) : config_(config), rng_(config.seed) {}

  const SoakConfig& config() const { return config_; }
  std::atomic<Phase> phase{Phase::faults};
  std::atomic<std::size_t> calls{0};
  std::atomic<int> clean_phase_served{0};
  std::atomic<int> control_faults{0};
  std::atomic<int> announced{0};
  ControlBus bus;

  grpc::Status serve_work(ServerCall& call) {
    calls.fetch_add(1);
    const std::string req_id = call.metadata_value("x-request-id").value_or("");
    Book book;
    std::vector<MultiRunnerItemResponse> responses;
    int gap_before = 0;
    int pause_ms = 0;
    bool announce_twice = false;
    {
      std::lock_guard lk(mu_);
      const int serial = serial_++;
      book.clean_phase = phase.load() == Phase::clean;
      book.kind = book.clean_phase ? Kind::clean : draw_kind();
      const RunnerMethodType methods[] = {kestrova_grpc::UNARY_UNARY, kestrova_grpc::UNARY_STREAMING,
                                          kestrova_grpc::STREAMING_STREAMING};
      book.method = book.clean_phase ? methods[clean_serial_++ % 3] : methods[uniform(0, 2)];
      if (book.kind == Kind::stall_mid || book.kind == Kind::call_cancel || book.kind == Kind::slow_client)
        book.method = kestrova_grpc::STREAMING_STREAMING;
      const bool stream = book.method == kestrova_grpc::STREAMING_STREAMING;
      int n = stream ? uniform(1, 4) : uniform(1, 7);
      if (book.kind == Kind::slow_client) n = uniform(2, 4);
      std::string id = "i" + std::to_string(serial) + "." + tag(book.kind);
      switch (book.kind) {
        case Kind::clean:
          if (uniform(0, 3) == 0) id += ".d" + std::to_string(uniform(1, 3));
          break;
        case Kind::model_failure: {
          const int k = uniform(0, n - 1);
          id += ".f" + std::to_string(k);
          book.failure_text = failure_text(k);
          book.failure_prefix = book.method == kestrova_grpc::UNARY_UNARY ? 0
                                : stream                                 ? static_cast<std::size_t>(k)
                                                                         : static_cast<std::size_t>(k % config_.batch);
          break;
        }
        case Kind::grpc_error_mid:
        case Kind::ended_mid:
          id += ".d" + std::to_string(uniform(2, 12));
          pause_ms = uniform(0, 15);
          break;
        case Kind::control_cancel:
          id += ".w";
          pause_ms = uniform(0, 10);
          announce_twice = uniform(0, 3) == 0;
          break;
        case Kind::slow_client:
          gap_before = uniform(1, n - 1);
          book.failure_prefix = static_cast<std::size_t>(gap_before);
          break;
        case Kind::stall_mid:
          n = uniform(1, 2);
          break;
        default:
          break;
      }
      const grpc::StatusCode recoverable[] = {grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::CANCELLED,
                                              grpc::StatusCode::DEADLINE_EXCEEDED};
      if (book.kind == Kind::grpc_error_early || book.kind == Kind::grpc_error_mid) book.code = recoverable[uniform(0, 2)];
      if (info(book.kind).has_item) {
        build_work(book, id, n, responses);
      }
      ++injected_[book.kind];
      if (book.kind == Kind::grpc_error_early || book.kind == Kind::grpc_error_mid) ++codes_[book.code];
      // Before the metadata of the early errors, now and then.
      if (book.kind == Kind::grpc_error_early && uniform(0, 1) == 0) pause_ms = -1;
    }
    const Metadata initial = {{"req_id", "soak-" + req_id}};
    auto end_with = [&](grpc::Status status) {
      {
        std::lock_guard lk(mu_);
        books_[req_id] = book;
      }
      return status;
    };
    auto wait_for_runner = [&] {
      book.waits_for_runner = true;
      book.runner_ended_call = call.wait_for_request_end(config_.runner_end_wait);
    };
    auto write_all = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to && i < responses.size(); ++i)
        if (!call.write(responses[i])) return false;
      return true;
    };

    switch (book.kind) {
      case Kind::clean:
      case Kind::model_failure:
        call.send_initial_metadata(initial);
        if (write_all(0, responses.size())) wait_for_runner();
        if (book.clean_phase && book.runner_ended_call) clean_phase_served.fetch_add(1);
        return end_with(grpc::Status::OK);
      case Kind::grpc_error_early:
        if (pause_ms >= 0) call.send_initial_metadata(initial);
        return end_with(grpc::Status(book.code, "soak: injected"));
      case Kind::grpc_error_mid:
      case Kind::ended_mid:
        call.send_initial_metadata(initial);
        write_all(0, responses.size());
        call.pause(std::chrono::milliseconds(pause_ms));
        return end_with(grpc::Status(book.code, "soak: injected"));
      case Kind::stall_first:
        call.send_initial_metadata(initial);
        book.waits_for_runner = true;
        book.runner_ended_call = call.wait_for_cancel(config_.runner_end_wait);
        return end_with(grpc::Status(grpc::StatusCode::CANCELLED, "soak: stalled"));
      case Kind::stall_mid:
        call.send_initial_metadata(initial);
        write_all(0, book.complete.size());
        book.waits_for_runner = true;
        book.runner_ended_call = call.wait_for_cancel(config_.runner_end_wait);
        return end_with(grpc::Status(grpc::StatusCode::CANCELLED, "soak: stalled"));
      case Kind::needs_retry:
      case Kind::conn_gone:
      case Kind::other_status:
      case Kind::no_work:
      case Kind::stream_end_first: {
        const kestrova_grpc::StatusCode codes[] = {kestrova_grpc::RUNNER_NEEDS_RETRY, kestrova_grpc::CONN_DOES_NOT_EXIST,
                                                   kestrova_grpc::RUNNER_PROCESSING_FAILED, kestrova_grpc::SUCCESS,
                                                   kestrova_grpc::RUNNER_STREAM_END};
        call.send_initial_metadata(initial);
        if (call.write(status_response(codes[static_cast<int>(book.kind) - static_cast<int>(Kind::needs_retry)])))
          wait_for_runner();
        return end_with(grpc::Status::OK);
      }
      case Kind::control_cancel:
        call.send_initial_metadata(initial);
        if (write_all(0, responses.size())) {
          call.pause(std::chrono::milliseconds(pause_ms));
          bus.announce(book.item_id);
          if (announce_twice) bus.announce(book.item_id);
          wait_for_runner();
        }
        return end_with(grpc::Status::OK);
      case Kind::call_cancel:
        call.send_initial_metadata(initial);
        if (write_all(0, 1)) {
          call.pause(std::chrono::milliseconds(uniform_locked(0, 3)));
          if (call.write(cancelled_item_response(book.item_id))) wait_for_runner();
        }
        return end_with(grpc::Status::OK);
      case Kind::slow_client:
        call.send_initial_metadata(initial);
        if (write_all(0, static_cast<std::size_t>(gap_before))) {
          call.pause(ms(config_.slow_gap.count()));
          if (write_all(static_cast<std::size_t>(gap_before), responses.size())) wait_for_runner();
        }
        return end_with(grpc::Status::OK);
    }
    return end_with(grpc::Status::OK);
  }

  // The control call: announces the cancellations of the bus; during the fault phase the API
  // now and then ends it, and the runner reconnects.
  grpc::Status serve_control(ServerCall& call) {
    call.send_initial_metadata({});
    for (;;) {
      if (call.shutting_down() || call.cancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "gone");
      if (call.half_closed()) return grpc::Status::OK;  // the runner stops
      auto id = bus.take(20ms);
      if (!id) continue;
      if (!call.write(cancelled_item_response(*id))) {
        bus.put_back(*id);
        return grpc::Status(grpc::StatusCode::CANCELLED, "gone");
      }
      announced.fetch_add(1);
      if (phase.load() == Phase::faults && uniform_locked(0, 7) == 0) {
        control_faults.fetch_add(1);
        return uniform_locked(0, 1) == 0 ? grpc::Status::OK
                                         : grpc::Status(grpc::StatusCode::UNAVAILABLE, "soak: control call ended");
      }
    }
  }

  std::map<std::string, Book> books() const {
    std::lock_guard lk(mu_);
    return books_;
  }
  std::map<Kind, int> injected() const {
    std::lock_guard lk(mu_);
    return injected_;
  }
  std::map<grpc::StatusCode, int> codes() const {
    std::lock_guard lk(mu_);
    return codes_;
  }

 private:
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  int uniform_locked(int lo, int hi) {
    std::lock_guard lk(mu_);
    return uniform(lo, hi);
  }

  Kind draw_kind() {
    int total = 0;
    for (const auto& k : kKinds) total += k.weight;
    int pick = uniform(0, total - 1);
    for (const auto& k : kKinds) {
      if (pick < k.weight) return k.kind;
      pick -= k.weight;
    }
    return Kind::clean;
  }

  static std::string tag(Kind kind) {
    std::string t = info(kind).name;
    t.erase(std::remove_if(t.begin(), t.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }),
            t.end());
    return t.substr(0, 12);
  }

  void build_work(Book& book, const std::string& id, int n, std::vector<MultiRunnerItemResponse>& responses) {
    book.item_id = id;
    switch (book.method) {
      case kestrova_grpc::UNARY_UNARY: {
        Entry all;
        for (int i = 0; i < n; ++i) all.push_back("input-" + std::to_string(i));
        book.complete = {all};
        responses.push_back(work_response(make_item(id, book.method, n)));
        break;
      }
      case kestrova_grpc::UNARY_STREAMING:
        book.complete = generate_posting(n, config_.batch);
        responses.push_back(work_response(make_item(id, book.method, n)));
        break;
      default:
        for (int j = 0; j < n; ++j) {
          const std::string item_id = j == 0 ? id : id + "/s" + std::to_string(j);
          book.complete.push_back({item_id});
          responses.push_back(work_response(make_item(item_id, book.method, 1)));
        }
        responses.push_back(status_response(kestrova_grpc::RUNNER_STREAM_END));
        break;
    }
  }

  SoakConfig config_;
  mutable std::mutex mu_;
  std::mt19937_64 rng_;
  int serial_ = 0;
  int clean_serial_ = 0;
  std::map<std::string, Book> books_;
  std::map<Kind, int> injected_;
  std::map<grpc::StatusCode, int> codes_;
};

// ---- the model

RunnerItemOutput text_output(const Entry& texts) {
  RunnerItemOutput out;
  auto* r = out.mutable_multi_output_response();
  r->mutable_status()->set_code(kestrova_grpc::SUCCESS);
  for (const auto& text : texts) r->add_outputs()->mutable_data()->mutable_text()->set_raw(text);
  return out;
}

// Waits, at most `limit`, until the item is among the recently aborted ones.
bool wait_for_abort(const std::string& id, Seconds limit) {
  return eventually([&] { return d::is_recently_aborted(id); }, ms(limit.count()));
}

void model_delay(const Directives& dir) {
  if (dir.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(dir.delay_ms));
}

// The test runner with the soak's model (which keeps no record of the items it serves).
class SoakRunner : public TestRunner {
 public:
  SoakRunner(kp::RunnerOptions options, const SoakConfig& config)
      : TestRunner(std::move(options), "soak-runner"), config_(config) {}
  ~SoakRunner() override { stop(); }

  std::atomic<long> model_calls{0};

  RunnerItemOutput runner_item_predict(const RunnerItem& item) override {
    model_calls.fetch_add(1);
    const Directives dir = parse_directives(item.id());
    model_delay(dir);
    if (dir.wait_abort && wait_for_abort(item.id(), config_.abort_wait)) return text_output(Entry(1, kAfterAbort));
    for (const auto& input : item.post_model_outputs_request().inputs())
      if (input.data().text().raw() == "input-" + std::to_string(dir.fail_at))
        throw std::runtime_error(failure_text(dir.fail_at));
    return echo_output(item);
  }

  Sequence<RunnerItemOutput> runner_item_generate(const RunnerItem& item) override {
    model_calls.fetch_add(1);
    return generate(item, config_.abort_wait);
  }

  Sequence<RunnerItemOutput> runner_item_stream(Sequence<RunnerItem> items) override {
    model_calls.fetch_add(1);
    return stream(std::move(items), config_.abort_wait);
  }

 private:
  static Sequence<RunnerItemOutput> generate(RunnerItem item, Seconds abort_wait) {
    const Directives dir = parse_directives(item.id());
    bool first = true;
    bool aborted = false;
    for (const auto& input : item.post_model_outputs_request().inputs()) {
      const std::string& text = input.data().text().raw();
      model_delay(dir);
      if (dir.wait_abort && !first && (aborted || (aborted = wait_for_abort(item.id(), abort_wait)))) {
        co_yield text_output(Entry(1, kAfterAbort));
        continue;
      }
      if (text == "input-" + std::to_string(dir.fail_at)) throw std::runtime_error(failure_text(dir.fail_at));
      first = false;
      co_yield text_output(Entry(1, text));
    }
  }

  static Sequence<RunnerItemOutput> stream(Sequence<RunnerItem> items, Seconds abort_wait) {
    std::optional<Directives> dir;
    std::string first_id;
    bool aborted = false;
    for (int j = 0;; ++j) {
      auto item = items.next();
      if (!item) break;
      if (!dir) {
        dir = parse_directives(item->id());
        first_id = item->id();
      }
      model_delay(*dir);
      if (j == dir->fail_at) throw std::runtime_error(failure_text(j));
      if (dir->wait_abort && j > 0 && (aborted || (aborted = wait_for_abort(first_id, abort_wait)))) {
        co_yield text_output(Entry(1, kAfterAbort));
        continue;
      }
      co_yield text_output(Entry(1, item->id()));
    }
  }

  SoakConfig config_;
};

// Records every id that reaches the abort callback; restores the default callback at the end.
class AbortLog {
 public:
  AbortLog() : state_(std::make_shared<State>()) {
    kp::register_item_abort_callback([s = state_](const std::string& id) {
      std::lock_guard lk(s->mu);
      ++s->calls[id];
    });
  }
  ~AbortLog() { kp::register_item_abort_callback(d::default_abort_callback()); }
  std::map<std::string, int> calls() const {
    std::lock_guard lk(state_->mu);
    return state_->calls;
  }

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, int> calls;
  };
  std::shared_ptr<State> state_;
};

// ---- checking the books

struct Tally {
  int complete = 0;        // complete postings (items served)
  int failed = 0;          // failures posted for the item
  int partial = 0;         // faulted calls that got part of their posting
  int nothing = 0;         // faulted calls that got none of it
  int slow_timed_out = 0;  // slow clients whose read ran out of time instead
  int lost = 0;
  int duplicates = 0;
  int wrong_ids = 0;
  int after_cancel = 0;
  int left_open = 0;
  int other = 0;
  std::vector<std::string> problems;

  void problem(int& counter, const std::string& text) {
    ++counter;
    if (problems.size() < 20) problems.push_back(text);
  }
};

bool is_prefix(const std::vector<Entry>& posted, const std::vector<Entry>& complete, std::size_t length) {
  return posted.size() == length && length <= complete.size() &&
         std::equal(posted.begin(), posted.end(), complete.begin());
}

bool is_prefix(const std::vector<Entry>& posted, const std::vector<Entry>& complete) {
  return is_prefix(posted, complete, posted.size());
}

std::string entries_text(const std::vector<Entry>& entries) {
  std::string text = "[";
  for (const auto& e : entries) {
    text += "(";
    for (std::size_t i = 0; i < e.size(); ++i) text += (i ? " " : "") + e[i];
    text += ")";
  }
  return text + "]";
}

void check_call(const Book& book, const RecordedCall& call, Tally& tally) {
  const std::string where = "call of " + (book.item_id.empty() ? std::string(info(book.kind).name) : book.item_id);
  if (call.requests.empty() || call.requests[0].status().code() != kestrova_grpc::RUNNER_STREAM_START) {
    tally.problem(tally.other, where + ": does not begin with the stream start");
    return;
  }
  std::vector<Entry> posted;
  std::optional<PostRunnerItemOutputsRequest> failure;
  for (std::size_t i = 1; i < call.requests.size(); ++i) {
    const auto& message = call.requests[i];
    if (message.runner_item_id() != book.item_id || book.item_id.empty()) {
      tally.problem(tally.wrong_ids, where + ": a message for item '" + message.runner_item_id() + "'");
      continue;
    }
    if (failure) tally.problem(tally.other, where + ": a message after the failure");
    if (message.runner_item_outputs_size() != 1) {
      tally.problem(tally.other, where + ": a message with " + std::to_string(message.runner_item_outputs_size()) +
                                     " outputs");
      continue;
    }
    if (message.status().code() == kestrova_grpc::RUNNER_PROCESSING_FAILED) {
      if (failure) tally.problem(tally.duplicates, where + ": a second failure");
      failure = message;
      continue;
    }
    if (message.status().code() != kestrova_grpc::SUCCESS || message.status().description() != "Success") {
      tally.problem(tally.other, where + ": a message with status " + message.status().ShortDebugString());
      continue;
    }
    Entry entry;
    for (const auto& o : message.runner_item_outputs(0).multi_output_response().outputs())
      entry.push_back(o.data().text().raw());
    if (std::find(entry.begin(), entry.end(), kAfterAbort) != entry.end())
      tally.problem(tally.after_cancel, where + ": an output made after the cancellation was posted");
    posted.push_back(entry);
  }
  if (book.waits_for_runner && !book.runner_ended_call)
    tally.problem(tally.left_open, where + ": the runner left the call open");
  if (!info(book.kind).has_item) return;  // any message was a wrong id

  const auto& complete = book.complete;
  const bool is_complete = is_prefix(posted, complete, complete.size());
  const bool failed_as_planned = failure && failure->status().description() == "Failed to process with runner" &&
                                 failure->status().details() == book.failure_text;
  const std::string seen = entries_text(posted) + (failure ? " + failure '" + failure->status().details() + "'" : "");
  // A posting that breaks its rule: shorter than required is a lost item, the complete
  // posting followed by more is a duplicate, anything else is some other violation.
  auto broken = [&](const std::string& rule) {
    const std::string text = where + ": posted " + seen + ", " + rule;
    const bool longer = posted.size() > complete.size() &&
                        std::equal(complete.begin(), complete.end(), posted.begin());
    if (longer)
      tally.problem(tally.duplicates, text);
    else if (!failure && is_prefix(posted, complete))
      tally.problem(tally.lost, text);
    else
      tally.problem(tally.other, text);
  };

  switch (book.kind) {
    case Kind::clean:
      if (failure || !is_complete) return broken("complete: " + entries_text(complete));
      ++tally.complete;
      return;
    case Kind::model_failure:
      if (!failed_as_planned || !is_prefix(posted, complete, book.failure_prefix))
        return broken("the first " + std::to_string(book.failure_prefix) + " of " + entries_text(complete) +
                      " and the failure '" + book.failure_text + "'");
      ++tally.failed;
      return;
    case Kind::slow_client:
      if (failure) {
        const bool slow = failure->status().description() ==
                              "Receive queue in runner timed out waiting on a request from customer. Please send "
                              "requests faster to the API." &&
                          failure->status().details().starts_with("Timeout waiting for runner item after ");
        if (!slow || !is_prefix(posted, complete, book.failure_prefix))
          return broken("a slow client: the first " + std::to_string(book.failure_prefix) + " of " +
                        entries_text(complete) + " and the slow-stream failure");
        ++tally.failed;
        return;
      }
      if (!is_prefix(posted, complete)) return broken("a prefix of " + entries_text(complete));
      if (is_complete)
        ++tally.complete;
      else
        ++tally.slow_timed_out;
      return;
    default:
      // Faulted mid-item: part of the posting, or all, or nothing; never a failure.
      if (failure || !is_prefix(posted, complete)) {
        tally.problem(tally.other, where + ": posted " + seen + ", a prefix of " + entries_text(complete));
        return;
      }
      if (is_complete)
        ++tally.complete;
      else if (posted.empty())
        ++tally.nothing;
      else
        ++tally.partial;
      return;
  }
}

std::string kind_table(const std::map<Kind, int>& injected) {
  std::string text;
  for (const auto& k : kKinds) {
    auto it = injected.find(k.kind);
    text += "    " + std::string(k.name) + ": " + std::to_string(it == injected.end() ? 0 : it->second) + "\n";
  }
  return text;
}

}  // namespace

TEST(Soak, FaultsNeverLoseOrDuplicateAnItemAndTheRunnerStopsClean) {
  SoakConfig config;
  config.seed = static_cast<std::uint64_t>(env_number("KP_SOAK_SEED", 6021));
  config.fault_seconds = env_number("KP_SOAK_SECONDS", 4);
  config.max_calls = static_cast<std::size_t>(env_number("KP_SOAK_MAX_CALLS", 200000));

  ScopedEnv env;
  env.set("KESTROVA_MAX_BATCH_SIZE", std::to_string(config.batch));
  TestApiServer server;
  Soak soak(config);
  server.set_default_work_script([&soak](ServerCall& call) { return soak.serve_work(call); });
  server.set_default_control_script([&soak](ServerCall& call) { return soak.serve_control(call); });

  auto options = options_for(server);
  options.num_parallel_polls = config.threads;
  auto& t = options.timings;
  t.grpc_stream_read_message_timeout = config.read_timeout;
  t.time_between_stream_requests = config.between_requests;
  t.time_before_retry = Seconds(0.02);
  t.time_to_wait_for_deletion = Seconds(0.05);
  t.control_error_pause = Seconds(0.05);
  t.control_reconnect_pause = Seconds(0.02);
  t.control_stop_poll = Seconds(0.1);

  AbortLog aborts;
  LogCapture capture(LogLevel::warning);
  const auto threads_before = thread_names();
  const long rss_before = resident_kib();
  auto runner = std::make_unique<SoakRunner>(options, config);
  std::size_t peak_threads = 0;
  long peak_rss = 0;
  auto sample = [&] {
    peak_threads = std::max(peak_threads, thread_names().size());
    peak_rss = std::max(peak_rss, resident_kib());
  };

  std::optional<Running> running;
  running.emplace(*runner, &server);
  const auto soak_start = Clock::now();
  while (Seconds(Clock::now() - soak_start).count() < config.fault_seconds && soak.calls.load() < config.max_calls) {
    ASSERT_FALSE(running->wait_returned(0ms)) << "start() returned during the soak: " << running->finish_taking_error();
    sample();
    std::this_thread::sleep_for(50ms);
  }
  const double fault_seconds = Seconds(Clock::now() - soak_start).count();
  const std::size_t fault_calls = soak.calls.load();

  // The runner still serves clean items, one of each method type.
  soak.phase = Phase::clean;
  const int served_before = soak.clean_phase_served.load();
  EXPECT_TRUE(eventually([&] { return soak.clean_phase_served.load() >= served_before + 3; }, ms(30 * kScale)))
      << "clean items served after the soak: " << soak.clean_phase_served.load() - served_before;

  // Stop under load: faults again, then stop.
  soak.phase = Phase::faults;
  std::this_thread::sleep_for(200ms);
  sample();
  const auto stop_start = Clock::now();
  runner->stop();
  const double stop_seconds = Seconds(Clock::now() - stop_start).count();
  EXPECT_TRUE(running->wait_returned(ms(10 * kScale))) << "start() did not return";
  // The runner lets its last calls go without waiting for the server to see their ends; the
  // server goes down once every call has ended on its side, or its scripts have stopped
  // waiting for the runner.
  server.wait_for_finished_work_calls(server.work_call_count(), config.runner_end_wait);
  // The server goes down with it; its records stay.
  EXPECT_EQ(running->finish_taking_error(), "") << "a polling thread ended with an error";
  EXPECT_EQ(runner->input_semaphore().available(), config.batch) << "permits were not all given back";
  const long model_calls = runner->model_calls.load();
  const auto destroy_start = Clock::now();
  running.reset();
  runner.reset();
  const double destroy_seconds = Seconds(Clock::now() - destroy_start).count();
  // Abort workers end once their queue is empty; refresh workers once their fetch returned.
  EXPECT_TRUE(eventually([] { return runner_threads().empty(); }, ms(5 * kScale)))
      << "runner threads left running: " << ::testing::PrintToString(runner_threads());
  const auto threads_after = thread_names();
  const long rss_after = resident_kib();

  const auto books = soak.books();
  Tally tally;
  std::size_t unbooked = 0;
  for (const auto& call : server.work_calls()) {
    std::string req_id;
    for (const auto& [key, value] : call.metadata)
      if (key == "x-request-id") req_id = value;
    const auto it = books.find(req_id);
    if (it == books.end()) {
      // Refused at the server's shutdown: no plan, and nothing may have been posted.
      ++unbooked;
      if (call.requests.size() > 1) tally.problem(tally.wrong_ids, "an unplanned call got posts");
      continue;
    }
    check_call(it->second, call, tally);
  }
  int clean_phase_complete = 0;
  for (const auto& [req_id, book] : books) clean_phase_complete += book.clean_phase && book.kind == Kind::clean;

  // Each cancelled id reaches the abort callback at most once while it is remembered.
  int repeated_aborts = 0;
  std::size_t control_cancelled = 0, control_aborted = 0;
  const auto abort_calls = aborts.calls();
  for (const auto& [id, n] : abort_calls) repeated_aborts += n > 1;
  for (const auto& [req_id, book] : books) {
    if (book.kind != Kind::control_cancel) continue;
    ++control_cancelled;
    control_aborted += abort_calls.contains(book.item_id);
  }

  const auto codes = soak.codes();
  auto code_count = [&](grpc::StatusCode c) {
    auto it = codes.find(c);
    return it == codes.end() ? 0 : it->second;
  };
  std::printf(
      "[soak] seed %llu, %d polling threads, fault phase %.1f s, %zu work calls (%zu in the fault phase, %zu "
      "refused at shutdown), %ld model calls\n"
      "[soak] faults injected by kind:\n%s"
      "    (gRPC codes: UNAVAILABLE %d, CANCELLED %d, DEADLINE_EXCEEDED %d; control call ended %d times; %d "
      "cancellations announced on it)\n"
      "[soak] items served complete %d, failures posted %d, faulted items partly posted %d, faulted items with "
      "nothing posted %d, slow clients that timed out instead %d; clean items after the soak %d\n"
      "[soak] items lost %d, duplicate posts %d, wrong item ids %d, posts after a cancellation %d, calls left open "
      "%d, other violations %d; repeated aborts %d; control cancellations that reached the callback %zu of %zu\n"
      "[soak] threads: before the runner %zu, peak %zu, after it %zu (new: %s); resident memory KiB: before %ld, "
      "peak %ld, after %ld\n"
      "[soak] stop took %.3f s under load, destruction %.3f s\n",
      static_cast<unsigned long long>(config.seed), config.threads, fault_seconds, books.size(), fault_calls, unbooked,
      model_calls, kind_table(soak.injected()).c_str(), code_count(grpc::StatusCode::UNAVAILABLE),
      code_count(grpc::StatusCode::CANCELLED), code_count(grpc::StatusCode::DEADLINE_EXCEEDED),
      soak.control_faults.load(), soak.announced.load(), tally.complete, tally.failed, tally.partial, tally.nothing,
      tally.slow_timed_out, clean_phase_complete, tally.lost, tally.duplicates, tally.wrong_ids, tally.after_cancel,
      tally.left_open, tally.other, repeated_aborts, control_aborted, control_cancelled, threads_before.size(),
      peak_threads, threads_after.size(), new_threads(threads_before, threads_after).c_str(), rss_before, peak_rss,
      rss_after, stop_seconds, destroy_seconds);
  std::fflush(stdout);

  EXPECT_EQ(tally.lost, 0);
  EXPECT_EQ(tally.duplicates, 0);
  EXPECT_EQ(tally.wrong_ids, 0);
  EXPECT_EQ(tally.after_cancel, 0);
  EXPECT_EQ(tally.left_open, 0);
  EXPECT_EQ(tally.other, 0);
  EXPECT_EQ(repeated_aborts, 0);
  EXPECT_THAT(tally.problems, ::testing::IsEmpty());
  EXPECT_GT(tally.complete, 0);
  EXPECT_FALSE(capture.contains_substring("Encountered a non-recoverable gRPC error"));
  // Stop ends at the latest after each polling thread's current iteration: a long poll (one
  // read limit) or an item whose model waits for its cancellation, plus a pause.
  EXPECT_LT(stop_seconds, 10 * kScale);
}

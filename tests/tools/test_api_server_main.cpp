// kestrova-test-api-server: the scriptable test API server as a program, for the demo and
// the benchmarks.
//
//   kestrova-test-api-server [--port N] [--mode feed|queue] [--items FILE] [--inputs K]
//                            [--exit-when-done]
//
// feed:  every work call gets one UNARY_UNARY item with K text inputs; its output is counted.
// queue: the work calls take, in order, the responses listed in FILE (protobuf text format of
//        MultiRunnerItemResponse; "---" separates the responses of one call, "===" the calls);
//        every request posted after the stream-start one is printed as
//        "output <runner_item_id> <request>". Later work calls are held.
// Control calls are held in both modes. Runs until SIGTERM or SIGINT.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/text_format.h>

#include "test_api_server.hpp"

namespace kt = kestrova::testing;

namespace {

constexpr auto kOutputWait = std::chrono::minutes(10);

struct Options {
  int port = 0;
  std::string mode = "feed";
  std::string items_file;
  int inputs = 1;
  bool exit_when_done = false;
};

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr,
               "kestrova-test-api-server: %s\n"
               "usage: kestrova-test-api-server [--port N] [--mode feed|queue] [--items FILE] [--inputs K] "
               "[--exit-when-done]\n",
               problem);
  std::exit(2);
}

int parse_int(std::string_view text, int min, int max, const char* what) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    usage((std::string("invalid ") + what + ": " + std::string(text)).c_str());
  }
  return value;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage((std::string(arg) + " needs a value").c_str());
      return argv[++i];
    };
    if (arg == "--port") {
      o.port = parse_int(value(), 0, 65535, "port");
    } else if (arg == "--mode") {
      o.mode = value();
      if (o.mode != "feed" && o.mode != "queue") usage(("unknown mode: " + o.mode).c_str());
    } else if (arg == "--items") {
      o.items_file = value();
    } else if (arg == "--inputs") {
      o.inputs = parse_int(value(), 0, 1000000, "number of inputs");
    } else if (arg == "--exit-when-done") {
      o.exit_when_done = true;
    } else {
      usage(("unknown argument: " + std::string(arg)).c_str());
    }
  }
  if (o.mode == "queue" && o.items_file.empty()) usage("--mode queue needs --items FILE");
  if (o.mode != "queue" && (!o.items_file.empty() || o.exit_when_done)) {
    usage("--items and --exit-when-done need --mode queue");
  }
  return o;
}

std::string trim(std::string_view s) {
  const auto begin = s.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  const auto end = s.find_last_not_of(" \t\r");
  return std::string(s.substr(begin, end - begin + 1));
}

// The calls of an items file, each a list of responses.
std::vector<std::vector<kestrova_grpc::MultiRunnerItemResponse>> read_items(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "kestrova-test-api-server: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    std::exit(2);
  }
  std::vector<std::vector<kestrova_grpc::MultiRunnerItemResponse>> calls(1);
  std::string block;
  bool block_has_content = false;
  int line_no = 0;
  int block_line = 1;
  auto end_block = [&] {
    if (block_has_content) {
      kestrova_grpc::MultiRunnerItemResponse response;
      if (!google::protobuf::TextFormat::ParseFromString(block, &response)) {
        std::fprintf(stderr, "kestrova-test-api-server: %s:%d: not a MultiRunnerItemResponse\n", path.c_str(),
                     block_line);
        std::exit(2);
      }
      calls.back().push_back(std::move(response));
    }
    block.clear();
    block_has_content = false;
    block_line = line_no + 1;
  };
  for (std::string line; std::getline(in, line);) {
    ++line_no;
    const std::string t = trim(line);
    if (t == "---" || t == "===") {
      end_block();
      if (t == "===" && !calls.back().empty()) calls.emplace_back();
      continue;
    }
    if (!t.empty() && t[0] != '#') block_has_content = true;
    block += line;
    block += '\n';
  }
  end_block();
  if (calls.back().empty()) calls.pop_back();
  return calls;
}

std::mutex stdout_mu;

void print_line(const std::string& line) {
  std::lock_guard lock(stdout_mu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Wakes the main thread, which waits for its signals.
void request_exit() { ::kill(::getpid(), SIGUSR1); }

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  std::vector<std::vector<kestrova_grpc::MultiRunnerItemResponse>> calls;
  if (options.mode == "queue") calls = read_items(options.items_file);

  // Every thread inherits the blocked set; the main thread takes the signals with sigwait.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::atomic<std::size_t> served{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<std::size_t> serial{0};
  std::atomic<std::size_t> answered{0};

  std::optional<kt::TestApiServer> server;
  try {
    server.emplace(options.port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrova-test-api-server: %s\n", e.what());
    return 1;
  }

  if (options.mode == "feed") {
    server->set_default_work_script([&, inputs = options.inputs](kt::ServerCall& call) {
      const std::string n = std::to_string(serial++);
      call.send_initial_metadata({{"req_id", "feed-req-" + n}});
      if (!call.write(kt::work_response(kt::make_item("feed-item-" + n, kestrova_grpc::UNARY_UNARY, inputs)))) {
        return grpc::Status(grpc::StatusCode::CANCELLED, "the call ended early");
      }
      const auto output = call.next_request(kOutputWait);
      call.wait_for_request_end(kOutputWait);
      if (output) ++(output->status().code() == kestrova_grpc::SUCCESS ? served : failed);
      return grpc::Status::OK;
    });
  } else {
    const std::size_t total = calls.size();
    for (std::size_t i = 0; i < total; ++i) {
      server->push_work_script(
          [&, i, total, responses = calls[i], exit_when_done = options.exit_when_done](kt::ServerCall& call) {
            call.send_initial_metadata({{"req_id", "queue-req-" + std::to_string(i)}});
            for (const auto& response : responses) {
              if (!call.write(response)) break;
            }
            while (const auto request = call.next_request(kOutputWait)) {
              print_line("output " + request->runner_item_id() + " " + request->ShortDebugString());
            }
            if (call.wait_for_request_end(std::chrono::milliseconds(0)) && ++answered == total && exit_when_done) {
              request_exit();
            }
            return grpc::Status::OK;
          });
    }
    if (total == 0 && options.exit_when_done) request_exit();
  }

  print_line("listening on " + server->address());

  int signal_number = 0;
  sigwait(&signals, &signal_number);
  server->shutdown();
  if (options.mode == "feed") {
    print_line("served " + std::to_string(served.load()) + " items, " + std::to_string(failed.load()) + " failed");
  } else {
    print_line("answered " + std::to_string(answered.load()) + " of " + std::to_string(calls.size()) + " calls");
  }
  return 0;
}

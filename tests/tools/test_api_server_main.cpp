// kestrova-test-api-server: the scriptable test API server as a program, for the demo, the
// benchmarks and a model author trying a runner locally. Its --help says what it does.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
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
#include <httplib.h>

#include <deque>
#include <filesystem>
#include <sstream>
#include <thread>

#include "kestrova_protocol/utils/constants.hpp"
#include "test_api_server.hpp"

namespace kt = kestrova::testing;

namespace {

// How long a work call waits for each request from the runner and for its request stream to end;
// both modes use it.
constexpr auto kOutputWait = std::chrono::minutes(10);

constexpr const char* kUsage =
    "usage: kestrova-test-api-server [--port N] [--mode feed|queue] [--items FILE] [--inputs K]\n"
    "                                [--exit-when-done] [--video FILE] [--long-poll SECONDS]\n";

constexpr const char* kHelp =
    "\n"
    "A local stand-in for the Kestrova API on 127.0.0.1, to run a runner against. It prints\n"
    "\"listening on 127.0.0.1:PORT\" once it serves, and runs until SIGTERM or SIGINT.\n"
    "\n"
    "  --port N           the port (default 0: the system picks one)\n"
    "  --mode feed        (the default) every work call gets one UNARY_UNARY item at once, with K\n"
    "                     text inputs (--inputs K, default 1); the outputs are counted, and the\n"
    "                     count is printed at the end as \"served <n> items, <m> failed\"\n"
    "  --mode queue       the work calls take, in order, the calls of --items FILE, each a list of\n"
    "                     responses in protobuf text format of MultiRunnerItemResponse (\"---\"\n"
    "                     between the responses of one call, \"===\" between calls, \"#\" comments);\n"
    "                     a call whose items hold an auto-annotation request goes to a runner's\n"
    "                     primary polling thread. Every request posted after the stream-start one\n"
    "                     is printed as \"output <runner_item_id> <request>\". A work call that\n"
    "                     finds no call left is a long poll without work: it ends with status OK\n"
    "                     after --long-poll SECONDS\n"
    "  --long-poll SECONDS\n"
    "                     (queue) the long poll: more than 0, fractions allowed; default 40, the\n"
    "                     API's own. A runner reads its end as a quiet end of the call as long\n"
    "                     as it stays below the runner's limit for one read (46 s)\n"
    "  --exit-when-done   (queue) exit once every call of FILE has been answered\n"
    "  --video FILE       serve FILE over HTTP on 127.0.0.1, printed as \"video at <url>\"; in the\n"
    "                     items file \"{video_url}\" stands for its URL\n"
    "\n"
    "Every upload of annotations is printed as \"annotations <count> <task id of the first>\".\n"
    "Control calls are held open.\n";

// Defaults match the help text; a long_poll left empty falls back to XREAD_DURATION seconds in
// queue mode.
struct Options {
  int port = 0;
  std::string mode = "feed";
  std::string items_file;
  int inputs = 1;
  bool exit_when_done = false;
  std::string video_file;
  // Optional, so parse_options can tell whether --long-poll was given, which it refuses outside
  // queue mode.
  std::optional<std::chrono::milliseconds> long_poll;
};

// Exits with status 2, as read_items and a VideoServer whose file cannot be read also do.
[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr, "kestrova-test-api-server: %s\n%s", problem, kUsage);
  std::exit(2);
}

// The whole text must be digits that from_chars consumes, so "12x" fails because end stops short,
// and both bounds are inclusive.
int parse_int(std::string_view text, int min, int max, const char* what) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    usage((std::string("invalid ") + what + ": " + std::string(text)).c_str());
  }
  return value;
}

// Seconds, fractions allowed, from a millisecond to an hour.
std::chrono::milliseconds parse_seconds(std::string_view text, const char* what) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Written as a negated range so a parsed NaN also fails, since every comparison with NaN is
  // false; "0.0004" fails, "1.5" passes.
  if (ec != std::errc() || end != text.data() + text.size() || !(value >= 0.001 && value <= 3600)) {
    usage((std::string("invalid ") + what + " (seconds, more than 0 and at most 3600): " + std::string(text)).c_str());
  }
  // Rounds to the nearest millisecond: "0.0015" gives 1.5, rounded to 2 ms.
  return std::chrono::milliseconds(std::llround(value * 1000));
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Moves i onto the value it returns, so the loop's ++i lands on the next flag; a flag given
    // last, with no value after it, exits.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage((std::string(arg) + " needs a value").c_str());
      return argv[++i];
    };
    // Help exits at once, so arguments after it are never checked.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      std::exit(0);
    } else if (arg == "--port") {
      o.port = parse_int(value(), 0, 65535, "port");
    } else if (arg == "--mode") {
      o.mode = value();
      // Each --mode is checked as it comes, and the last one wins.
      if (o.mode != "feed" && o.mode != "queue") usage(("unknown mode: " + o.mode).c_str());
    } else if (arg == "--items") {
      o.items_file = value();
    } else if (arg == "--inputs") {
      o.inputs = parse_int(value(), 0, 1000000, "number of inputs");
    } else if (arg == "--exit-when-done") {
      o.exit_when_done = true;
    } else if (arg == "--video") {
      o.video_file = value();
    } else if (arg == "--long-poll") {
      o.long_poll = parse_seconds(value(), "long poll");
    } else {
      usage(("unknown argument: " + std::string(arg)).c_str());
    }
  }
  // Queue mode has nothing to serve without an items file.
  if (o.mode == "queue" && o.items_file.empty()) usage("--mode queue needs --items FILE");
  // Feed mode has work for every call at once: none of its calls is a long poll without work.
  if (o.mode != "queue" && (!o.items_file.empty() || o.exit_when_done || o.long_poll)) {
    usage("--items, --exit-when-done and --long-poll need --mode queue");
  }
  return o;
}

// Strips spaces, tabs and carriage returns, so CRLF files read like LF ones; a blank line gives an
// empty string.
std::string trim(std::string_view s) {
  const auto begin = s.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  const auto end = s.find_last_not_of(" \t\r");
  return std::string(s.substr(begin, end - begin + 1));
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself holds the pattern is
  // not expanded again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The calls of an items file, each a list of responses.
std::vector<std::vector<kestrova_grpc::MultiRunnerItemResponse>> read_items(const std::string& path,
                                                                           const std::string& video_url) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "kestrova-test-api-server: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    std::exit(2);
  }
  // Starts with one empty call, so blocks before any "===" belong to the first call.
  std::vector<std::vector<kestrova_grpc::MultiRunnerItemResponse>> calls(1);
  std::string block;
  bool block_has_content = false;
  int line_no = 0;
  // The line where the current block starts, used only in the parse error message.
  int block_line = 1;
  // A block of only blank or "#" lines is dropped rather than parsed; a block that fails to parse
  // exits with status 2.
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
    // The next block starts on the line after the separator just read.
    block_line = line_no + 1;
  };
  for (std::string line; std::getline(in, line);) {
    ++line_no;
    // Substituted before trimming and parsing, so the URL can sit inside a quoted field; with no
    // --video it becomes an empty string.
    replace_all(line, "{video_url}", video_url);
    const std::string t = trim(line);
    // Separator lines are never added to a block.
    if (t == "---" || t == "===") {
      end_block();
      // A new call is opened only if the current one has responses, so a leading "===" or several
      // in a row make no empty calls.
      if (t == "===" && !calls.back().empty()) calls.emplace_back();
      continue;
    }
    // Comment lines are still appended; the text format parser skips "#" comments itself.
    if (!t.empty() && t[0] != '#') block_has_content = true;
    block += line;
    block += '\n';
  }
  end_block();
  // Drops the trailing empty call, so a file with no responses gives zero calls.
  if (calls.back().empty()) calls.pop_back();
  return calls;
}

// Serialises lines from the work-call script, the annotations observer and main so they never
// interleave; each line is flushed so a reader on a pipe sees it at once.
std::mutex stdout_mu;

void print_line(const std::string& line) {
  std::lock_guard lock(stdout_mu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Wakes the main thread, which waits for its signals.
void request_exit() { ::kill(::getpid(), SIGUSR1); }

// Serves one file over HTTP on 127.0.0.1, on a thread of its own.
class VideoServer {
 public:
  // Reads the whole file into memory and serves it at its bare file name, so "/tmp/clip.mp4" is
  // served at "/clip.mp4".
  explicit VideoServer(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "kestrova-test-api-server: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
      std::exit(2);
    }
    std::ostringstream content;
    content << in.rdbuf();
    const std::string path = "/" + std::filesystem::path(file).filename().string();
    server_.Get(path, [content = content.str()](const httplib::Request&, httplib::Response& res) {
      res.set_content(content, "application/octet-stream");
    });
    // Binding before the listening thread starts lets url_ be known when the constructor returns.
    const int port = server_.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      std::fprintf(stderr, "kestrova-test-api-server: cannot serve the video\n");
      std::exit(1);
    }
    url_ = "http://127.0.0.1:" + std::to_string(port) + path;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop must come before join, because listen_after_bind returns only once the server is stopped.
  ~VideoServer() {
    server_.stop();
    thread_.join();
  }
  const std::string& url() const { return url_; }

 private:
  httplib::Server server_;
  std::string url_;
  std::thread thread_;
};

// True if any item of any response in the call holds an auto-annotation request.
bool holds_auto_annotation(const std::vector<kestrova_grpc::MultiRunnerItemResponse>& responses) {
  for (const auto& response : responses)
    for (const auto& item : response.runner_items())
      if (item.has_auto_annotation_request()) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The video server starts first so its URL can be put into the items file as it is read.
  const Options options = parse_options(argc, argv);
  std::optional<VideoServer> video;
  if (!options.video_file.empty()) video.emplace(options.video_file);
  std::vector<std::vector<kestrova_grpc::MultiRunnerItemResponse>> calls;
  if (options.mode == "queue") calls = read_items(options.items_file, video ? video->url() : std::string());

  // Every thread inherits the blocked set; the main thread takes the signals with sigwait.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  // Set before the API server is built; threads created from here on inherit this mask.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // served and failed count feed outputs, serial numbers feed calls, and answered counts queue
  // calls that ended fully.
  std::atomic<std::size_t> served{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<std::size_t> serial{0};
  std::atomic<std::size_t> answered{0};

  std::optional<kt::TestApiServer> server;
  try {
    // The constructor can throw, which ends the program with status 1.
    server.emplace(options.port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrova-test-api-server: %s\n", e.what());
    return 1;
  }
  server->set_annotations_observer([](const kestrova_grpc::PostAnnotationsRequest& request) {
    // With no annotations the task id is empty, so the line ends in "annotations 0 ".
    const std::string task_id = request.annotations_size() > 0 ? request.annotations(0).task_id() : "";
    print_line("annotations " + std::to_string(request.annotations_size()) + " " + task_id);
  });

  // queue mode: the calls not yet served, in order, with their index.
  std::mutex pending_mu;
  // Holds indices so calls stays unchanged and each call is handed out once.
  std::deque<std::size_t> pending;
  for (std::size_t i = 0; i < calls.size(); ++i) pending.push_back(i);

  if (options.mode == "feed") {
    server->set_default_work_script([&, inputs = options.inputs](kt::ServerCall& call) {
      // Calls are numbered from 0, so the first gets "feed-req-0" and "feed-item-0".
      const std::string n = std::to_string(serial++);
      call.send_initial_metadata({{"req_id", "feed-req-" + n}});
      if (!call.write(kt::work_response(kt::make_item("feed-item-" + n, kestrova_grpc::UNARY_UNARY, inputs)))) {
        // A failed write leaves both counters unchanged.
        return grpc::Status(grpc::StatusCode::CANCELLED, "the call ended early");
      }
      const auto output = call.next_request(kOutputWait);
      call.wait_for_request_end(kOutputWait);
      // Only the first request is counted; if none comes within kOutputWait, neither counter
      // moves.
      if (output) ++(output->status().code() == kestrova_grpc::SUCCESS ? served : failed);
      return grpc::Status::OK;
    });
  } else {
    const std::size_t total = calls.size();
    // A call that finds no work left is a long poll, which ends as the API's does.
    kt::Script idle_call = kt::end_idle_call_after(
        options.long_poll.value_or(std::chrono::seconds(kestrova_protocol::utils::XREAD_DURATION)));
    server->set_default_work_script([&, total, idle_call = std::move(idle_call),
                                     exit_when_done = options.exit_when_done](kt::ServerCall& call) {
      // Only an x-request-id ending in "-p" marks a primary thread; a missing header counts as not
      // primary.
      const bool primary = call.metadata_value("x-request-id").value_or("").ends_with("-p");
      std::optional<std::size_t> taken;
      {
        std::lock_guard lock(pending_mu);
        // Takes the first pending call this thread may serve. With pending [0, 1, 2] and call 0
        // holding an auto-annotation request, a non-primary thread takes 1 and leaves [0, 2].
        for (auto it = pending.begin(); it != pending.end(); ++it) {
          if (!primary && holds_auto_annotation(calls[*it])) continue;
          taken = *it;
          pending.erase(it);
          break;
        }
      }
      if (!taken) return idle_call(call);
      call.send_initial_metadata({{"req_id", "queue-req-" + std::to_string(*taken)}});
      for (const auto& response : calls[*taken]) {
        // Writing stops at the first failed write, but the requests are still read below.
        if (!call.write(response)) break;
      }
      // Prints requests until next_request returns empty, at the end of the stream or after
      // kOutputWait.
      while (const auto request = call.next_request(kOutputWait)) {
        print_line("output " + request->runner_item_id() + " " + request->ShortDebugString());
      }
      // A zero wait only checks whether the stream has already ended, and answered grows only
      // then; with total 3, the third fully ended call asks to exit.
      if (call.wait_for_request_end(std::chrono::milliseconds(0)) && ++answered == total && exit_when_done) {
        request_exit();
      }
      return grpc::Status::OK;
    });
    // With an empty items file the exit request stays pending until sigwait takes it, so the
    // program ends right after start.
    if (total == 0 && options.exit_when_done) request_exit();
  }

  if (video) print_line("video at " + video->url());
  print_line("listening on " + server->address());

  int signal_number = 0;
  // Any one of SIGTERM, SIGINT or SIGUSR1 ends the wait.
  sigwait(&signals, &signal_number);
  server->shutdown();
  if (options.mode == "feed") {
    print_line("served " + std::to_string(served.load()) + " items, " + std::to_string(failed.load()) + " failed");
  } else {
    // Calls still pending or not fully ended are not counted here.
    print_line("answered " + std::to_string(answered.load()) + " of " + std::to_string(calls.size()) + " calls");
  }
  return 0;
}

// A small runner to copy: it echoes the text of each input back as its output, and names the
// size of each image (the frames of an auto-annotation task's video come as images).
//
//   KESTROVA_USER_ID=me KESTROVA_PAT=... echo_runner [--base-url URL] [--threads N]
//       [--no-init-process] [--health-port P] [--runner-id ID] [--nodepool-id ID]
//       [--compute-cluster-id ID]
//
// Probes: an orchestrator probes the health port P (8080 by default), which this program
// serves itself. In init-process mode (the default) that server stays in the init process:
// liveness and startup answer there, and readiness is asked of the worker, which the library
// serves on P + 1.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>

#include "kestrova_protocol/kestrova_protocol.hpp"
#include "kestrova_protocol/utils/health.hpp"

namespace kp = kestrova_protocol;
using kestrova_grpc::RunnerItem;
using kestrova_grpc::RunnerItemOutput;

class EchoRunner : public kp::BaseRunner {
 public:
  using BaseRunner::BaseRunner;
  ~EchoRunner() override { stop(); }

  // One output per input, carrying the input's text (upper-cased, to show the model ran). Also
  // called by auto-annotation tasks, once per video frame, from their own threads.
  RunnerItemOutput runner_item_predict(const RunnerItem& item) override {
    RunnerItemOutput out;
    auto* response = out.mutable_multi_output_response();
    response->mutable_status()->set_code(kestrova_grpc::SUCCESS);
    response->mutable_status()->set_description("Success");
    for (const auto& input : item.post_model_outputs_request().inputs()) {
      auto* output = response->add_outputs();
      output->set_id(input.id());
      const std::string& image = input.data().image().base64();
      output->mutable_data()->mutable_text()->set_raw(
          image.empty() ? shout(input.data().text().raw()) : "a " + std::to_string(image.size()) + "-byte image");
    }
    return out;
  }

  // The input texts one word at a time.
  kp::utils::Sequence<RunnerItemOutput> runner_item_generate(const RunnerItem& item) override {
    return words(item);
  }

  // One output per item of the client's stream.
  kp::utils::Sequence<RunnerItemOutput> runner_item_stream(kp::utils::Sequence<RunnerItem> items) override {
    return echo_each(std::move(items));
  }

  RunnerItemOutput get_runner_item_output_for_status(const kestrova_grpc::Status& status) override {
    RunnerItemOutput out;
    *out.mutable_multi_output_response()->mutable_status() = status;
    return out;
  }

 private:
  static std::string shout(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }

  kp::utils::Sequence<RunnerItemOutput> words(RunnerItem item) {
    for (const auto& input : item.post_model_outputs_request().inputs()) {
      const std::string& text = input.data().text().raw();
      std::size_t start = 0;
      while (start <= text.size()) {
        const std::size_t end = std::min(text.find(' ', start), text.size());
        RunnerItemOutput out;
        out.mutable_multi_output_response()->mutable_status()->set_code(kestrova_grpc::SUCCESS);
        out.mutable_multi_output_response()->add_outputs()->mutable_data()->mutable_text()->set_raw(
            text.substr(start, end - start));
        co_yield out;
        start = end + 1;
      }
    }
  }

  kp::utils::Sequence<RunnerItemOutput> echo_each(kp::utils::Sequence<RunnerItem> items) {
    while (auto item = items.next()) co_yield runner_item_predict(*item);
  }
};

namespace {

void print_usage(std::ostream& out) {
  out << "usage: echo_runner [--base-url URL] [--threads N] [--no-init-process] [--health-port P]\n"
         "                   [--runner-id ID] [--nodepool-id ID] [--compute-cluster-id ID]\n";
}

void print_help() {
  print_usage(std::cout);
  std::cout << "\n"
               "An example runner: it echoes each text input upper-cased (one word at a time for a\n"
               "generate request) and names the size of each image. KESTROVA_USER_ID and KESTROVA_PAT\n"
               "give the user and the access token. SIGTERM stops it: each polling thread finishes its\n"
               "current call, and the exit status is 0.\n"
               "\n"
               "  --base-url URL        the API (default: KESTROVA_BASE_URL, else "
            << kestrova::client::DEFAULT_BASE_URL
            << ")\n"
               "  --threads N           polling threads (default "
            << kp::RunnerOptions{}.num_parallel_polls
            << ")\n"
               "  --no-init-process     run the work in this process instead of a forked worker\n"
               "  --health-port P       the port that an orchestrator probes (default 8080; 0: none)\n"
               "  --runner-id ID, --nodepool-id ID, --compute-cluster-id ID\n"
               "                        the runner's identity, as the API gave it for this runner\n"
               "                        (default: echo-runner, local-nodepool, local-cluster)\n";
}

}  // namespace

int main(int argc, char** argv) {
  kp::RunnerOptions options;
  options.base_url = std::getenv("KESTROVA_BASE_URL") ? std::getenv("KESTROVA_BASE_URL") : "";
  if (options.base_url.empty()) options.base_url = kestrova::client::DEFAULT_BASE_URL;
  if (const char* pat = std::getenv("KESTROVA_PAT")) options.pat = pat;
  std::optional<bool> init_process;
  // The ids under which the API knows this runner: a deployment passes the ones the API gave
  // it when the runner was created; the local test API server takes any.
  std::string runner_id = "echo-runner";
  std::string nodepool_id = "local-nodepool";
  std::string compute_cluster_id = "local-cluster";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      print_help();
      return 0;
    } else if (arg == "--no-init-process") {
      init_process = false;
    } else if (!has_value && arg.starts_with("--")) {
      std::cerr << "echo_runner: unknown argument or missing value: " << arg << "\n";
      print_usage(std::cerr);
      return 2;
    } else if (arg == "--base-url") {
      options.base_url = argv[++i];
    } else if (arg == "--threads") {
      options.num_parallel_polls = std::atoi(argv[++i]);
    } else if (arg == "--health-port") {
      options.health_check_port = std::atoi(argv[++i]);
    } else if (arg == "--runner-id") {
      runner_id = argv[++i];
    } else if (arg == "--nodepool-id") {
      nodepool_id = argv[++i];
    } else if (arg == "--compute-cluster-id") {
      compute_cluster_id = argv[++i];
    } else {
      std::cerr << "echo_runner: unknown argument: " << arg << "\n";
      print_usage(std::cerr);
      return 2;
    }
  }
  try {
    // The port that the orchestrator probes, served before start(): in init-process mode the
    // server's thread stays in the init process when start() forks (once it is serving).
    // Started first, so that it answers while the model loads.
    if (options.health_check_port && *options.health_check_port != 0)
      kp::utils::start_health_server_thread(*options.health_check_port);
    EchoRunner runner(runner_id, nodepool_id, compute_cluster_id, options);
    std::cout << runner << std::flush;
    // This model is loaded once the runner is built: it has started and is ready. The host
    // reports both; the library sets neither.
    kp::utils::HealthProbeRequestHandler::is_startup = true;
    kp::utils::HealthProbeRequestHandler::is_ready = true;
    runner.start(init_process);
  } catch (const std::exception& e) {
    std::cerr << "echo_runner: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

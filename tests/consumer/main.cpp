#include <cstdlib>
#include <exception>
#include <iostream>

#include "kestrova_protocol/kestrova_protocol.hpp"
#include "kestrova_protocol/utils/health.hpp"

namespace kp = kestrova_protocol;
using kestrova_grpc::RunnerItem;
using kestrova_grpc::RunnerItemOutput;

// Echoes each input back as its output.
class MyRunner : public kp::BaseRunner {
 public:
  using BaseRunner::BaseRunner;
  ~MyRunner() override { stop(); }

  RunnerItemOutput runner_item_predict(const RunnerItem& item) override {
    RunnerItemOutput out;
    auto* response = out.mutable_multi_output_response();
    response->mutable_status()->set_code(kestrova_grpc::SUCCESS);
    for (const auto& input : item.post_model_outputs_request().inputs()) {
      auto* output = response->add_outputs();
      output->set_id(input.id());
      // A text input's text is input.data().text().raw(); this model echoes the whole data.
      *output->mutable_data() = input.data();
    }
    return out;
  }

  // Sequences are lazy: the library pulls each output when it posts it.
  kp::utils::Sequence<RunnerItemOutput> runner_item_generate(const RunnerItem& item) override {
    return kp::utils::Sequence<RunnerItemOutput>::from_vector({runner_item_predict(item)});
  }

  // A coroutine: `items` is taken by value, so it lives in the coroutine's frame.
  kp::utils::Sequence<RunnerItemOutput> runner_item_stream(kp::utils::Sequence<RunnerItem> items) override {
    while (auto item = items.next()) co_yield runner_item_predict(*item);
  }

  RunnerItemOutput get_runner_item_output_for_status(const kestrova_grpc::Status& status) override {
    RunnerItemOutput out;
    *out.mutable_multi_output_response()->mutable_status() = status;
    return out;
  }
};

int main() {
  kp::RunnerOptions options;  // the user id comes from KESTROVA_USER_ID
  // Unset variables leave the options unset, and the library says what is missing.
  if (const char* pat = std::getenv("KESTROVA_PAT")) options.pat = pat;
  if (const char* url = std::getenv("KESTROVA_BASE_URL")) options.base_url = url;
  try {
    // Orchestrators probe the health-check port, which the host serves (see "Health probes");
    // with none or 0 nothing is served.
    if (options.health_check_port && *options.health_check_port != 0)
      kp::utils::start_health_server_thread(*options.health_check_port);
    // The runner, nodepool and compute-cluster ids that the API gave this runner.
    MyRunner runner("runner-id", "nodepool-id", "compute-cluster-id", options);
    // The model is loaded: the runner has started and is ready.
    kp::utils::HealthProbeRequestHandler::is_startup = true;
    kp::utils::HealthProbeRequestHandler::is_ready = true;
    runner.start();  // returns once SIGTERM has stopped the runner (see "Stopping")
  } catch (const std::exception& e) {
    std::cerr << "my_runner: " << e.what() << '\n';
    return 1;
  }
}

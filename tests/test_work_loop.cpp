#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "kestrova/utils/log_capture.hpp"
#include "test_runner.hpp"

using namespace kestrova::testing;
using namespace std::chrono_literals;

namespace {

// Runs a runner's start() on a thread of its own; stops and joins it at the end.
class Running {
 public:
  explicit Running(TestRunner& runner) : runner_(runner), thread_([this] { runner_.start(false); }) {}
  ~Running() {
    runner_.stop();
    thread_.join();
  }

 private:
  TestRunner& runner_;
  std::thread thread_;
};

}  // namespace

TEST(WorkLoop, UnaryItemIsChunkedMergedAndPosted) {
  ScopedEnv env;
  env.set("KESTROVA_MAX_BATCH_SIZE", "2");
  TestApiServer server;
  server.push_work_script(serve_items({work_response(make_item("item-1", kestrova_grpc::UNARY_UNARY, 5))}));
  TestRunner runner(options_for(server));
  {
    Running running(runner);
    ASSERT_TRUE(server.wait_for_finished_work_calls(1, 10s));
  }
  const auto calls = server.work_calls();
  ASSERT_GE(calls.size(), 1u);
  const auto& requests = calls[0].requests;
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].status().code(), kestrova_grpc::RUNNER_STREAM_START);
  EXPECT_EQ(requests[1].runner_item_id(), "item-1");
  ASSERT_EQ(requests[1].runner_item_outputs_size(), 1);
  EXPECT_EQ(requests[1].runner_item_outputs(0).multi_output_response().outputs_size(), 5);
  EXPECT_TRUE(calls[0].half_closed);
  std::vector<int> sizes;
  for (const auto& seen : runner.predicted()) sizes.push_back(seen.item.post_model_outputs_request().inputs_size());
  EXPECT_EQ(sizes, (std::vector<int>{2, 2, 1}));
}

// A stream-mode model that reads its request items ahead with BufferedStream: however its item
// ends, the reader's pull of the call ends with it (nothing of the iteration is used after
// it), and the polling thread goes on at once with its next call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "cancellation/cancellation.hpp"
#include "concurrency/interrupt.hpp"
#include "kestrova_protocol/kestrova_protocol.hpp"
#include "kestrova_protocol/utils/buffered_stream.hpp"
#include "running.hpp"
#include "test_runner.hpp"

using namespace kestrova::testing;
using namespace std::chrono_literals;
using kestrova_protocol::utils::BufferedStream;
using kestrova_protocol::utils::BufferedStreamBase;
using kestrova_protocol::utils::RequestStreamEmpty;
namespace d = kestrova_protocol::detail;

namespace {

// What the client does after the call's first item.
enum class Client { pauses, keeps_sending, conn_does_not_exist };
// How the model's stream ends.
enum class Model {
  lets_its_wait_run_out,  // the wrapper's RequestStreamEmpty leaves the model
  throws_after_one,
  returns_after_one,
  waits_until_released,  // waits again after each empty wait, until released; then returns
};
// What the test does once the model has posted its first output and waits for the next item.
enum class Outside { nothing, abort_the_item, stop_the_runner, interrupt };

struct Case {
  const char* name;
  Client client;
  Model model;
  Outside outside;
  // The failure posted after the first output; nullptr: nothing more is posted.
  const char* failure;
};

constexpr const char* kSlowStream =
    "Receive queue in runner timed out waiting on a request from customer. Please send requests faster to the API.";

const Case kCases[] = {
    {"ClientPausesLongerThanTheSingleWait", Client::pauses, Model::lets_its_wait_run_out, Outside::nothing,
     kSlowStream},
    {"ModelThrowsAfterOneItem", Client::pauses, Model::throws_after_one, Outside::nothing,
     "Failed to process with runner"},
    {"ModelReturnsAfterOneItemWhileTheClientKeepsSending", Client::keeps_sending, Model::returns_after_one,
     Outside::nothing, nullptr},
    {"AbortOfTheItem", Client::pauses, Model::waits_until_released, Outside::abort_the_item, nullptr},
    {"StopOfTheRunner", Client::pauses, Model::waits_until_released, Outside::stop_the_runner, nullptr},
    {"Interrupt", Client::pauses, Model::waits_until_released, Outside::interrupt, nullptr},
    // The receive side's pause after CONN_DOES_NOT_EXIST runs on the reader's thread; the call
    // is cancelled with it, so the failure never leaves.
    {"ReceiveSidePausesAfterConnDoesNotExist", Client::conn_does_not_exist, Model::lets_its_wait_run_out,
     Outside::nothing, nullptr},
};

struct Probe {
  std::string item_id;
  std::atomic<bool> reads_ahead{false};       // the wrapper's reader pulls a later item
  std::atomic<bool> waits_for_second{false};  // the first output is posted
  std::atomic<bool> released{false};
  std::atomic<bool> ended{false};
};

// The items as the model's wrapper pulls them, noting when the pull of a later one begins.
Sequence<RunnerItem> noting_reads_ahead(Sequence<RunnerItem> items, std::shared_ptr<Probe> probe) {
  for (bool first = true;; first = false) {
    if (!first) probe->reads_ahead = true;
    auto item = items.next();
    if (!item) co_return;
    co_yield std::move(*item);
  }
}

Sequence<RunnerItemOutput> read_ahead_model(Sequence<RunnerItem> items, Model model, std::shared_ptr<Probe> probe) {
  struct Ended {
    Probe& probe;
    ~Ended() { probe.ended = true; }
  } ended{*probe};
  BufferedStream<RunnerItem> requests(noting_reads_ahead(std::move(items), probe), 2, {0.2s, 1e6s});
  for (;;) {
    std::optional<RunnerItem> item;
    bool give_up = false;
    try {
      item = requests.next();
    } catch (const RequestStreamEmpty&) {
      if (model == Model::lets_its_wait_run_out) throw;
      give_up = probe->released.load();
    }
    if (give_up) co_return;
    if (!item) {
      if (model == Model::waits_until_released) continue;
      co_return;
    }
    co_yield echo_output(*item);
    probe->waits_for_second = true;
    // It works on the item while the reader reads ahead, then ends.
    if (model == Model::throws_after_one || model == Model::returns_after_one)
      eventually([&] { return probe->reads_ahead.load(); });
    if (model == Model::throws_after_one) throw std::runtime_error("model failed");
    if (model == Model::returns_after_one) co_return;
  }
}

// The call that serves the item: one item, then what the client does, until the runner ends
// its side of the call.
Script first_call(Client client, std::string item_id) {
  return [client, item_id](ServerCall& call) {
    call.send_initial_metadata({{"req_id", kTestReqId}});
    call.write(work_response(make_item(item_id, kestrova_grpc::STREAMING_STREAMING, 1)));
    if (client == Client::keeps_sending) {
      for (int k = 1; k <= 100 && !call.wait_for_request_end(200ms); ++k)
        if (!call.write(work_response(make_item(item_id + "-" + std::to_string(k), kestrova_grpc::STREAMING_STREAMING, 1))))
          break;
    } else if (client == Client::conn_does_not_exist) {
      call.next_request(10s);  // the first output
      call.write(status_response(kestrova_grpc::CONN_DOES_NOT_EXIST));
    }
    call.wait_for_request_end(60s);
    return grpc::Status::OK;
  };
}

class ReadAheadModel : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    BufferedStreamBase::shutdown_executor();
    BufferedStreamBase::set_thread_pool_size(2);
  }
  void TearDown() override {
    d::clear_pending_interrupt();
    kestrova_protocol::register_item_abort_callback(d::default_abort_callback());
    // Every reader has ended: the pool shuts down at once.
    auto shutdown = std::async(std::launch::async, [] { BufferedStreamBase::shutdown_executor(); });
    EXPECT_EQ(shutdown.wait_for(10s), std::future_status::ready) << "a reader still pulls";
    BufferedStreamBase::set_thread_pool_size(kestrova_protocol::utils::BUFFERED_STREAM_THREAD_POOL_SIZE);
  }
};

// The read limit and the receive side's long pause far exceed the bounds of the test's waits:
// an iteration that waited for either would not end in time.
TEST_P(ReadAheadModel, TheIterationEndsPromptlyAndThePollingThreadGoesOn) {
  const Case& c = GetParam();
  TestApiServer server;
  auto probe = std::make_shared<Probe>();
  probe->item_id = unique_id("read-ahead");
  server.push_work_script(first_call(c.client, probe->item_id));
  server.push_work_script(serve_items({work_response(make_item("next-item", kestrova_grpc::UNARY_UNARY, 1))}));
  if (c.outside == Outside::abort_the_item) {
    server.push_control_script([probe](ServerCall& call) {
      call.send_initial_metadata({});
      for (int i = 0; i < 2000 && !probe->waits_for_second.load(); ++i) call.pause(5ms);
      call.write(cancelled_item_response(probe->item_id));
      return hold_until_cancelled()(call);
    });
    kestrova_protocol::register_item_abort_callback([probe](const std::string& id) {
      if (id == probe->item_id) probe->released = true;
    });
  }
  auto options = options_for(server);
  using Seconds = kestrova_protocol::Timings::Seconds;
  options.timings.grpc_stream_read_message_timeout = Seconds(40.0);
  options.timings.request_stream_total_timeout = Seconds(60.0);
  options.timings.time_to_wait_for_deletion = Seconds(40.0);
  TestRunner runner(options);
  runner.stream = [model = c.model, probe](Sequence<RunnerItem> items) {
    return read_ahead_model(std::move(items), model, probe);
  };
  Running running(runner, &server);
  ASSERT_TRUE(eventually([&] { return probe->waits_for_second.load(); }, 10s));
  switch (c.outside) {
    case Outside::nothing:
    case Outside::abort_the_item:
      break;
    case Outside::stop_the_runner:
      runner.stop();
      probe->released = true;
      break;
    case Outside::interrupt: {
      // The interrupt cancels the call, and with it what is still on its way: it comes once
      // the server has the first output.
      const bool first_output_arrived = eventually([&] {
        const auto calls = server.work_calls();
        return !calls.empty() && calls[0].requests.size() >= 2;
      }, 30s);
      ASSERT_TRUE(first_output_arrived) << "the server did not get the first output";
      d::post_interrupt();
      break;
    }
  }
  ASSERT_TRUE(eventually([&] { return probe->ended.load(); }, 10s)) << "the model did not end";
  if (c.outside == Outside::stop_the_runner || c.outside == Outside::interrupt) {
    EXPECT_TRUE(running.wait_returned(10s)) << "the polling thread did not end";
  } else {
    // The next call is served by the same (the only) polling thread.
    EXPECT_TRUE(eventually([&] { return !runner.predicted().empty(); }, 10s)) << "the next item was not served";
  }
  running.finish();

  const auto calls = server.work_calls();
  ASSERT_FALSE(calls.empty());
  const auto& requests = calls[0].requests;
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1].runner_item_id(), probe->item_id);
  EXPECT_EQ(requests[1].status().code(), kestrova_grpc::SUCCESS);
  if (c.failure == nullptr) {
    EXPECT_EQ(requests.size(), 2u);
  } else {
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].status().code(), kestrova_grpc::RUNNER_PROCESSING_FAILED);
    EXPECT_EQ(requests[2].status().description(), c.failure);
  }
  if (c.outside != Outside::stop_the_runner && c.outside != Outside::interrupt) {
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(runner.predicted().at(0).item.id(), "next-item");
  }
}
INSTANTIATE_TEST_SUITE_P(Endings, ReadAheadModel, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

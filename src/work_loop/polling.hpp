// State and stream functions of one polling thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "calls/bidi_call.hpp"
#include "kestrova_protocol/base_runner.hpp"
#include "kestrova_protocol/utils/sequence.hpp"
#include "work_loop/messages.hpp"

namespace kestrova_protocol::detail {

using kestrova_grpc::RunnerItem;
using kestrova_grpc::RunnerItemOutput;
using ResponseElement = std::variant<Response, utils::EndOfQueue>;
using OutputElement = std::variant<RunnerItemOutput, utils::EndOfQueue>;

// The polling thread's reader executor. Reads run on the polling thread over the call
// facade, so no worker is needed; what remains is its observable life: it is replaced after
// a read that ran out of time, and once shut down (an interrupt) it refuses reads with the
// runtime error RUNTIME_EXECUTOR_SHUTDOWN_ERROR.
class ReaderExecutor {
 public:
  // Throws std::runtime_error(RUNTIME_EXECUTOR_SHUTDOWN_ERROR) once shut down.
  void check_open() const;
  void shutdown() { shut_down_.store(true); }
  bool is_shutdown() const { return shut_down_.load(); }

 private:
  std::atomic<bool> shut_down_{false};
};

// The outcome of one timed read of the next response; `stopped`: the iteration ended while
// it waited.
struct NextResponse {
  enum Kind { response, end, none, stopped } kind;
  Response value;
};

// One polling thread: the state its loop keeps over all iterations, and the state of the
// current iteration that the stream functions use.
struct PollState {
  PollState(BaseRunner& runner, bool is_primary_thread);

  BaseRunner& runner;
  const bool is_primary_thread;
  const Seconds per_message_timeout;
  std::shared_ptr<ReaderExecutor> executor;
  int c = 0;

  // The runner's identity as its messages carry it, read at the first iteration.
  std::optional<RunnerIdentity> identity;

  // The current iteration.
  std::string orig_req_id;
  std::shared_ptr<BidiCall> call;

  // Reads the next response within `timeout`; a stop requested on `stop` ends the wait at
  // once (`stopped`).
  NextResponse _get_next_with_timeout(BidiCall& stream, Seconds timeout, std::stop_token stop = {});
  // The request id and tracing span of the current call's initial metadata.
  std::pair<std::optional<std::string>, std::optional<std::string>> check_for_metadata(BidiCall& stream,
                                                                                      Seconds timeout);
  // The receive side of the current call: the responses that carry work, and END_OF_QUEUE
  // for each response that ends the client's request stream. A stop requested on `stop` (the
  // iteration has ended) ends a read or pause in progress at once, and the sequence with it,
  // without touching the call.
  utils::Sequence<ResponseElement> receive_iterator(std::shared_ptr<BidiCall> receive_grpc_stream, int c,
                                                    std::stop_token stop = {});

  // Dispatch. Each takes the call's responses: the first one followed by the rest.
  utils::Sequence<OutputElement> predict_iterator(utils::Sequence<ResponseElement> multi_runner_item_iterator);
  utils::Sequence<OutputElement> generate_iterator(utils::Sequence<ResponseElement> multi_runner_item_iterator);
  utils::Sequence<OutputElement> stream_iterator(utils::Sequence<ResponseElement> multi_runner_item_iterator);

  // Chunking under the input semaphore: the outputs of runner_item_predict per chunk, and the
  // chunk sequences of runner_item_generate (created, not started).
  utils::Sequence<RunnerItemOutput> process_chunked_request(std::shared_ptr<const RunnerItem> req);
  std::vector<utils::Sequence<RunnerItemOutput>> process_chunked_request_streaming(
      std::shared_ptr<const RunnerItem> req);
  RunnerItemOutput process_with_semaphore(const RunnerItem& req);
  utils::Sequence<RunnerItemOutput> process_with_semaphore_streaming(std::shared_ptr<const RunnerItem> req);
  // A chunk sequence of a request cut into several chunks: it holds its permits only while
  // it computes one output, so one thread never waits for permits that it holds itself.
  utils::Sequence<RunnerItemOutput> process_with_semaphore_stepwise(std::shared_ptr<const RunnerItem> req);

  // The polling loop and one iteration of it. run_iteration() returns false when the thread
  // ends normally (an interrupt).
  void _single_thread_loop();
  bool run_iteration();

 private:
  void replace_executor();
};

// The items of the call: the one item of each response, until END_OF_QUEUE.
utils::Sequence<RunnerItem> single_item_iterator(utils::Sequence<ResponseElement>& responses);

// The options of the runner's calls: the request id first in the metadata, then the
// credentials pair; `timeout` is the call's deadline.
CallOptions runner_call_options(const BaseRunner& runner, std::string request_id, std::optional<Seconds> timeout);

// The support contact that ends the texts of unsupported requests.
inline constexpr const char* SUPPORT_CONTACT = "support@kestrova.com";

// Reads a call's remaining responses and discards them; a failure ends the drain quietly.
void drain_call(BidiCall& call);

}  // namespace kestrova_protocol::detail

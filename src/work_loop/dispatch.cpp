// Dispatch of a call's item to the model: chunking under the input semaphore, the unary and
// streaming output sequences, and the auto-annotation hand-off.
#include <algorithm>
#include <stdexcept>

#include "kestrova/utils/redact.hpp"
#include "kestrova_protocol/auto_annotation_task.hpp"
#include "runner/task_table.hpp"
#include "work_loop/messages.hpp"
#include "work_loop/model_calls.hpp"
#include "work_loop/polling.hpp"

namespace kestrova_protocol::detail {

namespace {

// The error thrown when a new auto-annotation task would have to be created while the runner is
// stopping; a task already in the table is still refreshed.
constexpr const char* STOPPING_TEXT = "The runner is stopping: no new auto-annotation task is started.";

// Permits of the input semaphore held for one chunk; given back when it goes out of scope.
class Permits {
 public:
  // Construction takes nothing: n is the chunk's input count, and release_line is a format with
  // one %d that is logged when the permits go back.
  Permits(MultiAcquireSemaphore& semaphore, long n, const char* release_line)
      : semaphore_(semaphore), n_(n), release_line_(release_line) {}
  // Gives the permits back on every way out, including an exception from the model or the
  // destruction of a coroutine frame that holds this object.
  ~Permits() { release(); }
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;

  // Blocks until n permits are free. The flag is set only after acquire returns, so a throwing
  // acquire leads to no release.
  void acquire() {
    semaphore_.acquire(n_);
    acquired_ = true;
  }
  // Releasing twice gives the permits back only once, so an explicit release followed by the
  // destructor is harmless.
  void release() {
    if (!acquired_) return;
    acquired_ = false;
    kestrova::utils::logger.debug(release_line_, n_);
    semaphore_.release(n_);
  }

 private:
  MultiAcquireSemaphore& semaphore_;
  long n_;
  const char* release_line_;
  bool acquired_ = false;
};

}  // namespace

// Borrows `responses` and yields the single item of each response, moved out of it. It stops at
// END_OF_QUEUE or when the responses run out. A response with zero items or with two or more is
// logged in redacted form, and the throw ends the sequence.
utils::Sequence<RunnerItem> single_item_iterator(utils::Sequence<ResponseElement>& responses) {
  while (auto element = responses.next()) {
    if (std::holds_alternative<utils::EndOfQueue>(*element)) co_return;
    Response& response = std::get<Response>(*element);
    if (response.runner_items_size() != 1) {
      kestrova::utils::logger.error("Unexpected response: %s", kestrova::utils::redacted_text(response));
      throw std::runtime_error(std::string("Expected one item. Please contact ") + SUPPORT_CONTACT);
    }
    co_yield std::move(*response.mutable_runner_items(0));
  }
}

// Blocks on as many permits as the item has inputs, which is 0 for an item that carries no model
// request. The permits are held for the whole predict call and go back when this returns or
// throws.
RunnerItemOutput PollState::process_with_semaphore(const RunnerItem& req) {
  auto& logger = runner.logger();
  const int num_inputs = input_count(req);
  Permits permits(runner.input_semaphore(), num_inputs, "Releasing %d permits to semaphore");
  logger.debug("Acquiring %d permits from semaphore", num_inputs);
  permits.acquire();
  logger.debug("Running model on chunk of %d inputs", num_inputs);
  return call_model([&] { return runner.runner_item_predict(req); });
}

// Holds the permits from the generate call to the end of the stream, including while it is
// suspended at each co_yield waiting for its consumer. The shared_ptr in the frame keeps *req
// alive for the model's generator.
utils::Sequence<RunnerItemOutput> PollState::process_with_semaphore_streaming(std::shared_ptr<const RunnerItem> req) {
  auto& logger = runner.logger();
  const int num_inputs = input_count(*req);
  Permits permits(runner.input_semaphore(), num_inputs, "Releasing %d permits to semaphore after streaming");
  logger.debug("Acquiring %d permits from semaphore for streaming", num_inputs);
  permits.acquire();
  logger.debug("Running streaming model on chunk of %d inputs", num_inputs);
  auto outputs = call_model([&] { return runner.runner_item_generate(*req); });
  while (auto output = call_model([&] { return outputs.next(); })) co_yield std::move(*output);
  // Given back inside the pull that finds the end, before the consumer learns of it.
  permits.release();
}

// Acquires the permits for each pull and gives them back before yielding. A chunk that waits at a
// yield therefore holds none, and the round-robin pulls of generate_iterator hold at most one
// chunk's permits at a time. The model's generator is created on the first pull, under that pull's
// permits.
utils::Sequence<RunnerItemOutput> PollState::process_with_semaphore_stepwise(std::shared_ptr<const RunnerItem> req) {
  auto& logger = runner.logger();
  const int num_inputs = input_count(*req);
  std::optional<utils::Sequence<RunnerItemOutput>> outputs;
  while (true) {
    std::optional<RunnerItemOutput> output;
    {
      Permits permits(runner.input_semaphore(), num_inputs, "Releasing %d permits to semaphore after streaming");
      logger.debug("Acquiring %d permits from semaphore for streaming", num_inputs);
      permits.acquire();
      if (!outputs) {
        logger.debug("Running streaming model on chunk of %d inputs", num_inputs);
        outputs.emplace(call_model([&] { return runner.runner_item_generate(*req); }));
      }
      output = call_model([&] { return outputs->next(); });
    }
    // An empty output means the model's generator has ended; the block above has already released
    // the permits.
    if (!output) co_return;
    co_yield std::move(*output);
  }
}

// Splits the item into chunks of at most max_batch_inputs inputs and runs each chunk on its own
// pull. For example, 10 inputs with a maximum of 4 gives starts 0, 4 and 8, holding 4, 4 and 2
// inputs. An item within the limit runs whole.
utils::Sequence<RunnerItemOutput> PollState::process_chunked_request(std::shared_ptr<const RunnerItem> req) {
  const int num_inputs = input_count(*req);
  const int max_batch_inputs = runner.max_batch_inputs();
  if (num_inputs > max_batch_inputs) {
    // The input-less copy is made once, so each chunk copies only the other fields plus its own
    // slice of inputs.
    const RunnerItem base_req = base_chunk_item(*req);
    for (int i = 0; i < num_inputs; i += max_batch_inputs) {
      const RunnerItem chunk_req = chunk_item(base_req, *req, i, max_batch_inputs);
      co_yield process_with_semaphore(chunk_req);
    }
  } else {
    co_yield process_with_semaphore(*req);
  }
}

// Several chunks get the stepwise form, which holds permits only within a pull; a lone chunk gets
// the form that holds them for its whole stream.
std::vector<utils::Sequence<RunnerItemOutput>> PollState::process_chunked_request_streaming(
    std::shared_ptr<const RunnerItem> req) {
  std::vector<utils::Sequence<RunnerItemOutput>> chunks;
  const int num_inputs = input_count(*req);
  const int max_batch_inputs = runner.max_batch_inputs();
  if (num_inputs > max_batch_inputs) {
    const RunnerItem base_req = base_chunk_item(*req);
    for (int i = 0; i < num_inputs; i += max_batch_inputs) {
      auto chunk_req = std::make_shared<const RunnerItem>(chunk_item(base_req, *req, i, max_batch_inputs));
      chunks.push_back(process_with_semaphore_stepwise(std::move(chunk_req)));
    }
  } else {
    chunks.push_back(process_with_semaphore_streaming(std::move(req)));
  }
  return chunks;
}

// Only the first item is dispatched; later items are pulled and dropped. A model request gives one
// merged output and then END_OF_QUEUE. An auto-annotation request gives the start output of a new
// task, or only END_OF_QUEUE for a known task that is refreshed.
utils::Sequence<OutputElement> PollState::predict_iterator(utils::Sequence<ResponseElement> multi_runner_item_iterator) {
  auto& logger = runner.logger();
  if (EXTRA_LOGS) logger.debug("run_iterator");
  auto items = single_item_iterator(multi_runner_item_iterator);
  int idx = 0;
  while (auto taken = items.next()) {
    if (idx == 0) {
      auto item = std::make_shared<const RunnerItem>(std::move(*taken));
      if (item->request_case() == RunnerItem::kAutoAnnotationRequest) {
        // The throw becomes this item's failure in the polling loop.
        if (!is_primary_thread)
          throw std::runtime_error("Auto-annotation tasks can only be handled by the primary runner thread.");
        TaskTable& table = *runner.tasks_;
        // The table lock covers the lookup, the stop check and the insertion, so two calls for the
        // same ID cannot both create a task.
        std::unique_lock lock(table.lock);
        const auto& request = item->auto_annotation_request();
        const std::string& task_id = request.task().id();
        logger.info("Handling auto-annotation task with ID: " + task_id);
        if (AutoAnnotationTask* known = table.find(task_id)) {
          known->refresh(request);
          lock.unlock();
        } else {
          // A stop sets the flag before it takes the lock: one that has not yet set it will
          // find the task in the table.
          if (runner.is_stop()) throw std::runtime_error(STOPPING_TEXT);
          table.join_ended_workers();
          auto task = std::make_unique<AutoAnnotationTask>(request, runner, runner.base());
          // The entry is added only after start returns, so a start that throws leaves no entry in
          // the table.
          RunnerItemOutput started = task->start();
          table.entries.emplace_back(task_id, std::move(task));
          // The lock stays held until the result loop has queued the start output.
          co_yield OutputElement{std::move(started)};
          lock.unlock();
        }
      } else {
        // Folds the chunk outputs in order: the first becomes the response, later ones are
        // appended to it, and the first status that is not SUCCESS is kept.
        std::optional<RunnerItemOutput> response;
        auto chunks = process_chunked_request(item);
        while (auto output = chunks.next()) {
          if (!response)
            response = std::move(*output);
          else
            merge_output(*response, *output);
        }
        if (response) co_yield OutputElement{std::move(*response)};
      }
      co_yield OutputElement{utils::END_OF_QUEUE};
    }
    if (EXTRA_LOGS) logger.debug("run_iterator just yielded %d", idx);
    ++idx;
  }
}

// Emits one merged output per round. Each round pulls one output from every chunk that is still
// active, in chunk order. For example, with 3 chunks, round k merges output k of each chunk that
// has one. A chunk that has ended drops out, and a round in which no chunk gave an output ends the
// loop before END_OF_QUEUE.
utils::Sequence<OutputElement> PollState::generate_iterator(utils::Sequence<ResponseElement> multi_runner_item_iterator) {
  auto& logger = runner.logger();
  if (EXTRA_LOGS) logger.debug("generate_iterator");
  auto items = single_item_iterator(multi_runner_item_iterator);
  int idx = 0;
  while (auto taken = items.next()) {
    // Items after the first are pulled and skipped.
    if (idx++ > 0) continue;
    auto item = std::make_shared<const RunnerItem>(std::move(*taken));
    auto chunk_generators = process_chunked_request_streaming(item);
    if (EXTRA_LOGS) logger.debug("generate_iterator before yield");
    std::vector<bool> generators_active(chunk_generators.size(), true);
    while (std::find(generators_active.begin(), generators_active.end(), true) != generators_active.end()) {
      std::optional<RunnerItemOutput> response;
      for (std::size_t i = 0; i < chunk_generators.size(); ++i) {
        if (!generators_active[i]) continue;
        auto output = chunk_generators[i].next();
        if (!output) {
          generators_active[i] = false;
        } else if (!response) {
          response = std::move(*output);
        } else {
          merge_output(*response, *output);
        }
      }
      if (response) {
        co_yield OutputElement{std::move(*response)};
        if (EXTRA_LOGS) logger.debug("generate_iterator AFTER yield");
      }
    }
    if (EXTRA_LOGS) logger.debug("generate_iterator before yield END_OF_QUEUE");
    co_yield OutputElement{utils::END_OF_QUEUE};
    if (EXTRA_LOGS) logger.debug("generate_iterator after yield END_OF_QUEUE");
  }
}

namespace {

// The call's items, owning the responses they are read from.
utils::Sequence<RunnerItem> owned_single_items(utils::Sequence<ResponseElement> responses) {
  // Takes `responses` by value, so this frame keeps them alive for as long as the model holds the
  // items sequence.
  auto items = single_item_iterator(responses);
  while (auto item = items.next()) co_yield std::move(*item);
}

// The model's outputs: each pull runs the model.
utils::Sequence<OutputElement> followed_by_end_of_queue(utils::Sequence<RunnerItemOutput> outputs) {
  while (auto output = call_model([&] { return outputs.next(); })) co_yield OutputElement{std::move(*output)};
  // Marks the end of the model's outputs for the result loop.
  co_yield OutputElement{utils::END_OF_QUEUE};
}

}  // namespace

// The model's runner_item_stream is called here, at dispatch; its outputs are pulled later.
utils::Sequence<OutputElement> PollState::stream_iterator(utils::Sequence<ResponseElement> multi_runner_item_iterator) {
  // The items sequence is handed to the model's stream call right away. The model then pulls the
  // call's items itself while its outputs are being pulled.
  return followed_by_end_of_queue(call_model(
      [&] { return runner.runner_item_stream(owned_single_items(std::move(multi_runner_item_iterator))); }));
}

}  // namespace kestrova_protocol::detail

// The runner's control connection: one streaming call at a time on which the API announces
// cancelled items.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrova_protocol::detail {

class BidiCall;

struct ControlConnection {
  std::mutex mu;
  std::condition_variable_any cv;
  // Set when the runner goes away: the thread's pauses and its open call end at once.
  bool closing = false;
  std::shared_ptr<BidiCall> call;  // the open control call, if any
  std::thread thread;
};

}  // namespace kestrova_protocol::detail

// Runs a runner's start(false) on a thread of its own, for end-to-end tests.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "eventually.hpp"
#include "test_api_server.hpp"
#include "test_runner.hpp"

namespace kestrova::testing {

// finish() (or the destructor) stops the runner, shuts the server down, if one was given (its
// held long polls then end at once instead of running out), and joins.
class Running {
 public:
  explicit Running(TestRunner& runner, TestApiServer* server = nullptr)
      : runner_(runner), server_(server), thread_([this] { body(); }) {}
  ~Running() { finish(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  void finish() {
    if (!thread_.joinable()) return;
    // stop() waits for a polling pool; the server's shutdown ends the long polls it waits for.
    std::thread stopper([this] {
      try {
        runner_.stop();
      } catch (...) {
        stop_failed_ = true;
      }
    });
    if (server_) server_->shutdown();
    stopper.join();
    thread_.join();
    if (stop_failed_) ADD_FAILURE() << "stop() failed";
    if (!error_.empty() && !expect_error_) ADD_FAILURE() << "start() failed: " << error_;
  }

  // Finishes and gives the error with which start() ended ("" when it returned).
  std::string finish_taking_error() {
    expect_error_ = true;
    finish();
    return error_;
  }

  // start() returned by itself within `timeout`.
  bool wait_returned(std::chrono::milliseconds timeout) const {
    return eventually([this] { return returned_.load(); }, timeout);
  }

 private:
  void body() {
    pthread_setname_np(pthread_self(), "test-start");
    try {
      runner_.start(false);
    } catch (const std::exception& e) {
      error_ = e.what();
    } catch (...) {
      error_ = "an error of no standard type";
    }
    returned_.store(true);
  }

  TestRunner& runner_;
  TestApiServer* server_;
  std::string error_;
  bool stop_failed_ = false;
  bool expect_error_ = false;
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

}  // namespace kestrova::testing

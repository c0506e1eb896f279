// A fixture for tests of interrupt delivery.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "concurrency/interrupt.hpp"

namespace kestrova::testing {

// The test thread is the interrupt target; nothing stays pending or targeted afterwards.
class InterruptTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kestrova_protocol::detail::clear_pending_interrupt();
    kestrova_protocol::detail::set_interrupt_target(std::this_thread::get_id());
  }
  void TearDown() override {
    kestrova_protocol::detail::set_interrupt_target(std::thread::id{});
    kestrova_protocol::detail::clear_pending_interrupt();
  }
};

}  // namespace kestrova::testing

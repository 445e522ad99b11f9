// The base of the tests that run tasks on a platform::Runtime: the runtime
// (two workers, one blocking thread), the captured logs and the token the
// tasks stop on. TearDown cancels the token before stopping the runtime so
// the tasks end on their own; a fixture that waits for a task in between
// cancels, waits, then calls RuntimeFixture::TearDown().
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/cancellation.hpp"
#include "platform/log_capture.hpp"
#include "platform/runtime.hpp"

namespace testbed {

struct RuntimeFixture : ::testing::Test {
  platform::Runtime rt{2, 1};
  std::shared_ptr<platform::log::CaptureSink> logs = platform::log::CaptureSink::install();
  platform::CancellationToken token;

  void SetUp() override { rt.start(); }
  void TearDown() override {
    token.cancel();
    rt.stop();
    rt.join();
  }
};

}  // namespace testbed

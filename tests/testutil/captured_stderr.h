// gtest's standard-error capture, ended on scope exit as well: a failed ASSERT between the start
// and the read would otherwise leave the capture open, and the next test that captures aborts.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kx::testutil {

class CapturedStderr {
 public:
  CapturedStderr() { ::testing::internal::CaptureStderr(); }
  ~CapturedStderr() { Text(); }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // Ends the capture (on the first call) and returns what was written.
  std::string Text() {
    if (!done_) {
      done_ = true;
      text_ = ::testing::internal::GetCapturedStderr();
    }
    return text_;
  }

 private:
  bool done_ = false;
  std::string text_;
};

}  // namespace kx::testutil

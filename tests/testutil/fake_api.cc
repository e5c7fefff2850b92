#include "testutil/fake_api.h"

#include <gtest/gtest.h>

namespace kx::testutil {

FakeApi::FakeApi()
    : port_(FreeTcpPort()),
      proc_({BinaryPath("KX_FAKE_API_BIN", "tools/fake-api/fake-api"), "--port",
             std::to_string(port_), "--print"}) {
  EXPECT_TRUE(proc_.WaitForOutput("listening on", std::chrono::seconds(30))) << proc_.Stderr();
}

std::string FakeApi::Uri() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }

}  // namespace kx::testutil

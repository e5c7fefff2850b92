// What the process-support tests share: the probe program, the agent binary, exit helpers.
#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace kx::proc {

inline std::string ProbeBin() {
  return testutil::BinaryPath("KX_PROC_PROBE_BIN", "tests/proc/kx-proc-probe");
}
inline std::string AgentBin() {
  return testutil::BinaryPath("KX_AGENT_BIN", "kx-docdb-metrics");
}

// The service API stand-in on a free port, recording every request on its standard output.
class FakeApi {
 public:
  FakeApi()
      : port_(testutil::FreeTcpPort()),
        proc_({testutil::BinaryPath("KX_FAKE_API_BIN", "tools/fake-api/fake-api"), "--port",
               std::to_string(port_), "--print"}) {
    EXPECT_TRUE(proc_.WaitForOutput("listening on", std::chrono::seconds(10))) << proc_.Stderr();
  }
  std::string Uri() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
  std::string Requests() const { return proc_.Stdout(); }

 private:
  int port_;
  testutil::ChildProcess proc_;
};

inline size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

}  // namespace kx::proc

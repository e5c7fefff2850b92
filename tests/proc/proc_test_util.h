// What the process-support tests share: the probe program, the agent binary, exit helpers.
#pragma once

#include <string>

#include "testutil/fake_api.h"
#include "testutil/testutil.h"

namespace kx::proc {

using testutil::FakeApi;

inline std::string ProbeBin() {
  return testutil::BinaryPath("KX_PROC_PROBE_BIN", "tests/proc/kx-proc-probe");
}
inline std::string AgentBin() {
  return testutil::BinaryPath("KX_AGENT_BIN", "kx-docdb-metrics");
}

inline size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

}  // namespace kx::proc

// The detector contract and its output, the Fault.
//
// A detector sees one observation at a time (throughput, concurrency) and answers with a fault
// while it considers the observation abnormal. It keeps no notion of episodes: the registry
// (FaultDetector) turns consecutive faults into one event.
#pragma once

#include <optional>
#include <string>

namespace kx::afd {

struct Fault {
  std::string Detector;    // "stall" or "pile-up"
  long long Duration = 0;  // observations the fault has lasted; set by the registry
  double Severity = 0;
  std::string Diagnostics;
};

class Detector {
 public:
  virtual ~Detector() = default;
  virtual std::optional<Fault> Update(double throughput, double concurrency) = 0;
};

}  // namespace kx::afd

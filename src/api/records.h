// Payload records of the service API (minimal: the fields the agent core passes around).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/ts.h"

namespace kx::api {

struct Event {
  Ts Start = 0;
  std::string UUID;
  uint64_t Host = 0;
  std::string Type;
  std::string Category;
  std::string Group;
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  uint64_t Digest = 0;
  std::string Message;
};

struct QuerySample {
  uint64_t Query = 0;
  std::string Db;
  std::string User;
  uint64_t Host = 0;
  Ts Timestamp = 0;
  double Latency = 0;
  std::string Text;
  std::map<std::string, std::string> Internal;
};

using QuerySamplePtr = std::shared_ptr<QuerySample>;

}  // namespace kx::api

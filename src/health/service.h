// Service: the calls the health reporters and the tag syncer make to the service API.
//
// Check-ins, events, feature lists, variables and host tags all go through this one narrow
// interface, so the reporters can be driven by a recording fake in tests and bound to the real
// API client (ClientService) in the agent. Every call returns an Error (empty on success) and
// fills *reply, when given, with the HTTP status of the answer; StatusCode stays 0 when no
// answer came (a transport error).
//
// Thread-safety: implementations must accept calls from several tasks at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/records.h"
#include "core/error.h"

namespace kx::health {

struct Reply {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
};

class Service {
 public:
  virtual ~Service() = default;
  virtual Error CheckIn(uint64_t host, const std::string& agent, const api::AgentStatus& status,
                        Reply* reply) = 0;
  virtual Error CreateEvent(const api::Event& event, Reply* reply) = 0;
  virtual Error PublishFeatures(uint64_t host, const std::string& agent,
                                const std::vector<api::AgentFeature>& features, Reply* reply) = 0;
  virtual Error ReportVariables(uint64_t host, const std::map<std::string, std::string>& vars,
                                Reply* reply) = 0;
  virtual Error ModifyTags(uint64_t host, const std::vector<api::Tag>& additions,
                           const std::vector<std::string>& removals, Reply* reply) = 0;
};

using ServicePtr = std::shared_ptr<Service>;

// A service that accepts every call and sends nothing (events of a timer without a client).
ServicePtr DiscardService();

}  // namespace kx::health

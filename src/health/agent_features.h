// The agent's user-visible features, their start states and the start-up of the check-in
// reporting.
#pragma once

#include <cstdint>
#include <string>

#include "health/features.h"
#include "health/service.h"

namespace kx::health {

// The options that decide the features' start states and attributes.
struct FeatureOptions {
  bool disableSampling = false;      // "disable-sampling"
  bool dynSampleText = false;        // "dyn-sample-text"
  bool disableSamplingText = false;  // "disable-sampling-text"
  std::string queryCommentPattern;   // "query-comment-pattern"
  std::string securityGateway;       // "security-gateway"
  std::string enableExplains = "auto";    // "enable-explains"
  bool enableProcesslist = true;          // "enable-processlist"
  std::string enableCloudwatch = "auto";  // "enable-cloudwatch"
};

// Registers "DB Connection", "Query Samples", "Explain Query Samples", "DB Processlist" and
// "CloudWatch Metrics", in that order, with their start states and the "Query Samples"
// attributes.
void RegisterAgentFeatures(FeatureRegistry& reg, const FeatureOptions& o);

// The configuration step's part: Setup, the first check-in and the start-up event.
void StartCheckin(const ServicePtr& api, const std::string& agent, const std::string& version,
                  const std::string& build_version, uint64_t host, Clock& clock = Clock::Real());

// The service given to Setup, or one that fails every call with "no API client".
ServicePtr Api();

}  // namespace kx::health

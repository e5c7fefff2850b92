// The agent's user-visible features, their start states and the start-up of the check-in
// reporting.
#pragma once

#include <cstdint>
#include <string>

#include "config/agent_config.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/ticker.h"
#include "health/features.h"
#include "health/service.h"
#include "proc/checkin_registry.h"
#include "proc/robustly.h"

namespace kx::health {

// The options that decide the features' start states and attributes.
struct FeatureOptions {
  bool disable_sampling = false;                             // "disable-sampling"
  bool dyn_sample_text = false;                              // "dyn-sample-text"
  bool disable_sampling_text = false;                        // "disable-sampling-text"
  std::string query_comment_pattern;                         // "query-comment-pattern"
  std::string security_gateway;                              // "security-gateway"
  config::Switch enable_explains = config::Switch::kAuto;    // "enable-explains"
  bool enable_processlist = true;                            // "enable-processlist"
  config::Switch enable_cloudwatch = config::Switch::kAuto;  // "enable-cloudwatch"

  static FeatureOptions FromConfig(const config::AgentConfig& cfg);
};

// Registers "DB Connection", "Query Samples", "Explain Query Samples", "DB Processlist" and
// "CloudWatch Metrics", in that order, with their start states and the "Query Samples"
// attributes.
void RegisterAgentFeatures(FeatureRegistry& reg, const FeatureOptions& o);

// Lets the named feature of reg follow the check-in task; nothing when no such feature is
// registered.
void MirrorCheckin(const std::string& feature, const proc::StatePtr& task, FeatureRegistry& reg);

// The feature sender under the robust runner: runs reg's SendLoop on ticks again after each
// fault, within opts' limits, and returns when ticks is closed. skip_ticks_until: see SendLoop.
void RunFeatureSender(FeatureRegistry& reg, const std::string& agent, uint64_t host,
                      const ServicePtr& api, const ChanPtr<TimePoint>& ticks,
                      const proc::RunOptions& opts, Clock& clock = Clock::Real(),
                      const std::function<void(TimePoint)>& skip_ticks_until = {});

// Subscribes to ticker as "FeatureSendLoop" and runs RunFeatureSender on its own task; the
// subscription ends when the sender returns.
void StartFeatureSender(FeatureRegistry& reg, const TickerPtr& ticker, const std::string& agent,
                        uint64_t host, const ServicePtr& api, const proc::RunOptions& opts);

// The configuration step's part: Setup, the action timers' client and host, the first check-in
// and the start-up event.
void StartCheckin(const ServicePtr& api, const std::string& agent, const std::string& version,
                  const std::string& build_version, uint64_t host, Clock& clock = Clock::Real());

// The service given to Setup, or one that fails every call with "no API client".
ServicePtr Api();

}  // namespace kx::health

// The DocumentDB CloudWatch loop: decides once at start-up whether the instance's CloudWatch
// metrics can be collected, says so in the log, in the check-in task "GetCloudWatchMetrics" and
// in the "CloudWatch Metrics" feature, and starts the collection (cloudwatch.h) when it can.
//
// "enable-cloudwatch" true makes CloudWatch required (failures are errors); auto makes it
// optional (failures are warnings, a host outside AWS is "Unsupported"). An empty metric list is
// final; a transient error still starts the collection, whose set-up keeps retrying.
//
// Thread-safety: MonitorDocDBCloudWatch returns at once; its tasks share only the queues, the
// ticker and the feature, which guard themselves.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "aws/context.h"
#include "collectors/cloudwatch_reachable.h"
#include "config/agent_config.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/ticker.h"
#include "db/host_info.h"
#include "db/record.h"
#include "health/features.h"
#include "metrics/sample.h"

namespace kx::collectors {

struct CloudWatchLoopOptions {
  config::Switch enable = config::Switch::kAuto;  // "enable-cloudwatch"
  db::Record record;                              // the connection record ("host", ...)
  TickerPtr base_ticker;
  ChanPtr<metrics::Sample> out_samples;
  VarsQueue variables;
  health::FeaturePtr feature;  // "CloudWatch Metrics"; may be null
  uint64_t host_id = 0;
  Clock* clock = &Clock::Real();
  aws::ContextOptions aws;  // the process environment and network by default
  db::CNAMELookup lookup = db::LookupCNAME;
  int retry_ticks = 60;
};

// Subscribes "CloudWatchInitialization", starts the initialisation task and returns.
void MonitorDocDBCloudWatch(CloudWatchLoopOptions o);

}  // namespace kx::collectors

// CloudWatch metric collection: the instance's CloudWatch metrics, re-published on every base
// tick as gauges named after them ("aws.aws_doc_db.cpu_utilization.max", ...).
//
//   GetCloudWatchMetrics   set-up (AWS context, one listing; every 60 ticks again until a
//        |                 listing finds metrics), then on every tick: the pool's fresh values
//        |                 into the sample queue
//        | minute queue (capacity 1, filled without waiting)
//   scheduler              at most once a minute, at a second 20..59 past the minute that
//        |                 depends on the host: every listed metric into the work queue
//   5 statistics workers   GetMetricStatistics over the last 600 s, the newest datapoint's
//                          four statistics into the pool
//
// The pool keeps a value for 360 seconds after its last refresh, so a minute without an answer
// does not make a metric blink; the enhanced-monitoring reader (enhanced_monitoring.h) feeds the
// same pool.
//
// The listing is made once per instance description for the life of the process: a process-wide
// cache, whose lock is held for a whole listing so that concurrent callers (the reachability
// check and the collection) wait for each other and share one listing.
//
// Thread-safety: the cache and the current-error record are process-wide and locked; everything
// else belongs to the tasks GetCloudWatchMetrics starts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/cloudwatch.h"
#include "aws/context.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/ticker.h"
#include "db/host_info.h"
#include "health/features.h"
#include "metrics/pool.h"
#include "metrics/sample.h"

namespace kx::collectors {

// The agent's name of a CloudWatch metric: prefix, then namespace and metric name converted from
// CamelCase to snake_case, joined by "." (an empty namespace is left out).
std::string CwToKXMetricName(std::string_view prefix, std::string_view ns, std::string_view name);

// The kind name of a failed listing (what "%T" prints).
inline constexpr const char* kErrCWListMetricsKind = "*metricagent.errCWListMetrics";
// "unable to read cloudwatch metrics[, page N]: <cause>"; page counts from 1.
Error ErrCWListMetrics(const Error& cause, int page);

// How errors of the CloudWatch side are classified for logging: "" for no error; the service's
// error code for an AWS error; a failed listing's cause's code; otherwise the text up to the
// first ":".
std::string PseudoErrorCode(const Error& err);

// The process-wide current-error record of the CloudWatch side: RecordOutcome logs a warning
// when the error's pseudo code differs from the previous one (no error clears it); SetOutcome
// tracks the error without logging.
bool RecordOutcome(const Error& err);
void SetOutcome(const Error& err);

// "{<AccountID> <Region> <Instance> <InstanceType> <CwNamespace> <Cluster>}"
std::string HostInfoText(const db::AWSHostInfo& info);

// The instance's metric descriptors, sorted by metric name: from the process-wide cache, else
// listed (every page) and cached when not empty. Errors: ErrCWListMetrics.
Result<std::vector<aws::Metric>> FetchCloudWatchMetricsList(aws::CloudWatchClient& cw,
                                                            const db::AWSHostInfo& info);
// Forgets every cached listing (tests).
void ResetCloudWatchMetricsCache();

// The AWS context of the CloudWatch side: base with the description's region when it has one.
Result<aws::ContextPtr> NewCloudWatchContext(const db::AWSHostInfo& info, aws::ContextOptions base);

// When the collection after the one at now (whole seconds) may run: 20..59 seconds past the
// minute after now, the second chosen from the MD5 digest of that minute and the host.
uint32_t NextCollectionTime(uint32_t now, uint64_t host);

// Decides which ticks collect: the first always, then none before NextCollectionTime.
class CollectionSchedule {
 public:
  explicit CollectionSchedule(uint64_t host) : host_(host) {}
  // True when the tick at now (whole seconds) collects; then moves the next collection time.
  bool Due(uint32_t now);
  uint32_t Next() const { return next_; }

 private:
  uint64_t host_;
  uint32_t next_ = 0;
};

// One statistics call for m (the last 600 s, period 60) and its newest datapoint into pool as
// name.count, .sum, .min and .max (a missing statistic as 0). Errors are logged.
void FetchMetricStatistics(aws::CloudWatchClient& cw, const aws::Metric& m, metrics::Pool& pool,
                           Clock& clock);

struct CloudWatchOptions {
  uint64_t host_id = 0;
  Clock* clock = &Clock::Real();
  // The context settings before the region (the process environment and network by default).
  aws::ContextOptions aws;
  // Base ticks between two set-up attempts.
  int retry_ticks = 60;
  // Whether to start the enhanced-metrics reader: by default, when the instance check stored an
  // enhanced-monitoring log stream.
  std::function<bool()> enhanced;
};

// Runs until sub's tick queue is closed, then waits for its tasks. feature is set Ok after every
// sample sent; it may be null.
void GetCloudWatchMetrics(const ChanPtr<metrics::Sample>& out, const db::AWSHostInfo& info,
                          const SubscriberPtr& sub, const health::FeaturePtr& feature,
                          const CloudWatchOptions& opts);

}  // namespace kx::collectors

// Enhanced monitoring: the operating-system readings RDS writes, one JSON document per
// monitoring interval, into the CloudWatch Logs stream "RDSOSMetrics/<resource id>", read at that
// interval and kept in the CloudWatch metric pool as gauges under "aws.aws_rds_os.".
//
// Eight sections of the document are read: an object section ("memory": {"free": 1024, ...})
// gives one value per numeric field; a list section ("diskIO": [{...}, {...}]) gives the sum of
// each numeric field over its elements (every disk, file system or interface), leaving out
// percentages, which do not add up. Negative numbers and anything that is not a number are
// skipped.
//
// The reader asks for the newest event at or after the last one it accepted; an event whose
// time is in the future or more than 180 seconds old is refused and the same window asked for
// again. Failures go to a WARN line "CW/GetLogEvents: <error>", with exponential back-off while
// calls keep failing.
//
// Thread-safety: the settings are process-wide and locked; a reader belongs to one task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "aws/logs.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/error.h"
#include "metrics/pool.h"
#include "proc/explogger.h"

namespace kx::collectors {

// What the instance check found: the monitoring interval (seconds) and the log stream (empty
// when enhanced monitoring is off).
struct EnhancedMonitoringSettings {
  int interval_s = 0;
  std::string log_stream;
};
EnhancedMonitoringSettings GetEnhancedMonitoring();
void SetEnhancedMonitoring(const EnhancedMonitoringSettings& s);

// The gauges of one document, by metric name. Errors: the JSON reader's for a text that is not a
// JSON object, "empty payload" for an empty object or null.
Result<std::map<std::string, double>> WalkEnhancedDocument(std::string_view message);

// The reader's state between ticks.
class EnhancedMetricsReader {
 public:
  using SettingsFn = std::function<EnhancedMonitoringSettings()>;

  // settings is read at the start and at every poll (the process-wide settings by default).
  EnhancedMetricsReader(aws::LogsClient& logs, metrics::Pool& pool, Clock& clock,
                        SettingsFn settings = GetEnhancedMonitoring);

  // One base tick: counts down, or polls and stores what the newest event holds.
  void OnTick();

  // The start time of the next request (milliseconds since 1970).
  int64_t NextStartMs() const { return next_start_ms_; }
  bool Productive() const { return productive_; }

 private:
  void Poll();

  aws::LogsClient& logs_;
  metrics::Pool& pool_;
  Clock& clock_;
  SettingsFn settings_;
  int64_t countdown_;
  bool productive_ = true;
  int64_t next_start_ms_;
  proc::ExpLoggerState backoff_;
};

// Reads ticks until the queue is closed.
void GetEnhancedMetrics(aws::LogsClient& logs, metrics::Pool& pool, const ChanPtr<TimePoint>& ticks,
                        Clock& clock);

}  // namespace kx::collectors

#include "collectors/cloudwatch.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "aws/logs.h"
#include "collectors/enhanced_monitoring.h"
#include "core/format.h"
#include "core/identifier.h"
#include "core/task.h"
#include "core/ts.h"
#include "db/current_error.h"
#include "log/log.h"

namespace kx::collectors {

namespace {

constexpr int kStatisticsWorkers = 5;
constexpr auto kStatisticsWindow = std::chrono::seconds(600);
constexpr int kStatisticsPeriod = 60;
constexpr auto kPoolExpiry = std::chrono::seconds(360);

enum class CaseState { kNone, kUpper, kLower, kDigit };

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void AppendConverted(std::string& out, std::string_view part) {
  const size_t start = out.size();
  CaseState state = CaseState::kNone;
  bool split_before_capitals = true;
  const size_t n = part.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = part[i];
    if (IsUpper(c)) {
      if (split_before_capitals) {
        bool split = state == CaseState::kLower;
        if (state == CaseState::kUpper && i + 1 < n && IsLower(part[i + 1]) &&
            !(part[i + 1] == 's' && i + 2 == n)) {
          split = true;
        }
        if (split) {
          out += '_';
          // "IOsPS" (I/Os per second) stays one word.
          if (part.substr(i) == "IOsPS") split_before_capitals = false;
        }
      }
      out += static_cast<char>(c - 'A' + 'a');
      state = CaseState::kUpper;
    } else if (IsLower(c)) {
      out += c;
      state = CaseState::kLower;
    } else if (IsDigit(c)) {
      out += c;
      state = CaseState::kDigit;
    } else if (state != CaseState::kNone) {
      out += '_';
      state = CaseState::kNone;
    }
  }
  if (out.size() > start && out.back() == '_') out.pop_back();
}

// The process-wide listing cache; its lock is held for a whole listing.
struct ListingCache {
  std::mutex mu;
  std::vector<std::pair<db::AWSHostInfo, std::vector<aws::Metric>>> lists;
};

ListingCache& Cache() {
  static ListingCache* c = new ListingCache();
  return *c;
}

struct OutcomeRecord {
  std::mutex mu;
  db::CurrentError record{"", Duration::zero(), false};
};

OutcomeRecord& Outcomes() {
  static OutcomeRecord* r = new OutcomeRecord();
  return *r;
}

// The code the record compares an error by: its pseudo code, or the error's own when that is
// empty.
std::string RecordCode(const Error& err) {
  std::string code = PseudoErrorCode(err);
  return code.empty() ? db::GetErrorCode(err) : code;
}

}  // namespace

std::string CwToKXMetricName(std::string_view prefix, std::string_view ns, std::string_view name) {
  std::string out(prefix);
  auto add = [&out](std::string_view part) {
    if (!out.empty()) out += '.';
    AppendConverted(out, part);
  };
  if (!ns.empty()) add(ns);
  add(name);
  return out;
}

Error ErrCWListMetrics(const Error& cause, int page) {
  std::string text = "unable to read cloudwatch metrics";
  if (page != 1) text += Sprintf(", page %d", page);
  return Error::Wrap(cause, text, kErrCWListMetricsKind);
}

std::string PseudoErrorCode(const Error& err) {
  if (!err) return "";
  if (err.Kind() == kErrCWListMetricsKind && err.Cause() != nullptr) {
    return PseudoErrorCode(*err.Cause());
  }
  if (std::string code = aws::ErrorCode(err); !code.empty()) return code;
  const std::string& m = err.Message();
  return m.substr(0, m.find(':'));
}

bool RecordOutcome(const Error& err) {
  OutcomeRecord& r = Outcomes();
  std::lock_guard<std::mutex> g(r.mu);
  return r.record.Update(err, RecordCode(err));
}

void SetOutcome(const Error& err) {
  OutcomeRecord& r = Outcomes();
  std::lock_guard<std::mutex> g(r.mu);
  r.record.Set(err, RecordCode(err));
}

std::string HostInfoText(const db::AWSHostInfo& i) {
  return Sprintf("{%s %s %s %s %s %v}", i.AccountID, i.Region, i.Instance, i.InstanceType,
                 i.CwNamespace, i.Cluster);
}

Result<std::vector<aws::Metric>> FetchCloudWatchMetricsList(aws::CloudWatchClient& cw,
                                                            const db::AWSHostInfo& info) {
  ListingCache& cache = Cache();
  std::lock_guard<std::mutex> g(cache.mu);
  for (const auto& [key, list] : cache.lists) {
    if (key == info) return list;
  }
  aws::ListMetricsInput in;
  in.metric_namespace = info.CwNamespace;
  // CloudWatch dimension names are case-sensitive: AWS/DocDB publishes a cluster's series under
  // "DBClusterIdentifier".
  in.dimensions.push_back(
      {info.Cluster ? "DBClusterIdentifier" : "DBInstanceIdentifier", info.Instance});
  std::vector<aws::Metric> metrics;
  int page = 1;
  for (;; ++page) {
    log::Debugln("fetching cloudwatch metrics, page", page);
    auto res = cw.ListMetrics(in);
    if (!res.ok()) return ErrCWListMetrics(res.error(), page);
    for (aws::Metric& m : res->metrics) metrics.push_back(std::move(m));
    if (res->next_token.empty()) break;
    in.next_token = res->next_token;
  }
  std::stable_sort(metrics.begin(), metrics.end(), [](const aws::Metric& a, const aws::Metric& b) {
    return a.metric_name < b.metric_name;
  });
  std::string names;
  for (const aws::Metric& m : metrics) names += m.metric_name + " ";
  log::Printf("fetchCloudWatchMetricsList found %d metrics in %d pages for %v: %s", metrics.size(),
              page, HostInfoText(info), names);
  // An empty listing is not kept: the set-up asks again later and may find metrics then.
  if (!metrics.empty()) cache.lists.emplace_back(info, metrics);
  return metrics;
}

void ResetCloudWatchMetricsCache() {
  ListingCache& cache = Cache();
  std::lock_guard<std::mutex> g(cache.mu);
  cache.lists.clear();
}

Result<aws::ContextPtr> NewCloudWatchContext(const db::AWSHostInfo& info,
                                             aws::ContextOptions base) {
  if (!info.Region.empty()) base.region = info.Region;
  return aws::Context::New(std::move(base));
}

uint32_t NextCollectionTime(uint32_t now, uint64_t host) {
  const uint32_t minute = now % 60 == 0 ? now : now + (60 - now % 60);
  const uint32_t base = minute + 20;
  const uint32_t seed = base + static_cast<uint32_t>(host);
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(seed >> 24), static_cast<unsigned char>(seed >> 16),
      static_cast<unsigned char>(seed >> 8), static_cast<unsigned char>(seed)};
  const uint64_t digest =
      IDFromString(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  const uint32_t h = static_cast<uint32_t>(digest >> 32);
  return base + h % 40;
}

bool CollectionSchedule::Due(uint32_t now) {
  if (now < next_) return false;
  next_ = NextCollectionTime(now, host_);
  return true;
}

void FetchMetricStatistics(aws::CloudWatchClient& cw, const aws::Metric& m, metrics::Pool& pool,
                           Clock& clock) {
  const TimePoint now = clock.Now();
  log::Debugf("fetching cloudwatch stats for %s", m.metric_name);
  aws::GetMetricStatisticsInput in;
  in.metric_namespace = m.metric_namespace;
  in.metric_name = m.metric_name;
  in.dimensions = m.dimensions;
  in.start_time = now - kStatisticsWindow;
  in.end_time = now;
  in.period_seconds = kStatisticsPeriod;
  in.statistics = {"SampleCount", "Sum", "Minimum", "Maximum"};
  auto res = cw.GetMetricStatistics(in);
  if (!res.ok()) {
    log::Warnf("error fetching cloudwatch stats for %s, dimensions %s: %s", m.metric_name,
               m.dimensions, res.error());
    return;
  }
  if (res->datapoints.empty()) return;
  // The newest datapoint; one without a time stamp counts as the oldest.
  const aws::Datapoint* newest = &res->datapoints.front();
  for (const aws::Datapoint& d : res->datapoints) {
    if (d.timestamp && (!newest->timestamp || *d.timestamp > *newest->timestamp)) newest = &d;
  }
  const std::string name = CwToKXMetricName("aws", m.metric_namespace, m.metric_name);
  pool.Update(name + ".count", metrics::kGauge, newest->sample_count.value_or(0));
  pool.Update(name + ".sum", metrics::kGauge, newest->sum.value_or(0));
  pool.Update(name + ".min", metrics::kGauge, newest->minimum.value_or(0));
  pool.Update(name + ".max", metrics::kGauge, newest->maximum.value_or(0));
}

void GetCloudWatchMetrics(const ChanPtr<metrics::Sample>& out, const db::AWSHostInfo& info,
                          const SubscriberPtr& sub, const health::FeaturePtr& feature,
                          const CloudWatchOptions& opts) {
  log::Printf("starting cloudwatch routines");
  const ChanPtr<TimePoint> ticks = sub->C();
  auto wait_ticks = [&ticks](int n) {
    for (int i = 0; i < n; ++i) {
      if (!ticks->Recv()) return false;
    }
    return true;
  };
  aws::ContextPtr ctx;
  std::vector<aws::Metric> list;
  for (;;) {
    auto c = NewCloudWatchContext(info, opts.aws);
    RecordOutcome(c.error());
    if (!c.ok()) {
      if (!wait_ticks(opts.retry_ticks)) return;
      continue;
    }
    aws::CloudWatchClient probe(*c);
    auto l = FetchCloudWatchMetricsList(probe, info);
    RecordOutcome(l.error());
    if (l.ok() && !l->empty()) {
      ctx = *c;
      list = std::move(*l);
      break;
    }
    if (!wait_ticks(opts.retry_ticks)) return;
  }

  Clock& clock = *opts.clock;
  auto pool = std::make_shared<metrics::Pool>(opts.host_id, kPoolExpiry, clock);
  auto cw = std::make_shared<aws::CloudWatchClient>(ctx);
  auto minutes = MakeChan<TimePoint>(1);

  // The scheduler and its workers.
  Task scheduler("cwScheduler", [cw, pool, list, minutes, &clock, host = opts.host_id] {
    auto work = MakeChan<const aws::Metric*>(0);
    std::vector<Task> workers;
    for (int i = 0; i < kStatisticsWorkers; ++i) {
      workers.emplace_back("cwStatistics", [cw, pool, work, &clock] {
        while (auto m = work->Recv()) FetchMetricStatistics(*cw, **m, *pool, clock);
      });
    }
    CollectionSchedule schedule(host);
    while (auto t = minutes->Recv()) {
      if (!schedule.Due(ToTs(*t))) continue;
      for (const aws::Metric& m : list) work->Send(&m);
    }
    work->Close();
    for (Task& w : workers) w.Join();
  });

  const bool enhanced =
      opts.enhanced ? opts.enhanced() : !GetEnhancedMonitoring().log_stream.empty();
  ChanPtr<TimePoint> enhanced_ticks;
  Task reader;
  if (enhanced) {
    enhanced_ticks = MakeChan<TimePoint>(1);
    auto logs = std::make_shared<aws::LogsClient>(ctx);
    reader = Task("cwEnhanced", [logs, pool, enhanced_ticks, &clock] {
      GetEnhancedMetrics(*logs, *pool, enhanced_ticks, clock);
    });
  }

  while (auto t = ticks->Recv()) {
    (void)minutes->TrySend(*t);
    if (enhanced_ticks) (void)enhanced_ticks->TrySend(*t);
    metrics::Sample s = pool->Sample();
    if (s.Points.empty()) continue;
    s.Timestamp = ToTs(*t);
    out->Send(std::move(s));
    if (feature) feature->SetState(health::ServiceState::Ok);
  }

  if (enhanced_ticks) enhanced_ticks->Close();
  minutes->Close();
  scheduler.Join();
  if (reader.Joinable()) reader.Join();
  log::Printf("cloudwatch routines have finished");
}

}  // namespace kx::collectors

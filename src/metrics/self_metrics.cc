#include "metrics/self_metrics.h"

namespace kx::metrics {

void GetApiTraffic(const ChanPtr<Sample>& out, uint64_t host, const std::string& agent_name,
                   const ChanPtr<TimePoint>& ticks, const proc::StatePtr& task,
                   const ApiTotalsFunc& totals) {
  const std::string prefix = "agents." + ScrubMetricNameComponent(agent_name) + ".api.";
  int64_t prev_requests = 0;
  int64_t prev_bytes = 0;
  while (std::optional<TimePoint> tick = ticks->Recv()) {
    ApiTotals t = totals ? totals() : ApiTotals{};
    Sample s;
    s.Host = host;
    s.Timestamp = ToTs(*tick);
    s.Add(prefix + "total.req_count", static_cast<double>(t.requests), kCounter);
    s.Add(prefix + "total.bytes_sent", static_cast<double>(t.bytes), kCounter);
    if (t.bytes > prev_bytes) {
      s.Add("agents.all.api.total.bytes_sent", static_cast<double>(t.bytes - prev_bytes), kCount);
      prev_bytes = t.bytes;
    }
    if (t.requests > prev_requests) {
      s.Add("agents.all.api.total.req_count", static_cast<double>(t.requests - prev_requests),
            kCount);
      prev_requests = t.requests;
    }
    for (const auto& [segment, bytes] : t.bytes_by_segment) {
      s.Add(prefix + ScrubMetricNameComponent(segment) + ".bytes_sent", static_cast<double>(bytes),
            kCounter);
    }
    if (!out->Send(std::move(s))) return;
    if (task) task->Ok();
  }
}

void GetMissedMultiticks(const ChanPtr<Sample>& out, uint64_t host, const std::string& agent_name,
                         const std::vector<TickerPtr>& tickers, Clock& clock) {
  const std::string prefix = "agents." + ScrubMetricNameComponent(agent_name) + ".";
  std::vector<int64_t> last(tickers.size(), 0);
  std::vector<bool> stopped(tickers.size(), false);
  size_t running = tickers.size();
  if (running == 0) return;

  // The timer fires on whole seconds, where the tickers fire: the sample joins the other samples
  // of the second at the aggregator sender instead of waking it (and the machine) on its own.
  auto next_second = [](TimePoint t) { return FromTs(ToTs(t) + 1); };
  TimePoint next = next_second(clock.Now());
  for (;;) {
    clock.SleepUntil(next);
    TimePoint now = clock.Now();
    next += std::chrono::seconds(1);
    if (next <= now) next = next_second(now);

    Sample s;
    s.Host = host;
    s.Timestamp = ToTs(now);
    int64_t sum = 0;
    for (size_t i = 0; i < tickers.size(); ++i) {
      int64_t total = tickers[i]->Dropped();
      sum += total;
      if (stopped[i]) continue;
      if (tickers[i]->Stopped()) {
        stopped[i] = true;
        if (--running == 0) return;
      }
      if (total != last[i]) {
        last[i] = total;
        for (const auto& [name, count] : tickers[i]->DroppedDetails()) {
          if (count == 0 || name == "ticker") continue;
          std::string n = ScrubMetricNameComponent(name);
          if (n.empty()) continue;
          s.Add(prefix + n + ".dropped_ticks", static_cast<double>(count), kGauge);
        }
      }
    }
    s.Add(prefix + "dropped_ticks", static_cast<double>(sum), kCount);
    if (!out->Send(std::move(s))) return;
  }
}

}  // namespace kx::metrics

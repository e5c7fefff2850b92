// Default worker bodies. Bodies marked "stand-in" keep the entry's contract until their subsystem
// arrives: they read their tick queue until it closes, drain their input until it closes, and
// close or signal their exited queue.
#include "agent/workers.h"

#include <cstdlib>

#include "agent/bindings.h"
#include "core/format.h"
#include "core/task.h"
#include "health/agent_features.h"
#include "health/events.h"
#include "health/variables.h"
#include "log/log.h"
#include "metrics/aggr_fanout.h"
#include "metrics/self_metrics.h"

namespace kx::agent {

namespace {

void DrainTicks(const Ticks& ticks) {
  while (ticks->Recv()) {
  }
}

template <typename T>
void Drain(const ChanPtr<T>& ch) {
  while (ch->Recv()) {
  }
}

// Stand-in digest queue: holds its subscription until its input closes.
class StandInDigestQueue final : public DigestQueueHandle {
 public:
  StandInDigestQueue(Ticks ticks, std::function<void()> release) : input_(MakeSignal()) {
    Go("DigestQueue", [ticks, release = std::move(release)] {
      DrainTicks(ticks);
      release();
    });
  }
  void CloseInput() override { input_->Close(); }

 private:
  SignalPtr input_;
};

}  // namespace

// The configuration step: every option from every source, then the start-up sequence. Hooks
// whose modules are still to come keep their stand-ins.
Setup Workers::Configure(const proc::ShutdownFunc& shutdown) {
  if (args_.empty()) args_.push_back("kx-docdb-metrics");
  std::vector<const char*> argv;
  for (const auto& a : args_) argv.push_back(a.c_str());
  config_.SetCommandLine(static_cast<int>(argv.size()), argv.data());
  config::StartupHooks hooks = config::StandInStartupHooks();
  BindStartupHooks(hooks);
  // The shutdown event goes through the sender the check-in module sets (proc/signals.h).
  hooks.start_signal_handler = [shutdown](const config::ApiClientPtr&, uint64_t host,
                                          const std::string& name, const std::string& version) {
    proc::ShutdownContext ctx;
    ctx.hostId = host;
    ctx.agentName = name;
    ctx.version = version;
    ctx.shutdown = shutdown;
    proc::HandleSignals(std::move(ctx));
  };
  config::Startup st = config::Configure(config_, options_, hooks);

  const config::AgentOptions& o = options_;
  Setup s;
  s.agentName = st.name;
  s.version = st.version;
  s.hostId = st.host_id;
  s.api = st.api;
  s.robust = st.robust;
  s.baseTicker = st.ticker;
  s.apiToken = o.api_token;
  s.enableExplains = o.enable_explains.Choice();
  s.enableCloudwatch = o.enable_cloudwatch.Choice();
  s.enableTablesize = o.enable_tablesize.Choice();
  s.enableProcesslist = o.enable_processlist;
  s.faultDuration = o.fault_duration;
  s.faultInterlude = o.fault_interlude;
  s.eventResendPeriod = o.event_resend_period;
  s.updateVariables = o.update_variables;
  s.longRunningEventThreshold = o.long_running_event_threshold;
  s.maxQuerySlots = o.max_query_slots;
  s.queryObfuscation = o.query_obfuscation;
  s.logDir = o.log_dir;
  return s;
}

void Workers::StartFeatures(const Setup& setup) {
  health::FeatureOptions o;
  o.disableSampling = options_.disable_sampling;
  o.dynSampleText = options_.dyn_sample_text;
  o.disableSamplingText = options_.disable_sampling_text;
  o.queryCommentPattern = options_.query_comment_pattern;
  o.securityGateway = options_.security_gateway;
  o.enableExplains = setup.enableExplains;
  o.enableProcesslist = setup.enableProcesslist;
  o.enableCloudwatch = setup.enableCloudwatch;
  health::RegisterAgentFeatures(health::FeatureRegistry::Default(), o);
  if (!setup.baseTicker) return;
  auto sub = setup.baseTicker->Subscribe("FeatureSendLoop");
  Go("FeatureSendLoop", [sub, agent = setup.agentName, host = setup.hostId] {
    health::SendLoop(agent, host, health::Api(), sub->C());
    sub->Unsubscribe();
  });
}

void Workers::SendLoop(const Setup& setup, Ticks ticks) {
  health::SendLoop(setup.apiToken, setup.hostId, ticks);
}

void Workers::GetMissedMultiticks(const Setup& setup, SampleQueue out,
                                  std::vector<TickerPtr> tickers) {
  metrics::GetMissedMultiticks(out, setup.hostId, setup.agentName, tickers);
}

void Workers::GetApiTraffic(const Setup& setup, SampleQueue out, Ticks ticks,
                            health::StatePtr task) {
  metrics::GetApiTraffic(out, setup.hostId, setup.agentName, ticks, task, [] {
    api::ClientStats st = api::GetStats();
    metrics::ApiTotals t;
    t.requests = static_cast<int64_t>(st.Requests);
    t.bytes = static_cast<int64_t>(st.Bytes);
    for (const auto& [segment, n] : st.BytesBySegment)
      t.bytesBySegment[segment] = static_cast<int64_t>(n);
    return t;
  });
}

// The aggregator fan-out over the addresses of "aggr-uri" ("{RUNDIR}" stands for "run-dir").
void Workers::SendToAggregator(const Setup& setup, SampleQueue out, ChanPtr<int> exited) {
  const std::string& run_dir = options_.run_dir;
  std::vector<std::string> uris;
  for (std::string uri : options_.aggr_uri) {
    if (uri.rfind("{RUNDIR}", 0) == 0) {
      std::string rest = uri.substr(8);
      uri = run_dir;
      while (uri.size() > 1 && uri.back() == '/') uri.pop_back();
      uri += rest;
    }
    if (!uri.empty()) uris.push_back(uri);
  }
  const bool binary = options_.aggr_bin_proto;
  metrics::Logger logger = [](const std::string& line) { log::Printf("%s", line); };
  Error err = metrics::RunAggregatorFanOut(uris, binary, setup.agentName, out, exited, logger);
  if (err) log::Fatalf("%s", err.Message());
}

void Workers::ReportEvents(const Setup& setup, EventQueue events, Ticks ticks) {
  health::AddRateLimitedType("Database Connection Error");
  health::ReportEvents(health::Api(), events, ticks, setup.eventResendPeriod);
}

std::shared_ptr<DigestQueueHandle> Workers::NewDigestQueue(const Setup&, Ticks ticks,
                                                           std::function<void()> release) {
  return std::make_shared<StandInDigestQueue>(ticks, std::move(release));  // stand-in
}

void Workers::StartFaultTracker(const Setup&, SubscriberPtr first, SubscriberPtr second, EventQueue,
                                EventQueue) {  // stand-in
  for (const auto& sub : {first, second}) {
    Go(sub->Name(), [sub] {
      DrainTicks(sub->C());
      sub->Unsubscribe();
    });
  }
}

// Stand-in fault detection: forwards every sample.
void Workers::DetectFaults(const Setup&, DetectFaultsOptions opts) {
  while (auto s = opts.inSamples->Recv()) {
    if (!opts.outSamples->Send(std::move(*s))) break;
  }
  opts.exited->Close();
}

SnifferCloser Workers::ConnectToSniffer(const Setup&, QuerySampleQueue) {  // stand-in
  SnifferCloser c{MakeSignal(), MakeSignal()};
  Go("ConnectToSniffer", [c] {
    c.stop->Recv();
    c.done->Close();
  });
  return c;
}

void Workers::Handle(const Setup&, ChanPtr<bool> explainEn, QuerySampleQueue in,
                     QuerySampleQueue explained, SampleQueue, EventQueue) {  // stand-in
  explainEn->Recv();
  while (auto q = in->Recv()) explained->Send(std::move(*q));
}

void Workers::SendQuerySamplesToAPI(const Setup&, QuerySampleQueue in, Ticks ticks,
                                    health::StatePtr task) {  // stand-in
  for (;;) {
    std::optional<TimePoint> tick;
    std::optional<api::QuerySamplePtr> q;
    if (Select().Recv(*ticks, tick).Recv(*in, q).Wait() == 0) {
      if (!tick) return;
      task->Ok();
    } else if (!q) {
      DrainTicks(ticks);
      return;
    }
  }
}

void Workers::SendVarsToAPI(const Setup& setup, ChanPtr<Vars> vars) {
  health::SendVarsToAPI(vars, health::Api(), setup.hostId, setup.baseTicker, true);
}

// Stand-in connection loop: no database yet, so it waits until it is cancelled.
std::optional<DBConnection> Workers::ConnectToDB(const Setup&, ChanPtr<int> cancel) {
  cancel->Recv();
  return std::nullopt;
}

std::string Workers::ClusterRole(const Setup&, DBConnection&) { return ""; }  // stand-in
void Workers::SendHostRole(const Setup&, const std::string&) {}               // stand-in
void Workers::UpdateHostDescription(const Setup&, DBConnection&, const std::string&) {}

void Workers::GetVariables(const Setup&, ChanPtr<Vars>, DBConnection, Ticks ticks) {
  DrainTicks(ticks);  // stand-in
}

void Workers::GetStatus(const Setup&, SampleQueue, ChanPtr<Vars>, EventQueue, Ticks ticks,
                        DBConnection) {
  DrainTicks(ticks);  // stand-in
}

void Workers::GetProcesslist(const Setup&, SampleQueue, Ticks ticks, EventQueue,
                             health::StatePtr task, DBConnection) {
  while (ticks->Recv()) task->Ok();  // stand-in
}

void Workers::StartCloudWatch(const Setup&, DBConnection, SampleQueue, ChanPtr<Vars>) {}
void Workers::StartTableSize(const Setup&, SampleQueue, bool, TickerPtr, TickerPtr) {}

}  // namespace kx::agent

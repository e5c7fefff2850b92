// Default worker bodies. Bodies marked "stand-in" keep the entry's contract until their subsystem
// arrives: they read their tick queue until it closes, drain their input until it closes, and
// close or signal their exited queue.
#include "agent/workers.h"

#include <cstdlib>

#include "agent/bindings.h"
#include "core/format.h"
#include "core/task.h"
#include "log/log.h"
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

void Workers::StartFeatures(const Setup&) {}  // stand-in

void Workers::SendLoop(const Setup&, Ticks ticks) { DrainTicks(ticks); }  // stand-in

void Workers::GetMissedMultiticks(const Setup& setup, SampleQueue out,
                                  std::vector<TickerPtr> tickers) {
  metrics::GetMissedMultiticks(out, setup.hostId, setup.agentName, tickers);
}

void Workers::GetApiTraffic(const Setup&, SampleQueue, Ticks ticks, health::StatePtr task) {
  while (ticks->Recv()) task->Ok();  // stand-in
}

// Stand-in aggregator sender: logs every sample it receives.
void Workers::SendToAggregator(const Setup&, SampleQueue out, ChanPtr<int> exited) {
  while (auto s = out->Recv()) {
    std::string line = Sprintf("sample host=%d ts=%d", s->Host, s->Timestamp);
    for (const auto& [name, p] : s->Points) {
      line += Sprintf(" %s=%v|%c", name, p.Value, static_cast<int>(p.Type));
    }
    log::Printf("%s", line);
  }
  exited->Close();
}

void Workers::ReportEvents(const Setup&, EventQueue events, Ticks ticks) {  // stand-in
  for (;;) {
    std::optional<TimePoint> tick;
    std::optional<api::Event> ev;
    if (Select().Recv(*ticks, tick).Recv(*events, ev).Wait() == 0) {
      if (!tick) return;
    } else if (ev) {
      log::Printf("event %s: %s", ev->Type, ev->Message);
    }
  }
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

void Workers::SendVarsToAPI(const Setup& setup, ChanPtr<Vars> vars) {  // stand-in
  auto task = health::StartWithTimeout("SendVarsToAPI", Duration(0));
  auto sub = setup.baseTicker->Subscribe(task->Name());
  Ticks ticks = sub->C();
  for (;;) {
    std::optional<TimePoint> tick;
    std::optional<Vars> v;
    if (Select().Recv(*ticks, tick).Recv(*vars, v).Wait() == 0 && !tick) break;
  }
  sub->Unsubscribe();
  task->Exit();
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

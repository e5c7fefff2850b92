// Default worker bodies. Bodies marked "stand-in" keep the entry's contract until their subsystem
// arrives: they read their tick queue until it closes, drain their input until it closes, and
// close or signal their exited queue.
#include "agent/workers.h"

#include <cstdlib>

#include "core/format.h"
#include "core/task.h"
#include "log/log.h"
#include "metrics/self_metrics.h"
#include "proc/locking.h"

namespace kx::agent {

namespace {

std::string Env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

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

// Stand-in configuration step: the host identifier and the switches come from their environment
// variables; everything else keeps its default.
Setup Workers::Configure(const proc::ShutdownFunc& shutdown) {
  Setup s;
  s.hostId = std::strtoull(Env("KX_HOST_ID", "0").c_str(), nullptr, 10);
  s.apiToken = Env("KX_API_TOKEN", "");
  s.enableExplains = Env("KX_ENABLE_EXPLAINS", "auto");
  s.enableCloudwatch = Env("KX_ENABLE_CLOUDWATCH", "auto");
  s.enableTablesize = Env("KX_ENABLE_TABLESIZE", "auto");
  s.enableProcesslist = Env("KX_ENABLE_PROCESSLIST", "true") == "true";
  s.baseTicker = Ticker::New(std::chrono::seconds(1), std::chrono::seconds(1));
  // Stand-in for the option-driven logging and lock steps: only when their variables are set.
  if (!Env("KX_LOG_TYPE", "").empty()) {
    log::LoggingSetup ls;
    ls.logType = Env("KX_LOG_TYPE", "file");
    ls.logDir = Env("KX_LOG_DIR", ls.logDir);
    ls.agentName = s.agentName;
    ls.hostId = s.hostId;
    ls.level = std::atoi(Env("KX_LOG_LEVEL", "4").c_str());
    log::SetupLogging(ls);
  }
  if (!Env("KX_LOCK_DIR", "").empty()) {
    proc::LockProcessOrExit(Env("KX_LOCK_DIR", ""), s.agentName, s.hostId);
  }
  proc::ShutdownContext ctx;
  ctx.hostId = s.hostId;
  ctx.agentName = s.agentName;
  ctx.shutdown = shutdown;
  proc::HandleSignals(std::move(ctx));
  log::Printf("%s starting, host %d", s.agentName, s.hostId);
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

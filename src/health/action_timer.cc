#include "health/action_timer.h"

#include <mutex>
#include <optional>

#include "core/chan.h"
#include "core/format.h"
#include "core/task.h"
#include "core/ts.h"
#include "core/rand.h"
#include "log/log.h"

namespace kx::health {

namespace {

struct Settings {
  std::mutex mu;
  ServicePtr api;
  uint64_t host = 0;
};

Settings& Module() {
  static auto* s = new Settings;
  return *s;
}

void sendEvent(const ServicePtr& client, uint64_t host, const std::string& type,
               const std::string& level, const std::string& msg, Clock& clock) {
  api::Event e;
  e.Start = NowTs(clock);
  e.UUID = Rand();
  e.Host = host;
  e.Type = type;
  e.Level = level;
  e.Message = msg;
  Error err = client->CreateEvent(e, nullptr);
  if (err) log::Warnf("failed to send '%s' event (%s): %s", type, msg, err.Message());
}

}  // namespace

// The one-shot stale timer: whichever of the watcher (at the deadline) and Done comes first
// decides whether the action went stale.
struct Timer::Stale {
  std::mutex mu;
  bool fired = false;    // the watcher has begun its report
  bool stopped = false;  // Done came first
  SignalPtr cancelCh = MakeSignal();
  Task watcher;
};

int TimerLogLevel(const std::string& level) {
  if (level == "crit") return log::ERROR;
  if (level == "warn") return log::WARN;
  if (level == "info") return log::INFO;
  return log::DEBUG;
}

void Timer::StopStale::operator()(Stale* s) const {
  s->cancelCh->Close();
  s->watcher.Join();
  delete s;
}

Timer NewEWMATimer(const ServicePtr& api, uint64_t host, const std::string& action,
                   const TimerOptions* opts, std::shared_ptr<MovingAverage> avg, Clock& clock) {
  static const TimerOptions kNone;
  const TimerOptions& o = opts ? *opts : kNone;
  Timer t;
  t.clock = &clock;
  t.start = clock.Now();
  t.host = host;
  t.maxExpected = o.MaxExpected;
  t.eventType = o.EvtTypeDone.empty() ? "Stale Action" : o.EvtTypeDone;
  t.levelDone = o.LevelDone.empty() ? "warn" : o.LevelDone;
  if (o.MsgDone) {
    t.msgDone = o.MsgDone;
  } else {
    t.msgDone = [action](Duration d) {
      return Sprintf("Action \"%s\" completed after %s", action, d);
    };
  }
  t.client = api ? api : o.client ? o.client : DiscardService();
  t.ewmaRuntime = std::move(avg);
  t.logCompletion = o.LogCompletion;
  if (o.Stale != Duration(0)) {
    t.staleTimer.reset(new Timer::Stale);
    Timer::Stale* st = t.staleTimer.get();
    TimePoint deadline = t.start + o.Stale;
    t.staleTimer->watcher = Task(
        "staleWatcher", [st, deadline, start = t.start, action, host, type = t.eventType,
                         level = o.LevelStale, msg = o.MsgStale, client = t.client, &clock] {
          std::optional<bool> v;
          if (Select().Recv(*st->cancelCh, v).Until(clock, deadline).Wait() != Select::kTimeout) {
            return;
          }
          {
            std::lock_guard<std::mutex> g(st->mu);
            if (st->stopped) return;
            st->fired = true;
          }
          Duration elapsed = clock.Now() - start;
          std::string text = msg ? msg(elapsed)
                                 : Sprintf("Action \"%s\" stale after %s", action, elapsed);
          log::Write(TimerLogLevel(level), type + ": " + text);
          sendEvent(client, host, type, level, text, clock);
        });
  }
  return t;
}

Duration Timer::Done() {
  if (done != TimePoint{}) return done - start;
  done = clock->Now();
  Duration elapsed = done - start;
  bool staleFired = false;
  if (staleTimer) {
    std::lock_guard<std::mutex> g(staleTimer->mu);
    staleFired = staleTimer->fired;
    staleTimer->stopped = true;
  }
  std::string msg = msgDone(elapsed);
  if (staleTimer) staleTimer->cancelCh->Close();
  Duration checked = elapsed;
  if (ewmaRuntime) {
    ewmaRuntime->Add(static_cast<double>(elapsed.count()));
    checked = Duration(static_cast<int64_t>(ewmaRuntime->Value()));
    msg = msgDone(checked);
  }
  exceeded = staleFired || (maxExpected > Duration(0) && maxExpected < checked);
  if (exceeded) {
    log::Write(TimerLogLevel(levelDone), eventType + ": " + msg);
    sendEvent(client, host, eventType, levelDone, msg, *clock);
  } else if (logCompletion) {
    log::Write(log::DEBUG, eventType + ": " + msg);
  }
  return elapsed;
}

void SetupTimers(ServicePtr api, uint64_t host) {
  std::lock_guard<std::mutex> g(Module().mu);
  Module().api = std::move(api);
  Module().host = host;
}

Timer stdContext::Start(const std::string& action) const {
  ServicePtr api;
  uint64_t host;
  {
    std::lock_guard<std::mutex> g(Module().mu);
    api = Module().api;
    host = Module().host;
  }
  return NewEWMATimer(api, host, action, Opts, nullptr, *clock);
}

Timer ewmaContext::Start(const std::string& action) const {
  ServicePtr api;
  uint64_t host;
  {
    std::lock_guard<std::mutex> g(Module().mu);
    api = Module().api;
    host = Module().host;
  }
  return NewEWMATimer(api, host, action, ctx.Opts, avg, *ctx.clock);
}

}  // namespace kx::health

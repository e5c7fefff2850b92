#include "health/events.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "core/task.h"
#include "core/ticker.h"
#include "log/log.h"

namespace kx::health {

namespace {

struct TypeSets {
  std::mutex mu;
  std::set<std::string> rate_limited;
  std::set<std::string> durable;
};

TypeSets& Types() {
  static auto* t = new TypeSets;
  return *t;
}

struct event_report {
  std::optional<api::Event> event;
  std::optional<TimePoint> last_sent;  // none: never sent
};

// Posts the durable events it is handed; keeps the failed ones (the latest per type) and retries
// them every retry period. Closes stop when its queue has closed.
void DurableSender(ServicePtr client, EventQueue in, SignalPtr stop, Duration retry,
                   Clock& clock) {
  std::map<std::string, api::Event> kept;
  TimePoint next = clock.Now() + retry;
  for (;;) {
    std::optional<api::Event> e;
    int i = Select().Recv(*in, e).Until(clock, next).Wait();
    if (i == Select::kTimeout) {
      for (auto it = kept.begin(); it != kept.end();) {
        it = SendEventToAPI(client, it->second) ? kept.erase(it) : std::next(it);
      }
      next = clock.Now() + retry;
      continue;
    }
    if (!e) break;
    if (!SendEventToAPI(client, *e)) kept[e->Type] = std::move(*e);
  }
  stop->Close();
}

}  // namespace

bool SendEvent(const EventQueue& q, api::Event e) {
  if (!q) return false;
  if (q->TrySend(std::move(e)) != SendStatus::kSent) {
    log::Debugln("Unable to send event - events channel full.");
    return false;
  }
  return true;
}

void AddRateLimitedType(const std::string& type) {
  std::lock_guard<std::mutex> g(Types().mu);
  Types().rate_limited.insert(type);
}

void AddDurableType(const std::string& type) {
  std::lock_guard<std::mutex> g(Types().mu);
  Types().durable.insert(type);
}

bool IsRateLimitedType(const std::string& type) {
  std::lock_guard<std::mutex> g(Types().mu);
  return Types().rate_limited.count(type) > 0;
}

bool IsDurableType(const std::string& type) {
  std::lock_guard<std::mutex> g(Types().mu);
  return Types().durable.count(type) > 0;
}

bool SendEventToAPI(const ServicePtr& client, const api::Event& e) {
  Error err = client->CreateEvent(e, nullptr);
  if (err) {
    log::Warnln("error sending event to API:", err.Message());
    return false;
  }
  log::Printf("created event %s/%d (%s)", e.UUID, e.Start, e.Type);
  return true;
}

void ReportEvents(const ServicePtr& client, const EventQueue& events,
                  const ChanPtr<TimePoint>& ticks, Duration resend_period, const SignalPtr& done,
                  Clock& clock, const std::function<void(TimePoint)>& skip_ticks_until) {
  bool has_durable;
  {
    std::lock_guard<std::mutex> g(Types().mu);
    has_durable = !Types().durable.empty();
  }
  EventQueue durable;
  SignalPtr durable_stop;
  if (has_durable) {
    durable = MakeChan<api::Event>(1);
    durable_stop = MakeSignal();
    Go("durableEvents", [client, durable, durable_stop, &clock] {
      DurableSender(client, durable, durable_stop, kDurableRetry, clock);
    });
  }
  auto post = [&](const api::Event& e) {
    if (durable && IsDurableType(e.Type)) {
      durable->Send(e);
    } else {
      SendEventToAPI(client, e);
    }
  };

  std::map<std::string, event_report> reports;
  bool events_open = events != nullptr;
  TickSleep sleep(skip_ticks_until);
  for (;;) {
    std::optional<TimePoint> tick;
    std::optional<api::Event> ev;
    Select sel;
    sel.Recv(*ticks, tick);
    if (events_open) sel.Recv(*events, ev);
    int i = sel.Wait();
    if (i == 1) {
      if (!ev) {
        events_open = false;
        continue;
      }
      if (IsRateLimitedType(ev->Type)) {
        reports[ev->Type].event = std::move(*ev);
        sleep.Wake();
      } else if (IsDurableType(ev->Type)) {
        if (!durable) throw std::logic_error("Event registered after ReportEvents");
        durable->Send(std::move(*ev));
      } else {
        SendEventToAPI(client, *ev);
      }
      continue;
    }
    if (!tick) {
      // The ticker stopped: nothing pending is left behind.
      for (auto& [type, r] : reports) {
        if (r.event) post(*r.event);
        r.event.reset();
      }
      break;
    }
    for (auto& [type, r] : reports) {
      if (!r.event) continue;
      if (!r.last_sent || *tick - *r.last_sent > resend_period) {
        post(*r.event);
        r.last_sent = *tick;
      }
      r.event.reset();
    }
    // Every rate-limited event has had its tick: the next tick would find nothing to do.
    sleep.Sleep();
  }
  if (durable) {
    durable->Close();
    durable_stop->Recv();
  }
  if (done) done->Close();
}

}  // namespace kx::health

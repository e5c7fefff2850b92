// The collector seam: what every database collector is given and the one call the entry makes.
//
// A collector turns what it reads from the database into samples, events and variables on the
// agent's queues. The entry starts one task per collector row of its table (agent/tasks.cc): it
// subscribes the row's ticks, opens its health entry, builds a CollectorContext and calls Run on
// that task; Run returns when the tick queue closes (the shutdown) or when the collector ends for
// good (for example missing privileges), and the entry then unsubscribes and reports it exited.
//
// Adding a collector: one class implementing Collector, in its own file here, plus one row in the
// entry's table naming its task, health style and subscription.
//
// Thread-safety: Run owns its context; the queues, the session (each collector refreshes its own
// copy) and the registries behind the context are safe to share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "api/records.h"
#include "config/agent_config.h"
#include "core/chan.h"
#include "core/clock.h"
#include "db/session.h"
#include "metrics/sample.h"
#include "proc/checkin_registry.h"

namespace kx::query {
class DigestQueue;
}

namespace kx::collectors {

using Vars = std::map<std::string, std::string>;
using Ticks = ChanPtr<TimePoint>;

struct CollectorContext {
  const config::AgentConfig* config = nullptr;
  Clock* clock = &Clock::Real();
  uint64_t host_id = 0;

  // The verified database session and its connection record ("host", "port", ...).
  db::SessionPtr session;
  std::map<std::string, std::string> record;

  ChanPtr<metrics::Sample> in_samples;   // towards fault detection (server status only)
  ChanPtr<metrics::Sample> out_samples;  // towards the aggregator
  ChanPtr<api::Event> events;
  ChanPtr<Vars> variables;
  std::shared_ptr<query::DigestQueue> digests;  // may be null

  // The row's check-in task, for collectors that report through one; null otherwise.
  proc::StatePtr task;

  // Leaves out the ticks before a time (the row's subscription's SkipUntil); may be empty.
  std::function<void(TimePoint)> skip_ticks_until;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // Collects on every tick until ticks closes or the collector ends for good.
  virtual void Run(CollectorContext& ctx, const Ticks& ticks) = 0;
};

}  // namespace kx::collectors

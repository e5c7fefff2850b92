// Variables delivery: reports server variables to the service, a burst of changes at a time.
//
// Producers put maps from variable name to value into the variables queue. The sender keeps only
// values that changed since they were last queued, collects them into one batch and reports it a
// few seconds after the last change of a burst: each map with changes re-arms the send to 5 ticks
// later (at most 10 times per batch). A failed report keeps the batch and is retried after a
// random 300 to 899 seconds. The last queued values are process-wide, so a value that entered a
// batch is not queued again unless it changes.
//
// Thread-safety: the sender is one task and the only reader of its queue; the last queued values
// have their own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/chan.h"
#include "core/ticker.h"
#include "health/service.h"

namespace kx::health {

using Vars = std::map<std::string, std::string>;

// Draws uniformly from [0, n); the process-wide generator when empty.
using RandomIntn = std::function<int64_t(int64_t n)>;

// The variables sender. Returns when its tick queue closes (the ticker stopped) or, with an
// empty batch, when vars closes. Reports its health as the check-in task "SendVarsToAPI".
void SendVarsToAPI(const ChanPtr<Vars>& vars, const ServicePtr& api, uint64_t host,
                   const TickerPtr& ticker, bool changed_only, RandomIntn intn = nullptr);

// Seeds the process-wide generator (the configuration step, with the time in nanoseconds).
void SeedRandom(uint64_t seed);

}  // namespace kx::health

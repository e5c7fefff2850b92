// The check-in sender: the agent's picture of its own health, posted to the service.
//
// About once a minute SendLoop posts the whole check-in registry (proc/checkin_registry.h), with
// the process identity, to the service as a check-in; the second of the minute depends on the API
// token, the host and the minute, so that many agents spread their check-ins. The module also
// sends the "Agent Startup" and "Agent Shutdown" events.
//
// Thread-safety: one process-wide lock guards the agent status record and the module settings
// (the HTTP request of Send is made outside it).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "api/records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "health/service.h"

namespace kx::health {

// Fills the agent status record (pid, version, start time, the build's commit from the text after
// the last space of build_version) and the module settings. clock is the time source of this
// module and of the check-in registry from then on.
void Setup(const std::string& agent, const std::string& version, const std::string& build_version,
           ServicePtr api, Clock& clock = Clock::Real());

// Posts one check-in for host; true when the service answered 200.
bool Send(uint64_t host);

// The periodic check-in sender: checks in on the first tick, then once a minute at the second
// computed from the token, the host and the minute. Returns when ticks is closed.
void SendLoop(const std::string& api_token, uint64_t host, const ChanPtr<TimePoint>& ticks,
              const std::function<void(TimePoint)>& skip_until = nullptr);

// The second of the check-in after now: m = now rounded up to a whole minute, plus the
// pseudo-random second of m and the salt (the low 32 bits of the agent identifier).
Ts NextCheckin(Ts now, uint32_t salt);

bool SendStartupEvent(const ServicePtr& api, uint64_t host, const std::string& agent,
                      const std::string& version);
bool SendShutdownEvent(const ServicePtr& api, uint64_t host, const std::string& message);

}  // namespace kx::health

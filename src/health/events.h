// The event reporter: posts the agent's events to the service.
//
// Workers put Event records into the events queue without waiting (SendEvent); one reporter task
// (ReportEvents) posts them. Ordinary events are posted as soon as they are read. Events of a
// rate-limited type wait for the next tick and are posted at most once per resend period, always
// with the latest event of the type; one that is not due at its tick is dropped. Events of a
// durable type whose post fails are retried every 60 seconds until they succeed. When the tick
// queue closes, every pending rate-limited event is posted regardless of the period.
//
// Thread-safety: SendEvent is safe from any task. The type sets are filled before the reporter
// starts and only read afterwards; the reporter is the only reader of its events queue.
#pragma once

#include <functional>
#include <string>

#include "api/records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "health/service.h"

namespace kx::health {

using EventQueue = ChanPtr<api::Event>;

// Puts e into q without waiting; false when there is no queue or it is full (logged at debug).
bool SendEvent(const EventQueue& q, api::Event e);

void AddRateLimitedType(const std::string& type);
void AddDurableType(const std::string& type);
bool IsRateLimitedType(const std::string& type);
bool IsDurableType(const std::string& type);

constexpr Duration kDurableRetry = std::chrono::seconds(60);

// Runs until ticks is closed; closes done, when given, on return. client may not be null.
// skip_ticks_until, when given, leaves out the ticks of the reporter's subscription before a time
// (Subscriber::SkipUntil): the reporter sleeps through the ticks while no rate-limited event waits
// for one, and takes them again from the arrival of the next.
void ReportEvents(const ServicePtr& client, const EventQueue& events,
                  const ChanPtr<TimePoint>& ticks, Duration resend_period,
                  const SignalPtr& done = nullptr, Clock& clock = Clock::Real(),
                  const std::function<void(TimePoint)>& skip_ticks_until = {});

// Posts e; logs the outcome. True on success.
bool SendEventToAPI(const ServicePtr& client, const api::Event& e);

}  // namespace kx::health

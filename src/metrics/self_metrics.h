// The agent's own health as metrics: dropped ticks of its tickers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/clock.h"
#include "core/ticker.h"
#include "metrics/sample.h"

namespace kx::metrics {

// Every second, sends one sample with the sum of the dropped-tick totals of all tickers
// ("agents.<agent>.dropped_ticks", count) and, for a ticker whose total changed, each subscriber's
// non-zero count ("agents.<agent>.<subscriber>.dropped_ticks", gauge). Returns once every listed
// ticker has stopped; the second in which that is seen sends nothing.
void GetMissedMultiticks(const ChanPtr<Sample>& out, uint64_t host, const std::string& agent_name,
                         const std::vector<TickerPtr>& tickers, Clock& clock = Clock::Real());

}  // namespace kx::metrics

// Ts: a timestamp in whole seconds since 1970-01-01 UTC, 32 bits unsigned.
#pragma once

#include <cstdint>

#include "core/clock.h"

namespace kx {

using Ts = uint32_t;

// Truncates a point in time to whole seconds and to 32 bits.
inline Ts ToTs(TimePoint t) {
  return static_cast<Ts>(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()));
}
inline TimePoint FromTs(Ts ts) { return TimePoint(std::chrono::seconds(ts)); }
inline Ts NowTs(const Clock& clock = Clock::Real()) { return ToTs(clock.Now()); }

}  // namespace kx

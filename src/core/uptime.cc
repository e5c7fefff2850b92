#include "core/uptime.h"

namespace kx {

int64_t UptimeCounter::NowNanos() const {
  if (&clock_ == &Clock::Real()) {
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  return UnixNanos(clock_.Now());
}

void UptimeCounter::Start() {
  int64_t not_started = kNotStarted;
  start_ns_.compare_exchange_strong(not_started, NowNanos());
}

uint32_t UptimeCounter::Seconds() const {
  int64_t start = start_ns_.load();
  if (start == kNotStarted) return 1;
  int64_t whole = (NowNanos() - start) / 1'000'000'000;
  // The first second only starts the count.
  return whole < 2 ? 1u : static_cast<uint32_t>(whole);
}

namespace {
UptimeCounter& ProcessCounter() {
  // Never destroyed: read by tasks until the process ends.
  static UptimeCounter* counter = new UptimeCounter();
  return *counter;
}
}  // namespace

void StartUptime() { ProcessCounter().Start(); }

uint32_t Uptime() { return ProcessCounter().Seconds(); }

}  // namespace kx

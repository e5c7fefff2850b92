// The uptime counter: about the number of whole seconds the process has been running.
//
// The counter starts at 1; one second after Start it begins to count, and from then on it adds
// 1 every whole second. It is read off the clock rather than kept by a task of its own, so an
// idle agent has one wake-up less every second. On the real clock it follows the monotonic
// clock, so a step of the wall clock neither stretches nor cuts it. Network connections, the
// connection loop and fault detection read it through Uptime(); the process-wide counter runs
// once StartUptime has been called (the entry does so first thing).
//
// Thread-safety: Start and Seconds may be called from any task.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/clock.h"

namespace kx {

class UptimeCounter {
 public:
  explicit UptimeCounter(Clock& clock = Clock::Real()) : clock_(clock) {}

  // Starts the count; later calls do nothing.
  void Start();
  uint32_t Seconds() const;

 private:
  int64_t NowNanos() const;

  static constexpr int64_t kNotStarted = INT64_MIN;

  Clock& clock_;
  std::atomic<int64_t> start_ns_{kNotStarted};
};

// The process-wide counter.
void StartUptime();
uint32_t Uptime();

}  // namespace kx

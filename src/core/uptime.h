// The uptime counter: about the number of whole seconds the process has been running.
//
// The counter starts at 1. Its task waits for the first 1-second tick of its own timer and then
// adds 1 at every further tick. Network connections, the connection loop and fault detection read
// it through Uptime(); the process-wide counter runs once StartUptime has been called (the entry
// does so first thing).
//
// Thread-safety: the counter is written by its own task with atomic additions and read without a
// lock from any task.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/chan.h"
#include "core/clock.h"

namespace kx {

class UptimeCounter {
 public:
  explicit UptimeCounter(Clock& clock = Clock::Real()) : clock_(clock) {}
  ~UptimeCounter();  // stops the task

  // Starts the counting task; later calls do nothing.
  void Start();
  uint32_t Seconds() const { return seconds_.load(std::memory_order_relaxed); }

 private:
  Clock& clock_;
  std::atomic<uint32_t> seconds_{1};
  std::atomic<bool> started_{false};
  SignalPtr stop_ = MakeSignal();
  SignalPtr done_ = MakeSignal();
};

// The process-wide counter.
void StartUptime();
uint32_t Uptime();

}  // namespace kx

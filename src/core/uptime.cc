#include "core/uptime.h"

#include "core/task.h"

namespace kx {

UptimeCounter::~UptimeCounter() {
  stop_->Close();
  if (started_.load()) done_->Recv();
}

void UptimeCounter::Start() {
  if (started_.exchange(true)) return;
  Go("uptime", [this] {
    TimePoint next = clock_.Now() + std::chrono::seconds(1);
    bool first = true;
    for (;;) {
      std::optional<bool> v;
      if (Select().Recv(*stop_, v).Until(clock_, next).Wait() != Select::kTimeout) break;
      if (!first) seconds_.fetch_add(1, std::memory_order_relaxed);
      first = false;
      next += std::chrono::seconds(1);
    }
    done_->Close();
  });
}

namespace {
UptimeCounter& ProcessCounter() {
  // Never destroyed: the counting task lives as long as the process.
  static UptimeCounter* counter = new UptimeCounter();
  return *counter;
}
}  // namespace

void StartUptime() { ProcessCounter().Start(); }

uint32_t Uptime() { return ProcessCounter().Seconds(); }

}  // namespace kx

#include "core/liveness.h"

namespace kx {

void Liveness::SetCheckPoint() {
  std::lock_guard<std::mutex> g(mu_);
  checkpoint_ = clock_.Now();
}

bool Liveness::IsAlive() const {
  std::lock_guard<std::mutex> g(mu_);
  return clock_.Now() - checkpoint_ < kLivenessLimit;
}

namespace {
Liveness& ProcessLiveness() {
  static Liveness l;
  return l;
}
}  // namespace

void SetCheckPoint() { ProcessLiveness().SetCheckPoint(); }
bool IsAlive() { return ProcessLiveness().IsAlive(); }

}  // namespace kx

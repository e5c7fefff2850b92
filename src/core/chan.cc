#include "core/chan.h"

namespace kx {

namespace {
// Rotating start index per thread: cheap, and enough to keep one busy queue from starving others.
thread_local uint32_t select_rotor = 0;
}  // namespace

int Select::TryAll() {
  if (n_ == 0) return kNone;
  size_t start = select_rotor++ % n_;
  for (size_t k = 0; k < n_; ++k) {
    size_t i = (start + k) % n_;
    if (cases_[i].try_fn(cases_[i].ch, cases_[i].out)) return static_cast<int>(i);
  }
  return kNone;
}

int Select::Wait() {
  int ready = TryAll();
  if (ready != kNone) return ready;
  if (clock_ != nullptr && clock_->Now() >= deadline_) return kTimeout;

  Waiter w;
  for (size_t i = 0; i < n_; ++i) cases_[i].ch->AddWaiter(&w);
  for (;;) {
    ready = TryAll();
    if (ready != kNone) break;
    bool fired;
    if (clock_ != nullptr) {
      fired = clock_->WaitUntil(w, deadline_);
    } else {
      std::unique_lock<std::mutex> lk(w.mu);
      w.cv.wait(lk, [&] { return w.fired; });
      fired = true;
    }
    if (!fired) {
      ready = TryAll();  // a value that arrived together with the deadline still wins
      if (ready == kNone) ready = kTimeout;
      break;
    }
    std::lock_guard<std::mutex> g(w.mu);
    w.fired = false;
  }
  for (size_t i = 0; i < n_; ++i) cases_[i].ch->RemoveWaiter(&w);
  return ready;
}

}  // namespace kx

// A real ticker subscription fed by hand, for a loop that may ask to sleep through its ticks.
//
// The ticker runs on a clock the test never advances, so ticks come only from Deliver. Skip()
// is the loop's skip callback: it records every time the loop passes and forwards it to the
// subscription's SkipUntil.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/clock.h"
#include "core/ticker.h"

namespace kx::testutil {

class HandFedSubscription {
 public:
  HandFedSubscription(Clock& clock, const std::string& name)
      : ticker_(Ticker::New(std::chrono::seconds(1), std::chrono::seconds(-1), clock)),
        sub_(ticker_->Subscribe(name)),
        ticks_(sub_->C()) {}
  ~HandFedSubscription() { Stop(); }

  const ChanPtr<TimePoint>& Ticks() const { return ticks_; }
  std::function<void(TimePoint)> Skip() {
    return [this](TimePoint t) {
      {
        std::lock_guard<std::mutex> g(mu_);
        asked_.push_back(t);
      }
      sub_->SkipUntil(t);
    };
  }
  // The last time the loop asked to skip to (TimePoint{} before the first request).
  TimePoint LastAsked() const {
    std::lock_guard<std::mutex> g(mu_);
    return asked_.empty() ? TimePoint{} : asked_.back();
  }
  bool Asleep() const { return LastAsked() == TimePoint::max(); }

  // Delivers one tick at t as the ticker's timer would.
  void Deliver(TimePoint t) { ticker_->DeliverNow(t); }
  // Ends the subscription's queue (the loop's signal to return); safe to call more than once.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    sub_->Unsubscribe();
    ticker_->Stop();
    ticker_->RunDone()->Recv();
  }

 private:
  TickerPtr ticker_;
  SubscriberPtr sub_;
  ChanPtr<TimePoint> ticks_;
  mutable std::mutex mu_;
  std::vector<TimePoint> asked_;
  bool stopped_ = false;
};

}  // namespace kx::testutil

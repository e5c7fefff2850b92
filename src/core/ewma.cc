#include "core/ewma.h"

namespace kx {

namespace {
// The decay of an age of 30 and its complement, each rounded once from the exact fraction.
constexpr double kSimpleDecay = 2.0 / 31.0;
constexpr double kSimpleKeep = 29.0 / 31.0;
}  // namespace

void SimpleEWMA::Add(double value) {
  if (value_ == 0) {
    value_ = value;
  } else {
    value_ = kSimpleDecay * value + kSimpleKeep * value_;
  }
}

void VariableEWMA::Add(double value) {
  if (count_ < kWarmupSamples) {
    ++count_;
    value_ += value;
  } else if (count_ == kWarmupSamples) {
    ++count_;
    value_ = value_ / kWarmupSamples;
    value_ = value_ * (1 - decay_) + value * decay_;
  } else {
    value_ = (1 - decay_) * value_ + value * decay_;
  }
}

double VariableEWMA::Value() const { return count_ > kWarmupSamples ? value_ : 0; }

std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age) {
  if (!age || *age == 30) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(2 / (*age + 1));
}

}  // namespace kx

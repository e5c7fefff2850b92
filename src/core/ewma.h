// Exponentially weighted moving averages.
//
// SimpleEWMA has the fixed age of 30 samples and takes its first non-zero sample as its value.
// VariableEWMA takes any decay, warms up on its first ten samples (their mean seeds it) and reads
// 0 until then. NewMovingAverage picks one from an age, the way every user in the agent does.
//
// Plain values, not synchronised: each average belongs to one task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace kx {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double value) = 0;
  virtual double Value() const = 0;
};

class SimpleEWMA final : public MovingAverage {
 public:
  void Add(double value) override;
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

class VariableEWMA final : public MovingAverage {
 public:
  explicit VariableEWMA(double decay) : decay_(decay) {}
  void Add(double value) override;
  double Value() const override;

 private:
  static constexpr uint8_t kWarmupSamples = 10;
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

// Without an age, or with an age of exactly 30, a SimpleEWMA; otherwise a VariableEWMA with the
// decay 2 / (age + 1).
std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age = std::nullopt);

}  // namespace kx

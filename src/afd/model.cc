#include "afd/model.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/format.h"

namespace kx::afd {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// floor and ceil without a library call on processors without a rounding instruction; exact, as
// every double of magnitude 2^52 or more is already a whole number.
constexpr double kWhole = 4503599627370496.0;  // 2^52

inline double Floor(double x) {
  if (!(std::fabs(x) < kWhole)) return x;  // whole already, infinite or NaN
  double t = static_cast<double>(static_cast<int64_t>(x));
  if (t > x) t -= 1;
  return t == 0 ? std::copysign(0.0, x) : t;
}

inline double Ceil(double x) {
  if (!(std::fabs(x) < kWhole)) return x;
  double t = static_cast<double>(static_cast<int64_t>(x));
  if (t < x) t += 1;
  return t == 0 ? std::copysign(0.0, x) : t;
}
}  // namespace

Model::Model(double alpha, double beta, double error_decay, double multiplier)
    : alpha_(alpha),
      beta_(beta),
      errorDecay_(error_decay),
      levelValue_(kNaN),
      trendValue_(kNaN),
      errorValueBelow_(kNaN),
      errorValueAbove_(kNaN),
      multiplier_(multiplier) {}

Interval Model::PredictionInterval() const {
  double f = levelValue_ + trendValue_;
  // The error widths are rounded up to whole units before scaling, and the bounds are widened
  // outwards to whole numbers, so that counts that barely move do not raise faults.
  double lower = Floor(f - Ceil(std::sqrt(errorValueBelow_)) * multiplier_);
  double upper = Ceil(f + Ceil(std::sqrt(errorValueAbove_)) * multiplier_);
  return Interval{lower, upper};
}

void Model::Update(double x) {
  if (std::isnan(levelValue_)) {
    levelValue_ = x;
    return;
  }
  // Coverage is judged against the interval as it stood before this observation.
  double c = PredictionInterval().Contains(x) ? 1 : 0;
  coverageProportion_ = alpha_ * c + (1 - alpha_) * coverageProportion_;

  if (std::isnan(trendValue_)) {
    double d = levelValue_ - x;
    double e = d * d;
    errorValueBelow_ = e;
    errorValueAbove_ = e;
    double level = (1 - alpha_) * levelValue_ + alpha_ * x;
    trendValue_ = beta_ != 0 ? (x - level) * beta_ : 0;
    levelValue_ = level;
    return;
  }

  double f = levelValue_ + trendValue_;
  double d = f - x;
  double sq = d * d;
  if (x > f) {
    errorValueAbove_ = (1 - errorDecay_) * errorValueAbove_ + errorDecay_ * sq;
  } else {
    errorValueBelow_ = (1 - errorDecay_) * errorValueBelow_ + errorDecay_ * sq;
  }
  double level = (1 - alpha_) * f + alpha_ * x;
  trendValue_ = (1 - beta_) * trendValue_ + beta_ * (level - levelValue_);
  levelValue_ = level;
}

std::string Model::String() const {
  return Sprintf("(a=%0.4f, b=%0.4f, m=%0.4f){l=%0.4f t=%0.4f e=(%0.4f, %0.4f) c=%0.4f}", alpha_,
                 beta_, multiplier_, levelValue_, trendValue_, errorValueBelow_, errorValueAbove_,
                 coverageProportion_);
}

}  // namespace kx::afd

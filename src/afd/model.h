// Model: an exponentially smoothed forecaster (level, optional trend) that also learns how far
// observations stray above and below its forecast, and so predicts an interval for the next one.
//
// The arithmetic is fixed to the last bit: detectors on different hosts, and the tests, must
// agree on when a value leaves its interval. Every expression below is evaluated in double
// precision exactly in the order written, without fused multiply-adds.
//
// Lifecycle: a new model knows nothing (NaN level, trend and errors). The first observation sets
// the level; the second sets both errors and the trend; from the third on everything is smoothed.
// Not synchronised: a model belongs to its optimizer's owner.
#pragma once

#include <string>

#include "afd/interval.h"

namespace kx::afd {

class Model {
 public:
  Model(double alpha, double beta, double error_decay, double multiplier);

  void Update(double x);

  double Coverage() const { return coverageProportion_; }
  double Mean() const { return levelValue_; }
  // [floor(f - ceil(sqrt(below)) * m), ceil(f + ceil(sqrt(above)) * m)] with f = level + trend.
  Interval PredictionInterval() const;
  double SquareError() const { return errorValueBelow_ + errorValueAbove_; }
  // "(a=..., b=..., m=...){l=... t=... e=(..., ...) c=...}" with four decimals each.
  std::string String() const;

  double alpha() const { return alpha_; }
  double beta() const { return beta_; }
  double multiplier() const { return multiplier_; }
  double trend() const { return trendValue_; }
  double errorBelow() const { return errorValueBelow_; }
  double errorAbove() const { return errorValueAbove_; }

 private:
  double alpha_;
  double beta_;
  double errorDecay_;
  double levelValue_;
  double trendValue_;
  double errorValueBelow_;
  double errorValueAbove_;
  double coverageProportion_ = 0;
  double multiplier_;
};

}  // namespace kx::afd

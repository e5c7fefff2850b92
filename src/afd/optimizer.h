// Optimizer: feeds every observation to a family of models and picks the one that currently
// forecasts best: among the models whose interval coverage is above the threshold, the one with
// the smallest square error (the earlier model on a tie). It refuses to choose while warming up
// (30 observations or fewer) and when no model covers well enough.
//
// Not synchronised: owned by one detector.
#pragma once

#include <cstdint>
#include <vector>

#include "afd/model.h"
#include "core/error.h"

namespace kx::afd {

inline constexpr const char* kErrWarmingUp = "optimizer: warming up";
inline constexpr const char* kErrAllUnsuitable = "optimizer: all models unsuitable";

class Optimizer {
 public:
  Optimizer(double coverage_threshold, std::vector<Model> models);

  void Update(double x);
  // The chosen model (valid until the next Update), or one of the two errors above.
  Result<const Model*> Select() const;

  const std::vector<Model>& models() const { return models_; }
  uint64_t observed() const { return observed_; }

 private:
  double coverageThreshold_;
  std::vector<Model> models_;
  uint64_t observed_ = 0;
};

}  // namespace kx::afd

#include "afd/optimizer.h"

#include <utility>

namespace kx::afd {

namespace {
constexpr uint64_t kWarmupObservations = 30;
}  // namespace

Optimizer::Optimizer(double coverage_threshold, std::vector<Model> models)
    : coverageThreshold_(coverage_threshold), models_(std::move(models)) {}

void Optimizer::Update(double x) {
  for (Model& m : models_) m.Update(x);
  ++observed_;
}

Result<const Model*> Optimizer::Select() const {
  if (observed_ <= kWarmupObservations) return Error(kErrWarmingUp);
  const Model* best = nullptr;
  double best_error = 0;
  for (const Model& m : models_) {
    if (!(m.Coverage() > coverageThreshold_)) continue;  // a NaN coverage never qualifies
    double e = m.SquareError();
    if (best == nullptr || e < best_error) {
      best = &m;
      best_error = e;
    }
  }
  if (best == nullptr) return Error(kErrAllUnsuitable);
  return best;
}

}  // namespace kx::afd

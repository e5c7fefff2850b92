// Interval: the prediction interval of a forecasting model, closed at both ends.
//
// A NaN bound contains nothing and is neither above nor below anything, which is how a model
// without enough observations stays silent.
#pragma once

#include <string>

namespace kx::afd {

struct Interval {
  double lower = 0;
  double upper = 0;

  bool Contains(double x) const { return lower <= x && x <= upper; }
  bool Below(double x) const { return x < lower; }
  bool Above(double x) const { return x > upper; }
  // "(%f, %f)" of the two bounds.
  std::string String() const;
};

}  // namespace kx::afd

#include "afd/interval.h"

#include "core/format.h"

namespace kx::afd {

std::string Interval::String() const { return Sprintf("(%f, %f)", lower, upper); }

}  // namespace kx::afd

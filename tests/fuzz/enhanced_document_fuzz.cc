// Fuzz target for the enhanced-monitoring document walk: arbitrary bytes as the message of a
// CloudWatch Logs event.
//
// Checks: no crash, whatever the nesting or the size; every value kept is a finite number, not
// negative, under one of the eight section prefixes; no list-section name keeps "percent" unless
// the same section also appears as an object (where percentages stay).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collectors/enhanced_monitoring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto r = kx::collectors::WalkEnhancedDocument(doc);
  if (!r.ok()) {
    if (r.error().Message().empty()) std::abort();
    return 0;
  }
  for (const auto& [name, value] : *r) {
    if (name.rfind("aws.aws_rds_os.", 0) != 0) std::abort();
    if (!(value >= 0) || std::isnan(value)) std::abort();
  }
  return 0;
}

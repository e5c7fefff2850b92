// Fuzzes the parsers of option values: arbitrary text as a duration, an integer of each width, a
// floating-point number and a boolean.
//
// Checks: no crash, no undefined arithmetic (UndefinedBehaviorSanitizer, e.g. an overflowing
// duration), and an accepted integer that fits its width.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx::config;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ParseDuration(text);
  (void)ParseBool(text);
  (void)ParseFloat(text);
  for (int bits : {8, 16, 32, 64}) {
    auto i = ParseInt(text, bits);
    if (i.ok() && bits < 64 &&
        (*i >= (int64_t{1} << (bits - 1)) || *i < -(int64_t{1} << (bits - 1)))) {
      std::abort();
    }
    auto u = ParseUint(text, bits);
    if (u.ok() && bits < 64 && *u >= (uint64_t{1} << bits)) std::abort();
  }
  return 0;
}

// Go-style formatting of outside text: any format string with any text argument must render
// without a fault, and quoting must always give a closed, escaped literal.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\0');
  std::string format = in.substr(0, cut);
  std::string arg = cut == std::string::npos ? "" : in.substr(cut + 1);
  std::string out = kx::Sprintf(format, arg, 42, 1.5, kx::Duration(1500000000));
  std::string q = kx::Quote(arg);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') __builtin_trap();
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(q[i]);
    if (c < 0x20 || c == 0x7f) __builtin_trap();  // control bytes are always escaped
  }
  (void)out;
  return 0;
}

// Fuzz target for the digester's comment collection: the first two bytes choose the scan length
// (1 .. 65536) and whether the whole text is scanned; the rest is the query text. Checks: no
// crash, no read outside the text, and a result that is empty or "/* " ... "*/" built only from
// what the working window holds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "samples/digester.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t max_length = 1 + ((static_cast<size_t>(data[0]) << 8 | data[1]) & 0x7fff) * 2;
  uint32_t options = kx::samples::kDigestComments;
  if (data[0] & 0x80) options |= kx::samples::kDigestNoLimit;
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string c = kx::samples::Digest(text, options, max_length).comments;
  if (c.empty()) return 0;
  if (c.size() < 6 || c.compare(0, 3, "/* ") != 0 || c.compare(c.size() - 2, 2, "*/") != 0) {
    std::abort();
  }
  if (text.find("/*") == std::string_view::npos) std::abort();
  // Every body byte comes from the window; at most one blank is added per comment (each at
  // least "/*" long in the text).
  size_t window = (options & kx::samples::kDigestNoLimit)
                      ? text.size()
                      : std::min(text.size(), max_length + kx::samples::kDigestWindowSlack);
  if (c.size() > 3 + window + window / 2 + 2) std::abort();
  return 0;
}

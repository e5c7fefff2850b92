// Fuzz target: the aggregator protocol decoders that aggr-dump runs on every datagram and stream.
// Build: the target plus src/metrics/batch_decode.cc (standard library only), with
// -fsanitize=fuzzer,address,undefined.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/batch_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx::metrics;
  // As one datagram.
  DecodedBatch b;
  if (DecodeBatch(data, size, &b).empty()) {
    // A valid batch holds at least one entry, each inside the batch.
    size_t bytes = 16;
    for (const auto& e : b.entries) bytes += 10 + e.name.size();
    if (b.entries.empty() || bytes != size) __builtin_trap();
  }
  // As a stream of batches back to back.
  size_t off = 0;
  while (off < size) {
    long len = FrontBatchLength(data + off, size - off);
    if (len <= 0) break;
    if (static_cast<size_t>(len) > size - off || len < 16) __builtin_trap();
    DecodeBatch(data + off, static_cast<size_t>(len), &b);
    off += static_cast<size_t>(len);
  }
  // As text lines.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? lf : lf - start);
    TextObservation o;
    DecodeTextLine(line, &o);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return 0;
}

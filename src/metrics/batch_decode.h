// Reading the aggregator protocol back: binary batches and text lines, as the aggregator (and the
// aggr-dump stand-in) receives them.
//
// The decoders check everything a receiver can check: the batch length field equals the bytes
// given, the entry count equals the entries found, every entry lies inside the batch, and every
// kind code is "c", "d", "g" or "t". They depend on the standard library only, so that the fuzz
// target can build them alone. Pure functions, safe from any task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx::metrics {

struct DecodedEntry {
  double value = 0;
  uint8_t kind = 0;
  std::string name;
};

struct DecodedBatch {
  uint64_t host = 0;
  uint32_t timestamp = 0;
  std::vector<DecodedEntry> entries;
};

// Decodes the one batch that fills data[0, n). Returns the empty text on success, else what is
// wrong with it (out is then unspecified).
std::string DecodeBatch(const uint8_t* data, size_t n, DecodedBatch* out);

// For batches written back to back on a stream: the length of the batch at the front of data
// once all of it is there, 0 while more bytes are needed, -1 when the length field is impossible
// (below the 16-byte header).
long FrontBatchLength(const uint8_t* data, size_t n);

struct TextObservation {
  uint64_t host = 0;
  std::string name;
  double value = 0;  // timers converted back to nanoseconds
  uint8_t kind = 0;
};

// Decodes one text line (no line feed). Returns the empty text on success, else the fault.
std::string DecodeTextLine(std::string_view line, TextObservation* out);

}  // namespace kx::metrics

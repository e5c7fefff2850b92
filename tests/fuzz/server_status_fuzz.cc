// Fuzzes the decoding of a serverStatus reply and the metrics made from it: arbitrary bytes as
// the reply document.
//
// Checks: no crash, no read outside the document (AddressSanitizer), no undefined arithmetic on
// the decoded counters (UndefinedBehaviorSanitizer).
#include <bson/bson.h>

#include <cstdint>

#include "collectors/server_status.h"
#include "metrics/sample.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bson_t doc;
  if (!bson_init_static(&doc, data, size)) return 0;
  const kx::collectors::ServerStatus s = kx::collectors::DecodeServerStatus(&doc);
  kx::metrics::Sample sample;
  kx::collectors::AddStatusMetrics(s, sample);
  return 0;
}

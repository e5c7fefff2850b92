// Fuzzes the decoding of the server-variable replies (buildInfo, replSetGetStatus,
// replSetGetConfig) and the variables written from them: arbitrary bytes as each reply document.
// Host names are never resolved here (the lookup answers "no").
//
// Checks: no crash, no read outside the document (AddressSanitizer), every encoded record either
// encodes or reports why.
#include <bson/bson.h>

#include <cstdint>
#include <string>

#include "collectors/server_variables.h"
#include "core/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx::collectors;
  bson_t doc;
  if (!bson_init_static(&doc, data, size)) return 0;
  const CnameLookup no_lookup = [](const std::string&) -> kx::Result<std::string> {
    return kx::Error("no lookup while fuzzing");
  };
  Vars vars;
  DecodeBuildInfo(&doc).LoadToMap(vars);
  const ReplSetStatus status = DecodeReplSetStatus(&doc);
  (void)status.JSON();
  status.LoadToMap(vars);
  int64_t ok = 0;
  const ReplSetConfig config = DecodeReplSetConfig(&doc, &ok);
  (void)config.JSON();
  config.LoadToMap(vars, no_lookup);
  return 0;
}

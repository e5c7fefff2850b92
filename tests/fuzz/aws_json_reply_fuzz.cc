// Fuzzes the JSON reply parsers (CloudWatch Logs, SSM, the error reply) and the credentials
// documents of the container endpoint and instance metadata.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "aws/context.h"
#include "aws/logs.h"
#include "aws/providers.h"
#include "aws/ssm.h"
#include "aws/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  using namespace kx::aws;
  (void)ParseGetLogEventsReply(body);
  (void)ParseGetParametersByPathReply(body);
  (void)ParseJsonError(body, 400, "");
  (void)ParseJsonError(body, 400, std::string(body.substr(0, 64)));
  (void)ParseCredentialsDocument(body, "fuzz");
  // The Expiration field of those documents.
  (void)ParseIso8601(body);
  (void)ParseHttpDate(body);
  return 0;
}

// Fuzzes the parsers of the text options that name hosts and ids: the "binding" option, the
// host:port keys of the credentials file, host and port splitting, the sample-text whitelist and
// the profile option.
//
// Checks: no crash, and every host:port split out of a binding has its port.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/agent_config.h"
#include "db/creds_file.h"
#include "db/variations.h"
#include "net/binding.h"
#include "net/dial.h"
#include "tags/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)kx::db::ParseBindings(text);
  for (const kx::db::HostPort& hp : kx::db::SplitBindingHostPorts(text)) {
    if (hp.port.empty()) std::abort();
  }
  (void)kx::db::GetHostPortFromBinding(text);
  (void)kx::net::SplitHostAndPort(text);
  (void)kx::net::SplitHostPort(text);
  std::vector<uint64_t> ids;
  (void)kx::config::ParseSampleTextWhitelist(text, &ids);
  (void)kx::tags::ParseProfileOption(text);
  return 0;
}

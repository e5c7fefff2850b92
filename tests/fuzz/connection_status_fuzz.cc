// Fuzzes the decoding of a connectionStatus reply (the logged-in users and their roles) and the
// privilege check made from it: arbitrary bytes as the reply document.
//
// Checks: no crash, no read outside the document (AddressSanitizer), and the roles that "root"
// on "admin" implies only ever added to what the reply held.
#include <bson/bson.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/driver.h"
#include "log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    kx::log::SetLevel(kx::log::FATAL);  // the privilege lines would dominate the time
    return true;
  }();
  (void)init;
  bson_t doc;
  if (!bson_init_static(&doc, data, size)) return 0;
  kx::db::ConnStatusData s = kx::db::DecodeConnStatus(&doc);
  const std::vector<kx::db::AuthRole> held = s.AuthUserRoles;
  const std::vector<kx::db::AuthRole> with_root = kx::db::WithRootRoles(s.AuthUserRoles);
  if (with_root.size() < held.size()) std::abort();
  const std::vector<std::string> required = {"clusterMonitor", "readAnyDatabase"};
  if (kx::db::SubsetOf(required, held) && !kx::db::SubsetOf(required, with_root)) std::abort();
  kx::db::LogPrivileges(kx::Result<kx::db::ConnStatusData>(std::move(s)));
  return 0;
}

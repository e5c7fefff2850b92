// Fuzzes URL parsing and the proxy settings built from it: arbitrary text as a proxy URL (then a
// dialer from it, which connects nowhere) and as a NO_PROXY list, asked about a host.
//
// Checks: no crash, and a redacted URL never depends on the password it parsed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/dial.h"
#include "net/per_host.h"
#include "net/proxy.h"
#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx::net;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = ParseURL(text);
  if (u.ok()) {
    (void)u->Hostname();
    (void)u->Port();
    // The redacted text depends on everything but the password.
    URL other = *u;
    other.Password = u->Password + "-other";
    if (u->Redacted() != other.Redacted()) std::abort();
    (void)FromURL(&u.value(), Direct());
  }
  PerHost per_host(Direct(), Direct());
  per_host.AddFromString(text);
  (void)per_host.DialerForRequest("db.example.com");
  (void)per_host.DialerForRequest("10.1.2.3");
  (void)per_host.DialerForRequest("::1");
  return 0;
}

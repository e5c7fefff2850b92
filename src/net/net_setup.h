// NetSetup: installs the process-wide HTTP transport, dialer and default HTTP client.
//
// Called once at start-up, before any HTTP request, with the values of the options
// "proxy-uri", "override-os-certs" and "skip-certs". The proxy-uri value is one of:
//   ""           no proxy;
//   "auto"       a SOCKS5 proxy from SOCKS_SERVER / ALL_PROXY / all_proxy (with NO_PROXY), or,
//                without one, the usual HTTP(S)_PROXY / NO_PROXY variables;
//   http(s)://…  every request through that proxy, except to "169.254." hosts;
//   socks(5)://… every connection through our SOCKS5 dialer.
// Any other scheme fails with "unknown scheme <scheme>". An error leaves the previous transport
// in place; the agent then stops ("bad proxy:", exit status 4).
#pragma once

#include <string>

#include "core/error.h"
#include "net/transport.h"

namespace kx::net {

struct NetOptions {
  std::string proxy_uri;         // "proxy-uri"
  bool override_os_certs = false;  // "override-os-certs"
  bool skip_certs = false;         // "skip-certs"
};

Error NetSetup(const NetOptions& opts);

// The transport NetSetup would install, without installing it (tests and tools).
Result<Transport> BuildTransport(const NetOptions& opts);

}  // namespace kx::net

// Proxy choice for outgoing connections: a dialer from a proxy URL or from the environment.
//
// FromURL understands "socks5://" and "socks://" (user information becomes the SOCKS5
// username/password; a missing port means 1080) and any scheme registered with RegisterDialerType.
// FromEnvironment reads SOCKS_SERVER, ALL_PROXY and all_proxy (first usable one wins; a value
// without "://" is read as "socks://value") and wraps the dialer in a PerHost bypass built from
// NO_PROXY (or no_proxy). Without a usable variable it returns the direct dialer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/dial.h"
#include "net/url.h"

namespace kx::net {

using DialerConstructor =
    std::function<Result<std::shared_ptr<Dialer>>(const URL&, std::shared_ptr<Dialer> forward)>;

// Registers a constructor for a URL scheme. The agent registers none; tests may.
void RegisterDialerType(const std::string& scheme, DialerConstructor ctor);

// u may be rewritten (the default port is written back into u->Host).
Result<std::shared_ptr<Dialer>> FromURL(URL* u, std::shared_ptr<Dialer> forward);

std::shared_ptr<Dialer> FromEnvironment();

}  // namespace kx::net

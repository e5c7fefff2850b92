#include "net/proxy.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "net/per_host.h"
#include "net/socks5.h"

namespace kx::net {

namespace {

std::mutex& RegistryMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, DialerConstructor>& Registry() {
  static std::map<std::string, DialerConstructor> m;
  return m;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

void RegisterDialerType(const std::string& scheme, DialerConstructor ctor) {
  std::lock_guard<std::mutex> g(RegistryMu());
  Registry()[scheme] = std::move(ctor);
}

Result<std::shared_ptr<Dialer>> FromURL(URL* u, std::shared_ptr<Dialer> forward) {
  if (u->Scheme.empty() || u->Host.empty()) return Error("proxy: invalid URL");
  std::string user, password;
  if (u->HasUser) {
    user = u->Username;
    if (u->HasPassword) password = u->Password;
  }
  if (u->Port().empty()) {
    u->Host += ":1080";
    auto hp = SplitHostPort(u->Host);
    if (!hp.ok()) return Error("proxy: invalid Host " + u->Host);
  } else {
    const std::string port = u->Port();
    bool ok = port.size() <= 5;
    long v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') ok = false;
    }
    if (ok) v = std::stol(port);
    if (!ok || v < 1 || v > 65535) return Error("proxy: invalid port in " + u->Host);
  }
  if (u->Scheme == "socks5" || u->Scheme == "socks") {
    std::shared_ptr<Dialer> d =
        std::make_shared<Socks5Dialer>("tcp", u->Host, user, password, std::move(forward));
    return d;
  }
  DialerConstructor ctor;
  {
    std::lock_guard<std::mutex> g(RegistryMu());
    auto it = Registry().find(u->Scheme);
    if (it != Registry().end()) ctor = it->second;
  }
  if (ctor) return ctor(*u, std::move(forward));
  return Error("proxy: unknown scheme: " + u->Scheme);
}

std::shared_ptr<Dialer> FromEnvironment() {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = Getenv(name);
    if (value.empty()) continue;
    if (value.find("://") == std::string::npos) value = "socks://" + value;
    auto u = ParseURL(value);
    if (!u.ok()) continue;
    auto d = FromURL(&u.value(), Direct());
    if (!d.ok()) continue;
    std::string no_proxy = Getenv("NO_PROXY");
    if (no_proxy.empty()) no_proxy = Getenv("no_proxy");
    if (no_proxy.empty()) return *d;
    auto ph = std::make_shared<PerHost>(*d, Direct());
    ph->AddFromString(no_proxy);
    return ph;
  }
  return Direct();
}

}  // namespace kx::net

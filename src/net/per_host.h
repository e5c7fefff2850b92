// PerHost: a dialer that sends some targets direct and the rest through a proxy.
//
// Bypass entries are networks (CIDR), addresses, zones (".example.com", which also match the
// bare "example.com") and host names, added with AddFromString from a NO_PROXY-style list.
// Entries are added before the dialer is shared; Dial is then safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/binding.h"
#include "net/dial.h"

namespace kx::net {

// A CIDR network: the masked address and the prefix length.
struct IPNet {
  IP ip;
  int bits = 0;
  bool Contains(const IP& addr) const;
};
std::optional<IPNet> ParseCIDR(std::string_view s);

class PerHost final : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
      : default_(std::move(def)), bypass_(std::move(bypass)) {}

  // Adds the comma-separated entries of s.
  void AddFromString(std::string_view s);
  void AddNetwork(const IPNet& net) { bypass_networks_.push_back(net); }
  void AddIP(const IP& ip) { bypass_ips_.push_back(ip); }
  void AddZone(std::string zone);
  void AddHost(std::string host);

  Result<Conn> Dial(const std::string& network, const std::string& address) override;

  // The dialer Dial would use for host (a name or an address).
  Dialer* DialerForRequest(std::string_view host) const;

  const std::shared_ptr<Dialer>& Default() const { return default_; }

 private:
  std::shared_ptr<Dialer> default_;
  std::shared_ptr<Dialer> bypass_;
  std::vector<IPNet> bypass_networks_;
  std::vector<IP> bypass_ips_;
  std::vector<std::string> bypass_zones_;
  std::vector<std::string> bypass_hosts_;
};

}  // namespace kx::net

#include "net/per_host.h"

namespace kx::net {

namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool IPNet::Contains(const IP& addr) const {
  if (addr.len != ip.len) return false;
  int full = bits / 8, rest = bits % 8;
  for (int i = 0; i < full; ++i) {
    if (addr.bytes[i] != ip.bytes[i]) return false;
  }
  if (rest != 0) {
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    if ((addr.bytes[full] & mask) != (ip.bytes[full] & mask)) return false;
  }
  return true;
}

std::optional<IPNet> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = s.substr(0, slash), bits_text = s.substr(slash + 1);
  if (addr.find('[') != std::string_view::npos) return std::nullopt;
  auto ip = GetIP(addr);
  if (!ip || bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  // An IPv4-mapped IPv6 network keeps its IPv6 prefix length only when written as IPv6.
  bool v6_text = addr.find(':') != std::string_view::npos;
  int max_bits = v6_text ? 128 : 32;
  if (bits > max_bits) return std::nullopt;
  if (v6_text && ip->Is4()) {
    if (bits < 96) return std::nullopt;
    bits -= 96;
  }
  IPNet n{*ip, bits};
  // Mask the host part.
  for (int i = 0; i < n.ip.len; ++i) {
    int keep = std::max(0, std::min(8, bits - 8 * i));
    n.ip.bytes[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return n;
}

void PerHost::AddZone(std::string zone) {
  if (!zone.empty() && zone.back() == '.') zone.pop_back();
  if (zone.empty() || zone.front() != '.') zone.insert(zone.begin(), '.');
  bypass_zones_.push_back(std::move(zone));
}

void PerHost::AddHost(std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  bypass_hosts_.push_back(std::move(host));
}

void PerHost::AddFromString(std::string_view s) {
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string_view entry =
        TrimSpace(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
    start = comma == std::string_view::npos ? s.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry.find('/') != std::string_view::npos) {
      if (auto n = ParseCIDR(entry)) AddNetwork(*n);
      continue;
    }
    if (entry.front() != '[') {
      if (auto ip = GetIP(entry)) {
        AddIP(*ip);
        continue;
      }
    }
    if (entry.substr(0, 2) == "*.") {
      AddZone(std::string(entry.substr(1)));
      continue;
    }
    AddHost(std::string(entry));
  }
}

Dialer* PerHost::DialerForRequest(std::string_view host) const {
  if (host.empty()) return default_.get();
  if (host.front() != '[') {
    if (auto ip = GetIP(host)) {
      for (const auto& n : bypass_networks_) {
        if (n.Contains(*ip)) return bypass_.get();
      }
      for (const auto& b : bypass_ips_) {
        if (b == *ip) return bypass_.get();
      }
      return default_.get();
    }
  }
  for (const auto& zone : bypass_zones_) {
    if (HasSuffix(host, zone)) return bypass_.get();
    if (host == std::string_view(zone).substr(1)) return bypass_.get();
  }
  for (const auto& h : bypass_hosts_) {
    if (host == h) return bypass_.get();
  }
  return default_.get();
}

Result<Conn> PerHost::Dial(const std::string& network, const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  return DialerForRequest(hp->first)->Dial(network, address);
}

}  // namespace kx::net

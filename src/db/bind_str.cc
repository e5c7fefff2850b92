#include "db/bind_str.h"

#include <arpa/inet.h>

#include <cstring>

namespace kx::db {

namespace {

// Decimal port 0..65535.
std::optional<int> ParsePort(std::string_view p) {
  if (p.empty() || p.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return std::nullopt;
  return v;
}

struct Addr {
  std::string text;
  bool v6 = false;
};

std::optional<Addr> ParseAddr(std::string_view host) {
  std::string h(host);
  bool bracketed = h.size() >= 2 && h.front() == '[' && h.back() == ']';
  if (bracketed) h = h.substr(1, h.size() - 2);
  char buf[INET6_ADDRSTRLEN] = {0};
  in_addr a4;
  if (!bracketed && inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    inet_ntop(AF_INET, &a4, buf, sizeof(buf));
    return Addr{buf, false};
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, h.c_str(), &a6) != 1) return std::nullopt;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a6.s6_addr, kMapped, 12) == 0) {
    std::memcpy(&a4, a6.s6_addr + 12, 4);
    inet_ntop(AF_INET, &a4, buf, sizeof(buf));
    return Addr{buf, false};
  }
  inet_ntop(AF_INET6, &a6, buf, sizeof(buf));
  return Addr{buf, true};
}

}  // namespace

std::optional<std::pair<std::string, int>> IPandPort(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  // An IPv6 address needs brackets when a port follows.
  if (host.find(':') != std::string_view::npos && (host.empty() || host.front() != '[')) {
    return std::nullopt;
  }
  auto port = ParsePort(s.substr(colon + 1));
  auto addr = ParseAddr(host);
  if (!port || !addr) return std::nullopt;
  return std::make_pair(addr->text, *port);
}

std::string BindStr(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon != std::string_view::npos && s.substr(0, colon) == "0") {
    auto port = ParsePort(s.substr(colon + 1));
    return port ? "[::]:" + std::to_string(*port) : "";
  }
  auto ip = IPandPort(s);
  if (!ip) return "";
  bool v6 = ip->first.find(':') != std::string::npos;
  return v6 ? "[" + ip->first + "]:" + std::to_string(ip->second)
            : ip->first + ":" + std::to_string(ip->second);
}

}  // namespace kx::db

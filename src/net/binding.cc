#include "net/binding.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace kx::net {

namespace {

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + sep.size();
  }
}

// A decimal port of at most 65535.
std::optional<int> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return std::nullopt;
  return v;
}

struct AddrPort {
  IP ip;
  int port = 0;
};

std::optional<AddrPort> ParseAddrPort(std::string_view s, bool allow_short) {
  if (s.size() < 4 && !(allow_short && s.size() == 3)) return std::nullopt;
  if (s.front() == '[') {
    auto pieces = Split(s.substr(1), "]:");
    if (pieces.size() != 2 || pieces[0].size() <= 1 || pieces[1].empty()) return std::nullopt;
    auto port = ParsePort(pieces[1]);
    auto ip = GetIP(pieces[0]);
    if (!port || !ip) return std::nullopt;
    return AddrPort{*ip, *port};
  }
  auto pieces = Split(s, ":");
  if (pieces.size() == 2) {
    if (allow_short && pieces[0] == "0" && !pieces[1].empty()) {
      auto port = ParsePort(pieces[1]);
      if (!port) return std::nullopt;
      IP any;
      any.len = 16;
      return AddrPort{any, *port};
    }
    if (pieces[0].size() > 6 && !pieces[1].empty()) {
      auto port = ParsePort(pieces[1]);
      auto ip = GetIP(pieces[0]);
      if (!port || !ip) return std::nullopt;
      return AddrPort{*ip, *port};
    }
    return std::nullopt;
  }
  if (pieces.size() > 2) {
    size_t last = s.rfind(':');
    auto port = ParsePort(s.substr(last + 1));
    auto ip = GetIP(s.substr(0, last));
    if (!port || !ip) return std::nullopt;
    return AddrPort{*ip, *port};
  }
  return std::nullopt;
}

}  // namespace

std::string IP::String() const {
  char buf[64];
  if (len == 4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return buf;
  }
  if (len != 16) return "<nil>";
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of zero groups (at least two) becomes "::"; the first one wins a tie.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", w[i]);
    out += buf;
  }
  return out;
}

std::optional<IP> GetIP(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  if (s.front() == '[') {
    if (s.back() != ']') return std::nullopt;
    s = s.substr(1, s.size() - 2);
  }
  std::string text(s);
  IP ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) {
    ip.len = 4;
    return ip;
  }
  if (text.find('%') == std::string::npos &&
      inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
      ip.len = 4;
    } else {
      ip.len = 16;
    }
    return ip;
  }
  return std::nullopt;
}

std::string GetIPStr(std::string_view s) {
  auto ip = GetIP(s);
  return ip ? ip->String() : std::string();
}

std::string BindString(const IP& ip, int port) {
  if (ip.Is4()) return ip.String() + ":" + std::to_string(port);
  return "[" + ip.String() + "]:" + std::to_string(port);
}

std::optional<std::pair<std::string, int>> GetIPandPortStr(std::string_view s) {
  auto ap = ParseAddrPort(s, false);
  if (!ap) return std::nullopt;
  return std::make_pair(ap->ip.String(), ap->port);
}

std::string GetBindStr(std::string_view s) {
  auto ap = ParseAddrPort(s, true);
  if (!ap) return "";
  return BindString(ap->ip, ap->port);
}

std::optional<std::pair<std::string, int>> SplitHostAndPort(std::string_view s) {
  if (s.find_first_of(" ,@!") != std::string_view::npos) return std::nullopt;
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon == s.size() - 1) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  auto port = ParsePort(s.substr(colon + 1));
  if (!port) return std::nullopt;
  return std::make_pair(std::string(host), *port);
}

std::vector<std::string> GetOrResolveBindStr(std::string_view s) {
  std::string bind = GetBindStr(s);
  if (!bind.empty()) return {bind};
  auto hp = SplitHostAndPort(s);
  if (!hp) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(hp->first.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text,
                sizeof text);
    } else {
      continue;
    }
    auto ip = GetIP(text);
    if (!ip) continue;
    std::string b = BindString(*ip, hp->second);
    if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(std::move(b));
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace kx::net

// Binding strings: canonical "address:port" texts used to compare database endpoints with the
// addresses local processes listen on.
//
// A binding string is "a.b.c.d:port" for IPv4 and "[v6]:port" for IPv6, with the address in
// canonical form (IPv4-mapped IPv6 addresses count as IPv4) and the port in decimal. All
// functions are pure except GetOrResolveBindStr, which asks the system resolver; all are safe
// from any task.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx::net {

// A literal IP address: 4 bytes (IPv4) or 16 bytes (IPv6).
struct IP {
  std::array<uint8_t, 16> bytes{};
  uint8_t len = 0;  // 4 or 16

  bool Is4() const { return len == 4; }
  // Dotted decimal for IPv4, the shortest standard form for IPv6.
  std::string String() const;
  bool operator==(const IP& o) const {
    return len == o.len && std::equal(bytes.begin(), bytes.begin() + len, o.bytes.begin());
  }
};

// A literal address, optionally in brackets; IPv4-mapped IPv6 addresses give 4 bytes.
std::optional<IP> GetIP(std::string_view s);
// The canonical text of GetIP, or "".
std::string GetIPStr(std::string_view s);
// The canonical address and the port of "addr:port" / "[v6]:port"; nothing when it does not parse.
std::optional<std::pair<std::string, int>> GetIPandPortStr(std::string_view s);
// The binding string of "addr:port" (also the short form "0:port" for [::]:port); "" when it
// does not parse.
std::string GetBindStr(std::string_view s);
// Host and port of "host:port" / "[host]:port"; nothing for texts with blanks, ',', '@' or '!'.
std::optional<std::pair<std::string, int>> SplitHostAndPort(std::string_view s);
// GetBindStr's result alone, or the binding strings of every address the host name resolves to.
std::vector<std::string> GetOrResolveBindStr(std::string_view s);

// Formats the binding string of an address and a port.
std::string BindString(const IP& ip, int port);

}  // namespace kx::net

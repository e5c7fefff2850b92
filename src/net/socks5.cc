#include "net/socks5.h"

#include <cstdint>
#include <vector>

#include "net/binding.h"

namespace kx::net {

std::string Socks5ReplyText(int code) {
  static const char* const kTexts[] = {"general failure",   "connection forbidden",
                                       "network unreachable", "host unreachable",
                                       "connection refused", "TTL expired",
                                       "command not supported", "address type not supported"};
  if (code >= 1 && code <= 8) return kTexts[code - 1];
  return "unknown error";
}

Result<Conn> Socks5Dialer::Dial(const std::string& network, const std::string& address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Error("proxy: no support for SOCKS5 proxy connections of type " + network);
  }
  auto proxied = forward_->Dial(network_, addr_);
  if (!proxied.ok()) return proxied.error();
  Conn conn = std::move(proxied).value();
  const std::string& at = addr_;

  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  const std::string& host = hp->first;
  const std::string& port_text = hp->second;
  long port = 0;
  bool numeric = !port_text.empty() && port_text.size() <= 10;
  for (char c : port_text) {
    if (c < '0' || c > '9') numeric = false;
  }
  if (!numeric) return Error("proxy: failed to parse port number: " + port_text);
  port = std::stol(port_text);
  if (port < 1 || port > 0xffff) return Error("proxy: port number out of range: " + port_text);

  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(handshake_timeout_);

  // Greeting: offer username/password only when the credentials fit the protocol.
  std::vector<uint8_t> buf = {5};
  if (user_.empty() || user_.size() > 255 || password_.size() > 255) {
    buf.insert(buf.end(), {1, 0});
  } else {
    buf.insert(buf.end(), {2, 0, 2});
  }
  if (Error e = conn.WriteAll(buf.data(), buf.size(), deadline); !e.ok()) {
    return Error("proxy: failed to write greeting to SOCKS5 proxy at " + at + ": " + e.Message());
  }
  uint8_t reply[4];
  if (Error e = conn.ReadFull(reply, 2, deadline); !e.ok()) {
    return Error("proxy: failed to read greeting from SOCKS5 proxy at " + at + ": " + e.Message());
  }
  if (reply[0] != 5) {
    return Error("proxy: SOCKS5 proxy at " + at + " has unexpected version " +
                 std::to_string(reply[0]));
  }
  if (reply[1] == 0xff) return Error("proxy: SOCKS5 proxy at " + at + " requires authentication");

  if (reply[1] == 2) {
    buf.assign({1, static_cast<uint8_t>(user_.size())});
    buf.insert(buf.end(), user_.begin(), user_.end());
    buf.push_back(static_cast<uint8_t>(password_.size()));
    buf.insert(buf.end(), password_.begin(), password_.end());
    if (Error e = conn.WriteAll(buf.data(), buf.size(), deadline); !e.ok()) {
      return Error("proxy: failed to write authentication request to SOCKS5 proxy at " + at +
                   ": " + e.Message());
    }
    if (Error e = conn.ReadFull(reply, 2, deadline); !e.ok()) {
      return Error("proxy: failed to read authentication reply from SOCKS5 proxy at " + at + ": " +
                   e.Message());
    }
    if (reply[1] != 0) {
      return Error("proxy: SOCKS5 proxy at " + at + " rejected username/password");
    }
  }

  // Connect request.
  buf.assign({5, 1, 0});
  if (auto ip = GetIP(host); ip && host.front() != '[') {
    buf.push_back(ip->Is4() ? 1 : 4);
    buf.insert(buf.end(), ip->bytes.begin(), ip->bytes.begin() + ip->len);
  } else {
    if (host.size() > 255) return Error("proxy: destination hostname too long: " + host);
    buf.push_back(3);
    buf.push_back(static_cast<uint8_t>(host.size()));
    buf.insert(buf.end(), host.begin(), host.end());
  }
  buf.push_back(static_cast<uint8_t>(port >> 8));
  buf.push_back(static_cast<uint8_t>(port & 0xff));
  if (Error e = conn.WriteAll(buf.data(), buf.size(), deadline); !e.ok()) {
    return Error("proxy: failed to write connect request to SOCKS5 proxy at " + at + ": " +
                 e.Message());
  }
  if (Error e = conn.ReadFull(reply, 4, deadline); !e.ok()) {
    return Error("proxy: failed to read connect reply from SOCKS5 proxy at " + at + ": " +
                 e.Message());
  }
  if (reply[1] != 0) {
    return Error("proxy: SOCKS5 proxy at " + at + " failed to connect: " +
                 Socks5ReplyText(reply[1]));
  }
  size_t bound = 0;
  switch (reply[3]) {
    case 1:
      bound = 4;
      break;
    case 4:
      bound = 16;
      break;
    case 3: {
      uint8_t len = 0;
      if (Error e = conn.ReadFull(&len, 1, deadline); !e.ok()) {
        return Error("proxy: failed to read domain length from SOCKS5 proxy at " + at + ": " +
                     e.Message());
      }
      bound = len;
      break;
    }
    default:
      return Error("proxy: got unknown address type " + std::to_string(reply[3]) +
                   " from SOCKS5 proxy at " + at);
  }
  uint8_t discard[256];
  if (bound > 0) {
    if (Error e = conn.ReadFull(discard, bound, deadline); !e.ok()) {
      return Error("proxy: failed to read address from SOCKS5 proxy at " + at + ": " + e.Message());
    }
  }
  if (Error e = conn.ReadFull(discard, 2, deadline); !e.ok()) {
    return Error("proxy: failed to read port from SOCKS5 proxy at " + at + ": " + e.Message());
  }
  return conn;
}

}  // namespace kx::net

// SOCKS5 client (RFC 1928) with username/password authentication (RFC 1929).
//
// Dial connects to the proxy through the forward dialer, negotiates, asks the proxy to connect
// to the target and returns the tunnelled connection. Target names are passed to the proxy
// unresolved, so the proxy does the name lookup. Every failure closes the proxy connection and
// returns one of the "proxy: ..." errors. The whole negotiation must finish within the handshake
// timeout, so a silent proxy cannot hold a task forever. Safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "net/dial.h"

namespace kx::net {

class Socks5Dialer final : public Dialer {
 public:
  Socks5Dialer(std::string network, std::string addr, std::string user, std::string password,
               std::shared_ptr<Dialer> forward)
      : network_(std::move(network)),
        addr_(std::move(addr)),
        user_(std::move(user)),
        password_(std::move(password)),
        forward_(std::move(forward)) {}

  Result<Conn> Dial(const std::string& network, const std::string& address) override;

  const std::string& ProxyAddress() const { return addr_; }
  const std::string& Username() const { return user_; }
  void SetHandshakeTimeout(Duration d) { handshake_timeout_ = d; }

 private:
  std::string network_;  // always "tcp"
  std::string addr_;
  std::string user_;
  std::string password_;
  std::shared_ptr<Dialer> forward_;
  Duration handshake_timeout_ = kConnectTimeout;
};

// The reason text of a SOCKS5 reply code ("general failure" .. "address type not supported",
// "unknown error").
std::string Socks5ReplyText(int code);

}  // namespace kx::net

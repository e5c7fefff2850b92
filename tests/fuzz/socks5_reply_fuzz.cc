// Fuzzes the SOCKS5 client with arbitrary proxy replies.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "net/socks5.h"

namespace {

// Hands out one end of a socket pair whose other end holds the fuzz input as the proxy's reply.
class PairDialer : public kx::net::Dialer {
 public:
  explicit PairDialer(int fd) : fd_(fd) {}
  kx::Result<kx::net::Conn> Dial(const std::string&, const std::string&) override {
    return kx::net::Conn(fd_);
  }

 private:
  int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  if (size > 0) (void)!write(sv[1], data, size);
  shutdown(sv[1], SHUT_WR);
  auto fwd = std::make_shared<PairDialer>(sv[0]);
  kx::net::Socks5Dialer d("tcp", "proxy:1080", size % 2 ? "user" : "", "pw", fwd);
  d.SetHandshakeTimeout(std::chrono::milliseconds(100));
  auto c = d.Dial("tcp", "example.com:443");  // closes sv[0] either way
  close(sv[1]);
  return 0;
}

#include "metrics/aggr_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/format.h"
#include "core/sys_error.h"

namespace kx::metrics {

void Client::WriteEach(std::span<const iovec> bufs, std::vector<Result<size_t>>& out) {
  out.clear();
  for (const iovec& b : bufs)
    out.push_back(Write(static_cast<const uint8_t*>(b.iov_base), b.iov_len));
}

namespace {

constexpr const char* kCannotConnect = "UnixClient.Write: cannot connect";

std::mutex dummy_mu;
std::string& DummyStore() {
  static std::string* s = new std::string;
  return *s;
}

class DummyClient final : public Client {
 public:
  DummyClient() {
    std::lock_guard<std::mutex> g(dummy_mu);
    DummyStore().clear();
  }
  std::string Addr() const override { return "dummy"; }
  Error Close() override { return Error(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  Result<size_t> Write(const uint8_t* data, size_t len) override {
    std::lock_guard<std::mutex> g(dummy_mu);
    std::string& b = DummyStore();
    b.append(reinterpret_cast<const char*>(data), len);
    if (len > 0 && data[len - 1] != '\n') b += '\n';
    return len;
  }
};

std::string SockaddrText(const sockaddr_storage& sa) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, port,
                  sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (sa.ss_family == AF_INET6) return Sprintf("[%s]:%s", host, port);
  return Sprintf("%s:%s", host, port);
}

Error ErrnoError(const std::string& what, int err) {
  return Error(what + ": " + ErrnoText(err), "*net.OpError", err);
}

class UdpClient final : public Client {
 public:
  static Result<ClientPtr> Open(const std::string& network, const std::string& address) {
    // host:port, with the host in brackets for IPv6 literals; an empty host is the local system.
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
      return Error(Sprintf("address %s: missing port in address", address), "*net.AddrError");
    }
    std::string host = address.substr(0, colon);
    std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (port.empty()) return Error(Sprintf("address %s: missing port", address), "*net.AddrError");
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
    if (hints.ai_family == AF_UNSPEC) hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
      return Error(Sprintf("lookup %s: %s", address, gai_strerror(rc)), "*net.DNSError");
    }
    // Prefer IPv4 when the name has both, as the usual resolvers of "udp" do.
    addrinfo* pick = res;
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET) {
        pick = a;
        break;
      }
    }
    auto c = std::unique_ptr<UdpClient>(new UdpClient);
    std::memcpy(&c->dest_, pick->ai_addr, pick->ai_addrlen);
    c->dest_len_ = pick->ai_addrlen;
    int family = pick->ai_family;
    freeaddrinfo(res);
    c->fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (c->fd_ < 0) return ErrnoError("listen " + network, errno);
    sockaddr_storage local{};
    local.ss_family = static_cast<sa_family_t>(family);
    socklen_t local_len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (bind(c->fd_, reinterpret_cast<sockaddr*>(&local), local_len) != 0) {
      return ErrnoError("listen " + network + " :0", errno);
    }
    c->network_ = network;
    c->addr_ = SockaddrText(c->dest_);
    return ClientPtr(std::move(c));
  }

  ~UdpClient() override { Close(); }
  std::string Addr() const override { return addr_; }
  Error Close() override {
    if (fd_ < 0) return Error();
    int rc = close(fd_);
    fd_ = -1;
    return rc == 0 ? Error() : ErrnoError("close", errno);
  }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  Result<size_t> Write(const uint8_t* data, size_t len) override {
    if (fd_ < 0)
      return Error("write " + network_ + " " + addr_ + ": use of closed network connection");
    ssize_t n = sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr*>(&dest_), dest_len_);
    if (n < 0) return ErrnoError("write " + network_ + " ->" + addr_, errno);
    return static_cast<size_t>(n);
  }
  void WriteEach(std::span<const iovec> bufs, std::vector<Result<size_t>>& out) override {
    out.clear();
    if (fd_ < 0) {
      for (size_t i = 0; i < bufs.size(); ++i) out.push_back(Write(nullptr, 0));
      return;
    }
    constexpr size_t kPerCall = 64;
    mmsghdr msgs[kPerCall];
    iovec iovs[kPerCall];
    while (out.size() < bufs.size()) {
      const size_t first = out.size();
      const size_t n = std::min(kPerCall, bufs.size() - first);
      for (size_t i = 0; i < n; ++i) {
        iovs[i] = bufs[first + i];
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &dest_;
        msgs[i].msg_hdr.msg_namelen = dest_len_;
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int sent = sendmmsg(fd_, msgs, static_cast<unsigned>(n), 0);
      if (sent <= 0) {
        // The first datagram failed (the later ones are tried again by the next call).
        out.emplace_back(ErrnoError("write " + network_ + " ->" + addr_, sent < 0 ? errno : EIO));
        continue;
      }
      for (int i = 0; i < sent; ++i) out.emplace_back(static_cast<size_t>(msgs[i].msg_len));
    }
  }

 private:
  UdpClient() = default;
  int fd_ = -1;
  sockaddr_storage dest_{};
  socklen_t dest_len_ = 0;
  std::string network_;
  std::string addr_;
};

class UnixClient final : public Client {
 public:
  explicit UnixClient(std::string path) : path_(std::move(path)) {}
  ~UnixClient() override { Close(); }

  std::string Addr() const override {
    std::lock_guard<std::mutex> g(mu_);
    return closed_ ? "<nil>" : path_;
  }
  Error Close() override {
    std::lock_guard<std::mutex> g(mu_);
    DropLocked();
    closed_ = true;
    return Error();
  }
  bool IsPacketOriented() const override { return false; }
  void Reset() override {
    std::lock_guard<std::mutex> g(mu_);
    DropLocked();
  }
  Result<size_t> Write(const uint8_t* data, size_t len) override {
    std::lock_guard<std::mutex> g(mu_);
    if (fd_ < 0 && closed_) return Error("UnixClient.Write: closed");
    if (fd_ < 0) {
      // The dial error is not passed on: a missing socket file is as passing a fault as a
      // refused connection (the aggregator may be starting), and is retried the same way.
      if (Dial() != 0) return Error(kCannotConnect, "*errors.errorString");
    }
    size_t done = 0;
    while (done < len) {
      ssize_t n = send(fd_, data + done, len - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        DropLocked();
        return ErrnoError("write unix " + path_, err);
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    if (done == 0 && len > 0) {
      DropLocked();
      return Error(
          Sprintf("UnixClient.Write: Write returned with nr=%d for write len=%d", done, len));
    }
    return done;
  }

 private:
  int Dial() {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path_.size() >= sizeof sa.sun_path) return ENAMETOOLONG;
    std::memcpy(sa.sun_path, path_.data(), path_.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      int err = errno;
      ::close(fd);
      return err;
    }
    fd_ = fd;
    return 0;
  }
  void DropLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  mutable std::mutex mu_;
  std::string path_;
  bool closed_ = false;
  int fd_ = -1;
};

}  // namespace

bool UnixStreamSupported() {
#if defined(__FreeBSD__)
  return false;
#else
  return true;
#endif
}

std::string DummyBuffer() {
  std::lock_guard<std::mutex> g(dummy_mu);
  return DummyStore();
}

Result<ClientPtr> NewClient(const std::string& network, const std::string& address) {
  if (address == kDummyAddress) return ClientPtr(new DummyClient);
  std::string net = network;
  if (net == "auto") net = !address.empty() && address[0] == '/' ? "unix" : "udp";
  if (net == "udp" || net == "udp4" || net == "udp6") return UdpClient::Open(net, address);
  if (net == "unix") {
    if (!UnixStreamSupported()) return Error(kUnixUnsupported);
    return ClientPtr(new UnixClient(address));
  }
  throw AggregatorFault("unsupported network type: " + network);
}

}  // namespace kx::metrics

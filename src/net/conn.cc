#include "net/conn.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/sys_error.h"

namespace kx::net {

namespace {

// Go's spelling of a system error: "connection reset by peer".
Error SysError(const char* op, int err) {
  return Error(std::string(op) + ": " + ErrnoText(err), "*net.OpError");
}

// Waits until fd is ready for events; false at the deadline.
bool WaitReady(int fd, short events, const SteadyDeadline& deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeout_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // let the read or write report the error
  }
}

}  // namespace

void Conn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Error Conn::ReadFull(void* buf, size_t n, SteadyDeadline deadline) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    if (!WaitReady(fd_, POLLIN, deadline)) return Error("i/o timeout", "*net.OpError");
    ssize_t r = ::recv(fd_, p + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      return got == 0 ? Error("EOF", "*errors.errorString")
                      : Error("unexpected EOF", "*errors.errorString");
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return SysError("read", errno);
    }
  }
  return Error();
}

Error Conn::WriteAll(const void* buf, size_t n, SteadyDeadline deadline) {
  const auto* p = static_cast<const char*>(buf);
  size_t sent = 0;
  while (sent < n) {
    if (!WaitReady(fd_, POLLOUT, deadline)) return Error("i/o timeout", "*net.OpError");
    ssize_t r = ::send(fd_, p + sent, n - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) {
      sent += static_cast<size_t>(r);
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return SysError("write", errno);
    }
  }
  return Error();
}

}  // namespace kx::net

// Conn: an open stream socket owned by one task.
//
// A Conn closes its descriptor when destroyed unless Release hands it on (the HTTP layer takes
// the tunnelled sockets this way). ReadFull and WriteAll wait at most until the given deadline
// (a point on the steady clock; none means no limit) and report errors as Go's io package does:
// "EOF" when nothing was read, "unexpected EOF" when a read stopped part-way, "i/o timeout" at the
// deadline. A Conn is not safe for concurrent use.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"

namespace kx::net {

using SteadyDeadline = std::optional<std::chrono::steady_clock::time_point>;

class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { Close(); }
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Conn& operator=(Conn&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership of the descriptor.
  int Release() { return std::exchange(fd_, -1); }
  void Close();

  Error ReadFull(void* buf, size_t n, SteadyDeadline deadline = std::nullopt);
  Error WriteAll(const void* buf, size_t n, SteadyDeadline deadline = std::nullopt);

 private:
  int fd_ = -1;
};

}  // namespace kx::net

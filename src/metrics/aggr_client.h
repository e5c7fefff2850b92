// Clients of the metrics aggregator: one connection each, over a datagram socket, a unix-domain
// stream socket, or an in-memory buffer for tests.
//
// NewClient picks the kind from the network and the address:
//   address "STA_test_dummy"   the in-memory client (whatever the network)
//   "udp", "udp4", "udp6"       a datagram client; the destination is resolved once, here
//   "unix"                      a unix stream client (refused on FreeBSD: see UnixStreamSupported)
//   "auto"                      "unix" for an address beginning with "/", "udp" otherwise
//   anything else               a fault (AggregatorFault) that unwinds the calling task
//
// Thread-safety: the unix stream client serialises its operations with its own lock; the other
// clients are used by one task at a time.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kx::metrics {

// A fault of an aggregator task: unsupported network, a client that cannot be created inside a
// sender, a text sender on a stream, an invalid kind code. It unwinds the task; the robust runner
// starts the aggregator connection again.
class AggregatorFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Client {
 public:
  virtual ~Client() = default;
  // The destination, for log lines.
  virtual std::string Addr() const = 0;
  virtual Error Close() = 0;
  // True when every write is one datagram.
  virtual bool IsPacketOriented() const = 0;
  // Drops a failed connection so that the next write starts afresh.
  virtual void Reset() = 0;
  // Sends one buffer: the count of bytes written, or an error.
  virtual Result<size_t> Write(const uint8_t* data, size_t len) = 0;
  Result<size_t> Write(std::string_view s) {
    return Write(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  // Sends each buffer as a write of its own, in order; out[i] is what Write would have returned
  // for bufs[i]. The datagram client sends them with one system call per 64 (sendmmsg), so that
  // a sample of thousands of metrics costs a few calls instead of hundreds.
  virtual void WriteEach(std::span<const iovec> bufs, std::vector<Result<size_t>>& out);
};

using ClientPtr = std::unique_ptr<Client>;

inline constexpr const char* kDummyAddress = "STA_test_dummy";
inline constexpr const char* kUnixUnsupported = "socket type not supported by OS";

Result<ClientPtr> NewClient(const std::string& network, const std::string& address);

// Whether this platform offers the unix-domain stream transport (not on FreeBSD).
bool UnixStreamSupported();

// The in-memory client's process-wide buffer (a copy), emptied when such a client is created.
std::string DummyBuffer();

}  // namespace kx::metrics

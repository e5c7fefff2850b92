// The sniffer socket: the unix-domain stream socket under the run directory where the local
// sniffer agent connects to deliver query samples.
//
// ConnectAgents (passive mode) listens on the socket and serves one connection at a time: a new
// connection replaces the current one (which is shut down) and every handler runs on it in a task
// of its own. A handler that returns false has its connection closed; the listener keeps
// accepting either way. Closing the closer's stop queue shuts the listener and the open
// connection down, waits for the handler tasks and then closes the done queue.
//
// CollectQuerySamples is the agent's handler body: it reads samples off the connection and offers
// each one to the sample queue without waiting (handleSampleConn), counting what a full queue
// makes it discard.
//
// Thread-safety: the listener's connection bookkeeping is guarded by one lock; the handlers and
// the listener run on their own tasks. Setting-up errors are fatal (the socket path, the run
// directory, listening); accept errors are retried; a read error ends only that connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "net/conn.h"

namespace kx::samples {

// One accepted connection, shared by the listener and the handlers. Close shuts the socket down
// (waking a reader); the descriptor itself is released when the last holder lets go.
class SnifferConn {
 public:
  explicit SnifferConn(int fd) : conn_(fd) {}
  SnifferConn(const SnifferConn&) = delete;
  SnifferConn& operator=(const SnifferConn&) = delete;

  int fd() const { return conn_.fd(); }
  void Close();

 private:
  net::Conn conn_;
};
using SnifferConnPtr = std::shared_ptr<SnifferConn>;

// A connection handler; returns false to have its connection closed.
using ConnHandler = std::function<bool(const SnifferConnPtr&)>;
// Starts a task (the agent's robust task starter).
using TaskStarter = std::function<void(const std::string& name, std::function<void()> body)>;

// Close stop to end the listener; it closes done when it has ended.
struct Closer {
  SignalPtr stop;
  SignalPtr done;
};

struct ListenerOptions {
  // Sleeps between failed accepts; 250 ms in the agent.
  Duration accept_retry = std::chrono::milliseconds(250);
  // A warning for every this many failed accepts (counted over the listener's life).
  uint64_t accept_log_every = 240;
  // The accept call; tests replace it to make accepts fail.
  std::function<int(int listen_fd)> accept;
};

// run-dir/<agent name>_<host id>/ipc
std::string SnifferSocketPath(const std::string& run_dir, const std::string& agent_name,
                              uint64_t host_id);

// Passive mode of the agent connections: listens on path and reports under checkin_name. The
// listener and handler tasks are started through start.
Closer ConnectAgents(const std::string& path, const std::string& checkin_name,
                     const TaskStarter& start, std::vector<ConnHandler> handlers,
                     ListenerOptions opts = {});

// The sniffer's listener: ConnectAgents on the sniffer socket path, reporting as
// "connectToSniffer".
Closer ConnectToSniffer(const std::string& path, const TaskStarter& start,
                        std::vector<ConnHandler> handlers);

struct CollectOptions {
  bool disable_sampling = false;  // "disable-sampling": every sample is dropped
};

using QuerySampleQueue = ChanPtr<api::QuerySamplePtr>;

// Reads samples until the connection fails and queues them (blocking: wait for room; otherwise a
// full queue discards). Reports under "collectQuerySamples". callback, when set, sees every
// sample read before it is offered.
void CollectQuerySamples(const SnifferConnPtr& conn, const QuerySampleQueue& samples, bool blocking,
                         const std::function<void(const api::QuerySample&)>& callback,
                         const CollectOptions& opts);

}  // namespace kx::samples

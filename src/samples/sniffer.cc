/*
 * Accepts connections on a unix socket and feeds the samples read from them into a queue.
 * ConnectAgents prepares the socket and starts a stop watcher and a listener task that share one
 * Listener. The listener task runs AcceptLoop, which hands accepted connections to Serve, and then
 * Stop. Serve starts the handler tasks, for which CollectQuerySamples provides the reading loop. A
 * stop travels through a pipe byte to the poll in Wait, then by socket shutdown to the handlers,
 * and done is closed last.
 */
#include "samples/sniffer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/sys_error.h"
#include "core/task.h"
#include "log/log.h"
#include "proc/checkin_registry.h"
#include "samples/stream.h"

namespace kx::samples {

namespace {

// mkdir -p with mode for every directory it creates.
Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", dir, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(dir.substr(0, slash), mode)) return err;
  }
  // Another process may create the directory between the stat and this call, so EEXIST counts as
  // success.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  return Error();
}

// The socket's directory, as the path names it ("." when it names none).
std::string DirOf(const std::string& path) {
  // "/run/x//ipc" gives "/run/x", "/ipc" gives "/" and "ipc" gives "."; ConnectAgents refuses the
  // last two results.
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  std::string dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "/" : dir;
}

int Listen(const std::string& path, Error* err) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL: with Linux's 108 bytes, a path of 107 is the
  // longest that fits.
  if (path.size() >= sizeof addr.sun_path) {
    *err = Error("listen unix " + path + ": socket path too long");
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = Error("listen unix " + path + ": socket: " + ErrnoText(errno));
    return -1;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    *err = Error("listen unix " + path + ": " + ErrnoText(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

int DefaultAccept(int listen_fd) { return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }

// What the listener task, the stop watcher and the handler tasks share.
struct Listener : std::enable_shared_from_this<Listener> {
  std::string path;
  std::string checkin;
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // the stop watcher writes to wake[1] once stop is closed
  ListenerOptions opts;
  std::vector<ConnHandler> handlers;
  Closer closer;

  std::mutex mu;
  std::condition_variable idle;
  SnifferConnPtr current;
  int running = 0;  // handler tasks not yet ended
  uint64_t failures = 0;

  ~Listener() {
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }

  // Waits on the listening socket (timeout < 0) or only for the stop (timeout >= 0, in ms).
  // False once the stop came.
  bool Wait(int fd, int timeout_ms) {
    // The wake pipe is never read, so once the stop byte is in it, later calls return false too.
    // The stop wins when both descriptors are ready. A signal restarts the poll with the full
    // timeout.
    for (;;) {
      pollfd p[2] = {{wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
      int n = ::poll(p, fd >= 0 ? 2 : 1, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (p[0].revents != 0) return false;
      return true;
    }
  }

  void Serve(const SnifferConnPtr& conn, const TaskStarter& start) {
    SnifferConnPtr previous;
    {
      std::lock_guard<std::mutex> g(mu);
      previous = std::exchange(current, conn);
      // Counted before the tasks start, so that Stop cannot find zero while handlers are still to
      // run.
      running += static_cast<int>(handlers.size());
    }
    if (previous) previous->Close();
    for (const ConnHandler& h : handlers) {
      // The captured pointer keeps the Listener alive until the handler task has ended.
      start("collectQuerySamples", [self = shared_from_this(), h, conn] {
        bool keep = h(conn);
        std::lock_guard<std::mutex> g(self->mu);
        if (!keep) {
          conn->Close();
          // A newer connection may have taken this one's place by now, and that one must stay
          // current.
          if (self->current == conn) self->current.reset();
        }
        if (--self->running == 0) self->idle.notify_all();
      });
    }
  }

  void AcceptLoop(const TaskStarter& start) {
    for (;;) {
      if (!Wait(listen_fd, -1)) break;
      int fd = opts.accept(listen_fd);
      if (fd < 0) {
        // Saved at once, before the lock, the registry or the logger can change errno.
        int e = errno;
        uint64_t n;
        {
          std::lock_guard<std::mutex> g(mu);
          n = ++failures;
        }
        proc::Update(checkin, "Error", ErrnoText(e));
        // With the defaults, 240 failures at least 250 ms apart make at most about one warning a
        // minute. Zero turns the warnings off and is tested first, as it would divide by zero.
        if (opts.accept_log_every != 0 && n % opts.accept_log_every == 0) {
          log::Warnln("error accepting connection:", "accept unix " + path + ": " + ErrnoText(e));
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(opts.accept_retry).count();
        // Sleeps by polling the wake pipe alone, so a stop cuts the pause short.
        if (!Wait(-1, static_cast<int>(ms))) break;
        continue;
      }
      proc::Update(checkin, "OK");
      Serve(std::make_shared<SnifferConn>(fd), start);
    }
  }

  // Runs on the listener's task after AcceptLoop has returned, so no new handlers can start. The
  // wait releases the lock, which handlers need to count themselves out. A handler that does not
  // return after its connection is shut down holds this up for good.
  void Stop() {
    ::close(listen_fd);
    listen_fd = -1;
    ::unlink(path.c_str());
    std::unique_lock<std::mutex> lk(mu);
    if (current) current->Close();
    idle.wait(lk, [&] { return running == 0; });
    current.reset();
  }
};

}  // namespace

// A shutdown and not a close: the descriptor number stays taken while a handler may still be
// reading from it, so it cannot come to mean another file under that reader.
void SnifferConn::Close() { ::shutdown(conn_.fd(), SHUT_RDWR); }

std::string SnifferSocketPath(const std::string& run_dir, const std::string& agent_name,
                              uint64_t host_id) {
  return run_dir + "/" + agent_name + "_" + std::to_string(host_id) + "/ipc";
}

Closer ConnectAgents(const std::string& path, const std::string& checkin_name,
                     const TaskStarter& start, std::vector<ConnHandler> handlers,
                     ListenerOptions opts) {
  proc::Update(checkin_name, "Started");
  const std::string dir = DirOf(path);
  if (dir.empty() || dir == "." || dir.back() == '/') log::Fatalln("invalid socket path", path);
  // A socket file left by an earlier run would make bind fail. Removing one also shows that the
  // directory exists, so it is created only when the unlink fails.
  if (::unlink(path.c_str()) != 0) {
    if (Error err = MkdirAll(dir, 0755)) log::Fatalln("error creating run dir:", err);
  }
  Error err;
  int fd = Listen(path, &err);
  if (fd < 0) log::Fatalln("error listening on sniffer socket:", err);
  ::chmod(path.c_str(), 0700);

  auto l = std::make_shared<Listener>();
  l->path = path;
  l->checkin = checkin_name;
  l->listen_fd = fd;
  l->opts = std::move(opts);
  if (!l->opts.accept) l->opts.accept = DefaultAccept;
  l->handlers = std::move(handlers);
  l->closer = {MakeSignal(), MakeSignal()};
  if (::pipe2(l->wake, O_CLOEXEC) != 0)
    log::Fatalln("error listening on sniffer socket:", ErrnoText(errno));

  // poll cannot wait on a signal queue, so this task turns the closing of stop into a byte on the
  // pipe.
  Go("connectToSnifferStop", [l] {
    l->closer.stop->Recv();
    char b = 1;
    while (::write(l->wake[1], &b, 1) < 0 && errno == EINTR) {
    }
  });
  // done is closed after Stop, so whoever waits for it finds the listening socket closed and the
  // handlers ended.
  start(checkin_name, [l, start] {
    l->AcceptLoop(start);
    l->Stop();
    proc::Update(l->checkin, "Exited");
    l->closer.done->Close();
  });
  return l->closer;
}

Closer ConnectToSniffer(const std::string& path, const TaskStarter& start,
                        std::vector<ConnHandler> handlers) {
  return ConnectAgents(path, "connectToSniffer", start, std::move(handlers));
}

namespace {

// handleSampleConn: reads until the connection fails; a full queue discards (counted), unless
// blocking.
void HandleSampleConn(const SnifferConnPtr& conn, const QuerySampleQueue& samples, bool blocking,
                      const std::function<void(const api::QuerySample&)>& callback,
                      const CollectOptions& opts) {
  const std::string task = "collectQuerySamples";
  SampleReader reader(conn->fd());
  uint64_t discarded = 0;
  // The registry is told only of changes: a busy sniffer would otherwise take its lock per sample.
  std::string status = "Started";
  auto mark = [&](const char* next, const std::string& event) {
    if (status == next) return;
    status = next;
    proc::Update(task, next, event);
  };
  for (;;) {
    auto s = reader.Next();
    if (!s.ok()) {
      proc::Update(task, "Error", s.error().Message());
      log::Warnln("error reading sample:", s.error());
      return;
    }
    if (callback) callback(*s);
    // Samples are still read with sampling disabled, which feeds the callback and keeps the socket
    // from filling up.
    if (opts.disable_sampling) continue;
    auto sample = std::make_shared<api::QuerySample>(std::move(*s));
    bool queued;
    if (blocking) {
      queued = samples->Send(std::move(sample));
      if (!queued) return;  // the queue is closed: the agent is shutting down
    } else {
      queued = samples->TrySend(std::move(sample)) == SendStatus::kSent;
    }
    if (queued) {
      mark("OK", "");
      if (discarded > 0) {
        log::Println("collectQuerySamples: queued sample successfully after discarding", discarded);
        discarded = 0;
      }
      continue;
    }
    mark("Error", "sample queue full");
    // Only the first discard of a run is logged here; after five in a row, the next sample that
    // fits logs the 5 and restarts the count.
    if (discarded++ == 0) log::Warnln("collectQuerySamples: cannot queue sample");
  }
}

}  // namespace

void CollectQuerySamples(const SnifferConnPtr& conn, const QuerySampleQueue& samples, bool blocking,
                         const std::function<void(const api::QuerySample&)>& callback,
                         const CollectOptions& opts) {
  proc::Update("collectQuerySamples", "Started");
  HandleSampleConn(conn, samples, blocking, callback, opts);
  proc::Update("collectQuerySamples", "Exited");
}

}  // namespace kx::samples

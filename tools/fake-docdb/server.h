// The stand-in server: a listener on 127.0.0.1, one thread per client connection (plain TCP or
// TLS), the loaded scenario with its users, counters and faults, and the cursors. Commands are
// dispatched by Session (dispatch.cc) to the handlers in the commands_*.cc files.
//
// Thread-safety: the scenario is swapped as a whole under a lock and read through shared
// pointers; counters, cursors, created users and the connection registry each have their own
// lock. Every connection thread works only on its own Session otherwise.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bson_util.h"
#include "scenario.h"
#include "scram.h"
#include "wire.h"

namespace kx::fake_docdb {

struct Options {
  std::string bind = "127.0.0.1";
  int port = 27017;  // 0: any free port
  std::string scenario_path;
  std::string user = "admin";
  std::string password = "admin";
  std::string tls_cert;  // PEM certificate (chain); TLS is on when set
  std::string tls_key;   // PEM private key; defaults to tls_cert
  std::string tls_ca;    // PEM CA bundle that client certificates must chain to
  bool tls_require_client_cert = false;
  std::string command_log;  // JSON lines of every received command
  int watch_ms = 100;       // how often the scenario file is checked for changes
  bool verbose = false;
  // Answer every command over OP_QUERY, and "getnonce", as DocumentDB's 4.0/5.0 wire does (older
  // drivers and exporters need it); off, OP_QUERY carries only the handshake and the login.
  bool legacy_op_query = false;
};

// One login: its names and roles, and its SCRAM keys, derived on the first login with each
// mechanism. The derivation (thousands of hash rounds) is most of the cost of loading a scenario,
// and most users never log in with both mechanisms, many never at all. The password is kept only
// until every mechanism the user allows has its keys.
class UserRecord {
 public:
  explicit UserRecord(UserSpec s);
  UserRecord(const UserRecord&) = delete;
  UserRecord& operator=(const UserRecord&) = delete;

  UserSpec spec;  // without the password
  bool Allows(const std::string& mechanism) const;
  // The keys for m (a mechanism the user allows); safe from any connection's thread.
  const ScramCredentials& Credentials(ScramMech m) const;

 private:
  mutable std::mutex mu_;
  mutable std::string password_;
  mutable std::optional<ScramCredentials> sha1_;
  mutable std::optional<ScramCredentials> sha256_;
};

// The $currentOp population of one scenario, encoded once when it is loaded (current_op.h).
struct OpPopulation;

// A scenario as loaded: shared by every command that started while it was current.
struct Loaded {
  std::shared_ptr<const Scenario> scenario;
  std::map<std::string, std::shared_ptr<const UserRecord>> users;  // key: db + "\n" + user
  std::unique_ptr<std::atomic<int64_t>[]> fault_left;
  std::shared_ptr<const OpPopulation> current_ops;
  std::chrono::steady_clock::time_point loaded_at;
  int64_t generation = 0;
};

// The documents a cursor hands out: how many, each one's encoded length, and a way to write
// one into a reply. Immutable once built, so batches are written without holding any lock.
class DocSource {
 public:
  virtual ~DocSource() = default;
  virtual size_t size() const = 0;
  virtual size_t Length(size_t i) const = 0;
  virtual void Write(size_t i, char* out) const = 0;  // exactly Length(i) bytes
};

// Encoded documents built into one buffer.
struct DocBuffer final : DocSource {
  std::string data;
  std::vector<uint32_t> offsets;
  void Add(const bson_t* d) {
    offsets.push_back(static_cast<uint32_t>(data.size()));
    data.append(reinterpret_cast<const char*>(bson_get_data(d)), d->len);
  }
  size_t size() const override { return offsets.size(); }
  size_t Length(size_t i) const override {
    return (i + 1 < offsets.size() ? offsets[i + 1] : data.size()) - offsets[i];
  }
  void Write(size_t i, char* out) const override {
    memcpy(out, data.data() + offsets[i], Length(i));
  }
};

// A server-side cursor: the documents still to hand out.
struct Cursor {
  std::string ns;
  std::string owner;  // "db\nuser" of the creator
  std::shared_ptr<const DocSource> docs;
  size_t next = 0;
  std::chrono::steady_clock::time_point last_used;
};

// One batch taken from a cursor: documents [from, to) of docs.
struct Batch {
  std::shared_ptr<const DocSource> docs;
  size_t from = 0, to = 0;
  std::string ns;
  bool exhausted = false;
};

// What a getMore or killCursors finds under a cursor id, in the order the server checks.
enum class CursorCheck { kOk, kNotFound, kOtherUser, kOtherNamespace };

// Where a batch starting at document first ends: at most n documents (n <= 0: no count limit)
// and, beyond the first one, no more than fits in a reply.
size_t BatchEnd(const DocSource& docs, size_t first, int64_t n);

class Server {
 public:
  explicit Server(Options opts);
  ~Server();

  // Loads the scenario, binds and listens; false with a message on failure.
  bool Start(std::string* error);
  int port() const { return port_; }
  std::string Address() const;  // "127.0.0.1:<port>"
  // Serves until Stop(); then closes every connection and joins every thread.
  void Run();
  void Stop();

  // Re-reads the scenario file (or the built-in default without one).
  bool Reload(std::string* error);

  std::shared_ptr<const Loaded> Current() const;
  const Options& options() const { return opts_; }

  // Users: the loaded scenario's and the flag user, plus users created at run time.
  std::shared_ptr<const UserRecord> FindUser(const Loaded& l, const std::string& db,
                                             const std::string& user) const;
  // False when the user exists already.
  bool CreateUser(const UserSpec& spec);

  // serverStatus values at one instant (one lock and one clock reading for a whole reply):
  // counters at their configured rates plus their noise, uptime since the last restart.
  class CounterReader {
   public:
    double Value(std::string_view path) const;
    double UptimeSeconds() const { return uptime_; }

   private:
    friend class Server;
    std::unique_lock<std::mutex> lock_;
    const CounterMap* base_ = nullptr;
    const CounterMap* rates_ = nullptr;
    const CounterMap* noise_ = nullptr;
    std::minstd_rand* noise_rng_ = nullptr;  // guarded by lock_
    double secs_ = 0, uptime_ = 0;
  };
  // The values of one serverStatus reply; with "perPoll" each call is one more second of load.
  CounterReader Counters() const;
  double UptimeSeconds() const;
  int64_t CurrentConnections() const { return open_connections_.load(); }
  int64_t TotalConnections() const { return total_connections_.load(); }
  int64_t OpenCursors() const;
  std::chrono::steady_clock::time_point started() const { return started_at_; }

  // Cursors: the first batch is taken by the caller, the rest kept under the returned id.
  int64_t StoreCursor(Cursor c);
  // Takes the next batch of a cursor on namespace ns (at most n documents and ~16 MB; n <= 0: no
  // count limit) for owner. Anything but kOk takes nothing; kOtherNamespace gives the cursor's own
  // namespace in out->ns.
  CursorCheck NextBatch(int64_t id, const std::string& owner, const std::string& ns, int64_t n,
                        Batch* out);
  // Whether the cursor exists and is owner's (kNotFound, kOtherUser or kOk); its namespace in *ns.
  CursorCheck CheckCursor(int64_t id, const std::string& owner, std::string* ns) const;
  bool KillCursor(int64_t id);

  // The command log (when enabled): one JSON line per command.
  void LogCommand(const std::string& db, const std::string& name, const bson_t* cmd);

  void Say(const std::string& line);  // a line on standard output, flushed

 private:
  friend class Session;
  void AcceptLoop();
  void WatchLoop();
  void Serve(int fd, std::string peer, int64_t conn_id);
  void Install(std::shared_ptr<Scenario> s);
  void DropAllConnections();
  void SweepCursors();
  // Seconds the counters have moved for since the last load (counters_mu_ held): the time
  // passed, or with "perPoll" the serverStatus replies given.
  double CountedSecondsLocked(std::chrono::steady_clock::time_point now) const;
  double UptimeLocked(std::chrono::steady_clock::time_point now) const;

  Options opts_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_pipe_[2] = {-1, -1};
  SSL_CTX* ssl_ctx_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::chrono::steady_clock::time_point started_at_;

  mutable std::mutex scenario_mu_;
  std::shared_ptr<const Loaded> current_;
  int64_t generation_ = 0;
  std::string flag_user_key_;
  std::shared_ptr<const UserRecord> flag_user_;

  mutable std::mutex users_mu_;
  std::map<std::string, std::shared_ptr<const UserRecord>> created_users_;

  mutable std::mutex counters_mu_;
  CounterMap counter_base_;
  CounterMap counter_rates_;
  std::chrono::steady_clock::time_point counters_since_;
  CounterMap counter_noise_;
  mutable std::minstd_rand noise_rng_{20260101};  // guarded by counters_mu_
  bool counter_per_poll_ = false;
  mutable int64_t polls_since_ = 0;  // serverStatus replies since the last load
  double uptime_base_ = 0;
  std::chrono::steady_clock::time_point uptime_since_;

  std::atomic<int64_t> open_connections_{0};
  std::atomic<int64_t> total_connections_{0};
  std::atomic<int64_t> next_conn_id_{1};

  mutable std::mutex cursors_mu_;
  std::map<int64_t, Cursor> cursors_;
  int64_t next_cursor_id_ = 0;

  std::mutex conns_mu_;
  std::map<int64_t, int> conn_fds_;
  std::map<int64_t, std::thread> threads_;
  std::vector<int64_t> finished_;  // connection threads that ended and wait to be joined
  std::thread watcher_;
  std::mutex file_mu_;
  struct FileStamp {
    int64_t sec = -1, nsec = -1, size = -1, ino = -1;
    bool operator==(const FileStamp&) const = default;
  } file_stamp_;  // the scenario file as last read

  std::mutex log_mu_;
  FILE* log_file_ = nullptr;
  std::mutex out_mu_;
};

std::string UserKey(const std::string& db, const std::string& user);

}  // namespace kx::fake_docdb

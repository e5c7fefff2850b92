// The database session: the agent's connection to its one DocumentDB server.
//
// A Session is made from one connection record (Dial) and keeps the settings every client of it
// shares: the single address, a direct connection (no discovery), a 10-second dial time-out,
// a socket time-out (10 seconds unless told otherwise), fail-fast server selection, the login
// and the TLS settings. It runs commands on clients it
// lends itself from a small pool (thread-safe; this is what the command runner uses), and it
// hands out private copies: a SessionCopy owns one client for one worker and can be refreshed
// (its connection dropped, so that the next command dials again) and closed.
//
// A client is a single-threaded mongoc_client_t; a client whose command failed with a network,
// selection or login error is dropped rather than reused, by the pool and by a private copy.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/mongo.h"
#include "db/record.h"

namespace kx::db {

// How long one read or write on an established connection may take. The driver's own default
// (5 minutes) would let a server that stops answering hold a collector, and every tick it misses,
// that long; 10 seconds is well past any monitoring command's normal reply time and still lets
// the status worker report the outage within seconds.
inline constexpr std::chrono::milliseconds kSocketTimeout{10000};

// Settings of a session that do not come from the connection record.
struct DialOptions {
  // Where trusted certificate authorities come from: empty means the host's default store.
  std::string ca_file;
  std::chrono::milliseconds socket_timeout = kSocketTimeout;
};

class Session;
using SessionPtr = std::shared_ptr<Session>;

// A cursor with the client it runs on; the client goes back to its session when this ends.
class Cursor {
 public:
  Cursor(SessionPtr owner, ClientPtr client, CursorPtr cursor);
  ~Cursor();
  Cursor(Cursor&&) = default;
  Cursor& operator=(Cursor&&) = default;

  // The next document (valid until the next call), or null at the end or on error.
  const bson_t* Next();
  // The cursor's error, if any, once Next returned null.
  Error Err() const;

 private:
  SessionPtr owner_;
  ClientPtr client_;
  CursorPtr cursor_;
};

// A worker's private copy of the session.
class SessionCopy {
 public:
  explicit SessionCopy(SessionPtr owner) : owner_(std::move(owner)) {}
  // A command that fails with a network, selection or login error drops the copy's client.
  Result<Bson> RunCommand(const std::string& db, const bson_t* cmd, const bson_t* opts = nullptr);
  // Drops the copy's connection; the next command dials again.
  void Refresh() { client_.reset(); }
  void Close() { client_.reset(); }
  // Whether the copy holds a client (false before the first command and after a drop).
  bool HasClient() const { return client_ != nullptr; }
  const SessionPtr& session() const { return owner_; }

 private:
  SessionPtr owner_;
  ClientPtr client_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Builds the settings; nothing is dialled yet. Errors: "reading PEM: %v", "X509KeyPair: %v",
  // and "no reachable servers" for an address the driver cannot use (the reason at DEBUG level).
  static Result<SessionPtr> New(const Record& r, const DialOptions& opts);

  // Runs cmd on db with a lent client and returns the reply document. When the server refused the
  // command (ok: 0) and refusal is given, its reply document is stored there too.
  Result<Bson> RunCommand(const std::string& db, const bson_t* cmd, const bson_t* opts = nullptr,
                          Bson* refusal = nullptr);
  // Runs a command whose reply is a cursor. cursor_opts (opts when null) are the cursor's own,
  // such as the "batchSize" of its getMores, which the command itself must not carry.
  Result<Cursor> RunCursorCommand(const std::string& db, const bson_t* cmd,
                                  const bson_t* opts = nullptr,
                                  const bson_t* cursor_opts = nullptr);

  std::unique_ptr<SessionCopy> Copy() { return std::make_unique<SessionCopy>(shared_from_this()); }
  // Drops every idle pooled connection.
  void Refresh();

  const Record& record() const { return record_; }
  std::string DefaultDB() const { return "admin"; }

  // A new client with this session's settings (never null).
  ClientPtr NewClient() const;
  // Takes a client back; broken ones are destroyed.
  void Return(ClientPtr c, bool broken);
  ClientPtr Lend();

 private:
  Session() = default;

  Record record_;
  UriPtr uri_;
  bool tls_ = false;
  std::string pem_file_;
  std::string ca_file_;
  std::mutex mu_;
  std::vector<ClientPtr> idle_;
};

// Runs cmd on db with client c; the reply or the mapped error (and whether the client is broken).
// A refusal by the server (its reply says ok: 0) also leaves that reply in *refusal, when given.
Result<Bson> RunOn(mongoc_client_t* c, const std::string& db, const bson_t* cmd, const bson_t* opts,
                   bool* broken, Bson* refusal = nullptr);

// Checks a PEM file holding a certificate and its private key: "reading PEM: %v" or
// "X509KeyPair: %v". An encrypted key is refused: nothing may ask for a pass phrase.
Error CheckKeyPairFile(const std::string& path);

}  // namespace kx::db

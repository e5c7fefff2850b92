// The command runner the collectors share: commands on the agent's one connection, with a
// default database. Bound once by the entry when the connection exists (Bind), before any
// collector starts; safe from any task (the session lends each call its own client).
#pragma once

#include <string>

#include "core/error.h"
#include "db/session.h"

namespace kx::db {

class MongoDBConnector {
 public:
  MongoDBConnector() = default;
  explicit MongoDBConnector(SessionPtr s, std::string default_db = "")
      : session_(std::move(s)),
        default_db_(default_db.empty() && session_ ? session_->DefaultDB()
                                                   : std::move(default_db)) {}

  // Runs cmd on database db and returns the reply document. A refusal by the server (ok: 0) is
  // an error; with refusal given, the server's reply document is kept there as well, for
  // callers that read the reply's own "code" and "errmsg".
  Result<Bson> RunCommand(const std::string& db, const bson_t* cmd, const bson_t* opts = nullptr,
                          Bson* refusal = nullptr) const;
  Result<Bson> RunCommandDefaultDB(const bson_t* cmd, const bson_t* opts = nullptr) const;
  // cursor_opts: see Session::RunCursorCommand.
  Result<Cursor> RunCursorCommandDefaultDB(const bson_t* cmd, const bson_t* opts = nullptr,
                                           const bson_t* cursor_opts = nullptr) const;

  const SessionPtr& session() const { return session_; }

 private:
  SessionPtr session_;
  std::string default_db_;
};

// The process-wide runner bound to the agent's connection.
void Bind(SessionPtr s);
MongoDBConnector& Runner();

}  // namespace kx::db

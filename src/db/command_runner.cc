#include "db/command_runner.h"

#include "core/format.h"

namespace kx::db {

Result<Bson> MongoDBConnector::RunCommand(const std::string& db, const bson_t* cmd,
                                          const bson_t* opts, Bson* refusal) const {
  if (!session_ || db.empty()) return Error(Sprintf("Error getting database %s", db));
  return session_->RunCommand(db, cmd, opts, refusal);
}

Result<Bson> MongoDBConnector::RunCommandDefaultDB(const bson_t* cmd, const bson_t* opts) const {
  if (!session_) return Error(Sprintf("Error getting database %s", default_db_));
  return session_->RunCommand(default_db_, cmd, opts);
}

Result<Cursor> MongoDBConnector::RunCursorCommandDefaultDB(const bson_t* cmd, const bson_t* opts,
                                                           const bson_t* cursor_opts) const {
  if (!session_) return Error(Sprintf("Error getting database %s", default_db_));
  return session_->RunCursorCommand(default_db_, cmd, opts, cursor_opts);
}

namespace {
MongoDBConnector& Global() {
  static MongoDBConnector runner;
  return runner;
}
}  // namespace

void Bind(SessionPtr s) { Global() = MongoDBConnector(std::move(s)); }
MongoDBConnector& Runner() { return Global(); }

}  // namespace kx::db

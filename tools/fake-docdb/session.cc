#include "session.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace kx::fake_docdb {

Doc ErrorReply(int32_t code, const std::string& errmsg, const std::string& code_name) {
  Doc d;
  BSON_APPEND_DOUBLE(d.get(), "ok", 0.0);
  BSON_APPEND_UTF8(d.get(), "errmsg", errmsg.c_str());
  BSON_APPEND_INT32(d.get(), "code", code);
  if (!code_name.empty()) BSON_APPEND_UTF8(d.get(), "codeName", code_name.c_str());
  return d;
}

Doc UnauthorizedReply(const Loaded& l) {
  return ErrorReply(13, l.scenario->unauthorized_message, "Unauthorized");
}

Doc NoSuchCommandReply(const Loaded& l, const std::string& name) {
  const std::string& text = l.scenario->no_such_command_message;
  return ErrorReply(59, text.empty() ? "no such command: '" + name + "'" : text, "CommandNotFound");
}

void AppendOk(bson_t* reply) { BSON_APPEND_DOUBLE(reply, "ok", 1.0); }

// ---------------------------------------------------------------------------------------------
// Roles

bool Session::HasAnyRole(std::initializer_list<const char*> roles, const std::string& db) const {
  if (!user_) return false;
  for (auto& r : user_->spec.roles) {
    if (r.db != db) continue;
    for (const char* want : roles)
      if (r.role == want) return true;
  }
  return false;
}

bool Session::CanMonitorCluster() const {
  return HasAnyRole({"clusterMonitor", "clusterManager", "clusterAdmin", "root", "__system"},
                    "admin");
}

bool Session::CanRead(const std::string& db) const {
  return HasAnyRole({"read", "readWrite", "dbAdmin", "dbOwner"}, db) || CanSeeAllDatabases();
}

bool Session::CanSeeAllDatabases() const {
  return HasAnyRole(
      {"readAnyDatabase", "readWriteAnyDatabase", "dbAdminAnyDatabase", "root", "__system"},
      "admin");
}

bool Session::CanAdminUsers(const std::string& db) const {
  return HasAnyRole({"userAdmin", "dbOwner"}, db) ||
         HasAnyRole({"userAdminAnyDatabase", "root", "__system"}, "admin");
}

// ---------------------------------------------------------------------------------------------
// Dispatch

namespace {
bool IsHandshake(const std::string& name) {
  return name == "hello" || name == "isMaster" || name == "ismaster";
}
bool IsAuth(const std::string& name) { return name == "saslStart" || name == "saslContinue"; }

// What servers since 5.1 still run over the legacy OP_QUERY: the handshake and the login.
bool AllowedOverOpQuery(const std::string& name) {
  static const char* kAllowed[] = {"_isSelf",  "authenticate", "buildinfo",    "buildInfo", "hello",
                                   "isMaster", "ismaster",     "saslContinue", "saslStart"};
  for (const char* n : kAllowed)
    if (name == n) return true;
  return false;
}

// Commands that the server answers without a login.
bool NeedsNoLogin(const std::string& name) {
  static const char* kOpen[] = {"ping",        "buildInfo", "buildinfo",  "connectionStatus",
                                "endSessions", "logout",    "whatsmyuri", "getLastError"};
  for (const char* n : kOpen)
    if (name == n) return true;
  return IsHandshake(name) || IsAuth(name);
}

bool IsCurrentOpAggregate(const bson_t* cmd) {
  bson_t pipeline, first;
  if (!GetArray(cmd, "pipeline", &pipeline) || !GetDoc(&pipeline, "0", &first)) return false;
  return FirstKey(&first) == "$currentOp";
}

bool GetPayload(const bson_t* cmd, std::string* out) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, cmd, "payload")) return false;
  if (BSON_ITER_HOLDS_BINARY(&it)) {
    bson_subtype_t sub;
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_binary(&it, &sub, &len, &data);
    out->assign(reinterpret_cast<const char*>(data), len);
    return true;
  }
  if (BSON_ITER_HOLDS_UTF8(&it)) {  // some clients send base64 text
    uint32_t len = 0;
    const char* s = bson_iter_utf8(&it, &len);
    return Base64Decode(std::string_view(s, len), out);
  }
  return false;
}

Doc SaslReply(const std::string& payload, bool done) {
  Doc d;
  BSON_APPEND_INT32(d.get(), "conversationId", 1);
  BSON_APPEND_BOOL(d.get(), "done", done);
  bson_append_binary(d.get(), "payload", -1, BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const uint8_t*>(payload.data()),
                     static_cast<uint32_t>(payload.size()));
  AppendOk(d.get());
  return d;
}

Doc AuthFailed() { return ErrorReply(18, "Authentication failed.", "AuthenticationFailed"); }
}  // namespace

const FaultSpec* Session::MatchFault(const Loaded& l, const std::string& name, const Request& req) {
  const auto& faults = l.scenario->faults;
  for (size_t i = 0; i < faults.size(); ++i) {
    const FaultSpec& f = faults[i];
    bool hit;
    if (f.command == "*")
      hit = !IsHandshake(name) && !IsAuth(name);
    else if (f.command == "$currentOp")
      hit = name == "aggregate" && IsCurrentOpAggregate(req.command.get());
    else
      hit = f.command == name;
    if (!hit || (!f.db.empty() && f.db != req.db)) continue;
    std::atomic<int64_t>& left = l.fault_left[i];
    int64_t n = left.load();
    for (;;) {
      if (n < 0) return &f;  // unlimited
      if (n == 0) break;
      if (left.compare_exchange_weak(n, n - 1)) return &f;
    }
  }
  return nullptr;
}

Outcome Session::Handle(const Request& req) {
  // A message that arrived damaged is answered, never run or logged as a command.
  if (req.bad_checksum)
    return Outcome{ErrorReply(288, "OP_MSG checksum does not match contents", "ChecksumMismatch")};
  const std::string name = req.Name();
  server_.LogCommand(req.db, name, req.command.get());
  if (req.op_code == kOpQuery && !server_.options().legacy_op_query && !AllowedOverOpQuery(name))
    return Outcome{
        ErrorReply(352,
                   "Unsupported OP_QUERY command: " + name +
                       ". The client driver may require an upgrade. For more details see "
                       "https://dochub.mongodb.org/core/legacy-opcode-removal",
                   "UnsupportedOpQueryCommand")};
  std::shared_ptr<const Loaded> l = server_.Current();
  if (const FaultSpec* f = MatchFault(*l, name, req)) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(f->delay_ms);
    while (!server_.stopping_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(f->delay_ms, 10)));
    switch (f->action) {
      case FaultAction::kDelay:
        break;
      case FaultAction::kDrop:
        return Outcome::Drop();
      case FaultAction::kError:
        return Outcome{ErrorReply(f->code, f->errmsg, f->code_name)};
      case FaultAction::kUnauthorized:
        return Outcome{UnauthorizedReply(*l)};
      case FaultAction::kNoSuchCommand:
        return Outcome{NoSuchCommandReply(*l, name)};
    }
  }
  return Dispatch(req, *l, name);
}

Outcome Session::Dispatch(const Request& req, const Loaded& l, const std::string& name) {
  if (IsHandshake(name)) return Outcome{HelloReply(req, *this, l)};
  if (name == "saslStart") return Outcome{SaslStart(req, l)};
  if (name == "saslContinue") return Outcome{SaslContinue(req)};
  if (name == "getnonce" && server_.options().legacy_op_query) {
    // The nonce of the retired MONGODB-CR login; old drivers also use it as a ping.
    Doc d;
    BSON_APPEND_UTF8(d.get(), "nonce", "2375531c32080ae8");
    AppendOk(d.get());
    return Outcome{std::move(d)};
  }
  Handler h = FindHandler(name);
  if (!h) return Outcome{NoSuchCommandReply(l, name)};
  if (!user_ && !NeedsNoLogin(name)) return Outcome{UnauthorizedReply(l)};
  if (name == "logout") {
    user_.reset();
  }
  return Outcome{h(req, *this, l)};
}

Doc Session::SaslStart(const Request& req, const Loaded& l) {
  scram_.reset();
  auto mech = GetString(req.command.get(), "mechanism").value_or("");
  ScramMech m;
  if (mech == "SCRAM-SHA-1")
    m = ScramMech::kSha1;
  else if (mech == "SCRAM-SHA-256")
    m = ScramMech::kSha256;
  else
    return ErrorReply(334,
                      "Received authentication for mechanism " + mech + " which is not enabled",
                      "MechanismUnavailable");
  std::string payload, server_first, why;
  if (!GetPayload(req.command.get(), &payload))
    return ErrorReply(2, "no payload in saslStart", "BadValue");
  auto conv = std::make_unique<ScramConversation>(m);
  std::string db = req.db;
  auto lookup = [&](const std::string& user) -> const ScramCredentials* {
    auto rec = server_.FindUser(l, db, user);
    if (!rec || !rec->Allows(mech)) return nullptr;
    user_candidate_ = rec;
    return &rec->Credentials(m);
  };
  if (!conv->Start(payload, lookup, &server_first, &why)) {
    if (server_.options().verbose)
      fprintf(stderr, "fake-docdb: saslStart failed: %s\n", why.c_str());
    return AuthFailed();
  }
  scram_ = std::move(conv);
  scram_db_ = db;
  scram_mech_ = mech;
  bson_t options;
  scram_skip_empty_ = GetDoc(req.command.get(), "options", &options) &&
                      GetBool(&options, "skipEmptyExchange").value_or(false);
  scram_awaiting_empty_ = false;
  return SaslReply(server_first, false);
}

Doc Session::SaslContinue(const Request& req) {
  if (scram_awaiting_empty_) {  // the empty last round of clients that do not skip it
    scram_awaiting_empty_ = false;
    scram_.reset();
    return SaslReply("", true);
  }
  if (!scram_) return ErrorReply(17, "No SASL session state found", "ProtocolError");
  std::string payload, server_final, why;
  if (!GetPayload(req.command.get(), &payload) || !scram_->Finish(payload, &server_final, &why)) {
    if (server_.options().verbose)
      fprintf(stderr, "fake-docdb: saslContinue failed: %s\n", why.c_str());
    scram_.reset();
    user_candidate_.reset();
    return AuthFailed();
  }
  user_ = std::move(user_candidate_);
  if (scram_skip_empty_) {
    scram_.reset();
    return SaslReply(server_final, true);
  }
  scram_awaiting_empty_ = true;
  return SaslReply(server_final, false);
}

}  // namespace kx::fake_docdb

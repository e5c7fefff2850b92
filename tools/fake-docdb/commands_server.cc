/*
 * Builds the replies to the handshake, diagnostic, user creation and replica set commands of a
 * fake document database server, and maps command names to the functions that answer them. A
 * handler takes the request, the session and the loaded scenario, and returns either a finished
 * document closed by AppendOk or an error reply. Handlers that need rights test them before they
 * look at the scenario or the arguments. Fixed facts come from the scenario, while connection and
 * cursor figures add what the server really holds to the scenario's counters. Nested documents
 * share their parent's buffer, so each one has to be closed before its parent is written to again.
 */
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "commands.h"

namespace kx::fake_docdb {

namespace {
// Uses the wall clock because BSON dates are milliseconds since the Unix epoch; a steady clock has
// no such fixed origin.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Turns the scenario's version into the highest wire version that clients see. "4.0" gives 7,
// "4.2" gives 8, "4.4" gives 9, "5.0" gives 13, "6.0" gives 17 and 7 or later gives 21. Text that
// doesn't parse leaves both numbers at 0 and so gives 6.
int WireVersion(const std::string& version) {
  int major = 0, minor = 0;
  sscanf(version.c_str(), "%d.%d", &major, &minor);
  if (major < 4) return 6;
  if (major == 4) return minor < 2 ? 7 : (minor < 4 ? 8 : 9);
  if (major == 5) return 13;
  if (major == 6) return 17;
  return 21;
}

// Returns the first member in state 1, or null when the set has no primary, so callers must test
// the result. The pointer refers into the scenario's own list and is valid only as long as that
// list is.
const MemberSpec* Primary(const Scenario& s) {
  for (auto& m : s.members)
    if (m.state == 1) return &m;
  return nullptr;
}

// The numbers are replica set member states. A state without a case here still gets a name, so the
// result is never null.
const char* StateStr(int state) {
  switch (state) {
    case 1: return "PRIMARY";
    case 2: return "SECONDARY";
    case 7: return "ARBITER";
    case 8: return "DOWN";
    default: return "UNKNOWN";
  }
}

// Rounds down before the cast, so a counter that stands at 12.9 is reported as 12 until it really
// reaches 13.
int64_t Counter(const Server::CounterReader& c, std::string_view path) {
  return static_cast<int64_t>(std::floor(c.Value(path)));
}

// Writes one sub-document whose field names are the bare keys and whose values are looked up under
// prefix plus key. With prefix "metrics.ttl." and key "passes" it reads "metrics.ttl.passes" and
// writes the field "passes". The prefix must bring its own final dot, and prefix and key together
// must fit into path.
void AppendCounters(bson_t* parent, const char* name, const Server::CounterReader& c,
                    std::string_view prefix, std::initializer_list<const char*> keys) {
  bson_t sub;
  char path[128];
  memcpy(path, prefix.data(), prefix.size());
  bson_append_document_begin(parent, name, -1, &sub);
  for (const char* k : keys) {
    size_t n = strlen(k);
    // The prefix stays in place and each key overwrites the one before it. No terminator is
    // needed, because the string_view carries the length, and so leftovers of a longer key do no
    // harm.
    memcpy(path + prefix.size(), k, n);
    BSON_APPEND_INT64(&sub, k, Counter(c, std::string_view(path, prefix.size() + n)));
  }
  bson_append_document_end(parent, &sub);
}

// The role names that CreateUser accepts; a name outside this list is answered with RoleNotFound.
// A new entry that AdminOnlyRole matches can be granted on the admin database only.
const char* const kBuiltinRoles[] = {"read", "readWrite", "dbAdmin", "dbOwner", "userAdmin",
                                     "clusterAdmin", "clusterManager", "clusterMonitor",
                                     "hostManager", "backup", "restore", "readAnyDatabase",
                                     "readWriteAnyDatabase", "userAdminAnyDatabase",
                                     "dbAdminAnyDatabase", "root"};

// Tells which roles exist on the admin database alone. The first test matches anywhere in the
// name, as in readAnyDatabase; rfind with position 0 is a prefix test, which catches clusterAdmin,
// clusterManager and clusterMonitor.
bool AdminOnlyRole(const std::string& r) {
  return r.find("AnyDatabase") != std::string::npos || r.rfind("cluster", 0) == 0 ||
         r == "hostManager" || r == "backup" || r == "restore" || r == "root";
}
}  // namespace

// Builds the handshake reply. It makes no rights check, since clients send this command before
// they log in, and it has no error path, hence the plain Doc result. It isn't in FindHandler's
// table, so a caller has to reach it directly.
Doc HelloReply(const Request& req, Session& s, const Loaded& l) {
  const Scenario& sc = *l.scenario;
  Doc d;
  bson_t* b = d.get();
  const bool primary = sc.IsPrimary();
  // The name of the field follows the name of the command: hello gets the newer one, and other
  // spellings get the one that older clients look for.
  if (req.Name() == "hello")
    BSON_APPEND_BOOL(b, "isWritablePrimary", primary);
  else
    BSON_APPEND_BOOL(b, "ismaster", primary);
  BSON_APPEND_BOOL(b, "secondary", !primary);
  // Drivers take a server with setName for a replica set member, so a standalone scenario must
  // leave out this whole group of fields.
  if (!sc.repl_set.empty()) {
    BSON_APPEND_UTF8(b, "setName", sc.repl_set.c_str());
    BSON_APPEND_INT32(b, "setVersion", 1);
    bson_t hosts;
    IndexKey key;
    uint32_t i = 0;
    bson_append_array_begin(b, "hosts", -1, &hosts);
    // Only primaries and secondaries are listed as hosts. The index advances per host written
    // rather than per member, so the array keys have no gaps: states 1, 7, 2 give the keys 0 and
    // 1.
    for (auto& m : sc.members)
      if (m.state == 1 || m.state == 2) bson_append_utf8(&hosts, key(i++), -1, m.host.c_str(), -1);
    bson_append_array_end(b, &hosts);
    // With no member in state 1 the field is left out, which is how a client learns that the set
    // has no primary at the moment.
    if (const MemberSpec* p = Primary(sc)) BSON_APPEND_UTF8(b, "primary", p->host.c_str());
    BSON_APPEND_UTF8(b, "me", sc.host.c_str());
  }
  BSON_APPEND_INT32(b, "maxBsonObjectSize", kMaxBsonObjectSize);
  BSON_APPEND_INT32(b, "maxMessageSizeBytes", kMaxMessageSize);
  BSON_APPEND_INT32(b, "maxWriteBatchSize", 100000);
  BSON_APPEND_DATE_TIME(b, "localTime", NowMillis());
  BSON_APPEND_INT32(b, "logicalSessionTimeoutMinutes", 30);
  BSON_APPEND_INT32(b, "connectionId", static_cast<int32_t>(s.conn_id()));
  BSON_APPEND_INT32(b, "minWireVersion", 0);
  BSON_APPEND_INT32(b, "maxWireVersion", WireVersion(sc.version));
  BSON_APPEND_BOOL(b, "readOnly", false);
  // saslSupportedMechs: "db.user" asks which mechanisms that user may use.
  if (auto who = GetString(req.command.get(), "saslSupportedMechs")) {
    // Splits at the first dot, so the user name may contain dots but the database may not:
    // "admin.app.reader" is user app.reader on admin. A value without a dot, or a user that isn't
    // found, just leaves the field out and the handshake still succeeds.
    size_t dot = who->find('.');
    if (dot != std::string::npos) {
      if (auto rec = s.server().FindUser(l, who->substr(0, dot), who->substr(dot + 1))) {
        bson_t mechs;
        IndexKey key;
        bson_append_array_begin(b, "saslSupportedMechs", -1, &mechs);
        for (uint32_t i = 0; i < rec->spec.mechanisms.size(); ++i)
          BSON_APPEND_UTF8(&mechs, key(i), rec->spec.mechanisms[i].c_str());
        bson_append_array_end(b, &mechs);
      }
    }
  }
  AppendOk(b);
  return d;
}

// Replies with ok alone. FindHandler also sends endSessions and logout here, so both are
// acknowledged without any change to the session.
Outcome Ping(const Request&, Session&, const Loaded&) {
  Doc d;
  AppendOk(d.get());
  return d;
}

Outcome WhatsMyUri(const Request&, Session& s, const Loaded&) {
  Doc d;
  BSON_APPEND_UTF8(d.get(), "you", s.peer().c_str());
  AppendOk(d.get());
  return d;
}

// Describes the build from the scenario's version and fixed values. It needs no login, and the
// session parameter is unused.
Outcome BuildInfo(const Request&, Session&, const Loaded& l) {
  const std::string& v = l.scenario->version;
  int parts[3] = {0, 0, 0};
  // Parts that are missing stay 0, and parsing stops at the first character that doesn't fit.
  // "6.0" becomes 6, 0, 0, and "7.0.5-rc1" becomes 7, 0, 5, while the version field above the
  // array keeps the full text.
  sscanf(v.c_str(), "%d.%d.%d", &parts[0], &parts[1], &parts[2]);
  Doc d;
  bson_t* b = d.get();
  BSON_APPEND_UTF8(b, "version", v.c_str());
  BSON_APPEND_UTF8(b, "gitVersion", "1e3f1a9c2b7d4e5f6a7b8c9d0e1f2a3b4c5d6e7f");
  bson_t arr, empty;
  // An empty array must still be opened and closed to appear in the reply. The same bson_t can
  // serve again for storageEngines because begin sets it up anew.
  bson_append_array_begin(b, "modules", -1, &empty);
  bson_append_array_end(b, &empty);
  BSON_APPEND_UTF8(b, "allocator", "system");
  BSON_APPEND_UTF8(b, "javascriptEngine", "none");
  BSON_APPEND_UTF8(b, "sysInfo", "deprecated");
  bson_append_array_begin(b, "versionArray", -1, &arr);
  BSON_APPEND_INT32(&arr, "0", parts[0]);
  BSON_APPEND_INT32(&arr, "1", parts[1]);
  BSON_APPEND_INT32(&arr, "2", parts[2]);
  BSON_APPEND_INT32(&arr, "3", 0);
  bson_append_array_end(b, &arr);
  BSON_APPEND_INT32(b, "bits", 64);
  BSON_APPEND_BOOL(b, "debug", false);
  BSON_APPEND_INT32(b, "maxBsonObjectSize", kMaxBsonObjectSize);
  bson_append_array_begin(b, "storageEngines", -1, &empty);
  bson_append_array_end(b, &empty);
  AppendOk(b);
  return d;
}

// Mixes three sources: fixed values of the scenario, counters that the reader evaluates by path,
// and live figures of this server process.
Outcome ServerStatus(const Request&, Session& s, const Loaded& l) {
  if (!s.CanMonitorCluster()) return UnauthorizedReply(l);
  Server& srv = s.server();
  const Scenario& sc = *l.scenario;
  // Looked up on the first call and then kept, since the id of a running process doesn't change.
  static const int64_t pid = getpid();
  const Server::CounterReader c = srv.Counters();
  Doc d;
  bson_t* b = d.get();
  // The uptime appears in three forms. At 12.5 seconds uptime is 12.0 as a double, uptimeMillis is
  // 12500 with the fraction kept, and uptimeEstimate is 12.
  double uptime = std::floor(c.UptimeSeconds());
  BSON_APPEND_UTF8(b, "host", sc.host.c_str());
  BSON_APPEND_UTF8(b, "version", sc.version.c_str());
  BSON_APPEND_UTF8(b, "process", "mongod");
  BSON_APPEND_INT64(b, "pid", pid);
  BSON_APPEND_DOUBLE(b, "uptime", uptime);
  BSON_APPEND_INT64(b, "uptimeMillis", static_cast<int64_t>(c.UptimeSeconds() * 1000));
  BSON_APPEND_INT64(b, "uptimeEstimate", static_cast<int64_t>(uptime));
  BSON_APPEND_DATE_TIME(b, "localTime", NowMillis());

  bson_t sub, sub2;
  // Real connections come on top of the scenario's figure, so a scenario that sets 200 reports 203
  // while three clients are connected.
  int64_t current = srv.CurrentConnections() + Counter(c, "connections.current");
  // A scenario that gives this counter a value or a rate decides it outright. Otherwise it is what
  // remains of max_connections, held at 0 when the simulated load exceeds the limit: a maximum of
  // 100 with 120 current gives 0, not -20.
  int64_t available = sc.counters.count("connections.available") || sc.rates.count("connections.available")
                          ? Counter(c, "connections.available")
                          : std::max<int64_t>(0, sc.max_connections - current);
  bson_append_document_begin(b, "connections", -1, &sub);
  BSON_APPEND_INT32(&sub, "current", static_cast<int32_t>(current));
  BSON_APPEND_INT32(&sub, "available", static_cast<int32_t>(available));
  BSON_APPEND_INT64(&sub, "totalCreated", srv.TotalConnections() + Counter(c, "connections.totalCreated"));
  bson_append_document_end(b, &sub);

  AppendCounters(b, "opcounters", c, "opcounters.", {"insert", "query", "update", "delete", "getmore", "command"});
  AppendCounters(b, "opcountersRepl", c, "opcountersRepl.", {"insert", "query", "update", "delete", "getmore", "command"});

  // The nesting here is metrics, then cursor, then open. The inner documents must be ended in
  // reverse order, and sub can take document and ttl only after sub2 is closed.
  bson_append_document_begin(b, "metrics", -1, &sub);
  bson_append_document_begin(&sub, "cursor", -1, &sub2);
  BSON_APPEND_INT64(&sub2, "timedOut", Counter(c, "metrics.cursor.timedOut"));
  bson_t open;
  bson_append_document_begin(&sub2, "open", -1, &open);
  BSON_APPEND_INT64(&open, "noTimeout", Counter(c, "metrics.cursor.open.noTimeout"));
  BSON_APPEND_INT64(&open, "pinned", Counter(c, "metrics.cursor.open.pinned"));
  // Cursors that clients hold open on this server are added to the simulated ones, so opening one
  // raises the total by one.
  BSON_APPEND_INT64(&open, "total", srv.OpenCursors() + Counter(c, "metrics.cursor.open.total"));
  bson_append_document_end(&sub2, &open);
  bson_append_document_end(&sub, &sub2);
  AppendCounters(&sub, "document", c, "metrics.document.", {"deleted", "inserted", "returned", "updated"});
  AppendCounters(&sub, "ttl", c, "metrics.ttl.", {"deletedDocuments", "passes"});
  bson_append_document_end(b, &sub);

  AppendCounters(b, "transactions", c, "transactions.",
                 {"currentActive", "currentInactive", "currentOpen", "totalAborted", "totalCommitted", "totalStarted"});
  AppendOk(b);
  return d;
}

// Tells the caller about its own login only, which is why no right is required. Without a login
// the user and role arrays are still present but empty.
Outcome ConnectionStatus(const Request& req, Session& s, const Loaded&) {
  const bool privileges = GetBool(req.command.get(), "showPrivileges").value_or(false);
  Doc d;
  bson_t* b = d.get();
  bson_t info, users, roles, u;
  IndexKey key;
  bson_append_document_begin(b, "authInfo", -1, &info);
  bson_append_array_begin(&info, "authenticatedUsers", -1, &users);
  if (const UserRecord* r = s.user()) {
    // A session has at most one user here, so the array index can be a constant.
    bson_append_document_begin(&users, "0", -1, &u);
    BSON_APPEND_UTF8(&u, "user", r->spec.user.c_str());
    BSON_APPEND_UTF8(&u, "db", r->spec.db.c_str());
    bson_append_document_end(&users, &u);
  }
  bson_append_array_end(&info, &users);
  bson_append_array_begin(&info, "authenticatedUserRoles", -1, &roles);
  if (const UserRecord* r = s.user()) {
    for (uint32_t i = 0; i < r->spec.roles.size(); ++i) {
      bson_append_document_begin(&roles, key(i), -1, &u);
      BSON_APPEND_UTF8(&u, "role", r->spec.roles[i].role.c_str());
      BSON_APPEND_UTF8(&u, "db", r->spec.roles[i].db.c_str());
      bson_append_document_end(&roles, &u);
    }
  }
  bson_append_array_end(&info, &roles);
  if (privileges) {
    // A coarse rendering: what the monitoring commands need, by what the roles grant.
    bson_t privs, p, res, acts;
    // Counts the privileges written, not the checks made, so the second block gets key 0 when the
    // first one is skipped.
    uint32_t n = 0;
    bson_append_array_begin(&info, "authenticatedUserPrivileges", -1, &privs);
    if (s.CanMonitorCluster()) {
      bson_append_document_begin(&privs, key(n++), -1, &p);
      bson_append_document_begin(&p, "resource", -1, &res);
      BSON_APPEND_BOOL(&res, "cluster", true);
      bson_append_document_end(&p, &res);
      bson_append_array_begin(&p, "actions", -1, &acts);
      const char* a[] = {"inprog", "listDatabases", "replSetGetConfig", "replSetGetStatus", "serverStatus"};
      // The bound must equal the number of entries in the array above; change both together. The
      // same holds for the second list below.
      for (uint32_t i = 0; i < 5; ++i) BSON_APPEND_UTF8(&acts, key(i), a[i]);
      bson_append_array_end(&p, &acts);
      bson_append_document_end(&privs, &p);
    }
    if (s.CanSeeAllDatabases()) {
      bson_append_document_begin(&privs, key(n++), -1, &p);
      bson_append_document_begin(&p, "resource", -1, &res);
      BSON_APPEND_UTF8(&res, "db", "");
      BSON_APPEND_UTF8(&res, "collection", "");
      bson_append_document_end(&p, &res);
      bson_append_array_begin(&p, "actions", -1, &acts);
      const char* a[] = {"collStats", "dbStats", "find", "listCollections", "listIndexes"};
      for (uint32_t i = 0; i < 5; ++i) BSON_APPEND_UTF8(&acts, key(i), a[i]);
      bson_append_array_end(&p, &acts);
      bson_append_document_end(&privs, &p);
    }
    bson_append_array_end(&info, &privs);
  }
  bson_append_document_end(b, &info);
  AppendOk(b);
  return d;
}

// Checks every argument before it calls the server, so a refused command leaves no half-made user
// behind. The new user belongs to the database that the command runs on, and the caller's right is
// tested against that same database.
Outcome CreateUser(const Request& req, Session& s, const Loaded& l) {
  if (!s.CanAdminUsers(req.db)) return UnauthorizedReply(l);
  const bson_t* cmd = req.command.get();
  UserSpec spec;
  spec.db = req.db;
  auto name = GetString(cmd, "createUser");
  auto pwd = GetString(cmd, "pwd");
  if (!name || name->empty()) return ErrorReply(2, "User name must be a non-empty string", "BadValue");
  if (!pwd || pwd->empty()) return ErrorReply(2, "Must provide a 'pwd' field for all user documents", "BadValue");
  spec.user = *name;
  spec.password = *pwd;
  bson_t roles;
  // The array has to be present but may be empty, which creates a user without roles.
  if (!GetArray(cmd, "roles", &roles)) return ErrorReply(2, "\"createUser\" command requires a \"roles\" array", "BadValue");
  bson_iter_t it;
  bson_iter_init(&it, &roles);
  while (bson_iter_next(&it)) {
    // A role given as a plain string applies to the command's database, while one given as a
    // document may name another. Run on shop, "read" means read@shop, and a document with role
    // read and db sales means read@sales.
    RoleSpec r{"", req.db};
    if (BSON_ITER_HOLDS_UTF8(&it)) {
      r.role = bson_iter_utf8(&it, nullptr);
    } else if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
      uint32_t len;
      const uint8_t* data;
      bson_iter_document(&it, &len, &data);
      bson_t rd;
      // Only a view onto the bytes of the request: nothing is copied and nothing has to be
      // destroyed, but rd must not outlive the command.
      bson_init_static(&rd, data, len);
      r.role = GetString(&rd, "role").value_or("");
      r.db = GetString(&rd, "db").value_or(req.db);
    } else {
      return ErrorReply(14, "role names must be either strings or objects", "TypeMismatch");
    }
    bool known = false;
    for (const char* b : kBuiltinRoles) known = known || r.role == b;
    // An unknown role and an admin-only role on another database get the same answer: backup@admin
    // passes, backup@shop is reported as not found.
    if (!known || (AdminOnlyRole(r.role) && r.db != "admin"))
      return ErrorReply(31, "Could not find role: " + r.role + "@" + r.db, "RoleNotFound");
    spec.roles.push_back(r);
  }
  bson_t mechs;
  // The field is optional. Without it the list that UserSpec starts with stays; with it the
  // caller's list replaces that one entirely, hence the clear.
  if (GetArray(cmd, "mechanisms", &mechs)) {
    spec.mechanisms.clear();
    bson_iter_init(&it, &mechs);
    while (bson_iter_next(&it)) {
      std::string m = BSON_ITER_HOLDS_UTF8(&it) ? bson_iter_utf8(&it, nullptr) : "";
      if (m != "SCRAM-SHA-1" && m != "SCRAM-SHA-256")
        return ErrorReply(2, "Unknown auth mechanism '" + m + "'", "BadValue");
      spec.mechanisms.push_back(m);
    }
    // An explicitly empty list is refused, because the clear above would otherwise leave a user
    // with no mechanism to log in with.
    if (spec.mechanisms.empty()) return ErrorReply(2, "mechanisms field must not be empty", "BadValue");
  }
  // There is no lookup for duplicates beforehand; a false result from this call is what reports
  // that the user exists.
  if (!s.server().CreateUser(spec))
    return ErrorReply(51003, "User \"" + spec.user + "@" + spec.db + "\" already exists", "Location51003");
  Doc d;
  AppendOk(d.get());
  return d;
}

// The rights check comes first, so a caller without rights can't even tell whether the scenario
// has a replica set. A standalone scenario is an error here, not an empty list.
Outcome ReplSetGetStatus(const Request&, Session& s, const Loaded& l) {
  if (!s.CanMonitorCluster()) return UnauthorizedReply(l);
  const Scenario& sc = *l.scenario;
  if (sc.repl_set.empty()) return ErrorReply(76, "not running with --replSet", "NoReplicationEnabled");
  Doc d;
  bson_t* b = d.get();
  BSON_APPEND_UTF8(b, "set", sc.repl_set.c_str());
  BSON_APPEND_DATE_TIME(b, "date", NowMillis());
  int my_state = sc.IsPrimary() ? 1 : 2;
  BSON_APPEND_INT32(b, "myState", my_state);
  BSON_APPEND_INT64(b, "term", 1);
  BSON_APPEND_INT64(b, "heartbeatIntervalMillis", 2000);
  bson_t members, m;
  IndexKey key;
  bson_append_array_begin(b, "members", -1, &members);
  for (uint32_t i = 0; i < sc.members.size(); ++i) {
    const MemberSpec& ms = sc.members[i];
    bson_append_document_begin(&members, key(i), -1, &m);
    // The id is the position in the scenario's member list. ReplSetGetConfig numbers members the
    // same way, so a client can match the two replies by _id.
    BSON_APPEND_INT32(&m, "_id", static_cast<int32_t>(i));
    BSON_APPEND_UTF8(&m, "name", ms.host.c_str());
    // Only state 8 counts as unhealthy; states that StateStr can't name are still reported with
    // health 1.
    BSON_APPEND_DOUBLE(&m, "health", ms.state == 8 ? 0.0 : 1.0);
    BSON_APPEND_INT32(&m, "state", ms.state);
    BSON_APPEND_UTF8(&m, "stateStr", StateStr(ms.state));
    BSON_APPEND_INT64(&m, "uptime", static_cast<int64_t>(s.server().UptimeSeconds()));
    // Written for the answering member only; on the others the field is absent rather than false.
    if (ms.self) BSON_APPEND_BOOL(&m, "self", true);
    bson_append_document_end(&members, &m);
  }
  bson_append_array_end(b, &members);
  AppendOk(b);
  return d;
}

// Takes the set name, the hosts and the arbiter flags from the scenario; the other settings are
// constants. The checks are those of ReplSetGetStatus, in the same order.
Outcome ReplSetGetConfig(const Request&, Session& s, const Loaded& l) {
  if (!s.CanMonitorCluster()) return UnauthorizedReply(l);
  const Scenario& sc = *l.scenario;
  if (sc.repl_set.empty()) return ErrorReply(76, "not running with --replSet", "NoReplicationEnabled");
  Doc d;
  bson_t* b = d.get();
  bson_t cfg, members, m, tags, settings, empty, gle;
  IndexKey key;
  bson_append_document_begin(b, "config", -1, &cfg);
  BSON_APPEND_UTF8(&cfg, "_id", sc.repl_set.c_str());
  BSON_APPEND_INT32(&cfg, "version", 1);
  BSON_APPEND_INT64(&cfg, "protocolVersion", 1);
  BSON_APPEND_BOOL(&cfg, "writeConcernMajorityJournalDefault", true);
  BSON_APPEND_BOOL(&cfg, "configsvr", false);
  bson_append_array_begin(&cfg, "members", -1, &members);
  for (uint32_t i = 0; i < sc.members.size(); ++i) {
    bson_append_document_begin(&members, key(i), -1, &m);
    BSON_APPEND_INT32(&m, "_id", static_cast<int32_t>(i));
    BSON_APPEND_UTF8(&m, "host", sc.members[i].host.c_str());
    BSON_APPEND_BOOL(&m, "arbiterOnly", sc.members[i].state == 7);
    BSON_APPEND_BOOL(&m, "buildIndexes", true);
    BSON_APPEND_BOOL(&m, "hidden", false);
    BSON_APPEND_DOUBLE(&m, "priority", 1.0);
    bson_append_document_begin(&m, "tags", -1, &tags);
    bson_append_document_end(&m, &tags);
    BSON_APPEND_INT64(&m, "slaveDelay", 0);
    BSON_APPEND_INT32(&m, "votes", 1);
    bson_append_document_end(&members, &m);
  }
  bson_append_array_end(&cfg, &members);
  bson_append_document_begin(&cfg, "settings", -1, &settings);
  BSON_APPEND_BOOL(&settings, "chainingAllowed", true);
  // The same interval as heartbeatIntervalMillis in ReplSetGetStatus; keep the two equal so that
  // the replies agree.
  BSON_APPEND_INT32(&settings, "heartbeatIntervalMillis", 2000);
  BSON_APPEND_INT32(&settings, "heartbeatTimeoutSecs", 10);
  BSON_APPEND_INT32(&settings, "electionTimeoutMillis", 10000);
  BSON_APPEND_INT32(&settings, "catchUpTimeoutMillis", -1);
  bson_append_document_begin(&settings, "getLastErrorModes", -1, &empty);
  bson_append_document_end(&settings, &empty);
  bson_append_document_begin(&settings, "getLastErrorDefaults", -1, &gle);
  BSON_APPEND_INT32(&gle, "w", 1);
  BSON_APPEND_INT32(&gle, "wtimeout", 0);
  bson_append_document_end(&settings, &gle);
  bson_oid_t oid;
  // The string must be exactly 24 hex digits. It is constant, so repeated requests see the same
  // set id.
  bson_oid_init_from_string(&oid, "5f3c8a1e9b2d4c6e8f0a1b2c");
  BSON_APPEND_OID(&settings, "replicaSetId", &oid);
  bson_append_document_end(&cfg, &settings);
  bson_append_document_end(b, &cfg);
  AppendOk(b);
  return d;
}

// Finds the handler by exact, case-sensitive name and returns null for an unknown command, which
// the caller must test. A command with two accepted spellings therefore needs two rows, as
// buildInfo has.
Handler FindHandler(const std::string& name) {
  static const std::pair<const char*, Handler> kTable[] = {
      {"ping", Ping},
      {"buildInfo", BuildInfo},
      {"buildinfo", BuildInfo},
      {"serverStatus", ServerStatus},
      {"connectionStatus", ConnectionStatus},
      {"createUser", CreateUser},
      {"replSetGetStatus", ReplSetGetStatus},
      {"replSetGetConfig", ReplSetGetConfig},
      {"endSessions", Ping},
      {"logout", Ping},
      {"whatsmyuri", WhatsMyUri},
      {"listDatabases", ListDatabases},
      {"listCollections", ListCollections},
      {"collStats", CollStats},
      {"listIndexes", ListIndexes},
      {"explain", Explain},
      {"aggregate", Aggregate},
      {"getMore", GetMore},
      {"killCursors", KillCursors},
  };
  for (auto& [n, h] : kTable)
    if (name == n) return h;
  return nullptr;
}

}  // namespace kx::fake_docdb

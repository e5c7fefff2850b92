#include "agent/check.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>

#include "api/client.h"
#include "collectors/cloudwatch_reachable.h"
#include "core/format.h"
#include "core/sys_error.h"
#include "db/api_credentials.h"
#include "db/creds_file.h"
#include "db/driver.h"
#include "db/host_info.h"
#include "db/path_part.h"
#include "db/record.h"
#include "db/session.h"
#include "db/variations.h"
#include "net/conn.h"
#include "net/dial.h"

namespace kx::agent {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Endpoint variations are tried until this long after the start, so that a check against a
// database that is down still ends well within 30 seconds.
constexpr auto kDbBudget = std::chrono::seconds(15);

class Table {
 public:
  explicit Table(std::ostream& out) : out_(out) {}
  void Ok(const std::string& item, const std::string& detail) { Line("ok", item, detail); }
  void Skip(const std::string& item, const std::string& detail) { Line("skip", item, detail); }
  void Fail(const std::string& item, const std::string& detail, const std::string& hint) {
    ++failures_;
    Line("FAIL", item, detail);
    if (!hint.empty()) out_ << "       -> " << hint << "\n";
    out_.flush();
  }
  int failures() const { return failures_; }

 private:
  void Line(const char* verdict, const std::string& item, const std::string& detail) {
    out_ << Sprintf("%-5s  %-18s %s\n", verdict, item, detail);
    out_.flush();
  }
  std::ostream& out_;
  int failures_ = 0;
};

using db::Get;

// "user:****@host:port/db": the form the connection loop logs.
std::string Masked(const db::Record& r) { return db::LoggingDSN(r, true); }

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// What to do about a failed connection attempt, from the driver's text.
std::string ConnectHint(const std::string& err, const config::AgentOptions& o) {
  if (Contains(err, "certificate")) {
    return o.db_ca_file.empty()
               ? "DocumentDB's certificates need the RDS CA bundle: download "
                 "https://truststore.pki.rds.amazonaws.com/global/global-bundle.pem and set "
                 "--db-ca-file to it"
               : "the server's certificate does not verify with --db-ca-file " + o.db_ca_file +
                     ": check that it is the RDS CA bundle of the instance's region";
  }
  if (Contains(err, "uthentication failed") || Contains(err, "auth")) {
    return "the user name or password is wrong: fix \"user\"/\"pass\" in the credentials";
  }
  if (Contains(err, "X509KeyPair") || Contains(err, "reading PEM")) {
    return "the client key file (\"sslKey\") cannot be used: give an unencrypted PEM with the "
           "certificate and its key";
  }
  return "the server did not answer: check the host and port, security groups and that the "
         "agent's host can reach the instance";
}

// The message with the driver's detail behind a summary such as "no reachable servers".
std::string Detailed(const Error& err) {
  const Error* deepest = &err;
  while (deepest->Cause()) deepest = deepest->Cause();
  if (deepest == &err || Contains(err.Message(), deepest->Message())) return err.Message();
  return err.Message() + " (" + deepest->Message() + ")";
}

struct DbOutcome {
  db::SessionPtr session;
  db::Record record;
};

// The credentials of a normal start: the credentials file (the binding's entry or its catch-all),
// else the service's record for this host.
std::optional<db::Record> FindCredentials(const config::AgentConfig& cfg, api::Client* client,
                                          Table& t) {
  const config::AgentOptions& o = cfg.options;
  if (!o.credentials_file.empty()) {
    auto c = db::NewCredsContainer(o.credentials_file);
    if (!c) {
      t.Fail("credentials", c.error().Message(),
             "fix --credentials-file (JSON; see the README's credentials file)");
      return std::nullopt;
    }
    for (const db::HostPort& hp : db::SplitBindingHostPorts(o.binding)) {
      if (auto r = (*c)->GetCredsForHostPort(hp.host, hp.port); r && !r->empty()) {
        t.Ok("credentials",
             Sprintf("from %s (entry for %s:%s)", o.credentials_file, hp.host, hp.port));
        return *r;
      }
    }
    if (auto r = (*c)->GetCredsForHostPort("", "")) {
      t.Ok("credentials", "from " + o.credentials_file);
      return *r;
    }
    t.Fail("credentials", "no catch-all record in " + o.credentials_file,
           "give one record with host, port, user and pass");
    return std::nullopt;
  }
  if (!client) {
    t.Fail("credentials", "no --credentials-file, and no API token to ask the service",
           "give --credentials-file (or --api-token to use the credentials stored at the service)");
    return std::nullopt;
  }
  auto api = db::NewCredentialsAPI(std::shared_ptr<api::Client>(client, [](api::Client*) {}));
  db::Record got;
  db::APIResponse resp;
  if (Error e = api->GetCredentials(o.host_id, "docdb", &got, &resp); e || got.empty()) {
    t.Fail("credentials", Sprintf("none from the service (HTTP %d): %v", resp.status, e),
           "give --credentials-file, or store the credentials at the service");
    return std::nullopt;
  }
  t.Ok("credentials", "from the service");
  return got;
}

std::optional<DbOutcome> Connect(const config::AgentConfig& cfg, const db::Record& base, Table& t) {
  const config::AgentOptions& o = cfg.options;
  const auto deadline = SteadyClock::now() + kDbBudget;
  std::vector<db::Record> tries = db::EndpointVariations(base, o.binding);
  if (tries.empty()) tries.push_back(base);
  db::DialOptions dial{.ca_file = o.db_ca_file, .socket_timeout = std::chrono::seconds(5)};
  std::string last_error;
  for (size_t i = 0; i < tries.size(); ++i) {
    if (i > 0 && SteadyClock::now() >= deadline) {
      t.Skip("connection", Sprintf("%d more endpoint variations not tried (time limit)",
                                   static_cast<int>(tries.size() - i)));
      break;
    }
    const db::Record& r = tries[i];
    // Dial and log in with one ping; the roles are the privileges line's to report.
    auto s = db::Session::New(r, dial);
    Error err = s.error();
    if (s) {
      db::Bson ping = db::Bson::FromJson(R"({"ping": 1})");
      auto reply = (*s)->RunCommand("admin", ping.get());
      if (!reply) err = Error::Wrap(reply.error(), "DialWithInfo");
    }
    if (!err) {
      t.Ok("connection", Masked(r) + " connected and logged in");
      return DbOutcome{*s, r};
    }
    last_error = Detailed(err);
    t.Fail("connection", Masked(r) + ": " + last_error, ConnectHint(last_error, o));
  }
  if (Get(base, "sslEnabled") == "true" && Contains(last_error, "certificate")) {
    t.Fail("tls", "the server's certificate was not verified", ConnectHint(last_error, o));
  }
  return std::nullopt;
}

void CheckTls(const config::AgentConfig& cfg, const DbOutcome& db, Table& t) {
  if (Get(db.record, "sslEnabled") != "true") {
    t.Skip("tls", "not used (\"sslEnabled\" is not \"true\" in the credentials)");
    return;
  }
  std::string key = Get(db.record, "sslKey");
  t.Ok("tls",
       Sprintf("certificate verified against %s for host name %s; client key: %s",
               cfg.options.db_ca_file.empty() ? "the OS trust store" : cfg.options.db_ca_file,
               Get(db.record, "host"), key.empty() ? "none" : key));
}

bool CheckPrivileges(const DbOutcome& db, Table& t) {
  db::SessionCopy copy(db.session);
  auto info = db::GetPrivileges(copy);
  if (!info) {
    t.Fail("privileges", "connectionStatus failed: " + info.error().Message(), "");
    return false;
  }
  std::vector<std::string> held;
  for (const auto& r : info->AuthUserRoles) held.push_back(r.role + "@" + r.db);
  std::vector<std::string> missing;
  for (const char* need : {"clusterMonitor", "readAnyDatabase"}) {
    if (!db::SubsetOf({need}, db::WithRootRoles(info->AuthUserRoles))) missing.push_back(need);
  }
  std::string roles;
  for (size_t i = 0; i < held.size(); ++i) roles += (i ? ", " : "") + held[i];
  if (missing.empty()) {
    t.Ok("privileges", "roles " + roles);
    return true;
  }
  std::string list;
  for (size_t i = 0; i < missing.size(); ++i) list += Sprintf("%s%q", i ? ", " : "", missing[i]);
  t.Fail("privileges", "missing " + list + " (held: " + (roles.empty() ? "none" : roles) + ")",
         Sprintf("as an administrator, in the admin database: db.grantRolesToUser(%q, [%s])",
                 Get(db.record, "user"), list));
  return false;
}

// Runs one command and reports it; returns the reply.
std::optional<db::Bson> Command(db::SessionCopy& copy, Table& t, const std::string& item,
                                const std::string& dbname, const std::string& json, bool needed) {
  db::Bson cmd = db::Bson::FromJson(json);
  auto reply = copy.RunCommand(dbname, cmd.get());
  if (reply) {
    t.Ok(item, "allowed");
    return std::move(*reply);
  }
  if (needed) {
    t.Fail(item, reply.error().Message(),
           Contains(reply.error().Message(), "nauthorized")
               ? "grant the monitoring user clusterMonitor and readAnyDatabase"
               : "");
  } else {
    t.Skip(item, "not needed with the features enabled: " + reply.error().Message());
  }
  return std::nullopt;
}

void CheckCommands(const config::AgentConfig& cfg, const DbOutcome& db, Table& t) {
  const config::AgentOptions& o = cfg.options;
  db::SessionCopy copy(db.session);
  Command(copy, t, "serverStatus", "admin", R"({"serverStatus": 1})", true);
  Command(
      copy, t, "$currentOp", "admin",
      R"({"aggregate": 1, "pipeline": [{"$currentOp": {"allUsers": true, "idleConnections": true}}], "cursor": {}})",
      o.enable_processlist);
  const bool sizes = config::Enabled(cfg.enable_tablesize);
  auto dbs =
      Command(copy, t, "listDatabases", "admin",
              R"({"listDatabases": 1, "nameOnly": true, "authorizedDatabases": true})", sizes);
  // collStats and explain need a collection: the first one of the first user database.
  std::string dbname, coll;
  if (dbs) {
    bson_iter_t it, arr, d;
    if (bson_iter_init_find(&it, dbs->get(), "databases") && BSON_ITER_HOLDS_ARRAY(&it) &&
        bson_iter_recurse(&it, &arr)) {
      while (dbname.empty() && bson_iter_next(&arr)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&arr) || !bson_iter_recurse(&arr, &d)) continue;
        if (!bson_iter_find(&d, "name") || !BSON_ITER_HOLDS_UTF8(&d)) continue;
        std::string name = bson_iter_utf8(&d, nullptr);
        if (name != "admin" && name != "config" && name != "local") dbname = name;
      }
    }
  }
  if (!dbname.empty()) {
    db::Bson cmd = db::Bson::FromJson(
        R"({"listCollections": 1, "nameOnly": true, "filter": {"type": "collection"}})");
    if (auto cur = db.session->RunCursorCommand(dbname, cmd.get())) {
      while (const bson_t* doc = cur->Next()) {
        bson_iter_t it;
        if (bson_iter_init_find(&it, doc, "name") && BSON_ITER_HOLDS_UTF8(&it)) {
          std::string name = bson_iter_utf8(&it, nullptr);
          if (name.rfind("system.", 0) != 0) {
            coll = name;
            break;
          }
        }
      }
    }
  }
  if (coll.empty()) {
    t.Skip("collStats", "no user collection to try it on");
    t.Skip("explain", "no user collection to try it on");
    return;
  }
  Command(copy, t, "collStats", dbname, Sprintf(R"({"collStats": %q})", coll), sizes);
  Command(copy, t, "explain", dbname,
          Sprintf(R"({"explain": {"find": %q, "filter": {}}, "verbosity": "queryPlanner"})", coll),
          cfg.enable_explains != config::Switch::kOff);
}

// CloudWatch and RDS through the AWS credentials the agent would use, for a DocumentDB endpoint.
void CheckAws(const config::AgentConfig& cfg, const DbOutcome& db, Table& t) {
  if (cfg.enable_cloudwatch == config::Switch::kOff) {
    t.Skip("AWS", "enable-cloudwatch is false");
    return;
  }
  const bool required = cfg.enable_cloudwatch == config::Switch::kOn;
  auto info = db::GetDocDBHostInfo(db.record);
  if (!info) {
    const std::string why = "host " + Get(db.record, "host") +
                            " is not a DocumentDB endpoint name: " + info.error().Message();
    if (required) {
      t.Fail("AWS", why, "give the instance's DocumentDB endpoint name as \"host\"");
    } else {
      t.Skip("AWS", why);
    }
    return;
  }
  t.Ok("AWS credentials", collectors::ExamineEnvVars());
  auto vars = MakeChan<std::map<std::string, std::string>>(8);
  collectors::Reachability r = collectors::CloudWatchReachable(*info, vars);
  if (r.code != collectors::kCloudWatchReachable) {
    t.Fail("CloudWatch", r.message,
           "give the agent AWS credentials (instance role, AWS_* variables or a credentials "
           "file) allowed cloudwatch:ListMetrics, cloudwatch:GetMetricStatistics and "
           "rds:DescribeDBInstances in region " +
               info->Region);
    return;
  }
  t.Ok("CloudWatch", Sprintf("%s metrics of %s listable", info->CwNamespace, info->Instance));
  std::map<std::string, std::string> got;
  while (auto v = vars->TryRecv()) {
    for (auto& [k, val] : *v) got[k] = val;
  }
  if (got.count("awsRdsInstanceType")) {
    t.Ok("RDS", "instance type " + got["awsRdsInstanceType"] + ", enhanced monitoring " +
                    got["awsRdsEnhancedMonitoring"]);
  } else {
    t.Fail("RDS", "the instance's attributes could not be read",
           "allow rds:DescribeDBInstances (and rds:DescribeDBClusters) to the agent's AWS "
           "credentials");
  }
}

void CheckService(const config::AgentConfig& cfg, api::Client& client, Table& t) {
  std::map<std::string, std::string> remote;
  api::ApiResponse resp;
  Error e = client.Agents.GetConfig(cfg.options.host_id, cfg.name, &remote, &resp);
  if (!e) {
    t.Ok("service API", cfg.options.api_uri + " accepts the token");
    return;
  }
  if (resp.StatusCode == 401 || resp.StatusCode == 403) {
    t.Fail("service API", "the token was refused: " + resp.Status,
           "check --api-token (KX_API_TOKEN) for this host");
  } else if (resp.StatusCode == 0) {
    t.Fail("service API", cfg.options.api_uri + " not reachable: " + e.Message(),
           "check --api-uri, --proxy-uri and outbound HTTPS from this host");
  } else {
    t.Fail("service API", Sprintf("%s answered %s: %v", cfg.options.api_uri, resp.Status, e), "");
  }
}

// One empty datagram: a closed port answers with an ICMP refusal, which a connected socket
// reports on the next receive.
Error ProbeDatagram(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return hp.error();
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res); rc != 0) {
    return Error(Sprintf("lookup %s: %s", hp->first, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(res, freeaddrinfo);
  net::Conn conn(socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int fd = conn.fd();
  if (fd < 0) return Error("socket: " + ErrnoText(errno));
  if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) return Error(ErrnoText(errno));
  if (send(fd, "", 0, 0) < 0) return Error(ErrnoText(errno));
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 300) > 0) {
    char b;
    if (recv(fd, &b, 1, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED) {
      return Error("connection refused: nothing listens there");
    }
  }
  return Error();
}

void CheckAggregator(const config::AgentConfig& cfg, Table& t) {
  const config::AgentOptions& o = cfg.options;
  bool usable = false;
  std::vector<std::pair<std::string, std::string>> problems;
  for (std::string uri : o.aggr_uri) {
    uri = db::ReplacePathPart(uri, "{RUNDIR}", o.run_dir);
    if (!uri.empty() && uri[0] == '/') {
      problems.emplace_back(uri, "unix socket paths are not used on this platform");
      continue;
    }
    if (Error e = ProbeDatagram(uri)) {
      problems.emplace_back(uri, e.Message());
      continue;
    }
    t.Ok("aggregator", uri + " takes datagrams");
    usable = true;
    break;
  }
  if (usable) return;
  std::string detail;
  for (const auto& [uri, why] : problems) detail += (detail.empty() ? "" : "; ") + uri + ": " + why;
  t.Fail("aggregator", detail.empty() ? "no address given" : detail,
         "start kx-aggregator on this host or point --aggr-uri at it (host:port)");
}

void CheckSnifferSocket(const config::AgentConfig& cfg, Table& t) {
  const config::AgentOptions& o = cfg.options;
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(o.run_dir) / Sprintf("%s_%d", cfg.name, o.host_id);
  std::error_code ec;
  // The deepest existing directory on the way must let the agent create the rest.
  fs::path probe = dir;
  while (!probe.empty() && !fs::exists(probe, ec)) probe = probe.parent_path();
  if (probe.empty() || !fs::is_directory(probe, ec)) {
    t.Fail("sample socket", dir.string() + ": no directory to create it in",
           "set --run-dir to a directory the agent's user may write");
  } else if (access(probe.c_str(), W_OK | X_OK) != 0) {
    t.Fail("sample socket",
           Sprintf("%s: %s is not writable", (dir / "ipc").string(), probe.string()),
           "make --run-dir writable by the agent's user (the package's tmpfiles.d does)");
  } else {
    t.Ok("sample socket", (dir / "ipc").string() + " can be created");
  }
}

}  // namespace

int RunCheck(const config::AgentConfig& cfg, std::ostream& out) {
  Table t(out);
  const config::AgentOptions& o = cfg.options;
  out << Sprintf("%s %s preflight for host %d\n", cfg.name, cfg.version, o.host_id);
  bool config_ok = true;
  if (o.host_id == 0) {
    t.Fail("configuration", "no host identifier", "set --host-id (KX_HOST_ID)");
    config_ok = false;
  }
  if (o.api_token.empty()) {
    t.Fail("configuration", "no API token", "set --api-token (KX_API_TOKEN)");
    config_ok = false;
  }
  if (config_ok) t.Ok("configuration", "options valid");

  std::shared_ptr<api::Client> client;
  if (!o.api_token.empty()) {
    client = api::NewClient(o.api_token, o.api_uri);
    client->ReadOnly = true;  // a preflight never changes anything at the service
    CheckService(cfg, *client, t);
  } else {
    t.Skip("service API", "no API token");
  }

  if (auto base = FindCredentials(cfg, client.get(), t)) {
    if (auto db = Connect(cfg, *base, t)) {
      CheckTls(cfg, *db, t);
      CheckPrivileges(*db, t);
      CheckCommands(cfg, *db, t);
      CheckAws(cfg, *db, t);
    }
  }
  CheckAggregator(cfg, t);
  CheckSnifferSocket(cfg, t);

  if (t.failures() == 0) {
    out << "everything the enabled features need works\n";
    return 0;
  }
  out << Sprintf("%d problem(s) found\n", t.failures());
  return 1;
}

}  // namespace kx::agent

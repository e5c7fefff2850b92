#include "collectors/server_variables.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "api/json_util.h"
#include "core/format.h"
#include "core/ts.h"
#include "db/current_error.h"
#include "log/log.h"
#include "net/dial.h"

namespace kx::collectors {

namespace {

using Json = nlohmann::ordered_json;

bool Is(const bson_iter_t& it, const char* key) {
  return std::strcmp(bson_iter_key(&it), key) == 0;
}

int64_t Int(const bson_iter_t& it) {
  return BSON_ITER_HOLDS_NUMBER(&it) ? bson_iter_as_int64(&it) : 0;
}

bool Bool(const bson_iter_t& it) { return BSON_ITER_HOLDS_BOOL(&it) && bson_iter_bool(&it); }

std::string Text(const bson_iter_t& it) {
  if (!BSON_ITER_HOLDS_UTF8(&it)) return "";
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  return std::string(s, len);
}

template <typename F>
void Each(const bson_iter_t& it, F fn) {
  bson_iter_t child;
  if (!(BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it)) ||
      !bson_iter_recurse(&it, &child)) {
    return;
  }
  while (bson_iter_next(&child)) fn(child);
}

template <typename F>
void EachTop(const bson_t* doc, F fn) {
  bson_iter_t it;
  if (!doc || !bson_iter_init(&it, doc)) return;
  while (bson_iter_next(&it)) fn(it);
}

std::string Hex(const bson_oid_t& oid) {
  char buf[25];
  bson_oid_to_string(&oid, buf);
  return buf;
}

// Any BSON value the way a generic decode followed by the JSON encoder writes it: documents as
// objects with their keys sorted, object identifiers as their hexadecimal text.
Json AnyValue(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(&it);
    case BSON_TYPE_INT32:
      return bson_iter_int32(&it);
    case BSON_TYPE_INT64:
      return bson_iter_int64(&it);
    case BSON_TYPE_BOOL:
      return bson_iter_bool(&it);
    case BSON_TYPE_UTF8:
      return Text(it);
    case BSON_TYPE_OID:
      return Hex(*bson_iter_oid(&it));
    case BSON_TYPE_DATE_TIME:
      return FormatTime(FromUnixMillis(bson_iter_date_time(&it)));
    case BSON_TYPE_DOCUMENT: {
      std::map<std::string, Json> sorted;
      Each(it, [&](const bson_iter_t& c) { sorted[bson_iter_key(&c)] = AnyValue(c); });
      Json o = Json::object();
      for (auto& [k, v] : sorted) o[k] = std::move(v);
      return o;
    }
    case BSON_TYPE_ARRAY: {
      Json a = Json::array();
      Each(it, [&](const bson_iter_t& c) { a.push_back(AnyValue(c)); });
      return a;
    }
    default:
      return nullptr;
  }
}

// A map from text to any value as its JSON text; "null" when the field is not a document.
std::string AnyMap(const bson_iter_t& it) {
  if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return "null";
  return api::DumpJSON(AnyValue(it));
}

Json Embedded(const std::string& json_text) {
  return Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
}

Result<std::string> Encode(const Json& doc) {
  std::string out;
  if (Error err = api::AppendJSON(out, doc)) return err;
  return out;
}

Result<db::Bson> Run(db::SessionCopy& session, const char* command) {
  db::Bson cmd;
  BSON_APPEND_INT32(cmd.get(), command, 1);
  return session.RunCommand("admin", cmd.get());
}

}  // namespace

void BuildInfo::LoadToMap(Vars& vars) const {
  vars["version"] = Version;
  vars["bits"] = std::to_string(Bits);
  vars["max_bson_object_size"] = std::to_string(MaxBsonObjectSize);
}

Result<std::string> ReplSetStatus::JSON() const {
  Json doc = Json::object();
  doc["set"] = Set;
  doc["myState"] = MyState;
  doc["term"] = Term;
  doc["heartbeatIntervalMillis"] = HeartbeatIntervalMillis;
  Json members = HasMembers ? Json::array() : Json(nullptr);
  for (const auto& m : Members) {
    Json j = Json::object();
    j["_id"] = m.ID;
    j["name"] = m.Name;
    j["health"] = m.Health;
    j["state"] = m.State;
    j["stateStr"] = m.StateStr;
    j["self"] = m.Self;
    members.push_back(std::move(j));
  }
  doc["members"] = std::move(members);
  doc["ok"] = Ok;
  return Encode(doc);
}

void ReplSetStatus::LoadToMap(Vars& vars) const {
  auto text = JSON();
  if (text.ok()) {
    vars["repl_set_status"] = *text;
  } else {
    log::Warnf("error marshaling replica set status: %v", text.error());
  }
  vars["repl_set_name"] = Set;
}

Result<std::string> ReplSetConfig::JSON() const {
  Json doc = Json::object();
  doc["_id"] = ID;
  doc["version"] = Version;
  doc["protocolVersion"] = ProtocolVersion;
  doc["writeConcernMajorityJournalDefault"] = WriteConcernMajorityJournalDefault;
  doc["configsvr"] = Configsvr;
  Json members = HasMembers ? Json::array() : Json(nullptr);
  for (const auto& m : Members) {
    Json j = Json::object();
    j["_id"] = m.ID;
    j["host"] = m.Host;
    j["arbiterOnly"] = m.ArbiterOnly;
    j["buildIndexes"] = m.BuildIndexes;
    j["hidden"] = m.Hidden;
    j["priority"] = m.Priority;
    j["tags"] = Embedded(m.Tags);
    j["slaveDelay"] = m.SlaveDelay;
    j["votes"] = m.Votes;
    members.push_back(std::move(j));
  }
  doc["members"] = std::move(members);
  const ReplSetSettings& s = Settings;
  Json settings = Json::object();
  settings["chainingAllowed"] = s.ChainingAllowed;
  settings["heartbeatIntervalMillis"] = s.HeartbeatIntervalMillis;
  settings["heartbeatTimeoutSecs"] = s.HeartbeatTimeoutSecs;
  settings["electionTimeoutMillis"] = s.ElectionTimeoutMillis;
  settings["catchUpTimeoutMillis"] = s.CatchUpTimeoutMillis;
  settings["getLastErrorModes"] = Embedded(s.GetLastErrorModes);
  settings["getLastErrorDefaults"] = Embedded(s.GetLastErrorDefaults);
  settings["replicaSetId"] = s.ReplicaSetId;
  doc["Settings"] = std::move(settings);  // capital S: the service reads it under this key
  return Encode(doc);
}

void ReplSetConfig::LoadToMap(Vars& vars, const CnameLookup& lookup) const {
  vars["repl_set_members_count"] = std::to_string(Members.size());
  auto text = JSON();
  if (text.ok()) {
    vars["repl_set_config"] = *text;
  } else {
    log::Warnf("error marshaling replica set config: %v", text.error());
  }
  for (const auto& m : Members) {
    auto hp = net::SplitHostPort(m.Host);
    if (!hp.ok()) {
      log::Warnf("error parsing member.Host: %s", hp.error());
      continue;
    }
    auto [alias, err] = IsCname(hp->first, lookup);
    if (err) {
      log::Debugf("error checking if cname: %s", err);
      continue;
    }
    vars["repl_set_member_" + std::to_string(m.ID) + "_is_cname"] = alias ? "true" : "false";
  }
}

BuildInfo DecodeBuildInfo(const bson_t* reply) {
  BuildInfo b;
  EachTop(reply, [&](const bson_iter_t& it) {
    if (Is(it, "version")) {
      b.Version = Text(it);
    } else if (Is(it, "versionArray")) {
      Each(it, [&](const bson_iter_t& v) { b.VersionArray.push_back(Int(v)); });
    } else if (Is(it, "bits")) {
      b.Bits = Int(it);
    } else if (Is(it, "maxBsonObjectSize")) {
      b.MaxBsonObjectSize = Int(it);
    } else if (Is(it, "ok")) {
      b.Ok = Int(it);
    }
  });
  return b;
}

ReplSetStatus DecodeReplSetStatus(const bson_t* reply) {
  ReplSetStatus s;
  EachTop(reply, [&](const bson_iter_t& it) {
    if (Is(it, "set")) {
      s.Set = Text(it);
    } else if (Is(it, "date")) {
      if (BSON_ITER_HOLDS_DATE_TIME(&it)) {
        s.Date = FromUnixMillis(bson_iter_date_time(&it));
      }
    } else if (Is(it, "myState")) {
      s.MyState = Int(it);
    } else if (Is(it, "term")) {
      s.Term = Int(it);
    } else if (Is(it, "heartbeatIntervalMillis")) {
      s.HeartbeatIntervalMillis = Int(it);
    } else if (Is(it, "ok")) {
      s.Ok = Int(it);
    } else if (Is(it, "members") && BSON_ITER_HOLDS_ARRAY(&it)) {
      s.HasMembers = true;
      Each(it, [&](const bson_iter_t& mi) {
        ReplSetStatusMember m;
        Each(mi, [&](const bson_iter_t& f) {
          if (Is(f, "_id")) m.ID = Int(f);
          if (Is(f, "name")) m.Name = Text(f);
          if (Is(f, "health")) m.Health = Int(f);
          if (Is(f, "state")) m.State = Int(f);
          if (Is(f, "stateStr")) m.StateStr = Text(f);
          if (Is(f, "uptime")) m.Uptime = Int(f);
          if (Is(f, "self")) m.Self = Bool(f);
        });
        s.Members.push_back(std::move(m));
      });
    }
  });
  return s;
}

ReplSetConfig DecodeReplSetConfig(const bson_t* reply, int64_t* ok) {
  ReplSetConfig c;
  EachTop(reply, [&](const bson_iter_t& top) {
    if (Is(top, "ok") && ok) *ok = Int(top);
    if (!Is(top, "config")) return;
    Each(top, [&](const bson_iter_t& it) {
      if (Is(it, "_id")) {
        c.ID = Text(it);
      } else if (Is(it, "version")) {
        c.Version = Int(it);
      } else if (Is(it, "protocolVersion")) {
        c.ProtocolVersion = Int(it);
      } else if (Is(it, "writeConcernMajorityJournalDefault")) {
        c.WriteConcernMajorityJournalDefault = Bool(it);
      } else if (Is(it, "configsvr")) {
        c.Configsvr = Bool(it);
      } else if (Is(it, "members") && BSON_ITER_HOLDS_ARRAY(&it)) {
        c.HasMembers = true;
        Each(it, [&](const bson_iter_t& mi) {
          ReplSetConfigMember m;
          Each(mi, [&](const bson_iter_t& f) {
            if (Is(f, "_id")) m.ID = Int(f);
            if (Is(f, "host")) m.Host = Text(f);
            if (Is(f, "arbiterOnly")) m.ArbiterOnly = Bool(f);
            if (Is(f, "buildIndexes")) m.BuildIndexes = Bool(f);
            if (Is(f, "hidden")) m.Hidden = Bool(f);
            if (Is(f, "priority")) m.Priority = Int(f);
            if (Is(f, "tags")) m.Tags = AnyMap(f);
            if (Is(f, "slaveDelay")) m.SlaveDelay = Int(f);
            if (Is(f, "votes")) m.Votes = Int(f);
          });
          c.Members.push_back(std::move(m));
        });
      } else if (Is(it, "settings")) {
        ReplSetSettings& s = c.Settings;
        Each(it, [&](const bson_iter_t& f) {
          if (Is(f, "chainingAllowed")) s.ChainingAllowed = Bool(f);
          if (Is(f, "heartbeatIntervalMillis")) s.HeartbeatIntervalMillis = Int(f);
          if (Is(f, "heartbeatTimeoutSecs")) s.HeartbeatTimeoutSecs = Int(f);
          if (Is(f, "electionTimeoutMillis")) s.ElectionTimeoutMillis = Int(f);
          if (Is(f, "catchUpTimeoutMillis")) s.CatchUpTimeoutMillis = Int(f);
          if (Is(f, "getLastErrorModes")) s.GetLastErrorModes = AnyMap(f);
          if (Is(f, "getLastErrorDefaults")) s.GetLastErrorDefaults = AnyMap(f);
          if (Is(f, "replicaSetId") && BSON_ITER_HOLDS_OID(&f)) {
            s.ReplicaSetId = Hex(*bson_iter_oid(&f));
          }
        });
      }
    });
  });
  return c;
}

Result<BuildInfo> ReadBuildInfo(db::SessionCopy& session) {
  auto reply = Run(session, "buildInfo");
  if (!reply.ok()) return reply.error();
  BuildInfo b = DecodeBuildInfo(reply->get());
  if (b.Ok != 1) return Error(Sprintf("error running buildInfo, ok=%d", b.Ok));
  return b;
}

Result<ReplSetStatus> ReadReplSetStatus(db::SessionCopy& session) {
  auto reply = Run(session, "replSetGetStatus");
  if (!reply.ok()) return reply.error();
  ReplSetStatus s = DecodeReplSetStatus(reply->get());
  if (s.Ok != 1) return Error(Sprintf("error running replSetGetStatus, ok=%d", s.Ok));
  return s;
}

Result<ReplSetConfig> ReadReplSetConfig(db::SessionCopy& session) {
  auto reply = Run(session, "replSetGetConfig");
  if (!reply.ok()) return reply.error();
  int64_t ok = 0;
  ReplSetConfig c = DecodeReplSetConfig(reply->get(), &ok);
  if (ok != 1) return Error(Sprintf("error running replSetGetConfig, ok=%d", ok));
  return c;
}

Result<std::string> LookupCNAME(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return Error(Sprintf("lookup %s: %s", host, gai_strerror(rc)), "*net.DNSError");
  }
  std::string name = res && res->ai_canonname ? res->ai_canonname : host;
  freeaddrinfo(res);
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

std::pair<bool, Error> IsCname(const std::string& host, const CnameLookup& lookup) {
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    return {false, Error()};
  }
  auto cname = lookup(host);
  if (!cname.ok()) return {false, cname.error()};
  std::string name = *cname;
  while (!name.empty() && name.back() == '.') name.pop_back();
  return {name != host, Error()};
}

std::pair<uint64_t, bool> ClusterNameIDCache::GetID(const std::string& name) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = ids_.find(name);
  if (it == ids_.end()) return {0, false};
  return {it->second, true};
}

void ClusterNameIDCache::Set(const std::string& name, uint64_t id) {
  std::lock_guard<std::mutex> g(mu_);
  ids_[name] = id;
}

ClusterNameIDCache& ClusterNameIDs() {
  static ClusterNameIDCache cache;
  return cache;
}

Result<VariablesResult> CollectVariables(db::SessionCopy& session, const CnameLookup& lookup) {
  VariablesResult r;
  auto build = ReadBuildInfo(session);
  if (!build.ok()) return Error(Sprintf("build info: %s", build.error()));
  build->LoadToMap(r.host);
  auto status = ReadReplSetStatus(session);
  if (!status.ok()) return Error(Sprintf("replSetStatus: %s", status.error()));
  bool primary = false;
  for (const auto& m : status->Members) {
    if (!m.Self) continue;
    r.host["self_name"] = m.Name;
    if (m.State == 1) primary = true;
  }
  if (!primary) return r;
  Vars& rs = r.repl_set.emplace();
  status->LoadToMap(rs);
  auto config = ReadReplSetConfig(session);
  if (!config.ok()) {
    log::Warnln("replSetConfig:", config.error());
    return r;
  }
  config->LoadToMap(rs, lookup);
  return r;
}

int64_t VariablesPeriod(int64_t update_variables) {
  if (update_variables == 0) return 1;
  // The magnitude of the most negative value does not fit: it is as good as never.
  if (update_variables == INT64_MIN) return INT64_MAX;
  return update_variables < 0 ? -update_variables : update_variables;
}

void GetVariables(const VariablesOptions& opts, ChanPtr<Vars> variables, ChanPtr<TimePoint> ticks,
                  db::SessionPtr session) {
  if (!session) {
    while (ticks->Recv()) {
    }
    return;
  }
  auto copy = session->Copy();
  db::CurrentError filter("error fetching variables: ", std::chrono::seconds(300), true,
                          *opts.clock);
  ClusterNameIDCache& clusters = opts.clusters ? *opts.clusters : ClusterNameIDs();
  const int64_t period = VariablesPeriod(opts.update_variables);
  Vars last_reported;
  bool first = true;
  while (auto t = ticks->Recv()) {
    const auto second = static_cast<int64_t>(ToTs(*t));
    if (!first && second % period != 0) continue;
    first = false;
    if (opts.skip_ticks_until && period > 1) {
      opts.skip_ticks_until(FromTs(static_cast<Ts>((second / period + 1) * period)));
    }
    auto collected = CollectVariables(*copy, opts.lookup);
    if (!collected.ok()) {
      filter.Update(collected.error());
      copy->Refresh();
      continue;
    }
    if (!variables->Send(std::move(collected->host))) break;
    if (!collected->repl_set) continue;
    Vars& rs = *collected->repl_set;
    auto [id, found] = clusters.GetID(rs["repl_set_name"]);
    if (!found || rs.empty()) continue;
    Vars changed;
    for (const auto& [k, v] : rs) {
      auto it = last_reported.find(k);
      if (it == last_reported.end() || it->second != v) changed[k] = v;
    }
    if (changed.empty()) continue;
    if (!opts.report) continue;
    if (Error err = opts.report(id, changed)) {
      log::Warnf("error setting replset vars: %s", err);
      continue;
    }
    log::Printf("Sending %d variables for replica set %s (ID %d)", changed.size(),
                rs["repl_set_name"], id);
    for (const auto& [k, v] : changed) last_reported[k] = v;
  }
  copy->Close();
}

void ServerVariablesCollector::Run(CollectorContext& ctx, const Ticks& ticks) {
  VariablesOptions o;
  o.update_variables = ctx.config ? ctx.config->options.update_variables : 15;
  o.clock = ctx.clock;
  o.report = report_;
  o.skip_ticks_until = ctx.skip_ticks_until;
  GetVariables(o, ctx.variables, ticks, ctx.session);
}

}  // namespace kx::collectors

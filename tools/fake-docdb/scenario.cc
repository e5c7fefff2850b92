#include "scenario.h"

#include <nlohmann/json.hpp>

namespace kx::fake_docdb {

// Ordered: an index key, like a command, means its fields in the order written.
using json = nlohmann::ordered_json;

int64_t CollectionSpec::TotalIndexSize() const {
  if (total_index_size) return *total_index_size;
  int64_t sum = 0;
  for (auto& i : indexes) sum += i.size;
  return sum;
}

int64_t DatabaseSpec::SizeOnDisk() const {
  if (size_on_disk) return *size_on_disk;
  int64_t sum = 0;
  for (auto& c : collections) sum += c.storage_size + c.TotalIndexSize();
  return sum;
}

const DatabaseSpec* Scenario::FindDatabase(const std::string& name) const {
  for (auto& d : databases)
    if (d.name == name) return &d;
  return nullptr;
}

const CollectionSpec* Scenario::FindCollection(const std::string& db, const std::string& coll) const {
  const DatabaseSpec* d = FindDatabase(db);
  if (!d) return nullptr;
  for (auto& c : d->collections)
    if (c.name == coll) return &c;
  return nullptr;
}

namespace {
struct BadScenario : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void Check(bool ok, const std::string& what) {
  if (!ok) throw BadScenario(what);
}

// Rejects keys the format does not know, so that a typo does not silently do nothing.
void OnlyKeys(const json& j, const std::string& where, std::initializer_list<const char*> keys) {
  Check(j.is_object(), where + " must be an object");
  for (auto& [k, v] : j.items()) {
    bool known = false;
    for (const char* key : keys) known = known || k == key;
    Check(known, "unknown key \"" + k + "\" in " + where);
  }
}

template <typename T>
void Get(const json& j, const char* key, T* out) {
  if (!j.contains(key)) return;
  try {
    *out = j.at(key).get<T>();
  } catch (const json::exception&) {
    throw BadScenario(std::string("\"") + key + "\" has the wrong type");
  }
}

Doc ToDoc(const json& j, const std::string& where) {
  Check(j.is_object(), where + " must be an object");
  std::string err;
  auto d = Doc::FromJson(j.dump(), &err);
  Check(d.has_value(), where + ": " + err);
  return std::move(*d);
}

std::vector<RoleSpec> Roles(const json& j, const std::string& default_db) {
  std::vector<RoleSpec> out;
  Check(j.is_array(), "\"roles\" must be a list");
  for (auto& r : j) {
    if (r.is_string()) {
      out.push_back({r.get<std::string>(), default_db});
    } else {
      OnlyKeys(r, "a role", {"role", "db"});
      RoleSpec rs{"", default_db};
      Get(r, "role", &rs.role);
      Get(r, "db", &rs.db);
      Check(!rs.role.empty(), "a role needs a name");
      out.push_back(rs);
    }
  }
  return out;
}

UserSpec User(const json& j) {
  OnlyKeys(j, "a user", {"user", "db", "pwd", "password", "roles", "mechanisms"});
  UserSpec u;
  Get(j, "user", &u.user);
  Get(j, "db", &u.db);
  Get(j, "pwd", &u.password);
  Get(j, "password", &u.password);
  Get(j, "mechanisms", &u.mechanisms);
  if (j.contains("roles")) u.roles = Roles(j["roles"], u.db);
  Check(!u.user.empty(), "a user needs a name");
  return u;
}

CollectionSpec Collection(const json& j, const std::string& db) {
  OnlyKeys(j, "a collection", {"name", "type", "count", "size", "avgObjSize", "storageSize",
                               "indexes", "totalIndexSize"});
  CollectionSpec c;
  Get(j, "name", &c.name);
  Get(j, "type", &c.type);
  Get(j, "count", &c.count);
  Get(j, "size", &c.size);
  Check(!c.name.empty(), "a collection in " + db + " needs a name");
  Check(c.type == "collection" || c.type == "view", "collection type must be collection or view");
  c.avg_obj_size = c.count > 0 ? c.size / c.count : 0;
  Get(j, "avgObjSize", &c.avg_obj_size);
  c.storage_size = c.size;
  Get(j, "storageSize", &c.storage_size);
  if (c.type == "collection") {
    IndexSpec id{"_id_", ToDoc(json{{"_id", 1}}, "index"), c.count * 16};
    c.indexes.push_back(std::move(id));
  }
  if (j.contains("indexes")) {
    Check(j["indexes"].is_array(), "\"indexes\" must be a list");
    for (auto& ij : j["indexes"]) {
      OnlyKeys(ij, "an index", {"name", "key", "size"});
      IndexSpec ix;
      Check(ij.contains("key"), "an index needs a key");
      ix.key = ToDoc(ij["key"], "an index key");
      Check(!ix.key.empty(), "an index key must not be empty");
      Get(ij, "size", &ix.size);
      if (ij.contains("name")) {
        Get(ij, "name", &ix.name);
      } else {  // the server's own naming: field_direction joined by "_"
        for (auto& [k, v] : ij["key"].items()) {
          if (!ix.name.empty()) ix.name += "_";
          ix.name += k + "_" + (v.is_string() ? v.get<std::string>() : v.dump());
        }
      }
      if (ix.name == "_id_") c.indexes[0] = std::move(ix);
      else c.indexes.push_back(std::move(ix));
    }
  }
  if (j.contains("totalIndexSize")) {
    int64_t t = 0;
    Get(j, "totalIndexSize", &t);
    c.total_index_size = t;
  }
  return c;
}

FaultSpec Fault(const json& j) {
  OnlyKeys(j, "a fault", {"command", "db", "action", "code", "errmsg", "codeName", "delayMs", "count"});
  FaultSpec f;
  std::string action = "error";
  Get(j, "command", &f.command);
  Get(j, "db", &f.db);
  Get(j, "action", &action);
  Get(j, "delayMs", &f.delay_ms);
  Get(j, "count", &f.count);
  if (action == "error") {
    f.action = FaultAction::kError;
    Get(j, "code", &f.code);
    Get(j, "errmsg", &f.errmsg);
    Get(j, "codeName", &f.code_name);
  } else if (action == "unauthorized") {
    f.action = FaultAction::kUnauthorized;
  } else if (action == "noSuchCommand") {
    f.action = FaultAction::kNoSuchCommand;
  } else if (action == "delay") {
    f.action = FaultAction::kDelay;
  } else if (action == "drop") {
    f.action = FaultAction::kDrop;
  } else {
    throw BadScenario("unknown fault action \"" + action + "\"");
  }
  Check(!f.command.empty(), "a fault needs a command");
  Check(f.delay_ms >= 0, "delayMs must not be negative");
  return f;
}

void Numbers(const json& j, const char* what, CounterMap* out) {
  Check(j.is_object(), std::string("\"") + what + "\" must be an object");
  for (auto& [k, v] : j.items()) {
    Check(v.is_number(), std::string("\"") + what + "." + k + "\" must be a number");
    (*out)[k] = v.get<double>();
  }
}

// ordered is the same "currentOp" read with its keys in file order: a verbatim operation keeps the
// order of its keys, which a command's name (the first key) depends on.
void CurrentOp(const json& j, const nlohmann::ordered_json& ordered, CurrentOpSpec* c) {
  OnlyKeys(j, "\"currentOp\"", {"active", "idle", "internal", "blocked", "collscan", "longRunning",
                                "longRunningSecs", "clients", "users", "namespaces", "ops"});
  Get(j, "active", &c->active);
  Get(j, "idle", &c->idle);
  Get(j, "internal", &c->internal);
  Get(j, "blocked", &c->blocked);
  Get(j, "collscan", &c->collscan);
  Get(j, "longRunning", &c->long_running);
  Get(j, "longRunningSecs", &c->long_running_secs);
  Get(j, "clients", &c->clients);
  Get(j, "users", &c->users);
  Get(j, "namespaces", &c->namespaces);
  Check(c->active >= 0 && c->idle >= 0 && c->internal >= 0 && c->blocked >= 0 &&
            c->collscan >= 0 && c->long_running >= 0,
        "currentOp counts must not be negative");
  Check(c->active + c->idle + c->internal <= 1000000, "currentOp population above 1000000");
  Check(!c->clients.empty(), "currentOp clients must not be empty");
  if (j.contains("ops")) {
    Check(j["ops"].is_array(), "\"ops\" must be a list");
    for (auto& op : ordered["ops"]) {
      Check(op.is_object(), "a currentOp op must be an object");
      std::string err;
      auto d = Doc::FromJson(op.dump(), &err);
      Check(d.has_value(), "a currentOp op: " + err);
      c->ops.push_back(std::move(*d));
    }
  }
  for (auto& ns : c->namespaces) Check(ns.find('.') != std::string::npos, "namespace without '.': " + ns);
}
// N databases <prefix>0.. each with M collections coll0.., with deterministic figures, so that a
// catalog of tens of thousands of collections needs no scenario line per collection.
void GeneratedCatalog(const json& j, Scenario* s) {
  OnlyKeys(j, "\"generatedCatalog\"", {"databases", "collections", "prefix"});
  int64_t n = 0, m = 0;
  std::string prefix = "gen";
  Get(j, "databases", &n);
  Get(j, "collections", &m);
  Get(j, "prefix", &prefix);
  Check(n >= 0 && m >= 0 && n * m <= 1000000, "generatedCatalog: 0 to 1000000 collections");
  for (int64_t d = 0; d < n; ++d) {
    DatabaseSpec db;
    db.name = prefix + std::to_string(d);
    db.collections.reserve(static_cast<size_t>(m));
    for (int64_t c = 0; c < m; ++c) {
      CollectionSpec coll;
      coll.name = "coll" + std::to_string(c);
      coll.count = 1000 + ((d * m + c) * 7919) % 100000;
      coll.size = coll.count * 200;
      coll.avg_obj_size = 200;
      coll.storage_size = coll.size + 8192;
      coll.indexes.push_back(IndexSpec{"_id_", ToDoc(json{{"_id", 1}}, "index"), coll.count * 16});
      db.collections.push_back(std::move(coll));
    }
    s->databases.push_back(std::move(db));
  }
}

}  // namespace

std::shared_ptr<Scenario> ParseScenario(const std::string& text, std::string* error) {
  try {
    json j = json::parse(text);
    OnlyKeys(j, "the scenario",
             {"host", "version", "role", "replSet", "members", "maxConnections", "counters",
              "rates", "noise", "perPoll", "uptime", "users", "databases", "currentOp",
              "faults", "refuseConnectionsMs", "dropConnections", "unauthorizedMessage",
              "noSuchCommandMessage", "generatedCatalog", "comment"});
    auto s = std::make_shared<Scenario>();
    Get(j, "host", &s->host);
    Get(j, "version", &s->version);
    Get(j, "role", &s->role);
    if (s->role == "replica") s->role = "secondary";
    Check(s->role == "primary" || s->role == "secondary", "role must be primary or secondary");
    Get(j, "replSet", &s->repl_set);
    Get(j, "maxConnections", &s->max_connections);
    if (j.contains("members")) {
      Check(j["members"].is_array(), "\"members\" must be a list");
      for (auto& m : j["members"]) {
        OnlyKeys(m, "a member", {"host", "state", "self"});
        MemberSpec ms;
        Get(m, "host", &ms.host);
        Get(m, "state", &ms.state);
        Get(m, "self", &ms.self);
        s->members.push_back(ms);
      }
    }
    if (j.contains("counters")) Numbers(j["counters"], "counters", &s->counters);
    if (j.contains("rates")) Numbers(j["rates"], "rates", &s->rates);
    Get(j, "perPoll", &s->per_poll);
    if (j.contains("noise")) {
      Numbers(j["noise"], "noise", &s->noise);
      for (auto& [k, n] : s->noise) {
        Check(n >= 0 && n <= 1e9 && n == static_cast<double>(static_cast<int64_t>(n)),
              "\"noise." + k + "\" must be a whole number from 0 to 1e9");
      }
    }
    if (j.contains("uptime")) {
      double u = 0;
      Get(j, "uptime", &u);
      Check(u >= 0, "uptime must not be negative");
      s->uptime = u;
    }
    if (j.contains("users")) {
      Check(j["users"].is_array(), "\"users\" must be a list");
      for (auto& u : j["users"]) s->users.push_back(User(u));
    }
    if (j.contains("databases")) {
      Check(j["databases"].is_array(), "\"databases\" must be a list");
      for (auto& dj : j["databases"]) {
        OnlyKeys(dj, "a database", {"name", "collections", "sizeOnDisk"});
        DatabaseSpec d;
        Get(dj, "name", &d.name);
        Check(!d.name.empty(), "a database needs a name");
        if (dj.contains("sizeOnDisk")) {
          int64_t v = 0;
          Get(dj, "sizeOnDisk", &v);
          d.size_on_disk = v;
        }
        if (dj.contains("collections")) {
          Check(dj["collections"].is_array(), "\"collections\" must be a list");
          for (auto& cj : dj["collections"]) d.collections.push_back(Collection(cj, d.name));
        }
        s->databases.push_back(std::move(d));
      }
    }
    if (j.contains("currentOp")) {
      CurrentOp(j["currentOp"], nlohmann::ordered_json::parse(text)["currentOp"], &s->current_op);
    }
    if (s->current_op.namespaces.empty()) {
      for (auto& d : s->databases)
        for (auto& c : d.collections)
          if (c.type == "collection") s->current_op.namespaces.push_back(d.name + "." + c.name);
      if (s->current_op.namespaces.empty()) s->current_op.namespaces = {"shop.orders", "shop.users"};
    }
    // After the current operations' default namespaces: a generated catalog can be huge.
    if (j.contains("generatedCatalog")) GeneratedCatalog(j["generatedCatalog"], s.get());
    if (j.contains("faults")) {
      Check(j["faults"].is_array(), "\"faults\" must be a list");
      for (auto& f : j["faults"]) s->faults.push_back(Fault(f));
    }
    Get(j, "refuseConnectionsMs", &s->refuse_connections_ms);
    Get(j, "dropConnections", &s->drop_connections);
    Get(j, "unauthorizedMessage", &s->unauthorized_message);
    Get(j, "noSuchCommandMessage", &s->no_such_command_message);
    return s;
  } catch (const json::exception& e) {
    *error = e.what();
  } catch (const BadScenario& e) {
    *error = e.what();
  }
  return nullptr;
}

}  // namespace kx::fake_docdb

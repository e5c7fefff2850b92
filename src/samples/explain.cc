#include "samples/explain.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

#include "api/json_text.h"
#include "api/json_util.h"
#include "core/format.h"
#include "core/identifier.h"
#include "core/task.h"
#include "core/ts.h"
#include "log/log.h"

namespace kx::samples {

namespace {

using ojson = nlohmann::ordered_json;

// Server documents nest far less than this; deeper parts of a hostile reply are not followed,
// so no recursion here can run out of stack.
constexpr int kMaxDepth = 200;
// A database that refused an explain as unauthorized is left alone this long.
constexpr int64_t kRejectedDbSeconds = 3600;
constexpr uint64_t kRejectedDbCapacity = 2000;
constexpr size_t kExplainQueueCap = 5;

// ---------------------------------------------------------------------------- BSON helpers

// The sub-document or array an iterator points at, as a static view.
bool Sub(const bson_iter_t* it, bson_t* out) {
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  if (BSON_ITER_HOLDS_DOCUMENT(it)) {
    bson_iter_document(it, &len, &data);
  } else if (BSON_ITER_HOLDS_ARRAY(it)) {
    bson_iter_array(it, &len, &data);
  } else {
    return false;
  }
  return bson_init_static(out, data, len);
}

bool FindDoc(const bson_t* doc, const char* key, bson_t* out) {
  bson_iter_t it;
  return bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_DOCUMENT(&it) && Sub(&it, out);
}

bool IsEmpty(const bson_t* doc) { return bson_count_keys(doc) == 0; }

std::string DocText(const bson_t* doc) {
  size_t len = 0;
  char* s = bson_as_relaxed_extended_json(doc, &len);
  if (!s) return "<not printable>";
  std::string out(s, len);
  bson_free(s);
  return out;
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One value as JSON, through its relaxed extended JSON form.
ojson ExtendedValue(const bson_iter_t* it) {
  bson_t one = BSON_INITIALIZER;
  bson_append_iter(&one, "v", 1, it);
  size_t len = 0;
  char* s = bson_as_relaxed_extended_json(&one, &len);
  bson_destroy(&one);
  if (!s) return nullptr;
  ojson j = ojson::parse(s, s + len, nullptr, false);
  bson_free(s);
  if (j.is_discarded() || !j.is_object() || !j.contains("v")) return nullptr;
  return j["v"];
}

ojson ToJson(const bson_t* doc, bool array, int depth);

ojson ValueToJson(const bson_iter_t* it, int depth) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(it);
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      return std::string(s, len);
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      bson_t sub;
      if (depth >= kMaxDepth || !Sub(it, &sub)) return nullptr;
      return ToJson(&sub, BSON_ITER_HOLDS_ARRAY(it), depth + 1);
    }
    case BSON_TYPE_BOOL:
      return bson_iter_bool(it);
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      return nullptr;
    case BSON_TYPE_INT32:
      return bson_iter_int32(it);
    case BSON_TYPE_INT64:
      return bson_iter_int64(it);
    default:
      return ExtendedValue(it);
  }
}

ojson ToJson(const bson_t* doc, bool array, int depth) {
  ojson out = array ? ojson::array() : ojson::object();
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return out;
  while (bson_iter_next(&it)) {
    if (array) {
      out.push_back(ValueToJson(&it, depth));
    } else {
      out[bson_iter_key(&it)] = ValueToJson(&it, depth);
    }
  }
  return out;
}

// ------------------------------------------------------------------------- BSON as JSON text
//
// Plans, index documents and parsed queries are rendered straight from BSON into the JSON
// writer's byte form: the same bytes as building their document with ToJson and writing it,
// without the document (a tree of allocations per sample). Two rare cases go the long way:
// values without a JSON form (through their extended JSON) and documents that repeat a key, of
// which a document keeps the first place and the last value.

// The names of one document's members so far, to find a repeated one.
class MemberNames {
 public:
  // False when name came before.
  bool Insert(std::string_view name) {
    if (many_) return many_->insert(name).second;
    for (size_t i = 0; i < n_; ++i) {
      if (few_[i] == name) return false;
    }
    if (n_ < few_.size()) {
      few_[n_++] = name;
      return true;
    }
    many_.emplace(few_.begin(), few_.end());
    return many_->insert(name).second;
  }

 private:
  std::array<std::string_view, 16> few_;
  size_t n_ = 0;
  std::optional<std::unordered_set<std::string_view>> many_;
};

void AppendDocJson(std::string& out, const bson_t* doc, bool array, int depth);

void AppendValueJson(std::string& out, const bson_iter_t* it, int depth) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      (void)api::AppendJSONNumber(out, bson_iter_double(it));
      return;
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      api::AppendJSONString(out, std::string_view(s, len));
      return;
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      bson_t sub;
      if (depth >= kMaxDepth || !Sub(it, &sub)) {
        out += "null";
        return;
      }
      AppendDocJson(out, &sub, BSON_ITER_HOLDS_ARRAY(it), depth + 1);
      return;
    }
    case BSON_TYPE_BOOL:
      out += bson_iter_bool(it) ? "true" : "false";
      return;
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      out += "null";
      return;
    case BSON_TYPE_INT32:
      out += std::to_string(bson_iter_int32(it));
      return;
    case BSON_TYPE_INT64:
      out += std::to_string(bson_iter_int64(it));
      return;
    default:
      (void)api::AppendJSON(out, ExtendedValue(it));
      return;
  }
}

void AppendDocJson(std::string& out, const bson_t* doc, bool array, int depth) {
  const size_t start = out.size();
  out += array ? '[' : '{';
  bson_iter_t it;
  if (bson_iter_init(&it, doc)) {
    MemberNames names;
    bool comma = false;
    while (bson_iter_next(&it)) {
      if (comma) out += ',';
      comma = true;
      if (!array) {
        std::string_view name = bson_iter_key(&it);
        if (!names.Insert(name)) {
          out.resize(start);
          (void)api::AppendJSON(out, ToJson(doc, false, depth));
          return;
        }
        api::AppendJSONString(out, name);
        out += ':';
      }
      AppendValueJson(out, &it, depth);
    }
  }
  out += array ? ']' : '}';
}

// ,"name": (no comma before the first member of what out holds so far)
void AppendMemberName(std::string& out, std::string_view name) {
  if (!out.empty()) out += ',';
  api::AppendJSONString(out, name);
  out += ':';
}

// ------------------------------------------------------------------------------- plan walk

void Walk(const bson_t* doc, int depth, bool* index_used, bool* collscan) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return;
  while (bson_iter_next(&it)) {
    if (BSON_ITER_HOLDS_UTF8(&it) && strcmp(bson_iter_key(&it), "stage") == 0) {
      std::string_view v = bson_iter_utf8(&it, nullptr);
      if (v == "IXSCAN" || v == "AND_HASH" || v == "AND_SORTED") *index_used = true;
      if (v == "COLLSCAN") *collscan = true;
      continue;
    }
    bson_t sub;
    if (depth < kMaxDepth && Sub(&it, &sub)) Walk(&sub, depth + 1, index_used, collscan);
  }
}

// --------------------------------------------------------------------------- simplification

void Simplify(const bson_t* in, bson_t* out, int depth) {
  bson_iter_t it;
  if (!bson_iter_init(&it, in)) return;
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    bson_t sub;
    if (depth < kMaxDepth && Sub(&it, &sub)) {
      bson_t child = BSON_INITIALIZER;
      Simplify(&sub, &child, depth + 1);
      const bool drop = IsEmpty(&child) && strcmp(key, "$and") == 0;
      if (!drop) {
        if (BSON_ITER_HOLDS_ARRAY(&it)) {
          bson_append_array(out, key, -1, &child);
        } else {
          bson_append_document(out, key, -1, &child);
        }
      }
      bson_destroy(&child);
      continue;
    }
    bson_append_iter(out, key, -1, &it);
  }
}

// Drops a leading "$hashed:", then a leading "-".
std::string_view IndexFieldName(std::string_view f) {
  if (f.starts_with("$hashed:")) f.remove_prefix(8);
  if (f.starts_with("-")) f.remove_prefix(1);
  return f;
}

}  // namespace

// --------------------------------------------------------------------------- index suggestion

int OperatorDesirability(std::string_view op) {
  if (op == "$eq") return 3;
  if (op == "$in") return 2;
  if (op == "$lt" || op == "$lte" || op == "$gt" || op == "$gte") return 1;
  return 0;
}

db::Bson SimplifyParsedQuery(const bson_t* parsed) {
  db::Bson out;
  Simplify(parsed, out.get(), 0);
  return out;
}

namespace {
std::optional<std::vector<IndexProp>> PlanIndexRaw(const bson_t* doc, int depth) {
  std::vector<IndexProp> out;
  uint32_t n = bson_count_keys(doc);
  if (n == 0) return out;
  if (n > 1) return std::nullopt;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc) || !bson_iter_next(&it)) return std::nullopt;
  const std::string key = bson_iter_key(&it);
  if (key == "$and" && BSON_ITER_HOLDS_ARRAY(&it)) {
    bson_t list;
    bson_iter_t el;
    if (depth >= kMaxDepth || !Sub(&it, &list) || !bson_iter_init(&el, &list)) return std::nullopt;
    while (bson_iter_next(&el)) {
      bson_t part;
      if (!BSON_ITER_HOLDS_DOCUMENT(&el) || !Sub(&el, &part)) return std::nullopt;
      auto sub = PlanIndexRaw(&part, depth + 1);
      if (!sub) return std::nullopt;
      out.insert(out.end(), sub->begin(), sub->end());
    }
    return out;
  }
  if (key == "$nor") return out;
  bson_t value;
  if (BSON_ITER_HOLDS_DOCUMENT(&it) && Sub(&it, &value) && bson_count_keys(&value) == 1) {
    bson_iter_t op;
    if (bson_iter_init(&op, &value) && bson_iter_next(&op)) {
      int d = OperatorDesirability(bson_iter_key(&op));
      if (d > 0) return std::vector<IndexProp>{{key, d}};
    }
  }
  if (key == "_id") return std::vector<IndexProp>{{"_id", 0}};
  return std::nullopt;
}
}  // namespace

std::optional<std::vector<IndexProp>> GetPlanIndexRaw(const bson_t* doc) {
  return PlanIndexRaw(doc, 0);
}

std::vector<std::string> GetPlanIndex(const std::vector<IndexProp>& candidates) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  bool id_seen = false;
  for (int d : {3, 2, 1}) {
    for (const IndexProp& c : candidates) {
      if (c.field == "_id") id_seen = true;
      if (c.desirability != d || seen.count(c.field)) continue;
      if (c.field == "_id" && d == 3) return {"_id"};
      seen.insert(c.field);
      out.push_back(c.field);
    }
  }
  if (out.empty() && id_seen) return {"_id"};
  return out;
}

bool IndexesCover(const std::vector<std::string>& suggestion, const std::vector<db::Bson>& indexes,
                  bool* reportable) {
  *reportable = true;
  if (suggestion.size() == 1 && suggestion[0] == "_id") return true;
  for (const db::Bson& ix : indexes) {
    bson_t key;
    if (!FindDoc(ix.get(), "key", &key) || IsEmpty(&key)) {
      *reportable = false;
      return false;
    }
    std::vector<std::string_view> fields;
    bson_iter_t it;
    if (!bson_iter_init(&it, &key)) {
      *reportable = false;
      return false;
    }
    while (bson_iter_next(&it)) fields.push_back(IndexFieldName(bson_iter_key(&it)));
    if (fields.size() < suggestion.size()) continue;
    bool prefix = true;
    for (size_t i = 0; i < suggestion.size() && prefix; ++i) {
      prefix = fields[i] == IndexFieldName(suggestion[i]);
    }
    if (prefix) return true;
  }
  return false;
}

bool PlanScansCollection(const bson_t* plan) {
  bool index_used = false, collscan = false;
  Walk(plan, 0, &index_used, &collscan);
  return collscan && !index_used;
}

std::string BsonToJsonText(const bson_t* doc) {
  std::string out;
  AppendDocJson(out, doc, false, 0);
  return out;
}

// ------------------------------------------------------------------------------- connection

Result<db::Bson> RunnerConn::RunCommand(const std::string& database, const bson_t* cmd) {
  db::Bson refusal(nullptr);
  auto r = runner_->RunCommand(database, cmd, nullptr, &refusal);
  if (!r.ok() && refusal.get()) return refusal;
  return r;
}

ExplainConn::Indexes RunnerConn::ListIndexes(const std::string& database, const std::string& coll) {
  Indexes out;
  const db::SessionPtr& session = runner_->session();
  if (!session) {
    out.list_err = Error(Sprintf("Error getting database %s", database));
    return out;
  }
  db::Bson cmd;
  BSON_APPEND_UTF8(cmd.get(), "listIndexes", coll.c_str());
  BSON_APPEND_INT32(cmd.get(), "maxTimeMS", 1000);
  auto cursor = session->RunCursorCommand(database, cmd.get());
  if (!cursor.ok()) {
    out.list_err = cursor.error();
    return out;
  }
  while (const bson_t* doc = cursor->Next()) out.docs.push_back(db::Bson::Copy(doc));
  if (Error e = cursor->Err()) {
    out.get_err = e;
    out.docs.clear();
  }
  return out;
}

// ------------------------------------------------------------------------------- explaining

Explainer::Explainer(uint64_t capacity, std::shared_ptr<ExplainConn> conn, Clock& clock)
    : explained_(capacity),
      rejected_(capacity),
      rejected_dbs_(kRejectedDbCapacity),
      conn_(std::move(conn)),
      clock_(clock) {}

bool Explainer::CanExplain(std::string_view text, uint64_t id) {
  if (id == 0) return false;
  if (rejected_.Has(id)) {
    rejected_.Add(id);
    return false;
  }
  if (!explained_.Has(id) && text.find("explain") != std::string_view::npos) {
    rejected_.Add(id);
    return false;
  }
  explained_.Add(id);
  return true;
}

std::optional<uint32_t> Explainer::RejectedDatabaseTime(const std::string& database) const {
  return rejected_dbs_.Get(IDFromString(database));
}

ExplainResult Explainer::Reject(uint64_t id) {
  rejected_.Add(id);
  return ExplainResult{"", false, Error(std::string(kErrRejectedQuery))};
}

ExplainResult Explainer::ExplainQuery(uint64_t id, std::string_view text, std::string_view raw,
                                      const std::string& database, std::string collection,
                                      bool find, bool text_restricted) {
  const Error rejected{std::string(kErrRejectedQuery)};
  const std::string low = Lower(database);
  if (low == "admin" || low == "config" || low == "local" || low == "system") {
    log::Debugf("admin/config query\n");
    return {"", false, rejected};
  }
  if (collection.empty()) {
    log::Warnf("errBlacklisted: no collection for %016x\n", id);
    return Reject(id);
  }
  if (collection == "system.profile") {
    log::Warnf("errBlacklisted: query %016x on collection %v\n", id, collection);
    return Reject(id);
  }
  if (raw.empty()) {
    log::Warnf("errBlacklisted: empty rawBson for %016x\n", id);
    return Reject(id);
  }
  bson_t doc;
  bson_error_t berr;
  if (!bson_init_static(&doc, reinterpret_cast<const uint8_t*>(raw.data()), raw.size())) {
    log::Warnf("Unmarshal ERR: %s", "corrupt BSON: the length does not match the data");
    return Reject(id);
  }
  if (!bson_validate_with_error(&doc, BSON_VALIDATE_NONE, &berr)) {
    log::Warnf("Unmarshal ERR: %s", std::string(berr.message));
    return Reject(id);
  }
  if (IsEmpty(&doc)) {
    log::Warnf("errBlacklisted: empty bdoc for %016x\n", id);
    return Reject(id);
  }
  if (log::Enabled(log::DEBUG)) log::Debugf("Explain Unmarshalled bson: {%v}\n", DocText(&doc));
  if (bson_has_field(&doc, "explain")) {
    log::Warnf("errBlacklisted: explain %016x queryString has explain\n", id);
    return Reject(id);
  }

  // The command to explain, from the sampled command's first element.
  bson_iter_t first;
  bson_iter_init(&first, &doc);
  bson_iter_next(&first);
  const std::string name = bson_iter_key(&first);
  db::Bson inner;
  bool aggregate = false;
  auto append_or_null = [&](bson_t* to, const char* key) {
    bson_iter_t v;
    if (bson_iter_init_find(&v, &doc, key)) {
      bson_append_iter(to, key, -1, &v);
    } else {
      bson_append_null(to, key, -1);
    }
  };
  if (name == "find") {
    if (!BSON_ITER_HOLDS_UTF8(&first)) {
      log::Warnf("errBlacklisted: invalid find %016x\n", id);
      return Reject(id);
    }
    collection = Trim(bson_iter_utf8(&first, nullptr));
    BSON_APPEND_UTF8(inner.get(), "find", collection.c_str());
    append_or_null(inner.get(), "filter");
  } else if (name == "aggregate") {
    if (!BSON_ITER_HOLDS_UTF8(&first)) {
      log::Warnf("errBlacklisted: invalid aggregate %016x\n", id);
      return Reject(id);
    }
    aggregate = true;
    BSON_APPEND_UTF8(inner.get(), "aggregate", Trim(bson_iter_utf8(&first, nullptr)).c_str());
    append_or_null(inner.get(), "pipeline");
    append_or_null(inner.get(), "cursor");
    BSON_APPEND_BOOL(inner.get(), "explain", true);
  } else if (name == "$query") {
    bson_t filter;
    if (!BSON_ITER_HOLDS_DOCUMENT(&first) || !Sub(&first, &filter)) {
      log::Warnf("errBlacklisted: %016x not a valid $query %v\n", id,
                 api::DumpJSON(ValueToJson(&first, 0)));
      return Reject(id);
    }
    // A legacy query {$query: filter, $orderby: ...}: what it runs is a find of that filter on
    // the sampled collection, so that is what is explained.
    BSON_APPEND_UTF8(inner.get(), "find", collection.c_str());
    BSON_APPEND_DOCUMENT(inner.get(), "filter", &filter);
  } else if (find) {
    BSON_APPEND_UTF8(inner.get(), "find", collection.c_str());
    BSON_APPEND_DOCUMENT(inner.get(), "filter", &doc);
  } else {
    log::Warnf("errBlacklisted: explain unsupported query  %016x (%q)\n", id, name);
    return Reject(id);
  }
  db::Bson wrapped;
  const bson_t* cmd = inner.get();
  if (!aggregate) {
    BSON_APPEND_DOCUMENT(wrapped.get(), "explain", inner.get());
    cmd = wrapped.get();
  }

  // libbson's validation of the sampled command lets some corrupt embedded documents through
  // (an end marker before the stated length); the command built from them is caught here, before
  // it goes to the server.
  if (!bson_validate(cmd, BSON_VALIDATE_NONE, nullptr)) {
    log::Warnf("Unmarshal ERR: %s", "corrupt BSON inside the sampled command");
    return Reject(id);
  }
  if (log::Enabled(log::DEBUG)) log::Debugf("Command to Explain: {%v}\n", DocText(cmd));
  auto reply = conn_->RunCommand(database, cmd);
  if (!reply.ok()) {
    log::Debugf("Explain failed: %v\n", reply.error().Message());
    return {"", false, reply.error()};
  }
  const bson_t* res = reply->get();
  if (log::Enabled(log::DEBUG)) log::Debugf("Explain result: %v\n", DocText(res));

  bson_iter_t ok;
  if (!bson_iter_init_find(&ok, res, "ok")) {
    return {"", false, Error("invalid response from explain(): no 'ok'")};
  }
  if (!BSON_ITER_HOLDS_DOUBLE(&ok)) {
    return {"", false, Error("invalid response from explain(): 'ok' NaN")};
  }
  if (bson_iter_double(&ok) == 0) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, res, "code") && BSON_ITER_HOLDS_NUMBER(&it) &&
        bson_iter_as_int64(&it) == 13 && bson_iter_as_double(&it) == 13) {
      return {"", false, Error(std::string(kErrRejectedDb))};
    }
    if (bson_iter_init_find(&it, res, "errmsg") && BSON_ITER_HOLDS_UTF8(&it)) {
      std::string msg = bson_iter_utf8(&it, nullptr);
      if (Lower(msg).find("authoriz") != std::string::npos) {
        return {"", false, Error(std::string(kErrRejectedDb))};
      }
      return {"", false, Error("explain() failed: " + msg)};
    }
    return {"", false, Error("invalid response from explain(): 'ok'=0")};
  }

  // The plan object's parts, as JSON text.
  std::string explain;   // the winning plan (or the aggregation's stages)
  std::string internal;  // the members of "Internal", in name order
  std::string hint;      // the createIndex line, when there is one
  int64_t planner_version = 0;
  bool no_index = false;
  bool planned = false;
  bson_t qp, stages;
  bson_iter_t it;
  if (FindDoc(res, "queryPlanner", &qp) && !IsEmpty(&qp)) {
    if (bson_iter_init_find(&it, &qp, "plannerVersion") &&
        (BSON_ITER_HOLDS_INT32(&it) || BSON_ITER_HOLDS_INT64(&it))) {
      planner_version = bson_iter_as_int64(&it);
    }
    bson_t winning;
    if (FindDoc(&qp, "winningPlan", &winning) && !IsEmpty(&winning)) {
      no_index = PlanScansCollection(&winning);
      if (text_restricted) return {"", no_index, Error()};
      planned = true;
      AppendDocJson(explain, &winning, false, 0);
      if (!aggregate) {
        // The index suggestion and what the collection has. The members of "Internal" come in
        // the order of their names (upper-case before lower-case, as the service's other agents
        // write them), which is the order they are made in here.
        bson_t parsed_doc;
        const bool has_parsed = FindDoc(&qp, "parsedQuery", &parsed_doc);
        db::Bson simplified = has_parsed ? SimplifyParsedQuery(&parsed_doc) : db::Bson();
        std::vector<std::string> suggestion;
        if (auto raw_fields = GetPlanIndexRaw(simplified.get()))
          suggestion = GetPlanIndex(*raw_fields);
        bool covered = true, reportable = true;
        size_t listed = 0;
        if (!(suggestion.size() == 1 && suggestion[0] == "_id")) {
          ExplainConn::Indexes ix = conn_->ListIndexes(database, collection);
          if (ix.list_err) {
            log::Warnf("Error %v while listing indexes on collection %v\n", ix.list_err.Message(),
                       collection);
          } else if (ix.get_err) {
            log::Warnf("Error %v while getting indexes on collection %v\n", ix.get_err.Message(),
                       collection);
          }
          listed = ix.docs.size();
          covered = IndexesCover(suggestion, ix.docs, &reportable);
          if (listed > 0 && reportable) {
            AppendMemberName(internal, "Indexes");
            internal += '[';
            for (size_t i = 0; i < ix.docs.size(); ++i) {
              if (i > 0) internal += ',';
              AppendDocJson(internal, ix.docs[i].get(), false, 0);
            }
            internal += ']';
          }
        }
        for (const char* key : {"indexFilterSet", "namespace", "parsedQuery", "plannerVersion"}) {
          if (!bson_iter_init_find(&it, &qp, key)) continue;
          AppendMemberName(internal, key);
          AppendValueJson(internal, &it, 0);
        }
        if (!suggestion.empty()) {
          AppendMemberName(internal, "suggestedIndex");
          internal += '[';
          for (size_t i = 0; i < suggestion.size(); ++i) {
            if (i > 0) internal += ',';
            api::AppendJSONString(internal, suggestion[i]);
          }
          internal += ']';
          AppendMemberName(internal, "suggestedIndexExists");
          internal += covered ? "true" : "false";
          if (!covered && listed > 0 && no_index) {
            std::string fields;
            for (const std::string& f : suggestion) fields += (fields.empty() ? "" : ":1, ") + f;
            hint = "db." + collection + ".createIndex({" + fields + ":1})";
          }
        }
      }
    }
  } else if (bson_iter_init_find(&it, res, "stages") && BSON_ITER_HOLDS_ARRAY(&it) &&
             Sub(&it, &stages) && !IsEmpty(&stages)) {
    if (text_restricted) return {"", false, Error()};
    bson_iter_t st;
    bson_iter_init(&st, &stages);
    while (bson_iter_next(&st)) {
      bson_t stage, cursor, planner;
      if (!BSON_ITER_HOLDS_DOCUMENT(&st) || !Sub(&st, &stage) ||
          !FindDoc(&stage, "$cursor", &cursor) || !FindDoc(&cursor, "queryPlanner", &planner) ||
          IsEmpty(&planner)) {
        continue;
      }
      bson_iter_t pv;
      if (bson_iter_init_find(&pv, &planner, "plannerVersion") && BSON_ITER_HOLDS_NUMBER(&pv)) {
        planner_version = bson_iter_as_int64(&pv);
      }
      planned = true;
      AppendDocJson(explain, &stages, true, 0);
      break;
    }
  }
  if (!planned) {
    if (log::Enabled(log::DEBUG)) {
      log::Debugf("unexpected explain() result:\ndatabase=%s\ncollection=%s\nquery=%s\nresult=%s\n",
                  database, collection, std::string(text),
                  ToJson(res, false, 0).dump(2, ' ', false, ojson::error_handler_t::replace));
    }
    return {"", false, rejected};
  }
  // Members sorted by name, the order the service's other agents write them in.
  std::string plan = "{\"Explain\":";
  plan += explain;
  if (!hint.empty()) {
    plan += ",\"ExplainHints\":{\"Version\":1,\"Hints\":[";
    api::AppendJSONString(plan, hint);
    plan += "]}";
  }
  plan += ",\"ExplainType\":\"mongo/json/";
  plan += std::to_string(planner_version);
  plan += "\",\"ExplainWarnings\":[]";
  if (!internal.empty()) {
    plan += ",\"Internal\":{";
    plan += internal;
    plan += '}';
  }
  plan += '}';
  return {std::move(plan), no_index, Error()};
}

bool Explainer::ExplainSample(api::QuerySample& s, bool text_restricted, bool* no_index) {
  *no_index = false;
  const std::string& database = s.Database;
  if (database.empty() || database == "unknown_database" || database == "null_database") {
    log::Debugf("Can't EXPLAIN query for unknown database");
    return false;
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  if (auto t = RejectedDatabaseTime(database); t && int64_t{*t} > now - kRejectedDbSeconds) {
    return false;
  }
  auto entry = [&](const char* key) -> std::string {
    auto it = s.Internal.find(key);
    return it == s.Internal.end() ? std::string() : it->second;
  };
  const std::string collection = Trim(entry("collection"));
  const bool find = !entry("find").empty();
  const std::string raw = entry("bson");
  ExplainResult r = ExplainQuery(s.Query, s.Text, raw, database, collection, find, text_restricted);
  if (r.err) {
    if (r.err.Message() == kErrRejectedDb) {
      log::Debugf("Rejected by Db blacklist %s", database);
      rejected_dbs_.Put(IDFromString(database), static_cast<uint32_t>(now));
    } else if (r.err.Message() == kErrRejectedQuery) {
      log::Debugf("Rejected by Query blacklist %s / %016x", database, s.Query);
      rejected_.Add(s.Query);
    } else {
      log::Printf("Can't EXPLAIN query %s / %016x (%d bytes): %v", database, s.Query, s.Text.size(),
                  r.err.Message());
    }
    return false;
  }
  s.Plan = r.plan;
  *no_index = r.no_index;
  return true;
}

HandleOptions HandleOptions::FromConfig(const config::AgentOptions& o) {
  HandleOptions h;
  h.host_id = o.host_id;
  h.max_sample_slots = static_cast<uint64_t>(std::max<int64_t>(0, o.max_sample_slots));
  h.text_restricted = o.disable_sampling_text || !o.query_comment_pattern.empty();
  return h;
}

bool Eligible(const api::QuerySample& s) {
  return s.Database.find_first_of("`'\"\\.; ") == std::string::npos && !s.Truncated &&
         s.SampleError.empty() && !s.Text.empty();
}

namespace {

// The explain worker: idle until the go-ahead, then explains every sample of the explain queue
// and forwards it.
void ExplainSamples(Explainer& ex, const ChanPtr<bool>& explain_en,
                    const ChanPtr<api::QuerySamplePtr>& queue,
                    const ChanPtr<api::QuerySamplePtr>& out,
                    const ChanPtr<metrics::Sample>& out_samples, const health::FeaturePtr& feature,
                    const HandleOptions& opts) {
  std::optional<bool> go = explain_en->Recv();
  if (!go || !*go) {
    log::Printf("Explains disabled, exit explainSamples");
    return;
  }
  while (std::optional<api::QuerySamplePtr> s = queue->Recv()) {
    bool no_index = false;
    if (ex.ExplainSample(**s, opts.text_restricted, &no_index)) {
      if (no_index) {
        metrics::Sample m;
        m.Host = opts.host_id;
        m.Timestamp = NowTs(*opts.clock);
        m.Add(Sprintf("host.queries.q.%016x.no_index.tput", (*s)->Query), 1, metrics::kGauge);
        m.Add("host.totals.queries.no_index.tput", 1, metrics::kCount);
        out_samples->Send(std::move(m));
      }
      if (feature) feature->SetState(health::ServiceState::Ok);
    }
    out->Send(std::move(*s));
  }
}

}  // namespace

void Handle(const ChanPtr<bool>& explain_en, const ChanPtr<api::QuerySamplePtr>& in,
            const ChanPtr<api::QuerySamplePtr>& out, const ChanPtr<metrics::Sample>& out_samples,
            const ChanPtr<api::Event>& /*events*/, const health::FeaturePtr& feature,
            const HandleOptions& opts) {
  auto ex = std::make_shared<Explainer>(opts.max_sample_slots, opts.conn, *opts.clock);
  auto queue = MakeChan<api::QuerySamplePtr>(kExplainQueueCap);
  auto done = MakeSignal();
  Go("explainSamples", [=] {
    ExplainSamples(*ex, explain_en, queue, out, out_samples, feature, opts);
    done->Close();
  });
  while (std::optional<api::QuerySamplePtr> s = in->Recv()) {
    if (*s && Eligible(**s) && ex->CanExplain((*s)->Text, (*s)->Query) &&
        queue->TrySend(*s) == SendStatus::kSent) {
      continue;
    }
    out->Send(std::move(*s));
  }
  queue->Close();
  done->Recv();
  // A worker that never got its go-ahead leaves what it was offered: those go on unexplained.
  while (std::optional<api::QuerySamplePtr> s = queue->TryRecv()) out->Send(std::move(*s));
}

}  // namespace kx::samples

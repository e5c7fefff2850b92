// The $currentOp population: a scenario names how many active, idle and internal operations
// there are (and how many of the active ones wait for a lock, scan a collection or run long).
// The documents are generated in the shape the server reports them, cycling through finds,
// inserts, updates, removes, aggregations and getMores over the scenario's namespaces, clients
// and users. They are encoded once when the scenario loads; a request copies the ones it may
// see and stamps the fields that change with time (currentOpTime, and the running and lock
// wait times of the long runners), all of fixed width, in place.
#include <chrono>
#include <cstring>
#include <ctime>

#include "commands.h"
#include "current_op.h"

namespace kx::fake_docdb {

namespace {
// A namespace kept both whole and split, because the ns field wants the full name while commands
// want collection and database separately.
struct Ns {
  std::string db, coll, full;
};

// Writes the fields that tie an operation to a client connection. Active and idle operations share
// it; internal ones have no client and don't use it.
void AppendClientFields(bson_t* op, const Scenario& sc, int64_t conn_id, const std::string& client) {
  char buf[64];
  BSON_APPEND_UTF8(op, "type", "op");
  BSON_APPEND_UTF8(op, "host", sc.host.c_str());
  snprintf(buf, sizeof buf, "conn%lld", static_cast<long long>(conn_id));
  BSON_APPEND_UTF8(op, "desc", buf);
  BSON_APPEND_INT32(op, "connectionId", static_cast<int32_t>(conn_id));
  // The port is derived from the connection id and wraps, so it stays between 40000 and 59999 for
  // any number of connections. Connection 1000 gets 41000, and so does connection 21000.
  snprintf(buf, sizeof buf, "%s:%d", client.c_str(), static_cast<int>(40000 + conn_id % 20000));
  BSON_APPEND_UTF8(op, "client", buf);
  BSON_APPEND_UTF8(op, "appName", "orders-service");
  bson_t meta, sub;
  bson_append_document_begin(op, "clientMetadata", -1, &meta);
  bson_append_document_begin(&meta, "driver", -1, &sub);
  BSON_APPEND_UTF8(&sub, "name", "nodejs");
  BSON_APPEND_UTF8(&sub, "version", "4.17.1");
  bson_append_document_end(&meta, &sub);
  bson_append_document_begin(&meta, "os", -1, &sub);
  BSON_APPEND_UTF8(&sub, "type", "Linux");
  bson_append_document_end(&meta, &sub);
  bson_append_document_end(op, &meta);
}

// Writes a single effective user. The database is always admin, and CurrentOps decides ownership
// by the user name alone.
void AppendUsers(bson_t* op, const std::string& user) {
  bson_t arr, u;
  bson_append_array_begin(op, "effectiveUsers", -1, &arr);
  bson_append_document_begin(&arr, "0", -1, &u);
  BSON_APPEND_UTF8(&u, "user", user.c_str());
  BSON_APPEND_UTF8(&u, "db", "admin");
  bson_append_document_end(&arr, &u);
  bson_append_array_end(op, &arr);
}

// Produces a document with one field named after the lock mode, such as acquireCount: { r: 1 }.
void AppendLockCounts(bson_t* parent, const char* name, const char* mode, int64_t n) {
  bson_t d;
  bson_append_document_begin(parent, name, -1, &d);
  BSON_APPEND_INT64(&d, mode, n);
  bson_append_document_end(parent, &d);
}

// Global and Database show the lower-case intent mode, and Collection the full mode in upper case.
// The statistics below use the lower-case mode at all three levels.
void AppendLocks(bson_t* op, bool write, bool blocked, int64_t wait_us) {
  const char* mode = write ? "w" : "r";
  bson_t locks, stats, res;
  bson_append_document_begin(op, "locks", -1, &locks);
  BSON_APPEND_UTF8(&locks, "Global", mode);
  BSON_APPEND_UTF8(&locks, "Database", mode);
  BSON_APPEND_UTF8(&locks, "Collection", write ? "W" : "R");
  bson_append_document_end(op, &locks);
  BSON_APPEND_BOOL(op, "waitingForLock", blocked);
  bson_append_document_begin(op, "lockStats", -1, &stats);
  for (const char* r : {"Global", "Database", "Collection"}) {
    bson_append_document_begin(&stats, r, -1, &res);
    AppendLockCounts(&res, "acquireCount", mode, 1);
    // A blocked operation holds its outer locks and waits at the collection, so the wait figures
    // appear at that level only. BuildOpPopulation relies on wait_us being written exactly once,
    // and on it being written whenever blocked is set.
    if (blocked && strcmp(r, "Collection") == 0) {
      AppendLockCounts(&res, "acquireWaitCount", mode, 1);
      AppendLockCounts(&res, "timeAcquiringMicros", mode, wait_us);
    }
    bson_append_document_end(&stats, &res);
  }
  bson_append_document_end(op, &stats);
}

// Varies the quantity with the operation number so that the filters aren't all alike: operation
// 250 asks for more than 50. AppendCommand uses it for finds and for the find behind a getMore.
void AppendStatusFilter(bson_t* parent, const char* key, int64_t i) {
  bson_t f, gt;
  bson_append_document_begin(parent, key, -1, &f);
  BSON_APPEND_UTF8(&f, "status", "A");
  bson_append_document_begin(&f, "qty", -1, &gt);
  BSON_APPEND_INT32(&gt, "$gt", static_cast<int32_t>(i % 100));
  bson_append_document_end(&f, &gt);
  bson_append_document_end(parent, &f);
}

// The command part of active operation i; returns the plan summary ("" for none).
const char* AppendCommand(bson_t* op, int kind, const Ns& ns, int64_t i, bool collscan) {
  bson_t cmd, sub, sub2, arr;
  // The default holds for find, aggregate and getMore; the other kinds replace it in their case
  // below.
  const char* plan = collscan ? "COLLSCAN" : "IXSCAN { status: 1 }";
  // Indexed by kind, so the order must match the cases of the switch, and kind must lie between 0
  // and 5.
  static const char* kOps[] = {"query", "insert", "update", "remove", "command", "getmore"};
  BSON_APPEND_UTF8(op, "op", kOps[kind]);
  BSON_APPEND_UTF8(op, "ns", ns.full.c_str());
  bson_append_document_begin(op, "command", -1, &cmd);
  switch (kind) {
    case 0:
      BSON_APPEND_UTF8(&cmd, "find", ns.coll.c_str());
      AppendStatusFilter(&cmd, "filter", i);
      BSON_APPEND_INT32(&cmd, "limit", 100);
      BSON_APPEND_UTF8(&cmd, "$db", ns.db.c_str());
      break;
    case 1:
      BSON_APPEND_UTF8(&cmd, "insert", ns.coll.c_str());
      BSON_APPEND_BOOL(&cmd, "ordered", true);
      BSON_APPEND_UTF8(&cmd, "$db", ns.db.c_str());
      plan = "";
      break;
    case 2:
      bson_append_document_begin(&cmd, "q", -1, &sub);
      BSON_APPEND_INT64(&sub, "_id", i);
      bson_append_document_end(&cmd, &sub);
      bson_append_document_begin(&cmd, "u", -1, &sub);
      bson_append_document_begin(&sub, "$set", -1, &sub2);
      BSON_APPEND_UTF8(&sub2, "status", "B");
      bson_append_document_end(&sub, &sub2);
      bson_append_document_end(&cmd, &sub);
      BSON_APPEND_BOOL(&cmd, "multi", false);
      BSON_APPEND_BOOL(&cmd, "upsert", false);
      // Looks up by _id, so the plan is fixed whatever collscan says. The caller sets collscan
      // only together with kind 0.
      plan = "IDHACK";
      break;
    case 3: {
      char sku[32];
      // Cycles through 50 values: operation 103 removes sku-3.
      snprintf(sku, sizeof sku, "sku-%d", static_cast<int>(i % 50));
      bson_append_document_begin(&cmd, "q", -1, &sub);
      BSON_APPEND_UTF8(&sub, "sku", sku);
      bson_append_document_end(&cmd, &sub);
      BSON_APPEND_INT32(&cmd, "limit", 0);
      plan = "IXSCAN { sku: 1 }";
      break;
    }
    case 4:
      BSON_APPEND_UTF8(&cmd, "aggregate", ns.coll.c_str());
      bson_append_array_begin(&cmd, "pipeline", -1, &arr);
      bson_append_document_begin(&arr, "0", -1, &sub);
      bson_append_document_begin(&sub, "$match", -1, &sub2);
      BSON_APPEND_UTF8(&sub2, "status", "A");
      bson_append_document_end(&sub, &sub2);
      bson_append_document_end(&arr, &sub);
      bson_append_document_begin(&arr, "1", -1, &sub);
      bson_append_document_begin(&sub, "$group", -1, &sub2);
      BSON_APPEND_UTF8(&sub2, "_id", "$cust_id");
      {
        bson_t total;
        bson_append_document_begin(&sub2, "total", -1, &total);
        BSON_APPEND_UTF8(&total, "$sum", "$amount");
        bson_append_document_end(&sub2, &total);
      }
      bson_append_document_end(&sub, &sub2);
      bson_append_document_end(&arr, &sub);
      bson_append_array_end(&cmd, &arr);
      bson_append_document_begin(&cmd, "cursor", -1, &sub);
      bson_append_document_end(&cmd, &sub);
      BSON_APPEND_UTF8(&cmd, "$db", ns.db.c_str());
      break;
    default:
      // Gives every getMore its own cursor id, too large for 32 bits, so the field has to be an
      // int64.
      BSON_APPEND_INT64(&cmd, "getMore", 7000000000LL + i);
      BSON_APPEND_UTF8(&cmd, "collection", ns.coll.c_str());
      BSON_APPEND_UTF8(&cmd, "$db", ns.db.c_str());
      break;
  }
  bson_append_document_end(op, &cmd);
  // This field belongs to the operation, beside command and not inside it, so it can be started
  // only after cmd is closed above.
  if (kind == 5) {
    bson_append_document_begin(op, "originatingCommand", -1, &sub);
    BSON_APPEND_UTF8(&sub, "find", ns.coll.c_str());
    AppendStatusFilter(&sub, "filter", i);
    bson_append_document_end(op, &sub);
  }
  return plan;
}
}  // namespace


namespace {
// Every time stamp has this length. Write overwrites the text in place, which works only while old
// and new text are equally long.
constexpr size_t kTimeLen = 24;  // "2026-01-02T03:04:05.678Z"
// Must be exactly kTimeLen characters long. It reserves the room in the encoded document and also
// serves CurrentOps as a fallback.
constexpr char kTimePlaceholder[kTimeLen + 1] = "0000-00-00T00:00:00.000Z";
// Stands in for the lock wait of a blocked long runner until the document is stamped.
constexpr int64_t kWaitPlaceholder = 0x5a17e0c0ffee1234;

// Where the value of the next element appended to top (a document not in the middle of a
// child) will start.
uint32_t NextValueAt(const bson_t* top, const char* key) {
  // The length counts the closing zero byte, which the next element overwrites, so that element
  // starts at len - 1. Its type byte, the key and the key's terminator come before the value. In
  // an empty document of 5 bytes, the value of "opid" starts at 4 + 1 + 4 + 1 = 10. Call it before
  // the append, as the length changes afterwards.
  return top->len - 1 + 1 + static_cast<uint32_t>(strlen(key)) + 1;
}

// BSON stores integers with the lowest byte first on every platform, so the bytes are written one
// by one instead of copying the host's own layout. The shift is done unsigned to keep negative
// values well defined.
void PutLE64(char* p, int64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
}
}  // namespace

// Encodes the population into one buffer, in the order active, idle, internal, extra, and records
// offset, length and stamp positions per operation. Users and clients must each have at least one
// entry when there are active or idle operations, because they are picked by index modulo the list
// size. The result is shared as const, so requests read it without altering it.
std::shared_ptr<const OpPopulation> BuildOpPopulation(const Scenario& sc) {
  auto pop = std::make_shared<OpPopulation>();
  const CurrentOpSpec& spec = sc.current_op;
  pop->users = spec.users;
  pop->long_running_us = spec.long_running_secs * 1000000;
  std::vector<Ns> nss;
  for (auto& full : spec.namespaces) {
    // Splits at the first dot, since collection names may contain dots: "shop.orders.eu" gives
    // shop and orders.eu. Without a dot, dot + 1 wraps to 0 and the whole text becomes both
    // database and collection.
    size_t dot = full.find('.');
    nss.push_back({full.substr(0, dot), full.substr(dot + 1), full});
  }
  // Guarantees one namespace, as the loop below takes an index modulo the size of this list.
  if (nss.empty()) nss.push_back({"test", "test", "test.test"});

  const size_t n = static_cast<size_t>(spec.active + spec.idle + spec.internal) + spec.ops.size();
  pop->ops.reserve(n);
  // Only an estimate of the bytes per operation to avoid repeated growth; larger documents still
  // fit, because append extends the buffer.
  pop->data.reserve(n * 1100);
  bson_t op;
  bson_init(&op);
  // Copies the finished scratch document to the end of the buffer. It must come after the last
  // field is written, since the length is taken here. Stamp positions count from the start of the
  // document, so they stay right after the move. The offset has 32 bits, which bounds the total
  // size of the data.
  auto add = [&](OpPopulation::Op o) {
    o.offset = static_cast<uint32_t>(pop->data.size());
    o.length = op.len;
    pop->data.append(reinterpret_cast<const char*>(bson_get_data(&op)), op.len);
    pop->ops.push_back(o);
  };
  auto append_time = [&](OpPopulation::Op* o) {
    // The position has to be taken before the append. A BSON string starts with a 4-byte length,
    // which must survive the stamping, so the position skips it.
    o->time_at = NextValueAt(&op, "currentOpTime") + 4;  // after the string's length
    BSON_APPEND_UTF8(&op, "currentOpTime", kTimePlaceholder);
  };

  for (int64_t i = 0; i < spec.active; ++i) {
    OpPopulation::Op o;
    o.group = OpPopulation::Group::kActive;
    o.user = static_cast<uint32_t>(static_cast<size_t>(i) % spec.users.size());
    // Collection scans take the end of the active range, while blocked and long-running operations
    // take the front. With active 10, collscan 2, blocked 3 and long_running 2, operations 8 and 9
    // scan, 0 and 1 are both blocked and long-running, and 2 is only blocked.
    const bool collscan = i >= spec.active - spec.collscan;
    const bool blocked = i < spec.blocked;
    const bool long_running = i < spec.long_running;
    // Scans are all finds; the rest cycle through the six kinds that AppendCommand knows.
    const int kind = collscan ? 0 : static_cast<int>(i % 6);
    const int64_t conn = 1000 + i;
    const Ns& ns = nss[static_cast<size_t>(i) % nss.size()];
    // Spreads short run times below 5 seconds without randomness, so a scenario loads the same way
    // each time. Operation 3 gets 23757 % 5000 = 3757 milliseconds plus 3 microseconds, which is
    // 3757003. Long runners get the configured time, which Write later replaces.
    const int64_t us = long_running ? pop->long_running_us : ((i * 7919) % 5000) * 1000 + i % 1000;
    bson_reinit(&op);
    AppendClientFields(&op, sc, conn, spec.clients[static_cast<size_t>(i) % spec.clients.size()]);
    BSON_APPEND_BOOL(&op, "active", true);
    append_time(&o);
    AppendUsers(&op, spec.users[o.user]);
    BSON_APPEND_INT32(&op, "opid", static_cast<int32_t>(100000 + i));
    // Noted only for long runners, directly before the matching append. Both running times must
    // stay int64, because Write puts 8 bytes there. Write takes a position of 0 to mean that there
    // is nothing to stamp.
    if (long_running) o.secs_at = NextValueAt(&op, "secs_running");
    BSON_APPEND_INT64(&op, "secs_running", us / 1000000);
    if (long_running) o.micros_at = NextValueAt(&op, "microsecs_running");
    BSON_APPEND_INT64(&op, "microsecs_running", us);
    const char* plan = AppendCommand(&op, kind, ns, i, collscan);
    if (*plan) BSON_APPEND_UTF8(&op, "planSummary", plan);
    BSON_APPEND_INT32(&op, "numYields", static_cast<int32_t>(i % 5));
    const bool stamp_wait = blocked && long_running;
    // Kinds 1 to 3 are insert, update and remove, which take write locks. A blocked short
    // operation gets half its run time as a fixed wait, so 3757003 microseconds give 1878501.
    AppendLocks(&op, kind >= 1 && kind <= 3, blocked, stamp_wait ? kWaitPlaceholder : blocked ? us / 2 : 0);
    if (stamp_wait) {
      char mark[8];
      PutLE64(mark, kWaitPlaceholder);
      // The wait time lies several levels deep, where NextValueAt can't be used, so its place is
      // found by searching the encoded bytes for the placeholder. The first match wins, so the
      // placeholder must not occur earlier in the document.
      const void* at = memmem(bson_get_data(&op), op.len, mark, sizeof mark);
      o.wait_at = static_cast<uint32_t>(static_cast<const uint8_t*>(at) - bson_get_data(&op));
    }
    add(o);
  }
  for (int64_t j = 0; j < spec.idle; ++j) {
    OpPopulation::Op o;
    o.group = OpPopulation::Group::kIdle;
    o.user = static_cast<uint32_t>(static_cast<size_t>(j) % spec.users.size());
    bson_reinit(&op);
    // Connection ids go on where the active ones stop: with 50 active operations the first idle
    // one is on connection 1050. Idle entries carry no opid, command or locks.
    AppendClientFields(&op, sc, 1000 + spec.active + j,
                       spec.clients[static_cast<size_t>(j) % spec.clients.size()]);
    BSON_APPEND_BOOL(&op, "active", false);
    append_time(&o);
    AppendUsers(&op, spec.users[o.user]);
    add(o);
  }
  static const char* kInternal[] = {"TTLMonitor", "ReplBatcher", "WTCheckpointThread", "ftdc",
                                    "monitoring-keys-for-HMAC"};
  // Internal operations get no user, and CurrentOps doesn't look at one for this group. Their
  // names repeat after five, every second one is active, and their opids count up from 90000,
  // below those of the active operations.
  for (int64_t k = 0; k < spec.internal; ++k) {
    OpPopulation::Op o;
    o.group = OpPopulation::Group::kInternal;
    bson_t empty;
    bson_reinit(&op);
    BSON_APPEND_UTF8(&op, "type", "op");
    BSON_APPEND_UTF8(&op, "host", sc.host.c_str());
    BSON_APPEND_UTF8(&op, "desc", kInternal[k % 5]);
    BSON_APPEND_BOOL(&op, "active", k % 2 == 0);
    append_time(&o);
    BSON_APPEND_INT32(&op, "opid", static_cast<int32_t>(90000 + k));
    BSON_APPEND_UTF8(&op, "op", "none");
    BSON_APPEND_UTF8(&op, "ns", "");
    bson_append_document_begin(&op, "command", -1, &empty);
    bson_append_document_end(&op, &empty);
    BSON_APPEND_INT32(&op, "numYields", 0);
    bson_append_document_begin(&op, "locks", -1, &empty);
    bson_append_document_end(&op, &empty);
    BSON_APPEND_BOOL(&op, "waitingForLock", false);
    bson_append_document_begin(&op, "lockStats", -1, &empty);
    bson_append_document_end(&op, &empty);
    add(o);
  }
  // The scratch document is finished with here; the operations below arrive already encoded and
  // don't go through add.
  bson_destroy(&op);
  for (auto& extra : spec.ops) {
    OpPopulation::Op o;
    o.group = OpPopulation::Group::kExtra;
    o.offset = static_cast<uint32_t>(pop->data.size());
    // Extra operations are copied byte for byte and no stamp position is set for them, so their
    // times stay as the scenario wrote them.
    o.length = extra.size();
    pop->data.append(reinterpret_cast<const char*>(extra.data()), extra.size());
    pop->ops.push_back(o);
  }
  return pop;
}

namespace {
// The operations one request sees, in population order, with this request's time stamps.
class CurrentOpView final : public DocSource {
 public:
  // The entries of picked are indexes into pop->ops. The time text needs kTimeLen characters but
  // no terminator, as exactly that many are copied.
  CurrentOpView(std::shared_ptr<const OpPopulation> pop, std::vector<uint32_t> picked,
                const char* time, int64_t long_running_us)
      : pop_(std::move(pop)), picked_(std::move(picked)), long_running_us_(long_running_us) {
    memcpy(time_, time, kTimeLen);
  }
  size_t size() const override { return picked_.size(); }
  // Known without encoding anything, because stamping never changes a document's size.
  size_t Length(size_t i) const override { return pop_->ops[picked_[i]].length; }
  // Copies the encoded operation to out, which needs room for Length(i) bytes, and stamps only
  // that copy. The shared population stays untouched, so several views can use it side by side.
  void Write(size_t i, char* out) const override {
    const OpPopulation::Op& op = pop_->ops[picked_[i]];
    memcpy(out, pop_->data.data() + op.offset, op.length);
    if (op.time_at) memcpy(out + op.time_at, time_, kTimeLen);
    if (op.secs_at) PutLE64(out + op.secs_at, long_running_us_ / 1000000);
    if (op.micros_at) PutLE64(out + op.micros_at, long_running_us_);
    // The wait is half the run time, the same ratio that BuildOpPopulation uses. After 90 seconds
    // the three stamps are 90, 90000000 and 45000000.
    if (op.wait_at) PutLE64(out + op.wait_at, long_running_us_ / 2);
  }

 private:
  // Shared ownership keeps the encoded documents alive for as long as the view exists, even if the
  // Loaded it came from is released first.
  std::shared_ptr<const OpPopulation> pop_;
  std::vector<uint32_t> picked_;
  char time_[kTimeLen];
  int64_t long_running_us_;
};
}  // namespace

// Chooses the operations that a request may see and wraps them with its time stamps; the documents
// themselves are copied only when Write is called. It takes all_users as given, so whether the
// session has that right must be settled before the call.
std::shared_ptr<const DocSource> CurrentOps(const Loaded& l, Session& s, bool all_users,
                                            bool idle_connections) {
  const OpPopulation& pop = *l.current_ops;
  // The caller's own operations are those of the user with its name (as the server shows them).
  std::vector<char> mine(pop.users.size());
  // Compares names once per user instead of once per operation. Without a login every flag stays
  // 0, so a request without all_users then sees nothing.
  if (s.user())
    for (size_t u = 0; u < pop.users.size(); ++u) mine[u] = pop.users[u] == s.user()->spec.user;
  std::vector<uint32_t> picked;
  picked.reserve(pop.ops.size());
  for (uint32_t i = 0; i < pop.ops.size(); ++i) {
    const OpPopulation::Op& op = pop.ops[i];
    bool show;
    // Idle connections need idle_connections as well as ownership or all_users. Internal and extra
    // operations fall under the default and show up only with all_users.
    switch (op.group) {
      case OpPopulation::Group::kActive: show = all_users || mine[op.user]; break;
      case OpPopulation::Group::kIdle: show = idle_connections && (all_users || mine[op.user]); break;
      default: show = all_users; break;
    }
    if (show) picked.push_back(i);
  }

  char iso[64];
  // One clock reading supplies both the seconds and the milliseconds, so the two parts of the
  // stamp describe the same moment.
  auto now = std::chrono::system_clock::now();
  time_t t = std::chrono::system_clock::to_time_t(now);
  tm g;
  gmtime_r(&t, &g);
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  int len = snprintf(iso, sizeof iso, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", g.tm_year + 1900,
                     g.tm_mon + 1, g.tm_mday, g.tm_hour, g.tm_min, g.tm_sec, ms);
  // A stamp of any other length would not fit the 24 characters reserved in each document, so the
  // placeholder is shown instead.
  if (len != static_cast<int>(kTimeLen)) memcpy(iso, kTimePlaceholder, kTimeLen);  // years past 9999
  // Elapsed time comes from the steady clock, so setting the system clock can't make run times
  // jump or shrink between requests.
  const int64_t since_load_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - l.loaded_at)
                                    .count();
  // Long runners keep ageing after the load: configured with 60 seconds and asked 5 seconds later,
  // they report 65. The value is fixed per request, so all of them agree within one reply.
  return std::make_shared<CurrentOpView>(l.current_ops, std::move(picked), iso,
                                         pop.long_running_us + since_load_us);
}

}  // namespace kx::fake_docdb

// One pass of the current-operations collector reads a reply of thousands of operations every
// second, so the hot path allocates nothing once warm: documents are decoded into one reused
// InProgressData whose command and query stay views into the reply, the digest text goes into one
// reused buffer, and members are looked up by their text without building a key unless they are
// new to the pass.
#include "collectors/current_ops.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/bson_reader.h"
#include "core/format.h"
#include "core/identifier.h"
#include "core/rand.h"
#include "core/ts.h"
#include "db/mongo.h"
#include "log/log.h"
#include "query/digest_queue.h"
#include "query/fingerprint.h"

namespace kx::collectors {

namespace {

// Decoding walks the reply with BsonReader: a pass reads tens of thousands of elements, and
// stepping through them inline costs a fraction of libbson's iterator calls.

void Text(const BsonReader& e, std::string_view& out) {
  // A value of another type leaves out as it was, so the caller must have reset it;
  // DecodeInProgress does that before it reads any element.
  if (e.type() == BsonType::kUtf8) out = e.Utf8();
}

// Calls fn on each element of the embedded document (or array) e is on; false when it is corrupt
// or fn says so. Values of another type have no elements.
template <typename F>
bool Each(const BsonReader& e, F fn) {
  BsonReader child = e.Recurse();
  while (child.Next()) {
    // A callback returns false only to pass on corruption found deeper down. For a key it does not
    // know it returns true, and the walk goes on.
    if (!fn(child)) return false;
  }
  // Next stops both at the end of the document and at a malformed element; only corrupt() tells
  // the two apart.
  return !child.corrupt();
}

bool DecodeLockCount(const BsonReader& it, LockCountData& c) {
  return Each(it, [&](const BsonReader& e) {
    const std::string_view k = e.key();
    if (k.size() == 1) {
      switch (k[0]) {
        case 'r':
          c.SmallR = e.Int();
          break;
        case 'R':
          c.BigR = e.Int();
          break;
        case 'w':
          c.SmallW = e.Int();
          break;
        case 'W':
          c.BigW = e.Int();
          break;
        default:
          break;
      }
    }
    return true;
  });
}

bool DecodeLockStatsMetrics(const BsonReader& it, LockStatsMetrics& m) {
  return Each(it, [&](const BsonReader& e) {
    // The nested result is returned rather than dropped, so corrupt counts several levels down
    // still make DecodeInProgress refuse the whole document.
    if (e.Is("acquireCount")) return DecodeLockCount(e, m.AcquireCount);
    if (e.Is("acquireWaitCount")) return DecodeLockCount(e, m.AcquireWaitCount);
    if (e.Is("deadlockCount")) return DecodeLockCount(e, m.DeadlockCount);
    if (e.Is("timeAcquiringMicros")) return DecodeLockCount(e, m.TimeAcquiringMicros);
    return true;
  });
}

bool DecodeLockStats(const BsonReader& it, PlLockStatsData& s) {
  return Each(it, [&](const BsonReader& e) {
    LockStatsMetrics* m = nullptr;
    if (e.Is("Global"))
      m = &s.Global;
    else if (e.Is("MMAPV1Journal"))
      m = &s.MMAPV1Journal;
    else if (e.Is("Database"))
      m = &s.Database;
    else if (e.Is("Collection"))
      m = &s.Collection;
    else if (e.Is("Metadata"))
      m = &s.Metadata;
    else if (e.Is("oplog"))
      m = &s.Oplog;
    else if (e.Is("Mutex"))
      m = &s.Mutex;
    else if (e.Is("ParallelBatchWriterMode"))
      m = &s.ParallelBatchWriterMode;
    else if (e.Is("ReplicationStateTransition"))
      m = &s.ReplicationStateTransition;
    // A resource not listed above is stepped over without walking its contents, so it adds nothing
    // to LockTimeSum.
    return m ? DecodeLockStatsMetrics(e, *m) : true;
  });
}

bool DecodeLocks(const BsonReader& it, PlLocksData& l) {
  return Each(it, [&](const BsonReader& e) {
    if (e.Is("Global"))
      Text(e, l.Global);
    else if (e.Is("MMAPV1Journal"))
      Text(e, l.MMAPV1Journal);
    else if (e.Is("Database"))
      Text(e, l.Database);
    else if (e.Is("Collection"))
      Text(e, l.Collection);
    else if (e.Is("Metadata"))
      Text(e, l.Metadata);
    else if (e.Is("OpLog"))
      Text(e, l.OpLog);
    return true;
  });
}

bool DecodeUsers(const BsonReader& it, std::vector<PlUsers>& users) {
  // A value that is not an array reads as no users. Without this test Each would also walk an
  // embedded document and take its fields for users.
  if (it.type() != BsonType::kArray) return true;
  return Each(it, [&](const BsonReader& e) {
    // The entry is added before its fields are read, so an element without a name still counts
    // towards the size that AddOperation compares with 1.
    PlUsers& u = users.emplace_back();
    return Each(e, [&](const BsonReader& f) {
      if (f.Is("user"))
        Text(f, u.User);
      else if (f.Is("db"))
        Text(f, u.Db);
      return true;
    });
  });
}

bool DecodeProgress(const BsonReader& it, ProgressData& p) {
  return Each(it, [&](const BsonReader& e) {
    if (e.Is("done"))
      p.Done = e.Int();
    else if (e.Is("total"))
      p.Total = e.Int();
    return true;
  });
}

int64_t TimeSum(const LockStatsMetrics& m) {
  const LockCountData& t = m.TimeAcquiringMicros;
  return t.SmallR + t.BigR + t.SmallW + t.BigW;
}

// Whether scrubbing name would leave it as it is (the common case: lower-case hexadecimal
// identifiers, operation types, lock modes), so that no scrubbed copy need be made.
bool AlreadyScrubbed(std::string_view name) {
  for (char c : name) {
    // Answering false only costs a scrubbed copy, while a wrong true would put an unscrubbed name
    // into a metric. "intent_shared" takes the slow path because of its underscore.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?')) return false;
  }
  return true;
}

// The families in the order an operation is added to them after its caller and query.
struct LockFamily {
  const char* family;
  // Pointing at the member lets one loop in AddOperation read all six lock texts from op.Locks.
  std::string_view PlLocksData::*field;
};
// The position in this table is also the row in Processlist::locks_ and the offset from
// kLockFirst, and Family lists the names by the same index. Adding or removing an entry means
// changing those sizes, the name list and the loop bound as well.
constexpr LockFamily kLockFamilies[] = {
    {"lock.collection", &PlLocksData::Collection},
    {"lock.database", &PlLocksData::Database},
    {"lock.global", &PlLocksData::Global},
    {"lock.mmapv1journal", &PlLocksData::MMAPV1Journal},
    {"lock.metadata", &PlLocksData::Metadata},
    {"lock.oplog", &PlLocksData::OpLog},
};

void AddCounts(FamilyData& d, bool unknown, const InProgressData& op) {
  // Unknown wins over Active: an active operation that could not be identified adds 1 to unknown
  // and 1 to count, but no running or lock time.
  if (unknown) {
    d.unknown += 1;
  } else if (op.Active) {
    d.active += 1;
    d.time_us += op.SecsRunning * 1000000 + op.MicroSecsRunning;
    d.lock_time_us += op.LockStats.LockTimeSum();
  }
  // From here on the counters apply whichever branch was taken, so unknown and idle operations can
  // also count as blocked or as collection scans.
  if (op.WaitingForLock) d.blocked += 1;
  if (op.PlanSummary == "COLLSCAN") d.collscan += 1;
  d.count += 1;
}

// Without a colon find returns npos and substr keeps the whole text: "db1:5000" and "db1" both
// give "db1".
std::string_view CallerHost(std::string_view client) { return client.substr(0, client.find(':')); }

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, which a plain char above 127 can be;
  // hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int64_t PlLockStatsData::LockTimeSum() const {
  return TimeSum(Global) + TimeSum(MMAPV1Journal) + TimeSum(Database) + TimeSum(Collection) +
         TimeSum(Metadata) + TimeSum(Oplog) + TimeSum(Mutex) + TimeSum(ParallelBatchWriterMode) +
         TimeSum(ReplicationStateTransition);
}

Error DecodeInProgress(const bson_t* doc, InProgressData& out) {
  // Reset, keeping the strings' storage.
  out.Active = out.WaitingForLock = out.KillPending = out.FsyncLock = false;
  // The decoders write only the fields they meet, so anything not cleared here would carry over
  // from the previous operation into this one.
  out.ConnectionID = out.SecsRunning = out.MicroSecsRunning = out.NumYields = 0;
  out.Op = out.Ns = out.PlanSummary = out.Client = {};
  out.Query = out.Command = DocView{};
  out.Locks = PlLocksData{};
  out.EffectiveUsers.clear();
  out.Progress = ProgressData{};
  out.LockStats = PlLockStatsData{};

  if (!doc) return Error("corrupt BSON document");
  // The reader walks doc's own bytes, so the texts and documents stored in out point into doc and
  // must not be used once it is gone.
  BsonReader it(bson_get_data(doc), doc->len);
  bool ok = true;
  // Testing ok first keeps the reader on the element whose nested decoding failed, so that its key
  // can be named in the error below.
  while (ok && it.Next()) {
    const std::string_view k = it.key();
    // The first letter picks a small group, so most keys cost one or two comparisons. An empty key
    // has no first character to read and is sent to the default case.
    switch (k.empty() ? '\0' : k[0]) {
      case 'a':
        if (it.Is("active")) out.Active = it.Bool();
        break;
      case 'c':
        if (it.Is("connectionId"))
          out.ConnectionID = it.Int();
        else if (it.Is("command"))
          out.Command = it.Document();
        else if (it.Is("client"))
          Text(it, out.Client);
        break;
      case 's':
        if (it.Is("secs_running")) out.SecsRunning = it.Int();
        break;
      case 'm':
        if (it.Is("microsecs_running")) out.MicroSecsRunning = it.Int();
        break;
      case 'o':
        if (it.Is("op")) Text(it, out.Op);
        break;
      case 'n':
        if (it.Is("ns"))
          Text(it, out.Ns);
        else if (it.Is("numYields"))
          out.NumYields = it.Int();
        break;
      case 'q':
        if (it.Is("query")) out.Query = it.Document();
        break;
      case 'p':
        if (it.Is("planSummary"))
          Text(it, out.PlanSummary);
        else if (it.Is("progress"))
          ok = DecodeProgress(it, out.Progress);
        break;
      case 'l':
        if (it.Is("locks"))
          ok = DecodeLocks(it, out.Locks);
        else if (it.Is("lockStats"))
          ok = DecodeLockStats(it, out.LockStats);
        break;
      case 'w':
        if (it.Is("waitingForLock")) out.WaitingForLock = it.Bool();
        break;
      case 'e':
        if (it.Is("effectiveUsers")) ok = DecodeUsers(it, out.EffectiveUsers);
        break;
      case 'k':
        if (it.Is("killPending")) out.KillPending = it.Bool();
        break;
      case 'f':
        if (it.Is("fsyncLock")) out.FsyncLock = it.Bool();
        break;
      default:
        break;
    }
  }
  if (!ok) return Error(Sprintf("corrupt BSON in field %q", std::string(it.key())));
  // Reached only when no nested decoder failed; the loop then ended either at the end of the
  // document or because the outer document itself is malformed.
  if (it.corrupt()) {
    return Error(Sprintf("corrupt BSON document at byte %d", it.error_offset()));
  }
  return Error();
}

namespace {
// The order must match the numbers LockModeIndex returns, which also select the column in
// Processlist::locks_.
constexpr std::string_view kLockModeNames[] = {"shared", "exclusive", "intent_shared",
                                               "intent_exclusive"};
// The index of mode's name in kLockModeNames, or -1 for no member.
int LockModeIndex(std::string_view mode) {
  if (mode.size() != 1) return -1;
  switch (mode[0]) {
    case 'R':
      return 0;
    case 'W':
      return 1;
    case 'r':
      return 2;
    case 'w':
      return 3;
    default:
      return -1;
  }
}
}  // namespace

std::string_view LockModeName(std::string_view mode) {
  const int i = LockModeIndex(mode);
  return i < 0 ? std::string_view() : kLockModeNames[i];
}

bool IdentifyQuery(const InProgressData& op, QueryScratch& scratch, uint64_t& id) {
  std::string& buf = scratch.digest;
  buf.clear();
  std::string_view ns = op.Ns;
  const size_t dot = ns.find('.');
  // "shop.orders" passes, while "shop" and "shop.orders.old" are refused. The digest buffer is
  // already empty at this point, so no text of an earlier operation remains in it.
  if (dot == std::string_view::npos || ns.find('.', dot + 1) != std::string_view::npos) {
    return false;
  }
  const std::string_view coll = query::TrimSpace(ns.substr(dot + 1));
  const bool has_command = !op.Command.empty();
  // An operation with neither a command document nor the "$cmd" collection is identified by its
  // query document. Its digest text then starts with the collection name and a dot, and the parser
  // is told so through its legacy argument.
  const bool legacy = coll != "$cmd" && !has_command;
  if (legacy && !coll.empty()) {
    query::DigestStringAppend(coll, buf);
    buf += '.';
  }

  bson_t doc;
  db::Bson rebuilt(nullptr);
  if (has_command && op.Op == "remove") {
    // A remove shows its filter under "q"; the parser knows it as the delete command.
    bson_t command;
    bson_iter_t q;
    // The search runs only if the static view could be set up. A missing "q" makes the operation
    // unidentified, whereas a "q" that is present but unusable still yields a digest from the
    // delete element alone.
    if (!bson_init_static(&command, op.Command.data, op.Command.len) ||
        !bson_iter_init_find(&q, &command, "q")) {
      return false;
    }
    // The size is only a first allocation; libbson grows the buffer if the appended elements need
    // more.
    rebuilt = db::Bson(bson_sized_new(op.Command.len + coll.size() + 16));
    // The lengths are passed explicitly because coll is a view into the namespace and need not end
    // in a null byte.
    bson_append_utf8(rebuilt.get(), "delete", 6, coll.data(), static_cast<int>(coll.size()));
    bson_t filter;
    bson_iter_t child;
    if (!BSON_ITER_HOLDS_DOCUMENT(&q) || !bson_iter_recurse(&q, &child)) {
      log::Warnf("getProcesslist: the \"q\" of a remove on %s is not a document", op.Ns);
    } else {
      // A corrupt filter leaves the delete element alone.
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_document(&q, &len, &data);
      // The static view checks little more than the overall length, so the validation walks the
      // elements before they are copied. With no flags it checks structure only, not UTF-8 or key
      // names.
      if (bson_init_static(&filter, data, len) &&
          bson_validate(&filter, BSON_VALIDATE_NONE, nullptr)) {
        // The filter's elements are copied to the top level, not nested: collection "orders" with
        // q {status: 1} becomes {delete: "orders", status: 1}.
        bson_concat(rebuilt.get(), &filter);
      } else {
        log::Warnf("getProcesslist: the \"q\" of a remove on %s is corrupt", op.Ns);
      }
    }
    query::ParseBSON(rebuilt.get(), buf, false, scratch.parsed, scratch.parser);
  } else {
    // When both documents are present the command is used and the query ignored. Neither way of
    // setting up doc allocates on the heap, so it needs no bson_destroy.
    const DocView& v = has_command ? op.Command : op.Query;
    if (v.data == nullptr || !bson_init_static(&doc, v.data, v.len)) {
      bson_init(&doc);  // an empty document, which the parser refuses
    }
    query::ParseBSON(&doc, buf, legacy, scratch.parsed, scratch.parser);
  }
  // This must come before the cache, or the partial text of a refused document would be stored
  // with an identifier.
  if (!scratch.parsed.ok()) return false;
  if (auto it = scratch.ids.find(buf); it != scratch.ids.end()) {
    id = it->second;
  } else {
    // Dropping all entries at once bounds the memory, and the only loss is computing identifiers
    // again, since an identifier depends on nothing but its text.
    if (scratch.ids.size() >= QueryScratch::kMaxIds) scratch.ids.clear();
    id = IDFromString(buf);
    scratch.ids.emplace(buf, id);
  }
  // The test covers cached identifiers too, so an empty digest text is refused on every
  // occurrence, not just the first. The id is already written when this returns false.
  return id != query::kEmptyDigestID;
}

void AddProcess(Aggregations& aggs, const std::string& family, bool unknown,
                std::string_view member, const InProgressData& op) {
  if (member.empty()) return;
  std::string name = metrics::ScrubMetricNameComponent(member);
  // Scrubbing may leave nothing of the name; leaving here keeps an empty component out of the
  // metric names and does not create the family.
  if (name.empty()) return;
  AddCounts(aggs[family][name], unknown, op);
}

void AddCurrentOpMetrics(metrics::Sample& sample, const Aggregations& aggs,
                         const std::string& prefix) {
  struct Suffix {
    const char* name;
    int64_t FamilyData::*field;
    bool callers_only;
  };
  static constexpr Suffix kSuffixes[] = {
      {".count", &FamilyData::count, false},
      {".time_us", &FamilyData::time_us, false},
      {".lock_time_us", &FamilyData::lock_time_us, false},
      {".blocked", &FamilyData::blocked, false},
      {".no_index.tput", &FamilyData::collscan, false},
      {".active", &FamilyData::active, true},
      {".unknown", &FamilyData::unknown, true},
  };
  // Sums over the members, keyed by family and suffix: two callers with counts 3 and 2 give
  // "callers.count" = 5. A family without members adds neither gauges nor totals.
  std::map<std::string, double> totals;
  std::string name;
  for (const auto& [family, members] : aggs) {
    const bool callers = family == "callers";
    for (const auto& [member, data] : members) {
      for (const Suffix& s : kSuffixes) {
        // Skipping before the sum also keeps the active and unknown totals of the other families
        // out of the sample.
        if (s.callers_only && !callers) continue;
        const double v = static_cast<double>(data.*s.field);
        name.assign(prefix).append(family).append(".").append(member).append(s.name);
        sample.Add(name, v, metrics::kGauge);
        totals[family + s.name] += v;
      }
    }
  }
  for (const auto& [total, v] : totals) {
    sample.Add("mongo.totals.processlist." + total, v, metrics::kGauge);
  }
}

Processlist::Processlist(ProcesslistOptions opts, query::DigestSink* digests,
                         ChanPtr<api::Event> events)
    : opts_(opts), digests_(digests), events_(std::move(events)) {
  scratch_.parser = opts_.parser;
  // Puts the per-pass state in order, so that operations can be added to a new object straight
  // away.
  BeginPass();
}

void Processlist::BeginPass() {
  // Clearing the aggregations frees what families_, raw_ and locks_ point to, so all three must be
  // emptied here too. The reported connections and the identifier cache are left alone and carry
  // over to the next pass.
  aggs_.clear();
  std::fill(std::begin(families_), std::end(families_), nullptr);
  for (auto& seen : raw_) seen.clear();
  for (auto& modes : locks_) std::fill(std::begin(modes), std::end(modes), nullptr);
  // Creates the callers family even if no operation joins it. It must follow the reset of
  // families_, or Family would return a pointer into the cleared map.
  Family(kCallers);
  totals_ = PassTotals{};
  long_running_.clear();
}

void Processlist::AddDocument(const bson_t* doc) {
  // A failed decode may leave op_ half filled; returning here keeps it out of every counter,
  // total_inprog included.
  if (Error err = DecodeInProgress(doc, op_)) {
    log::Warnf("Err decoding currentOp result element: %v\n", err);
    return;
  }
  AddOperation(op_);
}

FamilyMembers& Processlist::Family(int slot) {
  static const char* const kNames[kSlots] = {"callers",
                                             "users",
                                             "query",
                                             "op",
                                             kLockFamilies[0].family,
                                             kLockFamilies[1].family,
                                             kLockFamilies[2].family,
                                             kLockFamilies[3].family,
                                             kLockFamilies[4].family,
                                             kLockFamilies[5].family};
  // The pointer can be kept for the whole pass because inserting into a std::map does not move the
  // values already there.
  if (!families_[slot]) families_[slot] = &aggs_[kNames[slot]];
  return *families_[slot];
}

FamilyData* Processlist::Member(int slot, std::string_view member) {
  if (member.empty()) return nullptr;
  // Found by the name as the server wrote it, so that a member seen before in this pass costs
  // one lookup and no allocation; the scrubbed name is made once per pass and name.
  auto& seen = raw_[slot];
  // A null is remembered as well, so a name that scrubs to nothing is scrubbed once per pass and
  // then ignored.
  if (auto it = seen.find(member); it != seen.end()) return it->second;
  FamilyData* data = nullptr;
  std::string scrubbed =
      AlreadyScrubbed(member) ? std::string(member) : metrics::ScrubMetricNameComponent(member);
  // Two server names that scrub to the same component share one set of counters. The address stays
  // valid when the table grows, since rehashing an unordered_map does not move its elements.
  if (!scrubbed.empty()) data = &Family(slot)[std::move(scrubbed)];
  // The key is copied because member borrows from the reply document, which does not live as long
  // as the pass.
  seen.emplace(std::string(member), data);
  return data;
}

void Processlist::AddTo(int slot, bool unknown, std::string_view member, const InProgressData& op) {
  if (FamilyData* d = Member(slot, member)) AddCounts(*d, unknown, op);
}

void Processlist::AddOperation(const InProgressData& op) {
  // Each operation ends in exactly one of internal, inactive, unknown or active, so those four add
  // up to inprog. The blocked and collscan totals overlap them.
  totals_.inprog += 1;
  if (op.Client.empty()) {
    totals_.internal += 1;
    return;
  }
  // An operation with several effective users is credited to none of them. This runs before the
  // idle and unidentified cases return, so the user family counts those operations too, never as
  // unknown.
  if (op.EffectiveUsers.size() == 1 && !op.EffectiveUsers[0].User.empty()) {
    AddTo(kUsers, false, op.EffectiveUsers[0].User, op);
  }
  if (op.WaitingForLock) totals_.blocked += 1;
  const std::string_view caller = CallerHost(op.Client);
  if (!op.Active) {
    AddTo(kCallers, false, caller, op);
    totals_.inactive += 1;
    return;
  }
  uint64_t id = 0;
  // An unidentified operation reaches no query, operation type or lock family, offers no digest
  // and cannot raise a long-running event.
  if (!IdentifyQuery(op, scratch_, id)) {
    AddTo(kCallers, true, caller, op);
    totals_.unknown += 1;
    return;
  }
  if (digests_) {
    // One record reused for every offer: the queue copies it only when it keeps it.
    offer_.Id = id;
    offer_.Digest.assign(scratch_.digest);
    (void)digests_->QueueQueryDigest(offer_);
  }
  if (op.PlanSummary == "COLLSCAN") totals_.collscan += 1;
  AddTo(kCallers, false, caller, op);
  char hex[16];
  // Takes the highest four bits first, with shifts from 60 down to 0, so leading zeros are kept:
  // 0x2a gives fourteen zeros and then "2a". CheckLongRunning prints the same form with %016x. The
  // array has no terminator, hence the explicit length 16 below.
  for (int i = 0; i < 16; ++i) hex[i] = "0123456789abcdef"[(id >> (60 - 4 * i)) & 0xf];
  AddTo(kQuery, false, std::string_view(hex, 16), op);
  AddTo(kOp, false, op.Op, op);
  for (int i = 0; i < 6; ++i) {
    const int mode = LockModeIndex(op.Locks.*kLockFamilies[i].field);
    // A missing lock or an unlisted mode text adds nothing to that family.
    if (mode < 0) continue;
    // A reference to the cached slot, so Member is asked once per pass for each family and mode.
    // With "w" on the collection, i is 0 and mode is 3: "intent_exclusive" in "lock.collection".
    // The pointer is used unchecked, which relies on no mode name scrubbing to nothing.
    FamilyData*& d = locks_[i][mode];
    if (!d) d = Member(kLockFirst + i, kLockModeNames[mode]);
    AddCounts(*d, false, op);
  }
  CheckLongRunning(op, id);
  totals_.active += 1;
}

void Processlist::CheckLongRunning(const InProgressData& op, uint64_t id) {
  const int64_t threshold =
      std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.long_running_threshold).count();
  // Connections are tracked by number, so an operation without a positive one could not be told
  // apart from others and is left out.
  if (threshold <= 0 || !op.Active || op.ConnectionID <= 0) return;
  const int64_t running_ns = op.MicroSecsRunning * 1000 + op.SecsRunning * 1000000000;
  if (!(threshold < running_ns)) return;
  // Must come before the early return below: FinishPass forgets each reported connection missing
  // from this set, so a connection still running long would otherwise be reported again.
  long_running_.insert(op.ConnectionID);
  // The key is the connection, not the query: a connection that goes straight from one long query
  // to another, with no pass under the threshold in between, raises no second event.
  if (!reported_.insert(op.ConnectionID).second) return;
  const double secs = static_cast<double>(running_ns) / 1e9;
  std::string msg = Sprintf("Query %016x ", id);
  if (!op.Ns.empty()) msg.append("on namespace '").append(op.Ns).append("' ");
  msg += Sprintf("has been running for %.f seconds.", secs);
  // Checked only after the connection was recorded, so reported() gives the same answer with or
  // without an event queue.
  if (!events_) return;
  api::Event ev;
  // Start is the time of detection, while Duration says how long the operation had been running by
  // then. The message rounds that to whole seconds.
  ev.Start = ToTs(opts_.clock->Now());
  ev.UUID = Rand();
  ev.Host = opts_.host_id;
  ev.Type = "Long Running Query";
  ev.Level = "info";
  ev.Metric = Sprintf("host.queries.q.%016x.time_us", id);
  ev.Duration = secs;
  ev.Digest = id;
  ev.Message = std::move(msg);
  events_->Send(std::move(ev));
}

bool Processlist::FinishPass(Ts ts, metrics::Sample& sample) {
  // Also the outcome when every document was corrupt. Reported connections are not pruned then, so
  // an empty pass does not cause repeated events.
  if (totals_.inprog == 0) return false;
  sample.Host = opts_.host_id;
  sample.Timestamp = ts;
  AddCurrentOpMetrics(sample, aggs_, "mongo.processlist.");
  const std::pair<const char*, int64_t> counters[] = {
      {"mongo.processlist.total_inprog", totals_.inprog},
      {"mongo.processlist.total_active", totals_.active},
      {"mongo.processlist.total_inactive", totals_.inactive},
      {"mongo.processlist.total_unknown", totals_.unknown},
      {"mongo.processlist.total_internal", totals_.internal},
      {"mongo.processlist.total_blocked", totals_.blocked},
      {"mongo.processlist.total_collscan", totals_.collscan},
  };
  for (const auto& [name, v] : counters) sample.Add(name, static_cast<double>(v), metrics::kGauge);
  // Needs the complete set of this pass, so it runs after the last document. A connection over the
  // threshold in pass 1, under it in pass 2 and over it in pass 3 is reported in passes 1 and 3.
  std::erase_if(reported_, [this](int64_t conn) { return !long_running_.contains(conn); });
  return true;
}

const bson_t* CurrentOpCommand() {
  // Built once on first use, which C++ guards against concurrent callers, and kept until the
  // program ends; callers borrow it and must not change or destroy it.
  static const db::Bson cmd = [] {
    db::Bson c;
    // Open children write into their parent's buffer, so they must be closed innermost first, and
    // a parent must not be appended to while a child is open.
    bson_t pipeline, stage, spec, cursor;
    BSON_APPEND_INT32(c.get(), "aggregate", 1);
    bson_append_array_begin(c.get(), "pipeline", -1, &pipeline);
    bson_append_document_begin(&pipeline, "0", -1, &stage);
    bson_append_document_begin(&stage, "$currentOp", -1, &spec);
    BSON_APPEND_BOOL(&spec, "allUsers", true);
    // Idle connections are what fills the inactive total; they come back as operations that are
    // not active.
    BSON_APPEND_BOOL(&spec, "idleConnections", true);
    bson_append_document_end(&stage, &spec);
    bson_append_document_end(&pipeline, &stage);
    bson_append_array_end(c.get(), &pipeline);
    // The server requires a cursor document in an aggregate command, even an empty one.
    bson_append_document_begin(c.get(), "cursor", -1, &cursor);
    bson_append_document_end(c.get(), &cursor);
    return c;
  }();
  return cmd.get();
}

const bson_t* CurrentOpCursorOptions() {
  static const db::Bson opts = [] {
    db::Bson o;
    BSON_APPEND_INT32(o.get(), "batchSize", kCurrentOpBatchSize);
    return o;
  }();
  return opts.get();
}

void GetProcesslist(const ProcesslistOptions& opts, const ChanPtr<metrics::Sample>& out_samples,
                    const Ticks& ticks, query::DigestSink* digests,
                    const ChanPtr<api::Event>& events, proc::State& task,
                    const db::MongoDBConnector& conn) {
  // Lives across all ticks, so that reported connections and cached identifiers outlast a single
  // pass.
  Processlist pl(opts, digests, events);
  const bson_t* cmd = CurrentOpCommand();
  while (auto tick = ticks->Recv()) {
    pl.BeginPass();
    {
      // The inner block ends the cursor's life before the sample is built and sent, so no cursor
      // stays open while Send may wait.
      Result<db::Cursor> cursor =
          conn.RunCursorCommandDefaultDB(cmd, nullptr, CurrentOpCursorOptions());
      if (!cursor.ok()) {
        const Error& err = cursor.error();
        task.Error("");
        // Matching on lower-cased text makes the two tests below independent of how the server
        // capitalises its message.
        const std::string text = Lower(err.Message());
        if (text.find("unauthorized") != std::string::npos) {
          log::Warnf("getProcesslist: no privileges for currentOp; exiting : %v", err);
          return;
        }
        if (text.find("no such command") != std::string::npos) {
          task.Warn("");
          log::Printf("getProcesslist: currentOp unsupported; exiting : %v", err);
          return;
        }
        log::Warnf("getProcesslist(...):%v", err);
        // Any other failure is taken as temporary: nothing is sent for this tick, and the next one
        // tries again.
        continue;
      }
      while (const bson_t* doc = cursor->Next()) pl.AddDocument(doc);
      // Next returns null both at the end and on an error, so the error is asked for separately.
      // The operations read before it still go into the sample.
      if (Error err = cursor->Err()) log::Warnf("CurrentOp Result cursor err: %v\n", err);
      // The cursor closes here; the driver reports nothing on closing it.
    }
    metrics::Sample sample;
    // The sample carries the time of the tick, not the time at which the reply was finished.
    if (!pl.FinishPass(ToTs(*tick), sample)) {
      task.Error("");
      continue;
    }
    if (!out_samples->Send(std::move(sample))) return;  // the pipeline is shutting down
    // Reported only once the sample was accepted, so a failed or empty pass does not show as a
    // success.
    task.Ok();
  }
}

void CurrentOpsCollector::Run(CollectorContext& ctx, const Ticks& ticks) {
  ProcesslistOptions o;
  o.host_id = ctx.host_id;
  o.long_running_threshold = ctx.config->options.long_running_event_threshold;
  o.clock = ctx.clock;
  o.parser.max_digest_length = static_cast<int>(ctx.config->options.max_digest_length);
  o.parser.tag_delimiters = ctx.config->options.tag_delimiters;
  // The shared runner when the entry bound it to this session, else one over the session.
  db::MongoDBConnector own(ctx.session);
  // Binds to one of two existing objects; own is declared outside the expression so that the
  // reference stays valid for the whole run.
  const db::MongoDBConnector& conn = db::Runner().session() == ctx.session ? db::Runner() : own;
  proc::StatePtr task = ctx.task ? ctx.task : std::make_shared<proc::State>("getProcesslist");
  // The digest queue is passed as a plain pointer, possibly null; the shared pointer in ctx keeps
  // it alive until the worker returns.
  GetProcesslist(o, ctx.out_samples, ticks, ctx.digests.get(), ctx.events, *task, conn);
}

}  // namespace kx::collectors

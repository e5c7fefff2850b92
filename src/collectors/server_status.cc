#include "collectors/server_status.h"

#include <cstring>
#include <string_view>

#include "collectors/status_events.h"
#include "core/rand.h"
#include "core/ts.h"
#include "db/current_error.h"
#include "log/log.h"

namespace kx::collectors {

namespace {

int64_t Int(const bson_iter_t& it) {
  return BSON_ITER_HOLDS_NUMBER(&it) ? bson_iter_as_int64(&it) : 0;
}

std::string Text(const bson_iter_t& it) {
  if (!BSON_ITER_HOLDS_UTF8(&it)) return "";
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  return std::string(s, len);
}

bool Is(const bson_iter_t& it, const char* key) {
  return std::strcmp(bson_iter_key(&it), key) == 0;
}

// Calls fn(child iterator) for the keys of the sub-document at it; nothing when it is not one.
template <typename F>
void Each(const bson_iter_t& it, F fn) {
  bson_iter_t child;
  if (!BSON_ITER_HOLDS_DOCUMENT(&it) || !bson_iter_recurse(&it, &child)) return;
  while (bson_iter_next(&child)) fn(child);
}

}  // namespace

ServerStatus DecodeServerStatus(const bson_t* reply) {
  ServerStatus s;
  bson_iter_t it;
  if (!reply || !bson_iter_init(&it, reply)) return s;
  while (bson_iter_next(&it)) {
    if (Is(it, "version")) {
      s.Version = Text(it);
    } else if (Is(it, "host")) {
      s.Host = Text(it);
    } else if (Is(it, "process")) {
      s.Process = Text(it);
    } else if (Is(it, "uptime")) {
      s.Uptime = Int(it);
    } else if (Is(it, "ok")) {
      s.Ok = Int(it);
    } else if (Is(it, "localTime")) {
      if (BSON_ITER_HOLDS_DATE_TIME(&it)) {
        s.LocalTime = FromUnixMillis(bson_iter_date_time(&it));
      }
    } else if (Is(it, "connections")) {
      bool current = false, available = false;
      Each(it, [&](const bson_iter_t& c) {
        if (Is(c, "current")) {
          s.Connections.Current = Int(c);
          current = BSON_ITER_HOLDS_NUMBER(&c);
        }
        if (Is(c, "available")) {
          s.Connections.Available = Int(c);
          available = BSON_ITER_HOLDS_NUMBER(&c);
        }
        if (Is(c, "totalCreated")) s.Connections.TotalCreated = Int(c);
      });
      s.Connections.Reported = current && available;
    } else if (Is(it, "opcounters")) {
      auto& o = s.Opcounters;
      Each(it, [&](const bson_iter_t& c) {
        if (Is(c, "insert")) o.Insert = Int(c);
        if (Is(c, "query")) o.Query = Int(c);
        if (Is(c, "update")) o.Update = Int(c);
        if (Is(c, "delete")) o.Delete = Int(c);
        if (Is(c, "getmore")) o.Getmore = Int(c);
        if (Is(c, "command")) o.Command = Int(c);
      });
    } else if (Is(it, "metrics")) {
      auto& m = s.Metrics;
      Each(it, [&](const bson_iter_t& c) {
        if (Is(c, "cursor") && BSON_ITER_HOLDS_DOCUMENT(&c)) {
          m.Cursor.emplace();
          Each(c, [&](const bson_iter_t& cc) {
            if (Is(cc, "timedOut")) m.Cursor->TimedOut = Int(cc);
            if (Is(cc, "open")) {
              Each(cc, [&](const bson_iter_t& o) {
                if (Is(o, "noTimeout")) m.Cursor->Open.NoTimeout = Int(o);
                if (Is(o, "pinned")) m.Cursor->Open.Pinned = Int(o);
                if (Is(o, "total")) m.Cursor->Open.Total = Int(o);
              });
            }
          });
        } else if (Is(c, "document")) {
          Each(c, [&](const bson_iter_t& d) {
            if (Is(d, "deleted")) m.Document.Deleted = Int(d);
            if (Is(d, "inserted")) m.Document.Inserted = Int(d);
            if (Is(d, "returned")) m.Document.Returned = Int(d);
            if (Is(d, "updated")) m.Document.Updated = Int(d);
          });
        } else if (Is(c, "ttl")) {
          Each(c, [&](const bson_iter_t& t) {
            if (Is(t, "deletedDocuments")) m.TTL.DeletedDocuments = Int(t);
            if (Is(t, "passes")) m.TTL.Passes = Int(t);
          });
        }
      });
    } else if (Is(it, "transactions")) {
      auto& t = s.Transactions;
      Each(it, [&](const bson_iter_t& c) {
        if (Is(c, "currentActive")) t.CurrentActive = Int(c);
        if (Is(c, "currentInactive")) t.CurrentInactive = Int(c);
        if (Is(c, "currentOpen")) t.CurrentOpen = Int(c);
        if (Is(c, "totalAborted")) t.TotalAborted = Int(c);
        if (Is(c, "totalCommitted")) t.TotalCommitted = Int(c);
        if (Is(c, "totalStarted")) t.TotalStarted = Int(c);
      });
    }
  }
  return s;
}

void AddStatusMetrics(const ServerStatus& s, metrics::Sample& sample) {
  using metrics::kCounter;
  using metrics::kGauge;
  auto add = [&](const char* group, const char* name, int64_t v, uint8_t kind) {
    sample.Add(std::string("docdb.status.") + group + name, static_cast<double>(v), kind);
  };
  const auto& c = s.Connections;
  add("connections.", "current", c.Current, kGauge);
  add("connections.", "available", c.Available, kGauge);
  add("connections.", "total_created", c.TotalCreated, kCounter);
  const auto& o = s.Opcounters;
  add("opcounters.", "insert", o.Insert, kCounter);
  add("opcounters.", "query", o.Query, kCounter);
  add("opcounters.", "update", o.Update, kCounter);
  add("opcounters.", "delete", o.Delete, kCounter);
  add("opcounters.", "getmore", o.Getmore, kCounter);
  add("opcounters.", "command", o.Command, kCounter);
  // Summed with wrap-around as the counters' 64-bit type does: a server may report values whose
  // sum does not fit.
  const uint64_t total = static_cast<uint64_t>(o.Insert) + static_cast<uint64_t>(o.Query) +
                         static_cast<uint64_t>(o.Update) + static_cast<uint64_t>(o.Delete) +
                         static_cast<uint64_t>(o.Getmore) + static_cast<uint64_t>(o.Command);
  add("opcounters.", "total", static_cast<int64_t>(total), kCounter);
  const auto& m = s.Metrics;
  if (m.Cursor) {  // without a cursor section the four cursor metrics have no source
    add("metrics.", "cursor.timed_out", m.Cursor->TimedOut, kCounter);
    add("metrics.", "cursor.open.no_timeout", m.Cursor->Open.NoTimeout, kGauge);
    add("metrics.", "cursor.open.pinned", m.Cursor->Open.Pinned, kGauge);
    add("metrics.", "cursor.open.total", m.Cursor->Open.Total, kGauge);
  }
  add("metrics.", "document.deleted", m.Document.Deleted, kCounter);
  add("metrics.", "document.inserted", m.Document.Inserted, kCounter);
  add("metrics.", "document.returned", m.Document.Returned, kCounter);
  add("metrics.", "document.updated", m.Document.Updated, kCounter);
  add("metrics.", "ttl.deleted_documents", m.TTL.DeletedDocuments, kCounter);
  add("metrics.", "ttl.passes", m.TTL.Passes, kCounter);
  const auto& t = s.Transactions;
  // The current transaction counts go out as totals ("d"), unlike the connection levels.
  add("transactions.", "current_active", t.CurrentActive, kCounter);
  add("transactions.", "current_inactive", t.CurrentInactive, kCounter);
  add("transactions.", "current_open", t.CurrentOpen, kCounter);
  add("transactions.", "total_aborted", t.TotalAborted, kCounter);
  add("transactions.", "total_committed", t.TotalCommitted, kCounter);
  add("transactions.", "total_started", t.TotalStarted, kCounter);
}

void GetStatus(const StatusOptions& opts, ChanPtr<metrics::Sample> in_samples,
               ChanPtr<Vars> variables, ChanPtr<api::Event> events, ChanPtr<TimePoint> ticks,
               db::SessionPtr session) {
  if (!session) {  // nothing to poll: keep the tick contract until the ticks stop
    while (ticks->Recv()) {
    }
    return;
  }
  auto copy = session->Copy();
  db::CurrentError filter("getStatus: ", std::chrono::seconds(300), true, *opts.clock);
  StatusEventDetector detector(opts, events, variables, session);
  db::Bson cmd;
  BSON_APPEND_INT32(cmd.get(), "serverStatus", 1);
  static constexpr std::string_view kUnreachable = db::kNoReachableServers;
  {
    // The copy logs in now rather than on the first tick: a login takes several round trips and
    // a key derivation, which would read the first counters well after their tick and skew the
    // first rate. A failure here is left to the first tick to report.
    db::Bson ping;
    BSON_APPEND_INT32(ping.get(), "ping", 1);
    (void)copy->RunCommand("admin", ping.get());
  }
  while (auto t = ticks->Recv()) {
    auto reply = copy->RunCommand("admin", cmd.get());
    if (!reply.ok()) {
      const Error& err = reply.error();
      filter.Update(err);
      const std::string& msg = err.Message();
      if (msg.size() >= kUnreachable.size() &&
          msg.compare(msg.size() - kUnreachable.size(), kUnreachable.size(), kUnreachable) == 0) {
        api::Event ev;
        ev.Start = ToTs(*t);
        ev.UUID = Rand();
        ev.Host = opts.host_id;
        ev.Type = "Database Connection Error";
        ev.Level = "warn";
        ev.Message = msg;
        events->Send(std::move(ev));
      }
      copy->Refresh();
      continue;
    }
    ServerStatus s = DecodeServerStatus(reply->get());
    metrics::Sample sample;
    sample.Host = opts.host_id;
    sample.Timestamp = ToTs(*t);
    sample.Points.reserve(27);
    sample.Add("docdb.status.uptime", static_cast<double>(s.Uptime), metrics::kGauge);
    detector.DetectEvents(*t, s);
    AddStatusMetrics(s, sample);
    if (!in_samples->Send(std::move(sample))) break;
  }
  copy->Close();
}

void ServerStatusCollector::Run(CollectorContext& ctx, const Ticks& ticks) {
  StatusOptions o;
  o.host_id = ctx.host_id;
  o.max_db_conns_threshold = static_cast<int>(ctx.config->options.max_db_conns_threshold);
  o.clock = ctx.clock;
  GetStatus(o, ctx.in_samples, ctx.variables, ctx.events, ticks, ctx.session);
}

}  // namespace kx::collectors

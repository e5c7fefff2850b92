#include "collectors/server_status.h"

#include <gtest/gtest.h>

#include <thread>

#include "collectors/status_events.h"
#include "db/docdb_fixture.h"
#include "db/driver.h"
#include "db/log_capture.h"

namespace kx::collectors {
namespace {

const char* kFullReply = R"({
  "version": "5.0.0", "host": "db1:27017", "process": "mongod", "uptime": 1234,
  "localTime": {"$date": "2024-03-05T14:07:09Z"},
  "connections": {"current": 10, "available": 90, "totalCreated": {"$numberLong": "5000000000"}},
  "opcounters": {"insert": 1, "query": 2, "update": 3, "delete": 4, "getmore": 5, "command": 6.0},
  "metrics": {"cursor": {"timedOut": 7, "open": {"noTimeout": 8, "pinned": 9, "total": 10}},
              "document": {"deleted": 11, "inserted": 12, "returned": 13, "updated": 14},
              "ttl": {"deletedDocuments": 15, "passes": 16}},
  "transactions": {"currentActive": 17, "currentInactive": 18, "currentOpen": 19,
                   "totalAborted": 20, "totalCommitted": 21, "totalStarted": 22},
  "ok": 1})";

// Uptime is added here by hand beside what AddStatusMetrics gives, so the 27 points counted below
// include it.
metrics::Sample SampleOf(const char* json) {
  db::Bson b = db::Bson::FromJson(json);
  metrics::Sample s;
  ServerStatus st = DecodeServerStatus(b.get());
  s.Add("docdb.status.uptime", static_cast<double>(st.Uptime), metrics::kGauge);
  AddStatusMetrics(st, s);
  return s;
}

// The reply mixes number types on purpose: totalCreated is a 64-bit value beyond the 32-bit range
// and command is a double, and both must come out as plain numbers.
TEST(ServerStatus, FullReplyGivesTheTwentySevenMetrics) {
  db::Bson b = db::Bson::FromJson(kFullReply);
  ServerStatus st = DecodeServerStatus(b.get());
  EXPECT_EQ(st.Version, "5.0.0");
  EXPECT_EQ(st.Host, "db1:27017");
  EXPECT_EQ(st.Ok, 1);
  ASSERT_TRUE(st.LocalTime);
  EXPECT_EQ(ToTs(*st.LocalTime), 1709647629u);
  auto s = SampleOf(kFullReply);
  struct Want {
    const char* name;
    double value;
    uint8_t kind;
  };
  // The kind matters as much as the value, and it can't be told from the name: connections.current
  // is expected as 'g', but transactions.current_active as 'd'. opcounters.total is not in the
  // reply; it is the sum 1 + 2 + 3 + 4 + 5 + 6 = 21.
  const Want want[] = {
      {"uptime", 1234, 'g'},
      {"connections.current", 10, 'g'},
      {"connections.available", 90, 'g'},
      {"connections.total_created", 5e9, 'd'},
      {"opcounters.insert", 1, 'd'},
      {"opcounters.query", 2, 'd'},
      {"opcounters.update", 3, 'd'},
      {"opcounters.delete", 4, 'd'},
      {"opcounters.getmore", 5, 'd'},
      {"opcounters.command", 6, 'd'},
      {"opcounters.total", 21, 'd'},
      {"metrics.cursor.timed_out", 7, 'd'},
      {"metrics.cursor.open.no_timeout", 8, 'g'},
      {"metrics.cursor.open.pinned", 9, 'g'},
      {"metrics.cursor.open.total", 10, 'g'},
      {"metrics.document.deleted", 11, 'd'},
      {"metrics.document.inserted", 12, 'd'},
      {"metrics.document.returned", 13, 'd'},
      {"metrics.document.updated", 14, 'd'},
      {"metrics.ttl.deleted_documents", 15, 'd'},
      {"metrics.ttl.passes", 16, 'd'},
      {"transactions.current_active", 17, 'd'},
      {"transactions.current_inactive", 18, 'd'},
      {"transactions.current_open", 19, 'd'},
      {"transactions.total_aborted", 20, 'd'},
      {"transactions.total_committed", 21, 'd'},
      {"transactions.total_started", 22, 'd'},
  };
  ASSERT_EQ(s.Points.size(), 27u);
  for (const auto& w : want) {
    auto it = s.Points.find(std::string("docdb.status.") + w.name);
    ASSERT_NE(it, s.Points.end()) << w.name;
    EXPECT_EQ(it->second.Value, w.value) << w.name;
    EXPECT_EQ(it->second.Type, w.kind) << w.name;
  }
}

// A field of the wrong type reads as zero instead of failing the reply. The insert counter is a
// text here and counts as 0, so the total is 0 + 3 = 3. Sections other than cursor still give
// their metrics, as zeros, when they are missing or mistyped.
TEST(ServerStatus, MissingAndMistypedFieldsReadAsZero) {
  auto s =
      SampleOf(R"({"uptime": "long", "connections": 5, "opcounters": {"insert": "x", "query": 3},
                        "metrics": {"document": [1, 2], "ttl": {"passes": true}}})");
  EXPECT_EQ(s.Points.size(), 23u);  // no cursor section: the four cursor metrics are left out
  EXPECT_EQ(s.Points.at("docdb.status.uptime").Value, 0);
  EXPECT_EQ(s.Points.at("docdb.status.opcounters.total").Value, 3);
  EXPECT_EQ(s.Points.at("docdb.status.transactions.total_started").Value, 0);
  EXPECT_EQ(s.Points.at("docdb.status.metrics.ttl.passes").Value, 0);
  EXPECT_EQ(s.Points.count("docdb.status.metrics.cursor.timed_out"), 0u);
  // A null reply is allowed and decodes to the same zeros as an empty one.
  EXPECT_EQ(DecodeServerStatus(nullptr).Uptime, 0);
}

// Values no real server sends but a reply may hold: counters whose total does not fit in 64 bits
// wrap as the counters' type does, and dates beyond the years a time point reaches are held at
// the nearest end of that range; ordinary dates stay exact.
TEST(ServerStatus, ExtremeCountersWrapAndExtremeDatesAreHeldInRange) {
  // Just two counters are given and the others read as zero, so the total is insert + query in 64
  // bits. INT64_MAX + 1 wraps to INT64_MIN, twice INT64_MIN wraps to 0, and twice INT64_MAX wraps
  // to -2.
  struct Case {
    const char* date;  // the localTime's milliseconds
    int64_t insert, query;
    double total;      // opcounters.total
    const char* when;  // the local time expected, roughly: "max", "min" or exact
  };
  const Case cases[] = {
      {"1709647629000", 1, 2, 3, "exact"},
      {"9223372036854775807", INT64_MAX, 1, static_cast<double>(INT64_MIN), "max"},
      {"-9223372036854775808", INT64_MIN, INT64_MIN, 0, "min"},
      {"32503680000000", INT64_MAX, INT64_MAX, -2, "max"},  // the year 3000
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    // The numbers are written as $numberLong strings, which carry the whole 64-bit range exactly,
    // including the two extreme dates.
    const std::string json = std::string(R"({"localTime": {"$date": {"$numberLong": ")") + c.date +
                             R"("}}, "opcounters": {"insert": {"$numberLong": ")" +
                             std::to_string(c.insert) + R"("}, "query": {"$numberLong": ")" +
                             std::to_string(c.query) + R"("}}})";
    db::Bson b = db::Bson::FromJson(json.c_str());
    ServerStatus st = DecodeServerStatus(b.get());
    metrics::Sample sample;
    AddStatusMetrics(st, sample);
    EXPECT_EQ(sample.Points.at("docdb.status.opcounters.total").Value, c.total);
    ASSERT_TRUE(st.LocalTime.has_value());
    if (std::string(c.when) == "exact") {
      EXPECT_EQ(UnixNanos(*st.LocalTime), 1709647629000LL * 1000000);
    } else if (std::string(c.when) == "max") {
      // Less than a second from the limit is enough, because the limit itself is no whole number
      // of milliseconds or seconds.
      EXPECT_LT(TimePoint::max() - *st.LocalTime, std::chrono::seconds(1));
    } else {
      EXPECT_LT(*st.LocalTime - TimePoint::min(), std::chrono::seconds(1));
    }
  }
}

// The worker against fake-docdb through the real driver.
class GetStatusTest : public ::testing::Test {
 protected:
  // Logs in first and then hands the session to the worker. Everything a test changes in opts has
  // to be set before this call, as the thread gets its own copy of it.
  void Start(testutil::FakeDocdb& srv, const db::DialOptions& dial = {}) {
    auto s = db::GetDB(testutil::DocdbRecord(srv, "mon", "monpw"), dial);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    opts.host_id = 42;
    opts.clock = &clock;
    // Stands in for ending the process: the status and message go to a channel with room for one,
    // so the worker can deliver them before the test asks.
    opts.fatal_exit = [this](int status, const std::string& msg) { exits->Send({status, msg}); };
    worker = std::thread(GetStatus, opts, in, vars, events, ticks, *s);
  }
  // Closing the tick channel is what makes GetStatus return. The join has to follow, since
  // destroying a thread that is still joinable ends the whole program. The fake server is a local
  // of the test body and is already gone here, so the worker must be able to finish without it.
  void TearDown() override {
    ticks->Close();
    if (worker.joinable()) worker.join();
  }
  // Use this only for ticks that produce a sample. A failing tick sends none, and Recv would then
  // wait without end; the outage tests send to the channel directly instead.
  metrics::Sample Tick(TimePoint t) {
    ticks->Send(t);
    auto s = in->Recv();
    return s ? *s : metrics::Sample{};
  }

  ManualClock clock;
  StatusOptions opts;
  ChanPtr<metrics::Sample> in = MakeChan<metrics::Sample>(400);
  ChanPtr<Vars> vars = MakeChan<Vars>(10);
  ChanPtr<api::Event> events = MakeChan<api::Event>(40);
  // No buffer: Send returns when the worker takes the tick, and it takes one only after it has
  // finished the last.
  ChanPtr<TimePoint> ticks = MakeChan<TimePoint>(0);
  ChanPtr<std::pair<int, std::string>> exits = MakeChan<std::pair<int, std::string>>(1);
  std::thread worker;
};

TEST_F(GetStatusTest, SamplesCarryTheTickAndTheServersCounters) {
  testutil::FakeDocdb srv(testutil::DocdbScenario(
      R"(, "counters": {"opcounters.insert": 100, "connections.current": 3}, "uptime": 500)"));
  Start(srv);
  // The extra 700 ms must be cut off, not rounded: the sample carries second 1,700,000,123.
  const TimePoint t = FromTs(1'700'000'123) + std::chrono::milliseconds(700);
  auto s = Tick(t);
  EXPECT_EQ(s.Host, 42u);
  EXPECT_EQ(s.Timestamp, 1'700'000'123u);
  EXPECT_EQ(s.Points.size(), 27u);
  // Lower bounds instead of equality, as the scenario sets starting values and the server may have
  // counted on since then.
  EXPECT_GE(s.Points.at("docdb.status.opcounters.insert").Value, 100);
  EXPECT_GE(s.Points.at("docdb.status.uptime").Value, 500);
  double total = 0;
  for (const char* k : {"insert", "query", "update", "delete", "getmore", "command"}) {
    total += s.Points.at(std::string("docdb.status.opcounters.") + k).Value;
  }
  EXPECT_EQ(s.Points.at("docdb.status.opcounters.total").Value, total);
}

// The first reading must be taken at its tick: the worker's own connection is open and logged in
// before the first tick, so the server sees it without any tick sent.
TEST_F(GetStatusTest, TheWorkersConnectionIsLoggedInBeforeTheFirstTick) {
  testutil::FakeDocdb srv(testutil::DocdbScenario(R"(, "counters": {"connections.current": 0})"));
  auto probe = db::GetDB(testutil::DocdbRecord(srv, "mon", "monpw"));
  ASSERT_TRUE(probe.ok()) << probe.error().Message();
  db::Bson cmd;
  BSON_APPEND_INT32(cmd.get(), "serverStatus", 1);
  // Asks the server itself how many connections it has, through a session apart from the worker's.
  // A failed command gives -1, so it can't be taken for the expected rise by one.
  auto open_connections = [&] {
    auto reply = (*probe)->RunCommand("admin", cmd.get());
    return reply.ok() ? DecodeServerStatus(reply->get()).Connections.Current : -1;
  };
  auto session = db::GetDB(testutil::DocdbRecord(srv, "mon", "monpw"));
  ASSERT_TRUE(session.ok()) << session.error().Message();
  (*session)->Refresh();  // only the worker's own connection is left to open
  const int64_t before = open_connections();
  opts.clock = &clock;
  // Start is not used here, because the session must be refreshed and the connections counted
  // between the login and the start of the thread.
  worker = std::thread(GetStatus, opts, in, vars, events, ticks, *session);
  EXPECT_TRUE(
      testutil::WaitFor([&] { return open_connections() == before + 1; }, std::chrono::seconds(20)))
      << "open connections: " << open_connections() << ", before the worker: " << before;
}

TEST_F(GetStatusTest, OutageGivesOneLogLineAndAnEventPerTickThenRecovers) {
  testutil::FakeDocdb srv(testutil::DocdbScenario());
  testutil::LogCapture cap(log::INFO);
  Start(srv);
  Tick(FromTs(1000));
  srv.SetScenario(
      testutil::DocdbScenario(R"(, "refuseConnectionsMs": -1, "dropConnections": true)"));
  int unreachable = 0;
  // Plain sends, since these ticks fail and bring no sample to wait for.
  for (int i = 1; i <= 4; ++i) ticks->Send(FromTs(1000 + i));
  ticks->Send(FromTs(1005));  // the rendezvous returns once the worker took it: all 4 handled
  while (auto ev = events->TryRecv()) {
    EXPECT_EQ(ev->Type, "Database Connection Error");
    EXPECT_EQ(ev->Level, "warn");
    EXPECT_EQ(ev->Message, "no reachable servers");
    EXPECT_EQ(ev->Host, 42u);
    EXPECT_EQ(ev->UUID.size(), 32u);
    EXPECT_GT(ev->Start, 1000u);
    ++unreachable;
  }
  // A dropped connection fails the first tick without selection; every later one is unreachable.
  EXPECT_GE(unreachable, 3);
  // The failure repeats at each tick, but the log line is written once, whereas the events are not
  // held back.
  EXPECT_EQ(cap.Count("getStatus: no reachable servers"), 1u);
  EXPECT_TRUE(in->TryRecv() == std::nullopt);
  srv.SetScenario(testutil::DocdbScenario());
  auto back = Tick(FromTs(1010));
  EXPECT_EQ(back.Timestamp, 1010u);  // recovered without a restart
}

TEST_F(GetStatusTest, FirstFailingTickOnABrokenConnectionSendsTheConnectionErrorEvent) {
  testutil::FakeDocdb srv(testutil::DocdbScenario());
  testutil::WarmUpLogin(srv, "mon", "monpw");
  db::DialOptions dial;
  dial.socket_timeout = std::chrono::milliseconds(300);
  Start(srv, dial);
  ASSERT_EQ(Tick(FromTs(1000)).Timestamp, 1000u);
  struct Case {
    const char* name;
    const char* fault;  // hits the next serverStatus only
  };
  const Case cases[] = {
      {"connection closed under the command",
       R"({"command": "serverStatus", "action": "drop", "count": 1})"},
      {"server stops answering",
       R"({"command": "serverStatus", "action": "delay", "delayMs": 30000, "count": 1})"},
  };
  uint32_t ts = 1000;
  for (const auto& c : cases) {
    srv.SetScenario(testutil::DocdbScenario(std::string(R"(, "faults": [)") + c.fault + "]"));
    ticks->Send(FromTs(++ts));
    std::optional<api::Event> ev;
    ASSERT_EQ(events->RecvUntil(ev, Clock::Real(), Clock::Real().Now() + std::chrono::seconds(10)),
              RecvStatus::kValue)
        << c.name;
    EXPECT_EQ(ev->Type, "Database Connection Error") << c.name;
    EXPECT_EQ(ev->Message, "no reachable servers") << c.name;
    EXPECT_EQ(ev->Start, ts) << c.name;
    // The next tick dials again and the samples come back.
    EXPECT_EQ(Tick(FromTs(++ts)).Timestamp, ts) << c.name;
  }
}

TEST_F(GetStatusTest, UptimeDropRaisesRestartEventAndExitsAfterFiveSeconds) {
  testutil::FakeDocdb srv(testutil::DocdbScenario(R"(, "uptime": 5000)"));
  Start(srv);
  Tick(FromTs(2000));
  Tick(FromTs(2001));
  EXPECT_FALSE(events->TryRecv());
  srv.SetScenario(testutil::DocdbScenario(R"(, "uptime": 3)"));
  // The sample of this tick still arrives. The event is looked for right after it without waiting,
  // so the worker has to queue the event before it sends the sample.
  Tick(FromTs(2002));
  auto ev = events->TryRecv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "Database Server Restart");
  EXPECT_EQ(ev->Metric, "mongo.status.uptime");
  // Only the beginning is compared: the uptime set was 5000, and the server may have counted a few
  // seconds more by the last good reading, such as 5002.
  EXPECT_EQ(ev->Message.rfind("uptime 500", 0), 0u) << ev->Message;
  EXPECT_TRUE(exits->TryRecv() == std::nullopt);
  // Wait until the worker sleeps on the manual clock before moving it. If the clock moved first,
  // the five seconds would begin after the jump and nothing would wake the worker.
  clock.BlockUntilWaiters(1);
  clock.Advance(std::chrono::seconds(5));
  auto ex = exits->Recv();
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->first, 31);
  EXPECT_EQ(ex->second, "database server restart/failover detected; exiting");
}

}  // namespace
}  // namespace kx::collectors

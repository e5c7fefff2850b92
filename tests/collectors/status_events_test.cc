/*
 * Exercises a detector that turns successive server status replies into API events, the update of
 * a host's description and the lookup of the cluster role. Detector tests feed replies one after
 * another into the same fixture, because the first only sets a baseline and later ones are judged
 * against remembered state. Events arrive on a bounded channel, and the fatal exit is redirected
 * into a second channel so that the test process survives it. The host test runs against an
 * in-memory API, the role test against a fake server.
 */
#include "collectors/status_events.h"

#include <gtest/gtest.h>

#include "db/docdb_fixture.h"
#include "db/driver.h"
#include "db/log_capture.h"

namespace kx::collectors {
namespace {

// Reported is set by hand because these replies bypass DecodeServerStatus.
ServerStatus Status(int64_t uptime, int64_t current, int64_t available) {
  ServerStatus s;
  s.Uptime = uptime;
  s.Connections.Current = current;
  s.Connections.Available = available;
  s.Connections.Reported = true;
  return s;
}

// Member order matters: det is built from opts, events and the clock's address, so it is declared
// last, which also means it is destroyed first.
struct DetectorFixture {
  ManualClock clock;
  StatusOptions opts;
  ChanPtr<api::Event> events;
  // Buffered, so the exit callback can record its status before the test reads it.
  ChanPtr<int> exits = MakeChan<int>(4);
  StatusEventDetector det;
  // The comma expression fills in opts before passing it to det. The callback captures this, so a
  // fixture must stay where it was built.
  explicit DetectorFixture(size_t cap = 40)
      : events(MakeChan<api::Event>(cap)),
        det((opts.clock = &clock, opts.host_id = 7,
             opts.fatal_exit = [this](int st, const std::string&) { exits->Send(st); }, opts),
            events, MakeChan<Vars>(1), nullptr) {}
};

TEST(StatusEvents, ConnectionThresholdIsEdgeTriggered) {
  DetectorFixture f;
  const TimePoint t = FromTs(100);
  f.det.DetectEvents(t, Status(10, 99, 1));  // first reply: never an event
  f.det.DetectEvents(t, Status(10, 90, 10));  // threshold 95: below
  EXPECT_FALSE(f.events->TryRecv());
  f.det.DetectEvents(t, Status(10, 96, 4));
  auto ev = f.events->TryRecv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "Approaching Max Connections");
  EXPECT_EQ(ev->Metric, "docdb.status.connections.current");
  EXPECT_EQ(ev->Message, "Current connections of 96 crossed threshold limit of 95");
  // The event carries the time passed to DetectEvents, here 100.
  EXPECT_EQ(ev->Start, 100u);
  EXPECT_EQ(ev->Host, 7u);
  f.det.DetectEvents(t, Status(10, 97, 3));  // still above: latched
  EXPECT_FALSE(f.events->TryRecv());
  f.det.DetectEvents(t, Status(10, 50, 50));  // below again releases the latch
  f.det.DetectEvents(t, Status(10, 98, 2));
  EXPECT_TRUE(f.events->TryRecv());
  EXPECT_FALSE(f.exits->TryRecv());
}

TEST(StatusEvents, FullQueueRetriesAtTheNextReply) {
  DetectorFixture f(1);
  testutil::LogCapture cap;
  // The filler takes the only slot, so the event for the next crossing cannot be queued.
  f.events->Send(api::Event{});  // full
  f.det.DetectEvents(FromTs(1), Status(1, 0, 100));
  f.det.DetectEvents(FromTs(2), Status(1, 99, 1));
  EXPECT_TRUE(cap.Has("Unable to queue event for max db connections threshold"));
  // Removes the filler, so whatever is read next came from the detector.
  f.events->Recv();
  // The same 99 connections raise the event now only because the failed attempt did not set the
  // latch.
  f.det.DetectEvents(FromTs(3), Status(1, 99, 1));
  auto ev = f.events->TryRecv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "Approaching Max Connections");
}

TEST(StatusEvents, UptimeDropEndsTheProcessFiveSecondsLater) {
  DetectorFixture f;
  f.det.DetectEvents(FromTs(1), Status(100, 0, 10));
  f.det.DetectEvents(FromTs(2), Status(100, 0, 10));  // equal: no restart
  EXPECT_FALSE(f.events->TryRecv());
  f.det.DetectEvents(FromTs(3), Status(99, 0, 10));
  auto ev = f.events->TryRecv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "Database Server Restart");
  EXPECT_EQ(ev->Message, "uptime 100 -> 99");
  // The restart event is stamped from the manual clock, not with the 3 passed to DetectEvents.
  EXPECT_EQ(ev->Start, NowTs(f.clock));
  // Waits until the delayed exit is asleep on the manual clock. Advancing earlier would start its
  // five seconds late, and the 4 + 1 seconds below would not reach the deadline.
  f.clock.BlockUntilWaiters(1);
  f.clock.Advance(std::chrono::seconds(4));
  f.clock.BlockUntilWaiters(1);  // still asleep after 4 seconds
  EXPECT_FALSE(f.exits->TryRecv());
  f.clock.Advance(std::chrono::seconds(1));
  // Recv blocks until the exit callback has run, so no polling is needed.
  EXPECT_EQ(f.exits->Recv(), 31);
}

TEST(StatusEvents, NoConnectionFiguresNoConnectionEvent) {
  struct Case {
    const char* name;
    const char* reply;  // decoded as the server's reply
    bool want_event;
  };
  // A missing count must not be read as zero: current 40 with available taken as 0 would look like
  // 40 of 40 connections in use.
  const Case cases[] = {
      {"no connections section", R"({"uptime": 10, "ok": 1})", false},
      {"no available count", R"({"uptime": 10, "connections": {"current": 40}})", false},
      {"no current count", R"({"uptime": 10, "connections": {"available": 0}})", false},
      {"counts that are not numbers",
       R"({"uptime": 10, "connections": {"current": "40", "available": "0"}})", false},
      {"both counts, over the threshold",
       R"({"uptime": 10, "connections": {"current": 96, "available": 4}})", true},
  };
  for (const auto& c : cases) {
    // A new detector per case keeps one case's latch from hiding the next one's event.
    DetectorFixture f;
    f.det.DetectEvents(FromTs(1), Status(10, 1, 99));  // the first reply only initialises
    db::Bson reply = db::Bson::FromJson(c.reply);
    // Uptime stays at 10, so a restart event cannot be mistaken for a connection event.
    f.det.DetectEvents(FromTs(2), DecodeServerStatus(reply.get()));
    auto ev = f.events->TryRecv();
    EXPECT_EQ(ev.has_value(), c.want_event) << c.name << (ev ? ": " + ev->Message : "");
  }
  // The latch survives a reply without figures: still above, so no second event.
  DetectorFixture f;
  f.det.DetectEvents(FromTs(1), Status(10, 1, 99));
  f.det.DetectEvents(FromTs(2), Status(10, 96, 4));
  ASSERT_TRUE(f.events->TryRecv());
  db::Bson none = db::Bson::FromJson(R"({"uptime": 10})");
  f.det.DetectEvents(FromTs(3), DecodeServerStatus(none.get()));
  // If the reply without figures had released the latch, 97 would count as a new crossing and
  // raise a second event.
  f.det.DetectEvents(FromTs(4), Status(10, 97, 3));
  EXPECT_FALSE(f.events->TryRecv());
}

// Answers from its public fields and records each property change, so a test can tell whether an
// update was attempted and with what.
struct FakeHosts : HostsAPI {
  std::vector<api::Host> hosts;
  int list_status = 200;
  Error list_err;
  int modify_status = 200;
  std::vector<std::map<std::string, std::string>> modified;
  // The requested id is ignored and the whole list is returned, which leaves it to the caller to
  // notice that a different host came back.
  Error List(uint64_t, std::vector<api::Host>* out, int* status) override {
    *out = hosts;
    *status = list_status;
    return list_err;
  }
  Error ModifyProperties(uint64_t, const std::map<std::string, std::string>& p, int* st) override {
    modified.push_back(p);
    *st = modify_status;
    return Error();
  }
  Error SetConfig(uint64_t, const std::map<std::string, std::string>&) override { return Error(); }
};

TEST(HostDescription, Table) {
  struct Case {
    const char* name;
    std::string existing;
    int list_status;
    uint64_t listed_id;
    bool dry_run;
    bool want_modify;
    const char* want_log;
  };
  // A kept description and a dry run both log the intended text but send no change, so the log
  // line alone does not prove an update.
  const Case cases[] = {
      {"empty description is set", "", 200, 9, false, true, "updated host's description"},
      {"existing description kept", "mine", 200, 9, false, false, "updating host description to"},
      {"dry run", "", 200, 9, true, false, "updating host description to"},
      {"other host listed", "", 200, 8, false, false, "can't get host 9 from API: 200"},
      {"bad status", "", 500, 9, false, false, "can't get host 9 from API: 500"},
  };
  for (const auto& c : cases) {
    FakeHosts api;
    api::Host h;
    // The update below always asks for host 9; a listed id of 8 stands for a reply that lacks it.
    h.ID = c.listed_id;
    h.Description = c.existing;
    api.hosts = {h};
    api.list_status = c.list_status;
    testutil::LogCapture cap;
    UpdateHostDescription(api, 9, c.dry_run, kRoleReplica, "db1:27017");
    EXPECT_EQ(!api.modified.empty(), c.want_modify) << c.name;
    if (c.want_modify) {
      EXPECT_EQ(api.modified[0].at("Description"), "DocumentDB replica instance db1:27017");
    }
    EXPECT_TRUE(cap.Has(c.want_log)) << c.name << "\n" << cap.Text();
  }
}

TEST(ClusterRole, FromTheServer) {
  EXPECT_EQ(RoleText(kRolePrimary), "primary");
  EXPECT_EQ(RoleText(kRoleReplica), "replica");
  EXPECT_EQ(RoleText(5), "uknown");
  for (const char* role : {"primary", "secondary"}) {
    // The fragment starts with a comma because it is spliced into a larger JSON reply.
    testutil::FakeDocdb srv(testutil::DocdbScenario(std::string(R"(, "role": ")") + role + "\""));
    auto s = db::GetDB(testutil::DocdbRecord(srv, "mon", "monpw"));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    // A server calling itself "secondary" is reported as a replica.
    EXPECT_EQ(GetClusterRole(*s), std::string(role) == "primary" ? kRolePrimary : kRoleReplica);
    // Capturing starts before the server stops, so the warning from the failing query is caught.
    testutil::LogCapture cap;
    srv.Stop();  // the role query fails: role unknown, with a warning
    EXPECT_EQ(GetClusterRole(*s), kRoleUnknown);
    EXPECT_TRUE(cap.Has("Error in GetClusterRole, getting isPrimary: no reachable servers"));
  }
}

}  // namespace
}  // namespace kx::collectors

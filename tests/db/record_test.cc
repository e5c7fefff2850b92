#include "db/record.h"

#include <gtest/gtest.h>

#include "db/current_error.h"
#include "db/log_capture.h"
#include "db/path_part.h"

namespace kx::db {
namespace {

TEST(Record, MaskingAndDSN) {
  Record r = {{"user", "mon"}, {"pass", "s3cret"}, {"host", "db1"}, {"port", "27017"}};
  EXPECT_EQ(LoggingDSN(r, true), "mon:****@db1:27017/");
  EXPECT_EQ(LoggingDSN(r, false), "mon:s3cret@db1:27017/");
  EXPECT_EQ(Get(MaskPass(r), "pass"), "****");
  EXPECT_EQ(Get(r, "pass"), "s3cret");  // the original is untouched
  r["pass"] = "";
  EXPECT_EQ(LoggingDSN(r, true), "mon:***@db1:27017/");
  EXPECT_EQ(Get(MaskPass(r), "pass"), "***");
  EXPECT_EQ(MaskPass({{"user", "x"}}).count("pass"), 0u);  // no key, none added
  EXPECT_EQ(LoggingDSN({}, true), ":***@:/");
  EXPECT_EQ(MaskedLiteral({{"host", "h\"1"}, {"pass", "p"}}),
            "map[string]string{\"host\":\"h\\\"1\", \"pass\":\"****\"}");
  EXPECT_EQ(KeyList({{"user", "u"}, {"pass", "p"}, {"host", "h"}, {"port", "1"}, {"db", ""}}),
            "(db*,host,pass,port,user)");
}

TEST(Record, ConnectionLogLines) {
  testutil::LogCapture cap;
  Record r = {{"user", "u"}, {"pass", "pw"}, {"host", "h"}, {"port", "1"}, {"db", "admin"}};
  LogConnSuccess(r, 2, "", "!");
  LogConnSuccess(r, 0, "admin", "");
  LogConnFailure("connection failed for ", "; tail", r, Error("boom", "*db.CommandError"));
  std::string t = cap.Text();
  EXPECT_NE(t.find("(variation 2) authenticated with creds u:****@h:1/admin (original db was "
                   "<empty>)!"),
            std::string::npos);
  EXPECT_NE(t.find("[INFO] pid["), std::string::npos);
  EXPECT_NE(t.find("] authenticated with creds u:****@h:1/admin\n"), std::string::npos);
  EXPECT_NE(t.find("[WARN] pid["), std::string::npos);
  EXPECT_NE(t.find("connection failed for u:****@h:1/admin with *db.CommandError: boom; tail"),
            std::string::npos);
  EXPECT_EQ(t.find("pw"), std::string::npos);
}

TEST(CurrentError, IntervalStickyAndDebugRepeats) {
  ManualClock clock;
  testutil::LogCapture cap;
  CurrentError f("getStatus: ", std::chrono::seconds(300), true, clock);
  EXPECT_TRUE(f.Update(Error("e1")));
  clock.Advance(std::chrono::seconds(10));
  EXPECT_FALSE(f.Update(Error("e1")));
  EXPECT_FALSE(f.Update(Error()));  // sticky: success does not reset
  clock.Advance(std::chrono::seconds(291));
  EXPECT_FALSE(f.Update(Error("e1")));
  EXPECT_TRUE(f.Update(Error("e2")));
  EXPECT_EQ(cap.Count("[WARN] pid["), 3u);
  EXPECT_EQ(cap.Count("getStatus: e1"), 2u);

  CurrentError loose("x: ", std::chrono::seconds(300), false, clock);
  EXPECT_TRUE(loose.Update(Error("e1")));
  loose.Update(Error());
  EXPECT_EQ(loose.LastErrCode(), "");
  EXPECT_TRUE(loose.Update(Error("e1")));  // new again after the reset

  CurrentError quiet("q: ", Duration::zero(), false, clock);
  EXPECT_TRUE(quiet.Update(Error("e")));
  EXPECT_FALSE(quiet.Update(Error("e")));
  EXPECT_EQ(cap.Count("q: e"), 2u);  // the warning, then the repeat at DEBUG
  EXPECT_EQ(cap.Count("[DEBUG]"), 1u);
}

TEST(CurrentError, CodesAndSet) {
  EXPECT_EQ(GetErrorCode(Error()), "");
  EXPECT_EQ(GetErrorCode(Error("msg")), "msg");
  EXPECT_EQ(GetErrorCode(SimpleCodedError(Error("HTTP 500 a"), 500)), "500");
  ManualClock clock;
  testutil::LogCapture cap;
  CurrentError f("p: ", std::chrono::seconds(300), false, clock);
  f.Set(SimpleCodedError(Error("first"), 7));
  EXPECT_FALSE(f.Update(SimpleCodedError(Error("other text"), 7)));  // same code: a repeat
  EXPECT_FALSE(cap.Has("p: "));
}

TEST(CurrentError, TextCodesGivenByTheCaller) {
  ManualClock clock;
  testutil::LogCapture cap;
  CurrentError f("", Duration::zero(), false, clock);
  // Two texts of one code are one error; another code is a new one.
  EXPECT_TRUE(f.Update(Error("Throttling: Rate exceeded, request id 1"), "Throttling"));
  EXPECT_FALSE(f.Update(Error("Throttling: Rate exceeded, request id 2"), "Throttling"));
  EXPECT_TRUE(f.Update(Error("AccessDenied: no"), "AccessDenied"));
  EXPECT_EQ(f.LastErrCode(), "AccessDenied");
  EXPECT_EQ(cap.Count("[WARN] pid["), 2u);
  f.Set(Error("Throttling: again"), "Throttling");
  EXPECT_FALSE(f.Update(Error("Throttling: once more"), "Throttling"));
  f.Set(Error(), "ignored");
  EXPECT_EQ(f.LastErrCode(), "");
}

TEST(ReplacePathPart, Table) {
  struct Case {
    std::string s, part, repl, want;
  };
  const Case cases[] = {
      {"{RUNDIR}/kx-aggregator/ipc.gob", "{RUNDIR}", "/var/run", "/var/run/kx-aggregator/ipc.gob"},
      {"127.0.0.1:8034", "{RUNDIR}", "/var/run", "127.0.0.1:8034"},
      {"a/{X}/b", "", "/r", "a/{X}/b"},
      {"a/{X}/../b/", "{X}", "r//s/.", "a/r/b"},
      {"{X}", "{X}", "", ""},
      {"/{X}/", "{X}", "..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplacePathPart(c.s, c.part, c.repl), c.want) << c.s;
  EXPECT_FALSE(ReplacePathPartSlice(std::nullopt, "a", "b"));
  EXPECT_EQ(*ReplacePathPartSlice(std::vector<std::string>{"{X}/a", "b"}, "{X}", "/r"),
            (std::vector<std::string>{"/r/a", "b"}));
}

}  // namespace
}  // namespace kx::db

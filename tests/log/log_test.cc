// The logger: levels, the two line bodies, source locations, the print forms, the system log.
#include "log/log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "log/log_test_util.h"
#include "testutil/testutil.h"

namespace kx::log {
namespace {

// Counts how often the logger converts it for printing.
int conversions = 0;
struct Counted {};
FmtArg ToFmtArg(const Counted&) {
  ++conversions;
  return FmtArg::Custom("counted", "log.Counted");
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClock(clock_);
    SetOutput(out_);
    SetLevel(INFO);
  }
  void TearDown() override {
    SetOutput(nullptr);
    SetClock(Clock::Real());
    SetLevel(INFO);
  }
  ScopedUtc utc_;
  ManualClock clock_{March5()};
  std::shared_ptr<CaptureOutput> out_ = std::make_shared<CaptureOutput>();
};

TEST_F(LogTest, BelowInfoTheBodyHasNoPid) {
  SetLevel(WARN);
  Println("not", "written");
  Warnln("disk", "full", 3);
  EXPECT_EQ(out_->All(), "2024/03/05 14:07:09 [WARN] disk full 3\n");
}

TEST_F(LogTest, AtInfoAndAboveTheBodyCarriesThePid) {
  Warnf("queue %s is %d%% full", "events", 90);
  Println("hello", 1.5, true);
  EXPECT_EQ(out_->All(), "2024/03/05 14:07:09 [WARN] pid[" + Pid() +
                             "] queue events is 90% full\n"
                             "2024/03/05 14:07:09 [INFO] pid[" + Pid() + "] hello 1.5 true\n");
}

TEST_F(LogTest, EachFunctionWritesWhenTheLevelIsAtLeastItsOwn) {
  struct Fn {
    const char* name;
    int level;
    void (*call)();
  } fns[] = {
      {"ERROR", ERROR, [] { Errorf("m"); }},     {"WARN", WARN, [] { Warnf("m"); }},
      {"WARN", WARN, [] { Warnln("m"); }},       {"INFO", INFO, [] { Printf("m"); }},
      {"INFO", INFO, [] { Println("m"); }},      {"VERBOSE", VERBOSE, [] { Verbosef("m"); }},
      {"DEBUG", DEBUG, [] { Debugf("m"); }},     {"DEBUG", DEBUG, [] { Debugln("m"); }},
      {"DEBUG", DEBUG, [] { Debug("m"); }},      {"WARN", WARN, [] { Write(WARN, "m"); }},
  };
  for (int cur = DISABLED; cur <= DEBUG; ++cur) {
    SetLevel(cur);
    for (const Fn& f : fns) {
      size_t before = out_->Lines().size();
      f.call();
      auto lines = out_->Lines();
      if (cur >= f.level) {
        ASSERT_EQ(lines.size(), before + 1) << "level " << cur << " " << f.name;
        std::string body = std::string("[") + f.name + "] " +
                           (cur >= INFO ? "pid[" + Pid() + "] " : "") + "m\n";
        EXPECT_EQ(lines.back(), "2024/03/05 14:07:09 " + body);
      } else {
        EXPECT_EQ(lines.size(), before) << "level " << cur << " " << f.name;
      }
    }
  }
}

TEST_F(LogTest, SetLevelClampsAndSourceAddsFileAndLine) {
  struct Case {
    int set, stored;
    bool source;
  } cases[] = {{-1, DISABLED, false}, {0, DISABLED, false}, {3, WARN, false}, {6, DEBUG, false},
               {7, DEBUG, true},      {9, DEBUG, true},     {4, INFO, false}};
  for (const Case& c : cases) {
    SetLevel(c.set);
    EXPECT_EQ(GetLevel(), c.stored) << c.set;
    size_t before = out_->Lines().size();
    int line = __LINE__ + 1;
    Errorf("probe %d", c.set);
    auto lines = out_->Lines();
    if (c.stored == DISABLED) {
      EXPECT_EQ(lines.size(), before);
      continue;
    }
    ASSERT_EQ(lines.size(), before + 1);
    std::string where = c.source ? "log_test.cc:" + std::to_string(line) + ": " : "";
    EXPECT_EQ(lines.back(), "2024/03/05 14:07:09 " + where + "[ERROR] " +
                                (c.stored >= INFO ? "pid[" + Pid() + "] " : "") + "probe " +
                                std::to_string(c.set) + "\n");
  }
}

TEST_F(LogTest, SourceLocationOfLineAndPrintForms) {
  SetLevel(SOURCE);
  int l1 = __LINE__ + 1;
  Debugln("a", 1);
  int l2 = __LINE__ + 1;
  Println("b");
  auto lines = out_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "2024/03/05 14:07:09 log_test.cc:" + std::to_string(l1) + ": [DEBUG] pid[" +
                          Pid() + "] a 1\n");
  EXPECT_EQ(lines[1], "2024/03/05 14:07:09 log_test.cc:" + std::to_string(l2) + ": [INFO] pid[" +
                          Pid() + "] b\n");
}

TEST_F(LogTest, PrintFormJoinsAsSprint) {
  SetLevel(DEBUG);
  Debug("n=", 1, 2, "x");
  EXPECT_EQ(out_->All(), "2024/03/05 14:07:09 [DEBUG] pid[" + Pid() + "] n=1 2x\n");
}

TEST_F(LogTest, DisabledDebugFormatsNothing) {
  Debugln(Counted{}, 1);
  Debugf("%v", Counted{});
  Debug(Counted{});
  EXPECT_TRUE(out_->Lines().empty());
  EXPECT_EQ(conversions, 0);
  SetLevel(DEBUG);
  Debugln(Counted{}, 1);
  EXPECT_EQ(conversions, 1);
  EXPECT_EQ(out_->All(), "2024/03/05 14:07:09 [DEBUG] pid[" + Pid() + "] counted 1\n");
}

TEST_F(LogTest, AMessageEndingInNewlineIsNotDoubledAndTheClockDrivesTheDate) {
  Printf("one\n");
  clock_.Advance(std::chrono::hours(24) + std::chrono::seconds(51));
  Printf("two");
  EXPECT_EQ(out_->All(), "2024/03/05 14:07:09 [INFO] pid[" + Pid() +
                             "] one\n"
                             "2024/03/06 14:08:00 [INFO] pid[" + Pid() + "] two\n");
}

TEST_F(LogTest, WriteWithPidKeepsThePidBelowInfoButNotWhenDisabled) {
  SetLevel(ERROR);
  WriteWithPid(FATAL, "stop");
  SetLevel(DISABLED);
  WriteWithPid(FATAL, "silent");
  EXPECT_EQ(out_->All(), "2024/03/05 14:07:09 [FATAL] pid[" + Pid() + "] stop\n");
}

TEST_F(LogTest, LoggerValueForwards) {
  Logger logger;
  Logger copy = logger;
  copy.Printf("p %d", 1);
  copy.Warnf("w %s", "x");
  auto lines = out_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[INFO] pid[" + Pid() + "] p 1\n"), std::string::npos);
  EXPECT_NE(lines[1].find("[WARN] pid[" + Pid() + "] w x\n"), std::string::npos);
}

// A datagram socket of the test's own stands in for the system log.
class SyslogTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    path_ = dir_.File("log.sock");
    fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void TearDown() override {
    close(fd_);
    LogTest::TearDown();
  }
  std::string Receive() {
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  testutil::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(SyslogTest, LinesGoToTheSystemLogWithoutTheirDate) {
  ASSERT_FALSE(UseSyslog("kx-docdb-metrics_42", path_));
  Printf("hello %d", 7);
  Warnln("careful");
  EXPECT_EQ(Receive(), "<6>Mar  5 14:07:09 kx-docdb-metrics_42[" + Pid() + "]: [INFO] pid[" +
                           Pid() + "] hello 7\n");
  EXPECT_EQ(Receive(), "<6>Mar  5 14:07:09 kx-docdb-metrics_42[" + Pid() + "]: [WARN] pid[" +
                           Pid() + "] careful\n");
  EXPECT_TRUE(out_->Lines().empty());
}

TEST_F(SyslogTest, NoLogDaemonIsAnErrorAndTheLoggerStaysAsItWas) {
  Error err = UseSyslog("tag", dir_.File("missing.sock"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Unix syslog delivery error");
  Printf("still here");
  EXPECT_EQ(out_->All(), "2024/03/05 14:07:09 [INFO] pid[" + Pid() + "] still here\n");
}

}  // namespace
}  // namespace kx::log

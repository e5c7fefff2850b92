// Fatal exits, the entry guard and unguarded faults, watched from outside the process.
#include "proc/exit.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "proc/proc_test_util.h"

namespace kx::proc {
namespace {

using namespace std::chrono_literals;
using testutil::ChildProcess;
using testutil::ExitCode;

struct Ended {
  int status;
  std::string out, err;
};

Ended RunProbe(std::vector<std::string> args) {
  args.insert(args.begin(), ProbeBin());
  ChildProcess p(args);
  auto st = p.Wait(20s);
  EXPECT_TRUE(st) << "probe did not end: " << p.Stderr();
  return {st ? ExitCode(*st) : -1000, p.Stdout(), p.Stderr()};
}

// What follows the "<date> <time> [FATAL] pid[N] " prefix of the first line; "<no fatal line>"
// when the text does not start with one.
std::string AfterFatalPrefix(const std::string& err) {
  static const RE2 kPrefix(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[FATAL\] pid\[\d+\] )");
  re2::StringPiece in(err);
  if (!RE2::Consume(&in, kPrefix)) return "<no fatal line>";
  return std::string(in);
}

TEST(FatalExit, EndsWithItsStatusAfterTheFatalLine) {
  for (int status : {kExitDBUnreachable, kExitNoAPIToken, kExitNetwork, kExitLocked,
                     kExitConfigFetch, kExitServerRestart}) {
    Ended e = RunProbe({"fatal", std::to_string(status)});
    EXPECT_EQ(e.status, status);
    EXPECT_EQ(AfterFatalPrefix(e.err), "cannot go on: " + std::to_string(status) + "\n");
  }
}

TEST(FatalExit, AlwaysCarriesThePidAndTheLineFormJoinsWithBlanks) {
  Ended e = RunProbe({"fatal", "4", "warn", "ln"});
  EXPECT_EQ(e.status, 4);
  EXPECT_EQ(AfterFatalPrefix(e.err), "cannot go on: 4\n");
}

TEST(FatalExit, ABlockedLogDestinationCannotHoldTheExitUp) {
  Ended e = RunProbe({"fatal", "7", "blocked"});
  EXPECT_EQ(e.status, 7);
}

TEST(FatalExit, DisabledLoggingWritesNothingButStillExits) {
  Ended e = RunProbe({"fatal", "31", "disabled"});
  EXPECT_EQ(e.status, 31);
  EXPECT_EQ(e.err, "");
}

TEST(FatalExit, TheLoggersOwnFatalEndsWithStatusOne) {
  Ended e = RunProbe({"log-fatal"});
  EXPECT_EQ(e.status, kExitFatal);
  EXPECT_EQ(AfterFatalPrefix(e.err), "log fatal 1\n");
}

TEST(EntryGuard, AFaultInTheEntryEndsWith125AndAStackTrace) {
  Ended e = RunProbe({"panic"});
  EXPECT_EQ(e.status, kExitPanic);
  std::string rest = AfterFatalPrefix(e.err);
  EXPECT_EQ(rest.rfind("PANIC: entry broke\n", 0), 0u) << rest;
  EXPECT_NE(rest.find("CatchPanic"), std::string::npos) << rest;
  EXPECT_NE(rest.find("main"), std::string::npos) << rest;
}

TEST(TaskFault, AnUnguardedTaskFaultEndsTheProcessWithAReport) {
  Ended e = RunProbe({"task-fault"});
  EXPECT_EQ(e.status, kExitTaskFault);
  EXPECT_EQ(e.err.rfind("panic: worker broke\n\ntask worker [running]:\n", 0), 0u) << e.err;
}

TEST(TaskFault, ARobustRunnerThatGivesUpEndsTheProcess) {
  Ended e = RunProbe({"robust-give-up"});
  EXPECT_EQ(e.status, kExitTaskFault);
  EXPECT_NE(e.err.find("panic: giving up after 13 errors at 2.00/sec since "), std::string::npos)
      << e.err;
  EXPECT_NE(e.err.find("kx::proc::Run("), std::string::npos) << "no stack of the raise: " << e.err;
}

}  // namespace
}  // namespace kx::proc

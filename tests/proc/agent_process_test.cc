// The agent binary's process support: the lock against a second instance, the supervisor marker,
// the log file, and the fatal start-up paths.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>

#include "proc/exit.h"
#include "proc/proc_test_util.h"

namespace kx::proc {
namespace {

using namespace std::chrono_literals;
using testutil::ChildProcess;
using testutil::ExitCode;

using Env = std::map<std::string, std::string>;

// One service stand-in for every agent of this test program, started by the first test that
// needs it and stopped after the last test (a stand-in left to the end of the program would
// outlive it).
class ApiEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { api_.reset(); }
  FakeApi& Get() {
    if (!api_) api_ = std::make_unique<FakeApi>();
    return *api_;
  }

 private:
  std::unique_ptr<FakeApi> api_;
};
ApiEnvironment* const g_api_environment =
    static_cast<ApiEnvironment*>(::testing::AddGlobalTestEnvironment(new ApiEnvironment));

FakeApi& Api() { return g_api_environment->Get(); }

// The agent for host, talking to the service stand-in (which also keeps it waiting for a
// database instead of ending: the configuration comes from the service).
std::vector<std::string> Agent(const std::string& host) {
  return {AgentBin(), "--host-id", host, "--api-uri", Api().Uri()};
}
Env With(Env env) {
  env["KX_API_TOKEN"] = "test-token";
  return env;
}

void StopCleanly(ChildProcess& agent) {
  agent.Signal(SIGTERM);
  auto st = agent.Wait(10s);
  ASSERT_TRUE(st) << agent.Stderr();
  EXPECT_EQ(ExitCode(*st), 0) << agent.Stderr();
}

TEST(AgentProcess, ASecondInstanceExitsFiveWhileTheFirstKeepsRunning) {
  testutil::TempDir locks;
  Env env = With({{"KX_LOCK_DIR", locks.path()}, {"KX_LOG_TYPE", "stderr"}});
  ChildProcess first(Agent("42"), env);
  ASSERT_TRUE(first.WaitForOutput("on host 42 starting", 10s)) << first.Stderr();

  ChildProcess second(Agent("42"), env);
  auto st = second.Wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(ExitCode(*st), kExitLocked);
  EXPECT_NE(second.Stderr().find("another instance appears to be running\n"), std::string::npos)
      << second.Stderr();
  EXPECT_EQ(second.Stderr().find("starting"), std::string::npos) << second.Stderr();

  EXPECT_FALSE(first.Wait(0ms)) << "the first instance ended";
  // Another host on the same lock directory is not affected.
  ChildProcess other(Agent("43"), env);
  ASSERT_TRUE(other.WaitForOutput("on host 43 starting", 10s)) << other.Stderr();
  StopCleanly(other);
  StopCleanly(first);
  EXPECT_NE(first.Stderr().find("kx-docdb-metrics version " KX_VERSION
                                " exiting on terminated [event:sent] [extra:clean]"),
            std::string::npos)
      << first.Stderr();
  // The shutdown event reached the service.
  EXPECT_NE(Api().Requests().find("kx-docdb-metrics " KX_VERSION
                                  " stopped: signal received (terminated)"),
            std::string::npos)
      << Api().Requests();
}

TEST(AgentProcess, SupervisorChildrenTakeNoLock) {
  testutil::TempDir locks;
  Env env =
      With({{"KX_LOCK_DIR", locks.path()}, {"KX_LOG_TYPE", "stderr"}, {"__KX_SUPERVISOR", "yes"}});
  // A run folder each: two agents for one host in one run folder race for its sniffer socket
  // (each removes the file and listens), which is not what this test is about.
  testutil::TempDir run_a, run_b;
  Env env_a = env, env_b = env;
  env_a["KX_RUN_DIR"] = run_a.path();
  env_b["KX_RUN_DIR"] = run_b.path();
  ChildProcess a(Agent("42"), env_a);
  ChildProcess b(Agent("42"), env_b);
  ASSERT_TRUE(a.WaitForOutput("on host 42 starting", 10s)) << a.Stderr();
  ASSERT_TRUE(b.WaitForOutput("on host 42 starting", 10s)) << b.Stderr();
  StopCleanly(a);
  StopCleanly(b);
}

TEST(AgentProcess, ALockDirectoryThatCannotBeCreatedIsFatal) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp.File("file"), "");
  std::string dir = tmp.File("file/locks");
  ChildProcess agent(Agent("42"), With({{"KX_LOCK_DIR", dir}, {"KX_LOG_TYPE", "stderr"}}));
  auto st = agent.Wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(ExitCode(*st), 1);
  EXPECT_NE(agent.Stderr().find("[FATAL] pid[" + std::to_string(agent.pid()) +
                                "] error creating locking directory (" + dir + "): mkdir " +
                                tmp.File("file") + ": not a directory\n"),
            std::string::npos)
      << agent.Stderr();
}

TEST(AgentProcess, LogsToARotatingFileThatAlsoCapturesStandardError) {
  testutil::TempDir logs;
  testutil::TempDir locks;
  ChildProcess agent(Agent("42"), With({{"KX_LOG_TYPE", "file"},
                                        {"KX_LOG_DIR", logs.path() + "/"},
                                        {"KX_LOCK_DIR", locks.path()}}));
  std::string file = logs.File("kx-docdb-metrics_42.log");
  EXPECT_TRUE(testutil::WaitFor(
      [&] { return testutil::ReadFile(file).find("starting") != std::string::npos; }, 10s))
      << agent.Stderr();
  StopCleanly(agent);
  std::string text = testutil::ReadFile(file);
  EXPECT_NE(text.find("on host 42 starting"), std::string::npos) << text;
  EXPECT_NE(text.find("exiting on terminated [event:sent] [extra:clean]"), std::string::npos)
      << text;
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(agent.Stderr().find("starting"), std::string::npos) << "not captured";
}

TEST(AgentProcess, BadLogSettingsAreFatal) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp.File("file"), "");
  struct Case {
    Env env;
    std::string message;
  } cases[] = {
      {{{"KX_LOG_TYPE", "console"}}, "illegal value for --log-type: console\n"},
      {{{"KX_LOG_TYPE", "file"}, {"KX_LOG_DIR", tmp.File("file")}},
       "open " + tmp.File("file") + "/kx-docdb-metrics_42.log: not a directory\n"},
  };
  for (auto& c : cases) {
    c.env["KX_LOCK_DIR"] = tmp.path();
    ChildProcess agent(Agent("42"), With(c.env));
    auto st = agent.Wait(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(ExitCode(*st), 1);
    EXPECT_NE(agent.Stderr().find("[FATAL] pid[" + std::to_string(agent.pid()) + "] " + c.message),
              std::string::npos)
        << agent.Stderr();
  }
}

}  // namespace
}  // namespace kx::proc

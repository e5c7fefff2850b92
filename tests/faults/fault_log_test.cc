// Faults of the log file under a running agent: its folder removed, the file moved away by an
// outside rotation, the file size limit reached. The agent never dies of them; metrics go on, and
// logging goes on at the path as soon as a file can be written there again.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "faults/fault_rig.h"

namespace kx::fault {
namespace {

class LogFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(rig.LogDir());
    rig.StartDb();
    rig.StartAggr();
  }
  void Start(const std::vector<std::string>& prefix = {}) {
    rig.StartAgent({"--log-type", "file"}, "", prefix);
    ASSERT_TRUE(testutil::WaitFor(
        [&] { return rig.AgentLog().find("authenticated with creds") != std::string::npos; }, 30s))
        << rig.AgentLog();
    ASSERT_TRUE(rig.WaitStatusMetrics(0, 30s)) << rig.AgentLog();
  }
  // Pokes the sniffer until the log file holds `text` at least `n` times.
  bool PokeUntilLogged(size_t n, std::chrono::milliseconds limit) {
    return testutil::WaitFor(
        [&] {
          rig.PokeSniffer();
          struct stat st;
          return stat(rig.LogFile().c_str(), &st) == 0 &&
                 Count(testutil::ReadFile(rig.LogFile()), "error reading sample:") >= n;
        },
        limit);
  }
  // The agent keeps working: it still takes sniffer connections and the metrics go on.
  void ExpectStillWorking() {
    ASSERT_TRUE(rig.Running()) << rig.AgentLog();
    EXPECT_TRUE(rig.PokeSniffer());
    EXPECT_TRUE(rig.WaitStatusMetrics(rig.StatusMetrics(), 10s)) << rig.AgentLog();
  }
  Rig rig;
};

TEST_F(LogFaults, RemovedLogFolderDropsLinesUntilItIsBack) {
  Start();
  std::filesystem::remove_all(rig.LogDir());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(rig.PokeSniffer());
  ExpectStillWorking();
  EXPECT_FALSE(std::filesystem::exists(rig.LogDir())) << "the agent does not make the folder";
  std::filesystem::create_directories(rig.LogDir());
  ASSERT_TRUE(PokeUntilLogged(1, 10s)) << "logging resumes in a new file at the path";
  rig.Terminate();
}

TEST_F(LogFaults, FileRotatedAwayIsFollowedByANewFileAtThePath) {
  Start();
  const std::string moved = rig.LogFile() + ".old";
  ASSERT_EQ(std::rename(rig.LogFile().c_str(), moved.c_str()), 0);
  ASSERT_TRUE(PokeUntilLogged(1, 10s));
  // The moved file keeps what was written before and gets nothing more.
  const std::string old_log = testutil::ReadFile(moved);
  EXPECT_NE(old_log.find("on host 42 starting"), std::string::npos) << old_log;
  EXPECT_EQ(old_log.find("error reading sample:"), std::string::npos) << old_log;
  rig.Terminate();
  EXPECT_EQ(testutil::ReadFile(moved), old_log);
}

// A full disk for the log, as a file size limit: a write past it raises SIGXFSZ, whose default
// action ends the process. The agent drops the lines instead, and logs again once the file was
// rotated away.
TEST_F(LogFaults, FileSizeLimitDropsLinesAndNeverEndsTheAgent) {
  constexpr off_t kLimit = 32 * 1024;
  Start({"/usr/bin/prlimit", "--fsize=" + std::to_string(kLimit), "--"});
  struct stat st;
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        rig.PokeSniffer();
        return rig.Running() && stat(rig.LogFile().c_str(), &st) == 0 && st.st_size >= kLimit;
      },
      40s))
      << "log file never reached the limit; running: " << rig.Running();
  for (int i = 0; i < 10; ++i) rig.PokeSniffer();
  ExpectStillWorking();
  EXPECT_EQ(stat(rig.LogFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kLimit);
  // The outside rotation frees the path: logging goes on in the new file.
  const std::string moved = rig.LogFile() + ".full";
  ASSERT_EQ(std::rename(rig.LogFile().c_str(), moved.c_str()), 0);
  ASSERT_TRUE(PokeUntilLogged(1, 10s));
  rig.Terminate();
}

}  // namespace
}  // namespace kx::fault

// The process lock and the supervisor test.
#include "proc/locking.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "log/log_test_util.h"
#include "proc/proc_test_util.h"

namespace kx::proc {
namespace {

TEST(LockProcess, CreatesTheDirectoryAndALockFileThatOnlyOneHolderGets) {
  mode_t old = umask(022);
  testutil::TempDir tmp;
  std::string dir = tmp.File("a/b/locks");
  EXPECT_FALSE(LockProcess(dir, "kx-docdb-metrics_42"));
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(tmp.File("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((dir + "/kx-docdb-metrics_42").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);

  // A second holder of the same file fails without waiting; another host's lock is separate.
  Error err = LockProcess(dir + "/", "kx-docdb-metrics_42");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "resource temporarily unavailable");
  EXPECT_FALSE(LockProcess(dir, "kx-docdb-metrics_43"));
  umask(old);
}

TEST(LockProcess, AnExistingReadOnlyLockFileCanBeLockedAgain) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp.File("agent_1"), "");
  chmod(tmp.File("agent_1").c_str(), 0400);
  EXPECT_FALSE(LockProcess(tmp.path(), "agent_1"));
}

TEST(IsSupervisorChild, NonEmptyMarkerMeansChildAndTheFirstCallIsLogged) {
  auto out = std::make_shared<log::CaptureOutput>();
  log::SetOutput(out);
  log::SetLevel(log::DEBUG);
  unsetenv("__KX_SUPERVISOR");
  EXPECT_FALSE(IsSupervisorChild());
  setenv("__KX_SUPERVISOR", "", 1);
  EXPECT_FALSE(IsSupervisorChild());
  setenv("__KX_SUPERVISOR", "1", 1);
  EXPECT_TRUE(IsSupervisorChild());
  unsetenv("__KX_SUPERVISOR");
  log::SetLevel(log::INFO);
  log::SetOutput(nullptr);
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[DEBUG] pid[" + log::Pid() + "] IsSupervisorChild false\n"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace kx::proc

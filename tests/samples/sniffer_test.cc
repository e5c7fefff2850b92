// The sniffer socket's path, and the set-up errors that end the process.
#include "samples/sniffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/task.h"
#include "testutil/testutil.h"

namespace kx::samples {
namespace {

TaskStarter Plain() {
  return [](const std::string& name, std::function<void()> body) { Go(name, std::move(body)); };
}

TEST(SnifferSocket, PathUnderTheRunDirectory) {
  EXPECT_EQ(SnifferSocketPath("/var/run/brackenloft", "kx-docdb-metrics", 12345),
            "/var/run/brackenloft/kx-docdb-metrics_12345/ipc");
}

TEST(SnifferSocketDeathTest, SetUpErrorsAreFatal) {
  // The threadsafe style runs the test binary afresh for each death test instead of only forking,
  // so threads of the parent cannot disturb the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testutil::TempDir dir;
  testutil::WriteFile(dir.File("file"), "x");
  // A relative path is refused, and so is a socket directly under the root directory.
  EXPECT_EXIT(ConnectAgents("ipc", "connectToSniffer", Plain(), {}, {}),
              ::testing::ExitedWithCode(1), "invalid socket path ipc");
  EXPECT_EXIT(ConnectAgents("/ipc", "connectToSniffer", Plain(), {}, {}),
              ::testing::ExitedWithCode(1), "invalid socket path /ipc");
  // "file" is a regular file, so no directory can be created beneath it, whatever the user's
  // rights.
  EXPECT_EXIT(ConnectAgents(dir.File("file") + "/run/ipc", "connectToSniffer", Plain(), {}, {}),
              ::testing::ExitedWithCode(1), "error creating run dir:");
}

}  // namespace
}  // namespace kx::samples

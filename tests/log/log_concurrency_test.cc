// Many tasks logging at once into a rotating file: every line arrives whole, exactly once.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/log_test_util.h"
#include "log/logfile.h"
#include "testutil/testutil.h"

namespace kx::log {
namespace {

TEST(LogConcurrency, ConcurrentWritersNeverInterleaveLines) {
  testutil::TempDir dir;
  std::string name = dir.File("agent.log");
  Options o;
  o.MaxSize = 4096;  // rotates many times while the writers run
  ASSERT_FALSE(UseLogfile(name, o));
  constexpr int kWriters = 8, kLines = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 3 == 0) {
          Println("writer", t, "line", i, std::string(40, 'x'));
        } else {
          Printf("writer %d line %d %s", t, i, std::string(40, 'y'));
        }
      }
    });
  }
  std::thread level_changer([] {
    for (int i = 0; i < 100; ++i) SetLevel(INFO);
  });
  for (auto& w : writers) w.join();
  level_changer.join();
  SetOutput(nullptr);

  std::set<std::pair<int, int>> seen;
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    std::istringstream in(testutil::ReadFile(e.path().string()));
    std::string line;
    while (std::getline(in, line)) {
      // "YYYY/MM/DD hh:mm:ss [INFO] pid[N] writer T line I xxxx"
      size_t at = line.find("] writer ");
      ASSERT_NE(at, std::string::npos) << line;
      ASSERT_EQ(line.find("[INFO] pid["), 20u) << line;
      int t = -1, i = -1;
      char fill[64] = {0};
      ASSERT_EQ(std::sscanf(line.c_str() + at, "] writer %d line %d %63s", &t, &i, fill), 3)
          << line;
      std::string f = fill;
      ASSERT_TRUE(f == std::string(40, 'x') || f == std::string(40, 'y')) << line;
      ASSERT_TRUE(seen.insert({t, i}).second) << "twice: " << line;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kLines));
  EXPECT_GT(files, 10u);
}

}  // namespace
}  // namespace kx::log

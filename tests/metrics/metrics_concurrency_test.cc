// The metrics pieces that several tasks share: the metric pool (writers and the sampling loop),
// the unix stream client (its lock serialises Write, Reset and Close), and a sender draining a
// queue fed by several producers.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/task.h"
#include "metrics/aggr_client.h"
#include "metrics/aggr_sender.h"
#include "metrics/pool.h"
#include "testutil/testutil.h"

namespace kx::metrics {
namespace {

using namespace std::chrono_literals;

TEST(PoolConcurrency, WritersAndReaderShareThePool) {
  ManualClock clock;
  Pool pool(1, 60s, clock);
  std::atomic<bool> stop{false};
  std::vector<Task> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back("writer", [&, w] {
      for (int i = 0; i < 2000; ++i) pool.Update("m" + std::to_string(w) + "." + std::to_string(i % 50), kGauge, i);
    });
  }
  size_t max_points = 0;
  Task reader("reader", [&] {
    while (!stop.load()) max_points = std::max(max_points, pool.Sample().Points.size());
  });
  for (auto& t : writers) t.Join();
  stop = true;
  reader.Join();
  EXPECT_EQ(pool.Sample().Points.size(), 150u);
  EXPECT_LE(max_points, 150u);
}

TEST(UnixClientConcurrency, WriteResetAndCloseFromSeveralTasks) {
  if (!UnixStreamSupported()) GTEST_SKIP();
  testutil::TempDir dir;
  std::string path = dir.File("s");
  int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(lfd, 64), 0);
  std::atomic<bool> stop{false};
  Task acceptor("accept", [&] {
    // Accept and drain every connection until told to stop.
    std::vector<pollfd> fds = {{lfd, POLLIN, 0}};
    while (!stop.load()) {
      if (poll(fds.data(), fds.size(), 10) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = accept(lfd, nullptr, nullptr);
        if (c >= 0) fds.push_back({c, POLLIN, 0});
      }
      char b[4096];
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (recv(fds[i].fd, b, sizeof b, MSG_DONTWAIT) == 0) fds[i].events = 0;  // closed
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
  });
  auto client = NewClient("unix", path);
  ASSERT_TRUE(client.ok());
  Client& c = **client;
  std::vector<Task> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.emplace_back("writer", [&] {
      for (int j = 0; j < 200; ++j) (void)c.Write("0123456789");
    });
  }
  tasks.emplace_back("resetter", [&] {
    for (int j = 0; j < 100; ++j) c.Reset();
  });
  for (auto& t : tasks) t.Join();
  EXPECT_TRUE(c.Close().ok());
  EXPECT_EQ(c.Addr(), "<nil>");
  EXPECT_FALSE(c.Write("x").ok());
  stop = true;
  acceptor.Join();
  close(lfd);
}

TEST(SenderConcurrency, ProducersFeedOneSender) {
  auto samples = MakeChan<Sample>(400);
  auto done = MakeChan<int>(1);
  Task sender("sender", [&] { SendToAggregator(samples, done, kDummyAddress, "", nullptr); });
  std::vector<Task> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back("producer", [&, p] {
      for (int i = 0; i < 200; ++i) {
        Sample s;
        s.Add("p" + std::to_string(p), i, kGauge);
        samples->Send(std::move(s));
      }
    });
  }
  for (auto& t : producers) t.Join();
  samples->Close();
  sender.Join();
  EXPECT_TRUE(done->TryRecv().has_value());
  std::string buf = DummyBuffer();
  EXPECT_EQ(std::count(buf.begin(), buf.end(), '\n'), 600);
}

}  // namespace
}  // namespace kx::metrics

// Faults of the sniffer: a flood of samples, and a connection that ends in the middle of a record.
// The reader never waits for the sender, so a flood costs discarded samples, not memory or
// metrics; a cut record ends only its own connection.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "faults/fault_rig.h"

namespace kx::fault {
namespace {

using nlohmann::json;

size_t Sum(const std::vector<size_t>& v) {
  size_t n = 0;
  for (size_t x : v) n += x;
  return n;
}

class SnifferFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.StartDb();
    rig.StartAggr();
    rig.StartAgent({"--enable-explains", "false"});
    struct stat st;
    ASSERT_TRUE(testutil::WaitFor([&] { return stat(rig.SnifferSocket().c_str(), &st) == 0; }, 30s))
        << rig.AgentLog();
    ASSERT_TRUE(rig.WaitStatusMetrics(0, 30s)) << rig.AgentLog();
  }
  // sniffer-feed with the given arguments, run to its end; its output.
  std::string Feed(std::vector<std::string> args) {
    args.insert(args.begin(), {Bin("KX_SNIFFER_FEED_BIN", "tools/sniffer-feed/sniffer-feed"),
                               "--socket", rig.SnifferSocket(), "--host", "42"});
    ChildProcess feed(args);
    auto st = feed.Wait(40s);
    EXPECT_TRUE(st && testutil::ExitCode(*st) == 0) << feed.Stderr();
    return feed.Stdout();
  }
  Rig rig;
};

TEST_F(SnifferFaults, AFloodIsDiscardedBeyondTheQueueAndTheMetricsGoOn) {
  const size_t metrics = rig.StatusMetrics();
  // Far faster than the sender drains the queue (it takes what waits once a tick), for three
  // seconds: the queue is full within a tenth of a second and most samples are discarded. After
  // a tick's drain a sample is queued again on the same connection, and the discards are
  // counted. (Unpaced, an optimised build writes the whole flood between two ticks.)
  EXPECT_EQ(Feed({"--count", "15000", "--rate", "5000"}), "sniffer-feed: wrote 15000 samples\n");
  ASSERT_TRUE(rig.agent->WaitForOutput("collectQuerySamples: cannot queue sample", 10s))
      << rig.AgentLog();
  ASSERT_TRUE(rig.agent->WaitForOutput("queued sample successfully after discarding", 10s))
      << rig.AgentLog();
  ASSERT_TRUE(testutil::WaitFor([&] { return Sum(Batches(rig.ApiRequests())) >= 257; }, 20s))
      << rig.AgentLog();
  // Never more than the queue holds in one batch; far fewer than the flood in all.
  for (size_t n : Batches(rig.ApiRequests())) EXPECT_LE(n, 256u + 8u);
  EXPECT_LT(Sum(Batches(rig.ApiRequests())), 15000u);
  EXPECT_TRUE(rig.WaitStatusMetrics(metrics + 2, 10s)) << rig.AgentLog();
  rig.Terminate();
}

TEST_F(SnifferFaults, AConnectionCutInARecordEndsOnlyThatConnection) {
  // {"db": "app"} in BSON, 17 bytes; the connection ends after 10 of them.
  const std::string record(
      "\x11\x00\x00\x00\x02"
      "db\x00\x04\x00\x00\x00"
      "app\x00\x00",
      17);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", rig.SnifferSocket().c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(write(fd, record.data(), 10), 10);
  close(fd);
  ASSERT_TRUE(rig.agent->WaitForOutput("error reading sample: unexpected EOF", 10s))
      << rig.AgentLog();
  // The next sniffer connection is served.
  EXPECT_EQ(Feed({"--count", "3"}), "sniffer-feed: wrote 3 samples\n");
  ASSERT_TRUE(testutil::WaitFor([&] { return Sum(Batches(rig.ApiRequests())) >= 3; }, 20s))
      << rig.AgentLog();
  rig.Terminate();
}

}  // namespace
}  // namespace kx::fault

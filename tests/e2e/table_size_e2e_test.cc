// The real binary against fake-docdb, fake-api and aggr-dump: collection and database sizes at
// the aggregator, at most one collStats per second, and the collector giving up on a slow server
// with its event at the service.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <sstream>

#include "db/docdb_fixture.h"
#include "testutil/fake_api.h"
#include "testutil/testutil.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using testutil::ChildProcess;

std::string AgentBin() { return testutil::BinaryPath("KX_AGENT_BIN", "kx-docdb-metrics"); }

const char* kCatalog = R"(, "databases": [
  {"name": "shop", "collections": [
     {"name": "Orders", "count": 10, "size": 1000, "storageSize": 4096},
     {"name": "orders", "count": 5, "size": 500, "storageSize": 4096},
     {"name": "users", "count": 3, "size": 90},
     {"name": "System.Views", "count": 1},
     {"name": "recent", "type": "view"}]},
  {"name": "Config", "collections": [{"name": "settings", "count": 2}]},
  {"name": "blog", "collections": [{"name": "posts", "count": 7, "size": 700}]}])";

struct AgentRun {
  testutil::FakeDocdb srv;
  testutil::FakeApi api;
  int aggr_port = testutil::FreeUdpPort();
  ChildProcess aggr{{testutil::BinaryPath("KX_AGGR_DUMP_BIN", "tools/aggr-dump/aggr-dump"), "--udp",
                     "127.0.0.1:" + std::to_string(aggr_port)}};
  testutil::TempDir dir;
  std::unique_ptr<ChildProcess> agent;

  explicit AgentRun(const std::string& extra, std::vector<std::string> args = {})
      : srv(testutil::DocdbScenario(extra), {"--log-commands", "@DIR@/commands.jsonl"}) {
    testutil::WriteFile(dir.File("creds.json"), R"({"host": "127.0.0.1", "port": ")" +
                                                    std::to_string(srv.port()) +
                                                    R"(", "user": "mon", "pass": "monpw"})");
    std::vector<std::string> argv = {AgentBin(),
                                     "--host-id",
                                     "42",
                                     "--log-type",
                                     "stderr",
                                     "--api-uri",
                                     api.Uri(),
                                     "--aggr-uri",
                                     "127.0.0.1:" + std::to_string(aggr_port),
                                     "--credentials-file",
                                     dir.File("creds.json"),
                                     "--lock-dir",
                                     dir.path(),
                                     "--log-dir",
                                     dir.path(),
                                     "--fetch-config=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    agent = std::make_unique<ChildProcess>(
        argv, std::map<std::string, std::string>{{"KX_API_TOKEN", "e2e-token"}});
  }
  // The latest value aggr-dump printed for each host.tables. and host.dbs. name.
  std::map<std::string, double> Sizes() const {
    std::map<std::string, double> out;
    std::istringstream lines(aggr.Stdout());
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      std::string ts, host, name;
      double value = 0;
      f >> ts >> host >> name >> value;
      if (host == "42" && (name.rfind("host.tables.", 0) == 0 || name.rfind("host.dbs.", 0) == 0)) {
        out[name] = value;
      }
    }
    return out;
  }
  size_t Commands(const std::string& name) const {
    std::string log = testutil::ReadFile(srv.dir().File("commands.jsonl"));
    std::string needle = R"("command":")" + name + "\"";
    size_t n = 0;
    for (size_t p = log.find(needle); p != std::string::npos; p = log.find(needle, p + 1)) ++n;
    return n;
  }
  void Stop() {
    agent->Signal(SIGTERM);
    auto st = agent->Wait(15s);
    ASSERT_TRUE(st);
    EXPECT_EQ(testutil::ExitCode(*st), 0) << agent->Stderr();
  }
};

TEST(TableSizeE2E, SizesOfASmallCatalogueReachTheAggregator) {
  AgentRun run(kCatalog);
  std::map<std::string, double> sizes;
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        sizes = run.Sizes();
        return sizes.count("host.dbs.blog.row_count") && sizes.count("host.dbs.shop.row_count");
      },
      60s))
      << run.agent->Stderr() << run.aggr.Stdout();
  // Orders and orders share one name, their figures summed.
  EXPECT_EQ(sizes.at("host.tables.shop_orders.row_count"), 15);
  EXPECT_EQ(sizes.at("host.tables.shop_orders.mem_length"), 1500);
  EXPECT_EQ(sizes.at("host.tables.shop_orders.data_length"), 8192);
  EXPECT_EQ(sizes.at("host.tables.shop_users.row_count"), 3);
  EXPECT_EQ(sizes.at("host.tables.blog_posts.row_count"), 7);
  EXPECT_EQ(sizes.at("host.dbs.shop.row_count"), 18);
  EXPECT_EQ(sizes.at("host.dbs.shop.mem_length"), 1590);
  EXPECT_NEAR(sizes.at("host.dbs.shop.avg_obj_length"), 1590.0 / 18, 1e-9);
  for (const auto& [name, _] : sizes) {
    EXPECT_EQ(name.find("system"), std::string::npos) << name;  // System.Views never measured
    EXPECT_EQ(name.find("config"), std::string::npos) << name;  // Config never listed
    EXPECT_EQ(name.find("recent"), std::string::npos) << name;  // a view
  }
  // One collection per base tick: never more collStats than seconds passed, give or take the
  // one in flight when counting starts and a late tick's jitter at either end.
  auto t0 = std::chrono::steady_clock::now();
  size_t before = run.Commands("collStats");
  ASSERT_TRUE(testutil::WaitFor([&] { return run.Commands("collStats") >= before + 8; }, 30s));
  size_t after = run.Commands("collStats");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LE(static_cast<double>(after - before), secs + 2.0);
  run.Stop();
}

TEST(TableSizeE2E, SlowCollectionListingAbortsTheCollectorWithItsEvent) {
  AgentRun run(
      std::string(kCatalog) +
      R"(, "faults": [{"command": "listCollections", "action": "delay", "delayMs": 2500}])");
  const std::string kEvent = "CollectionNames poll time exceeded, lasting ";
  ASSERT_TRUE(
      testutil::WaitFor([&] { return run.api.Requests().find(kEvent) != std::string::npos; }, 60s))
      << run.agent->Stderr() << run.api.Requests();
  EXPECT_NE(run.api.Requests().find("Size Metrics Aborted"), std::string::npos);
  EXPECT_NE(run.api.Requests().find("s. Disabling size metrics"), std::string::npos);
  // All three stages have ended: over the next database-list period (measured by the status
  // worker's once-a-second serverStatus), no database list and no statistics are asked for.
  size_t lists = run.Commands("listDatabases");
  size_t stats = run.Commands("collStats");
  size_t status = run.Commands("serverStatus");
  ASSERT_TRUE(testutil::WaitFor([&] { return run.Commands("serverStatus") >= status + 7; }, 30s));
  EXPECT_EQ(run.Commands("listDatabases"), lists);
  EXPECT_EQ(run.Commands("collStats"), stats);
  EXPECT_EQ(stats, 0u);
  run.Stop();
}

struct RefusalCase {
  const char* command;
  const char* text;
};

TEST(TableSizeE2E, AMissingPrivilegeAtAnyStageEndsTheCollectorWithItsText) {
  const RefusalCase cases[] = {
      {"listDatabases", "genDatabaseList: no privileges for listDatabases; exiting"},
      {"listCollections",
       "genTableList: no privileges for listCollections [readAnyDatabase] on blog; exiting"},
      // The stage's tick count when it asked (it counts from the agent's start), no figures yet.
      {"collStats", "genTableData: no privileges for collStats on {{blog posts} "},
  };
  for (const auto& c : cases) {
    AgentRun run(std::string(kCatalog) + R"(, "faults": [{"command": ")" + c.command +
                 R"(", "action": "unauthorized"}])");
    EXPECT_TRUE(run.agent->WaitForOutput(c.text, 60s)) << c.command << "\n" << run.agent->Stderr();
    if (std::string(c.command) == "collStats") {
      EXPECT_TRUE(run.agent->WaitForOutput("{0 0 0 0 0 0}}; exiting", 10s));
    }
    run.Stop();
  }
}

// 51 databases of 981 collections: 50031 tracked collections are more than the collector takes.
TEST(TableSizeE2E, MoreThanFiftyThousandCollectionsEndTheCollector) {
  AgentRun run(R"(, "generatedCatalog": {"databases": 51, "collections": 981})");
  EXPECT_TRUE(
      run.agent->WaitForOutput("too many collections 50031 > 50000; size metrics aborted", 90s))
      << run.agent->Stderr();
  run.Stop();
}

}  // namespace
}  // namespace kx

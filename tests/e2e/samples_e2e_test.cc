// The real binary with sniffer-feed on its sniffer socket: the samples reach fake-api as
// "POST /queries/samples", the socket file has mode 0700, a sniffer may leave and come back, a bad
// record ends only its own connection, comment mode sends only the comments, and the agent still
// shuts down cleanly with a sniffer connected.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/records.h"
#include "db/docdb_fixture.h"
#include "testutil/request_log.h"
#include "testutil/testutil.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::ChildProcess;

std::string Bin(const char* env, const char* rel) { return testutil::BinaryPath(env, rel); }

struct Agent {
  testutil::FakeDocdb db{testutil::DocdbScenario()};
  int api_port = testutil::FreeTcpPort();
  ChildProcess api{{Bin("KX_FAKE_API_BIN", "tools/fake-api/fake-api"), "--port",
                    std::to_string(api_port), "--print"}};
  testutil::TempDir dir;
  std::string socket = dir.path() + "/run/kx-docdb-metrics_42/ipc";
  std::unique_ptr<ChildProcess> agent;

  explicit Agent(std::vector<std::string> extra = {}) {
    EXPECT_TRUE(api.WaitForOutput("listening on", 10s)) << api.Stderr();
    testutil::WriteFile(dir.File("creds.json"), R"({"host": "127.0.0.1", "port": ")" +
                                                    std::to_string(db.port()) +
                                                    R"(", "user": "mon", "pass": "monpw"})");
    std::vector<std::string> args = {
        Bin("KX_AGENT_BIN", "kx-docdb-metrics"), "--host-id", "42", "--log-type", "stderr",
        "--api-uri", "http://127.0.0.1:" + std::to_string(api_port) + "/api", "--aggr-uri",
        "127.0.0.1:" + std::to_string(testutil::FreeUdpPort()), "--credentials-file",
        dir.File("creds.json"), "--lock-dir", dir.path(), "--log-dir", dir.path(), "--run-dir",
        dir.path() + "/run",
        // Straight from the sniffer to the sender.
        "--enable-explains", "false"};
    args.insert(args.end(), extra.begin(), extra.end());
    agent = std::make_unique<ChildProcess>(
        args, std::map<std::string, std::string>{{"KX_API_TOKEN", "e2e-token"}});
    struct stat st;
    EXPECT_TRUE(testutil::WaitFor([&] { return stat(socket.c_str(), &st) == 0; }, 20s))
        << agent->Stderr();
  }

  // sniffer-feed with the given arguments, run to its end.
  std::string Feed(std::vector<std::string> args) {
    args.insert(args.begin(), {Bin("KX_SNIFFER_FEED_BIN", "tools/sniffer-feed/sniffer-feed"),
                               "--socket", socket, "--host", "42"});
    ChildProcess feed(args);
    auto st = feed.Wait(30s);
    EXPECT_TRUE(st && testutil::ExitCode(*st) == 0) << feed.Stderr();
    return feed.Stdout();
  }

  // Every sample the service received, in order.
  std::vector<json> Posted() const {
    std::vector<json> out;
    testutil::ForEachRequest(api.Stdout(), [&](const testutil::LoggedRequest& r) {
      if (r.rec.value("path", "") != "/api/v2/queries/samples") return;
      EXPECT_EQ(r.rec.value("method", ""), "POST");
      for (const json& s : r.body) out.push_back(s);
    });
    return out;
  }
  bool WaitPosted(size_t n) {
    return testutil::WaitFor([&] { return Posted().size() >= n; }, 20s);
  }
  std::string Text(const json& s) const {
    auto t = api::Base64Decode(s.value("text", ""));
    return t.ok() ? *t : "<bad base64>";
  }
};

TEST(SamplesE2E, GeneratedSamplesReachTheService) {
  Agent a;
  struct stat st;
  ASSERT_EQ(stat(a.socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(a.Feed({"--count", "50", "--rate", "500"}), "sniffer-feed: wrote 50 samples\n");
  ASSERT_TRUE(a.WaitPosted(50)) << a.agent->Stderr();
  auto posted = a.Posted();
  ASSERT_EQ(posted.size(), 50u);
  size_t finds = 0, aggregates = 0, inserts = 0, commented = 0;
  for (const json& s : posted) {
    EXPECT_EQ(s["db"], "shop");
    EXPECT_EQ(s["host"], 42);
    EXPECT_EQ(s["applicationName"], "sniffer-feed");
    EXPECT_NE(s.value("query", "0"), "0");
    EXPECT_FALSE(s.contains("Internal"));
    std::string text = a.Text(s);
    if (text.rfind("/* app=feed */ ", 0) == 0) {
      ++commented;
      text = text.substr(15);
    }
    json cmd = json::parse(text, nullptr, false);
    ASSERT_TRUE(cmd.is_object()) << text;
    finds += cmd.contains("find");
    aggregates += cmd.contains("aggregate");
    inserts += cmd.contains("insert");
  }
  EXPECT_EQ(finds + aggregates + inserts, 50u);
  EXPECT_GT(finds, 0u);
  EXPECT_GT(aggregates, 0u);
  EXPECT_GT(inserts, 0u);
  EXPECT_EQ(commented, 13u);  // every fourth, from the first

  // A termination with the sniffer socket open still ends in order.
  a.agent->Signal(SIGTERM);
  auto exit = a.agent->Wait(15s);
  ASSERT_TRUE(exit.has_value()) << a.agent->Stderr();
  EXPECT_EQ(testutil::ExitCode(*exit), 0) << a.agent->Stderr();
  EXPECT_NE(stat(a.socket.c_str(), &st), 0) << "the socket file is removed";
}

TEST(SamplesE2E, ASnifferLeavesComesBackAndABadRecordEndsOnlyItsConnection) {
  Agent a;
  a.Feed({"--count", "5"});
  ASSERT_TRUE(a.WaitPosted(5)) << a.agent->Stderr();

  // A connection that writes one good record and then garbage.
  {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", a.socket.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string junk = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    EXPECT_TRUE(a.agent->WaitForOutput(
        "error reading sample: sample record of 542393671 bytes is over the 16777216-byte limit",
        20s))
        << a.agent->Stderr();
    char b;
    EXPECT_EQ(read(fd, &b, 1), 0) << "the agent closed the connection";
    close(fd);
  }

  testutil::WriteFile(
      a.dir.File("samples.jsonl"),
      R"J({"query": "12345", "db": "app", "user": "u1", "text": "db.a.find({x: 1})", "latency": 2.5}
{"query": 777, "db": "app", "text": "/**/", "truncated": true, "connectionId": "9"}
)J");
  EXPECT_EQ(a.Feed({"--file", a.dir.File("samples.jsonl")}), "sniffer-feed: wrote 2 samples\n");
  ASSERT_TRUE(a.WaitPosted(7)) << a.agent->Stderr();
  auto posted = a.Posted();
  ASSERT_EQ(posted.size(), 7u);
  EXPECT_EQ(posted[5]["query"], "12345");
  EXPECT_EQ(posted[5]["user"], "u1");
  EXPECT_EQ(posted[5]["latency"], 2.5);
  EXPECT_EQ(a.Text(posted[5]), "db.a.find({x: 1})");
  EXPECT_EQ(posted[6]["query"], "777");
  EXPECT_EQ(posted[6]["text"], "");
  EXPECT_EQ(posted[6]["textEmptyReason"], "text-empty");
  EXPECT_EQ(posted[6]["truncated"], false);
  EXPECT_EQ(posted[6]["connectionId"], "9");
  EXPECT_FALSE(a.agent->Wait(0ms).has_value()) << "the agent keeps running";
}

TEST(SamplesE2E, CommentModeSendsOnlyTheComments) {
  Agent a({"--query-comment-pattern", "app=\\w+"});
  testutil::WriteFile(a.dir.File("samples.jsonl"),
                      R"J({"query": 1, "text": "/* app=web */ db.a.find({x: 1})"}
{"query": 2, "text": "db.a.find({x: '/* app=no */'})"}
{"query": 3, "text": "/* tenant=4 */ db.a.find({})"}
)J");
  a.Feed({"--file", a.dir.File("samples.jsonl")});
  ASSERT_TRUE(a.WaitPosted(3)) << a.agent->Stderr();
  auto posted = a.Posted();
  EXPECT_EQ(a.Text(posted[0]), "/* app=web */");
  EXPECT_EQ(a.Text(posted[1]), "");
  EXPECT_EQ(posted[1]["textEmptyReason"], "comments-empty");
  EXPECT_EQ(a.Text(posted[2]), "");
  EXPECT_EQ(posted[2]["textEmptyReason"], "comments-mismatch");
}

// With explains on (the default), sampled finds reach the service with their plans: a collection
// scan gets the createIndex line (equality, then $in, then range fields), a query an index serves
// gets its IXSCAN plan and no hint, a database that refuses explains gets no plan; and each
// collection scan counts at the aggregator as "no_index".
TEST(SamplesE2E, ExplainedSamplesCarryTheirPlansAndTheIndexToCreate) {
  testutil::FakeDocdb db{testutil::DocdbScenario(R"(,
    "databases": [
      {"name": "shop", "collections": [
        {"name": "plain", "count": 1000},
        {"name": "orders", "count": 1000, "indexes": [{"key": {"status": 1}}]}]},
      {"name": "secret", "collections": [{"name": "vault", "count": 1}]}],
    "faults": [{"command": "explain", "db": "secret", "action": "unauthorized"}])")};
  int api_port = testutil::FreeTcpPort();
  ChildProcess api{{Bin("KX_FAKE_API_BIN", "tools/fake-api/fake-api"), "--port",
                    std::to_string(api_port), "--print"}};
  ASSERT_TRUE(api.WaitForOutput("listening on", 10s)) << api.Stderr();
  int aggr_port = testutil::FreeUdpPort();
  ChildProcess aggr{{Bin("KX_AGGR_DUMP_BIN", "tools/aggr-dump/aggr-dump"), "--udp",
                     "127.0.0.1:" + std::to_string(aggr_port)}};
  testutil::TempDir dir;
  testutil::WriteFile(dir.File("creds.json"), R"({"host": "127.0.0.1", "port": ")" +
                                                  std::to_string(db.port()) +
                                                  R"(", "user": "mon", "pass": "monpw"})");
  ChildProcess agent(
      {Bin("KX_AGENT_BIN", "kx-docdb-metrics"), "--host-id", "42", "--log-type", "stderr",
       "--api-uri", "http://127.0.0.1:" + std::to_string(api_port) + "/api", "--aggr-uri",
       "127.0.0.1:" + std::to_string(aggr_port), "--credentials-file", dir.File("creds.json"),
       "--lock-dir", dir.path(), "--log-dir", dir.path(), "--run-dir", dir.path() + "/run",
       "--enable-tablesize=false"},
      std::map<std::string, std::string>{{"KX_API_TOKEN", "e2e-token"}});
  // Samples wait for the explain go-ahead, which comes with the database workers.
  ASSERT_TRUE(agent.WaitForOutput("Enable Explains", 30s)) << agent.Stderr();

  auto line = [](int id, const char* database, const char* coll, const std::string& filter) {
    const std::string cmd = R"({"find": ")" + std::string(coll) + R"(", "filter": )" + filter + "}";
    // The command keeps its written order: its name first, the filter's fields as written.
    nlohmann::ordered_json j = {
        {"query", id},
        {"db", database},
        {"text", cmd},
        {"Internal",
         {{"collection", coll}, {"find", "1"}, {"bson", nlohmann::ordered_json::parse(cmd)}}}};
    return j.dump() + "\n";
  };
  testutil::WriteFile(
      dir.File("samples.jsonl"),
      line(101, "shop", "plain", R"({"b": {"$gt": 2}, "c": {"$in": [1, 2]}, "a": 1})") +
          line(102, "shop", "orders", R"({"status": "A"})") +
          line(103, "secret", "vault", R"({"x": 1})"));
  ChildProcess feed({Bin("KX_SNIFFER_FEED_BIN", "tools/sniffer-feed/sniffer-feed"), "--socket",
                     dir.path() + "/run/kx-docdb-metrics_42/ipc", "--host", "42", "--file",
                     dir.File("samples.jsonl")});
  auto fed = feed.Wait(30s);
  ASSERT_TRUE(fed && testutil::ExitCode(*fed) == 0) << feed.Stderr();

  std::map<std::string, json> by_query;  // the query identifier as the service receives it
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        testutil::ForEachRequest(api.Stdout(), [&](const testutil::LoggedRequest& r) {
          if (r.rec.value("path", "") != "/api/v2/queries/samples") return;
          for (const json& smp : r.body) by_query[smp.value("query", "")] = smp;
        });
        return by_query.size() >= 3;
      },
      30s))
      << agent.Stderr();

  auto plan = [&](const char* id) {
    const json& smp = by_query[id];
    return smp.contains("plan") ? json::parse(smp["plan"].get<std::string>(), nullptr, false)
                                : json();
  };
  json scan = plan("101");
  ASSERT_TRUE(scan.is_object()) << by_query["101"].dump();
  EXPECT_EQ(scan["ExplainType"], "mongo/json/1");
  EXPECT_NE(scan["Explain"].dump().find("COLLSCAN"), std::string::npos) << scan.dump();
  EXPECT_EQ(scan["ExplainHints"]["Hints"], json::array({"db.plain.createIndex({a:1, c:1, b:1})"}))
      << scan.dump();
  json indexed = plan("102");
  ASSERT_TRUE(indexed.is_object()) << by_query["102"].dump();
  EXPECT_NE(indexed["Explain"].dump().find("IXSCAN"), std::string::npos) << indexed.dump();
  EXPECT_FALSE(indexed.contains("ExplainHints")) << indexed.dump();
  EXPECT_TRUE(plan("103").is_null()) << by_query["103"].dump();

  // The collection scan's query counts as a query without an index.
  char id_hex[17];
  std::snprintf(id_hex, sizeof id_hex, "%016x", 101);
  EXPECT_TRUE(testutil::WaitFor(
      [&] {
        return aggr.Stdout().find(std::string("host.queries.q.") + id_hex + ".no_index.tput") !=
                   std::string::npos &&
               aggr.Stdout().find("host.totals.queries.no_index.tput") != std::string::npos;
      },
      20s))
      << aggr.Stdout().substr(0, 2000);

  agent.Signal(SIGTERM);
  auto st = agent.Wait(15s);
  ASSERT_TRUE(st) << agent.Stderr();
  EXPECT_EQ(testutil::ExitCode(*st), 0) << agent.Stderr();
}

}  // namespace
}  // namespace kx

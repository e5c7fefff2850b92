// The real binary's network paths: a malformed credentials reply that ends inside the password,
// HTTP proxies given without a port, a service that stalls the TLS handshake, and an aggregator
// whose unix socket appears after the agent started.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/port80_proxy.h"
#include "testutil/testutil.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using testutil::ChildProcess;

std::string AgentBin() { return testutil::BinaryPath("KX_AGENT_BIN", "kx-docdb-metrics"); }

// fake-api on a free port, answering from a scenario, printing each request as a JSON line.
struct ScenarioApi {
  explicit ScenarioApi(const std::string& scenario) {
    testutil::WriteFile(dir.File("scenario.json"), scenario);
    proc = std::make_unique<ChildProcess>(std::vector<std::string>{
        testutil::BinaryPath("KX_FAKE_API_BIN", "tools/fake-api/fake-api"), "--port",
        std::to_string(port), "--print", "--scenario", dir.File("scenario.json")});
    EXPECT_TRUE(proc->WaitForOutput("listening on", 10s)) << proc->Stderr();
  }
  std::string Uri() const { return "http://127.0.0.1:" + std::to_string(port) + "/api"; }

  int port = testutil::FreeTcpPort();
  testutil::TempDir dir;
  std::unique_ptr<ChildProcess> proc;
};

// The agent's command line: the service at api_uri, the aggregator at aggr_uri (a free UDP port
// when empty), a lock folder of its own, debug logging to standard error.
std::vector<std::string> AgentArgs(const testutil::TempDir& dir, const std::string& api_uri,
                                   std::string aggr_uri = "") {
  if (aggr_uri.empty()) aggr_uri = "127.0.0.1:" + std::to_string(testutil::FreeUdpPort());
  std::vector<std::string> args{AgentBin(), "--host-id", "42", "--log-type", "stderr"};
  args.insert(args.end(), {"--log-level", "6", "--api-uri", api_uri, "--aggr-uri", aggr_uri});
  args.insert(args.end(), {"--lock-dir", dir.path()});
  return args;
}

const std::map<std::string, std::string> kEnv = {{"KX_API_TOKEN", "e2e-token"}};

// Polls cond every 20 ms until it holds or the time is up.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void Stop(ChildProcess& agent) {
  agent.Signal(SIGTERM);
  EXPECT_TRUE(agent.Wait(15s)) << agent.Stderr();
}

TEST(AgentNet, MalformedCredentialsReplyKeepsThePasswordOutOfTheLog) {
  // The reply ends inside the password, as a reply cut off in transit would.
  const std::string password = "Pw-e2e-7f3a9c";
  ScenarioApi api(R"({"routes":[{"method":"GET","path":"/api/v2/hosts/42/credentials",)"
                  R"("body":"{\"user\":\"mon\",\"host\":\"127.0.0.1\",\"port\":\"1\",)"
                  R"(\"pass\":\")" +
                  password + R"("}]})");
  testutil::TempDir dir;
  ChildProcess agent(AgentArgs(dir, api.Uri()), kEnv);
  ASSERT_TRUE(agent.WaitForOutput("can't get credentials", 30s)) << agent.Stderr();
  Stop(agent);
  std::string log = agent.Stdout() + agent.Stderr();
  EXPECT_NE(log.find("HTTP 200 can't get credentials: unexpected end of JSON input"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("7f3a9c"), std::string::npos) << log;
}

TEST(AgentNet, HttpProxyWithoutPortIsReachedOnPort80) {
  const std::string config_path = "/api/v2/hosts/42/agents/kx-docdb-metrics/config";
  {
    // "proxy-uri" with an http proxy and no port: tinyproxy on port 80 carries the requests.
    auto addr = testutil::LoopbackWithFreePort80();
    if (!addr) GTEST_SKIP() << "port 80 is not available";
    ScenarioApi api(R"({"routes":[]})");
    testutil::TempDir dir;
    auto proxy = testutil::StartTinyproxyOnPort80(dir, *addr);
    if (!proxy) GTEST_SKIP() << "tinyproxy could not listen on " << *addr << ":80";
    auto args = AgentArgs(dir, api.Uri());
    args.insert(args.end(), {"--proxy-uri", "http://" + *addr});
    ChildProcess agent(args, kEnv);
    ASSERT_TRUE(Eventually(
        [&] {
          std::string seen = api.proc->Stdout();
          size_t at = seen.find(config_path);
          return at != std::string::npos && seen.find("tinyproxy", at) != std::string::npos;
        },
        20s))
        << agent.Stderr() << api.proc->Stdout();
    Stop(agent);
  }
  {
    // "auto" with HTTP_PROXY naming a host without port (or scheme).
    auto addr = testutil::LoopbackWithFreePort80();
    if (!addr) GTEST_SKIP() << "port 80 is not available";
    testutil::RecordingProxy proxy(*addr);
    ASSERT_TRUE(proxy.ok());
    testutil::TempDir dir;
    auto args = AgentArgs(dir, "http://kx-api.invalid/api");
    args.insert(args.end(), {"--proxy-uri", "auto"});
    auto env = kEnv;
    env["HTTP_PROXY"] = *addr;
    ChildProcess agent(args, env);
    const std::string want = "GET http://kx-api.invalid" + config_path + " HTTP/1.1";
    ASSERT_TRUE(Eventually(
        [&] {
          for (const auto& l : proxy.RequestLines()) {
            if (l == want) return true;
          }
          return false;
        },
        20s))
        << agent.Stderr();
    Stop(agent);
  }
}

// A TCP listener on 127.0.0.1 that accepts connections and never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
    thread_ = std::thread([this] {
      for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0;) {
        std::lock_guard<std::mutex> g(mu_);
        conns_.push_back(c);
      }
    });
  }
  ~SilentServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    for (int c : conns_) close(c);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> conns_;
};

// The service accepts the connection and stalls the TLS handshake: the configuration fetch at
// start-up gives up after the 15-second handshake time-out (not the 60-second request time-out),
// and the agent ends with the status of a failed fetch.
TEST(AgentNet, StalledTlsHandshakeEndsTheConfigurationFetch) {
  SilentServer service;
  testutil::TempDir dir;
  const std::string uri = "https://127.0.0.1:" + std::to_string(service.port()) + "/api";
  ChildProcess agent(AgentArgs(dir, uri), kEnv);
  auto st = agent.Wait(40s);
  ASSERT_TRUE(st) << "still running after 40 s:\n" << agent.Stderr();
  EXPECT_EQ(testutil::ExitCode(*st), 7) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("failed to get config from the API: Get \"" + uri +
                                "/v2/hosts/42/agents/kx-docdb-metrics/config\": "
                                "net/http: TLS handshake timeout"),
            std::string::npos)
      << agent.Stderr();
}

// The only aggregator address is a unix socket that does not exist yet when the agent starts:
// the agent keeps trying and sends its metrics there once the aggregator is up.
TEST(AgentNet, AggregatorSocketThatAppearsAfterStartIsUsed) {
  ScenarioApi api(R"({"routes":[]})");
  testutil::TempDir dir;
  const std::string path = dir.File("aggr.sock");
  ChildProcess agent(AgentArgs(dir, api.Uri(), path), kEnv);
  // The connection loop's first request comes after the aggregator task has started.
  ASSERT_TRUE(api.proc->WaitForOutput("/credentials", 20s)) << agent.Stderr();
  ChildProcess aggr(
      {testutil::BinaryPath("KX_AGGR_DUMP_BIN", "tools/aggr-dump/aggr-dump"), "--unix", path});
  ASSERT_TRUE(agent.WaitForOutput("Using aggregator URI " + path, 10s)) << agent.Stderr();
  ASSERT_TRUE(aggr.WaitForOutput("agents.kx_docdb_metrics.metrics_sent.count", 10s, false))
      << agent.Stderr() << aggr.Stderr();
  EXPECT_EQ(agent.Stderr().find("Ignoring aggregator URI"), std::string::npos) << agent.Stderr();
  Stop(agent);
}

// A fault in a task (here the aggregator task's refusal of text lines over a stream) is logged
// with the stack of the task, each of the program's own frames by name: the frames of the
// libraries linked into it and of functions with internal linkage included, which the dynamic
// symbol table does not hold.
TEST(AgentNet, AFaultsStackNamesEveryFrameOfTheProgram) {
  ScenarioApi api(R"({"routes":[]})");
  testutil::TempDir dir;
  const std::string path = dir.File("aggr.sock");
  ChildProcess aggr(
      {testutil::BinaryPath("KX_AGGR_DUMP_BIN", "tools/aggr-dump/aggr-dump"), "--unix", path});
  ASSERT_TRUE(testutil::WaitFor([&] { return std::filesystem::exists(path); }, 10s))
      << aggr.Stderr();
  std::vector<std::string> args = AgentArgs(dir, api.Uri(), path);
  args.push_back("--aggr-bin-proto=false");
  ChildProcess agent(args, kEnv);
  const std::string fault = "[robustly] plain over unix socket not yet supported\n";
  // The task is started again at once after each fault: the first trace is read, then it stops.
  ASSERT_TRUE(agent.WaitForOutput(fault, 20s)) << agent.Stderr();
  agent.Signal(SIGKILL);
  agent.Wait(15s);
  const std::string log = agent.Stderr();
  std::istringstream trace(log.substr(log.find(fault) + fault.size()));
  size_t own = 0;
  for (std::string line; std::getline(trace, line) && line.rfind("\t", 0) == 0;) {
    if (line.rfind("\t" + AgentBin() + "(", 0) != 0) continue;  // a shared library's frame
    ++own;
    const char after = line[AgentBin().size() + 2];
    EXPECT_TRUE(after != ')' && after != '+') << "a frame without a name: " << line;
  }
  EXPECT_GE(own, 2u) << log.substr(0, 4000);
}

}  // namespace
}  // namespace kx

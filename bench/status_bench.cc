// One GetStatus pass against fake-docdb on loopback: the serverStatus command through the driver,
// decoding, and building the sample. CPU time per pass is the figure (the server's time is not
// the agent's).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "collectors/server_status.h"
#include "core/ts.h"
#include "db/driver.h"

extern char** environ;

namespace {

// Starts fake-docdb with one monitoring user; returns its port.
struct Server {
  pid_t pid = -1;
  int port = 0;
  std::string dir;
  Server() {
    char tmpl[] = "/tmp/kx_status_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir + "/s.json")
        << R"({"users": [{"user": "mon", "pwd": "monpw", "roles": ["clusterMonitor", "readAnyDatabase"]}]})";
    // Found next to this program (build/<dir>/tools/fake-docdb/fake-docdb) unless named.
    const char* bin = std::getenv("KX_FAKE_DOCDB_BIN");
    std::string path = bin ? bin
                           : (std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                              "tools/fake-docdb/fake-docdb")
                                 .string();
    std::string out = dir + "/out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string scen = dir + "/s.json";
    const char* argv[] = {path.c_str(), "--port", "0", "--scenario", scen.c_str(), nullptr};
    posix_spawn(&pid, path.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    const std::string ready = "listening on 127.0.0.1:";
    for (int i = 0; i < 200 && port == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::ifstream in(out);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      if (auto p = text.find(ready); p != std::string::npos) port = std::stoi(text.substr(p + ready.size()));
    }
  }
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::system(("rm -rf " + dir).c_str());
  }
};

void BM_GetStatusPass(benchmark::State& state) {
  Server srv;
  if (srv.port == 0) {
    state.SkipWithError("fake-docdb did not start (set KX_FAKE_DOCDB_BIN)");
    return;
  }
  auto s = kx::db::GetDB({{"host", "127.0.0.1"}, {"port", std::to_string(srv.port)},
                          {"user", "mon"}, {"pass", "monpw"}});
  if (!s.ok()) {
    state.SkipWithError(s.error().Message().c_str());
    return;
  }
  auto copy = (*s)->Copy();
  kx::db::Bson cmd;
  BSON_APPEND_INT32(cmd.get(), "serverStatus", 1);
  for (auto _ : state) {
    auto reply = copy->RunCommand("admin", cmd.get());
    kx::collectors::ServerStatus st = kx::collectors::DecodeServerStatus(reply->get());
    kx::metrics::Sample sample;
    sample.Timestamp = kx::NowTs();
    sample.Add("docdb.status.uptime", static_cast<double>(st.Uptime), kx::metrics::kGauge);
    kx::collectors::AddStatusMetrics(st, sample);
    benchmark::DoNotOptimize(sample);
  }
}
// CPU time of this process only (the server runs in its own).
BENCHMARK(BM_GetStatusPass)->Unit(benchmark::kMicrosecond);

void BM_DecodeAndSample(benchmark::State& state) {
  kx::db::Bson b = kx::db::Bson::FromJson(R"({"version": "5.0.0", "host": "db1:27017", "uptime": 1234,
    "connections": {"current": 10, "available": 90, "totalCreated": 500},
    "opcounters": {"insert": 1, "query": 2, "update": 3, "delete": 4, "getmore": 5, "command": 6},
    "metrics": {"cursor": {"timedOut": 7, "open": {"noTimeout": 8, "pinned": 9, "total": 10}},
                "document": {"deleted": 11, "inserted": 12, "returned": 13, "updated": 14},
                "ttl": {"deletedDocuments": 15, "passes": 16}},
    "transactions": {"currentActive": 17, "currentInactive": 18, "currentOpen": 19,
                     "totalAborted": 20, "totalCommitted": 21, "totalStarted": 22}, "ok": 1})");
  for (auto _ : state) {
    auto st = kx::collectors::DecodeServerStatus(b.get());
    kx::metrics::Sample sample;
    kx::collectors::AddStatusMetrics(st, sample);
    benchmark::DoNotOptimize(sample);
  }
}
BENCHMARK(BM_DecodeAndSample);

}  // namespace

// fake-docdb throughput, measured through the real driver: serverStatus round trips from one
// client, and a whole $currentOp of 10,000 operations (aggregate plus getMores). Besides the
// times of the client, each reports the server process's CPU time per iteration (server_cpu_*),
// which a busy machine inflates far less than the wall-clock time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mongoc/mongoc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

// The stand-in as a child process on a free port; the binary is found next to this program
// (build/<dir>/tools/fake-docdb/fake-docdb) unless KX_FAKE_DOCDB_BIN names it.
class Server {
 public:
  explicit Server(const std::string& scenario) {
    char dir_tmpl[] = "/tmp/kxbench.XXXXXX";
    dir_ = mkdtemp(dir_tmpl);
    std::ofstream(dir_ + "/scenario.json") << scenario;
    std::string bin;
    if (const char* b = getenv("KX_FAKE_DOCDB_BIN")) {
      bin = b;
    } else {
      bin = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tools/fake-docdb/fake-docdb";
    }
    std::string out = dir_ + "/stdout", sc = dir_ + "/scenario.json";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char* argv[] = {bin.c_str(), "--port", "0", "--scenario", sc.c_str(), nullptr};
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
      fprintf(stderr, "cannot start %s\n", bin.c_str());
      exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    const std::string ready = "listening on 127.0.0.1:";
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      std::stringstream ss;
      ss << std::ifstream(out).rdbuf();
      auto at = ss.str().find(ready);
      if (at != std::string::npos)
        port_ = atoi(ss.str().c_str() + at + ready.size());
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!port_) {
      fprintf(stderr, "fake-docdb did not start\n");
      exit(1);
    }
  }
  ~Server() {
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // CPU seconds the server's threads have used so far (the scheduler's nanosecond counts).
  double CpuSeconds() const {
    double ns = 0;
    std::error_code ec;
    for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      std::ifstream in(t.path() / "schedstat");
      double on_cpu = 0;
      if (in >> on_cpu) ns += on_cpu;
    }
    return ns / 1e9;
  }
  std::string Uri() const {
    return "mongodb://admin:admin@127.0.0.1:" + std::to_string(port_) + "/?authSource=admin";
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The driver is set up once per process: Google Benchmark calls a benchmark function several
// times, and libmongoc is not meant to be initialised again after mongoc_cleanup().
void InitDriver() {
  static const bool done = [] {
    mongoc_init();
    atexit(mongoc_cleanup);
    return true;
  }();
  (void)done;
}

// Connects and logs in before the measured loop (the SCRAM key derivation costs more than
// everything measured).
void Login(mongoc_client_t* c) {
  bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
  bson_error_t err;
  if (!mongoc_client_command_simple(c, "admin", ping, nullptr, nullptr, &err)) {
    fprintf(stderr, "ping: %s\n", err.message);
    exit(1);
  }
  bson_destroy(ping);
}

void BM_ServerStatusRoundTrip(benchmark::State& state) {
  InitDriver();
  {
    Server srv(R"({"rates": {"opcounters.query": 100}})");
    mongoc_client_t* c = mongoc_client_new(srv.Uri().c_str());
    Login(c);
    bson_t* cmd = BCON_NEW("serverStatus", BCON_INT32(1));
    bson_t reply;
    bson_error_t err;
    const double cpu0 = srv.CpuSeconds();
    for (auto _ : state) {
      if (!mongoc_client_command_simple(c, "admin", cmd, nullptr, &reply, &err)) {
        state.SkipWithError(err.message);
        break;
      }
      bson_destroy(&reply);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["server_cpu_us"] =
        benchmark::Counter((srv.CpuSeconds() - cpu0) * 1e6 / static_cast<double>(state.iterations()));
    bson_destroy(cmd);
    mongoc_client_destroy(c);
  }
}
BENCHMARK(BM_ServerStatusRoundTrip)->UseRealTime()->MinTime(2.0);

void BM_CurrentOp10000(benchmark::State& state) {
  InitDriver();
  {
    Server srv(R"({"currentOp": {"active": 8000, "idle": 1900, "internal": 100, "blocked": 50, "collscan": 200, "longRunning": 5}})");
    mongoc_client_t* c = mongoc_client_new(srv.Uri().c_str());
    mongoc_database_t* db = mongoc_client_get_database(c, "admin");
    Login(c);
    bson_t* pipeline = BCON_NEW("pipeline", "[", "{", "$currentOp", "{", "allUsers", BCON_BOOL(true),
                                "idleConnections", BCON_BOOL(true), "}", "}", "]");
    const double cpu0 = srv.CpuSeconds();
    for (auto _ : state) {
      mongoc_cursor_t* cur = mongoc_database_aggregate(db, pipeline, nullptr, nullptr);
      const bson_t* doc;
      int64_t n = 0;
      while (mongoc_cursor_next(cur, &doc)) ++n;
      bson_error_t err;
      if (mongoc_cursor_error(cur, &err) || n != 10000) {
        state.SkipWithError(n != 10000 ? "wrong count" : err.message);
        mongoc_cursor_destroy(cur);
        break;
      }
      mongoc_cursor_destroy(cur);
    }
    state.counters["server_cpu_ms"] =
        benchmark::Counter((srv.CpuSeconds() - cpu0) * 1e3 / static_cast<double>(state.iterations()));
    bson_destroy(pipeline);
    mongoc_database_destroy(db);
    mongoc_client_destroy(c);
  }
}
BENCHMARK(BM_CurrentOp10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

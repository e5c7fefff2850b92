// One pass of the current-operations collector over 5,000 operations: decoding, query
// identification, aggregation, digest queueing and the sample, from a $currentOp reply captured
// once from fake-docdb through the real driver. The figure to reach is 1 ms of CPU per 1,000
// operations (cpu_per_1000_ops <= 1ms).
//
// BM_CurrentOpCursor adds what the driver costs to read the same reply from the server (aggregate
// plus getMores, as the collector asks for them), for comparison; its server's CPU is not the
// agent's. BM_CurrentOpGetMoreBatch shows why the collector sets the getMore batch size.
//
// The program runs with the agent's allocator settings (one arena, a fixed 64 KiB trim threshold
// and with it a fixed mmap threshold), under which the driver's reply blocks cost page faults
// unless they are kept (db/reply_memory.h).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collectors/current_ops.h"
#include "db/command_runner.h"
#include "db/driver.h"
#include "db/mongo.h"
#include "db/reply_memory.h"
#include "query/digest_queue.h"

extern char** environ;

namespace {

// As the agent's entry sets them, before anything allocates.
[[maybe_unused]] const bool kAgentAllocator = [] {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024);
  return true;
}();

constexpr int kOperations = 5000;

// fake-docdb as a child process on a free port, found next to this program unless
// KX_FAKE_DOCDB_BIN names it.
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
      bin = std::filesystem::read_symlink("/proc/self/exe").parent_path() /
            "tools/fake-docdb/fake-docdb";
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
  kx::db::MongoDBConnector Connect() const {
    auto s = kx::db::GetDB({{"host", "127.0.0.1"},
                            {"port", std::to_string(port_)},
                            {"user", "admin"},
                            {"pass", "admin"}});
    if (!s.ok()) {
      fprintf(stderr, "connect: %s\n", s.error().Message().c_str());
      exit(1);
    }
    return kx::db::MongoDBConnector(*s);
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// 5,000 operations as fake-docdb makes them: active ones of six kinds (some blocked, some
// collection scans, one long runner), idle connections and internal operations.
const char* kScenario = R"({"currentOp": {"active": 4000, "idle": 900, "internal": 100,
  "blocked": 40, "collscan": 100, "longRunning": 1, "longRunningSecs": 300,
  "clients": ["10.0.0.7", "10.0.0.8", "10.0.0.9", "10.0.1.12"],
  "users": ["app", "reporting", "batch"],
  "namespaces": ["shop.orders", "shop.users", "shop.items", "crm.accounts"]}})";

std::vector<kx::db::Bson>& CapturedReply() {
  static std::vector<kx::db::Bson> docs = [] {
    std::vector<kx::db::Bson> out;
    Server srv(kScenario);
    auto conn = srv.Connect();
    auto cur = conn.RunCursorCommandDefaultDB(kx::collectors::CurrentOpCommand());
    if (!cur.ok()) {
      fprintf(stderr, "$currentOp: %s\n", cur.error().Message().c_str());
      exit(1);
    }
    while (const bson_t* d = cur->Next()) out.push_back(kx::db::Bson::Copy(d));
    if (out.size() != kOperations) {
      fprintf(stderr, "captured %zu operations, not %d\n", out.size(), kOperations);
      exit(1);
    }
    return out;
  }();
  return docs;
}

void BM_CurrentOpPass(benchmark::State& state) {
  auto& docs = CapturedReply();
  auto ticks = kx::MakeChan<kx::TimePoint>(0);  // never ticks: digests stay queued
  auto queue = kx::query::DigestQueue::NewDigestQueue(
      2000, 20000, 0, [](const std::vector<kx::query::Query>&) { return kx::Error(); }, nullptr,
      ticks, nullptr);
  auto events = kx::MakeChan<kx::api::Event>(1000);
  kx::collectors::Processlist pl(
      {.host_id = 42, .long_running_threshold = std::chrono::seconds(60)}, queue->get(), events);
  int64_t points = 0;
  for (auto _ : state) {
    pl.BeginPass();
    for (const auto& d : docs) pl.AddDocument(d.get());
    kx::metrics::Sample sample;
    pl.FinishPass(1700000000, sample);
    points = static_cast<int64_t>(sample.Points.size());
    benchmark::DoNotOptimize(sample);
    while (events->TryRecv()) {
    }
  }
  state.SetItemsProcessed(state.iterations() * kOperations);
  state.counters["points"] = static_cast<double>(points);
  // Thousands of operations per CPU second, inverted: CPU time per 1,000 operations.
  state.counters["cpu_per_1000_ops"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kOperations / 1000,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  ticks->Close();
  (*queue)->Close();
  (*queue)->Done()->Recv();
}
BENCHMARK(BM_CurrentOpPass)->Unit(benchmark::kMillisecond);

// The driver reading the same 5,000 operations from fake-docdb, without the pass.
void BM_CurrentOpCursor(benchmark::State& state) {
  Server srv(kScenario);
  auto conn = srv.Connect();
  size_t n = 0, bytes = 0;
  const kx::db::ReplyMemoryStats before = kx::db::GetReplyMemoryStats();
  for (auto _ : state) {
    auto cur = conn.RunCursorCommandDefaultDB(kx::collectors::CurrentOpCommand(), nullptr,
                                              kx::collectors::CurrentOpCursorOptions());
    if (!cur.ok()) {
      state.SkipWithError(cur.error().Message().c_str());
      break;
    }
    n = 0;
    bytes = 0;
    while (const bson_t* d = cur->Next()) {
      ++n;
      bytes += d->len;
    }
  }
  const kx::db::ReplyMemoryStats after = kx::db::GetReplyMemoryStats();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
  state.counters["bytes_per_op"] = n ? static_cast<double>(bytes) / static_cast<double>(n) : 0;
  // Large driver blocks per pass served from kept blocks, and from the C allocator.
  const double passes = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["blocks_reused"] = static_cast<double>(after.reused - before.reused) / passes;
  state.counters["blocks_fresh"] = static_cast<double>(after.fresh - before.fresh) / passes;
}
BENCHMARK(BM_CurrentOpCursor)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
// The same reply read with the driver directly, the getMores asking for range(0) documents at a
// time (0: the server's choice, up to 16 MB): what the batch size does to the client's CPU.
void BM_CurrentOpGetMoreBatch(benchmark::State& state) {
  Server srv(kScenario);
  auto conn = srv.Connect();
  kx::db::ClientPtr client = conn.session()->NewClient();
  bson_t* opts = bson_new();
  if (state.range(0) > 0) BSON_APPEND_INT64(opts, "batchSize", state.range(0));
  size_t n = 0;
  for (auto _ : state) {
    bson_t reply;
    bson_error_t err;
    if (!mongoc_client_command_simple(client.get(), "admin", kx::collectors::CurrentOpCommand(),
                                      nullptr, &reply, &err)) {
      state.SkipWithError(err.message);
      break;
    }
    mongoc_cursor_t* cur =
        mongoc_cursor_new_from_command_reply_with_opts(client.get(), bson_copy(&reply), opts);
    bson_destroy(&reply);
    const bson_t* doc;
    n = 0;
    while (mongoc_cursor_next(cur, &doc)) ++n;
    mongoc_cursor_destroy(cur);
  }
  bson_destroy(opts);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_CurrentOpGetMoreBatch)
    ->Arg(0)
    ->Arg(2000)
    ->Arg(500)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond);
}  // namespace

// Logger costs: an INFO line written to a log file, and a DEBUG call while the level is INFO
// (which must format nothing).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "log/log.h"

namespace {

std::string TempLog() {
  char tmpl[] = "/tmp/kxbench.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  return dir + "/kx-docdb-metrics_42.log";
}

void BM_InfoLineToFile(benchmark::State& state) {
  std::string path = TempLog();
  kx::log::Options o;
  o.MaxSize = 50'000'000;  // the agent's default
  o.MaxBackups = 1;
  if (kx::log::UseLogfile(path, o)) {
    state.SkipWithError("cannot open the log file");
    return;
  }
  kx::log::SetLevel(kx::log::INFO);
  int64_t i = 0;
  for (auto _ : state) {
    kx::log::Printf("getStatus: sent sample host=%d ts=%d points=%d", 42, 1700000000 + i, 27);
    ++i;
  }
  kx::log::SetOutput(nullptr);
  std::string dir = path.substr(0, path.rfind('/'));
  std::system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_InfoLineToFile)->Repetitions(5)->ReportAggregatesOnly(true);

// The logger's own share of an INFO line: the same line to a destination that discards it.
class Discard final : public kx::log::Output {
 public:
  kx::Error Write(std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
    return kx::Error();
  }
};

void BM_InfoLineFormatted(benchmark::State& state) {
  kx::log::SetOutput(std::make_shared<Discard>());
  kx::log::SetLevel(kx::log::INFO);
  int64_t i = 0;
  for (auto _ : state) {
    kx::log::Printf("getStatus: sent sample host=%d ts=%d points=%d", 42, 1700000000 + i, 27);
    ++i;
  }
  kx::log::SetOutput(nullptr);
}
BENCHMARK(BM_InfoLineFormatted)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_DebugWhileInfo(benchmark::State& state) {
  kx::log::SetLevel(kx::log::INFO);
  std::string name = "docdb.status.opcounters.total";
  int64_t i = 0;
  for (auto _ : state) {
    kx::log::Debugf("sample %s value %d at %v", name, i, 1.5);
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_DebugWhileInfo)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

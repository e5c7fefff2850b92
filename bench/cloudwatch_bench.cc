// The CloudWatch side's per-tick and per-reading work, without the network: turning one
// enhanced-monitoring document (two disks, one interface, one file system) into gauges and into
// the pool, converting the 60 metric names of a listing, and the pool's sample of 60 metrics with
// four statistics each plus the OS readings, which is what every base tick costs.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "collectors/cloudwatch.h"
#include "collectors/enhanced_monitoring.h"
#include "metrics/pool.h"

namespace {

const char* kDocument = R"({"engine":"DocDB","instanceID":"docdb-1","instanceResourceID":"db-ABC",
"timestamp":"2026-12-14T19:30:00Z","version":1,"uptime":"12 days, 3:04:05","numVCPUs":2,
"cpuUtilization":{"guest":0,"irq":0.02,"system":1.5,"wait":0.3,"idle":90.1,"user":7.5,"total":9.9,
"steal":0.1,"nice":0},"loadAverageMinute":{"fifteen":0.3,"five":0.4,"one":0.5},
"memory":{"writeback":0,"hugePagesFree":0,"hugePagesRsvd":0,"hugePagesSurp":0,"cached":6021340,
"hugePagesSize":2048,"free":4200000,"hugePagesTotal":0,"inactive":3012332,"pageTables":21844,
"dirty":412,"mapped":402112,"active":8100000,"total":16009468,"slab":310208,"buffers":291232},
"tasks":{"sleeping":221,"zombie":0,"running":2,"stopped":0,"total":223,"blocked":0},
"swap":{"cached":0,"total":0,"free":0,"in":0,"out":0},
"network":[{"interface":"eth0","rx":52000,"tx":61000}],
"diskIO":[{"writeKbPS":1280,"readIOsPS":120,"await":0.9,"readKbPS":1920,"rrqmPS":0,"util":12,
"avgQueueLen":0.4,"tps":200,"readKb":1920,"device":"nvme0n1","writeKb":1280,"avgReqSz":16,
"wrqmPS":1.5,"writeIOsPS":80},{"writeKbPS":1360,"readIOsPS":130,"await":0.8,"readKbPS":2080,
"rrqmPS":0,"util":13,"avgQueueLen":0.5,"tps":215,"readKb":2080,"device":"nvme1n1","writeKb":1360,
"avgReqSz":16,"wrqmPS":1.5,"writeIOsPS":85}],
"fileSys":[{"used":10331416,"name":"rdsfilesys","usedFiles":1083,"usedFilePercent":0.01,
"maxFiles":16777216,"mountPoint":"/rdsdbdata","total":67084464,"usedPercent":15.4}],
"processList":[{"vss":5234512,"name":"docdb","tgid":1203,"parentID":1,"memoryUsedPc":31.2,
"cpuUsedPc":7.5,"id":1203,"rss":4993220,"vmlimit":"unlimited"}]})";

std::vector<std::string> MetricNames() {
  std::vector<std::string> out;
  for (const char* base : {"CPUUtilization", "FreeableMemory", "DatabaseConnections", "ReadIOPS",
                           "VolumeReadIOPs", "DBInstanceReplicaLag"}) {
    for (int i = 0; i < 10; ++i) out.push_back(base + std::to_string(i));
  }
  return out;
}

void BM_EnhancedDocumentIntoPool(benchmark::State& state) {
  kx::metrics::Pool pool(42, std::chrono::seconds(360));
  for (auto _ : state) {
    auto values = kx::collectors::WalkEnhancedDocument(kDocument);
    if (!values.ok()) {
      state.SkipWithError("the document does not walk");
      break;
    }
    for (const auto& [name, value] : values.value()) pool.Update(name, kx::metrics::kGauge, value);
  }
}
BENCHMARK(BM_EnhancedDocumentIntoPool);

void BM_MetricNamesOfAListing(benchmark::State& state) {
  const std::vector<std::string> names = MetricNames();
  for (auto _ : state) {
    for (const std::string& n : names) {
      benchmark::DoNotOptimize(kx::collectors::CwToKXMetricName("aws", "AWS/DocDB", n));
    }
  }
}
BENCHMARK(BM_MetricNamesOfAListing);

// One base tick: the pool's sample of 60 metrics x 4 statistics and the OS readings.
void BM_PoolSamplePerTick(benchmark::State& state) {
  kx::metrics::Pool pool(42, std::chrono::seconds(360));
  for (const std::string& n : MetricNames()) {
    const std::string name = kx::collectors::CwToKXMetricName("aws", "AWS/DocDB", n);
    for (const char* s : {".count", ".sum", ".min", ".max"})
      pool.Update(name + s, kx::metrics::kGauge, 1);
  }
  auto readings = kx::collectors::WalkEnhancedDocument(kDocument);
  if (!readings.ok()) state.SkipWithError("the document does not walk");
  const std::map<std::string, double> values =
      readings.ok() ? *readings : std::map<std::string, double>{};
  for (const auto& [name, value] : values) pool.Update(name, kx::metrics::kGauge, value);
  for (auto _ : state) benchmark::DoNotOptimize(pool.Sample());
}
BENCHMARK(BM_PoolSamplePerTick);

}  // namespace

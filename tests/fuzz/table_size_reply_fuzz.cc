// Fuzzes the decoding of the collection-size collector's replies: arbitrary bytes as a
// listDatabases reply, a listCollections cursor document and a collStats reply, then the names
// through the filters and metric naming the collector applies to them.
//
// Checks: no crash, no read outside the document (AddressSanitizer), no kept database name that
// the filter excludes, and metric prefixes that keep their fixed beginning.
#include <bson/bson.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "collectors/table_size.h"
#include "metrics/sample.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx::collectors;
  bson_t doc;
  if (!bson_init_static(&doc, data, size)) return 0;
  const CollectionStatsResponse stats = DecodeCollStats(&doc);
  const std::vector<std::string> names = DecodeDatabaseNames(&doc);
  for (const std::string& kept : KeptDatabaseNames(names)) {
    if (kept.empty() || kept == "admin" || kept == "local") std::abort();
    if (DatabaseMetricPrefix({kept, ""}).rfind("host.dbs.", 0) != 0) std::abort();
  }
  if (auto table = DecodeCollectionName(&doc)) {
    (void)IsSystemCollection(*table);
    const Namespace ns{names.empty() ? "db" : names.front(), *table};
    if (TableMetricPrefix(ns).rfind("host.tables.", 0) != 0) std::abort();
    TableData d{stats.Count,       stats.Size,       stats.AvgObjSize,
                stats.StorageSize, stats.IndexCount, stats.TotalIndexSize};
    kx::metrics::Sample sample;
    AddObjectSizeMetrics(sample, TableMetricPrefix(ns), d);
  }
  return 0;
}

// Fuzzes the Query-protocol reply parsers (CloudWatch, RDS, STS and the error reply).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "aws/cloudwatch.h"
#include "aws/context.h"
#include "aws/rds.h"
#include "aws/sts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  using namespace kx::aws;
  (void)ParseListMetricsReply(body);
  (void)ParseGetMetricStatisticsReply(body);
  (void)ParseDescribeDBInstancesReply(body);
  (void)ParseDescribeDBClustersReply(body);
  (void)ParseAssumeRoleReply(body, "AssumeRole");
  (void)ParseAssumeRoleReply(body, "AssumeRoleWithWebIdentity");
  (void)ParseQueryError(body, 400);
  return 0;
}

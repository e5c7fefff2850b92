// The process-wide listing cache under concurrent callers (the reachability check and the
// collection may list at once): they wait for each other and share one listing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "aws/fake_aws_helper.h"
#include "collectors/cloudwatch.h"
#include "core/task.h"

namespace kx::collectors {
namespace {

using json = nlohmann::json;

TEST(ListingCacheConcurrency, ConcurrentCallersShareOneListing) {
  json metrics = json::array();
  for (int i = 0; i < 7; ++i) {
    metrics.push_back({{"namespace", "AWS/DocDB"},
                       {"name", "Metric" + std::to_string(6 - i)},
                       {"dimensions", {{"DBInstanceIdentifier", "docdb-1"}}}});
  }
  // Three pages, each a little slow, so that the callers overlap.
  aws::testing::FakeAws fake(
      json{{"metrics", metrics},
           {"metrics_page_size", 3},
           {"faults", {{{"action", "ListMetrics"}, {"status", 0}, {"delay_ms", 100}}}}});
  ResetCloudWatchMetricsCache();
  auto ctx = aws::Context::New(fake.Options());
  ASSERT_TRUE(ctx.ok());
  const db::AWSHostInfo info{"", "us-east-1", "docdb-1", "", "AWS/DocDB", false};
  constexpr int kCallers = 4;
  std::vector<std::vector<std::string>> got(kCallers);
  {
    std::vector<Task> tasks;
    for (int i = 0; i < kCallers; ++i) {
      tasks.emplace_back("lister", [&, i] {
        aws::CloudWatchClient cw(*ctx);
        auto list = FetchCloudWatchMetricsList(cw, info);
        if (!list.ok()) return;
        for (const auto& m : *list) got[i].push_back(m.metric_name);
      });
    }
  }
  size_t listings = 0;
  for (const auto& r : fake.Requests()) listings += r["operation"] == "ListMetrics";
  EXPECT_EQ(listings, 3u);  // one listing of three pages for all callers
  for (const auto& names : got) {
    EXPECT_EQ(names, (std::vector<std::string>{"Metric0", "Metric1", "Metric2", "Metric3",
                                               "Metric4", "Metric5", "Metric6"}));
  }
  ResetCloudWatchMetricsCache();
}

}  // namespace
}  // namespace kx::collectors

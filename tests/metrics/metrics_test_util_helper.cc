#include <gtest/gtest.h>

#include "metrics_test_util.h"

namespace kx::metrics::testing {

std::vector<DecodedBatch> RecordingClient::Batches() const {
  std::vector<DecodedBatch> out;
  for (const auto& w : Writes()) {
    DecodedBatch b;
    std::string err = DecodeBatch(w.data.data(), w.data.size(), &b);
    EXPECT_EQ(err, "");
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace kx::metrics::testing

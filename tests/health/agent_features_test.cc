#include "health/agent_features.h"

#include <gtest/gtest.h>

namespace kx::health {
namespace {

std::map<std::string, api::AgentFeature> ByName(const FeatureRegistry& reg) {
  std::map<std::string, api::AgentFeature> out;
  for (auto& f : reg.List()) out[f.Name] = f;
  return out;
}

TEST(AgentFeatures, StartStatesFollowTheOptions) {
  struct Case {
    FeatureOptions o;
    std::map<std::string, std::string> states;
  } cases[] = {
      {{}, {{"DB Connection", "Initializing"}, {"Query Samples", "Initializing"},
            {"Explain Query Samples", "Initializing"}, {"DB Processlist", "Initializing"},
            {"CloudWatch Metrics", "Initializing"}}},
      {{.disableSampling = true, .enableExplains = "false", .enableProcesslist = false,
        .enableCloudwatch = "false"},
       {{"DB Connection", "Initializing"}, {"Query Samples", "Disabled"},
        {"Explain Query Samples", "Disabled"}, {"DB Processlist", "Disabled"},
        {"CloudWatch Metrics", "Disabled"}}},
      {{.disableSampling = true, .dynSampleText = true},
       {{"DB Connection", "Initializing"}, {"Query Samples", "Initializing"},
        {"Explain Query Samples", "Initializing"}, {"DB Processlist", "Initializing"},
        {"CloudWatch Metrics", "Initializing"}}},
  };
  for (const auto& c : cases) {
    FeatureRegistry reg;
    RegisterAgentFeatures(reg, c.o);
    std::map<std::string, std::string> states;
    for (const auto& [name, f] : ByName(reg)) states[name] = f.State;
    EXPECT_EQ(states, c.states);
  }
}

TEST(AgentFeatures, QuerySamplesAttributes) {
  struct Case {
    FeatureOptions o;
    std::map<std::string, std::string> attrs;
  } cases[] = {
      {{}, {{"default", "enabled"}, {"dyn", "forbidden"}, {"sdv", "off"}}},
      {{.disableSampling = true, .disableSamplingText = true},
       {{"default", "disabled"}, {"dyn", "forbidden"}, {"sdv", "off"}}},
      {{.disableSamplingText = true, .queryCommentPattern = "x"},
       {{"default", "metadata"}, {"dyn", "forbidden"}, {"sdv", "off"}}},
      {{.dynSampleText = true, .queryCommentPattern = "x", .securityGateway = "https://sg"},
       {{"default", "comments"}, {"dyn", "allowed"}, {"sdv", "on"}}},
  };
  for (const auto& c : cases) {
    FeatureRegistry reg;
    RegisterAgentFeatures(reg, c.o);
    EXPECT_EQ(ByName(reg)["Query Samples"].Attributes, c.attrs);
  }
}

TEST(AgentFeatures, DynamicSampleTextKeepsOkAsInitializing) {
  FeatureRegistry reg;
  RegisterAgentFeatures(reg, {.dynSampleText = true});
  reg.Get("Query Samples")->SetState(ServiceState::Ok);
  EXPECT_EQ(reg.Get("Query Samples")->Published().State, "Initializing");
  FeatureRegistry plain;
  RegisterAgentFeatures(plain, {});
  plain.Get("Query Samples")->SetState(ServiceState::Ok);
  EXPECT_EQ(plain.Get("Query Samples")->Published().State, "Ok");
}

}  // namespace
}  // namespace kx::health

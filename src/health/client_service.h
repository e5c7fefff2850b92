// The service API client behind the health reporters' narrow view of it.
#pragma once

#include <memory>

#include "api/client.h"
#include "health/service.h"

namespace kx::health {

class ClientService final : public Service {
 public:
  explicit ClientService(std::shared_ptr<api::Client> client) : c_(std::move(client)) {}
  Error CheckIn(uint64_t host, const std::string& agent, const api::AgentStatus& status,
                Reply* reply) override;
  Error CreateEvent(const api::Event& event, Reply* reply) override;
  Error PublishFeatures(uint64_t host, const std::string& agent,
                        const std::vector<api::AgentFeature>& features, Reply* reply) override;
  Error ReportVariables(uint64_t host, const std::map<std::string, std::string>& vars,
                        Reply* reply) override;
  Error ModifyTags(uint64_t host, const std::vector<api::Tag>& additions,
                   const std::vector<std::string>& removals, Reply* reply) override;

 private:
  std::shared_ptr<api::Client> c_;
};

}  // namespace kx::health

#include "health/client_service.h"

namespace kx::health {

namespace {
Error Fill(Error err, const api::ApiResponse& resp, Reply* reply) {
  if (reply) *reply = Reply{resp.StatusCode, resp.Status};
  return err;
}
}  // namespace

Error ClientService::CheckIn(uint64_t host, const std::string& agent,
                             const api::AgentStatus& status, Reply* reply) {
  api::ApiResponse r;
  return Fill(c_->Agents.CheckIn(host, agent, status, &r), r, reply);
}

Error ClientService::CreateEvent(const api::Event& event, Reply* reply) {
  api::ApiResponse r;
  return Fill(c_->Events.Create(event, &r), r, reply);
}

Error ClientService::PublishFeatures(uint64_t host, const std::string& agent,
                                     const std::vector<api::AgentFeature>& features,
                                     Reply* reply) {
  api::ApiResponse r;
  return Fill(c_->Agents.PublishFeatures(host, agent, features, &r), r, reply);
}

Error ClientService::ReportVariables(uint64_t host, const std::map<std::string, std::string>& vars,
                                     Reply* reply) {
  api::ApiResponse r;
  return Fill(c_->Hosts.ReportVariables(host, vars, &r), r, reply);
}

Error ClientService::ModifyTags(uint64_t host, const std::vector<api::Tag>& additions,
                                const std::vector<std::string>& removals, Reply* reply) {
  api::ApiResponse r;
  return Fill(c_->Hosts.ModifyTags(host, additions, removals, &r), r, reply);
}

}  // namespace kx::health

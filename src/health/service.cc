#include "health/service.h"

namespace kx::health {

namespace {
class Discard final : public Service {
 public:
  Error CheckIn(uint64_t, const std::string&, const api::AgentStatus&, Reply* r) override {
    return Ok(r);
  }
  Error CreateEvent(const api::Event&, Reply* r) override { return Ok(r); }
  Error PublishFeatures(uint64_t, const std::string&, const std::vector<api::AgentFeature>&,
                        Reply* r) override {
    return Ok(r);
  }
  Error ReportVariables(uint64_t, const std::map<std::string, std::string>&, Reply* r) override {
    return Ok(r);
  }
  Error ModifyTags(uint64_t, const std::vector<api::Tag>&, const std::vector<std::string>&,
                   Reply* r) override {
    return Ok(r);
  }

 private:
  static Error Ok(Reply* r) {
    if (r) *r = Reply{200, "200 OK"};
    return Error();
  }
};
}  // namespace

ServicePtr DiscardService() {
  static ServicePtr s = std::make_shared<Discard>();
  return s;
}

}  // namespace kx::health

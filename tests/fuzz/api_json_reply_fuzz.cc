// Fuzzes the decoding of JSON replies into every API record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  using namespace kx::api;
  {
    Event v;
    if (FromJSON(json, &v).ok()) (void)ToJSON(v);
  }
  {
    QuerySample v;
    if (FromJSON(json, &v).ok()) (void)ToJSON(v);
  }
  {
    HostList v;
    if (FromJSON(json, &v).ok()) (void)ToJSON(v);
  }
  {
    std::map<std::string, std::string> v;
    if (FromJSON(json, &v).ok()) (void)ToJSON(v);
  }
  {
    ConfigData v;
    (void)FromJSON(json, &v);
  }
  {
    SaveSamplesResponse v;
    (void)FromJSON(json, &v);
  }
  {
    std::vector<Assert> v;
    (void)FromJSON(json, &v);
  }
  {
    std::vector<Query> v;
    (void)FromJSON(json, &v);
  }
  {
    AgentStatus v;
    (void)FromJSON(json, &v);
  }
  {
    std::vector<AgentFeature> v;
    (void)FromJSON(json, &v);
  }
  {
    TagsPayload v;
    (void)FromJSON(json, &v);
  }
  {
    std::vector<SgQuerySample> v;
    (void)FromJSON(json, &v);
  }
  return 0;
}

#include "fake_aws_helper.h"

#include <gtest/gtest.h>

#include "net/http_client.h"

namespace kx::aws::testing {

using json = nlohmann::json;

json FakeAws::WithDefaults(json s) {
  if (!s.contains("credentials")) {
    s["credentials"] =
        json::array({{{"access_key_id", kAccessKey}, {"secret_access_key", kSecretKey}}});
  }
  if (!s.contains("region")) s["region"] = "us-east-1";
  return s;
}

FakeAws::FakeAws(json scenario) : port_(testutil::FreeTcpPort()) {
  const std::string path = dir_.File("scenario.json");
  testutil::WriteFile(path, WithDefaults(std::move(scenario)).dump());
  proc_ = std::make_unique<testutil::ChildProcess>(
      std::vector<std::string>{testutil::BinaryPath("KX_FAKE_AWS_BIN", "tools/fake-aws/fake-aws"),
                               "--port", std::to_string(port_), "--scenario", path});
  EXPECT_TRUE(proc_->WaitForOutput("listening on", std::chrono::seconds(30))) << proc_->Stderr();
}

void FakeAws::SetScenario(json scenario) {
  net::HttpRequest req;
  req.Method = "PUT";
  req.URL = Url() + "/_fake/scenario";
  // Declared as JSON: the stand-in's HTTP library caps form-encoded bodies at 8 KB.
  req.Headers.emplace_back("Content-Type", "application/json");
  req.Body = WithDefaults(std::move(scenario)).dump();
  auto res = net::HttpClient().Do(req);
  ASSERT_TRUE(res.Response && res.Response->StatusCode == 200)
      << res.Err.Message()
      << (res.Response
              ? " status " + std::to_string(res.Response->StatusCode) + ": " + res.Response->Body
              : "");
}

json FakeAws::Requests() const {
  net::HttpRequest req;
  req.URL = Url() + "/_fake/requests";
  auto res = net::HttpClient().Do(req);
  if (!res.Response) return json::array();
  return json::parse(res.Response->Body, nullptr, false);
}

void FakeAws::ClearRequests() {
  net::HttpRequest req;
  req.Method = "DELETE";
  req.URL = Url() + "/_fake/requests";
  (void)net::HttpClient().Do(req);
}

std::map<std::string, std::string> FakeAws::Environment(
    std::map<std::string, std::string> extra) const {
  std::map<std::string, std::string> env = {
      {"AWS_ENDPOINT_URL", Url()},           {"AWS_REGION", "us-east-1"},
      {"AWS_ACCESS_KEY_ID", kAccessKey},     {"AWS_SECRET_ACCESS_KEY", kSecretKey},
      {"AWS_EC2_METADATA_DISABLED", "true"}, {"HOME", dir_.path()}};
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

ContextOptions FakeAws::Options(std::map<std::string, std::string> extra) const {
  ContextOptions o;
  o.env = Env::FromMap(Environment(std::move(extra)));
  o.imds_base = Url();
  o.container_base = Url();
  return o;
}

}  // namespace kx::aws::testing

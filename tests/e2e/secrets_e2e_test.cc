// No secret leaves the agent except where it has to: the real binary, at its most verbose log
// level, goes through every path that handles a secret (the API token, a database password, an
// administrator password and the monitoring user's generated password, AWS secret keys and
// session tokens, a Parameter Store secure string, a web-identity token) against fake-docdb,
// fake-api and fake-aws. Then every log line, every file the agent wrote under its directories
// and every request the stand-ins received is searched for each secret and for every 6-character
// piece of it, with only the fields that carry a secret by design taken out first: the API's
// Authorization header and the token's value in the configuration report (flagged sensitive, for
// the service to mask), the monitoring user's password in the credentials update, the AWS
// Authorization and X-Amz-Security-Token headers and the web-identity token of
// AssumeRoleWithWebIdentity. Each of those fields is checked to hold the secret, so that the run
// is known to have gone through the path.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "aws/fake_aws_helper.h"
#include "db/docdb_fixture.h"
#include "testutil/fake_api.h"
#include "testutil/request_log.h"
#include "testutil/testutil.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testutil::ChildProcess;

std::string AgentBin() { return testutil::BinaryPath("KX_AGENT_BIN", "kx-docdb-metrics"); }

// 32 random letters and digits: a 6-character piece of it turning up by chance is unlikely.
std::string RandomSecret() {
  static const std::string kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string s;
  for (int i = 0; i < 32; ++i) s += kAlphabet[pick(gen)];
  return s;
}

// One text the agent produced or sent, and where it comes from.
struct Evidence {
  std::string where;
  std::string text;
};

// The first place a secret, or a 6-character piece of it, shows up; "" when none.
std::string FindLeak(const std::vector<Evidence>& all, const std::string& name,
                     const std::string& secret) {
  for (const Evidence& e : all) {
    for (size_t i = 0; i + 6 <= secret.size(); ++i) {
      const size_t at = e.text.find(secret.substr(i, 6));
      if (at == std::string::npos) continue;
      const size_t from = at < 120 ? 0 : at - 120;
      return name + " (\"" + secret.substr(i, 6) + "\" of it) in " + e.where + ": ..." +
             e.text.substr(from, 300) + "...";
    }
  }
  return "";
}

// Removes the header called name (in any letter case) from a record's "headers"; the removed
// value, or "" when there was none.
std::string TakeHeader(json& rec, const std::string& name) {
  if (!rec.contains("headers") || !rec["headers"].is_object()) return "";
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  for (auto it = rec["headers"].begin(); it != rec["headers"].end(); ++it) {
    if (lower(it.key()) != lower(name)) continue;
    std::string v = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
    rec["headers"].erase(it.key());
    return v;
  }
  return "";
}

// Everything one agent run produced: the stand-ins, the agent's directories and the agent.
struct AgentRun {
  testutil::FakeDocdb db;
  testutil::FakeApi api;
  int aggr_port = testutil::FreeUdpPort();
  ChildProcess aggr{{testutil::BinaryPath("KX_AGGR_DUMP_BIN", "tools/aggr-dump/aggr-dump"), "--udp",
                     "127.0.0.1:" + std::to_string(aggr_port)}};
  testutil::TempDir inputs;  // what the test hands the agent (never searched)
  testutil::TempDir home;    // everything the agent may write to
  std::unique_ptr<ChildProcess> agent;
  std::string reported_proxy_uri;  // the "proxy-uri" value of the configuration report

  // api_scenario: fake-api's scenario for the database's port.
  explicit AgentRun(const std::string& scenario,
                    const std::function<std::string(int)>& api_scenario = nullptr)
      : db(scenario), api(api_scenario ? api_scenario(db.port()) : R"({"routes": []})") {}

  std::string Dir(const std::string& name) {
    const std::string p = home.File(name);
    std::filesystem::create_directories(p);
    return p;
  }

  void Start(const std::string& creds, std::vector<std::string> extra_args,
             std::map<std::string, std::string> env) {
    // Without a credentials file the credentials come from the service alone.
    if (!creds.empty()) testutil::WriteFile(inputs.File("creds.json"), creds);
    std::vector<std::string> argv = {AgentBin(),
                                     "--host-id",
                                     "42",
                                     "--log-type",
                                     "file",
                                     "--log-level",
                                     "7",  // SOURCE: DEBUG with the file and line of each call
                                     "--log-dir",
                                     Dir("log"),
                                     "--lock-dir",
                                     Dir("lock"),
                                     "--run-dir",
                                     Dir("run"),
                                     "--api-uri",
                                     api.Uri(),
                                     "--aggr-uri",
                                     "127.0.0.1:" + std::to_string(aggr_port),
                                     "--credentials-file",
                                     inputs.File("creds.json")};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    env["HOME"] = Dir("home");
    env["TMPDIR"] = Dir("tmp");
    env["KX_RUN_DIR"] = Dir("run");
    env.emplace("AWS_EC2_METADATA_DISABLED", "true");
    agent = std::make_unique<ChildProcess>(argv, env);
  }

  // The text of every file under the agent's directories.
  std::string Files() const {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.path())) {
      if (e.is_regular_file())
        all += e.path().string() + ":\n" + testutil::ReadFile(e.path()) + "\n";
    }
    return all;
  }

  // Waits until the agent's log says text.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit) const {
    return testutil::WaitFor(
        [&] {
          return Files().find(text) != std::string::npos ||
                 agent->Stderr().find(text) != std::string::npos;
        },
        limit);
  }

  // Stops the agent and gathers the evidence: its output, its files and the requests fake-api
  // received with the fields that carry a secret taken out, each returned: the Authorization
  // header (*api_token), the monitoring user's password in a credentials update
  // (*set_password) and the token's value in the configuration report (*reported_token).
  std::vector<Evidence> Stop(std::string* api_token, std::string* set_password,
                             std::string* reported_token) {
    agent->Signal(SIGTERM);
    auto st = agent->Wait(30s);
    EXPECT_TRUE(st) << "the agent did not stop";
    // The log is at its most verbose: debug lines with their source positions.
    EXPECT_NE(Files().find("[DEBUG]"), std::string::npos) << Files();
    std::vector<Evidence> out = {{"the agent's standard output", agent->Stdout()},
                                 {"the agent's standard error", agent->Stderr()},
                                 {"the agent's files", Files()}};
    // Every line, those that are not JSON too; each record is edited in a copy of its own (the
    // parsed one is shared by every reader of the log).
    std::istringstream lines(api.Requests());
    for (std::string line; std::getline(lines, line);) {
      const testutil::LoggedRequest& logged = testutil::ParseLoggedRequest(line);
      if (logged.rec.is_discarded()) {
        out.push_back({"fake-api", line});
        continue;
      }
      json rec = logged.rec;
      const std::string auth = TakeHeader(rec, "Authorization");
      if (!auth.empty()) *api_token = auth;
      const std::string path = rec.value("path", "");
      if (rec.value("method", "") == "PUT" && path.find("/credentials") != std::string::npos) {
        json body = logged.body;
        if (body.is_object() && body.contains("pass")) {
          *set_password = body["pass"].get<std::string>();
          body.erase("pass");
          rec["body"] = body.dump();
        }
      }
      if (rec.value("method", "") == "PUT" && path.find("/config/current") != std::string::npos) {
        // The configuration report carries the token's real value, flagged for the service to
        // mask: the token goes to the service it authenticates with anyway.
        json body = logged.body;
        if (body.is_object() && body.contains("Elems") && body["Elems"].contains("api-token")) {
          json& elem = body["Elems"]["api-token"];
          EXPECT_EQ(elem.value("sensitive", false), true) << elem.dump();
          if (elem.contains("value") && elem["value"].is_string()) {
            *reported_token = elem["value"].get<std::string>();
            elem.erase("value");
          }
          rec["body"] = body.dump();
        }
        // The proxy's URL is an ordinary option value in the report, its password masked; it
        // stays in the evidence.
        if (body.is_object() && body.contains("Elems") && body["Elems"].contains("proxy-uri")) {
          const json& elem = body["Elems"]["proxy-uri"];
          if (elem.contains("value") && elem["value"].is_string())
            reported_proxy_uri = elem["value"].get<std::string>();
        }
      }
      out.push_back({"fake-api request " + rec.value("method", "") + " " + path, rec.dump()});
    }
    return out;
  }
};

void ExpectNoLeak(const std::vector<Evidence>& evidence,
                  const std::map<std::string, std::string>& secrets) {
  for (const auto& [name, secret] : secrets) {
    ASSERT_GE(secret.size(), 6u) << name;
    const std::string leak = FindLeak(evidence, name, secret);
    EXPECT_TRUE(leak.empty()) << leak;
  }
}

std::string Creds(int port, const std::string& user, const std::string& pass,
                  const std::string& more = "") {
  return R"({"host": "127.0.0.1", "port": ")" + std::to_string(port) + R"(", "user": ")" + user +
         R"(", "pass": ")" + pass + "\"" + more + "}";
}

std::string UserScenario(const std::string& user, const std::string& password,
                         const std::string& roles) {
  return R"({"users": [{"user": ")" + user + R"(", "pwd": ")" + password + R"(", "roles": )" +
         roles + "}]}";
}

// The API token from the environment and a database password from the credentials file.
TEST(SecretsE2E, ApiTokenAndDatabasePasswordStayOutOfLogsFilesAndRequests) {
  const std::string token = RandomSecret(), db_password = RandomSecret();
  AgentRun run(UserScenario("mon", db_password, R"(["clusterMonitor", "readAnyDatabase"])"));
  run.Start(Creds(run.db.port(), "mon", db_password), {}, {{"KX_API_TOKEN", token}});
  ASSERT_TRUE(run.WaitForLog("authenticated with creds mon:****@127.0.0.1:", 30s))
      << run.agent->Stderr() << run.Files();
  // The server variables went out too: a second report that could carry a connection string.
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return run.api.Requests().find("/hosts/42/variables") != std::string::npos; }, 30s))
      << run.api.Requests();
  std::string sent_token, set_password, reported_token;
  const auto evidence = run.Stop(&sent_token, &set_password, &reported_token);
  EXPECT_EQ(sent_token, "Bearer " + token);
  EXPECT_EQ(reported_token, token);
  ExpectNoLeak(evidence, {{"the API token", token}, {"the database password", db_password}});
}

// The database password in the service's credentials reply (no credentials file).
TEST(SecretsE2E, DatabasePasswordFromTheServiceStaysOutOfLogsFilesAndRequests) {
  const std::string token = RandomSecret(), db_password = RandomSecret();
  AgentRun run(UserScenario("mon", db_password, R"(["clusterMonitor", "readAnyDatabase"])"),
               [&](int port) {
                 json route = {{"method", "GET"},
                               {"path", "/api/v2/hosts/42/credentials"},
                               {"headers", {{"X-Kx-Meta-Credential-Type", "mongo"}}},
                               {"body",
                                {{"user", "mon"},
                                 {"pass", db_password},
                                 {"host", "127.0.0.1"},
                                 {"port", std::to_string(port)}}}};
                 return json{{"routes", {route}}}.dump();
               });
  run.Start("", {}, {{"KX_API_TOKEN", token}});
  ASSERT_TRUE(run.WaitForLog("authenticated with creds mon:****@127.0.0.1:", 30s))
      << run.agent->Stderr() << run.Files();
  std::string sent_token, set_password, reported_token;
  const auto evidence = run.Stop(&sent_token, &set_password, &reported_token);
  EXPECT_EQ(sent_token, "Bearer " + token);
  ExpectNoLeak(evidence, {{"the API token", token}, {"the database password", db_password}});
}

// A SOCKS5 proxy with a username and password (microsocks) between the agent and the service.
TEST(SecretsE2E, ProxyPasswordStaysOutOfLogsFilesAndRequests) {
  const std::string token = RandomSecret(), db_password = RandomSecret(),
                    proxy_password = RandomSecret();
  const int proxy_port = testutil::FreeTcpPort();
  ChildProcess socks({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxy_port),
                      "-u", "kx", "-P", proxy_password});
  AgentRun run(UserScenario("mon", db_password, R"(["clusterMonitor", "readAnyDatabase"])"));
  const std::string proxy_uri =
      "socks5://kx:" + proxy_password + "@127.0.0.1:" + std::to_string(proxy_port);
  run.Start(Creds(run.db.port(), "mon", db_password), {"--proxy-uri", proxy_uri},
            {{"KX_API_TOKEN", token}});
  ASSERT_TRUE(run.WaitForLog("authenticated with creds mon:****@127.0.0.1:", 30s))
      << run.agent->Stderr() << run.Files();
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return run.api.Requests().find("/config/current") != std::string::npos; }, 30s))
      << run.agent->Stderr() << run.Files();
  std::string sent_token, set_password, reported_token;
  const auto evidence = run.Stop(&sent_token, &set_password, &reported_token);
  EXPECT_EQ(sent_token, "Bearer " + token);
  EXPECT_EQ(run.reported_proxy_uri, "socks5://kx:xxxxx@127.0.0.1:" + std::to_string(proxy_port));
  ExpectNoLeak(evidence, {{"the API token", token},
                          {"the database password", db_password},
                          {"the proxy password", proxy_password}});
}

// Administrator credentials in the credentials file: the agent creates the monitoring user with
// a generated password, which it hands to the service in the credentials update and to nobody
// else.
TEST(SecretsE2E, AdministratorAndGeneratedPasswordsStayOutOfLogsFilesAndRequests) {
  const std::string token = RandomSecret(), admin_password = RandomSecret();
  AgentRun run(UserScenario("master", admin_password, R"(["root"])"));
  run.Start(Creds(run.db.port(), "master", admin_password, R"(, "root": "true")"), {},
            {{"KX_API_TOKEN", token}});
  ASSERT_TRUE(run.WaitForLog("authenticated with creds brackenloft:****@127.0.0.1:", 30s))
      << run.agent->Stderr() << run.Files();
  std::string sent_token, generated, reported_token;
  const auto evidence = run.Stop(&sent_token, &generated, &reported_token);
  EXPECT_EQ(sent_token, "Bearer " + token);
  EXPECT_EQ(reported_token, token);
  ASSERT_GE(generated.size(), 16u) << "no credentials update reached the service";
  ExpectNoLeak(evidence, {{"the API token", token},
                          {"the administrator password", admin_password},
                          {"the generated password", generated}});
}

// The fake-aws requests with the fields that carry AWS secrets by design taken out: the
// Authorization, X-Amz-Security-Token and instance-metadata token headers (the values of the
// last two returned in *session_tokens) and
// the WebIdentityToken of AssumeRoleWithWebIdentity (returned in *web_tokens).
std::vector<Evidence> AwsEvidence(const aws::testing::FakeAws& fake,
                                  std::vector<std::string>* session_tokens,
                                  std::vector<std::string>* web_tokens) {
  std::vector<Evidence> out;
  for (json rec : fake.Requests()) {
    TakeHeader(rec, "Authorization");
    const std::string imds = TakeHeader(rec, "X-aws-ec2-metadata-token");
    if (!imds.empty()) session_tokens->push_back(imds);
    const std::string session = TakeHeader(rec, "X-Amz-Security-Token");
    if (!session.empty()) session_tokens->push_back(session);
    rec.erase("access_key_id");
    const std::string op = rec.value("operation", "");
    if (op == "AssumeRoleWithWebIdentity" && rec.contains("params") &&
        rec["params"].contains("WebIdentityToken")) {
      web_tokens->push_back(rec["params"]["WebIdentityToken"].get<std::string>());
      rec["params"].erase("WebIdentityToken");
    }
    out.push_back({"fake-aws request " + op + " " + rec.value("path", ""), rec.dump()});
  }
  return out;
}

json ParameterStoreScenario(const std::string& ssm_token) {
  json s;
  s["parameters"] = {
      {{"name", "/kx/api-token"}, {"value", ssm_token}, {"type", "SecureString"}},
  };
  return s;
}

// AWS keys with a session token from the environment sign the Parameter Store requests that
// bring the API token as a secure string.
TEST(SecretsE2E, AwsKeysSessionTokenAndSecureStringStayOutOfLogsFilesAndRequests) {
  const std::string secret_key = RandomSecret(), session_token = RandomSecret(),
                    ssm_token = RandomSecret(), db_password = RandomSecret();
  json scenario = ParameterStoreScenario(ssm_token);
  scenario["credentials"] = {{{"access_key_id", "ASIASECRETSTEST"},
                              {"secret_access_key", secret_key},
                              {"session_token", session_token},
                              {"expires", "2099-01-01T00:00:00Z"}}};
  aws::testing::FakeAws fake(scenario);
  AgentRun run(UserScenario("mon", db_password, R"(["clusterMonitor", "readAnyDatabase"])"));
  run.Start(Creds(run.db.port(), "mon", db_password), {"--parameter-store-prefix", "/kx/"},
            fake.Environment({{"AWS_ACCESS_KEY_ID", "ASIASECRETSTEST"},
                              {"AWS_SECRET_ACCESS_KEY", secret_key},
                              {"AWS_SESSION_TOKEN", session_token}}));
  ASSERT_TRUE(run.WaitForLog("authenticated with creds mon:****@127.0.0.1:", 30s))
      << run.agent->Stderr() << run.Files();
  std::string sent_token, set_password, reported_token;
  auto evidence = run.Stop(&sent_token, &set_password, &reported_token);
  EXPECT_EQ(sent_token, "Bearer " + ssm_token);
  EXPECT_EQ(reported_token, ssm_token);
  std::vector<std::string> sessions, web_tokens;
  for (Evidence& e : AwsEvidence(fake, &sessions, &web_tokens)) evidence.push_back(std::move(e));
  ASSERT_FALSE(sessions.empty()) << "no signed request reached fake-aws";
  for (const std::string& s : sessions) EXPECT_EQ(s, session_token);
  ExpectNoLeak(evidence, {{"the AWS secret key", secret_key},
                          {"the AWS session token", session_token},
                          {"the secure string", ssm_token},
                          {"the database password", db_password}});
}

// A web-identity token file and a role: the token goes to STS AssumeRoleWithWebIdentity only,
// and the role's temporary credentials sign the Parameter Store requests.
TEST(SecretsE2E, WebIdentityTokenAndRoleCredentialsStayOutOfLogsFilesAndRequests) {
  const std::string web_token = RandomSecret(), role_secret = RandomSecret(),
                    role_session = RandomSecret(), ssm_token = RandomSecret(),
                    db_password = RandomSecret();
  const std::string role_arn = "arn:aws:iam::123456789012:role/kx-secrets";
  json scenario = ParameterStoreScenario(ssm_token);
  scenario["credentials"] = json::array();
  scenario["roles"] = {{{"arn", role_arn},
                        {"web_identity_token", web_token},
                        {"credentials",
                         {{"access_key_id", "ASIAROLESECRETS"},
                          {"secret_access_key", role_secret},
                          {"session_token", role_session},
                          {"expires", "2099-01-01T00:00:00Z"}}}}};
  aws::testing::FakeAws fake(scenario);
  AgentRun run(UserScenario("mon", db_password, R"(["clusterMonitor", "readAnyDatabase"])"));
  testutil::WriteFile(run.inputs.File("web-identity-token"), web_token);
  auto env =
      fake.Environment({{"AWS_WEB_IDENTITY_TOKEN_FILE", run.inputs.File("web-identity-token")},
                        {"AWS_ROLE_ARN", role_arn},
                        {"AWS_ROLE_SESSION_NAME", "kx-secrets-test"}});
  env.erase("AWS_ACCESS_KEY_ID");
  env.erase("AWS_SECRET_ACCESS_KEY");
  run.Start(Creds(run.db.port(), "mon", db_password), {"--parameter-store-prefix", "/kx/"}, env);
  ASSERT_TRUE(run.WaitForLog("authenticated with creds mon:****@127.0.0.1:", 30s))
      << run.agent->Stderr() << run.Files();
  std::string sent_token, set_password, reported_token;
  auto evidence = run.Stop(&sent_token, &set_password, &reported_token);
  EXPECT_EQ(sent_token, "Bearer " + ssm_token);
  EXPECT_EQ(reported_token, ssm_token);
  std::vector<std::string> sessions, web_tokens;
  for (Evidence& e : AwsEvidence(fake, &sessions, &web_tokens)) evidence.push_back(std::move(e));
  ASSERT_EQ(web_tokens, std::vector<std::string>{web_token});
  ASSERT_FALSE(sessions.empty()) << "no request signed with the role's credentials";
  for (const std::string& s : sessions) EXPECT_EQ(s, role_session);
  ExpectNoLeak(evidence, {{"the web-identity token", web_token},
                          {"the role's secret key", role_secret},
                          {"the role's session token", role_session},
                          {"the secure string", ssm_token},
                          {"the database password", db_password}});
}

// The other providers of AWS credentials: the container endpoint (with its authorization token)
// and instance metadata (with its session token), each handing out temporary keys that sign the
// Parameter Store requests.
TEST(SecretsE2E, ContainerAndInstanceCredentialsStayOutOfLogsFilesAndRequests) {
  struct Case {
    std::string name;
    bool container;  // else instance metadata
  };
  for (const Case& c : {Case{"container endpoint", true}, Case{"instance metadata", false}}) {
    SCOPED_TRACE(c.name);
    const std::string container_token = RandomSecret(), secret_key = RandomSecret(),
                      session_token = RandomSecret(), ssm_token = RandomSecret(),
                      db_password = RandomSecret();
    const json keys = {{"access_key_id", "ASIAPROVIDERTEST"},
                       {"secret_access_key", secret_key},
                       {"session_token", session_token},
                       {"expires", "2099-01-01T00:00:00Z"}};
    json scenario = ParameterStoreScenario(ssm_token);
    scenario["credentials"] = json::array();
    if (c.container) {
      scenario["container"] = {{"path", "/v2/credentials/task-1"},
                               {"authorization", container_token},
                               {"credentials", keys}};
    } else {
      scenario["imds"] = {{"role", "kx-instance-role"},
                          {"region", "us-east-1"},
                          {"require_token", true},
                          {"credentials", keys}};
    }
    aws::testing::FakeAws fake(scenario);
    auto env = fake.Environment();
    env.erase("AWS_ACCESS_KEY_ID");
    env.erase("AWS_SECRET_ACCESS_KEY");
    if (c.container) {
      env["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = fake.Url() + "/v2/credentials/task-1";
      env["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = container_token;
    } else {
      env["AWS_EC2_METADATA_DISABLED"] = "false";
      env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = fake.Url();
    }
    AgentRun run(UserScenario("mon", db_password, R"(["clusterMonitor", "readAnyDatabase"])"));
    run.Start(Creds(run.db.port(), "mon", db_password), {"--parameter-store-prefix", "/kx/"}, env);
    ASSERT_TRUE(run.WaitForLog("authenticated with creds mon:****@127.0.0.1:", 30s))
        << run.agent->Stderr() << run.Files();
    std::string sent_token, set_password, reported_token;
    auto evidence = run.Stop(&sent_token, &set_password, &reported_token);
    EXPECT_EQ(sent_token, "Bearer " + ssm_token);
    std::vector<std::string> sessions, web_tokens;
    for (Evidence& e : AwsEvidence(fake, &sessions, &web_tokens)) evidence.push_back(std::move(e));
    std::map<std::string, std::string> secrets = {{"the AWS secret key", secret_key},
                                                  {"the AWS session token", session_token},
                                                  {"the secure string", ssm_token},
                                                  {"the database password", db_password}};
    if (c.container) {
      secrets["the container authorization token"] = container_token;
    } else {
      // The metadata service's session tokens, which fake-aws makes up.
      // The random part after the counted name ("imds-token-<n>-").
      for (const std::string& t : sessions) {
        if (t != session_token)
          secrets["the instance-metadata token " + t] = t.substr(t.rfind('-') + 1);
      }
      ASSERT_GT(secrets.size(), 4u) << "no instance-metadata request carried a session token";
    }
    ASSERT_TRUE(std::count(sessions.begin(), sessions.end(), session_token) > 0)
        << "no request signed with the provider's credentials";
    ExpectNoLeak(evidence, secrets);
  }
}

// The shared credentials file: a profile whose role is assumed (AssumeRole, with an external
// id, which AWS does not treat as a secret) with the static keys of its source profile; the
// role's keys sign the Parameter Store requests.
TEST(SecretsE2E, SharedFileKeysAndAssumedRoleStayOutOfLogsFilesAndRequests) {
  const std::string source_secret = RandomSecret(), role_secret = RandomSecret(),
                    role_session = RandomSecret(), external_id = RandomSecret(),
                    ssm_token = RandomSecret(), db_password = RandomSecret();
  const std::string role_arn = "arn:aws:iam::123456789012:role/kx-shared";
  json scenario = ParameterStoreScenario(ssm_token);
  scenario["credentials"] = {
      {{"access_key_id", "AKIASHAREDSOURCE"}, {"secret_access_key", source_secret}}};
  scenario["roles"] = {{{"arn", role_arn},
                        {"external_id", external_id},
                        {"credentials",
                         {{"access_key_id", "ASIASHAREDROLE"},
                          {"secret_access_key", role_secret},
                          {"session_token", role_session},
                          {"expires", "2099-01-01T00:00:00Z"}}}}};
  aws::testing::FakeAws fake(scenario);
  AgentRun run(UserScenario("mon", db_password, R"(["clusterMonitor", "readAnyDatabase"])"));
  testutil::WriteFile(run.inputs.File("aws-credentials"),
                      "[source]\naws_access_key_id = AKIASHAREDSOURCE\naws_secret_access_key = " +
                          source_secret + "\n");
  testutil::WriteFile(run.inputs.File("aws-config"),
                      "[profile kx]\nrole_arn = " + role_arn +
                          "\nsource_profile = source\nexternal_id = " + external_id + "\n");
  auto env = fake.Environment({{"AWS_SHARED_CREDENTIALS_FILE", run.inputs.File("aws-credentials")},
                               {"AWS_CONFIG_FILE", run.inputs.File("aws-config")},
                               {"AWS_PROFILE", "kx"}});
  env.erase("AWS_ACCESS_KEY_ID");
  env.erase("AWS_SECRET_ACCESS_KEY");
  run.Start(Creds(run.db.port(), "mon", db_password), {"--parameter-store-prefix", "/kx/"}, env);
  ASSERT_TRUE(run.WaitForLog("authenticated with creds mon:****@127.0.0.1:", 30s))
      << run.agent->Stderr() << run.Files();
  std::string sent_token, set_password, reported_token;
  auto evidence = run.Stop(&sent_token, &set_password, &reported_token);
  EXPECT_EQ(sent_token, "Bearer " + ssm_token);
  std::vector<std::string> sessions, web_tokens;
  for (Evidence& e : AwsEvidence(fake, &sessions, &web_tokens)) evidence.push_back(std::move(e));
  ASSERT_FALSE(sessions.empty()) << "no request signed with the role's credentials";
  for (const std::string& s : sessions) EXPECT_EQ(s, role_session);
  ExpectNoLeak(evidence, {{"the source profile's secret key", source_secret},
                          {"the role's secret key", role_secret},
                          {"the role's session token", role_session},
                          {"the secure string", ssm_token},
                          {"the database password", db_password}});
}

}  // namespace
}  // namespace kx

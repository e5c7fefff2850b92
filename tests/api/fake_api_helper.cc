#include "api/fake_api_helper.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "net/http_client.h"

namespace kx::testutil {

namespace {
// Control requests go straight to the stand-in, bypassing any process-wide transport a test set.
net::HttpResult Control(const std::string& method, const std::string& url, std::string body,
                        bool tls) {
  net::HttpClient c;
  c.Timeout = std::chrono::seconds(10);
  auto t = std::make_shared<net::Transport>();
  t->insecure_skip_verify = tls;
  c.transport = t;
  net::HttpRequest req;
  req.Method = method;
  req.URL = url;
  if (!body.empty()) req.Body = std::move(body);
  return c.Do(req);
}
}  // namespace

FakeApi::FakeApi(std::vector<std::string> extra, bool tls) : port_(FreeTcpPort()), tls_(tls) {
  std::vector<std::string> argv = {BinaryPath("KX_FAKE_API_BIN", "tools/fake-api/fake-api"),
                                   "--port", std::to_string(port_)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  proc_ = std::make_unique<ChildProcess>(argv);
  if (!proc_->WaitForOutput("listening on", std::chrono::seconds(30))) {
    throw std::runtime_error("fake-api did not start: " + proc_->Stderr());
  }
}

FakeApi::~FakeApi() = default;

std::string FakeApi::BaseURL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeApi::SetScenario(const std::string& json) {
  auto r = Control("PUT", BaseURL() + "/_fake/scenario", json, tls_);
  if (!r.Err.ok() || !r.Response || r.Response->StatusCode != 200) {
    throw std::runtime_error("cannot set the fake-api scenario: " + r.Err.Message());
  }
}

nlohmann::json FakeApi::Requests() {
  auto r = Control("GET", BaseURL() + "/_fake/requests", "", tls_);
  if (!r.Err.ok() || !r.Response) throw std::runtime_error("cannot read fake-api requests");
  return nlohmann::json::parse(r.Response->Body);
}

void FakeApi::ClearRequests() { Control("DELETE", BaseURL() + "/_fake/requests", "", tls_); }

StderrCapture::StderrCapture() : path_(dir_.File("stderr")) {
  std::fflush(stderr);
  saved_ = dup(2);
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 2);
  close(fd);
}

StderrCapture::~StderrCapture() { Text(); }

std::string StderrCapture::Text() {
  if (!done_) {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    done_ = true;
    text_ = ReadFile(path_);
  }
  return text_;
}

}  // namespace kx::testutil

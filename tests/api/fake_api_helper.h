// A fake-api process on a free loopback port for one test, with helpers to set its scenario
// and read what it recorded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testutil/testutil.h"

namespace kx::testutil {

class FakeApi {
 public:
  // extra: more command-line arguments (for example --tls-cert/--tls-key).
  explicit FakeApi(std::vector<std::string> extra = {}, bool tls = false);
  ~FakeApi();

  int port() const { return port_; }
  std::string BaseURL() const;  // "http://127.0.0.1:N" (https with TLS)
  // Replaces the scenario (the JSON of fake-api's --scenario file).
  void SetScenario(const std::string& json);
  // Every request recorded so far.
  nlohmann::json Requests();
  void ClearRequests();

 private:
  int port_;
  bool tls_;
  std::unique_ptr<ChildProcess> proc_;
};

// Captures what the process writes to standard error (the logger's output) while alive.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string Text();  // restores stderr and returns what was written

 private:
  int saved_ = -1;
  TempDir dir_;
  std::string path_;
  bool done_ = false;
  std::string text_;
};

}  // namespace kx::testutil

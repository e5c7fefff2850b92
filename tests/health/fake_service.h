// A recording stand-in for the service API, for the health and tag tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "health/service.h"

namespace kx::health::testing {

class FakeService final : public Service {
 public:
  // How the next calls are answered: 0 is a transport error, anything else a status code.
  void AnswerWith(int status) {
    std::lock_guard<std::mutex> g(mu_);
    status_ = status;
  }

  Error CheckIn(uint64_t host, const std::string& agent, const api::AgentStatus& status,
                Reply* reply) override {
    return Record([&] { checkins.push_back({host, agent, status}); }, reply);
  }
  Error CreateEvent(const api::Event& event, Reply* reply) override {
    return Record([&] { events.push_back(event); }, reply);
  }
  Error PublishFeatures(uint64_t, const std::string&, const std::vector<api::AgentFeature>& f,
                        Reply* reply) override {
    return Record([&] { features.push_back(f); }, reply);
  }
  Error ReportVariables(uint64_t, const std::map<std::string, std::string>& v,
                        Reply* reply) override {
    return Record([&] { variables.push_back(v); }, reply);
  }
  Error ModifyTags(uint64_t, const std::vector<api::Tag>& add, const std::vector<std::string>& rm,
                   Reply* reply) override {
    return Record([&] { tags.push_back({add, rm}); }, reply);
  }

  // Blocks (real time, bounded) until at least n calls were made; false on time-out.
  bool WaitCalls(size_t n) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(10), [&] { return calls_ >= n; });
  }
  size_t Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }

  struct CheckinCall {
    uint64_t host;
    std::string agent;
    api::AgentStatus status;
  };
  struct TagsCall {
    std::vector<api::Tag> additions;
    std::vector<std::string> removals;
  };
  // Read them only once the calls are known to have happened (WaitCalls) and no more are due.
  std::vector<CheckinCall> checkins;
  std::vector<api::Event> events;
  std::vector<std::vector<api::AgentFeature>> features;
  std::vector<std::map<std::string, std::string>> variables;
  std::vector<TagsCall> tags;

  template <typename T>
  T Locked(const T& v) {
    std::lock_guard<std::mutex> g(mu_);
    return v;
  }

 private:
  template <typename F>
  Error Record(F f, Reply* reply) {
    std::lock_guard<std::mutex> g(mu_);
    f();
    ++calls_;
    cv_.notify_all();
    if (status_ == 0) {
      if (reply) *reply = Reply{};
      return Error("connection refused");
    }
    if (reply) *reply = Reply{status_, std::to_string(status_) + (status_ == 200 ? " OK" : " Err")};
    if (status_ > 299) return Error("HTTP Status Code: " + std::to_string(status_));
    return Error();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  size_t calls_ = 0;
  int status_ = 200;
};

}  // namespace kx::health::testing

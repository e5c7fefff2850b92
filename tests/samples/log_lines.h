// The logger's lines kept in memory while the object lives (the logger writes to standard error
// again afterwards).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace kx::samples {

class LogLines {
 public:
  LogLines() : out_(std::make_shared<Sink>()) { log::SetOutput(out_, false); }
  ~LogLines() { log::SetOutput(nullptr); }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> g(out_->mu);
    return out_->lines;
  }
  // Lines that contain text.
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string All() const {
    std::string s;
    for (const auto& l : Lines()) s += l;
    return s;
  }

 private:
  struct Sink : log::Output {
    std::mutex mu;
    std::vector<std::string> lines;
    Error Write(std::string_view line) override {
      std::lock_guard<std::mutex> g(mu);
      lines.emplace_back(line);
      return Error();
    }
  };
  std::shared_ptr<Sink> out_;
};

}  // namespace kx::samples

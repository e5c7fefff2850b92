// Captures what the logger writes to standard error while the object lives. Header-only so that
// every test folder can use it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "log/log.h"

namespace kx::testutil {

class LogCapture {
 public:
  explicit LogCapture(int level = log::DEBUG) : saved_level_(log::GetLevel()) {
    char tmpl[] = "/tmp/kx_log_capture_XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(fd_, 2);
    log::SetLevel(level);
  }
  ~LogCapture() {
    Stop();
    close(fd_);
    unlink(path_.c_str());
  }
  void Stop() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    log::SetLevel(saved_level_);
  }
  std::string Text() const {
    std::fflush(stderr);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Has(const std::string& s) const { return Text().find(s) != std::string::npos; }
  size_t Count(const std::string& s) const {
    std::string t = Text();
    size_t n = 0;
    for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++n;
    return n;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  int saved_level_;
  std::string path_;
};

}  // namespace kx::testutil

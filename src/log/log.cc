#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace kx::log {

namespace {
std::atomic<int> current_level{INFO};
std::mutex write_mu;
const char* const kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                              "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
}  // namespace

const char* LevelName(int level) { return level >= 0 && level <= 7 ? kNames[level] : "UNKNOWN"; }

void SetLevel(int level) {
  if (level < 0) level = 0;
  if (level > 7) level = 7;
  current_level.store(level == SOURCE ? DEBUG : level);
}

int GetLevel() { return current_level.load(); }

bool Enabled(int level) { return current_level.load() >= level; }

void Write(int level, std::string_view msg) {
  int cur = current_level.load();
  if (cur < level || level <= DISABLED) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = stamp;
  line += ' ';
  line += cur >= INFO
              ? Sprintf("[%s] pid[%d] %s", LevelName(level), static_cast<int>(getpid()), msg)
              : Sprintf("[%s] %s", LevelName(level), msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> g(write_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void FatalMessage(std::string_view msg) {
  if (current_level.load() > DISABLED) {
    int saved = current_level.load();
    current_level.store(std::max(saved, static_cast<int>(FATAL)));
    Write(FATAL, msg);
  }
  std::exit(1);
}

}  // namespace kx::log

// The process-wide logger.
//
// Eight levels (DISABLED .. SOURCE); a message of level L is written when the current level is at
// least L. Each function has a formatted form (Go-style placeholders, see core/format.h) and a
// line form (operands separated by blanks). One line is written at a time; every function is
// safe to call from any task.
#pragma once

#include <string>
#include <string_view>

#include "core/format.h"

namespace kx::log {

enum Level : int {
  DISABLED = 0,
  FATAL = 1,
  ERROR = 2,
  WARN = 3,
  INFO = 4,
  VERBOSE = 5,
  DEBUG = 6,
  SOURCE = 7,
};

const char* LevelName(int level);

// Clamps to 0..7; SOURCE turns on file:line and is stored as DEBUG.
void SetLevel(int level);
int GetLevel();
bool Enabled(int level);

// Writes msg at level (when enabled). Fatal exits the process with status 1 after writing.
void Write(int level, std::string_view msg);
[[noreturn]] void FatalMessage(std::string_view msg);

template <typename... A>
std::string Join(const A&... a) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), first = false, FmtArg(a).Append(out, 'v', "", -1, -1)), ...);
  return out;
}

template <typename... A>
void Debugf(std::string_view f, const A&... a) {
  if (Enabled(DEBUG)) Write(DEBUG, Sprintf(f, a...));
}
template <typename... A>
void Debugln(const A&... a) {
  if (Enabled(DEBUG)) Write(DEBUG, Join(a...));
}
template <typename... A>
void Verbosef(std::string_view f, const A&... a) {
  if (Enabled(VERBOSE)) Write(VERBOSE, Sprintf(f, a...));
}
template <typename... A>
void Printf(std::string_view f, const A&... a) {
  if (Enabled(INFO)) Write(INFO, Sprintf(f, a...));
}
template <typename... A>
void Println(const A&... a) {
  if (Enabled(INFO)) Write(INFO, Join(a...));
}
template <typename... A>
void Warnf(std::string_view f, const A&... a) {
  if (Enabled(WARN)) Write(WARN, Sprintf(f, a...));
}
template <typename... A>
void Warnln(const A&... a) {
  if (Enabled(WARN)) Write(WARN, Join(a...));
}
template <typename... A>
void Errorf(std::string_view f, const A&... a) {
  if (Enabled(ERROR)) Write(ERROR, Sprintf(f, a...));
}
template <typename... A>
[[noreturn]] void Fatalf(std::string_view f, const A&... a) {
  FatalMessage(Sprintf(f, a...));
}
template <typename... A>
[[noreturn]] void Fatalln(const A&... a) {
  FatalMessage(Join(a...));
}

}  // namespace kx::log

#include "proc/stack.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace kx::proc {

namespace {

// "binary(_ZN2kx4TaskC2Ev+0x1f) [0x55d0]" -> "binary(kx::Task::Task()+0x1f) [0x55d0]".
std::string Demangle(const char* frame) {
  std::string s = frame;
  size_t open = s.find('(');
  size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !name) return s;
  return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

}  // namespace

std::string StackTrace(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 1 + skip; i < n; ++i) {  // frame 0 is this function
    out += "\t";
    out += symbols ? Demangle(symbols.get()[i]) : "?";
    out += "\n";
  }
  return out;
}

FaultInfo CurrentFault() {
  FaultInfo info;
  try {
    throw;
  } catch (const Fault& f) {
    info.what = f.what();
    info.stack = f.Stack();
  } catch (const std::exception& e) {
    info.what = e.what();
    info.stack = StackTrace(1);
  } catch (...) {
    info.what = "unknown fault";
    info.stack = StackTrace(1);
  }
  return info;
}

}  // namespace kx::proc

// Stack traces name the program's own functions, those with internal linkage included (an
// anonymous namespace's, a static function's), which the dynamic symbol table does not hold.
#include "proc/stack.h"

#include <gtest/gtest.h>

#include <string>

namespace kx::proc {
namespace {

[[gnu::noipa]] std::string TraceFromAnInternalFunction(int depth) {
  if (depth > 0) {
    std::string s = TraceFromAnInternalFunction(depth - 1);
    asm volatile("" ::: "memory");  // the recursion stays a call, not a loop
    return s;
  }
  return StackTrace();
}

[[gnu::noipa]] static std::string TraceFromAStaticFunction() {
  std::string s = StackTrace();
  asm volatile("" ::: "memory");
  return s;
}

TEST(StackTrace, NamesFunctionsWithInternalLinkage) {
  const std::string trace = TraceFromAnInternalFunction(2);
  // The three calls, each with its offset, inside the test's own frame.
  const std::string frame = "kx::proc::(anonymous namespace)::TraceFromAnInternalFunction(int)+0x";
  size_t first = trace.find(frame);
  ASSERT_NE(first, std::string::npos) << trace;
  size_t count = 0, last = first;
  for (size_t at = first; at != std::string::npos; at = trace.find(frame, at + 1)) {
    ++count;
    last = at;
  }
  EXPECT_EQ(count, 3u) << trace;
  EXPECT_GT(trace.find("NamesFunctionsWithInternalLinkage"), last) << trace;

  const std::string s = TraceFromAStaticFunction();
  EXPECT_NE(s.find("TraceFromAStaticFunction()+0x"), std::string::npos) << s;
}

}  // namespace
}  // namespace kx::proc

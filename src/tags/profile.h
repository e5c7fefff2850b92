// Profiles of the agent itself, captured at a fixed interval and uploaded to the service.
//
// The option "profiling" has the form type/interval ("cpu/30s"). Only "cpu" is captured: the
// gperftools CPU profiler, loaded with dlopen the first time a profile is asked for, so an agent
// that never profiles maps none of it. Its samples are written to an anonymous in-memory file and
// uploaded unchanged, in the gperftools profile format that `pprof` reads.
//
// The other profile words a Go agent knows ("heap", "block", "mutex", "threadcreate",
// "goroutine") have no honest counterpart in this process without changing its allocator or its
// locks, so they are refused like any unknown type rather than uploading an empty profile.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"

namespace kx::tags {

struct ProfileOption {
  std::string type;
  Duration interval{};
};

inline constexpr Duration kMaxProfileInterval = std::chrono::hours(24);

// Parses the option value; errors are "prof: option '%s' isn't type/duration", "prof: bad
// duration in option '%s': %v" and "prof: bad profile type in option '%s'". An interval that is not
// positive or exceeds kMaxProfileInterval is refused with the bad-duration text.
Result<ProfileOption> ParseProfileOption(const std::string& value);

// Captures one kind of profile. Start begins a capture; Stop ends it and returns its bytes.
class Profiler {
 public:
  virtual ~Profiler() = default;
  virtual Error Start() = 0;
  virtual Result<std::string> Stop() = 0;
};

// The gperftools CPU profiler. Start fails with the loader's message when libprofiler is missing.
std::unique_ptr<Profiler> NewCpuProfiler();

// Uploads one profile: (type, bytes).
using ProfileUploader = std::function<Error(const std::string&, const std::string&)>;

// Runs until an error ends it and returns that error: logs "will send %s profile every %v", then
// for ever captures one profile per interval and uploads it, logging "sent <type> profile" or
// the warning "error sending <type> profile: <error>" (an upload failure does not stop it).
// profiler may be null, which selects the one for the type.
Error Profile(const std::string& option, const ProfileUploader& upload, Clock& clock,
              std::unique_ptr<Profiler> profiler = nullptr);

}  // namespace kx::tags

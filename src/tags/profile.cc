#include "tags/profile.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "config/value.h"
#include "core/format.h"
#include "core/sys_error.h"
#include "log/log.h"

namespace kx::tags {

Result<ProfileOption> ParseProfileOption(const std::string& value) {
  const size_t slash = value.find('/');
  if (slash == std::string::npos || value.find('/', slash + 1) != std::string::npos) {
    return Error(Sprintf("prof: option '%s' isn't type/duration", value));
  }
  ProfileOption o;
  o.type = value.substr(0, slash);
  Result<Duration> d = config::ParseDuration(std::string_view(value).substr(slash + 1));
  if (!d) return Error(Sprintf("prof: bad duration in option '%s': %v", value, d.error()));
  // A capture needs time to take samples (zero or negative would upload in a tight loop), and a
  // profile a day apart is as rare as anyone diagnosing the agent wants.
  if (*d <= Duration::zero() || *d > kMaxProfileInterval) {
    return Error(Sprintf(
        "prof: bad duration in option '%s': %v", value,
        Error("the interval must be positive and at most " + FormatDuration(kMaxProfileInterval))));
  }
  o.interval = *d;
  if (o.type != "cpu") return Error(Sprintf("prof: bad profile type in option '%s'", value));
  return o;
}

namespace {

// libprofiler's entry points, resolved once. The library stays loaded for the process's life.
struct ProfilerLib {
  int (*start)(const char*) = nullptr;
  void (*stop)() = nullptr;
  std::string error;
};

const ProfilerLib& LoadProfilerLib() {
  static ProfilerLib lib = [] {
    ProfilerLib l;
    void* h = dlopen("libprofiler.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = dlerror();
      l.error = e ? e : "libprofiler.so.0 cannot be loaded";
      return l;
    }
    l.start = reinterpret_cast<int (*)(const char*)>(dlsym(h, "ProfilerStart"));
    l.stop = reinterpret_cast<void (*)()>(dlsym(h, "ProfilerStop"));
    if (!l.start || !l.stop) l.error = "libprofiler.so.0 lacks ProfilerStart/ProfilerStop";
    return l;
  }();
  return lib;
}

// Reads the whole file behind fd from its start.
Result<std::string> ReadAll(int fd) {
  std::string out;
  char buf[64 * 1024];
  off_t at = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("read profile: " + ErrnoText(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

class CpuProfiler final : public Profiler {
 public:
  ~CpuProfiler() override {
    if (running_) LoadProfilerLib().stop();
    if (fd_ >= 0) close(fd_);
  }

  Error Start() override {
    const ProfilerLib& lib = LoadProfilerLib();
    if (!lib.error.empty()) return Error(lib.error);
    if (fd_ < 0) {
      // The samples go to an anonymous file: nothing on disk, nothing left behind.
      fd_ = memfd_create("kx-cpu-profile", MFD_CLOEXEC);
      if (fd_ < 0) return Error("memfd_create: " + ErrnoText(errno));
    }
    if (ftruncate(fd_, 0) != 0) return Error("truncate profile: " + ErrnoText(errno));
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    if (!lib.start(path.c_str())) return Error("the profiler did not start");
    running_ = true;
    return Error();
  }

  Result<std::string> Stop() override {
    if (!running_) return Error("the profiler is not running");
    LoadProfilerLib().stop();  // flushes and closes its own descriptor
    running_ = false;
    return ReadAll(fd_);
  }

 private:
  int fd_ = -1;
  bool running_ = false;
};

}  // namespace

std::unique_ptr<Profiler> NewCpuProfiler() { return std::make_unique<CpuProfiler>(); }

Error Profile(const std::string& option, const ProfileUploader& upload, Clock& clock,
              std::unique_ptr<Profiler> profiler) {
  Result<ProfileOption> o = ParseProfileOption(option);
  if (!o) return o.error();
  if (!profiler) profiler = NewCpuProfiler();
  log::Printf("will send %s profile every %v", o->type, o->interval);
  for (;;) {
    if (Error err = profiler->Start()) {
      return Error(Sprintf("prof: error starting CPU profile: %v", err));
    }
    clock.Sleep(o->interval);
    Result<std::string> bytes = profiler->Stop();
    if (!bytes) return Error(Sprintf("prof: error reading CPU profile: %v", bytes.error()));
    if (Error err = upload(o->type, *bytes)) {
      log::Warnln("error sending", o->type, "profile:", err);
    } else {
      log::Println("sent", o->type, "profile");
    }
  }
}

}  // namespace kx::tags

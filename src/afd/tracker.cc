#include "afd/tracker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "afd/event_json.h"
#include "core/error.h"
#include "core/format.h"
#include "core/sys_error.h"
#include "core/task.h"
#include "log/log.h"

namespace kx::afd {

namespace {

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

Error WriteAll(int fd, const std::string& path, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    off += static_cast<size_t>(n);
  }
  return Error();
}

constexpr mode_t kFaultFileMode = 0640;

// Writes the fault file through a temporary file and a rename.
Error WriteFaultFile(const std::string& path, const Event& e) {
  Result<std::string> body = MarshalEvent(e);
  if (!body.ok()) return body.error();
  std::string data = *body + "\n";
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFaultFileMode);
  if (fd < 0) return PathError("open", tmp, errno);
  // The mode given to open is narrowed by the umask and ignored for a temporary file left behind;
  // the other agents on the host must be able to read the file whatever our umask is.
  Error err;
  if (::fchmod(fd, kFaultFileMode) != 0) err = PathError("chmod", tmp, errno);
  if (!err) err = WriteAll(fd, tmp, data);
  if (::close(fd) != 0 && !err) err = PathError("close", tmp, errno);
  if (err) return err;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Error(Sprintf("rename %s %s: %s", tmp, path, ErrnoText(errno)), "*os.LinkError", errno);
  }
  return Error();
}

// Reads a foreign fault file: only a regular file, never more than kMaxFileSize bytes, never
// blocking on a special file someone left in the directory.
Result<std::string> ReadFaultFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return PathError("stat", path, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(Sprintf("read %s: not a regular file", path));
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > Tracker::kMaxFileSize) {
      ::close(fd);
      return Error(Sprintf("read %s: fault file larger than %d bytes", path,
                           static_cast<long long>(Tracker::kMaxFileSize)));
    }
  }
  ::close(fd);
  return data;
}

// Lists the names in dir (without "." and "..").
Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return PathError("open", dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return PathError("readdirent", dir, e);
  return names;
}

bool IsForeignFaultFile(const std::string& name, const std::string& agent) {
  static constexpr std::string_view kSuffix = ".fault";
  return name.size() > kSuffix.size() &&
         name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0 &&
         name.find(agent) == std::string::npos;
}

// Whether the directory may have changed since its last listing, so that a quiet directory is
// not listed again on every tick. On Linux an inotify watch on the directory tells: an entry
// created, removed or renamed, the directory's own attributes changed, or the directory itself
// removed or moved (the watch is then set up again on the path). Each tick that finds no change
// counts, and the directory is listed all the same once in kListAtLeastEvery ticks: a change the
// watch cannot see (another directory mounted or linked over the path) waits that long at most.
// Without inotify, or when the watch cannot be set up, it always says yes.
class DirChanges {
 public:
  static constexpr int kListAtLeastEvery = 10;

  DirChanges() {
#if defined(__linux__)
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
#endif
  }
  ~DirChanges() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirChanges(const DirChanges&) = delete;
  DirChanges& operator=(const DirChanges&) = delete;

  // Called on a tick that could skip the listing.
  bool MayHaveChanged() {
    Drain();
    if (changed_ || wd_ < 0) return true;
    return ++quiet_ticks_ >= kListAtLeastEvery;
  }
  // Called just before each listing: the watch is in place before the directory is read, so a
  // change made while it is read shows at the next tick.
  void BeforeListing(const std::string& dir) {
    Drain();
#if defined(__linux__)
    if (fd_ >= 0 && wd_ < 0) {
      wd_ = ::inotify_add_watch(fd_, dir.c_str(),
                                IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
      if (wd_ < 0) log::Debugln(PathError("watch", dir, errno));
    }
#else
    (void)dir;
#endif
    changed_ = false;
    quiet_ticks_ = 0;
  }
  // After a listing that failed or must be repeated at the next tick.
  void ListAgain() { changed_ = true; }

 private:
  // Reads the pending events: any of them is a change; one that ends the watch drops it.
  void Drain() {
#if defined(__linux__)
    if (fd_ < 0) return;
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;  // EAGAIN: nothing more
      changed_ = true;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
        if (ev->mask & (IN_IGNORED | IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
          if (wd_ >= 0 && !(ev->mask & IN_IGNORED)) ::inotify_rm_watch(fd_, wd_);
          wd_ = -1;
        }
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      }
    }
#endif
  }

  int fd_ = -1;
  int wd_ = -1;
  bool changed_ = true;
  int quiet_ticks_ = 0;
};

// State shared by the two tasks: the configuration (fixed after Start) and the two halves of the
// linked shutdown.
struct Shared {
  std::string dir;
  Duration interlude;
  std::string file_name_format;
  std::string agent;
  RobustRunner runner;
  CheckinUpdate checkin;
  std::function<void()> watched;
  SubscriberPtr recording;
  SubscriberPtr watching;
  ChanPtr<Event> inbound;
  ChanPtr<Event> outbound;
  SignalPtr done;
  std::atomic<int> running{2};
  std::map<std::string, TimePoint> faults_seen;  // owned by the watching task
  DirChanges dir_changes;                        // owned by the watching task

  void Report(const char* task, const char* status) {
    if (checkin) checkin(task, status, "");
  }
};

// Runs body with the check-in protocol of a task: "Started" on entry, "Exited" on every way out,
// "Error" before it when a fault unwinds the body.
template <typename F>
void WithCheckin(Shared& s, const char* task, F body) {
  s.Report(task, "Started");
  try {
    body();
  } catch (...) {
    s.Report(task, "Error");
    s.Report(task, "Exited");
    throw;
  }
  s.Report(task, "Exited");
}

void RunGuarded(Shared& s, const std::function<void()>& body) {
  if (s.runner) {
    s.runner(body);
  } else {
    body();
  }
}

void Finish(Shared& s, const SubscriberPtr& other, const SubscriberPtr& own) {
  other->Nuke();
  own->Unsubscribe();
  if (s.running.fetch_sub(1) == 1) s.done->Close();
}

void RecordFault(Shared& s, const Event& e, const std::optional<TimePoint>& now) {
  TimePoint start = FromTs(e.Start);
  if (now && start + s.interlude < *now) {
    log::Debugf("fault is too old, ignoring: %s", GoSyntax(e));
    return;
  }
  log::Debugf("fault is recent (%v now:%v): %s", start, now, GoSyntax(e));
  if (Error err = WriteFaultFile(FaultFilePath(s.dir, s.file_name_format, e.UUID), e)) {
    log::Warnln(err);
  }
}

void RecordFaults(Shared& s) {
  WithCheckin(s, Tracker::kRecordTask, [&] {
    ChanPtr<TimePoint> ticks = s.recording->C();
    std::optional<TimePoint> now;  // the latest tick; none yet is the zero time
    for (;;) {
      std::optional<TimePoint> tick;
      std::optional<Event> e;
      int i = Select().Recv(*ticks, tick).Recv(*s.inbound, e).Wait();
      if (i == 0) {
        if (!tick) return;
        s.Report(Tracker::kRecordTask, "OK");
        now = *tick;
      } else {
        if (!e) return;
        RecordFault(s, *e, now);
      }
    }
  });
}

void ExamineNew(Shared& s, const std::string& name, TimePoint t) {
  std::string path = JoinPath(s.dir, name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    log::Warnln(PathError("lstat", path, errno));
    return;
  }
  TimePoint mtime =
      FromUnixNanos(static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
  if (mtime < t - s.interlude) return;  // stale: only removed later
  Result<std::string> data = ReadFaultFile(path);
  if (!data.ok()) {
    log::Warnln(data.error());
    return;
  }
  Result<Event> e = UnmarshalEvent(*data);
  if (!e.ok()) {
    log::Warnf("Couldn't unmarshall JSON for fault file %v: %v", name, e.error());
    return;
  }
  if (s.outbound->TrySend(std::move(*e)) == SendStatus::kSent) {
    log::Println("acknowledged fault", name);
  } else {
    log::Debugln("couldn't send fault notification to channel");
    s.faults_seen.erase(name);  // look again at the next tick
  }
}

void WatchTick(Shared& s, TimePoint t) {
  if (s.faults_seen.empty() && !s.dir_changes.MayHaveChanged()) {
    // Listed before, readable then and unchanged since, with no foreign file in it.
    s.Report(Tracker::kWatchTask, "OK");
    return;
  }
  s.dir_changes.BeforeListing(s.dir);
  Result<std::vector<std::string>> names = ListDir(s.dir);
  if (!names.ok()) {
    s.dir_changes.ListAgain();
    s.Report(Tracker::kWatchTask, "Error");
    log::Warnln(names.error());
    return;
  }
  // A readable directory is the progress this task promises; a foreign file that cannot be read
  // or decoded is that file's problem and has its own warning.
  s.Report(Tracker::kWatchTask, "OK");
  std::set<std::string> listed;
  for (const std::string& name : *names) {
    if (!IsForeignFaultFile(name, s.agent)) continue;
    listed.insert(name);
    auto seen = s.faults_seen.find(name);
    if (seen != s.faults_seen.end()) {
      if (t - seen->second > Tracker::kRemoveAfter) {
        std::string path = JoinPath(s.dir, name);
        if (::unlink(path.c_str()) != 0) log::Debugln(PathError("remove", path, errno));
        s.faults_seen.erase(seen);
      }
      continue;
    }
    s.faults_seen.emplace(name, t);
    ExamineNew(s, name, t);
  }
  // Files another agent removed first are forgotten too, so the map cannot grow for ever.
  for (auto it = s.faults_seen.begin(); it != s.faults_seen.end();) {
    it = listed.count(it->first) ? std::next(it) : s.faults_seen.erase(it);
  }
  // A foreign file is looked at again at the next tick, whether it is still to be removed or
  // could not be handed on.
  if (!listed.empty()) s.dir_changes.ListAgain();
}

void WatchFaults(Shared& s) {
  WithCheckin(s, Tracker::kWatchTask, [&] {
    ChanPtr<TimePoint> ticks = s.watching->C();
    while (std::optional<TimePoint> t = ticks->Recv()) {
      WatchTick(s, *t);
      if (s.watched) s.watched();
    }
  });
}

}  // namespace

std::string FaultFilePath(const std::string& dir, const std::string& file_name_format,
                          const std::string& uuid) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return JoinPath(d, Sprintf(file_name_format, uuid));
}

void Tracker::Start(SubscriberPtr recording, SubscriberPtr watching, ChanPtr<Event> inbound,
                    ChanPtr<Event> outbound) {
  auto s = std::make_shared<Shared>();
  s->dir = NotifyDir;
  while (s->dir.size() > 1 && s->dir.back() == '/') s->dir.pop_back();
  s->interlude = Interlude;
  s->file_name_format = FaultFileName;
  s->agent = AgentName;
  s->runner = Runner;
  s->checkin = Checkin;
  s->watched = Watched;
  s->recording = std::move(recording);
  s->watching = std::move(watching);
  s->inbound = std::move(inbound);
  s->outbound = std::move(outbound);
  s->done = done_;
  // Mark both subscriptions started now, so that no tick is lost before the tasks run.
  s->recording->C();
  s->watching->C();
  Go(kRecordTask, [s] {
    RunGuarded(*s, [&] { RecordFaults(*s); });
    Finish(*s, s->watching, s->recording);
  });
  Go(kWatchTask, [s] {
    RunGuarded(*s, [&] { WatchFaults(*s); });
    Finish(*s, s->recording, s->watching);
  });
}

}  // namespace kx::afd

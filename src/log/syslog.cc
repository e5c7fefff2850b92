#include "log/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/sys_error.h"

namespace kx::log {

namespace {

int ConnectUnix(const std::string& path, int type) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

SyslogWriter::SyslogWriter(std::string tag, int priority, std::string socket_path, Clock& clock)
    : tag_(std::move(tag)), priority_(priority), socket_path_(std::move(socket_path)),
      clock_(clock) {}

SyslogWriter::~SyslogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<SyslogWriter>> SyslogWriter::Dial(const std::string& tag, int priority,
                                                         const std::string& socket_path,
                                                         Clock& clock) {
  if (priority < 0 || priority > (23 << 3 | 7)) return Error("log/syslog: invalid priority");
  std::unique_ptr<SyslogWriter> w(new SyslogWriter(tag, priority, socket_path, clock));
  if (Error err = w->Connect()) return err;
  return w;
}

Error SyslogWriter::Connect() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  std::vector<std::string> paths;
  if (!socket_path_.empty()) {
    paths.push_back(socket_path_);
  } else {
    paths = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  }
  for (const std::string& p : paths) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int fd = ConnectUnix(p, type);
      if (fd >= 0) {
        fd_ = fd;
        stream_ = type == SOCK_STREAM;
        return Error();
      }
    }
  }
  return Error("Unix syslog delivery error");
}

Error SyslogWriter::WriteOnce(const std::string& packet) {
  if (fd_ < 0) return Error("log/syslog: not connected");
  size_t done = 0;
  while (done < packet.size()) {
    ssize_t n = ::send(fd_, packet.data() + done, packet.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("write " + socket_path_ + ": " + ErrnoText(errno));
    }
    done += static_cast<size_t>(n);
    if (!stream_) break;  // a datagram goes whole or not at all
  }
  return Error();
}

Error SyslogWriter::Write(std::string_view msg) {
  std::time_t tt = static_cast<std::time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", months[tm.tm_mon], tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string packet = "<" + std::to_string(priority_) + ">" + stamp + " " + tag_ + "[" +
                       std::to_string(getpid()) + "]: ";
  packet.append(msg);
  if (packet.back() != '\n') packet += '\n';
  if (WriteOnce(packet).ok()) return Error();
  // The log daemon may have restarted: reconnect once.
  if (Error err = Connect()) return err;
  return WriteOnce(packet);
}

}  // namespace kx::log

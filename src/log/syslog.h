// A writer to the local system log.
//
// Each message goes out as one datagram (or one line on a stream socket) in the local form
// "<priority>Mmm dd hh:mm:ss tag[pid]: message\n". Dial tries the given socket, or the usual local
// log sockets (/dev/log, /var/run/syslog, /var/run/log), first as a datagram and then as a stream
// socket. A write that fails reconnects once and tries again.
//
// Thread-safety: none; the logger uses the writer under its own lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "log/log.h"

namespace kx::log {

// Priority "info" of facility 0.
constexpr int kSyslogInfo = 6;

class SyslogWriter final : public Output {
 public:
  static Result<std::unique_ptr<SyslogWriter>> Dial(const std::string& tag, int priority,
                                                    const std::string& socket_path = "",
                                                    Clock& clock = Clock::Real());
  ~SyslogWriter() override;

  Error Write(std::string_view msg) override;

 private:
  SyslogWriter(std::string tag, int priority, std::string socket_path, Clock& clock);
  Error Connect();
  Error WriteOnce(const std::string& packet);

  std::string tag_;
  int priority_;
  std::string socket_path_;
  Clock& clock_;
  int fd_ = -1;
  bool stream_ = false;
};

}  // namespace kx::log

// Helpers shared by the tests: free ports, child processes, temporary folders, built binaries.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kx::testutil {

// Polls pred until it holds, for at most limit; true when it held (it is checked once more at the
// limit). Every wait of the tests for something another task or process does goes through here,
// so that none is unbounded and none is a fixed sleep: the first checks follow each other closely,
// later ones back off to tens of milliseconds.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit);

// A TCP (or UDP) port on 127.0.0.1 that was free a moment ago.
int FreeTcpPort();
int FreeUdpPort();

// Whether this machine can listen on the IPv6 loopback address (::1).
bool HasIPv6Loopback();

// Path of a built program: the environment variable (e.g. KX_AGENT_BIN) when set, else
// <KX_BINARY_DIR>/<relative>.
std::string BinaryPath(const std::string& env_var, const std::string& relative);
std::string SourceDir();

// A temporary folder removed (with its content) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// A child process with its standard output and standard error captured into files.
class ChildProcess {
 public:
  // Starts argv[0] with the arguments; env entries are added to (or replace) the environment.
  // env adds to (or replaces in) this process's environment; the variables named in unset are
  // left out of it.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
               const std::vector<std::string>& unset = {});
  ~ChildProcess();  // kills (SIGKILL) and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits for the exit; the raw wait status, or nothing after the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the captured standard output (or error) contains text.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                     bool stderr_too = true) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  TempDir dir_;
};

// Exit status of a raw wait status, or -signal for a child killed by a signal.
int ExitCode(int wait_status);

}  // namespace kx::testutil

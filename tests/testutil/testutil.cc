#include "testutil/testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kx::testutil {

namespace {
int FreePort(int type) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}
}  // namespace

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The pause doubles from 20 us, so a condition that comes true quickly is seen quickly, up to
  // 40 ms: the end-to-end tests wait on one-second ticks, and each check may read and parse the
  // stand-ins' whole output, which a run of them in parallel under the sanitizers pays for.
  auto pause = std::chrono::microseconds(20);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(pause, deadline - std::chrono::steady_clock::now()));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(40));
  }
}

int FreeTcpPort() { return FreePort(SOCK_STREAM); }
int FreeUdpPort() { return FreePort(SOCK_DGRAM); }

bool HasIPv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

namespace {
// The agents the tests start take their run directory from the environment: one of the build's
// own per test process (see tests/CMakeLists.txt) unless one is set already. Per process, because
// ctest runs test processes side by side and two agents for the same host in one run directory
// would take each other's sniffer socket. The folders below fall back to the compiled-in defaults
// where they are read. The folder goes when the process ends (only in the process that made it:
// a forked child that exits without exec must not take it from its parent).
class OwnRunDir {
 public:
  OwnRunDir() {
    if (std::getenv("KX_RUN_DIR") != nullptr) return;
    const std::string base = KX_DEFAULT_BINARY_DIR "/run";
    path_ = base + "/" + std::to_string(getpid());
    mkdir(base.c_str(), 0755);
    mkdir(path_.c_str(), 0755);
    setenv("KX_RUN_DIR", path_.c_str(), 0);
    owner_ = getpid();
  }
  ~OwnRunDir() {
    if (path_.empty() || getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  std::string path_;
  pid_t owner_ = 0;
};
const OwnRunDir kRunDir;
}  // namespace

std::string BinaryPath(const std::string& env_var, const std::string& relative) {
  if (const char* v = std::getenv(env_var.c_str()); v && *v) return v;
  const char* dir = std::getenv("KX_BINARY_DIR");
  return std::string(dir ? dir : KX_DEFAULT_BINARY_DIR) + "/" + relative;
}

std::string SourceDir() {
  const char* dir = std::getenv("KX_SOURCE_DIR");
  return dir ? dir : KX_DEFAULT_SOURCE_DIR;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kxtest.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
                           const std::vector<std::string>& unset) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& k : unset) merged.erase(k);
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envs;
  for (auto& [k, v] : merged) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string out = dir_.File("stdout"), err = dir_.File("stderr");
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::to_string(rc));
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

void ChildProcess::Signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  std::optional<int> status;
  WaitFor(
      [&] {
        int st;
        if (reaped_ || waitpid(pid_, &st, WNOHANG) != pid_) return false;
        reaped_ = true;
        status = st;
        return true;
      },
      timeout);
  return status;
}

std::string ChildProcess::Stdout() const { return ReadFile(dir_.File("stdout")); }
std::string ChildProcess::Stderr() const { return ReadFile(dir_.File("stderr")); }

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                                 bool stderr_too) const {
  return WaitFor(
      [&] {
        return Stdout().find(text) != std::string::npos ||
               (stderr_too && Stderr().find(text) != std::string::npos);
      },
      timeout);
}

int ExitCode(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
  return -1000;
}

}  // namespace kx::testutil

// aggr-dump: a stand-in for the metrics aggregator.
//
// Listens on a UDP address and/or a unix stream socket, checks every batch (length field equals
// the datagram or frame length, count field equals the entries, kind codes valid), accepts text
// lines too, and prints what arrives:
//
//   --format lines    one line per observation: "<ts> <host> <name> <value> <kind>" (default;
//                     "-" as ts for text lines, which carry none)
//   --format json     one JSON object per observation, for tests
//   --format summary  one line per second with the counts
//
// Invalid input is reported on standard error and counted, never fatal. A zero-length datagram is
// the agent's probe and only counted. On SIGINT or SIGTERM it prints the totals to standard error
// and exits with status 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "metrics/batch_decode.h"

namespace {

using kx::metrics::DecodedBatch;

int signal_pipe[2] = {-1, -1};

void OnSignal(int) {
  char c = 1;
  [[maybe_unused]] ssize_t n = write(signal_pipe[1], &c, 1);
}

enum class Format { kLines, kJson, kSummary };
enum class Proto { kAuto, kBin, kText };

struct Totals {
  uint64_t batches = 0, lines = 0, observations = 0, invalid = 0, probes = 0, bytes = 0;
};

struct Options {
  std::string udp;
  std::string unix_path;
  Format format = Format::kLines;
  Proto proto = Proto::kAuto;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "aggr-dump: %s\nusage: aggr-dump [--udp host:port] [--unix path] "
               "[--format lines|json|summary] [--proto auto|bin|text]\n",
               why);
  std::exit(2);
}

std::string Value(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char b[400];
  auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::fixed);
  return std::string(b, r.ptr);
}

class Dumper {
 public:
  explicit Dumper(Format f) : format_(f) {}

  void Observation(const char* proto, bool has_ts, uint32_t ts, uint64_t host,
                   const std::string& name, double value, uint8_t kind) {
    ++totals.observations;
    ++second_obs_;
    if (format_ == Format::kLines) {
      std::string line = has_ts ? std::to_string(ts) : "-";
      line += ' ' + std::to_string(host) + ' ' + name + ' ' + Value(value) + ' ' +
              static_cast<char>(kind) + '\n';
      std::fputs(line.c_str(), stdout);
    } else if (format_ == Format::kJson) {
      nlohmann::json j;
      if (has_ts) j["ts"] = ts;
      j["host"] = host;
      j["name"] = name;
      if (std::isfinite(value)) {
        j["value"] = value;
      } else {
        j["value"] = Value(value);
      }
      j["kind"] = std::string(1, static_cast<char>(kind));
      j["proto"] = proto;
      std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '\n';
      std::fputs(line.c_str(), stdout);
    }
    std::fflush(stdout);
  }

  void Invalid(const std::string& from, size_t n, const std::string& why) {
    ++totals.invalid;
    ++second_invalid_;
    std::fprintf(stderr, "aggr-dump: invalid input from %s (%zu bytes): %s\n", from.c_str(), n,
                 why.c_str());
  }

  void Batch(const DecodedBatch& b, size_t n) {
    ++totals.batches;
    ++second_batches_;
    totals.bytes += n;
    for (const auto& e : b.entries) {
      Observation("bin", true, b.timestamp, b.host, e.name, e.value, e.kind);
    }
  }

  // Handles one datagram or one stream frame.
  void Input(const std::string& from, const uint8_t* p, size_t n, Proto proto) {
    if (n == 0) {
      ++totals.probes;
      return;
    }
    bool try_bin = proto != Proto::kText;
    if (proto == Proto::kAuto) {
      // Binary when the length field says so; text datagrams start with printable bytes whose
      // big-endian value is far above any datagram the agent sends as text.
      try_bin = n >= 2 && ((size_t(p[0]) << 8) | p[1]) == n;
      if (!try_bin && !LooksLikeText(p, n)) try_bin = true;
    }
    if (try_bin) {
      DecodedBatch b;
      std::string err = kx::metrics::DecodeBatch(p, n, &b);
      if (!err.empty()) return Invalid(from, n, err);
      Batch(b, n);
      return;
    }
    totals.bytes += n;
    std::string_view text(reinterpret_cast<const char*>(p), n);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    size_t start = 0;
    for (;;) {
      size_t lf = text.find('\n', start);
      std::string_view line = text.substr(start, lf == std::string_view::npos ? lf : lf - start);
      kx::metrics::TextObservation o;
      std::string err = kx::metrics::DecodeTextLine(line, &o);
      if (!err.empty()) {
        Invalid(from, n, err + " in line \"" + std::string(line) + "\"");
      } else {
        ++totals.lines;
        Observation("text", false, 0, o.host, o.name, o.value, o.kind);
      }
      if (lf == std::string_view::npos) break;
      start = lf + 1;
    }
  }

  // Prints the summary line of the second that just ended.
  void EndSecond() {
    if (format_ != Format::kSummary) return;
    if (second_batches_ + second_obs_ + second_invalid_ > 0) {
      char ts[32];
      time_t now = time(nullptr);
      struct tm tm;
      gmtime_r(&now, &tm);
      strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", &tm);
      std::printf("%s batches=%llu observations=%llu invalid=%llu\n", ts,
                  static_cast<unsigned long long>(second_batches_),
                  static_cast<unsigned long long>(second_obs_),
                  static_cast<unsigned long long>(second_invalid_));
      std::fflush(stdout);
    }
    second_batches_ = second_obs_ = second_invalid_ = 0;
  }

  Totals totals;

 private:
  static bool LooksLikeText(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (p[i] != '\n' && (p[i] < 0x20 || p[i] > 0x7e)) return false;
    }
    return true;
  }

  Format format_;
  uint64_t second_batches_ = 0, second_obs_ = 0, second_invalid_ = 0;
};

int OpenUdp(const std::string& addr, std::string* bound) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) Usage("--udp needs host:port");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0) {
    Usage("cannot resolve the --udp address");
  }
  int fd = socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    std::fprintf(stderr, "aggr-dump: bind udp %s: %s\n", addr.c_str(), std::strerror(errno));
    std::exit(1);
  }
  freeaddrinfo(res);
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  char h[NI_MAXHOST], s[NI_MAXSERV];
  getnameinfo(reinterpret_cast<sockaddr*>(&sa), len, h, sizeof h, s, sizeof s,
              NI_NUMERICHOST | NI_NUMERICSERV);
  *bound = std::string(h) + ":" + s;
  return fd;
}

int OpenUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) Usage("--unix path too long");
  std::memcpy(sa.sun_path, path.data(), path.size());
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
    std::fprintf(stderr, "aggr-dump: listen unix %s: %s\n", path.c_str(), std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

struct StreamConn {
  int fd;
  std::vector<uint8_t> buf;
};

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--udp") {
      opt.udp = next();
    } else if (a == "--unix") {
      opt.unix_path = next();
    } else if (a == "--format") {
      std::string f = next();
      if (f == "lines") opt.format = Format::kLines;
      else if (f == "json") opt.format = Format::kJson;
      else if (f == "summary") opt.format = Format::kSummary;
      else Usage("unknown --format");
    } else if (a == "--proto") {
      std::string p = next();
      if (p == "auto") opt.proto = Proto::kAuto;
      else if (p == "bin") opt.proto = Proto::kBin;
      else if (p == "text") opt.proto = Proto::kText;
      else Usage("unknown --proto");
    } else if (a == "-h" || a == "--help") {
      Usage("the metrics aggregator stand-in");
    } else {
      Usage(("unknown argument " + a).c_str());
    }
  }
  if (opt.udp.empty() && opt.unix_path.empty()) opt.udp = "127.0.0.1:8034";

  if (pipe(signal_pipe) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int udp_fd = -1, unix_fd = -1;
  if (!opt.udp.empty()) {
    std::string bound;
    udp_fd = OpenUdp(opt.udp, &bound);
    std::fprintf(stderr, "aggr-dump: listening on udp %s\n", bound.c_str());
  }
  if (!opt.unix_path.empty()) {
    unix_fd = OpenUnix(opt.unix_path);
    std::fprintf(stderr, "aggr-dump: listening on unix %s\n", opt.unix_path.c_str());
  }

  Dumper d(opt.format);
  std::vector<StreamConn> conns;
  std::vector<uint8_t> dgram(65536);
  time_t second = time(nullptr);
  bool stop = false;
  while (!stop) {
    std::vector<pollfd> fds;
    fds.push_back({signal_pipe[0], POLLIN, 0});
    if (udp_fd >= 0) fds.push_back({udp_fd, POLLIN, 0});
    if (unix_fd >= 0) fds.push_back({unix_fd, POLLIN, 0});
    size_t first_conn = fds.size();
    for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
    int rc = poll(fds.data(), fds.size(), 200);
    if (time(nullptr) != second) {
      d.EndSecond();
      second = time(nullptr);
    }
    if (rc <= 0) continue;
    if (fds[0].revents) stop = true;
    // Drain what has arrived even when stopping, so that nothing sent before the signal is lost.
    if (udp_fd >= 0) {
      for (;;) {
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(udp_fd, dgram.data(), dgram.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) break;
        char h[NI_MAXHOST], s[NI_MAXSERV];
        getnameinfo(reinterpret_cast<sockaddr*>(&from), fl, h, sizeof h, s, sizeof s,
                    NI_NUMERICHOST | NI_NUMERICSERV);
        d.Input(std::string(h) + ":" + s, dgram.data(), static_cast<size_t>(n), opt.proto);
      }
    }
    if (unix_fd >= 0 && (fds[first_conn - 1].revents & POLLIN)) {
      int c = accept(unix_fd, nullptr, nullptr);
      if (c >= 0) conns.push_back({c, {}});
    }
    for (size_t i = 0; i < conns.size() && first_conn + i < fds.size(); ++i) {
      if (!fds[first_conn + i].revents) continue;
      StreamConn& c = conns[i];
      uint8_t tmp[65536];
      ssize_t n = read(c.fd, tmp, sizeof tmp);
      bool drop = n <= 0;
      if (n > 0) c.buf.insert(c.buf.end(), tmp, tmp + n);
      size_t off = 0;
      for (;;) {
        long len = kx::metrics::FrontBatchLength(c.buf.data() + off, c.buf.size() - off);
        if (len < 0) {
          d.Invalid("unix stream", c.buf.size() - off, "impossible batch length");
          drop = true;
          off = c.buf.size();
          break;
        }
        if (len == 0) break;
        d.Input("unix stream", c.buf.data() + off, static_cast<size_t>(len), Proto::kBin);
        off += static_cast<size_t>(len);
      }
      c.buf.erase(c.buf.begin(), c.buf.begin() + static_cast<long>(off));
      if (drop) {
        if (!c.buf.empty()) d.Invalid("unix stream", c.buf.size(), "batch cut by end of stream");
        close(c.fd);
        c.fd = -1;
      }
    }
    std::erase_if(conns, [](const StreamConn& c) { return c.fd < 0; });
  }
  d.EndSecond();
  if (!opt.unix_path.empty()) unlink(opt.unix_path.c_str());
  std::fprintf(stderr,
               "aggr-dump: %llu batches, %llu text lines, %llu observations, %llu invalid, %llu "
               "probes\n",
               static_cast<unsigned long long>(d.totals.batches),
               static_cast<unsigned long long>(d.totals.lines),
               static_cast<unsigned long long>(d.totals.observations),
               static_cast<unsigned long long>(d.totals.invalid),
               static_cast<unsigned long long>(d.totals.probes));
  return 0;
}

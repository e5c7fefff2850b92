// What it costs a thread to wake up and do a little work, on the machine at hand, against how
// long it slept before. A monitoring agent is idle most of the time: most of its CPU goes to
// wake-ups, and their price is the machine's, not the program's. On a virtual machine the time a
// woken thread runs can grow with the time it slept, to many times what the same work costs on a
// busy processor (on the VM this was written on, with its processors halting when idle or not).
//
// Both benchmarks report the waking thread's own CPU time per wake-up (thread_cpu_us), as the
// scheduler counts it, which is what the agent's figures are made of. The peer is a thread on
// another processor, as the aggregator and the database are (with one processor allowed, both
// threads share it):
// - BM_WakeAndSendDatagram/G: sleep G microseconds, then send one 200-byte datagram to the peer,
//   which reads it (the aggregator sender's wake-up); G = 0 is the same work without a sleep;
// - BM_WakeForReply/G: sleep G microseconds, then one request and reply over a loopback TCP
//   connection with the peer (a command's round trip; the waiting for the reply is a second
//   wake-up).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace {

double ThreadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void Sleep(int64_t us) {
  if (us <= 0) return;
  timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void Report(benchmark::State& state, double cpu_seconds) {
  state.counters["thread_cpu_us"] =
      benchmark::Counter(cpu_seconds * 1e6 / static_cast<double>(state.iterations()));
}

// The first two processors this process may run on (the same one twice when it may use one).
std::pair<int, int> TwoProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {-1, -1};
  int first = -1, second = -1;
  for (int c = 0; c < CPU_SETSIZE && second < 0; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (first < 0) {
      first = c;
    } else {
      second = c;
    }
  }
  return {first, second < 0 ? first : second};
}

void PinThread(pthread_t t, int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(t, sizeof set, &set);
}

// A socket of the given type bound to a free loopback port; its address in *addr.
int BindLoopback(int type, sockaddr_in* addr) {
  int fd = socket(AF_INET, type, 0);
  *addr = {};
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof *addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(addr), sizeof *addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(addr), &len) != 0) {
    perror("loopback socket");
    std::abort();
  }
  return fd;
}

// An echo server on a loopback TCP connection, in a thread of its own: reads 100 bytes, writes
// back 2,000 (a small command and an explain-sized reply).
class Echo {
 public:
  explicit Echo(int server_cpu) {
    sockaddr_in a;
    int l = BindLoopback(SOCK_STREAM, &a);
    if (listen(l, 1) != 0) {
      perror("echo server");
      std::abort();
    }
    client_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      perror("echo connect");
      std::abort();
    }
    int conn = accept(l, nullptr, nullptr);
    close(l);
    setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    server_ = std::thread([conn] {
      char in[100], out[2000];
      std::memset(out, 'y', sizeof out);
      for (;;) {
        size_t got = 0;
        while (got < sizeof in) {
          ssize_t n = read(conn, in + got, sizeof in - got);
          if (n <= 0) {
            close(conn);
            return;
          }
          got += static_cast<size_t>(n);
        }
        if (write(conn, out, sizeof out) != static_cast<ssize_t>(sizeof out)) {
          close(conn);
          return;
        }
      }
    });
    PinThread(server_.native_handle(), server_cpu);
  }
  ~Echo() {
    shutdown(client_, SHUT_RDWR);
    close(client_);
    server_.join();
  }
  bool RoundTrip() {
    char req[100], reply[2000];
    std::memset(req, 'q', sizeof req);
    if (write(client_, req, sizeof req) != static_cast<ssize_t>(sizeof req)) return false;
    size_t got = 0;
    while (got < sizeof reply) {
      ssize_t n = read(client_, reply + got, sizeof reply - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int client_ = -1;
  std::thread server_;
};

// A datagram socket on a free loopback port, read by a thread of its own until Stop.
class Sink {
 public:
  explicit Sink(int cpu) {
    fd_ = BindLoopback(SOCK_DGRAM, &addr_);
    reader_ = std::thread([fd = fd_] {
      char buf[512];
      // An empty datagram ends the reading.
      while (recv(fd, buf, sizeof buf, 0) > 0) {
      }
    });
    PinThread(reader_.native_handle(), cpu);
  }
  ~Sink() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sendto(s, "", 0, 0, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
    close(s);
    reader_.join();
    close(fd_);
  }
  const sockaddr_in& addr() const { return addr_; }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
  std::thread reader_;
};

// Runs the benchmark thread on the first processor it may use, and puts the old set back.
class PinnedHere {
 public:
  explicit PinnedHere(int cpu) {
    sched_getaffinity(0, sizeof before_, &before_);
    PinThread(pthread_self(), cpu);
  }
  ~PinnedHere() { sched_setaffinity(0, sizeof before_, &before_); }

 private:
  cpu_set_t before_;
};

void BM_WakeAndSendDatagram(benchmark::State& state) {
  const auto [here, peer] = TwoProcessors();
  PinnedHere pinned(here);
  Sink sink(peer);
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  char buf[200];
  std::memset(buf, 'x', sizeof buf);
  double cpu = 0;
  for (auto _ : state) {
    // From the sleep's start: the wake-up's own CPU is in the sleep's return.
    const double c0 = ThreadCpuSeconds();
    Sleep(state.range(0));
    benchmark::DoNotOptimize(sendto(s, buf, sizeof buf, 0,
                                    reinterpret_cast<const sockaddr*>(&sink.addr()),
                                    sizeof sink.addr()));
    cpu += ThreadCpuSeconds() - c0;
  }
  close(s);
  Report(state, cpu);
}

void BM_WakeForReply(benchmark::State& state) {
  const auto [here, peer] = TwoProcessors();
  PinnedHere pinned(here);
  Echo echo(peer);
  double cpu = 0;
  for (auto _ : state) {
    const double c0 = ThreadCpuSeconds();
    Sleep(state.range(0));
    if (!echo.RoundTrip()) {
      state.SkipWithError("echo connection failed");
      break;
    }
    cpu += ThreadCpuSeconds() - c0;
  }
  Report(state, cpu);
}

// Slept times from none to the gaps an agent's tasks see: the sample path's 10 ms at 100 samples
// a second, the status worker's second.
void Gaps(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime();
}

BENCHMARK(BM_WakeAndSendDatagram)->Apply(Gaps)->MinTime(2);
BENCHMARK(BM_WakeForReply)->Apply(Gaps)->MinTime(2);

}  // namespace

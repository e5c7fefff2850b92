// The query-sample path: samples written into the sniffer socket, read and queued by the agent's
// reader and drained by the sender into "POST /queries/samples" requests to a loopback HTTP server
// that accepts everything (the sender is ticked back to back, so it posts as fast as it can); and
// the digester's comment collection over typical query texts.
//
// BM_SnifferToSender: items/s is the reader's rate (samples read off the socket; those that find
// the queue full are discarded, as in the agent), "delivered" the share of them that the sender
// posted, "cpu_us_per_sample" the process CPU time (writer, reader, sender, HTTP server) per
// sample.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "core/task.h"
#include "proc/checkin_registry.h"
#include "samples/digester.h"
#include "samples/sender.h"
#include "samples/sniffer.h"
#include "samples/stream.h"

namespace {

using namespace kx;

// Answers every request with 200 and an empty body.
class AcceptingServer {
 public:
  AcceptingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 16);
    std::thread([fd = fd_] {
      for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] { Serve(c); }).detach();
      }
    }).detach();
  }
  int port() const { return port_; }

 private:
  static void Serve(int c) {
    std::string buf;
    char tmp[65536];
    for (;;) {
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = 0;
        size_t p = buf.find("Content-Length: ");
        if (p != std::string::npos && p < end) cl = std::stoul(buf.substr(p + 16));
        if (buf.size() >= end + 4 + cl) {
          buf.erase(0, end + 4 + cl);
          static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
          if (write(c, kReply, sizeof kReply - 1) < 0) break;
          continue;
        }
      }
      ssize_t n = read(c, tmp, sizeof tmp);
      if (n <= 0) break;
      buf.append(tmp, static_cast<size_t>(n));
    }
    close(c);
  }
  int fd_;
  int port_ = 0;
};

double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The generated sample of a sniffer: a find with its command and a text of about 200 bytes.
std::string Record(uint64_t i) {
  api::QuerySample s;
  s.Query = i * 0x9E3779B97F4A7C15ULL;
  s.Database = "shop";
  s.User = "app";
  s.Origin = "10.0.0.7";
  s.ApplicationName = "web";
  s.Host = 42;
  s.Ts = 1700000000;
  s.Latency = 1.25;
  s.Text = "db.orders.find({\"status\": \"A\", \"qty\": {\"$gt\": " + std::to_string(i % 100) +
           "}, \"cust\": \"c-" + std::to_string(i) + "\"}).sort({\"ts\": -1}).limit(20)";
  s.ConnectionId = "77";
  s.Internal = {{"collection", "orders"}, {"find", "1"}, {"bson", std::string(120, 'b')}};
  return samples::EncodeSample(s);
}

struct Path {
  AcceptingServer server;
  std::string dir;
  std::string socket;
  ChanPtr<api::QuerySamplePtr> queue = MakeChan<api::QuerySamplePtr>(256);
  ChanPtr<TimePoint> ticks = MakeChan<TimePoint>(0);
  std::atomic<uint64_t> read{0};
  std::atomic<uint64_t> posted{0};
  samples::Closer closer;
  int conn = -1;

  Path() {
    char tmpl[] = "/tmp/kxbench.XXXXXX";
    dir = mkdtemp(tmpl);
    socket = dir + "/ipc";
    auto q = queue;
    samples::ConnHandler h = [this, q](const samples::SnifferConnPtr& c) {
      samples::CollectQuerySamples(c, q, false, [this](const api::QuerySample&) { ++read; }, {});
      return false;
    };
    closer = samples::ConnectAgents(
        socket, "connectToSniffer",
        [](const std::string& name, std::function<void()> body) { Go(name, std::move(body)); },
        {h});

    auto client = api::NewClient("bench", "http://127.0.0.1:" + std::to_string(server.port()));
    samples::PostSamplesFunc post = [this, client](const std::vector<api::QuerySample>& batch) {
      Error err = client->MakeRequest("POST", "/queries/samples", nullptr,
                                      api::RequestBody::Of(batch), api::ResultTarget::None());
      if (!err) posted += batch.size();
      return err;
    };
    Go("sender", [this, post] {
      auto task = proc::StartWithTimeout("sendQuerySamplesToAPI", Duration(0));
      samples::SendQuerySamplesToAPI(queue, ticks, *task, samples::SenderSettings{}, post, nullptr);
    });
    Go("ticker", [this] {
      while (ticks->Send(TimePoint())) {
      }
    });

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    conn = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(conn, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  }
};

void BM_SnifferToSender(benchmark::State& state) {
  static Path* path = new Path();  // lives for the program: its tasks never end
  constexpr int kBatch = 10000;
  std::string stream;
  for (int i = 0; i < kBatch; ++i) stream += Record(static_cast<uint64_t>(i));
  const uint64_t posted_before = path->posted;
  const uint64_t read_before = path->read;
  const double cpu_before = CpuSeconds();
  for (auto _ : state) {
    const uint64_t target = path->read + kBatch;
    size_t off = 0;
    while (off < stream.size()) {
      ssize_t n = send(path->conn, stream.data() + off, stream.size() - off, MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      off += static_cast<size_t>(n);
    }
    while (path->read < target) std::this_thread::yield();
  }
  const double samples = static_cast<double>(path->read - read_before);
  state.SetItemsProcessed(static_cast<int64_t>(samples));
  state.counters["delivered"] = static_cast<double>(path->posted - posted_before) / samples;
  state.counters["cpu_us_per_sample"] = (CpuSeconds() - cpu_before) * 1e6 / samples;
}
BENCHMARK(BM_SnifferToSender)->UseRealTime()->Unit(benchmark::kMillisecond);

// Typical sample texts: short and long aggregates and finds with string literals and
// sub-expressions, with a comment at their start or end, or none.
enum class Comments { kNone, kLeadingOrTrailing, kTrailing };

std::vector<std::string> Texts(Comments comments) {
  std::vector<std::string> t;
  for (int i = 0; i < 64; ++i) {
    std::string s = "db.orders.aggregate([{\"$match\": {\"status\": 'A', \"region\": 'eu-west-" +
                    std::to_string(i) +
                    "'}}, {\"$group\": {\"_id\": \"$cust\", \"n\": {\"$sum\": 1}}}])";
    for (int k = 0; k < i % 8; ++k) {
      s += " .find({\"qty\": {\"$in\": [1, 2, 3, 4, 5, 6, 7, 8]}, \"name\": 'o''brien', \"f" +
           std::to_string(k) + "\": (1 + 2)})";
    }
    const bool leading = comments == Comments::kLeadingOrTrailing && i % 2 == 0;
    if (leading) s = "/* app=web, route=/orders/" + std::to_string(i) + " */ " + s;
    if (comments != Comments::kNone && !leading) s += " /* batch */";
    t.push_back(std::move(s));
  }
  return t;
}

void CommentCollection(benchmark::State& state, Comments comments) {
  const auto texts = Texts(comments);
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& s : texts) {
      benchmark::DoNotOptimize(samples::Digest(s, samples::kDigestComments, 2048));
      bytes += std::min<size_t>(s.size(), 2048 + samples::kDigestWindowSlack);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_CommentCollection(benchmark::State& state) {
  CommentCollection(state, Comments::kLeadingOrTrailing);
}
BENCHMARK(BM_CommentCollection);

// Every text scanned to its end: the comment is its last part.
void BM_CommentCollectionTrailing(benchmark::State& state) {
  CommentCollection(state, Comments::kTrailing);
}
BENCHMARK(BM_CommentCollectionTrailing);

// Texts without any comment take the quick way out.
void BM_CommentCollectionNoComments(benchmark::State& state) {
  CommentCollection(state, Comments::kNone);
}
BENCHMARK(BM_CommentCollectionNoComments);

}  // namespace

// The sniffer socket and the per-connection reader over real unix-domain sockets, with their
// tasks: the run directory and the socket's mode, serving one connection at a time, stopping,
// accept failures, and the reader's queueing and discard counting.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "core/task.h"
#include "proc/checkin_registry.h"
#include "samples/log_lines.h"
#include "samples/sniffer.h"
#include "samples/stream.h"
#include "testutil/testutil.h"

namespace kx::samples {
namespace {

using namespace std::chrono_literals;

// Returns a connected descriptor that the caller must close, or -1 when nobody listens at the
// path. The failed socket is closed here, so a refused dial leaves nothing open.
int Dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A stream socket may take only part of the data, so the loop sends on from `off`. MSG_NOSIGNAL
// turns a closed peer into a failed send, where SIGPIPE would kill the test binary. A failed
// ASSERT leaves only this helper; the calling test goes on.
void WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << "write failed";
    off += static_cast<size_t>(n);
  }
}

// The query number serves as the sample's identity: the tests compare the numbers that arrive, and
// their order.
std::string Sample(uint64_t query, const std::string& text = "find") {
  api::QuerySample s;
  s.Query = query;
  s.Text = text;
  return EncodeSample(s);
}

// True once the peer has closed the connection (a read returns 0 or fails).
bool PeerClosed(int fd) {
  char b;
  // MSG_DONTWAIT makes an open but idle connection fail with EAGAIN, which counts as not closed,
  // so WaitFor can poll this without blocking.
  ssize_t n = recv(fd, &b, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::string Status(const std::string& task) { return proc::Snapshot()[task]; }

TaskStarter Plain() {
  return [](const std::string& name, std::function<void()> body) { Go(name, std::move(body)); };
}

// A running listener whose single handler reads samples into `queue`. Members are initialised in
// the order they are declared, so `dir` must stay above `path`, which is built from it.
struct Listening {
  testutil::TempDir dir;
  std::string path = SnifferSocketPath(dir.path() + "/run", "kx-docdb-metrics", 12345);
  ChanPtr<api::QuerySamplePtr> queue = MakeChan<api::QuerySamplePtr>(256);
  Closer closer;

  explicit Listening(ListenerOptions opts = {}) {
    // The handler captures its own copy of the channel pointer and not `this`, so it does not
    // depend on this object's members.
    auto q = queue;
    ConnHandler h = [q](const SnifferConnPtr& c) {
      CollectQuerySamples(c, q, false, nullptr, {});
      return false;
    };
    closer = ConnectAgents(path, "connectToSniffer", Plain(), {h}, std::move(opts));
  }
  ~Listening() { Stop(); }
  // Asks the listener to stop, then waits up to 10 seconds for `done`; false means it did not
  // finish. The destructor calls it again after a test that stopped the listener itself, so it
  // must stand being run twice.
  bool Stop() {
    closer.stop->Close();
    return testutil::WaitFor([&] { return closer.done->Closed(); }, 10s);
  }
  // Drains the queue until at least `n` samples came or 10 seconds passed, so the result can be
  // shorter or longer than `n`. What is taken is gone: a later Take(1) returns only newer samples.
  std::vector<uint64_t> Take(size_t n) {
    std::vector<uint64_t> got;
    testutil::WaitFor(
        [&] {
          while (auto s = queue->TryRecv()) got.push_back((*s)->Query);
          return got.size() >= n;
        },
        10s);
    return got;
  }
};

TEST(SnifferSocket, CreatesTheDirectoryAndListensWithMode0700) {
  Listening l;
  struct stat st;
  ASSERT_EQ(stat(l.path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((l.dir.path() + "/run/kx-docdb-metrics_12345").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(umask(umask(0))));
  EXPECT_EQ(Status("connectToSniffer"), "Started");

  int c = Dial(l.path);
  ASSERT_GE(c, 0);
  WriteAll(c, Sample(1) + Sample(2));
  // Waiting for both samples first ensures that the connection was accepted and read before the
  // states below are checked.
  EXPECT_EQ(l.Take(2), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(Status("connectToSniffer"), "OK");
  EXPECT_EQ(Status("collectQuerySamples"), "OK");
  close(c);
}

TEST(SnifferSocket, ReplacesAStaleSocketFile) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/ipc";
  // A file already at the path makes a plain bind fail with EADDRINUSE, so a successful dial shows
  // that the leftover was removed.
  testutil::WriteFile(path, "left over");
  Closer closer = ConnectAgents(path, "connectToSniffer", Plain(), {}, {});
  int c = Dial(path);
  EXPECT_GE(c, 0);
  close(c);
  closer.stop->Close();
  EXPECT_TRUE(testutil::WaitFor([&] { return closer.done->Closed(); }, 10s));
}

TEST(SnifferSocket, ANewConnectionReplacesTheCurrentOne) {
  Listening l;
  int a = Dial(l.path);
  ASSERT_GE(a, 0);
  WriteAll(a, Sample(1));
  // Receiving sample 1 proves that `a` is being served before `b` dials, so the close seen below
  // is that of a connection in use.
  ASSERT_EQ(l.Take(1).size(), 1u);
  int b = Dial(l.path);
  ASSERT_GE(b, 0);
  EXPECT_TRUE(testutil::WaitFor([&] { return PeerClosed(a); }, 10s));
  WriteAll(b, Sample(2));
  EXPECT_EQ(l.Take(1), (std::vector<uint64_t>{2}));
  close(a);
  close(b);
}

TEST(SnifferSocket, ABadRecordEndsOnlyItsConnection) {
  LogLines logs;
  Listening l;
  int a = Dial(l.path);
  ASSERT_GE(a, 0);
  // The reader takes the first four garbage bytes, "garb", as a little-endian length: 0x62726167,
  // or 1651663207, far over the record limit. Sample 1 before them is still delivered.
  WriteAll(a, Sample(1) + "garbage that is no BSON document");
  EXPECT_EQ(l.Take(1), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(testutil::WaitFor([&] { return PeerClosed(a); }, 10s));
  EXPECT_EQ(logs.Count("error reading sample: sample record of"), 1u) << logs.All();
  EXPECT_EQ(Status("collectQuerySamples"), "Exited");
  int b = Dial(l.path);
  ASSERT_GE(b, 0);
  WriteAll(b, Sample(2));
  EXPECT_EQ(l.Take(1), (std::vector<uint64_t>{2}));
  close(a);
  close(b);
}

TEST(SnifferSocket, StoppingClosesTheListenerAndTheConnection) {
  auto l = std::make_unique<Listening>();
  int c = Dial(l->path);
  ASSERT_GE(c, 0);
  WriteAll(c, Sample(1));
  ASSERT_EQ(l->Take(1).size(), 1u);
  // Once `done` is closed the shutdown is complete, so the checks below look once and do not poll.
  ASSERT_TRUE(l->Stop());
  EXPECT_TRUE(PeerClosed(c));
  EXPECT_EQ(Status("connectToSniffer").rfind("Exited", 0), 0u) << Status("connectToSniffer");
  EXPECT_LT(Dial(l->path), 0);
  close(c);
}

TEST(SnifferSocket, EveryTwoHundredFortiethAcceptFailureIsLogged) {
  LogLines logs;
  std::atomic<int> calls{0};
  ListenerOptions opts;
  // No pause between retries, or 500 failures would make the test slow.
  opts.accept_retry = std::chrono::milliseconds(0);
  opts.accept = [&](int fd) {
    // Calls 1 to 500 fail and call 501 really accepts. With one log line per 240 failures, the
    // 240th and the 480th are logged, hence the count of 2 below.
    if (++calls <= 500) {
      errno = EMFILE;
      return -1;
    }
    return accept(fd, nullptr, nullptr);
  };
  Listening l(std::move(opts));
  int c = Dial(l.path);  // pending until an accept succeeds
  ASSERT_GE(c, 0);
  WriteAll(c, Sample(1));
  EXPECT_EQ(l.Take(1).size(), 1u);
  EXPECT_EQ(calls.load(), 501);
  EXPECT_EQ(logs.Count("error accepting connection:"), 2u) << logs.All();
  EXPECT_EQ(logs.Count(": too many open files"), 2u);
  EXPECT_EQ(Status("connectToSniffer"), "OK");
  close(c);
}

// The reader of one connection, fed through a socket pair.
struct Reader {
  int peer = -1;
  SnifferConnPtr conn;
  ChanPtr<api::QuerySamplePtr> queue = MakeChan<api::QuerySamplePtr>(256);
  // Counts samples handed to the callback, including those that are then discarded, so a test can
  // tell when the reader has caught up.
  std::atomic<int> read{0};
  Task task;

  explicit Reader(CollectOptions opts = {}) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer = fds[1];
    conn = std::make_shared<SnifferConn>(fds[0]);
    // `opts` is captured by value because the constructor's parameter may be gone before the task
    // runs.
    task = Task("reader", [this, opts] {
      CollectQuerySamples(
          conn, queue, false, [this](const api::QuerySample&) { ++read; }, opts);
    });
  }
  ~Reader() {
    // Closing the peer ends the stream, which lets the reader return. Joining first would wait
    // forever on a reader still blocked in its read.
    close(peer);
    task.Join();
  }
};

TEST(CollectQuerySamples, AStalledSenderMakesItDiscardAndCount) {
  LogLines logs;
  Reader r;
  std::string stream;
  for (uint64_t i = 1; i <= 300; ++i) stream += Sample(i);
  WriteAll(r.peer, stream);
  ASSERT_TRUE(testutil::WaitFor([&] { return r.read == 300; }, 10s));
  // The queue holds 256, so of 300 samples the last 44 are discarded. That whole run gives a
  // single warning.
  EXPECT_EQ(r.queue->Len(), 256u);
  EXPECT_EQ(logs.Count("collectQuerySamples: cannot queue sample"), 1u) << logs.All();
  EXPECT_EQ(Status("collectQuerySamples"), "Error");
  // The first 256 are the ones kept.
  EXPECT_EQ((*r.queue->TryRecv())->Query, 1u);

  // The TryRecv above freed one slot, so sample 301 fits and ends the run of discards, reporting
  // 300 - 256 = 44. The queue is then full again.
  WriteAll(r.peer, Sample(301));
  ASSERT_TRUE(testutil::WaitFor(
      [&] {
        return logs.Count("collectQuerySamples: queued sample successfully after discarding 44") ==
               1;
      },
      10s))
      << logs.All();
  EXPECT_EQ(Status("collectQuerySamples"), "OK");
  // The count starts again: the next discard warns once more.
  WriteAll(r.peer, Sample(302) + Sample(303));
  ASSERT_TRUE(testutil::WaitFor([&] { return r.read == 303; }, 10s));
  EXPECT_EQ(logs.Count("collectQuerySamples: cannot queue sample"), 2u) << logs.All();
}

TEST(CollectQuerySamples, DisabledSamplingQueuesNothing) {
  Reader r(CollectOptions{.disable_sampling = true});
  WriteAll(r.peer, Sample(1) + Sample(2));
  // The callback still sees both samples, so the empty queue below is not just a reader that has
  // yet to run.
  ASSERT_TRUE(testutil::WaitFor([&] { return r.read == 2; }, 10s));
  EXPECT_EQ(r.queue->Len(), 0u);
}

TEST(CollectQuerySamples, EndsWithTheReadErrorWhenThePeerLeaves) {
  LogLines logs;
  {
    // The inner scope matters: the destructor closes the peer and joins the task, so the log and
    // the state are final when checked. Ten bytes of the second record cover its length but not
    // its body, hence "unexpected EOF".
    Reader r;
    WriteAll(r.peer, Sample(1) + Sample(2).substr(0, 10));
    ASSERT_TRUE(testutil::WaitFor([&] { return r.read == 1; }, 10s));
  }
  EXPECT_EQ(logs.Count("error reading sample: unexpected EOF"), 1u) << logs.All();
  EXPECT_EQ(Status("collectQuerySamples"), "Exited");
}

}  // namespace
}  // namespace kx::samples

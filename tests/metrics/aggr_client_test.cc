#include "metrics/aggr_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "metrics_test_util.h"
#include "testutil/testutil.h"

namespace kx::metrics {
namespace {

using namespace std::chrono_literals;

TEST(NewClient, PicksTheKindFromNetworkAndAddress) {
  struct Case {
    std::string network, address;
    bool ok;
    bool packet;
    std::string addr;
  };
  const Case cases[] = {
      {"auto", "/tmp/kx-aggr-test.sock", true, false, "/tmp/kx-aggr-test.sock"},
      {"auto", "127.0.0.1:8034", true, true, "127.0.0.1:8034"},
      {"udp4", "localhost:8034", true, true, "127.0.0.1:8034"},
      {"udp", "127.0.0.1:0", true, true, "127.0.0.1:0"},
      {"tcp", "STA_test_dummy", true, true, "dummy"},
      {"auto", "", false, false, ""},
      {"auto", "127.0.0.1", false, false, ""},
      {"udp", "127.0.0.1:notaport", false, false, ""},
  };
  for (const auto& c : cases) {
    Result<ClientPtr> r = NewClient(c.network, c.address);
    ASSERT_EQ(r.ok(), c.ok) << c.network << " " << c.address << ": " << r.error().Message();
    if (!c.ok) continue;
    EXPECT_EQ((*r)->IsPacketOriented(), c.packet) << c.address;
    EXPECT_EQ((*r)->Addr(), c.addr);
    EXPECT_TRUE((*r)->Close().ok());
  }
}

TEST(NewClient, UnsupportedNetworkIsAFault) {
  try {
    (void)NewClient("tcp", "127.0.0.1:1");
    FAIL() << "no fault";
  } catch (const AggregatorFault& f) {
    EXPECT_STREQ(f.what(), "unsupported network type: tcp");
  }
}

TEST(DatagramClient, EveryWriteIsOneDatagramTheEmptyProbeToo) {
  testing::UdpReceiver rx;
  auto c = NewClient("auto", rx.Address());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto w = (*c)->Write("hello");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, 5u);
  auto probe = (*c)->Write(nullptr, 0);
  ASSERT_TRUE(probe.ok());
  auto d1 = rx.Recv(2000ms);
  ASSERT_TRUE(d1.has_value());
  EXPECT_EQ(std::string(d1->begin(), d1->end()), "hello");
  auto d2 = rx.Recv(2000ms);
  ASSERT_TRUE(d2.has_value());
  EXPECT_TRUE(d2->empty());
  EXPECT_TRUE((*c)->Close().ok());
  EXPECT_FALSE((*c)->Write("late").ok());
}

TEST(DatagramClient, WriteEachSendsEveryBufferAsADatagramInOrder) {
  testing::UdpReceiver rx;
  auto c = NewClient("udp", rx.Address());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // More than one system call's worth, of different lengths (the empty one included).
  std::vector<std::string> texts;
  for (int i = 0; i < 150; ++i)
    texts.push_back(std::string(static_cast<size_t>(i % 7), 'a') + std::to_string(i));
  texts[3].clear();
  std::vector<iovec> bufs;
  for (std::string& t : texts) bufs.push_back(iovec{t.data(), t.size()});
  std::vector<Result<size_t>> out;
  (*c)->WriteEach(bufs, out);
  ASSERT_EQ(out.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(out[i].ok()) << i;
    EXPECT_EQ(*out[i], texts[i].size());
    auto d = rx.Recv(2000ms);
    ASSERT_TRUE(d.has_value()) << i;
    EXPECT_EQ(std::string(d->begin(), d->end()), texts[i]);
  }
  // Closed: every buffer gets the error its own write would have had.
  EXPECT_TRUE((*c)->Close().ok());
  (*c)->WriteEach(std::span<const iovec>(bufs).first(2), out);
  ASSERT_EQ(out.size(), 2u);
  for (const auto& r : out) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), (*c)->Write("x").error().Message());
  }
}

// A listening unix stream socket that accepts one connection at a time.
class UnixServer {
 public:
  explicit UnixServer(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
  }
  ~UnixServer() {
    if (conn_ >= 0) close(conn_);
    close(fd_);
  }
  void Accept() { conn_ = accept(fd_, nullptr, nullptr); }
  std::string Read(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(conn_, out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  void Drop() {
    close(conn_);
    conn_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
  int conn_ = -1;
};

TEST(UnixClient, MissingSocketIsAConnectFailureTheNextWriteRecoversFrom) {
  if (!UnixStreamSupported()) GTEST_SKIP();
  testutil::TempDir dir;
  // Nothing at the path yet, then a file that is no socket: the same error either way, and the
  // client dials again on its next write.
  std::string path = dir.File("aggr.sock");
  auto c = NewClient("unix", path);
  ASSERT_TRUE(c.ok());
  auto w = (*c)->Write("x");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), "UnixClient.Write: cannot connect");
  testutil::WriteFile(dir.File("file"), "not a socket");
  auto c2 = NewClient("unix", dir.File("file"));
  auto w2 = (*c2)->Write("x");
  ASSERT_FALSE(w2.ok());
  EXPECT_EQ(w2.error().Message(), "UnixClient.Write: cannot connect");

  UnixServer server(path);
  auto w3 = (*c)->Write("x");
  ASSERT_TRUE(w3.ok()) << w3.error().Message();
  EXPECT_EQ(*w3, 1u);
}

TEST(UnixClient, WritesReconnectsAfterABrokenConnectionAndCloses) {
  if (!UnixStreamSupported()) GTEST_SKIP();
  testutil::TempDir dir;
  std::string path = dir.File("aggr.sock");
  UnixServer server(path);
  auto c = NewClient("auto", path);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Write("first").ok());
  server.Accept();
  EXPECT_EQ(server.Read(5), "first");

  server.Drop();
  // The peer is gone: a write fails once the close has reached the client (at the latest the
  // second write after it), and the next one dials again.
  EXPECT_TRUE(testutil::WaitFor([&] { return !(*c)->Write("lost").ok(); }, 5s));
  ASSERT_TRUE((*c)->Write("again").ok());
  server.Accept();
  EXPECT_EQ(server.Read(5), "again");

  EXPECT_TRUE((*c)->Close().ok());
  EXPECT_EQ((*c)->Addr(), "<nil>");
  auto w = (*c)->Write("x");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), "UnixClient.Write: closed");
}

TEST(DummyClient, AppendsWritesWithLineFeedsAndStartsEmpty) {
  auto c = NewClient("udp", kDummyAddress);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*(*c)->Write("abc"), 3u);
  EXPECT_EQ(*(*c)->Write("x\n"), 2u);
  EXPECT_EQ(*(*c)->Write(""), 0u);
  EXPECT_EQ(DummyBuffer(), "abc\nx\n");
  auto again = NewClient("auto", kDummyAddress);
  EXPECT_EQ(DummyBuffer(), "");
}

}  // namespace
}  // namespace kx::metrics

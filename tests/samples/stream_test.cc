// The sniffer stream: one BSON document per sample. Round trips, the accepted alternatives, the
// records that end a connection, and the reader over a real stream socket.
#include "samples/stream.h"

#include <bson/bson.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "testutil/testutil.h"

namespace kx::samples {
namespace {

// Builds a raw record from whatever `fill` appends, for shapes that EncodeSample does not write.
// The bytes are copied with their explicit length, since BSON contains NULs, and before
// bson_destroy releases the buffer they come from.
template <typename F>
std::string Doc(const F& fill) {
  bson_t b = BSON_INITIALIZER;
  fill(&b);
  std::string out(reinterpret_cast<const char*>(bson_get_data(&b)), b.len);
  bson_destroy(&b);
  return out;
}

api::QuerySample Full() {
  api::QuerySample s;
  s.Query = 0xfedcba9876543210ULL;  // above the int64 range: carried as its bit pattern
  s.Database = "shop";
  s.User = "app";
  s.Origin = "10.0.0.7";
  s.ApplicationName = "web";
  s.Host = 42;
  // Above the int32 maximum of 2147483647 but within uint32, so a signed 32-bit step on the way
  // would show.
  s.Ts = 4000000000u;
  s.Latency = 12.5;
  // The explicit length keeps the NUL from ending the string. With the 0xff byte the text is not
  // valid UTF-8 either, so it has to travel as binary.
  s.Text = std::string("find\0\xff bytes", 11);
  s.Truncated = true;
  s.SampleError = "cut";
  s.SampleWarnings = 3;
  s.ConnectionId = "77";
  s.TextEmptyReason = "text-empty";
  s.Plan = "{\"stage\":\"COLLSCAN\"}";
  s.Internal = {{"collection", "orders"}, {"find", "1"}, {"bson", std::string("\x05\0\0\0\0", 5)}};
  return s;
}

TEST(SampleStream, RoundTripKeepsEveryField) {
  auto got = DecodeSample(EncodeSample(Full()));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  api::QuerySample want = Full();
  EXPECT_EQ(got->Query, want.Query);
  EXPECT_EQ(got->Database, want.Database);
  EXPECT_EQ(got->User, want.User);
  EXPECT_EQ(got->Origin, want.Origin);
  EXPECT_EQ(got->ApplicationName, want.ApplicationName);
  EXPECT_EQ(got->Host, want.Host);
  EXPECT_EQ(got->Ts, want.Ts);
  EXPECT_EQ(got->Latency, want.Latency);
  EXPECT_EQ(got->Text, want.Text);
  EXPECT_EQ(got->Truncated, want.Truncated);
  EXPECT_EQ(got->SampleError, want.SampleError);
  EXPECT_EQ(got->SampleWarnings, want.SampleWarnings);
  EXPECT_EQ(got->ConnectionId, want.ConnectionId);
  EXPECT_EQ(got->TextEmptyReason, want.TextEmptyReason);
  EXPECT_EQ(got->Plan, want.Plan);
  EXPECT_EQ(got->Internal, want.Internal);
}

TEST(SampleStream, AcceptsTheDocumentedAlternatives) {
  std::string rec = Doc([](bson_t* b) {
    // Each of these differs from the encoder's usual type: an int32 for the int64 query, a string
    // for the binary text, an int64 for the double latency. Unknown fields are skipped whatever
    // their type.
    BSON_APPEND_INT32(b, "query", 7);
    BSON_APPEND_UTF8(b, "text", "find me");
    BSON_APPEND_INT64(b, "latency", 3);
    BSON_APPEND_UTF8(b, "unknownField", "ignored");
    BSON_APPEND_DOUBLE(b, "anotherUnknown", 1.5);
    bson_t child;
    BSON_APPEND_DOCUMENT_BEGIN(b, "Internal", &child);
    BSON_APPEND_UTF8(&child, "collection", "orders");
    // The child document must be closed before the parent is used again, because it writes into
    // the parent's buffer.
    bson_append_document_end(b, &child);
  });
  auto got = DecodeSample(rec);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Query, 7u);
  EXPECT_EQ(got->Text, "find me");
  EXPECT_EQ(got->Latency, 3.0);
  EXPECT_EQ(got->Internal.at("collection"), "orders");
  // An absent plan stays unset, which is distinct from an empty string.
  EXPECT_FALSE(got->Plan.has_value());
}

struct BadCase {
  // Becomes the suffix of the generated test's name, so it must be unique within the suite and
  // hold only letters and digits.
  const char* name;
  std::string record;
  std::string want;  // part of the error text
};

class BadRecords : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadRecords, AreRefused) {
  auto got = DecodeSample(GetParam().record);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find(GetParam().want), std::string::npos)
      << got.error().Message();
}

std::string Corrupt() {
  std::string rec = Doc([](bson_t* b) { BSON_APPEND_UTF8(b, "db", "shop"); });
  // Bytes 0 to 3 are the document's length, so index 4 is the type byte of the first element. The
  // length still agrees with the data, and the refusal has to come from walking the elements.
  rec[4] = 0x7f;  // an element type that does not exist
  return rec;
}

// The first three cases break the framing: a length of 4 is below the 5 bytes of an empty
// document, a length of 9 comes with only 5 bytes, and a correct length of 5 ends in 1 where the
// closing zero belongs. Most others are well-formed BSON with a wrong type or range, such as a
// "ts" of 1 << 32 = 4294967296, one above the uint32 maximum.
INSTANTIATE_TEST_SUITE_P(
    Decode, BadRecords,
    ::testing::Values(
        BadCase{"TooShort", std::string("\x04\0\0\0", 4), "malformed"},
        BadCase{"LengthDisagrees", std::string("\x09\0\0\0\0", 5), "malformed"},
        BadCase{"NoTerminator", std::string("\x05\0\0\0\x01", 5), "malformed"},
        BadCase{"UnknownElementType", Corrupt(), "malformed"},
        BadCase{"QueryAsString", Doc([](bson_t* b) { BSON_APPEND_UTF8(b, "query", "1"); }),
                "sample field \"query\" is string, want int64"},
        BadCase{"TsNegative", Doc([](bson_t* b) { BSON_APPEND_INT64(b, "ts", -1); }),
                "sample field \"ts\" is out of range"},
        BadCase{"TsTooLarge", Doc([](bson_t* b) { BSON_APPEND_INT64(b, "ts", 1LL << 32); }),
                "out of range"},
        BadCase{"TextAsNumber", Doc([](bson_t* b) { BSON_APPEND_INT32(b, "text", 1); }),
                "sample field \"text\" is int32, want binary"},
        BadCase{"TextOfAnotherSubtype", Doc([](bson_t* b) {
                  // Sixteen bytes make this a well-formed UUID, so the subtype alone causes the
                  // refusal. A key length of -1 lets libbson measure the key itself.
                  bson_append_binary(b, "text", -1, BSON_SUBTYPE_UUID,
                                     reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16);
                }),
                "binary subtype 4, want 0"},
        BadCase{"TruncatedAsInt", Doc([](bson_t* b) { BSON_APPEND_INT32(b, "truncated", 1); }),
                "want boolean"},
        BadCase{"LatencyAsString", Doc([](bson_t* b) { BSON_APPEND_UTF8(b, "latency", "1"); }),
                "want double"},
        BadCase{"DbAsBinary", Doc([](bson_t* b) {
                  // Binary is the normal form for "text" but is refused for "db", which must be a
                  // string.
                  bson_append_binary(b, "db", -1, BSON_SUBTYPE_BINARY,
                                     reinterpret_cast<const uint8_t*>("x"), 1);
                }),
                "sample field \"db\" is binary, want string"},
        BadCase{"InternalAsString", Doc([](bson_t* b) { BSON_APPEND_UTF8(b, "Internal", "x"); }),
                "want document"},
        BadCase{"InternalValueAsNumber", Doc([](bson_t* b) {
                  bson_t child;
                  BSON_APPEND_DOCUMENT_BEGIN(b, "Internal", &child);
                  // The error has to name the nested field by its path, "Internal.bson", and not
                  // just the outer document.
                  BSON_APPEND_INT32(&child, "bson", 1);
                  bson_append_document_end(b, &child);
                }),
                "sample field \"Internal.bson\" is int32"}),
    [](const ::testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

// A record whose "Internal" document holds an element running past its end, found by the fuzzer:
// the element must not be dropped silently.
// Records the fuzzer found: a corrupt element inside "Internal", and an "Internal" name that is
// not UTF-8 (read once, it made a document libbson refuses when written out again).
TEST(SampleStream, ACorruptInternalDocumentIsRefused) {
  for (const char* fixture : {"corrupt_internal", "internal-name-not-utf8.bson"}) {
    std::string data = testutil::ReadFile(testutil::SourceDir() +
                                          "/tests/fuzz/corpus/sample_stream_fuzz/" + fixture);
    // Guards the four-byte copy of the length below.
    ASSERT_GE(data.size(), 4u) << fixture;
    uint32_t len = 0;
    std::memcpy(&len, data.data(), 4);
    ASSERT_LE(len, data.size()) << fixture;
    // Only the bytes that the length prefix claims are decoded, so a fixture may hold more data
    // after its first record.
    auto got = DecodeSample(std::string_view(data.data(), len));
    ASSERT_FALSE(got.ok()) << fixture;
    EXPECT_NE(got.error().Message().find("malformed sample record: "), std::string::npos)
        << fixture << ": " << got.error().Message();
    // Checking for the field name makes sure the refusal comes from the nested document and not
    // from the outer framing.
    EXPECT_NE(got.error().Message().find("\"Internal\""), std::string::npos)
        << fixture << ": " << got.error().Message();
  }
}

// A connected pair of stream sockets: the test writes into w, the reader reads r.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    close(r);
    if (w >= 0) close(w);
  }
  // Blocks until all data is written, since the thread is joined at once. Data larger than the
  // socket buffer therefore needs a caller on another thread than the reader, or both would wait
  // forever. A write error ends it silently, and the test then sees a shorter stream.
  void Write(const std::string& data) {
    std::thread([fd = w, data] {
      size_t off = 0;
      while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    }).join();
  }
  void CloseWriter() {
    close(w);
    // Marks the end as closed so that the destructor does not close the same descriptor number
    // again, which by then may belong to something else.
    w = -1;
  }
};

TEST(SampleReader, ReadsRecordsBackToBackThenEOF) {
  Pipe p;
  std::string stream;
  for (int i = 0; i < 3; ++i) {
    api::QuerySample s;
    s.Query = static_cast<uint64_t>(i + 1);
    // Gives texts of 0, 100000 and 200000 bytes, so an empty text and records of several reads
    // follow each other in one stream.
    s.Text = std::string(100000 * i, 'x');  // records spanning several reads
    stream += EncodeSample(s);
  }
  std::thread writer([&] {
    p.Write(stream);
    p.CloseWriter();
  });
  SampleReader reader(p.r);
  for (int i = 0; i < 3; ++i) {
    auto s = reader.Next();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(s->Query, static_cast<uint64_t>(i + 1));
    EXPECT_EQ(s->Text.size(), static_cast<size_t>(100000 * i));
  }
  // The stream ends exactly between two records, which gives the plain "EOF". An end inside a
  // record gives "unexpected EOF" instead.
  auto end = reader.Next();
  writer.join();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().Message(), "EOF");
}

// A text of almost 16 MB with NUL and invalid UTF-8 bytes arrives whole, over many reads, and
// the small record behind it is read whole too.
TEST(SampleReader, ReadsARecordJustUnderTheLimit) {
  Pipe p;
  api::QuerySample s;
  // The 200 bytes held back leave room for the other fields and the BSON framing; the ASSERT on
  // the encoded size confirms that they are enough.
  s.Text = std::string(kMaxSampleRecord - 200, 'x');
  s.Text[0] = '\0';
  s.Text[1] = '\xff';
  std::string rec = EncodeSample(s);
  ASSERT_LE(rec.size(), kMaxSampleRecord);
  api::QuerySample small;
  small.Text = "after";
  std::thread writer([&] {
    p.Write(rec + EncodeSample(small));
    p.CloseWriter();
  });
  SampleReader reader(p.r);
  auto got = reader.Next();
  auto next = reader.Next();
  // Joined ahead of the ASSERTs that follow: a failed ASSERT returns from the test, and destroying
  // a thread that is still joinable terminates the process.
  writer.join();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Text, s.Text);
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(next->Text, "after");
  EXPECT_EQ(reader.Next().error().Message(), "EOF");
}

struct StreamEnd {
  const char* name;
  // Raw bytes sent after the good record, followed by the end of the stream.
  std::string tail;
  std::string want;
};

class StreamEnds : public ::testing::TestWithParam<StreamEnd> {};

// After one good record: how the stream ends decides the error.
TEST_P(StreamEnds, EndTheReaderWithTheirError) {
  Pipe p;
  api::QuerySample s;
  s.Text = "ok";
  // The data is small enough for the socket buffer, so it can be written before any reader exists.
  p.Write(EncodeSample(s) + GetParam().tail);
  p.CloseWriter();
  SampleReader reader(p.r);
  ASSERT_TRUE(reader.Next().ok());
  auto got = reader.Next();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Message().find(GetParam().want), std::string::npos)
      << got.error().Message();
}

// The first four bytes of a tail are its little-endian length. "\x01\x00\x00\x01" is 16777217, one
// over the limit; "\xff\xff\xff\xff" is over it when read as unsigned; "GET " reads as 542393671,
// so a stray HTTP request is refused by its length too. A length of 3 is under the limit but too
// short for any document. Two bytes end the stream within the length itself, and 30 bytes within
// the body.
INSTANTIATE_TEST_SUITE_P(
    Reader, StreamEnds,
    ::testing::Values(StreamEnd{"InsideTheLength", std::string("\x20\0", 2), "unexpected EOF"},
                      StreamEnd{"InsideTheRecord", EncodeSample(api::QuerySample()).substr(0, 30),
                                "unexpected EOF"},
                      // Refused from its length alone: nothing of it is buffered.
                      StreamEnd{"OverTheLimit", std::string("\x01\x00\x00\x01", 4) + "xyz",
                                "sample record of 16777217 bytes is over the 16777216-byte limit"},
                      StreamEnd{"NegativeLength", std::string("\xff\xff\xff\xff", 4), "over the"},
                      StreamEnd{"LengthBelowMinimum", std::string("\x03\0\0\0", 4), "malformed"},
                      StreamEnd{"Garbage", "GET / HTTP/1.1\r\n\r\n", "over the"}),
    [](const ::testing::TestParamInfo<StreamEnd>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kx::samples

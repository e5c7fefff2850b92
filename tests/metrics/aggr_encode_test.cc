#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "metrics/aggr_encode.h"
#include "metrics/batch_decode.h"

namespace kx::metrics {
namespace {

Observation Obs(std::string name, double v, uint8_t type = kGauge, uint64_t host = 77,
                Ts ts = 1'700'000'000) {
  return Observation{host, std::move(name), v, type, ts, 0};
}

TEST(BinaryBatch, ExactBytes) {
  std::vector<Observation> obs = {
      Obs("ab", 1.0, kGauge, 0x0102030405060708ULL, 0x0A0B0C0D),
      Obs("x", -2.5, kTimer, 0xFFFF, 0),  // host and ts of the batch come from the first
  };
  uint8_t buf[kMaxDatagramBatch];
  size_t len = 0;
  ASSERT_EQ(EncodeObservationsBinbuf(buf, sizeof buf, obs, &len), 2u);
  const std::vector<uint8_t> want = {
      0x00, 0x27,                                      // length 16 + 12 + 11 = 39
      0x00, 0x02,                                      // two entries
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // host
      0x0A, 0x0B, 0x0C, 0x0D,                          // timestamp
      0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 'g', 2, 'a', 'b',  // 1.0
      0xC0, 0x04, 0, 0, 0, 0, 0, 0, 't', 1, 'x',       // -2.5
  };
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), want);
}

TEST(BinaryBatch, FillsExactlyTheLimitThenStops) {
  // 4 entries of 10 + 113 bytes make 492 bytes: with the header exactly 508.
  std::vector<Observation> obs;
  for (int i = 0; i < 5; ++i) obs.push_back(Obs(std::string(112, 'a') + char('0' + i), i));
  uint8_t buf[kMaxDatagramBatch];
  size_t len = 0;
  ASSERT_EQ(EncodeObservationsBinbuf(buf, sizeof buf, obs, &len), 4u);
  EXPECT_EQ(len, 508u);
  DecodedBatch b;
  ASSERT_EQ(DecodeBatch(buf, len, &b), "");
  EXPECT_EQ(b.entries.size(), 4u);
  EXPECT_EQ(b.entries[3].name, obs[3].Name);

  ASSERT_EQ(EncodeObservationsBinbuf(buf, sizeof buf, std::span(obs).subspan(4), &len), 1u);
  EXPECT_EQ(len, 16u + 10u + 113u);
}

TEST(BinaryBatch, NothingFitsOrNothingGiven) {
  uint8_t buf[kMaxDatagramBatch];
  size_t len = 7;
  EXPECT_EQ(EncodeObservationsBinbuf(buf, sizeof buf, {}, &len), 0u);
  EXPECT_EQ(len, 0u);
  std::vector<Observation> big = {Obs(std::string(200, 'n'), 1)};
  EXPECT_EQ(EncodeObservationsBinbuf(buf, 100, big, &len), 0u);
}

TEST(BinaryBatch, NameLongerThanLengthByteEndsTheBatchBeforeIt) {
  std::vector<Observation> obs = {Obs("ok", 1), Obs(std::string(256, 'z'), 2), Obs("after", 3)};
  uint8_t buf[kMaxStreamBatch];
  size_t len = 0;
  EXPECT_EQ(EncodeObservationsBinbuf(buf, sizeof buf, obs, &len), 1u);
  DecodedBatch b;
  EXPECT_EQ(DecodeBatch(buf, len, &b), "");
  // 255 bytes is still expressible.
  std::vector<Observation> max = {Obs(std::string(255, 'y'), 1)};
  EXPECT_EQ(EncodeObservationsBinbuf(buf, sizeof buf, max, &len), 1u);
  ASSERT_EQ(DecodeBatch(buf, len, &b), "");
  EXPECT_EQ(b.entries[0].name.size(), 255u);
}

TEST(BinaryBatch, NonFiniteValuesAndUnknownKindsAreCopied) {
  std::vector<Observation> obs = {Obs("nan", std::numeric_limits<double>::quiet_NaN()),
                                  Obs("inf", -std::numeric_limits<double>::infinity()),
                                  Obs("odd", 1, 'q')};
  uint8_t buf[kMaxDatagramBatch];
  size_t len = 0;
  ASSERT_EQ(EncodeObservationsBinbuf(buf, sizeof buf, obs, &len), 3u);
  EXPECT_EQ(buf[len - 3 - 2], 'q');  // the kind byte of the last entry, copied unchecked
  DecodedBatch b;
  EXPECT_NE(DecodeBatch(buf, len, &b).find("invalid kind code"), std::string::npos);
  ASSERT_EQ(EncodeObservationsBinbuf(buf, sizeof buf, std::span(obs).first(2), &len), 2u);
  ASSERT_EQ(DecodeBatch(buf, len, &b), "");
  EXPECT_TRUE(std::isnan(b.entries[0].value));
  EXPECT_EQ(b.entries[1].value, -std::numeric_limits<double>::infinity());
}

TEST(BinaryBatch, DecoderRejectsDamagedBatches) {
  std::vector<Observation> obs = {Obs("abc", 1), Obs("de", 2)};
  uint8_t good[kMaxDatagramBatch];
  size_t len = 0;
  ASSERT_EQ(EncodeObservationsBinbuf(good, sizeof good, obs, &len), 2u);
  struct Case {
    const char* what;
    size_t offset;  // byte to change (or cut length when value < 0)
    int value;
    const char* want;
  };
  const Case cases[] = {
      {"length field off by one", 1, int(len) + 1, "length field"},
      {"count field too high", 3, 3, "count field"},
      {"count field zero", 3, 0, "without entries"},
      {"bad kind", 16 + 8, 'x', "invalid kind code"},
      {"name length past end", 16 + 9, 200, "cut"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b(good, good + len);
    b[c.offset] = static_cast<uint8_t>(c.value);
    DecodedBatch out;
    EXPECT_NE(DecodeBatch(b.data(), b.size(), &out).find(c.want), std::string::npos) << c.what;
  }
  DecodedBatch out;
  EXPECT_NE(DecodeBatch(good, 10, &out), "");
  EXPECT_NE(DecodeBatch(good, len - 1, &out), "");
}

TEST(BinaryBatch, StreamFraming) {
  std::vector<Observation> obs = {Obs("abc", 1)};
  uint8_t b[64];
  size_t len = 0;
  ASSERT_EQ(EncodeObservationsBinbuf(b, sizeof b, obs, &len), 1u);
  EXPECT_EQ(FrontBatchLength(b, 1), 0);
  EXPECT_EQ(FrontBatchLength(b, len - 1), 0);
  EXPECT_EQ(FrontBatchLength(b, len), long(len));
  uint8_t bad[2] = {0, 15};
  EXPECT_EQ(FrontBatchLength(bad, 2), -1);
}

TEST(TextLine, NumberFormsAndFields) {
  struct Case {
    Observation o;
    const char* want;
  };
  const Case cases[] = {
      {Obs("docdb.status.uptime", 3600, kGauge, 77), "77 docdb.status.uptime 3600 g"},
      {Obs("a.b", 5, kCounter, 0), "a.b 5 d"},  // host 0: three fields
      {Obs("t", 1500, kTimer, 0), "t 1.5us t"},
      {Obs("v", 0.1, kCount, 0), "v 0.1 c"},
      {Obs("big", 1e21, kGauge, 0), "big 1000000000000000000000 g"},
      {Obs("small", 1.5e-7, kGauge, 0), "small 0.00000015 g"},
      {Obs("neg", -42.25, kGauge, 0), "neg -42.25 g"},
      {Obs("nan", std::numeric_limits<double>::quiet_NaN(), kGauge, 0), "nan NaN g"},
      {Obs("inf", std::numeric_limits<double>::infinity(), kGauge, 0), "inf +Inf g"},
      {Obs("h", 1, kGauge, 18446744073709551615ULL), "18446744073709551615 h 1 g"},
  };
  for (const auto& c : cases) {
    std::string line;
    ASSERT_TRUE(AppendTextLine(line, c.o)) << c.want;
    EXPECT_EQ(line, c.want);
    // What the aggregator reads back is the same observation.
    TextObservation back;
    ASSERT_EQ(DecodeTextLine(line, &back), "") << line;
    EXPECT_EQ(back.host, c.o.Host);
    EXPECT_EQ(back.name, c.o.Name);
    EXPECT_EQ(back.kind, c.o.Type);
    if (!std::isnan(c.o.Value)) {
      EXPECT_DOUBLE_EQ(back.value, c.o.Value) << line;
    }
  }
}

TEST(TextLine, RoundTripsShortestDigits) {
  const double values[] = {0.3, 1.0 / 3, 123456.789, 5e-324, 1.7976931348623157e308, 2.5e-5};
  for (double v : values) {
    std::string line;
    ASSERT_TRUE(AppendTextLine(line, Obs("m", v, kGauge, 0)));
    EXPECT_EQ(line.find_first_of("eE"), std::string::npos) << line;
    TextObservation back;
    ASSERT_EQ(DecodeTextLine(line, &back), "");
    EXPECT_EQ(back.value, v) << line;
  }
}

TEST(TextLine, UnknownKindIsRefused) {
  std::string line = "keep";
  EXPECT_FALSE(AppendTextLine(line, Obs("m", 1, 'x')));
  EXPECT_EQ(line, "keep");
}

TEST(TextLine, DecoderRejectsMalformedLines) {
  const char* bad[] = {"", "a 1", "1 2 3 4 5", "m 1 x", "m 1e5 g", "m 15 t", "0 m 1 g",
                       "m abc g", "m  1 g"};
  for (const char* l : bad) {
    TextObservation o;
    EXPECT_NE(DecodeTextLine(l, &o), "") << l;
  }
}

}  // namespace
}  // namespace kx::metrics

// Go-style formatting: the forms the agent's texts use, checked against what Go prints.
#include "core/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace kx {
namespace {

using namespace std::chrono_literals;

struct Probe {
  std::string Detector;
  double Severity;
  int Duration;
};
FmtArg ToFmtArg(const Probe& p) {
  return FmtRecord("model.Fault")
      .Field("Detector", p.Detector)
      .Field("Severity", p.Severity)
      .Field("Duration", p.Duration);
}

class FormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? tz : "";
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string saved_tz_;
  bool had_tz_ = false;
};

TEST_F(FormatTest, RunawayWidthOrPrecisionEndsTheFormatAsGoDoes) {
  // Go gives up on a number above a million: the rest of the format is taken and the verb missing.
  struct Case {
    const char* format;
    std::string want;
  };
  const Case cases[] = {
      {"a%3d", "a  5"},
      {"%12345678901d|", "%!(NOVERB)%!(EXTRA 5)"},
      {"%.99999999999f|", "%!(NOVERB)%!(EXTRA 5)"},
      {"%3.12345678901f", "%!(NOVERB)%!(EXTRA 5)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sprintf(c.format, 5), c.want) << c.format;
  // A million itself is still a width, and the whole field is written.
  std::string wide = Sprintf("%1000000d", 5);
  EXPECT_EQ(wide.size(), 1'000'000u);
  EXPECT_EQ(wide.back(), '5');
}

TEST_F(FormatTest, GoSyntaxOfScalars) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%#v", 42), "42"},
      {Sprintf("%#v", -7L), "-7"},
      {Sprintf("%#v", 31u), "0x1f"},
      {Sprintf("%#v", 2.5), "2.5"},
      {Sprintf("%#v", 1.0), "1"},
      {Sprintf("%#v", true), "true"},
      {Sprintf("%#v", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%#v", Duration(1500ms)), "1500000000"},
      {Sprintf("%#v", Error("boom")), "&errors.errorString{s:\"boom\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(FormatTest, QuoteEscapesEachMalformedByteAsGoDoes) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"é😀", "\"é😀\""},
      {"a\xff", "\"a\\xff\""},
      {"\xe2\x82", "\"\\xe2\\x82\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                    // overlong '/'
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},           // a surrogate half
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // beyond U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST_F(FormatTest, MapsOfAnyPrintableValueSortByKey) {
  std::map<std::string, int> ints{{"b", 2}, {"a", 1}};
  EXPECT_EQ(Sprintf("%v", ints), "map[a:1 b:2]");
  EXPECT_EQ(Sprintf("%#v", ints), "map[string]int{\"a\":1, \"b\":2}");
  EXPECT_EQ(Sprintf("%T", ints), "map[string]int");

  std::map<std::string, Duration> durs{{"poll", 90s}, {"dial", 150ms}};
  EXPECT_EQ(Sprintf("%v", durs), "map[dial:150ms poll:1m30s]");

  std::map<int, bool> by_int{{10, true}, {2, false}};
  EXPECT_EQ(Sprintf("%v", by_int), "map[2:false 10:true]");

  std::map<std::string, double> empty;
  EXPECT_EQ(Sprintf("%v|%#v", empty, empty), "map[]|map[string]float64{}");
}

TEST_F(FormatTest, ExistingMapAndListFormsKeepTheirTextAndGainGoSyntax) {
  std::map<std::string, std::string> rec{{"user", "mon"}, {"host", "db1"}, {"pass", "****"}};
  EXPECT_EQ(Sprintf("%v", rec), "map[host:db1 pass:**** user:mon]");
  EXPECT_EQ(Sprintf("%#v", rec),
            "map[string]string{\"host\":\"db1\", \"pass\":\"****\", \"user\":\"mon\"}");
  std::map<std::string, int64_t> counts{{"x", 3}};
  EXPECT_EQ(Sprintf("%v %#v %T", counts, counts, counts),
            "map[x:3] map[string]int64{\"x\":3} map[string]int64");
  std::vector<std::string> names{"a", "b c"};
  EXPECT_EQ(Sprintf("%v %#v", names, names), "[a b c] []string{\"a\", \"b c\"}");
  std::vector<int> nums{1, 2};
  EXPECT_EQ(Sprintf("%v %#v %T", nums, nums, nums), "[1 2] []int{1, 2} []int");
}

TEST_F(FormatTest, RecordsPrintInTheirThreeForms) {
  Probe p{"stall", 0.5, 3};
  EXPECT_EQ(Sprintf("%v", p), "{stall 0.5 3}");
  EXPECT_EQ(Sprintf("%+v", p), "{Detector:stall Severity:0.5 Duration:3}");
  EXPECT_EQ(Sprintf("%#v", p), "model.Fault{Detector:\"stall\", Severity:0.5, Duration:3}");
  EXPECT_EQ(Sprintf("%T", p), "model.Fault");
  std::vector<Probe> list{p};
  EXPECT_EQ(Sprintf("%#v", list),
            "[]model.Fault{model.Fault{Detector:\"stall\", Severity:0.5, Duration:3}}");
  // %+v of a plain number is its %v: the plus sign is not a sign flag here.
  EXPECT_EQ(Sprintf("%+v", 5), "5");
}

TEST_F(FormatTest, TimesPrintAsGoDoes) {
  TimePoint t = FromUnixNanos(1709647629'500000000LL);  // 2024-03-05 14:07:09.5 UTC
  EXPECT_EQ(FormatTime(t), "2024-03-05 14:07:09.5 +0000 UTC");
  // Before 1970 the second is rounded down and the fraction counts up from it.
  EXPECT_EQ(FormatTime(FromUnixNanos(-1)), "1969-12-31 23:59:59.999999999 +0000 UTC");
  EXPECT_EQ(Sprintf("%#v", FromUnixNanos(-1)),
            "time.Date(1969, time.December, 31, 23, 59, 59, 999999999, time.Local)");
  // The ends of the range (a server's date beyond them is held there) print without overflow.
  for (TimePoint end : {FromUnixMillis(INT64_MIN), FromUnixMillis(INT64_MAX),
                        FromUnixNanos(INT64_MIN), FromUnixNanos(INT64_MAX)}) {
    EXPECT_FALSE(FormatTime(end).empty());
    EXPECT_FALSE(Sprintf("%#v", end).empty());
  }
  EXPECT_EQ(Sprintf("%v", FromUnixNanos(1709647629'000000000LL)), "2024-03-05 14:07:09 +0000 UTC");
  EXPECT_EQ(Sprintf("%#v", t), "time.Date(2024, time.March, 5, 14, 7, 9, 500000000, time.Local)");
  EXPECT_EQ(Sprintf("%T", t), "time.Time");
  // An absent time stands for Go's zero time; a present one prints as itself.
  const std::optional<TimePoint> none, some = t;
  EXPECT_EQ(Sprintf("%v now:%v", none, some),
            "0001-01-01 00:00:00 +0000 UTC now:2024-03-05 14:07:09.5 +0000 UTC");
  EXPECT_EQ(Sprintf("%#v", none), "time.Date(1, time.January, 1, 0, 0, 0, 0, time.UTC)");
  EXPECT_EQ(Sprintf("%T", none), "time.Time");
}

TEST_F(FormatTest, SprintSpacesOnlyBetweenNonTexts) {
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  EXPECT_EQ(Sprint("n=", 1, 2, "x"), "n=1 2x");
  EXPECT_EQ(Sprint(Error("e"), 3), "e 3");
  EXPECT_EQ(Sprintln("a", 1, "b"), "a 1 b\n");
  EXPECT_EQ(Sprintln(), "\n");
}

}  // namespace
}  // namespace kx

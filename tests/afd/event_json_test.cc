#include "afd/event_json.h"

#include <gtest/gtest.h>

#include <limits>

namespace kx::afd {
namespace {

Event Full() {
  Event e;
  e.Start = 1700000000;
  e.UUID = "0123456789abcdef0123456789abcdef";
  e.Host = 18446744073709551615ull;
  e.Type = "DocumentDB Instance Stall";
  e.Category = "stall";
  e.Group = "system";
  e.Metric = "docdb.status.opcounters.total";
  e.Duration = 4;
  e.Level = "warn";
  e.Score = 43.917014746779046;
  e.Digest = 12345678901234567890ull;
  e.Message = "a <b> & \"c\"\n\u2028é";
  e.Meta = "m";
  e.Action = "act";
  e.Alert = 3;
  e.Internal = true;
  e.Resolved = true;
  return e;
}

TEST(EventJson, KeysInRecordOrderWithHtmlCharactersEscaped) {
  Result<std::string> j = MarshalEvent(Full());
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j,
            "{\"start\":1700000000,\"uuid\":\"0123456789abcdef0123456789abcdef\","
            "\"host\":18446744073709551615,\"type\":\"DocumentDB Instance Stall\","
            "\"category\":\"stall\",\"group\":\"system\","
            "\"metric\":\"docdb.status.opcounters.total\",\"duration\":4,\"level\":\"warn\","
            "\"score\":43.917014746779046,\"digest\":\"12345678901234567890\","
            "\"message\":\"a \\u003cb\\u003e \\u0026 \\\"c\\\"\\n\\u2028\xC3\xA9\",\"meta\":\"m\","
            "\"action\":\"act\",\"alert\":3,\"internal\":true,\"resolved\":true}");
}

TEST(EventJson, FaultFilesCarryTheApiDocument) {
  // Where the two encoders agree on the number forms, a fault file and an API body are equal.
  Event e = Full();
  EXPECT_EQ(*MarshalEvent(e), api::ToJSON(e));
  e.Category.clear();
  e.Action.clear();
  e.Alert = 0;
  e.Resolved = false;
  EXPECT_EQ(*MarshalEvent(e), api::ToJSON(e));
}

TEST(EventJson, EmptyOptionalKeysAreLeftOut) {
  Event e;
  e.Score = 1e-7;
  e.Duration = 1e21;
  Result<std::string> j = MarshalEvent(e);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j,
            "{\"start\":0,\"uuid\":\"\",\"host\":0,\"type\":\"\",\"group\":\"\",\"metric\":\"\","
            "\"duration\":1e+21,\"level\":\"\",\"score\":1e-7,\"digest\":\"0\",\"message\":\"\","
            "\"meta\":\"\"}");
}

TEST(EventJson, InvalidUtf8BecomesTheReplacementCharacter) {
  Event e;
  e.Meta = std::string("x\xff\x01y");
  EXPECT_NE(MarshalEvent(e)->find("\"meta\":\"x\\ufffd\\u0001y\""), std::string::npos);
}

TEST(EventJson, NonFiniteNumbersCannotBeWritten) {
  Event e;
  e.Score = std::numeric_limits<double>::infinity();
  Result<std::string> j = MarshalEvent(e);
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().Message(), "json: unsupported value: +Inf");
}

TEST(EventJson, RoundTrip) {
  Event in = Full();
  Result<Event> out = UnmarshalEvent(*MarshalEvent(in));
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*MarshalEvent(*out), *MarshalEvent(in));
  EXPECT_EQ(out->Message, in.Message);
  EXPECT_EQ(out->Digest, in.Digest);
  EXPECT_EQ(out->Score, in.Score);
}

TEST(EventJson, DecodingIsLenientAboutKeysAndStrictAboutTypes) {
  Result<Event> e = UnmarshalEvent(
      R"({"START": 5, "Uuid": "u", "unknown": [1, {"x": 2}], "score": 2, "message": null,
          "digest": "42", "alert": 7})");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(e->Start, 5u);
  EXPECT_EQ(e->UUID, "u");
  EXPECT_EQ(e->Score, 2);
  EXPECT_EQ(e->Digest, 42u);
  EXPECT_EQ(e->Alert, 7u);

  struct Case {
    const char* json;
    const char* error;
  };
  const Case bad[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"not json", "invalid JSON near offset 2"},
      {"{\"uuid\": \"u\"", "invalid JSON near offset 13"},
      {"[1, 2]", "json: cannot unmarshal array into Go value of type api.Event"},
      {"{\"start\": -1}",
       "json: cannot unmarshal number into Go struct field Event.start of type uint32"},
      {"{\"start\": 4294967296}",
       "json: cannot unmarshal number into Go struct field Event.start of type uint32"},
      {"{\"start\": 1.5}",
       "json: cannot unmarshal number into Go struct field Event.start of type uint32"},
      {"{\"uuid\": 5}",
       "json: cannot unmarshal number into Go struct field Event.uuid of type string"},
      {"{\"internal\": \"yes\"}",
       "json: cannot unmarshal string into Go struct field Event.internal of type bool"},
      {"{\"digest\": 42}",
       "json: invalid use of ,string struct tag, trying to unmarshal into uint64"},
      {"{\"digest\": \"18446744073709551616\"}",
       "json: invalid use of ,string struct tag, trying to unmarshal into uint64"},
  };
  for (const Case& c : bad) {
    Result<Event> r = UnmarshalEvent(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().Message(), c.error) << c.json;
  }
  EXPECT_TRUE(UnmarshalEvent("null").ok());
}

TEST(EventJson, GoSyntaxNamesEveryField) {
  Event e;
  e.Start = 255;
  e.UUID = "u";
  e.Duration = 1;
  e.Score = 7.5;
  e.Category = "stall";
  EXPECT_EQ(
      GoSyntax(e),
      "api.Event{Start:0xff, UUID:\"u\", Host:0x0, Type:\"\", Category:\"stall\", Group:\"\", "
      "Metric:\"\", Duration:1, Level:\"\", Score:7.5, Digest:0x0, Message:\"\", Meta:\"\", "
      "Action:\"\", Alert:0x0, Internal:false, Resolved:false}");
}

}  // namespace
}  // namespace kx::afd

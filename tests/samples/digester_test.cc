// Comment collection of the query-text digester: what is skipped as a unit (literals, line
// comments, parenthesised passes), the scan window, and the form of the collected text.
#include "samples/digester.h"

#include <gtest/gtest.h>

#include <string>

namespace kx::samples {
namespace {

struct Case {
  const char* name;
  std::string text;
  size_t max_length;
  std::string want;
  uint32_t options = kDigestComments;
};

std::string Pad(size_t n, char c = 'a') { return std::string(n, c); }

class DigesterCases : public ::testing::TestWithParam<Case> {};

TEST_P(DigesterCases, CollectsComments) {
  const Case& c = GetParam();
  EXPECT_EQ(Digest(c.text, c.options, c.max_length).comments, c.want) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Digest, DigesterCases,
    ::testing::Values(
        Case{"NoComment", "db.orders.find({status: 'A'})", 2048, ""},
        Case{"EmptyComment", "/**/", 2048, ""},
        Case{"EmptyCommentBeforeText", "/**/ select 1", 2048, ""},
        Case{"OneComment", "select /*app=web*/ 1", 2048, "/* app=web */"},
        Case{"BodyEndingInBlankGetsNoSecondBlank", "/* app=web */ select 1", 2048,
             "/*  app=web */"},
        // The two bodies " app=web " and "batch": one "/* " in front, one "*/" at the end.
        Case{"TwoComments", "/* app=web */ select /*batch*/ 1", 2048, "/*  app=web batch */"},
        Case{"LeadingWhitespace", " \t\n/*x*/", 2048, "/* x */"},
        Case{"InsideSingleQuotes", "select '/* no */' from t", 2048, ""},
        Case{"InsideDoubleQuotes", "select \"/*yes*/\" from t", 2048, "/* yes */"},
        Case{"AfterLineComment", "select 1 -- /* no */\nfrom t", 2048, ""},
        Case{"AfterLineCommentNextLine", "select 1 -- /* no */\n/*yes*/", 2048, "/* yes */"},
        Case{"LineCommentWithoutNewlineEndsScan", "select 1 -- x\t/*no*/", 2048, ""},
        Case{"DashDashWithoutBlankIsAToken", "select 1 --x /*yes*/", 2048, "/* yes */"},
        Case{"DashDashTabIsALineComment", "a --\t/*no*/", 2048, ""},
        Case{"DashDashNoBreakSpaceIsALineComment", "a --\xA0/*no*/", 2048, ""},
        Case{"DashDashNulIsALineComment", std::string("a --\0/*no*/", 11), 2048, ""},
        Case{"UnterminatedComment", "select /*open", 2048, "/* open */"},
        Case{"UnterminatedLiteral", "select 'open /*no*/", 2048, ""},
        Case{"EscapedQuoteInLiteral", "select 'it\\'s /*no*/' /*yes*/", 2048, "/* yes */"},
        Case{"EvenBackslashesCloseTheLiteral", "select 'a\\\\' /*yes*/", 2048, "/* yes */"},
        Case{"OddBackslashesDoNot", "select 'a\\' /*no*/", 2048, ""},
        Case{"HexPrefixedLiteral", "select x'/*no*/' /*yes*/", 2048, "/* yes */"},
        Case{"BitPrefixedLiteral", "select B'/*no*/' /*yes*/", 2048, "/* yes */"},
        Case{"AdjacentLiterals", "select 'a'  '/*no*/' /*yes*/", 2048, "/* yes */"},
        Case{"DoubledQuote", "select 'it''s /*no*/' /*yes*/", 2048, "/* yes */"},
        Case{"NestedPasses", "select (select (/*in*/ 1)) /*out*/", 2048, "/* in out */"},
        Case{"UnclosedParenthesis", "select (1, /*in*/ 2", 2048, "/* in */"},
        Case{"LiteralInNestedPassEndsEverything", "(') /*no*/", 2048, ""},
        Case{"DeepNesting", std::string(500, '(') + "/*deep*/" + std::string(500, ')') + "/*x*/",
             2048, "/* deep x */"},
        Case{"StarSlashFirst", "a */ /*b*/", 2048, "/* b */"},
        // Scan window: max-digest-length bytes, and a comment that starts inside it may read 63
        // bytes further.
        Case{"CommentBeyondTheWindow", Pad(50) + "/*late*/" + Pad(42), 10, ""},
        Case{"CommentBeyondTheWindowWithoutLimit", Pad(50) + "/*late*/" + Pad(42), 10, "/* late */",
             kDigestComments | kDigestNoLimit},
        Case{"CommentReachingPastTheWindow", "abcd /*long body*/" + Pad(100), 10,
             "/* long body */"},
        Case{"CommentCutAtWindowSlack", "/*" + Pad(100, 'b') + "*/", 10,
             "/* " + Pad(71, 'b') + " */"},
        Case{"OpenerEndingAtTheScanLength", "12345678/*x*/" + Pad(20), 10, ""},
        Case{"OpenerCrossingTheScanLength", "123456789/*x*/" + Pad(20), 10, "/* x */"},
        Case{"NotAskedForComments", "/*x*/", 2048, "", 0}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kx::samples

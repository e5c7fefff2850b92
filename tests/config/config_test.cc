/*
 * Drives the option registry from registration to help output, with each outside input replaced by
 * something held in memory or in a temporary directory. Options are bound to variables, then Parse
 * fills them from the command line, the environment, configuration files and the parameter store,
 * in that order; values from the API are offered afterwards. The first source to set an option
 * keeps it, so the tests give one option to several sources and check the variable together with
 * the recorded source. Help and version requests leave Parse through an exit hook, which throws
 * here so that the test can go on.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testutil/testutil.h"

namespace kx::config {
namespace {

// Thrown by the exit hook in place of ending the process. Throwing also cuts Parse short, so
// nothing that would follow a real exit is run.
struct ExitCalled {
  int status;
};

// A scripted Parameter Store: pages per (path, token).
class FakeParameterStore : public ParameterStoreClient {
 public:
  // An err wins over the page. With neither set, the reply is a success that carries no page,
  // which the reader has to treat as a failure.
  struct Reply {
    Error err;
    std::optional<ParametersPage> page;
  };
  // The key is the exact path and token of the request; an empty token asks for the first page.
  std::map<std::pair<std::string, std::string>, Reply> replies;
  std::vector<std::pair<std::string, std::string>> calls;
  // Once raised, these two flags stay up, so one check at the end covers the calls made so far.
  bool saw_decrypt_off = false;
  bool saw_recursive = false;

  Result<std::optional<ParametersPage>> GetParametersByPath(const std::string& path,
                                                            bool with_decryption, bool recursive,
                                                            const std::string& token) override {
    // Recorded before the look-up, so requests without a script show up in calls too.
    calls.emplace_back(path, token);
    if (!with_decryption) saw_decrypt_off = true;
    if (recursive) saw_recursive = true;
    auto it = replies.find({path, token});
    // A request that has no script gets an empty page and not an error.
    if (it == replies.end()) return std::optional<ParametersPage>(ParametersPage{});
    if (it->second.err) return it->second.err;
    return it->second.page;
  }
};

// Options a..g and i: "h" is a built-in.
std::string LadderName(int k) { return std::string(1, static_cast<char>(k < 7 ? 'a' + k : 'i')); }

// Shortens the scripted pages. The name is the full one, prefix included, as the store would
// return it.
Parameter P(std::string name, std::string value) { return Parameter{name, value}; }

// The hooks capture this and read env and ps when they are called, not when they are set. A test
// may therefore change both after construction, as long as it does so before Parse.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() {
    cfg.Name = "prog";
    cfg.Version = "1.2.3";
    cfg.Synopsis = "a test program";
    cfg.EnvPrefix = "KX";
    cfg.SetOutput(&out);
    // The hook must not return, as real exit code would not; throwing keeps that promise.
    cfg.SetExit([](int status) { throw ExitCalled{status}; });
    cfg.SetEnviron([this] { return env; });
    // Hands out the fixture's own fake, so the test can look at its recorded calls after Parse.
    cfg.SetParameterStoreFactory([this]() -> Result<std::shared_ptr<ParameterStoreClient>> {
      return std::shared_ptr<ParameterStoreClient>(ps);
    });
  }

  // Registers eight text options a..h (default "def-<x>"), an integer and a boolean.
  void RegisterLadder() {
    cfg.Init();
    for (int k = 0; k < 8; ++k) {
      std::string n = LadderName(k);
      // Each default contains the option's name, so a value that was not overridden is easy to
      // recognise. text[7] belongs to "i", since LadderName skips "h".
      cfg.String(&text[k], n, "def-" + n, "option " + n);
    }
    // The default differs from the variable's initial 0, so a test that finds 5 knows that
    // registration took effect.
    cfg.Int64(&number, "number", 5, "a number");
    cfg.Bool(&flag, "flag", false, "a flag");
  }

  // Returns the full path, ready to be placed in -config-file.
  std::string File(const std::string& name, const std::string& content) {
    std::string p = dir.File(name);
    testutil::WriteFile(p, content);
    return p;
  }

  // Runs Parse and returns the exit status it asked for, or -1 when it returned.
  int ParseExpectingExit(const std::vector<std::string>& args) {
    try {
      Error e = cfg.Parse(args);
      // A plain return must carry no error either, or the test fails here.
      EXPECT_FALSE(e) << e.Message();
    } catch (const ExitCalled& e) {
      return e.status;
    }
    // -1 keeps "no exit" apart from an exit with status 0.
    return -1;
  }

  Config cfg;
  std::ostringstream out;
  std::vector<std::string> env;
  // Shared, because the factory hands it to the registry while the fixture keeps its own hold.
  std::shared_ptr<FakeParameterStore> ps = std::make_shared<FakeParameterStore>();
  testutil::TempDir dir;
  std::string text[8];
  int64_t number = 0;
  bool flag = false;
};

// Each option is given to its expected winner and to weaker sources. "a" is in the command line,
// the environment, both files and the API; "d" is in the second file and the first store prefix;
// "e" is in both prefixes and the API. A wrong order anywhere would show as a wrong value.
TEST_F(ConfigTest, PrecedenceLadderWithSources) {
  RegisterLadder();
  std::string f1 = File("one.json", R"({"a":"file1","b":"file1","c":"file1"})");
  std::string f2 = File("two.json", R"({"a":"file2","b":"file2","c":"file2","d":"file2"})");
  // OTHER_C lacks the prefix. If it were read, "c" would come from the environment and not from
  // the first file.
  env = {"KX_A=env", "KX_B=env", "OTHER_C=env"};
  cfg.ParameterStorePrefix = "";
  // The prefix "/p1" is asked for as "/p1/", and the same text is cut from the returned names, so
  // "/p1/d" sets "d".
  ps->replies[{"/p1/", ""}] = {Error(), ParametersPage{{P("/p1/d", "ps1"), P("/p1/e", "ps1")}, {}}};
  ps->replies[{"/p2/", ""}] = {Error(), ParametersPage{{P("/p2/e", "ps2"), P("/p2/f", "ps2")}, {}}};

  // Arguments stored here and used by Parse without parameters are reported as "cmdline"; a list
  // passed to Parse is reported as "args".
  cfg.SetCommandLine({"-a=cmd", "-config-file", f1 + "," + f2, "-parameter-store-prefix=/p1,/p2"});
  ASSERT_FALSE(cfg.Parse());
  // "a", "e" and "f" already have a value, so just "g" takes the one from the API.
  cfg.SetMultipleWithSource(kSourceAPI, {{"a", "api"}, {"e", "api"}, {"f", "api"}, {"g", "api"}});

  struct Want {
    char opt;
    const char* value;
    // Empty when no source set the option and the default stands.
    const char* source;
  } want[] = {
      {'a', "cmd", "cmdline"}, {'b', "env", "environ"}, {'c', "file1", "cfgfile"},
      {'d', "file2", "cfgfile"}, {'e', "ps1", "awsps"}, {'f', "ps2", "awsps"},
      {'g', "api", "api"},     {'i', "def-i", ""},
  };
  CurrentOptions cur = cfg.CurrentConfig();
  for (const auto& w : want) {
    std::string n(1, w.opt);
    // 'i' - 'a' is 8, one past the end of text, so "i" is mapped to 7 by hand.
    EXPECT_EQ(text[w.opt == 'i' ? 7 : w.opt - 'a'], w.value) << n;
    EXPECT_EQ(cur[n].Value, w.value) << n;
    EXPECT_EQ(cur[n].Source, w.source) << n;
    EXPECT_FALSE(cur[n].Sensitive);
  }
  // Built-in options record their source in the same way as registered ones.
  EXPECT_EQ(cur["config-file"].Source, "cmdline");
  // Values have to be requested decrypted, and just one level below the prefix.
  EXPECT_FALSE(ps->saw_decrypt_off);
  EXPECT_FALSE(ps->saw_recursive);
}

TEST_F(ConfigTest, ExplicitArgumentsReportSourceArgs) {
  RegisterLadder();
  // Covers the three shapes at once: a value in the next argument, a hexadecimal number after "=",
  // and a boolean without a value, which means true.
  ASSERT_FALSE(cfg.Parse({"-a", "x", "--number=0x10", "-flag"}));
  EXPECT_EQ(text[0], "x");
  EXPECT_EQ(number, 16);
  EXPECT_TRUE(flag);
  EXPECT_EQ(cfg.SourceOf("a"), "args");
  EXPECT_EQ(cfg.SourceOf("number"), "args");
  EXPECT_EQ(cfg.SourceOf("flag"), "args");
}

// Options are read until "--", a lone "-" or the first word without a dash, so the second "-a" in
// those rows has no effect. When an option is repeated the last one counts, and the value starts
// after the first "=", which makes "-a=x=y" give "x=y".
TEST_F(ConfigTest, CommandLineForms) {
  struct Case {
    std::vector<std::string> args;
    std::string a;
    int64_t number;
    bool flag;
  } cases[] = {
      {{"-a=1"}, "1", 5, false},
      {{"--a=1"}, "1", 5, false},
      {{"-a", "1"}, "1", 5, false},
      {{"--a", "-b"}, "-b", 5, false},  // a value may look like an option
      {{"-flag"}, "def-a", 5, true},
      {{"--flag=false"}, "def-a", 5, false},
      {{"-flag", "false", "-a=1"}, "def-a", 5, true},  // "false" is not an option: parsing stops
      {{"-a=1", "--", "-a=2"}, "1", 5, false},
      {{"-a=1", "rest", "-a=2"}, "1", 5, false},
      {{"-a=1", "-", "-a=2"}, "1", 5, false},
      {{"-number=-3", "-a=x=y"}, "x=y", -3, false},
      {{"-a=1", "-a=2"}, "2", 5, false},
  };
  for (const auto& c : cases) {
    // A new registry for each row, so that a value set by one row is not taken for the default in
    // the next.
    Config local;
    std::string a;
    int64_t n = 0;
    bool f = false;
    local.SetEnviron([] { return std::vector<std::string>{}; });
    local.Init();
    local.String(&a, "a", "def-a", "");
    // Shares the variable with "a" so that "-b" is a valid option. The row "--a", "-b" then proves
    // that it is consumed as the value even so.
    local.String(&a, "b", "def-a", "");
    local.Int64(&n, "number", 5, "");
    local.Bool(&f, "flag", false, "");
    Error e = local.Parse(c.args);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(a, c.a) << c.args[0];
    EXPECT_EQ(n, c.number) << c.args[0];
    EXPECT_EQ(f, c.flag) << c.args[0];
  }
}

// "ten" is no number at all, while twenty nines are a number too large for 64 bits, and the two
// get different messages. The last row shows that a syntax error repeats the name but drops what
// follows "=", so a misspelt secret option doesn't print its value.
TEST_F(ConfigTest, CommandLineErrorsNameTheOption) {
  RegisterLadder();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-nope=1"}, "flag provided but not defined: -nope"},
      {{"-a"}, "flag needs an argument: -a"},
      {{"-number=ten"}, "invalid value \"ten\" for flag -number: parse error"},
      {{"-number", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -number: value out of range"},
      {{"-flag=yes"}, "invalid boolean value \"yes\" for -flag: parse error"},
      {{"---a=1"}, "bad flag syntax: ---a"},
      {{"-=1"}, "bad flag syntax: -"},
      {{"---api-token=s3cret"}, "bad flag syntax: ---api-token"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cfg.Parse(c.args).Message(), c.err) << c.args[0];
  }
}

// Being set and having a source are tracked separately. An empty value given for an option that is
// already empty counts as set, yet records no source, so code that needs to know whether an option
// was given must ask IsSet.
TEST_F(ConfigTest, EmptyCommandLineValueCountsAsSetWithoutSource) {
  RegisterLadder();
  // A second Init leaves the ladder options registered; "a" is still used below.
  cfg.Init();
  std::string binding = "";
  cfg.String(&binding, "binding", "", "");
  // Both options have a weaker value waiting here, which would win if the command line were not
  // counted.
  env = {"KX_BINDING=from-env", "KX_A=from-env"};
  cfg.SetCommandLine({"-binding=", "-a=def-a"});
  ASSERT_FALSE(cfg.Parse());
  EXPECT_EQ(binding, "");
  EXPECT_TRUE(cfg.IsSet("binding"));
  EXPECT_EQ(cfg.SourceOf("binding"), "");
  // The same holds for a value equal to... nothing set before: "def-a" differs from "", so the
  // option given with its default text is reported.
  EXPECT_EQ(text[0], "def-a");
  EXPECT_EQ(cfg.SourceOf("a"), "cmdline");
  // The API value is refused as well, because the empty value from the command line holds the
  // option.
  cfg.SetMultipleWithSource(kSourceAPI, {{"binding", "api"}});
  EXPECT_EQ(binding, "");
}

TEST_F(ConfigTest, EnvironmentIsNormalisedAndBadEntriesSkipped) {
  RegisterLadder();
  // The prefix and its underscore are removed, letters are lowered and underscores become dashes,
  // so KX_API_TOKEN gives "api-token". The value starts after the first "=", hence "t=1". Dropped
  // are KXLOG without the underscore, an entry without "=", and the lower-case prefix.
  EXPECT_EQ(cfg.Normalize({"KX_API_TOKEN=t=1", "KX_LOG_TYPE=stderr", "KXLOG=x", "KX_NOVALUE",
                           "PATH=/bin", "kx_a=lower"}),
            (std::map<std::string, std::string>{{"api-token", "t=1"}, {"log-type", "stderr"}}));
  // A value that does not parse and an unknown name are passed over here, where the command line
  // would fail on both.
  env = {"KX_NUMBER=notanumber", "KX_UNKNOWN_OPTION=1", "KX_C=env", "KX_FLAG=true"};
  ASSERT_FALSE(cfg.Parse({}));
  EXPECT_EQ(number, 5);
  // The rejected value does not count as set, so a weaker source could still provide the number.
  EXPECT_FALSE(cfg.IsSet("number"));
  EXPECT_EQ(text[2], "env");
  EXPECT_TRUE(flag);
  EXPECT_EQ(cfg.SourceOf("flag"), "environ");
}

TEST_F(ConfigTest, EnvironmentPrefixWithEqualsIsRejected) {
  RegisterLadder();
  // The prefix is checked by Parse itself: the environment is empty here, and the error comes all
  // the same.
  cfg.EnvPrefix = "K=X";
  EXPECT_EQ(cfg.Parse({}).Message(), "invalid character in environment prefix: '='");
}

// A missing file is tolerated in the built-in default list but not when the user names it, unless
// the strict option is off.
TEST_F(ConfigTest, DefaultFileListIsOptionalExplicitFileIsNot) {
  // The missing file comes first, which shows that reading goes on to the next one.
  cfg.ConfigFile = dir.File("missing.json") + "," + File("present.json", R"({"a":"x"})");
  RegisterLadder();
  ASSERT_FALSE(cfg.Parse({}));
  EXPECT_EQ(text[0], "x");

  Config explicit_cfg;
  std::string a;
  explicit_cfg.SetEnviron([] { return std::vector<std::string>{}; });
  explicit_cfg.Init();
  explicit_cfg.String(&a, "a", "", "");
  std::string missing = dir.File("nope.json");
  EXPECT_EQ(explicit_cfg.Parse({"-config-file=" + missing}).Message(),
            "open " + missing + ": no such file or directory");

  Config lenient;
  lenient.SetEnviron([] { return std::vector<std::string>{}; });
  lenient.Init();
  // The strict option comes after the file list and still applies, because files are opened once
  // the whole command line has been read.
  EXPECT_FALSE(lenient.Parse({"-config-file=" + missing, "-config-file-strict=false"}));
}

// JSON numbers are turned into text before the option parses them, and 2000000 becomes "2e+06",
// which an integer option rejects. 999999 keeps its plain digits. Larger integers have to be
// written as strings in a file, as the second part does.
TEST_F(ConfigTest, JsonNumbersAndStringsReachIntegerOptions) {
  RegisterLadder();
  std::string f = File("n.json", R"({"number": 2000000})");
  Error e = cfg.Parse({"-config-file=" + f});
  EXPECT_EQ(e.Message(),
            "config file " + f + ": invalid value \"2e+06\" for flag -number: parse error");

  // New registries from here on, as the first one has already taken in a failed file.
  Config c2;
  int64_t n = 0;
  c2.SetEnviron([] { return std::vector<std::string>{}; });
  c2.Init();
  c2.Int64(&n, "number", 5, "");
  std::string g = File("s.json", R"({"number": "2000000"})");
  ASSERT_FALSE(c2.Parse({"-config-file=" + g}));
  EXPECT_EQ(n, 2000000);
  EXPECT_EQ(c2.SourceOf("number"), "cfgfile");

  Config c3;
  c3.SetEnviron([] { return std::vector<std::string>{}; });
  c3.Init();
  c3.Int64(&n, "number", 5, "");
  std::string h = File("small.json", R"({"number": 999999})");
  ASSERT_FALSE(c3.Parse({"-config-file=" + h}));
  EXPECT_EQ(n, 999999);
}

// Values that are not strings get a printed form: null is "<nil>", an array is a bracketed list
// with spaces, and an object is "map[...]" with its keys sorted, so "k" precedes "z" although the
// file has them the other way round. Exponents start between 123456 and 1234567.
TEST_F(ConfigTest, JsonValuesBecomeTheirTextForms) {
  RegisterLadder();
  std::string f = File("forms.json", R"({"a": null, "b": [1, "x", true, 2.5e-05],
      "c": {"z": 1, "k": [null]}, "d": false, "e": 0.5, "f": 123456, "g": 1234567})");
  ASSERT_FALSE(cfg.Parse({"-config-file=" + f}));
  EXPECT_EQ(text[0], "<nil>");
  EXPECT_EQ(text[1], "[1 x true 2.5e-05]");
  EXPECT_EQ(text[2], "map[k:[<nil>] z:1]");
  EXPECT_EQ(text[3], "false");
  EXPECT_EQ(text[4], "0.5");
  EXPECT_EQ(text[5], "123456");
  EXPECT_EQ(text[6], "1.234567e+06");
}

// An unknown member may belong to another program that shares the file, so it is passed over; a
// known option with a bad value is an error that names both the option and the file.
TEST_F(ConfigTest, UnknownMemberIgnoredRejectedMemberStopsTheFile) {
  RegisterLadder();
  std::string f = File("mixed.json", R"({"a": "ok", "no-such-option": 1, "number": "x", "z": 1})");
  Error e = cfg.Parse({"-config-file=" + f});
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("-number"), std::string::npos) << e.Message();
  EXPECT_NE(e.Message().find(f), std::string::npos) << e.Message();
  // What was applied before the error stays in place; a failed Parse does not roll back.
  EXPECT_EQ(text[0], "ok");
}

TEST_F(ConfigTest, MalformedFilesAreErrorsNamingTheFile) {
  // A file must hold exactly one JSON object. These are, in turn, empty, an array, a string, null,
  // cut short, two objects, and one with single quotes.
  for (const char* content : {"", "[1,2]", "\"text\"", "null", "{\"a\":", "{} {}", "{'a':1}"}) {
    Config c;
    std::string a;
    c.SetEnviron([] { return std::vector<std::string>{}; });
    c.Init();
    c.String(&a, "a", "", "");
    std::string f = File("bad.json", content);
    Error e = c.Parse({"-config-file=" + f});
    ASSERT_TRUE(e) << content;
    // The error has to begin with the file's path, whatever the parser says after it.
    EXPECT_EQ(e.Message().rfind("config file " + f + ": ", 0), 0u) << e.Message();
  }
}

TEST_F(ConfigTest, SyntaxErrorsDoNotQuoteTheFile) {
  RegisterLadder();
  // The string is never closed, so the parser fails in the middle of the value, where quoting the
  // last text read would reveal it.
  std::string f = File("secret.json", R"({"a": "tok-12345)");
  Error e = cfg.Parse({"-config-file=" + f});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().find("tok-12345"), std::string::npos) << e.Message();
  EXPECT_NE(e.Message().find("parse error"), std::string::npos) << e.Message();
}

// "a" is in both files, the store and the API, and the first file keeps it. "b" is missing from
// the first file and so falls to the second, still ahead of the store.
TEST_F(ConfigTest, EarlierFileBeatsLaterFileAndLaterSources) {
  RegisterLadder();
  std::string f1 = File("1.json", R"({"a": "first"})");
  std::string f2 = File("2.json", R"({"a": "second", "b": "second"})");
  // The prefix below already ends in a slash and must not get another, or this script would not
  // match.
  ps->replies[{"/p/", ""}] = {Error(), ParametersPage{{P("/p/a", "ps"), P("/p/b", "ps")}, {}}};
  ASSERT_FALSE(cfg.Parse({"-config-file=" + f1 + "," + f2, "-parameter-store-prefix=/p/"}));
  cfg.SetMultipleWithSource(kSourceAPI, {{"a", "api"}});
  EXPECT_EQ(text[0], "first");
  EXPECT_EQ(text[1], "second");
  EXPECT_EQ(cfg.SourceOf("a"), "cfgfile");
}

TEST_F(ConfigTest, ParameterStorePagingAndPrefixRules) {
  RegisterLadder();
  // The second name equals the prefix and leaves nothing once that is cut off; it sets no option
  // and is no error.
  ps->replies[{"/app/", ""}] = {Error(),
                                ParametersPage{{P("/app/a", "p1"), P("/app/", "short")}, "t1"}};
  ps->replies[{"/app/", "t1"}] = {Error(), ParametersPage{{P("/app/b", "p2")}, "t2"}};
  // Returns the token it was asked with. Without a stop on a repeated token, the reader would
  // request this page for ever.
  ps->replies[{"/app/", "t2"}] = {Error(), ParametersPage{{P("/app/c", "p3")}, "t2"}};
  // "/e" comes without a value and is applied as empty text. That differs from the default
  // "def-e", so a source is recorded.
  ps->replies[{"/", ""}] = {Error(), ParametersPage{{P("/d", "root"), Parameter{"/e", {}}}, ""}};
  // The store is read after the files, so a file can supply the prefixes. The comma at the end
  // adds an empty second prefix.
  std::string f = File("ps.json", R"({"parameter-store-prefix": "/app,"})");
  ASSERT_FALSE(cfg.Parse({"-config-file=" + f}));
  EXPECT_EQ(text[0], "p1");
  EXPECT_EQ(text[1], "p2");
  EXPECT_EQ(text[2], "p3");
  EXPECT_EQ(text[3], "root");
  EXPECT_EQ(text[4], "");
  EXPECT_EQ(cfg.SourceOf("e"), "awsps");
  // Pages are followed until the token repeats; the empty prefix reads "/".
  std::vector<std::pair<std::string, std::string>> want{
      {"/app/", ""}, {"/app/", "t1"}, {"/app/", "t2"}, {"/", ""}};
  EXPECT_EQ(ps->calls, want);
}

TEST_F(ConfigTest, ParameterStoreErrors) {
  RegisterLadder();
  // The client's error reaches the caller unchanged, without a path or prefix added.
  ps->replies[{"/x/", ""}] = {Error("AccessDenied"), {}};
  EXPECT_EQ(cfg.Parse({"-parameter-store-prefix=/x"}).Message(), "AccessDenied");

  std::map<std::string, std::string> got;
  FakeParameterStore eof;
  eof.replies[{"/y/", ""}] = {Error(), ParametersPage{{P("/y/a", "1")}, "next"}};
  // Success without a page in the middle of a listing means that the listing was cut off, so it is
  // an error and not the end.
  eof.replies[{"/y/", "next"}] = {Error(), std::nullopt};
  EXPECT_EQ(ReadParameterStore(eof, "/y", &got).Message(), "unexpected EOF");
  // Names from the pages read before the failure remain in the map, with the prefix removed.
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"a", "1"}}));

  Config c;
  c.SetEnviron([] { return std::vector<std::string>{}; });
  c.SetParameterStoreFactory(
      []() -> Result<std::shared_ptr<ParameterStoreClient>> { return Error("no region"); });
  c.Init();
  EXPECT_EQ(c.Parse({"-parameter-store-prefix=/z"}).Message(), "no region");
  // A factory may also succeed with a null client, which has to be reported before it is used.
  c.SetParameterStoreFactory([]() -> Result<std::shared_ptr<ParameterStoreClient>> {
    return std::shared_ptr<ParameterStoreClient>();
  });
  // No arguments are needed: the prefix "/z" from the Parse above is still in the option, so a
  // client is requested again.
  EXPECT_EQ(c.Parse({}).Message(), "failed to create ssm client");
}

TEST_F(ConfigTest, ParameterStoreRejectedValuesAreSkipped) {
  RegisterLadder();
  // The two values that can't be used come before the good one, which shows that they are skipped
  // one at a time and do not end the page, unlike a bad member of a file.
  ps->replies[{"/p/", ""}] = {Error(),
                              ParametersPage{{P("/p/number", "bad"), P("/p/nope", "1"),
                                              P("/p/a", "ps")}, {}}};
  ASSERT_FALSE(cfg.Parse({"-parameter-store-prefix=/p"}));
  EXPECT_EQ(number, 5);
  EXPECT_EQ(text[0], "ps");
}

// Help text starts after column 30. An entry of up to 30 characters shares its line with the help,
// and a longer one pushes it to the next line, padded to the same column. The second table lists
// the current values, and hidden options are left out of both.
TEST_F(ConfigTest, TextHelpLayout) {
  cfg.Init();
  std::string s30, s31, tok, x;
  cfg.String(&s30, std::string(24, 'b'), "", "thirty");     // "  -" + 24 + "=" + "\"\"" = 30
  cfg.String(&s31, std::string(25, 'c'), "", "thirty-one");  // 31
  cfg.String(&tok, "token", "", "The token");
  cfg.String(&x, "quoted", "a\"b", "Quoting");
  cfg.MarkSensitive({"token"});
  cfg.Hide({"quoted"});
  // Gives the token a value, so that there is something the help could leak.
  ASSERT_FALSE(cfg.Parse({"-token=s3cret"}));
  cfg.Usage(false);
  const std::string pad30(30, ' ');
  std::string want =
      "prog is a test program\n\n"
      "  -" + std::string(24, 'b') + "=\"\" thirty\n"
      "  -" + std::string(25, 'c') + "=\"\"\n" + pad30 + " thirty-one\n"
      "  -config-file=\"\"              Read configuration from this array of files\n"
      "  -config-file-strict=\"true\"   Return an error if any of config-file files don't exist or "
      "can't be read from\n"
      "  -help=\"false\"                Show this usage message\n"
      "  -help-json=\"false\"           Show this usage message as JSON\n"
      "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
      "  -token=\"\"                    The token\n"
      "  -version=\"false\"             Show version and exit\n"
      "\n  Flag                         Current value\n" +
      std::string(44, '-') + "\n"
      "  -" + std::string(24, 'b') + "    \"\"\n"
      "  -" + std::string(25, 'c') + "   \"\"\n"
      "  -config-file                 \"\"\n"
      "  -config-file-strict          \"true\"\n"
      "  -help                        \"false\"\n"
      "  -help-json                   \"false\"\n"
      "  -parameter-store-prefix      \"\"\n"
      "  -token                       <sensitive>\n"
      "  -version                     \"false\"\n";
  EXPECT_EQ(out.str(), want);
  EXPECT_EQ(out.str().find("s3cret"), std::string::npos);

  // Clears the first listing, so the searches below can't match text from it.
  out.str("");
  cfg.Usage(true);
  // The quote inside the default is escaped, and the hidden option appears because Usage was asked
  // for hidden ones.
  EXPECT_NE(out.str().find("  -quoted=\"a\\\"b\"               Quoting\n"), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("  -h=\"false\"                   Show this usage message\n"),
            std::string::npos);
  EXPECT_NE(out.str().find("  -build-version               \"false\"\n"), std::string::npos);
}

// Covers the compact form without hidden options and the indented form with them. The characters
// "<", ">" and "&" must come out as they are, not as escapes.
TEST_F(ConfigTest, JsonHelp) {
  cfg.Init();
  std::string a;
  cfg.String(&a, "a<b>", "x&y", "use <this> & that");
  cfg.Hide({"a<b>"});
  cfg.UsageJSON(false, false);
  // The hidden option is absent, and so is the "scope" member. An empty build version is still
  // written.
  EXPECT_EQ(out.str(),
            R"({"name":"prog","version":"1.2.3","synopsis":"a test program","buildVersion":"",)"
            R"("options":[{"name":"config-file","description":"Read configuration from this )"
            R"(array of files","default":""},{"name":"config-file-strict","description":"Return )"
            R"(an error if any of config-file files don't exist or can't be read from",)"
            R"("default":"true"},{"name":"help","description":"Show this usage message",)"
            R"("default":"false"},{"name":"help-json","description":"Show this usage message as )"
            R"(JSON","default":"false"},{"name":"parameter-store-prefix","description":)"
            R"("Parameter store prefixes comma separated","default":""},{"name":"version",)"
            R"("description":"Show version and exit","default":"false"}]})"
            "\n");
  out.str("");
  // An empty synopsis is left out altogether: in the text expected below, "buildVersion" follows
  // "version" directly.
  cfg.Synopsis = "";
  cfg.BuildVersion = "b7";
  cfg.UsageJSON(true, true);
  const std::string s = out.str();
  EXPECT_EQ(s.rfind("{\n  \"name\": \"prog\",\n  \"version\": \"1.2.3\",\n  \"buildVersion\": "
                    "\"b7\",\n  \"options\": [\n    {\n      \"name\": \"a<b>\",\n      "
                    "\"description\": \"use <this> & that\",\n      \"default\": \"x&y\",\n      "
                    "\"scope\": \"hidden\"\n    },",
                    0),
            0u)
      << s;
  // With hidden options included, the others are marked "public" so that a reader can tell the two
  // apart.
  EXPECT_NE(s.find("\"name\": \"config-file\",\n      \"description\": \"Read configuration from "
                   "this array of files\",\n      \"default\": \"\",\n      \"scope\": \"public\""),
            std::string::npos);
  EXPECT_NE(s.find("\"name\": \"h\""), std::string::npos);
}

// When several requests are made, their order on the command line does not matter: the version
// wins over the JSON help, which wins over the text help, and it also wins over the build version.
// KX_HELP shows that a request may come from the environment.
TEST_F(ConfigTest, HelpVersionAndTheirOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string starts_with;
  } cases[] = {
      {{"-help"}, {}, "prog is a test program\n\n"},
      {{"-h"}, {}, "prog is a test program\n\n"},
      {{"-help", "-help-json"}, {}, "{\"name\":\"prog\""},
      {{"-help-json", "-help"}, {}, "{\"name\":\"prog\""},
      {{"-help", "-help-json", "-version"}, {}, "prog version 1.2.3\n"},
      {{"-build-version"}, {}, "b9\n"},
      {{"-version", "-build-version"}, {}, "prog version 1.2.3\n"},
      {{}, {"KX_HELP=1"}, "prog is a test program\n\n"},
  };
  for (const auto& c : cases) {
    Config local;
    std::ostringstream o;
    local.Name = "prog";
    local.Version = "1.2.3";
    local.BuildVersion = "b9";
    local.Synopsis = "a test program";
    local.EnvPrefix = "KX";
    local.SetOutput(&o);
    local.SetEnviron([&c] { return c.env; });
    local.SetExit([](int s) { throw ExitCalled{s}; });
    // Stays at -1 if Parse returns without asking to exit, which fails the check below.
    int status = -1;
    try {
      (void)local.Parse(c.args);
    } catch (const ExitCalled& e) {
      status = e.status;
    }
    EXPECT_EQ(status, 0) << c.starts_with;
    // Comparing the start is enough to tell which request was answered.
    EXPECT_EQ(o.str().rfind(c.starts_with, 0), 0u) << o.str();
  }
  // The version is printed before any file is read: a broken file does not stop it.
  RegisterLadder();
  EXPECT_EQ(ParseExpectingExit({"-config-file=/nonexistent/x.json", "-version"}), 0);
  EXPECT_EQ(out.str(), "prog version 1.2.3\n");
}

// An integer option is used because it can reject its text, and the rejected text is what an error
// would normally quote.
TEST_F(ConfigTest, SensitiveValuesStayOutOfErrors) {
  cfg.Init();
  int64_t secret_number = 0;
  cfg.Int64(&secret_number, "pin", 0, "");
  cfg.MarkSensitive({"pin"});
  Error e = cfg.Parse({"-pin=12ab34"});
  EXPECT_EQ(e.Message(), "invalid value <sensitive> for flag -pin: parse error");
  // The file reader adds its own context to the error, so the secret is checked on that path too.
  std::string f = File("pin.json", R"({"pin": "98xy"})");
  e = cfg.Parse({"-config-file=" + f});
  EXPECT_EQ(e.Message().find("98xy"), std::string::npos) << e.Message();
  EXPECT_TRUE(cfg.CurrentConfig()["pin"].Sensitive);
}

// An enum is handled as the integer beneath it, so kHigh is shown as "2" and "-lvl=1" selects
// kLow. Tiny has char beneath it, which is not a supported type.
enum class Level : int { kLow = 1, kHigh = 2 };
enum class Tiny : char { kA };

// Add has no parameter for a default: the variable's value at the time of the call is the starting
// value, and the variable's type decides how text is parsed.
TEST_F(ConfigTest, AddBindsExistingVariables) {
  cfg.Init();
  bool b = true;
  int i = -3;
  long l = 4;
  long long ll = 5;
  unsigned u = 6;
  unsigned long long ull = 7;
  double d = 0.25;
  std::string s = "txt";
  kx::Duration dur = std::chrono::minutes(2);
  Level lvl = Level::kHigh;
  StringChoose choose = NewStringChoose("auto", {"true", "false"});
  cfg.Add(&b, "b", "");
  cfg.Add(&i, "i", "");
  cfg.Add(&l, "l", "");
  cfg.Add(&ll, "ll", "");
  cfg.Add(&u, "u", "");
  cfg.Add(&ull, "ull", "");
  cfg.Add(&d, "d", "");
  cfg.Add(&s, "s", "");
  cfg.Add(&dur, "dur", "");
  cfg.Add(&lvl, "lvl", "");
  cfg.Add(&choose, "choose", "");
  // Taken before the first Parse, so these are the values the variables held when they were added.
  CurrentOptions cur = cfg.CurrentConfig();
  EXPECT_EQ(cur["b"].Value, "true");
  EXPECT_EQ(cur["i"].Value, "-3");
  EXPECT_EQ(cur["l"].Value, "4");
  EXPECT_EQ(cur["ull"].Value, "7");
  EXPECT_EQ(cur["d"].Value, "0.25");
  EXPECT_EQ(cur["s"].Value, "txt");
  EXPECT_EQ(cur["dur"].Value, "2m0s");
  EXPECT_EQ(cur["lvl"].Value, "2");
  EXPECT_EQ(cur["choose"].Value, "auto");
  // Integers accept base prefixes: 0b11 is 3, and 0x7fffffff is the largest 32-bit value, which
  // must still fit.
  ASSERT_FALSE(cfg.Parse({"-i=0x7fffffff", "-u=0b11", "-ll=-1"}));
  EXPECT_EQ(i, 0x7fffffff);
  EXPECT_EQ(u, 3u);
  EXPECT_EQ(ll, -1);
  // For an unsigned option the minus sign is a parse error, while one more than the largest int
  // below is a range error. The limits are those of the bound variable, not of 64 bits.
  EXPECT_EQ(cfg.Parse({"-u=-1"}).Message(), "invalid value \"-1\" for flag -u: parse error");
  EXPECT_EQ(cfg.Parse({"-i=2147483648"}).Message(),
            "invalid value \"2147483648\" for flag -i: value out of range");
  ASSERT_FALSE(cfg.Parse({"-lvl=1", "-choose=false"}));
  EXPECT_EQ(lvl, Level::kLow);
  EXPECT_TRUE(choose.Is("false"));
  EXPECT_EQ(cfg.Parse({"-choose=yes"}).Message(),
            "invalid value \"yes\" for flag -choose: value not allowed");

  Tiny t = Tiny::kA;
  float f = 1;
  try {
    // An unsupported type is a mistake in the program and not in its input, so it is thrown at
    // registration and not returned as an Error.
    cfg.Add(&f, "float32", "");
    FAIL() << "float accepted";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "variable type not supported for option float32");
  }
  EXPECT_THROW(cfg.Add(&t, "tiny", ""), ConfigError);
  // The throw leaves no half-registered option behind.
  EXPECT_FALSE(cfg.IsRegistered("float32"));
}

TEST_F(ConfigTest, InitEmptiesSourcesButKeepsOptions) {
  RegisterLadder();
  ASSERT_FALSE(cfg.Parse({"-a=1"}));
  EXPECT_EQ(cfg.SourceOf("a"), "args");
  // A second Init forgets where values came from, but it neither removes the options nor puts
  // their defaults back, so the variable keeps "1".
  cfg.Init();
  EXPECT_EQ(cfg.SourceOf("a"), "");
  EXPECT_TRUE(cfg.IsRegistered("a"));
  EXPECT_EQ(text[0], "1");
}

}  // namespace
}  // namespace kx::config

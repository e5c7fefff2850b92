// The agent's option table and the pure rules of the start-up sequence: defaults, help texts,
// hidden and sensitive options, parse errors, clamps, placeholders, the sample-text whitelist and
// the digester's settings.
#include "config/agent_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "testutil/testutil.h"

namespace kx::config {
namespace {

// A registry with the agent's record and its three layers registered, reading no environment.
struct Registered {
  // Parse writes through cfg into opts, so a test gives arguments to one and reads results from
  // the other.
  Config cfg;
  AgentOptions opts;
  std::ostringstream out;
  Registered() {
    // With an empty environment, a variable set on the machine running the tests can't change a
    // default or a source.
    cfg.SetEnviron([] { return std::vector<std::string>{}; });
    cfg.SetOutput(&out);
    InitAgentRecord(cfg);
    RegisterAgentCoreOptions(cfg, opts);
    RegisterMetricsAgentOptions(cfg, opts);
    RegisterDatabaseAgentOptions(cfg, opts);
  }
};

// The table is read back through the JSON help, so one pass checks name, default text, help text
// and scope as a user would see them.
TEST(AgentOptionTable, DefaultsHelpHiddenAndSensitive) {
  Registered r;
  Config& cfg = r.cfg;
  AgentOptions& opts = r.opts;
  std::ostringstream text;
  // Sends the help to a stream of its own, which then holds one JSON document and nothing else to
  // upset the parser.
  cfg.SetOutput(&text);
  // The first argument asks for the hidden options too and adds the "scope" member that the loop
  // below relies on.
  cfg.UsageJSON(true, false);
  auto doc = nlohmann::json::parse(text.str());
  std::map<std::string, nlohmann::json> by_name;
  std::set<std::string> hidden;
  for (const auto& o : doc["options"]) {
    // Keyed by name, so the size checked below counts distinct names.
    by_name[o["name"]] = o;
    if (o["scope"] == "hidden") hidden.insert(o["name"].get<std::string>());
  }
  EXPECT_EQ(by_name.size(), 91u);  // 83 agent options and 8 built-ins
  // Set equality fails both ways, for an option that is wrongly visible and for one that is
  // wrongly hidden. Only "h" and "build-version" come from the built-ins; the other six built-ins
  // are public. A new hidden agent option changes this set and the total above.
  EXPECT_EQ(hidden, (std::set<std::string>{"h",
                                           "build-version",
                                           "disable-pileup-detector",
                                           "send-faults",
                                           "robust-rate",
                                           "robust-timeout",
                                           "fetch-config",
                                           "profiling",
                                           "pid-dir",
                                           "override-os-certs",
                                           "skip-certs",
                                           "sample-batch-size",
                                           "strip-columns-regexp",
                                           "strip-columns-regexp-insert",
                                           "strip-columns-regexp-select",
                                           "strip-columns-regexp-update",
                                           "security-gateway",
                                           "dry-run",
                                           "license",
                                           "help-secret",
                                           "disable-tagging",
                                           "disable-db-metrics",
                                           "disable-user-metrics",
                                           "disable-caller-metrics",
                                           "digest-stopwords",
                                           "enable-cardinality-metrics",
                                           "max-cardinality-slots",
                                           "tag-blacklist"}));
  // Defaults are compared in the text form the registry prints: an hour reads "1h0m0s", a list is
  // joined with commas, and a number is a string.
  struct Row {
    const char* name;
    const char* def;
    const char* help;
  } rows[] = {
      {"aggr-uri", "{RUNDIR}/kx-aggregator/ipc.gob,127.0.0.1:8034",
       "The URI of the Brackenloft kx-aggregator agent"},
      {"binding", "", "The bindings given to kx-docdb-query for this host"},
      {"log-level", "4", "Logging level (DISABLED, FATAL, ... DEBUG)"},
      {"query-obfuscation", "0", "Obfuscate SQL: 0=raw, 1=digest, 2=checksum"},
      {"query-comment-pattern", "",
       "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` regexp "
       "describing desired part of comment."},
      {"event-resend-period", "1h0m0s", "Duration to wait between resending common events"},
      {"fault-interlude", "2m0s", "How long after a fault before triggering another"},
      {"fault-duration", "15s", "How long to gather extra data when there is a fault"},
      {"long-running-event-threshold", "0s",
       "The threshold time for triggering events on long running queries. Defaults to 0 which "
       "means disabled"},
      {"robust-timeout", "5s", "Maximum permitted time for exceeding --robust-rate"},
      {"sample-interval", "360", "Number of seconds between mandatory sampling (per family)"},
      {"max-tag-slots", "1000000",
       "Max number of query tags to remember in order to avoid sending duplicates"},
      {"tag-blacklist", "uuid", "DEPRECATED"},
      {"tag-denylist", "uuid", "List of comma separated tags to be ignored"},
      {"tag-delimiters", "= ",
       "A 2-character string representing the delimiters between name-value pairs and tags, "
       "respectively"},
      {"enable-cloudwatch", "auto", "Enable AWS CloudWatch metrics"},
      {"host-id", "0", "Perform work related to this host ID"},
      {"config-file", "/etc/brackenloft/kx-docdb-metrics.conf,/etc/brackenloft/global.conf",
       "Read configuration from this array of files"},
      {"lock-dir", "/var/lock/brackenloft",
       "Directory where this program will write its lock file"},
      {"log-dir", "/var/log/brackenloft/",
       "Directory where this program will write its log (for --log-type=file)"},
      {"profiling", "", "pprof profiling: <type>/<interval>, e.g. cpu/30s"},
      {"db-ca-file", "",
       "PEM bundle of certificate authorities to verify the DB server's TLS certificate with "
       "(default: the OS trust store)"},
  };
  // This r hides the Registered r of the test until the loop ends.
  for (const auto& r : rows) {
    // Looking up a missing name with operator[] would insert a null entry, so its presence is
    // asserted first and the failure names the option.
    ASSERT_TRUE(by_name.count(r.name)) << r.name;
    EXPECT_EQ(by_name[r.name]["default"], r.def) << r.name;
    EXPECT_EQ(by_name[r.name]["description"], r.help) << r.name;
  }
  CurrentOptions cur = cfg.CurrentConfig();
  // Comparing the flag with the test on the name covers both directions: api-token has to be
  // sensitive and no other option may be.
  for (const auto& [name, c] : cur) EXPECT_EQ(c.Sensitive, name == "api-token") << name;
  // tag-blacklist and tag-denylist are one variable.
  ASSERT_FALSE(cfg.Parse({"-tag-blacklist=a,b"}));
  // The given list replaces the default "uuid" and is not appended to it.
  EXPECT_EQ(opts.tag_denylist, (std::vector<std::string>{"a", "b"}));
  // The value is read from the shared variable, so the name that was not on the command line shows
  // the new list as well.
  EXPECT_EQ(cfg.CurrentConfig()["tag-denylist"].Value, "a,b");
}

// Messages are compared whole, since they are what a user sees when the start-up fails. The last
// row passes the command line stage and fails later, when the listed file is opened.
TEST(AgentOptionTable, ParseErrors) {
  testutil::TempDir dir;
  struct Case {
    std::string arg;
    std::string msg;
  } cases[] = {
      {"-enable-cloudwatch=yes",
       "invalid value \"yes\" for flag -enable-cloudwatch: value not allowed"},
      {"-no-such-option", "flag provided but not defined: -no-such-option"},
      {"-tag-delimiters=abc",
       "invalid value \"abc\" for flag -tag-delimiters: too many delimiters provided"},
      {"-host-tags=", "invalid value \"\" for flag -host-tags: empty list"},
      {"-config-file=" + dir.File("absent.json"),
       "open " + dir.File("absent.json") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    // A fresh registry for each row keeps values set by one row out of the next.
    Registered r;
    // The host ID and token are valid and come first, which leaves c.arg as the one possible cause
    // of the error.
    Error e = r.cfg.Parse({"-host-id=1", "-api-token=t", c.arg});
    EXPECT_EQ(e.Message(), c.msg) << c.arg;
  }
}

// Checks the text and enum forms in both directions, then that FreezeReadings turns text options
// into the typed members the agent reads.
TEST(AgentConfig, Switches) {
  const struct {
    const char* text;
    Switch s;
    // kAuto counts as enabled; just kOff turns a feature off.
    bool enabled;
  } cases[] = {
      {"auto", Switch::kAuto, true}, {"true", Switch::kOn, true}, {"false", Switch::kOff, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(SwitchFromText(c.text), c.s) << c.text;
    EXPECT_EQ(SwitchText(c.s), c.text);
    EXPECT_EQ(Enabled(c.s), c.enabled) << c.text;
  }
  Registered r;
  ASSERT_FALSE(r.cfg.Parse({"-enable-explains=false", "-enable-tablesize=true"}));
  // This record is not tied to a registry. Three options are filled in by hand, and
  // enable_cloudwatch keeps the value AgentOptions starts with, which has to read as kAuto.
  AgentConfig frozen;
  frozen.options.enable_explains = r.opts.enable_explains;
  frozen.options.enable_tablesize = r.opts.enable_tablesize;
  frozen.options.robust_rate = 2.5;
  // The typed members are derived from options at this call, so the options must have their final
  // values before it.
  FreezeReadings(frozen);
  EXPECT_EQ(frozen.enable_explains, Switch::kOff);
  EXPECT_EQ(frozen.enable_tablesize, Switch::kOn);
  EXPECT_EQ(frozen.enable_cloudwatch, Switch::kAuto);
  EXPECT_EQ(frozen.robust.rate_limit, 2.5);
  EXPECT_TRUE(frozen.robust.print_stack);
}

// Lengths outside their range become the maximum, not the nearest bound: a sample length of 0 or
// 70000 gives 63488, and a digest length of 0, -1 or 65001 gives 65000. The important length is
// then raised to at least the ordinary one, so 100 becomes 4096 beside the default, while 600
// beside 500 stays as given.
TEST(AgentConfig, Clamps) {
  struct Case {
    std::vector<std::string> args;
    // The values expected after clamping. In the second row the important length was not given,
    // yet it rises from its default 16384 to 63488 because the ordinary length went there.
    int64_t sample, important, digest;
  } cases[] = {
      {{}, 4096, 16384, 2048},
      {{"-max-sample-length=0"}, 63488, 63488, 2048},
      {{"-max-sample-length=70000", "-max-important-sample-length=-5"}, 63488, 63488, 2048},
      {{"-max-important-sample-length=100"}, 4096, 4096, 2048},
      {{"-max-sample-length=500", "-max-important-sample-length=600"}, 500, 600, 2048},
      {{"-max-digest-length=-1"}, 4096, 16384, 65000},
      {{"-max-digest-length=0"}, 4096, 16384, 65000},
      {{"-max-digest-length=65001"}, 4096, 16384, 65000},
      {{"-max-digest-length=65000"}, 4096, 16384, 65000},
      {{"-max-digest-length=1"}, 4096, 16384, 1},
  };
  for (const auto& c : cases) {
    Registered r;
    ASSERT_FALSE(r.cfg.Parse(c.args));
    // Both clamps change the options in place, and they run before the settings are made.
    ClampSampleLengths(r.opts);
    ClampDigestLength(r.opts);
    EXPECT_EQ(r.opts.max_sample_length, c.sample);
    EXPECT_EQ(r.opts.max_important_sample_length, c.important);
    EXPECT_EQ(r.opts.max_digest_length, c.digest);
    std::vector<std::string> notes;
    auto d = MakeDigesterSettings(r.opts, &notes);
    ASSERT_TRUE(d.ok());
    // The settings must carry the clamped digest length and not the number from the command line.
    EXPECT_EQ(d->max_digest_length, c.digest);
  }
}

// "%t" becomes "docdb" and "%h" the host ID. The repeated "%h" shows that replacement goes on
// after the first match.
TEST(AgentConfig, CredentialsFilePlaceholders) {
  EXPECT_EQ(FillCredentialsFilePlaceholders("/etc/%t/creds-%h-%h.json", 17),
            "/etc/docdb/creds-17-17.json");
  // A path without placeholders comes back unchanged, with no host ID added to it.
  EXPECT_EQ(FillCredentialsFilePlaceholders("/plain", 17), "/plain");
}

// Pieces are separated by a comma and a space, so "1,2" is one malformed piece. A piece of 16
// characters is hexadecimal; otherwise decimal is tried first and hexadecimal second, which is why
// "42" is 42 but "abc" is 0xabc. The last row is 2^64, one more than the type can hold, and it is
// reported as invalid syntax.
TEST(AgentConfig, SampleTextWhitelistPieces) {
  struct Case {
    std::string text;
    // Filled in for failing rows too: "7, zz, 8" leaves 7 behind, and 8 is not reached.
    std::vector<uint64_t> ids;
    std::string err;
  } cases[] = {
      {"", {}, ""},
      {"00000000000000ff, 42", {0xff, 42}, ""},
      {"1234567890123456", {0x1234567890123456ULL}, ""},  // 16 characters: always hexadecimal
      {"abc, 0", {0xabc, 0}, ""},                         // 0 is not taken as decimal
      {"1,2", {}, "strconv.ParseUint: parsing \"1,2\": invalid syntax"},
      {"7, zz, 8", {7}, "strconv.ParseUint: parsing \"zz\": invalid syntax"},
      {"ffffffffffffffff", {0xffffffffffffffffULL}, ""},
      {"10000000000000000", {10000000000000000ULL}, ""},  // 17 characters: decimal
      {"000000000000000g", {}, "strconv.ParseUint: parsing \"000000000000000g\": invalid syntax"},
      {"18446744073709551616",
       {},
       "strconv.ParseUint: parsing \"18446744073709551616\": invalid syntax"},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> ids;
    Error e = ParseSampleTextWhitelist(c.text, &ids);
    EXPECT_EQ(ids, c.ids) << c.text;
    EXPECT_EQ(e.Message(), c.err) << c.text;
  }
}

// MakeDigesterSettings does more than build settings: denying a tag that has its own metrics also
// switches those metrics off in the options it is given and adds a note to the list.
TEST(AgentConfig, DigesterSettingsAndDenyListedTags) {
  Registered r;
  ASSERT_FALSE(r.cfg.Parse({"-tag-denylist=db,uuid,user,origin", "-tag-allowlist=app",
                            "-digest-stopwords=LIMIT", "-strip-columns-regexp=^x",
                            "-strip-columns-regexp-select=sel", "-digest-protect-regexp=[0-9]+",
                            "-query-comment-pattern=*"}));
  std::vector<std::string> notes;
  auto d = MakeDigesterSettings(r.opts, &notes);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  // "uuid" has no metrics of its own and so no note. The wording for 'origin' differs from the
  // other two and is matched exactly.
  EXPECT_EQ(notes, (std::vector<std::string>{"Disabling 'db' query tag metrics",
                                             "Disabling 'user' query tag metrics",
                                             "Disabling 'origin' query tags metrics"}));
  EXPECT_TRUE(r.opts.disable_db_metrics);
  EXPECT_TRUE(r.opts.disable_user_metrics);
  // The 'origin' tag is the one that governs the caller metrics.
  EXPECT_TRUE(r.opts.disable_caller_metrics);
  // Names that switched metrics off stay in the deny list, so the digester ignores those tags as
  // well.
  EXPECT_EQ(d->deny_tags, (std::vector<std::string>{"db", "uuid", "user", "origin"}));
  EXPECT_EQ(d->allow_tags, (std::vector<std::string>{"app"}));
  EXPECT_EQ(d->stopwords, (std::vector<std::string>{"LIMIT"}));
  EXPECT_EQ(d->strip_columns, "^x");
  EXPECT_EQ(d->strip_columns_select, "sel");
  // The pattern for inserts was not given and stays empty; the general "^x" is not copied into it.
  EXPECT_EQ(d->strip_columns_insert, "");
  EXPECT_EQ(d->protect, "[0-9]+");
  // "*" means that a comment is required but its text does not matter, so both flags are set.
  EXPECT_TRUE(d->comments_only);
  EXPECT_TRUE(d->any_comment);
}

// The default deny list holds just "uuid", which must leave the metrics on and add no notes.
TEST(AgentConfig, DefaultDenyListDisablesNothing) {
  Registered r;
  ASSERT_FALSE(r.cfg.Parse({}));
  std::vector<std::string> notes;
  auto d = MakeDigesterSettings(r.opts, &notes);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(notes.empty());
  EXPECT_FALSE(r.opts.disable_db_metrics);
  // An empty comment pattern puts no restriction on the samples.
  EXPECT_FALSE(d->comments_only);
}

// Each row breaks its pattern in a different way, such as an unclosed group, a stray bracket, or
// bounds in the wrong order as in {2,1}.
TEST(AgentConfig, InvalidExpressionsNameTheirOption) {
  struct Case {
    std::string arg;
    std::string prefix;
  } cases[] = {
      {"-strip-columns-regexp=(", "Invalid strip-columns-regexp regexp \"(\" : "},
      {"-strip-columns-regexp-insert=[a", "Invalid strip-columns-regexp-insert regexp \"[a\" : "},
      {"-strip-columns-regexp-select=a)", "Invalid strip-columns-regexp-select regexp \"a)\" : "},
      {"-strip-columns-regexp-update=*", "Invalid strip-columns-regexp-update regexp \"*\" : "},
      {"-digest-protect-regexp=x{2,1}", "Invalid digest-protect-regexp regexp \"x{2,1}\" : "},
      {"-query-comment-pattern=(?<", "Invalid query-comment-pattern regexp \"(?<\" : "},
  };
  for (const auto& c : cases) {
    Registered r;
    // Parse accepts the broken pattern because the option is plain text at that stage. It is
    // compiled in MakeDigesterSettings, where the error arises.
    ASSERT_FALSE(r.cfg.Parse({c.arg}));
    std::vector<std::string> notes;
    auto d = MakeDigesterSettings(r.opts, &notes);
    ASSERT_FALSE(d.ok()) << c.arg;
    std::string msg = d.error().Message();
    // Just the start is compared, as the rest is the regular expression library's own wording.
    // rfind with position 0 matches at the start or not at all.
    EXPECT_EQ(msg.rfind(c.prefix, 0), 0u) << msg;
    EXPECT_GT(msg.size(), c.prefix.size()) << "the compiler's reason follows";
  }
}

}  // namespace
}  // namespace kx::config

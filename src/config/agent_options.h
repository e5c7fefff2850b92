// The agent's option table: every run-time option of kx-docdb-metrics, its default and help.
//
// Options are registered in three layers, in this order, after the registry's built-ins: the
// agent core layer (what the entry and its database workers read), the metrics-agent layer
// (identity, service API, logging, transport, sampling) and the database-agent layer (query
// digests, tags, sampling limits). Each layer hides its internal options first. Iteration, help
// and reports are in name order, so the layering only decides who owns an option.
//
// AgentOptions holds the bound variables. It must stay at one address from registration on (the
// registry points into it); after start-up the workers read it without synchronisation, which
// is sound because nothing writes it afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/value.h"
#include "core/clock.h"

namespace kx::config {

inline constexpr const char* kAgentName = "kx-docdb-metrics";
inline constexpr const char* kHostType = "docdb";
inline constexpr const char* kAgentSynopsis =
    "Brackenloft's DocumentDB metrics agent.\n"
    "See --license for the terms governing your usage of this program.";
inline constexpr const char* kAgentConfigFiles =
    "/etc/brackenloft/kx-docdb-metrics.conf,/etc/brackenloft/global.conf";
inline constexpr const char* kAgentEnvPrefix = "KX";
inline constexpr const char* kDefaultAPIURI = "https://api.brackenloft.com/api";

struct AgentOptions {
  AgentOptions() = default;
  AgentOptions(const AgentOptions&) = delete;
  AgentOptions& operator=(const AgentOptions&) = delete;

  // Agent core layer.
  bool enable_processlist = true;
  StringChoose enable_cloudwatch = NewStringChoose("auto", {"true", "false"});
  StringChoose enable_tablesize = NewStringChoose("auto", {"true", "false"});
  int64_t update_variables = 15;
  int64_t max_db_conns_threshold = 95;
  Duration fault_duration{};
  Duration long_running_event_threshold{};
  bool disable_pileup_detector = true;
  bool send_faults = true;

  // Metrics-agent layer.
  std::string credentials_file;
  std::string db_ca_file;
  bool check = false;
  std::string api_token;
  std::string api_uri;
  std::vector<std::string> aggr_uri;
  bool aggr_bin_proto = true;
  std::string binding;
  uint64_t host_id = 0;
  std::vector<std::string> host_tags;
  std::string lock_dir;
  std::string log_dir;
  int64_t log_level = 4;
  int64_t log_max_backups = 5;
  int64_t log_max_size = 50;
  std::string log_type;
  std::string run_dir;
  std::string pid_dir;
  std::string proxy_uri;
  bool override_os_certs = false;
  bool skip_certs = false;
  double robust_rate = 1;
  Duration robust_timeout{};
  bool fetch_config = true;
  std::string profiling;
  bool dry_run = false;
  Duration event_resend_period{};
  Duration fault_interlude{};
  bool dyn_sample_text = false;
  bool disable_sampling = false;
  bool disable_sampling_text = false;
  std::string sample_text_whitelist;
  int64_t sample_batch_size = 0;
  std::string security_gateway;
  std::string strip_columns_regexp;
  std::string strip_columns_regexp_insert;
  std::string strip_columns_regexp_select;
  std::string strip_columns_regexp_update;
  int64_t max_sample_length = 4096;
  int64_t max_important_sample_length = 16384;
  int64_t max_digest_length = 2048;
  int64_t top_schema_limit = 50;
  int64_t top_table_limit = 50;
  std::string tags_sync_mode;

  // Database-agent layer.
  bool license = false;
  bool help_secret = false;
  bool disable_tagging = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  std::vector<std::string> digest_stopwords;
  bool enable_cardinality_metrics = false;
  int64_t max_cardinality_slots = 0;
  std::vector<std::string> tag_denylist;  // also bound to "tag-blacklist"
  std::vector<std::string> tag_allowlist;
  std::string tag_delimiters;
  int64_t max_query_slots = 20000;
  int64_t max_sample_slots = 7500;
  int64_t max_tag_slots = 1000000;
  double max_avg_digest_rate = 10;
  int64_t query_obfuscation = 0;
  double sample_interval = 360;
  double sample_min_family_time = 1;
  int64_t sample_rate_limit = 120;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  std::string query_comment_pattern;
  bool enable_query_tags = true;
  bool digest_metrics = true;
  bool digest_hex_in_object_names = true;
  StringChoose enable_explains = NewStringChoose("auto", {"true", "false"});
  std::string digest_protect_regexp;
  std::string query_log;
};

// Fills the registry record with the agent's values and runs Init.
void InitAgentRecord(Config& cfg);

// The three layers. Each hides its internal options, then registers its options.
void RegisterAgentCoreOptions(Config& cfg, AgentOptions& o);
// Throws ConfigError "Config not set" when the record has no Name: the "binding" help is built
// from it.
void RegisterMetricsAgentOptions(Config& cfg, AgentOptions& o);
void RegisterDatabaseAgentOptions(Config& cfg, AgentOptions& o);

// "tag-delimiters": at most two characters, padded with spaces to two.
class TagDelimiters : public Value {
 public:
  explicit TagDelimiters(std::string* p) : p_(p) {}
  Error Set(const std::string& text) override;
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

// The terms printed by "-license".
extern const char* const kLicenseText;

}  // namespace kx::config

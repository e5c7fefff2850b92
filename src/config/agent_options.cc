#include "config/agent_options.h"

#include <chrono>
#include <memory>

#include "core/format.h"
#include "log/log.h"

#ifndef KX_VERSION
#define KX_VERSION ""
#endif
#ifndef KX_BUILD_VERSION
#define KX_BUILD_VERSION ""
#endif

namespace kx::config {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const char* const kLicenseText =
    "kx-docdb-metrics terms of use\n"
    "\n"
    "This program is provided to customers of the Brackenloft database monitoring service for\n"
    "monitoring database instances that they own or are authorised to monitor. You may install\n"
    "and run it on your own hosts for that purpose while your service agreement is in force.\n"
    "\n"
    "The program sends metrics, query digests, query samples (unless sampling is disabled) and\n"
    "its own status to the service named by --api-uri. Review the sampling options before you\n"
    "run it against data you may not share.\n"
    "\n"
    "The program is provided \"as is\", without warranty of any kind, express or implied. In no\n"
    "event shall the authors be liable for any claim, damages or other liability arising from\n"
    "its use. Your use of the service itself is governed by your agreement with Brackenloft.";

Error TagDelimiters::Set(const std::string& text) {
  if (text.size() > 2) return Error("too many delimiters provided");
  std::string v = text;
  v.resize(2, ' ');
  *p_ = v;
  return Error();
}

void InitAgentRecord(Config& cfg) {
  cfg.Name = kAgentName;
  cfg.Version = KX_VERSION;
  cfg.Synopsis = kAgentSynopsis;
  cfg.ConfigFile = kAgentConfigFiles;
  cfg.EnvPrefix = kAgentEnvPrefix;
  cfg.ParameterStorePrefix = "";
  cfg.BuildVersion = KX_BUILD_VERSION;
  cfg.Init();
}

void RegisterAgentCoreOptions(Config& cfg, AgentOptions& o) {
  cfg.Hide({"disable-pileup-detector", "send-faults"});
  cfg.Bool(&o.enable_processlist, "enable-processlist", true, "Enable polling processlist");
  cfg.Var(&o.enable_cloudwatch, "enable-cloudwatch", "Enable AWS CloudWatch metrics");
  cfg.Var(&o.enable_tablesize, "enable-tablesize", "Enable polling for table and index sizes");
  cfg.Int64(&o.update_variables, "update-variables", 15,
            "How frequently to capture update variables in seconds.");
  cfg.Int64(&o.max_db_conns_threshold, "max-db-conns-threshold", 95,
            "Percent threshold for db connections event detector. Defaults to 95");
  cfg.Duration(&o.fault_duration, "fault-duration", seconds(15),
               "How long to gather extra data when there is a fault");
  cfg.Duration(&o.long_running_event_threshold, "long-running-event-threshold", seconds(0),
               "The threshold time for triggering events on long running queries. Defaults to 0 "
               "which means disabled");
  cfg.Bool(&o.disable_pileup_detector, "disable-pileup-detector", true,
           "Disable pile-up fault detector");
  cfg.Bool(&o.send_faults, "send-faults", true,
           "Send events to the API when we detect a new fault.");
}

void RegisterMetricsAgentOptions(Config& cfg, AgentOptions& o) {
  if (cfg.Name.empty()) throw ConfigError("Config not set");
  cfg.Hide({"robust-rate", "robust-timeout", "fetch-config", "profiling", "pid-dir",
            "override-os-certs", "skip-certs", "sample-batch-size", "strip-columns-regexp",
            "strip-columns-regexp-insert", "strip-columns-regexp-select",
            "strip-columns-regexp-update", "security-gateway", "dry-run"});

  std::string query_name = cfg.Name;
  if (size_t p = query_name.find("metrics"); p != std::string::npos) {
    query_name.replace(p, 7, "query");
  }

  cfg.String(&o.credentials_file, "credentials-file", "",
             "JSON DB credentials file. If present, agent will use it instead of API. Supported "
             "placeholders: %h host number, %t host type");
  cfg.String(&o.db_ca_file, "db-ca-file", "",
             "PEM bundle of certificate authorities to verify the DB server's TLS certificate "
             "with (default: the OS trust store)");
  cfg.Bool(&o.check, "check", false,
           "Check the configuration, the DB credentials, TLS, privileges, the API and the "
           "aggregator once, print what works and exit (0: all usable)");
  cfg.String(&o.api_token, "api-token", "", "The token to use for API communications");
  cfg.MarkSensitive({"api-token"});
  cfg.String(&o.api_uri, "api-uri", kDefaultAPIURI, "The URI of the Brackenloft API");
  o.aggr_uri = {"{RUNDIR}/kx-aggregator/ipc.gob", "127.0.0.1:8034"};
  cfg.Var(std::make_unique<StringSlice>(&o.aggr_uri), "aggr-uri",
          "The URI of the Brackenloft kx-aggregator agent");
  cfg.Bool(&o.aggr_bin_proto, "aggr-bin-proto", true,
           "Use the binary protocol when sending to kx-aggregator");
  cfg.String(&o.binding, "binding", "", "The bindings given to " + query_name + " for this host");
  cfg.Uint64(&o.host_id, "host-id", 0, "Perform work related to this host ID");
  o.host_tags.clear();
  cfg.Var(std::make_unique<StringSlice>(&o.host_tags), "host-tags",
          "A comma-separated list of tags to be applied to the host.");
  cfg.String(&o.lock_dir, "lock-dir", "/var/lock/brackenloft",
             "Directory where this program will write its lock file");
  cfg.String(&o.log_dir, "log-dir", "/var/log/brackenloft/",
             "Directory where this program will write its log (for --log-type=file)");
  cfg.Int64(&o.log_level, "log-level", log::INFO,
            Sprintf("Logging level (%s, %s, ... %s)", log::LevelName(log::DISABLED),
                    log::LevelName(log::FATAL), log::LevelName(log::DEBUG)));
  cfg.Int64(&o.log_max_backups, "log-max-backups", 5, "Max. number of logs to keep (0=infinite)");
  cfg.Int64(&o.log_max_size, "log-max-size", 50,
            "Max. size (in MB) for the log; zero to disable rotation");
  cfg.String(&o.log_type, "log-type", "file", "Output type for logging (file|syslog|stderr)");
  cfg.String(&o.run_dir, "run-dir", "/var/run/brackenloft",
             "Base run directory for Brackenloft's agents");
  cfg.String(&o.pid_dir, "pid-dir", "/var/run",
             "Directory where this program will write its PID file");
  cfg.String(&o.proxy_uri, "proxy-uri", "", "The URI for a http, https or socks5 proxy");
  cfg.Bool(&o.override_os_certs, "override-os-certs", false,
           "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.Bool(&o.skip_certs, "skip-certs", false,
           "Make TLS accept any certificate presented by the server and any host name in that "
           "certificate");
  cfg.Float64(&o.robust_rate, "robust-rate", 1, "Maximum permitted panics per second");
  cfg.Duration(&o.robust_timeout, "robust-timeout", seconds(5),
               "Maximum permitted time for exceeding --robust-rate");
  cfg.Bool(&o.fetch_config, "fetch-config", true,
           "Fetch configuration from, and report it to, the API");
  cfg.String(&o.profiling, "profiling", "", "pprof profiling: <type>/<interval>, e.g. cpu/30s");
  cfg.Bool(&o.dry_run, "dry-run", false, "If enabled, writes to the API are muted");
  cfg.Duration(&o.event_resend_period, "event-resend-period", hours(1),
               "Duration to wait between resending common events");
  cfg.Duration(&o.fault_interlude, "fault-interlude", minutes(2),
               "How long after a fault before triggering another");
  cfg.Bool(&o.dyn_sample_text, "dyn-sample-text", false,
           "Allow dynamically enabling full query sampling when instructed by supervisor");
  cfg.Bool(&o.disable_sampling, "disable-sampling", false,
           "Do not send samples of queries to Brackenloft when sent");
  cfg.Bool(&o.disable_sampling_text, "disable-sampling-text", false,
           "Disable sending query text with samples");
  cfg.String(&o.sample_text_whitelist, "sample-text-whitelist", "",
             "A comma-separated list of query IDs to allow sample text for. Only applied if "
             "disable-sampling-text is set.");
  cfg.Int64(&o.sample_batch_size, "sample-batch-size", 0, "DEPRECATED");
  cfg.String(&o.security_gateway, "security-gateway", "", "Security Gateway URI");
  cfg.String(&o.strip_columns_regexp, "strip-columns-regexp", "",
             "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches regexp");
  cfg.String(&o.strip_columns_regexp_insert, "strip-columns-regexp-insert", "",
             "When digesting, strip columns from INSERT when query matches regexp");
  cfg.String(&o.strip_columns_regexp_select, "strip-columns-regexp-select", "",
             "When digesting, strip columns from SELECT when query matches regexp");
  cfg.String(&o.strip_columns_regexp_update, "strip-columns-regexp-update", "",
             "When digesting, strip columns from UPDATE when query matches regexp");
  cfg.Int64(&o.max_sample_length, "max-sample-length", 4096,
            "Max length [truncation] for queries to be sampled");
  cfg.Int64(&o.max_important_sample_length, "max-important-sample-length", 16384,
            "Max length [truncation] for important queries to be sampled");
  cfg.Int64(&o.max_digest_length, "max-digest-length", 2048,
            "Max length of query text to be digested (-1=infinite)");
  cfg.Int64(&o.top_schema_limit, "top-schema-limit", 50,
            "Top-N limit for database/schema/keyspace size metrics");
  cfg.Int64(&o.top_table_limit, "top-table-limit", 50,
            "Top-N limit for table/collection/column/index size metrics");
  cfg.String(&o.tags_sync_mode, "tags-sync-mode", "merge",
             "Tags synchronization mode: 'merge' to apply tags additively, or 'mirror' to force "
             "the exact provided set.");
}

void RegisterDatabaseAgentOptions(Config& cfg, AgentOptions& o) {
  cfg.Hide({"license", "help-secret", "disable-tagging", "disable-db-metrics",
            "disable-user-metrics", "disable-caller-metrics", "digest-stopwords",
            "enable-cardinality-metrics", "max-cardinality-slots", "dry-run", "tag-blacklist"});
  cfg.Bool(&o.license, "license", false, "Print the usage terms of this program");
  cfg.Bool(&o.help_secret, "help-secret", false, "Print all configuration options");
  cfg.Bool(&o.disable_tagging, "disable-tagging", false, "Disable query comment tagging feature");
  cfg.Bool(&o.disable_db_metrics, "disable-db-metrics", false,
           "Disable per-DB metrics for queries");
  cfg.Bool(&o.disable_user_metrics, "disable-user-metrics", false,
           "Disable per-user metrics for queries");
  cfg.Bool(&o.disable_caller_metrics, "disable-caller-metrics", false,
           "Disable per-host metrics for queries");
  o.digest_stopwords.clear();
  cfg.Var(std::make_unique<StringSlice>(&o.digest_stopwords), "digest-stopwords",
          "List of comma separated words that trigger digest truncation");
  cfg.Bool(&o.enable_cardinality_metrics, "enable-cardinality-metrics", false, "DEPRECATED");
  cfg.Int64(&o.max_cardinality_slots, "max-cardinality-slots", 0, "DEPRECATED");
  o.tag_denylist = {"uuid"};
  cfg.Var(std::make_unique<StringSlice>(&o.tag_denylist), "tag-denylist",
          "List of comma separated tags to be ignored");
  cfg.Var(std::make_unique<StringSlice>(&o.tag_denylist), "tag-blacklist", "DEPRECATED");
  o.tag_allowlist.clear();
  cfg.Var(std::make_unique<StringSlice>(&o.tag_allowlist), "tag-allowlist",
          "List of comma separated tags to be allowed");
  o.tag_delimiters = "= ";
  cfg.Var(std::make_unique<TagDelimiters>(&o.tag_delimiters), "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, "
          "respectively");
  cfg.Int64(&o.max_query_slots, "max-query-slots", 20000,
            "Max number of families to simultaneously track");
  cfg.Int64(&o.max_sample_slots, "max-sample-slots", 7500,
            "Max number of families to simultaneously keep sample data for");
  cfg.Int64(&o.max_tag_slots, "max-tag-slots", 1000000,
            "Max number of query tags to remember in order to avoid sending duplicates");
  cfg.Float64(&o.max_avg_digest_rate, "max-avg-digest-rate", 10,
              "Maximum number of digests to send on average");
  cfg.Int64(&o.query_obfuscation, "query-obfuscation", 0,
            Sprintf("Obfuscate SQL: %d=raw, %d=digest, %d=checksum", 0, 1, 2));
  cfg.Float64(&o.sample_interval, "sample-interval", 360,
              "Number of seconds between mandatory sampling (per family)");
  cfg.Float64(&o.sample_min_family_time, "sample-min-family-time", 1,
              "Minimum total family time in seconds to consider for sampling");
  cfg.Int64(&o.sample_rate_limit, "sample-rate-limit", 120, "Minimum seconds between samples");
  cfg.String(&o.query_whitelist_pattern, "query-whitelist-pattern", "",
             "Regular expression describing the queries that should be sampled. If not "
             "specified defaults to all queries. Operates independently of "
             "query-blacklist-pattern.");
  cfg.String(&o.query_blacklist_pattern, "query-blacklist-pattern", "",
             "Regular expression describing the queries that should not be sampled. If not "
             "specified defaults to no queries. Operates independently of "
             "query-whitelist-pattern.");
  cfg.String(&o.query_comment_pattern, "query-comment-pattern", "",
             "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` "
             "regexp describing desired part of comment.");
  cfg.Bool(&o.enable_query_tags, "enable-query-tags", true,
           "Enable collecting and sending query tags to the API");
  cfg.Bool(&o.digest_metrics, "digest-metrics", true,
           "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  cfg.Bool(&o.digest_hex_in_object_names, "digest-hex-in-object-names", true,
           "Digest hex values in object names (disabling only supported in SQL dbs)");
  cfg.Var(&o.enable_explains, "enable-explains", "Enable explain() of sample queries");
  cfg.String(&o.digest_protect_regexp, "digest-protect-regexp", "",
             "When digesting, protect literals that match the regexp");
  cfg.String(&o.query_log, "query-log", "",
             "CSV file to log queries as they are first seen. Logging is disabled if this "
             "parameter is empty.");
}

}  // namespace kx::config

#include "agent/startup.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "agent/check.h"
#include "api/client.h"
#include "api/sg_client.h"
#include "aws/parameter_store.h"
#include "config/agent_config.h"
#include "config/config.h"
#include "core/format.h"
#include "core/sys_error.h"
#include "core/task.h"
#include "db/path_part.h"
#include "db/variations.h"
#include "health/action_timer.h"
#include "health/agent_features.h"
#include "health/checkin.h"
#include "health/client_service.h"
#include "health/variables.h"
#include "log/log.h"
#include "metrics/sample.h"
#include "net/net_setup.h"
#include "net/url.h"
#include "proc/exit.h"
#include "proc/locking.h"
#include "proc/one_processor.h"
#include "query/parse_bson.h"
#include "tags/profile.h"
#include "tags/syncer.h"

namespace kx::agent {

namespace {

[[noreturn]] void Fatal(int status, const std::string& msg) {
  if (status == proc::kExitFatal) log::Fatalf("%s", msg);
  proc::FatalExit(status, msg);
  std::abort();  // not reached: both end the process
}

std::string JoinPath(const std::string& dir, const std::string& file) {
  if (dir.empty()) return file;
  return (std::filesystem::path(dir) / file).lexically_normal().string();
}

std::string Join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

void SetUpLogging(const config::AgentConfig& cfg) {
  const config::AgentOptions& o = cfg.options;
  if (o.log_type == "file") {
    log::Options lo;
    lo.MaxSize = o.log_max_size * 1000000;
    lo.MaxBackups = static_cast<int>(o.log_max_backups);
    lo.CaptureStderr = true;
    lo.CaptureStdout = true;
    std::string path = JoinPath(o.log_dir, Sprintf("%s_%d.log", cfg.name, o.host_id));
    if (Error e = log::UseLogfile(path, lo)) Fatal(proc::kExitFatal, e.Message());
  } else if (o.log_type == "syslog") {
    if (Error e = log::UseSyslog(Sprintf("%s_%d", cfg.name, o.host_id))) {
      Fatal(proc::kExitFatal, e.Message());
    }
  } else if (o.log_type != "stderr") {
    Fatal(proc::kExitFatal, "illegal value for --log-type: " + o.log_type);
  }
}

// A URL's password (a proxy's, say) goes into the configuration report as "xxxxx": the report
// is for people to read, and of the secrets only the API token travels in it, marked sensitive.
std::string Reportable(const std::string& value) {
  if (value.find('@') == std::string::npos) return value;
  Result<net::URL> u = net::ParseURL(value);
  return u.ok() && u->HasPassword ? u->Redacted() : value;
}

void ReportConfig(const config::Config& registry, const config::AgentConfig& cfg,
                  api::Client& client) {
  std::vector<api::OptionValue> list;
  for (const auto& [name, o] : registry.CurrentConfig()) {
    std::string value = o.Sensitive ? o.Value : Reportable(o.Value);
    list.push_back(api::OptionValue{name, value, o.Source, o.Sensitive});
  }
  if (Error e = client.Agents.ReportConfig(cfg.options.host_id, cfg.name, list)) {
    log::Warnf("can't report config to API: %s", e);
  }
}

}  // namespace

std::shared_ptr<AgentContext> RunStartup(const std::vector<std::string>& args,
                                         const proc::ShutdownFunc& shutdown, const StartupIo& io) {
  std::ostream& out = io.out ? *io.out : std::cout;
  std::ostream& err = io.err ? *io.err : std::cerr;
  auto cfg = std::make_shared<config::AgentConfig>();
  config::AgentOptions& o = cfg->options;

  // Registration and parsing. The registry points into cfg, which outlives it.
  config::Config registry;
  // The registry reads the arguments after the program name.
  registry.SetCommandLine(args.empty() ? std::vector<std::string>{}
                                       : std::vector<std::string>(args.begin() + 1, args.end()));
  config::InitAgentRecord(registry);
  registry.SetOutput(&out);
  registry.SetExit([](int status) { proc::Exit(status); });
  registry.SetParameterStoreFactory(aws::NewParameterStoreFactory());
  config::RegisterAgentCoreOptions(registry, o);
  const auto seed = static_cast<uint64_t>(io.clock->Now().time_since_epoch().count());
  std::srand(static_cast<unsigned>(seed));
  health::SeedRandom(seed);
  config::RegisterMetricsAgentOptions(registry, o);
  config::RegisterDatabaseAgentOptions(registry, o);
  if (Error e = registry.Parse()) Fatal(proc::kExitFatal, e.Message());
  cfg->name = registry.Name;
  cfg->version = registry.Version;
  cfg->build_version = registry.BuildVersion;

  if (o.help_secret) {
    registry.Usage(true);
    proc::Exit(0);
  } else if (o.license) {
    out << config::kLicenseText << "\n";
    out.flush();
    proc::Exit(0);
  }

  // Mandatory options.
  log::SetLevel(static_cast<int>(o.log_level));
  if (o.check) {
    // Preflight: the same options, nothing started, nothing locked, nothing sent. Its table is
    // the report; the modules it drives log only their errors.
    log::SetLevel(std::min(static_cast<int>(o.log_level), static_cast<int>(log::ERROR)));
    if (Error e = net::NetSetup(net::NetOptions{o.proxy_uri, o.override_os_certs, o.skip_certs})) {
      out << "FAIL   network set-up: bad proxy: " << e.Message() << "\n";
      out.flush();
      proc::Exit(1);
    }
    o.credentials_file = config::FillCredentialsFilePlaceholders(o.credentials_file, o.host_id);
    config::FreezeReadings(*cfg);
    proc::Exit(RunCheck(*cfg, out));
  }
  if (o.host_id == 0) Fatal(proc::kExitFatal, "host-id flag required.");
  if (o.api_token.empty()) Fatal(proc::kExitNoAPIToken, "api-token flag required.");
  // A certificate authority bundle that cannot be read would only show as failed handshakes.
  if (!o.db_ca_file.empty()) {
    if (FILE* f = std::fopen(o.db_ca_file.c_str(), "r")) {
      std::fclose(f);
    } else {
      Fatal(proc::kExitFatal, "db-ca-file: " + PathError("open", o.db_ca_file, errno).Message());
    }
  }

  // Service API and network.
  if (auto cpu = proc::RestrictToOneProcessor(); !cpu.ok()) {
    log::Warnln("cannot restrict the agent to one processor:", cpu.error());
  }
  std::shared_ptr<api::Client> client = api::NewClient(o.api_token, o.api_uri);
  auto service = std::make_shared<health::ClientService>(client);
  if (Error e = net::NetSetup(net::NetOptions{o.proxy_uri, o.override_os_certs, o.skip_certs})) {
    Fatal(proc::kExitNetwork, "bad proxy: " + e.Message());
  }
  if (o.fetch_config) {
    std::map<std::string, std::string> remote;
    if (Error e = client->Agents.GetConfig(o.host_id, cfg->name, &remote)) {
      Fatal(proc::kExitConfigFetch, "failed to get config from the API: " + e.Message());
    }
    // Local sources win; and the service never turns on dynamic sample text.
    const bool dyn = o.dyn_sample_text;
    registry.SetMultipleWithSource(config::kSourceAPI, remote);
    o.dyn_sample_text = dyn;
  }

  config::ClampSampleLengths(o);
  if (o.dry_run) client->ReadOnly = true;
  health::SetupTimers(service, o.host_id);

  SetUpLogging(*cfg);
  log::SetLevel(static_cast<int>(o.log_level));

  // One agent per host.
  if (!proc::IsSupervisorChild()) {
    if (proc::LockProcess(o.lock_dir, Sprintf("%s_%d", cfg->name, o.host_id))) {
      err << "another instance appears to be running\n";
      err.flush();
      proc::Exit(proc::kExitLocked);
    }
  }

  if (o.tags_sync_mode != "merge" && o.tags_sync_mode != "mirror") {
    Fatal(proc::kExitFatal, Sprintf("Illegal value for --tags-sync-mode: %q", o.tags_sync_mode));
  }

  log::Printf("%s version %s on host %d starting (binding %s), sending to %v and %s", cfg->name,
              cfg->version, o.host_id, o.binding, o.aggr_uri, o.api_uri);

  if (o.dyn_sample_text) {
    o.dyn_sample_text = false;
    log::Println("RT signals unsupported; ignoring dyn-sample-text");
  }

  // The signal task, with its shutdown event sender bound before any signal can arrive.
  proc::ShutdownContext signals;
  signals.host_id = o.host_id;
  signals.agent_name = cfg->name;
  signals.version = cfg->version;
  signals.shutdown = shutdown;
  signals.event_sender = [service](uint64_t host, const std::string& message) {
    return health::SendShutdownEvent(service, host, message);
  };
  proc::HandleSignals(std::move(signals));

  if (o.fetch_config) ReportConfig(registry, *cfg, *client);

  if (!o.profiling.empty()) {
    Go("profile",
       [client, host = o.host_id, agent = cfg->name, option = o.profiling, clock = io.clock] {
         auto upload = [&](const std::string& type, const std::string& bytes) {
           return client->Agents.SendProfile(host, agent, type, bytes);
         };
         log::Println(tags::Profile(option, upload, *clock));
       });
  }

  health::StartCheckin(service, cfg->name, cfg->version, cfg->build_version, o.host_id);

  for (auto& uri : o.aggr_uri) uri = db::ReplacePathPart(uri, "{RUNDIR}", o.run_dir);

  config::FreezeReadings(*cfg);

  auto ctx = std::make_shared<AgentContext>();
  ctx->clock = io.clock;
  ctx->api = client;
  ctx->service = service;

  ctx->sample_text_whitelist = std::make_shared<query::SampleTextWhitelist>();
  {
    Error e =
        config::ParseSampleTextWhitelist(o.sample_text_whitelist, &cfg->sample_text_whitelist);
    for (uint64_t id : cfg->sample_text_whitelist) ctx->sample_text_whitelist->Add(id);
    if (e) log::Warnln("Ignoring sample-text-whitelist due to error:", e);
  }

  if (!o.binding.empty()) {
    if (auto b = db::ParseBindings(o.binding)) {
      if (!b->namespace_.empty()) Fatal(proc::kExitFatal, "invalid binding namespace " + o.binding);
      o.binding = Join(b->bind, ",");
    }
  }

  config::ClampDigestLength(o);

  // Query digests and samples.
  std::vector<std::string> notes;
  auto digester = config::MakeDigesterSettings(o, &notes);
  for (const auto& n : notes) log::Println(n);
  if (!digester.ok()) Fatal(proc::kExitFatal, digester.error().Message());
  cfg->digester = *digester;

  if (o.disable_sampling) {
    log::Println("Sampling is disabled: Samples will not be sent to the API");
  } else if (o.disable_sampling_text) {
    log::Println(
        "Sample text is disabled: Samples will have text stripped before they are sent to the "
        "API");
  } else if (!o.security_gateway.empty()) {
    log::Println("Sample text will be sent to Security Gateway at", o.security_gateway);
    ctx->security_gateway = api::NewSgClient("", o.security_gateway);
  }

  auto filter = query::PatternFilter::New(o.query_whitelist_pattern, o.query_blacklist_pattern);
  if (!filter.ok()) Fatal(proc::kExitFatal, filter.error().Message());
  ctx->sample_filter = *filter;

  if (!o.credentials_file.empty()) {
    o.credentials_file = config::FillCredentialsFilePlaceholders(o.credentials_file, o.host_id);
  }

  ctx->base_ticker = Ticker::New(std::chrono::seconds(1), std::chrono::seconds(1), *io.clock);
  SubscriberPtr tags_sub = ctx->base_ticker->Subscribe("TagSyncer");
  if (!o.host_tags.empty()) log::Println("Host tagged as:", o.host_tags);
  tags::StartTagSyncer(o.host_id, tags_sub, service, o.tags_sync_mode, o.host_tags);

  ctx->config = cfg;
  return ctx;
}

}  // namespace kx::agent

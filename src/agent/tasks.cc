// The agent's rows and the bodies that bind each module to the pipeline's queues.
#include "agent/tasks.h"

#include <algorithm>
#include <stdexcept>

#include "afd/detect_faults.h"
#include "afd/tracker.h"
#include "collectors/api_hosts.h"
#include "collectors/current_ops.h"
#include "collectors/docdb_cloudwatch.h"
#include "collectors/server_status.h"
#include "collectors/server_variables.h"
#include "collectors/status_events.h"
#include "collectors/table_size.h"
#include "core/task.h"
#include "core/uptime.h"
#include "db/api_credentials.h"
#include "db/command_runner.h"
#include "db/connect.h"
#include "health/agent_features.h"
#include "health/checkin.h"
#include "health/events.h"
#include "health/variables.h"
#include "log/log.h"
#include "metrics/aggr_fanout.h"
#include "metrics/self_metrics.h"
#include "proc/checkin_registry.h"
#include "proc/robustly.h"
#include "query/digest_queue.h"
#include "samples/explain.h"
#include "samples/sender.h"
#include "samples/sniffer.h"

namespace kx::agent {

namespace {

const config::AgentOptions& Opts(const TaskEnv& env) { return env.ctx.config->options; }

// A row body that runs a collector with the pipeline's queues and the database connection.
template <typename C, typename... Args>
std::function<void(TaskEnv&)> CollectorBody(Args... args) {
  return [args...](TaskEnv& env) {
    collectors::CollectorContext c;
    c.config = env.ctx.config.get();
    c.clock = env.ctx.clock;
    c.host_id = env.ctx.host_id();
    c.session = env.db->session;
    c.record = env.db->record;
    c.in_samples = env.q.in_samples.Load();
    c.out_samples = env.q.out_samples.Load();
    c.events = env.q.events;
    c.variables = env.q.variables;
    c.digests = env.q.digest_queue.Load();
    c.task = env.task;
    if (SubscriberPtr sub = env.sub) c.skip_ticks_until = [sub](TimePoint t) { sub->SkipUntil(t); };
    C collector(args...);
    collector.Run(c, env.ticks);
  };
}

bool ExplainsOn(const AgentContext& ctx) { return config::Enabled(ctx.config->enable_explains); }

void StartFeatures(TaskEnv& env) {
  const AgentContext& ctx = env.ctx;
  health::RegisterAgentFeatures(*ctx.features, health::FeatureOptions::FromConfig(*ctx.config));
  health::StartFeatureSender(*ctx.features, ctx.base_ticker, ctx.name(), ctx.host_id(), ctx.service,
                             RobustOptions(*ctx.config));
}

void GetApiTraffic(TaskEnv& env) {
  metrics::GetApiTraffic(env.q.out_samples.Load(), env.ctx.host_id(), env.ctx.name(), env.ticks,
                         env.task, [] {
                           api::ClientStats st = api::GetStats();
                           metrics::ApiTotals t;
                           t.requests = static_cast<int64_t>(st.Requests);
                           t.bytes = static_cast<int64_t>(st.Bytes);
                           for (const auto& [segment, n] : st.BytesBySegment)
                             t.bytes_by_segment[segment] = static_cast<int64_t>(n);
                           return t;
                         });
}

// The aggregator fan-out over the addresses of "aggr-uri" ("{RUNDIR}" already replaced).
void SendToAggregator(TaskEnv& env) {
  std::vector<std::string> uris;
  for (const std::string& uri : Opts(env).aggr_uri) {
    if (!uri.empty()) uris.push_back(uri);
  }
  metrics::Logger logger = [](const std::string& line) { log::Printf("%s", line); };
  Error err =
      metrics::RunAggregatorFanOut(uris, Opts(env).aggr_bin_proto, env.ctx.name(),
                                   env.q.out_samples.Load(), env.q.send_to_aggr_exited, logger);
  if (err) log::Fatalf("%s", err.Message());
}

// The explain stage between the sniffer's samples and the sample sender. It explains only once
// the entry gives the go-ahead; the shared command runner is bound by then.
void HandleSamples(TaskEnv& env) {
  samples::HandleOptions h = samples::HandleOptions::FromConfig(Opts(env));
  h.host_id = env.ctx.host_id();
  h.clock = env.ctx.clock;
  h.conn = std::make_shared<samples::RunnerConn>(&db::Runner());
  samples::Handle(env.q.explain_en_ch, env.q.query_samples, env.q.explained_samples,
                  env.q.out_samples.Load(), env.q.events,
                  env.ctx.features->Get("Explain Query Samples"), h);
  env.q.explained_samples->Close();
}

void NewDigestQueue(TaskEnv& env) {
  SubscriberPtr sub = env.subs.at(0);
  std::shared_ptr<api::Client> client = env.ctx.api;
  query::BulkCreateFunc upload = [client](const std::vector<api::Query>& queries) {
    if (!client) return Error("no API client");
    return client->Queries.BulkCreate(queries);
  };
  auto queue = query::DigestQueue::NewDigestQueue(
      2000, static_cast<uint32_t>(Opts(env).max_query_slots),
      static_cast<int>(Opts(env).query_obfuscation), upload,
      [](const std::string& task, const std::string& status, const std::string& event) {
        proc::Update(task, status, event);
      },
      sub->C(), [sub] { sub->Unsubscribe(); }, [sub](TimePoint t) { sub->SkipUntil(t); });
  if (!queue.ok()) {
    // Nothing will read the subscription: release it so the shutdown does not wait for it.
    log::Warnf("digest queue: %s", queue.error());
    sub->Unsubscribe();
    return;
  }
  env.q.digest_queue.Store(*queue);
}

void SendFaults(TaskEnv& env) {
  SendFaultsLoop(env.ticks, env.q.fault_notices, Opts(env).fault_duration, env.ctx.clock->Now(),
                 *env.task);
}

void StartFaultTracker(TaskEnv& env) {
  afd::Tracker t;
  t.NotifyDir = Opts(env).log_dir;
  t.Interlude = Opts(env).fault_interlude;
  t.FaultFileName = env.ctx.name() + "-%s.fault";
  t.Host = env.ctx.host_id();
  t.AgentName = env.ctx.name();
  t.Checkin = [](const std::string& task, const std::string& status, const std::string& event) {
    proc::Update(task, status, event);
  };
  // Both tasks run under the robust runner with its default limits.
  t.Runner = [](const std::function<void()>& body) { proc::Run(body); };
  t.Start(env.subs.at(0), env.subs.at(1), env.q.fault_events, env.q.fault_notices);
}

void DetectFaults(TaskEnv& env) {
  afd::DetectFaultsOptions o;
  o.InSamples = env.q.in_samples.Load();
  o.OutSamples = env.q.out_samples.Load();
  o.Events = env.q.events;
  o.FaultEvents = env.q.fault_events;
  o.ThroughputMetric = "docdb.status.opcounters.total";
  o.ConcurrencyMetrics = {"docdb.status.connections.current"};
  o.FaultMetric = "docdb.status.brackenloft_faults";
  o.InstanceLabel = "DocumentDB Instance";
  o.Exited = env.q.detect_faults_exited;
  o.DisablePileupDetector = Opts(env).disable_pileup_detector;
  o.SendFaults = Opts(env).send_faults;
  o.Uptime = [] { return kx::Uptime(); };
  afd::DetectFaults(std::move(o));
}

// The CloudWatch loop for the instance the connection record names.
void StartCloudWatch(TaskEnv& env) {
  collectors::CloudWatchLoopOptions o;
  o.enable = env.ctx.config->enable_cloudwatch;
  if (env.db) o.record = env.db->record;
  o.base_ticker = env.ctx.base_ticker;
  o.out_samples = env.q.out_samples.Load();
  o.variables = env.q.variables;
  o.feature = env.ctx.features->Get("CloudWatch Metrics");
  o.host_id = env.ctx.host_id();
  o.clock = env.ctx.clock;
  collectors::MonitorDocDBCloudWatch(std::move(o));
}

// The collection-size collector's three stages on the two table-size tickers and the base one.
void StartTableSize(TaskEnv& env) {
  const config::AgentConfig& cfg = *env.ctx.config;
  collectors::TableSizeOptions o;
  o.host_id = env.ctx.host_id();
  o.top_table_limit = static_cast<size_t>(std::max<int64_t>(0, cfg.options.top_table_limit));
  o.top_schema_limit = static_cast<size_t>(std::max<int64_t>(0, cfg.options.top_schema_limit));
  o.digest_metrics = cfg.options.digest_metrics;
  o.force = cfg.enable_tablesize == config::Switch::kOn;
  o.source = collectors::RunnerSizeSource(db::MongoDBConnector(env.db ? env.db->session : nullptr));
  o.robust = RobustOptions(cfg);
  collectors::GetTableData(std::move(o), env.q.out_samples.Load(), env.q.gen_databases_ticker,
                           env.q.gen_tables_ticker, env.ctx.base_ticker);
}

// The sniffer socket under the run directory; every connection's samples go to query_samples
// without waiting (a full queue discards them).
void ConnectToSniffer(TaskEnv& env) {
  const config::AgentOptions& o = Opts(env);
  const std::string path = samples::SnifferSocketPath(o.run_dir, env.ctx.name(), env.ctx.host_id());
  proc::RunOptions robust = RobustOptions(*env.ctx.config);
  samples::TaskStarter start = [robust](const std::string& name, std::function<void()> body) {
    Go(name, [robust, body = std::move(body)] { proc::Run(body, robust); });
  };
  QuerySampleQueue queue = env.q.query_samples;
  samples::CollectOptions collect;
  collect.disable_sampling = o.disable_sampling;
  samples::ConnHandler handler = [queue, collect](const samples::SnifferConnPtr& conn) {
    samples::CollectQuerySamples(conn, queue, false, nullptr, collect);
    return false;
  };
  samples::Closer closer = samples::ConnectToSniffer(path, start, {handler});
  env.q.sniffer_closer.Store(
      std::make_shared<SnifferCloser>(SnifferCloser{closer.stop, closer.done}));
}

// The explained samples when the explain stage runs (its queue exists), else the sniffer's.
void SendQuerySamplesToAPI(TaskEnv& env) {
  const AgentContext& ctx = env.ctx;
  QuerySampleQueue queue = env.q.explained_samples ? env.q.explained_samples : env.q.query_samples;
  auto settings = samples::SenderSettings::FromConfig(*ctx.config, ctx.sample_filter,
                                                      ctx.sample_text_whitelist);
  if (!settings.ok()) log::Fatalln(settings.error());
  std::shared_ptr<api::Client> client = ctx.api;
  samples::PostSamplesFunc post = [client](const std::vector<api::QuerySample>& batch) {
    if (!client) return Error("no API client");
    return client->MakeRequest("POST", "/queries/samples", nullptr, api::RequestBody::Of(batch),
                               api::ResultTarget::None());
  };
  samples::SaveSamplesFunc save;
  if (std::shared_ptr<api::SgClient> sg = ctx.security_gateway) {
    save = [sg](const std::vector<api::SgQuerySample>& records, api::SaveSamplesResponse* out) {
      return sg->Queries.SaveSamples(records, out);
    };
  }
  samples::SendQuerySamplesToAPI(queue, env.ticks, *env.task, *settings, post, save);
}

}  // namespace

proc::RunOptions RobustOptions(const config::AgentConfig& cfg) {
  proc::RunOptions opts = proc::AgentRunOptions(cfg.robust.rate_limit, cfg.robust.timeout);
  opts.RetryDelay = cfg.robust.retry_delay;
  opts.PrintStack = cfg.robust.print_stack;
  return opts;
}

TaskTable DefaultTasks() {
  TaskTable t;
  auto add = [&t](TaskRow row) { t.push_back(std::move(row)); };

  // Before the database connection.
  add({.name = "FeatureSendLoop", .kind = Kind::kCall, .body = StartFeatures});
  add({.name = "SendLoop", .ticks = "SendLoop", .body = [](TaskEnv& env) {
         SubscriberPtr sub = env.sub;
         health::SendLoop(Opts(env).api_token, env.ctx.host_id(), env.ticks,
                          [sub](TimePoint t) { sub->SkipUntil(t); });
       }});
  add({.name = "GetMissedMultiticks",
       .health = Health::kUpdate,
       .health_name = "sys.GetMissedMultiticks",
       .ticks = "GetMissedMultiticks",
       .dry = true,
       .body = [](TaskEnv& env) {
         metrics::GetMissedMultiticks(
             env.q.out_samples.Load(), env.ctx.host_id(), env.ctx.name(),
             {env.ctx.base_ticker, env.q.gen_databases_ticker, env.q.gen_tables_ticker});
       }});
  add({.name = "GetApiTraffic",
       .health = Health::kCheckin,
       .ticks = "GetApiTraffic",
       .body = GetApiTraffic});
  add({.name = "SendToAggregator",
       .robust = true,
       .token = &Queues::send_to_aggr_exited,
       .body = SendToAggregator});
  add({.name = "sendEvents",
       .health = Health::kUpdate,
       .ticks = "sendEvents",
       .body = [](TaskEnv& env) {
         health::AddRateLimitedType("Database Connection Error");
         SubscriberPtr sub = env.sub;
         health::ReportEvents(env.ctx.service, env.q.events, env.ticks,
                              Opts(env).event_resend_period, nullptr, Clock::Real(),
                              [sub](TimePoint t) { sub->SkipUntil(t); });
       }});
  add({.name = "DigestQueue",
       .kind = Kind::kCall,
       .subscriptions = {"DigestQueue"},
       .body = NewDigestQueue});
  add({.name = "sendFaults",
       .health = Health::kCheckin,
       .ticks = "sendFaults",
       .body = SendFaults});
  add({.name = "faultTracker",
       .kind = Kind::kCall,
       .subscriptions = {"faultTracker1", "faultTracker2"},
       .body = StartFaultTracker});
  add({.name = "detectFaults",
       .health = Health::kCheckin,
       .token = &Queues::detect_faults_exited,
       .body = DetectFaults});
  // The query-sample path: the sniffer socket, the explain worker and the sample sender.
  add({.name = "connectToSniffer", .kind = Kind::kCall, .body = ConnectToSniffer});
  add({.name = "handleSamples",
       .health = Health::kUpdate,
       .token = &Queues::handle_samples_exited,
       .takes_go_ahead = true,
       .enabled = ExplainsOn,
       .body = HandleSamples});
  add({.name = "sendQuerySamplesToAPI",
       .health = Health::kCheckin,
       .ticks = "sendQuerySamplesToAPI",
       .token = &Queues::handle_samples_exited,
       .token_if = [](const AgentContext& ctx) { return !ExplainsOn(ctx); },
       .mirror_feature = "Query Samples",
       .body = SendQuerySamplesToAPI});
  add({.name = "SendVarsToAPI", .body = [](TaskEnv& env) {
         health::SendVarsToAPI(env.q.variables, env.ctx.service, env.ctx.host_id(),
                               env.ctx.base_ticker, true);
       }});

  // With the database connection.
  add({.name = "getVariables",
       .phase = Phase::kWithDatabase,
       .health = Health::kUpdate,
       .ticks = "getVariables",
       .body = [](TaskEnv& env) {
         // Replica-set variables go straight to the replica set's own host at the service.
         health::ServicePtr service = env.ctx.service;
         collectors::ReplSetReporter report = [service](uint64_t id, const Vars& vars) {
           if (!service) return Error("no API client");
           health::Reply reply;
           if (Error err = service->ReportVariables(id, vars, &reply)) return err;
           if (reply.StatusCode != 200) return Error(reply.Status);
           return Error();
         };
         CollectorBody<collectors::ServerVariablesCollector>(report)(env);
       }});
  add({.name = "getStatus",
       .phase = Phase::kWithDatabase,
       .health = Health::kUpdate,
       .ticks = "getStatus",
       .body = CollectorBody<collectors::ServerStatusCollector>()});
  add({.name = "getProcesslist",
       .phase = Phase::kWithDatabase,
       .health = Health::kCheckin,
       .ticks = "getProcesslist",
       .mirror_feature = "DB Processlist",
       .enabled = [](const AgentContext& ctx) { return ctx.config->options.enable_processlist; },
       .body = CollectorBody<collectors::CurrentOpsCollector>()});
  add({.name = "CloudWatch",
       .phase = Phase::kWithDatabase,
       .kind = Kind::kCall,
       .enabled =
           [](const AgentContext& ctx) { return config::Enabled(ctx.config->enable_cloudwatch); },
       .body = StartCloudWatch});

  // After the explain go-ahead.
  add({.name = "TableSize",
       .phase = Phase::kAfterGoAhead,
       .kind = Kind::kCall,
       .enabled =
           [](const AgentContext& ctx) { return config::Enabled(ctx.config->enable_tablesize); },
       .body = StartTableSize});
  return t;
}

TaskRow& FindTask(TaskTable& table, std::string_view name) {
  for (TaskRow& row : table) {
    if (row.name == name) return row;
  }
  throw std::logic_error("no task row " + std::string(name));
}

// The connection loop with the DocumentDB driver, reporting to the service through the API
// client of the configuration step.
std::optional<DbConnection> ConnectToDb(const AgentContext& ctx, const ChanPtr<int>& cancel) {
  const config::AgentOptions& opts = ctx.config->options;
  db::ConnectOptions o;
  o.host_id = ctx.host_id();
  o.credentials_file = opts.credentials_file;
  o.binding = opts.binding;
  o.fetch_config = opts.fetch_config;
  o.clock = ctx.clock;
  if (ctx.api) o.hooks.api = db::NewCredentialsAPI(ctx.api);
  std::shared_ptr<health::FeatureRegistry> features = ctx.features;
  o.hooks.feature = [features](const std::string& state, const std::string& severity,
                               const std::string& extra) {
    auto f = features->Get("DB Connection");
    if (!f) return;
    if (state == "Ok") {
      f->SetState(health::ServiceState::Ok);
    } else {
      f->SetStateExtra(health::ServiceState::SetupRequired,
                       severity == "error" ? health::ServiceStateSeverity::Error
                                           : health::ServiceStateSeverity::Default,
                       extra);
    }
  };
  o.hooks.uptime = [] { return kx::Uptime(); };
  o.hooks.send_checkin = [host = ctx.host_id()] { health::Send(host); };
  db::DocDBConnector driver({.ca_file = ctx.config->options.db_ca_file});
  auto c = db::ConnectToDB(driver, {}, cancel, o);
  if (!c) return std::nullopt;
  db::Bind(c->session);
  return DbConnection{c->session, c->creds};
}

// The server's role; when known, the host configuration {"role": ...} (its result ignored) and
// the host's description.
void ReportClusterRole(const AgentContext& ctx, DbConnection& db) {
  auto role = collectors::GetClusterRole(db.session);
  if (role == collectors::kRoleUnknown) return;
  if (!ctx.api) return;
  auto api = collectors::NewHostsAPI(ctx.api);
  (void)api->SetConfig(ctx.host_id(), {{"role", collectors::RoleText(role)}});
  collectors::UpdateHostDescription(*api, ctx.host_id(), ctx.config->options.dry_run, role,
                                    db.record["host"]);
}

void SendFaultsLoop(const Ticks& ticks, const EventQueue& notices, Duration fault_duration,
                    TimePoint start, proc::State& task) {
  std::optional<TimePoint> last_notice;  // none: longer ago than any duration
  TimePoint last_tick = start;
  bool high_alert = false;
  bool notices_open = true;
  for (;;) {
    std::optional<TimePoint> tick;
    std::optional<api::Event> notice;
    Select select;
    select.Recv(*ticks, tick);
    if (notices_open) select.Recv(*notices, notice);
    if (select.Wait() == 1) {
      if (notice) {
        last_notice = last_tick;
      } else {
        notices_open = false;
      }
      continue;
    }
    if (!tick) return;
    bool within = last_notice && (*tick - *last_notice) <= fault_duration;
    if (!within && high_alert) log::Printf("fault high-alert period ended");
    task.Ok();
    high_alert = within;
    last_tick = *tick;
  }
}

}  // namespace kx::agent

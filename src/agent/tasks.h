// The agent's table of tasks: one row per worker the entry starts, in start order, saying when
// it starts, how it reports its health, what it subscribes to, whether it runs under the robust
// runner, which start token it takes, and its body. The pipeline (pipeline.h) launches every row
// the same way; the bodies here only bind a module to the queues and the context.
//
// A row with no body belongs to a subsystem that is not part of the agent yet: the entry skips
// it, so nothing is reported for it and nothing claims to run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context.h"
#include "api/records.h"
#include "core/chan.h"
#include "core/holder.h"
#include "core/ticker.h"
#include "metrics/sample.h"
#include "proc/checkin_registry.h"
#include "proc/robustly.h"

namespace kx::query {
class DigestQueue;
}

namespace kx::agent {

using Vars = std::map<std::string, std::string>;
using Ticks = ChanPtr<TimePoint>;
using SampleQueue = ChanPtr<metrics::Sample>;
using EventQueue = ChanPtr<api::Event>;
using QuerySampleQueue = ChanPtr<api::QuerySamplePtr>;

// The sniffer connection's closer: close stop to ask it to end; it closes done when it has ended.
struct SnifferCloser {
  SignalPtr stop;
  SignalPtr done;
};

// Every queue and ticker that joins the agent's tasks. Created by the pipeline before the
// options are read, except the sample queues (after them, hence their holders) and
// explained_samples (only when explains are not off).
struct Queues {
  EventQueue events;
  Holder<Chan<metrics::Sample>> in_samples;
  Holder<Chan<metrics::Sample>> out_samples;
  ChanPtr<Vars> variables;
  QuerySampleQueue query_samples;
  QuerySampleQueue explained_samples;
  EventQueue fault_events;
  EventQueue fault_notices;

  TickerPtr gen_databases_ticker;
  TickerPtr gen_tables_ticker;
  Holder<Ticker> base_ticker;

  ChanPtr<int> cancel_connect_to_db;
  ChanPtr<int> exited_connect_to_db;
  // Start tokens: each holds one token until its worker is started.
  ChanPtr<int> send_to_aggr_exited;
  ChanPtr<int> detect_faults_exited;
  ChanPtr<int> handle_samples_exited;
  ChanPtr<bool> explain_en_ch;

  Holder<SnifferCloser> sniffer_closer;
  Holder<query::DigestQueue> digest_queue;
};

// When a row starts: before the connection step, once the connection exists, or after the
// explain go-ahead (the last steps of the entry).
enum class Phase { kBeforeDatabase, kWithDatabase, kAfterGoAhead };

// How a row reports to the check-in registry: not at all (or by itself), "Started"/"Exited"
// under its health name, or through a check-in task opened without a time-out.
enum class Health { kNone, kUpdate, kCheckin };

// A task row runs its body on a task of its own; a call row runs it on the entry, where it may
// start tasks of its own.
enum class Kind { kTask, kCall };

struct TaskEnv {
  const AgentContext& ctx;
  Queues& q;
  Ticks ticks;                      // the row's subscription's ticks, when it has one
  SubscriberPtr sub;                // and the subscription itself
  std::vector<SubscriberPtr> subs;  // a call row's subscriptions, in the row's order
  proc::StatePtr task;              // Health::kCheckin rows
  DbConnPtr db;                     // database rows
  // What ctx and q refer to, kept alive for as long as the row's task runs.
  std::shared_ptr<const AgentContext> ctx_owner;
  std::shared_ptr<Queues> queues_owner;
};

struct TaskRow {
  std::string name;  // the task's name
  Phase phase = Phase::kBeforeDatabase;
  Kind kind = Kind::kTask;
  Health health = Health::kNone;
  std::string health_name;  // when it differs from name
  std::string ticks;        // subscription to the base ticker; empty: none
  bool dry = false;         // a dry subscription: no ticks, only the finish barrier held
  std::vector<std::string> subscriptions;  // a call row's subscriptions
  bool robust = false;                     // run under the robust runner
  // Start token: taken in the same step as the start, and closed when the body returns (the
  // shutdown waits for that), only while token_if holds (empty: always).
  ChanPtr<int> Queues::*token = nullptr;
  std::function<bool(const AgentContext&)> token_if;
  // The row's body first waits for the explain go-ahead, which the pipeline gives once the
  // database rows have started; rows after the go-ahead start only once it was taken.
  bool takes_go_ahead = false;
  std::string mirror_feature;                        // feature that mirrors the row's check-in task
  std::function<bool(const AgentContext&)> enabled;  // empty: always
  std::function<void(TaskEnv&)> body;                // empty: not part of the agent yet

  const std::string& HealthName() const { return health_name.empty() ? name : health_name; }
};

using TaskTable = std::vector<TaskRow>;

// The agent's rows, in start order.
TaskTable DefaultTasks();

// The first row named name; a missing row is a programming error.
TaskRow& FindTask(TaskTable& table, std::string_view name);

// The robust runner's limits for the rows that run under it ("robust-rate", "robust-timeout").
proc::RunOptions RobustOptions(const config::AgentConfig& cfg);

// The connection step and the role report of the production agent.
std::optional<DbConnection> ConnectToDb(const AgentContext& ctx, const ChanPtr<int>& cancel);
void ReportClusterRole(const AgentContext& ctx, DbConnection& db);

// The body of sendFaults: a fault notice opens a high-alert period that lasts until a tick finds
// the last notice more than fault_duration old (logged as "fault high-alert period ended").
// Marks task OK on every tick; returns when ticks closes.
void SendFaultsLoop(const Ticks& ticks, const EventQueue& notices, Duration fault_duration,
                    TimePoint start, proc::State& task);

}  // namespace kx::agent

#include "agent/pipeline.h"

#include <stdexcept>

#include "config/agent_config.h"
#include "core/task.h"
#include "health/agent_features.h"
#include "log/log.h"
#include "proc/checkin_registry.h"
#include "proc/robustly.h"
#include "query/digest_queue.h"

namespace kx::agent {

namespace {

// The two table-size tickers fire every 5 seconds on seconds 1, 6, 11, ... of each minute.
constexpr Duration kTableTickerPeriod = std::chrono::seconds(5);
constexpr Duration kTableTickerOffset = std::chrono::seconds(1);

bool RowEnabled(const TaskRow& row, const AgentContext& ctx) {
  return row.body && (!row.enabled || row.enabled(ctx));
}

}  // namespace

Pipeline::Pipeline(Steps steps) : steps_(std::move(steps)) {}

Pipeline::~Pipeline() = default;

proc::ShutdownFunc Pipeline::ShutdownFunction() {
  return [this](int sig, proc::StageNote& note) { return Shutdown(sig, note); };
}

// Everything the row asks for is set up on the entry (so that no tick is missed while its task
// is still being scheduled); the body then runs on its own task, or right here for a call row.
void Pipeline::StartRow(const TaskRow& row, const DbConnPtr& db, ChanPtr<int> token) {
  const AgentContext& ctx = *ctx_;
  auto env =
      std::make_shared<TaskEnv>(TaskEnv{ctx, q_, nullptr, nullptr, {}, nullptr, db, ctx_, queues_});
  SubscriberPtr sub;
  if (!row.ticks.empty()) {
    sub =
        row.dry ? ctx.base_ticker->DrySubscribe(row.ticks) : ctx.base_ticker->Subscribe(row.ticks);
    if (!row.dry) env->ticks = sub->C();
    env->sub = sub;
  }
  for (const auto& name : row.subscriptions) env->subs.push_back(ctx.base_ticker->Subscribe(name));

  if (row.kind == Kind::kCall) {
    row.body(*env);  // call rows start tasks of their own and take no token
    return;
  }

  std::function<void()> body = [row, env, sub, token] {
    const std::string& health = row.HealthName();
    if (row.health == Health::kUpdate) proc::Update(health, "Started");
    if (row.health == Health::kCheckin) {
      env->task = proc::StartWithTimeout(health, Duration(0));
      if (!row.mirror_feature.empty()) {
        health::MirrorCheckin(row.mirror_feature, env->task, *env->ctx.features);
      }
    }
    row.body(*env);
    if (sub) sub->Unsubscribe();
    if (env->task) env->task->Exit();
    if (row.health == Health::kUpdate) proc::Update(health, "Exited");
    if (token) token->Close();
  };
  if (row.robust) {
    proc::RunOptions opts = RobustOptions(*ctx.config);
    Go(row.name, [opts = std::move(opts), body = std::move(body)] { proc::Run(body, opts); });
  } else {
    Go(row.name, std::move(body));
  }
}

bool Pipeline::Launch(const TaskRow& row, const DbConnPtr& db) {
  std::lock_guard<std::mutex> g(start_mu_);
  if (shutting_down_) return false;
  ChanPtr<int> token;
  if (row.token && (!row.token_if || row.token_if(*ctx_))) {
    // The token is there: nobody but the shutdown takes it, and the shutdown has not begun.
    token = q_.*row.token;
    token->TryRecv();
  }
  StartRow(row, db, token);
  return true;
}

bool Pipeline::LaunchPhase(Phase phase, const DbConnPtr& db) {
  for (const TaskRow& row : steps_.tasks) {
    if (row.phase != phase || !RowEnabled(row, *ctx_)) continue;
    if (!Launch(row, db)) return false;
  }
  return true;
}

void Pipeline::Run() {
  // Queues and tickers that exist before the options are read.
  q_.events = MakeChan<api::Event>(kEventsCap);
  q_.variables = MakeChan<Vars>(kVariablesCap);
  q_.query_samples = MakeChan<api::QuerySamplePtr>(kQuerySamplesCap);
  q_.gen_databases_ticker = Ticker::New(kTableTickerPeriod, kTableTickerOffset);
  q_.gen_tables_ticker = Ticker::New(kTableTickerPeriod, kTableTickerOffset);
  q_.cancel_connect_to_db = MakeChan<int>(0);
  q_.exited_connect_to_db = MakeChan<int>(0);
  q_.send_to_aggr_exited = MakeChan<int>(1);
  q_.handle_samples_exited = MakeChan<int>(1);
  q_.detect_faults_exited = MakeChan<int>(1);
  q_.explain_en_ch = MakeChan<bool>(0);
  q_.fault_events = MakeChan<api::Event>(kFaultQueueCap);
  q_.fault_notices = MakeChan<api::Event>(kFaultQueueCap);
  q_.send_to_aggr_exited->TrySend(1);
  q_.handle_samples_exited->TrySend(1);
  q_.detect_faults_exited->TrySend(1);

  // Everything the shutdown touches exists from here on.
  std::shared_ptr<AgentContext> ctx = steps_.configure(ShutdownFunction());
  {
    std::lock_guard<std::mutex> g(start_mu_);
    if (shutting_down_) {
      // A shutdown began while the options were read: its tickers stop must still reach this one.
      if (ctx && ctx->base_ticker) ctx->base_ticker->Stop();
      q_.exited_connect_to_db->Close();
      return;
    }
    ctx_ = ctx;
    q_.base_ticker.Store(ctx_->base_ticker);
    q_.in_samples.Store(MakeChan<metrics::Sample>(kSamplesCap));
    q_.out_samples.Store(MakeChan<metrics::Sample>(kSamplesCap));
    if (config::Enabled(ctx_->config->enable_explains)) {
      q_.explained_samples = MakeChan<api::QuerySamplePtr>(kQuerySamplesCap);
    }
  }

  if (!LaunchPhase(Phase::kBeforeDatabase, nullptr)) {
    q_.exited_connect_to_db->Close();
    return;
  }

  std::optional<DbConnection> db = steps_.connect(*ctx_, q_.cancel_connect_to_db);
  q_.exited_connect_to_db->Close();
  if (!db) return;

  if (steps_.report_role) steps_.report_role(*ctx_, *db);

  auto conn = std::make_shared<const DbConnection>(std::move(*db));
  if (!LaunchPhase(Phase::kWithDatabase, conn)) return;

  // The explain worker waits for its go-ahead until the status workers run.
  bool explaining = false;
  for (const TaskRow& row : steps_.tasks) {
    if (row.takes_go_ahead && row.body && RowEnabled(row, *ctx_)) explaining = true;
  }
  if (explaining) {
    log::Warnf("Enable Explains");
    q_.explain_en_ch->Send(true);  // waits until the worker takes it (or the shutdown closes it)
  }
  LaunchPhase(Phase::kAfterGoAhead, conn);
}

bool Pipeline::Shutdown(int, proc::StageNote& note) {
  {
    std::lock_guard<std::mutex> g(start_mu_);
    shutting_down_ = true;
  }

  // 1. Sever the sniffer connection in the background.
  auto severed = MakeSignal();
  Go("connectionSevered", [this, severed] {
    if (auto closer = q_.sniffer_closer.Load()) {
      closer->stop->Close();
      closer->done->Recv();
    }
    severed->Close();
  });

  // 2-3. Stop the producers: every tick queue closes, every ticking worker unsubscribes.
  note.Set("baseTicker");
  TickerPtr base = q_.base_ticker.Load();
  if (base) base->Stop();
  q_.gen_databases_ticker->Stop();
  q_.gen_tables_ticker->Stop();

  // 4. The connection loop gives up.
  q_.cancel_connect_to_db->Close();

  // 5. Wait for the last subscriber of each ticker.
  note.Set("genDatabasesTicker");
  q_.gen_databases_ticker->FinishCh()->Recv();
  note.Set("genTablesTicker");
  q_.gen_tables_ticker->FinishCh()->Recv();
  if (base) {
    note.Set("baseTicker");
    base->FinishCh()->Recv();
  }

  // 6-8. Close the pipeline from the front, awaiting each consumer.
  if (auto in = q_.in_samples.Load()) in->Close();
  note.Set("detectFaultsExited");
  q_.detect_faults_exited->Recv();
  if (auto out = q_.out_samples.Load()) out->Close();
  if (auto dq = q_.digest_queue.Load()) dq->Close();
  note.Set("sendToAggrExited");
  q_.send_to_aggr_exited->Recv();

  // 9. The sniffer connection has ended.
  note.Set("connectionSevered");
  severed->Recv();

  // 10-11. Query samples.
  q_.query_samples->Close();
  q_.explain_en_ch->Close();
  note.Set("handleSamples");
  q_.handle_samples_exited->Recv();

  // 12. The entry has returned from the connection call.
  note.Set("exitedConnectToDB");
  q_.exited_connect_to_db->Recv();
  return true;
}

}  // namespace kx::agent

// The entry's feature wiring: the features that follow a row's check-in task.
#include <gtest/gtest.h>

#include <atomic>

#include "agent/pipeline.h"
#include "core/task.h"
#include "health/features.h"
#include "health/service.h"
#include "testutil/testutil.h"

namespace kx::agent {
namespace {

using namespace std::chrono_literals;

// Blocks until the channel is closed and its last value taken, so a body that ends with it lives
// exactly as long as its producer keeps the channel open.
template <typename T>
void Drain(const ChanPtr<T>& ch) {
  while (ch->Recv()) {
  }
}

// A name that was never registered gives "(none)", so a failed comparison tells a missing feature
// from one in the wrong state.
std::string FeatureState(const health::FeatureRegistry& features, const std::string& name) {
  auto f = features.Get(name);
  return f ? f->Published().State : "(none)";
}

TEST(FeatureWiring, QuerySamplesAndProcesslistFollowTheirRows) {
  // Each signal is closed by a task body after its check-in, so the assertions wait for the report
  // itself and need no sleep or polling.
  SignalPtr samples_reported = MakeSignal();
  SignalPtr processlist_reported = MakeSignal();
  auto features = std::make_shared<health::FeatureRegistry>();
  testutil::TempDir run_dir;  // where the sniffer socket is made
  Pipeline::Steps steps;
  steps.configure = [features, &run_dir](const proc::ShutdownFunc&) {
    auto cfg = std::make_shared<config::AgentConfig>();
    cfg->options.host_id = 7;
    cfg->options.run_dir = run_dir.path();
    cfg->options.enable_processlist = true;
    cfg->enable_explains = config::Switch::kOff;
    cfg->enable_tablesize = config::Switch::kOff;
    cfg->enable_cloudwatch = config::Switch::kOff;
    auto ctx = std::make_shared<AgentContext>();
    ctx->config = cfg;
    ctx->service = health::DiscardService();
    ctx->base_ticker = Ticker::New(1s, 1s);
    // The test keeps its own reference to this registry, which is how it reads the states the
    // pipeline publishes.
    ctx->features = features;
    return ctx;
  };
  steps.connect = [](const AgentContext&, const ChanPtr<int>&) {
    return std::optional<DbConnection>(DbConnection{nullptr, {{"host", "docdb.example"}}});
  };
  steps.tasks = DefaultTasks();
  FindTask(steps.tasks, "GetMissedMultiticks").body = [](TaskEnv& env) {
    for (auto& t : {env.ctx.base_ticker, env.q.gen_databases_ticker, env.q.gen_tables_ticker}) {
      t->RunDone()->Recv();
    }
  };
  // The exit signal must follow the drain: the shutdown waits for it, and closing it earlier would
  // claim the queue was emptied while samples could remain.
  FindTask(steps.tasks, "SendToAggregator").body = [](TaskEnv& env) {
    Drain(env.q.out_samples.Load());
    env.q.send_to_aggr_exited->Close();
  };
  FindTask(steps.tasks, "getStatus").body = [](TaskEnv& env) { Drain(env.ticks); };
  FindTask(steps.tasks, "sendQuerySamplesToAPI").body = [samples_reported](TaskEnv& env) {
    // Check in before closing the signal; in the other order the test could read the feature
    // before "Ok" was published.
    env.task->Ok();
    samples_reported->Close();
    Drain(env.ticks);
  };
  FindTask(steps.tasks, "getProcesslist").body = [processlist_reported](TaskEnv& env) {
    // A warning, unlike Ok, must show up as "TemporaryFailure" although the task keeps running.
    env.task->Warn("slow listing");
    processlist_reported->Close();
    Drain(env.ticks);
  };

  Pipeline pipeline(std::move(steps));
  Task entry("entry", [&] { pipeline.Run(); });
  samples_reported->Recv();
  processlist_reported->Recv();
  EXPECT_EQ(FeatureState(*features, "Query Samples"), "Ok");
  EXPECT_EQ(FeatureState(*features, "DB Processlist"), "TemporaryFailure");
  EXPECT_EQ(FeatureState(*features, "CloudWatch Metrics"), "Disabled")
      << "no task of its own to follow";

  proc::StageNote note;
  auto done = MakeSignal();
  // Runs on its own task so that the wait below can give up at the limit; Wait returns 0 when
  // done, the first case, is what ended it.
  Task shutdown("shutdown", [&] {
    pipeline.Shutdown(15, note);
    done->Close();
  });
  std::optional<bool> v;
  ASSERT_EQ(Select().Recv(*done, v).For(Clock::Real(), proc::kShutdownLimit).Wait(), 0)
      << "shutdown overran, waiting for " << note.Get()
      << " (the feature sender must end with its ticks)";
  shutdown.Join();
  entry.Join();
  // The sample sender exited after reporting OK; the entry awaited it during the shutdown.
  EXPECT_EQ(FeatureState(*features, "Query Samples"), "Cancelled");
}

}  // namespace
}  // namespace kx::agent

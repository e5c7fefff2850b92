// The entry's contract: start order, shutdown order, start tokens, and that every sample
// produced before a shutdown reaches the consumer of outSamples. Run again under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "agent/pipeline.h"
#include "core/task.h"
#include "health/service.h"
#include "log/log_test_util.h"
#include "proc/checkin_registry.h"
#include "testutil/testutil.h"

namespace kx::agent {
namespace {

using namespace std::chrono_literals;
using testutil::WaitFor;

template <typename T>
void Drain(const ChanPtr<T>& ch) {
  while (ch->Recv()) {
  }
}

// The production table with the bodies that would need a database or the network replaced. A
// base ticker on the real clock ticks every second; the tests never wait for a tick except where
// they say so, and the shutdown never waits for one.
struct TestAgent {
  config::Switch explains = config::Switch::kAuto;
  config::Switch tablesize = config::Switch::kAuto;
  bool processlist = true;
  bool connect = true;       // the connection step returns a connection at once
  SignalPtr configure_gate;  // when set, the configuration step waits for it to close
  SignalPtr configure_entered = MakeSignal();
  SignalPtr connect_entered = MakeSignal();
  std::atomic<bool> status_started{false};
  std::atomic<int> explain_order_ok{-1};  // 1: the go-ahead came after GetStatus was started
  std::atomic<long> produced{0}, received{0};
  std::atomic<int> processlist_calls{0}, tablesize_calls{0};
  std::atomic<int> sender_runs{0};
  bool sender_faults_once = false;
  bool explain_worker = true;  // false: the explain worker's row has no body
  testutil::TempDir run_dir;   // where the sniffer socket is made

  Pipeline::Steps Steps() {
    Pipeline::Steps s;
    s.configure = [this](const proc::ShutdownFunc&) {
      configure_entered->Close();
      if (configure_gate) configure_gate->Recv();
      auto cfg = std::make_shared<config::AgentConfig>();
      cfg->options.host_id = 7;
      cfg->options.run_dir = run_dir.path();
      cfg->options.enable_processlist = processlist;
      cfg->enable_explains = explains;
      cfg->enable_tablesize = tablesize;
      cfg->enable_cloudwatch = config::Switch::kOff;
      auto ctx = std::make_shared<AgentContext>();
      ctx->config = cfg;
      ctx->service = health::DiscardService();
      ctx->base_ticker = Ticker::New(1s, 1s);
      return ctx;
    };
    s.connect = [this](const AgentContext&, const ChanPtr<int>& cancel) {
      connect_entered->Close();
      if (!connect) {
        cancel->Recv();  // the connection loop gives up when the shutdown cancels it
        return std::optional<DbConnection>();
      }
      return std::optional<DbConnection>(DbConnection{nullptr, {{"host", "docdb.example"}}});
    };
    s.tasks = DefaultTasks();

    FindTask(s.tasks, "GetMissedMultiticks").body = [](TaskEnv& env) {
      std::vector<TickerPtr> tickers{env.ctx.base_ticker, env.q.gen_databases_ticker,
                                     env.q.gen_tables_ticker};
      for (auto& t : tickers) t->RunDone()->Recv();
    };
    // A slow consumer, so that both sample queues are full when the shutdown begins.
    FindTask(s.tasks, "SendToAggregator").body = [this](TaskEnv& env) {
      auto out = env.q.out_samples.Load();
      if (++sender_runs == 1 && sender_faults_once) {
        while (received < 100) {
          auto sample = out->Recv();
          if (sample && sample->Points.count("docdb.status.n")) ++received;
        }
        throw std::runtime_error("aggregator sender fault");
      }
      while (auto sample = out->Recv()) {
        if (!sample->Points.count("docdb.status.n")) continue;  // the self-metrics share it
        ++received;
        if (received % 64 == 0) std::this_thread::sleep_for(1ms);
      }
      env.q.send_to_aggr_exited->Close();
    };
    // Produces samples as fast as the pipeline takes them until its ticks stop.
    FindTask(s.tasks, "getStatus").body = [this](TaskEnv& env) {
      status_started = true;
      auto in = env.q.in_samples.Load();
      for (uint32_t n = 0;; ++n) {
        std::optional<TimePoint> t;
        if (env.ticks->TryRecv(t) == RecvStatus::kClosed) return;
        metrics::Sample sample;
        sample.Host = env.ctx.host_id();
        sample.Timestamp = n;
        sample.Add("docdb.status.n", n, metrics::kGauge);
        if (!in->Send(std::move(sample))) return;
        ++produced;
      }
    };
    FindTask(s.tasks, "handleSamples").body = [this](TaskEnv& env) {
      // Waits for the go-ahead first, as the explain worker does. The entry subscribes a worker
      // before it starts its task.
      if (env.q.explain_en_ch->Recv()) {
        explain_order_ok = env.ctx.base_ticker->DroppedDetails().count("getStatus");
      }
      while (auto q = env.q.query_samples->Recv()) env.q.explained_samples->Send(std::move(*q));
      env.q.explained_samples->Close();
      env.q.handle_samples_exited->Close();
    };
    if (!explain_worker) FindTask(s.tasks, "handleSamples").body = nullptr;
    FindTask(s.tasks, "getProcesslist").body = [this](TaskEnv& env) {
      ++processlist_calls;
      while (env.ticks->Recv()) env.task->Ok();
    };
    FindTask(s.tasks, "TableSize").body = [this](TaskEnv&) { ++tablesize_calls; };
    return s;
  }
};

// Runs the entry on its own task and shuts it down from another, as the signal task does.
struct Harness {
  Pipeline pipeline;
  Task entry;
  std::atomic<bool> run_returned{false};
  proc::StageNote note;  // of the last shutdown

  explicit Harness(TestAgent& a) : pipeline(a.Steps()) {
    entry = Task("entry", [this] {
      pipeline.Run();
      run_returned = true;
    });
  }

  bool Shutdown(std::string* last_stage = nullptr) {
    auto done = MakeSignal();
    std::atomic<bool> result{false};
    Task t("shutdown", [&] {
      result = pipeline.Shutdown(15, note);
      done->Close();
    });
    std::optional<bool> v;
    bool in_time = Select().Recv(*done, v).For(Clock::Real(), proc::kShutdownLimit).Wait() == 0;
    if (last_stage) *last_stage = note.Get();
    EXPECT_TRUE(in_time) << "shutdown overran, waiting for " << note.Get();
    t.Join();
    return result;
  }
};

TEST(AgentPipeline, EverySampleProducedBeforeShutdownReachesTheAggregatorSender) {
  TestAgent a;
  Harness h(a);
  ASSERT_TRUE(WaitFor([&] { return a.produced >= 5000; }, 60s));  // both queues fill up
  EXPECT_TRUE(h.Shutdown());
  h.entry.Join();
  EXPECT_GT(a.produced.load(), 5000);
  EXPECT_EQ(a.received.load(), a.produced.load());
  EXPECT_TRUE(h.pipeline.queues().in_samples.Load()->Closed());
  EXPECT_TRUE(h.pipeline.queues().out_samples.Load()->Closed());
  auto health = proc::Snapshot();
  EXPECT_EQ(health["getStatus"], "ExitedOK");
  EXPECT_EQ(health["sendFaults"], "ExitedOK");
}

// The aggregator sender faults once, after it has taken some samples; the robust start runs it
// again on the same queue, so the pipeline neither stalls nor loses what came after.
TEST(AgentPipeline, AFaultingAggregatorSenderIsStartedAgain) {
  TestAgent a;
  a.sender_faults_once = true;
  ::testing::internal::CaptureStderr();
  Harness h(a);
  ASSERT_TRUE(WaitFor([&] { return a.produced >= 1000; }, 60s));
  EXPECT_TRUE(h.Shutdown());  // the second run signals sendToAggrExited
  h.entry.Join();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.sender_runs.load(), 2);
  EXPECT_EQ(a.received.load(), a.produced.load());
  // The agent's robust start reports the fault as a warning with its stack.
  EXPECT_NE(err.find("[WARN] pid["), std::string::npos) << err;
  EXPECT_NE(err.find("[robustly] aggregator sender fault\n"), std::string::npos) << err;
}

TEST(AgentPipeline, ExplainsGoAheadComesOnlyAfterTheStatusWorkerStarted) {
  TestAgent a;
  Harness h(a);
  ASSERT_TRUE(WaitFor([&] { return a.explain_order_ok != -1; }, 60s));
  EXPECT_EQ(a.explain_order_ok.load(), 1);
  EXPECT_TRUE(h.pipeline.HasExplainedSamples());
  EXPECT_TRUE(h.Shutdown());
}

TEST(AgentPipeline, ExplainsOffStartsNoExplainWorker) {
  TestAgent a;
  a.explains = config::Switch::kOff;
  Harness h(a);
  a.connect_entered->Recv();
  EXPECT_FALSE(h.pipeline.HasExplainedSamples());
  EXPECT_TRUE(h.Shutdown());  // completes: handleSamples never took its token
  EXPECT_EQ(a.explain_order_ok.load(), -1);
}

TEST(AgentPipeline, ShutdownWhileTheConnectionLoopIsWaiting) {
  TestAgent a;
  a.connect = false;
  Harness h(a);
  a.connect_entered->Recv();
  EXPECT_TRUE(h.Shutdown());
  h.entry.Join();
  EXPECT_TRUE(h.run_returned);
  EXPECT_FALSE(a.status_started);
}

TEST(AgentPipeline, ShutdownWhileTheOptionsAreStillRead) {
  TestAgent a;
  a.configure_gate = MakeSignal();
  Harness h(a);
  a.configure_entered->Recv();
  std::atomic<bool> finished{false};
  std::string stage;
  Task shutdown("shutdown-early", [&] { finished = h.Shutdown(&stage); });
  // It waits for the entry to pass the connection step; the entry is held in the options.
  ASSERT_TRUE(WaitFor([&] { return h.note.Get() == "exitedConnectToDB"; }, 10s));
  EXPECT_FALSE(finished);
  a.configure_gate->Close();
  shutdown.Join();
  EXPECT_TRUE(finished);
  h.entry.Join();
  EXPECT_FALSE(a.status_started);  // nothing was started after the shutdown began
  EXPECT_EQ(h.pipeline.queues().in_samples.Load(), nullptr);
}

// A shutdown that lands while the entry starts its workers must find each start token either
// still there (the worker never starts) or taken by a started worker: never taken by a worker
// that then does not start, which would leave the shutdown waiting to its time limit. The
// shutdown is released at a different moment of the start-up in each round.
TEST(AgentPipeline, AShutdownDuringStartUpNeverWaitsForAWorkerThatDidNotStart) {
  for (int round = 0; round < 40; ++round) {
    TestAgent a;
    a.connect = false;
    a.configure_gate = MakeSignal();
    Harness h(a);
    a.configure_entered->Recv();
    a.configure_gate->Close();
    std::atomic<int> spin{0};
    while (spin.fetch_add(1, std::memory_order_relaxed) < round * 2000) {
    }
    EXPECT_TRUE(h.Shutdown()) << "round " << round;
    h.entry.Join();
  }
}

struct SwitchCase {
  config::Switch tablesize;
  bool processlist;
  int tablesize_calls, processlist_calls;
};

TEST(AgentPipeline, TableSizeAndProcesslistSwitches) {
  const SwitchCase cases[] = {
      {config::Switch::kOn, true, 1, 1},
      {config::Switch::kAuto, false, 1, 0},
      {config::Switch::kOff, true, 0, 1},
  };
  for (const auto& c : cases) {
    TestAgent a;
    a.tablesize = c.tablesize;
    a.processlist = c.processlist;
    a.explains = config::Switch::kOff;  // no go-ahead to wait for: the entry reaches its end
    Harness h(a);
    ASSERT_TRUE(WaitFor([&] { return h.run_returned.load(); }, 60s));
    ASSERT_TRUE(WaitFor([&] { return a.processlist_calls == c.processlist_calls; }, 60s));
    EXPECT_EQ(a.tablesize_calls.load(), c.tablesize_calls);
    EXPECT_EQ(a.processlist_calls.load(), c.processlist_calls);
    EXPECT_TRUE(h.Shutdown());
  }
}

// With explains on but no explain worker in the agent, nobody would take the go-ahead: the rows
// after it must still start, and the entry must reach its end.
TEST(AgentPipeline, WithoutAnExplainWorkerTheRowsAfterTheGoAheadStillStart) {
  TestAgent a;
  a.explains = config::Switch::kOn;
  a.explain_worker = false;
  a.tablesize = config::Switch::kOn;
  Harness h(a);
  EXPECT_TRUE(WaitFor([&] { return h.run_returned.load(); }, 60s));
  EXPECT_EQ(a.tablesize_calls.load(), 1);
  EXPECT_TRUE(h.Shutdown());
}

TEST(SendFaults, HighAlertEndsAtTheFirstTickMoreThanTheFaultDurationAfterTheLastNotice) {
  auto ticks = MakeChan<TimePoint>(0);
  auto notices = MakeChan<api::Event>(5);
  proc::State task("sendFaults-test");
  std::atomic<int> handled{0};  // the loop marks the task OK once it is done with a tick
  task.Subscribe([&](const std::string&) { ++handled; });
  TimePoint t0 = TimePoint(1'700'000'000s);
  auto out = std::make_shared<log::CaptureOutput>();
  log::SetOutput(out);
  Task loop("sendFaults", [&] { SendFaultsLoop(ticks, notices, 15s, t0, task); });
  int sent = 0;
  auto tick = [&](int sec) {
    ticks->Send(t0 + std::chrono::seconds(sec));
    const int want = ++sent;
    EXPECT_TRUE(WaitFor([&] { return handled.load() == want; }, 60s)) << "tick " << sec;
  };
  auto ended = [&] {
    std::string all = out->All();
    size_t n = 0;
    for (size_t p = all.find("fault high-alert period ended"); p != std::string::npos;
         p = all.find("fault high-alert period ended", p + 1)) {
      ++n;
    }
    return n;
  };
  tick(1);
  notices->Send(api::Event{});  // the notice is stamped with the last tick: t0 + 1
  EXPECT_TRUE(WaitFor([&] { return notices->Len() == 0; }, 60s));
  tick(2);   // elapsed 1 s: high alert on
  tick(16);  // elapsed 15 s: still within
  EXPECT_EQ(ended(), 0u) << "ended at exactly the fault duration";
  tick(17);  // elapsed 16 s: the period ends
  EXPECT_EQ(ended(), 1u);
  tick(18);
  ticks->Close();
  loop.Join();
  EXPECT_EQ(ended(), 1u) << "a second line";
  log::SetOutput(nullptr);
  EXPECT_EQ(proc::Snapshot()["sendFaults-test"], "OK");
}

}  // namespace
}  // namespace kx::agent

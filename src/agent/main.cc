// kx-docdb-metrics: the monitoring agent for one Amazon DocumentDB instance.
#include <signal.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "agent/pipeline.h"
#include "agent/startup.h"
#include "agent/tasks.h"
#include "core/uptime.h"
#include "db/mongo.h"
#include "proc/exit.h"
#include "proc/load_time_settings.h"
#include "proc/signals.h"

namespace {

// glibc gives each thread that allocates its own arena (up to eight per core), and each keeps
// its freed memory. The agent's two dozen tasks allocate little and seldom, so one arena serves
// them without contention worth the name; freed memory above 64 KiB at the top of the heap goes
// back to the system.
void TuneAllocator() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024);
#endif
}

// Start-up (options, TLS set-up, the login with its key derivation) leaves free memory scattered
// through the heap; hand the free pages back once it is over.
void ReleaseStartupMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  kx::proc::RestartWithLoadTimeSettings(argv);  // before anything that opens or starts
  TuneAllocator();
  kx::db::MongoInit();  // the database driver's process-wide set-up, once
  // Termination signals go to the signal task only; block them before any task starts.
  kx::proc::BlockTerminationSignals();
  // A log file at the file size limit (a full disk as the system sees it) must cost the lines
  // written past it, not the process: without a handler, SIGXFSZ would end it.
  signal(SIGXFSZ, SIG_IGN);
  kx::proc::InstallFaultHandler();
  kx::StartUptime();
  kx::proc::CatchPanic([argc, argv] {
    std::vector<std::string> args(argv, argv + argc);
    // The pipeline lives as long as the process: its tasks and the signal task use it.
    static kx::agent::Pipeline pipeline({
        .configure =
            [args](const kx::proc::ShutdownFunc& shutdown) {
              return kx::agent::RunStartup(args, shutdown);
            },
        .connect = kx::agent::ConnectToDb,
        .report_role = kx::agent::ReportClusterRole,
        .tasks = kx::agent::DefaultTasks(),
    });
    pipeline.Run();
  });
  ReleaseStartupMemory();
  // The process ends through the shutdown or a fatal exit.
  for (;;) pause();
}

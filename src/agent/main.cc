// kx-docdb-metrics: the monitoring agent for one Amazon DocumentDB instance.
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "agent/agent.h"
#include "core/uptime.h"
#include "db/mongo.h"
#include "proc/exit.h"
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
  TuneAllocator();
  kx::db::MongoInit();  // the database driver's process-wide set-up, once
  // Termination signals go to the signal task only; block them before any task starts.
  kx::proc::BlockTerminationSignals();
  kx::proc::InstallFaultHandler();
  kx::StartUptime();
  kx::proc::CatchPanic([argc, argv] {
    static kx::agent::Workers workers(std::vector<std::string>(argv, argv + argc));
    static kx::agent::Agent agent(workers);
    agent.Start();
  });
  ReleaseStartupMemory();
  // The process ends through the shutdown or a fatal exit.
  for (;;) pause();
}

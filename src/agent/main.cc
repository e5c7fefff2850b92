// kx-docdb-metrics: the monitoring agent for one Amazon DocumentDB instance.
#include <unistd.h>

#include "agent/agent.h"
#include "core/uptime.h"
#include "proc/exit.h"
#include "proc/signals.h"

int main() {
  // Termination signals go to the signal task only; block them before any task starts.
  kx::proc::BlockTerminationSignals();
  kx::proc::InstallFaultHandler();
  kx::StartUptime();
  kx::proc::CatchPanic([] {
    static kx::agent::Workers workers;
    static kx::agent::Agent agent(workers);
    agent.Start();
  });
  // The process ends through the shutdown or a fatal exit.
  for (;;) pause();
}

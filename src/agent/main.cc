// kx-docdb-metrics: the monitoring agent for one Amazon DocumentDB instance.
#include <unistd.h>

#include "agent/agent.h"
#include "core/uptime.h"
#include "proc/exit.h"
#include "proc/signals.h"

int main(int argc, char** argv) {
  // Termination signals go to the signal task only; block them before any task starts.
  kx::proc::BlockTerminationSignals();
  kx::proc::InstallFaultHandler();
  kx::StartUptime();
  kx::proc::CatchPanic([argc, argv] {
    static kx::agent::Workers workers(std::vector<std::string>(argv, argv + argc));
    static kx::agent::Agent agent(workers);
    agent.Start();
  });
  // The process ends through the shutdown or a fatal exit.
  for (;;) pause();
}

// kx-docdb-metrics: the monitoring agent for one Amazon DocumentDB instance.
#include <unistd.h>

#include <exception>

#include "agent/agent.h"
#include "log/log.h"
#include "proc/signals.h"

int main(int argc, char** argv) {
  // Termination signals go to the signal task only; block them before any task starts.
  kx::proc::BlockTerminationSignals();
  try {
    static kx::agent::Workers workers(std::vector<std::string>(argv, argv + argc));
    static kx::agent::Agent agent(workers);
    agent.Start();
  } catch (const std::exception& e) {
    kx::log::Write(kx::log::FATAL, std::string("PANIC: ") + e.what());
    _exit(125);
  }
  // The process ends through the shutdown or a fatal exit.
  for (;;) pause();
}

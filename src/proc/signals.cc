#include "proc/signals.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/chan.h"
#include "core/task.h"
#include "log/log.h"

namespace kx::proc {

namespace {
sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void HandleSignals(ShutdownFunc shutdown) {
  Go("signals", [shutdown = std::move(shutdown)] {
    sigset_t set = TerminationSet();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    log::Printf("received signal %d, shutting down", sig);
    auto note = std::make_shared<StageNote>();
    auto done = MakeSignal();
    Go("shutdown", [shutdown, note, done, sig] {
      shutdown(sig, *note);
      done->Close();
    });
    std::optional<bool> v;
    bool clean = Select().Recv(*done, v).For(Clock::Real(), kShutdownLimit).Wait() == 0;
    if (clean) {
      log::Printf("shutdown complete [extra:clean]");
    } else {
      log::Printf("shutdown timed out [extra:timeout:%s]", note->Get());
    }
    std::fflush(nullptr);
    std::_Exit(0);
  });
}

}  // namespace kx::proc

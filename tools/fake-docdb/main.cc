// fake-docdb: a MongoDB-wire server that behaves like an Amazon DocumentDB instance, for the
// agent's tests, benchmarks and demo. See README.md for the command line and scenario format.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "server.h"

namespace {

const char kUsage[] =
    "usage: fake-docdb [options]\n"
    "  --port N                   port on the bind address (default 27017; 0 picks a free one)\n"
    "  --bind ADDR                IPv4 or IPv6 address to listen on (default 127.0.0.1)\n"
    "  --scenario FILE            JSON scenario; watched and reloaded when it changes\n"
    "  --user NAME                admin user with role root on admin (default admin)\n"
    "  --password PW              its password (default: $FAKE_DOCDB_PASSWORD, else admin)\n"
    "  --tls-cert FILE            serve TLS only, with this PEM certificate (chain)\n"
    "  --tls-key FILE             PEM private key (default: the certificate file)\n"
    "  --tls-ca FILE              CA bundle that client certificates are verified against\n"
    "  --tls-require-client-cert  refuse TLS clients without a valid certificate\n"
    "  --log-commands FILE        append every received command as one JSON line\n"
    "  --watch-ms N               scenario check interval (default 100)\n"
    "  --check-scenario FILE      validate a scenario file and exit (0 valid, 1 not)\n"
    "  --verbose                  report refused handshakes and failed logins on stderr\n"
    "  --legacy-op-query          run every command over OP_QUERY, and getnonce (old drivers)\n"
    "Prints \"fake-docdb listening on ADDR:PORT\" once it accepts connections; SIGHUP reloads\n"
    "the scenario, SIGINT or SIGTERM stop it (exit status 0).\n";

int Usage(const std::string& why) {
  fprintf(stderr, "fake-docdb: %s\n%s", why.c_str(), kUsage);
  return 2;
}

bool ParseInt(const std::string& s, int lo, int hi, int* out) {
  char* end = nullptr;
  long v = strtol(s.c_str(), &end, 10);
  if (s.empty() || *end || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kx::fake_docdb::Options opts;
  if (const char* pw = getenv("FAKE_DOCDB_PASSWORD"); pw && *pw) opts.password = pw;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a == "--port") {
      if (!value(&v) || !ParseInt(v, 0, 65535, &opts.port)) return Usage("--port needs 0..65535");
    } else if (a == "--watch-ms") {
      if (!value(&v) || !ParseInt(v, 1, 60000, &opts.watch_ms))
        return Usage("--watch-ms needs 1..60000");
    } else if (a == "--bind") {
      if (!value(&opts.bind)) return Usage("--bind needs an address");
    } else if (a == "--scenario") {
      if (!value(&opts.scenario_path)) return Usage("--scenario needs a file");
    } else if (a == "--user") {
      if (!value(&opts.user) || opts.user.empty()) return Usage("--user needs a name");
    } else if (a == "--password") {
      if (!value(&opts.password) || opts.password.empty()) return Usage("--password needs a value");
    } else if (a == "--tls-cert") {
      if (!value(&opts.tls_cert)) return Usage("--tls-cert needs a file");
    } else if (a == "--tls-key") {
      if (!value(&opts.tls_key)) return Usage("--tls-key needs a file");
    } else if (a == "--tls-ca") {
      if (!value(&opts.tls_ca)) return Usage("--tls-ca needs a file");
    } else if (a == "--tls-require-client-cert") {
      opts.tls_require_client_cert = true;
    } else if (a == "--log-commands") {
      if (!value(&opts.command_log)) return Usage("--log-commands needs a file");
    } else if (a == "--verbose") {
      opts.verbose = true;
    } else if (a == "--legacy-op-query") {
      opts.legacy_op_query = true;
    } else if (a == "--check-scenario") {
      if (!value(&v)) return Usage("--check-scenario needs a file");
      FILE* f = fopen(v.c_str(), "rb");
      if (!f) return fprintf(stderr, "fake-docdb: cannot read %s\n", v.c_str()), 1;
      std::string text;
      char buf[65536];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      fclose(f);
      std::string err;
      if (!kx::fake_docdb::ParseScenario(text, &err))
        return fprintf(stderr, "fake-docdb: %s: %s\n", v.c_str(), err.c_str()), 1;
      return 0;
    } else {
      return Usage("unknown option " + a);
    }
  }
  if (opts.tls_cert.empty() &&
      (!opts.tls_key.empty() || !opts.tls_ca.empty() || opts.tls_require_client_cert))
    return Usage("the TLS options need --tls-cert");

  // Cursor replies are built in buffers of many megabytes; keeping them in the heap (instead of
  // fresh mappings per reply) spares a page fault per 4 KiB on every large $currentOp. 32 MiB is
  // the largest threshold glibc accepts (it refuses larger ones and keeps its default).
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);

  // Signals go to one waiting thread; every other thread has them blocked.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  kx::fake_docdb::Server server(opts);
  std::string err;
  if (!server.Start(&err)) {
    fprintf(stderr, "fake-docdb: %s\n", err.c_str());
    return 1;
  }
  std::thread signals([&server, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGHUP) {
        std::string e;
        if (!server.Reload(&e))
          fprintf(stderr, "fake-docdb: scenario not loaded, keeping the previous one: %s\n",
                  e.c_str());
        continue;
      }
      server.Stop();
      return;
    }
  });
  server.Say("fake-docdb listening on " + server.Address() +
             (opts.tls_cert.empty() ? "" : " (tls)"));
  server.Run();
  signals.join();
  return 0;
}

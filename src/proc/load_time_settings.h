// Settings that libraries read from the environment when they are loaded, before main.
//
// Three of them make an idle agent smaller. The first two matter only in a build against
// Debian's shared libcurl and libmongoc (without the libraries of scripts/build-deps, which
// leave GnuTLS and Cyrus SASL out):
// - GnuTLS, which libcurl's LDAP and RTMP support pull in (the agent's own TLS is OpenSSL's),
//   parses its ASN.1 tables into ~100 KB of heap at load time and touches its pages and
//   p11-kit's; GNUTLS_NO_IMPLICIT_INIT skips that;
// - Cyrus SASL, which the database driver starts for Kerberos logins (DocumentDB has none: the
//   driver does SCRAM itself), loads every authentication plugin installed on the host, with
//   Berkeley DB behind one of them; SASL_PATH pointing at no folder loads none;
// - glibc gives each thread a cache of up to seven freed blocks per size class, which two dozen
//   mostly sleeping tasks fill and never use; GLIBC_TUNABLES turns the caches off (the shared
//   free lists serve these threads as fast: measured with every collector on, the agent used no
//   more CPU without them), and the fast bins too: without the caches, small blocks freed into
//   them were merged in bulk (malloc_consolidate) by the next large request, 2% of the busiest
//   tasks' time; freed straight into the ordinary bins, the agent with every collector on used
//   3% less CPU (two runs side by side, cores swapped) and an idle one the same.
// Against Debian's libraries, together they took 0.5 MB off an idle agent's private memory and
// 1.5 MB off its resident pages. Each is read at load time and nowhere else, so the only way to
// have them is to start the program again with the variables set. A tool that follows a program by
// its start (valgrind, heaptrack) does not follow it into the new start: set the variables before
// starting the agent under one.
#pragma once

#include <cstddef>  // and with it the C library's own macros (__GLIBC__)

namespace kx::proc {

struct LoadTimeSetting {
  const char* variable;
  const char* value;
};

// The settings, each applied only where the variable is unset: a user who sets SASL_PATH wants
// those plugins, and one who sets GLIBC_TUNABLES has tuned the allocator.
inline constexpr LoadTimeSetting kLoadTimeSettings[] = {
    {"GNUTLS_NO_IMPLICIT_INIT", "1"},
    {"SASL_PATH", "/dev/null"},  // no folder: the plugin loader finds nothing and says nothing
#if defined(__GLIBC__)
    {"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.mxfast=0"},
#endif
};

// Called first thing in main, with main's argv. When a variable is unset, sets every missing one
// and replaces the process with a fresh start of the same program and arguments (the process
// identifier, open descriptors and everything else of the process stay). Returns when all are
// set already, or when the new start is impossible (no path to the running program, a failed
// exec): the agent then runs as it was loaded.
void RestartWithLoadTimeSettings(char** argv);

}  // namespace kx::proc

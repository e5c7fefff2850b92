// Skipping the load-time set-up of libraries the agent links but never uses.
//
// Two libraries run code as soon as they are loaded, before main:
// - GnuTLS, which libcurl's LDAP and RTMP support pull in (the agent's own TLS is OpenSSL's),
//   parses its ASN.1 tables into ~100 KB of heap and touches its pages and p11-kit's;
// - Cyrus SASL, which the database driver starts for Kerberos logins (DocumentDB has none: the
//   driver does SCRAM itself), loads every authentication plugin installed on the host, with
//   Berkeley DB behind one of them.
// Each reads a switch from the environment at that moment and nowhere else, so the only way to
// skip them is to start the program again with the switches set. Together they cost an idle
// agent a third of a megabyte of private memory and a megabyte and a half of resident pages.
#pragma once

namespace kx::proc {

// The environment variables that switch the two set-ups off, and the values the agent gives them
// (an existing value is kept: a user who sets SASL_PATH wants those plugins).
inline constexpr const char* kGnutlsNoImplicitInit = "GNUTLS_NO_IMPLICIT_INIT";
inline constexpr const char* kSaslPath = "SASL_PATH";

// Called first thing in main, with main's argv. When either variable is unset, sets what is
// missing and replaces the process with a fresh start of the same program and arguments (the
// process identifier, open descriptors and everything else of the process stay). Returns only
// when both are set already or the new start is impossible (no path to the running program, a
// failed exec): the agent then runs with the set-ups done, as before.
void RestartWithoutUnusedLibraryInit(char** argv);

}  // namespace kx::proc

// Preflight: `kx-docdb-metrics --check` tries, once, everything a normal start needs with the same
// options and sources, prints one line per item and exits 0 when all that the enabled features need
// works, 1 otherwise. It sends nothing to the service (its only request there reads the agent's
// configuration) and nothing to the aggregator beyond one empty datagram per address.
//
// Items: the configuration; the database credentials (each endpoint tried, masked) with TLS
// (certificate verified, host name, client key); the monitoring user's roles; the commands the
// collectors run (serverStatus, $currentOp, listDatabases, collStats, explain); for a DocumentDB
// endpoint, the AWS credential settings (presence only), CloudWatch and RDS; the service API
// with the token; the aggregator addresses; the query-sample socket's directory. A failed item
// says what to do. Every network step has its own short time limit, so a check with every peer
// down ends within 30 seconds.
#pragma once

#include <ostream>

#include "config/agent_config.h"

namespace kx::agent {

// Runs the checks, writes the table to out and returns the exit status.
int RunCheck(const config::AgentConfig& cfg, std::ostream& out);

}  // namespace kx::agent

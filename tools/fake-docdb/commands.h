// Command handlers, grouped by file: server and login commands (commands_server.cc), catalog,
// explain and cursor commands (commands_catalog.cc), and the $currentOp population
// (current_op.cc).
#pragma once

#include "session.h"

namespace kx::fake_docdb {

Outcome Ping(const Request&, Session&, const Loaded&);
Outcome BuildInfo(const Request&, Session&, const Loaded&);
Outcome ServerStatus(const Request&, Session&, const Loaded&);
Outcome ConnectionStatus(const Request&, Session&, const Loaded&);
Outcome CreateUser(const Request&, Session&, const Loaded&);
Outcome ReplSetGetStatus(const Request&, Session&, const Loaded&);
Outcome ReplSetGetConfig(const Request&, Session&, const Loaded&);
Outcome WhatsMyUri(const Request&, Session&, const Loaded&);

Outcome ListDatabases(const Request&, Session&, const Loaded&);
Outcome ListCollections(const Request&, Session&, const Loaded&);
Outcome CollStats(const Request&, Session&, const Loaded&);
Outcome ListIndexes(const Request&, Session&, const Loaded&);
Outcome Explain(const Request&, Session&, const Loaded&);
Outcome Aggregate(const Request&, Session&, const Loaded&);
Outcome GetMore(const Request&, Session&, const Loaded&);
Outcome KillCursors(const Request&, Session&, const Loaded&);

// The operations a $currentOp stage reports to this session, stamped with the current time.
std::shared_ptr<const DocSource> CurrentOps(const Loaded& l, Session& s, bool all_users,
                                            bool idle_connections);

// A cursor reply {cursor: {id, ns, firstBatch}, ok: 1} over all of docs: the first batch_size
// documents (101 when unset) go out now, the rest stay on the server under a cursor id.
Outcome CursorReply(Session& s, const std::string& ns, std::shared_ptr<const DocSource> docs,
                    int64_t batch_size);
Outcome CursorReply(Session& s, const std::string& ns, DocBuffer buf, int64_t batch_size);

// {cursor: {id, ns, <batch_name>: [documents from..to)}, ok: 1}, written straight into a reply.
RawReply CursorBatchReply(int64_t id, const std::string& ns, const char* batch_name,
                          const DocSource& docs, size_t from, size_t to);

// Does a document match a query filter (equality, $eq $ne $gt $gte $lt $lte $in $nin $exists
// $regex, $and $or $nor, dotted paths)? Enough for the catalog commands' filters.
bool Matches(const bson_t* doc, const bson_t* filter);

}  // namespace kx::fake_docdb

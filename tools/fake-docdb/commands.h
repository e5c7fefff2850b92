// Command handlers, grouped by file: server and login commands (commands_server.cc), catalog,
// explain and cursor commands (commands_catalog.cc), and the $currentOp population
// (current_op.cc).
#pragma once

#include "session.h"

namespace kx::fake_docdb {

Doc Ping(const Request&, Session&, const Loaded&);
Doc BuildInfo(const Request&, Session&, const Loaded&);
Doc ServerStatus(const Request&, Session&, const Loaded&);
Doc ConnectionStatus(const Request&, Session&, const Loaded&);
Doc CreateUser(const Request&, Session&, const Loaded&);
Doc ReplSetGetStatus(const Request&, Session&, const Loaded&);
Doc ReplSetGetConfig(const Request&, Session&, const Loaded&);
Doc WhatsMyUri(const Request&, Session&, const Loaded&);

Doc ListDatabases(const Request&, Session&, const Loaded&);
Doc ListCollections(const Request&, Session&, const Loaded&);
Doc CollStats(const Request&, Session&, const Loaded&);
Doc ListIndexes(const Request&, Session&, const Loaded&);
Doc Explain(const Request&, Session&, const Loaded&);
Doc Aggregate(const Request&, Session&, const Loaded&);
Doc GetMore(const Request&, Session&, const Loaded&);
Doc KillCursors(const Request&, Session&, const Loaded&);

// The operations a $currentOp stage reports, built into buf.
void BuildCurrentOps(const Loaded& l, Session& s, bool all_users, bool idle_connections,
                     DocBuffer* buf);

// A cursor reply {cursor: {id, ns, firstBatch}, ok: 1} over all of buf: the first batch_size
// documents (101 when unset) go out now, the rest stay on the server under a cursor id.
Doc CursorReply(Session& s, const std::string& ns, DocBuffer buf, int64_t batch_size);

// Does a document match a query filter (equality, $eq $ne $gt $gte $lt $lte $in $nin $exists
// $regex, $and $or $nor, dotted paths)? Enough for the catalog commands' filters.
bool Matches(const bson_t* doc, const bson_t* filter);

}  // namespace kx::fake_docdb

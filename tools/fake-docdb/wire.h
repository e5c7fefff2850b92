// The MongoDB wire protocol as libmongoc speaks it: message headers, OP_MSG (body and document
// sequence sections), legacy OP_QUERY commands on "<db>.$cmd", and the two reply forms.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bson_util.h"

namespace kx::fake_docdb {

constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpCompressed = 2012;
constexpr int32_t kOpMsg = 2013;
constexpr int32_t kMaxMessageSize = 48000000;
constexpr int32_t kMaxBsonObjectSize = 16 * 1024 * 1024;

struct MsgHeader {
  int32_t length = 0;
  int32_t request_id = 0;
  int32_t response_to = 0;
  int32_t op_code = 0;
};

MsgHeader ParseHeader(const uint8_t* p);

// One command request, whichever opcode carried it.
struct Request {
  int32_t op_code = 0;
  int32_t request_id = 0;
  bool more_to_come = false;  // OP_MSG moreToCome: the client expects no reply
  std::string db;
  Doc command;  // the body, with document sequences folded in as arrays
  std::string Name() const { return FirstKey(command.get()); }
};

// Decodes the body (everything after the 16-byte header) of an OP_MSG or OP_QUERY. Returns false
// with a reason for anything malformed or unsupported; the caller closes the connection then.
bool ParseRequest(const MsgHeader& h, const uint8_t* body, size_t len, Request* out,
                  std::string* why);

// Encodes a reply to req in the matching form (OP_MSG for OP_MSG, OP_REPLY for OP_QUERY).
void EncodeReply(const Request& req, int32_t request_id, const bson_t* reply, std::string* out);

}  // namespace kx::fake_docdb

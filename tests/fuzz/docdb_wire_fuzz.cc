// Fuzz target for fake-docdb's wire-message parser: arbitrary bytes as one client message
// (16-byte header, then the body), parsed the way a connection parses what it reads.
//
// Checks: no crash and no read outside the message (AddressSanitizer); a message that parses
// carries a database name and a well-formed command document whose first key is the command
// name; and a reply encoded for it frames that document with the header the opcode calls for.
//
// The stand-in is not part of the agent library, so its parser sources are compiled in here.
#include <bson/bson.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../tools/fake-docdb/bson_util.cc"
#include "../../tools/fake-docdb/wire.cc"

namespace fd = kx::fake_docdb;

namespace {
int32_t ReadI32(const char* p) {
  uint32_t v = uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8 | uint32_t(uint8_t(p[2])) << 16 |
               uint32_t(uint8_t(p[3])) << 24;
  return static_cast<int32_t>(v);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  fd::MsgHeader h = fd::ParseHeader(data);
  // A connection reads exactly the length the header gives; inputs of another length are cut
  // or refused the same way.
  if (h.length <= 16 || h.length > fd::kMaxMessageSize) return 0;
  if (static_cast<size_t>(h.length) < size) size = static_cast<size_t>(h.length);
  if (static_cast<size_t>(h.length) > size) return 0;

  // The body in a buffer of its own size, so that any overrun is caught.
  std::string body(reinterpret_cast<const char*>(data) + 16, size - 16);
  fd::Request req;
  std::string why;
  if (!fd::ParseRequest(h, reinterpret_cast<const uint8_t*>(body.data()), body.size(), &req, &why)) {
    if (why.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  if (req.op_code != h.op_code || req.request_id != h.request_id) std::abort();
  if (req.db.empty() || req.Name().empty()) std::abort();
  size_t err_off = 0;
  if (!bson_validate(req.command.get(), BSON_VALIDATE_NONE, &err_off)) std::abort();
  (void)fd::GetString(req.command.get(), "$db");
  (void)fd::GetInt(req.command.get(), "batchSize");

  // The reply: the command echoed back, framed for the request's opcode.
  std::string out;
  size_t at = fd::EncodeReply(req, 7, req.command.get(), &out);
  const char* msg = out.data() + at;
  const size_t len = out.size() - at;
  const bool op_msg = h.op_code == fd::kOpMsg;
  const size_t head = op_msg ? 21 : 36;
  if (len != head + req.command.size() || static_cast<size_t>(ReadI32(msg)) != len) std::abort();
  if (ReadI32(msg + 4) != 7 || ReadI32(msg + 8) != h.request_id) std::abort();
  if (ReadI32(msg + 12) != (op_msg ? fd::kOpMsg : fd::kOpReply)) std::abort();
  if (memcmp(msg + head, req.command.data(), req.command.size()) != 0) std::abort();
  return 0;
}

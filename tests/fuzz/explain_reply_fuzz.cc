// Fuzz target for the explain step's reading of the server's answer: arbitrary bytes as the
// reply to the explain command (and, as a second mode, as the sampled command itself).
//
// The first input byte chooses the mode: bit 0 restricted text, bit 1 an aggregate instead of a
// find, bit 2 the input is the sampled command (the reply is then a fixed collection scan), bit 3
// the index listing fails. When the reply holds an "indexes" list, its documents are what the
// listing returns. Checks: no crash, no read outside the input (AddressSanitizer), a plan only
// without an error, never with restricted text, and always one JSON object with "Explain".
#include <bson/bson.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "samples/explain.h"

namespace {

using kx::samples::ExplainConn;

class FuzzConn : public ExplainConn {
 public:
  explicit FuzzConn(const bson_t* reply, bool list_fails)
      : reply_(reply), list_fails_(list_fails) {}
  kx::Result<kx::db::Bson> RunCommand(const std::string&, const bson_t* cmd) override {
    // The command built must itself be a valid document.
    if (!bson_validate(cmd, BSON_VALIDATE_NONE, nullptr)) std::abort();
    if (!reply_) return kx::Error("no reachable servers");
    return kx::db::Bson::Copy(reply_);
  }
  Indexes ListIndexes(const std::string&, const std::string&) override {
    Indexes out;
    if (list_fails_) {
      out.list_err = kx::Error("not authorized");
      return out;
    }
    bson_iter_t it, el;
    if (reply_ && bson_iter_init_find(&it, reply_, "indexes") && BSON_ITER_HOLDS_ARRAY(&it) &&
        bson_iter_recurse(&it, &el)) {
      while (bson_iter_next(&el)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&el)) continue;
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        bson_iter_document(&el, &len, &data);
        bson_t* d = bson_new_from_data(data, len);
        if (d) out.docs.emplace_back(d);
      }
    }
    return out;
  }

 private:
  const bson_t* reply_;
  bool list_fails_;
};

const kx::db::Bson& Collscan() {
  static const kx::db::Bson reply = kx::db::Bson::FromJson(
      R"({"queryPlanner": {"plannerVersion": 1, "parsedQuery": {"a": {"$eq": 1}},
          "winningPlan": {"stage": "COLLSCAN"}}, "ok": 1.0})");
  return reply;
}

std::string Raw(const bson_t* b) {
  return std::string(reinterpret_cast<const char*>(bson_get_data(b)), b->len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  const bool restricted = mode & 1, aggregate = mode & 2, as_command = mode & 4;
  static const kx::db::Bson find_cmd =
      kx::db::Bson::FromJson(R"({"find": "orders", "filter": {"a": 1}})");
  static const kx::db::Bson agg_cmd = kx::db::Bson::FromJson(
      R"({"aggregate": "orders", "pipeline": [{"$match": {"a": 1}}], "cursor": {}})");

  std::string raw;
  const bson_t* reply = nullptr;
  bson_t doc;
  if (as_command) {
    raw.assign(reinterpret_cast<const char*>(data), size);
    reply = Collscan().get();
  } else {
    raw = Raw(aggregate ? agg_cmd.get() : find_cmd.get());
    if (bson_init_static(&doc, data, size) && bson_validate(&doc, BSON_VALIDATE_NONE, nullptr)) {
      reply = &doc;
    }
  }
  kx::ManualClock clock;
  kx::samples::Explainer ex(16, std::make_shared<FuzzConn>(reply, mode & 8), clock);
  kx::samples::ExplainResult r =
      ex.ExplainQuery(1, "text", raw, "shop", "orders", !aggregate, restricted);
  if (r.err && !r.plan.empty()) std::abort();
  if (restricted && !r.plan.empty()) std::abort();
  if (!r.plan.empty()) {
    nlohmann::json plan = nlohmann::json::parse(r.plan, nullptr, false);
    if (plan.is_discarded() || !plan.is_object() || !plan.contains("Explain")) std::abort();
  }
  return 0;
}

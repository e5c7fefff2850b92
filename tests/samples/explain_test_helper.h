// A scripted explain connection for the explain stage's tests: it records every command and
// index listing it is asked for and answers from JSON texts.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/mongo.h"
#include "samples/explain.h"

namespace kx::samples::testing {

// The BSON of a relaxed extended JSON text (1.0 is a double, 1 an int32).
// A text that does not parse is a mistake in the test itself.
inline db::Bson Doc(const std::string& json) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &err);
  if (!b) throw std::invalid_argument("bad test JSON: " + json + ": " + err.message);
  return db::Bson(b);
}
inline std::string Raw(const std::string& json) {
  db::Bson d = Doc(json);
  return std::string(reinterpret_cast<const char*>(bson_get_data(d.get())), d.get()->len);
}

class ScriptedConn : public ExplainConn {
 public:
  // reply: the answer to every command (empty: the error "no reachable servers").
  std::string reply = R"({"ok": 1.0})";
  std::vector<std::string> indexes;  // the listed index documents
  Error list_err, get_err;

  Result<db::Bson> RunCommand(const std::string& db, const bson_t* cmd) override {
    std::lock_guard<std::mutex> g(mu_);
    commands_.push_back(db + " " + BsonToJsonText(cmd));
    if (reply.empty()) return Error("no reachable servers");
    return Doc(reply);
  }
  Indexes ListIndexes(const std::string& db, const std::string& coll) override {
    std::lock_guard<std::mutex> g(mu_);
    listings_.push_back(db + "." + coll);
    Indexes out;
    out.list_err = list_err;
    out.get_err = get_err;
    if (!list_err && !get_err) {
      for (const std::string& j : indexes) out.docs.push_back(Doc(j));
    }
    return out;
  }
  std::vector<std::string> commands() const {
    std::lock_guard<std::mutex> g(mu_);
    return commands_;
  }
  std::vector<std::string> listings() const {
    std::lock_guard<std::mutex> g(mu_);
    return listings_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  std::vector<std::string> listings_;
};

}  // namespace kx::samples::testing

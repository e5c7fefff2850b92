// A thin RAII layer over libmongoc for the fake-docdb tests: one client, commands from JSON.
#pragma once

#include <mongoc/mongoc.h>

#include <string>
#include <vector>

namespace kx::testutil {

struct BsonDoc {
  bson_t b;
  BsonDoc() { bson_init(&b); }
  ~BsonDoc() { bson_destroy(&b); }
  BsonDoc(BsonDoc&& o) noexcept {
    bson_steal(&b, &o.b);
    bson_init(&o.b);
  }
  BsonDoc& operator=(BsonDoc&& o) noexcept {
    if (this != &o) {
      bson_destroy(&b);
      bson_steal(&b, &o.b);
      bson_init(&o.b);
    }
    return *this;
  }
  BsonDoc(const BsonDoc&) = delete;
  BsonDoc& operator=(const BsonDoc&) = delete;
  std::string Json() const;
  // Field lookups by dotted path; defaults when missing.
  std::string Str(const char* path) const;
  double Num(const char* path, double dflt = -1) const;
  bool Has(const char* path) const;
};

struct CommandResult {
  bool ok = false;
  uint32_t code = 0;
  std::string error;  // the driver's message
  BsonDoc reply;
};

class MongoClient {
 public:
  explicit MongoClient(const std::string& uri, const mongoc_ssl_opt_t* ssl = nullptr);
  ~MongoClient();
  MongoClient(const MongoClient&) = delete;
  MongoClient& operator=(const MongoClient&) = delete;

  // Runs a command given as (extended) JSON on db.
  void Run(const std::string& db, const std::string& json, CommandResult* out);
  // Runs a cursor command through the driver's cursor, collecting every document; false with
  // the error on failure.
  bool RunCursor(const std::string& db, const std::string& json, std::vector<std::string>* docs,
                 std::string* error);
  mongoc_client_t* get() { return client_; }

 private:
  mongoc_client_t* client_ = nullptr;
};

}  // namespace kx::testutil

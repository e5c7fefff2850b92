/*
 * Wraps libmongoc so tests can send commands written as JSON and read replies by dotted path. Run
 * fills a CommandResult whose reply is a BsonDoc, while RunCursor turns each returned document
 * into relaxed extended JSON text. Malformed JSON or a bad URI throws, but a failed command is
 * reported through the result. The driver's global init and cleanup are tied to the googletest
 * run.
 */
#include "mongo_client_helper.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kx::testutil {

namespace {
class MongocEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { mongoc_init(); }
  void TearDown() override { mongoc_cleanup(); }
};
// Registered during static initialisation, so SetUp runs before the first test; googletest owns
// and deletes the object.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new MongocEnvironment);
}  // namespace

std::string BsonDoc::Json() const {
  char* s = bson_as_relaxed_extended_json(&b, nullptr);
  std::string out = s ? s : "";
  bson_free(s);
  return out;
}

std::string BsonDoc::Str(const char* path) const {
  bson_iter_t it, f;
  // A value of another type gives "" too, just like a missing field or an empty string.
  if (bson_iter_init(&it, &b) && bson_iter_find_descendant(&it, path, &f) && BSON_ITER_HOLDS_UTF8(&f))
    return bson_iter_utf8(&f, nullptr);
  return "";
}

double BsonDoc::Num(const char* path, double dflt) const {
  bson_iter_t it, f;
  // Booleans count as numbers: true reads as 1, false as 0, while the string "5" gives dflt.
  if (bson_iter_init(&it, &b) && bson_iter_find_descendant(&it, path, &f) &&
      (BSON_ITER_HOLDS_NUMBER(&f) || BSON_ITER_HOLDS_BOOL(&f)))
    return BSON_ITER_HOLDS_BOOL(&f) ? bson_iter_bool(&f) : bson_iter_as_double(&f);
  return dflt;
}

bool BsonDoc::Has(const char* path) const {
  bson_iter_t it, f;
  // A field holding null is still present here, though Num would return its default for it.
  return bson_iter_init(&it, &b) && bson_iter_find_descendant(&it, path, &f);
}

MongoClient::MongoClient(const std::string& uri, const mongoc_ssl_opt_t* ssl) {
  bson_error_t err;
  mongoc_uri_t* u = mongoc_uri_new_with_error(uri.c_str(), &err);
  if (!u) throw std::runtime_error(std::string("bad uri: ") + err.message);
  client_ = mongoc_client_new_from_uri(u);
  mongoc_uri_destroy(u);
  if (!client_) throw std::runtime_error("mongoc_client_new_from_uri");
  mongoc_client_set_error_api(client_, MONGOC_ERROR_API_VERSION_2);
  if (ssl) mongoc_client_set_ssl_opts(client_, ssl);
}

MongoClient::~MongoClient() { mongoc_client_destroy(client_); }

void MongoClient::Run(const std::string& db, const std::string& json, CommandResult* out) {
  bson_error_t err;
  bson_t* cmd = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                   static_cast<ssize_t>(json.size()), &err);
  if (!cmd) throw std::runtime_error(std::string("bad json: ") + err.message);
  // The driver initialises the reply afresh, even on failure, so the old contents must be freed
  // first; this lets one CommandResult serve several runs.
  bson_destroy(&out->reply.b);
  out->ok = mongoc_client_command_simple(client_, db.c_str(), cmd, nullptr, &out->reply.b, &err);
  bson_destroy(cmd);
  out->code = out->ok ? 0 : err.code;
  out->error = out->ok ? "" : err.message;
}

bool MongoClient::RunCursor(const std::string& db, const std::string& json,
                            std::vector<std::string>* docs, std::string* error) {
  bson_error_t err;
  bson_t* cmd = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                   static_cast<ssize_t>(json.size()), &err);
  if (!cmd) throw std::runtime_error(std::string("bad json: ") + err.message);
  bson_t reply;
  bool ok = mongoc_client_read_command_with_opts(client_, db.c_str(), cmd, nullptr, nullptr, &reply, &err);
  bson_destroy(cmd);
  if (!ok) {
    bson_destroy(&reply);
    *error = err.message;
    return false;
  }
  // Takes ownership of reply.
  mongoc_cursor_t* cursor = mongoc_cursor_new_from_command_reply_with_opts(client_, &reply, nullptr);
  const bson_t* doc;
  // The cursor owns doc only until the next call, hence the copy to text.
  while (mongoc_cursor_next(cursor, &doc)) {
    char* s = bson_as_relaxed_extended_json(doc, nullptr);
    docs->push_back(s);
    bson_free(s);
  }
  // The loop ends alike on exhaustion and on error; after an error docs keeps what had already
  // arrived.
  ok = !mongoc_cursor_error(cursor, &err);
  if (!ok) *error = err.message;
  mongoc_cursor_destroy(cursor);
  return ok;
}

}  // namespace kx::testutil

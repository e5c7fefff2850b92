// RAII owners for the libmongoc and libbson handles the agent uses, and the mapping of driver
// errors to the agent's errors.
//
// Driver errors keep the texts the rest of the agent looks for: a server that cannot be reached
// (server selection failed) or a connection that broke or timed out under a command is
// "no reachable servers"; a server reply with code 13 always
// mentions "unauthorized" and one with code 59 "no such command". Server replies are of kind
// "*db.CommandError", other driver failures "*db.DriverError".
//
// MongoInit must run before any other mongoc call; every constructor here calls it. The owners
// are move-only and not synchronised.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <memory>
#include <string>

#include "core/error.h"

namespace kx::db {

inline constexpr const char* kCommandErrorKind = "*db.CommandError";
inline constexpr const char* kDriverErrorKind = "*db.DriverError";
inline constexpr const char* kNoReachableServers = "no reachable servers";

// Initialises the driver once per process and routes its log to the agent's DEBUG level.
void MongoInit();

struct UriDeleter {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
struct ReadPrefsDeleter {
  void operator()(mongoc_read_prefs_t* p) const { mongoc_read_prefs_destroy(p); }
};

using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;
using ClientPtr = std::unique_ptr<mongoc_client_t, ClientDeleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;
using ReadPrefsPtr = std::unique_ptr<mongoc_read_prefs_t, ReadPrefsDeleter>;

// An owned BSON document (heap-allocated bson_t).
class Bson {
 public:
  Bson() : b_(bson_new()) {}
  explicit Bson(bson_t* adopt) : b_(adopt) {}  // takes ownership of a bson_new'd document
  ~Bson() {
    if (b_) bson_destroy(b_);
  }
  Bson(Bson&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  Bson& operator=(Bson&& o) noexcept {
    if (this != &o) {
      if (b_) bson_destroy(b_);
      b_ = o.b_;
      o.b_ = nullptr;
    }
    return *this;
  }
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;
  static Bson Copy(const bson_t* src) { return Bson(bson_copy(src)); }
  // From relaxed extended JSON; an empty document when the text does not parse.
  static Bson FromJson(const std::string& json);

  bson_t* get() const { return b_; }
  // Gives the document up to a caller that destroys it (bson_destroy).
  [[nodiscard]] bson_t* Release() {
    bson_t* b = b_;
    b_ = nullptr;
    return b;
  }
  bool empty() const { return bson_count_keys(b_) == 0; }
  std::string Json() const;

 private:
  bson_t* b_;
};

// The agent's error for a failed driver call.
Error MapDriverError(const bson_error_t& e);

// True for errors after which the client's connection should be dropped (network or selection).
bool IsConnectionError(const bson_error_t& e);

}  // namespace kx::db

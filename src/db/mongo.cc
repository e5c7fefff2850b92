#include "db/mongo.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>

#include "db/reply_memory.h"
#include "log/log.h"

namespace kx::db {

namespace {

void LogHandler(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  // The driver's own lines never carry credentials; they are diagnostics for DEBUG only.
  if (level <= MONGOC_LOG_LEVEL_INFO) log::Debugf("mongoc %s: %s", domain, message);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Before any task runs, so that every reply block the driver frees can be kept for the next.
[[maybe_unused]] const bool kReplyMemoryInstalled = (InstallReplyMemory(), true);

}  // namespace

void MongoInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // libmongoc sets itself up as soon as it is loaded and publishes its performance counters in
    // the shared-memory file "/mongoc-<pid>", which only its clean-up at a normal exit removes.
    // Nothing reads those counters; removing the name now (the mapping stays valid) means that no
    // way out of the process, a crash or SIGKILL included, leaves a file behind in /dev/shm.
    shm_unlink(("/mongoc-" + std::to_string(getpid())).c_str());
    mongoc_log_set_handler(LogHandler, nullptr);
    mongoc_init();
    mongoc_log_trace_disable();
  });
}

Bson Bson::FromJson(const std::string& json) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &err);
  return b ? Bson(b) : Bson();
}

std::string Bson::Json() const {
  size_t len = 0;
  char* s = bson_as_relaxed_extended_json(b_, &len);
  std::string out = s ? std::string(s, len) : "";
  bson_free(s);
  return out;
}

bool IsConnectionError(const bson_error_t& e) {
  return e.domain == MONGOC_ERROR_SERVER_SELECTION || e.domain == MONGOC_ERROR_STREAM ||
         (e.domain == MONGOC_ERROR_CLIENT && e.code == MONGOC_ERROR_CLIENT_AUTHENTICATE);
}

Error MapDriverError(const bson_error_t& e) {
  std::string msg = e.message;
  if (e.domain == MONGOC_ERROR_SERVER_SELECTION) {
    // The selection detail (refused, name resolution, TLS handshake) is kept for DEBUG.
    log::Debugf("server selection failed: %s", msg);
    return Error(kNoReachableServers).WithCause(Error(msg));
  }
  if (e.domain == MONGOC_ERROR_STREAM) {
    // An established connection that broke or stopped answering (closed by the server, reset,
    // the socket time-out): for the collectors this is the server gone, as when selection fails.
    log::Debugf("connection failed: %s", msg);
    return Error(kNoReachableServers).WithCause(Error(msg));
  }
  if (e.domain == MONGOC_ERROR_SERVER || e.domain == MONGOC_ERROR_QUERY ||
      e.domain == MONGOC_ERROR_WRITE_CONCERN) {
    const std::string low = Lower(msg);
    if (e.code == 13 && low.find("unauthorized") == std::string::npos) {
      msg = "unauthorized: " + msg;
    } else if (e.code == 59 && low.find("no such command") == std::string::npos) {
      msg = "no such command: " + msg;
    }
    return Error(msg, kCommandErrorKind);
  }
  return Error(msg, kDriverErrorKind);
}

}  // namespace kx::db

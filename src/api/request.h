// The request procedure shared by the service API client and the security gateway client.
//
// One call builds the body (JSON, gzip-compressed when allowed), sends it with the client's
// headers through net::HttpClient, turns a status above 299 into an error, decodes the reply
// into the caller's result (even for an error status), and reads every reply body to its end.
// The client-specific parts (URL, error wording, counters) come in through RequestSettings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/records.h"
#include "core/error.h"
#include "net/http_client.h"

namespace kx::api {

// The HTTP response of a request: what callers look at besides the error.
struct ApiResponse {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  net::Header Headers;
};

// A request body given as a stream.
struct BodyStream {
  std::function<long(char* buf, size_t n)> Read;  // bytes read, 0 at the end, -1 on error
  std::function<void()> Close;                     // called once when the request is done
  std::string ContentType;
  std::string ContentEncoding;
  bool Compressible = false;
};

// What a request sends: nothing, a JSON value (already encoded), or a stream.
struct RequestBody {
  enum class Kind { kNone, kJSON, kStream };
  Kind kind = Kind::kNone;
  std::string json;
  std::shared_ptr<BodyStream> stream;

  static RequestBody None() { return {}; }
  static RequestBody JSON(std::string encoded) { return {Kind::kJSON, std::move(encoded), {}}; }
  static RequestBody Stream(std::shared_ptr<BodyStream> s) { return {Kind::kStream, {}, std::move(s)}; }
  // Any record (or list of records) that has a ToJSON overload in api/records.h.
  template <typename T>
  static RequestBody Of(const T& v) {
    return JSON(ToJSON(v));
  }
};

// Where a reply goes: nowhere, decoded as JSON into a record, or copied into a stream writer.
struct ResultTarget {
  std::function<Error(std::string_view json)> decode;  // set: decode into a record
  std::function<Error(std::string_view bytes)> write;  // set: copy unchanged
  std::string accept_type;                             // replaces "Accept" (stream writer only)
  std::string accept_encoding;                         // sent as "Accept-Encoding" (stream only)

  static ResultTarget None() { return {}; }
  template <typename T>
  static ResultTarget Into(T* out) {
    ResultTarget r;
    r.decode = [out](std::string_view json) { return FromJSON(json, out); };
    return r;
  }
  static ResultTarget Writer(std::function<Error(std::string_view)> w, std::string accept_type = "",
                             std::string accept_encoding = "") {
    ResultTarget r;
    r.write = std::move(w);
    r.accept_type = std::move(accept_type);
    r.accept_encoding = std::move(accept_encoding);
    return r;
  }
  bool expected() const { return static_cast<bool>(decode) || static_cast<bool>(write); }
};

using WarnLogger = std::function<void(const std::string& line)>;

struct RequestSettings {
  std::string url;  // full URL
  const net::HttpClient* http = nullptr;
  const std::map<std::string, std::string>* headers = nullptr;
  bool gzip = true;
  int compression_level = -1;
  bool read_only = false;
  bool status_error_with_bytes = true;  // "HTTP Status Code: %s [sending %d bytes]"
  bool stream_encoding = true;          // a body stream's own content encoding is sent
  const WarnLogger* log = nullptr;
};

struct RequestOutcome {
  ApiResponse response;
  Error err;
  uint64_t bytes_sent = 0;
  bool sent = false;  // false for a muted (read-only) request
};

RequestOutcome DoRequest(const RequestSettings& s, const std::string& method,
                         const std::string& path, RequestBody body, const ResultTarget& result);

// "?" and the parameters in URL query encoding with sorted keys; "" when there are none.
std::string EncodeQuery(const std::map<std::string, std::string>* params);
// The byte-counter key of a path: its first segment, or "_".
std::string FirstPathSegment(std::string_view path);
// gzip at level (-1: the default level).
Result<std::string> Gzip(std::string_view data, int level);

}  // namespace kx::api

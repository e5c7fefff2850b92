/*
 * Converts query samples to and from BSON and cuts a byte stream into such records.
 * SampleReader::Next has Fill buffer the length bytes, then the whole record, and hands a view of
 * it to DecodeSample. That validates the document and passes its fields to DecodeField, whose
 * typed helpers return a value or an error naming the field; the first error ends the decoding.
 * EncodeSample writes fields in types that DecodeField accepts. The reader's unread bytes lie
 * between pos_ and end_ in its buffer.
 */
#include "samples/stream.h"

#include <bson/bson.h>
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/format.h"
#include "core/sys_error.h"

namespace kx::samples {

namespace {

const char* TypeName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_BOOL:
      return "boolean";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_INT32:
      return "int32";
    case BSON_TYPE_INT64:
      return "int64";
    default:
      return "another type";
  }
}

Error WrongType(std::string_view key, const bson_iter_t& it, const char* want) {
  return Error(Sprintf("sample field %q is %s, want %s", std::string(key),
                       TypeName(bson_iter_type(&it)), want));
}

// An int32 is accepted as well, since BSON writers may pick the smaller type for small numbers.
Result<int64_t> Int(std::string_view key, const bson_iter_t& it) {
  if (BSON_ITER_HOLDS_INT64(&it)) return bson_iter_int64(&it);
  if (BSON_ITER_HOLDS_INT32(&it)) return int64_t{bson_iter_int32(&it)};
  return WrongType(key, it, "int64");
}

Result<uint32_t> Uint32(std::string_view key, const bson_iter_t& it) {
  auto v = Int(key, it);
  if (!v.ok()) return v.error();
  // Refused instead of wrapped: the cast below would turn -1 into 4294967295.
  if (*v < 0 || *v > int64_t{std::numeric_limits<uint32_t>::max()}) {
    return Error(Sprintf("sample field %q is out of range: %d", std::string(key), *v));
  }
  return static_cast<uint32_t>(*v);
}

Result<std::string> Text(std::string_view key, const bson_iter_t& it) {
  if (!BSON_ITER_HOLDS_UTF8(&it)) return WrongType(key, it, "string");
  uint32_t len = 0;
  // The length comes from the record, so a text with a NUL inside is kept whole.
  const char* s = bson_iter_utf8(&it, &len);
  return std::string(s, len);
}

// Binary subtype 0, or a string.
Result<std::string> Bytes(std::string_view key, const bson_iter_t& it) {
  if (BSON_ITER_HOLDS_UTF8(&it)) return Text(key, it);
  if (!BSON_ITER_HOLDS_BINARY(&it)) return WrongType(key, it, "binary");
  bson_subtype_t subtype;
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_binary(&it, &subtype, &len, &data);
  if (subtype != BSON_SUBTYPE_BINARY) {
    return Error(Sprintf("sample field %q is binary subtype %d, want 0", std::string(key),
                         static_cast<int>(subtype)));
  }
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Stores a helper's result in one step; on an error *out keeps its old value.
template <typename T>
Error Set(Result<T> v, T* out) {
  if (!v.ok()) return v.error();
  *out = std::move(*v);
  return Error();
}

Error DecodeInternal(const bson_iter_t& it, api::QuerySample* s) {
  if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return WrongType("Internal", it, "document");
  bson_iter_t child;
  if (!bson_iter_recurse(&it, &child)) return Error("malformed sample record");
  while (bson_iter_next(&child)) {
    std::string key(bson_iter_key(&child), bson_iter_key_len(&child));
    // The names become map keys that are written out again (to the gateway, in tests): a name
    // that is not UTF-8 would make a document libbson refuses.
    if (!bson_utf8_validate(key.data(), key.size(), false)) {
      return Error("malformed sample record: an \"Internal\" name is not UTF-8");
    }
    auto v = Bytes("Internal." + key, child);
    if (!v.ok()) return v.error();
    // A name that occurs twice keeps its last value.
    s->Internal[key] = std::move(*v);
  }
  // The iteration stops early at a corrupt element, which the validation above may miss inside a
  // sub-document.
  if (child.err_off != 0)
    return Error(Sprintf("malformed sample record: \"Internal\" at byte %d", child.err_off));
  return Error();
}

Error DecodeField(std::string_view key, const bson_iter_t& it, api::QuerySample* s) {
  if (key == "query") {
    auto v = Int(key, it);
    if (!v.ok()) return v.error();
    // BSON's plain integers are signed, so values above the signed maximum arrive negative and the
    // cast restores them: -1 becomes 18446744073709551615. EncodeSample casts the other way.
    s->Query = static_cast<uint64_t>(*v);
  } else if (key == "host") {
    auto v = Int(key, it);
    if (!v.ok()) return v.error();
    s->Host = static_cast<uint64_t>(*v);
  } else if (key == "ts") {
    return Set(Uint32(key, it), &s->Ts);
  } else if (key == "samplewarnings") {
    return Set(Uint32(key, it), &s->SampleWarnings);
  } else if (key == "latency") {
    if (BSON_ITER_HOLDS_DOUBLE(&it)) {
      s->Latency = bson_iter_double(&it);
    } else if (BSON_ITER_HOLDS_INT64(&it) || BSON_ITER_HOLDS_INT32(&it)) {
      s->Latency = static_cast<double>(bson_iter_as_int64(&it));
    } else {
      return WrongType(key, it, "double");
    }
  } else if (key == "text") {
    return Set(Bytes(key, it), &s->Text);
  } else if (key == "truncated") {
    if (!BSON_ITER_HOLDS_BOOL(&it)) return WrongType(key, it, "boolean");
    s->Truncated = bson_iter_bool(&it);
  } else if (key == "db") {
    return Set(Text(key, it), &s->Database);
  } else if (key == "user") {
    return Set(Text(key, it), &s->User);
  } else if (key == "origin") {
    return Set(Text(key, it), &s->Origin);
  } else if (key == "applicationName") {
    return Set(Text(key, it), &s->ApplicationName);
  } else if (key == "sampleerror") {
    return Set(Text(key, it), &s->SampleError);
  } else if (key == "connectionId") {
    return Set(Text(key, it), &s->ConnectionId);
  } else if (key == "textEmptyReason") {
    return Set(Text(key, it), &s->TextEmptyReason);
  } else if (key == "plan") {
    auto v = Text(key, it);
    if (!v.ok()) return v.error();
    s->Plan = std::move(*v);
  } else if (key == "Internal") {
    return DecodeInternal(it, s);
  }
  return Error();  // unknown fields are ignored
}

void AppendText(bson_t* b, const char* key, const std::string& v) {
  bson_append_utf8(b, key, -1, v.data(), static_cast<int>(v.size()));
}

void AppendBytes(bson_t* b, const char* key, int key_len, const std::string& v) {
  bson_append_binary(b, key, key_len, BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const uint8_t*>(v.data()), static_cast<uint32_t>(v.size()));
}

}  // namespace

Result<api::QuerySample> DecodeSample(std::string_view record) {
  // The smallest BSON document takes five bytes: a four-byte length and the closing zero.
  if (record.size() < 5) return Error("malformed sample record: too short");
  if (record.size() > kMaxSampleRecord) {
    return Error(Sprintf("sample record of %d bytes is over the %d-byte limit", record.size(),
                         kMaxSampleRecord));
  }
  bson_t doc;
  // The document borrows the record's bytes without copying them. The helpers copy values out, so
  // the returned sample does not depend on the record.
  if (!bson_init_static(&doc, reinterpret_cast<const uint8_t*>(record.data()), record.size())) {
    return Error("malformed sample record: bad length or terminator");
  }
  size_t offset = 0;
  if (!bson_validate(&doc, BSON_VALIDATE_NONE, &offset)) {
    return Error(Sprintf("malformed sample record at byte %d", offset));
  }
  api::QuerySample s;
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return Error("malformed sample record");
  while (bson_iter_next(&it)) {
    std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    if (Error err = DecodeField(key, it, &s)) return err;
  }
  // bson_iter_next returns false both at the end and at a corrupt element; err_off tells them
  // apart.
  if (it.err_off != 0) return Error(Sprintf("malformed sample record at byte %d", it.err_off));
  return s;
}

std::string EncodeSample(const api::QuerySample& s) {
  bson_t b = BSON_INITIALIZER;
  bson_append_int64(&b, "query", -1, static_cast<int64_t>(s.Query));
  AppendText(&b, "db", s.Database);
  AppendText(&b, "user", s.User);
  AppendText(&b, "origin", s.Origin);
  AppendText(&b, "applicationName", s.ApplicationName);
  bson_append_int64(&b, "host", -1, static_cast<int64_t>(s.Host));
  // Written as int64 because Ts may go up to 4294967295, past the int32 maximum of 2147483647.
  bson_append_int64(&b, "ts", -1, static_cast<int64_t>(s.Ts));
  bson_append_double(&b, "latency", -1, s.Latency);
  // Binary, since a BSON string must be UTF-8 and a query's text need not be.
  AppendBytes(&b, "text", -1, s.Text);
  bson_append_bool(&b, "truncated", -1, s.Truncated);
  if (!s.SampleError.empty()) AppendText(&b, "sampleerror", s.SampleError);
  if (s.SampleWarnings != 0) {
    bson_append_int64(&b, "samplewarnings", -1, static_cast<int64_t>(s.SampleWarnings));
  }
  if (!s.ConnectionId.empty()) AppendText(&b, "connectionId", s.ConnectionId);
  if (!s.TextEmptyReason.empty()) AppendText(&b, "textEmptyReason", s.TextEmptyReason);
  // Written whenever it is set, even when empty, unlike the string fields above, which are left
  // out when empty.
  if (s.Plan) AppendText(&b, "plan", *s.Plan);
  if (!s.Internal.empty()) {
    bson_t child;
    bson_append_document_begin(&b, "Internal", -1, &child);
    for (const auto& [k, v] : s.Internal)
      AppendBytes(&child, k.c_str(), static_cast<int>(k.size()), v);
    bson_append_document_end(&b, &child);
  }
  // The bytes are copied out before bson_destroy releases them, and after the child document is
  // closed, which completes the parent.
  std::string out(reinterpret_cast<const char*>(bson_get_data(&b)), b.len);
  bson_destroy(&b);
  return out;
}

// Makes at least n unread bytes available from pos_. A read may bring more than was asked for, and
// the surplus serves later calls. The buffer may be moved or reallocated, so pointers into it do
// not outlive the next call.
Error SampleReader::Fill(size_t n) {
  constexpr size_t kChunk = 64 << 10;
  if (pos_ == end_) {
    pos_ = end_ = 0;
    // A record of megabytes does not keep its room for the small ones after it.
    if (buf_.size() > kChunk * 16) std::string().swap(buf_);
  }
  if (end_ - pos_ >= n) return Error();
  // With the unread bytes moved to the front, end_ is the count of bytes held, which the loop
  // compares with n.
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  // Each read asks for 64 KB to 1 MB. For the 4 length bytes that is 65536, so one read can bring
  // many small records; for a 3000000-byte record with 65536 bytes held it is 1048576.
  while (end_ < n) {
    // Grows with what arrives, so that a length alone does not allocate its 16 MB.
    const size_t want = std::max(kChunk, std::min(n - end_, kChunk * 16));
    if (buf_.size() < end_ + want) buf_.resize(end_ + want);
    ssize_t got = ::read(fd_, buf_.data() + end_, want);
    if (got > 0) {
      end_ += static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error(ErrnoText(errno));
    // A stream that ends with nothing buffered gives a plain EOF; bytes left over mean it ended
    // inside a record.
    return Error(end_ == 0 ? "EOF" : "unexpected EOF");
  }
  return Error();
}

Result<api::QuerySample> SampleReader::Next() {
  if (Error err = Fill(4)) return err;
  uint32_t len = 0;
  // The length is only peeked at: it counts its own four bytes and is part of the document that
  // DecodeSample needs. Bytes 2a 00 00 00 give 42, so 42 bytes are buffered and consumed in all.
  // memcpy is used because pos_ may be unaligned.
  std::memcpy(&len, buf_.data() + pos_, 4);
  len = BSON_UINT32_FROM_LE(len);
  // Checked before Fill, so an excessive length is refused without reading for it. A negative
  // length looks like a huge unsigned one and fails here too.
  if (len > kMaxSampleRecord) {
    return Error(
        Sprintf("sample record of %d bytes is over the %d-byte limit", len, kMaxSampleRecord));
  }
  if (len < 5) return Error(Sprintf("malformed sample record: length %d", len));
  if (Error err = Fill(len))
    return Error(err.Message() == "EOF" ? "unexpected EOF" : err.Message());
  std::string_view record(buf_.data() + pos_, len);
  // Consumed before decoding, so a malformed record does not come back on the next call. The view
  // stays valid because only Fill changes the buffer.
  pos_ += len;
  return DecodeSample(record);
}

}  // namespace kx::samples

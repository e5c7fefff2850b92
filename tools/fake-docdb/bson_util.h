// Small RAII and lookup helpers over libbson used throughout the stand-in.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kx::fake_docdb {

// An owned, growable BSON document. Movable, not copyable (use Copy()).
class Doc {
 public:
  Doc() { bson_init(&b_); }
  explicit Doc(const bson_t* src) { bson_copy_to(src, &b_); }
  // Copies the bytes of one encoded document; an invalid buffer gives an empty document.
  static Doc FromBytes(const uint8_t* data, size_t len);
  // Parses (extended) JSON; nothing on error, with the message in *error.
  static std::optional<Doc> FromJson(std::string_view json, std::string* error);
  ~Doc() { bson_destroy(&b_); }
  Doc(Doc&& o) noexcept { bson_steal(&b_, &o.b_), bson_init(&o.b_); }
  Doc& operator=(Doc&& o) noexcept {
    if (this != &o) {
      bson_destroy(&b_);
      bson_steal(&b_, &o.b_);
      bson_init(&o.b_);
    }
    return *this;
  }
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  Doc Copy() const { return Doc(&b_); }

  bson_t* get() { return &b_; }
  const bson_t* get() const { return &b_; }
  const uint8_t* data() const { return bson_get_data(&b_); }
  uint32_t size() const { return b_.len; }
  bool empty() const { return bson_count_keys(&b_) == 0; }
  std::string Json() const;  // relaxed extended JSON

 private:
  bson_t b_;
};

// Name of the first element (the command name of a command document), or "".
std::string FirstKey(const bson_t* doc);

// Typed lookups of a top-level (or dotted) field; nothing when missing or of another kind.
std::optional<std::string> GetString(const bson_t* doc, const char* key);
std::optional<int64_t> GetInt(const bson_t* doc, const char* key);  // int32, int64, double
std::optional<bool> GetBool(const bson_t* doc, const char* key);    // bool or any number
// A sub-document or array as a view into doc (valid while doc lives).
bool GetDoc(const bson_t* doc, const char* key, bson_t* out);
bool GetArray(const bson_t* doc, const char* key, bson_t* out);
// Truthiness the way the server reads option flags: true, non-zero numbers.
bool Truthy(const bson_iter_t* it);
// A number of any numeric kind as a double; nothing for other kinds.
std::optional<double> AsDouble(const bson_iter_t* it);

// Appends the element an iterator points at under a new key.
void AppendValue(bson_t* dst, const char* key, const bson_iter_t* it);

// Array index keys "0", "1", ... without allocation.
class IndexKey {
 public:
  const char* operator()(uint32_t i) {
    bson_uint32_to_string(i, &key_, buf_, sizeof buf_);
    return key_;
  }

 private:
  const char* key_ = nullptr;
  char buf_[16];
};

}  // namespace kx::fake_docdb

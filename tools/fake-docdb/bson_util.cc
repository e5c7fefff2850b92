/*
 * Wraps libbson documents for conversion to and from bytes and JSON, and reads typed fields out of
 * them. The typed getters locate a field through Find, check its BSON kind, and return nothing or
 * false if either step fails. Numeric coercion is shared through AsDouble, which Truthy and
 * GetBool build on.
 */
#include "bson_util.h"

namespace kx::fake_docdb {

Doc Doc::FromBytes(const uint8_t* data, size_t len) {
  Doc d;
  bson_t view;
  // The view only borrows data; concatenating it copies the elements, so the result does not
  // depend on the caller's buffer.
  if (bson_init_static(&view, data, len)) bson_concat(d.get(), &view);
  return d;
}

std::optional<Doc> Doc::FromJson(std::string_view json, std::string* error) {
  bson_error_t err;
  Doc d;
  if (!bson_init_from_json(d.get(), json.data(), static_cast<ssize_t>(json.size()), &err)) {
    if (error) *error = err.message;
    return std::nullopt;
  }
  return d;
}

std::string Doc::Json() const {
  size_t len = 0;
  char* s = bson_as_relaxed_extended_json(&b_, &len);
  std::string out = s ? std::string(s, len) : std::string("{}");
  bson_free(s);
  return out;
}

std::string FirstKey(const bson_t* doc) {
  bson_iter_t it;
  if (bson_iter_init(&it, doc) && bson_iter_next(&it)) return bson_iter_key(&it);
  return "";
}

namespace {
bool Find(const bson_t* doc, const char* key, bson_iter_t* it) {
  bson_iter_t root;
  if (!bson_iter_init(&root, doc)) return false;
  // A dotted key is always walked as a path: "a.b" looks for b inside a, never for a field
  // literally named "a.b".
  if (strchr(key, '.')) return bson_iter_find_descendant(&root, key, it);
  if (!bson_iter_find(&root, key)) return false;
  *it = root;
  return true;
}
}  // namespace

std::optional<std::string> GetString(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (!Find(doc, key, &it) || !BSON_ITER_HOLDS_UTF8(&it)) return std::nullopt;
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  // Using the stored length keeps any embedded NUL bytes.
  return std::string(s, len);
}

std::optional<double> AsDouble(const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_INT32: return bson_iter_int32(it);
    // Magnitudes above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case BSON_TYPE_INT64: return static_cast<double>(bson_iter_int64(it));
    case BSON_TYPE_DOUBLE: return bson_iter_double(it);
    default: return std::nullopt;
  }
}

std::optional<int64_t> GetInt(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (!Find(doc, key, &it)) return std::nullopt;
  if (BSON_ITER_HOLDS_INT32(&it)) return bson_iter_int32(&it);
  if (BSON_ITER_HOLDS_INT64(&it)) return bson_iter_int64(&it);
  // The cast drops the fraction toward zero, so 2.9 gives 2 and -2.9 gives -2.
  if (BSON_ITER_HOLDS_DOUBLE(&it)) return static_cast<int64_t>(bson_iter_double(&it));
  return std::nullopt;
}

bool Truthy(const bson_iter_t* it) {
  if (BSON_ITER_HOLDS_BOOL(it)) return bson_iter_bool(it);
  if (auto d = AsDouble(it)) return *d != 0;
  return false;
}

std::optional<bool> GetBool(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (!Find(doc, key, &it)) return std::nullopt;
  // This tests whether a number is present, not its value: 0 passes and yields false, while a
  // string yields nothing.
  if (!BSON_ITER_HOLDS_BOOL(&it) && !AsDouble(&it)) return std::nullopt;
  return Truthy(&it);
}

namespace {
bool GetNested(const bson_t* doc, const char* key, bson_t* out, bool array) {
  bson_iter_t it;
  if (!Find(doc, key, &it)) return false;
  if (array ? !BSON_ITER_HOLDS_ARRAY(&it) : !BSON_ITER_HOLDS_DOCUMENT(&it)) return false;
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  if (array)
    bson_iter_array(&it, &len, &data);
  else
    bson_iter_document(&it, &len, &data);
  // No bytes are copied, so appending to doc can move its buffer and leave out dangling.
  return bson_init_static(out, data, len);
}
}  // namespace

bool GetDoc(const bson_t* doc, const char* key, bson_t* out) { return GetNested(doc, key, out, false); }
bool GetArray(const bson_t* doc, const char* key, bson_t* out) { return GetNested(doc, key, out, true); }

void AppendValue(bson_t* dst, const char* key, const bson_iter_t* it) {
  // The -1 makes libbson measure the key itself. The cast is needed because bson_iter_value takes
  // a non-const iterator.
  bson_append_value(dst, key, -1, bson_iter_value(const_cast<bson_iter_t*>(it)));
}

}  // namespace kx::fake_docdb

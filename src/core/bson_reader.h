// A forward reader over the elements of one BSON document, for the hot paths that read every
// element of large replies (thousands of $currentOp documents a second): it is inline, keeps three
// offsets, and checks each element's lengths against the document as it steps onto it.
//
// It is stricter than libbson's iterator, never looser: every element it yields libbson yields
// too, with the same key, type and value, and every document libbson finds corrupt it finds
// corrupt no later. Beyond libbson it refuses an embedded document or array whose length is under
// five bytes or whose last byte is not its terminator. A corrupt element ends the walk: Next
// returns false and corrupt() tells it from the end of the document.
//
// Texts and child documents are views into the bytes read, valid as long as they are.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace kx {

// The BSON element types (bsonspec.org), as the type byte carries them.
enum class BsonType : uint8_t {
  kEnd = 0x00,
  kDouble = 0x01,
  kUtf8 = 0x02,
  kDocument = 0x03,
  kArray = 0x04,
  kBinary = 0x05,
  kUndefined = 0x06,
  kObjectId = 0x07,
  kBool = 0x08,
  kDateTime = 0x09,
  kNull = 0x0A,
  kRegex = 0x0B,
  kDbPointer = 0x0C,
  kCode = 0x0D,
  kSymbol = 0x0E,
  kCodeWithScope = 0x0F,
  kInt32 = 0x10,
  kTimestamp = 0x11,
  kInt64 = 0x12,
  kDecimal128 = 0x13,
  kMaxKey = 0x7F,
  kMinKey = 0xFF,
};

// The bytes of one whole document, its length prefix included.
struct BsonBytes {
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  // No document, or one without elements.
  bool empty() const { return len <= 5; }
};

class BsonReader {
 public:
  BsonReader() = default;
  // A reader over the document at data, at most len bytes long: the document's own length
  // prefix must be len exactly, and at least five bytes.
  BsonReader(const uint8_t* data, uint32_t len) { Reset(data, len); }
  explicit BsonReader(BsonBytes doc) { Reset(doc.data, doc.len); }

  // Steps onto the next element; false at the end of the document or at a corrupt element.
  bool Next();

  // Whether the walk stopped at a corrupt element (or the document itself is corrupt), and the
  // offset of the first byte found wrong.
  bool corrupt() const { return corrupt_; }
  uint32_t error_offset() const { return error_offset_; }

  // The current element. Valid after Next returned true.
  BsonType type() const { return static_cast<BsonType>(data_[at_]); }
  std::string_view key() const {
    return {reinterpret_cast<const char*>(data_ + at_ + 1), value_ - at_ - 2};
  }
  // Whether the key is k; k is a literal, so the comparison is inlined.
  template <size_t N>
  bool Is(const char (&k)[N]) const {
    return value_ - at_ - 2 == N - 1 && std::memcmp(data_ + at_ + 1, k, N - 1) == 0;
  }

  // Numbers: int32, int64, or the whole part of a double (zero out of the 64-bit range or NaN);
  // zero for any other type.
  int64_t Int() const;
  // A bool's value; false for any other type.
  bool Bool() const { return type() == BsonType::kBool && data_[value_] != 0; }
  // A UTF-8 string's bytes (without the terminator); empty for any other type.
  std::string_view Utf8() const;
  // An embedded document (kDocument only, or kArray only with the second form); empty for any
  // other type.
  BsonBytes Document() const { return type() == BsonType::kDocument ? Child() : BsonBytes{}; }
  BsonBytes Array() const { return type() == BsonType::kArray ? Child() : BsonBytes{}; }
  // A reader over an embedded document or array; a reader with no elements for other types.
  BsonReader Recurse() const;

 private:
  void Reset(const uint8_t* data, uint32_t len);
  bool Fail(uint32_t offset) {
    corrupt_ = true;
    error_offset_ = offset;
    next_ = len_;
    return false;
  }
  static uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  // A length-prefixed string at value offset v with room bytes before the terminator: its
  // total size, or 0 when it does not fit or is not terminated.
  uint32_t StringSize(uint32_t v, uint32_t room) const {
    if (room < 4) return 0;
    const uint32_t l = Le32(data_ + v);
    if (l == 0 || l > room - 4 || data_[v + 4 + l - 1] != 0) return 0;
    return 4 + l;
  }
  // An embedded document at value offset v, likewise.
  uint32_t DocumentSize(uint32_t v, uint32_t room) const {
    if (room < 5) return 0;
    const uint32_t l = Le32(data_ + v);
    if (l < 5 || l > room || data_[v + l - 1] != 0) return 0;
    return l;
  }
  BsonBytes Child() const { return {data_ + value_, Le32(data_ + value_)}; }

  // A reader without a document has no elements: Next finds next_ past the terminator.
  const uint8_t* data_ = nullptr;
  uint32_t len_ = 1;    // the whole document; data_[len_ - 1] is its terminator
  uint32_t next_ = 1;   // where the next element starts
  uint32_t at_ = 0;     // the current element's type byte
  uint32_t value_ = 0;  // the current element's value
  uint32_t error_offset_ = 0;
  bool corrupt_ = false;
};

inline void BsonReader::Reset(const uint8_t* data, uint32_t len) {
  data_ = data;
  len_ = len;
  next_ = 4;
  corrupt_ = false;
  error_offset_ = 0;
  if (data == nullptr || len < 5 || Le32(data) != len || data[len - 1] != 0) {
    len_ = 1;
    Fail(0);
  }
}

inline bool BsonReader::Next() {
  const uint32_t end = len_ - 1;  // the terminator
  if (next_ >= end) {
    if (next_ != end) return false;  // past the end: done, or stopped at a corrupt element
    next_ = len_;
    return false;
  }
  const uint32_t o = next_;
  if (data_[o] == 0) return Fail(o);  // a terminator before the end
  // The key runs to the first NUL; the document's terminator bounds the search.
  const void* nul = std::memchr(data_ + o + 1, 0, end - o);
  const uint32_t v = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - data_) + 1;
  if (v > end) return Fail(o);
  const uint32_t room = end - v;  // value bytes available before the terminator
  uint32_t size = 0;
  switch (static_cast<BsonType>(data_[o])) {
    case BsonType::kDouble:
    case BsonType::kDateTime:
    case BsonType::kTimestamp:
    case BsonType::kInt64:
      size = 8;
      break;
    case BsonType::kInt32:
      size = 4;
      break;
    case BsonType::kDecimal128:
      size = 16;
      break;
    case BsonType::kObjectId:
      size = 12;
      break;
    case BsonType::kUndefined:
    case BsonType::kNull:
    case BsonType::kMaxKey:
    case BsonType::kMinKey:
      break;
    case BsonType::kBool:
      if (room < 1 || data_[v] > 1) return Fail(v);
      size = 1;
      break;
    case BsonType::kUtf8:
    case BsonType::kCode:
    case BsonType::kSymbol:
      if ((size = StringSize(v, room)) == 0) return Fail(v);
      break;
    case BsonType::kDocument:
    case BsonType::kArray:
      if ((size = DocumentSize(v, room)) == 0) return Fail(v);
      break;
    case BsonType::kBinary: {
      if (room < 5) return Fail(v);
      const uint32_t l = Le32(data_ + v);
      if (l > room - 5) return Fail(v);
      // Subtype 2 repeats the length of its bytes inside them.
      if (data_[v + 4] == 0x02 && (l < 4 || Le32(data_ + v + 5) != l - 4)) return Fail(v);
      size = 5 + l;
      break;
    }
    case BsonType::kRegex: {
      // Two C strings: the pattern and the options.
      const void* p = std::memchr(data_ + v, 0, room);
      if (!p) return Fail(v);
      const uint32_t opts = static_cast<uint32_t>(static_cast<const uint8_t*>(p) - data_) + 1;
      const void* q = std::memchr(data_ + opts, 0, end - opts);
      if (!q) return Fail(v);
      size = static_cast<uint32_t>(static_cast<const uint8_t*>(q) - data_) + 1 - v;
      break;
    }
    case BsonType::kDbPointer: {
      const uint32_t s = StringSize(v, room);
      if (s == 0 || room - s < 12) return Fail(v);
      size = s + 12;
      break;
    }
    case BsonType::kCodeWithScope: {
      // A total length, the code as a string, then the scope document, filling it exactly.
      if (room < 4 + 5 + 5) return Fail(v);
      const uint32_t total = Le32(data_ + v);
      if (total < 14 || total > room) return Fail(v);
      const uint32_t s = StringSize(v + 4, total - 4);
      if (s == 0) return Fail(v);
      const uint32_t scope = v + 4 + s;
      const uint32_t scope_len = v + total - scope;
      if (scope_len < 5 || DocumentSize(scope, scope_len) != scope_len) return Fail(v);
      size = total;
      break;
    }
    default:
      return Fail(o);  // not a type BSON has
  }
  if (size > room) return Fail(v);
  at_ = o;
  value_ = v;
  next_ = v + size;
  return true;
}

inline int64_t BsonReader::Int() const {
  const uint8_t* p = data_ + value_;
  switch (type()) {
    case BsonType::kInt32:
      return static_cast<int32_t>(Le32(p));
    case BsonType::kInt64:
      return static_cast<int64_t>(uint64_t{Le32(p)} | uint64_t{Le32(p + 4)} << 32);
    case BsonType::kDouble: {
      const uint64_t bits = uint64_t{Le32(p)} | uint64_t{Le32(p + 4)} << 32;
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d > -9.2e18 && d < 9.2e18 ? static_cast<int64_t>(d) : 0;
    }
    default:
      return 0;
  }
}

inline std::string_view BsonReader::Utf8() const {
  if (type() != BsonType::kUtf8) return {};
  return {reinterpret_cast<const char*>(data_ + value_ + 4), Le32(data_ + value_) - 1};
}

inline BsonReader BsonReader::Recurse() const {
  if (type() != BsonType::kDocument && type() != BsonType::kArray) return BsonReader();
  return BsonReader(Child());
}

}  // namespace kx

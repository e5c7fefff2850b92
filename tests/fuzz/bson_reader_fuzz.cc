// Fuzz target for BsonReader against libbson's iterator: arbitrary bytes walked as a BSON document
// by both, element by element, into every embedded document and array the reader accepts.
//
// Checks: no read outside the bytes (AddressSanitizer); every element the reader yields, libbson
// yields too, with the same key, type and value; where libbson stops, the reader has stopped; and
// where the reader reaches the end cleanly, libbson does as well.
#include <bson/bson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/bson_reader.h"

namespace {

// Aborts with the line of the check that failed.
#define Check(ok)                                                          \
  do {                                                                     \
    if (!(ok)) {                                                           \
      std::fprintf(stderr, "bson_reader_fuzz.cc:%d: %s\n", __LINE__, #ok); \
      std::abort();                                                        \
    }                                                                      \
  } while (0)

void Walk(const uint8_t* data, uint32_t len, int depth) {
  kx::BsonReader r(data, len);
  bson_t doc;
  bson_iter_t it;
  if (!bson_init_static(&doc, data, len) || !bson_iter_init(&it, &doc)) {
    Check(!r.Next() && r.corrupt());
    return;
  }
  while (r.Next()) {
    Check(bson_iter_next(&it));
    Check(static_cast<int>(r.type()) == static_cast<int>(bson_iter_type(&it)));
    Check(r.key().data() == bson_iter_key(&it) && r.key().size() == std::strlen(r.key().data()));
    switch (r.type()) {
      case kx::BsonType::kUtf8: {
        uint32_t n = 0;
        const char* s = bson_iter_utf8(&it, &n);
        Check(r.Utf8().data() == s && r.Utf8().size() == n);
        break;
      }
      case kx::BsonType::kInt32:
        Check(r.Int() == bson_iter_int32(&it));
        break;
      case kx::BsonType::kInt64:
        Check(r.Int() == bson_iter_int64(&it));
        break;
      case kx::BsonType::kBool:
        Check(r.Bool() == bson_iter_bool(&it));
        break;
      case kx::BsonType::kDocument:
      case kx::BsonType::kArray: {
        const uint8_t* d = nullptr;
        uint32_t n = 0;
        if (r.type() == kx::BsonType::kDocument) {
          bson_iter_document(&it, &n, &d);
          Check(r.Document().data == d && r.Document().len == n);
        } else {
          bson_iter_array(&it, &n, &d);
          Check(r.Array().data == d && r.Array().len == n);
        }
        if (depth < 100) Walk(d, n, depth + 1);
        break;
      }
      default:
        break;
    }
  }
  // Where the reader found the end, libbson finds it too; where it found corruption, libbson may
  // read on (the reader is the stricter) or stop.
  if (!r.corrupt()) Check(!bson_iter_next(&it) && it.err_off == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5 || size > 1 << 20) return 0;
  // The first four bytes claim a length; walk that many when they fit, else the whole input as
  // a document with a wrong length (which both must refuse).
  uint32_t claimed = 0;
  std::memcpy(&claimed, data, 4);
  claimed = BSON_UINT32_FROM_LE(claimed);
  Walk(data, claimed >= 5 && claimed <= size ? claimed : static_cast<uint32_t>(size), 0);
  return 0;
}

// The sample stream of the sniffer socket: one BSON document per query sample, written back to
// back with no framing of its own (every BSON document starts with its int32 length). The README
// ("The sniffer stream") is the writer's reference; this is the agent's reader, and the writer
// the tools and tests use.
//
// Field names are the JSON keys of a query sample. Integer fields ("query", "host", "ts",
// "samplewarnings") are int64 (int32 accepted), "latency" a double (an integer accepted), "text"
// binary subtype 0 or a UTF-8 string, "truncated" a boolean, "plan" and the other texts strings,
// "Internal" a sub-document whose values are binary (or strings). Unknown fields are ignored.
// A record longer than kMaxSampleRecord, malformed BSON, a known field of another type or a
// number out of its field's range is an error, as is a stream that stops inside a record.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "api/records.h"
#include "core/error.h"

namespace kx::samples {

inline constexpr size_t kMaxSampleRecord = 16u << 20;

// One record (a whole BSON document) into a sample.
Result<api::QuerySample> DecodeSample(std::string_view record);

// A sample as one record; what a sniffer writes.
std::string EncodeSample(const api::QuerySample& s);

// Reads records from a stream socket (or any descriptor) through a buffer. Errors read as Go's
// io package words them: "EOF" when the stream ends between records, "unexpected EOF" inside
// one. Not safe for concurrent use; the descriptor stays the caller's.
class SampleReader {
 public:
  explicit SampleReader(int fd) : fd_(fd) {}

  Result<api::QuerySample> Next();

 private:
  // Makes at least n bytes available at buf_[pos_]; an error at end of stream or on a read error.
  Error Fill(size_t n);

  int fd_;
  // Unread bytes are buf_[pos_, end_); the rest of buf_ is room for the next reads, kept between
  // records so that a read does not first clear (zero) its room.
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace kx::samples

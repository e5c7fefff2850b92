#include "metrics/batch_decode.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace kx::metrics {

namespace {

constexpr size_t kHeader = 16;
constexpr size_t kEntryFixed = 10;

uint64_t GetBE(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

bool KnownKind(uint8_t k) { return k == 'c' || k == 'd' || k == 'g' || k == 't'; }

}  // namespace

std::string DecodeBatch(const uint8_t* data, size_t n, DecodedBatch* out) {
  if (n < kHeader) return "short batch of " + std::to_string(n) + " bytes";
  size_t total = GetBE(data, 2);
  size_t count = GetBE(data + 2, 2);
  if (total != n) {
    return "length field " + std::to_string(total) + " but " + std::to_string(n) + " bytes";
  }
  if (count == 0) return "batch without entries";
  out->host = GetBE(data + 4, 8);
  out->timestamp = static_cast<uint32_t>(GetBE(data + 12, 4));
  out->entries.clear();
  out->entries.reserve(count);
  size_t off = kHeader;
  while (off < n) {
    if (n - off < kEntryFixed) return "entry header cut at byte " + std::to_string(off);
    size_t len = data[off + 9];
    if (n - off - kEntryFixed < len) return "entry name cut at byte " + std::to_string(off);
    DecodedEntry e;
    uint64_t bits = GetBE(data + off, 8);
    std::memcpy(&e.value, &bits, sizeof e.value);
    e.kind = data[off + 8];
    if (!KnownKind(e.kind)) {
      return "invalid kind code " + std::to_string(e.kind) + " at byte " + std::to_string(off);
    }
    e.name.assign(reinterpret_cast<const char*>(data + off + kEntryFixed), len);
    out->entries.push_back(std::move(e));
    off += kEntryFixed + len;
  }
  if (out->entries.size() != count) {
    return "count field " + std::to_string(count) + " but " +
           std::to_string(out->entries.size()) + " entries";
  }
  return "";
}

long FrontBatchLength(const uint8_t* data, size_t n) {
  if (n < 2) return 0;
  size_t total = GetBE(data, 2);
  if (total < kHeader) return -1;
  return n >= total ? static_cast<long>(total) : 0;
}

std::string DecodeTextLine(std::string_view line, TextObservation* out) {
  std::vector<std::string_view> f;
  size_t start = 0;
  for (;;) {
    size_t sp = line.find(' ', start);
    f.push_back(line.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (f.size() != 3 && f.size() != 4) return "expected 3 or 4 fields";
  for (auto s : f) {
    if (s.empty()) return "empty field";
  }
  size_t i = 0;
  out->host = 0;
  if (f.size() == 4) {
    auto r = std::from_chars(f[0].data(), f[0].data() + f[0].size(), out->host);
    if (r.ec != std::errc() || r.ptr != f[0].data() + f[0].size() || out->host == 0) {
      return "invalid host";
    }
    i = 1;
  }
  out->name.assign(f[i]);
  std::string_view kind = f[i + 2];
  if (kind.size() != 1 || !KnownKind(static_cast<uint8_t>(kind[0]))) return "invalid kind code";
  out->kind = static_cast<uint8_t>(kind[0]);
  std::string_view v = f[i + 1];
  bool timer = out->kind == 't';
  if (timer) {
    if (v.size() < 3 || v.substr(v.size() - 2) != "us") return "timer without \"us\"";
    v.remove_suffix(2);
  }
  if (v == "NaN") {
    out->value = std::numeric_limits<double>::quiet_NaN();
  } else if (v == "+Inf" || v == "-Inf") {
    out->value = v[0] == '+' ? std::numeric_limits<double>::infinity()
                             : -std::numeric_limits<double>::infinity();
  } else {
    if (v.find_first_of("eE") != std::string_view::npos) return "exponent notation";
    auto r = std::from_chars(v.data(), v.data() + v.size(), out->value,
                             std::chars_format::fixed);
    if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return "invalid value";
  }
  if (timer) out->value *= 1000;
  return "";
}

}  // namespace kx::metrics

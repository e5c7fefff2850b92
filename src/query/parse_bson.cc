// The parser renders the command in one pass into the caller's buffer. Names are digested
// straight into the buffer; an argument that turns out to be ignored or a duplicate is taken back
// by shortening the buffer to where it began. The buffer is cut back to the length limit after
// every element, so a huge command costs at most one element beyond the limit in memory, while
// the walk itself goes on to the end to catch input that cannot be identified.
//
// Canonical order needs the elements of a document sorted by name; the sort works on per-depth
// scratch arrays kept per thread, so a parse allocates only for the strings of its result.
#include "query/parse_bson.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "core/format.h"
#include "log/log.h"
#include "query/command_table.h"
#include "query/fingerprint.h"

namespace kx::query {

// ---------------------------------------------------------------------------------------------
// Settings.

namespace {

int ClampDigestLength(int n) { return n < 1 || n > 65000 ? 65000 : n; }

}  // namespace

void ParseResult::Clear() {
  collection.clear();
  method.clear();
  args.clear();
  tags.clear();
  wrapped_command.clear();
  truncated = false;
}

// ---------------------------------------------------------------------------------------------
// Small helpers.

namespace {

bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the Unicode white-space character starting at s[i] (0 when none). Besides ASCII:
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
size_t SpaceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  size_t left = s.size() - i;
  if (IsAsciiSpace(b(0))) return 1;
  if (left >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (left >= 3) {
    if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
    if (b(0) == 0xE2 && b(1) == 0x80 &&
        (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) && b(2) >= 0x80)
      return 3;
    if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
    if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  }
  return 0;
}

// Length of the white-space character ending at s[end-1] (0 when none).
size_t SpaceBefore(std::string_view s, size_t end) {
  if (end >= 1 && IsAsciiSpace(static_cast<unsigned char>(s[end - 1]))) return 1;
  for (size_t n = 2; n <= 3 && n <= end; ++n) {
    if (SpaceAt(s, end - n) == n) return n;
  }
  return 0;
}

// The iterator is always positioned on an element that bson_iter_next has checked, so the
// unchecked inline accessors are safe and spare a library call per element.
inline std::string_view KeyOf(const bson_iter_t& it) {
  return std::string_view(bson_iter_key_unsafe(&it), it.d1 - it.key - 1);
}

inline bson_type_t TypeOf(const bson_iter_t& it) { return bson_iter_type_unsafe(&it); }

std::string_view Utf8Of(const bson_iter_t& it) {
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  return std::string_view(s, len);
}

bool IsIgnored(std::string_view digested) {
  if (digested.empty() || (digested[0] != '$' && digested[0] != 'l')) return false;
  switch (digested.size()) {
    case 2:
      return digested == "$?";
    case 3:
      return digested == "$db";
    case 4:
      return digested == "lsid";
    case 12:
      return digested == "$clustertime";
    case 15:
      return digested == "$readpreference";
    default:
      return false;
  }
}

bool IsCompound(bson_type_t t) {
  return t == BSON_TYPE_DOCUMENT || t == BSON_TYPE_ARRAY || t == BSON_TYPE_BINARY;
}

std::string DumpDoc(const bson_t* doc) {
  size_t len = 0;
  char* json = bson_as_canonical_extended_json(doc, &len);
  if (!json) return "<malformed BSON>";
  std::string s(json, len);
  bson_free(json);
  return s;
}

std::string DumpValue(const bson_iter_t& it) {
  const bson_value_t* v = bson_iter_value(const_cast<bson_iter_t*>(&it));
  bson_t tmp;
  bson_init(&tmp);
  bson_append_value(&tmp, "v", 1, v);
  std::string s = DumpDoc(&tmp);
  bson_destroy(&tmp);
  return s;
}

// The sets of what has been logged once, for the life of the process.
struct LoggedOnce {
  std::mutex mu;
  std::unordered_set<std::string> unknown_methods;
  std::unordered_set<std::string> extractor_errors;
};

LoggedOnce& Logged() {
  static LoggedOnce* l = new LoggedOnce;  // never destroyed: parsers may run during exit
  return *l;
}

bool FirstTime(std::unordered_set<std::string>& set, std::string_view key) {
  std::lock_guard<std::mutex> g(Logged().mu);
  return set.emplace(key).second;
}

// Per-thread scratch space for sorting the elements of one document at each depth, and for the
// names already written at the top level.
struct KeyRef {
  const char* key;
  uint32_t len;
  uint32_t idx;
};

// libbson declares bson_iter_t 128-byte aligned through a compiler attribute that containers do
// not see; the box carries the alignment in the standard way.
struct alignas(128) IterBox {
  bson_iter_t it;
};

struct Scratch {
  // One pair of arrays per depth, allocated up front: a frame keeps references to its level's
  // arrays while deeper frames use theirs.
  std::vector<std::vector<IterBox>> iters;
  std::vector<std::vector<KeyRef>> keys;
  // Digested names already written at the top level: a short list, then a set when there are
  // many (a hostile command with thousands of arguments).
  std::vector<std::string> written;
  size_t written_len = 0;
  std::unordered_set<std::string> written_set;

  Scratch() : iters(kMaxNestingDepth + 2), keys(kMaxNestingDepth + 2) {}
};

Scratch& ThreadScratch() {
  static thread_local Scratch s;
  return s;
}

// Orders entries by name, byte-wise ascending; equal names keep their document order.
void SortKeys(std::vector<KeyRef>& keys) {
  // Names are short: a byte loop beats a call to memcmp.
  auto less = [](const KeyRef& a, const KeyRef& b) {
    const uint32_t n = std::min(a.len, b.len);
    for (uint32_t i = 0; i < n; ++i) {
      const auto x = static_cast<unsigned char>(a.key[i]);
      const auto y = static_cast<unsigned char>(b.key[i]);
      if (x != y) return x < y;
    }
    if (a.len != b.len) return a.len < b.len;
    return a.idx < b.idx;
  };
  if (keys.size() <= 16) {
    for (size_t i = 1; i < keys.size(); ++i) {
      KeyRef k = keys[i];
      size_t j = i;
      while (j > 0 && less(k, keys[j - 1])) {
        keys[j] = keys[j - 1];
        --j;
      }
      keys[j] = k;
    }
  } else {
    std::sort(keys.begin(), keys.end(), less);
  }
}

// ---------------------------------------------------------------------------------------------
// The renderer.

enum class Fail { kNone, kPlain, kUnsupported };

constexpr size_t kShortList = 32;

class Renderer {
 public:
  Renderer(std::string& out, size_t limit, const CommandDoc& doc, ParseResult& res, int tag_delims)
      : out_(out), limit_(limit), doc_(doc), res_(res), tag_delims_(tag_delims) {}

  // Step 7 over the arguments of the command (or all elements of a legacy filter).
  bool Arguments(bool sort, std::string_view troublesome);

  Fail failure() const { return fail_; }

 private:
  void Put(std::string_view s) {
    out_.append(s);
    Cap();
  }
  void Put(char c) {
    out_.push_back(c);
    Cap();
  }
  void Cap() {
    if (out_.size() > limit_) out_.resize(limit_);
  }
  // Takes back what was written since pos (never below the cut).
  void Rewind(size_t pos) {
    if (pos < out_.size()) out_.resize(pos);
  }

  bool Argument(const bson_iter_t& it, bool sort, std::string_view troublesome, bool dedup,
                bool& first);
  // Compound value (document, array, binary) of a top-level argument or a nested element.
  bool Compound(const bson_iter_t& it, std::string_view name, bool sort, int depth, bool top);
  bool Array(const bson_iter_t& it, std::string_view name, bool sort, int depth, bool top);
  // parseBSONrec: renders the document it is positioned on.
  bool Rec(const bson_iter_t& it, bool sort, bool recurse, int depth);
  bool Malformed() {
    fail_ = Fail::kPlain;
    if (log::Enabled(log::DEBUG)) log::Debugf("malformed BSON in %s", DumpDoc(doc_.Whole()));
    return false;
  }
  bool TooDeep() {
    fail_ = Fail::kPlain;
    if (log::Enabled(log::DEBUG)) {
      log::Debugf("document nested deeper than %d levels: %s", kMaxNestingDepth,
                  DumpDoc(doc_.Whole()));
    }
    return false;
  }
  bool WrittenBefore(std::string_view name);
  void RememberWritten(std::string_view name);

  std::string& out_;
  const size_t limit_;
  const CommandDoc& doc_;
  ParseResult& res_;
  const int tag_delims_;
  Fail fail_ = Fail::kNone;
};

bool Renderer::WrittenBefore(std::string_view name) {
  Scratch& s = ThreadScratch();
  if (s.written_len > kShortList) return s.written_set.count(std::string(name)) > 0;
  for (size_t i = 0; i < s.written_len; ++i) {
    if (s.written[i] == name) return true;
  }
  return false;
}

void Renderer::RememberWritten(std::string_view name) {
  Scratch& s = ThreadScratch();
  if (s.written_len < s.written.size()) {
    s.written[s.written_len].assign(name);  // reuses the string's storage
  } else {
    s.written.emplace_back(name);
  }
  ++s.written_len;
  if (s.written_len == kShortList + 1) {
    for (size_t i = 0; i < s.written_len; ++i) s.written_set.insert(s.written[i]);
  } else if (s.written_len > kShortList + 1) {
    s.written_set.emplace(name);
  }
}

bool Renderer::Arguments(bool sort, std::string_view troublesome) {
  Scratch& s = ThreadScratch();
  s.written_len = 0;
  s.written_set.clear();
  bool first = true;
  CommandDoc::Cursor c;
  if (!sort) {
    while (doc_.Next(c)) {
      if (!Argument(c.it, false, troublesome, false, first)) return false;
    }
    return CommandDoc::Malformed(c) ? Malformed() : true;
  }
  auto& iters = s.iters[0];
  auto& keys = s.keys[0];
  iters.clear();
  keys.clear();
  while (doc_.Next(c)) {
    iters.push_back(IterBox{c.it});
    std::string_view k = KeyOf(c.it);
    keys.push_back(
        KeyRef{k.data(), static_cast<uint32_t>(k.size()), static_cast<uint32_t>(keys.size())});
  }
  if (CommandDoc::Malformed(c)) return Malformed();
  SortKeys(keys);
  // Nested renders use scratch levels 1 and up, so these arrays stay put.
  for (const KeyRef& k : keys) {
    if (!Argument(iters[k.idx].it, true, troublesome, true, first)) return false;
  }
  return true;
}

bool Renderer::Argument(const bson_iter_t& it, bool sort, std::string_view troublesome, bool dedup,
                        bool& first) {
  std::string_view raw = TrimSpace(KeyOf(it));
  const size_t start = out_.size();
  if (!first) out_.append(", ");
  const size_t name_at = out_.size();
  // Digesting lower-cases ASCII letters itself, so lower-casing first changes nothing.
  DigestStringAppend(raw, out_);
  std::string_view name(out_.data() + name_at, out_.size() - name_at);
  if (IsIgnored(name) || (dedup && WrittenBefore(name))) {
    Rewind(start);
    return true;
  }
  if (dedup) RememberWritten(name);
  const bool is_troublesome = !troublesome.empty() && name == troublesome;
  const bool is_comment = name == "comment";
  const bool is_dollar_comment = name == "$comment";
  // Keep a copy of the name only when a failure log may need it.
  std::string name_copy;
  if (log::Enabled(log::DEBUG)) name_copy.assign(name);
  out_.push_back(':');
  Cap();
  first = false;

  const bson_type_t t = TypeOf(it);
  if (is_troublesome) {
    Put('?');
    return true;
  }
  if (IsCompound(t)) {
    if (is_dollar_comment) {
      Put('?');
      if (t == BSON_TYPE_DOCUMENT) {
        bson_iter_t child;
        if (!bson_iter_recurse(&it, &child)) return Malformed();
        while (bson_iter_next(&child)) {
          if (TypeOf(child) != BSON_TYPE_UTF8) continue;
          Tag tag{DigestString(KeyOf(child)), DigestString(Utf8Of(child))};
          if (!tag.Name.empty() && !tag.Value.empty()) res_.tags.push_back(std::move(tag));
        }
        if (child.err_off != 0) return Malformed();
      }
      return true;
    }
    return Compound(it, name_copy, sort, 1, true);
  }
  Put('?');
  if (is_comment && t == BSON_TYPE_UTF8 && tag_delims_ >= 0) {
    const char delims[2] = {static_cast<char>(tag_delims_ >> 8),
                            static_cast<char>(tag_delims_ & 0xff)};
    AddTags(Utf8Of(it), std::string_view(delims, 2), res_.tags);
  }
  return true;
}

bool Renderer::Compound(const bson_iter_t& it, std::string_view name, bool sort, int depth,
                        bool top) {
  switch (TypeOf(it)) {
    case BSON_TYPE_BINARY:
      Put('?');
      return true;
    case BSON_TYPE_ARRAY:
      return Array(it, name, sort, depth, top);
    case BSON_TYPE_DOCUMENT:
      if (!Rec(it, sort, true, depth)) {
        if (top && log::Enabled(log::DEBUG)) {
          log::Debugf("full doc for previous arg type error2 [%s]: %s", name,
                      DumpDoc(doc_.Whole()));
        }
        return false;
      }
      return true;
    default:
      // A list of one fixed non-document kind; BSON never produces one (see the header).
      Put("...");
      fail_ = Fail::kUnsupported;
      if (log::Enabled(log::DEBUG)) {
        if (top) {
          log::Debugf("arg type? [%s] [%s] %s", name, DumpValue(it), DumpDoc(doc_.Whole()));
        } else {
          log::Debugf("arg type? [%s]", DumpValue(it));
        }
      }
      return false;
  }
}

bool Renderer::Array(const bson_iter_t& it, std::string_view name, bool sort, int depth, bool top) {
  if (depth > kMaxNestingDepth) return TooDeep();
  bson_iter_t child;
  if (!bson_iter_recurse(&it, &child)) return Malformed();
  bool any = false;
  while (bson_iter_next(&child)) {
    if (any) Put(", ");
    any = true;
    if (TypeOf(child) != BSON_TYPE_DOCUMENT) {
      Put('?');
      return true;
    }
    if (!Rec(child, sort, true, depth + 1)) {
      if (top && log::Enabled(log::DEBUG)) {
        log::Debugf("full doc for previous arg type error1 [%s]: %s", name, DumpDoc(doc_.Whole()));
      }
      return false;
    }
  }
  if (child.err_off != 0) return Malformed();
  if (!any) Put('?');
  return true;
}

bool Renderer::Rec(const bson_iter_t& it, bool sort, bool recurse, int depth) {
  if (depth > kMaxNestingDepth) return TooDeep();
  bson_iter_t child;
  if (!bson_iter_recurse(&it, &child)) return Malformed();
  Put('{');
  bool first = true;
  auto element = [&](const bson_iter_t& e) {
    const size_t start = out_.size();
    if (!first) out_.append(", ");
    const size_t name_at = out_.size();
    DigestStringAppend(TrimSpace(KeyOf(e)), out_);
    if (IsIgnored(std::string_view(out_.data() + name_at, out_.size() - name_at))) {
      Rewind(start);
      return true;
    }
    out_.push_back(':');
    Cap();
    first = false;
    if (recurse && IsCompound(TypeOf(e))) return Compound(e, {}, sort, depth + 1, false);
    Put('?');
    return true;
  };
  if (!sort) {
    while (bson_iter_next(&child)) {
      if (!element(child)) return false;
    }
    if (child.err_off != 0) return Malformed();
  } else {
    Scratch& s = ThreadScratch();
    auto& iters = s.iters[depth];
    auto& keys = s.keys[depth];
    iters.clear();
    keys.clear();
    while (bson_iter_next(&child)) {
      iters.push_back(IterBox{child});
      std::string_view k = KeyOf(child);
      keys.push_back(
          KeyRef{k.data(), static_cast<uint32_t>(k.size()), static_cast<uint32_t>(keys.size())});
    }
    if (child.err_off != 0) return Malformed();
    SortKeys(keys);
    for (size_t i = 0; i < keys.size(); ++i) {
      // Deeper levels use their own scratch arrays, so these references stay valid.
      if (!element(iters[keys[i].idx].it)) return false;
    }
  }
  Put('}');
  return true;
}

void Empty(ParseResult& out, bool truncated) {
  out.Clear();
  out.truncated = truncated;
}

void LowerAscii(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CommandDoc.

CommandDoc::CommandDoc(const bson_t* doc) : doc_(doc) {
  if (!bson_iter_init(&rest_, doc)) {
    malformed_ = true;
    return;
  }
  if (bson_iter_next(&rest_)) {
    has_first_ = true;
    first_ = rest_;
  } else {
    malformed_ = rest_.err_off != 0;
  }
}

bool CommandDoc::Next(Cursor& c) const {
  if (!has_first_) return false;
  for (;;) {
    switch (c.phase) {
      case 0:
        c.phase = 1;
        if (skip_first_) continue;
        c.it = first_;
        if (bson_iter_key_unsafe(&c.it) == hidden_) continue;
        return true;
      case 1:
        c.phase = 2;
        c.it = rest_;
        [[fallthrough]];
      case 2:
        if (!bson_iter_next(&c.it)) {
          c.phase = 3;
          return false;
        }
        if (bson_iter_key_unsafe(&c.it) == hidden_) continue;
        return true;
      default:
        return false;
    }
  }
}

bool CommandDoc::Malformed(const Cursor& c) { return c.phase == 3 && c.it.err_off != 0; }

bool CommandDoc::Find(std::string_view key, bson_iter_t& out) const {
  Cursor c;
  while (Next(c)) {
    if (KeyOf(c.it) == key) {
      out = c.it;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Helpers shared with the extractors.

std::string_view TrimSpace(std::string_view s) {
  // Most names have printable ASCII at both ends.
  if (s.empty()) return s;
  const auto front = static_cast<unsigned char>(s.front());
  const auto back = static_cast<unsigned char>(s.back());
  if (front > ' ' && front < 0x80 && back > ' ' && back < 0x80) return s;
  size_t b = 0;
  while (b < s.size()) {
    size_t n = SpaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t n = SpaceBefore(s, e);
    if (n == 0 || e - n < b) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

const char* BsonKindName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_EOD:
      return "eod";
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
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_OID:
      return "objectId";
    case BSON_TYPE_BOOL:
      return "bool";
    case BSON_TYPE_DATE_TIME:
      return "date";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regex";
    case BSON_TYPE_DBPOINTER:
      return "dbPointer";
    case BSON_TYPE_CODE:
      return "javascript";
    case BSON_TYPE_SYMBOL:
      return "symbol";
    case BSON_TYPE_CODEWSCOPE:
      return "javascriptWithScope";
    case BSON_TYPE_INT32:
      return "int32";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "int64";
    case BSON_TYPE_DECIMAL128:
      return "decimal128";
    case BSON_TYPE_MAXKEY:
      return "maxKey";
    case BSON_TYPE_MINKEY:
      return "minKey";
  }
  return "unknown";
}

void AddTags(std::string_view comment, std::string_view delims, std::vector<Tag>& tags) {
  if (delims.size() != 2) return;
  const char kv = delims[0];
  const char sep = delims[1];
  size_t pos = 0;
  for (;;) {
    size_t end = comment.find(sep, pos);
    std::string_view piece = comment.substr(pos, end == std::string_view::npos ? end : end - pos);
    size_t eq = piece.find(kv);
    if (eq != std::string_view::npos && piece.find(kv, eq + 1) == std::string_view::npos) {
      Tag tag{DigestString(piece.substr(0, eq)), DigestString(piece.substr(eq + 1))};
      if (!tag.Name.empty() && !tag.Value.empty()) tags.push_back(std::move(tag));
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
}

// ---------------------------------------------------------------------------------------------
// Extractors.

std::string CollExtractor_getMore(CommandDoc& doc) {
  CommandDoc::Cursor c;
  while (doc.Next(c)) {
    if (KeyOf(c.it) == "collection" && TypeOf(c.it) == BSON_TYPE_UTF8) {
      doc.Hide(c.it);
      return std::string(TrimSpace(Utf8Of(c.it)));
    }
  }
  return {};
}

bool ArgsExtractor_killCursors(const CommandDoc& doc, std::string& text) {
  bson_iter_t it;
  if (!doc.Find("cursors", it)) {
    text = "no cursors";
    return false;
  }
  if (TypeOf(it) != BSON_TYPE_ARRAY) {
    text = Sprintf("cursors type %s", BsonKindName(TypeOf(it)));
    return false;
  }
  bson_iter_t item;
  if (!bson_iter_recurse(&it, &item)) {
    text = "cursors malformed";
    return false;
  }
  std::string ids;
  while (bson_iter_next(&item)) {
    if (TypeOf(item) != BSON_TYPE_INT64) {
      text = Sprintf("cursor type %s", BsonKindName(TypeOf(item)));
      return false;
    }
    int64_t id = bson_iter_int64(&item);
    if (id < 0) continue;
    if (!ids.empty()) ids.push_back(',');
    ids += std::to_string(id);
  }
  if (item.err_off != 0) {
    text = "cursors malformed";
    return false;
  }
  text = std::move(ids);
  return true;
}

bool ArgsExtractor_authenticate(const CommandDoc& doc, std::string& text) {
  bson_iter_t it;
  if (!doc.Find("user", it)) {
    text = "no user";
    return false;
  }
  if (TypeOf(it) != BSON_TYPE_UTF8) {
    text = Sprintf("user type %s", BsonKindName(TypeOf(it)));
    return false;
  }
  text = std::string(TrimSpace(Utf8Of(it)));
  return true;
}

bool ArgsExtractor_saslstart(const CommandDoc& doc, std::string& text) {
  bson_iter_t it;
  if (!doc.Find("mechanism", it)) {
    text = "no mechanism";
    return false;
  }
  if (TypeOf(it) != BSON_TYPE_UTF8) {
    text = Sprintf("unsupported mechanism type %s", BsonKindName(TypeOf(it)));
    return false;
  }
  const std::string mechanism(Utf8Of(it));
  if (!doc.Find("payload", it)) {
    text = mechanism + " with no payload";
    return false;
  }
  std::string_view payload;
  if (TypeOf(it) == BSON_TYPE_BINARY) {
    bson_subtype_t sub;
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_binary(&it, &sub, &len, &data);
    payload = std::string_view(reinterpret_cast<const char*>(data), data ? len : 0);
  } else if (TypeOf(it) == BSON_TYPE_UTF8) {
    payload = Utf8Of(it);
  } else {
    text = Sprintf("%s with payload type %s", mechanism, BsonKindName(TypeOf(it)));
    return false;
  }
  if (mechanism == "PLAIN") return ArgsExtractor_saslstart_Plain(payload, text);
  if (mechanism == "SCRAM-SHA-1") return ArgsExtractor_saslstart_ScramShaX(payload, "1", text);
  if (mechanism == "SCRAM-SHA-256") return ArgsExtractor_saslstart_ScramShaX(payload, "256", text);
  text = "unsupported mechanism " + mechanism;
  return false;
}

bool ArgsExtractor_saslstart_Plain(std::string_view payload, std::string& text) {
  // authzid NUL authcid NUL password, or authcid NUL password. Only the name comes back.
  std::string_view parts[3];
  size_t count = 0;
  size_t pos = 0;
  for (;;) {
    size_t end = payload.find('\0', pos);
    if (count < 3)
      parts[count] = payload.substr(pos, end == std::string_view::npos ? end : end - pos);
    ++count;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if ((count == 2 && !parts[0].empty()) ||
      (count == 3 && !parts[0].empty() && parts[0] == parts[1])) {
    text = std::string(TrimSpace(parts[0]));
    return true;
  }
  text = Sprintf("PLAIN with %d parts", count);
  return false;
}

bool ArgsExtractor_saslstart_ScramShaX(std::string_view payload, std::string_view variant,
                                       std::string& text) {
  if (payload == "xxx") {  // the server shows the client's first message redacted
    text = "censored";
    return true;
  }
  std::string_view parts[4];
  size_t count = 0;
  size_t pos = 0;
  for (;;) {
    size_t end = payload.find(',', pos);
    if (count < 4)
      parts[count] = payload.substr(pos, end == std::string_view::npos ? end : end - pos);
    ++count;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (count == 4 && parts[0] == "n" && parts[1].empty() && parts[2].substr(0, 2) == "n=" &&
      parts[3].substr(0, 2) == "r=") {
    text = std::string(TrimSpace(parts[2].substr(2)));
    return true;
  }
  text = Sprintf("SCRAM-SHA-%s with %d parts", variant, count);
  return false;
}

// ---------------------------------------------------------------------------------------------
// ParseBSON.

ParseResult ParseBSON(const bson_t* doc, std::string& buf, bool is_filter) {
  ParseResult r;
  ParseBSON(doc, buf, is_filter, r);
  return r;
}

void ParseBSON(const bson_t* doc, std::string& buf, bool is_filter, ParseResult& out) {
  ParseBSON(doc, buf, is_filter, out, ParserOptions{});
}

void ParseBSON(const bson_t* doc, std::string& buf, bool is_filter, ParseResult& out,
               const ParserOptions& opts) {
  out.Clear();
  const size_t limit = static_cast<size_t>(ClampDigestLength(opts.max_digest_length));
  const int tag_delims = opts.tag_delimiters.size() == 2
                             ? (static_cast<uint8_t>(opts.tag_delimiters[0]) << 8) |
                                   static_cast<uint8_t>(opts.tag_delimiters[1])
                             : -1;
  // The caller's prefix counts towards the limit; every way out leaves at most the limit.
  if (buf.size() > limit) buf.resize(limit);
  CommandDoc cmd(doc);
  if (cmd.Malformed()) return Empty(out, false);

  bool sort = true;
  std::string_view troublesome;
  std::string_view method;
  // The command name, trimmed, lower-cased, without one leading "_"; per-thread storage so that
  // long names cost no allocation.
  static thread_local std::string name;
  static thread_local std::string digested_method;
  name.clear();

  if (is_filter) {
    method = "find";
  } else {
    if (cmd.Empty()) return Empty(out, false);
    for (;;) {
      name.assign(TrimSpace(KeyOf(cmd.First())));
      LowerAscii(name);
      if (!name.empty() && name[0] == '_') name.erase(0, 1);
      if (name != "$query" && name != "query") break;
      if (TypeOf(cmd.First()) != BSON_TYPE_DOCUMENT) break;
      bson_iter_t inner;
      if (!bson_iter_recurse(&cmd.First(), &inner)) return Empty(out, false);
      if (!bson_iter_next(&inner)) {
        if (inner.err_off != 0) return Empty(out, false);
        break;  // an empty wrapper is not a wrapper
      }
      cmd.ReplaceFirst(inner);
      out.wrapped_command.assign(TrimSpace(KeyOf(inner)));
    }
    if (name == "$msg") return Empty(out, false);

    const MongoMethodDesc* desc = LookupCommand(name);
    if (desc == nullptr) {
      if (FirstTime(Logged().unknown_methods, name)) log::Println("Unknown method", name);
      digested_method.clear();
      DigestStringAppend(name, digested_method);
      method = digested_method;
      sort = true;
    } else {
      sort = desc->ItsAfind;
      if (desc->HasCollection) {
        if (desc->CollExtractor != nullptr) {
          out.collection = desc->CollExtractor(cmd);
        } else if (TypeOf(cmd.First()) == BSON_TYPE_UTF8) {
          out.collection.assign(TrimSpace(Utf8Of(cmd.First())));
        }
        if (out.collection.empty()) {
          if (log::Enabled(log::DEBUG)) {
            log::Debugf("cannot get collection %s", DumpDoc(doc));
          }
          return Empty(out, false);
        }
        DigestStringAppend(out.collection, buf);
        buf.push_back('.');
      }
      if (desc->ArgsExtractor != nullptr) {
        std::string text;
        if (!desc->ArgsExtractor(cmd, text)) {
          if (FirstTime(Logged().extractor_errors, text)) {
            log::Warnf("invalid args for command [%s] err=%s", name, text);
          }
          if (buf.size() > limit) buf.resize(limit);
          return Empty(out, false);
        }
        out.args = std::move(text);
      }
      troublesome = desc->TroublesomeField;
      if (!troublesome.empty()) sort = true;
      method = name;
    }
    cmd.DropFirst();
  }

  if (buf.size() > limit) buf.resize(limit);
  buf.append(method);
  buf.push_back('(');
  if (buf.size() > limit) buf.resize(limit);

  Renderer r(buf, limit, cmd, out, tag_delims);
  const bool ok = r.Arguments(sort, troublesome);

  const bool truncated = buf.size() >= limit;
  if (truncated) {
    buf.resize(limit);
  } else {
    buf.push_back(')');
  }
  if (!ok) {
    Empty(out, r.failure() == Fail::kUnsupported);
    return;
  }
  if (method.empty()) {
    // A name that digests to nothing names no command: no result, and no tags of its comment.
    Empty(out, false);
    return;
  }
  out.method.assign(method);
  out.truncated = truncated;
}

}  // namespace kx::query

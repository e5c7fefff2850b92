#include "query/sample_filter.h"

#include <re2/re2.h>

#include <mutex>

namespace kx::query {

namespace {

Result<std::unique_ptr<re2::RE2>> Compile(const std::string& expr, const char* kind) {
  if (expr.empty()) return std::unique_ptr<re2::RE2>();
  re2::RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(expr, o);
  if (!re->ok()) return Error(std::string("Invalid ") + kind + " pattern: " + re->error());
  return re;
}

}  // namespace

PatternFilter::~PatternFilter() = default;

Result<std::shared_ptr<const PatternFilter>> PatternFilter::New(const std::string& whitelist,
                                                                const std::string& blacklist) {
  auto white = Compile(whitelist, "whitelist");
  if (!white.ok()) return white.error();
  auto black = Compile(blacklist, "blacklist");
  if (!black.ok()) return black.error();
  std::shared_ptr<PatternFilter> f(new PatternFilter());
  f->whitelist_ = std::move(*white);
  f->blacklist_ = std::move(*black);
  return std::shared_ptr<const PatternFilter>(std::move(f));
}

bool PatternFilter::Accepts(std::string_view text) const {
  if (blacklist_ && re2::RE2::PartialMatch(text, *blacklist_)) return false;
  return !whitelist_ || re2::RE2::PartialMatch(text, *whitelist_);
}

CommentPattern::~CommentPattern() = default;

Result<std::shared_ptr<const CommentPattern>> CommentPattern::New(const std::string& expr) {
  auto re = Compile(expr, "comment");
  if (!re.ok()) return re.error();
  std::shared_ptr<CommentPattern> p(new CommentPattern());
  p->re_ = std::move(*re);
  return std::shared_ptr<const CommentPattern>(std::move(p));
}

std::optional<std::string_view> CommentPattern::FirstMatch(std::string_view text) const {
  if (!re_) return std::nullopt;
  re2::StringPiece m;
  if (!re_->Match(text, 0, text.size(), re2::RE2::UNANCHORED, &m, 1)) return std::nullopt;
  return std::string_view(m.data(), m.size());
}

void SampleTextWhitelist::Add(uint64_t query_id) {
  std::unique_lock<std::shared_mutex> g(mu_);
  ids_.insert(query_id);
}

bool SampleTextWhitelist::Contains(uint64_t query_id) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return ids_.count(query_id) != 0;
}

size_t SampleTextWhitelist::Size() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return ids_.size();
}

}  // namespace kx::query

#include "tags/syncer.h"

#include <algorithm>

#include "core/format.h"
#include "core/task.h"
#include "log/log.h"

namespace kx::tags {

namespace {

constexpr int64_t kSyncPeriod = 60;

bool Allowed(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
         c == ',' || c == ':' || c == '_' || c == '#' || c == '-';
}

// Length of the UTF-8 character at s[i], or 1 for a byte that does not start a valid one.
size_t CharLen(const std::string& s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n <= 1 || i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  // Overlong forms and surrogates are not characters either.
  uint32_t cp = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 1;
  return n;
}

bool SameAdditions(const std::vector<api::Tag>& a, const std::vector<api::Tag>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& t : a) {
    bool found = std::any_of(b.begin(), b.end(), [&](const api::Tag& o) {
      return o.Key == t.Key && o.Value == t.Value;
    });
    if (!found) return false;
  }
  return true;
}

std::string TagList(const std::vector<api::Tag>& tags) {
  std::string out = "[";
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += " ";
    out += "{" + tags[i].Key + " " + tags[i].Value + "}";
  }
  return out + "]";
}

}  // namespace

std::string CleanTagText(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = CharLen(s, i);
    if (n == 1 && Allowed(static_cast<unsigned char>(s[i]))) {
      out += s[i];
    } else {
      out += '_';
    }
    i += n;
  }
  return out;
}

std::vector<api::Tag> CleanTags(const std::vector<api::Tag>& tags) {
  std::map<std::string, std::string> best;
  for (const auto& t : tags) {
    std::string key = CleanTagText(t.Key);
    if (key.empty()) continue;
    std::string value = CleanTagText(t.Value);
    auto it = best.find(key);
    if (it == best.end() || value > it->second) best[key] = value;
  }
  std::vector<api::Tag> out;
  out.reserve(best.size());
  for (auto& [k, v] : best) out.push_back(api::Tag{k, v});
  return out;
}

Syncer::Syncer(uint64_t host, SubscriberPtr sub, health::ServicePtr api, std::string mode)
    : host_(host), sub_(std::move(sub)), api_(std::move(api)), mode_(std::move(mode)) {}

size_t Syncer::Sources() const {
  std::lock_guard<std::mutex> g(mu_);
  return sources_.size();
}

std::map<std::string, api::TagsPayload> Syncer::Stored() const {
  std::lock_guard<std::mutex> g(mu_);
  return tags_;
}

TagsQueue Syncer::AddSource(const std::string& name) {
  TagsQueue q = MakeChan<api::TagsPayload>(1);
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = sources_.find(name);
    if (it != sources_.end()) log::Fatalln("tag source", name, "already registered:", it->second);
    sources_[name] = true;
  }
  Go("tagSource:" + name, [self = shared_from_this(), name, q] { self->RunSource(name, q); });
  return q;
}

void Syncer::RunSource(const std::string& name, const TagsQueue& q) {
  while (auto p = q->Recv()) {
    api::TagsPayload cleaned;
    cleaned.Additions = CleanTags(p->Additions);
    std::lock_guard<std::mutex> g(mu_);
    tags_[name] = std::move(cleaned);
  }
  std::lock_guard<std::mutex> g(mu_);
  auto it = tags_.find(name);
  if (it == tags_.end() || it->second.Additions.empty()) {
    tags_.erase(name);
    sources_.erase(name);
  } else {
    sources_[name] = false;
  }
}

void Syncer::Sync(api::TagsPayload& last) {
  std::vector<api::Tag> merged;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (tags_.empty()) return;
    if (mode_ == "mirror" && tags_.size() != sources_.size()) return;
    for (const auto& [name, p] : tags_) {
      merged.insert(merged.end(), p.Additions.begin(), p.Additions.end());
    }
  }
  api::TagsPayload payload;
  payload.Additions = CleanTags(merged);
  if (SameAdditions(payload.Additions, last.Additions)) return;
  if (mode_ == "mirror") payload.Removals = {"*"};
  health::Reply reply;
  Error err = api_->ModifyTags(host_, payload.Additions, payload.Removals, &reply);
  if (reply.StatusCode != 0 && reply.StatusCode != 200) {
    log::Warnln("can't update tags: HTTP", reply.StatusCode);
  } else if (err) {
    log::Warnln("can't update tags:", err.Message());
  } else {
    log::Println("updated tags to", TagList(payload.Additions));
  }
  last = std::move(payload);
}

void Syncer::Run(const ChanPtr<TimePoint>& ticks) {
  api::TagsPayload last;
  while (ticks->Recv()) Sync(last);
  sub_->Unsubscribe();
}

SyncerPtr NewSyncer(uint64_t host, SubscriberPtr sub, health::ServicePtr api,
                    const std::string& mode) {
  auto s = std::make_shared<Syncer>(host, std::move(sub), std::move(api), mode);
  s->sub_->SetPeriod(kSyncPeriod, 0);
  // Start the subscription here rather than in the task: ticks reach only started subscriptions,
  // so the minute counts from now, not from whenever the task gets to run.
  ChanPtr<TimePoint> ticks = s->sub_->C();
  Go("TagSyncer", [s, ticks] { s->Run(ticks); });
  return s;
}

SyncerPtr StartTagSyncer(uint64_t host, SubscriberPtr sub, health::ServicePtr api,
                         const std::string& mode, const std::vector<std::string>& host_tags) {
  SyncerPtr s = NewSyncer(host, std::move(sub), std::move(api), mode);
  if (!host_tags.empty()) {
    TagsQueue q = s->AddSource("HostTags");
    api::TagsPayload p;
    for (const auto& t : host_tags) p.Additions.push_back(api::Tag{t, ""});
    q->Send(std::move(p));
  }
  return s;
}

}  // namespace kx::tags

/*
 * Turns queued query samples into posted batches, at most one per tick. A sample leaves the queue
 * in TryGetSample, which runs it through FilterSample; survivors collect in the send loop's batch,
 * give up their texts when a save function is set, and are copied into the request body. Samples
 * are changed in place through their pointers. A batch is dropped after its post, whether or not
 * that succeeded.
 */
#include "samples/sender.h"

#include <string>
#include <utility>

#include "log/log.h"
#include "samples/digester.h"

namespace kx::samples {

namespace {

// With keep_reason a reason the sample already carries survives; otherwise the new one replaces
// it.
void ClearText(api::QuerySample& s, const char* reason, bool keep_reason = false) {
  s.Text.clear();
  if (!keep_reason || s.TextEmptyReason.empty()) s.TextEmptyReason = reason;
  s.Truncated = false;
}

// Comment mode: the text becomes its comments, or the pattern's first match in them.
void KeepComments(api::QuerySample& s, const SenderSettings& st) {
  std::string comments = Digest(s.Text, kDigestComments, st.max_digest_length).comments;
  s.Truncated = false;
  if (comments.empty()) {
    ClearText(s, "comments-empty");
    return;
  }
  if (st.any_comment || !st.comment_pattern) {
    s.Text = std::move(comments);
    return;
  }
  auto match = st.comment_pattern->FirstMatch(comments);
  if (!match) {
    ClearText(s, "comments-mismatch");
    return;
  }
  std::string text(*match);
  if (text.rfind("/*", 0) != 0) text.insert(0, "/* ");
  if (text.size() < 2 || text.compare(text.size() - 2, 2, "*/") != 0) text += " */";
  s.Text = std::move(text);
}

// The counters restart after each report, so a line covers only what was sent since the previous
// one.
void Summary(uint64_t& sent, uint64_t& bundles) {
  if (sent == 0) return;
  log::Printf("sent %d query samples (%d bundles) to API", sent, bundles);
  sent = 0;
  bundles = 0;
}

}  // namespace

Result<SenderSettings> SenderSettings::FromConfig(
    const config::AgentConfig& cfg, std::shared_ptr<const query::PatternFilter> filter,
    std::shared_ptr<const query::SampleTextWhitelist> wl) {
  SenderSettings st;
  st.disable_sampling = cfg.options.disable_sampling;
  st.disable_sampling_text = cfg.options.disable_sampling_text;
  st.comment_mode = cfg.digester.comments_only;
  st.any_comment = cfg.digester.any_comment;
  if (st.comment_mode && !st.any_comment) {
    auto p = query::CommentPattern::New(cfg.digester.comment_pattern);
    if (!p.ok()) return p.error();
    st.comment_pattern = *p;
  }
  // Zero or a negative setting leaves the default of 2048 in place.
  if (cfg.digester.max_digest_length > 0) {
    st.max_digest_length = static_cast<size_t>(cfg.digester.max_digest_length);
  }
  st.filter = std::move(filter);
  st.text_whitelist = std::move(wl);
  return st;
}

bool FilterSample(api::QuerySample& s, const SenderSettings& st) {
  if (st.disable_sampling) return false;
  if (st.filter && !st.filter->Accepts(s.Text)) return false;
  // A whitelisted query is not finished here: it goes on to the empty-text and comment rules.
  if (st.disable_sampling_text && !(st.text_whitelist && st.text_whitelist->Contains(s.Query))) {
    ClearText(s, "text-disabled");
  } else if (s.Text.empty() || s.Text == "/**/") {
    ClearText(s, "text-empty", true);
  } else if (st.comment_mode) {
    KeepComments(s, st);
  }
  return true;
}

TakenSample TryGetSample(const ChanPtr<api::QuerySamplePtr>& samples, const SenderSettings& st) {
  TakenSample r;
  std::optional<api::QuerySamplePtr> v;
  switch (samples->TryRecv(v)) {
    case RecvStatus::kClosed:
      r.open = false;
      return r;
    case RecvStatus::kValue:
      break;
    default:
      return r;
  }
  // Set even when the sample is null or gets dropped, so the caller can tell a discarded sample
  // from an empty queue and goes on draining.
  r.taken = true;
  if (*v && FilterSample(**v, st)) r.sample = std::move(*v);
  return r;
}

void PreProcessSecGwSamples(std::vector<api::QuerySamplePtr>& batch, const SaveSamplesFunc& save) {
  std::vector<api::SgQuerySample> records;
  // Remembers which batch entry each record came from, since samples with nothing to move get no
  // record: if only entries 0 and 2 have texts, this is {0, 2} and the second hash goes to entry
  // 2.
  std::vector<size_t> positions;
  for (size_t i = 0; i < batch.size(); ++i) {
    api::QuerySample& s = *batch[i];
    api::SgQuerySample rec;
    bool moved = false;
    if (!s.Text.empty()) {
      rec.Text = std::exchange(s.Text, {});
      moved = true;
    }
    if (s.Plan && !s.Plan->empty()) {
      rec.Plan.Text = std::move(*s.Plan);
      s.Plan.reset();
      moved = true;
    }
    if (s.ExplainError && !s.ExplainError->Message.empty()) {
      rec.PlanErrMsg = std::move(s.ExplainError->Message);
      s.ExplainError.reset();
      moved = true;
    }
    if (!moved) continue;
    records.push_back(std::move(rec));
    positions.push_back(i);
  }
  if (records.empty()) return;
  api::SaveSamplesResponse resp;
  Error err = save(records, &resp);
  // The counts must match before hashes are paired with records by index. On failure the moved
  // fields are not put back, so the samples go on without them.
  if (!err && resp.Hashes.size() == records.size()) {
    for (size_t k = 0; k < positions.size(); ++k)
      batch[positions[k]]->Text = "KXSG:" + resp.Hashes[k];
    return;
  }
  log::Warnf("SG SaveSamples failed [%d/%d]: %v", records.size(), resp.Hashes.size(),
             err ? err.Message() : std::string("<nil>"));
}

void SendQuerySamplesToAPI(const ChanPtr<api::QuerySamplePtr>& samples,
                           const ChanPtr<TimePoint>& ticks, proc::State& task,
                           const SenderSettings& st, const PostSamplesFunc& post,
                           const SaveSamplesFunc& save) {
  uint64_t sent = 0;
  uint64_t bundles = 0;
  uint64_t tick_count = 0;
  std::vector<api::QuerySamplePtr> batch;
  std::vector<api::QuerySample> body;
  bool open = true;
  while (open && ticks->Recv()) {
    for (;;) {
      TakenSample t = TryGetSample(samples, st);
      // Samples taken before the close was seen are still posted below; open only ends the outer
      // loop.
      if (!t.open) {
        log::Println("Samples channel closed, exiting SendQuerySamplesToAPI");
        open = false;
        break;
      }
      if (!t.taken) break;
      if (t.sample) batch.push_back(std::move(t.sample));
    }
    if (!batch.empty()) {
      if (save) PreProcessSecGwSamples(batch, save);
      body.clear();
      body.reserve(batch.size());
      for (const auto& s : batch) body.push_back(*s);
      if (Error err = post(body)) {
        task.Error("");
        log::Warnf("error sending %d samples to API: %s", batch.size(), err.Message());
      } else {
        task.Ok();
        sent += batch.size();
        ++bundles;
      }
      batch.clear();
    }
    // Ticks without a batch count too, so a summary is due at ticks 60, 120 and so on.
    if (++tick_count % 60 == 0) Summary(sent, bundles);
  }
  Summary(sent, bundles);
}

}  // namespace kx::samples

// The sample sender: once per tick, drains the sample queue, filters every sample and rewrites its
// text (TryGetSample), moves texts and plans to the security gateway when one is configured
// (PreProcessSecGwSamples) and posts the batch to the service ("POST" "/queries/samples").
//
// Text rules, in order: "disable-sampling" drops the sample; a text the pattern filter rejects
// drops it; with "disable-sampling-text" a text whose query is not in the sample-text whitelist is
// cleared ("text-disabled"); an empty text or "/**/" is cleared ("text-empty" unless a reason is
// already set); in comment mode ("query-comment-pattern") the text becomes its collected comments
// ("*"), or the first match of the pattern in them ("comments-empty", "comments-mismatch" when
// there is nothing to send).
//
// Runs on the sender's task; the settings are read-only and may be shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "api/records.h"
#include "config/agent_config.h"
#include "core/chan.h"
#include "core/error.h"
#include "proc/checkin_registry.h"
#include "query/sample_filter.h"

namespace kx::samples {

struct SenderSettings {
  bool disable_sampling = false;                                 // "disable-sampling"
  bool disable_sampling_text = false;                            // "disable-sampling-text"
  bool comment_mode = false;                                     // "query-comment-pattern" set
  bool any_comment = false;                                      // ... to "*"
  std::shared_ptr<const query::CommentPattern> comment_pattern;  // ... to anything else
  size_t max_digest_length = 2048;                               // "max-digest-length"
  std::shared_ptr<const query::PatternFilter> filter;            // none: every text passes
  std::shared_ptr<const query::SampleTextWhitelist> text_whitelist;

  // From the agent's configuration; fails only on a comment pattern that does not compile.
  static Result<SenderSettings> FromConfig(const config::AgentConfig& cfg,
                                           std::shared_ptr<const query::PatternFilter> filter,
                                           std::shared_ptr<const query::SampleTextWhitelist> wl);
};

// Posts one batch to "/queries/samples".
using PostSamplesFunc = std::function<Error(const std::vector<api::QuerySample>& batch)>;
// The gateway's SaveSamples.
using SaveSamplesFunc = std::function<Error(const std::vector<api::SgQuerySample>& samples,
                                            api::SaveSamplesResponse* out)>;

// Applies the text rules to one sample; false when it is dropped.
bool FilterSample(api::QuerySample& s, const SenderSettings& st);

struct TakenSample {
  api::QuerySamplePtr sample;  // null when nothing was taken or the sample was dropped
  bool open = true;            // the queue is still open
  bool taken = false;          // a sample was taken off the queue
};

// Takes one sample without waiting and applies the text rules to it.
TakenSample TryGetSample(const ChanPtr<api::QuerySamplePtr>& samples, const SenderSettings& st);

// Moves the batch's texts, plans and explain messages to the gateway; the samples it saved carry
// "KXSG:" and the gateway's identifier as their text.
void PreProcessSecGwSamples(std::vector<api::QuerySamplePtr>& batch, const SaveSamplesFunc& save);

// Until ticks or samples is closed. save is empty without a security gateway.
void SendQuerySamplesToAPI(const ChanPtr<api::QuerySamplePtr>& samples,
                           const ChanPtr<TimePoint>& ticks, proc::State& task,
                           const SenderSettings& st, const PostSamplesFunc& post,
                           const SaveSamplesFunc& save);

}  // namespace kx::samples

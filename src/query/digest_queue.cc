#include "query/digest_queue.h"

#include <algorithm>

#include "core/format.h"
#include "core/identifier.h"
#include "core/task.h"
#include "log/log.h"

namespace kx::query {

namespace {
constexpr int kFullBatchesToGrow = 3;
}  // namespace

Result<std::shared_ptr<DigestQueue>> DigestQueue::NewDigestQueue(
    size_t queue_size, uint32_t lru_capacity, int obfuscation, BulkCreateFunc api_client,
    CheckinUpdateFunc checkin, ChanPtr<TimePoint> ticks, std::function<void()> quit_func,
    std::function<void(TimePoint)> skip_ticks_until) {
  if (queue_size == 0) return Error("invalid queue size");
  Result<Lru> dict = Lru::New(lru_capacity);
  if (!dict.ok()) return dict.error();
  auto q = std::make_shared<DigestQueue>(queue_size, obfuscation, std::move(*dict),
                                         std::move(api_client), std::move(checkin),
                                         std::move(quit_func), std::move(skip_ticks_until));
  Go("sendDigestsToAPI", [q, ticks] { q->SendDigestsToAPI(ticks); });
  return q;
}

DigestQueue::DigestQueue(size_t queue_size, int obfuscation, Lru dict, BulkCreateFunc api_client,
                         CheckinUpdateFunc checkin, std::function<void()> quit_func,
                         std::function<void(TimePoint)> skip_ticks_until)
    : api_client_(std::move(api_client)),
      checkin_(std::move(checkin)),
      obfuscation_(obfuscation),
      queue_size_(queue_size),
      digest_chan_(MakeChan<Query>(queue_size)),
      dict_(std::move(dict)),
      sender_sleep_(std::move(skip_ticks_until)),
      quit_func_(std::move(quit_func)) {}

QueueStatus DigestQueue::QueueQueryDigest(const Query& query) {
  if (query.Id == 0 || query.Digest.empty()) return kNotQueued;
  std::lock_guard<std::mutex> g(dict_mux_);
  if (dict_.Touch(query.Id)) return kNotQueued;
  if (digest_chan_->TrySend(query) != SendStatus::kSent) return kQueueFull;
  dict_.Push(query.Id);
  sender_sleep_.Wake();
  return kQueued;
}

void DigestQueue::Close() {
  digest_chan_->Close();
  // The sender uploads what is left, and ends, at its next tick.
  std::lock_guard<std::mutex> g(dict_mux_);
  sender_sleep_.Wake();
}

std::string DigestQueue::String() {
  std::lock_guard<std::mutex> g(dict_mux_);
  Result<std::string> ids = dict_.String();
  return Sprintf("queue[%d]:%d lru[%d]:{%s}", queue_size_, digest_chan_->Len(), dict_.Cap(),
                 ids.ok() ? *ids : ids.error().Message());
}

void DigestQueue::checkin(const char* status) {
  if (checkin_) checkin_(kTaskName, status, "");
}

void DigestQueue::SendDigestsToAPI(ChanPtr<TimePoint> ticks) {
  checkin("Started");
  struct OnExit {
    DigestQueue* q;
    ~OnExit() {
      if (q->quit_func_) q->quit_func_();
      q->checkin("Exited");
      q->done_->Close();
    }
  } on_exit{this};

  SenderState st;
  st.pending.reserve(queue_size_);
  while (ticks->Recv()) {
    const bool go_on = HandleTick(st);
    ticks_handled_.fetch_add(1);
    if (!go_on) return;
    if (st.pending.empty()) {
      // Nothing to upload: sleep through the ticks until a digest is queued. The check and the
      // offers share the lock, so no digest can slip in between unseen.
      std::lock_guard<std::mutex> g(dict_mux_);
      if (digest_chan_->Len() == 0 && !digest_chan_->Closed()) sender_sleep_.Sleep();
    }
  }
}

bool DigestQueue::HandleTick(SenderState& st) {
  std::vector<Query>& pending = st.pending;
  bool input_closed = false;
  while (pending.size() < queue_size_) {
    std::optional<Query> q;
    RecvStatus rs = digest_chan_->TryRecv(q);
    if (rs != RecvStatus::kValue) {
      input_closed = rs == RecvStatus::kClosed;
      break;
    }
    if (obfuscation_ >= 2) q->Digest.clear();  // checksum mode: identifiers only
    pending.push_back(std::move(*q));
  }
  if (input_closed) {
    FlushQueries(pending);
    return false;
  }
  if (pending.empty()) return true;

  const size_t n = std::min(st.batch_size, pending.size());
  const std::vector<Query> batch(pending.begin(), pending.begin() + n);
  if (FlushQueries(batch)) {
    checkin("OK");
    pending.erase(pending.begin(), pending.begin() + n);
    if (n == st.batch_size) {
      ++st.full_streak;
      if (st.full_streak >= kFullBatchesToGrow && pending.size() > st.batch_size) {
        st.batch_size *= 2;
        st.full_streak = 0;
      }
    } else {
      st.full_streak = 0;
    }
  } else {
    checkin("Error");
    if (st.batch_size > 1) st.batch_size /= 2;
    st.full_streak = 0;
    if (pending.size() * 2 > queue_size_) {
      // Give the backlog up rather than let it grow; forgetting the identifiers makes the
      // families come back the next time they are seen.
      std::lock_guard<std::mutex> g(dict_mux_);
      for (const Query& q : pending) dict_.Evict(q.Id);
      pending.clear();
    }
  }
  return true;
}

bool DigestQueue::FlushQueries(const std::vector<Query>& batch) {
  if (batch.empty()) return true;
  if (log::Enabled(log::DEBUG)) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < batch.size() && i < 6; ++i) ids.push_back(FormatID(batch[i].Id));
    if (batch.size() > 6) ids.push_back(Sprintf("...(%d more)", batch.size() - 6));
    log::Debugf("-> QueryAPI: %v", ids);
  }
  Error err = api_client_ ? api_client_(batch) : Error("no query API");
  if (err) {
    log::Warnf("error sending %d digests to the API: %v", batch.size(), err);
    return false;
  }
  log::Debugf("Sent %d Digests to the API without error", batch.size());
  return true;
}

}  // namespace kx::query

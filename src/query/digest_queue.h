// The digest queue: tells the service, once, about every query family the agent sees.
//
// The current-operations collector offers each identified query (QueueQueryDigest). The queue
// drops identifiers it has queued recently (a fixed-capacity LRU set, "max-query-slots"), puts
// the rest into a bounded input queue without waiting, and a sender task uploads them, at most
// one request per tick of its ticker subscription, through the service's query API ("PUT"
// "/queries"). The batch size adapts: 64 at first, doubled after three full batches in a row
// while the backlog is larger than a batch, halved after each failed upload; a backlog of more
// than half the queue after a failure is given up and its identifiers forgotten, so they are
// offered again when next seen.
//
// The queue reaches the rest of the agent only through two injected functions, bound at start-up:
// the upload (BulkCreateFunc) and the check-in status update (CheckinUpdateFunc).
//
// Thread-safety: QueueQueryDigest, Close and String may be called from any task. The LRU set is
// guarded by one lock; the input queue is the only hand-over to the sender, which alone owns the
// pending list.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/ticker.h"
#include "query/lru.h"

namespace kx::query {

// One query family as the service's query API takes it (Id and Digest; the collector leaves the
// other fields empty).
using Query = api::Query;

// Result of QueueQueryDigest.
enum QueueStatus : uint8_t {
  kQueued = 1,
  kNotQueued = 2,  // unusable record (Id 0 or empty Digest), or the identifier is known already
  kQueueFull = 3,  // input queue full; the identifier is not remembered
};

// Uploads a batch of queries ("PUT" "/queries"); the empty Error on success.
using BulkCreateFunc = std::function<Error(const std::vector<Query>& queries)>;
// Records a task status in the check-in registry (task name, status text, event text).
using CheckinUpdateFunc =
    std::function<void(const std::string& task, const std::string& status,
                       const std::string& event)>;

// What the current-operations collector sees of the digest queue.
class DigestSink {
 public:
  virtual ~DigestSink() = default;
  virtual QueueStatus QueueQueryDigest(const Query& query) = 0;
};

class DigestQueue final : public DigestSink, public std::enable_shared_from_this<DigestQueue> {
 public:
  // The check-in task name of the sender.
  static constexpr const char* kTaskName = "SendDigestsToAPI";

  // Creates the queue and starts its sender on ticks. quitFunc (may be empty) runs when the
  // sender ends, before its "Exited" status. Fails with "invalid list capacity" for an LRU
  // capacity of 0 and "invalid queue size" for a queue size of 0.
  // queueSize bounds the input queue and the pending list (the entry passes 2000); lruCapacity is
  // the option "max-query-slots"; obfuscation the option "query-obfuscation" (2 or more: checksum
  // mode, no digest text is sent). skip_ticks_until, when given, leaves out the ticks of the
  // sender's subscription before a time (Subscriber::SkipUntil): with nothing pending and nothing
  // queued the sender sleeps through its ticks, and the next digest queued gives them back.
  static Result<std::shared_ptr<DigestQueue>> NewDigestQueue(
      size_t queue_size, uint32_t lru_capacity, int obfuscation, BulkCreateFunc api_client,
      CheckinUpdateFunc checkin, ChanPtr<TimePoint> ticks, std::function<void()> quit_func,
      std::function<void(TimePoint)> skip_ticks_until = {});

  // Offers one query; never waits.
  QueueStatus QueueQueryDigest(const Query& query) override;
  // Closes the input queue: the sender uploads everything pending at its next tick and ends.
  // Nothing may be offered afterwards.
  void Close();
  // "queue[%d]:%d lru[%d]:{%s}": queue size, digests waiting in the input queue, LRU capacity,
  // identifiers of the LRU set newest first.
  std::string String();
  // Closed once the sender task has ended.
  SignalPtr Done() const { return done_; }
  // Ticks the sender has finished handling (for diagnostics and tests).
  uint64_t TicksHandled() const { return ticks_handled_.load(); }

  DigestQueue(size_t queue_size, int obfuscation, Lru dict, BulkCreateFunc api_client,
              CheckinUpdateFunc checkin, std::function<void()> quit_func,
              std::function<void(TimePoint)> skip_ticks_until = {});

 private:
  // The sender's own state: the pending list, the batch size and the streak of full batches.
  struct SenderState {
    std::vector<Query> pending;
    size_t batch_size = 64;
    int full_streak = 0;
  };
  void SendDigestsToAPI(ChanPtr<TimePoint> ticks);
  // One tick of the sender; false when it must end (the input queue was closed).
  bool HandleTick(SenderState& st);
  bool FlushQueries(const std::vector<Query>& batch);
  void checkin(const char* status);

  const BulkCreateFunc api_client_;
  const CheckinUpdateFunc checkin_;
  const int obfuscation_;
  const size_t queue_size_;
  const ChanPtr<Query> digest_chan_;
  std::mutex dict_mux_;
  Lru dict_;
  TickSleep sender_sleep_;  // under dict_mux_, like every offer to the input queue
  const std::function<void()> quit_func_;
  const SignalPtr done_ = MakeSignal();
  std::atomic<uint64_t> ticks_handled_{0};
};

}  // namespace kx::query

// The sender loops that drain the agent's sample queue into an aggregator client.
//
//  - PacketSender: binary batches of at most 508 bytes as datagrams, paced within each second.
//    Samples of the current second are held in a pending list and drained on a 29 ms pacing tick
//    between 29 ms and 725 ms into the second, at about the rate the agent produced metrics in
//    earlier seconds; samples for past seconds go at once; a sample of the current second that
//    arrives at 725 ms or later first flushes the pending list, then goes at once.
//  - StreamSender: binary batches of at most 7735 bytes on a byte stream, at once.
//  - TextSender: text lines in datagrams closed at 508 bytes, at once.
//
// Every sender adds the self-metric "agents.<agent>.metrics_sent.count" (the number of points the
// sample had) to each non-empty sample, keeps five statistics that it logs and resets every 600
// seconds, logs them once more when the queue is closed and drained, and then returns. A metric
// name longer than 255 bytes cannot be expressed in a binary entry: that observation is left out
// (the rest of its sample is sent) and recorded as the last error.
//
// Time comes from the injected Clock. Each sender is used by one task only.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/clock.h"
#include "core/error.h"
#include "metrics/aggr_client.h"
#include "metrics/sample.h"

namespace kx::metrics {

// Receives the senders' log lines; may be empty.
using Logger = std::function<void(const std::string&)>;

inline constexpr Duration kPacingTick = std::chrono::milliseconds(29);
inline constexpr Duration kSendingWindowEnd = std::chrono::milliseconds(725);
inline constexpr Duration kStatsInterval = std::chrono::seconds(600);

struct SenderStats {
  int64_t metrics = 0;       // observations handed to the client
  int64_t bytes = 0;         // lengths of the buffers handed to the client
  int64_t writes = 0;        // buffers handed to the client (each a write of its own)
  int64_t write_errors = 0;  // failed or short writes
  Error last_error;
};

class SenderBase {
 public:
  const SenderStats& Stats() const { return stats_; }

 protected:
  // name: the loop's name in its log lines ("sendGobsToAggregatorPacket", ...).
  SenderBase(Client& client, const std::string& agent_name, Logger logger, Clock& clock,
             std::string name);

  void AddSelfMetric(Sample& s) const;
  // Cuts s into batches of at most batch_len_ bytes and writes each one, up to
  // batches_per_write_ of them with one WriteEach.
  void SendBinary(const Sample& s);
  // Sizes the encoding buffer.
  void SetBatches(size_t batch_len, size_t batches_per_write);
  void LogStats(bool exiting);

  // Runs on_sample for every sample, logging the statistics every 600 seconds, until the queue is
  // closed and drained; before_wait(now) may act and returns the next deadline it wants.
  void Loop(Chan<Sample>& samples, const std::function<void(Sample)>& on_sample,
            const std::function<TimePoint(TimePoint)>& before_wait);

  Client& client_;
  std::string self_metric_;  // empty: none
  Logger logger_;
  Clock& clock_;
  std::string name_;
  SenderStats stats_;
  size_t batch_len_ = 0;
  size_t batches_per_write_ = 1;
  std::vector<uint8_t> buf_;  // batches_per_write_ slots of batch_len_ bytes
  std::vector<iovec> batches_;
  std::vector<size_t> batch_counts_;  // observations per batch
  std::vector<Result<size_t>> written_;
  std::vector<Observation> obs_;

 public:
  // Loop iterations that reached their wait; tests use it to know the loop is idle.
  uint64_t Waits() const { return waits_.load(); }

 private:
  std::atomic<uint64_t> waits_{0};
};

class PacketSender : public SenderBase {
 public:
  // start_delay: the pause before the pacing timer starts; random below 29 ms when absent.
  PacketSender(Client& client, const std::string& agent_name, Logger logger, Clock& clock,
               std::optional<Duration> start_delay = std::nullopt);

  // Runs until samples is closed and drained, then flushes and logs the exiting line.
  void Run(Chan<Sample>& samples);

  // The steps of the loop, reading the clock themselves.
  void OnSample(Sample s);
  void OnPacingTick();
  void Flush();

  double EstimatedRate() const { return rate_; }
  size_t Pending() const { return pending_.size(); }

 private:
  std::optional<Duration> start_delay_;
  std::deque<Sample> pending_;
  int64_t sent_this_second_ = 0;
  int64_t queued_since_update_ = 0;
  double rate_ = 100.0;
};

class StreamSender : public SenderBase {
 public:
  StreamSender(Client& client, const std::string& agent_name, Logger logger, Clock& clock);
  void Run(Chan<Sample>& samples);
};

class TextSender : public SenderBase {
 public:
  TextSender(Client& client, const std::string& agent_name, Logger logger, Clock& clock);
  void Run(Chan<Sample>& samples);
  // Writes one sample as text datagrams. Throws AggregatorFault on an invalid kind code.
  void SendText(Sample s);

 private:
  void WriteBuffer();
  std::string text_;
};

// The binary encoding: a client for address on network "auto", then the packet sender (datagram
// client) or the stream sender; closes the client and puts one token into done (when given).
// Throws AggregatorFault "unable to create client" when the client cannot be created.
void SendGobsToAggregator(const ChanPtr<Sample>& samples, const ChanPtr<int>& done,
                          const std::string& address, const std::string& agent_name,
                          const Logger& logger, Clock& clock = Clock::Real());

// The text encoding, over datagrams only (AggregatorFault "plain over unix socket not yet
// supported" on a stream).
void SendToAggregator(const ChanPtr<Sample>& samples, const ChanPtr<int>& done,
                      const std::string& address, const std::string& agent_name,
                      const Logger& logger, Clock& clock = Clock::Real());

}  // namespace kx::metrics

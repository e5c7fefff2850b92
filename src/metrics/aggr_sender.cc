#include "metrics/aggr_sender.h"

#include <algorithm>
#include <random>
#include <span>

#include "core/format.h"
#include "metrics/aggr_encode.h"

namespace kx::metrics {

namespace {

constexpr size_t kTextBufferCap = 2 * kMaxDatagramBatch;

int64_t NanosIntoSecond(TimePoint t) {
  int64_t ns = UnixNanos(t) % 1'000'000'000;
  return ns < 0 ? ns + 1'000'000'000 : ns;
}

// The first point of the fixed schedule start + k * period that lies after now.
TimePoint NextAfter(TimePoint due, Duration period, TimePoint now) {
  if (due > now) return due;
  auto missed = (now - due) / period + 1;
  return due + missed * period;
}

}  // namespace

SenderBase::SenderBase(Client& client, const std::string& agent_name, Logger logger, Clock& clock,
                       std::string name)
    : client_(client), logger_(std::move(logger)), clock_(clock), name_(std::move(name)) {
  if (!agent_name.empty()) {
    self_metric_ = "agents." + ScrubMetricNameComponent(agent_name) + ".metrics_sent.count";
  }
}

void SenderBase::AddSelfMetric(Sample& s) const {
  if (s.Points.empty() || self_metric_.empty()) return;
  s.Add(self_metric_, static_cast<double>(s.Points.size()), kCount);
}

void SenderBase::SendBinary(const Sample& s) {
  obs_ = s.GetObservations();
  // A name the one-byte length field cannot express is left out rather than cut.
  auto keep = std::remove_if(obs_.begin(), obs_.end(), [this](const Observation& o) {
    if (o.Name.size() <= kMaxNameLen) return false;
    stats_.last_error = Error(Sprintf("metric name of %d bytes left out (limit %d): %s...",
                                      o.Name.size(), kMaxNameLen, o.Name.substr(0, 64)));
    return true;
  });
  obs_.erase(keep, obs_.end());

  std::span<const Observation> rest(obs_);
  while (!rest.empty()) {
    batches_.clear();
    batch_counts_.clear();
    bool encoded_all = true;
    while (!rest.empty() && batches_.size() < batches_per_write_) {
      uint8_t* at = buf_.data() + batches_.size() * batch_len_;
      size_t len = 0;
      size_t n = EncodeObservationsBinbuf(at, batch_len_, rest, &len);
      if (n == 0) {
        encoded_all = false;
        break;
      }
      stats_.metrics += static_cast<int64_t>(n);
      stats_.bytes += static_cast<int64_t>(len);
      ++stats_.writes;
      batches_.push_back(iovec{at, len});
      batch_counts_.push_back(n);
      rest = rest.subspan(n);
    }
    client_.WriteEach(batches_, written_);
    for (size_t i = 0; i < written_.size(); ++i) {
      const Result<size_t>& r = written_[i];
      if (!r.ok()) {
        ++stats_.write_errors;
        stats_.last_error = r.error();
        client_.Reset();
      } else if (*r < batches_[i].iov_len) {
        ++stats_.write_errors;
        stats_.last_error =
            Error(Sprintf("error sending gob (%d obs %d bytes) to aggregator: sent %d bytes",
                          batch_counts_[i], batches_[i].iov_len, *r));
        client_.Reset();
      }
    }
    if (!encoded_all) {
      stats_.last_error = Error("encodeObservationsBinbuf returned 0");
      return;
    }
  }
}

void SenderBase::SetBatches(size_t batch_len, size_t batches_per_write) {
  batch_len_ = batch_len;
  batches_per_write_ = batches_per_write;
  buf_.resize(batch_len * batches_per_write);
}

void SenderBase::LogStats(bool exiting) {
  if (logger_) {
    logger_(
        Sprintf("%s(%s)%s: cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d "
                "(last error: %s)",
                name_, client_.Addr(), exiting ? " (exiting)" : "", stats_.metrics, stats_.bytes,
                stats_.writes, stats_.write_errors,
                stats_.last_error ? stats_.last_error.Message() : std::string("<nil>")));
  }
  if (!exiting) stats_ = SenderStats{};
}

void SenderBase::Loop(Chan<Sample>& samples, const std::function<void(Sample)>& on_sample,
                      const std::function<TimePoint(TimePoint)>& before_wait) {
  TimePoint next_stats = clock_.Now() + kStatsInterval;
  for (;;) {
    TimePoint now = clock_.Now();
    if (now >= next_stats) {
      LogStats(false);
      next_stats = NextAfter(next_stats, kStatsInterval, now);
    }
    TimePoint deadline = next_stats;
    if (before_wait) deadline = std::min(deadline, before_wait(now));
    waits_.fetch_add(1);
    std::optional<Sample> s;
    if (Select().Recv(samples, s).Until(clock_, deadline).Wait() == 0) {
      if (!s) return;
      on_sample(std::move(*s));
    }
  }
}

// ---------------------------------------------------------------------------------------------

PacketSender::PacketSender(Client& client, const std::string& agent_name, Logger logger,
                           Clock& clock, std::optional<Duration> start_delay)
    : SenderBase(client, agent_name, std::move(logger), clock, "sendGobsToAggregatorPacket"),
      start_delay_(start_delay) {
  // A sample of thousands of metrics is hundreds of datagrams: written 64 at a time.
  SetBatches(kMaxDatagramBatch, 64);
}

void PacketSender::Run(Chan<Sample>& samples) {
  Duration delay;
  if (start_delay_) {
    delay = *start_delay_;
  } else {
    // Spread the pacing of agents started together.
    std::mt19937_64 rng(static_cast<uint64_t>(UnixNanos(clock_.Now())));
    delay = Duration(std::uniform_int_distribution<int64_t>(0, kPacingTick.count() - 1)(rng));
  }
  clock_.Sleep(delay);
  TimePoint next_pacing = clock_.Now() + kPacingTick;
  // A pacing tick with nothing queued does nothing, so with nothing queued the sender sleeps until
  // a sample arrives instead of waking every pacing tick. On waking it rejoins the schedule: the
  // ticks that passed meanwhile had nothing to send, a tick due right now still runs.
  bool idle = false;
  Loop(
      samples, [this](Sample s) { OnSample(std::move(s)); },
      [this, &next_pacing, &idle](TimePoint now) {
        if (idle && now > next_pacing) {
          next_pacing = NextAfter(next_pacing, kPacingTick, now - Duration(1));
        }
        if (now >= next_pacing) {
          OnPacingTick();
          next_pacing = NextAfter(next_pacing, kPacingTick, clock_.Now());
        }
        idle = pending_.empty();
        if (idle) return TimePoint::max();
        // A pacing tick in the first 29 ms of a second does nothing: sleep through it.
        TimePoint due = next_pacing;
        while (NanosIntoSecond(due) <= kPacingTick.count()) due += kPacingTick;
        return due;
      });
  Flush();
  LogStats(true);
}

void PacketSender::OnSample(Sample s) {
  AddSelfMetric(s);
  TimePoint now = clock_.Now();
  Ts now_second = ToTs(now);
  int64_t fraction = NanosIntoSecond(now);
  if (s.Timestamp < now_second) {
    SendBinary(s);
  } else if (fraction < kSendingWindowEnd.count()) {
    queued_since_update_ += static_cast<int64_t>(s.Points.size());
    pending_.push_back(std::move(s));
  } else {
    Flush();
    if (queued_since_update_ != 0) {
      rate_ = (static_cast<double>(queued_since_update_) + 14 * rate_) / 15;
      queued_since_update_ = 0;
    }
    SendBinary(s);
  }
}

void PacketSender::OnPacingTick() {
  int64_t fraction = NanosIntoSecond(clock_.Now());
  if (fraction <= kPacingTick.count()) return;
  if (fraction > kSendingWindowEnd.count()) {
    Flush();
    return;
  }
  if (pending_.empty()) return;
  double elapsed = static_cast<double>(fraction - kPacingTick.count());
  int64_t quota = (static_cast<int64_t>(3 * rate_) + 25) / 50;
  auto catch_up =
      static_cast<int64_t>(elapsed / static_cast<double>(kSendingWindowEnd.count()) * rate_ -
                           static_cast<double>(sent_this_second_));
  int64_t target = sent_this_second_ + std::min(quota, catch_up);
  while (!pending_.empty()) {
    Sample s = std::move(pending_.front());
    pending_.pop_front();
    sent_this_second_ += static_cast<int64_t>(s.Points.size());
    SendBinary(s);
    if (sent_this_second_ >= target) break;
  }
}

void PacketSender::Flush() {
  if (pending_.empty()) return;
  while (!pending_.empty()) {
    Sample s = std::move(pending_.front());
    pending_.pop_front();
    SendBinary(s);
  }
  sent_this_second_ = 0;
}

// ---------------------------------------------------------------------------------------------

StreamSender::StreamSender(Client& client, const std::string& agent_name, Logger logger,
                           Clock& clock)
    : SenderBase(client, agent_name, std::move(logger), clock, "sendGobsToAggregatorStream") {
  SetBatches(kMaxStreamBatch, 1);
}

void StreamSender::Run(Chan<Sample>& samples) {
  Loop(
      samples,
      [this](Sample s) {
        AddSelfMetric(s);
        SendBinary(s);
      },
      nullptr);
  LogStats(true);
}

// ---------------------------------------------------------------------------------------------

TextSender::TextSender(Client& client, const std::string& agent_name, Logger logger, Clock& clock)
    : SenderBase(client, agent_name, std::move(logger), clock, "SendToAggregator") {
  text_.reserve(kTextBufferCap);
}

void TextSender::Run(Chan<Sample>& samples) {
  Loop(
      samples, [this](Sample s) { SendText(std::move(s)); }, nullptr);
  LogStats(true);
}

void TextSender::SendText(Sample s) {
  AddSelfMetric(s);
  obs_ = s.GetObservations();
  text_.clear();
  for (const Observation& o : obs_) {
    if (!AppendTextLine(text_, o)) {
      throw AggregatorFault(std::string("unimplemented type") + static_cast<char>(o.Type));
    }
    ++stats_.metrics;
    if (text_.size() >= kMaxDatagramBatch) {
      WriteBuffer();
    } else {
      text_ += '\n';
    }
  }
  if (!text_.empty()) WriteBuffer();
}

void TextSender::WriteBuffer() {
  ++stats_.writes;
  stats_.bytes += static_cast<int64_t>(text_.size());
  Result<size_t> r = client_.Write(text_);
  if (!r.ok()) {
    ++stats_.write_errors;
    stats_.last_error = r.error();
  } else if (*r < text_.size()) {
    ++stats_.write_errors;
    stats_.last_error = Error(
        Sprintf("error sending packet (%d bytes) to aggregator: sent %d bytes", text_.size(), *r));
  }
  text_.clear();
}

// ---------------------------------------------------------------------------------------------

namespace {

ClientPtr MustCreateClient(const std::string& address, const Logger& logger) {
  Result<ClientPtr> c = NewClient("auto", address);
  if (!c.ok()) {
    if (logger) logger("unable to create client for " + address + " : " + c.error().Message());
    throw AggregatorFault("unable to create client");
  }
  return std::move(*c);
}

void SignalDone(const ChanPtr<int>& done) {
  if (done) done->Send(1);
}

}  // namespace

void SendGobsToAggregator(const ChanPtr<Sample>& samples, const ChanPtr<int>& done,
                          const std::string& address, const std::string& agent_name,
                          const Logger& logger, Clock& clock) {
  ClientPtr client = MustCreateClient(address, logger);
  if (client->IsPacketOriented()) {
    PacketSender(*client, agent_name, logger, clock).Run(*samples);
  } else {
    StreamSender(*client, agent_name, logger, clock).Run(*samples);
  }
  client->Close();
  SignalDone(done);
}

void SendToAggregator(const ChanPtr<Sample>& samples, const ChanPtr<int>& done,
                      const std::string& address, const std::string& agent_name,
                      const Logger& logger, Clock& clock) {
  ClientPtr client = MustCreateClient(address, logger);
  if (!client->IsPacketOriented())
    throw AggregatorFault("plain over unix socket not yet supported");
  TextSender(*client, agent_name, logger, clock).Run(*samples);
  client->Close();
  SignalDone(done);
}

}  // namespace kx::metrics

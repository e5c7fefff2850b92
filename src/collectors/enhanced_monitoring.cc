#include "collectors/enhanced_monitoring.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "collectors/cloudwatch.h"
#include "core/ts.h"
#include "log/log.h"
#include "metrics/sample.h"

namespace kx::collectors {

namespace {

constexpr int kMaxBackoffExponent = 10;
constexpr int64_t kMaxAgeSeconds = 180;

struct SettingsStore {
  std::mutex mu;
  EnhancedMonitoringSettings s;
};

SettingsStore& Store() {
  static SettingsStore* s = new SettingsStore();
  return *s;
}

struct Section {
  const char* key;
  const char* prefix;
};

constexpr Section kSections[] = {
    {"cpuUtilization", "aws.aws_rds_os.cpu"}, {"diskIO", "aws.aws_rds_os.diskio"},
    {"fileSys", "aws.aws_rds_os.filesys"},    {"loadAverageMinute", "aws.aws_rds_os.loadavg"},
    {"memory", "aws.aws_rds_os.memory"},      {"network", "aws.aws_rds_os.network"},
    {"swap", "aws.aws_rds_os.swap"},          {"tasks", "aws.aws_rds_os.tasks"},
};

const Section* FindSection(const std::string& key) {
  for (const Section& s : kSections) {
    if (key == s.key) return &s;
  }
  return nullptr;
}

// Walks the document as a stream of events, so that neither its size nor its nesting costs
// more than the sections' values: nothing below the fields of a section is kept.
class DocumentWalk final : public nlohmann::json::json_sax_t {
 public:
  bool null() override { return Scalar(true); }
  bool boolean(bool) override { return Scalar(false); }
  bool number_integer(number_integer_t v) override { return Number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Number(v); }
  bool string(string_t&) override { return Scalar(false); }
  bool binary(binary_t&) override { return Scalar(false); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    ++depth_;
    if (depth_ == 2 && section_ != nullptr) mode_ = Mode::kObject;
    if (depth_ == 3) element_is_object_ = true;
    field_ = nullptr;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return Refuse("array");
    ++depth_;
    if (depth_ == 2 && section_ != nullptr) mode_ = Mode::kList;
    if (depth_ == 3) element_is_object_ = false;
    field_ = nullptr;
    return true;
  }
  bool end_object() override { return End(); }
  bool end_array() override { return End(); }

  bool key(string_t& k) override {
    field_ = nullptr;
    if (depth_ == 1) {
      any_key_ = true;
      section_ = FindSection(k);
      mode_ = Mode::kNone;
      // A repeated key replaces the earlier value, as a decoded map would.
      if (section_ != nullptr) values_[section_->key].clear();
      return true;
    }
    const bool object_field = depth_ == 2 && mode_ == Mode::kObject;
    const bool element_field = depth_ == 3 && mode_ == Mode::kList && element_is_object_;
    if (!object_field && !element_field) return true;
    name_ = CwToKXMetricName(section_->prefix, "", k);
    // Percentages do not add up over disks or interfaces.
    if (element_field && name_.find("percent") != std::string::npos) return true;
    field_ = &name_;
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  std::string error_;
  bool top_null_ = false;
  bool any_key_ = false;
  // By section key: its values (a repeated section starts again).
  std::map<std::string, std::map<std::string, double>> values_;

 private:
  enum class Mode { kNone, kObject, kList };

  bool Refuse(const char* what) {
    if (error_.empty()) {
      error_ = std::string("json: cannot unmarshal ") + what +
               " into Go value of type map[string]interface {}";
    }
    return false;
  }
  bool Scalar(bool is_null) {
    if (depth_ == 0) {
      if (is_null) {
        top_null_ = true;
        return true;
      }
      return Refuse("value");
    }
    field_ = nullptr;
    return true;
  }
  bool Number(double v) {
    if (depth_ == 0) return Refuse("number");
    if (field_ != nullptr && v >= 0) {
      auto& m = values_[section_->key];
      if (mode_ == Mode::kObject) {
        m[*field_] = v;
      } else {
        m[*field_] += v;
      }
    }
    field_ = nullptr;
    return true;
  }
  bool End() {
    --depth_;
    if (depth_ == 1) {
      section_ = nullptr;
      mode_ = Mode::kNone;
    }
    field_ = nullptr;
    return true;
  }

  size_t depth_ = 0;
  const Section* section_ = nullptr;
  Mode mode_ = Mode::kNone;
  bool element_is_object_ = false;
  std::string name_;
  const std::string* field_ = nullptr;
};

}  // namespace

EnhancedMonitoringSettings GetEnhancedMonitoring() {
  SettingsStore& s = Store();
  std::lock_guard<std::mutex> g(s.mu);
  return s.s;
}

void SetEnhancedMonitoring(const EnhancedMonitoringSettings& settings) {
  SettingsStore& s = Store();
  std::lock_guard<std::mutex> g(s.mu);
  s.s = settings;
}

Result<std::map<std::string, double>> WalkEnhancedDocument(std::string_view message) {
  DocumentWalk walk;
  const bool ok = nlohmann::json::sax_parse(message.begin(), message.end(), &walk);
  if (!ok || !walk.error_.empty()) {
    return Error(walk.error_.empty() ? "unreadable document" : walk.error_);
  }
  if (walk.top_null_ || !walk.any_key_) return Error("empty payload");
  std::map<std::string, double> out;
  for (auto& [_, values] : walk.values_) out.merge(values);
  return out;
}

EnhancedMetricsReader::EnhancedMetricsReader(aws::LogsClient& logs, metrics::Pool& pool,
                                             Clock& clock, SettingsFn settings)
    : logs_(logs),
      pool_(pool),
      clock_(clock),
      settings_(std::move(settings)),
      countdown_(settings_().interval_s - 1),
      next_start_ms_(static_cast<int64_t>(ToTs(clock.Now())) * 1000),
      backoff_(
          kMaxBackoffExponent,
          [](const std::string& prefix, const Error& err) { log::Warnln(prefix, err.Message()); },
          "CW/GetLogEvents:") {}

void EnhancedMetricsReader::OnTick() {
  if (countdown_ > 0) {
    --countdown_;
    return;
  }
  Poll();
}

void EnhancedMetricsReader::Poll() {
  const EnhancedMonitoringSettings settings = settings_();
  aws::GetLogEventsInput in;
  in.log_group_name = "RDSOSMetrics";
  in.log_stream_name = settings.log_stream;
  in.limit = 1;
  in.start_from_head = false;
  in.start_time = next_start_ms_;
  auto res = logs_.GetLogEvents(in);
  countdown_ = settings.interval_s - 1;
  if (!backoff_.VerifyNoError(clock_.Now(), res.error())) return;
  const std::vector<aws::OutputLogEvent>& events = res->events;
  if (events.empty()) {
    // Right after a productive poll the next document may just be late: look again next tick.
    if (productive_) countdown_ = 0;
    productive_ = false;
    return;
  }
  if (events.size() != 1) return;
  const aws::OutputLogEvent& ev = events.front();
  if (!ev.message || ev.message->empty() || !ev.timestamp) return;

  const Ts now = ToTs(clock_.Now());
  const Ts t = static_cast<Ts>(static_cast<uint64_t>(*ev.timestamp / 1000));
  if (t > now) {
    backoff_.Error(clock_.Now(), Error("remote timestamp in the future"));
    return;
  }
  if (static_cast<int64_t>(t) < static_cast<int64_t>(now) - kMaxAgeSeconds) {
    backoff_.Error(clock_.Now(), Error("remote timestamp in the past"));
    return;
  }
  next_start_ms_ = *ev.timestamp + 1;

  auto values = WalkEnhancedDocument(*ev.message);
  if (!backoff_.VerifyNoError(clock_.Now(), values.error())) return;
  for (const auto& [name, value] : *values) pool_.Update(name, metrics::kGauge, value);
  productive_ = !values->empty();
}

void GetEnhancedMetrics(aws::LogsClient& logs, metrics::Pool& pool, const ChanPtr<TimePoint>& ticks,
                        Clock& clock) {
  EnhancedMetricsReader reader(logs, pool, clock);
  while (ticks->Recv()) reader.OnTick();
}

}  // namespace kx::collectors

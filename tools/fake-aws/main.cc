// fake-aws: a stand-in for the AWS endpoints the agent uses (CloudWatch, CloudWatch Logs, RDS,
// SSM, STS, instance metadata and container credentials), driven by a JSON scenario.
//
//   fake-aws --port N [--scenario FILE] [--print]
//
// Every signed request's Signature Version 4 is checked against the scenario's keys, from what
// arrived on the wire; failures are answered as AWS answers them (MissingAuthenticationToken,
// IncompleteSignature, InvalidClientTokenId, SignatureDoesNotMatch, ExpiredToken). See README.md
// for the scenario and the control endpoints.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "aws/crypto.h"
#include "aws/sigv4.h"
#include "aws/timefmt.h"

#if defined(__SANITIZE_THREAD__)
// httplib is a shared library built without ThreadSanitizer: its own locking is invisible to the
// sanitizer, so the copies it makes between its threads read as races. Its calls are not ours to
// check; the stand-in's own code still is.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace {

using json = nlohmann::json;
using kx::TimePoint;
namespace aws = kx::aws;

// --- state -------------------------------------------------------------------------------------

struct Key {
  std::string access_key_id, secret, token;
  std::optional<TimePoint> expires;
};

struct Fault {
  std::string action;  // operation name, "*" for any signed operation
  std::string path;    // or a path prefix (instance metadata, container endpoint)
  int status = 500;
  std::string code, message, body, content_type;
  int delay_ms = 0;
  size_t body_size = 0;            // the body padded with "x" to this size
  int times = 0;                   // 0: always; counts down, -1 when used up
  std::optional<TimePoint> until;  // for_s: only until this long after the scenario was loaded
  int after = 0;                   // lets this many matching requests through first
};

std::mutex mu;
json scenario = json::object();
std::vector<Key> keys;
std::vector<Fault> faults;
json recorded = json::array();
bool print_lines = false;
std::map<std::string, TimePoint> imds_tokens;
std::atomic<uint64_t> counter{0};

TimePoint Now() {
  const auto offset = std::chrono::seconds(scenario.value("clock_offset_s", 0));
  return TimePoint(std::chrono::duration_cast<kx::Duration>(
             std::chrono::system_clock::now().time_since_epoch())) +
         offset;
}

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::optional<Key> KeyOf(const json& c) {
  if (!c.is_object()) return std::nullopt;
  Key k;
  k.access_key_id = c.value("access_key_id", "");
  k.secret = c.value("secret_access_key", "");
  k.token = c.value("session_token", "");
  if (c.contains("expires")) k.expires = aws::ParseIso8601(c.value("expires", ""));
  if (k.access_key_id.empty()) return std::nullopt;
  return k;
}

bool LoadScenario(const std::string& text, std::string* err) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *err = "scenario is not a JSON object";
    return false;
  }
  std::vector<Key> ks;
  auto add = [&ks](const json& c) {
    if (auto k = KeyOf(c)) ks.push_back(*k);
  };
  for (const auto& c : j.value("credentials", json::array())) add(c);
  for (const auto& r : j.value("roles", json::array())) add(r.value("credentials", json()));
  add(j.value("imds", json::object()).value("credentials", json()));
  add(j.value("container", json::object()).value("credentials", json()));
  std::vector<Fault> fs;
  for (const auto& f : j.value("faults", json::array())) {
    Fault x;
    x.action = f.value("action", "");
    x.path = f.value("path", "");
    x.status = f.value("status", 500);
    x.code = f.value("code", "");
    x.message = f.value("message", "");
    x.body = f.value("body", "");
    x.content_type = f.value("content_type", "");
    x.delay_ms = f.value("delay_ms", 0);
    x.body_size = f.value("body_size", 0);
    x.times = f.value("times", 0);
    x.after = f.value("after", 0);
    if (f.contains("for_s")) {
      x.until = std::chrono::time_point_cast<kx::Duration>(
          TimePoint(std::chrono::duration_cast<kx::Duration>(
              std::chrono::system_clock::now().time_since_epoch())) +
          std::chrono::milliseconds(static_cast<int64_t>(f.value("for_s", 0.0) * 1000)));
    }
    fs.push_back(std::move(x));
  }
  std::lock_guard<std::mutex> g(mu);
  scenario = std::move(j);
  keys = std::move(ks);
  faults = std::move(fs);
  return true;
}

// --- protocols ---------------------------------------------------------------------------------

enum class Proto { kQuery, kJson, kPlain };

struct Op {
  std::string name;     // "ListMetrics"
  std::string service;  // the signing name it belongs to
  Proto proto = Proto::kQuery;
};

std::optional<Op> OpOfQueryAction(const std::string& action) {
  static const std::map<std::string, std::string> kServices = {
      {"ListMetrics", "monitoring"},  {"GetMetricStatistics", "monitoring"},
      {"DescribeDBInstances", "rds"}, {"DescribeDBClusters", "rds"},
      {"AssumeRole", "sts"},          {"AssumeRoleWithWebIdentity", "sts"},
      {"GetCallerIdentity", "sts"}};
  auto it = kServices.find(action);
  if (it == kServices.end()) return std::nullopt;
  return Op{action, it->second, Proto::kQuery};
}

std::optional<Op> OpOfTarget(const std::string& target) {
  if (target == "Logs_20140328.GetLogEvents") return Op{"GetLogEvents", "logs", Proto::kJson};
  if (target == "AmazonSSM.GetParametersByPath") {
    return Op{"GetParametersByPath", "ssm", Proto::kJson};
  }
  return std::nullopt;
}

std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string RequestId() { return "fake-" + std::to_string(++counter); }

// An error reply in the operation's protocol.
void SendError(httplib::Response& res, Proto proto, int status, const std::string& code,
               const std::string& message) {
  res.status = status;
  if (proto == Proto::kJson) {
    json j = {{"__type", "com.amazonaws.fake#" + code}, {"message", message}};
    res.set_header("x-amzn-RequestId", RequestId());
    res.set_content(Dump(j), "application/x-amz-json-1.1");
    return;
  }
  std::string body = "<ErrorResponse><Error><Type>Sender</Type><Code>" + XmlEscape(code) +
                     "</Code><Message>" + XmlEscape(message) + "</Message></Error><RequestId>" +
                     RequestId() + "</RequestId></ErrorResponse>";
  res.set_content(body, "text/xml");
}

void SendXml(httplib::Response& res, const std::string& action, const std::string& result,
             const std::string& xmlns) {
  std::string body = "<" + action + "Response xmlns=\"" + xmlns + "\"><" + action + "Result>" +
                     result + "</" + action + "Result><ResponseMetadata><RequestId>" + RequestId() +
                     "</RequestId></ResponseMetadata></" + action + "Response>";
  res.set_content(body, "text/xml");
}

// Form fields: "+" and percent escapes decoded.
std::multimap<std::string, std::string> ParseForm(const std::string& body) {
  std::multimap<std::string, std::string> out;
  size_t i = 0;
  while (i <= body.size()) {
    size_t amp = body.find('&', i);
    if (amp == std::string::npos) amp = body.size();
    std::string pair = body.substr(i, amp - i);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string k = pair.substr(0, eq);
      std::string v = eq == std::string::npos ? "" : pair.substr(eq + 1);
      out.emplace(httplib::detail::decode_url(k, true), httplib::detail::decode_url(v, true));
    }
    i = amp + 1;
  }
  return out;
}

std::string FormValue(const std::multimap<std::string, std::string>& f, const std::string& k) {
  auto it = f.find(k);
  return it == f.end() ? "" : it->second;
}

// --- signature check ---------------------------------------------------------------------------

struct AuthResult {
  bool ok = false;
  int status = 0;
  std::string code, message;
  std::string access_key_id;
};

AuthResult Fail(int status, std::string code, std::string message) {
  return AuthResult{false, status, std::move(code), std::move(message), ""};
}

std::string Param(const std::string& auth, const std::string& name) {
  size_t p = auth.find(name + "=");
  if (p == std::string::npos) return "";
  p += name.size() + 1;
  size_t end = auth.find_first_of(", ", p);
  return auth.substr(p, end == std::string::npos ? std::string::npos : end - p);
}

// Called with mu held.
AuthResult CheckSignature(const httplib::Request& req, const Op& op) {
  const bool json_proto = op.proto == Proto::kJson;
  const std::string auth = req.get_header_value("Authorization");
  if (auth.empty()) {
    return Fail(403,
                json_proto ? "MissingAuthenticationTokenException" : "MissingAuthenticationToken",
                "Request is missing Authentication Token");
  }
  if (auth.rfind("AWS4-HMAC-SHA256 ", 0) != 0) {
    return Fail(400, "IncompleteSignature", "Unsupported AWS 'algorithm'");
  }
  const std::string credential = Param(auth, "Credential");
  const std::string signed_headers = Param(auth, "SignedHeaders");
  const std::string signature = Param(auth, "Signature");
  for (const auto& [name, value] :
       {std::pair{"Credential", credential}, std::pair{"SignedHeaders", signed_headers},
        std::pair{"Signature", signature}}) {
    if (value.empty()) {
      return Fail(400, "IncompleteSignature",
                  std::string("Authorization header requires '") + name + "' parameter.");
    }
  }
  const std::string amz_date = req.get_header_value("X-Amz-Date");
  auto when = aws::ParseIso8601(amz_date);
  if (!when || amz_date.size() != 16) {
    return Fail(400, "IncompleteSignature",
                "Authorization header requires existence of either a 'X-Amz-Date' or a 'Date' "
                "header.");
  }
  // AKID/20150830/us-east-1/service/aws4_request
  std::vector<std::string> scope;
  {
    std::stringstream ss(credential);
    std::string part;
    while (std::getline(ss, part, '/')) scope.push_back(part);
  }
  if (scope.size() != 5 || scope[4] != "aws4_request") {
    return Fail(400, "IncompleteSignature",
                "Credential should be of the form AKID/date/region/service/aws4_request.");
  }
  std::vector<std::string> names;
  {
    std::stringstream ss(signed_headers);
    std::string part;
    while (std::getline(ss, part, ';')) names.push_back(part);
  }
  if (std::find(names.begin(), names.end(), "host") == names.end() ||
      std::find(names.begin(), names.end(), "x-amz-date") == names.end()) {
    return Fail(400, "IncompleteSignature", "Signed headers must include host and x-amz-date.");
  }
  const Key* key = nullptr;
  for (const Key& k : keys) {
    if (k.access_key_id == scope[0]) key = &k;
  }
  if (key == nullptr) {
    return Fail(403, json_proto ? "UnrecognizedClientException" : "InvalidClientTokenId",
                "The security token included in the request is invalid.");
  }
  if (req.get_header_value("X-Amz-Security-Token") != key->token) {
    return Fail(403, json_proto ? "UnrecognizedClientException" : "InvalidClientTokenId",
                "The security token included in the request is invalid.");
  }
  const TimePoint now = Now();
  if (key->expires && now >= *key->expires) {
    return Fail(json_proto ? 400 : 403, json_proto ? "ExpiredTokenException" : "ExpiredToken",
                "The security token included in the request is expired");
  }
  const auto max_skew = std::chrono::seconds(scenario.value("max_skew_s", 900));
  const std::string sig_code = json_proto ? "InvalidSignatureException" : "SignatureDoesNotMatch";
  if (*when < now - max_skew) {
    return Fail(403, sig_code,
                "Signature expired: " + amz_date + " is now earlier than " +
                    aws::FormatAmzDate(now - max_skew) + " (" + aws::FormatAmzDate(now) +
                    " - 15 min.)");
  }
  if (*when > now + max_skew) {
    return Fail(403, sig_code,
                "Signature not yet current: " + amz_date + " is still later than " +
                    aws::FormatAmzDate(now + max_skew) + " (" + aws::FormatAmzDate(now) +
                    " + 15 min.)");
  }
  const std::string region = scenario.value("region", "");
  if (scope[1] != amz_date.substr(0, 8) || (!region.empty() && scope[2] != region) ||
      scope[3] != op.service) {
    return Fail(403, sig_code,
                "Credential should be scoped to a valid region, service and date: " + credential);
  }
  // The canonical request of what arrived.
  aws::SigningRequest sreq;
  sreq.method = req.method;
  sreq.path = req.path;
  size_t q = req.target.find('?');
  if (q != std::string::npos) {
    for (const auto& [k, v] : ParseForm(req.target.substr(q + 1))) sreq.query.emplace_back(k, v);
  }
  for (const std::string& name : names) {
    auto range = req.headers.equal_range(name);
    if (range.first == range.second) {
      return Fail(403, sig_code, "The signed header " + name + " is missing.");
    }
    for (auto it = range.first; it != range.second; ++it)
      sreq.headers.emplace_back(name, it->second);
  }
  sreq.payload_hash = aws::Sha256Hex(req.body);
  aws::Signature want =
      aws::ComputeSignature(sreq, key->access_key_id, key->secret, amz_date, scope[2], scope[3]);
  if (!aws::ConstantTimeEqual(want.signature, signature)) {
    return Fail(403, sig_code,
                "The request signature we calculated does not match the signature you provided. "
                "Check your AWS Secret Access Key and signing method. Consult the service "
                "documentation for details.");
  }
  AuthResult ok;
  ok.ok = true;
  ok.access_key_id = key->access_key_id;
  return ok;
}

// --- faults ------------------------------------------------------------------------------------

// Called with mu held: the first fault that matches, used up by one.
std::optional<Fault> TakeFault(const std::string& action, const std::string& path) {
  for (Fault& f : faults) {
    if (f.times < 0) continue;
    if (f.until && TimePoint(std::chrono::duration_cast<kx::Duration>(
                       std::chrono::system_clock::now().time_since_epoch())) >= *f.until) {
      continue;
    }
    const bool match = (!f.action.empty() && (f.action == "*" || f.action == action)) ||
                       (!f.path.empty() && path.rfind(f.path, 0) == 0);
    if (!match) continue;
    if (f.after > 0) {
      --f.after;
      continue;
    }
    Fault copy = f;
    if (f.times > 0 && --f.times == 0) f.times = -1;
    return copy;
  }
  return std::nullopt;
}

// Answers from the fault; true when it did.
bool ApplyFault(const std::optional<Fault>& f, Proto proto, httplib::Response& res) {
  if (!f) return false;
  if (f->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f->delay_ms));
  if (f->status == 0) return false;  // a delay only
  if (!f->body.empty() || f->code.empty()) {
    res.status = f->status;
    std::string body = f->body;
    if (body.size() < f->body_size) body.append(f->body_size - body.size(), 'x');
    res.set_content(body, f->content_type.empty() ? "text/plain" : f->content_type);
    return true;
  }
  SendError(res, proto, f->status, f->code, f->message);
  return true;
}

// --- CloudWatch --------------------------------------------------------------------------------

constexpr const char* kCwNs = "http://monitoring.amazonaws.com/doc/2010-08-01/";

bool DimensionsMatch(const json& dims, const std::multimap<std::string, std::string>& form,
                     bool exact_values) {
  for (int i = 1;; ++i) {
    const std::string p = "Dimensions.member." + std::to_string(i) + ".";
    if (form.find(p + "Name") == form.end()) return true;
    const std::string name = FormValue(form, p + "Name");
    if (!dims.contains(name)) return false;
    if (form.find(p + "Value") != form.end() || exact_values) {
      if (dims[name].get<std::string>() != FormValue(form, p + "Value")) return false;
    }
  }
}

std::string DimensionsXml(const json& dims) {
  std::string out = "<Dimensions>";
  for (auto it = dims.begin(); it != dims.end(); ++it) {
    out += "<member><Name>" + XmlEscape(it.key()) + "</Name><Value>" +
           XmlEscape(it->get<std::string>()) + "</Value></member>";
  }
  return out + "</Dimensions>";
}

void ListMetrics(const std::multimap<std::string, std::string>& form, httplib::Response& res) {
  std::vector<json> match;
  for (const auto& m : scenario.value("metrics", json::array())) {
    const std::string ns = FormValue(form, "Namespace");
    const std::string name = FormValue(form, "MetricName");
    if (!ns.empty() && m.value("namespace", "") != ns) continue;
    if (!name.empty() && m.value("name", "") != name) continue;
    if (!DimensionsMatch(m.value("dimensions", json::object()), form, false)) continue;
    match.push_back(m);
  }
  const size_t page = std::max(1, scenario.value("metrics_page_size", 500));
  size_t start = 0;
  const std::string token = FormValue(form, "NextToken");
  if (!token.empty()) {
    if (token.rfind("tok-", 0) != 0) {
      SendError(res, Proto::kQuery, 400, "InvalidNextToken", "The NextToken is invalid.");
      return;
    }
    start = std::strtoul(token.c_str() + 4, nullptr, 10);
  }
  std::string xml = "<Metrics>";
  for (size_t i = start; i < match.size() && i < start + page; ++i) {
    xml += "<member><Namespace>" + XmlEscape(match[i].value("namespace", "")) +
           "</Namespace><MetricName>" + XmlEscape(match[i].value("name", "")) + "</MetricName>" +
           DimensionsXml(match[i].value("dimensions", json::object())) + "</member>";
  }
  xml += "</Metrics>";
  if (start + page < match.size())
    xml += "<NextToken>tok-" + std::to_string(start + page) + "</NextToken>";
  SendXml(res, "ListMetrics", xml, kCwNs);
}

std::string Number(const json& v) {
  return v.is_number_integer() ? std::to_string(v.get<long long>()) : Dump(v);
}

void GetMetricStatistics(const std::multimap<std::string, std::string>& form,
                         httplib::Response& res) {
  for (const char* required :
       {"Namespace", "MetricName", "StartTime", "EndTime", "Period", "Statistics.member.1"}) {
    if (FormValue(form, required).empty()) {
      SendError(res, Proto::kQuery, 400, "MissingParameter",
                std::string("The parameter ") + required + " is required.");
      return;
    }
  }
  auto start = aws::ParseIso8601(FormValue(form, "StartTime"));
  auto end = aws::ParseIso8601(FormValue(form, "EndTime"));
  if (!start || !end || *end <= *start) {
    SendError(res, Proto::kQuery, 400, "InvalidParameterValue",
              "The parameter StartTime must be before EndTime.");
    return;
  }
  std::vector<std::string> stats;
  for (int i = 1; !FormValue(form, "Statistics.member." + std::to_string(i)).empty(); ++i) {
    stats.push_back(FormValue(form, "Statistics.member." + std::to_string(i)));
  }
  const std::string name = FormValue(form, "MetricName");
  std::string xml = "<Label>" + XmlEscape(name) + "</Label><Datapoints>";
  const TimePoint now = Now();
  bool found = false;
  for (const auto& series : scenario.value("datapoints", json::array())) {
    if (series.value("name", "") != name) continue;
    if (series.contains("dimensions") && !DimensionsMatch(series["dimensions"], form, true)) {
      continue;
    }
    found = true;
    for (const auto& p : series.value("points", json::array())) {
      TimePoint ts = now - std::chrono::seconds(p.value("age_s", 0));
      if (p.contains("timestamp")) ts = aws::ParseIso8601(p.value("timestamp", "")).value_or(ts);
      if (ts < *start || ts >= *end) continue;
      xml += "<member><Timestamp>" + aws::FormatIso8601(ts) + "</Timestamp>";
      for (const std::string& s : stats) {
        if (p.contains(s)) xml += "<" + s + ">" + Number(p[s]) + "</" + s + ">";
      }
      if (p.contains("Unit")) xml += "<Unit>" + XmlEscape(p.value("Unit", "")) + "</Unit>";
      xml += "</member>";
    }
  }
  // Metrics without a series of their own: one point per period over the window, values made
  // from the name and the time, so that each metric has its own level and moves.
  if (!found && scenario.value("generate_datapoints", false)) {
    const int64_t period = std::max(60, std::atoi(FormValue(form, "Period").c_str()));
    const double level = static_cast<double>(aws::Sha256Hex(name).front() % 16 + 1) * 10;
    const int64_t end_s = kx::UnixNanos(*end) / 1000000000;
    const int64_t start_s = kx::UnixNanos(*start) / 1000000000;
    for (int64_t ts = end_s - end_s % period - period; ts >= start_s; ts -= period) {
      const double wave = std::sin(static_cast<double>(ts) / 600.0);
      const json p = {{"SampleCount", 60},
                      {"Sum", std::round(level * 60 * (1 + 0.1 * wave))},
                      {"Minimum", std::round(level * (0.8 + 0.1 * wave) * 100) / 100},
                      {"Maximum", std::round(level * (1.2 + 0.1 * wave) * 100) / 100}};
      xml += "<member><Timestamp>" + aws::FormatIso8601(TimePoint(std::chrono::seconds(ts))) +
             "</Timestamp>";
      for (const std::string& s : stats) {
        if (p.contains(s)) xml += "<" + s + ">" + Number(p[s]) + "</" + s + ">";
      }
      xml += "</member>";
    }
  }
  xml += "</Datapoints>";
  SendXml(res, "GetMetricStatistics", xml, kCwNs);
}

// --- RDS ---------------------------------------------------------------------------------------

constexpr const char* kRdsNs = "http://rds.amazonaws.com/doc/2014-10-31/";

std::string RecordXml(const json& obj) {
  std::string out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (it->is_object()) {
      out += "<" + k + ">" + RecordXml(*it) + "</" + k + ">";
    } else if (it->is_string()) {
      out += "<" + k + ">" + XmlEscape(it->get<std::string>()) + "</" + k + ">";
    } else if (!it->is_array() && !it->is_null()) {
      out += "<" + k + ">" + Dump(*it) + "</" + k + ">";
    }
  }
  return out;
}

void Describe(const std::multimap<std::string, std::string>& form, httplib::Response& res,
              const char* action, const char* list_key, const char* id_field, const char* element,
              const char* not_found) {
  const std::string id = FormValue(form, id_field);
  std::vector<json> match;
  for (const auto& r : scenario.value(list_key, json::array())) {
    if (id.empty() || r.value(id_field, "") == id) match.push_back(r);
  }
  if (!id.empty() && match.empty()) {
    SendError(res, Proto::kQuery, 404, not_found, std::string(element) + " " + id + " not found.");
    return;
  }
  size_t page = std::max(1, scenario.value("rds_page_size", 100));
  if (!FormValue(form, "MaxRecords").empty())
    page = std::max<size_t>(1, std::strtoul(FormValue(form, "MaxRecords").c_str(), nullptr, 10));
  const size_t start = std::strtoul(FormValue(form, "Marker").c_str(), nullptr, 10);
  std::string list = std::string("<") + (std::string(element) + "s") + ">";
  for (size_t i = start; i < match.size() && i < start + page; ++i) {
    list += std::string("<") + element + ">" + RecordXml(match[i]) + "</" + element + ">";
  }
  list += std::string("</") + element + "s>";
  if (start + page < match.size()) list += "<Marker>" + std::to_string(start + page) + "</Marker>";
  SendXml(res, action, list, kRdsNs);
}

// --- STS ---------------------------------------------------------------------------------------

constexpr const char* kStsNs = "https://sts.amazonaws.com/doc/2011-06-15/";

std::string CredentialsXml(const json& c) {
  std::string out = "<Credentials><AccessKeyId>" + XmlEscape(c.value("access_key_id", "")) +
                    "</AccessKeyId><SecretAccessKey>" +
                    XmlEscape(c.value("secret_access_key", "")) +
                    "</SecretAccessKey><SessionToken>" + XmlEscape(c.value("session_token", "")) +
                    "</SessionToken>";
  if (c.contains("expires"))
    out += "<Expiration>" + XmlEscape(c.value("expires", "")) + "</Expiration>";
  return out + "</Credentials>";
}

void Sts(const std::string& action, const std::multimap<std::string, std::string>& form,
         httplib::Response& res) {
  if (action == "GetCallerIdentity") {
    SendXml(res, action, "<Account>123456789012</Account>", kStsNs);
    return;
  }
  const std::string arn = FormValue(form, "RoleArn");
  if (FormValue(form, "RoleSessionName").empty()) {
    SendError(res, Proto::kQuery, 400, "ValidationError", "RoleSessionName is required.");
    return;
  }
  for (const auto& r : scenario.value("roles", json::array())) {
    if (r.value("arn", "") != arn) continue;
    if (action == "AssumeRoleWithWebIdentity" &&
        FormValue(form, "WebIdentityToken") != r.value("web_identity_token", "")) {
      SendError(res, Proto::kQuery, 400, "InvalidIdentityToken",
                "The web identity token that was passed could not be validated by AWS.");
      return;
    }
    if (action == "AssumeRole" && r.contains("external_id") &&
        FormValue(form, "ExternalId") != r.value("external_id", "")) {
      SendError(res, Proto::kQuery, 403, "AccessDenied", "The external id does not match.");
      return;
    }
    SendXml(res, action,
            CredentialsXml(r.value("credentials", json::object())) + "<AssumedRoleUser><Arn>" +
                XmlEscape(arn) + "</Arn></AssumedRoleUser>",
            kStsNs);
    return;
  }
  SendError(res, Proto::kQuery, 403, "AccessDenied", "Not authorized to perform sts:" + action);
}

// --- CloudWatch Logs ---------------------------------------------------------------------------

// A realistic enhanced-monitoring document of an instance at time ms (milliseconds): the
// readings move with time, the same time always gives the same document.
json OsDocument(const json& spec, int64_t ms) {
  const double t = static_cast<double>(ms) / 1000.0;
  auto wave = [t](double base, double amp, double period) {
    return std::round((base + amp * std::sin(t * 6.283185307179586 / period)) * 100) / 100;
  };
  const double user = wave(7.5, 4, 90), system = wave(1.5, 0.5, 70), wait = wave(0.3, 0.2, 50);
  const double total = user + system + wait + 0.12;
  json doc = {{"engine", "DocDB"},
              {"instanceID", spec.value("instance", "docdb-1")},
              {"instanceResourceID", spec.value("resource_id", "db-ABC")},
              {"timestamp", aws::FormatIso8601(TimePoint(std::chrono::milliseconds(ms)))},
              {"version", 1.0},
              {"uptime", "12 days, 3:04:05"},
              {"numVCPUs", spec.value("vcpus", 2)},
              {"cpuUtilization",
               {{"guest", 0.0},
                {"irq", 0.02},
                {"system", system},
                {"wait", wait},
                {"idle", 100 - total},
                {"user", user},
                {"total", total},
                {"steal", 0.1},
                {"nice", 0.0}}},
              {"loadAverageMinute",
               {{"fifteen", wave(0.3, 0.05, 900)},
                {"five", wave(0.4, 0.1, 300)},
                {"one", wave(0.5, 0.3, 60)}}},
              {"memory",
               {{"writeback", 0},
                {"hugePagesFree", 0},
                {"hugePagesRsvd", 0},
                {"hugePagesSurp", 0},
                {"cached", 6021340},
                {"hugePagesSize", 2048},
                {"free", wave(4200000, 50000, 120)},
                {"hugePagesTotal", 0},
                {"inactive", 3012332},
                {"pageTables", 21844},
                {"dirty", 412},
                {"mapped", 402112},
                {"active", wave(8100000, 40000, 120)},
                {"total", 16009468},
                {"slab", 310208},
                {"buffers", 291232}}},
              {"tasks",
               {{"sleeping", 221},
                {"zombie", 0},
                {"running", 2},
                {"stopped", 0},
                {"total", 223},
                {"blocked", 0}}},
              {"swap", {{"cached", 0}, {"total", 0}, {"free", 0}, {"in", 0}, {"out", 0}}},
              {"network", json::array()},
              {"diskIO", json::array()},
              {"fileSys", json::array({{{"used", 10331416},
                                        {"name", "rdsfilesys"},
                                        {"usedFiles", 1083},
                                        {"usedFilePercent", 0.01},
                                        {"maxFiles", 16777216},
                                        {"mountPoint", "/rdsdbdata"},
                                        {"total", 67084464},
                                        {"usedPercent", 15.4}}})},
              {"processList", json::array({{{"vss", 5234512},
                                            {"name", "docdb"},
                                            {"tgid", 1203},
                                            {"parentID", 1},
                                            {"memoryUsedPc", 31.2},
                                            {"cpuUsedPc", user},
                                            {"id", 1203},
                                            {"rss", 4993220},
                                            {"vmlimit", "unlimited"}}})}};
  for (int i = 0; i < spec.value("interfaces", 1); ++i) {
    doc["network"].push_back({{"interface", "eth" + std::to_string(i)},
                              {"rx", wave(52000, 20000, 40 + i)},
                              {"tx", wave(61000, 25000, 45 + i)}});
  }
  for (int i = 0; i < spec.value("disks", 2); ++i) {
    const double reads = wave(120 + 10 * i, 60, 30 + i), writes = wave(80 + 5 * i, 40, 35 + i);
    doc["diskIO"].push_back({{"writeKbPS", writes * 16},
                             {"readIOsPS", reads},
                             {"await", wave(0.9, 0.3, 25)},
                             {"readKbPS", reads * 16},
                             {"rrqmPS", 0},
                             {"util", wave(12, 5, 40)},
                             {"avgQueueLen", wave(0.4, 0.2, 20)},
                             {"tps", reads + writes},
                             {"readKb", reads * 16},
                             {"device", "nvme" + std::to_string(i) + "n1"},
                             {"writeKb", writes * 16},
                             {"avgReqSz", 16},
                             {"wrqmPS", 1.5},
                             {"writeIOsPS", writes}});
  }
  return doc;
}

void GetLogEvents(const json& in, httplib::Response& res) {
  const std::string group = in.value("logGroupName", "");
  const std::string stream = in.value("logStreamName", "");
  const std::string key = group + "/" + stream;
  const json streams = scenario.value("log_events", json::object());
  const json generated = scenario.value("os_metrics", json::object());
  if (!streams.contains(key) && !generated.contains(key)) {
    SendError(res, Proto::kJson, 400, "ResourceNotFoundException",
              "The specified log stream does not exist.");
    return;
  }
  const int64_t now_ms = kx::UnixNanos(Now()) / 1000000;
  const int64_t start_ms = in.contains("startTime") ? in["startTime"].get<int64_t>() : INT64_MIN;
  const int64_t end_ms = in.contains("endTime") ? in["endTime"].get<int64_t>() : INT64_MAX;
  auto in_window = [&](int64_t ts) { return ts >= start_ms && ts < end_ms; };
  // Times first; a generated document is only written for an event that is answered.
  struct Ev {
    int64_t ts;
    const json* message;  // null: generated
  };
  std::vector<Ev> events;
  if (streams.contains(key)) {
    for (const auto& e : streams[key]) {
      int64_t ts = e.contains("timestamp") ? e["timestamp"].get<int64_t>()
                                           : now_ms - e.value("age_s", 0) * 1000;
      if (in_window(ts)) events.push_back({ts, &e});
    }
  }
  const json spec = generated.value(key, json::object());
  if (generated.contains(key)) {
    // One document every interval_s seconds over the last ten minutes.
    const int64_t step = std::max(1, spec.value("interval_s", 60)) * 1000;
    for (int64_t ts = now_ms - now_ms % step; ts > now_ms - 600000; ts -= step) {
      if (in_window(ts)) events.push_back({ts, nullptr});
    }
  }
  std::sort(events.begin(), events.end(), [](const Ev& a, const Ev& b) { return a.ts < b.ts; });
  const size_t limit = in.value("limit", 10000);
  // Without startFromHead the newest events come back.
  if (events.size() > limit) {
    if (in.value("startFromHead", false)) {
      events.resize(limit);
    } else {
      events.erase(events.begin(), events.end() - static_cast<long>(limit));
    }
  }
  json list = json::array();
  for (const Ev& e : events) {
    json ev;
    ev["message"] = e.message ? e.message->value("message", "") : Dump(OsDocument(spec, e.ts));
    ev["timestamp"] = e.ts;
    ev["ingestionTime"] = e.ts;
    list.push_back(std::move(ev));
  }
  json out = {{"events", list}, {"nextForwardToken", "f/1"}, {"nextBackwardToken", "b/1"}};
  res.set_content(Dump(out), "application/x-amz-json-1.1");
}

// --- SSM ---------------------------------------------------------------------------------------

void GetParametersByPath(const json& in, httplib::Response& res) {
  std::string path = in.value("Path", "");
  if (path.empty() || path.front() != '/') {
    SendError(res, Proto::kJson, 400, "ValidationException",
              "The parameter Path must begin with a slash.");
    return;
  }
  if (path.back() != '/') path += '/';
  const bool recursive = in.value("Recursive", false);
  const bool decrypt = in.value("WithDecryption", false);
  std::vector<json> match;
  for (const auto& p : scenario.value("parameters", json::array())) {
    const std::string name = p.value("name", "");
    if (name.rfind(path, 0) != 0 || name.size() == path.size()) continue;
    if (!recursive && name.find('/', path.size()) != std::string::npos) continue;
    const std::string type = p.value("type", "String");
    std::string value = p.value("value", "");
    // A secure string without decryption is the ciphertext, never the value.
    if (type == "SecureString" && !decrypt) value = "AQICAH" + aws::Sha256Hex(value).substr(0, 24);
    match.push_back({{"Name", name},
                     {"Type", type},
                     {"Value", value},
                     {"Version", 1},
                     {"ARN", "arn:aws:ssm:us-east-1:123456789012:parameter" + name}});
  }
  const size_t page =
      std::max(1, in.value("MaxResults", scenario.value("parameters_page_size", 10)));
  size_t start = 0;
  const std::string token = in.value("NextToken", "");
  if (!token.empty())
    start = std::strtoul(token.c_str() + (token.rfind("tok-", 0) == 0 ? 4 : 0), nullptr, 10);
  json out = {{"Parameters", json::array()}};
  for (size_t i = start; i < match.size() && i < start + page; ++i)
    out["Parameters"].push_back(match[i]);
  if (start + page < match.size()) out["NextToken"] = "tok-" + std::to_string(start + page);
  res.set_content(Dump(out), "application/x-amz-json-1.1");
}

// --- instance metadata and container credentials ------------------------------------------------

json CredentialsDocument(const json& c) {
  json doc = {{"Code", "Success"},
              {"Type", "AWS-HMAC"},
              {"AccessKeyId", c.value("access_key_id", "")},
              {"SecretAccessKey", c.value("secret_access_key", "")},
              {"Token", c.value("session_token", "")},
              {"LastUpdated", aws::FormatIso8601(Now())}};
  if (c.contains("expires")) doc["Expiration"] = c.value("expires", "");
  return doc;
}

void Imds(const httplib::Request& req, httplib::Response& res) {
  const json imds = scenario.value("imds", json::object());
  if (req.path == "/latest/api/token") {
    if (req.method != "PUT") {
      res.status = 405;
      return;
    }
    if (imds.value("v1_only", false)) {
      res.status = 404;
      return;
    }
    const int ttl = std::atoi(req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds").c_str());
    if (ttl < 1 || ttl > 21600) {
      res.status = 400;
      return;
    }
    // A counted name for the tests to recognise, then random letters as the real service's
    // tokens have, so that a test can look for the token's text wherever the client writes.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string token = "imds-token-" + std::to_string(++counter) + "-";
    for (int i = 0; i < 40; ++i) token += kLetters[gen() % (sizeof kLetters - 1)];
    imds_tokens[token] = Now() + std::chrono::seconds(ttl);
    res.set_content(token, "text/plain");
    return;
  }
  if (!imds.value("v1_only", false) && imds.value("require_token", true)) {
    auto it = imds_tokens.find(req.get_header_value("X-aws-ec2-metadata-token"));
    if (it == imds_tokens.end() || Now() >= it->second) {
      res.status = 401;
      return;
    }
  }
  const std::string base = "/latest/meta-data/iam/security-credentials/";
  const std::string role = imds.value("role", "");
  if (req.path == base && !role.empty()) {
    res.set_content(role, "text/plain");
  } else if (!role.empty() && req.path == base + role) {
    res.set_content(Dump(CredentialsDocument(imds.value("credentials", json::object()))),
                    "text/plain");
  } else if (req.path == "/latest/meta-data/placement/region" && imds.contains("region")) {
    res.set_content(imds.value("region", ""), "text/plain");
  } else {
    res.status = 404;
  }
}

bool Container(const httplib::Request& req, httplib::Response& res) {
  const json c = scenario.value("container", json::object());
  if (c.empty() || req.path != c.value("path", "")) return false;
  if (c.contains("authorization") &&
      req.get_header_value("Authorization") != c.value("authorization", "")) {
    res.status = 403;
    res.set_content(R"({"code":"AccessDenied","message":"bad authorization"})", "application/json");
    return true;
  }
  res.set_content(Dump(CredentialsDocument(c.value("credentials", json::object()))),
                  "application/json");
  return true;
}

// --- dispatch ----------------------------------------------------------------------------------

void Record(const httplib::Request& req, const std::string& op, const AuthResult& auth,
            const json& params) {
  json rec;
  rec["method"] = req.method;
  rec["path"] = req.path;
  rec["operation"] = op;
  rec["access_key_id"] = auth.access_key_id;
  rec["verified"] = auth.ok;
  if (!auth.ok && !auth.code.empty()) rec["error"] = auth.code;
  rec["params"] = params;
  json headers = json::object();
  for (const auto& [k, v] : req.headers) {
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
      continue;
    headers[k] = v;
  }
  rec["headers"] = headers;
  recorded.push_back(rec);
  if (print_lines) std::cout << Dump(rec) << std::endl;
}

void Handle(const httplib::Request& req, httplib::Response& res) {
  if (req.path.rfind("/_fake/", 0) == 0) {
    std::lock_guard<std::mutex> g(mu);
    if (req.path == "/_fake/requests" && req.method == "GET") {
      res.set_content(Dump(recorded), "application/json");
    } else if (req.path == "/_fake/requests" && req.method == "DELETE") {
      recorded = json::array();
    } else {
      res.status = 404;
    }
    return;
  }
  std::optional<Fault> fault;
  Proto proto = Proto::kPlain;
  {
    std::unique_lock<std::mutex> g(mu);
    res.set_header("Date", aws::FormatHttpDate(Now()));
    // Instance metadata and the container endpoint: no signature.
    if (req.path.rfind("/latest/", 0) == 0 ||
        (scenario.contains("container") && req.path == scenario["container"].value("path", ""))) {
      Record(req, req.path, AuthResult{}, json::object());
      fault = TakeFault("", req.path);
      g.unlock();
      if (ApplyFault(fault, proto, res)) return;
      g.lock();
      if (req.path.rfind("/latest/", 0) == 0) {
        Imds(req, res);
      } else {
        Container(req, res);
      }
      return;
    }
    std::optional<Op> op;
    json params = json::object();
    std::multimap<std::string, std::string> form;
    json body;
    const std::string target = req.get_header_value("X-Amz-Target");
    if (!target.empty()) {
      op = OpOfTarget(target);
      body = json::parse(req.body, nullptr, false);
      if (!body.is_discarded()) params = body;
      proto = Proto::kJson;
    } else if (req.method == "POST") {
      form = ParseForm(req.body);
      for (const auto& [k, v] : form) params[k] = v;
      op = OpOfQueryAction(FormValue(form, "Action"));
      proto = Proto::kQuery;
    }
    if (!op && target.empty() && req.method != "POST") {
      Record(req, req.path, AuthResult{}, params);
      res.status = 404;  // neither an AWS operation nor a metadata path
      return;
    }
    if (!op) {
      Record(req, target.empty() ? FormValue(form, "Action") : target, AuthResult{}, params);
      SendError(res, proto == Proto::kJson ? Proto::kJson : Proto::kQuery, 400,
                proto == Proto::kJson ? "UnknownOperationException" : "InvalidAction",
                "The action or operation requested is invalid.");
      return;
    }
    AuthResult auth;
    if (op->name == "AssumeRoleWithWebIdentity" && req.get_header_value("Authorization").empty()) {
      auth.ok = true;  // the token is the proof
    } else {
      auth = CheckSignature(req, *op);
    }
    Record(req, op->name, auth, params);
    if (!auth.ok) {
      SendError(res, proto, auth.status, auth.code, auth.message);
      return;
    }
    if (proto == Proto::kJson && (body.is_discarded() || !body.is_object())) {
      SendError(res, proto, 400, "SerializationException", "The request body is not JSON.");
      return;
    }
    fault = TakeFault(op->name, req.path);
    g.unlock();
    if (ApplyFault(fault, proto, res)) return;
    g.lock();
    if (op->name == "ListMetrics") {
      ListMetrics(form, res);
    } else if (op->name == "GetMetricStatistics") {
      GetMetricStatistics(form, res);
    } else if (op->name == "DescribeDBInstances") {
      Describe(form, res, "DescribeDBInstances", "db_instances", "DBInstanceIdentifier",
               "DBInstance", "DBInstanceNotFound");
    } else if (op->name == "DescribeDBClusters") {
      Describe(form, res, "DescribeDBClusters", "db_clusters", "DBClusterIdentifier", "DBCluster",
               "DBClusterNotFoundFault");
    } else if (op->service == "sts") {
      Sts(op->name, form, res);
    } else if (op->name == "GetLogEvents") {
      GetLogEvents(body, res);
    } else if (op->name == "GetParametersByPath") {
      GetParametersByPath(body, res);
    }
  }
}

int Usage() {
  std::cerr << "usage: fake-aws --port N [--scenario FILE] [--print]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string scenario_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port") {
      port = std::atoi(next().c_str());
    } else if (a == "--scenario") {
      scenario_file = next();
    } else if (a == "--print") {
      print_lines = true;
    } else {
      return Usage();
    }
  }
  if (port <= 0) return Usage();
  if (!scenario_file.empty()) {
    std::ifstream f(scenario_file);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string err;
    if (!f || !LoadScenario(ss.str(), &err)) {
      std::cerr << "fake-aws: cannot load scenario " << scenario_file << ": " << err << "\n";
      return 1;
    }
  }
  httplib::Server svr;
  svr.set_payload_max_length(16u << 20);
  // Headers and body leave in two writes: without this, each reply waits for a delayed ACK.
  svr.set_tcp_nodelay(true);
  svr.Put("/_fake/scenario", [](const httplib::Request& req, httplib::Response& res) {
    std::string err;
    if (!LoadScenario(req.body, &err)) {
      res.status = 400;
      res.set_content(err, "text/plain");
    }
  });
  svr.Get(".*", Handle);
  svr.Post(".*", Handle);
  svr.Put(".*", Handle);
  svr.Delete(".*", Handle);
  if (!svr.bind_to_port("127.0.0.1", port)) {
    std::cerr << "fake-aws: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  std::cout << "listening on 127.0.0.1:" << port << std::endl;
  svr.listen_after_bind();
  return 0;
}

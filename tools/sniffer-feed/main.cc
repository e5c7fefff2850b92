// sniffer-feed: a stand-in for the sniffer agent. Connects to the agent's sniffer socket and
// writes query samples in the sniffer stream encoding (README, "The sniffer stream"), written
// here from that description alone with libbson, never from the agent's reader.
//
//   sniffer-feed --socket PATH [--file SAMPLES.jsonl] [--rate N] [--count N] [--host ID]
//                [--wait SECONDS] [--reconnect] [--seed N]
//
// --file: one JSON object per line, with the keys of a query sample ("query" a number or decimal
//   text, "db", "user", "origin", "applicationName", "host", "ts", "latency", "text" as plain text,
//   "truncated", "sampleerror", "samplewarnings", "connectionId") and "Internal", an object whose
//   "bson" may be a JSON object (written as BSON) and whose other values are texts.
// Without --file: generated samples, a mix of find, aggregate and insert commands on a few
//   collections of database "shop", each with its raw command BSON in Internal.bson; every fourth
//   text carries a comment ("/* app=feed */").
// --rate N: N samples per second (default 0: as fast as the socket takes them). --count N: stop
//   after N samples (default: 100 for generated samples, every line of a file; 0: no end).
// --wait: how long to retry connecting while the socket is not there yet (default 10).
// --reconnect: after a broken connection, connect again and go on (default: exit with status 1).
// Prints "sniffer-feed: wrote N samples" at the end.
#include <bson/bson.h>
#include <errno.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::ordered_json;  // keeps a command's name first
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string socket;
  std::string file;
  double rate = 0;
  long long count = -1;
  uint64_t host = 0;
  double wait = 10;
  bool reconnect = false;
  unsigned seed = 1;
};

// The query identifier of a digest text: the first 8 bytes of its MD5 digest, big-endian.
uint64_t QueryID(const std::string& digest) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(digest.data(), digest.size(), sum, &len, EVP_md5(), nullptr);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | sum[i];
  return id;
}

void AppendBinary(bson_t* b, const char* key, const std::string& v) {
  bson_append_binary(b, key, -1, BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>(v.data()),
                     static_cast<uint32_t>(v.size()));
}

std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

int64_t Int(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_string()) return static_cast<int64_t>(std::stoull(it->get<std::string>()));
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  if (it->is_number()) return it->get<int64_t>();
  return 0;
}

// One record from a sample given as JSON.
std::string Encode(const json& j) {
  bson_t b = BSON_INITIALIZER;
  bson_append_int64(&b, "query", -1, Int(j, "query"));
  for (const char* key :
       {"db", "user", "origin", "applicationName", "sampleerror", "connectionId"}) {
    if (j.contains(key)) {
      std::string v = Str(j, key);
      bson_append_utf8(&b, key, -1, v.data(), static_cast<int>(v.size()));
    }
  }
  bson_append_int64(&b, "host", -1, Int(j, "host"));
  bson_append_int64(&b, "ts", -1,
                    j.contains("ts") ? Int(j, "ts") : static_cast<int64_t>(time(nullptr)));
  bson_append_double(&b, "latency", -1, j.value("latency", 0.0));
  AppendBinary(&b, "text", Str(j, "text"));
  bson_append_bool(&b, "truncated", -1, j.value("truncated", false));
  if (j.contains("samplewarnings"))
    bson_append_int64(&b, "samplewarnings", -1, Int(j, "samplewarnings"));
  if (j.contains("Internal") && j["Internal"].is_object()) {
    bson_t child;
    bson_append_document_begin(&b, "Internal", -1, &child);
    for (auto it = j["Internal"].begin(); it != j["Internal"].end(); ++it) {
      if (it.key() == "bson" && it->is_object()) {
        std::string text = it->dump();
        bson_error_t err;
        bson_t* cmd = bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()),
                                         static_cast<ssize_t>(text.size()), &err);
        if (cmd) {
          AppendBinary(&child, "bson",
                       std::string(reinterpret_cast<const char*>(bson_get_data(cmd)), cmd->len));
          bson_destroy(cmd);
        }
        continue;
      }
      AppendBinary(&child, it.key().c_str(), it->is_string() ? it->get<std::string>() : it->dump());
    }
    bson_append_document_end(&b, &child);
  }
  std::string out(reinterpret_cast<const char*>(bson_get_data(&b)), b.len);
  bson_destroy(&b);
  return out;
}

// A generated sample: find, aggregate or insert on one of a few collections.
json Generate(std::mt19937& rng, uint64_t host, long long n) {
  static const char* kColls[] = {"orders", "users", "events"};
  static const char* kFields[] = {"status", "qty", "cust", "region"};
  const std::string coll = kColls[rng() % 3];
  const std::string field = kFields[rng() % 4];
  json cmd;
  std::string digest;
  std::string kind;
  switch (rng() % 3) {
    case 0:
      kind = "find";
      cmd = {{"find", coll}, {"filter", {{field, static_cast<int>(rng() % 100)}}}, {"$db", "shop"}};
      digest = coll + ".find(filter:{" + field + ":?})";
      break;
    case 1:
      kind = "aggregate";
      cmd = {{"aggregate", coll},
             {"pipeline", json::array({{{"$match", {{field, "A"}}}},
                                       {{"$group", {{"_id", "$cust"}, {"n", {{"$sum", 1}}}}}}})},
             {"cursor", json::object()},
             {"$db", "shop"}};
      digest = coll + ".aggregate(pipeline:{$match:{" + field +
               ":?}}, {$group:{_id:?, n:{$sum:?}}}, cursor:{})";
      break;
    default:
      kind = "insert";
      cmd = {{"insert", coll},
             {"documents", json::array({{{field, static_cast<int>(rng() % 100)}}})},
             {"$db", "shop"}};
      digest = coll + ".insert(documents:?)";
      break;
  }
  std::string text = cmd.dump();
  if (n % 4 == 0) text = "/* app=feed */ " + text;
  json internal = {{"collection", coll}, {"bson", cmd}};
  if (kind == "find") internal["find"] = "1";
  return {{"query", std::to_string(QueryID(digest))},
          {"db", "shop"},
          {"user", "app"},
          {"origin", "10.0.0." + std::to_string(1 + rng() % 9)},
          {"applicationName", "sniffer-feed"},
          {"host", host},
          {"latency", 0.1 + (rng() % 1000) / 100.0},
          {"text", text},
          {"truncated", false},
          {"connectionId", std::to_string(100 + rng() % 50)},
          {"Internal", internal}};
}

int Connect(const Options& o) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (o.socket.size() >= sizeof addr.sun_path) {
    std::cerr << "sniffer-feed: socket path too long\n";
    return -1;
  }
  std::memcpy(addr.sun_path, o.socket.c_str(), o.socket.size() + 1);
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(o.wait * 1000));
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    int e = errno;
    if (fd >= 0) ::close(fd);
    if (Clock::now() >= deadline) {
      std::cerr << "sniffer-feed: cannot connect to " << o.socket << ": " << std::strerror(e)
                << "\n";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

int Usage() {
  std::cerr << "usage: sniffer-feed --socket PATH [--file SAMPLES.jsonl] [--rate N] [--count N] "
               "[--host ID] [--wait SECONDS] [--reconnect] [--seed N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--socket") {
      o.socket = next();
    } else if (a == "--file") {
      o.file = next();
    } else if (a == "--rate") {
      o.rate = std::atof(next().c_str());
    } else if (a == "--count") {
      o.count = std::atoll(next().c_str());
    } else if (a == "--host") {
      o.host = std::strtoull(next().c_str(), nullptr, 10);
    } else if (a == "--wait") {
      o.wait = std::atof(next().c_str());
    } else if (a == "--reconnect") {
      o.reconnect = true;
    } else if (a == "--seed") {
      o.seed = static_cast<unsigned>(std::atoi(next().c_str()));
    } else {
      return Usage();
    }
  }
  if (o.socket.empty()) return Usage();

  std::vector<json> lines;
  if (!o.file.empty()) {
    std::ifstream f(o.file);
    if (!f) {
      std::cerr << "sniffer-feed: cannot read " << o.file << "\n";
      return 2;
    }
    for (std::string line; std::getline(f, line);) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      json j = json::parse(line, nullptr, false);
      if (!j.is_object()) {
        std::cerr << "sniffer-feed: not a JSON object: " << line << "\n";
        return 2;
      }
      lines.push_back(std::move(j));
    }
    if (o.count < 0) o.count = static_cast<long long>(lines.size());
  } else if (o.count < 0) {
    o.count = 100;
  }

  int fd = Connect(o);
  if (fd < 0) return 1;
  std::mt19937 rng(o.seed);
  long long written = 0;
  const auto start = Clock::now();
  std::string pending;
  auto flush = [&]() -> bool {
    while (!pending.empty()) {
      if (WriteAll(fd, pending)) {
        pending.clear();
        return true;
      }
      ::close(fd);
      if (!o.reconnect) {
        std::cerr << "sniffer-feed: connection lost after " << written << " samples\n";
        fd = -1;
        return false;
      }
      // The records of a batch that may have gone out only in part are written again whole.
      fd = Connect(o);
      if (fd < 0) return false;
    }
    return true;
  };
  while (o.count == 0 || written < o.count) {
    if (o.rate > 0) {
      // Pace: never ahead of written / rate seconds after the start.
      auto due = start + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(written) / o.rate));
      if (due > Clock::now()) {
        if (!flush()) break;
        std::this_thread::sleep_until(due);
      }
    }
    json sample = lines.empty() ? Generate(rng, o.host, written)
                                : lines[static_cast<size_t>(written) % lines.size()];
    pending += Encode(sample);
    ++written;
    if (pending.size() >= (64u << 10) && !flush()) break;
  }
  bool ok = flush();
  if (fd >= 0) ::close(fd);
  std::cout << "sniffer-feed: wrote " << written << " samples" << std::endl;
  return ok ? 0 : 1;
}

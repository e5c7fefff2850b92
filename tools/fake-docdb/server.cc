/*
 * Accepts client connections on one listening socket and gives each its own thread, which cuts the
 * plain or TLS byte stream into requests and has a Session answer them in turn. Start sets up the
 * log, TLS, the socket and the first scenario and must succeed before Run, which blocks until Stop
 * wakes its loops and then joins the threads. A scenario load builds a complete new Loaded and
 * swaps one pointer, so a command holding the earlier one keeps a consistent view. Cursors,
 * counters and users created at run time belong to the Server and are shared by the connection
 * threads under separate locks.
 */
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "current_op.h"
#include "session.h"

namespace kx::fake_docdb {

using Clock = std::chrono::steady_clock;

// The newline keeps the two names apart: "ab" with "c" and "a" with "bc" would otherwise share a
// key.
std::string UserKey(const std::string& db, const std::string& user) { return db + "\n" + user; }

bool UserRecord::Allows(const std::string& mechanism) const {
  for (auto& m : spec.mechanisms)
    if (m == mechanism) return true;
  return false;
}

// Relies on spec being declared before password_: s moves into spec first, then the password moves
// out of it. The clear() is needed because a moved-from string may still hold characters.
UserRecord::UserRecord(UserSpec s) : spec(std::move(s)), password_(std::move(spec.password)) {
  spec.password.clear();
}

// The lock is held through the derivation, so two simultaneous first logins derive the keys once.
// The returned reference stays valid after unlocking because a filled optional is not reset. m
// must be a mechanism the user allows, since the password may be gone for any other.
const ScramCredentials& UserRecord::Credentials(ScramMech m) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<ScramCredentials>& keys = m == ScramMech::kSha1 ? sha1_ : sha256_;
  if (!keys) {
    keys = MakeScramCredentials(m, spec.user, password_);
    // A user with only SCRAM-SHA-256 loses the password at the first such login; one with both
    // mechanisms keeps it until each has been used once.
    if ((sha1_ || !Allows("SCRAM-SHA-1")) && (sha256_ || !Allows("SCRAM-SHA-256"))) {
      // clear() alone only resets the length, so the characters are overwritten first.
      OPENSSL_cleanse(password_.data(), password_.size());
      password_.clear();
    }
  }
  return *keys;
}

// ---------------------------------------------------------------------------------------------
// Byte streams: plain sockets and TLS over them.

namespace {
// Lets MessageReader and Serve work the same way with and without TLS. Neither implementation owns
// the descriptor; Serve closes it after the stream is gone.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads what is there (at least one byte, at most n); 0 at the end or on an error.
  virtual size_t ReadSome(uint8_t* p, size_t n) = 0;
  virtual bool WriteAll(const char* p, size_t n) = 0;
};

class PlainStream : public Stream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}
  size_t ReadSome(uint8_t* p, size_t n) override {
    for (;;) {
      ssize_t r = recv(fd_, p, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? static_cast<size_t>(r) : 0;
    }
  }
  bool WriteAll(const char* p, size_t n) override {
    while (n > 0) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; the default SIGPIPE
      // would end the whole process.
      ssize_t r = send(fd_, p, n, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r, n -= static_cast<size_t>(r);
    }
    return true;
  }

 private:
  int fd_;
};

class TlsStream : public Stream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
  // Owns ssl. The shutdown may still write to the socket, so the stream must be destroyed before
  // the descriptor is closed.
  ~TlsStream() override {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  size_t ReadSome(uint8_t* p, size_t n) override {
    int r = SSL_read(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
  bool WriteAll(const char* p, size_t n) override {
    while (n > 0) {
      int r = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (r <= 0) return false;
      p += r, n -= static_cast<size_t>(r);
    }
    return true;
  }

 private:
  SSL* ssl_;
};

// Reads messages off a stream through one buffer: a client's request usually arrives whole in
// one read, however it is split into header and body.
class MessageReader {
 public:
  explicit MessageReader(Stream& s) : s_(s) {}
  // Makes at least n bytes available at data(); false when the stream ends first.
  bool Fill(size_t n) {
    if (end_ - begin_ >= n) return true;
    // Moves the unread bytes to the front so that the n wanted ones end up contiguous. This and
    // the resize below invalidate earlier data() pointers, so callers fetch data() again after
    // each Fill.
    if (begin_ > 0) {
      memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buf_.size() < n) buf_.resize(std::max<size_t>(n, kChunk));
    while (end_ < n) {
      // Asks for all the free room, not just the missing bytes. Filling a 16-byte header can thus
      // bring in the body too, and the start of a following message simply waits for the next
      // Fill.
      size_t r = s_.ReadSome(buf_.data() + end_, buf_.size() - end_);
      if (r == 0) return false;
      end_ += r;
    }
    return true;
  }
  const uint8_t* data() const { return buf_.data() + begin_; }
  // n must not exceed what Fill made available. An emptied buffer rewinds to 0, which spares the
  // next Fill its memmove. After a 5 MB message is consumed whole, the buffer shrinks back to 64
  // KB.
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
    if (begin_ == 0 && buf_.size() > kKeep) {  // a huge request does not pin its buffer
      buf_.resize(std::max(end_, kChunk));
      buf_.shrink_to_fit();
    }
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  static constexpr size_t kKeep = 1024 * 1024;
  Stream& s_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0, end_ = 0;
};

std::string OpenSslError() {
  unsigned long e = ERR_get_error();
  if (!e) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// False only when the file can't be opened; an empty file gives an empty string and true.
bool ReadWhole(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}
}  // namespace

// ---------------------------------------------------------------------------------------------

Server::Server(Options opts) : opts_(std::move(opts)) {
  started_at_ = Clock::now();
  counters_since_ = uptime_since_ = started_at_;
}

// Releases only what Start got as far as opening, so it also cleans up after a failed Start.
// Connection threads use these handles, so Run must have returned before this runs.
Server::~Server() {
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : wake_pipe_)
    if (fd >= 0) close(fd);
  if (ssl_ctx_) SSL_CTX_free(ssl_ctx_);
  if (log_file_) fclose(log_file_);
}

// IPv6 addresses get brackets: "::1" on port 27017 becomes "[::1]:27017". The port is 0 until
// Start has bound the socket.
std::string Server::Address() const {
  const bool v6 = opts_.bind.find(':') != std::string::npos;
  return (v6 ? "[" + opts_.bind + "]" : opts_.bind) + ":" + std::to_string(port_);
}

// Each failure sets *error and returns false through the comma operator, leaving what is already
// open to the destructor. Reload comes last because Install may name the host with Address(),
// which needs the bound port.
bool Server::Start(std::string* error) {
  if (!opts_.command_log.empty()) {
    log_file_ = fopen(opts_.command_log.c_str(), "a");
    if (!log_file_)
      return *error = "command log " + opts_.command_log + ": " + strerror(errno), false;
  }
  if (!opts_.tls_cert.empty()) {
    ssl_ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ssl_ctx_, TLS1_2_VERSION);
    const std::string& key = opts_.tls_key.empty() ? opts_.tls_cert : opts_.tls_key;
    if (SSL_CTX_use_certificate_chain_file(ssl_ctx_, opts_.tls_cert.c_str()) != 1)
      return *error = "TLS certificate " + opts_.tls_cert + ": " + OpenSslError(), false;
    if (SSL_CTX_use_PrivateKey_file(ssl_ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ssl_ctx_) != 1)
      return *error = "TLS key " + key + ": " + OpenSslError(), false;
    if (!opts_.tls_ca.empty()) {
      if (SSL_CTX_load_verify_locations(ssl_ctx_, opts_.tls_ca.c_str(), nullptr) != 1)
        return *error = "TLS CA " + opts_.tls_ca + ": " + OpenSslError(), false;
      STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(opts_.tls_ca.c_str());
      // The names tell clients which issuers are accepted; the context takes ownership of the
      // list.
      if (names) SSL_CTX_set_client_CA_list(ssl_ctx_, names);
      // With this mode alone a client may come without a certificate, but one it does present must
      // verify. The extra flag makes a missing certificate fail the handshake.
      int mode = SSL_VERIFY_PEER;
      if (opts_.tls_require_client_cert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      SSL_CTX_set_verify(ssl_ctx_, mode, nullptr);
    } else if (opts_.tls_require_client_cert) {
      return *error = "--tls-require-client-cert needs --tls-ca", false;
    }
  }

  // An IPv4 or IPv6 address; IPv6 listeners take IPv6 only, so that ::1 is ::1.
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  const uint16_t port_be = htons(static_cast<uint16_t>(opts_.port));
  sockaddr_in a4{};
  sockaddr_in6 a6{};
  // inet_pton takes numeric addresses only, so a name such as "localhost" ends in the bad bind
  // address error.
  if (inet_pton(AF_INET, opts_.bind.c_str(), &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    a4.sin_port = port_be;
    addr_len = sizeof a4;
    memcpy(&addr, &a4, addr_len);
  } else if (inet_pton(AF_INET6, opts_.bind.c_str(), &a6.sin6_addr) == 1) {
    a6.sin6_family = AF_INET6;
    a6.sin6_port = port_be;
    addr_len = sizeof a6;
    memcpy(&addr, &a6, addr_len);
  } else {
    return *error = "bad bind address " + opts_.bind, false;
  }
  listen_fd_ = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr.ss_family == AF_INET6)
    setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0)
    return *error =
               "bind " + opts_.bind + ":" + std::to_string(opts_.port) + ": " + strerror(errno),
           false;
  if (listen(listen_fd_, 512) != 0)
    return *error = std::string("listen: ") + strerror(errno), false;
  socklen_t len = sizeof addr;
  // With port 0 the kernel picks the port, so the real one is read back here.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0) return *error = "pipe", false;

  // The flag user is made once, scenario users on every load (each derives its keys at its first
  // login).
  UserSpec admin;
  admin.user = opts_.user;
  admin.db = "admin";
  admin.password = opts_.password;
  admin.roles = {{"root", "admin"}};
  // The same record goes into every load, so the flag user's derived keys survive reloads, while
  // scenario users get fresh records.
  flag_user_key_ = UserKey(admin.db, admin.user);
  flag_user_ = std::make_shared<UserRecord>(admin);

  return Reload(error);
}

// Nothing is installed until the text has parsed, so a failed reload leaves the current scenario
// in force.
bool Server::Reload(std::string* error) {
  std::shared_ptr<Scenario> s;
  if (opts_.scenario_path.empty()) {
    s = ParseScenario("{}", error);
  } else {
    std::string text;
    {  // stamped before reading, so that a change during the read is seen again
      // The stamp is kept even if parsing then fails, so WatchLoop reports a broken file once and
      // waits for its next change.
      struct stat st {};
      std::lock_guard<std::mutex> lock(file_mu_);
      if (stat(opts_.scenario_path.c_str(), &st) == 0)
        file_stamp_ = FileStamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size,
                                static_cast<int64_t>(st.st_ino)};
    }
    if (!ReadWhole(opts_.scenario_path, &text))
      return *error = "cannot read scenario " + opts_.scenario_path, false;
    s = ParseScenario(text, error);
    if (s) *error = "";
  }
  if (!s) return false;
  Install(std::move(s));
  return true;
}

// Completes the scenario's defaults and fills a new Loaded before publishing it, since readers use
// it without a lock afterwards.
void Server::Install(std::shared_ptr<Scenario> s) {
  auto l = std::make_shared<Loaded>();
  if (s->host.empty()) s->host = Address();
  bool has_self = false;
  for (auto& m : s->members) has_self = has_self || m.self;
  if (!has_self) s->members.insert(s->members.begin(), MemberSpec{s->host, 0, true});
  for (auto& m : s->members) {
    if (m.host.empty()) m.host = s->host;
    if (m.self) m.state = s->IsPrimary() ? 1 : 2;
  }
  for (auto& u : s->users) l->users[UserKey(u.db, u.user)] = std::make_shared<UserRecord>(u);
  l->users[flag_user_key_] = flag_user_;
  // The remaining fault counts sit outside the scenario because they change while it is shared as
  // const. The constness of a unique_ptr does not reach its elements, so threads can still count
  // them down.
  l->fault_left = std::make_unique<std::atomic<int64_t>[]>(s->faults.size());
  for (size_t i = 0; i < s->faults.size(); ++i) l->fault_left[i] = s->faults[i].count;
  l->current_ops = BuildOpPopulation(*s);
  l->loaded_at = Clock::now();
  l->scenario = s;

  {  // counters continue across loads unless the scenario restarts the server
    std::lock_guard<std::mutex> lock(counters_mu_);
    auto now = Clock::now();
    const bool first = generation_ == 0;
    if (first || s->uptime) {
      counter_base_ = s->counters;
      uptime_base_ = s->uptime.value_or(0);
      uptime_since_ = now;
    } else {
      // Folds what has accrued at the old rates into the base before the new rates and start time
      // replace them: base 1000 at 5 per second after 20 seconds becomes 1100. The new scenario's
      // own counters are not used on this branch.
      double secs = CountedSecondsLocked(now);
      for (auto& [k, r] : counter_rates_) counter_base_[k] += r * secs;
    }
    counter_rates_ = s->rates;
    counter_noise_ = s->noise;
    counter_per_poll_ = s->per_poll;
    counters_since_ = now;
    polls_since_ = 0;
  }
  bool drop = s->drop_connections;
  {
    std::lock_guard<std::mutex> lock(scenario_mu_);
    l->generation = ++generation_;
    current_ = l;
  }
  // Generation 1 is the load made by Start, with no clients yet. Dropping after the swap means
  // that reconnecting clients meet the new scenario.
  if (drop && l->generation > 1) DropAllConnections();
  if (l->generation > 1)
    Say("fake-docdb: scenario loaded (generation " + std::to_string(l->generation) + ")");
}

std::shared_ptr<const Loaded> Server::Current() const {
  std::lock_guard<std::mutex> lock(scenario_mu_);
  return current_;
}

// Users created at run time are looked up first and outlive reloads, so they take precedence over
// a later scenario's user with the same key.
std::shared_ptr<const UserRecord> Server::FindUser(const Loaded& l, const std::string& db,
                                                   const std::string& user) const {
  std::string key = UserKey(db, user);
  {
    std::lock_guard<std::mutex> lock(users_mu_);
    auto it = created_users_.find(key);
    if (it != created_users_.end()) return it->second;
  }
  auto it = l.users.find(key);
  return it == l.users.end() ? nullptr : it->second;
}

bool Server::CreateUser(const UserSpec& spec) {
  std::string key = UserKey(spec.db, spec.user);
  auto cur = Current();
  if (cur->users.count(key)) return false;
  auto rec = std::make_shared<UserRecord>(spec);
  std::lock_guard<std::mutex> lock(users_mu_);
  // emplace settles a race: if two connections create the same user, one gets true and the other
  // false.
  return created_users_.emplace(key, rec).second;
}

// The returned reader keeps counters_mu_ locked until it is destroyed. The same thread must not
// call Counters() or the server's UptimeSeconds() meanwhile, as it would wait on itself; the
// reader has its own UptimeSeconds().
Server::CounterReader Server::Counters() const {
  CounterReader r;
  r.lock_ = std::unique_lock<std::mutex>(counters_mu_);
  auto now = Clock::now();
  // Counted before secs_ is computed, so with per-poll counting the first reply after a load
  // already shows one second of load.
  ++polls_since_;
  r.base_ = &counter_base_;
  r.rates_ = &counter_rates_;
  r.noise_ = &counter_noise_;
  r.noise_rng_ = &noise_rng_;
  r.secs_ = CountedSecondsLocked(now);
  r.uptime_ = UptimeLocked(now);
  return r;
}

double Server::UptimeSeconds() const {
  std::lock_guard<std::mutex> lock(counters_mu_);
  return UptimeLocked(Clock::now());
}

double Server::UptimeLocked(Clock::time_point now) const {
  return uptime_base_ + std::chrono::duration<double>(now - uptime_since_).count();
}

double Server::CountedSecondsLocked(Clock::time_point now) const {
  if (counter_per_poll_) return static_cast<double>(polls_since_);
  return std::chrono::duration<double>(now - counters_since_).count();
}

// Base plus rate times seconds plus noise, with 0 for an unknown path. Base 100, rate 2, 10
// seconds and noise 5 give 115 to 125. Noise is drawn on each call, so asking twice can give two
// values; a noise below 1 truncates to 0.
double Server::CounterReader::Value(std::string_view path) const {
  double v = 0;
  if (auto it = base_->find(path); it != base_->end()) v = it->second;
  if (auto it = rates_->find(path); it != rates_->end()) v += it->second * secs_;
  if (auto it = noise_->find(path); it != noise_->end() && it->second > 0) {
    auto n = static_cast<int64_t>(it->second);
    v += static_cast<double>(std::uniform_int_distribution<int64_t>(-n, n)(*noise_rng_));
  }
  return v;
}

// ---------------------------------------------------------------------------------------------
// Cursors

int64_t Server::OpenCursors() const {
  std::lock_guard<std::mutex> lock(cursors_mu_);
  return static_cast<int64_t>(cursors_.size());
}

void Server::SweepCursors() {  // cursors_mu_ held; idle cursors expire after ten minutes
  auto limit = Clock::now() - std::chrono::minutes(10);
  for (auto it = cursors_.begin(); it != cursors_.end();)
    it = it->second.last_used < limit ? cursors_.erase(it) : std::next(it);
}

int64_t Server::StoreCursor(Cursor c) {
  std::lock_guard<std::mutex> lock(cursors_mu_);
  SweepCursors();
  c.last_used = Clock::now();
  // The low 20 bits hold the port and the rest a running number: the first cursor on port 27017
  // gets 1048576 + 27017 = 1075593. Servers on different ports thus hand out different ids.
  int64_t id = (++next_cursor_id_ << 20) | (port_ & 0xfffff);  // unique, never 0
  cursors_.emplace(id, std::move(c));
  return id;
}

// Keeps 64 KB free for the rest of the reply. The first document is taken whatever its size, so a
// cursor always advances. With 120 documents, first 100 and n 50, the end is 120 if the sizes fit.
size_t BatchEnd(const DocSource& docs, size_t first, int64_t n) {
  const size_t kLimit = kMaxBsonObjectSize - 64 * 1024;
  size_t end = first, bytes = 0;
  while (end < docs.size() && (n <= 0 || static_cast<int64_t>(end - first) < n)) {
    size_t len = docs.Length(end) + 16;  // the document and its array key
    if (end > first && bytes + len > kLimit) break;
    bytes += len;
    ++end;
  }
  return end;
}

CursorCheck Server::NextBatch(int64_t id, const std::string& owner, const std::string& ns,
                              int64_t n, Batch* out) {
  // Only the bookkeeping happens under the lock; the caller writes the documents afterwards.
  std::lock_guard<std::mutex> lock(cursors_mu_);
  auto it = cursors_.find(id);
  if (it == cursors_.end()) return CursorCheck::kNotFound;
  // Ownership is checked before the namespace, so another user's request does not learn the
  // cursor's namespace here.
  if (it->second.owner != owner) return CursorCheck::kOtherUser;
  if (it->second.ns != ns) {
    out->ns = it->second.ns;
    return CursorCheck::kOtherNamespace;
  }
  Cursor& c = it->second;
  out->ns = c.ns;
  out->docs = c.docs;
  out->from = c.next;
  // The position moves on under the lock, before anything is written, so concurrent calls on one
  // cursor get separate ranges.
  out->to = c.next = BatchEnd(*c.docs, c.next, n);
  c.last_used = Clock::now();
  out->exhausted = c.next >= c.docs->size();
  // c dangles after this erase, so everything needed is copied out first; the batch's shared docs
  // pointer keeps the documents alive.
  if (out->exhausted) cursors_.erase(it);
  return CursorCheck::kOk;
}

CursorCheck Server::CheckCursor(int64_t id, const std::string& owner, std::string* ns) const {
  std::lock_guard<std::mutex> lock(cursors_mu_);
  auto it = cursors_.find(id);
  if (it == cursors_.end()) return CursorCheck::kNotFound;
  *ns = it->second.ns;
  return it->second.owner == owner ? CursorCheck::kOk : CursorCheck::kOtherUser;
}

bool Server::KillCursor(int64_t id) {
  std::lock_guard<std::mutex> lock(cursors_mu_);
  return cursors_.erase(id) > 0;
}

// ---------------------------------------------------------------------------------------------
// Output

void Server::Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_mu_);
  fprintf(stdout, "%s\n", line.c_str());
  fflush(stdout);
}

void Server::LogCommand(const std::string& db, const std::string& name, const bson_t* cmd) {
  if (!log_file_) return;
  // Secrets never reach the log: passwords and SASL payloads are replaced.
  Doc shown;
  bson_iter_t it;
  if (bson_iter_init(&it, cmd)) {
    while (bson_iter_next(&it)) {
      const char* k = bson_iter_key(&it);
      if (strcmp(k, "pwd") == 0 || strcmp(k, "payload") == 0)
        BSON_APPEND_UTF8(shown.get(), k, "<redacted>");
      else
        AppendValue(shown.get(), k, &it);
    }
  }
  // The line is built whole and written in one locked step, so that commands from several threads
  // do not mix.
  std::string line = "{\"db\":" + nlohmann::json(db).dump() +
                     ",\"command\":" + nlohmann::json(name).dump() + ",\"doc\":" + shown.Json() +
                     "}\n";
  std::lock_guard<std::mutex> lock(log_mu_);
  fwrite(line.data(), 1, line.size(), log_file_);
  fflush(log_file_);
}

// ---------------------------------------------------------------------------------------------
// Connections

void Server::Run() {
  if (!opts_.scenario_path.empty()) watcher_ = std::thread([this] { WatchLoop(); });
  AcceptLoop();
  if (watcher_.joinable()) watcher_.join();
  DropAllConnections();
  std::map<int64_t, std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(conns_mu_);
    // The threads are moved out so that the joins run without conns_mu_. Each Serve needs that
    // lock to finish, and joining while holding it would deadlock.
    threads.swap(threads_);
  }
  for (auto& [id, t] : threads) t.join();
}

// The flag is set before the write so that a woken loop sees it. Neither loop reads the byte, so
// the pipe stays readable and wakes both.
void Server::Stop() {
  stopping_ = true;
  char c = 0;
  if (write(wake_pipe_[1], &c, 1) < 0) {
    // The flag alone still stops the loops at their next wake-up.
  }
}

void Server::DropAllConnections() {
  std::lock_guard<std::mutex> lock(conns_mu_);
  // Only shuts the sockets down, which ends blocked reads; each connection's thread still closes
  // its own descriptor.
  for (auto& [id, fd] : conn_fds_) shutdown(fd, SHUT_RDWR);
}

void Server::WatchLoop() {
  while (!stopping_) {
    pollfd p{wake_pipe_[0], POLLIN, 0};
    // Doubles as the pause between checks: it times out after watch_ms, or returns at once on
    // Stop.
    poll(&p, 1, opts_.watch_ms);
    if (stopping_) break;
    struct stat st {};
    // A file that is absent for a moment, as while being replaced, leaves the scenario as it is.
    if (stat(opts_.scenario_path.c_str(), &st) != 0) continue;
    FileStamp now{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size,
                  static_cast<int64_t>(st.st_ino)};
    {
      std::lock_guard<std::mutex> lock(file_mu_);
      if (now == file_stamp_) continue;
    }
    std::string err;
    if (!Reload(&err)) {
      std::lock_guard<std::mutex> lock(out_mu_);
      fprintf(stderr, "fake-docdb: scenario not loaded, keeping the previous one: %s\n",
              err.c_str());
      fflush(stderr);
    }
  }
}

void Server::AcceptLoop() {
  while (!stopping_) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (stopping_) break;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto cur = Current();
    int64_t refuse = cur->scenario->refuse_connections_ms;
    // Negative refuses for as long as this scenario is current, 5000 refuses for the first five
    // seconds after its load, and 0 accepts.
    if (refuse < 0 ||
        (refuse > 0 && Clock::now() < cur->loaded_at + std::chrono::milliseconds(refuse))) {
      close(fd);  // the client sees its connection closed before any reply
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char ip[INET6_ADDRSTRLEN] = "";
    std::string peer_text;
    if (peer.ss_family == AF_INET6) {
      const auto* p6 = reinterpret_cast<const sockaddr_in6*>(&peer);
      inet_ntop(AF_INET6, &p6->sin6_addr, ip, sizeof ip);
      peer_text = "[" + std::string(ip) + "]:" + std::to_string(ntohs(p6->sin6_port));
    } else {
      const auto* p4 = reinterpret_cast<const sockaddr_in*>(&peer);
      inet_ntop(AF_INET, &p4->sin_addr, ip, sizeof ip);
      peer_text = std::string(ip) + ":" + std::to_string(ntohs(p4->sin_port));
    }
    int64_t id = next_conn_id_++;
    // Held until the thread is registered, so even a connection that ends at once can't report
    // itself finished before threads_ has its entry.
    std::lock_guard<std::mutex> lock(conns_mu_);
    for (int64_t done : finished_) {
      auto it = threads_.find(done);
      if (it != threads_.end()) {
        // Joining under the lock works here because a thread lists itself in finished_ as its last
        // step under this same lock and needs no other afterwards.
        it->second.join();
        threads_.erase(it);
      }
    }
    finished_.clear();
    conn_fds_[id] = fd;
    ++open_connections_;
    ++total_connections_;
    threads_.emplace(id, std::thread([this, fd, peer_text, id] { Serve(fd, peer_text, id); }));
  }
}

void Server::Serve(int fd, std::string peer, int64_t conn_id) {
  std::unique_ptr<Stream> stream;
  if (ssl_ctx_) {
    timeval tv{10, 0};  // a client that never finishes the handshake does not hold a thread
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ssl_ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      // Lifts the handshake timeout, or a client idle for ten seconds would be taken as gone.
      tv = timeval{0, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      stream = std::make_unique<TlsStream>(ssl);
    } else {
      if (opts_.verbose)
        fprintf(stderr, "fake-docdb: TLS handshake with %s failed: %s\n", peer.c_str(),
                OpenSslError().c_str());
      SSL_free(ssl);
    }
  } else {
    stream = std::make_unique<PlainStream>(fd);
  }
  if (stream) {
    Session session(*this, conn_id, peer, ssl_ctx_ != nullptr);
    MessageReader in(*stream);
    std::string out;
    int32_t next_request_id = 1;
    while (!stopping_ && in.Fill(16)) {
      MsgHeader h = ParseHeader(in.data());
      // Checked before the body is read: it bounds the buffer that Fill allocates and keeps length
      // - 16 from wrapping below.
      if (h.length <= 16 || h.length > kMaxMessageSize) break;
      if (!in.Fill(static_cast<size_t>(h.length))) break;
      Request req;
      std::string why;
      bool parsed = ParseRequest(h, in.data() + 16, static_cast<size_t>(h.length) - 16, &req, &why);
      in.Consume(static_cast<size_t>(h.length));
      if (!parsed) {
        if (opts_.verbose)
          fprintf(stderr, "fake-docdb: closing %s: %s\n", peer.c_str(), why.c_str());
        break;
      }
      Outcome o = session.Handle(req);
      if (o.drop) break;
      if (req.more_to_come) continue;
      const char* msg;
      size_t len;
      if (o.raw.buf) {
        // A raw reply has kReplyHeadroom bytes reserved before its body, so the header is written
        // in place without copying the body; at is where the message begins.
        size_t at = FrameReply(req, next_request_id++, o.raw.buf.get(), o.raw.body_len);
        msg = o.raw.buf.get() + at;
        len = kReplyHeadroom + o.raw.body_len - at;
      } else {
        size_t at = EncodeReply(req, next_request_id++, o.reply.get(), &out);
        msg = out.data() + at;
        len = out.size() - at;
      }
      if (!stream->WriteAll(msg, len)) break;
    }
    stream.reset();
  }
  std::lock_guard<std::mutex> lock(conns_mu_);
  // Closed under the same lock that guards conn_fds_. Otherwise the kernel could reuse the number
  // for a new connection while DropAllConnections still finds it under the old id.
  close(fd);
  conn_fds_.erase(conn_id);
  --open_connections_;
  finished_.push_back(conn_id);
}

}  // namespace kx::fake_docdb

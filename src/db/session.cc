#include "db/session.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/format.h"
#include "log/log.h"

namespace kx::db {

namespace {

constexpr int32_t kDialTimeoutMS = 10000;
constexpr size_t kMaxIdle = 8;

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

Error CheckKeyPairFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Error(Sprintf("reading PEM: open %s: %s", path, LowerFirst(std::strerror(errno))));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string pem = ss.str();
  auto fail = [](const std::string& why) { return Error("X509KeyPair: " + why); };
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  // Without a callback of its own OpenSSL asks for a pass phrase on the terminal, which would
  // block a daemon's start-up for good; this one refuses and notes that a pass phrase was needed.
  bool encrypted = false;
  pem_password_cb* refuse = [](char*, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    return -1;
  };
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, refuse, &encrypted), &X509_free);
  if (!cert) return fail("no certificate found in the PEM data");
  BIO_reset(bio.get());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse, &encrypted), &EVP_PKEY_free);
  if (!key && encrypted) {
    return fail("the private key is encrypted; pass phrases are not supported");
  }
  if (!key) return fail("no private key found in the PEM data");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return fail("private key does not match the certificate");
  }
  return Error();
}

Result<SessionPtr> Session::New(const Record& r, const DialOptions& opts) {
  MongoInit();
  SessionPtr s(new Session());
  s->record_ = r;
  // The key file is checked before the address: a bad key fails the record before any dial.
  const bool tls = Get(r, "sslEnabled") == "true";
  const std::string& key = Get(r, "sslKey");
  if (tls && !key.empty()) {
    if (Error e = CheckKeyPairFile(key)) return e;
  }
  const std::string& host = Get(r, "host");
  long port = 0;
  try {
    port = std::stol(Get(r, "port"));
  } catch (...) {
    port = 0;
  }
  // libmongoc reads an IPv6 literal only in brackets; the loopback variations give "::1" bare.
  std::string h = host;
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  if (!host.empty() && port > 0 && port <= 65535) {
    s->uri_.reset(mongoc_uri_new_for_host_port(h.c_str(), static_cast<uint16_t>(port)));
  }
  if (!s->uri_) {
    // Nothing can be dialled at such an address: it fails like a server that never answers, so
    // that the caller prunes it like one.
    log::Debugf("invalid address %q", Sprintf("%s:%s", host, Get(r, "port")));
    return Error(kNoReachableServers);
  }
  mongoc_uri_t* u = s->uri_.get();
  mongoc_uri_set_option_as_bool(u, MONGOC_URI_DIRECTCONNECTION, true);
  mongoc_uri_set_option_as_bool(u, MONGOC_URI_SERVERSELECTIONTRYONCE, true);
  mongoc_uri_set_option_as_int32(u, MONGOC_URI_CONNECTTIMEOUTMS, kDialTimeoutMS);
  mongoc_uri_set_option_as_int32(u, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kDialTimeoutMS);
  mongoc_uri_set_option_as_int32(u, MONGOC_URI_SOCKETTIMEOUTMS,
                                 static_cast<int32_t>(opts.socket_timeout.count()));
  if (!Get(r, "user").empty()) {
    mongoc_uri_set_username(u, Get(r, "user").c_str());
    mongoc_uri_set_password(u, Get(r, "pass").c_str());
    mongoc_uri_set_auth_source(u, "admin");
  }
  // Reads may go to whichever member answers: with one directly connected server it serves all.
  ReadPrefsPtr prefs(mongoc_read_prefs_new(MONGOC_READ_PRIMARY_PREFERRED));
  mongoc_uri_set_read_prefs_t(u, prefs.get());
  if (tls) {
    s->tls_ = true;
    mongoc_uri_set_option_as_bool(u, MONGOC_URI_TLS, true);
    s->ca_file_ = opts.ca_file;
    s->pem_file_ = key;
  }
  return s;
}

ClientPtr Session::NewClient() const {
  MongoInit();
  ClientPtr c(mongoc_client_new_from_uri(uri_.get()));
  if (tls_) {
    mongoc_ssl_opt_t opts = *mongoc_ssl_opt_get_default();
    opts.pem_file = pem_file_.empty() ? nullptr : pem_file_.c_str();
    opts.ca_file = ca_file_.empty() ? nullptr : ca_file_.c_str();
    opts.weak_cert_validation = false;
    opts.allow_invalid_hostname = false;
    mongoc_client_set_ssl_opts(c.get(), &opts);
  }
  mongoc_client_set_error_api(c.get(), MONGOC_ERROR_API_VERSION_2);
  return c;
}

ClientPtr Session::Lend() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!idle_.empty()) {
      ClientPtr c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  return NewClient();
}

void Session::Return(ClientPtr c, bool broken) {
  if (!c || broken) return;
  std::lock_guard<std::mutex> g(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
}

void Session::Refresh() {
  std::vector<ClientPtr> drop;
  std::lock_guard<std::mutex> g(mu_);
  drop.swap(idle_);
}

Result<Bson> RunOn(mongoc_client_t* c, const std::string& db, const bson_t* cmd, const bson_t* opts,
                   bool* broken, Bson* refusal) {
  // The driver initialises the reply itself, so it must start as an uninitialised stack value.
  bson_t reply;
  bson_error_t err;
  bool ok = opts ? mongoc_client_command_with_opts(c, db.c_str(), cmd, nullptr, opts, &reply, &err)
                 : mongoc_client_command_simple(c, db.c_str(), cmd, nullptr, &reply, &err);
  Bson out(bson_copy(&reply));
  bson_destroy(&reply);
  if (!ok) {
    if (broken) *broken = IsConnectionError(err);
    if (refusal && (err.domain == MONGOC_ERROR_SERVER || err.domain == MONGOC_ERROR_QUERY) &&
        bson_has_field(out.get(), "ok")) {
      *refusal = std::move(out);
    }
    return MapDriverError(err);
  }
  if (broken) *broken = false;
  return out;
}

Result<Bson> Session::RunCommand(const std::string& db, const bson_t* cmd, const bson_t* opts,
                                 Bson* refusal) {
  ClientPtr c = Lend();
  bool broken = false;
  auto r = RunOn(c.get(), db, cmd, opts, &broken, refusal);
  Return(std::move(c), broken);
  return r;
}

Result<Cursor> Session::RunCursorCommand(const std::string& db, const bson_t* cmd,
                                         const bson_t* opts, const bson_t* cursor_opts) {
  ClientPtr c = Lend();
  bool broken = false;
  auto r = RunOn(c.get(), db, cmd, opts, &broken);
  if (!r.ok()) {
    Return(std::move(c), broken);
    return r.error();
  }
  // The cursor takes the reply over (and destroys it): the first batch is not copied again.
  bson_t* reply = r->Release();
  CursorPtr cur(mongoc_cursor_new_from_command_reply_with_opts(c.get(), reply,
                                                               cursor_opts ? cursor_opts : opts));
  return Cursor(shared_from_this(), std::move(c), std::move(cur));
}

Cursor::Cursor(SessionPtr owner, ClientPtr client, CursorPtr cursor)
    : owner_(std::move(owner)), client_(std::move(client)), cursor_(std::move(cursor)) {}

Cursor::~Cursor() {
  if (!client_) return;
  bool broken = false;
  if (cursor_) {
    bson_error_t err;
    broken = mongoc_cursor_error(cursor_.get(), &err) && IsConnectionError(err);
  }
  cursor_.reset();  // before its client
  if (owner_) owner_->Return(std::move(client_), broken);
}

const bson_t* Cursor::Next() {
  const bson_t* doc = nullptr;
  if (cursor_ && mongoc_cursor_next(cursor_.get(), &doc)) return doc;
  return nullptr;
}

Error Cursor::Err() const {
  bson_error_t err;
  if (cursor_ && mongoc_cursor_error(cursor_.get(), &err)) return MapDriverError(err);
  return Error();
}

Result<Bson> SessionCopy::RunCommand(const std::string& db, const bson_t* cmd, const bson_t* opts) {
  if (!client_) client_ = owner_->NewClient();
  bool broken = false;
  auto r = RunOn(client_.get(), db, cmd, opts, &broken);
  if (broken) client_.reset();  // the next command starts on a fresh client
  return r;
}

}  // namespace kx::db

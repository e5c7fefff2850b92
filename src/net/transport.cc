#include "net/transport.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>

#include "log/log.h"

namespace kx::net {

extern const char kEmbeddedCABundle[];
extern const unsigned long kEmbeddedCABundleSize;

namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<const Transport>& Installed() {
  static std::shared_ptr<const Transport> t = std::make_shared<Transport>();
  return t;
}

struct RootStore {
  std::once_flag once;
  X509_STORE* store = nullptr;
  size_t count = 0;
};
RootStore& Roots() {
  static RootStore r;
  return r;
}

void LoadRoots(RootStore* r) {
  BIO* bio = BIO_new_mem_buf(kEmbeddedCABundle, static_cast<int>(kEmbeddedCABundleSize));
  X509_STORE* store = X509_STORE_new();
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++r->count;
    X509_free(cert);
  }
  BIO_free(bio);
  if (r->count == 0) {
    X509_STORE_free(store);
    log::Fatalln("invalid PEM");
  }
  r->store = store;  // lives for the life of the process
}

}  // namespace

std::shared_ptr<const Transport> CurrentTransport() {
  std::lock_guard<std::mutex> g(Mu());
  return Installed();
}

void InstallTransport(std::shared_ptr<const Transport> t) {
  std::lock_guard<std::mutex> g(Mu());
  Installed() = std::move(t);
}

std::string_view EmbeddedCABundle() { return {kEmbeddedCABundle, kEmbeddedCABundleSize}; }

void* EmbeddedRootStore() {
  RootStore& r = Roots();
  std::call_once(r.once, [&r] { LoadRoots(&r); });
  return r.store;
}

size_t EmbeddedRootCount() {
  EmbeddedRootStore();
  return Roots().count;
}

}  // namespace kx::net

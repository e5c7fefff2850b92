#include "health/random_id.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <string>

namespace kx::health {

namespace {
void Md5(const void* data, size_t n, unsigned char* out) {
  unsigned int len = 0;
  EVP_Digest(data, n, out, &len, EVP_md5(), nullptr);
}
}  // namespace

std::string EventUUID() {
  unsigned char buf[16];
  if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("secure random source failed");
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : buf) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

Ts CheckinSecond(Ts m, uint32_t span, uint32_t salt) {
  if (span < 1) span = 1;
  uint32_t v = m + salt;  // modulo 2^32
  unsigned char in[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                         static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  unsigned char md[EVP_MAX_MD_SIZE];
  Md5(in, sizeof in, md);
  uint32_t h = (uint32_t{md[0]} << 24) | (uint32_t{md[1]} << 16) | (uint32_t{md[2]} << 8) | md[3];
  return m + h % span;
}

uint64_t AgentIdentifier(const std::string& token, uint64_t host) {
  std::string text = token + ":" + std::to_string(host);
  unsigned char md[EVP_MAX_MD_SIZE];
  Md5(text.data(), text.size(), md);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | md[i];
  return id;
}

}  // namespace kx::health

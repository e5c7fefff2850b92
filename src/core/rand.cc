#include "core/rand.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace kx {

std::string Rand(size_t n) {
  std::vector<unsigned char> buf(n);
  if (n > 0 && RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : buf) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

Ts RandomlyWithinNext(Ts t, uint32_t n, std::optional<uint32_t> salt) {
  if (n < 1) n = 1;
  uint32_t v = salt ? t + *salt : t;  // wraps modulo 2^32
  unsigned char in[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                         static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in, sizeof in, md, &len, EVP_md5(), nullptr);
  uint32_t h = (static_cast<uint32_t>(md[0]) << 24) | (static_cast<uint32_t>(md[1]) << 16) |
               (static_cast<uint32_t>(md[2]) << 8) | static_cast<uint32_t>(md[3]);
  return t + h % n;
}

}  // namespace kx

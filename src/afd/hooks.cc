#include "afd/hooks.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace kx::afd {

std::string RandomID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("secure random source failed");
  static const char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < sizeof b; ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 15];
  }
  return out;
}

}  // namespace kx::afd

#include "db/password.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <vector>

namespace kx::db {

Result<std::string> Generate(size_t length) {
  std::vector<unsigned char> buf(length);
  if (length > 0 && RAND_bytes(buf.data(), static_cast<int>(length)) != 1) {
    char msg[256];
    ERR_error_string_n(ERR_get_error(), msg, sizeof msg);
    return Error(std::string("secure random source: ") + msg);
  }
  std::string out(length, ' ');
  for (size_t i = 0; i < length; ++i) out[i] = kPasswordAlphabet[buf[i] & 0x3f];
  return out;
}

}  // namespace kx::db

#include "core/sys_error.h"

#include <cctype>
#include <cstring>

namespace kx {

std::string ErrnoText(int err) {
  char buf[256];
  buf[0] = '\0';
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  std::string s = strerror_r(err, buf, sizeof buf);
#else
  strerror_r(err, buf, sizeof buf);
  std::string s = buf;
#endif
  if (s.empty()) s = "errno " + std::to_string(err);
  // Go lower-cases the first letter only where the rest is not an acronym ("I/O error" stays).
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1])) && s[1] != '/') {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Error PathError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + ErrnoText(err), "*fs.PathError", err);
}

}  // namespace kx

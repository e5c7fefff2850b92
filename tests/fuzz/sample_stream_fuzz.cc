// Fuzz target for the sniffer stream reader: arbitrary bytes as what a sniffer writes into the
// socket. The reader takes records off a pipe until its first error. Checks: no crash, no read
// outside a record (AddressSanitizer), no record over the size limit accepted, and every sample
// read survives a write and a second read unchanged.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "samples/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;  // what one pipe holds without a reader
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  size_t off = 0;
  while (off < size) {
    ssize_t n = write(fds[1], data + off, size - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  close(fds[1]);
  kx::samples::SampleReader reader(fds[0]);
  for (;;) {
    auto s = reader.Next();
    if (!s.ok()) {
      if (s.error().Message().empty()) std::abort();
      break;
    }
    auto again = kx::samples::DecodeSample(kx::samples::EncodeSample(*s));
    if (!again.ok()) {
      fprintf(stderr, "re-read failed: %s\n", again.error().Message().c_str());
      std::abort();
    }
    if (again->Query != s->Query || again->Text != s->Text || again->Internal != s->Internal ||
        again->Ts != s->Ts || again->Plan != s->Plan || again->Database != s->Database) {
      std::abort();
    }
  }
  close(fds[0]);
  return 0;
}

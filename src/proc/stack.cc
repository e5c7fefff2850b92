#include "proc/stack.h"

#include <cxxabi.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "core/format.h"

namespace kx::proc {

namespace {

// "binary(_ZN2kx4TaskC2Ev+0x1f) [0x55d0]" -> "binary(kx::Task::Task()+0x1f) [0x55d0]".
std::string Demangle(const char* frame) {
  std::string s = frame;
  size_t open = s.find('(');
  size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !name) return s;
  return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

// The program's own symbol table (.symtab), for the frames the dynamic symbol table cannot name:
// functions with internal linkage (anonymous namespaces, static functions). Mapped from the
// program file while a stack is written, and let go of after; a stripped program has none.
class ProgramSymbols {
 public:
  ProgramSymbols() {
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(Elf64_Ehdr))) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = static_cast<const uint8_t*>(p);
        size_ = static_cast<size_t>(st.st_size);
      }
    }
    ::close(fd);
    if (data_ && !FindTables()) {
      ::munmap(const_cast<uint8_t*>(data_), size_);
      data_ = nullptr;
    }
    // The program's load address: its symbols' addresses are relative to it (0 unless it is
    // position-independent). The first object dl_iterate_phdr reports is the program.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* bias) {
          *static_cast<uintptr_t*>(bias) = info->dlpi_addr;
          return 1;
        },
        &bias_);
  }
  ~ProgramSymbols() {
    if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
  }
  ProgramSymbols(const ProgramSymbols&) = delete;
  ProgramSymbols& operator=(const ProgramSymbols&) = delete;

  // The (mangled) name of the program's function at address a, and a's offset in it.
  std::optional<std::pair<std::string, uintptr_t>> Find(uintptr_t a) const {
    if (!data_ || a < bias_) return std::nullopt;
    const uint64_t at = a - bias_;
    const auto* syms = reinterpret_cast<const Elf64_Sym*>(data_ + symtab_->sh_offset);
    const size_t n = symtab_->sh_size / sizeof(Elf64_Sym);
    for (size_t i = 0; i < n; ++i) {
      const Elf64_Sym& sym = syms[i];
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_size == 0) continue;
      if (at < sym.st_value || at - sym.st_value >= sym.st_size) continue;
      if (sym.st_name >= strtab_->sh_size) return std::nullopt;
      const char* name = reinterpret_cast<const char*>(data_ + strtab_->sh_offset + sym.st_name);
      const size_t room = strtab_->sh_size - sym.st_name;
      if (memchr(name, '\0', room) == nullptr) return std::nullopt;
      return std::make_pair(std::string(name), static_cast<uintptr_t>(at - sym.st_value));
    }
    return std::nullopt;
  }

 private:
  // The symbol table and its names, checked to lie inside the file.
  bool FindTables() {
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(data_);
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
        eh->e_shentsize != sizeof(Elf64_Shdr) || eh->e_shoff > size_ ||
        eh->e_shnum > (size_ - eh->e_shoff) / sizeof(Elf64_Shdr)) {
      return false;
    }
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(data_ + eh->e_shoff);
    auto inside = [&](const Elf64_Shdr& s) {
      return s.sh_offset <= size_ && s.sh_size <= size_ - s.sh_offset;
    };
    for (size_t i = 0; i < eh->e_shnum; ++i) {
      if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
      if (!inside(sh[i]) || !inside(sh[sh[i].sh_link]) || sh[i].sh_offset % alignof(Elf64_Sym)) {
        return false;
      }
      symtab_ = &sh[i];
      strtab_ = &sh[sh[i].sh_link];
      return true;
    }
    return false;
  }

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  const Elf64_Shdr* symtab_ = nullptr;
  const Elf64_Shdr* strtab_ = nullptr;
  uintptr_t bias_ = 0;
};

// Whether a frame as backtrace_symbols wrote it has no function name: "path() [0x...]" or
// "path(+0x1f) [0x...]".
bool Unnamed(const char* frame) {
  const char* open = std::strchr(frame, '(');
  return open != nullptr && (open[1] == ')' || open[1] == '+');
}

}  // namespace

std::string StackTrace(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
  std::optional<ProgramSymbols> program;  // read at the first frame that needs it
  std::string out;
  for (int i = 1 + skip; i < n; ++i) {  // frame 0 is this function
    out += "\t";
    if (!symbols) {
      out += "?\n";
      continue;
    }
    const char* frame = symbols.get()[i];
    if (Unnamed(frame)) {
      if (!program) program.emplace();
      const auto addr = reinterpret_cast<uintptr_t>(frames[i]);
      // A return address is one past its call: the call itself is inside the function.
      if (auto found = program->Find(addr - 1)) {
        std::string f = frame;
        const size_t open = f.find('(');
        const size_t close = f.find(')', open);
        f = f.substr(0, open + 1) + found->first + Sprintf("+0x%x", found->second + 1) +
            f.substr(close);
        out += Demangle(f.c_str());
        out += "\n";
        continue;
      }
    }
    out += Demangle(frame);
    out += "\n";
  }
  return out;
}

FaultInfo CurrentFault() {
  FaultInfo info;
  try {
    throw;
  } catch (const Fault& f) {
    info.what = f.what();
    info.stack = f.Stack();
  } catch (const std::exception& e) {
    info.what = e.what();
    info.stack = StackTrace(1);
  } catch (...) {
    info.what = "unknown fault";
    info.stack = StackTrace(1);
  }
  return info;
}

}  // namespace kx::proc

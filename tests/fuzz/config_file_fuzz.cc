// Fuzz target: JSON configuration files, decoded and applied to a registry with one option of
// every kind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  auto members = kx::config::DecodeConfigObject(content);
  if (!members.ok()) return 0;

  kx::config::Config cfg;
  cfg.SetEnviron([] { return std::vector<std::string>{}; });
  cfg.Init();
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  kx::Duration d{};
  std::string s;
  std::vector<std::string> list;
  kx::config::StringChoose choose = kx::config::NewStringChoose("auto", {"true", "false"});
  cfg.Bool(&b, "bool", false, "");
  cfg.Int64(&i, "int", 0, "");
  cfg.Uint64(&u, "uint", 0, "");
  cfg.Float64(&f, "float", 0, "");
  cfg.Duration(&d, "duration", kx::Duration(0), "");
  cfg.String(&s, "text", "", "");
  cfg.Var(std::make_unique<kx::config::StringSlice>(&list), "list", "");
  cfg.Var(&choose, "choose", "");
  for (const auto& [name, text] : *members) {
    if (cfg.IsRegistered(name)) cfg.SetMultipleWithSource("cfgfile", {{name, text}});
  }
  (void)cfg.CurrentConfig();
  return 0;
}

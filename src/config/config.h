// Config: the option registry of the process.
//
// Every run-time option has a name, a help text, a typed value bound to a program variable and a
// default (the variable's rendering at registration). Parse fills the options from the sources
// in a fixed order: the command line (or an explicit argument list), environment variables
// "<EnvPrefix>_<NAME>", the JSON configuration files named by "config-file" (in list order),
// and Parameter Store paths named by "parameter-store-prefix"; the start-up step may then apply
// values fetched from the service API with SetMultipleWithSource. The first source to set an
// option wins: an option that is set is never touched by a later source. The source of every
// option is remembered ("cmdline", "args", "environ", "cfgfile", "awsps", "api") and reported
// by CurrentConfig.
//
//   Config cfg;  cfg.Name = "prog";  cfg.EnvPrefix = "KX";
//   cfg.Init();
//   cfg.Int64(&opts.limit, "limit", 50, "Max number of things");
//   if (Error e = cfg.Parse()) ...
//
// Help (text and JSON), version and build-version end the process from inside Parse, through
// the exit function (SetExit); help goes to the output stream (SetOutput).
//
// Not synchronised: the registry is used by the start-up task only, before any worker starts;
// afterwards the bound variables are read directly and never written again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "config/parameter_store.h"
#include "config/value.h"
#include "core/clock.h"
#include "core/error.h"

namespace kx::config {

// Source names.
inline constexpr const char* kSourceCmdline = "cmdline";
inline constexpr const char* kSourceArgs = "args";
inline constexpr const char* kSourceEnviron = "environ";
inline constexpr const char* kSourceCfgFile = "cfgfile";
inline constexpr const char* kSourceAWSPS = "awsps";
inline constexpr const char* kSourceAPI = "api";

struct CurrentOption {
  std::string Value;
  std::string Source;  // empty when no source set the option
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// A registration mistake (unsupported variable type, missing record values): a programming
// error that unwinds the start-up task.
class ConfigError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class Config {
 public:
  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // The registry record.
  std::string Name;
  std::string Version;
  std::string Synopsis;
  std::string ConfigFile;            // bound to "config-file"
  std::string EnvPrefix;             // without the joining "_"
  std::string ParameterStorePrefix;  // bound to "parameter-store-prefix"
  std::string BuildVersion;
  bool ConfigFileStrict = true;  // bound to "config-file-strict"

  // Prepares the registry; may be called any number of times. The first call registers the
  // built-in options; every call empties the sources map.
  void Init();

  // Registration with an explicit default.
  void Bool(bool* p, const std::string& name, bool def, const std::string& usage);
  void Int(int* p, const std::string& name, int def, const std::string& usage);
  void Int64(int64_t* p, const std::string& name, int64_t def, const std::string& usage);
  void Uint64(uint64_t* p, const std::string& name, uint64_t def, const std::string& usage);
  void Float64(double* p, const std::string& name, double def, const std::string& usage);
  void Duration(kx::Duration* p, const std::string& name, kx::Duration def,
                const std::string& usage);
  void String(std::string* p, const std::string& name, const std::string& def,
              const std::string& usage);
  // Any value object (StringSlice, StringChoose, ...); the registry does not own it.
  void Var(Value* v, const std::string& name, const std::string& usage);
  // The same for a value object the registry keeps (a StringSlice over a caller's vector).
  void Var(std::unique_ptr<Value> v, const std::string& name, const std::string& usage);

  // Registers an option bound to an existing variable whose current value becomes the default.
  // Accepted: bool, signed and unsigned integers, double, std::string, Duration, a Value, and
  // enums over those integers. Anything else throws ConfigError
  // "variable type not supported for option <name>".
  template <typename T>
  void Add(T* p, const std::string& name, const std::string& usage);

  void Hide(const std::vector<std::string>& names);
  void MarkSensitive(const std::vector<std::string>& names);

  // Reads every source (see the header comment). With no argument the command line given to
  // SetCommandLine (source "cmdline"); with a list, that list (source "args").
  Error Parse();
  Error Parse(const std::vector<std::string>& args);

  // Applies option -> text under a source name, with the first-source-wins rule. Values that
  // fail are skipped; nothing is reported.
  void SetMultipleWithSource(const std::string& source,
                             const std::map<std::string, std::string>& values);

  CurrentOptions CurrentConfig() const;

  void Usage(bool show_hidden);
  void UsageJSON(bool show_hidden, bool indent);

  // Environment entries "NAME=value" carrying "<EnvPrefix>_" -> option name -> text.
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& env) const;

  // Whether some source has set the option.
  bool IsSet(const std::string& name) const;
  // The recorded source of an option ("" when none).
  std::string SourceOf(const std::string& name) const;
  bool IsRegistered(const std::string& name) const;

  // Process interfaces, replaceable in tests.
  void SetCommandLine(int argc, const char* const* argv);
  void SetCommandLine(std::vector<std::string> args) { command_line_ = std::move(args); }
  void SetOutput(std::ostream* out) { out_ = out; }
  void SetExit(std::function<void(int)> exit_fn) { exit_ = std::move(exit_fn); }
  void SetEnviron(std::function<std::vector<std::string>()> env) { environ_ = std::move(env); }
  void SetParameterStoreFactory(ParameterStoreFactory f) { ps_factory_ = std::move(f); }

 private:
  struct Option {
    std::string name;
    std::string usage;
    Value* value = nullptr;
    std::string def;
  };

  void Register(std::unique_ptr<Value> owned, Value* v, const std::string& name,
                const std::string& usage);
  // Sets one option from text and marks it set; errors name the option.
  Error SetOption(const std::string& name, const std::string& text);
  // The map-applying algorithm shared by every source after the command line.
  Error ApplyMap(const std::string& source, const std::map<std::string, std::string>& values);
  Error Parse(const std::vector<std::string>& args, const std::string& source);
  Error ParseArgs(const std::vector<std::string>& args);
  Error ReadConfigFile(const std::string& path);
  Error ReadParameterStoreSource();
  bool IsHidden(const std::string& name) const;
  bool IsSensitive(const std::string& name) const;
  std::string ValueForMessage(const std::string& name, const std::string& text) const;
  void Exit(int status);

  bool initialized_ = false;
  std::map<std::string, Option> options_;  // iteration in byte order of the name
  std::vector<std::unique_ptr<Value>> owned_;
  std::set<std::string> set_;              // options some source has assigned
  std::vector<std::string> hidden_;
  std::set<std::string> sensitive_;
  std::map<std::string, std::string> sources_;

  // Built-in option variables.
  bool version_ = false;
  bool build_version_ = false;
  bool help_ = false;
  bool help_json_ = false;

  std::vector<std::string> command_line_;
  std::ostream* out_;
  std::function<void(int)> exit_;
  std::function<std::vector<std::string>()> environ_;
  ParameterStoreFactory ps_factory_;
};

template <typename T>
void Config::Add(T* p, const std::string& name, const std::string& usage) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_base_of_v<Value, U>) {
    Var(p, name, usage);
  } else if constexpr (std::is_same_v<U, bool>) {
    Register(std::make_unique<BoolValue>(p), nullptr, name, usage);
  } else if constexpr (std::is_enum_v<U>) {
    using B = std::underlying_type_t<U>;
    if constexpr (std::is_integral_v<B> && !std::is_same_v<B, bool> && sizeof(B) >= sizeof(int)) {
      Add(reinterpret_cast<B*>(p), name, usage);
    } else {
      throw ConfigError("variable type not supported for option " + name);
    }
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U> && sizeof(U) >= sizeof(int)) {
    Register(std::make_unique<IntValue<U>>(p), nullptr, name, usage);
  } else if constexpr (std::is_integral_v<U> && std::is_unsigned_v<U> &&
                       sizeof(U) >= sizeof(unsigned)) {
    Register(std::make_unique<UintValue<U>>(p), nullptr, name, usage);
  } else if constexpr (std::is_same_v<U, double>) {
    Register(std::make_unique<FloatValue>(p), nullptr, name, usage);
  } else if constexpr (std::is_same_v<U, std::string>) {
    Register(std::make_unique<StringValue>(p), nullptr, name, usage);
  } else if constexpr (std::is_same_v<U, kx::Duration>) {
    Register(std::make_unique<DurationValue>(p), nullptr, name, usage);
  } else {
    throw ConfigError("variable type not supported for option " + name);
  }
}

}  // namespace kx::config

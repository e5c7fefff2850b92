/*
 * Keeps a name-sorted table of options whose values are written straight into caller-owned
 * variables. Registration has to come before parsing, since the parser looks names up in that
 * table to learn whether an option takes an argument. Parse goes through the sources from
 * strongest to weakest; the set_ collection is what lets an earlier one win, because the later
 * steps skip the names in it. The command line is read first also because it can change which
 * files and parameter paths are read afterwards. The usage printers and CurrentConfig render the
 * same table.
 */
#include "config/config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

#include "config/config_file.h"
#include "core/format.h"
#include "core/sys_error.h"
#include "proc/exit.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace kx::config {

namespace {

// Both help tables start their last column after 31 characters: here 30 plus a space, below the 3
// of "  -" plus 27 plus a space. Change the two constants together.
constexpr size_t kHelpColumn = 30;
constexpr size_t kFlagColumn = 27;

// The array ends with a null pointer, and the array pointer itself can be null, for instance after
// clearenv; both give an end of the loop.
std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty string gives one empty piece.
// For "a,b" the comma is at 1, so "a" is taken and the search resumes at 2, where no comma is left
// and "b" ends the list.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}


}  // namespace

Config::Config() : out_(&std::cout), exit_(proc::Exit), environ_(ProcessEnviron) {}
Config::~Config() = default;

// Parse, Usage and UsageJSON all call this, so the built-ins exist whichever runs first. set_ is
// not emptied, so values assigned by an earlier Parse still block the weaker sources in a later
// one.
void Config::Init() {
  if (!initialized_) {
    initialized_ = true;
    // The variable serves as its own default, so a file list put in the record before the first
    // Init survives. The strict flag and the prefix below are instead reset to fixed defaults.
    String(&ConfigFile, "config-file", ConfigFile, "Read configuration from this array of files");
    Bool(&ConfigFileStrict, "config-file-strict", true,
         "Return an error if any of config-file files don't exist or can't be read from");
    String(&ParameterStorePrefix, "parameter-store-prefix", "",
           "Parameter store prefixes comma separated");
    Bool(&version_, "version", false, "Show version and exit");
    Bool(&build_version_, "build-version", false, "Show build version and exit");
    Bool(&help_, "help", false, "Show this usage message");
    // Shares its variable with "help", so either spelling triggers the same output.
    Bool(&help_, "h", false, "Show this usage message");
    Bool(&help_json_, "help-json", false, "Show this usage message as JSON");
    hidden_.push_back("h");
    hidden_.push_back("build-version");
    // Names marked sensitive before the first Init are dropped here, so MarkSensitive has to come
    // after it. Names hidden earlier are kept.
    sensitive_.clear();
  }
  sources_.clear();
}

// Takes either an owned value object or a borrowed pointer, not both. The name must be new, or
// ConfigError is thrown and the table stays as it was.
void Config::Register(std::unique_ptr<Value> owned, Value* v, const std::string& name,
                      const std::string& usage) {
  if (owned) v = owned.get();
  if (options_.count(name)) throw ConfigError("flag redefined: " + name);
  Option o;
  o.name = name;
  o.usage = usage;
  o.value = v;
  // The default is read back from the bound variable, which is why the typed methods below assign
  // it before calling Register.
  o.def = v->String();
  options_.emplace(name, std::move(o));
  // Moving the unique_ptr leaves the object at its address, so the raw pointer already stored in
  // the table stays valid.
  if (owned) owned_.push_back(std::move(owned));
}

void Config::Bool(bool* p, const std::string& name, bool def, const std::string& usage) {
  *p = def;
  Register(std::make_unique<BoolValue>(p), nullptr, name, usage);
}

void Config::Int(int* p, const std::string& name, int def, const std::string& usage) {
  *p = def;
  Register(std::make_unique<IntValue<int>>(p), nullptr, name, usage);
}

void Config::Int64(int64_t* p, const std::string& name, int64_t def, const std::string& usage) {
  *p = def;
  Register(std::make_unique<IntValue<int64_t>>(p), nullptr, name, usage);
}

void Config::Uint64(uint64_t* p, const std::string& name, uint64_t def,
                    const std::string& usage) {
  *p = def;
  Register(std::make_unique<UintValue<uint64_t>>(p), nullptr, name, usage);
}

void Config::Float64(double* p, const std::string& name, double def, const std::string& usage) {
  *p = def;
  Register(std::make_unique<FloatValue>(p), nullptr, name, usage);
}

void Config::Duration(kx::Duration* p, const std::string& name, kx::Duration def,
                      const std::string& usage) {
  *p = def;
  Register(std::make_unique<DurationValue>(p), nullptr, name, usage);
}

void Config::String(std::string* p, const std::string& name, const std::string& def,
                    const std::string& usage) {
  *p = def;
  Register(std::make_unique<StringValue>(p), nullptr, name, usage);
}

// The value object is borrowed and must outlive every later use of the registry.
void Config::Var(Value* v, const std::string& name, const std::string& usage) {
  Register(nullptr, v, name, usage);
}

void Config::Var(std::unique_ptr<Value> v, const std::string& name, const std::string& usage) {
  Register(std::move(v), nullptr, name, usage);
}

void Config::Hide(const std::vector<std::string>& names) {
  hidden_.insert(hidden_.end(), names.begin(), names.end());
}

void Config::MarkSensitive(const std::vector<std::string>& names) {
  sensitive_.insert(names.begin(), names.end());
}

bool Config::IsHidden(const std::string& name) const {
  for (const auto& h : hidden_) {
    if (h == name) return true;
  }
  return false;
}

bool Config::IsSensitive(const std::string& name) const { return sensitive_.count(name) > 0; }

bool Config::IsSet(const std::string& name) const { return set_.count(name) > 0; }

bool Config::IsRegistered(const std::string& name) const { return options_.count(name) > 0; }

// An empty result also covers names that were never registered.
std::string Config::SourceOf(const std::string& name) const {
  auto it = sources_.find(name);
  return it == sources_.end() ? "" : it->second;
}

// Skips argv[0], the program name.
void Config::SetCommandLine(int argc, const char* const* argv) {
  command_line_.clear();
  for (int i = 1; i < argc; ++i) command_line_.emplace_back(argv[i]);
}

// A rejected value is quoted in the error, except that of a sensitive option.
std::string Config::ValueForMessage(const std::string& name, const std::string& text) const {
  return IsSensitive(name) ? std::string("<sensitive>") : Quote(text);
}

// The name enters set_ only after the text was accepted, so a rejected value leaves the option
// open to weaker sources.
Error Config::SetOption(const std::string& name, const std::string& text) {
  auto it = options_.find(name);
  if (it == options_.end()) return Error("no such flag -" + name);
  if (Error e = it->second.value->Set(text)) {
    return Error("invalid value " + ValueForMessage(name, text) + " for flag -" + name + ": " +
                 e.Message());
  }
  set_.insert(name);
  return Error();
}

// One bad or unknown name does not stop the rest: the loop goes on and the last error is returned.
// The callers here discard it, so an environment variable that matches no option is harmless.
Error Config::ApplyMap(const std::string& source,
                       const std::map<std::string, std::string>& values) {
  Error last;
  for (const auto& [name, text] : values) {
    if (set_.count(name)) continue;
    if (Error e = SetOption(name, text)) {
      last = e;
      continue;
    }
    sources_[name] = source;
  }
  return last;
}

void Config::SetMultipleWithSource(const std::string& source,
                                   const std::map<std::string, std::string>& values) {
  (void)ApplyMap(source, values);
}

// Accepts "-name=value", "--name=value" and "-name value". set_ is not consulted, so when an
// option is repeated the last one wins. On an error, the options before it stay assigned.
Error Config::ParseArgs(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // The first argument that is not an option, including a lone "-", ends parsing with success;
    // what follows it is not read.
    if (arg.size() < 2 || arg[0] != '-') return Error();
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) return Error();  // a lone "--" ends the options
    }
    ++i;
    std::string name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      // Only the part before "=": a mistyped "---api-token=..." must not put the token in the log.
      return Error("bad flag syntax: " + arg.substr(0, arg.find('=', minuses)));
    }
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = options_.find(name);
    if (it == options_.end()) return Error("flag provided but not defined: -" + name);
    Value* v = it->second.value;
    // A boolean takes a value only after "=". In "-check false" the option becomes true, and
    // "false" then ends the parsing as a non-option.
    if (v->IsBoolFlag()) {
      if (has_value) {
        if (Error e = v->Set(value)) {
          return Error("invalid boolean value " + ValueForMessage(name, value) + " for -" + name +
                       ": " + e.Message());
        }
      } else if (Error e = v->Set("true")) {
        return Error("invalid boolean flag " + name + ": " + e.Message());
      }
    } else {
      // The next argument is consumed whatever it looks like, so "-log-level -1" passes "-1" as
      // the value.
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return Error("flag needs an argument: -" + name);
      if (Error e = v->Set(value)) {
        return Error("invalid value " + ValueForMessage(name, value) + " for flag -" + name +
                     ": " + e.Message());
      }
    }
    set_.insert(name);
  }
  return Error();
}

// A file that can't be opened is an error only if some source set "config-file" and strict mode is
// on; the built-in list may name absent files. Bad JSON or a bad value fails in either mode, with
// the members before it already applied.
Error Config::ReadConfigFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    // Saved at once, since the calls that follow could change errno.
    int err = errno;
    if (IsSet("config-file") && ConfigFileStrict) {
      return PathError("open", path, err);
    }
    return Error();
  }
  std::string content;
  char buf[65536];
  bool read_failed = false;
  while (true) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    content.append(buf, n);
    // A short count means end of file or a read error; ferror tells them apart and has to be asked
    // before fclose.
    if (n < sizeof buf) {
      read_failed = std::ferror(f) != 0;
      break;
    }
  }
  std::fclose(f);
  if (read_failed) return Error();  // unreadable after opening (a directory, say): skipped
  auto members = DecodeConfigObject(content);
  if (!members.ok()) return Error("config file " + path + ": " + members.error().Message());
  for (const auto& [name, text] : *members) {
    if (set_.count(name)) continue;
    // Unknown members are passed over here because SetOption would report them as errors and so
    // fail the whole file.
    if (!IsRegistered(name)) continue;
    if (Error e = SetOption(name, text)) return Error("config file " + path + ": " + e.Message());
    sources_[name] = kSourceCfgFile;
  }
  return Error();
}

// Failing to get a client or to read the paths fails Parse, while single values that don't suit
// their option are dropped.
Error Config::ReadParameterStoreSource() {
  if (!ps_factory_) return Error("failed to create ssm client");
  auto client = ps_factory_();
  if (!client.ok()) return client.error();
  if (!*client) return Error("failed to create ssm client");
  std::map<std::string, std::string> values;
  if (Error e = ReadParameterStore(**client, ParameterStorePrefix, &values)) return e;
  (void)ApplyMap(kSourceAWSPS, values);
  return Error();
}

Error Config::Parse() { return Parse(command_line_, kSourceCmdline); }

Error Config::Parse(const std::vector<std::string>& args) { return Parse(args, kSourceArgs); }

Error Config::Parse(const std::vector<std::string>& args, const std::string& source) {
  Init();
  if (EnvPrefix.find('=') != std::string::npos) {
    return Error("invalid character in environment prefix: '='");
  }
  std::map<std::string, std::string> before;
  // Remembers how the already set options render, so that the loop after ParseArgs can tell which
  // ones this argument list changed.
  for (const auto& name : set_) before[name] = options_.at(name).value->String();

  if (Error e = ParseArgs(args)) return e;
  for (const auto& name : set_) {
    auto it = before.find(name);
    const std::string prev = it == before.end() ? "" : it->second;
    // A newly set option is compared with "", so one that renders as empty counts as set but gets
    // no source.
    if (options_.at(name).value->String() != prev) sources_[name] = source;
  }

  // Answered before the environment and files are read, so a broken configuration file can't
  // prevent it.
  if (version_) {
    *out_ << Name << " version " << Version << "\n";
    Exit(0);
    // Reached when a replaced exit function returns, as one in a test may.
    return Error();
  }
  if (build_version_) {
    *out_ << BuildVersion << "\n";
    Exit(0);
    return Error();
  }

  (void)ApplyMap(kSourceEnviron, Normalize(environ_()));

  if (!ConfigFile.empty()) {
    // SplitComma returns a copy, so a file that itself sets "config-file" does not alter the list
    // being walked.
    for (const std::string& path : SplitComma(ConfigFile)) {
      if (Error e = ReadConfigFile(path)) return e;
    }
  }

  if (!ParameterStorePrefix.empty()) {
    if (Error e = ReadParameterStoreSource()) return e;
  }

  // Comes after all the sources so that the text help can show the resulting current values.
  if (help_json_) {
    UsageJSON(false, false);
    Exit(0);
  } else if (help_) {
    Usage(false);
    Exit(0);
  }
  return Error();
}

// Flushes first because the exit function need not return.
void Config::Exit(int status) {
  out_->flush();
  exit_(status);
}

// With the prefix "KX", "KX_LOG_LEVEL=5" becomes "log-level" with the text "5". The prefix is
// matched by case, the rest is lowercased, and text after the first "=" is kept whole, further "="
// included. If two entries give the same name, the later one wins.
std::map<std::string, std::string> Config::Normalize(const std::vector<std::string>& env) const {
  std::map<std::string, std::string> out;
  const std::string marker = EnvPrefix + "_";
  for (const std::string& e : env) {
    if (e.compare(0, marker.size(), marker) != 0) continue;
    size_t eq = e.find('=', marker.size());
    if (eq == std::string::npos) continue;
    std::string name = e.substr(marker.size(), eq - marker.size());
    for (char& c : name) {
      if (c == '_') c = '-';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out[name] = e.substr(eq + 1);
  }
  return out;
}

// Value holds the real text even for sensitive options; whoever prints it must check the Sensitive
// flag.
CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  for (const auto& [name, o] : options_) {
    CurrentOption c;
    c.Value = o.value->String();
    c.Source = SourceOf(name);
    c.Sensitive = IsSensitive(name);
    out.emplace(name, std::move(c));
  }
  return out;
}

void Config::Usage(bool show_hidden) {
  Init();
  std::string text = Name + " is " + Synopsis + "\n\n";
  for (const auto& [name, o] : options_) {
    if (!show_hidden && IsHidden(name)) continue;
    std::string line = "  -" + name + "=" + Quote(o.def);
    // An entry longer than the column moves its help text to the next line, indented to the same
    // place.
    if (line.size() <= kHelpColumn) {
      line.append(kHelpColumn - line.size(), ' ');
    } else {
      line += "\n" + std::string(kHelpColumn, ' ');
    }
    text += line + " " + o.usage + "\n";
  }
  text += "\n  Flag                         Current value\n";
  text += std::string(44, '-') + "\n";
  for (const auto& [name, o] : options_) {
    if (!show_hidden && IsHidden(name)) continue;
    std::string padded = name;
    if (padded.size() < kFlagColumn) padded.append(kFlagColumn - padded.size(), ' ');
    text += "  -" + padded + " " +
            (IsSensitive(name) ? std::string("<sensitive>") : Quote(o.value->String())) + "\n";
  }
  *out_ << text;
  out_->flush();
}

// The ordered JSON type keeps the keys in the order they are added here. "scope" appears only when
// hidden options are listed.
void Config::UsageJSON(bool show_hidden, bool indent) {
  Init();
  nlohmann::ordered_json doc;
  doc["name"] = Name;
  doc["version"] = Version;
  if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
  doc["buildVersion"] = BuildVersion;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [name, o] : options_) {
    bool hidden = IsHidden(name);
    if (!show_hidden && hidden) continue;
    nlohmann::ordered_json item;
    item["name"] = name;
    item["description"] = o.usage;
    item["default"] = o.def;
    if (show_hidden) item["scope"] = hidden ? "hidden" : "public";
    list.push_back(std::move(item));
  }
  // In the dump below, an indent of -1 gives a single line, and the replace handler substitutes
  // invalid UTF-8 where the default would throw.
  doc["options"] = std::move(list);
  *out_ << doc.dump(indent ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
        << "\n";
  out_->flush();
}

}  // namespace kx::config

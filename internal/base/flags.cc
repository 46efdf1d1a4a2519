#include "internal/base/flags.h"

#include "internal/base/quote.h"

namespace base {

const Error& ErrHelp() {
  static const Error kErr = Error::Sentinel("flag: help requested");
  return kErr;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::unexpected(Error("parse error"));
}

FlagSet::FlagSet(std::string name, std::ostream& output) : name_(std::move(name)), output_(output) {}

// Sets one target pointer and leaves the other null, which is how Parse and PrintUsage tell the
// kinds apart. The default is copied as text, so later writes to the target do not change the
// listing.
void FlagSet::String(std::string* target, std::string_view name, std::string_view usage) {
  flags_[std::string(name)] = Flag{std::string(usage), *target, target, nullptr};
}

void FlagSet::Bool(bool* target, std::string_view name, std::string_view usage) {
  flags_[std::string(name)] = Flag{std::string(usage), *target ? "true" : "false", nullptr, target};
}

void FlagSet::PrintUsage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (flag.stringTarget != nullptr) line += " string";
    // A short single-letter flag keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag.usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (flag.stringTarget != nullptr && !flag.defaultValue.empty()) {
      line += " (default " + Quote(flag.defaultValue) + ")";
    } else if (flag.boolTarget != nullptr && flag.defaultValue == "true") {
      line += " (default true)";
    }
    out += line + "\n";
  }
  output_ << out;
  output_.flush();
}

Error FlagSet::Fail(std::string message) const {
  output_ << message << "\n";
  PrintUsage();
  return Error(std::move(message));
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(Fail("bad flag syntax: " + arg));
    }
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        PrintUsage();
        return std::unexpected(ErrHelp());
      }
      return std::unexpected(Fail("flag provided but not defined: -" + name));
    }
    Flag& flag = it->second;
    if (flag.boolTarget != nullptr) {
      if (!hasValue) {
        *flag.boolTarget = true;
        continue;
      }
      auto parsed = ParseBool(value);
      if (!parsed) {
        return std::unexpected(
            Fail("invalid boolean value " + Quote(value) + " for -" + name + ": " + parsed.error().message()));
      }
      *flag.boolTarget = *parsed;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return std::unexpected(Fail("flag needs an argument: -" + name));
      value = args[++i];
    }
    *flag.stringTarget = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

}  // namespace base

// Command-line flag parsing with the usual single-program conventions:
//
//   -name value   --name value   -name=value   --name=value
//   -flag         --flag         -flag=true    (boolean flags take no separate value)
//
// Parsing stops at the first argument that is not a flag ("-" alone counts as
// one) or after a lone "--"; what follows is left in Args(). Errors are
// returned, never handled by exiting: the parser writes its message and the
// flag listing to the output stream and returns the error. "-h"/"-help" (with
// one or two dashes), when no such flag is defined, print the listing and
// return ErrHelp(). Not thread-safe; one FlagSet per parse.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace base {

// Returned by FlagSet::Parse when help was requested.
const Error& ErrHelp();

class FlagSet {
 public:
  // `output` receives error messages and the listing; it must outlive the set.
  FlagSet(std::string name, std::ostream& output);

  // Registers a flag bound to *target; the target's current value is the
  // default shown in the listing. Defining a name twice replaces the first.
  void String(std::string* target, std::string_view name, std::string_view usage);
  void Bool(bool* target, std::string_view name, std::string_view usage);

  // Parses arguments (without the program or subcommand name).
  [[nodiscard]] Status Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // Writes "Usage of <name>:" and the listing of all flags, sorted by name.
  void PrintUsage() const;

 private:
  struct Flag {
    std::string usage;
    std::string defaultValue;
    std::string* stringTarget = nullptr;
    bool* boolTarget = nullptr;
  };

  Error Fail(std::string message) const;

  std::string name_;
  std::ostream& output_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

// Parses a boolean the way flags accept it: 1, t, T, TRUE, true, True,
// 0, f, F, FALSE, false, False.
[[nodiscard]] Result<bool> ParseBool(std::string_view s);

}  // namespace base

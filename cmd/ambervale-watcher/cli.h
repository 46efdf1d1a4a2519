// The process's command line: the flags every subcommand shares, the
// dispatcher that picks the subcommand, and the texts it prints.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/flags.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/localfiles/config.h"

namespace app {

// The usage text (German, 1,063 bytes).
extern const std::string_view kUsageText;

struct ResolvedPaths {
  std::string configPath;
  std::string keyPath;
  std::string statePath;
  std::string logPath;
};

// The nine flags that every subcommand accepts. Copied by value into each
// subcommand, which binds them again so values given before the subcommand
// word become its defaults.
struct commonFlags {
  std::string configPath;
  std::string keyPath;
  std::string statePath;
  std::string logPath;
  bool noLog = false;
  std::string serverURL;
  std::string wowRoot;
  std::string interval;
  std::string locale;

  // Registers the nine flags on `fs`, bound to this record's fields, with
  // their current values as defaults.
  void bind(base::FlagSet& fs);
  // Where the configuration, key, state and log files lie.
  ResolvedPaths resolvePaths() const;
  // Replaces configuration values with non-blank flag values.
  void applyOverrides(localfiles::Config& cfg) const;
  // The flags that are set, as a command line gives them ("--key", path,
  // "--no-log", ...), for starting another command on the same files.
  std::vector<std::string> commandLine() const;
};

// The German start failure of couple and run for a server URL that
// CheckServerURL refuses, with its line feed.
std::string plainHTTPServerMessage(std::string_view serverURL);

// The exit code of a subcommand whose flags did not parse (`err` from
// FlagSet::Parse): 0 after a help request, whose listing the parser printed,
// 2 for any other flag error.
int flagErrorExitCode(const base::Error& err);

// Parses the common flags, dispatches to the subcommand and returns the exit
// code. `flavor` is the running program's build flavour: "bg" for the
// background build, empty otherwise (the program entry passes its own).
int runCLI(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
           std::string_view flavor = "");

}  // namespace app

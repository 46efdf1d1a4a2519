// Running a helper program and capturing what it prints. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace app {

struct ProcessOutput {
  int exit_code = 0;
  std::string output;  // standard output and standard error, interleaved
};

// Runs `program` (looked up on the executable search path) with `args`,
// without standard input, and waits for it. An error means it could not be
// started; a non-zero exit code is reported in the result.
base::Result<ProcessOutput> RunProcess(const std::string& program, const std::vector<std::string>& args);

// The signature of RunProcess, so callers can take a stand-in in tests.
using ProcessRunner = std::function<base::Result<ProcessOutput>(const std::string& program,
                                                                const std::vector<std::string>& args)>;

}  // namespace app

// Process entry of ambervale-watcher: collects the arguments, runs the
// dispatcher under the last-resort failure guard and exits with its code.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/ambervale-watcher/cli.h"
#include "internal/lifecycle/console.h"
#include "internal/lifecycle/fatal.h"

#ifndef AMBERVALE_BUILD_FLAVOR
#define AMBERVALE_BUILD_FLAVOR ""
#endif

int main(int argc, char** argv) {
  lifecycle::installFatalHandlers();
  lifecycle::prepareStandardStreams();
  std::ios::sync_with_stdio(true);
  int code = 2;
  try {
    code = app::runCLI(lifecycle::commandLineArguments(argc, argv), lifecycle::standardInput(), std::cout, std::cerr,
                       AMBERVALE_BUILD_FLAVOR);
  } catch (const std::exception& e) {
    std::cout.flush();
    lifecycle::reportFatal(e.what());
    return 2;
  } catch (...) {
    std::cout.flush();
    lifecycle::reportFatal("unknown exception");
    return 2;
  }
  std::cout.flush();
  std::cerr.flush();
  return code;
}

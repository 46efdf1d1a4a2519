// Process entry of ambervale-watcher: collects the arguments, runs the
// dispatcher under the last-resort failure guard and exits with its code.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/ambervale-watcher/cli.h"
#include "cmd/ambervale-watcher/fatal.h"

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include "internal/base/wide.h"
#endif

#ifndef AMBERVALE_BUILD_FLAVOR
#define AMBERVALE_BUILD_FLAVOR ""
#endif

namespace {

std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> args;
#ifdef _WIN32
  // The narrow argv uses the ANSI code page; take the UTF-16 command line.
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 1; i < n; ++i) args.push_back(base::Narrow(wargv[i]));
  LocalFree(wargv);
#else
  args.assign(argv + 1, argv + argc);
#endif
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  app::installFatalHandlers();
  app::buildFlavor = AMBERVALE_BUILD_FLAVOR;
#ifdef _WIN32
  // Texts are UTF-8 and end lines with "\n" exactly as written.
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::ios::sync_with_stdio(true);
  int code = 2;
  try {
    code = app::runCLI(Arguments(argc, argv), std::cin, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cout.flush();
    app::reportFatal(e.what());
    return 2;
  } catch (...) {
    std::cout.flush();
    app::reportFatal("unknown exception");
    return 2;
  }
  std::cout.flush();
  std::cerr.flush();
  return code;
}

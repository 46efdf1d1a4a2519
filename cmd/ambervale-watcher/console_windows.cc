#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "cmd/ambervale-watcher/console.h"
#include "internal/base/wide.h"

namespace app {

std::vector<std::string> commandLineArguments(int /*argc*/, char** /*argv*/) {
  // The narrow argv uses the ANSI code page; take the UTF-16 command line.
  std::vector<std::string> args;
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wargv == nullptr) return args;
  for (int i = 1; i < n; ++i) args.push_back(base::Narrow(wargv[i]));
  LocalFree(wargv);
  return args;
}

void prepareStandardStreams() {
  // Texts are UTF-8 and end lines with "\n" exactly as written.
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace app

/*
 * Supplies the platform steps of the helpers on Windows, where text mode translates line ends and
 * exact arguments exist only in wide form.
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include "internal/base/wide.h"
#include "internal/testing/testing.h"

namespace testing_util {

const std::string_view kProgramSuffix = ".exe";

std::string ToLineFeeds(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped: "a\r\r\n" becomes "a\r\n", and a lone CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

bool RunningUnderWine() {
  // Wine's ntdll exports this function and Windows' own does not.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::vector<std::string> ProgramArguments() {
  // main's argv is in the ANSI code page; the wide command line is exact.
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(base::Narrow(argv[i]));
  // The array and its strings are one allocation, freed once after the arguments are copied.
  LocalFree(argv);
  return args;
}

void SetBinaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  // An empty value removes the variable.
  _putenv_s(name.c_str(), value ? value->c_str() : "");
}

}  // namespace testing_util

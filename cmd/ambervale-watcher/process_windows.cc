#include <windows.h>

#include <vector>

#include "cmd/ambervale-watcher/process.h"
#include "internal/base/env.h"
#include "internal/base/wide.h"

namespace app {
namespace {

// Quotes one argument for CommandLineToArgvW-style parsing.
std::wstring QuoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

}  // namespace

base::Result<ProcessOutput> RunProcess(const std::string& program, const std::vector<std::string>& args) {
  std::wstring wprogram = base::Widen(program);
  // Only the directories of PATH: the default search would also look in the
  // program's and the current directory, where anyone who can drop a file
  // would decide what runs.
  const std::wstring search_path = base::Widen(base::LookupEnv("PATH").value_or(""));
  wchar_t found[MAX_PATH * 4] = {};
  if (search_path.empty() || SearchPathW(search_path.c_str(), wprogram.c_str(), L".exe",
                                         static_cast<DWORD>(std::size(found)), found, nullptr) == 0) {
    auto code = search_path.empty() ? base::WindowsError(ERROR_FILE_NOT_FOUND) : base::LastWindowsError();
    return std::unexpected(base::Error::WithCause(
        fmt::format("exec: \"{}\": executable file not found in %PATH%", program), base::Error::FromErrorCode(code)));
  }
  std::wstring cmdline = QuoteArg(found);
  for (const auto& a : args) cmdline += L" " + QuoteArg(base::Widen(a));

  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) {
    return std::unexpected(base::Wrapf(base::Error::FromErrorCode(base::LastWindowsError()), "pipe"));
  }
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);

  // The child inherits exactly its two standard handles, nothing else the
  // process has open (another thread may be starting a child of its own).
  HANDLE inherit[2] = {null_in, write_end};
  const DWORD inherit_count = null_in == INVALID_HANDLE_VALUE ? 1 : 2;
  if (null_in == INVALID_HANDLE_VALUE) inherit[0] = write_end;
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_storage(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
  InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size);
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, inherit_count * sizeof(HANDLE),
                            nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in;
  si.StartupInfo.hStdOutput = write_end;
  si.StartupInfo.hStdError = write_end;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  BOOL ok = FALSE;
  // A start that fails with ERROR_INTERNAL_ERROR has started nothing (Wine
  // reports it now and then on a busy machine); try it again a few times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    ok = CreateProcessW(found, cmdline.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                        nullptr, nullptr, &si.StartupInfo, &pi);
    if (ok || GetLastError() != ERROR_INTERNAL_ERROR) break;
    Sleep(100);
  }
  auto start_error = base::LastWindowsError();
  DeleteProcThreadAttributeList(attrs);
  CloseHandle(write_end);
  if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
  if (!ok) {
    CloseHandle(read_end);
    return std::unexpected(base::Error::WithCause(fmt::format("exec: {}: {}", program, start_error.message()),
                                                  base::Error::FromErrorCode(start_error)));
  }
  ProcessOutput result;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) result.output.append(buf, n);
  CloseHandle(read_end);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD exit_code = 0;
  GetExitCodeProcess(pi.hProcess, &exit_code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  result.exit_code = static_cast<int>(exit_code);
  return result;
}

}  // namespace app

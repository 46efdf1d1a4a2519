/*
 * Builds the Windows stack trace as lines of module name plus offset, and routes unhandled
 * structured exceptions through the shared fatal report before the process ends with code 2.
 */
#include <windows.h>

#include <fmt/format.h>

#include "internal/lifecycle/fatal.h"

namespace lifecycle {

std::string stackTrace() {
  void* frames[62];
  USHORT n = CaptureStackBackTrace(0, 62, frames, nullptr);
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    HMODULE module = nullptr;
    wchar_t name[MAX_PATH] = L"?";
    // The lookup leaves the module's reference count alone, so no FreeLibrary is owed. When no
    // module owns the address, `module` stays null and the line reads "?+0x" with the absolute
    // address.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(frames[i]), &module)) {
      GetModuleFileNameW(module, name, MAX_PATH);
    }
    const wchar_t* baseName = wcsrchr(name, L'\\');
    baseName = baseName ? baseName + 1 : name;
    std::string moduleName;
    for (const wchar_t* p = baseName; *p; ++p) moduleName += *p < 0x80 ? static_cast<char>(*p) : '?';
    out += fmt::format("{}+0x{:x}", moduleName,
                       reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(module));
    if (i + 1 < n) out += "\n";
  }
  return out;
}

namespace {

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* info) {
  reportFatal(fmt::format("exception 0x{:08x} at {}", info->ExceptionRecord->ExceptionCode,
                          info->ExceptionRecord->ExceptionAddress));
  // ExitProcess does not return, so the filter needs no result value.
  ExitProcess(2);
}

}  // namespace

void installFatalHandlers() {
  installTerminateHandler();
  SetUnhandledExceptionFilter(onUnhandledException);
}

}  // namespace lifecycle

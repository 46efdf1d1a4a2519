// Kernel functions that the process services look up by name in
// kernel32.dll when they first need them, rather than linking them.
#pragma once

#include <windows.h>

namespace lifecycle {

// kernel32.dll's export `name` as a function pointer of type F, or nullptr
// when there is no such export. Callers keep the result in a function-local
// static, so the lookup happens once.
template <class F>
F kernel32Function(const char* name) {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(kernel32, name)));
}

}  // namespace lifecycle

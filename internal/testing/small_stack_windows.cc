#include <windows.h>

#include <process.h>

#include "internal/testing/small_stack.h"

namespace testing_util {
namespace {

unsigned __stdcall RunFunction(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return 0;
}

}  // namespace

bool RunOnSmallStack(size_t stackBytes, const std::function<void()>& fn) {
  // The size reserves the stack rather than only committing its start, so
  // that the thread gets no more than stackBytes.
  const uintptr_t thread =
      _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), RunFunction, const_cast<std::function<void()>*>(&fn),
                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) return false;
  const HANDLE handle = reinterpret_cast<HANDLE>(thread);
  const bool joined = WaitForSingleObject(handle, INFINITE) == WAIT_OBJECT_0;
  CloseHandle(handle);
  return joined;
}

}  // namespace testing_util

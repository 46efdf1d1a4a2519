/*
 * Runs fn on a pthread with the requested stack size and joins it before returning, so the thread
 * can use the caller's fn by address.
 */
#include <pthread.h>

#include "internal/testing/small_stack.h"

namespace testing_util {

bool RunOnSmallStack(size_t stackBytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const bool sized = pthread_attr_setstacksize(&attr, stackBytes) == 0;
  pthread_t thread;
  // When the size was rejected, `sized` short-circuits this and fn does not run.
  const bool started = sized && pthread_create(
                                    &thread, &attr,
                                    [](void* arg) -> void* {
                                      (*static_cast<const std::function<void()>*>(arg))();
                                      return nullptr;
                                    },
                                    const_cast<std::function<void()>*>(&fn)) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return false;
  return pthread_join(thread, nullptr) == 0;
}

}  // namespace testing_util

// Running a piece of a test on a thread with a small stack, to show that
// code does not recurse as deep as its input.
#pragma once

#include <cstddef>
#include <functional>

namespace testing_util {

// Runs fn on a new thread whose stack holds stack_bytes (rounded up as the
// platform needs) and waits for it. False when the platform refused to start
// such a thread.
bool RunOnSmallStack(size_t stackBytes, const std::function<void()>& fn);

}  // namespace testing_util

// The test programs' watchdog (see watchdog.cc).
#pragma once

namespace testing_util {

// Ends this test program, naming the running test, when one test (or the
// program's end after its last test) takes longer than
// AMBERVALE_TEST_TIME_LIMIT seconds (180 when unset). Installed by the
// testing library in every test program; calling it again does nothing.
void InstallWatchdog();

}  // namespace testing_util

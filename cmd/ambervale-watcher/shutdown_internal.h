// The platform step of installPlatformShutdownHandler (shutdown_posix.cc,
// shutdown_windows.cc).
#pragma once

namespace app::shutdown_internal {

// Registers the console control callback that calls windowsCtrlCallback
// (the callback entry is created once per process). False when it is not
// registered: the registration failed, or the platform has no console
// control events.
bool registerConsoleCallback();

// Undoes a successful registerConsoleCallback.
void unregisterConsoleCallback();

}  // namespace app::shutdown_internal

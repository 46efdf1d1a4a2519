// The platform step of installPlatformShutdownHandler (shutdown_posix.cc,
// shutdown_windows.cc).
#pragma once

#include <string_view>

namespace lifecycle::shutdown_internal {

// Registers the console control callback that calls windowsCtrlCallback,
// once per process; it is never removed (removing one can wait for ever on
// a console event's thread that holds the process), and does nothing once
// the handler slot is empty. False when it is not registered: the
// registration failed, or the platform has no console control events.
bool registerConsoleCallback();

// Starts watching for the requests to stop that come without a console event
// (Windows: the end of the session and kStopEventName), each reported through
// reportStopRequest, until endStopRequests. Nothing on other systems, and
// nothing if it is already watching or cannot start.
void startStopRequests();

// Ends what startStopRequests started; returns once nothing of it takes
// requests any more.
void endStopRequests();

// What windowsCtrlCallback does for an event, with the event's name given:
// for the other ways Windows asks the program to stop (the end of the
// session, the installer's stop request).
void reportStopRequest(std::string_view eventName);

}  // namespace lifecycle::shutdown_internal

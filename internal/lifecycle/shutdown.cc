#include "internal/lifecycle/shutdown.h"

#include <mutex>
#include <utility>

#include "internal/lifecycle/shutdown_internal.h"

namespace lifecycle {

namespace {

struct ConsoleHandler {
  std::shared_ptr<base::Logger> logger;
  std::function<void()> flush;
  std::function<void()> cancel;
};

// The process-wide handler slot. The mutex is held only to read or replace
// the slot, never while a handler runs, so a handler may take other locks
// and the undo function may run while an event is being handled.
std::mutex slotMu;
std::shared_ptr<const ConsoleHandler> slot;  // guarded by slotMu

void setSlot(std::shared_ptr<const ConsoleHandler> handler) {
  std::lock_guard lock(slotMu);
  slot = std::move(handler);
}

}  // namespace

std::string_view windowsCtrlEventName(uint32_t event) {
  switch (event) {
    case 0:
      return "CTRL_C_EVENT";
    case 1:
      return "CTRL_BREAK_EVENT";
    case 2:
      return "CTRL_CLOSE_EVENT";
    case 5:
      return "CTRL_LOGOFF_EVENT";
    case 6:
      return "CTRL_SHUTDOWN_EVENT";
    default:
      return "CTRL_UNKNOWN_EVENT";
  }
}

std::function<void()> installPlatformShutdownHandler(std::shared_ptr<base::Logger> logger, std::function<void()> flush,
                                                     std::function<void()> cancel) {
  setSlot(
      std::make_shared<const ConsoleHandler>(ConsoleHandler{std::move(logger), std::move(flush), std::move(cancel)}));
  (void)shutdown_internal::registerConsoleCallback();
  shutdown_internal::startStopRequests();
  return [] {
    shutdown_internal::endStopRequests();
    setSlot(nullptr);  // the console callback stays registered and does nothing from now on
  };
}

void shutdown_internal::reportStopRequest(std::string_view eventName) {
  std::shared_ptr<const ConsoleHandler> handler;
  {
    std::lock_guard lock(slotMu);
    handler = slot;
  }
  if (handler) {
    if (handler->logger) handler->logger->Warn("received windows control event", {{"event", eventName}});
    if (handler->flush) handler->flush();
    if (handler->cancel) handler->cancel();
  }
}

int windowsCtrlCallback(uint32_t event) {
  shutdown_internal::reportStopRequest(windowsCtrlEventName(event));
  return 0;
}

}  // namespace lifecycle

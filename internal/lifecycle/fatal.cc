#include "internal/lifecycle/fatal.h"

#include <cstdio>
#include <exception>
#include <string>

#include "internal/lifecycle/console.h"

namespace app {

void reportFatal(std::string_view what) {
  std::string text = "FATAL: unhandled panic in ambervale-watcher: ";
  text += what;
  text += "\n";
  text += stackTrace();
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // The process ends after the report, mostly in ways that skip the exit
  // handlers.
  restoreConsole();
}

namespace {

[[noreturn]] void onTerminate() {
  std::string what = "std::terminate called";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  reportFatal(what);
  std::_Exit(2);
}

}  // namespace

void installTerminateHandler() { std::set_terminate(onTerminate); }

}  // namespace app

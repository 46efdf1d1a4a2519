#include "internal/lifecycle/fatal.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/walltime.h"
#include "internal/lifecycle/console.h"

namespace lifecycle {
namespace {

// The log file that a fatal report also goes to. Each path set is kept for
// the life of the process, so a report on another thread never reads freed
// memory.
std::atomic<const std::string*> fatalLogPath{nullptr};

std::atomic<void (*)()> fatalCleanup{nullptr};

// Appends the report as one log record through a descriptor of its own: the
// log's writer may be in the middle of a write (or hold its lock) when the
// process fails.
void appendFatalRecord(std::string_view what, std::string_view stack) {
  const std::string* path = fatalLogPath.load();
  if (path == nullptr) return;
  const base::Attr attrs[] = {{"panic", what}, {"stack", stack}};
  const std::string line = base::Logger::FormatRecord(base::Time::Now(), base::Level::kError, "watcher crashed",
                                                      std::begin(attrs), std::end(attrs));
  std::ofstream out(base::PathFromUTF8(*path), std::ios::binary | std::ios::app);
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
}

}  // namespace

void setFatalLogFile(const std::string& path) {
  static std::mutex mu;
  static auto* const kept = new std::vector<std::unique_ptr<const std::string>>;  // every path ever set
  if (path.empty()) {
    fatalLogPath.store(nullptr);
    return;
  }
  std::lock_guard lock(mu);
  kept->push_back(std::make_unique<const std::string>(path));
  fatalLogPath.store(kept->back().get());
}

void setFatalCleanup(void (*cleanup)()) { fatalCleanup.store(cleanup); }

void reportFatal(std::string_view what) {
  const std::string stack = stackTrace();
  std::string text = "FATAL: unhandled panic in ambervale-watcher: ";
  text += what;
  text += "\n";
  text += stack;
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  appendFatalRecord(what, stack);
  // The process ends after the report, mostly in ways that skip the exit
  // handlers.
  restoreConsole();
  if (auto cleanup = fatalCleanup.load()) cleanup();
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

}  // namespace lifecycle

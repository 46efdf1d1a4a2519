// Process environment and host facts. Thread-safe for reading.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

// The value of an environment variable (UTF-8), or nullopt when unset.
std::optional<std::string> LookupEnv(std::string_view name);

// The computer's host name, or nullopt when it cannot be read.
std::optional<std::string> HostName();

// The operating system's name and version as it reports them ("Windows
// 10.0 (Build 19045)", "Linux 6.1.0-18-amd64"); "unbekannt" when it cannot
// be read.
std::string OSVersion();

// The full path of the running executable (UTF-8).
[[nodiscard]] Result<std::string> ExecutablePath();

}  // namespace base

// Process environment and host facts. Thread-safe for reading.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// The value of an environment variable (UTF-8), or nullopt when unset.
std::optional<std::string> LookupEnv(std::string_view name);

// The computer's host name, or nullopt when it cannot be read.
std::optional<std::string> HostName();

}  // namespace base

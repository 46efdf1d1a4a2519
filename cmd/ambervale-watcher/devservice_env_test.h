// Where the API client's tests find the local service (ambervale-devservice
// started with --control): either an already running one named by the
// environment (AMBERVALE_DEVSERVICE_URL, and for HTTPS
// AMBERVALE_DEVSERVICE_TLS_URL with AMBERVALE_DEVSERVICE_CA, the PEM file of
// the CA that signed its certificate), or, on Linux, two that this test
// program starts itself from the build directory: one over HTTP and one over
// HTTPS with a throwaway CA made by the openssl tool. Used from the test
// thread only.
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"

namespace app::devservice_env {

struct Endpoint {
  std::string url;     // base URL, such as http://127.0.0.1:43123
  std::string caFile;  // CA certificate for HTTPS; empty for HTTP
};

struct Endpoints {
  Endpoint http;
  std::optional<Endpoint> https;  // absent when no HTTPS service is available
};

// Starts the local services once (later calls return the same endpoints).
// Fails where this platform cannot start them.
[[nodiscard]] base::Result<Endpoints> StartLocal();
// Stops the services StartLocal started; they must exit with code 0.
[[nodiscard]] base::Status StopLocal();

}  // namespace app::devservice_env

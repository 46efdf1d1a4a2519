// Where the tests find the local service (ambervale-devservice started with
// --control), and its control requests: either an already running one named by the
// environment (AMBERVALE_DEVSERVICE_URL, and for HTTPS
// AMBERVALE_DEVSERVICE_TLS_URL with AMBERVALE_DEVSERVICE_CA, the PEM file of
// the CA that signed its certificate), or, on Linux, two that this test
// program starts itself from the build directory: one over HTTP and one over
// HTTPS with a throwaway CA made by the openssl tool. Used from the test
// thread only. Both serve one folder's files under /updates/
// (AMBERVALE_DEVSERVICE_UPDATES names it beside a running one). PostControl alone needs no test framework (the soak
// benchmark uses it).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/http.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace testing_util {

struct Endpoint {
  std::string url;     // base URL, such as http://127.0.0.1:43123
  std::string caFile;  // CA certificate for HTTPS; empty for HTTP
  // The folder served under /updates/; empty when the service serves none.
  std::string updatesDir;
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

// Where nothing listens: port 1 needs privileges nobody uses for it.
inline constexpr std::string_view kNothingListens = "http://127.0.0.1:1";

// The services named by the environment, or else those of StartLocal, which
// are then stopped (and checked) when the test program ends.
[[nodiscard]] base::Result<Endpoints> Shared();

// Shared(), looked for once per test program, for a fixture's SetUp: where
// there are none, the current test is skipped on Windows (whose tests need
// running services named by the environment) and fails elsewhere, and the
// result is null.
const Endpoints* RequireShared();

// A POST of `body` to the service's /_control/<action> through `http`: the
// answer, whatever its status.
[[nodiscard]] inline base::Result<api::HTTPResponse> PostControl(api::HTTPClient& http, const Endpoint& ep,
                                                                 std::string_view action, std::string body = "{}") {
  api::HTTPRequest request{
      ep.url + "/_control/" + std::string(action), {{"Content-Type", "application/json"}}, std::move(body)};
  return http.Post(base::Context::Background(), request, 64u << 20);
}

// A control request (PostControl); fails the current test unless the answer
// has the status `want`. The answer's JSON, or null.
base::Json Control(const Endpoint& ep, std::string_view action, std::string body = "{}", int want = 200);
// A fresh one-time coupling code.
std::string IssueCode(const Endpoint& ep);
// How many requests an endpoint ("couple", "upload", "market", "updates")
// has had.
uint64_t Requests(const Endpoint& ep, std::string_view endpoint);

// The last request an endpoint had, as the service recorded it (header
// names in lower case).
struct RecordedRequest {
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;
};
RecordedRequest LastRequest(const Endpoint& ep, std::string_view endpoint);

}  // namespace testing_util

/*
 * Finds the local service for tests and sends it control requests. Shared() takes the endpoints
 * from the environment or else from StartLocal, and RequireShared() keeps the first outcome for
 * the whole run. Control() posts an action and parses the answer, from which IssueCode, Requests
 * and LastRequest pick their values. A global test environment registered here stops the started
 * services after the tests.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/api/http.h"
#include "internal/testing/devservice/devservice.h"

namespace testing_util {

namespace {

// A variable that is set but empty counts as unset.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Stops what Shared() started (StopLocal does nothing when nothing runs).
class StopAtExit : public ::testing::Environment {
 public:
  void TearDown() override {
    auto st = StopLocal();
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }
};
::testing::Environment* const kStopAtExit = ::testing::AddGlobalTestEnvironment(new StopAtExit);

}  // namespace

base::Result<Endpoints> Shared() {
  // This variable decides alone: without it the other variables are not looked at, and the
  // services are started locally.
  if (auto url = Env("AMBERVALE_DEVSERVICE_URL")) {
    Endpoints e{.http = {*url, ""}};
    if (auto tls = Env("AMBERVALE_DEVSERVICE_TLS_URL")) {
      e.https = Endpoint{*tls, Env("AMBERVALE_DEVSERVICE_CA").value_or("")};
    }
    e.http.updatesDir = Env("AMBERVALE_DEVSERVICE_UPDATES").value_or("");
    if (e.https) e.https->updatesDir = e.http.updatesDir;
    return e;
  }
  return StartLocal();
}

const Endpoints* RequireShared() {
  // A failure is kept as well, so a start that failed is not tried again for each test.
  static const base::Result<Endpoints> shared = Shared();
  if (shared) return &*shared;
#ifdef _WIN32
  // GTEST_SKIP and FAIL return without a value, which a function returning a pointer cannot do;
  // the lambda takes that return, and nullptr follows below.
  [&] { GTEST_SKIP() << "no local service: " << shared.error().message(); }();
#else
  [&] { FAIL() << "cannot start the local service: " << shared.error().message(); }();
#endif
  return nullptr;
}

// Gives null JSON when the request fails or the answer does not parse. A wrong status fails the
// test but does not stop it, and the body is still parsed.
base::Json Control(const Endpoint& ep, std::string_view action, std::string body, int want) {
  auto client = api::NewCurlHTTPClient({.timeout = std::chrono::seconds(90), .caFile = ep.caFile});
  auto res = PostControl(*client, ep, action, std::move(body));
  if (!res) {
    ADD_FAILURE() << "control " << action << ": " << res.error().message();
    return {};
  }
  EXPECT_EQ(res->status, want) << "control " << action << ": " << res->body;
  auto doc = base::ParseJson(res->body);
  return doc ? *doc : base::Json();
}

std::string IssueCode(const Endpoint& ep) { return Control(ep, "codes", "{}", 201).value("code", ""); }

// An endpoint missing from the state reads as 0 requests.
uint64_t Requests(const Endpoint& ep, std::string_view endpoint) {
  const base::Json state = Control(ep, "state");
  const base::Json* endpoints = base::FindMember(state, "endpoints");
  const base::Json* e = endpoints == nullptr ? nullptr : base::FindMember(*endpoints, endpoint);
  return e == nullptr ? 0 : e->value("requests", uint64_t{0});
}

RecordedRequest LastRequest(const Endpoint& ep, std::string_view endpoint) {
  const base::Json state = Control(ep, "state");
  const base::Json* endpoints = base::FindMember(state, "endpoints");
  const base::Json* e = endpoints == nullptr ? nullptr : base::FindMember(*endpoints, endpoint);
  const base::Json* last = e == nullptr ? nullptr : base::FindMember(*e, "last_request");
  RecordedRequest out;
  // With no request recorded, all fields stay empty.
  if (last == nullptr) return out;
  out.path = last->value("path", "");
  out.query = last->value("query", "");
  if (const base::Json* headers = base::FindMember(*last, "headers"); headers != nullptr && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      // Header values that are not strings are left out.
      if (value.is_string()) out.headers[name] = value.get<std::string>();
    }
  }
  return out;
}

}  // namespace testing_util

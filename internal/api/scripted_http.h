// An HTTPClient for tests that answers from a script instead of the network.
//
//   auto http = std::make_shared<ScriptedHTTPClient>();
//   http->Answer(502, "<html>bad gateway</html>");
//   http->Fail(base::Error("connection refused"));
//   auto client = NewAPIClient("https://service.example", http);
//   ... client->Couple(...) ...
//   EXPECT_EQ(http->Requests()[0].request.url, "https://service.example/api/watcher/couple");
//
// Each request is recorded and takes the first queued step meant for its URL
// path (a step without a path serves any request). It keeps the transport's
// contract: a context that has ended fails the request with the context's
// error, and an answer body is cut at the caller's limit. A request without
// a step fails with "no scripted answer for <path>". Safe for concurrent
// use.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/http.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace api {

class ScriptedHTTPClient final : public HTTPClient {
 public:
  // A request as the client sent it.
  struct Recorded {
    HTTPRequest request;
    size_t maxBody = 0;
  };

  // The next request (to `path`, such as "/api/watcher/upload", when given)
  // gets this status and body, and the Date header `date` when not empty.
  ScriptedHTTPClient& Answer(int status, std::string body = "", std::string path = "", std::string date = "") {
    return push({.path = std::move(path), .response = HTTPResponse{status, std::move(body), std::move(date)}});
  }
  // The next request fails with `err` as it stands. Give it an HTTPReadError
  // or HTTPBuildError detail to stand for those failures.
  ScriptedHTTPClient& Fail(base::Error err, std::string path = "") {
    return push({.path = std::move(path), .error = std::move(err)});
  }
  // The next request is held until its context ends and then fails with the
  // context's error, as when no answer arrives in time. With a status, the
  // answer's status line has arrived and its body is what is held: the
  // failure is then a read error.
  ScriptedHTTPClient& Hold(std::optional<int> status = std::nullopt, std::string path = "") {
    return push({.path = std::move(path), .hold = true, .heldStatus = status});
  }

  // Every request so far, in order.
  std::vector<Recorded> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Steps not yet used.
  size_t Pending() const {
    std::lock_guard lock(mu_);
    return steps_.size();
  }

  [[nodiscard]] base::Result<HTTPResponse> Post(const base::Context& ctx, const HTTPRequest& request,
                                                size_t maxBody) override {
    const std::string what = "Post \"" + request.url + "\"";
    std::optional<Step> step;
    {
      std::lock_guard lock(mu_);
      requests_.push_back({request, maxBody});
      for (auto it = steps_.begin(); it != steps_.end(); ++it) {
        if (it->path.empty() || PathOf(request.url) == it->path) {
          step = std::move(*it);
          steps_.erase(it);
          break;
        }
      }
    }
    if (step && step->hold) {
      while (ctx.Sleep(std::chrono::hours(24))) {
      }
      base::Error err = base::Wrapf(ctx.Err().error(), "{}", what);
      if (step->heldStatus) {
        return std::unexpected(base::Error::WithCause(err.message(), err, std::make_shared<HTTPReadError>()));
      }
      return std::unexpected(err);
    }
    if (auto st = ctx.Err(); !st) return std::unexpected(base::Wrapf(st.error(), "{}", what));
    if (!step) return std::unexpected(base::Errorf("{}: no scripted answer for {}", what, PathOf(request.url)));
    if (step->error) return std::unexpected(*step->error);
    HTTPResponse response = *step->response;
    if (response.body.size() > maxBody) response.body.resize(maxBody);
    return response;
  }

 private:
  struct Step {
    std::string path;  // empty: any request
    std::optional<HTTPResponse> response;
    std::optional<base::Error> error;
    bool hold = false;
    std::optional<int> heldStatus;
  };

  // The path of a URL: from the first "/" after "scheme://host".
  static std::string_view PathOf(std::string_view url) {
    size_t start = url.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    size_t slash = url.find('/', start);
    return slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }

  ScriptedHTTPClient& push(Step step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
    return *this;
  }

  mutable std::mutex mu_;
  std::deque<Step> steps_;
  std::vector<Recorded> requests_;
};

}  // namespace api

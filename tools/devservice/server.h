// The local development service over HTTP or HTTPS (cpp-httplib): the three
// API endpoints of service.h, when given a folder of updates its files under
// GET /updates/<name> (a release feed and setups, with Range requests
// answered 206), and, when enabled, control endpoints with which
// tests script the service's next answers (statuses, bodies, delays) and
// inspect its state. Start, URL and Stop may be called from any thread;
// requests are served on a pool of worker threads.
//
// Control endpoints (only with Options::control, only for loopback peers;
// every one takes POST with an optional JSON body, state also GET):
//
//   /_control/next      {"endpoint":"upload","status":502,"body":"<html>..",
//                        "content_type":"text/html","reason":"x",
//                        "delay_ms":60000,"count":1}
//                       The next `count` requests to that endpoint ("couple",
//                       "upload", "market" or "updates") are first held for delay_ms
//                       (until released or the server stops), then answered
//                       with the given status/body ("reason" gives the body
//                       {"error":reason,"reject_reason":reason}); without
//                       status, body and reason they get the service's own
//                       answer after the delay. Answers queue in order.
//                       "fault" sends the answer badly: "drop" declares the
//                       whole body, sends its first half and closes the
//                       connection; "trickle" sends it one byte every
//                       "trickle_ms" (default 100); "endless" declares a
//                       body of 10 GB and, after the answer, sends blanks
//                       until the peer goes away. For "updates": a status
//                       without body serves the file with that status,
//                       whole (200 ignores a Range header); "location"
//                       adds that Location header (a redirect); a fault
//                       without body sends the file so.
//   /_control/await-held {"count":1,"timeout_ms":10000}
//                       Answers once at least `count` requests are held
//                       (200), or 504 after the time limit.
//   /_control/release   Lets every held request go on at once.
//   /_control/reset     Drops queued answers, releases held requests,
//                       forgets failed coupling attempts and sets the clock
//                       right again; devices and data stay.
//   /_control/clock     {"offset_ms":3600000} moves the service's clock
//                       (its timestamp check and the Date header that every
//                       answer carries) ahead of the system's, or behind it
//                       with a negative offset.
//   /_control/codes     {"code":"optional"} issues a one-time coupling code:
//                       201 {"code":..,"expires_at":..}.
//   /_control/state     The service's state, plus "held", "queued" and, per
//                       endpoint, "requests" (count) and "last_request"
//                       (path, query, headers, body) of the most recent
//                       request.
//
// A held request occupies a worker thread; at most kMaxHeld are held at once,
// later ones are answered without delay. Stop releases held requests (they
// answer 503 "shutting_down") and returns after every worker has finished.
// The server ignores SIGPIPE for the whole process, so that a peer that went
// away while its request was held cannot end the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/error.h"
#include "tools/devservice/service.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace devservice {

inline constexpr int kMaxHeld = 16;
// The longest hold a scripted answer may ask for.
inline constexpr std::chrono::milliseconds kMaxDelay = std::chrono::minutes(10);

class Server {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;         // 0: a free port
    std::string tlsCert;  // with tlsKey: HTTPS with this certificate (PEM)
    std::string tlsKey;
    bool control = false;      // serve /_control/...
    bool logRequests = false;  // one line per request on standard error
    std::string updatesDir;    // served under /updates/; empty: none
  };

  // Binds and starts serving; the socket accepts connections when this
  // returns.
  [[nodiscard]] static base::Result<std::unique_ptr<Server>> Start(std::shared_ptr<Service> service, Options options);
  ~Server();

  // The base URL of the API, such as http://127.0.0.1:43123.
  const std::string& URL() const { return url_; }
  int port() const { return port_; }

  // Stops serving: releases held requests, closes the socket and waits for
  // the workers. Idempotent.
  void Stop();

 private:
  struct ScriptedAnswer {
    std::optional<int> status;
    std::optional<std::string> body;
    std::string contentType;
    std::chrono::milliseconds delay{0};
    int count = 1;
    std::string fault;  // "", "drop", "trickle" or "endless"
    std::chrono::milliseconds trickle{100};
    std::string location;  // a Location header for the answer
  };
  // An answer and how to send it.
  struct Answer {
    Reply reply;
    std::string fault;
    std::chrono::milliseconds trickle{0};
    std::string location;
  };
  struct RecordedRequest {
    uint64_t count = 0;
    std::string path;
    std::string query;  // what followed "?" in the request's target
    Headers headers;
    std::string body;
  };
  struct Http;

  Server(std::shared_ptr<Service> service, Options options);
  void installRoutes();
  Answer serveAPI(const std::string& endpoint, const std::string& path, Request request);
  // Records the request and takes the endpoint's next scripted answer, after
  // its hold; a 503 refusal when the server stops meanwhile.
  std::expected<std::optional<ScriptedAnswer>, Reply> takeScripted(const std::string& endpoint, const std::string& path,
                                                                   std::string query, const Request& request);
  void serveUpdate(const httplib::Request& req, httplib::Response& res);
  void sendFaulty(httplib::Response& res, const Answer& answer);
  Reply control(const std::string& action, const std::string& body);
  Reply queueAnswer(const std::string& body);
  Reply awaitHeld(const std::string& body);
  std::string stateJSON();

  std::shared_ptr<Service> service_;
  Options options_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  std::string url_;
  int port_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool stopped_ = false;
  uint64_t releaseGeneration_ = 0;
  int held_ = 0;
  std::map<std::string, std::deque<ScriptedAnswer>> script_;  // endpoint -> queued answers
  std::map<std::string, RecordedRequest> recorded_;           // endpoint -> last request
};

// "HOST:PORT", "[v6]:PORT" or ":PORT" (loopback) split into host and port.
[[nodiscard]] base::Result<std::pair<std::string, int>> ParseListenAddress(std::string_view text);

}  // namespace devservice

/*
 * Runs the service behind an HTTP or HTTPS listener and lets tests script, delay or break its
 * answers. Start binds the socket and runs the accept loop on its own thread, while handlers run
 * on the library's workers. A request for the API or an update file first goes through
 * takeScripted, which records it, takes a queued answer and may hold it; after that the scripted
 * answer, the service or a file supplies the reply. Control requests fill the queues and release
 * held requests. The mutex mu_ guards queues, records, the held count and the stop flag, and cv_
 * announces changes to the last two and to the release generation.
 */
#include "tools/devservice/server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/quote.h"

namespace devservice {

namespace {

// 32 * 2^20 = 33,554,432 bytes; the library answers a larger body with 413.
constexpr size_t kMaxRequestBytes = 32u << 20;
// A held request blocks its worker thread for the whole delay. The 16 extra threads leave room for
// the control request that releases the held ones.
constexpr int kWorkers = kMaxHeld + 16;
constexpr std::chrono::milliseconds kDefaultAwait = std::chrono::seconds(10);
constexpr std::chrono::milliseconds kMaxAwait = std::chrono::minutes(1);

// The library itself puts these entries among a request's headers; the peer did not send them, so
// they are kept out of what the service sees and what is recorded.
bool IsPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// Must list the same paths as the Post routes in installRoutes; the error handler leaves empty
// answers on these paths alone.
bool IsAPIPath(std::string_view path) {
  return path == "/api/watcher/couple" || path == "/api/watcher/upload" || path == "/api/watcher/market";
}

bool IsLoopback(std::string_view addr) {
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

void Respond(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  res.set_content(reply.body, reply.contentType);
}

// Copies everything the service needs, so a Request does not depend on the library's object. A
// header sent twice stays two entries.
Request ToRequest(const httplib::Request& req) {
  Request out;
  for (const auto& [name, value] : req.headers) {
    if (!IsPseudoHeader(name)) out.headers.push_back({name, value});
  }
  out.body = req.body;
  out.remoteAddr = req.remote_addr;
  return out;
}

// Members of an optional JSON control body; an empty body reads as {}.
[[nodiscard]] base::Result<base::Json> ControlBody(std::string_view body) {
  if (base::TrimASCIISpace(body).empty()) return base::Json::object();
  ASSIGN_OR_RETURN(base::Json doc, base::ParseJson(body));
  if (!doc.is_object()) return std::unexpected(base::Error("control body must be a JSON object"));
  return doc;
}

Reply Json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

}  // namespace

base::Result<std::pair<std::string, int>> ParseListenAddress(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(base::Errorf("listen address {} is not HOST:PORT", base::Quote(text)));
  }
  std::string host(text.substr(0, colon));
  std::string_view portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";
  int port = -1;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops quietly at the first character it cannot use: "80x" yields 80 with end at the
  // 'x', so end must be compared too. "-1" parses and is refused by the range; "70000" likewise.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
    return std::unexpected(base::Errorf("listen address {}: port must be 0..65535", base::Quote(text)));
  }
  return std::pair{host, port};
}

Server::Server(std::shared_ptr<Service> service, Options options)
    : service_(std::move(service)), options_(std::move(options)) {}

// The handlers and the thread use this object, and destroying a std::thread that is still joinable
// ends the process, so the loop must be stopped first.
Server::~Server() { Stop(); }

// Returns only once the accept loop runs or has ended. On an earlier error the half-built server
// is destroyed, which is why Stop copes with a null http_ and a thread that never started.
base::Result<std::unique_ptr<Server>> Server::Start(std::shared_ptr<Service> service, Options options) {
  static std::once_flag ignorePipe;
  // Writing to a connection the peer has closed raises SIGPIPE, which would end the process by
  // default. The setting holds for the whole process, so it is made once.
  std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });

  // Either file alone already counts as asking for HTTPS, so a forgotten second one is an error
  // and does not fall back to plain HTTP.
  const bool tls = !options.tlsCert.empty() || !options.tlsKey.empty();
  if (tls && (options.tlsCert.empty() || options.tlsKey.empty())) {
    return std::unexpected(base::Error("HTTPS needs both a certificate and a key"));
  }
  std::unique_ptr<Server> s(new Server(std::move(service), std::move(options)));
  // The parameter has been moved from; from here on the options are read from the server's own
  // copy.
  const Options& o = s->options_;
  if (tls) {
    auto ssl = std::make_unique<httplib::SSLServer>(o.tlsCert.c_str(), o.tlsKey.c_str());
    // The library's constructor cannot return an error for a bad certificate or key; is_valid
    // tells.
    if (!ssl->is_valid()) {
      return std::unexpected(base::Errorf("cannot use certificate {} with key {} (unreadable, not PEM, or not a pair)",
                                          base::Quote(o.tlsCert), base::Quote(o.tlsKey)));
    }
    s->http_ = std::move(ssl);
  } else {
    s->http_ = std::make_unique<httplib::Server>();
  }
  httplib::Server& http = *s->http_;
  // The library gives each connection a worker until it closes, so this bounds the connections
  // served at once.
  http.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  http.set_payload_max_length(kMaxRequestBytes);
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which
  // would let a second server share a port that is already taken.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Short idle limits, so that stopping does not wait long for idle peers.
  http.set_keep_alive_timeout(1);
  http.set_read_timeout(5, 0);
  // Routes and handlers are in place before the loop starts, so no request can meet a server
  // without them.
  s->installRoutes();

  int port = o.port;
  bool bound = false;
  if (port == 0) {
    port = http.bind_to_any_port(o.host);
    // The library returns the chosen port, or a negative number when it fails.
    bound = port > 0;
  } else {
    bound = http.bind_to_port(o.host, port);
  }
  if (!bound) return std::unexpected(base::Errorf("cannot listen on {} port {}", base::Quote(o.host), o.port));
  s->port_ = port;
  const std::string host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
  s->url_ = fmt::format("{}://{}:{}", tls ? "https" : "http", host, port);

  // Shared with the thread, which may store to it long after Start has returned. It also ends the
  // wait below if the loop quits before it was seen running.
  auto done = std::make_shared<std::atomic<bool>>(false);
  s->thread_ = std::thread([&http, done] {
    http.listen_after_bind();
    done->store(true);
  });
  // stop() only takes effect on a running accept loop; the socket already
  // listens, so this wait is only for the loop thread to begin.
  while (!http.is_running() && !done->load()) std::this_thread::yield();
  return s;
}

// Safe order matters: the flag is set and announced first, because held and trickling answers wait
// on cv_ and the join cannot finish while their workers are busy. The lock is dropped before the
// join, since those workers need mu_ to leave. A further call returns at once.
void Server::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

void Server::installRoutes() {
  httplib::Server& http = *http_;
  for (std::string endpoint : {"couple", "upload", "market"}) {
    // The name is captured by value because the handler outlives the loop. It is also the key
    // under which requests are recorded and answers queued.
    http.Post("/api/watcher/" + endpoint, [this, endpoint](const httplib::Request& req, httplib::Response& res) {
      Answer answer = serveAPI(endpoint, req.path, ToRequest(req));
      if (answer.fault.empty()) {
        Respond(res, answer.reply);
      } else {
        sendFaulty(res, answer);
      }
    });
  }
  if (!options_.updatesDir.empty()) {
    // The pattern admits no slash, so a name is a single path component; "/updates/a/b" does not
    // match.
    http.Get(R"(/updates/([A-Za-z0-9._-]+))",
             [this](const httplib::Request& req, httplib::Response& res) { serveUpdate(req, res); });
  }
  if (options_.control) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      if (!IsLoopback(req.remote_addr)) {
        Respond(res, Refusal(403, "forbidden", "control endpoints answer loopback peers only"));
        return;
      }
      Respond(res, control(req.matches[1], req.body));
    };
    http.Post(R"(/_control/([a-z-]+))", handler);
    // Only the state may also be read with GET. The group in the pattern is needed, since the
    // shared handler takes the action from matches[1].
    http.Get(R"(/_control/(state))", handler);
  }
  // Every answer says the service's time, as HTTP servers do.
  http.set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Date", service_->Now().FormatHTTPDate());
  });
  // The library calls this for error statuses, including those the handlers set themselves. A
  // script may ask for a bare 404 on an API path, and that answer has to stay empty, hence the
  // path test.
  http.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // Fill the empty answers of unknown paths and methods, and of refused
    // request bodies; scripted answers keep their bodies.
    if (!res.body.empty() || IsAPIPath(req.path)) return;
    if (res.status == 404 || res.status == 405) {
      Respond(res, Refusal(res.status, "not_found", fmt::format("no such endpoint: {} {}", req.method, req.path)));
    } else if (res.status == 413) {
      Respond(res, Refusal(413, "payload_too_large", "request body too large"));
    }
  });
  if (options_.logRequests) {
    http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::fprintf(stderr, "%s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
    });
  }
}

// A scripted body comes first, then a scripted redirect, and otherwise the file is read from the
// folder. A script that sets only a delay, a status or a fault therefore still works on the real
// file.
void Server::serveUpdate(const httplib::Request& req, httplib::Response& res) {
  const std::string name = req.matches[1];
  // The path comes without its query, so that is cut from the raw target: "/updates/feed.json?v=2"
  // records "v=2".
  const size_t mark = req.target.find('?');
  auto taken =
      takeScripted("updates", req.path, mark == std::string::npos ? "" : req.target.substr(mark + 1), ToRequest(req));
  if (!taken) {
    Respond(res, taken.error());
    return;
  }
  const std::optional<ScriptedAnswer>& scripted = *taken;
  Answer answer;
  if (scripted) {
    answer.fault = scripted->fault;
    answer.trickle = scripted->trickle;
    answer.location = scripted->location;
  }
  // Set before the branches, so the header also goes out with a scripted body.
  if (!answer.location.empty()) res.set_header("Location", answer.location);
  if (scripted && scripted->body) {
    answer.reply.status = scripted->status.value_or(200);
    answer.reply.body = *scripted->body;
    answer.reply.contentType = scripted->contentType.empty() ? "application/octet-stream" : scripted->contentType;
  } else if (scripted && !answer.location.empty()) {
    answer.reply.status = scripted->status.value_or(302);
    answer.reply.body = "";
  } else {
    // Only plain names of the folder's files: nothing above it.
    auto bytes = name.starts_with('.') ? base::Result<std::string>(std::unexpected(base::Error("hidden")))
                                       : base::ReadFile(base::JoinPath(options_.updatesDir, name));
    // A name with a leading dot and a file that cannot be read give the same answer.
    if (!bytes) {
      Respond(res, Refusal(404, "not_found", fmt::format("no such file: {}", name)));
      return;
    }
    answer.reply.body = std::move(*bytes);
    answer.reply.contentType = name.ends_with(".json") ? "application/json" : "application/octet-stream";
    if (scripted && scripted->status && answer.fault.empty()) {
      // Whole, as a server that ignores Range: the library applies a
      // request's range to any body of known length, so this one is sent
      // in chunks.
      res.status = *scripted->status;
      auto body = std::make_shared<const std::string>(std::move(answer.reply.body));
      res.set_chunked_content_provider(answer.reply.contentType, [body](size_t offset, httplib::DataSink& sink) {
        // The library calls this again with the offset reached so far. A body of 100,000 bytes
        // goes out as 65,536 and 34,464, and the third call ends it.
        if (offset < body->size()) {
          sink.write(body->data() + offset, std::min<size_t>(body->size() - offset, 65536));
        } else {
          sink.done();
        }
        return true;
      });
      return;
    } else if (answer.fault.empty()) {
      // No status yet: the library answers a Range request with 206 and
      // the range, any other with 200.
      res.set_content(answer.reply.body, answer.reply.contentType);
      return;
    } else {
      answer.reply.status = 200;
    }
  }
  if (answer.fault.empty()) {
    Respond(res, answer.reply);
  } else {
    sendFaulty(res, answer);
  }
}

void Server::sendFaulty(httplib::Response& res, const Answer& answer) {
  res.status = answer.reply.status;
  // The providers run after this function and its caller have returned, when the answer is gone,
  // so they share ownership of a copy.
  auto body = std::make_shared<const std::string>(answer.reply.body);
  const std::string& type = answer.reply.contentType;
  if (answer.fault == "drop") {
    res.set_content_provider(body->size(), type, [body](size_t offset, size_t, httplib::DataSink& sink) {
      // The full length is declared but only half is sent. With 101 bytes the first call writes
      // 50; the second starts at offset 50 and returns false, so the client sees a body cut short.
      const size_t half = body->size() / 2;
      if (offset < half) sink.write(body->data() + offset, half - offset);
      return offset >= half ? false : true;  // false closes the connection
    });
  } else if (answer.fault == "trickle") {
    const auto pause = answer.trickle;
    res.set_content_provider(body->size(), type, [this, body, pause](size_t offset, size_t, httplib::DataSink& sink) {
      {
        std::unique_lock lock(mu_);
        // Pauses before each byte, so 200 bytes at 100 ms take about 20 seconds. Waiting on cv_
        // instead of sleeping lets Stop end it at once, and the lock is released before the write
        // so that a slow peer holds up nobody else.
        if (cv_.wait_for(lock, pause, [&] { return stopping_; })) return false;
      }
      return sink.write(body->data() + offset, 1);
    });
  } else {  // endless
    // The real body comes first and then spaces, in blocks of 64 KiB, towards a declared 10
    // billion bytes. JSON allows trailing blanks, so the content itself gives a client no reason
    // to stop reading.
    constexpr size_t kDeclared = 10'000'000'000;
    auto blanks = std::make_shared<const std::string>(64 * 1024, ' ');
    res.set_content_provider(kDeclared, type,
                             [this, body, blanks](size_t offset, size_t length, httplib::DataSink& sink) {
                               {
                                 std::lock_guard lock(mu_);
                                 if (stopping_) return false;
                               }
                               if (offset < body->size())
                                 return sink.write(body->data() + offset, body->size() - offset);
                               // The length is what remains of the declared size, so the last
                               // block does not run past it.
                               return sink.write(blanks->data(), std::min(length, blanks->size()));
                             });
  }
}

// Records the request, takes the next queued answer for the endpoint and holds the request for the
// scripted delay. An empty optional means nothing was queued; the error is the 503 to send during
// a stop. The record is written before the wait, so a test can inspect a request while it is held.
std::expected<std::optional<Server::ScriptedAnswer>, Reply> Server::takeScripted(const std::string& endpoint,
                                                                                 const std::string& path,
                                                                                 std::string query,
                                                                                 const Request& request) {
  std::optional<ScriptedAnswer> scripted;
  std::unique_lock lock(mu_);
  RecordedRequest& rec = recorded_[endpoint];
  rec.count++;
  rec.path = path;
  rec.query = std::move(query);
  rec.headers = request.headers;
  rec.body = request.body;
  if (auto it = script_.find(endpoint); it != script_.end() && !it->second.empty()) {
    ScriptedAnswer& front = it->second.front();
    // Copied before the count goes down, because the pop destroys the entry. An entry with count 2
    // serves two requests, and the second removes it.
    scripted = front;
    if (--front.count <= 0) it->second.pop_front();
  }
  // When kMaxHeld requests are already held, the delay is skipped and the answer goes out at once,
  // which keeps the spare workers free.
  if (scripted && scripted->delay.count() > 0 && held_ < kMaxHeld) {
    // A release raises the generation, so it frees the requests waiting now while one that arrives
    // later waits for the next release. A plain flag would have to be cleared after the last
    // waiter had seen it.
    const uint64_t generation = releaseGeneration_;
    held_++;
    // Wakes awaitHeld, whose condition reads held_.
    cv_.notify_all();
    // Gives up mu_ while waiting. A delay that runs out and a release both go on to the same
    // scripted answer.
    cv_.wait_for(lock, scripted->delay, [&] { return stopping_ || releaseGeneration_ != generation; });
    held_--;
    cv_.notify_all();
  }
  if (stopping_) return std::unexpected(Refusal(503, "shutting_down", "the service is shutting down"));
  return scripted;
}

// May block in takeScripted for the scripted delay before anything else happens. A scripted
// location is not used here, only for updates.
Server::Answer Server::serveAPI(const std::string& endpoint, const std::string& path, Request request) {
  auto taken = takeScripted(endpoint, path, "", request);
  if (!taken) return {taken.error()};
  const std::optional<ScriptedAnswer>& scripted = *taken;

  Answer answer;
  if (scripted) {
    answer.fault = scripted->fault;
    answer.trickle = scripted->trickle;
  }
  // A scripted status or body replaces the service, which then never sees the request. With only a
  // delay or a fault the service does run: after a "drop" on upload it has handled the upload,
  // although the client gets half an answer.
  if (scripted && (scripted->status || scripted->body)) {
    answer.reply.status = scripted->status.value_or(200);
    answer.reply.body = scripted->body.value_or("");
    answer.reply.contentType = scripted->contentType.empty() ? "application/json" : scripted->contentType;
  } else if (endpoint == "couple") {
    answer.reply = service_->Couple(request);
  } else if (endpoint == "upload") {
    answer.reply = service_->Upload(request);
  } else {
    answer.reply = service_->Market(request);
  }
  return answer;
}

Reply Server::control(const std::string& action, const std::string& body) {
  if (action == "next") return queueAnswer(body);
  if (action == "await-held") return awaitHeld(body);
  if (action == "state") return Json(200, stateJSON());
  if (action == "release" || action == "reset") {
    int released = 0;
    {
      std::lock_guard lock(mu_);
      // Changed under the lock, so a request about to wait cannot miss it. The count returned is
      // that of the requests held at this moment.
      releaseGeneration_++;
      released = held_;
      // Drops the queued answers; the recorded requests and their counts stay.
      if (action == "reset") script_.clear();
    }
    cv_.notify_all();
    if (action == "reset") {
      service_->ForgetBadCodes();
      service_->SetClockOffset(base::Duration{0});
    }
    return Json(200, fmt::format(R"({{"released":{}}})", released));
  }
  if (action == "clock") {
    auto doc = ControlBody(body);
    if (!doc) return Refusal(400, "invalid_json", doc.error().message());
    int64_t offsetMs = 0;
    if (auto st = base::ReadMember(*doc, "offset_ms", offsetMs); !st) {
      return Refusal(400, "invalid_payload", st.error().message());
    }
    service_->SetClockOffset(std::chrono::milliseconds(offsetMs));
    return Json(200, fmt::format(R"({{"offset_ms":{}}})", offsetMs));
  }
  if (action == "codes") {
    auto doc = ControlBody(body);
    if (!doc) return Refusal(400, "invalid_json", doc.error().message());
    std::string code;
    if (auto st = base::ReadMember(*doc, "code", code); !st) {
      return Refusal(400, "invalid_payload", st.error().message());
    }
    auto issued = service_->IssueCode(code);
    if (!issued) return Refusal(400, "invalid_payload", issued.error().message());
    std::string out;
    base::JsonWriter w(out);
    w.BeginObject().Key("code").String(issued->code);
    w.Key("expires_at").String(issued->expiresAt.FormatRFC3339()).EndObject();
    return Json(201, std::move(out));
  }
  return Refusal(404, "not_found", fmt::format("no control action {}", base::Quote(action)));
}

// Checks everything before it takes the lock, so a refused body queues nothing.
Reply Server::queueAnswer(const std::string& body) {
  auto doc = ControlBody(body);
  if (!doc) return Refusal(400, "invalid_json", doc.error().message());
  std::string endpoint, reason;
  ScriptedAnswer answer;
  int64_t delayMs = 0;
  // Milliseconds are read as plain integers and turned into durations only after the range checks.
  int64_t trickleMs = answer.trickle.count();
  // The macros return a Status on error, which this function, returning a Reply, cannot do; the
  // lambda gives them a place to return to.
  auto read = [&]() -> base::Status {
    RETURN_IF_ERROR(base::ReadMember(*doc, "endpoint", endpoint));
    RETURN_IF_ERROR(base::ReadMember(*doc, "status", answer.status));
    RETURN_IF_ERROR(base::ReadMember(*doc, "body", answer.body));
    RETURN_IF_ERROR(base::ReadMember(*doc, "reason", reason));
    RETURN_IF_ERROR(base::ReadMember(*doc, "content_type", answer.contentType));
    RETURN_IF_ERROR(base::ReadMember(*doc, "delay_ms", delayMs));
    RETURN_IF_ERROR(base::ReadMember(*doc, "count", answer.count));
    RETURN_IF_ERROR(base::ReadMember(*doc, "fault", answer.fault));
    RETURN_IF_ERROR(base::ReadMember(*doc, "trickle_ms", trickleMs));
    RETURN_IF_ERROR(base::ReadMember(*doc, "location", answer.location));
    return base::Ok();
  };
  if (auto st = read(); !st) return Refusal(400, "invalid_payload", st.error().message());
  if (endpoint != "couple" && endpoint != "upload" && endpoint != "market" && endpoint != "updates") {
    return Refusal(400, "invalid_payload", "endpoint must be couple, upload, market or updates");
  }
  if (answer.status && (*answer.status < 100 || *answer.status > 599)) {
    return Refusal(400, "invalid_payload", "status must be 100..599");
  }
  if (delayMs < 0 || delayMs > kMaxDelay.count()) {
    return Refusal(400, "invalid_payload", fmt::format("delay_ms must be 0..{}", kMaxDelay.count()));
  }
  if (answer.count < 1) return Refusal(400, "invalid_payload", "count must be at least 1");
  if (!answer.fault.empty() && answer.fault != "drop" && answer.fault != "trickle" && answer.fault != "endless") {
    return Refusal(400, "invalid_payload", "fault must be drop, trickle or endless");
  }
  if (trickleMs < 1 || trickleMs > 10000) return Refusal(400, "invalid_payload", "trickle_ms must be 1..10000");
  answer.trickle = std::chrono::milliseconds(trickleMs);
  if (!reason.empty()) {
    if (answer.body) return Refusal(400, "invalid_payload", "give either body or reason");
    // A reason is short for an error body in the service's usual form. Only the body is kept, so
    // the 0 is never sent: the status comes from the "status" member, or is 200 without one.
    answer.body = Refusal(0, reason, reason).body;
  }
  answer.delay = std::chrono::milliseconds(delayMs);
  size_t queued = 0;
  {
    std::lock_guard lock(mu_);
    script_[endpoint].push_back(std::move(answer));
    // Counts entries, so one with count 3 adds 1 here but 3 to the "queued" of the state.
    queued = script_[endpoint].size();
  }
  return Json(200, fmt::format(R"({{"queued":{}}})", queued));
}

// Lets a test wait until its requests are really being held before it acts, with no guessing at
// sleeps. It occupies a worker of its own while it waits.
Reply Server::awaitHeld(const std::string& body) {
  auto doc = ControlBody(body);
  if (!doc) return Refusal(400, "invalid_json", doc.error().message());
  int count = 1;
  int64_t timeoutMs = kDefaultAwait.count();
  if (auto st = base::ReadMember(*doc, "count", count); !st) {
    return Refusal(400, "invalid_payload", st.error().message());
  }
  if (auto st = base::ReadMember(*doc, "timeout_ms", timeoutMs); !st) {
    return Refusal(400, "invalid_payload", st.error().message());
  }
  // 90000 becomes 60000 and -5 becomes 0, which only looks at the present count.
  timeoutMs = std::clamp<int64_t>(timeoutMs, 0, kMaxAwait.count());
  std::unique_lock lock(mu_);
  const bool reached =
      cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return stopping_ || held_ >= count; });
  const int held = held_;
  lock.unlock();
  // The wait also ends when the server stops, so the count is compared again. It was copied under
  // the lock, and the message shows the same number that was tested.
  if (!reached || held < count) {
    Reply r = Refusal(504, "timeout", fmt::format("{} of {} requests held", held, count));
    return r;
  }
  return Json(200, fmt::format(R"({{"held":{}}})", held));
}

std::string Server::stateJSON() {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  // Taken before mu_ is locked, so the service's part and the server's part are two snapshots, not
  // one.
  auto embedded = w.Key("service").Raw(service_->StateJSON());  // valid JSON by construction
  (void)embedded;
  std::lock_guard lock(mu_);
  w.Key("held").Int(held_);
  size_t queued = 0;
  for (const auto& [endpoint, answers] : script_) {
    // Adds up the uses left, not the entries: entries with counts 3 and 1 give 4.
    for (const auto& a : answers) queued += static_cast<size_t>(a.count);
  }
  w.Key("queued").Uint(queued);
  w.Key("endpoints").BeginObject();
  // An endpoint appears after its first request. The count covers all its requests, the other
  // members only the latest.
  for (const auto& [endpoint, rec] : recorded_) {
    w.Key(endpoint).BeginObject();
    w.Key("requests").Uint(rec.count);
    w.Key("last_request").BeginObject();
    w.Key("path").String(rec.path);
    w.Key("query").String(rec.query);
    w.Key("headers").BeginObject();
    // Header names do not depend on case, so lower case lets a test look one up however the client
    // wrote it.
    for (const auto& h : rec.headers) w.Key(base::ToLowerASCII(h.name)).String(h.value);
    w.EndObject();
    w.Key("body").String(rec.body);
    w.EndObject();
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return out;
}

}  // namespace devservice

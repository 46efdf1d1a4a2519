/*
 * Runs the libcurl transport against a real server on loopback and checks what callers get back:
 * status, headers, body up to the limit, or an error of the right kind. Handlers run on the
 * server's threads and share locals with the test by reference, so those locals are declared
 * before the server or read after the answer has arrived. Tests that need a request to hang use a
 * pair of promises to fix the order of events between server and client. The endings of a transfer
 * are also fed straight to curlTransferResult, without a network.
 */
#include "internal/api/http.h"

#include "internal/api/http_curl.h"

#include <future>
#include <thread>

#include <httplib.h>

#include <gtest/gtest.h>

#include "internal/testing/testing.h"

namespace api {
namespace {

// A real HTTP server on loopback, on a port of its own, in this process.
class LoopbackServer {
 public:
  // The port is bound before the thread starts, so url() is valid and the server accepts requests
  // once the constructor returns.
  LoopbackServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only takes effect on a running loop, so wait for it to start.
    while (!server_.is_running()) std::this_thread::yield();
  }
  // join() returns only after running handlers have finished, so a handler still waiting on a
  // HeldRequest would block here until it is released.
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(CurlHTTPClientTest, SendsHeadersAndBodyAndReturnsStatusAndBody) {
  LoopbackServer srv;
  httplib::Request seen;
  srv.server().Post("/api/x", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    res.status = 201;
    res.set_content(R"({"ok":true})", "application/json");
  });
  auto client = NewCurlHTTPClient();
  // The length 12 takes in the literal's terminating NUL: eleven bytes of JSON and newline, with a
  // two-byte letter among them, then a zero byte. The body compares equal on the server only if it
  // is sent by its size and not up to the first zero.
  HTTPRequest req{srv.url("/api/x"),
                  {{"Content-Type", "application/json"}, {"X-Ambervale-Nonce", "abc"}},
                  std::string("{\"a\":\"\xc3\xa4\"}\n", 12)};
  auto res = client->Post(base::Context::Background(), req, 1 << 20);
  ASSERT_OK(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"({"ok":true})");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, req.body);
  EXPECT_EQ(seen.get_header_value("x-ambervale-nonce"), "abc");
  EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(seen.has_header("Expect"));
}

// Start hands libcurl a body pointer and an explicit size of 0. Without the pointer, libcurl would
// ask its read callback for the body instead.
TEST(CurlHTTPClientTest, EmptyBodyIsSentWithLengthZero) {
  LoopbackServer srv;
  std::string length;
  srv.server().Post("/m", [&](const httplib::Request& req, httplib::Response& res) {
    length = req.get_header_value("Content-Length");
    res.set_content("{}", "application/json");
  });
  auto res = NewCurlHTTPClient()->Post(base::Context::Background(), {srv.url("/m"), {}, ""}, 100);
  ASSERT_OK(res);
  EXPECT_EQ(length, "0");
}

// The limit can take effect in two places: ReadBody stops asking once it has 1048576 bytes, or
// OnBody keeps the bytes that still fit and returns 0. libcurl calls the latter a write error,
// which curlTransferResult accepts as an answer because truncated is set.
TEST(CurlHTTPClientTest, AnswerIsCutAtTheLimitWithoutError) {
  LoopbackServer srv;
  srv.server().Post("/big", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(std::string(3 * 1024 * 1024, 'x'), "application/json");
  });
  auto res = NewCurlHTTPClient()->Post(base::Context::Background(), {srv.url("/big"), {}, "{}"}, 1048576);
  ASSERT_OK(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), 1048576u);
}

// The server holds the request until the test lets it go.
struct HeldRequest {
  std::promise<void> arrived;
  std::promise<void> release;
  // Declared after release because members are initialised in that order and this one takes
  // release's future. A promise can be set just once, so one HeldRequest serves one request.
  std::shared_future<void> released = release.get_future().share();
};

TEST(CurlHTTPClientTest, HeldRequestEndsWithTheTimeLimit) {
  HeldRequest held;  // outlives the server, whose handler waits on it
  LoopbackServer srv;
  srv.server().Post("/slow", [&](const httplib::Request&, httplib::Response& res) {
    held.released.wait();
    res.set_content("{}", "application/json");
  });
  auto client = NewCurlHTTPClient({.timeout = std::chrono::milliseconds(200)});
  auto res = client->Post(base::Context::Background(), {srv.url("/slow"), {}, "{}"}, 100);
  // Released before the first ASSERT: a failing one returns from the test, and the server's
  // destructor would then wait for a handler that nobody lets go.
  held.release.set_value();
  ASSERT_FALSE(res);
  EXPECT_THAT(res, IsErrorWith("(client limit 200ms exceeded)"));
  // The client's own limit leaves the context running, so callers can tell a slow service from
  // their own cancellation.
  EXPECT_FALSE(res.error().Is(base::ErrCanceled()));
}

TEST(CurlHTTPClientTest, CancellationEndsAHeldRequestAtOnce) {
  HeldRequest held;  // outlives the server, whose handler waits on it
  LoopbackServer srv;
  srv.server().Post("/slow", [&](const httplib::Request&, httplib::Response& res) {
    held.arrived.set_value();
    held.released.wait();
    res.set_content("{}", "application/json");
  });
  base::Context ctx = base::Context::Background().WithCancel();
  // Waiting for arrived makes the cancellation hit a request the server already holds. The wakeup
  // registered through OnCancel then cuts the poll short instead of letting it run its full 1000
  // ms.
  std::thread canceller([&] {
    held.arrived.get_future().wait();
    ctx.Cancel();
  });
  auto res = NewCurlHTTPClient()->Post(ctx, {srv.url("/slow"), {}, "{}"}, 100);
  canceller.join();
  held.release.set_value();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(base::ErrCanceled()));
  EXPECT_THAT(res, IsErrorWith("Post \"" + srv.url("/slow") + "\": context canceled"));
}

TEST(CurlHTTPClientTest, ExpiredDeadlineIsReportedAsSuch) {
  HeldRequest held;  // outlives the server, whose handler waits on it
  LoopbackServer srv;
  srv.server().Post("/slow", [&](const httplib::Request&, httplib::Response& res) {
    held.released.wait();
    res.set_content("{}", "application/json");
  });
  // The 100 ms belong to the context, while the client's limit stays at its default of 90 s. The
  // error therefore wraps the context's own and is not a libcurl timeout.
  auto res = NewCurlHTTPClient()->Post(base::Context::Background().WithTimeout(std::chrono::milliseconds(100)),
                                       {srv.url("/slow"), {}, "{}"}, 100);
  held.release.set_value();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(base::ErrDeadlineExceeded()));
}

// The server sends the status line and the start of the body, then holds
// the rest until the test lets it go.
void ServeHeldBody(LoopbackServer& srv, HeldRequest& held) {
  srv.server().Post("/slow-body", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    // Chunked encoding needs no total length, so the client can have the first 12 bytes while the
    // rest is held. done() sends the closing chunk, which lets a released body end as a complete
    // one.
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      sink.write("{\"accepted\":", 12);
      // Set after the write, so that whoever waits for arrived knows the status line and the first
      // piece have been sent.
      held.arrived.set_value();
      held.released.wait();
      sink.done();
      return true;
    });
  });
}

// Open succeeds on the first piece, and the limit then strikes while ReadBody waits for more.
// Finish finds status 200, which is why the error carries HTTPReadError; Post gives up the 12
// bytes already read.
TEST(CurlHTTPClientTest, TimeLimitAfterTheStatusLineIsAReadFailure) {
  HeldRequest held;  // outlives the server, whose handler waits on it
  LoopbackServer srv;
  ServeHeldBody(srv, held);
  auto client = NewCurlHTTPClient({.timeout = std::chrono::milliseconds(300)});
  auto res = client->Post(base::Context::Background(), {srv.url("/slow-body"), {}, "{}"}, 100);
  held.release.set_value();
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().As<HTTPReadError>(), nullptr) << res.error().message();
  EXPECT_THAT(res, IsErrorWith("(client limit 300ms exceeded)"));
}

// The cancellation may be noticed before libcurl has processed the status line. Pump therefore
// performs once more before finishing; without that step the failure could look like one where no
// answer had begun.
TEST(CurlHTTPClientTest, CancellationAfterTheStatusLineIsAReadFailure) {
  HeldRequest held;  // outlives the server, whose handler waits on it
  LoopbackServer srv;
  ServeHeldBody(srv, held);
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    held.arrived.get_future().wait();
    ctx.Cancel();
  });
  auto res = NewCurlHTTPClient()->Post(ctx, {srv.url("/slow-body"), {}, "{}"}, 100);
  canceller.join();
  held.release.set_value();
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().As<HTTPReadError>(), nullptr) << res.error().message();
  EXPECT_TRUE(res.error().Is(base::ErrCanceled()));
  // The text is the same as for a cancellation before the status line; only the HTTPReadError
  // detail tells the two apart.
  EXPECT_THAT(res, IsErrorWith("Post \"" + srv.url("/slow-body") + "\": context canceled"));
}

TEST(CurlHTTPClientTest, OpenReturnsAtTheStatusAndReadsTheBodyAsItArrives) {
  HeldRequest held;  // outlives the server, whose handler waits on it
  LoopbackServer srv;
  ServeHeldBody(srv, held);
  // The client is a temporary, gone after this statement. The stream has its own context, request
  // and options and does not need it.
  auto stream = NewCurlHTTPClient()->Open(base::Context::Background(), {srv.url("/slow-body"), {}, "{}"}, 100);
  // The rest of the body is still held by the server.
  ASSERT_OK(stream);
  EXPECT_EQ((*stream)->Status(), 200);
  char buf[64];
  auto got = (*stream)->Read(buf, sizeof buf);
  ASSERT_OK(got);
  EXPECT_EQ(std::string_view(buf, *got), "{\"accepted\":");
  // Must come before the next Read, which finds nothing waiting and runs the transfer until the
  // closing chunk arrives.
  held.release.set_value();
  got = (*stream)->Read(buf, sizeof buf);
  ASSERT_OK(got);
  EXPECT_EQ(*got, 0u);
}

TEST(CurlHTTPClientTest, LargeBodyReadInSmallPiecesArrivesWholeUpToTheLimit) {
  LoopbackServer srv;
  std::string body(12 * 1024 * 1024 + 17, '\0');
  // The pattern shifts by one letter every 4093 bytes, so pieces lost or swapped show up even when
  // displaced by a multiple of 26. At i = 4093 the sum is 28651 + 1 = 28652, a multiple of 26,
  // giving 'a'; unshifted it would be 'z'.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  srv.server().Post("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  struct Case {
    size_t limit;
    size_t piece;
  };
  // A limit of 64 MiB exceeds the body, which must arrive whole, both in pieces of 1000 bytes and
  // with a 3 MiB buffer, larger than the 1 MiB that may wait, where Read returns less than asked.
  // The 5 MiB limit cuts the body, and the stream must then end with 0 and not with an error.
  for (const Case c : {Case{64 << 20, 1000}, Case{64 << 20, 3 << 20}, Case{5 << 20, 4096}}) {
    auto stream = NewCurlHTTPClient()->Open(base::Context::Background(), {srv.url("/big"), {}, ""}, c.limit);
    ASSERT_OK(stream);
    std::string got;
    std::string piece(c.piece, '\0');
    while (true) {
      auto n = (*stream)->Read(piece.data(), piece.size());
      ASSERT_OK(n);
      if (*n == 0) break;
      got.append(piece, 0, *n);
    }
    EXPECT_EQ(got.size(), std::min(c.limit, body.size())) << c.limit << " " << c.piece;
    EXPECT_TRUE(got == body.substr(0, got.size())) << c.limit << " " << c.piece;
  }
  // A stream dropped early abandons the rest; the next request goes through.
  {
    auto stream = NewCurlHTTPClient()->Open(base::Context::Background(), {srv.url("/big"), {}, ""}, 64 << 20);
    ASSERT_OK(stream);
  }
  auto whole = NewCurlHTTPClient()->Post(base::Context::Background(), {srv.url("/big"), {}, ""}, 64 << 20);
  ASSERT_OK(whole);
  EXPECT_TRUE(whole->body == body);
}

// Every way a transfer can end, and what the caller gets.
TEST(CurlHTTPClientTest, TransferEndings) {
  const std::string url = "https://service.example/api/watcher/upload";
  base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  struct Case {
    std::string name;
    CurlTransferEnd end;
    // Selects the ended context for the call, whereas end.cancelled is the transfer's own flag.
    // The context's error is reported only when both hold, so the table sets them together.
    bool cancelled = false;
    int status = 0;          // an answer with this status is expected
    std::string error;       // else an error with this text
    bool readError = false;  // carrying an HTTPReadError
  };
  // Two fields decide most outcomes. CURLE_WRITE_ERROR is an answer with truncated set and a
  // failure without it. A status above 0 turns a failure into a read failure: the reset connection
  // with 502 carries HTTPReadError, the refused one with status 0 does not.
  const std::vector<Case> cases = {
      {"success", {.result = CURLE_OK, .status = 201}, false, 201},
      {"cut at the limit", {.result = CURLE_WRITE_ERROR, .status = 200, .truncated = true}, false, 200},
      {"multi interface fails before the transfer ends",
       {.multiError = CURLM_OUT_OF_MEMORY},
       false,
       0,
       "Post \"" + url + "\": " + curl_multi_strerror(CURLM_OUT_OF_MEMORY)},
      {"multi interface fails after the status line",
       {.multiError = CURLM_INTERNAL_ERROR, .status = 200},
       false,
       0,
       curl_multi_strerror(CURLM_INTERNAL_ERROR),
       true},
      {"no transfer result at all", {}, false, 0, "Post \"" + url + "\": the transfer ended without a result"},
      {"success without a status", {.result = CURLE_OK}, false, 0, "Post \"" + url + "\": the answer had no status"},
      {"connection refused",
       {.result = CURLE_COULDNT_CONNECT, .errorText = "Failed to connect"},
       false,
       0,
       "Post \"" + url + "\": Failed to connect"},
      {"write error without the limit",
       {.result = CURLE_WRITE_ERROR, .status = 200},
       false,
       0,
       curl_easy_strerror(CURLE_WRITE_ERROR),
       true},
      {"time limit before the status line",
       {.result = CURLE_OPERATION_TIMEDOUT},
       false,
       0,
       "(client limit 1m30s exceeded)"},
      {"time limit in the body",
       {.result = CURLE_OPERATION_TIMEDOUT, .status = 200},
       false,
       0,
       "(client limit 1m30s exceeded)",
       true},
      {"body broken off",
       {.result = CURLE_RECV_ERROR, .status = 502, .errorText = "Connection reset"},
       false,
       0,
       "Post \"" + url + "\": Connection reset",
       true},
      {"cancelled before the status line", {.cancelled = true}, true, 0, "Post \"" + url + "\": context canceled"},
      {"cancelled in the body", {.cancelled = true, .status = 200}, true, 0, "context canceled", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Context& ctx = c.cancelled ? cancelled : base::Context::Background();
    // The 90 seconds show up as 1m30s in the time limit cases, and the method left at its default
    // gives the "Post" in the expected texts.
    auto res = curlTransferResult(ctx, url, c.end, "{}", std::chrono::seconds(90));
    if (c.status != 0) {
      ASSERT_OK(res);
      EXPECT_EQ(res->status, c.status);
      EXPECT_EQ(res->body, "{}");
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_THAT(res, IsErrorWith(c.error));
    EXPECT_EQ(res.error().As<HTTPReadError>() != nullptr, c.readError) << res.error().message();
    EXPECT_EQ(res.error().As<HTTPBuildError>(), nullptr);
    // In the body case the context's error is the cause beneath the read failure, and Is must
    // still find it there.
    EXPECT_EQ(res.error().Is(base::ErrCanceled()), c.cancelled);
  }
}

TEST(CurlHTTPClientTest, TransportAndURLFailures) {
  // A port nobody listens on: take one from a server that is then gone.
  std::string deadUrl;
  {
    LoopbackServer srv;
    deadUrl = srv.url("/x");
  }
  auto client = NewCurlHTTPClient();
  auto refused = client->Post(base::Context::Background(), {deadUrl, {}, ""}, 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().As<HTTPBuildError>(), nullptr);
  // Only the prefix is checked, since the rest is libcurl's own wording.
  EXPECT_THAT(refused, IsErrorWith("Post \"" + deadUrl + "\": "));

  // A bad URL can fail in two places. curl_url_set rejects malformed text, which gives an
  // HTTPBuildError; an ftp URL is well formed and may pass, to be refused later by the transport's
  // list of protocols. Either outcome is accepted.
  for (const char* bad : {"http://exa mple.com/x", "ftp://example.example/x", "not a url"}) {
    auto res = client->Post(base::Context::Background(), {bad, {}, ""}, 100);
    ASSERT_FALSE(res) << bad;
    bool buildError = res.error().As<HTTPBuildError>() != nullptr;
    bool refusedScheme = res.error().message().find("Protocol") != std::string::npos ||
                         res.error().message().find("protocol") != std::string::npos;
    EXPECT_TRUE(buildError || refusedScheme) << res.error().message();
  }
  auto cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  // Open looks at the context before it parses the URL or connects, so the error is the
  // cancellation and not the refused connection.
  auto early = client->Post(cancelled, {deadUrl, {}, ""}, 100);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(base::ErrCanceled()));
}

}  // namespace
}  // namespace api

namespace api {
namespace {

TEST(CurlHTTPClientTest, GetSendsNoBodyAndGivesTheAnswersHeaders) {
  LoopbackServer srv;
  httplib::Request seen;
  srv.server().Get("/feed", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    // One name in two letter cases puts the header in the answer twice. Header compares in lower
    // case and searches from the end, so "last" wins.
    res.set_header("X-Part", "first");
    res.set_header("x-part", "last");
    res.set_content("feed", "application/json");
  });
  HTTPRequest req{.url = srv.url("/feed"), .headers = {{"User-Agent", UserAgent()}}, .method = HTTPMethod::kGet};
  auto stream = NewCurlHTTPClient()->Open(base::Context::Background(), req, 100);
  ASSERT_OK(stream);
  EXPECT_EQ((*stream)->Status(), 200);
  EXPECT_EQ((*stream)->Header("X-PART"), "last");
  EXPECT_EQ((*stream)->Header("Content-Type"), "application/json");
  EXPECT_EQ((*stream)->Header("X-Missing"), "");
  auto body = ReadBody(**stream, 100);
  ASSERT_OK(body);
  EXPECT_EQ(*body, "feed");
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.get_header_value("User-Agent"), fmt::format("ambervale-watcher/{}", AMBERVALE_VERSION));
  EXPECT_FALSE(seen.has_header("Content-Length"));
}

TEST(CurlHTTPClientTest, RedirectsAreTheAnswerOrFollowedToHTTPSOnly) {
  LoopbackServer srv;
  // Counted on a server thread and read after Post has returned.
  int targetRequests = 0;
  srv.server().Get("/moved",
                   [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(srv.url("/to")); });
  srv.server().Get("/to", [&](const httplib::Request&, httplib::Response& res) {
    ++targetRequests;
    res.set_content("here", "text/plain");
  });
  auto client = NewCurlHTTPClient();
  HTTPRequest req{.url = srv.url("/moved"), .method = HTTPMethod::kGet};

  // Without redirects the redirect is the answer.
  auto answer = client->Open(base::Context::Background(), req, 100);
  ASSERT_OK(answer);
  EXPECT_EQ((*answer)->Status(), 302);
  EXPECT_EQ((*answer)->Header("Location"), srv.url("/to"));

  // With them, a redirect to plain http is refused and not followed.
  req.maxRedirects = 3;
  auto followed = client->Post(base::Context::Background(), req, 100);
  ASSERT_FALSE(followed);
  // Shows that the refusal came before a request to the target was made, not after its answer.
  EXPECT_EQ(targetRequests, 0);
}

TEST(CurlHTTPClientTest, BodyThatBreaksOffIsReadUpToTheBreak) {
  LoopbackServer srv;
  const std::string body(5000, 'b');
  srv.server().Get("/cut", [&](const httplib::Request&, httplib::Response& res) {
    // Announces 5000 bytes but delivers 2500: the first call, at offset 0, writes half, and the
    // next one, at offset 2500, gives up. The missing bytes make libcurl report a failed transfer.
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // closes the connection
                               sink.write(body.data(), body.size() / 2);
                               return true;
                             });
  });
  auto stream = NewCurlHTTPClient()->Open(base::Context::Background(),
                                          {.url = srv.url("/cut"), .method = HTTPMethod::kGet}, 1 << 20);
  // Holds even if the break has already been seen: Start fails a finished transfer only when it
  // has no status or no unread bytes, and here 2500 are waiting.
  ASSERT_OK(stream);
  std::string got(body.size(), '\0');
  // Read hands out waiting bytes before it reports the stored error, so the loop collects the
  // first half and then stops on the error. have ends at 2500 of 5000, so the loop never asks for
  // 0 bytes.
  size_t have = 0;
  base::Result<size_t> n = size_t{0};
  while ((n = (*stream)->Read(got.data() + have, got.size() - have)) && *n > 0) have += *n;
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().As<HTTPReadError>(), nullptr) << n.error().message();
  EXPECT_EQ(have, body.size() / 2);
}

}  // namespace
}  // namespace api

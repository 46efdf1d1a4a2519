/*
 * Tests the curl-based client against a real httplib server running on another thread of the same
 * process. Handlers copy what they receive into locals of the test, which reads them after Post
 * has returned. The timeout and cancellation tests block the handler on a future, and they must
 * release it before the server is destroyed.
 */
#include "cmd/ambervale-watcher/http.h"

#include <future>
#include <thread>

#include <httplib.h>

#include <gtest/gtest.h>

#include "internal/testing/testing.h"

namespace app {
namespace {

// A real HTTP server on loopback, on a port of its own, in this process.
class LoopbackServer {
 public:
  LoopbackServer() {
    // Binding happens before the thread starts, so port_ is fixed by the time url() can be called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only takes effect on a running loop, so wait for it to start.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~LoopbackServer() {
    // The order is fixed: stop() ends the loop that thread_ runs, and join() waits for it.
    // Destroying a thread that is still joinable would terminate the program. A handler that is
    // still blocked would keep join() waiting.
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
  // The length 12 covers the 11 bytes of text and the literal's closing NUL. The body comparison
  // below therefore also shows that the body is sent by length: a copy that ended at the NUL would
  // arrive one byte short.
  HTTPRequest req{srv.url("/api/x"), {{"Content-Type", "application/json"}, {"X-Ambervale-Nonce", "abc"}},
                  std::string("{\"a\":\"\xc3\xa4\"}\n", 12)};
  auto res = client->Post(base::Context::Background(), req, 1 << 20);
  ASSERT_OK(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"({"ok":true})");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, req.body);
  EXPECT_EQ(seen.get_header_value("x-ambervale-nonce"), "abc");
  EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
  // libcurl can add "Expect: 100-continue" to a POST by itself, so its absence is checked here.
  EXPECT_FALSE(seen.has_header("Expect"));
}

TEST(CurlHTTPClientTest, EmptyBodyIsSentWithLengthZero) {
  LoopbackServer srv;
  std::string length;
  srv.server().Post("/m", [&](const httplib::Request& req, httplib::Response& res) {
    // A missing header would read as an empty string, so comparing with "0" tells an explicit zero
    // length from none at all.
    length = req.get_header_value("Content-Length");
    res.set_content("{}", "application/json");
  });
  auto res = NewCurlHTTPClient()->Post(base::Context::Background(), {srv.url("/m"), {}, ""}, 100);
  ASSERT_OK(res);
  EXPECT_EQ(length, "0");
}

TEST(CurlHTTPClientTest, AnswerIsCutAtTheLimitWithoutError) {
  LoopbackServer srv;
  srv.server().Post("/big", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(std::string(3 * 1024 * 1024, 'x'), "application/json");
  });
  // The answer is 3145728 bytes and the limit 1048576, so exactly the first third is kept, along
  // with the status.
  auto res = NewCurlHTTPClient()->Post(base::Context::Background(), {srv.url("/big"), {}, "{}"}, 1048576);
  ASSERT_OK(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), 1048576u);
}

// The server holds the request until the test lets it go.
struct HeldRequest {
  std::promise<void> arrived;
  std::promise<void> release;
  // Must stay below release, because members are initialised in declaration order and this one
  // takes its future from it.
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
  // Released before any ASSERT, because a failing ASSERT returns at once and the server's
  // destructor would then wait forever for the blocked handler.
  held.release.set_value();
  ASSERT_FALSE(res);
  EXPECT_THAT(res, IsErrorWith("(client limit 200ms exceeded)"));
  // The client's own limit must stay distinguishable from a cancellation by the caller.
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
  // Post blocks the test thread, so the cancel has to come from another one. Waiting for arrived
  // makes sure that the request is already in the handler, which tests an interrupted transfer and
  // not a refusal to start.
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
  // The limit comes from the context here, not from the client's timeout option, and it has its
  // own error value.
  auto res = NewCurlHTTPClient()->Post(base::Context::Background().WithTimeout(std::chrono::milliseconds(100)),
                                       {srv.url("/slow"), {}, "{}"}, 100);
  held.release.set_value();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(base::ErrDeadlineExceeded()));
}

TEST(CurlHTTPClientTest, TransportAndURLFailures) {
  // A port nobody listens on: take one from a server that is then gone.
  std::string dead_url;
  {
    // Leaving this block destroys the server, so its port is closed before the client tries it.
    LoopbackServer srv;
    dead_url = srv.url("/x");
  }
  auto client = NewCurlHTTPClient();
  auto refused = client->Post(base::Context::Background(), {dead_url, {}, ""}, 100);
  ASSERT_FALSE(refused);
  // A refused connection is a transport failure, so it must not carry the type for requests that
  // could not be built.
  EXPECT_EQ(refused.error().As<HTTPBuildError>(), nullptr);
  EXPECT_THAT(refused, IsErrorWith("Post \"" + dead_url + "\": "));

  for (const char* bad : {"http://exa mple.com/x", "ftp://example.example/x", "not a url"}) {
    auto res = client->Post(base::Context::Background(), {bad, {}, ""}, 100);
    ASSERT_FALSE(res) << bad;
    // Either outcome passes: a build error, or a message that names the protocol. Both spellings
    // are tried because find is case-sensitive.
    bool build_error = res.error().As<HTTPBuildError>() != nullptr;
    bool refused_scheme = res.error().message().find("Protocol") != std::string::npos ||
                          res.error().message().find("protocol") != std::string::npos;
    EXPECT_TRUE(build_error || refused_scheme) << res.error().message();
  }
  auto cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  // The address is dead as well, so getting ErrCanceled shows that a context cancelled beforehand
  // takes precedence over the connection failure.
  auto early = client->Post(cancelled, {dead_url, {}, ""}, 100);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(base::ErrCanceled()));
}

}  // namespace
}  // namespace app

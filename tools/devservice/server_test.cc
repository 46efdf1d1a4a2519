/*
 * Exercises the development service over real HTTP, first with the server inside the test process,
 * then with the built program as a child process. The fixture holds a service, a server on a free
 * loopback port and a client bound to that server's URL; its helpers build on each other, from
 * plain posts to control calls to coupling a device and sending signed requests. Tests script the
 * server through the control endpoints and then look at what ordinary API requests get back. A
 * test with a held request sends it from a second client on another thread, and waits for
 * await-held before it releases, stops or signals, since otherwise the request might not have
 * arrived yet.
 */
#include "tools/devservice/server.h"

#include <httplib.h>

#include <csignal>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/quote.h"
#include "internal/testing/testing.h"
#include "tools/devservice/requests_test.h"

namespace devservice {
namespace {

using ::testing::HasSubstr;

// The service behind a real loopback server in this process.
class ServerTest : public ::testing::Test {
 protected:
  // Control is on by default because Control() and Couple() depend on its endpoints. A test that
  // wants them off drops server_ and calls StartServer(false).
  void SetUp() override { StartServer(true); }

  // Gives the test a fresh service as well as a fresh server, so device IDs, codes and queued
  // answers do not carry over from an earlier start. The client is made anew too, because the port
  // is picked at each start and the old URL would no longer fit.
  void StartServer(bool control) {
    service_ = std::make_shared<Service>();
    auto started = Server::Start(service_, {.control = control});
    ASSERT_OK(started);
    server_ = std::move(*started);
    client_ = std::make_unique<httplib::Client>(server_->URL());
  }

  // Sends the JSON content type through its own argument. Callers must leave that header out of
  // `headers`, because the service refuses a request that carries it twice.
  httplib::Result Post(const std::string& path, const std::string& body, httplib::Headers headers = {}) {
    return client_->Post(path, headers, body, "application/json");
  }
  // Checks the status against `want` without ending the test, and still returns the parsed body,
  // so a caller can inspect a refusal. A transport error or a body that is not JSON yields an
  // empty value instead. "codes" answers 201, so its callers have to pass that.
  base::Json Control(const std::string& action, const std::string& body = "{}", int want = 200) {
    auto res = Post("/_control/" + action, body);
    if (!res) {
      ADD_FAILURE() << "control " << action << ": " << httplib::to_string(res.error());
      return {};
    }
    EXPECT_EQ(res->status, want) << action << " " << res->body;
    auto doc = base::ParseJson(res->body);
    return doc ? *doc : base::Json();
  }
  // A device coupled through HTTP.
  TestDevice Couple() {
    TestDevice device = NewKeyPair();
    // An empty object lets the service make up the code, which can then be spent once in the
    // request below.
    std::string code = Control("codes", "{}", 201)["code"];
    auto res = Post("/api/watcher/couple", CoupleBody(code, device.publicKeyHex, "pc"));
    EXPECT_TRUE(res && res->status == 201);
    // The ID comes from the answer rather than being assumed, since it goes into the signed text
    // of later requests.
    device.id = base::ParseJson(res->body)->at("device_id").get<uint64_t>();
    return device;
  }
  // Sends a request made by SignedRequest through the client. Content-Type is left out whatever
  // its case, because Post adds one and two of them would be answered with 415 before the
  // signature is looked at.
  httplib::Result SendSigned(const std::string& path, const Request& request) {
    httplib::Headers headers;
    for (const auto& h : request.headers) {
      if (!base::EqualFoldASCII(h.name, "Content-Type")) headers.emplace(h.name, h.value);
    }
    return Post(path, request.body, headers);
  }

  // Members are destroyed in reverse order: the client first, then the server, then this reference
  // to the service, which the server was given a share of.
  std::shared_ptr<Service> service_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ServerTest, ServesTheAPIWithHeaderNamesInAnyCase) {
  TestDevice device = Couple();
  EXPECT_EQ(device.id, 1u);
  Request request = SignedRequest(device, "events", EventsBody({{.itemID = 5, .hash = Hash(1)}}),
                                  base::Time::Now().Unix(), FreshNonce());
  // HTTP header names are case-insensitive, so the signed headers must be found under lower-case
  // names as well. The signature is unaffected: it covers values, not header names.
  for (auto& h : request.headers) h.name = base::ToLowerASCII(h.name);
  auto res = SendSigned("/api/watcher/upload", request);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_THAT(res->body, HasSubstr(R"("new_events":1)"));
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");

  // Post supplies a valid content type, so this gets past the 415 check and is refused at the
  // first signature header that is absent.
  auto notSigned = Post("/api/watcher/market", "");
  ASSERT_TRUE(notSigned);
  EXPECT_EQ(notSigned->status, 400);
  EXPECT_THAT(notSigned->body, HasSubstr(R"("reject_reason":"malformed_headers")"));

  auto unknown = Post("/api/watcher/other", "{}");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_THAT(unknown->body, HasSubstr(R"("reject_reason":"not_found")"));
}

TEST_F(ServerTest, ScriptedAnswersComeInOrderAndThenTheServiceAnswers) {
  Control("next", R"({"endpoint":"upload","status":502,"body":"<html>bad gateway</html>",)"
                  R"("content_type":"text/html","count":2})");
  Control("next", R"({"endpoint":"upload","status":429,"reason":"rate_limited"})");
  Control("next", R"({"endpoint":"couple","status":201,"body":"{\"device_id\":7}"})");
  // "queued" counts answers still to be given, not control calls: the first call adds two, the
  // other two add one each, which makes 4.
  EXPECT_EQ(Control("state")["queued"], 4);

  for (int i = 0; i < 2; ++i) {
    auto res = Post("/api/watcher/upload", "{}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502);
    EXPECT_EQ(res->body, "<html>bad gateway</html>");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
  }
  auto limited = Post("/api/watcher/upload", "{}");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->body, R"({"error":"rate_limited","reject_reason":"rate_limited"})");
  // The three scripted upload answers are used up, so the service itself replies, and it refuses
  // an unsigned body.
  auto normal = Post("/api/watcher/upload", "{}");
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->status, 400);  // unsigned
  // Queues are kept per endpoint, so the couple answer has stayed in place while four uploads went
  // by.
  auto couple = Post("/api/watcher/couple", "{}");
  ASSERT_TRUE(couple);
  EXPECT_EQ(couple->status, 201);
  EXPECT_EQ(couple->body, R"({"device_id":7})");

  // Reset drops what is still queued.
  Control("next", R"({"endpoint":"market","status":500})");
  Control("reset");
  EXPECT_EQ(Control("state")["queued"], 0);
  // The service's 400 in place of the scripted 500 shows that the answer was really dropped, not
  // just left out of the count.
  auto market = Post("/api/watcher/market", "");
  ASSERT_TRUE(market);
  EXPECT_EQ(market->status, 400);
}

// Every answer, the service's own and scripted ones, carries the service's
// time in its Date header; /_control/clock moves that clock and reset sets it
// right.
TEST_F(ServerTest, AnswersSayTheServiceClockInTheirDateHeader) {
  // Gives how far the answer's Date lies ahead of the system clock, in seconds, negative when
  // behind. An HTTP date has whole seconds, so the checks below allow 2 seconds for the lost
  // fraction and the round trip.
  const auto offsetOf = [&](const httplib::Result& res) {
    EXPECT_TRUE(res);
    auto date = base::Time::ParseHTTPDate(res->get_header_value("Date"));
    EXPECT_OK(date);
    return date ? std::chrono::duration<double>(date->Sub(base::Time::Now())).count() : 0.0;
  };
  EXPECT_NEAR(offsetOf(Post("/api/watcher/market", "")), 0, 2);
  // The offset is given in milliseconds, so 3600000 shows up below as 3600 seconds.
  EXPECT_EQ(Control("clock", R"({"offset_ms":3600000})")["offset_ms"], 3600000);
  EXPECT_NEAR(offsetOf(Post("/api/watcher/market", "")), 3600, 2);
  Control("next", R"({"endpoint":"upload","status":502,"body":"<html></html>","content_type":"text/html"})");
  EXPECT_NEAR(offsetOf(Post("/api/watcher/upload", "{}")), 3600, 2);
  Control("clock", R"({"offset_ms":-600000})");
  // The new offset replaces the old one: the date is 600 seconds behind, not 3600 - 600 = 3000
  // ahead.
  EXPECT_NEAR(offsetOf(Post("/api/watcher/couple", "{}")), -600, 2);
  Control("reset");
  EXPECT_NEAR(offsetOf(Post("/api/watcher/market", "")), 0, 2);
}

TEST_F(ServerTest, StateShowsTheLastRequestOfEachEndpoint) {
  // X-Extra goes only with the first request, so its absence from the state below proves that a
  // new request replaces the whole record, while the count goes on.
  Post("/api/watcher/couple", R"({"code":"x"})", {{"User-Agent", "tester/1"}, {"X-Extra", "a"}});
  Post("/api/watcher/couple", R"({"code":"y"})", {{"User-Agent", "tester/2"}});
  base::Json state = Control("state");
  const base::Json& couple = state["endpoints"]["couple"];
  EXPECT_EQ(couple["requests"], 2);
  EXPECT_EQ(couple["last_request"]["path"], "/api/watcher/couple");
  EXPECT_EQ(couple["last_request"]["body"], R"({"code":"y"})");
  EXPECT_EQ(couple["last_request"]["headers"]["user-agent"], "tester/2");
  EXPECT_EQ(couple["last_request"]["headers"]["content-type"], "application/json");
  EXPECT_FALSE(couple["last_request"]["headers"].contains("x-extra"));
  // This name is not a header the client sent; cpp-httplib may add the peer's address to a
  // request's headers under it, and the state must list what came over the wire.
  EXPECT_FALSE(couple["last_request"]["headers"].contains("remote_addr"));
  // An endpoint gets its entry with its first request, so one not yet asked is missing rather than
  // shown with a zero count.
  EXPECT_FALSE(state["endpoints"].contains("upload"));
  // Trying unknown codes creates none: "x" and "y" were never issued.
  EXPECT_EQ(state["service"]["pending_codes"], 0);
}

TEST_F(ServerTest, HeldRequestWaitsUntilReleased) {
  // Without status, body or reason the answer is merely delayed. 600000 ms is the longest delay
  // allowed, so the test could not pass by the hold simply running out.
  Control("next", R"({"endpoint":"market","delay_ms":600000})");
  // The held request blocks its caller, so it needs its own thread, and its own client leaves
  // client_ free for the control calls.
  auto held = std::async(std::launch::async, [&] {
    httplib::Client other(server_->URL());
    return other.Post("/api/watcher/market", "", "application/json");
  });
  // Without this wait the release could run before the request arrives; it would release nothing
  // and the request would then stay held for ten minutes.
  EXPECT_EQ(Control("await-held", R"({"count":1})")["held"], 1);
  EXPECT_EQ(Control("release")["released"], 1);
  auto res = held.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);  // the service's own answer to an unsigned request
  EXPECT_EQ(Control("state")["held"], 0);

  // Waiting for more held requests than there are ends at the time limit.
  base::Json timeout = Control("await-held", R"({"count":1,"timeout_ms":1})", 504);
  EXPECT_EQ(timeout["reject_reason"], "timeout");
}

TEST_F(ServerTest, StopEndsHeldRequests) {
  Control("next", R"({"endpoint":"upload","status":200,"body":"{}","delay_ms":600000})");
  auto held = std::async(std::launch::async, [&] {
    httplib::Client other(server_->URL());
    return other.Post("/api/watcher/upload", "{}", "application/json");
  });
  Control("await-held");
  server_->Stop();
  auto res = held.get();
  // Stopping must still send a proper answer to a held request, not just cut its connection.
  ASSERT_TRUE(res);
  // Shutdown takes precedence over the script: the queued 200 with body "{}" is not sent.
  EXPECT_EQ(res->status, 503);
  EXPECT_THAT(res->body, HasSubstr("shutting_down"));
  server_->Stop();  // idempotent
}

TEST_F(ServerTest, ControlRequestsAreChecked) {
  // `error` is a part of the expected message, so the cases do not depend on its full wording.
  struct Case {
    std::string action, body;
    int status;
    std::string error;
  };
  // Several cases sit right at a limit: 600001 ms is one more than the ten minutes of kMaxDelay,
  // and a count or trickle_ms of 0 is one below the smallest useful value. The string "500" shows
  // that numbers are not read out of text.
  const std::vector<Case> cases = {
      {"next", R"({"endpoint":"status","status":500})", 400, "endpoint must be"},
      {"next", R"({"endpoint":"upload","status":600})", 400, "status must be"},
      {"next", R"({"endpoint":"upload","delay_ms":600001})", 400, "delay_ms must be"},
      {"next", R"({"endpoint":"upload","count":0})", 400, "count must be"},
      {"next", R"({"endpoint":"upload","fault":"slow"})", 400, "fault must be"},
      {"next", R"({"endpoint":"upload","fault":"trickle","trickle_ms":0})", 400, "trickle_ms must be"},
      {"next", R"({"endpoint":"upload","body":"x","reason":"y"})", 400, "either body or reason"},
      {"next", R"({"endpoint":"upload","status":"500"})", 400, "cannot unmarshal string"},
      {"next", "nope", 400, "invalid JSON"},
      {"codes", R"({"code":" padded "})", 400, "surrounding blanks"},
      {"unknown", "{}", 404, "no control action"},
  };
  for (const Case& c : cases) {
    // Most cases share the action "next", so the body is what tells them apart in a failure
    // message.
    SCOPED_TRACE(c.body);
    base::Json doc = Control(c.action, c.body, c.status);
    EXPECT_THAT(doc.value("error", ""), HasSubstr(c.error));
  }
  EXPECT_EQ(Control("codes", R"({"code":"MY-CODE"})", 201)["code"], "MY-CODE");
}

TEST_F(ServerTest, ControlEndpointsAreOffByDefault) {
  // Takes down the server from SetUp, which has control on, before starting one without it.
  server_.reset();
  StartServer(false);
  auto res = Post("/_control/state", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  // The state action takes GET as well as POST when control is on, so both methods have to be
  // checked here.
  auto get = client_->Get("/_control/state");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 404);
}

TEST(ServerStartTest, Failures) {
  auto service = std::make_shared<Service>();
  testing_util::TempDir dir;
  testing_util::WriteFile(dir.Join("bad.pem"), "not a certificate");
  // One file serves as certificate and key, so both options are set and the failure comes from its
  // content, not from a missing option.
  EXPECT_THAT(Server::Start(service, {.tlsCert = dir.Join("bad.pem"), .tlsKey = dir.Join("bad.pem")}),
              IsErrorWith("cannot use certificate"));
  EXPECT_THAT(Server::Start(service, {.tlsCert = dir.Join("bad.pem")}), IsErrorWith("needs both"));

  auto first = Server::Start(service, {});
  ASSERT_OK(first);
  // `first` was started with port 0 and got a free port. It has to stay alive here, since it is
  // what keeps that port occupied.
  EXPECT_THAT(Server::Start(service, {.port = (*first)->port()}), IsErrorWith("cannot listen on"));
}

TEST(ParseListenAddressTest, Forms) {
  using P = std::pair<std::string, int>;
  EXPECT_EQ(*ParseListenAddress("127.0.0.1:8787"), P("127.0.0.1", 8787));
  // An empty host means loopback, not every interface, and port 0 passes through as the request
  // for a free port.
  EXPECT_EQ(*ParseListenAddress(":0"), P("127.0.0.1", 0));
  // The brackets only separate the colons of an IPv6 address from the port's colon; they are not
  // part of the host returned.
  EXPECT_EQ(*ParseListenAddress("[::1]:443"), P("::1", 443));
  EXPECT_EQ(*ParseListenAddress("localhost:65535"), P("localhost", 65535));
  // In turn: no colon, no port, one above the highest port 65535, a sign, and digits followed by
  // something else.
  for (const char* bad : {"8787", "host:", "host:65536", "host:-1", "host:8x"}) {
    EXPECT_THAT(ParseListenAddress(bad), IsErrorWith("listen address")) << bad;
  }
}

// The program itself: flags, the "listening on" line and shutdown on signals.

TEST(ProgramTest, ServesUntilSignalledAndExitsZero) {
  const std::string market = R"({"generated_at":42,"houses":[{"house_id":113,"items":[]}]})";
  // Each signal gets a new process, so the codes can be spent again and the device IDs start over.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    testing_util::TempDir dir;
    testing_util::WriteFile(dir.Join("market.json"), market);
    // The arguments deliberately mix the accepted spellings: two dashes or one, the value as the
    // next argument or after "=", and --code given twice to issue two codes.
    auto child = base::ChildProcess::Start(testing_util::BuiltProgram("ambervale-devservice").string(),
                                           {"--listen", "127.0.0.1:0", "--code", "CODE-A", "--code=CODE-B", "-market",
                                            dir.Join("market.json"), "--control", "--quiet"});
    ASSERT_OK(child);
    // Yields the text after the prefix, here the URL. Port 0 makes this line the one place where
    // the test can learn the port.
    auto url = (*child)->WaitForLine("listening on ");
    ASSERT_OK(url);
    EXPECT_THAT(*url, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));
    httplib::Client client(*url);

    TestDevice a = NewKeyPair(), b = NewKeyPair();
    // B couples first although its code was given second, so the IDs follow the order of coupling:
    // B gets 1 and A gets 2.
    auto coupledB = client.Post("/api/watcher/couple", CoupleBody("CODE-B", b.publicKeyHex, "b"), "application/json");
    auto coupledA = client.Post("/api/watcher/couple", CoupleBody("CODE-A", a.publicKeyHex, "a"), "application/json");
    ASSERT_TRUE(coupledA && coupledB);
    EXPECT_EQ(coupledB->status, 201);
    EXPECT_EQ(coupledA->status, 201);
    EXPECT_THAT(coupledA->body, HasSubstr(R"("device_id":2)"));
    a.id = 2;
    Request signedMarket = SignedRequest(a, "market", "", base::Time::Now().Unix(), FreshNonce());
    httplib::Headers headers;
    for (const auto& h : signedMarket.headers) {
      // Content-Type is passed as the last argument of Post below; sending it here too would make
      // it a repeated header.
      if (h.name != "Content-Type") headers.emplace(h.name, h.value);
    }
    auto answer = client.Post("/api/watcher/market", headers, "", "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // The market file is served byte for byte, not parsed and written again.
    EXPECT_EQ(answer->body, market);

    // A request held at the moment of the signal does not delay the exit.
    ASSERT_TRUE(client.Post("/_control/next", R"({"endpoint":"couple","delay_ms":600000})", "application/json"));
    auto held = std::async(std::launch::async, [&] {
      httplib::Client other(*url);
      return other.Post("/api/watcher/couple", "{}", "application/json");
    });
    // The signal must find the request already held, otherwise this would test an idle shutdown.
    auto waited = client.Post("/_control/await-held", "{}", "application/json");
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->status, 200);
    auto exit = (*child)->Stop(signal);
    ASSERT_OK(exit);
    // Exit code 0 means the program handled the signal and ended by itself instead of being killed
    // by it.
    EXPECT_EQ(*exit, 0);
    auto res = held.get();
    // The process may be gone before the client has read an answer, so none at all is accepted;
    // one that does arrive has to be the shutdown refusal.
    if (res) {
      EXPECT_EQ(res->status, 503);
    }
  }
}

TEST(ProgramTest, FlagAndStartErrors) {
  testing_util::TempDir dir;
  testing_util::WriteFile(dir.Join("bad.json"), R"({"houses":[{"house_id":-1}]})");
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;
  };
  // Exit code 2 stands for a command line that cannot be understood, 1 for a valid one whose files
  // or settings keep the service from starting. In the --tls-key case the content of bad.json does
  // not matter, as the certificate option is missing.
  const std::vector<Case> cases = {
      {{"--nope"}, 2, "unknown flag -nope"},
      {{"extra"}, 2, "unexpected argument \"extra\""},
      {{"--listen"}, 2, "flag needs an argument: -listen"},
      {{"--listen", "nowhere"}, 2, "is not HOST:PORT"},
      {{"--control=maybe"}, 2, "invalid value"},
      {{"--code", " x"}, 2, "surrounding blanks"},
      {{"--market", dir.Join("missing.json")}, 1, "missing.json"},
      {{"--market", dir.Join("bad.json")}, 1, "house_id: cannot unmarshal number -1 into uint32"},
      {{"--listen", "127.0.0.1:0", "--tls-key", dir.Join("bad.json")}, 1, "needs both"},
      {{"--clock-offset", "an hour"}, 2, "--clock-offset: time: invalid duration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto result = testing_util::RunProgram(testing_util::BuiltProgram("ambervale-devservice"), c.args);
    EXPECT_EQ(result.exitCode, c.exit);
    EXPECT_THAT(result.err, HasSubstr(c.err));
    // Standard output stays empty on failure, so a caller waiting there for the "listening on"
    // line is not misled.
    EXPECT_EQ(result.out, "");
  }
  // Help that was asked for is a success and goes to standard output, unlike the errors above.
  auto help = testing_util::RunProgram(testing_util::BuiltProgram("ambervale-devservice"), {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.out, HasSubstr("Usage: ambervale-devservice"));
}

}  // namespace
}  // namespace devservice

namespace devservice {
namespace {

// The folder of updates: its files under /updates/, parts of them for a
// Range request, nothing beside them, and each request recorded.
TEST(ServerUpdatesTest, ServesTheFolderWithRangesAndRecordsEachRequest) {
  testing_util::TempDir dir;
  testing_util::WriteFile(dir.path() / "feed.json", R"({"manifest":"{}"})");
  testing_util::WriteFile(dir.path() / "AmbervaleWatcher-Setup-9.0.0.exe", "0123456789");
  testing_util::WriteFile(dir.path() / ".hidden", "secret");
  auto started = Server::Start(std::make_shared<Service>(), {.control = true, .updatesDir = dir.path().string()});
  ASSERT_OK(started);
  httplib::Client client((*started)->URL());

  // The query must not take part in the file lookup, yet it has to show up in the recorded
  // request, as does the cookie.
  auto whole = client.Get("/updates/feed.json?device=1", {{"Cookie", "c=1"}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, R"({"manifest":"{}"})");
  EXPECT_EQ(whole->get_header_value("Content-Type"), "application/json");
  auto state = client.Get("/_control/state");
  ASSERT_TRUE(state);
  const base::Json last = base::ParseJson(state->body)->at("endpoints").at("updates").at("last_request");
  EXPECT_EQ(last.at("path"), "/updates/feed.json");
  EXPECT_EQ(last.at("query"), "device=1");
  EXPECT_EQ(last.at("headers").at("cookie"), "c=1");

  // The file has ten bytes, so an open range from offset 4 gives the six bytes 4 to 9, and
  // Content-Range names the full size 10 after the slash.
  auto part = client.Get("/updates/AmbervaleWatcher-Setup-9.0.0.exe", {{"Range", "bytes=4-"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "456789");
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 4-9/10");

  // The hidden file does exist in the folder, so its 404 is a refusal by name. The others are an
  // absent file, a name with a parent step and an encoded slash, and the folder itself.
  for (const char* path : {"/updates/.hidden", "/updates/missing.exe", "/updates/..%2Ffeed.json", "/updates/"}) {
    auto refused = client.Get(path);
    ASSERT_TRUE(refused) << path;
    EXPECT_EQ(refused->status, 404) << path;
  }

  // A scripted redirect.
  auto queued = client.Post("/_control/next", R"({"endpoint":"updates","status":302,"location":"https://x/y"})",
                            "application/json");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, 200) << queued->body;
  // The httplib client does not follow redirects unless told to, so the 302 and its Location are
  // visible here and nothing is fetched from the target.
  auto moved = client.Get("/updates/feed.json");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->get_header_value("Location"), "https://x/y");
}

}  // namespace
}  // namespace devservice

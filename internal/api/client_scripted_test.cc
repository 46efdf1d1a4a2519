// The API client against a scripted transport: how every kind of answer and
// failure is classified, and the requests exactly as built, without a
// service. client_test.cc covers the same exchanges against the local
// service over the network.
#include <algorithm>
#include <functional>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/client.h"
#include "internal/api/scripted_http.h"
#include "internal/base/hex.h"
#include "internal/base/quote.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/testing/testing.h"

namespace api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Written without surrounding blanks or a trailing slash, so that RequestsAsSent can compare it
// directly with the BaseURL() of a client built from an untidy form of the same address.
constexpr std::string_view kBase = "https://service.example";

// Makes a fresh key pair on each call, so two identities from here do not share a key. The
// non-zero DeviceID is needed because Upload and FetchMarket refuse a device with DeviceID 0
// before they send anything; the same 7 is expected again in the device header and the signed
// bytes of RequestsAsSent.
localfiles::DeviceIdentity CoupledIdentity() {
  auto identity = localfiles::GenerateIdentity();
  EXPECT_OK(identity);
  identity->DeviceID = 7;
  return *identity;
}

// The HTTPReadError detail decides the wording the client chooses: with it a failure becomes "read
// couple response: ...", while a plain base::Error from the transport becomes "couple request
// failed: ...".
base::Error ReadError(std::string message) {
  return base::Error::WithDetail(std::move(message), std::make_shared<HTTPReadError>());
}

// Compares names exactly, including case, and returns the first match. The pointer leads into the
// request, so the request must outlive it; a missing header gives null, which the callers here
// dereference without a check.
const std::string* Header(const HTTPRequest& request, std::string_view name) {
  for (const auto& h : request.headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

// Runs one table through all three exchanges. Each row queues one scripted answer, makes one call
// and compares the result with the row; the client and the transport are shared by all rows, so a
// row must use up exactly what it queued.
TEST(ClientScriptedTest, AnswersAndFailuresAreClassified) {
  auto http = std::make_shared<ScriptedHTTPClient>();
  auto client = NewAPIClient(kBase, http);
  const localfiles::DeviceIdentity device = CoupledIdentity();
  enum class Op { kCouple, kUpload, kMarket };
  enum class Ctx { kBackground, kCancelled, kExpired };
  // Brings the three result types into one shape so that a single table can check them. Only the
  // member of the operation that ran is filled; the others keep their defaults, and result stays
  // Ok unless the call failed.
  struct Outcome {
    base::Status result = base::Ok();
    CoupleResponse couple;
    UploadResponse upload;
    watcher::MarketResponse market;
  };
  auto run = [&](Op op, const base::Context& ctx) {
    Outcome o;
    // Takes any of the three Result types: a success is copied into the given member of the
    // outcome, a failure leaves that member untouched and hands its error on through o.result.
    auto keep = [&o](auto r, auto& out) {
      if (r)
        out = *r;
      else
        o.result = std::unexpected(r.error());
    };
    if (op == Op::kCouple) keep(client->Couple(ctx, "CODE", device.PublicKey, "pc"), o.couple);
    if (op == Op::kUpload) keep(client->Upload(ctx, watcher::UploadType::kEvents, "{}", device), o.upload);
    if (op == Op::kMarket) keep(client->FetchMarket(ctx, device), o.market);
    return o;
  };
  using Script = std::function<void(ScriptedHTTPClient&)>;
  // The returned script captures status and body by value, because it runs long after this call
  // has returned, when the loop reaches its row.
  auto answer = [](int status, std::string body = "") -> Script {
    return [=](ScriptedHTTPClient& h) { h.Answer(status, body); };
  };
  auto fail = [](base::Error err) -> Script { return [=](ScriptedHTTPClient& h) { h.Fail(err); }; };
  // Without a status the call is stuck before any answer and ends as "... request failed: "; with
  // one the status has arrived and only the body is outstanding, so it ends as "read ... response:
  // ". In both forms it is the context that ends the call.
  auto hold = [](std::optional<int> status = std::nullopt) -> Script {
    return [=](ScriptedHTTPClient& h) { h.Hold(status); };
  };
  // Stands for a body that is not JSON. On a refusal it must merely leave the reason empty; on a
  // 200 it must surface as a decode error.
  const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  // A valid upload answer of exactly `size` bytes.
  auto answerOfSize = [](size_t size) {
    // The filler makes up the difference: head has 47 bytes and tail 2, so a size of 1048576 takes
    // 1048527 times 'a'. The size must be at least 49, as the unsigned subtraction would wrap
    // below that. The closing quote and brace come last, so cutting off a single byte already
    // makes the JSON invalid.
    const std::string head = R"({"accepted":true,"upload_id":3,"content_hash":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  // A refusal with the reason "busy", of exactly `size` bytes.
  auto refusalOfSize = [](size_t size) {
    // The reason stands at the very front, yet a body one byte too long must give no reason at
    // all: the cut removes the final brace and what remains is not a JSON object. That separates
    // decoding the whole object from merely searching for the member.
    const std::string head = R"({"reject_reason":"busy","pad":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
  };
  // The rows fill these fields by position, so a new field belongs at the end or every row shifts.
  // A non-zero apiStatus takes precedence over error, and a row with neither expects success.
  struct Case {
    std::string name;
    Op op;
    Script script;
    int apiStatus = 0;   // an APIError with this status is expected
    std::string reason;  // and this reason
    std::string error;   // else: an error with this text (substring), or success when empty
    // Compared for successful rows too, where it has to stay false.
    bool retryable = false;
    Ctx ctx = Ctx::kBackground;
    // Called only when the row expects success and the call succeeded; it looks at the decoded
    // members.
    std::function<void(const Outcome&)> check = nullptr;
  };
  // Some rows pin down differences that are easy to lose. Status 201 is a success for couple and
  // upload but a refusal for market. An upload answered with 200 or 201 but without acceptance is
  // an APIError carrying that very status, and is not retryable. Answers that cannot be decoded
  // are retryable. An empty reject_reason falls back to error, and a very long reason is shortened
  // as base::Excerpt does it.
  const std::vector<Case> cases = {
      // Refusals: status and reason.
      {"couple 502 with HTML", Op::kCouple, answer(502, html), 502, "", "", true},
      {"couple 503 rate_limited", Op::kCouple, answer(503, R"({"reject_reason":"rate_limited"})"), 503, "rate_limited",
       "", true},
      {"couple 404 without body", Op::kCouple, answer(404), 404, "", "", false},
      {"couple 400 with both members", Op::kCouple,
       answer(400, R"({"error":"x","reject_reason":"invalid_coupling_code"})"), 400, "invalid_coupling_code", "",
       false},
      {"couple 409 with only error", Op::kCouple, answer(409, R"({"error":"bad"})"), 409, "bad", "", false},
      {"upload 502 with HTML", Op::kUpload, answer(502, html), 502, "", "", true},
      {"upload 429", Op::kUpload, answer(429, R"({"reject_reason":"slow_down"})"), 429, "slow_down", "", true},
      {"upload 400 with a number as error", Op::kUpload, answer(400, R"({"error":5})"), 400, "", "", false},
      {"upload 400 with an empty reject_reason", Op::kUpload, answer(400, R"({"error":"e","reject_reason":""})"), 400,
       "e", "", false},
      {"upload 200 not accepted", Op::kUpload, answer(200, R"({"accepted":false,"reject_reason":"x"})"), 200, "x", "",
       false},
      {"upload 201 not accepted", Op::kUpload, answer(201, R"({"accepted":false})"), 201, "", "", false},
      {"upload 302", Op::kUpload, answer(302), 302, "", "", false},
      {"upload 400 with a 64 KiB reason", Op::kUpload,
       answer(400, R"({"reject_reason":")" + std::string(1 << 16, 'r') + R"("})"), 400,
       base::Excerpt(std::string(1 << 16, 'r')), "", false},
      {"market 201", Op::kMarket, answer(201, R"({"generated_at":1,"houses":[]})"), 201, "", "", false},
      {"market 500 with HTML", Op::kMarket, answer(500, html), 500, "", "", true},
      {"market 401 bad_signature", Op::kMarket, answer(401, R"({"error":"bad","reject_reason":"bad_signature"})"), 401,
       "bad_signature", "", false},

      // Successful statuses and their bodies.
      {"couple 201 with device 7", Op::kCouple,
       answer(201, R"({"device_id":7,"name":"Box","status":"active","created_at":"2026-01-02T03:04:05Z"})"), 0, "", "",
       false, Ctx::kBackground,
       [](const Outcome& o) {
         EXPECT_EQ(o.couple.DeviceID, 7u);
         EXPECT_EQ(o.couple.Name, "Box");
         EXPECT_EQ(o.couple.Status, "active");
         EXPECT_EQ(o.couple.CreatedAt, *base::Time::ParseRFC3339("2026-01-02T03:04:05Z"));
       }},
      {"couple 200 with a time finer than nanoseconds", Op::kCouple,
       answer(200, R"({"device_id":8,"created_at":"2026-01-02T03:04:05.123456789987+01:00"})"), 0, "", "", false,
       Ctx::kBackground,
       [](const Outcome& o) {
         // The zone is converted and the surplus digits are cut, not rounded: 03:04:05 at +01:00
         // is 02:04:05 in UTC, and .123456789987 becomes .123456789 where rounding would have
         // given .123456790.
         EXPECT_EQ(o.couple.CreatedAt, *base::Time::ParseRFC3339("2026-01-02T02:04:05.123456789Z"));
       }},
      {"couple 200 with device 0", Op::kCouple, answer(200, R"({"device_id":0,"name":"x"})"), 0, "",
       "server returned device_id=0", true},
      {"couple 200 without device", Op::kCouple, answer(200, "{}"), 0, "", "server returned device_id=0", true},
      {"couple 200 with HTML", Op::kCouple, answer(200, html), 0, "", "decode couple response: ", true},
      {"upload 201 accepted without gaps", Op::kUpload, answer(201, R"({"accepted":true,"upload_id":9})"), 0, "", "",
       false, Ctx::kBackground,
       [](const Outcome& o) {
         EXPECT_TRUE(o.upload.Accepted);
         EXPECT_EQ(o.upload.UploadID, 9u);
         EXPECT_THAT(o.upload.NameGaps, IsEmpty());
       }},
      {"upload 200 with gaps", Op::kUpload,
       answer(200, R"({"accepted":true,"name_gaps":[5,9],"new_events":2,"minutes_granted":3})"), 0, "", "", false,
       Ctx::kBackground,
       [](const Outcome& o) {
         EXPECT_THAT(o.upload.NameGaps, ElementsAre(5u, 9u));
         EXPECT_EQ(o.upload.NewEvents, 2);
         EXPECT_EQ(o.upload.MinutesGranted, 3);
       }},
      {"upload 200 with a negative gap", Op::kUpload, answer(200, R"({"accepted":true,"name_gaps":[-1]})"), 0, "",
       "decode upload response: name_gaps[0]: cannot unmarshal number -1 into uint32", true},
      {"upload 200 with an empty body", Op::kUpload, answer(200), 0, "", "decode upload response: ", true},
      {"market houses null", Op::kMarket, answer(200, R"({"generated_at":5,"houses":null})"), 0, "", "", false,
       Ctx::kBackground,
       [](const Outcome& o) {
         // A null in place of the list counts as no houses and not as a decode error, and the
         // members beside it are still read.
         EXPECT_EQ(o.market.GeneratedAt, 5);
         EXPECT_THAT(o.market.Houses, IsEmpty());
       }},
      {"market house -1", Op::kMarket, answer(200, R"({"generated_at":1,"houses":[{"house_id":-1}]})"), 0, "",
       "decode market response: houses[0]: house_id: cannot unmarshal number -1 into uint32", true},
      {"market fractional price", Op::kMarket,
       answer(200, R"({"houses":[{"house_id":113,"items":[{"item_id":1,"p10":1.5}]}]})"), 0, "",
       "decode market response: ", true},

      // Size limit: what lies beyond one MiB is not read.
      {"upload answer of a MiB followed by another MiB of anything", Op::kUpload,
       answer(200, answerOfSize(kMaxResponseBytes) + std::string(kMaxResponseBytes, '}')), 0, "", "", false,
       Ctx::kBackground, [](const Outcome& o) { EXPECT_EQ(o.upload.UploadID, 3u); }},
      {"upload answer one byte over the limit", Op::kUpload, answer(200, answerOfSize(kMaxResponseBytes + 1)), 0, "",
       "decode upload response: ", true},
      {"market refusal of three MiB", Op::kMarket, answer(503, std::string(3 * kMaxResponseBytes, ' ')), 503, "", "",
       true},
      // A refusal's reason comes from its first MiB alone, at every endpoint.
      {"market refusal of a MiB followed by two MiB of anything", Op::kMarket,
       answer(503, refusalOfSize(kMaxErrorBodyBytes) + std::string(2 * kMaxErrorBodyBytes, '}')), 503, "busy", "",
       true},
      {"market refusal one byte over a MiB", Op::kMarket, answer(400, refusalOfSize(kMaxErrorBodyBytes + 1)), 400, "",
       "", false},
      {"upload refusal of a MiB", Op::kUpload, answer(429, refusalOfSize(kMaxErrorBodyBytes)), 429, "busy", "", true},
      {"upload refusal one byte over a MiB", Op::kUpload, answer(500, refusalOfSize(kMaxErrorBodyBytes + 1)), 500, "",
       "", true},
      {"couple refusal of a MiB", Op::kCouple, answer(409, refusalOfSize(kMaxErrorBodyBytes)), 409, "busy", "", false},

      // Failures of the transport.
      {"couple transport failure", Op::kCouple, fail(base::Error("Post \"u\": Connection refused")), 0, "",
       "couple request failed: Post \"u\": Connection refused", true},
      {"upload malformed URL", Op::kUpload,
       fail(base::Error::WithDetail("parse \"u\": bad URL", std::make_shared<HTTPBuildError>())), 0, "",
       "build upload request: parse \"u\": bad URL", true},
      {"market body broken off", Op::kMarket, fail(ReadError("Post \"u\": Connection reset")), 0, "",
       "read market response: Post \"u\": Connection reset", true},
      {"couple body broken off", Op::kCouple, fail(ReadError("unexpected EOF")), 0, "",
       "read couple response: unexpected EOF", true},

      // Cancellation and deadlines, before and after the status line.
      {"couple cancelled while waiting", Op::kCouple, hold(), 0, "", "couple request failed: ", false, Ctx::kCancelled},
      {"upload cancelled while reading", Op::kUpload, hold(200), 0, "", "read upload response: ", false,
       Ctx::kCancelled},
      {"market deadline while waiting", Op::kMarket, hold(), 0, "", "market request failed: ", true, Ctx::kExpired},
      {"market deadline while reading", Op::kMarket, hold(200), 0, "", "read market response: ", true, Ctx::kExpired},
  };
  // The context is prepared anew for each row, and the script is queued before the call, since the
  // transport has to have its answer ready when the request comes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script(*http);
    base::Context ctx = base::Context::Background();
    if (c.ctx == Ctx::kCancelled) {
      // Cancelled before the call starts, so no second thread is needed. The held answer of the
      // row still decides whether the failure is reported as waiting or as reading.
      ctx = ctx.WithCancel();
      ctx.Cancel();
    } else if (c.ctx == Ctx::kExpired) {
      // A millisecond is enough, because a held answer does not complete by itself and the
      // deadline has to end it; a longer limit would only slow the test down.
      ctx = ctx.WithTimeout(std::chrono::milliseconds(1));
    }
    Outcome o = run(c.op, ctx);
    // A leftover answer would be served to the next row and make that one fail instead, so it is
    // caught here, at the row that caused it.
    EXPECT_EQ(http->Pending(), 0u);
    EXPECT_EQ(isRetryableErr(o.result), c.retryable);
    if (c.apiStatus != 0) {
      // An assertion and not an expectation, because the lines below call error(), which a
      // successful result does not have.
      ASSERT_FALSE(o.result);
      const APIError* api = o.result.error().As<APIError>();
      ASSERT_NE(api, nullptr) << o.result.error().message();
      EXPECT_EQ(api->StatusCode, c.apiStatus);
      EXPECT_EQ(api->Reason, c.reason);
      // The whole message is compared: 503 with "rate_limited" reads "server HTTP 503
      // (rate_limited)", while 502 with an HTML body has no reason and reads "server HTTP 502",
      // without empty parentheses.
      EXPECT_EQ(o.result.error().message(), c.reason.empty()
                                                ? fmt::format("server HTTP {}", c.apiStatus)
                                                : fmt::format("server HTTP {} ({})", c.apiStatus, c.reason));
    } else if (!c.error.empty()) {
      ASSERT_FALSE(o.result);
      EXPECT_THAT(o.result.error().message(), HasSubstr(c.error));
      // A failure to send, read or decode must not look like a refusal, not even when a status had
      // already arrived, as in the rows that answer 200 with a broken body.
      EXPECT_EQ(o.result.error().As<APIError>(), nullptr);
      // Checked in both directions: the cause must be found through the added prefix in the
      // cancelled rows, and must not appear in the others. The next line does the same for the
      // deadline.
      EXPECT_EQ(o.result.error().Is(base::ErrCanceled()), c.ctx == Ctx::kCancelled);
      EXPECT_EQ(o.result.error().Is(base::ErrDeadlineExceeded()), c.ctx == Ctx::kExpired);
    } else {
      ASSERT_OK(o.result);
      if (c.check) c.check(o);
    }
  }
  // Market answers carry every house of every account and may be larger.
  for (const auto& r : http->Requests()) {
    // The limit is handed over with the request, before the status is known, so market requests
    // that end in a refusal also carry the large one. Keeping a refusal to kMaxErrorBodyBytes is
    // the client's own doing while it reads.
    const bool market = r.request.url.ends_with("/api/watcher/market");
    EXPECT_EQ(r.maxBody, market ? kMaxMarketResponseBytes : kMaxResponseBytes) << r.request.url;
  }
}

TEST(ClientScriptedTest, MarketAnswerAtTheSizeLimitIsItsOwnError) {
  auto http = std::make_shared<ScriptedHTTPClient>();
  auto client = NewAPIClient(kBase, http);
  const localfiles::DeviceIdentity device = CoupledIdentity();
  // A valid market answer padded with blanks to `size` bytes.
  auto marketOfSize = [](size_t size) {
    std::string body = R"({"generated_at":4,"houses":[]})";
    // Blanks after the closing brace are legal JSON, so the body stays valid at any size at or
    // above its own length. The size alone therefore decides between success and error.
    body.resize(size, ' ');
    return body;
  };
  struct Case {
    std::string name;
    size_t size;
    bool tooLarge;
  };
  // The limit is 67108864 bytes. An answer of 67108863 bytes is decoded; one of exactly 67108864
  // is refused although it is complete, because at that point it looks the same as one that was
  // cut.
  const std::vector<Case> cases = {
      {"one byte under the limit", kMaxMarketResponseBytes - 1, false},
      {"exactly the limit", kMaxMarketResponseBytes, true},
      {"beyond the limit, cut by the transport", kMaxMarketResponseBytes + 4096, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http->Answer(200, marketOfSize(c.size));
    auto answer = client->FetchMarket(base::Context::Background(), device);
    if (!c.tooLarge) {
      ASSERT_OK(answer);
      EXPECT_EQ(answer->GeneratedAt, 4);
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().Is(ErrMarketResponseTooLarge()));
    // The number is what was read and not what was sent: the row with 4096 bytes more gives the
    // same message as the one at exactly the limit.
    EXPECT_EQ(answer.error().message(),
              fmt::format("market response of {} bytes: answer reaches the size limit", kMaxMarketResponseBytes));
    EXPECT_FALSE(isRetryableErr(answer.error()));
  }
  EXPECT_EQ(http->Pending(), 0u);
}

// A transport whose answers have a status and a body that begins with `head`
// and goes on with blanks for ever; it counts the body bytes read.
class EndlessHTTPClient final : public HTTPClient {
 public:
  EndlessHTTPClient(int status, std::string head) : status_(status), head_(std::move(head)) {}

  // An answer without an end cannot be returned whole, so this fails with a text of its own.
  // Should FetchMarket ever use Post, the message check of the test would show it.
  [[nodiscard]] base::Result<HTTPResponse> Post(const base::Context&, const HTTPRequest&, size_t) override {
    return std::unexpected(base::Error("the whole answer was asked for"));
  }
  [[nodiscard]] base::Result<std::unique_ptr<HTTPBodyStream>> Open(const base::Context&, HTTPRequest,
                                                                   size_t maxBody) override {
    // The stream keeps a reference to this client and adds to its counter, so the client has to
    // outlive it. A second stream would continue where the first one stopped, which is why the
    // test makes a new client for each case.
    return std::make_unique<Body>(*this, maxBody);
  }
  size_t read() const { return read_; }

 private:
  class Body : public HTTPBodyStream {
   public:
    Body(EndlessHTTPClient& owner, size_t limit) : owner_(owner), limit_(limit) {}
    int Status() const override { return owner_.status_; }
    [[nodiscard]] base::Result<size_t> Read(char* buf, size_t size) override {
      // Gives what is asked for until the limit is reached and then 0, which ends the body. With 4
      // bytes left and a buffer of 4096 it gives 4, and the next call gives 0. The subtraction
      // cannot wrap, since read_ grows by no more than this remainder.
      const size_t n = std::min(size, limit_ - owner_.read_);
      for (size_t i = 0; i < n; ++i) {
        // The position counts from the start of the body and not of the buffer, so head comes out
        // whole even when a reader fetches it in small pieces.
        const size_t at = owner_.read_ + i;
        buf[i] = at < owner_.head_.size() ? owner_.head_[at] : ' ';
      }
      owner_.read_ += n;
      return n;
    }

   private:
    EndlessHTTPClient& owner_;
    size_t limit_;
  };

  int status_;
  std::string head_;
  size_t read_ = 0;
};

// Shows through the transport's counter that reading stops early: at the refusal limit, at the
// market limit, or soon after the JSON goes wrong. The body has no end of its own, so only these
// stops can finish the call.
TEST(ClientScriptedTest, LargeAnswersAreReadOnlyAsFarAsTheyAreUsed) {
  const localfiles::DeviceIdentity device = CoupledIdentity();
  struct Case {
    std::string name;
    int status;
    std::string head;
    std::string error;  // expected message
    size_t read;        // body bytes read, at most
  };
  const std::vector<Case> cases = {
      {"market refusal", 500, R"({"error":"busy"})", "server HTTP 500 (busy)", kMaxErrorBodyBytes},
      {"market answer at the limit", 200, R"({"houses":[)",
       fmt::format("market response of {} bytes: answer reaches the size limit", kMaxMarketResponseBytes),
       kMaxMarketResponseBytes},
      // A broken answer is read only up to its error.
      {"broken market answer", 200, R"({"houses":[x)", "decode market response: invalid JSON", 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = std::make_shared<EndlessHTTPClient>(c.status, c.head);
    auto answer = NewAPIClient(kBase, http)->FetchMarket(base::Context::Background(), device);
    ASSERT_FALSE(answer);
    // Only the beginning is compared, which leaves room for details after "invalid JSON".
    EXPECT_THAT(answer.error().message(), ::testing::StartsWith(c.error));
    // The upper bound shows that reading stopped, and the lower one that it took place at all. For
    // the broken answer, whose head has 12 bytes, the count must lie between 12 and 1048576.
    EXPECT_LE(http->read(), c.read);
    EXPECT_GE(http->read(), std::min(c.read, c.head.size()));
  }
}

TEST(ClientScriptedTest, MarketAnswerKeepsTheHousesAskedFor) {
  auto http = std::make_shared<ScriptedHTTPClient>();
  auto client = NewAPIClient(kBase, http);
  // The unwanted house stands between two wanted ones, so the check below shows both that it is
  // dropped and that the others keep their order.
  http->Answer(200, R"({"generated_at":9,"houses":[{"house_id":110},{"house_id":119},{"house_id":113}]})");
  auto answer =
      client->FetchMarket(base::Context::Background(), CoupledIdentity(), [](uint32_t id) { return id != 119; });
  ASSERT_OK(answer);
  EXPECT_EQ(answer->GeneratedAt, 9);
  std::vector<uint32_t> ids;
  for (const auto& h : answer->Houses) ids.push_back(h.HouseID);
  EXPECT_THAT(ids, ElementsAre(110u, 113u));
}

// Checks the classification by itself, without a client. Several errors are wrapped first, because
// callers add their own prefixes and the cause must still be found beneath them.
TEST(ClientScriptedTest, RetryClassification) {
  EXPECT_FALSE(isRetryableErr(base::Status(base::Ok())));
  EXPECT_FALSE(isRetryableErr(base::Result<int>(3)));
  for (int status : {429, 500, 502, 503, 599}) EXPECT_TRUE(isRetryableErr(NewAPIError(status, ""))) << status;
  // 200 and 201 belong here because an upload that was answered but not accepted becomes an
  // APIError with such a status. 499 marks the upper edge of the refusals that are final, next to
  // 500 above.
  for (int status : {200, 201, 400, 401, 404, 409, 499}) EXPECT_FALSE(isRetryableErr(NewAPIError(status, "")));
  EXPECT_FALSE(isRetryableErr(base::Wrapf(base::ErrCanceled(), "upload request failed")));
  EXPECT_TRUE(isRetryableErr(base::Wrapf(base::ErrDeadlineExceeded(), "upload request failed")));
  EXPECT_FALSE(isRetryableErr(base::Wrapf(NewAPIError(409, "dup"), "poll account {}", "Main")));
  EXPECT_FALSE(isRetryableErr(base::Wrapf(ErrMarketResponseTooLarge(), "market response of {} bytes", 1)));
  // An error without any known cause counts as retryable; only the named exceptions are final.
  EXPECT_TRUE(isRetryableErr(base::Error("device is not coupled")));
  const base::Result<int> refused = std::unexpected(NewAPIError(503, ""));
  EXPECT_TRUE(isRetryableErr(refused));
}

// Every answer's Date header measures the computer's clock against the
// service's; beyond the tolerance requests are signed with the service's
// time. A missing or invalid Date leaves the reading as it is.
TEST(ClientScriptedTest, DateHeadersCorrectTheSigningClock) {
  // The fraction is there on purpose, since a Date header has whole seconds only. An hour ahead is
  // sent as 06:47:58, which is 3599.6 seconds after this time, yet the reading has to be exactly
  // 3600.
  const base::Time ours = base::Time::FromUnix(1797227278, 400'000'000);  // Mon, 14 Dec 2026 05:47:58.4 GMT
  const auto dateAt = [&](base::Duration ahead) { return ours.Add(ahead).FormatHTTPDate(); };
  struct Step {
    std::string name;
    int status;
    std::string date;       // of the answer
    base::Duration offset;  // the reading after it
    uint64_t changes;       // the reading's count after it
    int64_t nextTimestamp;  // signed into the request after it
  };
  const int64_t t = ours.Unix();
  // The rows build on one another, as one client carries its reading through all of them, so they
  // cannot be reordered. The count goes up from 0 to an hour, back to 0, to minus ten minutes, and
  // again to minus thirteen, because those three minutes exceed the tolerance; the one second of
  // jitter does not count. The row in the obsolete form would measure exactly one hour if it were
  // read, but the reading stays at an hour and a second.
  const Step steps[] = {
      {"in step", 200, dateAt(0s), 0s, 0, t},
      {"two minutes is still in step", 200, dateAt(2min), 0s, 0, t},
      {"an hour ahead, on a refusal", 401, dateAt(1h), 1h, 1, t + 3600},
      {"the same hour, with jitter", 200, dateAt(1h + 1s), 1h + 1s, 1, t + 3601},
      {"no Date header", 200, "", 1h + 1s, 1, t + 3601},
      {"an invalid Date header", 200, "Tuesday, 15-Dec-26 06:47:59 GMT", 1h + 1s, 1, t + 3601},
      {"an obsolete form", 503, "Mon Dec 14 06:47:58 2026", 1h + 1s, 1, t + 3601},
      {"set right", 500, dateAt(-1s), 0s, 2, t},
      {"behind by ten minutes", 200, dateAt(-10min), -10min, 3, t - 600},
      {"behind by thirteen", 200, dateAt(-13min), -13min, 4, t - 780},
  };
  auto http = std::make_shared<ScriptedHTTPClient>();
  // The clock stands still, so that only the Date headers can move the offset. It refers to ours,
  // which is declared earlier and so outlives the client.
  auto client = NewAPIClient(kBase, http, [&] { return ours; });
  const localfiles::DeviceIdentity device = CoupledIdentity();
  EXPECT_EQ(client->Clock(), ClockReading{});
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The same body goes with each status, so the upload succeeds on 200 and fails on the others.
    // Its result is ignored, because the clock has to be measured either way.
    http->Answer(step.status, R"({"accepted":true})", "", step.date);
    (void)client->Upload(base::Context::Background(), watcher::UploadType::kEvents, "{}", device);
    EXPECT_EQ(client->Clock(), (ClockReading{step.offset, step.changes}));
    // A request is signed before its own answer arrives, so it takes a second request to show the
    // new reading in use. This answer has no date and therefore leaves the reading alone for the
    // next step.
    http->Answer(200, R"({"houses":[]})");
    ASSERT_OK(client->FetchMarket(base::Context::Background(), device));
    // Copied into a local, because Header returns a pointer into the request it is given.
    const HTTPRequest sent = http->Requests().back().request;
    EXPECT_EQ(*Header(sent, "X-Ambervale-Timestamp"), std::to_string(step.nextTimestamp));
  }
  // A coupling's answer measures too.
  http->Answer(201, R"({"device_id":3})", "", dateAt(0s));
  ASSERT_OK(client->Couple(base::Context::Background(), "CODE", device.PublicKey, "pc"));
  // From thirteen minutes behind back to 0 is one more change, the fifth.
  EXPECT_EQ(client->Clock(), (ClockReading{0s, 5}));
}

TEST(ClientScriptedTest, APIErrorBlamesTheRequestOrTheDevice) {
  struct Case {
    std::string reason;
    bool blamesRequest;
  };
  // Upper and mixed case are recognised as well. The status is 401 throughout, so the reason alone
  // decides, and an empty or unfamiliar one does not blame the request.
  const Case cases[] = {
      {"stale_timestamp", true},   {"bad_signature", true},   {"replayed_nonce", true},  {"Clock_Skew", true},
      {"INVALID_SIGNATURE", true}, {"unknown_device", false}, {"device_revoked", false}, {"", false},
      {"forbidden", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(APIError(401, c.reason).BlamesRequest(), c.blamesRequest) << c.reason;
  }
}

// Sends one coupling, the same upload twice and one market fetch under a fixed clock, then
// compares the recorded requests down to the order of their headers and verifies the signatures
// with the device's public key.
TEST(ClientScriptedTest, RequestsAsSent) {
  auto http = std::make_shared<ScriptedHTTPClient>();
  // Almost a full second past the mark, so the timestamp expected below shows that the fraction is
  // cut: 1765689600 and not 1765689601.
  const base::Time fixed = base::Time::FromUnix(1765689600, 999'000'000);
  // The clock reports its time with an offset of one hour, which now() has to turn into UTC. The
  // URL has blanks, several slashes and a line break around it, all of which must go.
  auto client = NewAPIClient("  https://service.example///\n", http, [fixed] { return fixed.In(3600); });
  EXPECT_EQ(client->BaseURL(), kBase);
  EXPECT_EQ(client->now(), fixed);
  EXPECT_EQ(client->now().OffsetSeconds(), 0);
  const localfiles::DeviceIdentity device = CoupledIdentity();
  // The market answer is queued before those of the uploads although its request is sent last. The
  // path given with each answer pairs it with the right request.
  http->Answer(201, R"({"device_id":7})", "/api/watcher/couple");
  http->Answer(200, R"({"houses":[]})", "/api/watcher/market");
  http->Answer(200, R"({"accepted":true})", "/api/watcher/upload");
  http->Answer(200, R"({"accepted":true})", "/api/watcher/upload");
  // Code, key and name are passed with blanks and line breaks around them, and the body compared
  // below contains them trimmed.
  ASSERT_OK(client->Couple(base::Context::Background(), " CODE\n", "  " + device.PublicKey + "\n", " pc "));
  // The line break at the end must survive, since the body is sent exactly as it was hashed and
  // signed; trimming it as Couple trims its arguments would alter the content.
  const std::string body = "{\"format_version\":1}\n";
  ASSERT_OK(client->Upload(base::Context::Background(), watcher::UploadType::kNames, body, device));
  ASSERT_OK(client->Upload(base::Context::Background(), watcher::UploadType::kNames, body, device));
  ASSERT_OK(client->FetchMarket(base::Context::Background(), device));
  EXPECT_EQ(http->Pending(), 0u);

  const auto sent = http->Requests();
  ASSERT_EQ(sent.size(), 4u);
  const std::string userAgent = fmt::format("ambervale-watcher/{}", buildinfo::kVersion);
  const HTTPRequest& couple = sent[0].request;
  EXPECT_EQ(couple.url, "https://service.example/api/watcher/couple");
  // Compared as text, so the order of the members and the absence of blanks count too.
  EXPECT_EQ(couple.body, R"({"code":"CODE","public_key":")" + device.PublicKey + R"(","name":"pc"})");
  // A coupling carries no signature headers: the device gets its ID only from the answer, and the
  // signed bytes contain that ID.
  ASSERT_EQ(couple.headers.size(), 2u);
  EXPECT_EQ(couple.headers[0].name, "Content-Type");
  EXPECT_EQ(couple.headers[0].value, "application/json");
  EXPECT_EQ(couple.headers[1].name, "User-Agent");
  EXPECT_EQ(couple.headers[1].value, userAgent);

  const char* signedHeaders[] = {
      "Content-Type",          "User-Agent",        "X-Ambervale-Device-ID",      "X-Ambervale-Type",
      "X-Ambervale-Timestamp", "X-Ambervale-Nonce", "X-Ambervale-Content-SHA256", "X-Ambervale-Signature"};
  for (size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    const HTTPRequest& r = sent[i].request;
    ASSERT_EQ(r.headers.size(), std::size(signedHeaders));
    for (size_t j = 0; j < r.headers.size(); ++j) EXPECT_EQ(r.headers[j].name, signedHeaders[j]);
    EXPECT_EQ(*Header(r, "X-Ambervale-Device-ID"), "7");
    EXPECT_EQ(*Header(r, "X-Ambervale-Timestamp"), "1765689600");
    EXPECT_EQ(*Header(r, "X-Ambervale-Content-SHA256"), base::HexEncode(watcher::SHA256(r.body)));
    // Rebuilds the signed bytes from the headers as sent, with nonce and hash in their hex form.
    // The type is part of them, so the last request, the market fetch, has to be checked with
    // kMarket and the two uploads with kNames.
    const std::string canonical = watcher::CanonicalUploadBytes(
        7, i == 3 ? watcher::UploadType::kMarket : watcher::UploadType::kNames, 1765689600,
        *Header(r, "X-Ambervale-Nonce"), *Header(r, "X-Ambervale-Content-SHA256"));
    EXPECT_TRUE(watcher::VerifyEd25519(*base::HexDecode(device.PublicKey), canonical,
                                       *base::HexDecode(*Header(r, "X-Ambervale-Signature"))));
  }
  EXPECT_EQ(sent[1].request.url, "https://service.example/api/watcher/upload");
  EXPECT_EQ(sent[1].request.body, body);
  EXPECT_EQ(*Header(sent[1].request, "X-Ambervale-Type"), "names");
  // Same second, fresh nonce, different signature.
  EXPECT_NE(*Header(sent[1].request, "X-Ambervale-Nonce"), *Header(sent[2].request, "X-Ambervale-Nonce"));
  // Ed25519 gives the same signature for the same key and message. With body, type and second all
  // equal, a different signature shows that the nonce is among the signed bytes.
  EXPECT_NE(*Header(sent[1].request, "X-Ambervale-Signature"), *Header(sent[2].request, "X-Ambervale-Signature"));
  EXPECT_EQ(sent[3].request.url, "https://service.example/api/watcher/market");
  EXPECT_EQ(sent[3].request.body, "");
  EXPECT_EQ(*Header(sent[3].request, "X-Ambervale-Type"), "market");
}

// Both identities must be turned away before the transport is reached, which the empty list of
// requests at the end confirms.
TEST(ClientScriptedTest, UncoupledDeviceSendsNothing) {
  auto http = std::make_shared<ScriptedHTTPClient>();
  auto client = NewAPIClient(kBase, http);
  localfiles::DeviceIdentity uncoupled = CoupledIdentity();
  uncoupled.DeviceID = 0;
  localfiles::DeviceIdentity mismatched = CoupledIdentity();
  // This device still has its ID and a well-formed public key, but the key belongs to another pair
  // than its private key. It is refused with the same message as a device without an ID.
  mismatched.PublicKey = localfiles::GenerateIdentity()->PublicKey;
  for (const localfiles::DeviceIdentity* identity : {&uncoupled, &mismatched}) {
    EXPECT_THAT(client->Upload(base::Context::Background(), watcher::UploadType::kEvents, "{}", *identity),
                IsError("device is not coupled"));
    EXPECT_THAT(client->FetchMarket(base::Context::Background(), *identity), IsError("device is not coupled"));
  }
  EXPECT_THAT(http->Requests(), IsEmpty());
}

}  // namespace
}  // namespace api

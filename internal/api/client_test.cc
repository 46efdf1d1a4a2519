// The API client against the local service (ambervale-devservice --control)
// over loopback, over HTTP and HTTPS. The service checks what the client
// sends (signatures, digests, timestamps, nonces, headers, bodies); its
// control endpoints script the answers a real service gives only in bad
// moments (gateway errors, oversized or undecodable bodies, held requests).
// See internal/testing/devservice/devservice.h for where the service comes from.
#include "internal/api/client.h"

#include <cctype>
#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/hex.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/testing/devservice/devservice.h"
#include "internal/testing/events_body.h"
#include "internal/testing/testing.h"

namespace api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_util::Control;
using testing_util::Endpoint;
using testing_util::Endpoints;
using testing_util::EventsBody;
using testing_util::IssueCode;

// The endpoint's CA file goes into the HTTP client, so an HTTPS endpoint with a test certificate
// can be verified. The timeout limits a single request. A null clock is handed on to NewAPIClient;
// tests that need a wrong clock pass a function that shifts the current time.
std::shared_ptr<APIClient> ClientFor(const Endpoint& ep, base::Duration timeout = std::chrono::seconds(90),
                                     base::Clock clock = nullptr) {
  return NewAPIClient(ep.url, NewCurlHTTPClient({.timeout = timeout, .caFile = ep.caFile}), std::move(clock));
}

// The cast to unsigned char is needed because std::toupper has undefined behaviour for negative
// values, which a plain char can hold.
std::string ToUpper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Pads to 16 lower-case hex digits, so 7 becomes 0000000000000007. The case matters: a hash in
// upper case is refused as invalid_payload in SignedRequestRefusalsAreAPIErrors.
std::string Hex16(uint64_t v) { return fmt::format("{:016x}", v); }

class ClientTest : public ::testing::Test {
 protected:
  // The endpoints are shared between tests, so each test starts by resetting them; scripted
  // answers or held requests from an earlier test must not reach this one. Without endpoints there
  // is nothing to reset and SetUp returns early.
  void SetUp() override {
    endpoints_ = testing_util::RequireShared();
    if (endpoints_ == nullptr) return;
    for (const Endpoint* ep : all()) Control(*ep, "reset");
  }
  // GoogleTest runs TearDown even when SetUp skipped or failed the test, so the null check is
  // needed here as well.
  void TearDown() override {
    // Lets requests that a test left held go, and drops unused answers.
    if (endpoints_ != nullptr) {
      for (const Endpoint* ep : all()) Control(*ep, "reset");
    }
  }

  // Returns pointers into the shared endpoints, not copies. HTTP always comes first; HTTPS is
  // added only when the service offers it, so the result holds one or two entries.
  std::vector<const Endpoint*> all() const {
    std::vector<const Endpoint*> out{&endpoints_->http};
    if (endpoints_->https) out.push_back(&*endpoints_->https);
    return out;
  }
  const Endpoint& http() const { return endpoints_->http; }

  // The next answer of an endpoint, scripted.
  void Script(const Endpoint& ep, const base::Json& answer) { Control(ep, "next", answer.dump()); }
  // Returns the state by value. A caller that wants a reference to a part of it must first keep
  // the whole in a variable, or the reference dangles.
  base::Json State(const Endpoint& ep) { return Control(ep, "state"); }

  // A new identity, coupled with a fresh code.
  localfiles::DeviceIdentity Coupled(const Endpoint& ep, std::string_view name = "Test PC") {
    // Each call makes a new key pair, so coupling cannot clash with a key that the service already
    // knows.
    auto identity = localfiles::GenerateIdentity();
    EXPECT_OK(identity);
    auto answer = ClientFor(ep)->Couple(base::Context::Background(), IssueCode(ep), identity->PublicKey, name);
    EXPECT_OK(answer);
    // A refused coupling has already failed the test through EXPECT_OK, but does not stop it. The
    // caller then gets an identity whose device fields were not filled in from an answer.
    if (!answer) return *identity;
    identity->DeviceID = answer->DeviceID;
    identity->DeviceName = answer->Name;
    identity->CoupledAt = answer->CreatedAt;
    return *identity;
  }

  // Not owned by the fixture: SetUp stores the pointer, and nothing here frees it. It stays null
  // when there is no service.
  const Endpoints* endpoints_ = nullptr;
};

// Checks status, reason, exact message and retryability together. An empty reason drops the
// parentheses: 503 with no reason reads "server HTTP 503", while 401 with bad_signature reads
// "server HTTP 401 (bad_signature)". The ASSERT leaves only this helper, not the calling test, so
// a loop over cases goes on after a failure.
void ExpectAPIError(const base::Error& err, int status, std::string_view reason, bool retryable) {
  const APIError* api = err.As<APIError>();
  ASSERT_NE(api, nullptr) << err.message();
  EXPECT_EQ(api->StatusCode, status) << err.message();
  EXPECT_EQ(api->Reason, reason) << err.message();
  EXPECT_EQ(err.message(), reason.empty() ? fmt::format("server HTTP {}", status)
                                          : fmt::format("server HTTP {} ({})", status, reason));
  EXPECT_EQ(isRetryableErr(err), retryable) << err.message();
}

// ---------------------------------------------------------------------------
// The exchanges as the service sees them, over HTTP and HTTPS.

class ClientRoundTripTest : public ClientTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // Returns null when the run has no HTTPS service, which the test turns into a skip instead of a
  // failure.
  const Endpoint* endpoint() {
    if (GetParam() == "http") return &endpoints_->http;
    if (!endpoints_->https) return nullptr;
    return &*endpoints_->https;
  }
};

// One device goes through the whole sequence, and each step builds on the last: coupling gives the
// device ID that signed requests need, the events upload opens a name gap, the names upload closes
// it, and the market fetch reports on the events stored before. The steps cannot be reordered or
// run alone.
TEST_P(ClientRoundTripTest, CoupleUploadAndFetchMarketAreVerifiedByTheService) {
  const Endpoint* ep = endpoint();
  if (ep == nullptr) GTEST_SKIP() << "no HTTPS service (set AMBERVALE_DEVSERVICE_TLS_URL)";
  auto client = ClientFor(*ep);

  // Coupling.
  auto identity = localfiles::GenerateIdentity();
  ASSERT_OK(identity);
  // Cut down to whole seconds, because the service's times are compared with it. With 12:00:05.8
  // kept as it is, a CreatedAt of 12:00:05 from the same second would look earlier than the start
  // of the test.
  const base::Time before = base::Time::FromUnix(base::Time::Now().Unix());
  // The code and the name are padded with blanks and a line break on purpose. Coupling must still
  // succeed, and the name must come back as "Gaming PC".
  auto coupled =
      client->Couple(base::Context::Background(), "  " + IssueCode(*ep) + "\n", identity->PublicKey, "  Gaming PC  ");
  ASSERT_OK(coupled);
  EXPECT_GT(coupled->DeviceID, 0u);
  EXPECT_EQ(coupled->Name, "Gaming PC");
  EXPECT_EQ(coupled->Status, "active");
  EXPECT_GE(coupled->CreatedAt, before);
  identity->DeviceID = coupled->DeviceID;
  // Kept in a variable because coupleRequest below is a reference into it. Later steps copy the
  // part they need instead, so they can call State inline.
  base::Json state = State(*ep);
  const base::Json& coupleRequest = state["endpoints"]["couple"]["last_request"];
  EXPECT_EQ(coupleRequest["headers"]["content-type"], "application/json");
  EXPECT_EQ(coupleRequest["headers"]["user-agent"], fmt::format("ambervale-watcher/{}", buildinfo::kVersion));
  // Coupling hands over the public key and goes out without a signature header; only the requests
  // after it are signed with the device's key.
  EXPECT_FALSE(coupleRequest["headers"].contains("x-ambervale-signature"));

  // Items unique to this device, so that other tests' data do not mix in.
  const uint32_t unnamed = 1000000 + static_cast<uint32_t>(identity->DeviceID) * 10;
  // Each device has a block of ten IDs: device 7 gets 1000070 and 1000071, device 8 starts at
  // 1000080.
  const uint32_t named = unnamed + 1;
  // The newest event carries this time and the others lie up to 30 seconds before it, so that none
  // is dated in the future.
  const int64_t t = base::Time::Now().Unix();
  // The four events have different hashes and so count as four new ones. Two share the unnamed
  // item, one brings its item name along, and the mail event has no item at all. The sold and
  // posted prices feed the market figures checked at the end.
  const std::string events = EventsBody({
      {.typ = "auction_sold", .timestamp = t - 30, .itemID = unnamed, .quantity = 5, .unitPrice = 40, .hash = Hex16(1)},
      {.typ = "auction_posted",
       .timestamp = t - 20,
       .itemID = unnamed,
       .quantity = 1,
       .unitPrice = 60,
       .hash = Hex16(2)},
      {.typ = "auction_posted",
       .timestamp = t - 10,
       .itemID = named,
       .itemName = "Silverleaf <x>",
       .quantity = 2,
       .unitPrice = 7,
       .hash = Hex16(3)},
      {.typ = "mail_money", .timestamp = t, .quantity = 1, .hash = Hex16(4)},
  });

  // Events upload: every event is new; the unnamed item is a name gap.
  auto first = client->Upload(base::Context::Background(), watcher::UploadType::kEvents, events, *identity);
  ASSERT_OK(first);
  EXPECT_TRUE(first->Accepted);
  EXPECT_GT(first->UploadID, 0u);
  // The hash covers the exact bytes of the body, so the text kept in events must be the text that
  // is sent, without being serialised again.
  EXPECT_EQ(first->ContentHash, base::HexEncode(watcher::SHA256(events)));
  EXPECT_GE(first->ReceivedAt, before);
  EXPECT_EQ(first->NewEvents, 4);
  EXPECT_EQ(first->MinutesGranted, 4);
  // The unnamed item occurs in two events but is listed once. The other item came with its name
  // and the mail event has no item, so neither leaves a gap.
  EXPECT_THAT(first->NameGaps, ElementsAre(unnamed));

  const base::Json uploadRequest = State(*ep)["endpoints"]["upload"]["last_request"];
  EXPECT_EQ(uploadRequest["body"], events);
  EXPECT_EQ(uploadRequest["headers"]["x-ambervale-content-sha256"], base::HexEncode(watcher::SHA256(events)));
  EXPECT_EQ(uploadRequest["headers"]["x-ambervale-device-id"], std::to_string(identity->DeviceID));
  EXPECT_EQ(uploadRequest["headers"]["x-ambervale-type"], "events");
  EXPECT_EQ(uploadRequest["headers"]["user-agent"], fmt::format("ambervale-watcher/{}", buildinfo::kVersion));

  // The same events again: nothing new, the gap stays.
  auto again = client->Upload(base::Context::Background(), watcher::UploadType::kEvents, events, *identity);
  ASSERT_OK(again);
  // A repeated upload is still accepted and gets a higher upload ID of its own; it just adds no
  // events and grants no minutes.
  EXPECT_GT(again->UploadID, first->UploadID);
  EXPECT_EQ(again->NewEvents, 0);
  EXPECT_EQ(again->MinutesGranted, 0);
  EXPECT_THAT(again->NameGaps, ElementsAre(unnamed));

  // Names upload closes the gap.
  const std::string names =
      fmt::format(R"({{"format_version":1,"locale":"deDE","resolved_item_names":{{"{}":"Leinenstoff"}}}})", unnamed);
  // The names are keyed by item ID written as a string, for example "1000070" for device 7; the
  // doubled braces are fmt's way of writing a single one. Naming the only open item leaves no
  // gaps, and a names body brings no events.
  auto namesAnswer = client->Upload(base::Context::Background(), watcher::UploadType::kNames, names, *identity);
  ASSERT_OK(namesAnswer);
  EXPECT_TRUE(namesAnswer->Accepted);
  EXPECT_EQ(namesAnswer->NewEvents, 0);
  EXPECT_THAT(namesAnswer->NameGaps, IsEmpty());

  // Market statistics of the stored events (house 113 is Horde on PvP).
  auto market = client->FetchMarket(base::Context::Background(), *identity);
  ASSERT_OK(market);
  EXPECT_GE(market->GeneratedAt, before.Unix());
  auto house = std::find_if(market->Houses.begin(), market->Houses.end(),
                            [](const watcher::MarketHouse& h) { return h.HouseID == 113; });
  // Must be an ASSERT, since the loop below dereferences the iterator.
  ASSERT_NE(house, market->Houses.end());
  std::vector<watcher::MarketItem> mine;
  for (const auto& item : house->Items) {
    if (item.ItemID == unnamed || item.ItemID == named) mine.push_back(item);
  }
  // For the unnamed item, 5 units sold at 40 and 1 posted at 60 give prices between 40 and 60, a
  // quantity of 5 + 1 = 6, a single sale (the event counts, not its 5 units) and the later of the
  // two times, t - 20. The named item was only posted, hence 2 units at 7 and no sale. The order
  // of the items is checked too.
  EXPECT_THAT(mine, ElementsAre(watcher::MarketItem{unnamed, 40, 40, 60, 6, 1, t - 20},
                                watcher::MarketItem{named, 7, 7, 7, 2, 0, t - 10}));
  const base::Json marketRequest = State(*ep)["endpoints"]["market"]["last_request"];
  // A market fetch has no body, yet it still states a length of 0, a content type, its request
  // type and a content digest.
  EXPECT_EQ(marketRequest["body"], "");
  EXPECT_EQ(marketRequest["headers"]["content-type"], "application/json");
  EXPECT_EQ(marketRequest["headers"]["content-length"], "0");
  EXPECT_EQ(marketRequest["headers"]["x-ambervale-type"], "market");
  EXPECT_EQ(marketRequest["headers"]["x-ambervale-content-sha256"],
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The parameter also serves as the name of the test instance, so a failure shows at once which
// transport it came from.
INSTANTIATE_TEST_SUITE_P(Transports, ClientRoundTripTest, ::testing::Values("http", "https"),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------------------
// Refusals by the service itself.

TEST_F(ClientTest, CouplingRefusalsAreAPIErrors) {
  auto client = ClientFor(http());
  // A fresh key per call, so that a row fails for the reason it names and not because the key was
  // used before.
  auto key = [] { return localfiles::GenerateIdentity()->PublicKey; };
  auto couple = [&](std::string code, std::string publicKey, std::string name = "pc") {
    return client->Couple(base::Context::Background(), code, publicKey, name);
  };
  // Rows hold functions, not results, so that each one issues its codes and sends its requests
  // only when the loop reaches it, under its own trace name.
  struct Case {
    std::string name;
    std::function<base::Result<CoupleResponse>()> run;
    int status;
    std::string reason;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"unknown code", [&] { return couple("NO-SUCH-CODE", key()); }, 400, "invalid_coupling_code", false},
      {"code used before",
       [&] {
         // Two different keys with one code: the used code is the only thing that can be refused.
         // The next row turns this round, with two codes and one key.
         std::string code = IssueCode(http());
         EXPECT_OK(couple(code, key()));
         return couple(code, key());
       },
       400, "invalid_coupling_code", false},
      {"key coupled before",
       [&] {
         std::string k = key();
         EXPECT_OK(couple(IssueCode(http()), k));
         return couple(IssueCode(http()), k);
       },
       409, "public_key_already_registered", false},
      {"key that is no key", [&] { return couple(IssueCode(http()), "abc"); }, 400, "invalid_public_key", false},
      {"name of 121 characters", [&] { return couple(IssueCode(http()), key(), std::string(121, 'x')); }, 400,
       "invalid_device_name", false},
      {"name of two lines", [&] { return couple(IssueCode(http()), key(), "Gaming\nPC"); }, 400, "invalid_device_name",
       false},
      {"repeated bad codes",
       [&] {
         // Starts from a reset service, whatever the rows above left behind. After five wrong
         // codes, even a valid code with a new key gets 429. This is the one retryable refusal in
         // the table, and it stays last because it leaves the service limiting; TearDown resets it
         // for the next test.
         Control(http(), "reset");
         for (int i = 0; i < 5; ++i) EXPECT_FALSE(couple("WRONG", key()));
         return couple(IssueCode(http()), key());
       },
       429, "rate_limited", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.run();
    ASSERT_FALSE(result);
    ExpectAPIError(result.error(), c.status, c.reason, c.retryable);
  }
}

TEST_F(ClientTest, SignedRequestRefusalsAreAPIErrors) {
  auto client = ClientFor(http());
  localfiles::DeviceIdentity device = Coupled(http());
  localfiles::DeviceIdentity stranger = *localfiles::GenerateIdentity();
  // An ID that was not issued here, with a key that was never coupled, gives unknown_device. The
  // identity below pairs a real device's ID with a foreign key instead, so the device is found and
  // the signature is what fails.
  stranger.DeviceID = 999999999;
  localfiles::DeviceIdentity otherKey = *localfiles::GenerateIdentity();
  otherKey.DeviceID = device.DeviceID;
  // Only the client's clock is shifted, not the system's. One client lags by ten minutes and the
  // other runs six minutes ahead, so stale timestamps are covered in both directions.
  auto lateClient =
      ClientFor(http(), std::chrono::seconds(90), [] { return base::Time::Now().Add(-std::chrono::minutes(10)); });
  auto earlyClient =
      ClientFor(http(), std::chrono::seconds(90), [] { return base::Time::Now().Add(std::chrono::minutes(6)); });
  const std::string events = EventsBody({{.typ = "auction_posted", .hash = Hex16(7)}});

  // The identity pointers refer to locals of this test, which outlive the table. When upload is
  // empty, the row fetches the market and its body is not used.
  struct Case {
    std::string name;
    std::shared_ptr<APIClient> client;
    const localfiles::DeviceIdentity* identity;
    std::optional<watcher::UploadType> upload;  // else a market fetch
    std::string body;
    int status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"unknown device, upload", client, &stranger, watcher::UploadType::kEvents, events, 401, "unknown_device"},
      {"unknown device, market", client, &stranger, std::nullopt, "", 401, "unknown_device"},
      {"key the service does not know", client, &otherKey, watcher::UploadType::kEvents, events, 401, "bad_signature"},
      {"key the service does not know, market", client, &otherKey, std::nullopt, "", 401, "bad_signature"},
      {"clock ten minutes late", lateClient, &device, watcher::UploadType::kEvents, events, 401, "stale_timestamp"},
      {"clock six minutes early, market", earlyClient, &device, std::nullopt, "", 401, "stale_timestamp"},
      {"body that is not JSON", client, &device, watcher::UploadType::kEvents, "not json", 400, "invalid_json"},
      {"event hash in upper case", client, &device, watcher::UploadType::kEvents,
       EventsBody({{.typ = "x", .hash = "ABCDEF0123456789"}}), 400, "invalid_payload"},
      {"names body without names", client, &device, watcher::UploadType::kNames, R"({"format_version":1})", 400,
       "invalid_payload"},
      {"market type at the upload endpoint", client, &device, watcher::UploadType::kMarket, "", 400, "wrong_type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Upload and FetchMarket return different result types; both are reduced to a Status so that
    // one set of checks serves every row.
    base::Status result = base::Ok();
    if (c.upload) {
      auto r = c.client->Upload(base::Context::Background(), *c.upload, c.body, *c.identity);
      if (!r) result = std::unexpected(r.error());
    } else {
      auto r = c.client->FetchMarket(base::Context::Background(), *c.identity);
      if (!r) result = std::unexpected(r.error());
    }
    ASSERT_FALSE(result);
    ExpectAPIError(result.error(), c.status, c.reason, false);
  }
  // The device itself is still fine.
  EXPECT_OK(client->FetchMarket(base::Context::Background(), device));
}

// ---------------------------------------------------------------------------
// Scripted answers through the network (the classification of every kind of
// answer is in client_scripted_test.cc).

TEST_F(ClientTest, AnswersAreReadUpToOneMebibyte) {
  auto client = ClientFor(http());
  localfiles::DeviceIdentity device = Coupled(http());
  // A valid answer of exactly `size` bytes.
  auto answerOfSize = [](size_t size) {
    // Pads the content hash until the total fits: head and tail take 47 + 2 bytes, so one MiB
    // (1048576) needs 1048527 letters. The size must be at least 49, or the unsigned subtraction
    // wraps around.
    const std::string head = R"({"accepted":true,"upload_id":3,"content_hash":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  const std::string body = EventsBody({{.typ = "x", .hash = Hex16(1)}});

  // What lies beyond the limit is not read: one MiB of answer followed by
  // another MiB of anything decodes.
  Script(http(), {{"endpoint", "upload"},
                  {"status", 200},
                  {"body", answerOfSize(kMaxResponseBytes) + std::string(kMaxResponseBytes, '}')}});
  // The surplus consists of closing braces, so reading even one byte past the limit would make the
  // JSON invalid and fail this upload.
  auto cut = client->Upload(base::Context::Background(), watcher::UploadType::kEvents, body, device);
  ASSERT_OK(cut);
  EXPECT_EQ(cut->UploadID, 3u);

  // One byte more and the JSON is cut off.
  Script(http(), {{"endpoint", "upload"}, {"status", 200}, {"body", answerOfSize(kMaxResponseBytes + 1)}});
  // The last byte of the answer is its closing brace, so dropping just that one leaves JSON that
  // cannot be decoded.
  auto over = client->Upload(base::Context::Background(), watcher::UploadType::kEvents, body, device);
  ASSERT_FALSE(over);
  EXPECT_THAT(over, IsErrorWith("decode upload response: "));
  EXPECT_TRUE(isRetryableErr(over.error()));

  // An oversized refusal still gives its status.
  Script(http(), {{"endpoint", "market"}, {"status", 503}, {"body", std::string(3 * kMaxResponseBytes, ' ')}});
  // The body is nothing but blanks, so no reason can be taken from it; the status alone decides,
  // and 503 is retryable.
  auto refused = client->FetchMarket(base::Context::Background(), device);
  ASSERT_FALSE(refused);
  ExpectAPIError(refused.error(), 503, "", true);
}

// Answers that go wrong on the wire: cut off, trickling in, or declaring far
// more than any answer may hold.
TEST_F(ClientTest, BrokenTransfersAreClassified) {
  auto client = ClientFor(http());
  localfiles::DeviceIdentity device = Coupled(http());
  const std::string body = EventsBody({{.typ = "x", .hash = Hex16(1)}});
  // Long enough to be cut in the middle. Its first 40 bytes end inside the content_hash key, right
  // after the underscore, so they are never valid JSON. The trickled row uses a 31-byte body of
  // its own, which at 5 ms per byte takes only about 0.16 seconds.
  const std::string accepted = R"({"accepted":true,"upload_id":9,"content_hash":")" + std::string(2000, 'a') + R"("})";
  struct Case {
    std::string name;
    base::Json answer;
    std::string wantError;  // empty: the upload is accepted
  } cases[] = {
      {"dropped mid-answer", {{"status", 200}, {"body", accepted}, {"fault", "drop"}}, "read upload response: "},
      {"truncated JSON", {{"status", 200}, {"body", accepted.substr(0, 40)}}, "decode upload response: "},
      {"HTML page with 200",
       {{"status", 200}, {"body", "<html>busy</html>"}, {"content_type", "text/html"}},
       "decode upload response: "},
      // The content type is not what decides: a JSON answer is read as one.
      {"JSON as text/plain", {{"status", 200}, {"body", accepted}, {"content_type", "text/plain"}}, ""},
      {"trickled byte by byte",
       {{"status", 200}, {"body", R"({"accepted":true,"upload_id":9})"}, {"fault", "trickle"}, {"trickle_ms", 5}},
       ""},
      // 10 GB declared: the client reads one MiB (the answer, then blanks) and
      // leaves the rest unread.
      {"10 GB declared, answer first", {{"status", 200}, {"body", accepted}, {"fault", "endless"}}, ""},
      {"10 GB declared, answer cut",
       {{"status", 200}, {"body", accepted.substr(0, 40)}, {"fault", "endless"}},
       "decode upload response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows are const, so the endpoint that all of them share is added to a copy.
    base::Json answer = c.answer;
    answer["endpoint"] = "upload";
    Script(http(), answer);
    auto r = client->Upload(base::Context::Background(), watcher::UploadType::kEvents, body, device);
    if (c.wantError.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(r->UploadID, 9u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_THAT(r, IsErrorWith(c.wantError));
    // A status of 200 had arrived, so a broken transfer or body must not pass for a refusal by the
    // service. It can be retried all the same.
    EXPECT_EQ(r.error().As<APIError>(), nullptr);
    EXPECT_TRUE(isRetryableErr(r.error())) << r.error().message();
  }

  // The market answer's larger limit holds against an endless answer too:
  // one that fills it is not decoded.
  Script(http(), {{"endpoint", "market"}, {"status", 200}, {"body", "{\"items\":["}, {"fault", "endless"}});
  // Unlike the upload rows above, reaching the market limit is an error of its own and is not
  // retryable. The size in the message is the limit itself, not the length the service declared.
  auto market = client->FetchMarket(base::Context::Background(), device);
  ASSERT_FALSE(market);
  EXPECT_TRUE(market.error().Is(ErrMarketResponseTooLarge())) << market.error().message();
  EXPECT_THAT(market, IsError(fmt::format("market response of {} bytes: answer reaches the size limit",
                                          kMaxMarketResponseBytes)));
  EXPECT_FALSE(isRetryableErr(market.error()));
}

TEST_F(ClientTest, CancellationEndsATricklingAnswer) {
  auto client = ClientFor(http());
  localfiles::DeviceIdentity device = Coupled(http());
  // 4,000 bytes at one per 100 ms would take more than six minutes.
  Script(http(), {{"endpoint", "upload"},
                  {"status", 200},
                  {"body", std::string(4000, ' ')},
                  {"fault", "trickle"},
                  {"trickle_ms", 100}});
  base::Context ctx = base::Context::Background().WithCancel();
  // The pause lets the answer begin, so the cancellation strikes while the body is being read.
  // That is why the error below says "read upload response" and not "upload request failed".
  auto canceller = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = client->Upload(ctx, watcher::UploadType::kEvents, EventsBody({{.typ = "x", .hash = Hex16(1)}}), device);
  const auto took = std::chrono::steady_clock::now() - start;
  // Waits for the other thread, which holds ctx by reference, before any check can leave the test.
  canceller.get();
  ASSERT_FALSE(r);
  EXPECT_THAT(r, IsErrorWith("read upload response: "));
  EXPECT_TRUE(r.error().Is(base::ErrCanceled())) << r.error().message();
  EXPECT_FALSE(isRetryableErr(r.error()));
  // Not a speed check: without the cancellation the request would run for
  // minutes.
  EXPECT_LT(took, std::chrono::seconds(60));
  // Takes off the 500 ms spent waiting to cancel: a request that took 512 ms is recorded as 12.
  RecordProperty("cancel_to_return_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count() - 500));
}

// ---------------------------------------------------------------------------
// Time limits and cancellation while the service holds a request.

TEST_F(ClientTest, HeldRequestEndsWithTheTimeLimitAndIsRetryable) {
  localfiles::DeviceIdentity device = Coupled(http());
  const std::string body = EventsBody({{.typ = "x", .hash = Hex16(1)}});

  // The client's own limit per request.
  Script(http(), {{"endpoint", "upload"}, {"delay_ms", 600000}});
  // The request is held for ten minutes, so the 300 ms limit has to end it. The error names that
  // limit and counts neither as a cancellation nor as an answer from the service.
  auto limited = ClientFor(http(), std::chrono::milliseconds(300))
                     ->Upload(base::Context::Background(), watcher::UploadType::kEvents, body, device);
  ASSERT_FALSE(limited);
  EXPECT_THAT(limited, IsErrorWith("upload request failed: "));
  EXPECT_THAT(limited, IsErrorWith("(client limit 300ms exceeded)"));
  EXPECT_FALSE(limited.error().Is(base::ErrCanceled()));
  EXPECT_EQ(limited.error().As<APIError>(), nullptr);
  EXPECT_TRUE(isRetryableErr(limited.error()));
  // The client has given up, but the service may still be holding the request; it is let go before
  // the second half scripts another one.
  Control(http(), "release");

  // The caller's deadline.
  Script(http(), {{"endpoint", "market"}, {"delay_ms", 600000}});
  // This client keeps its default limit of 90 seconds, so the context's 300 ms run out first and
  // the error is the context's deadline. Both kinds of timeout are retryable.
  auto expired =
      ClientFor(http())->FetchMarket(base::Context::Background().WithTimeout(std::chrono::milliseconds(300)), device);
  ASSERT_FALSE(expired);
  EXPECT_THAT(expired, IsErrorWith("market request failed: "));
  EXPECT_TRUE(expired.error().Is(base::ErrDeadlineExceeded()));
  EXPECT_TRUE(isRetryableErr(expired.error()));
}

TEST_F(ClientTest, CancellationEndsAHeldRequestAndIsNotRetryable) {
  localfiles::DeviceIdentity device = Coupled(http());
  auto client = ClientFor(http());
  struct Case {
    std::string endpoint;
    std::function<base::Status(const base::Context&)> run;
  };
  // Drops the value and keeps the error, so that calls with different result types fit the one
  // function type in the table.
  auto status = [](const auto& r) -> base::Status {
    if (r) return base::Ok();
    return std::unexpected(r.error());
  };
  const std::vector<Case> cases = {
      {"market", [&](const base::Context& ctx) { return status(client->FetchMarket(ctx, device)); }},
      {"upload",
       [&](const base::Context& ctx) {
         return status(client->Upload(ctx, watcher::UploadType::kNames, R"({"format_version":1})", device));
       }},
      {"couple",
       [&](const base::Context& ctx) {
         // The code need not be valid: the request is cancelled before the service answers it.
         return status(client->Couple(ctx, "CODE", localfiles::GenerateIdentity()->PublicKey, "pc"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // Held far longer than the test may take: only the cancellation can end it.
    Script(http(), {{"endpoint", c.endpoint}, {"delay_ms", 600000}, {"status", 200}, {"body", "{}"}});
    base::Context ctx = base::Context::Background().WithCancel();
    // Waits until the service reports the request as held and only then cancels. Cancelling after
    // a fixed pause could strike before the request was sent and would test something else.
    auto canceller = std::async(std::launch::async, [&] {
      Control(http(), "await-held", R"({"count":1,"timeout_ms":30000})");
      ctx.Cancel();
    });
    base::Status result = c.run(ctx);
    // The lambda uses ctx by reference, so it has to finish before this round of the loop ends.
    canceller.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(base::ErrCanceled())) << result.error().message();
    EXPECT_THAT(result.error().message(), HasSubstr(c.endpoint + " request failed: "));
    EXPECT_THAT(result.error().message(), HasSubstr("context canceled"));
    EXPECT_FALSE(isRetryableErr(result));
    // A request still held from this round could satisfy the next round's wait for a count of 1,
    // and that cancellation would come too early.
    Control(http(), "release");
  }
}

// ---------------------------------------------------------------------------
// What the client does before and around the exchange.

TEST_F(ClientTest, BaseURLWithTrailingSlashesAndBlanks) {
  auto client = NewAPIClient("  " + http().url + "///  \n");
  // The blanks around the URL and all three trailing slashes must go. Any slash left over would
  // show in the request path checked below.
  EXPECT_EQ(client->BaseURL(), http().url);
  auto coupled =
      client->Couple(base::Context::Background(), IssueCode(http()), localfiles::GenerateIdentity()->PublicKey, "pc");
  ASSERT_OK(coupled);
  EXPECT_EQ(State(http())["endpoints"]["couple"]["last_request"]["path"], "/api/watcher/couple");
}

TEST_F(ClientTest, PublicKeyIsSentInLowerCaseWithoutBlanks) {
  localfiles::DeviceIdentity identity = *localfiles::GenerateIdentity();
  auto client = ClientFor(http());
  auto coupled =
      client->Couple(base::Context::Background(), IssueCode(http()), ToUpper(identity.PublicKey) + "\n", "pc");
  ASSERT_OK(coupled);
  // The service reports the request body as a string, so it has to be parsed once more before the
  // key can be compared.
  auto sent = base::ParseJson(State(http())["endpoints"]["couple"]["last_request"]["body"].get<std::string>());
  ASSERT_OK(sent);
  EXPECT_EQ((*sent)["public_key"], identity.PublicKey);
  // The service registered that key: requests signed with it verify.
  identity.DeviceID = coupled->DeviceID;
  EXPECT_OK(client->FetchMarket(base::Context::Background(), identity));
}

TEST_F(ClientTest, HTTPSRequiresATrustedCertificate) {
  if (!endpoints_->https) GTEST_SKIP() << "no HTTPS service";
  if (testing_util::RunningUnderWine()) GTEST_SKIP() << "Wine's Schannel trusts any certificate without a CA file";
  // Without the test CA the service's certificate is not trusted.
  auto client = NewAPIClient(endpoints_->https->url, NewCurlHTTPClient({.timeout = std::chrono::seconds(30)}));
  // The failed certificate check ends the exchange before any answer, so it is reported as a
  // failed request, not as an APIError, and counts as retryable.
  auto res = client->Couple(base::Context::Background(), IssueCode(*endpoints_->https),
                            localfiles::GenerateIdentity()->PublicKey, "pc");
  ASSERT_FALSE(res);
  EXPECT_THAT(res, IsErrorWith("couple request failed: "));
  EXPECT_EQ(res.error().As<APIError>(), nullptr);
  EXPECT_TRUE(isRetryableErr(res.error()));
}

// The two calls fail at different stages. The first has a usable URL and fails while connecting,
// which may be retried; the second has a blank in its host name and fails while the request is
// still being built. The arguments are mere placeholders, since no service receives them.
TEST_F(ClientTest, RequestsThatCannotBeSent) {
  // A port nobody listens on, and a URL that is no URL.
  auto refused = NewAPIClient(testing_util::kNothingListens)->Couple(base::Context::Background(), "c", "k", "n");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused, IsErrorWith("couple request failed: "));
  EXPECT_TRUE(isRetryableErr(refused.error()));
  auto malformed = NewAPIClient("http://exa mple/")->Couple(base::Context::Background(), "c", "k", "n");
  ASSERT_FALSE(malformed);
  EXPECT_THAT(malformed, IsErrorWith("build couple request: "));
}

}  // namespace
}  // namespace api

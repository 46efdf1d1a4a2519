/*
 * Exercises the service by calling its methods directly on hand-built requests, with no network
 * and with a clock that moves only when a test moves it. A typical test couples a device with a
 * one-time code, signs requests with that device's key, and checks the status, the reject reason
 * and the body of the reply. Counters and stored events are read back through the state JSON or
 * the market answer, so checks go through the public interface. Order matters inside a test,
 * because spent codes, used nonces, failed attempts and uploads stay in the service from one call
 * to the next. The closing tests cover the house table and the percentile function, which need no
 * service.
 */
#include "tools/devservice/service.h"

#include <sodium.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/hex.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/testing/testing.h"
#include "internal/watcher/market.h"
#include "internal/watcher/signature.h"
#include "tools/devservice/requests_test.h"

namespace devservice {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// GoogleTest builds a new fixture for each test, so device and upload IDs start at 1 and the clock
// at the same second every time. Tests rely on this when they expect exact IDs.
class ServiceTest : public ::testing::Test {
 protected:
  // Declared before service_, so it is initialised before the service can read it through the
  // lambda below.
  base::Time clock_ = base::Time::FromUnix(1'800'000'000);
  // The lambda captures this and reads clock_ on each call, so assigning clock_ in a test moves
  // the service's time at once.
  Service service_{Service::Options{.now = [this] { return clock_; }}};

  Reply Couple(std::string_view code, std::string_view publicKey, std::string_view name,
               std::string_view address = "127.0.0.1") {
    Request r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = CoupleBody(code, publicKey, name);
    r.remoteAddr = address;
    return service_.Couple(r);
  }

  // A fresh key pair coupled with a fresh code.
  TestDevice NewDevice(std::string_view name = "pc") {
    TestDevice device = NewKeyPair();
    auto code = service_.IssueCode();
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so compile only
    // in functions returning void.
    EXPECT_OK(code);
    Reply reply = Couple(code->code, device.publicKeyHex, name);
    EXPECT_EQ(reply.status, 201) << reply.body;
    // The ID is known only from the answer, and requests can be signed for the device only once it
    // is set here.
    device.id = ParseReply(reply)["device_id"].get<uint64_t>();
    return device;
  }

  // Stamps the request with clock_, not with the service's possibly offset time, and with a new
  // nonce per call. A replay therefore has to send the same Request object twice, and other
  // timestamps need SignedRequest itself.
  Request Signed(const TestDevice& device, std::string_view type, std::string_view body) {
    return SignedRequest(device, type, body, clock_.Unix(), FreshNonce());
  }
};

void ExpectRefusal(const Reply& reply, int status, std::string_view reason) {
  EXPECT_EQ(reply.status, status) << reply.body;
  base::Json doc = ParseReply(reply);
  // The empty default turns a missing member into a plain mismatch that prints the body. The error
  // text only has to be present here; tests that care about its wording check it themselves.
  EXPECT_EQ(doc.value("reject_reason", ""), reason) << reply.body;
  EXPECT_FALSE(doc.value("error", "").empty()) << reply.body;
}

TEST_F(ServiceTest, CouplingAssignsIncreasingDeviceIDs) {
  TestDevice a = NewKeyPair(), b = NewKeyPair();
  auto code1 = service_.IssueCode("CODE-1");
  auto code2 = service_.IssueCode();
  ASSERT_OK(code1);
  ASSERT_OK(code2);
  EXPECT_EQ(code1->code, "CODE-1");
  EXPECT_EQ(code1->expiresAt, clock_.Add(kCodeLifetime));
  // The pattern leaves out the digits 0 and 1 but allows every capital letter.
  EXPECT_THAT(code2->code, ::testing::MatchesRegex("[A-Z2-9]{4}-[A-Z2-9]{4}"));

  // Blanks around the code and the name are dropped before use: the padded code matches CODE-1,
  // and the answer below holds the trimmed name.
  Reply first = Couple(" CODE-1 ", a.publicKeyHex, "  Gaming PC ");
  ASSERT_EQ(first.status, 201) << first.body;
  // Compared as text and not as parsed JSON, so the order of the members and the spacing count
  // too.
  EXPECT_EQ(first.body,
            R"({"device_id":1,"name":"Gaming PC","status":"active","created_at":")" + clock_.FormatRFC3339() + R"("})");
  // An empty device name is accepted.
  Reply second = Couple(code2->code, b.publicKeyHex, "");
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_EQ(ParseReply(second)["device_id"], 2);

  // Codes are one-time.
  ExpectRefusal(Couple("CODE-1", NewKeyPair().publicKeyHex, "x"), 400, "invalid_coupling_code");
}

TEST_F(ServiceTest, CouplingRefusals) {
  TestDevice registered = NewDevice();
  const std::string key = NewKeyPair().publicKeyHex;
  std::string upper = key;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Has the length and the letter case of a proper key, so only the check for a curve point can
  // refuse it.
  std::string notAPoint(64, 'f');  // 2^255-1 is no canonical field element
  struct Case {
    std::string name;
    std::string code;  // "" for a fresh valid code
    std::string publicKey;
    std::string deviceName;
    int status;
    std::string reason;
  };
  // The cases share one unregistered key, which works only because a refused request does not
  // register its key. The coupling with the 120-character name at the end uses it again and would
  // get 409 otherwise.
  const std::vector<Case> cases = {
      {"unknown code", "NOPE", key, "pc", 400, "invalid_coupling_code"},
      {"short key", "", key.substr(1), "pc", 400, "invalid_public_key"},
      {"upper-case key", "", upper, "pc", 400, "invalid_public_key"},
      {"key that is no curve point", "", notAPoint, "pc", 400, "invalid_public_key"},
      {"name of 121 characters", "", key, std::string(121, 'n'), 400, "invalid_device_name"},
      {"name with a line feed", "", key, "two\nlines", 400, "invalid_device_name"},
      {"name with a carriage return", "", key, "two\rlines", 400, "invalid_device_name"},
      {"key coupled already", "", registered.publicKeyHex, "pc", 409, "public_key_already_registered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string code = c.code;
    if (code.empty()) code = service_.IssueCode()->code;
    ExpectRefusal(Couple(code, c.publicKey, c.deviceName), c.status, c.reason);
    // The unknown code is left out, since it could not couple anything afterwards. For the others
    // a second attempt with a good key and name must succeed with the very same code.
    if (c.reason != "invalid_coupling_code") {
      // The refusal did not use up the code.
      Reply ok = Couple(code, NewKeyPair().publicKeyHex, "pc");
      EXPECT_EQ(ok.status, 201) << ok.body;
    }
  }

  // 120 characters of two bytes each are fine.
  std::string longName;
  // Each round adds one code point in two UTF-8 bytes, so the name has 240 bytes but 120
  // characters. A limit counted in bytes would refuse it.
  for (int i = 0; i < 120; ++i) longName += "\xc3\xa4";
  EXPECT_EQ(Couple(service_.IssueCode()->code, key, longName).status, 201);
}

TEST_F(ServiceTest, CouplingCodesExpireAfterTenMinutes) {
  auto code = service_.IssueCode();
  ASSERT_OK(code);
  // Exactly 600 seconds after issue: the expiry moment itself still counts as valid.
  clock_ = clock_.Add(kCodeLifetime);
  TestDevice a = NewKeyPair();
  EXPECT_EQ(Couple(code->code, a.publicKeyHex, "pc").status, 201);  // the last valid moment

  auto late = service_.IssueCode();
  // This code was issued at the moved clock, so its ten minutes run from there; 601 seconds later
  // is the first whole second at which it is refused.
  clock_ = clock_.Add(kCodeLifetime + std::chrono::seconds(1));
  ExpectRefusal(Couple(late->code, NewKeyPair().publicKeyHex, "pc"), 400, "invalid_coupling_code");
}

// A watcher that was stopped after sending its couple request sends the same
// request again: the same code with the same key gets the first answer, and
// no second device; a spent code with any other key stays refused.
TEST_F(ServiceTest, RepeatedCoupleRequestGetsTheSameDevice) {
  TestDevice first = NewKeyPair();
  TestDevice other = NewKeyPair();
  TestDevice coupledElsewhere = NewDevice("elsewhere");
  ASSERT_OK(service_.IssueCode("CODE-A"));
  const Reply accepted = Couple("CODE-A", first.publicKeyHex, "Gaming PC");
  ASSERT_EQ(accepted.status, 201) << accepted.body;
  const base::Time coupledAt = clock_;

  struct Case {
    std::string name;
    std::string code;
    std::string publicKey;
    std::string deviceName;
    base::Duration later{0};
    int status;
    std::string reason;  // of a refusal
  };
  // Device name and code lifetime play no part in recognising a repeat, only the trimmed code and
  // the key do. In the third case the clock stands 11 minutes after coupling, past the 10 a
  // pending code would have had, and the answer is still 201.
  const std::vector<Case> cases = {
      {"same request", "CODE-A", first.publicKeyHex, "Gaming PC", {}, 201, ""},
      {"same code and key, code blank-padded, other name", " CODE-A ", first.publicKeyHex, "Anders", {}, 201, ""},
      {"same code and key after the code's lifetime", "CODE-A", first.publicKeyHex, "Gaming PC",
       kCodeLifetime + std::chrono::minutes(1), 201, ""},
      {"spent code, another key", "CODE-A", other.publicKeyHex, "Gaming PC", {}, 400, "invalid_coupling_code"},
      {"spent code, the key of another device",
       "CODE-A",
       coupledElsewhere.publicKeyHex,
       "pc",
       {},
       400,
       "invalid_coupling_code"},
      {"another unknown code, same key", "CODE-B", first.publicKeyHex, "Gaming PC", {}, 400, "invalid_coupling_code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set from coupledAt and not added to the current time, so the 11 minutes of one case do not
    // carry over into the next.
    clock_ = coupledAt.Add(c.later);
    const Reply reply = Couple(c.code, c.publicKey, c.deviceName);
    if (c.status == 201) {
      // Byte for byte the first answer: device, stored name, creation time.
      EXPECT_EQ(reply.status, 201) << reply.body;
      // A repeat under the name Anders must still answer with Gaming PC, so the reply is built
      // from the stored device and not from the new request.
      EXPECT_EQ(reply.body, accepted.body);
    } else {
      ExpectRefusal(reply, c.status, c.reason);
    }
    // Keeps refusals from adding up over the table, so the result of a case does not depend on how
    // many refused ones ran before it.
    service_.ForgetBadCodes();
  }
  // Still two devices; the repeated requests counted as no failed attempts.
  const base::Json state = base::Json::parse(service_.StateJSON());
  // The two are the device coupled elsewhere and the one coupled with CODE-A.
  EXPECT_EQ(state["devices"].size(), 2u);
  // Runs kMaxBadCodes + 1 times, six in all. If repeats counted as failures, five would fill the
  // window and the sixth would get 429.
  for (int i = 0; i <= kMaxBadCodes; ++i) {
    EXPECT_EQ(Couple("CODE-A", first.publicKeyHex, "Gaming PC", "10.0.0.9").status, 201);
  }
  // A fresh code from the same address shows that no limit has built up there.
  EXPECT_EQ(Couple(service_.IssueCode()->code, NewKeyPair().publicKeyHex, "pc", "10.0.0.9").status, 201);
}

TEST_F(ServiceTest, RepeatedBadCodesAreRateLimitedPerAddress) {
  const std::string key = NewKeyPair().publicKeyHex;
  // The failure that reaches the limit still gets the ordinary 400; only the attempt after it is
  // answered with 429.
  for (int i = 0; i < kMaxBadCodes; ++i) {
    ExpectRefusal(Couple("WRONG", key, "pc", "10.0.0.1"), 400, "invalid_coupling_code");
  }
  std::string good = service_.IssueCode()->code;
  // The limit is checked before the code is spent: this valid code is refused here and still
  // couples from the other address below.
  ExpectRefusal(Couple(good, key, "pc", "10.0.0.1"), 429, "rate_limited");
  // Other addresses are not affected.
  Reply other = Couple(good, key, "pc", "10.0.0.2");
  EXPECT_EQ(other.status, 201) << other.body;

  // The limit ends when the failures leave the window, or when forgotten.
  clock_ = clock_.Add(kBadCodeWindow);
  // The clock moved by exactly kBadCodeWindow, so a failure that is ten minutes old to the second
  // no longer counts. A new code is needed because the earlier one has been spent.
  EXPECT_EQ(Couple(service_.IssueCode()->code, NewKeyPair().publicKeyHex, "pc", "10.0.0.1").status, 201);
  // The replies are ignored, as these calls only fill the window of a third address.
  for (int i = 0; i < kMaxBadCodes; ++i) Couple("WRONG", key, "pc", "10.0.0.3");
  ExpectRefusal(Couple(service_.IssueCode()->code, NewKeyPair().publicKeyHex, "pc", "10.0.0.3"), 429, "rate_limited");
  service_.ForgetBadCodes();
  EXPECT_EQ(Couple(service_.IssueCode()->code, NewKeyPair().publicKeyHex, "pc", "10.0.0.3").status, 201);
}

TEST_F(ServiceTest, CoupleBodyAndContentTypeAreChecked) {
  Request r;
  // Parameters after the media type are allowed, and the header name is found in lower case.
  // Getting as far as invalid_json shows that the content type was accepted.
  r.headers = {{"content-type", "application/json; charset=utf-8"}};
  r.body = "not json";
  ExpectRefusal(service_.Couple(r), 400, "invalid_json");
  // Text that does not parse gives invalid_json; valid JSON of the wrong shape, such as a number
  // as code or a list at the top, gives invalid_payload.
  r.body = R"({"code":5})";
  ExpectRefusal(service_.Couple(r), 400, "invalid_payload");
  r.body = "[1]";
  ExpectRefusal(service_.Couple(r), 400, "invalid_payload");
  r.headers = {{"Content-Type", "text/plain"}};
  // The body is well formed here, so the 415 can come only from the content type.
  r.body = CoupleBody("x", NewKeyPair().publicKeyHex, "pc");
  ExpectRefusal(service_.Couple(r), 415, "unsupported_media_type");
}

TEST_F(ServiceTest, EventsUploadStoresNewEventsAndReportsNameGaps) {
  TestDevice device = NewDevice();
  // Five events with four distinct hashes, as the last two share Hash(4). The hash alone
  // identifies an event, so four are new and one is a duplicate.
  const std::string body = EventsBody({
      {.typ = "auction_sold", .timestamp = 100, .itemID = 2589, .quantity = 5, .unitPrice = 40, .hash = Hash(1)},
      {.typ = "auction_posted", .timestamp = 101, .itemID = 765, .quantity = 1, .unitPrice = 9, .hash = Hash(2)},
      {.typ = "mail_money", .timestamp = 102, .quantity = 1, .hash = Hash(3)},
      {.typ = "auction_posted",
       .timestamp = 103,
       .itemID = 118,
       .itemName = "Minor Healing Potion",
       .quantity = 1,
       .hash = Hash(4)},
      {.typ = "auction_posted", .timestamp = 103, .itemID = 118, .quantity = 1, .hash = Hash(4)},  // repeated
  });
  Reply first = service_.Upload(Signed(device, "events", body));
  ASSERT_EQ(first.status, 200) << first.body;
  base::Json doc = ParseReply(first);
  EXPECT_EQ(doc["accepted"], true);
  EXPECT_EQ(doc["upload_id"], 1);
  EXPECT_EQ(doc["content_hash"], base::HexEncode(watcher::SHA256(body)));
  EXPECT_EQ(doc["received_at"], clock_.FormatRFC3339Nano());
  // Four distinct hashes give four new events, and the minutes granted are the same number. When
  // the body comes again below, both are 0.
  EXPECT_EQ(doc["new_events"], 4);
  EXPECT_EQ(doc["minutes_granted"], 4);
  // Item 118 came with its name.
  EXPECT_EQ(doc["name_gaps"], base::Json::parse("[765,2589]"));

  // The same body under a new nonce is accepted with 200, not refused as a replay, and takes an
  // upload ID of its own.
  Reply again = service_.Upload(Signed(device, "events", body));
  ASSERT_EQ(again.status, 200) << again.body;
  doc = ParseReply(again);
  EXPECT_EQ(doc["upload_id"], 2);
  EXPECT_EQ(doc["new_events"], 0);
  EXPECT_EQ(doc["minutes_granted"], 0);
  // The state counts what came again: one repeated event in the first body,
  // then the whole body once more.
  base::Json state = base::Json::parse(service_.StateJSON())["devices"][0];
  EXPECT_EQ(state["events"], 4);
  // One repeat inside the first body, plus all five events of the second, whose hashes were stored
  // by then.
  EXPECT_EQ(state["duplicate_events"], 1 + 5);
  EXPECT_EQ(state["repeated_uploads"], 1);

  const std::string namesBody =
      R"({"format_version":1,"locale":"deDE","resolved_item_names":{"2589":"Leinenstoff","999":"Other"}})";
  // Item 999 occurs in none of the device's events, yet the upload is accepted; the gap list only
  // loses 2589.
  Reply names = service_.Upload(Signed(device, "names", namesBody));
  ASSERT_EQ(names.status, 200) << names.body;
  doc = ParseReply(names);
  // Names uploads draw their IDs from the same sequence as events uploads, hence 3.
  EXPECT_EQ(doc["upload_id"], 3);
  EXPECT_EQ(doc["new_events"], 0);
  EXPECT_EQ(doc["name_gaps"], base::Json::parse("[765]"));

  // Another device has its own events and gaps; names are shared.
  TestDevice other = NewDevice("other");
  // Hash(1) is already stored for the first device but counts as new here, since events are kept
  // per device. The gap list is empty because the first device has supplied the name of 2589.
  Reply otherUpload = service_.Upload(Signed(other, "events", EventsBody({{.itemID = 2589, .hash = Hash(1)}})));
  ASSERT_EQ(otherUpload.status, 200) << otherUpload.body;
  doc = ParseReply(otherUpload);
  EXPECT_EQ(doc["new_events"], 1);
  EXPECT_THAT(doc["name_gaps"], IsEmpty());
}

TEST_F(ServiceTest, InvalidBodiesAreRefused) {
  TestDevice device = NewDevice();
  // One event over the limit, each with a valid hash of its own, so that only the count can cause
  // the refusal.
  std::vector<EventSpec> tooMany(watcher::kMaxEventsPerUpload + 1);
  for (size_t i = 0; i < tooMany.size(); ++i) tooMany[i].hash = Hash(i);
  struct Case {
    std::string type;
    std::string body;
    std::string reason;
    std::string error;
  };
  // Error texts are matched as substrings, so an entry may hold just the telling part. List
  // positions in them count from 0: the bad hash after a good one is reported as agh_events[1].
  const std::vector<Case> cases = {
      {"events", "not json", "invalid_json", "invalid JSON"},
      {"events", "[]", "invalid_payload", "body must be a JSON object"},
      {"events", R"({"format_version":2})", "invalid_payload", "unsupported format_version 2"},
      {"events", R"({"format_version":1,"player_name":" ","last_scan_marker":{},"agh_events":[]})", "invalid_payload",
       "missing player_name"},
      {"events", R"({"format_version":1,"player_name":"A","agh_events":[]})", "invalid_payload",
       "missing last_scan_marker"},
      {"events", R"({"format_version":1,"player_name":"A","last_scan_marker":{}})", "invalid_payload",
       "agh_events: must be a list"},
      {"events", EventsBody({{.hash = "ABCDEF0123456789"}}), "invalid_payload",
       "agh_events[0]: invalid event_hash \"ABCDEF0123456789\""},
      {"events", EventsBody({{.hash = Hash(1)}, {.hash = "short"}}), "invalid_payload", "agh_events[1]:"},
      {"events",
       R"({"format_version":1,"player_name":"A","last_scan_marker":{},"agh_events":[{"event_hash":"0000000000000001",)"
       R"("fee":"12"}]})",
       "invalid_payload", "agh_events[0]: fee: cannot unmarshal string"},
      {"events", EventsBody(tooMany), "invalid_payload", "too many events: 5001 > 5000"},
      {"names", R"({"format_version":1,"resolved_item_names":{}})", "invalid_payload", "no resolved_item_names"},
      {"names", R"({"format_version":1,"resolved_item_names":{"0":"x"}})", "invalid_payload", "invalid item ID \"0\""},
      {"names", R"({"format_version":1,"resolved_item_names":{"12a":"x"}})", "invalid_payload",
       "invalid item ID \"12a\""},
      {"names", R"({"format_version":1,"resolved_item_names":{"5":7}})", "invalid_payload", "cannot unmarshal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    // Every body is properly signed, so the request passes the signature checks and the refusal
    // comes from reading the body.
    Reply reply = service_.Upload(Signed(device, c.type, c.body));
    ExpectRefusal(reply, 400, c.reason);
    EXPECT_THAT(ParseReply(reply).value("error", ""), ::testing::HasSubstr(c.error));
  }
  // Nothing was stored.
  EXPECT_THAT(service_.StateJSON(), ::testing::HasSubstr(R"("uploads":0)"));
}

// The checks of signed requests, one test each.

TEST_F(ServiceTest, ReplayedRequestIsRefused) {
  TestDevice device = NewDevice();
  Request request = Signed(device, "market", "");
  EXPECT_EQ(service_.Market(request).status, 200);
  // Signature, digest and timestamp are still right, so only the remembered nonce can refuse this.
  ExpectRefusal(service_.Market(request), 401, "replayed_nonce");
  // The same nonce in a new, properly signed request is refused as well.
  Request sameNonce = SignedRequest(device, "events", EventsBody({{.hash = Hash(9)}}), clock_.Unix() + 1,
                                    std::string(HeaderValues(request.headers, "x-ambervale-nonce")[0]));
  // The nonce was spent on a market request and is refused for an upload too, so one record per
  // device covers both endpoints.
  ExpectRefusal(service_.Upload(sameNonce), 401, "replayed_nonce");
  // Nonces are per device.
  TestDevice other = NewDevice("other");
  Request otherRequest = SignedRequest(other, "market", "", clock_.Unix(),
                                       std::string(HeaderValues(request.headers, "x-ambervale-nonce")[0]));
  EXPECT_EQ(service_.Market(otherRequest).status, 200);
}

TEST_F(ServiceTest, ChangedBodyIsRefused) {
  TestDevice device = NewDevice();
  const std::string body = EventsBody({{.itemID = 5, .unitPrice = 100, .hash = Hash(1)}});
  Request request = Signed(device, "events", body);
  // The body changed on the way; the digest header still names the old one.
  Request changed = request;
  // Only the price differs, so the new body would be valid by itself and the digest is what gives
  // the change away.
  changed.body = EventsBody({{.itemID = 5, .unitPrice = 1, .hash = Hash(1)}});
  ExpectRefusal(service_.Upload(changed), 400, "digest_mismatch");
  // Body and digest changed together: the signature no longer fits.
  for (auto& h : changed.headers) {
    if (h.name == "X-Ambervale-Content-SHA256") h.value = base::HexEncode(watcher::SHA256(changed.body));
  }
  ExpectRefusal(service_.Upload(changed), 401, "bad_signature");
  // The untouched request still goes through.
  EXPECT_EQ(service_.Upload(request).status, 200);
}

TEST_F(ServiceTest, WrongTypeHeaderIsRefused) {
  TestDevice device = NewDevice();
  const std::string events = EventsBody({{.hash = Hash(1)}});
  // Both requests are correctly signed; each endpoint simply takes only its own types.
  ExpectRefusal(service_.Upload(Signed(device, "market", events)), 400, "wrong_type");
  ExpectRefusal(service_.Market(Signed(device, "events", "")), 400, "wrong_type");
  // Texts that name no type, whatever was signed.
  for (std::string_view text : {"Events", "event", "upload"}) {
    Request request = Signed(device, "events", events);
    for (auto& h : request.headers) {
      if (h.name == "X-Ambervale-Type") h.value = std::string(text);
    }
    ExpectRefusal(service_.Upload(request), 400, "wrong_type");
  }
  // A type header changed after signing breaks the signature.
  Request request = Signed(device, "events", R"({"format_version":1,"resolved_item_names":{"5":"x"}})");
  // The body is a valid names body, so with the swapped header nothing but the signature stands in
  // the way.
  for (auto& h : request.headers) {
    if (h.name == "X-Ambervale-Type") h.value = "names";
  }
  ExpectRefusal(service_.Upload(request), 401, "bad_signature");
}

// A service whose clock runs ahead checks timestamps against its own time.
TEST_F(ServiceTest, ClockOffsetMovesTheTimestampCheck) {
  TestDevice device = NewDevice();
  const int64_t now = clock_.Unix();
  service_.SetClockOffset(std::chrono::hours(1));
  EXPECT_EQ(service_.Now(), clock_.Add(std::chrono::hours(1)));
  // The timestamp is 3600 seconds behind the service's moved clock, far beyond the 300 allowed.
  ExpectRefusal(service_.Market(SignedRequest(device, "market", "", now, FreshNonce())), 401, "stale_timestamp");
  EXPECT_EQ(service_.Market(SignedRequest(device, "market", "", now + 3600, FreshNonce())).status, 200);
  // An offset replaces the one before. If offsets added up, the service would still be an hour
  // ahead and the next request would be stale.
  service_.SetClockOffset(base::Duration{0});
  EXPECT_EQ(service_.Market(SignedRequest(device, "market", "", now, FreshNonce())).status, 200);
}

TEST_F(ServiceTest, StaleTimestampIsRefused) {
  TestDevice device = NewDevice();
  const int64_t now = clock_.Unix();
  // kMaxClockSkew in seconds, written out so that a changed constant makes this test fail.
  const int64_t skew = 300;
  // 301 seconds off in either direction is too much. Zero and negative values count as well-formed
  // timestamps, so they give stale_timestamp and not malformed_headers.
  for (int64_t ts : {now - skew - 1, now + skew + 1, int64_t{0}, int64_t{-5}}) {
    SCOPED_TRACE(ts);
    ExpectRefusal(service_.Market(SignedRequest(device, "market", "", ts, FreshNonce())), 401, "stale_timestamp");
  }
  // A difference of exactly 300 seconds is still accepted on both sides.
  for (int64_t ts : {now - skew, now + skew}) {
    SCOPED_TRACE(ts);
    EXPECT_EQ(service_.Market(SignedRequest(device, "market", "", ts, FreshNonce())).status, 200);
  }
  // A timestamp changed after signing breaks the signature.
  Request request = Signed(device, "market", "");
  for (auto& h : request.headers) {
    // One second later is well within the window, so only the signature can refuse it.
    if (h.name == "X-Ambervale-Timestamp") h.value = std::to_string(now + 1);
  }
  ExpectRefusal(service_.Market(request), 401, "bad_signature");
}

TEST_F(ServiceTest, UnknownDeviceIsRefused) {
  TestDevice device = NewDevice();
  TestDevice stranger = NewKeyPair();
  stranger.id = 77;
  ExpectRefusal(service_.Market(Signed(stranger, "market", "")), 401, "unknown_device");
  // IDs start at 1, so 0 never belongs to a device.
  stranger.id = 0;
  ExpectRefusal(service_.Upload(Signed(stranger, "events", EventsBody({{.hash = Hash(1)}}))), 401, "unknown_device");
  // A known device ID signed with another key.
  stranger.id = device.id;
  // The signature is checked against the key stored for the device ID, so a valid signature by
  // another key does not fit.
  ExpectRefusal(service_.Market(Signed(stranger, "market", "")), 401, "bad_signature");
}

TEST_F(ServiceTest, MalformedSignatureHeadersAreRefused) {
  TestDevice device = NewDevice();
  struct Case {
    std::string name;
    std::function<void(Headers&)> change;
  };
  // Builds a change that overwrites the value of one header. The inner lambda captures by value
  // because it outlives the parameters of the outer one. The name is matched exactly; with a
  // misspelt one the request would stay intact and its case would fail.
  auto set = [](std::string name, std::string value) {
    return [=](Headers& headers) {
      for (auto& h : headers) {
        if (h.name == name) h.value = value;
      }
    };
  };
  // Values must have the one accepted form, even where a lenient reader would get the right
  // number: 01 and +1 would both mean the coupled device 1, and the blank-padded timestamp is the
  // current time.
  const std::vector<Case> cases = {
      {"missing nonce",
       [](Headers& h) { std::erase_if(h, [](const Header& x) { return x.name == "X-Ambervale-Nonce"; }); }},
      {"repeated nonce",
       [](Headers& h) {
         // Added in lower case, so it counts as a second nonce only if names are compared without
         // case.
         h.push_back({"x-ambervale-nonce", std::string(32, 'a')});
       }},
      {"device ID with leading zero", set("X-Ambervale-Device-ID", "01")},
      {"device ID with sign", set("X-Ambervale-Device-ID", "+1")},
      {"timestamp with blanks", set("X-Ambervale-Timestamp", " 1800000000")},
      {"upper-case nonce", set("X-Ambervale-Nonce", std::string(32, 'A'))},
      {"short nonce", set("X-Ambervale-Nonce", std::string(31, 'a'))},
      {"upper-case digest", set("X-Ambervale-Content-SHA256", std::string(64, 'A'))},
      {"short signature", set("X-Ambervale-Signature", std::string(126, 'a'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = Signed(device, "market", "");
    c.change(request.headers);
    // A changed value would also break the signature; malformed_headers shows that the form is
    // checked first.
    ExpectRefusal(service_.Market(request), 400, "malformed_headers");
  }
  Request noType = Signed(device, "market", "");
  // Overwrites the first header, which has to be the Content-Type for this to test the media type.
  noType.headers[0] = {"Content-Type", "text/plain"};
  ExpectRefusal(service_.Market(noType), 415, "unsupported_media_type");
}

TEST_F(ServiceTest, HeaderNamesAreComparedWithoutCase) {
  TestDevice device = NewDevice();
  Request lower = Signed(device, "market", "");
  // Only the names change, not the values, and the signature must still fit, so the spelling of
  // header names is no part of what is signed.
  for (auto& h : lower.headers) h.name = base::ToLowerASCII(h.name);
  EXPECT_EQ(service_.Market(lower).status, 200);
  Request upper = Signed(device, "market", "");
  for (auto& h : upper.headers) {
    for (char& c : h.name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(service_.Market(upper).status, 200);
}

TEST_F(ServiceTest, MarketStatisticsFromStoredEvents) {
  TestDevice a = NewDevice("a"), b = NewDevice("b");
  std::vector<EventSpec> events;
  // Item 2589 on Eastwind_Horde (PvP, house 113): prices 1..10 from device a.
  for (int i = 1; i <= 10; ++i) {
    // Prices run down from 10 to 1 while quantities run up from 1 to 10, so the service has to
    // sort before taking percentiles. The first three events are sales.
    events.push_back({.typ = i <= 3 ? "auction_sold" : "auction_posted",
                      .timestamp = 1000 + i,
                      .itemID = 2589,
                      .quantity = i,
                      .unitPrice = 11 - i,
                      .house = "Eastwind_Horde",
                      .ruleset = "PvP",
                      .hash = Hash(static_cast<uint64_t>(i))});
  }
  // Without a price or quantity; counts for updated_at and sold.
  events.push_back({.typ = "mail_auction_sold",
                    .timestamp = 5000,
                    .itemID = 2589,
                    .quantity = -2,
                    .house = "Eastwind_Horde",
                    .ruleset = "PvP",
                    .hash = Hash(11)});
  // Not attributable to a house: left out.
  events.push_back({.timestamp = 9000,
                    .itemID = 2589,
                    .quantity = 1,
                    .unitPrice = 1,
                    .house = "unresolved",
                    .ruleset = "PvP",
                    .hash = Hash(12)});
  // RPPvE is not in the house table. Each left-out event would show if it were counted: its
  // timestamp 9000 would replace 5000, and its quantity would raise the sum of 55.
  events.push_back({.timestamp = 9000,
                    .itemID = 2589,
                    .quantity = 1,
                    .unitPrice = 1,
                    .house = "Eastwind_Horde",
                    .ruleset = "RPPvE",
                    .hash = Hash(13)});
  // The house is valid here, but there is no item ID to count the event under.
  events.push_back({.timestamp = 9000,
                    .quantity = 1,
                    .unitPrice = 1,
                    .house = "Eastwind_Horde",
                    .ruleset = "PvP",
                    .hash = Hash(14)});
  ASSERT_EQ(service_.Upload(Signed(a, "events", EventsBody(events))).status, 200);
  // Device b: Grey Harbour Alliance on RP (house 119), one price.
  ASSERT_EQ(service_
                .Upload(Signed(b, "events",
                               EventsBody({{.typ = "auction_sold",
                                            .timestamp = 70,
                                            .itemID = 765,
                                            .quantity = 20,
                                            .unitPrice = 3,
                                            .house = "GreyHarbour_Alliance",
                                            .ruleset = "RP",
                                            .hash = Hash(1)}})))
                .status,
            200);

  // Device a asks and also gets the house that only device b reported, since the statistics cover
  // the events of all devices.
  Reply reply = service_.Market(Signed(a, "market", ""));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto doc = base::ParseJson(reply.body);
  ASSERT_OK(doc);
  watcher::MarketResponse market;
  ASSERT_OK(watcher::ReadValue(*doc, market));
  EXPECT_EQ(market.GeneratedAt, clock_.Unix());
  // For item 2589 with ten prices the ranks are ceil(1), ceil(5) and ceil(9), giving 1, 5 and 9.
  // Quantities 1 to 10 add up to 55, the -2 being ignored; three auction_sold and one
  // mail_auction_sold make 4 sold, and 5000 is the latest timestamp. With a single price all three
  // percentiles are that price. Houses come in ascending ID.
  EXPECT_THAT(market.Houses, ElementsAre(watcher::MarketHouse{113, {{2589, 1, 5, 9, 55, 4, 5000}}},
                                         watcher::MarketHouse{119, {{765, 3, 3, 3, 20, 1, 70}}}));
}

TEST_F(ServiceTest, MarketAnswerFromAFileIsServedVerbatim) {
  // The item has only some of its members, so the check accepts missing ones.
  const std::string text = R"({"generated_at":5,"houses":[{"house_id":113,"items":[{"item_id":1,"p10":2}]}]})";
  ASSERT_OK(CheckMarketJSON(text));
  // A second service with its own devices and codes. It reads the same clock_, so the fixture's
  // Signed still stamps requests with a time it accepts.
  Service service(Service::Options{.now = [this] { return clock_; }, .marketJSON = text});
  TestDevice device = NewKeyPair();
  Request couple;
  couple.headers = {{"Content-Type", "application/json"}};
  couple.body = CoupleBody(service.IssueCode()->code, device.publicKeyHex, "pc");
  ASSERT_EQ(service.Couple(couple).status, 201);
  // The first device of a new service has ID 1.
  device.id = 1;
  Reply reply = service.Market(Signed(device, "market", ""));
  EXPECT_EQ(reply.status, 200);
  // Statistics would carry the clock's time and no houses, as nothing was uploaded, so equal text
  // proves that the given answer was used.
  EXPECT_EQ(reply.body, text);
  // The file's requests are still checked.
  ExpectRefusal(service.Market(Signed(device, "events", "")), 400, "wrong_type");

  EXPECT_THAT(CheckMarketJSON("[]"), IsErrorWith("must be a JSON object"));
  // The error names the path to the bad member, with the list position counted from 0.
  EXPECT_THAT(CheckMarketJSON(R"({"houses":[{"house_id":-1}]})"),
              IsErrorWith("houses[0]: house_id: cannot unmarshal number -1 into uint32"));
  EXPECT_THAT(CheckMarketJSON("{"), IsErrorWith("invalid JSON"));
}

TEST(HouseIDTest, Table) {
  struct Case {
    std::string key, ruleset;
    std::optional<uint32_t> want;
  };
  // The faction is what follows the last underscore, so Grey_Harbour_Neutral is Neutral with realm
  // Grey_Harbour. The spelling must match exactly, and an empty realm or a key without an
  // underscore gives no house. An empty pair of braces stands for nullopt.
  const std::vector<Case> cases = {
      {"Eastwind_Alliance", "PvE", 111},
      {"Eastwind_Horde", "PvE", 114},
      {"Eastwind_Neutral", "PvE", 117},
      {"Eastwind_Alliance", "PvP", 110},
      {"Eastwind_Horde", "PvP", 113},
      {"Eastwind_Neutral", "PvP", 116},
      {"A_Alliance", "RP", 119},
      {"A_Horde", "RP", 120},
      {"A_Neutral", "RP", 121},
      {"A_Alliance", "RPPvP", 123},
      {"A_Horde", "RPPvP", 124},
      {"Grey_Harbour_Neutral", "RPPvP", 125},
      {"A_Horde", "RPPvE", {}},
      {"A_Horde", "unknown", {}},
      {"A_horde", "PvP", {}},
      {"_Horde", "PvP", {}},
      {"unresolved", "PvP", {}},
      {"", "PvP", {}},
      {"Horde", "PvP", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(HouseID(c.key, c.ruleset), c.want) << c.key << " " << c.ruleset;
}

TEST(PercentileTest, NearestRank) {
  EXPECT_EQ(Percentile({}, 50), 0u);
  EXPECT_EQ(Percentile({7}, 10), 7u);
  EXPECT_EQ(Percentile({7}, 90), 7u);
  std::vector<uint64_t> four{1, 2, 3, 4};
  // Rank ceil(0.4) is 1, the smallest value; the median takes rank 2, the lower of the two middle
  // values; ceil(3.6) is 4, the largest.
  EXPECT_EQ(Percentile(four, 10), 1u);
  EXPECT_EQ(Percentile(four, 50), 2u);
  EXPECT_EQ(Percentile(four, 90), 4u);
  std::vector<uint64_t> eleven{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // Eleven values give fractional ranks that round up: 1.1 to 2, 5.5 to 6 and 9.9 to 10.
  EXPECT_EQ(Percentile(eleven, 10), 2u);
  EXPECT_EQ(Percentile(eleven, 50), 6u);
  EXPECT_EQ(Percentile(eleven, 90), 10u);
}

}  // namespace
}  // namespace devservice

/*
 * Keeps coupled devices, their events, item names and coupling codes in memory and answers the API
 * calls on them. A device first spends an issued code to register its Ed25519 key; from then on
 * its uploads and market requests go through one signature check before they touch any data.
 * Uploaded events feed both the list of items still lacking a name and, when no fixed market text
 * is configured, the computed market answer. One mutex guards this shared state: the public calls
 * take it, while the helpers behind them expect it to be held. Code expiry, rate limiting and
 * timestamp checks read the same adjustable clock.
 */
#include "tools/devservice/service.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "internal/base/hex.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/watcher/market.h"
#include "internal/watcher/signature.h"

namespace devservice {

namespace {

// Decimal text in its canonical form (no sign for unsigned, no leading
// zeros, no blanks), so that the canonical text rebuilt from the value is
// the text that was signed.
template <class T>
std::optional<T> ParseCanonicalInt(std::string_view s) {
  T value{};
  // from_chars stops at the first character that does not fit, so `end` has to be compared too, or
  // "12x" would pass as 12. Empty text and a value too large for T come back as an error in `ec`.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // Rejects other spellings of the same number: "007" parses to 7, which is written back as "7"
  // and differs. "-0" fails the same way.
  if (std::to_string(value) != s) return std::nullopt;
  return value;
}

// The media type of a Content-Type value, without parameters, lower case.
std::string MediaType(std::string_view contentType) {
  // Without a semicolon find returns npos and substr keeps the whole value. "Application/JSON;
  // charset=utf-8" becomes "application/json".
  return base::ToLowerASCII(base::TrimASCIISpace(contentType.substr(0, contentType.find(';'))));
}

// Returns the refusal to send, or nothing when the request may go on. A repeated header is refused
// like a missing one, so there is no question which of two values counts.
std::optional<Reply> CheckJSONContentType(const Request& request) {
  auto values = HeaderValues(request.headers, "Content-Type");
  if (values.size() != 1 || MediaType(values[0]) != "application/json") {
    return Refusal(415, "unsupported_media_type", "requests must carry Content-Type: application/json");
  }
  return std::nullopt;
}

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 marks the continuation of a
// character. A two-byte "é" (C3 A9) thus counts once, for its first byte.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Besides CR and LF this looks for the Unicode next-line, line and paragraph separators, which
// also start a new line in some displays.
bool HasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos || s.find("\u0085") != std::string_view::npos ||
         s.find("\u2028") != std::string_view::npos || s.find("\u2029") != std::string_view::npos;
}

std::string RandomCode() {
  // Leaves out I, O, 0 and 1, which are easily confused when a code is typed by hand. The
  // remaining 32 characters give 32^8, about 10^12, codes of the form XXXX-XXXX.
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  watcher::InitCrypto();
  std::string code;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) code += '-';
    // randombytes_uniform picks without favouring any index, and its upper bound is exclusive, so
    // the result is a valid position in the alphabet.
    code += kAlphabet[randombytes_uniform(static_cast<uint32_t>(kAlphabet.size()))];
  }
  return code;
}

// Treats an explicit null like a missing member. `out` is written on success alone and then points
// to a value the caller does not own, so it must not outlive `doc`.
[[nodiscard]] base::Status ReadObjectMember(const base::Json& doc, std::string_view name, const base::Json*& out) {
  const base::Json* member = base::FindMember(doc, name);
  if (member == nullptr || member->is_null()) return std::unexpected(base::Errorf("missing {}", name));
  if (!member->is_object()) return std::unexpected(base::Errorf("{}: must be an object", name));
  out = member;
  return base::Ok();
}

// The events of an events body, each with a well-formed hash.
[[nodiscard]] base::Result<std::vector<watcher::EventInput>> DecodeEvents(const base::Json& doc) {
  if (!doc.is_object()) return std::unexpected(base::Error("body must be a JSON object"));
  // Starts at 0, a version that is refused, so a value left unset cannot pass for version 1.
  int64_t version = 0;
  RETURN_IF_ERROR(base::ReadMember(doc, "format_version", version));
  if (version != 1) return std::unexpected(base::Errorf("unsupported format_version {}", version));
  std::string player;
  RETURN_IF_ERROR(base::ReadMember(doc, "player_name", player));
  if (base::TrimSpace(player).empty()) return std::unexpected(base::Error("missing player_name"));
  // The marker has to be present as an object, but its content is not used.
  const base::Json* marker = nullptr;
  RETURN_IF_ERROR(ReadObjectMember(doc, "last_scan_marker", marker));
  const base::Json* events = base::FindMember(doc, "agh_events");
  if (events == nullptr || !events->is_array()) return std::unexpected(base::Error("agh_events: must be a list"));
  // Checked before the vector is sized and the events are decoded, so an oversized list costs no
  // further work.
  if (events->size() > watcher::kMaxEventsPerUpload) {
    return std::unexpected(base::Errorf("too many events: {} > {}", events->size(), watcher::kMaxEventsPerUpload));
  }
  std::vector<watcher::EventInput> out(events->size());
  for (size_t i = 0; i < out.size(); ++i) {
    base::Status read = watcher::ReadValue((*events)[i], out[i]);
    // The hash is the key under which an event is stored and duplicates are found. Accepting upper
    // case as well would let one event be stored under two spellings.
    if (read && !base::IsLowerHex(out[i].EventHash, 16)) {
      read = std::unexpected(base::Errorf("invalid event_hash {}", base::Quote(out[i].EventHash)));
    }
    // One bad event refuses the whole list, and the index tells the sender which one it was.
    if (!read) return std::unexpected(base::Wrapf(read.error(), "agh_events[{}]", i));
  }
  return out;
}

[[nodiscard]] base::Result<std::map<uint32_t, std::string>> DecodeNames(const base::Json& doc) {
  if (!doc.is_object()) return std::unexpected(base::Error("body must be a JSON object"));
  int64_t version = 0;
  RETURN_IF_ERROR(base::ReadMember(doc, "format_version", version));
  if (version != 1) return std::unexpected(base::Errorf("unsupported format_version {}", version));
  std::string locale;
  // The locale is read for its form alone; the value does not influence which names are stored.
  RETURN_IF_ERROR(base::ReadMember(doc, "locale", locale));
  std::map<std::string, std::string> resolved, plain;
  RETURN_IF_ERROR(base::ReadMember(doc, "item_names", plain));
  RETURN_IF_ERROR(base::ReadMember(doc, "resolved_item_names", resolved));
  // merge moves over just the keys that `resolved` lacks, so resolved names win. With resolved
  // {"5":"A"} and plain {"5":"B","6":"C"} the result is {"5":"A","6":"C"}.
  resolved.merge(plain);
  if (resolved.empty()) return std::unexpected(base::Error("no resolved_item_names"));
  std::map<uint32_t, std::string> out;
  for (const auto& [key, name] : resolved) {
    // Canonical keys keep the mapping unambiguous: "05" is refused, so it cannot compete with "5"
    // for the same item. 0 is not accepted as an item ID.
    auto id = ParseCanonicalInt<uint32_t>(key);
    if (!id || *id == 0) {
      return std::unexpected(base::Errorf("resolved_item_names: invalid item ID {}", base::Quote(key)));
    }
    if (base::TrimSpace(name).empty()) continue;  // a blank name fills no gap
    out[*id] = name;
  }
  return out;
}

std::string HexSHA256(std::string_view data) { return base::HexEncode(watcher::SHA256(data)); }

}  // namespace

// `reason` is the fixed word that clients and tests compare, `message` the text for people. The
// writer appends straight to reply.body, so the object has to be closed before the reply is
// returned.
Reply Refusal(int status, std::string_view reason, std::string_view message) {
  Reply reply;
  reply.status = status;
  base::JsonWriter w(reply.body);
  w.BeginObject().Key("error").String(message).Key("reject_reason").String(reason).EndObject();
  return reply;
}

// Returns all values of the header, so that callers can tell a missing header from a repeated one.
// The views point into `headers`, which must stay alive and unchanged while they are used.
std::vector<std::string_view> HeaderValues(const Headers& headers, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& h : headers) {
    if (h.name.size() == name.size() && base::ToLowerASCII(h.name) == base::ToLowerASCII(name)) {
      values.push_back(h.value);
    }
  }
  return values;
}

// Reads the faction from the end of the house key and looks up the ID by ruleset and faction.
// "Some_Realm_Horde" with ruleset "PvP" gives 113. Both names are compared with case, and an
// unknown one gives no ID, which keeps the event out of the market.
std::optional<uint32_t> HouseID(std::string_view houseKey, std::string_view ruleset) {
  if (houseKey.empty() || houseKey == "unresolved" || houseKey.front() == '_') return std::nullopt;
  // Searching from the right lets the part before the faction contain underscores of its own.
  const size_t cut = houseKey.rfind('_');
  if (cut == std::string_view::npos) return std::nullopt;
  const std::string_view faction = houseKey.substr(cut + 1);
  // The three columns are Alliance, Horde and Neutral, in the order the lines below index them.
  static const std::map<std::string_view, std::array<uint32_t, 3>> kTable = {
      {"PvE", {111, 114, 117}}, {"PvP", {110, 113, 116}}, {"RP", {119, 120, 121}}, {"RPPvP", {123, 124, 125}}};
  auto row = kTable.find(ruleset);
  if (row == kTable.end()) return std::nullopt;
  if (faction == "Alliance") return row->second[0];
  if (faction == "Horde") return row->second[1];
  if (faction == "Neutral") return row->second[2];
  return std::nullopt;
}

// Nearest-rank percentile: the result is one of the given values, without interpolation. The list
// must be sorted ascending; an empty one gives 0.
uint64_t Percentile(const std::vector<uint64_t>& ascending, int p) {
  if (ascending.empty()) return 0;
  const size_t n = ascending.size();
  // Adding 99 before the division rounds up. For five values, p = 10 gives 149 / 100 = 1, p = 50
  // gives 349 / 100 = 3 and p = 90 gives 549 / 100 = 5.
  size_t rank = (static_cast<size_t>(p) * n + 99) / 100;  // ceil(p*n/100)
  // p = 0 would give rank 0 and so an index before the first element; p above 100 would go past
  // the last.
  rank = std::clamp<size_t>(rank, 1, n);
  return ascending[rank - 1];
}

// Decodes the text into the client's own response type and discards the result, so a file that the
// client's decoder would reject is noticed before it is served.
base::Status CheckMarketJSON(std::string_view text) {
  ASSIGN_OR_RETURN(base::Json doc, base::ParseJson(text));
  if (!doc.is_object()) return std::unexpected(base::Error("market answer must be a JSON object"));
  watcher::MarketResponse decoded;
  return watcher::ReadValue(doc, decoded);
}

// The offset is read from options_, not from the parameter, which has been moved from by then.
// This relies on options_ being declared before clockOffsetNanos_.
Service::Service(Options options) : options_(std::move(options)), clockOffsetNanos_(options_.clockOffset.count()) {
  watcher::InitCrypto();
}

// Combines the clock from the options, or the system's, with the offset. It takes no lock, so it
// can be called with mu_ held, as most callers here do.
base::Time Service::now() const {
  const base::Time clock = options_.now ? options_.now() : base::Time::Now();
  return clock.Add(base::Duration(clockOffsetNanos_.load())).UTC();
}

base::Time Service::Now() const { return now(); }

// Replaces the offset instead of adding to it. Since code expiry and the rate limit use the same
// clock, moving it can also expire pending codes or end a limit early.
void Service::SetClockOffset(base::Duration offset) { clockOffsetNanos_.store(offset.count()); }

base::Result<IssuedCode> Service::IssueCode(std::string_view code) {
  std::string text(code);
  if (text.empty()) text = RandomCode();
  // Couple trims the code it receives, so a code stored with blanks around it could not be
  // matched.
  if (base::TrimSpace(text) != text) return std::unexpected(base::Error("a coupling code has no surrounding blanks"));
  if (text.size() > 64) return std::unexpected(base::Error("a coupling code has at most 64 bytes"));
  std::lock_guard lock(mu_);
  const base::Time expires = now().Add(kCodeLifetime);
  // Issuing a pending code again renews its expiry. A code that was already spent becomes usable
  // once more, because Couple looks at the pending codes before the used ones.
  codes_[text] = expires;
  return IssuedCode{text, expires};
}

// Lifts the rate limit for all addresses at once; pending and used codes are left alone.
void Service::ForgetBadCodes() {
  std::lock_guard lock(mu_);
  badCodes_.clear();
}

// Says whether the address has reached kMaxBadCodes failed attempts within the window, and drops
// older ones on the way. Couple appends attempts in the order they arrive, so the oldest are at
// the front.
bool Service::rateLimitedLocked(const std::string& address, base::Time now) {
  auto it = badCodes_.find(address);
  if (it == badCodes_.end()) return false;
  auto& times = it->second;
  while (!times.empty() && now.Sub(times.front()) >= kBadCodeWindow) times.pop_front();
  // Removing the empty entry keeps the map from collecting addresses that failed once long ago.
  // `times` refers into that entry and must not be used after the erase.
  if (times.empty()) {
    badCodes_.erase(it);
    return false;
  }
  return times.size() >= static_cast<size_t>(kMaxBadCodes);
}

// Trades a valid code and a new public key for a device. The checks run before any device is
// stored, and the code is spent last, so a request refused for its key or name can be sent again,
// corrected, with the same code.
Reply Service::Couple(const Request& request) {
  if (auto refused = CheckJSONContentType(request)) return *refused;
  auto doc = base::ParseJson(request.body);
  if (!doc) return Refusal(400, "invalid_json", doc.error().message());
  std::string code, publicKey, name;
  if (!doc->is_object()) return Refusal(400, "invalid_payload", "body must be a JSON object");
  for (auto [member, target] : {std::pair{"code", &code}, {"public_key", &publicKey}, {"name", &name}}) {
    if (auto st = base::ReadMember(*doc, member, *target); !st) {
      return Refusal(400, "invalid_payload", st.error().message());
    }
  }

  std::lock_guard lock(mu_);
  const base::Time t = now();
  // Comes before the code is looked up, so a limited address is refused even with a correct code
  // and learns nothing about it.
  if (rateLimitedLocked(request.remoteAddr, t)) {
    return Refusal(429, "rate_limited", "too many invalid coupling codes; try again later");
  }
  std::string key(base::TrimSpace(publicKey));
  if (!base::IsLowerHex(key, 64))
    return Refusal(400, "invalid_public_key", "public_key must be 64 lower-case hex digits");
  // The check above guarantees 64 hex digits, so decoding cannot fail and gives the 32 bytes that
  // the next call reads.
  std::string keyBytes = *base::HexDecode(key);
  // Not every 32-byte string is a usable key; libsodium also rejects points of small order and
  // those outside the main subgroup.
  if (crypto_core_ed25519_is_valid_point(reinterpret_cast<const unsigned char*>(keyBytes.data())) != 1) {
    return Refusal(400, "invalid_public_key", "public_key is not an Ed25519 public key");
  }
  std::string deviceName(base::TrimSpace(name));
  // The limit applies to characters rather than bytes, so a name in a non-Latin script may be just
  // as long.
  if (CodePoints(deviceName) > kMaxDeviceNameChars || HasLineBreak(deviceName)) {
    return Refusal(400, "invalid_device_name", "device name must be one line of at most 120 characters");
  }
  const std::string codeText(base::TrimSpace(code));
  auto pending = codes_.find(codeText);
  // A code is still good at the very moment of its expiry, the same bound that StateJSON uses for
  // counting. An expired one is removed here and then handled like an unknown code.
  if (pending != codes_.end() && pending->second < t) {
    codes_.erase(pending);
    pending = codes_.end();
  }
  if (pending == codes_.end()) {
    // The request that spent this code, once more: its answer again.
    if (auto used = usedCodes_.find(codeText); used != usedCodes_.end()) {
      // The ID recorded for a used code belongs to a device stored under the same lock, so the
      // lookup finds it.
      const Device& device = devices_.at(used->second);
      // The key must match as well: a client whose first answer got lost receives it again, while
      // a spent code sent with another key counts as a failed attempt.
      if (device.publicKeyHex == key) return coupledAnswer(device);
    }
    // Wrong codes alone count towards the limit; a malformed key or name does not.
    badCodes_[request.remoteAddr].push_back(t);
    return Refusal(400, "invalid_coupling_code", "coupling code is unknown, expired or already used");
  }
  // The code is still pending at this point, so a 409 does not use it up.
  if (deviceByKey_.contains(key)) {
    return Refusal(409, "public_key_already_registered", "this public key belongs to a coupled device already");
  }
  codes_.erase(pending);

  Device device;
  device.id = nextDeviceID_++;
  device.name = deviceName;
  device.publicKeyHex = key;
  device.publicKey = std::move(keyBytes);
  device.createdAt = t;
  deviceByKey_[key] = device.id;
  usedCodes_[codeText] = device.id;
  // Built before the device is moved into the map, as the move would leave its name empty.
  Reply reply = coupledAnswer(device);
  devices_.emplace(device.id, std::move(device));
  return reply;
}

// Uses stored fields alone, none that change later, so a repeated coupling request gets the same
// answer as the first.
Reply Service::coupledAnswer(const Device& device) {
  Reply reply;
  reply.status = 201;
  base::JsonWriter w(reply.body);
  w.BeginObject();
  w.Key("device_id").Uint(device.id);
  w.Key("name").String(device.name);
  w.Key("status").String("active");
  w.Key("created_at").String(device.createdAt.FormatRFC3339());
  w.EndObject();
  return reply;
}

// Admits a request if it is signed by a coupled device for one of `types`. The steps run from form
// to signature to time, and the nonce is recorded last, so a refused request does not use up its
// nonce. The caller holds mu_ and may use the returned device pointer while it does.
std::expected<Service::Signed, Reply> Service::verifyLocked(const Request& request,
                                                            std::initializer_list<watcher::UploadType> types) {
  if (auto refused = CheckJSONContentType(request)) return std::unexpected(*refused);
  auto header = [&](std::string_view name) -> std::expected<std::string_view, Reply> {
    auto values = HeaderValues(request.headers, name);
    // A repeated header is refused because the signature covers one value and it would be unclear
    // which.
    if (values.size() != 1) {
      return std::unexpected(Refusal(400, "malformed_headers",
                                     fmt::format("{} header {}", values.empty() ? "missing" : "repeated", name)));
    }
    return values[0];
  };
  auto malformed = [](std::string_view name) {
    return std::unexpected(Refusal(400, "malformed_headers", fmt::format("malformed header {}", name)));
  };
  std::string_view values[6];
  const char* names[6] = {"X-Ambervale-Device-ID", "X-Ambervale-Type",           "X-Ambervale-Timestamp",
                          "X-Ambervale-Nonce",     "X-Ambervale-Content-SHA256", "X-Ambervale-Signature"};
  for (int i = 0; i < 6; ++i) {
    auto v = header(names[i]);
    if (!v) return std::unexpected(v.error());
    values[i] = *v;
  }
  // The order has to match `names`, as the refusals below pick the header's name by index.
  const auto [deviceText, type, timestampText, nonce, digest, signatureHex] =
      std::tuple(values[0], values[1], values[2], values[3], values[4], values[5]);
  auto deviceID = ParseCanonicalInt<uint64_t>(deviceText);
  if (!deviceID) return malformed(names[0]);
  auto timestamp = ParseCanonicalInt<int64_t>(timestampText);
  if (!timestamp) return malformed(names[2]);
  // These lengths stand for 16, 32 and 64 bytes. The check on the signature is also what allows
  // its decoding further down to be dereferenced without a test.
  if (!base::IsLowerHex(nonce, 32)) return malformed(names[3]);
  if (!base::IsLowerHex(digest, 64)) return malformed(names[4]);
  if (!base::IsLowerHex(signatureHex, 128)) return malformed(names[5]);

  const std::optional<watcher::UploadType> uploadType = watcher::ParseUploadType(type);
  // The type is part of the signed text, so a request signed for the market cannot be passed off
  // as an upload, or the other way round.
  if (!uploadType || std::find(types.begin(), types.end(), *uploadType) == types.end()) {
    return std::unexpected(
        Refusal(400, "wrong_type", fmt::format("type {} is not served by this endpoint", base::Quote(type))));
  }
  auto found = devices_.find(*deviceID);
  if (found == devices_.end()) {
    return std::unexpected(Refusal(401, "unknown_device", fmt::format("no device {} is coupled", *deviceID)));
  }
  Device& device = found->second;
  // The signature covers the digest and not the body itself; this comparison is what ties the body
  // to the signature.
  if (HexSHA256(request.body) != digest) {
    return std::unexpected(Refusal(400, "digest_mismatch", "X-Ambervale-Content-SHA256 is not the body's digest"));
  }
  const std::string canonical = watcher::CanonicalUploadBytes(device.id, *uploadType, *timestamp, nonce, digest);
  if (!watcher::VerifyEd25519(device.publicKey, canonical, *base::HexDecode(signatureHex))) {
    return std::unexpected(Refusal(401, "bad_signature", "signature does not verify with the device's key"));
  }
  const int64_t t = now().Unix();
  const int64_t skew = std::chrono::duration_cast<std::chrono::seconds>(kMaxClockSkew).count();
  // Both ends are included. With a skew of 60 seconds and a clock at 1000, timestamps 940 to 1060
  // pass while 939 and 1061 are refused.
  if (*timestamp < t - skew || *timestamp > t + skew) {
    return std::unexpected(Refusal(401, "stale_timestamp",
                                   fmt::format("timestamp {} is more than {} from the service's clock {}", *timestamp,
                                               base::FormatDuration(kMaxClockSkew), t)));
  }
  // Nonces older than the window cannot come back fresh; forget them.
  std::erase_if(device.nonces, [&](const auto& entry) { return entry.second < t - skew; });
  // One call both looks for the nonce and records it. Nonces are kept per device, so two devices
  // may use the same one.
  if (!device.nonces.emplace(std::string(nonce), *timestamp).second) {
    return std::unexpected(Refusal(401, "replayed_nonce", "this nonce was used before"));
  }
  return Signed{&device, *uploadType};
}

std::vector<uint32_t> Service::nameGapsLocked(const Device& device) const {
  // A set lists an item once however many events mention it, and returns the IDs in ascending
  // order.
  std::set<uint32_t> gaps;
  for (const auto& [hash, event] : device.events) {
    // Without the upper bound the cast would wrap: 4294967301 would turn into item 5.
    if (!event.ItemID || *event.ItemID <= 0 || *event.ItemID > std::numeric_limits<uint32_t>::max()) continue;
    const auto id = static_cast<uint32_t>(*event.ItemID);
    if (!names_.contains(id)) gaps.insert(id);
  }
  return {gaps.begin(), gaps.end()};
}

// Counts the upload and writes the common answer. It must run after the new events and names are
// stored, since the gaps it reports are worked out here. mu_ must be held.
Reply Service::uploadAnswer(Device& device, std::string_view body, int64_t newEvents, int64_t minutes) {
  device.uploads++;
  // The same body under a new nonce is accepted again; insert fails for a digest already known,
  // and that marks the repetition.
  if (!device.acceptedBodies.insert(HexSHA256(body)).second) device.repeatedUploads++;
  Reply reply;
  base::JsonWriter w(reply.body);
  w.BeginObject();
  w.Key("accepted").Bool(true);
  w.Key("upload_id").Uint(nextUploadID_++);
  w.Key("content_hash").String(HexSHA256(body));
  w.Key("received_at").String(now().FormatRFC3339Nano());
  w.Key("new_events").Int(newEvents);
  w.Key("minutes_granted").Int(minutes);
  w.Key("name_gaps").BeginArray();
  for (uint32_t id : nameGapsLocked(device)) w.Uint(id);
  w.EndArray();
  w.EndObject();
  return reply;
}

Reply Service::acceptEventsLocked(Device& device, std::string_view body) {
  auto doc = base::ParseJson(body);
  if (!doc) return Refusal(400, "invalid_json", doc.error().message());
  // Everything is decoded before anything is stored, so a refused body leaves no partial changes
  // behind.
  auto decoded = DecodeEvents(*doc);
  if (!decoded) return Refusal(400, "invalid_payload", decoded.error().message());
  int64_t fresh = 0;
  for (auto& event : *decoded) {
    if (event.ItemID && !event.ItemName.empty() && *event.ItemID > 0 &&
        *event.ItemID <= std::numeric_limits<uint32_t>::max()) {
      // A name that comes with an event fills a gap but does not replace a name already known,
      // unlike the names upload, which overwrites.
      names_.try_emplace(static_cast<uint32_t>(*event.ItemID), event.ItemName);
    }
    // The key needs its own copy, because the event it comes from is moved in the same call.
    const std::string hash = event.EventHash;
    // Hashes are compared within the device's own events. If an upload holds three events and one
    // is known, `fresh` becomes 2, duplicateEvents grows by one and two minutes are granted.
    if (device.events.try_emplace(hash, std::move(event)).second) {
      fresh++;
    } else {
      device.duplicateEvents++;
    }
  }
  // One credit minute per event that was new to the service.
  return uploadAnswer(device, body, fresh, fresh);
}

Reply Service::acceptNamesLocked(Device& device, std::string_view body) {
  auto doc = base::ParseJson(body);
  if (!doc) return Refusal(400, "invalid_json", doc.error().message());
  auto names = DecodeNames(*doc);
  if (!names) return Refusal(400, "invalid_payload", names.error().message());
  // A later upload replaces earlier names. Names are shared by all devices, so this can close gaps
  // for others as well.
  for (auto& [id, name] : *names) names_[id] = std::move(name);
  return uploadAnswer(device, body, 0, 0);
}

Reply Service::Upload(const Request& request) {
  // Held until the answer is complete, because the verified device pointer refers to shared state.
  std::lock_guard lock(mu_);
  auto verified = verifyLocked(request, {watcher::UploadType::kEvents, watcher::UploadType::kNames});
  if (!verified) return verified.error();
  if (verified->type == watcher::UploadType::kEvents) return acceptEventsLocked(*verified->device, request.body);
  return acceptNamesLocked(*verified->device, request.body);
}

Reply Service::Market(const Request& request) {
  std::lock_guard lock(mu_);
  auto verified = verifyLocked(request, {watcher::UploadType::kMarket});
  if (!verified) return verified.error();
  Reply reply;
  // A configured text is returned unchanged, while the computed answer reflects the events stored
  // at this moment.
  reply.body = options_.marketJSON ? *options_.marketJSON : marketFromEventsLocked();
  return reply;
}

std::string Service::marketFromEventsLocked() const {
  struct Aggregate {
    std::vector<uint64_t> prices;
    uint64_t qty = 0;
    int64_t sold = 0;
    // Starts at the smallest value so that the first event sets it, even one with a negative
    // timestamp.
    int64_t updatedAt = std::numeric_limits<int64_t>::min();
  };
  // Ordered maps, so houses and their items appear by ascending ID and the same events give the
  // same lists.
  std::map<uint32_t, std::map<uint32_t, Aggregate>> houses;
  for (const auto& [id, device] : devices_) {
    for (const auto& [hash, event] : device.events) {
      auto house = HouseID(event.HouseID, event.Ruleset);
      // Leaves out events that cannot be assigned to a house and an item; the bounds also keep the
      // cast below from wrapping.
      if (!house || !event.ItemID || *event.ItemID <= 0 || *event.ItemID > std::numeric_limits<uint32_t>::max()) {
        continue;
      }
      Aggregate& agg = houses[*house][static_cast<uint32_t>(*event.ItemID)];
      // An event without a usable price still counts for quantity and sales. An item with no price
      // at all gets 0 for the three percentiles.
      if (event.UnitPrice && *event.UnitPrice >= 0) agg.prices.push_back(static_cast<uint64_t>(*event.UnitPrice));
      if (event.Quantity > 0) agg.qty += static_cast<uint64_t>(event.Quantity);
      // Counts events whose type contains "sold" in any case, not the number of pieces sold.
      if (base::ToLowerASCII(event.Typ).find("sold") != std::string::npos) agg.sold++;
      agg.updatedAt = std::max(agg.updatedAt, event.Timestamp);
    }
  }
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("generated_at").Int(now().Unix());
  w.Key("houses").BeginArray();
  for (auto& [house, items] : houses) {
    w.BeginObject().Key("house_id").Uint(house).Key("items").BeginArray();
    for (auto& [item, agg] : items) {
      // Percentile expects ascending order. Prices 30, 10, 20 become 10, 20, 30, which gives p10 =
      // 10, median = 20 and p90 = 30.
      std::sort(agg.prices.begin(), agg.prices.end());
      w.BeginObject();
      w.Key("item_id").Uint(item);
      w.Key("p10").Uint(Percentile(agg.prices, 10));
      w.Key("median").Uint(Percentile(agg.prices, 50));
      w.Key("p90").Uint(Percentile(agg.prices, 90));
      w.Key("qty").Uint(agg.qty);
      w.Key("sold").Int(agg.sold);
      w.Key("updated_at").Int(agg.updatedAt);
      w.EndObject();
    }
    w.EndArray().EndObject();
  }
  w.EndArray();
  w.EndObject();
  return out;
}

// Takes the lock for the whole text, so the numbers in it belong to one moment.
std::string Service::StateJSON() const {
  std::lock_guard lock(mu_);
  const base::Time t = now();
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("devices").BeginArray();
  for (const auto& [id, device] : devices_) {
    w.BeginObject();
    w.Key("device_id").Uint(id);
    w.Key("name").String(device.name);
    w.Key("public_key").String(device.publicKeyHex);
    w.Key("created_at").String(device.createdAt.FormatRFC3339());
    w.Key("uploads").Uint(device.uploads);
    w.Key("events").Uint(device.events.size());
    w.Key("name_gaps").Uint(nameGapsLocked(device).size());
    w.Key("duplicate_events").Uint(device.duplicateEvents);
    w.Key("repeated_uploads").Uint(device.repeatedUploads);
    w.EndObject();
  }
  w.EndArray();
  // Expired codes stay in the map until someone tries them, so the map's size would be too high;
  // codes are counted by their expiry instead.
  w.Key("pending_codes").Uint(static_cast<uint64_t>(std::count_if(codes_.begin(), codes_.end(), [&](const auto& c) {
    return c.second >= t;
  })));
  // uploadAnswer takes one ID per accepted upload, so the number before the next ID is the last
  // one handed out.
  w.Key("uploads").Uint(nextUploadID_ - 1);
  w.Key("item_names").Uint(names_.size());
  w.EndObject();
  return out;
}

}  // namespace devservice

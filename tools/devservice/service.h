// The API logic of the local development service: one-time coupling codes and
// coupled devices, verification of signed requests, stored events and item
// names, and market statistics. Requests and answers are plain values, so the
// logic runs and is tested without a network; server.h puts it behind HTTP.
// All state lives in memory and is gone when the object goes. Thread-safe:
// one mutex guards the whole state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/walltime.h"
#include "internal/watcher/signature.h"
#include "internal/watcher/watcher.h"

namespace devservice {

// A request header. Names are compared without regard to ASCII letter case.
struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

struct Request {
  Headers headers;
  std::string body;
  std::string remoteAddr;  // the peer's address; the coupling rate limit counts per address
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

// A refusal: {"error":message,"reject_reason":reason}.
Reply Refusal(int status, std::string_view reason, std::string_view message);

// The values of the headers named `name` (any letter case), in request order.
std::vector<std::string_view> HeaderValues(const Headers& headers, std::string_view name);

// Coupling codes are valid this long after they were issued.
inline constexpr base::Duration kCodeLifetime = std::chrono::minutes(10);
// A signed request's timestamp may differ this much from the service's clock.
inline constexpr base::Duration kMaxClockSkew = std::chrono::minutes(5);
// After this many unknown or expired codes from one address within
// kBadCodeWindow, coupling from that address is refused with "rate_limited"
// until the oldest of them leaves the window.
inline constexpr int kMaxBadCodes = 5;
inline constexpr base::Duration kBadCodeWindow = std::chrono::minutes(10);
// Device names: at most this many characters (code points), one line.
inline constexpr size_t kMaxDeviceNameChars = 120;

struct IssuedCode {
  std::string code;
  base::Time expiresAt;
};

class Service {
 public:
  struct Options {
    base::Clock now;  // the system clock when empty
    // Added to that clock: a service whose clock is ahead (or, negative,
    // behind) the watcher's. SetClockOffset changes it later.
    base::Duration clockOffset{0};
    // A market answer served verbatim instead of statistics of the stored
    // events (checked with CheckMarketJSON).
    std::optional<std::string> marketJSON;
  };

  Service() : Service(Options{}) {}
  explicit Service(Options options);

  // Issues a one-time coupling code valid for kCodeLifetime: the given code,
  // or a fresh random one ("XXXX-XXXX") when it is empty. A code is text
  // without surrounding blanks, at most 64 bytes.
  [[nodiscard]] base::Result<IssuedCode> IssueCode(std::string_view code = {});

  // POST /api/watcher/couple. A code couples once; the same request again
  // (same code, same public key), as a watcher sends it when it did not
  // learn of the answer, gets the first answer again, with the same device.
  Reply Couple(const Request& request);
  // POST /api/watcher/upload: signed "events" bodies (at most
  // watcher::kMaxEventsPerUpload events) and "names" bodies.
  Reply Upload(const Request& request);
  // POST /api/watcher/market: signed "market" request with an empty body.
  Reply Market(const Request& request);

  // Forgets the failed coupling attempts, so no address is rate-limited.
  void ForgetBadCodes();

  // The service's clock, in UTC: the one it checks timestamps against and
  // sends in the Date header of every answer.
  base::Time Now() const;
  // Moves the service's clock by `offset` from the one of Options::now.
  void SetClockOffset(base::Duration offset);

  // Devices, counts and pending codes as a JSON object, for inspection.
  std::string StateJSON() const;

 private:
  struct Device {
    uint64_t id = 0;
    std::string name;
    std::string publicKeyHex;
    std::string publicKey;  // 32 bytes
    base::Time createdAt;
    std::map<std::string, watcher::EventInput> events;  // by event hash
    std::unordered_map<std::string, int64_t> nonces;    // nonce -> request timestamp
    uint64_t uploads = 0;
    // Events received again after the service had accepted them, and
    // uploads whose body equals one accepted before (a watcher that did not
    // learn of an acceptance sends the same body again).
    uint64_t duplicateEvents = 0;
    uint64_t repeatedUploads = 0;
    std::set<std::string> acceptedBodies;  // SHA-256 hex of accepted upload bodies
  };
  struct Signed {
    Device* device;
    watcher::UploadType type;
  };

  base::Time now() const;
  static Reply coupledAnswer(const Device& device);
  Reply uploadAnswer(Device& device, std::string_view body, int64_t newEvents, int64_t minutes);
  std::expected<Signed, Reply> verifyLocked(const Request& request, std::initializer_list<watcher::UploadType> types);
  Reply acceptEventsLocked(Device& device, std::string_view body);
  Reply acceptNamesLocked(Device& device, std::string_view body);
  std::vector<uint32_t> nameGapsLocked(const Device& device) const;
  std::string marketFromEventsLocked() const;
  bool rateLimitedLocked(const std::string& address, base::Time now);

  Options options_;
  std::atomic<int64_t> clockOffsetNanos_{0};
  mutable std::mutex mu_;
  std::map<std::string, base::Time> codes_;  // pending code -> expiry
  std::map<uint64_t, Device> devices_;
  std::map<std::string, uint64_t> usedCodes_;               // spent code -> the device it coupled
  std::map<std::string, uint64_t> deviceByKey_;             // public key hex -> device ID
  std::map<uint32_t, std::string> names_;                   // item ID -> name
  std::map<std::string, std::deque<base::Time>> badCodes_;  // address -> times of failed attempts
  uint64_t nextDeviceID_ = 1;
  uint64_t nextUploadID_ = 1;
};

// Checks that text is a market answer: a JSON object whose members have the
// answer's types and ranges.
[[nodiscard]] base::Status CheckMarketJSON(std::string_view text);

// The numeric auction house of a house key ("Realm_Faction", the faction
// after the last "_") under a ruleset, from the fixed table (PvE 111/114/117,
// PvP 110/113/116, RP 119/120/121, RPPvP 123/124/125 for Alliance, Horde,
// Neutral); nullopt for unresolved keys and anything not in the table.
std::optional<uint32_t> HouseID(std::string_view houseKey, std::string_view ruleset);

// The nearest-rank percentile p (1..100) of ascending values: the value at
// position ceil(p/100 * n), counting from 1; 0 for no values. The median is
// the 50th percentile, so of an even count the lower middle value.
uint64_t Percentile(const std::vector<uint64_t>& ascending, int p);

}  // namespace devservice

// The runner's test fixture, shared by the runner's test files: the local
// service (ambervale-devservice --control, found or started once per test
// program), a coupled device, account files in real temporary directories, a
// captured log and a fake clock.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/http.h"
#include "internal/base/json.h"
#include "internal/runner/runner.h"
#include "internal/runner/runner_peer_test.h"
#include "internal/testing/account_file.h"
#include "internal/testing/devservice/devservice.h"
#include "internal/testing/logrecords.h"
#include "internal/testing/testing.h"
#include "internal/watcherclient/sv.h"

namespace runner {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using watcherclient::SavedVariables;

using testing_util::kNothingListens;

// ---------------------------------------------------------------------------
// Account files.

// Item IDs that no other test (nor an earlier run against a long-running
// service) has used, since the service knows item names across devices.
inline uint32_t NewItemID() {
  static std::atomic<uint32_t> next{static_cast<uint32_t>(base::Time::Now().Unix() % 1000000) * 1000 + 1000};
  return next++;
}

using Ev = testing_util::AccountEvent;
using SV = testing_util::AccountFile;
using testing_util::AccountLua;

inline SavedVariables ParseFile(const std::string& path) {
  auto sv = watcherclient::ParseSavedVariables(testing_util::ReadFile(path));
  EXPECT_OK(sv);
  return sv ? std::move(*sv) : SavedVariables{};
}

// A WoW installation with its account folders, and the state file beside it.
struct World {
  testing_util::TempDir dir;
  std::string rootDir;  // the installation's folder; dir/wow when empty
  std::string root() const { return rootDir.empty() ? dir.Join("wow") : rootDir; }
  std::string path(std::string_view account) const {
    return (fs::path(root()) / "WTF" / "Account" / account / "SavedVariables" / "AmberVale.lua").string();
  }
  std::string write(std::string_view account, const SV& sv) const {
    std::string p = path(account);
    testing_util::WriteFile(p, AccountLua(sv));
    return p;
  }
  std::string statePath() const { return dir.Join("state.json"); }
};

// ---------------------------------------------------------------------------
// The clock and the service's answers.

class FakeClock {
 public:
  explicit FakeClock(base::Time t) : t_(t) {}
  // The time at an offset of one hour east, as a local clock would give it.
  base::Time Get() const {
    std::lock_guard lock(mu_);
    return t_.In(3600);
  }
  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    t_ = t_.Add(d);
  }

 private:
  mutable std::mutex mu_;
  base::Time t_;
};

// How the service answers, or what else happens to the request.
struct Answer {
  std::string name;
  base::Json script;            // the scripted answer, if any
  bool nothingListens = false;  // transport failure
  bool held = false;            // held until the caller is cancelled
};

// ---------------------------------------------------------------------------
// The fixture: a coupled device, a captured log and a fake clock.

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const testing_util::Endpoints* endpoints = testing_util::RequireShared();
    if (endpoints == nullptr) return;
    service_ = endpoints->http;
    url_ = service_.url;
    Control("reset");
    device_ = Coupled();
    sink_ = std::make_shared<base::StringSink>();
    logger_ = std::make_shared<base::Logger>(sink_, base::Level::kDebug);
  }
  void TearDown() override {
    if (!url_.empty()) Control("reset");
  }

  // A control request; fails the test unless the answer has `want` status.
  base::Json Control(std::string_view action, std::string body = "{}", int want = 200) {
    return testing_util::Control(service_, action, std::move(body), want);
  }
  void Script(const base::Json& answer) { Control("next", answer.dump()); }
  uint64_t Requests(std::string_view endpoint) { return testing_util::Requests(service_, endpoint); }
  // Runs one poll cycle with the upload answered as `answer` says.
  PollSummary PollWith(Runner& runner, const Answer& answer) {
    base::Context ctx = base::Context::Background().WithCancel();
    std::future<void> canceller;
    if (answer.held) {
      Script({{"endpoint", "upload"}, {"delay_ms", 600000}, {"status", 500}});
      canceller = CancelWhenHeld(ctx);
    } else if (!answer.script.is_null()) {
      base::Json s = answer.script;
      s["endpoint"] = "upload";
      Script(s);
    }
    PollSummary summary = runner.PollOnce(ctx);
    if (canceller.valid()) canceller.get();
    return summary;
  }
  // Cancels ctx once `count` requests are held by the service.
  std::future<void> CancelWhenHeld(const base::Context& ctx, int count = 1) {
    return std::async(std::launch::async, [this, ctx, count] {
      Control("await-held", fmt::format(R"({{"count":{},"timeout_ms":30000}})", count));
      ctx.Cancel();
    });
  }

  localfiles::DeviceIdentity Coupled() {
    auto identity = localfiles::GenerateIdentity();
    EXPECT_OK(identity);
    const std::string code = testing_util::IssueCode(service_);
    auto answer = api::NewAPIClient(url_)->Couple(base::Context::Background(), code, identity->PublicKey, "Test PC");
    EXPECT_OK(answer);
    if (answer) identity->DeviceID = answer->DeviceID;
    return *identity;
  }

  std::unique_ptr<Runner> NewRunner(const World& world, std::string_view url = "") {
    auto r = std::make_unique<Runner>();
    r->Config = localfiles::DefaultConfig();
    r->Config.ServerURL = url.empty() ? url_ : std::string(url);
    r->Config.WoWRoot = world.root();
    r->Identity = device_;
    r->State = localfiles::newEmptyState();
    r->StatePath = world.statePath();
    r->Client = api::NewAPIClient(r->Config.ServerURL);
    r->Logger = logger_;
    r->LoadOpts.Retries = -1;  // no pause after a failed load
    r->Now = [clock = clock_] { return clock->Get(); };
    r->SVQuiet = base::Duration::zero();  // the files here were all written a moment ago
    return r;
  }

  // The records logged since the last call, without their time.
  std::vector<std::string> Records() {
    const std::string all = sink_->contents();
    std::vector<std::string> out;
    size_t pos = seen_;
    while (pos < all.size()) {
      size_t end = all.find('\n', pos);
      if (end == std::string::npos) break;
      out.push_back(testing_util::WithoutTime(std::string_view(all.data() + pos, end - pos)));
      pos = end + 1;
    }
    seen_ = pos;
    return out;
  }
  // The records since the last call whose message is msg.
  std::vector<std::string> RecordsOf(std::string_view msg) {
    std::vector<std::string> out;
    const std::string needle = fmt::format(R"("msg":{})", testing_util::Q(msg));
    for (std::string& r : Records()) {
      if (r.find(needle) != std::string::npos) out.push_back(std::move(r));
    }
    return out;
  }

  testing_util::Endpoint service_;
  std::string url_;  // service_.url; empty when there is no service
  localfiles::DeviceIdentity device_;
  std::shared_ptr<base::StringSink> sink_;
  std::shared_ptr<base::Logger> logger_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(base::Time::FromUnix(1765699200));
  size_t seen_ = 0;
};

// A market answer with house 113 (PvP Horde) and 110 (PvP Alliance); qty
// tells answers apart.
inline std::string MarketBody(int64_t generatedAt, uint32_t qty = 5) {
  return fmt::format(
      R"({{"generated_at":{},"houses":[)"
      R"({{"house_id":113,"items":[{{"item_id":2770,"p10":1,"median":2,"p90":3,"qty":{},"sold":1,"updated_at":9}},)"
      R"({{"item_id":2771,"p10":1,"median":2,"p90":3,"qty":1,"sold":0,"updated_at":9}}]}},)"
      R"({{"house_id":110,"items":[{{"item_id":2772,"p10":4,"median":5,"p90":6,"qty":1,"sold":0,"updated_at":9}}]}}]}})",
      generatedAt, qty);
}

// A gateway's error page, as proxies answer.
inline const std::string kHTML = "<html><body><h1>502 Bad Gateway</h1></body></html>";

// Answers that refuse a request (upload or market), each with its name.
inline std::vector<Answer> Refusals() {
  return {
      {"accepted false", {{"status", 200}, {"body", R"({"accepted":false,"reject_reason":"duplicate"})"}}},
      {"400", {{"status", 400}, {"reason", "invalid_payload"}}},
      {"401", {{"status", 401}, {"reason", "bad_signature"}}},
      {"403", {{"status", 403}, {"reason", "device_revoked"}}},
      {"429", {{"status", 429}, {"reason", "rate_limited"}}},
      {"500 HTML", {{"status", 500}, {"body", kHTML}, {"content_type", "text/html"}}},
      {"502 HTML", {{"status", 502}, {"body", kHTML}, {"content_type", "text/html"}}},
      {"nothing listens", nullptr, true},
      {"held, then cancelled", nullptr, false, true},
  };
}

}  // namespace runner

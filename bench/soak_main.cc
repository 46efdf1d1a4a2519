// ambervale-soak: the watcher's runner for many poll cycles against the local
// service while the service answers badly at random, to see that nothing
// piles up in the process over time and that every event arrives in the end.
//
//   ambervale-soak --devservice build/ambervale-devservice [--cycles 10000]
//
// The pieces are wired as the run command wires them: a Runner with the real
// API client over the libcurl transport, a logger over the rotating log file
// (with a small limit, so that it rotates often), a state file, and three
// accounts' AmberVale.lua files in a temporary WoW folder. The service is
// ambervale-devservice with its control endpoints, started by this program.
//
// The runner's waits are replaced: a poll wait sleeps 2 ms whatever it asks
// for, a market wait a tenth of what it asks for. Every requested wait is
// recorded (the backoff must stay within BackoffMax). Between poll cycles, on
// the poll thread, the "game" appends one to three events with fresh hashes
// and a new scan marker to one account's file every few cycles, and drops
// from the file the events that the runner's state shows as uploaded (all but
// the last few), as the addon keeps its log short. A fault thread queues
// scripted answers for the upload and market endpoints (5xx with HTML bodies,
// 429, held requests, dropped, trickled and endless bodies).
//
// After the cycles the faults stop, and the runner goes on until the service
// holds every event written. The program prints a table and exits 1 when the
// resident memory grew by more than 10 % or 2 MiB (whichever is larger), the
// open descriptors or threads grew at all, a wait exceeded BackoffMax, more
// than 4 log backups existed, or an event is missing.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/heap_counter.h"
#include "internal/api/client.h"
#include "internal/api/http.h"
#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/lifecycle/logrotate.h"
#include "internal/localfiles/config.h"
#include "internal/localfiles/key.h"
#include "internal/localfiles/state.h"
#include "internal/runner/runner.h"
#include "internal/testing/devservice/devservice.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> kAccounts = {"Alpha", "Bravo", "Charlie"};
constexpr int kLogBackups = 4;
constexpr base::Duration kBackoffMax = 16s;
constexpr int kItems = 150;           // distinct item IDs of the game's events
constexpr size_t kKeepUploaded = 20;  // uploaded events the game keeps in its file
constexpr size_t kWindow = 5;         // samples taken at cycle 100 and at the end

[[noreturn]] void Die(std::string_view what) {
  std::cerr << "ambervale-soak: " << what << "\n";
  std::exit(2);
}

// ---------------------------------------------------------------------------
// What the process holds.

struct Sample {
  int64_t rssKiB = 0;  // after malloc_trim
  int64_t untrimmedKiB = 0;
  int64_t heapKiB = 0;  // operator new, in use
  int64_t fds = 0;
  int64_t threads = 0;
};

int64_t StatusField(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoll(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// The resident size is taken twice: as it is, and after malloc_trim has
// returned the allocator's free pages, which leaves what is in use (and its
// fragmentation). A market answer may take 64 MiB; glibc keeps the pages of
// such a body in the market thread's arena after it is freed.
Sample TakeSample() {
  Sample s;
  s.heapKiB = bench::HeapInUse() / 1024;
  s.untrimmedKiB = StatusField("VmRSS");
  ::malloc_trim(0);
  s.rssKiB = StatusField("VmRSS");
  s.threads = StatusField("Threads");
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    s.fds++;
  }
  s.fds--;  // the directory iterator's own descriptor
  return s;
}

// The smallest descriptor and thread counts of a window (a request in flight
// holds a socket for a moment), the last trimmed resident size and the
// largest untrimmed one. Samples are taken while the market thread waits.
struct Window {
  std::vector<Sample> samples;
  Sample Summary() const {
    Sample out = samples.back();
    for (const Sample& s : samples) {
      out.untrimmedKiB = std::max(out.untrimmedKiB, s.untrimmedKiB);
      out.fds = std::min(out.fds, s.fds);
      out.threads = std::min(out.threads, s.threads);
    }
    return out;
  }
};

// ---------------------------------------------------------------------------
// The service's control endpoints.

class Control {
 public:
  explicit Control(std::string url)
      : service_{.url = std::move(url)}, http_(api::NewCurlHTTPClient({.timeout = 30s})) {}

  base::Json Post(std::string_view action, std::string body = "{}") const {
    auto res = testing_util::PostControl(*http_, service_, action, std::move(body));
    if (!res) Die(fmt::format("control {}: {}", action, res.error().message()));
    if (res->status / 100 != 2) Die(fmt::format("control {}: HTTP {}: {}", action, res->status, res->body));
    auto doc = base::ParseJson(res->body);
    if (!doc) Die(fmt::format("control {}: {}", action, doc.error().message()));
    return *doc;
  }

 private:
  testing_util::Endpoint service_;
  std::shared_ptr<api::HTTPClient> http_;
};

uint64_t Requests(const base::Json& state, const std::string& endpoint) {
  const base::Json* e = base::FindMember(state["endpoints"], endpoint);
  return e == nullptr ? 0 : (*e)["requests"].get<uint64_t>();
}

// ---------------------------------------------------------------------------
// Scripted faults: for each request to the upload and market endpoints, with
// probability `rate`, a bad answer is queued before it arrives.

const std::string kHTML = "<html><body><h1>{} Bad Gateway</h1><p>upstream went away</p></body></html>";

class Faults {
 public:
  // kinds: the indexes into kKinds that may be picked.
  Faults(const Control& control, double rate, uint32_t seed, std::vector<int> kinds)
      : control_(control), rate_(rate), rng_(seed), kinds_(std::move(kinds)) {}

  ~Faults() { Stop(); }

  // What the service may be told to do; see pick.
  static constexpr const char* kKinds[] = {"500 html",     "502 html",        "503 html",
                                           "429",          "503 after delay", "delayed",
                                           "dropped body", "trickled body",   "endless body"};

  void Start() {
    thread_ = std::thread([this] { loop(); });
  }
  // Queues no more answers once this returns; queued ones stay queued.
  void Pause() {
    std::unique_lock lock(mu_);
    paused_ = true;
    cv_.wait(lock, [&] { return idle_; });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::map<std::string, int64_t>& Queued() const { return queued_; }

 private:
  void loop() {
    std::map<std::string, uint64_t> decided;  // by endpoint: requests already decided
    while (!stop_) {
      bool paused = false;
      {
        std::lock_guard lock(mu_);
        paused = paused_;
        if (paused_) {
          idle_ = true;
          cv_.notify_all();
        }
      }
      if (paused) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      const base::Json state = control_.Post("state");
      for (const std::string endpoint : {"upload", "market"}) {
        const uint64_t requests = Requests(state, endpoint);
        if (decided.contains(endpoint) && requests <= decided[endpoint]) continue;  // the last one not yet used
        decided[endpoint] = requests;
        if (std::uniform_real_distribution<double>(0, 1)(rng_) >= rate_) continue;
        const int n = kinds_[std::uniform_int_distribution<size_t>(0, kinds_.size() - 1)(rng_)];
        control_.Post("next", pick(n, endpoint).dump());
        queued_[kKinds[n]]++;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // A bad answer of kind kKinds[n] for the endpoint.
  base::Json pick(int n, const std::string& endpoint) {
    auto html = [](int status) {
      return base::Json{
          {"status", status}, {"body", fmt::format(fmt::runtime(kHTML), status)}, {"content_type", "text/html"}};
    };
    const int delay = std::uniform_int_distribution<int>(100, 400)(rng_);
    base::Json a;
    if (n <= 2) a = html(std::array{500, 502, 503}[static_cast<size_t>(n)]);
    if (n == 3) a = {{"status", 429}, {"reason", "rate_limited"}};
    if (n == 4) {
      a = html(503);
      a["delay_ms"] = delay;
    }
    // Held, then the service's own answer: slow, but a success.
    if (n == 5) a = {{"delay_ms", delay}};
    // The service's own answer cut off: for an upload, the service has the
    // events but the runner does not know it and sends them again.
    if (n == 6) a = {{"fault", "drop"}};
    // The market answer is too long to trickle in a soak; an HTML refusal is
    // not.
    if (n == 7) {
      a = endpoint == "upload" ? base::Json::object() : html(502);
      a["fault"] = "trickle";
      a["trickle_ms"] = 2;
    }
    if (n == 8) a = {{"fault", "endless"}};
    a["endpoint"] = endpoint;
    return a;
  }

  const Control& control_;
  const double rate_;
  std::mt19937 rng_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false;  // guarded by mu_
  bool idle_ = false;    // guarded by mu_: the loop saw paused_
  std::thread thread_;
  const std::vector<int> kinds_;
  std::map<std::string, int64_t> queued_;  // loop thread until Stop
};

// ---------------------------------------------------------------------------
// The game's side of the account files.

struct Event {
  uint64_t seq = 0;  // per account, from 0
  int64_t ts = 0;
  uint32_t item = 0;
  int64_t price = 0;
  std::string hash;
};

struct Account {
  std::string name;
  std::string path;
  std::deque<Event> events;  // in the file
  uint64_t nextSeq = 0;
  int64_t markerTs = 1765689600;
  std::string marker;
  std::map<std::string, uint64_t> markers;  // marker hash -> events written up to it (nextSeq)
  std::map<uint32_t, std::string> names;    // resolved item names
};

class Game {
 public:
  Game(const fs::path& root, uint32_t seed) : rng_(seed), seed_(seed) {
    for (const std::string& name : kAccounts) {
      Account a;
      a.name = name;
      fs::path dir = root / "WTF" / "Account" / name / "SavedVariables";
      fs::create_directories(dir);
      a.path = (dir / "AmberVale.lua").string();
      accounts_.push_back(std::move(a));
    }
    for (Account& a : accounts_) {
      append(a, 3);
      write(a);
    }
  }

  // One save of a random account: new events and a new marker, with the
  // events that the state shows as uploaded trimmed.
  void Step(const localfiles::PersistedState* state) {
    Account& a = accounts_[std::uniform_int_distribution<size_t>(0, accounts_.size() - 1)(rng_)];
    trim(a, state);
    // Names of items seen in earlier saves become known to the game.
    for (const Event& e : a.events) {
      if (e.seq + 3 < a.nextSeq) a.names.try_emplace(e.item, fmt::format("Item {}", e.item));
    }
    append(a, std::uniform_int_distribution<int>(1, 3)(rng_));
    write(a);
  }

  // Writes again every file that lost the game's last save to a concurrent
  // replacement by the watcher (both write the same path). Returns how many.
  int Repair() {
    int n = 0;
    for (Account& a : accounts_) {
      const std::string text = base::ReadFile(a.path).value_or(std::string());
      if (text.find(a.marker) == std::string::npos) {
        write(a);
        n++;
      }
    }
    repaired_ += n;
    return n;
  }

  uint64_t Written() const { return written_; }
  int64_t Repaired() const { return repaired_; }
  size_t LargestFile() const {
    size_t n = 0;
    for (const Account& a : accounts_) n = std::max(n, a.events.size());
    return n;
  }

 private:
  void append(Account& a, int n) {
    for (int i = 0; i < n; ++i) {
      Event e;
      e.seq = a.nextSeq++;
      e.ts = 1765690000 + static_cast<int64_t>(written_);
      e.item = 190000 + static_cast<uint32_t>(std::uniform_int_distribution<int>(0, kItems - 1)(rng_));
      e.price = std::uniform_int_distribution<int64_t>(100, 500000)(rng_);
      e.hash = fmt::format("{:04x}{:012x}", seed_ & 0xffff, written_++);
      a.events.push_back(std::move(e));
    }
    a.markerTs++;
    a.marker = fmt::format("{:016x}", rng_() * uint64_t{0x9E3779B97F4A7C15} + static_cast<uint64_t>(a.markerTs));
    a.markers[a.marker] = a.nextSeq;
  }

  void trim(Account& a, const localfiles::PersistedState* state) {
    if (state == nullptr) return;
    auto entry = state->Accounts.find(localfiles::accountStateKey(a.name));
    if (entry == state->Accounts.end() || !entry->second.HasUploaded) return;
    auto uploaded = a.markers.find(entry->second.UploadState.LastMarker.ContentHash);
    if (uploaded == a.markers.end()) return;
    const uint64_t upTo = uploaded->second;
    while (!a.events.empty() && a.events.front().seq + kKeepUploaded < upTo) a.events.pop_front();
    // Markers before the uploaded one cannot come back.
    std::erase_if(a.markers, [&](const auto& m) { return m.second < upTo; });
  }

  // In place, as the game writes.
  void write(const Account& a) const {
    std::string out = "AmbervaleDB = {\n\t[\"format_version\"] = 1,\n\t[\"player_name\"] = \"Thrall\",\n";
    out += "\t[\"realm\"] = \"Eastwind\",\n";
    out += fmt::format("\t[\"last_scan_marker\"] = {{ [\"timestamp\"] = {}, [\"content_hash\"] = \"{}\" }},\n",
                       a.markerTs, a.marker);
    out += "\t[\"agh_events\"] = {\n";
    for (const Event& e : a.events) {
      out += fmt::format(
          "\t\t{{ [\"typ\"] = \"auction_sold\", [\"timestamp\"] = {}, [\"item_id\"] = {}, [\"quantity\"] = 1, "
          "[\"unit_price\"] = {}, [\"house_id\"] = \"Eastwind_Horde\", [\"ruleset\"] = \"PvP\", "
          "[\"char_name\"] = \"Thrall\", [\"event_hash\"] = \"{}\" }},\n",
          e.ts, e.item, e.price, e.hash);
    }
    out += "\t},\n\t[\"item_name_gaps\"] = { },\n\t[\"resolved_item_names\"] = {";
    for (const auto& [id, name] : a.names) out += fmt::format(" [{}] = \"{}\",", id, name);
    out += " },\n}\n";
    std::ofstream f(a.path, std::ios::binary | std::ios::trunc);
    f << out;
    if (!f.flush()) Die("cannot write " + a.path);
  }

  std::mt19937_64 rng_;
  uint32_t seed_;
  std::vector<Account> accounts_;
  uint64_t written_ = 0;
  int64_t repaired_ = 0;
};

// ---------------------------------------------------------------------------
// The log: counts what the runner reports, then writes to the rotating file.

class CountingSink : public base::Sink {
 public:
  explicit CountingSink(std::shared_ptr<base::Sink> next) : next_(std::move(next)) {}
  [[nodiscard]] base::Result<size_t> Write(std::string_view data) override {
    auto has = [&](std::string_view msg) { return data.find(fmt::format(R"("msg":"{}")", msg)) != data.npos; };
    if (has("events upload accepted") || has("names upload accepted")) accepted++;
    if (has("upload failed with retryable server error (state unchanged)") ||
        has("upload failed due to network error (state unchanged)") ||
        has("upload rejected by server (state unchanged)")) {
      failed++;
    }
    if (has("upload rejected by server (state unchanged)")) rejected++;
    if (has("transient error in poll cycle, backing off")) failedCycles++;
    if (has("market data written to SavedVariables")) marketWrites++;
    if (has("market fetch failed due to network error (file untouched)") ||
        has("market fetch failed with retryable server error (file untouched)")) {
      marketFailed++;
    }
    bytes += static_cast<int64_t>(data.size());
    auto written = next_->Write(data);
    if (!written) writeErrors++;
    return written;
  }

  std::atomic<int64_t> accepted{0}, failed{0}, rejected{0}, failedCycles{0}, marketWrites{0}, marketFailed{0};
  std::atomic<int64_t> bytes{0}, writeErrors{0};

 private:
  std::shared_ptr<base::Sink> next_;
};

int CountBackups(const fs::path& dir, const std::string& logName) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(logName + ".")) n++;
  }
  return n;
}

int64_t Int(const std::string& text, std::string_view flag) {
  try {
    return std::stoll(text);
  } catch (...) {
    Die(fmt::format("invalid --{} {}", flag, text));
  }
}

// ---------------------------------------------------------------------------
// The steps of a soak run.

struct Options {
  std::string devservice;
  int64_t cycles = 0;  // poll cycles before the faults stop
  uint32_t seed = 0;
  int64_t logLimit = 0;
  int64_t saveEvery = 0;  // poll cycles between two saves of the game
  double rate = 0;        // share of the upload and market requests that get a bad answer
  bool defaultMalloc = false;
  std::vector<int> kinds;  // indexes into Faults::kKinds
};

// The command line, or the exit code when there is nothing to run (help, a
// bad flag). Dies on a bad value.
std::expected<Options, int> ParseOptions(int argc, char** argv) {
  std::string devservice = "build/ambervale-devservice", cyclesText = "10000", seedText = "1", logLimitText = "32768",
              everyText = "3", rateText = "0.7", kindsText;
  bool defaultMalloc = false;
  base::FlagSet flags("ambervale-soak", std::cerr);
  flags.String(&devservice, "devservice", "the ambervale-devservice program");
  flags.String(&cyclesText, "cycles", "poll cycles before the faults stop");
  flags.String(&seedText, "seed", "seed of the game and the faults");
  flags.String(&logLimitText, "log-limit", "size limit of the log file in bytes");
  flags.String(&everyText, "save-every", "poll cycles between two saves of the game");
  flags.String(&rateText, "fault-rate", "share of the upload and market requests that get a bad answer");
  flags.Bool(&defaultMalloc, "default-malloc", "keep glibc's adaptive malloc thresholds");
  flags.String(&kindsText, "faults", "the kinds of bad answers, comma-separated (default: all)");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto st = flags.Parse(args); !st) return std::unexpected(st.error().Is(base::ErrHelp()) ? 0 : 2);
  Options o;
  o.devservice = devservice;
  o.cycles = Int(cyclesText, "cycles");
  o.seed = static_cast<uint32_t>(Int(seedText, "seed"));
  o.logLimit = Int(logLimitText, "log-limit");
  o.saveEvery = std::max<int64_t>(1, Int(everyText, "save-every"));
  o.rate = std::stod(rateText);
  o.defaultMalloc = defaultMalloc;
  if (o.cycles < 200) Die("--cycles must be at least 200");
  for (int i = 0; i < static_cast<int>(std::size(Faults::kKinds)); ++i) {
    if (kindsText.empty() ||
        fmt::format(",{},", kindsText).find(fmt::format(",{},", Faults::kKinds[i])) != std::string::npos) {
      o.kinds.push_back(i);
    }
  }
  if (o.kinds.empty()) Die("no such fault kinds: " + kindsText);
  return o;
}

// Fixed thresholds: glibc otherwise raises them after a large block is freed
// (up to 32 MiB for mapping, 64 MiB for trimming), and then keeps the top of
// a thread's arena, where the last market answer of 64 MiB lay, resident for
// good. That is the allocator's cache, not the runner's; with fixed
// thresholds the resident size follows what is in use.
void FixMallocThresholds() {
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

// The run's temporary folder, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() : root_(fs::temp_directory_path() / fmt::format("ambervale-soak-{}", ::getpid())) {
    fs::create_directories(root_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// The local service, started with its control endpoints, and this device
// coupled to it through the real client.
struct CoupledService {
  std::unique_ptr<base::ChildProcess> process;
  std::string url;
  localfiles::DeviceIdentity identity;
};

CoupledService StartAndCouple(const std::string& devservice) {
  const std::string code = "SOAK-TEST-1";
  auto service =
      base::ChildProcess::Start(devservice, {"--listen", "127.0.0.1:0", "--code", code, "--control", "--quiet"});
  if (!service) Die("start the service: " + service.error().message());
  auto url = (*service)->WaitForLine("listening on ");
  if (!url) Die("the service did not start: " + url.error().message());
  auto identity = localfiles::GenerateIdentity();
  if (!identity) Die(identity.error().message());
  auto coupled = api::NewAPIClient(*url)->Couple(base::Context::Background(), code, identity->PublicKey, "Soak PC");
  if (!coupled) Die("couple: " + coupled.error().message());
  identity->DeviceID = coupled->DeviceID;
  return {std::move(*service), *url, *identity};
}

// The log as the run command has it, over a rotating file with a small limit,
// counting what the runner reports.
struct SoakLog {
  fs::path dir;
  std::string name = "watcher.log";
  std::shared_ptr<lifecycle::rotatingFileWriter> file;
  std::shared_ptr<CountingSink> sink;
  std::shared_ptr<base::Logger> logger;
};

SoakLog OpenLog(const fs::path& root, int64_t limit) {
  SoakLog log;
  log.dir = root / "log";
  auto file = lifecycle::newRotatingFileWriter((log.dir / log.name).string(), limit, kLogBackups);
  if (!file) Die("open log: " + file.error().message());
  log.file = *file;
  log.sink = std::make_shared<CountingSink>(log.file);
  log.logger = std::make_shared<base::Logger>(log.sink, base::Level::kInfo);
  return log;
}

// Fills the runner as the run command does, with short intervals.
void ConfigureRunner(runner::Runner& runner, const CoupledService& service, const fs::path& root,
                     std::shared_ptr<base::Logger> logger) {
  runner.Config = localfiles::DefaultConfig();
  runner.Config.ServerURL = service.url;
  runner.Config.WoWRoot = (root / "wow").string();
  runner.Config.PollInterval = "1s";
  runner.Identity = service.identity;
  runner.State = localfiles::newEmptyState();
  runner.StatePath = (root / "state.json").string();
  runner.Client = api::NewAPIClient(service.url);
  runner.Logger = std::move(logger);
  runner.BackoffBase = 1s;
  runner.BackoffMax = kBackoffMax;
  runner.MarketInterval = 3s;
}

// What the runner's waits recorded.
struct WaitStats {
  base::Duration highestPoll{0}, highestMarket{0};
  int64_t waitsAboveMax = 0, pollWaits = 0, marketWaits = 0;
  int maxBackups = 0;
};

// The runner's waits (both runner threads): each poll wait is a cycle, in
// which the game saves, lost saves are repaired, log backups are counted and
// the windows are sampled; a market wait only marks the time when samples may
// be taken. Thread-safe.
class Cycles {
 public:
  Cycles(Game& game, const runner::Runner& runner, const SoakLog& log, int64_t saveEvery)
      : game_(game), runner_(runner), log_(log), saveEvery_(saveEvery) {}

  // Called on the thread that runs the poll loop, before it starts.
  void SetPollThread() { pollThreadID_ = std::this_thread::get_id(); }

  // The runner's Wait: a poll wait sleeps 2 ms, a market wait a tenth of d.
  bool Wait(const base::Context& ctx, base::Duration d) {
    const bool poll = std::this_thread::get_id() == pollThreadID_.load();
    base::Duration sleep = 2ms;
    {
      std::lock_guard lock(mu_);
      if (d > kBackoffMax) stats_.waitsAboveMax++;
      if (!poll) {
        marketWaiting_ = true;
        stats_.marketWaits++;
        stats_.highestMarket = std::max(stats_.highestMarket, d);
        sleep = d / 10;
      } else {
        pollCycle(d);
      }
    }
    const bool woke = ctx.Sleep(sleep);
    if (!poll) {
      std::lock_guard lock(mu_);
      marketWaiting_ = false;
    }
    return woke;
  }

  void WaitFor(int64_t cycles) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return cycle_ >= cycles; });
  }

  // No more saves from here on; lost saves are repaired every cycle.
  void EnterFinalPhase() {
    std::lock_guard lock(mu_);
    finalPhase_ = true;
  }

  uint64_t Written() const {
    std::lock_guard lock(mu_);
    return game_.Written();
  }

  // Takes the end window from the next cycles on; returns the cycles so far
  // once it is complete.
  int64_t TakeEndWindow() {
    std::unique_lock lock(mu_);
    sampleEnd_ = true;
    cv_.wait(lock, [&] { return last_.samples.size() >= kWindow; });
    return cycle_;
  }

  // After the runner has ended.
  void CountFinalBackups() { stats_.maxBackups = std::max(stats_.maxBackups, CountBackups(log_.dir, log_.name)); }
  const WaitStats& Stats() const { return stats_; }
  Sample AtCycle100() const { return first_.Summary(); }
  Sample AtEnd() const { return last_.Summary(); }

 private:
  // Under mu_.
  void pollCycle(base::Duration d) {
    stats_.pollWaits++;
    stats_.highestPoll = std::max(stats_.highestPoll, d);
    cycle_++;
    if (!finalPhase_ && cycle_ % saveEvery_ == 0) game_.Step(runner_.State.get());
    if (finalPhase_ || cycle_ % 50 == 0) (void)game_.Repair();
    if (cycle_ % 10 == 0) stats_.maxBackups = std::max(stats_.maxBackups, CountBackups(log_.dir, log_.name));
    if (cycle_ > 100 && first_.samples.size() < kWindow && marketWaiting_) first_.samples.push_back(TakeSample());
    if (sampleEnd_ && endFrom_ < 0) endFrom_ = cycle_;
    if (endFrom_ >= 0 && last_.samples.size() < kWindow && marketWaiting_) last_.samples.push_back(TakeSample());
    if (cycle_ % 1000 == 0) std::cerr << fmt::format("cycle {}\n", cycle_);
    cv_.notify_all();
  }

  Game& game_;
  const runner::Runner& runner_;
  const SoakLog& log_;
  const int64_t saveEvery_;
  std::atomic<std::thread::id> pollThreadID_;  // the thread that calls Run
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t cycle_ = 0;           // guarded by mu_: poll waits so far
  bool finalPhase_ = false;     // guarded by mu_
  bool sampleEnd_ = false;      // guarded by mu_: take the end window now
  int64_t endFrom_ = -1;        // guarded by mu_: the cycle at which the end window started
  Window first_, last_;         // guarded by mu_: the windows at cycle 100 and at the end
  WaitStats stats_;             // guarded by mu_ while the runner runs
  bool marketWaiting_ = false;  // guarded by mu_: the market thread is in a wait
};

// What the service holds in the end.
struct ServiceCount {
  uint64_t accepted = 0;  // events
  int64_t repeated = 0;   // uploads it had seen before
};

// Waits until the service holds every event the game wrote, for at most two
// minutes.
ServiceCount WaitForEveryEvent(const Control& control, const Cycles& cycles) {
  ServiceCount count;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    const base::Json state = control.Post("state");
    const base::Json& device = state["service"]["devices"][0];
    count.accepted = device["events"].get<uint64_t>();
    count.repeated = device["repeated_uploads"].get<int64_t>();
    if (count.accepted >= cycles.Written() || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  return count;
}

// Everything the report shows.
struct Outcome {
  bool runnerClean = false;
  bool serviceClean = false;
  double faultSeconds = 0, allSeconds = 0;
  int64_t finalCycles = 0;
  Sample atCycle100, atEnd;
  WaitStats waits;
  ServiceCount service;
  uint64_t written = 0;
};

int64_t RssAllowance(const Sample& atCycle100) { return std::max<int64_t>(atCycle100.rssKiB / 10, 2048); }

struct Check {
  std::string name;
  bool ok;
};

std::vector<Check> Checks(const Outcome& o, const CountingSink& sink) {
  return {
      {"runner ended cleanly", o.runnerClean},
      {"service exited with 0", o.serviceClean},
      {"resident memory within +10 % or +2 MiB", o.atEnd.rssKiB <= o.atCycle100.rssKiB + RssAllowance(o.atCycle100)},
      {"open descriptors not grown", o.atEnd.fds <= o.atCycle100.fds},
      {"threads not grown", o.atEnd.threads <= o.atCycle100.threads},
      {"no wait above BackoffMax", o.waits.waitsAboveMax == 0},
      {"at most 4 log backups", o.waits.maxBackups <= kLogBackups},
      {"log written without error", sink.writeErrors == 0},
      {"every event accepted", o.service.accepted == o.written},
  };
}

void PrintTable(const Options& opts, const Outcome& o, const CountingSink& sink, const Faults& faults,
                const Game& game) {
  const Sample& a = o.atCycle100;
  const Sample& b = o.atEnd;
  const WaitStats& w = o.waits;
  std::cout << fmt::format("soak: {} poll cycles with faults ({:.1f} s), {} cycles in all ({:.1f} s)\n", opts.cycles,
                           o.faultSeconds, o.finalCycles, o.allSeconds);
  std::cout << fmt::format("  failed poll cycles (backing off)      {} ({:.1f} %)\n", sink.failedCycles.load(),
                           100.0 * static_cast<double>(sink.failedCycles) / static_cast<double>(o.finalCycles));
  std::cout << fmt::format("  uploads accepted / failed (rejected)  {} / {} ({})\n", sink.accepted.load(),
                           sink.failed.load(), sink.rejected.load());
  std::cout << fmt::format("  market writes / failed fetches        {} / {}\n", sink.marketWrites.load(),
                           sink.marketFailed.load());
  std::string queuedKinds;
  for (const auto& [kind, n] : faults.Queued())
    queuedKinds += fmt::format("{}{} {}", queuedKinds.empty() ? "" : ", ", kind, n);
  std::cout << fmt::format("  faults queued                         {}\n", queuedKinds);
  std::cout << fmt::format("                                        cycle 100   end\n");
  std::cout << fmt::format("  resident memory (VmRSS, KiB), largest {:>9}   {:>9}\n", a.untrimmedKiB, b.untrimmedKiB);
  std::cout << fmt::format("  the same after malloc_trim            {:>9}   {:>9}   (allowed +{})\n", a.rssKiB,
                           b.rssKiB, RssAllowance(a));
  std::cout << fmt::format("  heap in use (operator new, KiB)       {:>9}   {:>9}\n", a.heapKiB, b.heapKiB);
  std::cout << fmt::format("  open descriptors (/proc/self/fd)      {:>9}   {:>9}\n", a.fds, b.fds);
  std::cout << fmt::format("  threads                               {:>9}   {:>9}\n", a.threads, b.threads);
  std::cout << fmt::format("  highest wait: poll {} s, market {} s; BackoffMax {} s; waits above it: {}\n",
                           std::chrono::duration_cast<std::chrono::seconds>(w.highestPoll).count(),
                           std::chrono::duration_cast<std::chrono::seconds>(w.highestMarket).count(),
                           std::chrono::duration_cast<std::chrono::seconds>(kBackoffMax).count(), w.waitsAboveMax);
  std::cout << fmt::format("  waits recorded: poll {}, market {}\n", w.pollWaits, w.marketWaits);
  std::cout << fmt::format("  log: {} KiB written, limit {} KiB, backups seen (max) {} of {}\n",
                           sink.bytes.load() / 1024, opts.logLimit / 1024, w.maxBackups, kLogBackups);
  std::cout << fmt::format("  events accepted of written            {} of {}\n", o.service.accepted, o.written);
  std::cout << fmt::format("  repeated uploads (service)            {}\n", o.service.repeated);
  std::cout << fmt::format("  game saves lost to a watcher rewrite  {} (written again)\n", game.Repaired());
  std::cout << fmt::format("  most events in one file               {}\n", game.LargestFile());
}

// Prints the failed checks and the verdict; true when all passed.
bool PrintVerdict(const std::vector<Check>& checks) {
  bool ok = true;
  for (const Check& c : checks) {
    if (!c.ok) {
      std::cout << "FAILED: " << c.name << "\n";
      ok = false;
    }
  }
  std::cout << (ok ? "soak passed\n" : "soak FAILED\n");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::expected<Options, int> opts = ParseOptions(argc, argv);
  if (!opts) return opts.error();
  if (!opts->defaultMalloc) FixMallocThresholds();

  const ScratchDir scratch;
  const fs::path& root = scratch.root();
  CoupledService service = StartAndCouple(opts->devservice);
  const Control control(service.url);
  SoakLog log = OpenLog(root, opts->logLimit);
  Game game(root / "wow", opts->seed);
  runner::Runner runner;
  ConfigureRunner(runner, service, root, log.logger);
  Cycles cycles(game, runner, log, opts->saveEvery);
  runner.Wait = [&](const base::Context& ctx, base::Duration d) { return cycles.Wait(ctx, d); };

  // The cycles with faults.
  Faults faults(control, opts->rate, opts->seed + 1, opts->kinds);
  base::Context ctx = base::Context::Background().WithCancel();
  base::Status runStatus = base::Ok();
  std::thread runThread([&] {
    cycles.SetPollThread();
    runStatus = runner.Run(ctx);
  });
  faults.Start();
  const auto started = std::chrono::steady_clock::now();
  cycles.WaitFor(opts->cycles);
  const auto faultsStopped = std::chrono::steady_clock::now();

  // Without faults, until the service holds every event written.
  faults.Pause();
  (void)control.Post("reset");  // drops queued answers, releases held requests
  cycles.EnterFinalPhase();
  Outcome outcome;
  outcome.service = WaitForEveryEvent(control, cycles);
  outcome.finalCycles = cycles.TakeEndWindow();
  const auto ended = std::chrono::steady_clock::now();

  ctx.Cancel();
  runThread.join();
  faults.Stop();
  cycles.CountFinalBackups();
  (void)log.file->Close();
  auto exitCode = service.process->Stop(SIGTERM);

  auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
  outcome.runnerClean = runStatus.has_value();
  outcome.serviceClean = exitCode.has_value() && *exitCode == 0;
  outcome.faultSeconds = seconds(faultsStopped - started);
  outcome.allSeconds = seconds(ended - started);
  outcome.atCycle100 = cycles.AtCycle100();
  outcome.atEnd = cycles.AtEnd();
  outcome.waits = cycles.Stats();
  outcome.written = game.Written();
  const std::vector<Check> checks = Checks(outcome, *log.sink);
  PrintTable(*opts, outcome, *log.sink, faults, game);
  return PrintVerdict(checks) ? 0 : 1;
}

// The runner's cycles over three accounts with generated 15 MB AmberVale.lua
// files (see sv_generator.h), against the reader alone on the same files:
//
//   BM_LoadThreeFiles       LoadSavedVariables of the three files
//   BM_PollCycleChanged     a poll cycle that must read them (each file's
//                           time changed, nothing due)
//   BM_PollCycleIdle        a poll cycle that finds them as they were
//   BM_MarketCycle          a market cycle writing an answer of 3 houses of
//                           20,000 items into the three files
//
// The service is a scripted in-memory HTTP client, so no network is used.
// Heap use is counted by bench/heap_counter.cc (a replaced operator new):
// "peak_heap" is the most a cycle held at once beyond what was in use
// before it, "retained_heap" what was still in use after it (the runner
// keeps no parsed file between cycles). Compare the processor times of the
// cycles with BM_LoadThreeFiles for their cost.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/heap_counter.h"
#include "bench/sv_generator.h"
#include "internal/api/client.h"
#include "internal/api/scripted_http.h"
#include "internal/base/atomic_file.h"
#include "internal/base/log.h"
#include "internal/localfiles/key.h"
#include "internal/localfiles/state.h"
#include "internal/runner/runner.h"
#include "internal/watcherclient/marketwrite.h"
#include "internal/watcherclient/sv.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> kAccounts = {"Alpha", "Bravo", "Charlie"};

const std::string& Text() {
  static const std::string* text = new std::string(bench::GenerateSavedVariables());
  return *text;
}

// A WoW installation in a temporary directory with the three accounts' files.
struct World {
  fs::path root;
  std::vector<std::string> paths;

  World() {
    root = fs::temp_directory_path() / fmt::format("ambervale-runner-bench-{}", ::getpid());
    for (const std::string& account : kAccounts) {
      fs::path dir = root / "WTF" / "Account" / account / "SavedVariables";
      fs::create_directories(dir);
      paths.push_back((dir / "AmberVale.lua").string());
    }
    Rewrite();
  }
  ~World() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  // The generated text in every file, last modified an hour ago.
  void Rewrite() const {
    for (const std::string& p : paths) {
      auto written = base::AtomicReplaceFile(p, Text());
      if (!written) std::abort();
    }
    Age(1h);
  }
  // Every file's modification time set to age before now.
  void Age(std::chrono::seconds age) const {
    for (const std::string& p : paths) {
      fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    }
  }
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

// A runner over the world whose state says that the files' events were
// uploaded, so that nothing is due; its service answers from `http`.
std::unique_ptr<runner::Runner> NewRunner(const World& world, std::shared_ptr<api::ScriptedHTTPClient> http) {
  auto file = watcherclient::ParseSavedVariables(Text());
  auto identity = localfiles::GenerateIdentity();
  if (!file || !file->LastScanMarker || !identity) std::abort();
  identity->DeviceID = 42;

  auto runner = std::make_unique<runner::Runner>();
  runner->Config = localfiles::DefaultConfig();
  runner->Config.ServerURL = "https://service.example";
  runner->Config.WoWRoot = world.root.string();
  runner->Identity = *identity;
  runner->State = localfiles::newEmptyState();
  for (size_t i = 0; i < kAccounts.size(); ++i) {
    localfiles::AccountState& entry = runner->State->Accounts[localfiles::accountStateKey(kAccounts[i])];
    entry.Account = kAccounts[i];
    entry.SVPath = world.paths[i];
    entry.HasUploaded = true;
    entry.UploadState.LastMarker = *file->LastScanMarker;
  }
  runner->StatePath = (world.root / "state.json").string();
  runner->Client = api::NewAPIClient(runner->Config.ServerURL, std::move(http));
  runner->Logger = std::make_shared<base::Logger>(std::make_shared<base::StringSink>(), base::Level::kInfo);
  return runner;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM", "RssAnon").
int64_t ProcStatus(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoll(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}

// Starts the peak resident size (VmHWM) afresh from the current one.
void ResetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Memory counters of one measured step. The heap counts operator new; the
// parser's large tables and file buffers are mapped directly and show only
// in the resident size.
struct Heap {
  int64_t peak = 0;         // heap
  int64_t retained = 0;     // heap
  int64_t peakRSS = 0;      // resident
  int64_t retainedRSS = 0;  // anonymous resident
};

template <class Step>
void Measure(Heap& heap, Step step) {
  const int64_t before = bench::ResetHeapPeak();
  ResetPeakRSS();
  const int64_t rssBefore = ProcStatus("VmRSS");
  const int64_t anonBefore = ProcStatus("RssAnon");
  step();
  heap.peak = std::max(heap.peak, bench::HeapPeak() - before);
  heap.retained = std::max(heap.retained, bench::HeapInUse() - before);
  heap.peakRSS = std::max(heap.peakRSS, ProcStatus("VmHWM") - rssBefore);
  heap.retainedRSS = std::max(heap.retainedRSS, ProcStatus("RssAnon") - anonBefore);
}

void Report(benchmark::State& state, const Heap& heap) {
  constexpr double kMB = 1 << 20;
  state.SetBytesProcessed(
      static_cast<int64_t>(static_cast<size_t>(state.iterations()) * Text().size() * kAccounts.size()));
  state.counters["peak_heap_MB"] = static_cast<double>(heap.peak) / kMB;
  state.counters["retained_heap_MB"] = static_cast<double>(heap.retained) / kMB;
  state.counters["peak_rss_MB"] = static_cast<double>(heap.peakRSS) / kMB;
  state.counters["retained_rss_MB"] = static_cast<double>(heap.retainedRSS) / kMB;
}

void BM_LoadThreeFiles(benchmark::State& state) {
  const World& world = TheWorld();
  Heap heap;
  for (auto _ : state) {
    Measure(heap, [&] {
      for (const std::string& p : world.paths) {
        auto sv = watcherclient::LoadSavedVariables(p, {});
        if (!sv) state.SkipWithError(sv.error().message().c_str());
        benchmark::DoNotOptimize(sv);
      }
    });
  }
  Report(state, heap);
}
BENCHMARK(BM_LoadThreeFiles)->Unit(benchmark::kMillisecond);

void BM_PollCycleChanged(benchmark::State& state) {
  const World& world = TheWorld();
  auto runner = NewRunner(world, std::make_shared<api::ScriptedHTTPClient>());
  Heap heap;
  std::chrono::seconds age = 1h;
  for (auto _ : state) {
    state.PauseTiming();
    age += 1s;  // a new modification time: the runner must read the files again
    world.Age(age);
    const int64_t loads = runner->SVLoads();
    state.ResumeTiming();
    Measure(heap, [&] {
      const runner::PollSummary summary = runner->PollOnce(base::Context::Background());
      if (summary.AccountsFound != 3 || summary.Failed != 0 || summary.EventsUploaded != 0) {
        state.SkipWithError("unexpected poll summary");
      }
    });
    if (runner->SVLoads() != loads + 3) state.SkipWithError("the cycle did not read every file");
  }
  Report(state, heap);
}
BENCHMARK(BM_PollCycleChanged)->Unit(benchmark::kMillisecond);

void BM_PollCycleIdle(benchmark::State& state) {
  const World& world = TheWorld();
  world.Age(1h);
  auto runner = NewRunner(world, std::make_shared<api::ScriptedHTTPClient>());
  (void)runner->PollOnce(base::Context::Background());  // finds the files idle
  const int64_t loads = runner->SVLoads();
  Heap heap;
  for (auto _ : state) {
    benchmark::DoNotOptimize(runner->PollOnce(base::Context::Background()));
  }
  // The memory of one more cycle, outside the timing: reading the counters
  // costs more than the cycle.
  Measure(heap, [&] { benchmark::DoNotOptimize(runner->PollOnce(base::Context::Background())); });
  if (runner->SVLoads() != loads) state.SkipWithError("an idle cycle read a file");
  Report(state, heap);
}
BENCHMARK(BM_PollCycleIdle)->Unit(benchmark::kMicrosecond);

// A market answer of three houses of 20,000 items each, the first of them the
// generated files' house.
std::string MarketAnswer() {
  auto file = watcherclient::ParseSavedVariables(Text());
  if (!file) std::abort();
  auto house = watcherclient::ContextHouse(*file);
  if (!house) std::abort();
  auto houseID = watcherclient::HouseForContext(house->houseKey, house->ruleset);
  if (!houseID) std::abort();
  std::string out = R"({"generated_at":1765689600,"houses":[)";
  for (uint32_t h = 0; h < 3; ++h) {
    out += fmt::format(R"({}{{"house_id":{},"items":[)", h == 0 ? "" : ",", h == 0 ? *houseID : 900 + h);
    for (uint32_t i = 0; i < 20000; ++i) {
      const uint64_t median = 10000 + (i * 7919u) % 9000000;
      out += fmt::format(R"({}{{"item_id":{},"p10":{},"median":{},"p90":{},"qty":{},"sold":{},"updated_at":{}}})",
                         i == 0 ? "" : ",", 2000 + i * 11, median * 8 / 10, median, median * 13 / 10, 1 + i % 500,
                         i % 97, 1765680000 + i);
    }
    out += "]}";
  }
  return out + "]}";
}

void BM_MarketCycle(benchmark::State& state) {
  const World& world = TheWorld();
  const std::string answer = MarketAnswer();
  Heap heap;
  for (auto _ : state) {
    state.PauseTiming();
    world.Rewrite();
    auto http = std::make_shared<api::ScriptedHTTPClient>();
    http->Answer(200, answer, "/api/watcher/market");
    auto runner = NewRunner(world, http);  // without market signatures: every file is written
    state.ResumeTiming();
    Measure(heap, [&] {
      const runner::MarketSummary summary = runner->MarketOnce(base::Context::Background());
      if (summary.Written != 3) state.SkipWithError("not every file was written");
    });
    state.PauseTiming();
    runner.reset();
    http.reset();
    state.ResumeTiming();
  }
  state.counters["answer_bytes"] = static_cast<double>(answer.size());
  auto decoded = watcher::DecodeMarketResponse(answer);
  if (decoded) state.counters["signature_bytes"] = static_cast<double>(watcherclient::MarketSignature(*decoded).size());
  Report(state, heap);
}
BENCHMARK(BM_MarketCycle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

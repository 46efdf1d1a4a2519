// Throughput of the SavedVariables reader, extraction and writer on a
// generated 16.6 MB AmberVale.lua (see sv_generator.h), the market and
// name-gap write-backs, each against a plain read of the same file from
// disk in the same run, and a rewrite with and without the copy of the
// bytes it replaces.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/lua_tokenizer.h"
#include "bench/sv_generator.h"
#include "internal/base/file.h"
#include "internal/base/paths.h"
#include "internal/base/walltime.h"
#include "internal/localfiles/backups.h"
#include "internal/lua/luaparser.h"
#include "internal/lua/luawriter.h"
#include "internal/watcherclient/marketwrite.h"
#include "internal/watcherclient/namegaps.h"
#include "internal/watcherclient/sv.h"
#include "internal/watcherclient/svrewrite.h"

namespace {

const std::string& File() {
  static const std::string* file = new std::string(bench::GenerateSavedVariables());
  return *file;
}

void BM_ParseLua(benchmark::State& state) {
  const std::string& file = File();
  for (auto _ : state) {
    auto globals = lua::ParseLua(file);
    if (!globals) state.SkipWithError(globals.error().message().c_str());
    benchmark::DoNotOptimize(globals);
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<size_t>(state.iterations()) * file.size()));
}
BENCHMARK(BM_ParseLua)->Unit(benchmark::kMillisecond);

void BM_ParseSavedVariables(benchmark::State& state) {
  const std::string& file = File();
  for (auto _ : state) {
    auto sv = watcherclient::ParseSavedVariables(file);
    if (!sv) state.SkipWithError(sv.error().message().c_str());
    benchmark::DoNotOptimize(sv);
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<size_t>(state.iterations()) * file.size()));
}
BENCHMARK(BM_ParseSavedVariables)->Unit(benchmark::kMillisecond);

// Freeing what BM_ParseLua made (the parse itself untimed). Target: at most
// 5% of BM_ParseLua.
void BM_FreeParsedTree(benchmark::State& state) {
  const std::string& file = File();
  for (auto _ : state) {
    state.PauseTiming();
    auto globals = lua::ParseLua(file);
    if (!globals) state.SkipWithError(globals.error().message().c_str());
    state.ResumeTiming();
    globals = std::unexpected(base::Error("freed"));
  }
}
BENCHMARK(BM_FreeParsedTree)->Unit(benchmark::kMillisecond);

// The poll's read: the market tables checked, not built.
void BM_ParseSavedVariablesForPoll(benchmark::State& state) {
  const std::string& file = File();
  for (auto _ : state) {
    auto sv = watcherclient::ParseSavedVariables(file, watcherclient::kSVExtractOptions);
    if (!sv) state.SkipWithError(sv.error().message().c_str());
    benchmark::DoNotOptimize(sv);
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<size_t>(state.iterations()) * file.size()));
}
BENCHMARK(BM_ParseSavedVariablesForPoll)->Unit(benchmark::kMillisecond);

// The floor of BM_ParseLua: a scalar tokenizer that converts the numbers and
// builds nothing (bench/lua_tokenizer.h).
void BM_TokenizeLua(benchmark::State& state) {
  const std::string& file = File();
  for (auto _ : state) {
    bench::TokenCount count;
    if (!bench::TokenizeLua(file, count)) state.SkipWithError("tokenizer refused the file");
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<size_t>(state.iterations()) * file.size()));
}
BENCHMARK(BM_TokenizeLua)->Unit(benchmark::kMillisecond);

// The AmbervaleDB value of the generated file, parsed once.
const lua::LuaValue& Root() {
  static const lua::LuaValue* root = [] {
    auto globals = lua::ParseLua(File());
    if (!globals) std::abort();
    return new lua::LuaValue(globals->at("AmbervaleDB"));
  }();
  return *root;
}

void BM_FormatLuaAssignment(benchmark::State& state) {
  const lua::LuaValue& root = Root();
  size_t written = 0;
  for (auto _ : state) {
    auto text = lua::FormatLuaAssignment("AmbervaleDB", root);
    written += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(written));
}
BENCHMARK(BM_FormatLuaAssignment)->Unit(benchmark::kMillisecond);

// Formatting as file writes do it: in pieces, without the whole text in
// memory.
void BM_WriteLuaAssignment(benchmark::State& state) {
  const lua::LuaValue& root = Root();
  size_t written = 0;
  const lua::LuaTextSink count = [&](std::string_view piece) -> base::Status {
    written += piece.size();
    benchmark::DoNotOptimize(piece.data());
    return base::Ok();
  };
  for (auto _ : state) {
    if (!lua::WriteLuaAssignment("AmbervaleDB", root, count)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(written));
}
BENCHMARK(BM_WriteLuaAssignment)->Unit(benchmark::kMillisecond);

// The generated file on disk, in a directory of its own that is removed
// when the program ends.
class BenchFile {
 public:
  BenchFile()
      : dir_(std::filesystem::temp_directory_path() / ("ambervale-bench-" + std::to_string(std::random_device{}()))),
        path_((dir_ / "AmberVale.lua").string()) {
    std::filesystem::create_directories(dir_);
    if (!watcherclient::atomicWriteFile(path_, File())) std::abort();
  }
  ~BenchFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  BenchFile(const BenchFile&) = delete;
  BenchFile& operator=(const BenchFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

const std::string& FilePath() {
  static const BenchFile file;
  return file.path();
}

// A market answer of the three PvP houses with 20,000 items each.
watcher::MarketResponse Response() {
  watcher::MarketResponse r;
  r.GeneratedAt = 1765689600;
  std::mt19937_64 rng(7);
  for (uint32_t house : {110u, 113u, 116u}) {
    watcher::MarketHouse h{house, {}};
    for (uint32_t i = 0; i < 20000; ++i) {
      uint64_t p = rng() % 1000000;
      h.Items.push_back({2000 + i, p, p * 2, p * 3, rng() % 5000, static_cast<int64_t>(rng() % 100), 1765680000});
    }
    r.Houses.push_back(std::move(h));
  }
  return r;
}

// Reading the file from disk and parsing it: what every poll does.
void BM_ReadFromDisk(benchmark::State& state) {
  const std::string& path = FilePath();
  for (auto _ : state) {
    auto bytes = base::ReadFileBytes(path);
    auto sv = watcherclient::ParseSavedVariables(bytes->view());
    if (!sv) state.SkipWithError(sv.error().message().c_str());
    benchmark::DoNotOptimize(sv);
  }
}
BENCHMARK(BM_ReadFromDisk)->Unit(benchmark::kMillisecond)->UseRealTime();

using Clock = std::chrono::steady_clock;

// One read of the file (bytes, parse, the tree freed) in seconds: the full
// parse (svtool check, the fresh read of a rewrite), or with the reader
// options of the poll's read.
double TimedRead(const std::string& path, const lua::ParseOptions& options = {}) {
  const auto start = Clock::now();
  {
    auto bytes = base::ReadFileBytes(path);
    auto sv = watcherclient::ParseSavedVariables(bytes->view(), options);
    if (!sv) std::abort();
    benchmark::DoNotOptimize(sv);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The file's text in the layout of the benchmark: as the game saves it, or
// as a write-back leaves it.
const std::string& Layout(int written) {
  static const std::string* rewritten = [] {
    auto sv = watcherclient::ParseSavedVariables(File());
    if (!sv) std::abort();
    auto text = lua::FormatLuaAssignment("AmbervaleDB", lua::LuaValue::OfTable(sv->RawRoot));
    if (!text) std::abort();
    return new std::string(std::move(*text));
  }();
  return written != 0 ? *rewritten : File();
}

// A whole write-back as the runner does it (fingerprint, read, parse,
// change, format, write, flush, rename), timed as the iteration, with one
// full read of the same file just before it (and one as the poll reads,
// poll_read_ms); the file is put back in its layout before each (which gives
// replace_ms) and read once, untimed. Reports read_ms and ratio, the
// write-back's time over the full read's. Target: a ratio of at most 1.5.
template <class Change>
void WriteBackAgainstRead(benchmark::State& state, const Change& change) {
  const std::string& path = FilePath();
  const std::string& text = Layout(static_cast<int>(state.range(0)));
  double read = 0;
  double pollRead = 0;
  double write = 0;
  double replace = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto restore = Clock::now();
    if (!watcherclient::atomicWriteFile(path, text)) std::abort();
    replace += std::chrono::duration<double>(Clock::now() - restore).count();
    // The first read after a write-back meets memory that another thread
    // has just given back; the read compared comes after it.
    TimedRead(path);
    state.ResumeTiming();
    read += TimedRead(path);
    pollRead += TimedRead(path, watcherclient::kSVExtractOptions);
    const auto start = Clock::now();
    auto result = watcherclient::RewriteSavedVariables(path, change);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result) state.SkipWithError(result.error().error.message().c_str());
    benchmark::DoNotOptimize(result);
    write += took;
    state.SetIterationTime(took);
  }
  state.counters["read_ms"] = benchmark::Counter(read * 1e3 / static_cast<double>(state.iterations()));
  state.counters["ratio"] = benchmark::Counter(write / read);
  state.counters["poll_read_ms"] = benchmark::Counter(pollRead * 1e3 / static_cast<double>(state.iterations()));
  // What replacing the file with bytes at hand takes (write, flush, rename),
  // which every write-back pays.
  state.counters["replace_ms"] = benchmark::Counter(replace * 1e3 / static_cast<double>(state.iterations()));
  // The write-back beyond that, over the read: what formatting and the
  // rest add that overlaps nothing.
  state.counters["beyond_replace"] = benchmark::Counter((write - replace) / read);
}

// The market write-back of an answer of the three PvP houses with 20,000
// items each, for an account on Eastwind_Horde.
void BM_MarketWriteBack(benchmark::State& state) {
  const watcher::MarketResponse response = Response();
  WriteBackAgainstRead(state, watcherclient::MarketDataChange(response, "Eastwind_Horde", "PvP"));
}
BENCHMARK(BM_MarketWriteBack)->ArgName("written")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// The name-gap write-back of 200 new gaps: the whole file written again.
void BM_NameGapsWriteBack(benchmark::State& state) {
  std::vector<uint32_t> gaps;
  for (uint32_t i = 0; i < 200; ++i) gaps.push_back(300000 + 7 * i);
  WriteBackAgainstRead(state, watcherclient::NameGapsChange(gaps));
}
BENCHMARK(BM_NameGapsWriteBack)->ArgName("written")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// One rewrite of the file as the name gaps' write-back does it (stat, read,
// parse, change, format, write, flush, rename), with the copy of the bytes
// it replaced that the runner keeps before each rewrite (KeepBackup: a
// private atomic write into the account's folder of copies, the oldest
// removed beyond the bounds) or without. The copy's extra write time is the
// ratio of the two.
void rewrite(benchmark::State& state, bool withCopy) {
  const std::string& path = FilePath();
  const std::string dir = base::JoinPath(base::DirName(path), "backups");
  watcherclient::SVRewriteOptions options;
  if (withCopy) {
    options.keepCopy = [&](std::string_view bytes) -> base::Status {
      auto kept = localfiles::KeepBackup(dir, bytes, base::Time::Now(), localfiles::BackupKind::kRewrite);
      if (!kept) return std::unexpected(kept.error());
      return base::Ok();
    };
  }
  uint32_t gap = 0;
  for (auto _ : state) {
    // Each rewrite changes the list, so that each one writes.
    auto written = watcherclient::RewriteSavedVariables(path, watcherclient::NameGapsChange({1 + ++gap % 2}), options);
    if (!written) state.SkipWithError(written.error().error.message().c_str());
  }
}
void BM_RewriteWithoutCopy(benchmark::State& state) { rewrite(state, false); }
void BM_RewriteWithCopy(benchmark::State& state) { rewrite(state, true); }
BENCHMARK(BM_RewriteWithoutCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RewriteWithCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

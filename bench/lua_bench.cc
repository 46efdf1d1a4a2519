// Throughput of the SavedVariables reader, extraction and writer on a
// generated 15 MB AmberVale.lua (see sv_generator.h).

#include <string>

#include <benchmark/benchmark.h>

#include "bench/sv_generator.h"
#include "internal/watcherclient/luaparser.h"
#include "internal/watcherclient/sv.h"

namespace {

const std::string& File() {
  static const std::string* file = new std::string(ambervale_bench::GenerateSavedVariables());
  return *file;
}

void BM_ParseLua(benchmark::State& state) {
  const std::string& file = File();
  for (auto _ : state) {
    auto globals = watcherclient::ParseLua(file);
    if (!globals) state.SkipWithError(globals.error().message().c_str());
    benchmark::DoNotOptimize(globals);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_ParseLua)->Unit(benchmark::kMillisecond);

void BM_ParseSavedVariables(benchmark::State& state) {
  const std::string& file = File();
  for (auto _ : state) {
    auto sv = watcherclient::ParseSavedVariables(file);
    if (!sv) state.SkipWithError(sv.error().message().c_str());
    benchmark::DoNotOptimize(sv);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_ParseSavedVariables)->Unit(benchmark::kMillisecond);

void BM_FormatLuaAssignment(benchmark::State& state) {
  auto globals = watcherclient::ParseLua(File());
  if (!globals) {
    state.SkipWithError(globals.error().message().c_str());
    return;
  }
  const watcherclient::LuaValue& root = globals->at("AmbervaleDB");
  size_t written = 0;
  for (auto _ : state) {
    auto text = watcherclient::FormatLuaAssignment("AmbervaleDB", root);
    written += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(written));
}
BENCHMARK(BM_FormatLuaAssignment)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Decoding a large market answer (3 houses of 20,000 items, about 100 bytes
// of JSON per item): through a Json tree (base::ParseJson and ReadValue)
// against the streaming decoder (DecodeMarketResponse). Besides time, each
// benchmark reports the most heap memory the decoding held at once beyond
// the answer's text ("peak_heap"), and that as a multiple of the text's size
// ("peak_per_answer_byte"); the text itself adds one more time its size.
//
// Heap use is counted by bench/heap_counter.cc, which replaces the global
// operator new and delete, so this program is separate from the other
// benchmarks.

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/heap_counter.h"
#include "internal/base/json.h"
#include "internal/watcher/market.h"

namespace {

// Three houses of 20,000 items each, with realistic magnitudes.
const std::string& Answer() {
  static const std::string* text = [] {
    auto* out = new std::string(R"({"generated_at":1765689600,"houses":[)");
    for (int h = 0; h < 3; ++h) {
      *out += fmt::format(R"({}{{"house_id":{},"items":[)", h == 0 ? "" : ",", 110 + 3 * h);
      for (uint32_t i = 0; i < 20000; ++i) {
        const uint64_t median = 10000 + (i * 7919u) % 9000000;
        *out += fmt::format(R"({}{{"item_id":{},"p10":{},"median":{},"p90":{},"qty":{},"sold":{},"updated_at":{}}})",
                            i == 0 ? "" : ",", 2000 + i * 11, median * 8 / 10, median, median * 13 / 10, 1 + i % 500,
                            i % 97, 1765680000 + i);
      }
      *out += "]}";
    }
    *out += "]}";
    return out;
  }();
  return *text;
}

template <class Decode>
void Run(benchmark::State& state, Decode decode) {
  const std::string& text = Answer();
  int64_t peak = 0;
  for (auto _ : state) {
    const int64_t before = bench::ResetHeapPeak();
    {
      auto result = decode(text);
      if (!result) state.SkipWithError(result.error().message().c_str());
      benchmark::DoNotOptimize(result);
    }
    peak = std::max(peak, bench::HeapPeak() - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["answer_bytes"] = static_cast<double>(text.size());
  state.counters["peak_heap"] = static_cast<double>(peak);
  state.counters["peak_per_answer_byte"] = static_cast<double>(peak) / static_cast<double>(text.size());
}

void BM_DecodeMarketThroughTree(benchmark::State& state) {
  Run(state, [](const std::string& text) -> base::Result<watcher::MarketResponse> {
    ASSIGN_OR_RETURN(base::Json doc, base::ParseJson(text));
    watcher::MarketResponse out;
    RETURN_IF_ERROR(watcher::ReadValue(doc, out));
    return out;
  });
}
BENCHMARK(BM_DecodeMarketThroughTree)->Unit(benchmark::kMillisecond);

void BM_DecodeMarketResponse(benchmark::State& state) {
  Run(state, [](const std::string& text) { return watcher::DecodeMarketResponse(text); });
}
BENCHMARK(BM_DecodeMarketResponse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

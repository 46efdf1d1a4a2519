// Decoding a large market answer in two shapes, about 100 bytes of JSON per
// item: 3 houses of 20,000 items (argument 3) and one house of 300,000 items
// (argument 1), through a Json tree (base::ParseJson and ReadValue) against
// the decoder (DecodeMarketResponse). Besides time, each
// benchmark reports the most heap memory the decoding held at once beyond
// the answer's text ("peak_heap"), and that as a multiple of the text's size
// ("peak_per_answer_byte"); the text itself adds one more time its size.
//
// The two Fetch benchmarks take the answer from a transport that hands it
// out in pieces of 16 KiB, as the network does, through APIClient: collected
// whole and then decoded (as answers were read before), against FetchMarket,
// which decodes the answer as it arrives. Their peak counts everything the
// fetch held, the answer's text included.
//
// Heap use is counted by bench/heap_counter.cc, which replaces the global
// operator new and delete, so this program is separate from the other
// benchmarks.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/heap_counter.h"
#include "internal/api/client.h"
#include "internal/api/http.h"
#include "internal/base/json.h"
#include "internal/watcher/market.h"

namespace {

// The answer of the given shape: 3 houses of 20,000 items each or one house
// of 300,000, with realistic magnitudes.
const std::string& Answer(int64_t houses) {
  static const std::string* text[2] = {};
  const std::string*& slot = text[houses == 1 ? 1 : 0];
  if (slot != nullptr) return *slot;
  const uint32_t items = houses == 1 ? 300000 : 20000;
  auto* out = new std::string(R"({"generated_at":1765689600,"houses":[)");
  for (int64_t h = 0; h < houses; ++h) {
    *out += fmt::format(R"({}{{"house_id":{},"items":[)", h == 0 ? "" : ",", 110 + 3 * h);
    for (uint32_t i = 0; i < items; ++i) {
      const uint64_t median = 10000 + (i * 7919u) % 9000000;
      *out += fmt::format(R"({}{{"item_id":{},"p10":{},"median":{},"p90":{},"qty":{},"sold":{},"updated_at":{}}})",
                          i == 0 ? "" : ",", 2000 + i * 11, median * 8 / 10, median, median * 13 / 10, 1 + i % 500,
                          i % 97, 1765680000 + i);
    }
    *out += "]}";
  }
  *out += "]}";
  slot = out;
  return *out;
}

template <class Decode>
void Run(benchmark::State& state, Decode decode) {
  const std::string& text = Answer(state.range(0));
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
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<size_t>(state.iterations()) * text.size()));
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
BENCHMARK(BM_DecodeMarketThroughTree)->Arg(3)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DecodeMarketResponse(benchmark::State& state) {
  Run(state, [](const std::string& text) { return watcher::DecodeMarketResponse(text); });
}
BENCHMARK(BM_DecodeMarketResponse)->Arg(3)->Arg(1)->Unit(benchmark::kMillisecond);

// Hands out the answer of a shape in pieces of 16 KiB.
class PiecesHTTPClient final : public api::HTTPClient {
 public:
  static constexpr size_t kPiece = 16384;

  explicit PiecesHTTPClient(const std::string& text) : text_(text) {}

  // The whole body, appended piece by piece as a transport collects it.
  [[nodiscard]] base::Result<api::HTTPResponse> Post(const base::Context&, const api::HTTPRequest&,
                                                     size_t maxBody) override {
    const std::string& text = text_;
    api::HTTPResponse response{.status = 200};
    for (size_t pos = 0; pos < text.size() && pos < maxBody; pos += kPiece) {
      response.body.append(text, pos, std::min({kPiece, text.size() - pos, maxBody - pos}));
    }
    return response;
  }

  [[nodiscard]] base::Result<std::unique_ptr<api::HTTPBodyStream>> Open(const base::Context&, api::HTTPRequest,
                                                                        size_t maxBody) override {
    return std::make_unique<Body>(text_, maxBody);
  }

 private:
  class Body : public api::HTTPBodyStream {
   public:
    Body(const std::string& text, size_t limit) : text_(text), limit_(std::min(limit, text.size())) {}
    int Status() const override { return 200; }
    [[nodiscard]] base::Result<size_t> Read(char* buf, size_t size) override {
      const size_t n = std::min({size, kPiece, limit_ - pos_});
      std::memcpy(buf, text_.data() + pos_, n);
      pos_ += n;
      return n;
    }

   private:
    const std::string& text_;
    size_t limit_;
    size_t pos_ = 0;
  };

  const std::string& text_;
};

localfiles::DeviceIdentity Device() {
  auto identity = localfiles::GenerateIdentity();
  if (!identity) std::abort();
  identity->DeviceID = 1;
  return *identity;
}

void RunFetch(benchmark::State& state, bool arriving) {
  const std::string& text = Answer(state.range(0));  // made before counting
  const localfiles::DeviceIdentity device = Device();
  auto http = std::make_shared<PiecesHTTPClient>(text);
  auto client = api::NewAPIClient("https://service.example", http);
  Run(state, [&](const std::string&) -> base::Result<watcher::MarketResponse> {
    if (arriving) return client->FetchMarket(base::Context::Background(), device);
    // The body as it was collected before it was decoded.
    ASSIGN_OR_RETURN(api::HTTPResponse response, http->Post(base::Context::Background(), {}, 64 << 20));
    return watcher::DecodeMarketResponse(response.body);
  });
}

void BM_FetchMarketCollectedWhole(benchmark::State& state) { RunFetch(state, false); }
BENCHMARK(BM_FetchMarketCollectedWhole)->Arg(3)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FetchMarketAsItArrives(benchmark::State& state) { RunFetch(state, true); }
BENCHMARK(BM_FetchMarketAsItArrives)->Arg(3)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Upstox feed on the tick path: one protobuf frame decoded into per-instrument
// messages and each normalised, as the feed thread does for every frame.
#include <benchmark/benchmark.h>

#include <string>

#include "broker/upstox/upstox_feed.h"
#include "feed_frames.h"

namespace {

void BM_UpstoxFeedFrame(benchmark::State& state) {
  const std::string frame = kestrelvane::bench::upstox_full_frame(static_cast<int>(state.range(0)), 1742185800000LL);
  for (auto _ : state) {
    for (const auto& message : kestrelvane::upstox::decode_feed_frame(frame))
      benchmark::DoNotOptimize(kestrelvane::upstox::normalize_feed_message(message));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UpstoxFeedFrame)->Arg(1)->Arg(23);

}  // namespace

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "broker/zerodha/kite_ticks.h"

namespace {

void put32(std::string& s, std::uint32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<char>((v >> sh) & 0xff));
}
void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>((v >> 8) & 0xff));
  s.push_back(static_cast<char>(v & 0xff));
}

// One ticker frame as the feed sends it during a chain subscription: an index
// full packet and `n` option full packets (with depth).
std::string chain_frame(int n) {
  std::string frame;
  put16(frame, static_cast<unsigned>(n + 1));
  put16(frame, 32);
  put32(frame, 256265);
  for (int i = 0; i < 6; ++i) put32(frame, 2250000 + i);
  put32(frame, 1742185800);
  for (int k = 0; k < n; ++k) {
    put16(frame, 184);
    put32(frame, 2560002 + 256 * static_cast<std::uint32_t>(k));
    for (int i = 0; i < 15; ++i) put32(frame, 12000 + i);
    for (int level = 0; level < 10; ++level) {
      put32(frame, 75);
      put32(frame, 12000 + level);
      put16(frame, 1);
      put16(frame, 0);
    }
  }
  return frame;
}

// Decoding one frame into ticks, per tick: what the ticker thread pays before on_tick.
void BM_KiteDecodeChainFrame(benchmark::State& state) {
  const int options = static_cast<int>(state.range(0));
  const std::string frame = chain_frame(options);
  for (auto _ : state) {
    auto decoded = kestrelvane::kite::decode_frame(frame);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations() * (options + 1));
}
BENCHMARK(BM_KiteDecodeChainFrame)->Arg(1)->Arg(22);

}  // namespace

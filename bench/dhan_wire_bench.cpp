// The Dhan wire layer on its hot paths: a frame of full packets through the
// feed decoder (the socket thread's work per frame) and the scrip master read
// (once per process, from a file of some 200,000 rows).
#include <cstring>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "broker/dhan/dhan_wire.h"

namespace {

using namespace kestrelvane;

void put(std::string& s, const void* p, std::size_t n) { s.append(static_cast<const char*>(p), n); }

std::string full_packet(std::uint32_t id, float ltp) {
  std::string s(1, '\x08');
  const std::uint16_t len = 162;
  put(s, &len, 2);
  s.push_back('\x02');
  put(s, &id, 4);
  put(s, &ltp, 4);
  s.resize(162, '\0');
  const float bid = ltp - 0.05f;
  std::memcpy(&s[74], &bid, 4);
  return s;
}

// 50 option packets in one frame.
void BM_DhanDecodeFullFrame50(benchmark::State& state) {
  std::string frame;
  for (std::uint32_t i = 0; i < 50; ++i) frame += full_packet(40000 + i, 100.0f + static_cast<float>(i));
  for (auto _ : state) {
    auto decoded = dhan::decode_feed_frame(frame);
    for (const auto& m : decoded.messages) benchmark::DoNotOptimize(dhan::normalize_tick(m));
  }
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_DhanDecodeFullFrame50);

void BM_DhanScripMaster200k(benchmark::State& state) {
  std::string csv =
      "SEM_EXM_EXCH_ID,SEM_SEGMENT,SEM_SMST_SECURITY_ID,SEM_INSTRUMENT_NAME,SEM_EXPIRY_CODE,SEM_TRADING_SYMBOL,"
      "SEM_LOT_UNITS,SEM_CUSTOM_SYMBOL,SEM_EXPIRY_DATE,SEM_STRIKE_PRICE,SEM_OPTION_TYPE,SEM_TICK_SIZE,"
      "SEM_EXPIRY_FLAG,SEM_EXCH_INSTRUMENT_TYPE,SEM_SERIES,SM_SYMBOL_NAME\n";
  for (int i = 0; i < 200000; ++i) {
    const int strike = 20000 + 50 * (i % 400);
    const char* type = i % 2 ? "CE" : "PE";
    csv += "NSE,D," + std::to_string(100000 + i) + ",OPTIDX,0,NIFTY-Mar2025-" + std::to_string(strike) + "-" + type +
           ",75.0,NIFTY 18 MAR " + std::to_string(strike) + ",2025-03-" + std::to_string(10 + i % 18) +
           " 14:30:00," + std::to_string(strike) + ".00000," + type + ",5.0000,W,OP,NA,NIFTY\n";
  }
  for (auto _ : state) {
    std::istringstream in(csv);
    benchmark::DoNotOptimize(dhan::ScripMaster::parse(in));
  }
  state.SetItemsProcessed(state.iterations() * 200000);
}
BENCHMARK(BM_DhanScripMaster200k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

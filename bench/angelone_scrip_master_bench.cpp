// Angel One instrument list: time and memory of reading a 100,000-record list
// (the size of the broker's daily file) into the look-up tables.
//
// Memory: the peak resident set is reset (/proc/self/clear_refs) after the JSON
// text is built, so `peak_extra_MB` is what the streaming read adds on top of
// the downloaded text; `text_MB` is the text itself (held while it is read),
// `table_MB` what stays afterwards.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "broker/angelone/scrip_master.h"
#include "proc_memory.h"

namespace {

using kestrelvane::angelone::ScripMaster;

// A list shaped like the broker's: index options of five underlyings over
// several expiries, the rest cash and futures rows.
std::string make_master(int records) {
  static const char* MONTHS[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  static const char* NAMES[] = {"NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY", "SENSEX"};
  std::string out = "[";
  out.reserve(static_cast<std::size_t>(records) * 240);
  for (int i = 0; i < records; ++i) {
    if (i) out += ",";
    if (i % 5 == 4) {
      out += fmt::format(
          R"({{"token":"{}","symbol":"STOCK{}-EQ","name":"STOCK{}","expiry":"","strike":"-1.000000","lotsize":"1","instrumenttype":"","exch_seg":"NSE","tick_size":"5.000000"}})",
          100000 + i, i, i);
      continue;
    }
    const char* name = NAMES[i % 5];
    const int day = 1 + (i / 5) % 28;
    const char* mon = MONTHS[(i / 140) % 12];
    const int strike = 10000 + 50 * ((i / 1680) % 400);
    const char* type = (i / 2) % 2 ? "PE" : "CE";
    out += fmt::format(
        R"({{"token":"{}","symbol":"{}{:02d}{}25{}{}","name":"{}","expiry":"{:02d}{}2025","strike":"{}.000000","lotsize":"75","instrumenttype":"OPTIDX","exch_seg":"{}","tick_size":"5.000000"}})",
        40000 + i, name, day, mon, strike, type, name, day, mon, strike * 100, name[0] == 'S' ? "BFO" : "NFO");
  }
  out += "]";
  return out;
}

using kestrelvane::bench::reset_peak;
using kestrelvane::bench::status_kb;

void BM_AngelOneScripMasterLoad(benchmark::State& state) {
  const std::string text = make_master(static_cast<int>(state.range(0)));
  double peak_extra_mb = 0.0;
  double table_mb = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak();
    const long before = status_kb("VmRSS:");
    state.ResumeTiming();
    {
      const ScripMaster m = ScripMaster::parse(text);
      benchmark::DoNotOptimize(m.size());
      table_mb = static_cast<double>(m.memory_bytes()) / (1024.0 * 1024.0);
    }
    state.PauseTiming();
    const long peak = status_kb("VmHWM:");
    if (before > 0 && peak > 0) peak_extra_mb = std::max(peak_extra_mb, (peak - before) / 1024.0);
    state.ResumeTiming();
  }
  state.counters["text_MB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["table_MB"] = table_mb;
  state.counters["peak_extra_MB"] = peak_extra_mb;
}
BENCHMARK(BM_AngelOneScripMasterLoad)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_AngelOneOptionLookup(benchmark::State& state) {
  const ScripMaster m = ScripMaster::parse(make_master(100000));
  const auto key = kestrelvane::angelone::parse_compact_core("NIFTY25MAR10000CE");
  for (auto _ : state) benchmark::DoNotOptimize(m.option(*key));
}
BENCHMARK(BM_AngelOneOptionLookup);

}  // namespace

/*
 * Times three things: loading a generated contract master, one lookup in the loaded table, and
 * decoding a partial feed message. Both master benchmarks take their text from the same generator,
 * so the lookup key has to agree with the rows it writes.
 */
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "broker/aliceblue/aliceblue_wire.h"

namespace {

namespace ab = kestrelvane::aliceblue;

// An NFO contract master of the size the broker publishes (about 90 000 rows,
// index options of four underlyings and stock options), in the real header.
std::string nfo_file(int rows) {
  std::string csv =
      "Exch,Exchange Segment,Symbol,Token,Instrument Type,Option Type,Strike Price,Instrument Name,"
      "Formatted Ins Name,Trading Symbol,Expiry Date,Lot Size,Tick Size\n";
  const char* underlyings[] = {"NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY", "RELIANCE", "TCS", "INFY", "SBIN"};
  const char* expiries[] = {"2025-03-20", "2025-03-27", "2025-04-03", "2025-04-24", "2025-05-29", "2025-06-26"};
  for (int i = 0; i < rows; ++i) {
    const std::string u = underlyings[i % 8];
    // Sixteen consecutive rows share a strike: a CE and a PE for each of the eight underlyings.
    // Row 17 is a BANKNIFTY CE at 10050.
    const int strike = 10000 + (i / 16) * 50;
    const char* type = (i / 8) % 2 ? "PE" : "CE";
    csv += "NFO,nse_fo," + u + "," + std::to_string(40000 + i) + ",OPTIDX," + type + "," + std::to_string(strike) +
           ".0," + u + ",x," + u + std::to_string(i) + type + "," + expiries[i % 6] + ",75,0.05\n";
  }
  return csv;
}

void BM_ContractMasterLoadNfo(benchmark::State& state) {
  const std::string csv = nfo_file(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Reading uses up the stream, so each pass makes a new one, and copying the text is timed too.
    std::istringstream in(csv);
    ab::ContractMaster m;
    benchmark::DoNotOptimize(m.load_csv(in));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ContractMasterLoadNfo)->Arg(90000)->Unit(benchmark::kMillisecond);

void BM_ContractMasterFindByCore(benchmark::State& state) {
  std::istringstream in(nfo_file(90000));
  ab::ContractMaster m;
  m.load_csv(in);
  // Row 0 has this underlying, expiry 2025-03-20, strike 10000 and CE, while its trading symbol
  // column reads NIFTY0CE.
  for (auto _ : state) benchmark::DoNotOptimize(m.find("NFO", "NIFTY2532010000CE"));
}
BENCHMARK(BM_ContractMasterFindByCore);

void BM_FeedBookPartialUpdate(benchmark::State& state) {
  ab::FeedBook book;
  book.name("NFO|43214", "NIFTY2532022500CE");
  (void)book.decode(R"({"t":"tk","e":"NFO","tk":"43214","lp":"101.50","bp1":"101.45","sp1":"101.55","v":"1000"})");
  // Carries no bid or ask; those came in the tk message decoded before the loop.
  const std::string tf = R"({"t":"tf","e":"NFO","tk":"43214","lp":"102.05","v":"1010"})";
  for (auto _ : state) {
    auto ev = book.decode(tf);
    benchmark::DoNotOptimize(ab::normalize_tick(ev.tick));
  }
}
BENCHMARK(BM_FeedBookPartialUpdate);

}  // namespace

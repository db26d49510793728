#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Utils/clock.h"
#include "Utils/logging.h"
#include "data/candle_store.h"
#include "data/candle_store_manager.h"

namespace {

using namespace kestrelvane;
using namespace std::chrono_literals;

// 2026-03-02 09:15 IST as a UTC instant.
Instant session_open(int day) {
  using namespace std::chrono;
  return Instant(sys_days(year{2026} / March / (2 + day)).time_since_epoch() + 3h + 45min);
}

// A clock that stands still, or jumps 6 s at every reading (so no cached
// resample is ever young enough).
class BenchClock final : public Clock {
 public:
  BenchClock(Instant start, std::chrono::microseconds step) : now_(start.time_since_epoch().count()), step_(step) {}
  Instant now() const override {
    return Instant(std::chrono::microseconds(now_.fetch_add(step_.count(), std::memory_order_relaxed)));
  }

 private:
  mutable std::atomic<long long> now_;
  std::chrono::microseconds step_;
};

// 2000 one-minute bars over six sessions, as the store holds at most.
CandleFrame six_sessions() {
  CandleFrame f;
  for (int d = 0; d < 6; ++d) {
    for (int m = 0; m <= 375; ++m) {
      const double o = 22000.0 + (d * 376 + m) % 97;
      f.push_back(Candle{session_open(d) + std::chrono::minutes(m), o, o + 3, o - 2, o + 1, 100.0, std::nullopt});
    }
  }
  return f;
}

// The stage-1 tick path: registry lookup, access stamp, fold into the forming
// bar (a seal every 1200 ticks). `state.range(0)` symbols take turns.
void BM_PushTickThroughRegistry(benchmark::State& state) {
  set_root_level(LogLevel::Warning);
  CandleStoreManager reg;
  std::vector<std::string> symbols;
  for (int i = 0; i < state.range(0); ++i) symbols.push_back("NIFTY26MAR" + std::to_string(22000 + 50 * i) + "CE");
  constexpr long long TICKS_PER_SESSION = 375LL * 60 * 20;  // one every 50 ms
  long long i = 0;
  for (auto _ : state) {
    const long long day = i / TICKS_PER_SESSION;
    const Instant ts = session_open(static_cast<int>(day % 20)) + std::chrono::milliseconds(50 * (i % TICKS_PER_SESSION));
    benchmark::DoNotOptimize(reg.push_tick(symbols[static_cast<std::size_t>(i % state.range(0))], 22000.0 + i % 13, 1.0, ts));
    ++i;
  }
  set_root_level(LogLevel::Info);
}
BENCHMARK(BM_PushTickThroughRegistry)->Arg(1)->Arg(23);

void BM_Resample5Min(benchmark::State& state, bool cached) {
  set_root_level(LogLevel::Warning);
  auto clock = std::make_shared<BenchClock>(session_open(6), cached ? 0us : std::chrono::microseconds(6s));
  install_clock(clock);
  auto store = CandleStore::from_dataframe(six_sessions(), "NIFTY");
  for (auto _ : state) {
    auto f = store->resample(5);
    benchmark::DoNotOptimize(f);
  }
  state.counters["bars_in"] = store->bar_count();
  install_clock(nullptr);
  set_root_level(LogLevel::Info);
}
BENCHMARK_CAPTURE(BM_Resample5Min, no_cache, false);
BENCHMARK_CAPTURE(BM_Resample5Min, cache, true);

// A tick that seals a bar in a store at its 2,000-bar cap: every iteration's
// tick falls in the next session minute. p50/p99 of the single ticks (ns)
// come from the steady clock around each call.
void BM_SealingTickAtCap(benchmark::State& state) {
  set_root_level(LogLevel::Warning);
  auto store = CandleStore::from_dataframe(six_sessions(), "NIFTY");
  std::vector<Instant> minutes;
  for (int d = 6; d < 60; ++d)
    for (int m = 0; m <= 375; ++m) minutes.push_back(session_open(d) + std::chrono::minutes(m));
  store->push_tick(22000.0, 1.0, minutes[0]);
  std::vector<double> took;
  took.reserve(minutes.size());
  std::size_t i = 1;
  for (auto _ : state) {
    if (i == minutes.size()) {
      state.SkipWithError("ran out of session minutes");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(store->push_tick(22000.0 + static_cast<double>(i % 13), 1.0, minutes[i]));
    took.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    ++i;
  }
  std::sort(took.begin(), took.end());
  if (!took.empty()) {
    state.counters["p50_ns"] = took[took.size() / 2];
    state.counters["p99_ns"] = took[took.size() * 99 / 100];
  }
  state.counters["bars"] = store->bar_count();
  set_root_level(LogLevel::Info);
}
BENCHMARK(BM_SealingTickAtCap)->Iterations(20000);

}  // namespace

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include "Utils/logging.h"
#include "Utils/redact.h"

namespace {

// A record below the root level must cost next to nothing: it sits on the tick path.
void BM_LogBelowLevel(benchmark::State& state) {
  kestrelvane::set_root_level(kestrelvane::LogLevel::Info);
  auto log = kestrelvane::get_logger("bench.tick");
  double price = 22500.5;
  for (auto _ : state) {
    log.debug("price {} qty {}", price, 75);
    benchmark::DoNotOptimize(price);
  }
}
BENCHMARK(BM_LogBelowLevel);

// Secrets the process remembers, as a session gathers them (a few; 64 at most).
void remember(int count) {
  for (int i = 0; i < count; ++i)
    kestrelvane::remember_secret("bench-remembered-secret-" + std::to_string(i) + "-x9Q2mZ7LkP0aB4cD8eF1gH");
}

// A record that is written: formatted, checked for control characters and
// remembered secrets, laid out by the root pattern into an output that drops
// it. The argument is how many secrets the process remembers.
void BM_LogRecord(benchmark::State& state) {
  remember(static_cast<int>(state.range(0)));
  auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  sink->set_formatter(kestrelvane::make_log_formatter(kestrelvane::ROOT_LOG_PATTERN));
  kestrelvane::add_root_sink(sink);
  kestrelvane::set_root_level(kestrelvane::LogLevel::Info);
  auto log = kestrelvane::get_logger("bench.order");
  const std::string symbol = "NIFTY26MAR22000CE";
  for (auto _ : state) log.info("[OrderExecutor.place] BUY {} qty {} @ {} tag {}", symbol, 75, 123.45, "kv-8f3a9c");
  kestrelvane::remove_root_sink(sink);
}

// The redactor over a peer's error text without a credential (first argument
// 0) and with one (1); the second argument is how many secrets are remembered.
void BM_Redact(benchmark::State& state) {
  remember(static_cast<int>(state.range(1)));
  const std::string text =
      state.range(0) == 1
          ? "HTTP 401: {\"s\":\"error\",\"code\":-16,\"message\":\"Could not authenticate the user\"} for GET "
            "https://api.broker.in/data/history?symbol=NSE:NIFTY50-INDEX&resolution=5&access_token=eyJ0eXAi.eyJp.sIg"
          : "HTTP 500: {\"s\":\"error\",\"code\":500,\"message\":\"Internal server error, please retry later\"} for "
            "GET https://api.broker.in/data/history?symbol=NSE:NIFTY50-INDEX&resolution=5&range_from=1710000000";
  for (auto _ : state) benchmark::DoNotOptimize(kestrelvane::redact(text));
}

// Registered in this order: the remembered secrets only grow.
BENCHMARK(BM_LogRecord)->Arg(0);
BENCHMARK(BM_Redact)->Args({0, 0})->Args({1, 0});
BENCHMARK(BM_LogRecord)->Arg(4);
BENCHMARK(BM_Redact)->Args({0, 4})->Args({1, 4});
BENCHMARK(BM_LogRecord)->Arg(64);
BENCHMARK(BM_Redact)->Args({0, 64})->Args({1, 64});

}  // namespace

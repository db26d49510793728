// Strategy documents of 100 rules: formatting, parsing and checking the text,
// and a whole import (check, create, read, save) into a database file.
#include <benchmark/benchmark.h>

#include "db/db_installer.h"
#include "preset_engine.h"
#include "strategy/strategy_document.h"
#include "strategy/strategy_manager.h"
#include "support/singletons.h"
#include "support/temp_data_dir.h"

using namespace kestrelvane;

namespace {

// 100 rules, 20 a group (the presets' between and derived forms included).
Json hundred_rule_record() {
  // Five groups of 20 make the hundred; a group with fewer preset rules repeats them until it has
  // 20.
  Json engine = bench::preset_engine(20);
  engine["min_confidence"] = 0.6;
  engine["timeframe"] = "5m";
  Json record = Json::object();
  record["slug"] = "hundred";
  // The rupee sign takes a multi-byte character through formatting and parsing.
  record["name"] = "Hundred ₹";
  record["description"] = "One hundred rules";
  record["indicators"] = Json::object();
  record["engine"] = engine;
  record["created_at"] = "2026-03-11T14:35:07";
  record["updated_at"] = "2026-03-11T14:35:07";
  record["timeframe"] = "5m";
  return record;
}

}  // namespace

static void BM_StrategyDocumentFormat100(benchmark::State& state) {
  const Json record = hundred_rule_record();
  for (auto _ : state) benchmark::DoNotOptimize(format_strategy_document(record));
}
BENCHMARK(BM_StrategyDocumentFormat100)->Unit(benchmark::kMillisecond);

static void BM_StrategyDocumentParse100(benchmark::State& state) {
  // Built once before the loop, so the formatting isn't part of the parse time.
  const std::string text = format_strategy_document(hundred_rule_record());
  for (auto _ : state) benchmark::DoNotOptimize(parse_strategy_document(text));
}
BENCHMARK(BM_StrategyDocumentParse100)->Unit(benchmark::kMillisecond);

static void BM_StrategyDocumentCheck100(benchmark::State& state) {
  const std::string text = format_strategy_document(hundred_rule_record());
  // A rejected document could end the check early and give a misleading time. SkipWithError
  // doesn't return, but the loop below then runs no iterations.
  if (!check_strategy_document(text).ok()) state.SkipWithError("the document does not pass");
  for (auto _ : state) benchmark::DoNotOptimize(check_strategy_document(text));
}
BENCHMARK(BM_StrategyDocumentCheck100)->Unit(benchmark::kMillisecond);

// What the window does with an accepted document, on a database file.
static void BM_StrategyDocumentImport100(benchmark::State& state) {
  test::TempDataDir dir;
  // The reset comes before the startup check and before the manager is fetched, so the reference
  // in store is not one taken before it.
  test::reset_all_singletons();
  run_startup_check();
  auto& store = strategy_manager();
  const std::string text = format_strategy_document(hundred_rule_record());
  int n = 0;
  for (auto _ : state) {
    const DocumentCheck check = check_strategy_document(text);
    // The counter gives each iteration a name of its own, so the store gains a strategy per pass
    // instead of meeting the same name again.
    const auto [ok, slug] = store.create("Imported " + std::to_string(n++));
    Json record = store.get(slug).value_or(Json::object());
    const Json fields = imported_fields(check.document);
    // Fields of the document replace those of the created record; keys the document doesn't supply
    // keep the values the store gave them.
    for (auto it = fields.begin(); it != fields.end(); ++it) record[it.key()] = it.value();
    if (!ok || !store.save(slug, record)) state.SkipWithError("the import was not stored");
  }
  // Runs before dir is destroyed at the end of the function.
  test::reset_all_singletons();
}
BENCHMARK(BM_StrategyDocumentImport100)->Unit(benchmark::kMillisecond);

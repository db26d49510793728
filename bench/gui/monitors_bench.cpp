// The log viewer's file view over a generated 100 MB detail-format file of
// about a million records (indexing, filtering, taking appended records), its
// live intake and re-filter, and one signal console refresh with five groups
// of ten rules and forty indicators.
#include "gui/gui_logging.h"

#include <malloc.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <QCoreApplication>
#include <QLineEdit>

#include "data/trade_state_manager.h"
#include "gui/popups/log_viewer.h"
#include "gui/popups/signal_console.h"
#include "gui/popups/stats_widget.h"
#include "gui/profit_loss/daily_pnl_widget.h"
#include <thread>

#include "db/connector.h"
#include "db/records_crud.h"
#include "db/storage_time.h"
#include "support/temp_data_dir.h"
#include "strategy/indicator_cache.h"

namespace kestrelvane {
namespace {

// Each name is padded to eight characters, the length of CRITICAL, so the level column keeps one
// width.
const char* kLevels[] = {"DEBUG   ", "INFO    ", "WARNING ", "ERROR   ", "CRITICAL"};

// Builds record number i, closing newline included; the same i gives the same bytes. The clock
// reads i as milliseconds after 09:00 and wraps after six hours: i = 3661001 gives 10:01:01,001
// and, with i % 5 = 1, INFO. A negative i would make the remainders negative and index before
// kLevels.
std::string record(long i) {
  char line[256];
  const int n = std::snprintf(line, sizeof line,
                              "2026-12-15 %02ld:%02ld:%02ld,%03ld | %s | engine.module%ld:%ld | [Src%ld.method] "
                              "record number %ld with a little more text to fill\n",
                              9 + (i / 3600000) % 6, (i / 60000) % 60, (i / 1000) % 60, i % 1000, kLevels[i % 5],
                              i % 20, i % 400, i % 40, i);
  // snprintf returns the length the whole text needs, even when it had to cut it, so n is right
  // only while a record fits in 256 bytes; with a seven-digit i it takes about 130.
  return std::string(line, static_cast<std::size_t>(n));
}

// The 100 MB file, written once per run.
const std::filesystem::path& big_file() {
  // The lambda runs on the first call and later calls get the same path. The benchmarks call
  // big_file() ahead of their timed loops, so writing the file is not measured.
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / "kestrel_bench_100mb.log";
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::size_t written = 0;
    std::string chunk;
    // `written` moves only when a chunk of just over 1 MiB goes out: after 99 chunks it is still
    // below 104857600 bytes, after 100 it is past it and the loop ends.
    for (long i = 0; written < (100u << 20); ++i) {
      chunk += record(i);
      // Records 5, 102, 199 and so on are followed by three lines without a timestamp, so the file
      // is not simply one line per record.
      if (i % 97 == 5) chunk += "Traceback (most recent call last)\n  File \"a.py\", line 1, in f\n    boom()\n";
      if (chunk.size() > (1u << 20)) {
        out << chunk;
        written += chunk.size();
        chunk.clear();
      }
    }
    out << chunk;
    return p;
  }();
  return path;
}

// Bytes malloc has handed out: uordblks counts blocks from the heap, hblkhd those mapped
// separately, where large arrays usually land.
std::size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

void BM_IndexOneHundredMegabytes(benchmark::State& st) {
  const auto& path = big_file();
  std::size_t records = 0;
  std::size_t index_bytes = 0;
  std::size_t heap = 0;
  for (auto _ : st) {
    const std::size_t before = heap_in_use();
    LogFileIndex index;
    index.open(path);
    records = index.records().size();
    index_bytes = index.index_bytes();
    // Read while the index is still in scope, so the difference covers what it keeps after open().
    heap = heap_in_use() - before;
  }
  st.counters["records"] = static_cast<double>(records);
  st.counters["index_MB"] = static_cast<double>(index_bytes) / (1 << 20);
  st.counters["heap_after_MB"] = static_cast<double>(heap) / (1 << 20);
}
BENCHMARK(BM_IndexOneHundredMegabytes)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FilterAMillionRecords(benchmark::State& st) {
  LogFileIndex index;
  index.open(big_file());
  LogFilter f;
  // The conditions must agree with record() or nothing matches. Src8 needs i % 40 = 8, for example
  // i = 168, and then i % 5 is 3, so those records all carry ERROR, entry 3 of kLevels.
  f.level = 3;
  f.any_source = false;
  f.source = "Src8.method";
  f.text = "number 1";
  f.text_lower = "number 1";
  std::vector<std::uint32_t> out;
  for (auto _ : st) {
    index.newest_matching(f, 20000, out);
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["matches"] = static_cast<double>(out.size());
}
BENCHMARK(BM_FilterAMillionRecords)->Unit(benchmark::kMillisecond)->Iterations(5);

// The worst case: a text that matches nothing, every record read.
void BM_FilterAMillionRecordsTextOnlyNoMatch(benchmark::State& st) {
  LogFileIndex index;
  index.open(big_file());
  // Only the text is set, so level and source keep their defaults. The words are already lower
  // case and can serve as text_lower unchanged.
  LogFilter none;
  none.text = "no such words";
  none.text_lower = none.text;
  std::vector<std::uint32_t> out;
  for (auto _ : st) index.newest_matching(none, 20000, out);
}
BENCHMARK(BM_FilterAMillionRecordsTextOnlyNoMatch)->Unit(benchmark::kMillisecond)->Iterations(5);

// Appends to a copy, because the other benchmarks share the big file. Each iteration adds the same
// 1000 records and times one poll(); bytes_read beside bytes_appended shows whether the poll read
// more than the new tail.
void BM_TakeOneThousandAppendedRecords(benchmark::State& st) {
  const auto path = std::filesystem::temp_directory_path() / "kestrel_bench_tail.log";
  std::filesystem::copy_file(big_file(), path, std::filesystem::copy_options::overwrite_existing);
  LogFileIndex index;
  index.open(path);
  std::string block;
  for (long i = 0; i < 1000; ++i) block += record(5000000 + i);
  std::uint64_t read = 0;
  for (auto _ : st) {
    st.PauseTiming();
    {
      // The inner braces close the stream, which flushes the block to the file before poll() looks
      // for it.
      std::ofstream out(path, std::ios::binary | std::ios::app);
      out << block;
    }
    const auto before = index.bytes_read();
    st.ResumeTiming();
    index.poll();
    read = index.bytes_read() - before;
  }
  st.counters["bytes_read"] = static_cast<double>(read);
  st.counters["bytes_appended"] = static_cast<double>(block.size());
  std::filesystem::remove(path);
}
BENCHMARK(BM_TakeOneThousandAppendedRecords)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_BurstOfFiveThousandLinesDrained(benchmark::State& st) {
  LogViewerSettings s;
  // Intervals of about 17 minutes keep the popup's own schedule out of the figure; the loop below
  // drains the queue by calling _process_batch() itself.
  s.batch_ms = 1000000;
  s.status_ms = 1000000;
  LogPopup popup(nullptr, s);
  std::vector<QString> lines;
  for (long i = 0; i < 5000; ++i) lines.push_back(QString::fromStdString("INFO: " + record(i)).trimmed());
  for (auto _ : st) {
    for (const auto& l : lines) popup.append_log(l);
    while (popup.queued() > 0) popup._process_batch();
    st.PauseTiming();
    // Emptied off the clock, so that each burst starts from a cleared popup and not on top of the
    // previous 5000 lines.
    popup.clear_logs();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_BurstOfFiveThousandLinesDrained)->Unit(benchmark::kMillisecond);

void BM_RefilterTenThousandKeptEntries(benchmark::State& st) {
  LogViewerSettings s;
  s.batch_ms = 1000000;
  s.status_ms = 1000000;
  LogPopup popup(nullptr, s);
  for (long i = 0; i < 10000; ++i) popup.append_log(QString::fromStdString(record(i)).trimmed());
  bool flip = false;
  for (auto _ : st) {
    // QLineEdit does not emit textChanged when the text stays the same, so the two spellings
    // alternate to make each iteration a real change.
    popup.filter_box()->setText(flip ? "record" : "Record");
    flip = !flip;
  }
}
BENCHMARK(BM_RefilterTenThousandKeptEntries)->Unit(benchmark::kMillisecond);

// Stands in for the trading application: an empty tick queue and no WebSocket statistics.
class BenchView : public TradingAppView {
 public:
  std::optional<long long> tick_queue_size() const override { return 0; }
  std::optional<Json> websocket_statistics() const override { return std::nullopt; }
};

void BM_ConsoleRefreshFiveGroupsOfTenRules(benchmark::State& st) {
  SignalResult r;
  r.available = true;
  r.signal_value = "BUY_CALL";
  r.signal = OptionSignal::BUY_CALL;
  for (const char* g : {"BUY_CALL", "BUY_PUT", "EXIT_CALL", "EXIT_PUT", "HOLD"}) {
    Json rules = Json::array();
    // Results follow i, not the values beside them: i = 1 passes with 51.5 against 55. Rules 0, 3,
    // 6 and 9 fail, and six passes out of ten equal weights give the 0.6 confidence set below.
    for (int i = 0; i < 10; ++i)
      rules.push_back(Json{{"rule", "RSI(length=" + std::to_string(10 + i) + ") > 55.0"},
                           {"result", i % 3 != 0},
                           {"lhs_value", 50.5 + i},
                           {"rhs_value", 55.0},
                           {"weight", 1.0}});
    r.mutable_rule_results()[g] = rules;
    r.mutable_fired()[g] = false;
    r.mutable_confidence()[g] = 0.6;
  }
  // Lengths run from 2 to 41, so no two entries ask for a key with the same parameters.
  for (int i = 0; i < 40; ++i)
    r.mutable_indicator_values()[indicator_side_key("ema", Json{{"length", i + 2}}, 0, nullptr)] = {{"last", 25000.0 + i},
                                                                                          {"prev", 24990.0 + i}};
  // The state gets a shared copy of r, independent of this function's local. It has to be in place
  // before the first refresh.
  state_manager().get_state().set_option_signal_result(std::make_shared<const SignalResult>(r));
  BenchView view;
  DynamicSignalDebugPopup popup(&view);
  for (auto _ : st) popup.refresh();
}
BENCHMARK(BM_ConsoleRefreshFiveGroupsOfTenRules)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrelvane

namespace kestrelvane {
namespace {

void BM_DashboardRefreshAllTabs(benchmark::State& st) {
  auto& s = state_manager().get_state();
  s.set_current_position("Call");
  s.set_current_pnl(-120.0);
  s.set_mtf_results(Json{{"1", "BULLISH"}, {"5", "BEARISH"}, {"15", "NEUTRAL"}});
  StatsSettings settings;
  // Nearly 28 hours, so the refreshes measured are the explicit ones in the loop.
  settings.first_refresh_ms = 100000000;
  StatsWidget w(nullptr, true, settings);
  double pnl = 0.0;
  for (auto _ : st) {
    s.set_current_pnl(pnl += 1.0);  // a new value each time
    std::this_thread::sleep_for(std::chrono::milliseconds(0));
    w.refresh();
  }
}
BENCHMARK(BM_DashboardRefreshAllTabs)->Unit(benchmark::kMillisecond);

void BM_StripUnrealizedUpdate(benchmark::State& st) {
  test::TempDataDir data;  // the strip reads and writes its rows there, never in the working folder
  DailyPnLSettings settings;
  settings.reset_check_ms = 100000000;
  settings.unrealized_ms = 100000000;
  DailyPnLWidget w(nullptr, nullptr, nullptr, settings);
  double v = 0.0;
  for (auto _ : st) w.on_unrealized_update(v += 1.5);
}
BENCHMARK(BM_StripUnrealizedUpdate)->Unit(benchmark::kMicrosecond);

// The start-up load of a day with 500 closed orders among 100,000 older ones.
void BM_StripStartUpLoad(benchmark::State& st) {
  // Filled once: the runner calls this function more than once.
  static test::TempDataDir data;
  static bool filled = false;
  auto db = get_db();
  // Later calls get 0, which is never used: the insert loop is skipped once `filled` is set.
  const long long session = filled ? 0 : sessions().create("PAPER");
  // One transaction spans all 100500 inserts, instead of a commit for each row.
  if (!filled) db->execute("BEGIN");
  const std::string today = storage_time::date(0);
  for (int i = 0; !filled && i < 100500; ++i) {
    // The older orders fall 500 to a day on the 200 days before today: i = 0 gives offset -1, i =
    // 99999 gives -200. The last 500 are today's. Minutes run from 10 to 59, so they always have
    // two digits.
    const std::string day = i < 100000 ? storage_time::date(-1 - i / 500) : today;
    db->execute(
        "INSERT INTO orders (session_id, symbol, position_type, quantity, pnl, status, exited_at) "
        "VALUES (?, 'NIFTY24DEC22500CE', 'Call', 65, ?, 'CLOSED', ?)",
        {Json(session), Json((i % 7) * 10.0 - 30.0), Json(day + "T10:" + std::to_string(10 + i % 50) + ":00")});
  }
  if (!filled) db->execute("COMMIT");
  filled = true;
  DailyPnLSettings settings;
  settings.reset_check_ms = 100000000;
  settings.unrealized_ms = 100000000;
  DailyPnLWidget w(nullptr, nullptr, nullptr, settings);
  for (auto _ : st) w.manual_refresh();
  // To be held against the 500 orders closed today; a larger count would mean older days were
  // taken in.
  st.counters["trades"] = static_cast<double>(w.trades());
}
BENCHMARK(BM_StripStartUpLoad)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrelvane

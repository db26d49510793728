/*
 * Checks how a finished backtest is turned into per-timeframe analysis bars and then into CSV
 * files. Bars come from the in-memory candle records if there are any, otherwise from a saved
 * debug log, and failing that from the trades alone, which carry much less detail. Small builders
 * at the top make records and trades with known numbers, and the later tests trace those through
 * the choice of source, the column layout, file naming and the final write. The file tests work in
 * a temporary folder so that they can compare its complete contents.
 */
#include "backtest/backtest_analysis.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_data_dir.h"

namespace kestrelvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a record of a bar on which the strategy was evaluated. Its gaps are deliberate: one
// indicator lacks its previous value, another its last one, one rule has no data, and the HOLD
// group has no confidence. The first test below relies on how each gap is filled.
DebugRecordPtr evaluated(const std::string& time, double close, const std::string& signal = "BUY_CALL") {
  auto r = std::make_shared<CandleDebugRecord>();
  r->time = time;
  r->spot_close = close;
  r->resolved_signal = signal;
  r->indicators = {{"rsi_14", true, 61.5, 58.25}, {"ema_9", false, 22510.5, std::nullopt},
                   {"atr", true, std::nullopt, 3.0}};
  DebugGroup buy{"BUY_CALL", 0.75, 0.6, true, {}};
  buy.rules.push_back({0, "RSI > 55", true, 2.0, 61.5, 55.0, 0, 0, "61.5 > 55", std::nullopt});
  buy.rules.push_back({1, "EMA rising", false, std::nullopt, std::nullopt, std::nullopt, 0, 0, "", "no data"});
  DebugGroup hold{"HOLD", std::nullopt, 0.6, false, {}};
  r->signal_groups = {buy, hold};
  return r;
}

// A record with a skip reason stands for a bar that was not evaluated; it must not become an
// analysis bar.
DebugRecordPtr skipped(const std::string& time, const std::string& reason) {
  auto r = std::make_shared<CandleDebugRecord>();
  r->time = time;
  r->spot_close = 1.0;
  r->skip_reason = reason;
  return r;
}

// The minute sets both time and price, so that each trade can be recognised: 10 gives an entry at
// 10:10, an exit at 10:15 and a spot price of 22510. It has to stay below 55 for the exit to
// remain within the hour.
BacktestTrade trade(double net, std::string signal, int minute) {
  BacktestTrade t;
  t.entry_time = DateTime::naive(2025, 1, 6, 10, minute);
  t.exit_time = DateTime::naive(2025, 1, 6, 10, minute + 5);
  t.spot_entry = 22500 + minute;
  t.net_pnl = net;
  t.signal_name = std::move(signal);
  return t;
}

TEST(AnalysisFromRecords, EvaluatedBarsOnlyWithTheirGroupsRulesAndIndicators) {
  const auto bars = analysis_bars_from_records(
      {skipped("2025-01-06 09:20:00", "WARMUP(1/15)"), evaluated("2025-01-06 10:05:00", 22513.25),
       evaluated("06/01/2025 10:10", 1.0), skipped("2025-01-06 12:00:00", "SIDEWAY")},
      "5m");
  // One of four records survives: two were skipped, and the third has its date in a form that
  // isn't read, so it is left out rather than failing the whole conversion.
  ASSERT_EQ(bars.size(), 1u);
  const BarAnalysis& b = bars[0];
  EXPECT_EQ(b.timestamp, DateTime::naive(2025, 1, 6, 10, 5));
  EXPECT_EQ(b.timeframe, "5m");
  EXPECT_DOUBLE_EQ(b.spot_price, 22513.25);
  EXPECT_EQ(b.signal, "BUY_CALL");
  // A group without a confidence is kept and shown as 0.0 instead of disappearing.
  EXPECT_EQ(b.confidence().dump(), R"({"BUY_CALL":0.75,"HOLD":0.0})");
  EXPECT_EQ(b.indicator_values()["rsi_14"].dump(), R"({"last":61.5,"prev":58.25})");
  // The gaps are filled differently: a missing previous value takes the last one, while a missing
  // last value becomes 0.0 and leaves the previous one alone.
  EXPECT_EQ(b.indicator_values()["ema_9"].dump(), R"({"last":22510.5,"prev":22510.5})");
  EXPECT_EQ(b.indicator_values()["atr"].dump(), R"({"last":0.0,"prev":3.0})");
  // The rules are tallied per group, in the record's order; the bar keeps no rule itself.
  EXPECT_TRUE(b.rule_results().empty());
  const std::vector<RuleTally> tallies = b.rule_tallies();
  ASSERT_EQ(tallies.size(), 2u);
  EXPECT_EQ(tallies[0].group, "BUY_CALL");
  EXPECT_EQ(tallies[0].passed, 1);
  EXPECT_EQ(tallies[0].total, 2);
  ASSERT_EQ(tallies[0].first_passed.size(), 1u);
  EXPECT_EQ(tallies[0].first_passed[0].rule, "RSI > 55");
  EXPECT_DOUBLE_EQ(tallies[0].first_passed[0].weight, 2.0);
  EXPECT_EQ(tallies[1].group, "HOLD");
  EXPECT_EQ(tallies[1].total, 0);
  const Json row = b.to_dict();
  EXPECT_EQ(row["rules_BUY_CALL_passed"], 1);
  EXPECT_EQ(row["rules_BUY_CALL_total"], 2);
  EXPECT_DOUBLE_EQ(row["rules_BUY_CALL_pass_rate"].get<double>(), 0.5);
  EXPECT_EQ(row["rules_HOLD_total"], 0);
}

// A bar made from a whole signal result keeps the same tallies as one that
// kept its rule results: the first three rules that passed, and the counts.
TEST(AnalysisFromRecords, ASummedUpBarTalliesAsTheWholeResultWould) {
  Json rules = Json::array();
  // Six rules, R0 to R5, with weights 1 to 6, of which only R1 fails.
  for (int i = 0; i < 6; ++i)
    rules.push_back({{"rule", "R" + std::to_string(i)}, {"result", i != 1}, {"weight", 1.0 + i}});
  // A rule without a result counts toward the total but not as passed, which makes 5 of 7.
  rules.push_back({{"rule", "no result"}});
  SignalResult whole;
  // A group whose value isn't a list must still appear, with a total of zero.
  whole.set_rule_results(Json{{"BUY_PUT", rules}, {"HOLD", "not a list"}});
  whole.mutable_confidence()["BUY_PUT"] = 0.4;
  // This bar shares ownership of a full copy of the result, while the summed-up one keeps only the
  // tallies. Their exported rows must match all the same.
  const BarAnalysis kept{DateTime::naive(2025, 1, 6, 10, 0), 1.0, "WAIT",
                         std::make_shared<const SignalResult>(whole), "15m"};
  const BarAnalysis summed = BarAnalysis::summed_up(DateTime::naive(2025, 1, 6, 10, 0), 1.0, "WAIT", whole, "15m");
  EXPECT_TRUE(summed.rule_results().empty());
  EXPECT_EQ(summed.confidence(), kept.confidence());
  EXPECT_EQ(summed.to_dict(), kept.to_dict());
  const std::vector<RuleTally> tallies = summed.rule_tallies();
  ASSERT_EQ(tallies.size(), 2u);
  EXPECT_EQ(tallies[0].passed, 5);
  EXPECT_EQ(tallies[0].total, 7);
  std::vector<std::string> shown;
  for (const auto& p : tallies[0].first_passed) shown.push_back(p.rule + " " + std::to_string(static_cast<int>(p.weight)));
  // R1 is passed over because it failed, so the three kept are R0, R2 and R3 in their original
  // order, not the three with the highest weight.
  EXPECT_THAT(shown, ElementsAre("R0 1", "R2 3", "R3 4"));
  EXPECT_EQ(tallies[1].total, 0);
}

TEST(AnalysisFromRecords, EmptySignalReadsWait) {
  auto r = std::make_shared<CandleDebugRecord>(*evaluated("2025-01-06 10:05:00", 1.0));
  // The change is made on a copy of the built record.
  r->resolved_signal = "";
  EXPECT_EQ(analysis_bars_from_records({r}, "5m").at(0).signal, "WAIT");
}

TEST(AnalysisFromTrades, OneBarPerTradeWithWinnerConfidence) {
  BacktestResult result;
  result.trades = {trade(120.5, "BUY_PUT", 0), trade(0.0, "", 10), trade(-40, "BUY_CALL", 20)};
  // With no timeframe requested, the bars are filed under "5m".
  const auto data = _build_analysis_from_trades(result, {});
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].first, "5m");
  const auto& bars = data[0].second;
  ASSERT_EQ(bars.size(), 3u);
  // A trade's confidence comes from its outcome: 0.7 for a net profit, 0.45 otherwise. A result of
  // exactly zero is not a profit, and a trade without a signal name reads BUY_CALL.
  EXPECT_EQ(bars[0].confidence().dump(), R"({"BUY_PUT":0.7})");
  EXPECT_EQ(bars[1].confidence().dump(), R"({"BUY_CALL":0.45})");
  EXPECT_EQ(bars[1].signal, "BUY_CALL");
  EXPECT_EQ(bars[2].confidence().dump(), R"({"BUY_CALL":0.45})");
  EXPECT_EQ(bars[0].timestamp, DateTime::naive(2025, 1, 6, 10, 0));
  EXPECT_DOUBLE_EQ(bars[1].spot_price, 22510);
  EXPECT_TRUE(bars[0].rule_results().empty());
  // Without trades there is no entry at all, not even an empty one for the requested label.
  EXPECT_TRUE(_build_analysis_from_trades(BacktestResult{}, {"5m"}).empty());
}

TEST(AnalysisData, ExecutionLabelFromRecordsOthersFromTheEngineShorterOnesEmpty) {
  BacktestResult result;
  // Makes 15m the execution timeframe, the one the candle records describe. Bars for 30m come from
  // the engine's own data, and 5m is finer than the run itself, so nothing exists for it.
  result.config.execution_interval_minutes = 15;
  result.debugger_entries = {evaluated("2025-01-06 10:00:00", 1.0), evaluated("2025-01-06 10:15:00", 2.0)};
  BarAnalysis thirty{DateTime::naive(2025, 1, 6, 10, 0), 3.0, "HOLD", nullptr, "30m"};
  result.analysis_data = {{"30m", {thirty}}};
  result.trades = {trade(5, "BUY_CALL", 0)};
  test::LogCapture logs;
  const auto data = _build_analysis_data(result, {"15m", "5m", "30m"});
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].first, "15m");
  ASSERT_EQ(data[0].second.size(), 2u);
  EXPECT_EQ(data[0].second[1].timeframe, "15m");
  EXPECT_DOUBLE_EQ(data[0].second[1].spot_price, 2.0);
  EXPECT_EQ(data[1].first, "30m");
  ASSERT_EQ(data[1].second.size(), 1u);
  EXPECT_DOUBLE_EQ(data[1].second[0].spot_price, 3.0);
  // A label without bars is absent from the data, so callers have to handle a null pointer.
  EXPECT_EQ(analysis_bars(data, "5m"), nullptr);
  // Two bars from the records and one from the engine. The trade adds none, because better sources
  // were found.
  EXPECT_TRUE(logs.contains("Strategy Analysis: loaded 3 bars from debug log across 2 timeframe(s)"));
}

class AnalysisFiles : public ::testing::Test {
 protected:
  // The folder has to exist first, as the tests open files in it directly.
  void SetUp() override { fs::create_directories(folder()); }
  test::TempDataDir dir_;
  fs::path folder() const { return dir_.path() / "exports"; }
};

TEST_F(AnalysisFiles, SourcesInOrderRecordsThenFileThenTrades) {
  BacktestResult result;
  result.trades = {trade(5, "BUY_CALL", 0)};

  // No records, a file named: read from the file.
  const fs::path file = folder() / "debug.json";
  {
    std::ofstream out(file);
    out << candle_debug_file_text({evaluated("2025-01-06 10:00:00", 7.0)}, DateTime::naive(2025, 1, 6, 15, 31, 2));
  }
  result.debug_log_path = file.string();
  auto data = _build_analysis_data(result, {"5m"});
  ASSERT_EQ(data.size(), 1u);
  EXPECT_DOUBLE_EQ(data[0].second.at(0).spot_price, 7.0);

  // A file whose records are all skipped: the trades.
  {
    std::ofstream out(file);
    out << candle_debug_file_text({skipped("2025-01-06 12:00:00", "SIDEWAY")}, DateTime::naive(2025, 1, 6));
  }
  data = _build_analysis_data(result, {"5m"});
  ASSERT_EQ(data.size(), 1u);
  // The 0.7 shows that the trade was used: it closed with a profit of 5, and the file offered no
  // evaluated bar.
  EXPECT_EQ(data[0].second.at(0).confidence().dump(), R"({"BUY_CALL":0.7})");

  // A missing or malformed file: a warning, then the trades.
  for (const char* body : {static_cast<const char*>(nullptr), "{not json"}) {
    fs::remove(file);
    if (body) std::ofstream(file) << body;
    test::LogCapture logs;
    data = _build_analysis_data(result, {"5m"});
    // 22500 is the entry price of the only trade, built with minute 0.
    EXPECT_EQ(data.at(0).second.at(0).spot_price, 22500);
    EXPECT_TRUE(logs.contains("could not read debug log"));
    // The direct reader throws on a bad file; it is _build_analysis_data that turns this into a
    // warning and moves on to the trades. Callers of the reader must handle the exception
    // themselves.
    EXPECT_THROW(_build_analysis_from_debug_log(file, result, {"5m"}), std::runtime_error);
  }

  // Nothing at all: empty.
  result.trades.clear();
  // The result still names the malformed file, so this also covers the case where each source in
  // turn has nothing to give.
  EXPECT_TRUE(_build_analysis_data(result, {"5m"}).empty());
}

TEST(AnalysisCsv, UnionOfColumnsInFirstSeenOrderEmptyCellsAndQuoting) {
  auto first = std::make_shared<SignalResult>();
  first->set_confidence({{"BUY_CALL", 0.7}});
  auto second = std::make_shared<SignalResult>();
  second->set_confidence({{"HOLD", 0.1}});
  second->set_indicator_values({{"macd,fast", {{"last", 1.5}, {"prev", 0.1}}}});
  // The two bars share no confidence group, and only the second has an indicator. Each row must
  // therefore be padded to the full set of columns, or its values would slide under the wrong
  // headings.
  const std::vector<BarAnalysis> bars = {
      {DateTime::naive(2025, 1, 6, 10, 0), 22500.0, "BUY_CALL", first, "5m"},
      {DateTime::naive(2025, 1, 6, 10, 5), 22512.35, "HOLD \"x\"", second, "5m"}};
  // A comma or a quote inside a field forces quoting, and inner quotes are doubled. Lines end in a
  // carriage return and line feed, and a whole price loses its decimal part: 22500.0 is written as
  // 22500.
  EXPECT_EQ(analysis_csv_text(bars),
            "timeframe,timestamp,spot_price,signal,overall_confidence,confidence_BUY_CALL,confidence_HOLD,"
            "\"indicator_macd,fast_last\",\"indicator_macd,fast_prev\"\r\n"
            "5m,10:00:00 06/01/25,22500,BUY_CALL,0.7,0.7,,,\r\n"
            "5m,10:05:00 06/01/25,22512.35,\"HOLD \"\"x\"\"\",0.1,,0.1,1.5,0.1\r\n");
}

TEST(AnalysisCsv, CellsInShortestRoundTripForm) {
  // Numbers are written with just enough digits to read back as the same double, so 0.1 + 0.2
  // shows its rounding error and isn't tidied to 0.3.
  EXPECT_EQ(csv_cell(Json(0.1 + 0.2)), "0.30000000000000004");
  EXPECT_EQ(csv_cell(Json(2.0 / 3.0)), "0.6666666666666666");
  EXPECT_EQ(csv_cell(Json(5)), "5");
  EXPECT_EQ(csv_cell(Json(nullptr)), "");
  // Turning a value into text and quoting it are separate steps: csv_cell leaves the line break
  // bare, and csv_field adds the quotes.
  EXPECT_EQ(csv_cell(Json("a\nb")), "a\nb");
  EXPECT_EQ(csv_field("a\nb"), "\"a\nb\"");
}

TEST(AnalysisNames, NamePartIsSafeForOneFileName) {
  // Leading symbols and spaces are dropped, while each character unfit for a file name becomes one
  // underscore; the six after "z" give six. If nothing is left, the name is "strategy". Two dots
  // pass unchanged, but an exported name continues with the label and time stamp.
  const std::pair<const char*, const char*> cases[] = {
      {"⚡ Trend Rider", "Trend Rider"},
      {"   Trend Rider", "Trend Rider"},
      {"a/b", "a_b"},
      {"x\\y:z*?\"<>|", "x_y_z______"},
      {"tab\there", "tab_here"},
      {"⚡   ", "strategy"},
      {"", "strategy"},
      {"..", ".."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(analysis_name_part(in), out) << in;
}

TEST(AnalysisNames, StampIsLocalTimeFromTheClock) {
  test::ScopedFakeClock clock(test::ist_instant(2025, 1, 6, 21, 1, 2));  // 15:31:02 UTC
  EXPECT_EQ(local_file_stamp(), "20250106_153102");  // the suite runs with TZ=UTC
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted to allow an exact comparison.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(AnalysisFiles, ExportWritesOneFilePerLabelInsideTheFolder) {
  test::ScopedFakeClock clock(test::ist_instant(2025, 1, 6, 21, 1, 2));
  BarAnalysis bar{DateTime::naive(2025, 1, 6, 10, 0), 1.0, "WAIT", nullptr, "5m"};
  BarAnalysis bar30 = bar;
  bar30.timeframe = "30m";
  // The middle label has no bars. It gets no file, and that doesn't count as a failure.
  const AnalysisData data = {{"5m", {bar}}, {"15m", {}}, {"30m", {bar30}}};
  const fs::path out = folder() / "out";
  fs::create_directories(out);
  const auto result = export_analysis_files(out, data, analysis_name_part("⚡ a/b"));
  EXPECT_EQ(result.written.size(), 2u);
  EXPECT_TRUE(result.failed_labels.empty());
  // The slash in the name became an underscore, so the files stay in this folder instead of
  // pointing to a subfolder. 30m comes before 5m because names sort as text.
  EXPECT_THAT(names_in(out), ElementsAre("a_b_30m_20250106_153102.csv", "a_b_5m_20250106_153102.csv"));
  std::ifstream in(out / "a_b_30m_20250106_153102.csv");
  std::stringstream text;
  text << in.rdbuf();
  // A bar without a signal result is still exported, with an overall confidence of 0.
  EXPECT_THAT(text.str(), HasSubstr("30m,10:00:00 06/01/25,1,WAIT,0"));
}

TEST_F(AnalysisFiles, UnwritableFolderIsRefusedAndLeavesNothing) {
  const fs::path regular = folder() / "plain.txt";
  std::ofstream(regular) << "x";
  // A path that runs through a regular file can't be created by any user. Removing write
  // permission would not be as dependable, since an administrator account ignores it.
  const fs::path through = regular / "sub";
  const auto problem = folder_write_problem(through);
  ASSERT_TRUE(problem.has_value());
  EXPECT_FALSE(problem->empty());
  // An empty optional means that the folder can be written to; otherwise it holds the reason.
  EXPECT_EQ(folder_write_problem(folder()), std::nullopt);

  BarAnalysis bar{DateTime::naive(2025, 1, 6, 10, 0), 1.0, "WAIT", nullptr, "5m"};
  test::LogCapture logs;
  const auto result = export_analysis_files(through, {{"5m", {bar}}, {"30m", {bar}}}, "s");
  EXPECT_TRUE(result.written.empty());
  // The export goes on after the first failure, so each label is tried and listed, while
  // first_failure keeps one message to show.
  EXPECT_THAT(result.failed_labels, ElementsAre("5m", "30m"));
  EXPECT_FALSE(result.first_failure.empty());
  EXPECT_TRUE(logs.contains("Export 5m: "));
  // Neither the check nor the failed export may leave a file behind.
  EXPECT_THAT(names_in(folder()), ElementsAre("plain.txt"));
}

TEST_F(AnalysisFiles, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  const fs::path target = folder() / "a.csv";
  // The old text is longer than the new, so any of it left over would show up at the end.
  std::ofstream(target) << "old content that is longer";
  // An empty optional means success; on failure it holds a value.
  ASSERT_EQ(write_text_file_atomically(target, "new"), std::nullopt);
  std::ifstream in(target);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, "new");
  EXPECT_THAT(names_in(folder()), ElementsAre("a.csv"));
  // A target that is a folder cannot be renamed over: the temporary file goes.
  fs::create_directories(folder() / "dir.csv" / "inner");
  EXPECT_TRUE(write_text_file_atomically(folder() / "dir.csv", "x").has_value());
  EXPECT_THAT(names_in(folder()), ElementsAre("a.csv", "dir.csv"));
}

}  // namespace
}  // namespace kestrelvane

/*
 * Drives the analysis tab as a user would: bars go in through set_analysis_data, then the tests
 * change the timeframe, click rows and buttons, and read back the texts, colours and written
 * files. File, folder and message dialogs are answered and recorded by a scripted prompter, so no
 * real dialog has to open. A fixed clock makes the time in the export names predictable. The
 * window's own export function is tested beside the tab, because it shares the data and the
 * dialogs.
 */
#include "backtest/gui/analysis_tab.h"

#include <fstream>

#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/prompter.h"
#include "support/fake_clock.h"
#include "support/temp_data_dir.h"

namespace kestrelvane {
namespace {

namespace fs = std::filesystem;
using backtest_ui::qcolor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::shared_ptr<SignalResult> result_with(Json confidence, Json rules = Json::object(), Json indicators = Json::object()) {
  auto r = std::make_shared<SignalResult>();
  r->set_confidence(std::move(confidence));
  r->set_rule_results(std::move(rules));
  r->set_indicator_values(std::move(indicators));
  return r;
}

// The spot has three decimals on purpose: the table and the details show 22513.46, while the
// export must keep 22513.456.
BarAnalysis bar_at(int minute, std::shared_ptr<SignalResult> r, std::string signal = "BUY_CALL",
                   std::string tf = "5m") {
  return BarAnalysis{DateTime::naive(2025, 1, 6, 10, minute), 22513.456, std::move(signal), std::move(r),
                     std::move(tf)};
}

class AnalysisTabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_prompter(prompts_);
    // Folder choices are answered from the same script as file choices.
    set_folder_chooser([p = prompts_](QWidget* parent, const QString& title) {
      // The lambda holds its own shared pointer to the prompter, so a folder question lands in the
      // same lists as a file question.
      return p->file_choice(parent, title, {}, false);
    });
    fs::create_directories(folder());
  }
  // The prompter and the folder chooser are set through free functions and would outlast the
  // fixture, so both are cleared for the next test.
  void TearDown() override {
    set_folder_chooser({});
    set_prompter(nullptr);
  }
  fs::path folder() const { return dir_.path() / "exports"; }

  // An answer is taken from the files list. When it is empty, the question counts as cancelled.
  std::shared_ptr<ScriptedPrompter> prompts_ = std::make_shared<ScriptedPrompter>();
  test::TempDataDir dir_;
  test::ScopedFakeClock clock_{test::ist_instant(2025, 1, 6, 21, 1, 2)};  // 15:31:02 UTC
};

TEST_F(AnalysisTabTest, EmptyStatesAndCountLine) {
  MultiTimeframeAnalysisTab tab;
  EXPECT_EQ(tab.stats_lbl->text(), "No analysis data");
  EXPECT_EQ(tab.timeframe_combo->currentText(), "5m");
  EXPECT_EQ(tab.timeframe_combo->count(), 10);
  EXPECT_FALSE(tab.export_btn->isEnabled());
  EXPECT_FALSE(tab.export_all_btn->isEnabled());
  EXPECT_EQ(tab.tree->headerItem()->text(8), "HOLD");
  // Empty data is not the same state as no data set yet: the count line changes from the
  // placeholder to zero bars.
  tab.set_analysis_data({});
  EXPECT_EQ(tab.stats_lbl->text(), "0 bars across 0 timeframe(s)");
  // Bars without a signal result still count and get a row.
  tab.set_analysis_data({{"5m", {bar_at(0, nullptr), bar_at(5, nullptr)}}, {"30m", {bar_at(0, nullptr)}}});
  EXPECT_EQ(tab.stats_lbl->text(), "3 bars across 2 timeframe(s)");
  EXPECT_TRUE(tab.export_btn->isEnabled());
  EXPECT_TRUE(tab.export_all_btn->isEnabled());
  EXPECT_EQ(tab.tree->topLevelItemCount(), 2);
  // A timeframe without data empties the tree and leaves no rows from the one shown before.
  tab.timeframe_combo->setCurrentText("15m");
  EXPECT_EQ(tab.tree->topLevelItemCount(), 0);
  tab.timeframe_combo->setCurrentText("30m");
  EXPECT_EQ(tab.tree->topLevelItemCount(), 1);
}

TEST_F(AnalysisTabTest, RowsShowConfidencesInTheirBands) {
  MultiTimeframeAnalysisTab tab;
  tab.set_analysis_data(
      {{"5m",
        {bar_at(5, result_with({{"BUY_CALL", 0.6}, {"BUY_PUT", 0.3}, {"EXIT_CALL", 0.2999}, {"HOLD", 1.0}}), "HOLD"),
         bar_at(10, result_with({{"BUY_PUT", 0.7}}), "BUY_PUT")}}});
  QTreeWidgetItem* row = tab.tree->topLevelItem(0);
  EXPECT_EQ(row->text(0), "10:05:00");
  EXPECT_EQ(row->text(1), "22513.46");
  EXPECT_EQ(row->text(2), "HOLD");
  EXPECT_EQ(row->foreground(2).color(), qcolor("YELLOW"));
  EXPECT_EQ(row->text(3), "55.0%");  // the mean of the four given
  // The colour follows the raw value, not the rounded text: 0.3 and 0.2999 both show 30.0%, but
  // only the first reaches the yellow band. Column 7 is the group missing from the map. It shows
  // 0.0% and stays out of the mean, which would otherwise be 44.0%.
  const std::tuple<int, const char*, const char*> cells[] = {
      {4, "60.0%", "GREEN"}, {5, "30.0%", "YELLOW"}, {6, "30.0%", "TEXT_DIM"}, {7, "0.0%", "TEXT_DIM"},
      {8, "100.0%", "GREEN"}};
  for (const auto& [col, text, token] : cells) {
    EXPECT_EQ(row->text(col), text) << col;
    EXPECT_EQ(row->foreground(col).color(), qcolor(token)) << col;
  }
  // A bar made from a trade: its own group at 70.0%, the four others at 0.0%.
  QTreeWidgetItem* trade_row = tab.tree->topLevelItem(1);
  EXPECT_EQ(trade_row->text(3), "70.0%");
  EXPECT_EQ(trade_row->foreground(2).color(), qcolor("RED"));
  for (int col = 4; col <= 8; ++col) {
    EXPECT_EQ(trade_row->text(col), col == 5 ? "70.0%" : "0.0%") << col;
    EXPECT_EQ(trade_row->foreground(col).color(), qcolor(col == 5 ? "GREEN" : "TEXT_DIM")) << col;
  }
}

TEST_F(AnalysisTabTest, RowClickShowsTheDetailText) {
  Json rules = {{"BUY_CALL", Json::array()}, {"BUY_PUT", Json::array()}};
  // Rule 2 fails, so five of six pass. The details list only passed rules and stop after three,
  // which leaves out rules 5 and 6.
  for (int i = 1; i <= 6; ++i)
    rules["BUY_CALL"].push_back({{"rule", "rule " + std::to_string(i)}, {"result", i != 2}, {"weight", i * 0.5}});
  // The name is cut to 60 characters: the emoji, the space and 58 letters. Counting bytes or
  // UTF-16 units would cut it earlier, since the emoji takes more than one of either.
  rules["BUY_CALL"][0]["rule"] = "🚀 " + std::string(70, 'x');
  // Without a weight the rule shows w=1.0. Its own would have been 1.5.
  rules["BUY_CALL"][2].erase("weight");
  // A group with no passed rule is left out of the details altogether.
  rules["BUY_PUT"].push_back({{"rule", "never"}, {"result", false}});
  // The change is shown only when both values are present. For atr, 3.0 - 3.005 lies just short of
  // -0.005 in binary, so it rounds to -0.00 and keeps its sign.
  Json indicators = {{"rsi_14", {{"last", 61.5}, {"prev", 58.25}}},
                     {"ema_9", {{"last", 0.1 + 0.2}, {"prev", 0.1}}},
                     {"vwap", {{"last", 22500}}},
                     {"atr", {{"last", 3.0}, {"prev", 3.005}}}};
  MultiTimeframeAnalysisTab tab;
  tab.set_analysis_data({{"5m",
                          {bar_at(0, result_with({{"BUY_CALL", 0.6}, {"BUY_PUT", 0.2999}}, rules, indicators)),
                           bar_at(5, nullptr, "WAIT")}}});
  QTreeWidgetItem* row = tab.tree->topLevelItem(0);
  tab.tree->setCurrentItem(row);
  // Selecting a row in code does not emit itemClicked, so the signal is sent by hand to reach the
  // handler.
  emit tab.tree->itemClicked(row, 0);
  EXPECT_EQ(tab.details_text->toPlainText().toStdString(),
            "📊  5m  —  10:00:00 06/01/25\n"
            "Spot: ₹22513.46   Signal: BUY_CALL\n"
            "\n"
            "📈 Confidence Scores:\n"
            "  BUY_CALL: 60.0%  [✓ HIGH]\n"
            "  BUY_PUT: 30.0%  [✗ LOW]\n"
            "\n"
            "📋 Rule Evaluations:\n"
            "  BUY_CALL (5/6 passed):\n"
            "    ✓ 🚀 " + std::string(58, 'x') + "  w=0.5\n"
            "    ✓ rule 3  w=1.0\n"
            "    ✓ rule 4  w=2.0\n"
            "\n"
            "📊 Indicator Values:\n"
            "  rsi_14: 61.5 / 58.25 (+3.25)\n"
            "  ema_9: 0.30000000000000004 / 0.1 (+0.20)\n"
            "  vwap: 22500 / N/A\n"
            "  atr: 3 / 3.005 (-0.00)");
  // A bar without a result keeps the confidence and rule headings, but the indicator heading goes.
  emit tab.tree->itemClicked(tab.tree->topLevelItem(1), 0);
  EXPECT_EQ(tab.details_text->toPlainText().toStdString(),
            "📊  5m  —  10:05:00 06/01/25\nSpot: ₹22513.46   Signal: WAIT\n\n📈 Confidence Scores:\n\n"
            "📋 Rule Evaluations:");
}

TEST_F(AnalysisTabTest, ExportOfOneLabel) {
  MultiTimeframeAnalysisTab tab;
  auto second = result_with({{"HOLD", 0.1}}, Json::object(), {{"macd,fast", {{"last", 1.5}, {"prev", 0.5}}}});
  tab.set_analysis_data({{"5m", {bar_at(0, result_with({{"BUY_CALL", 0.7}})), bar_at(5, second, "HOLD")}}});

  tab.timeframe_combo->setCurrentText("15m");
  // The check for data comes before the file question, so nothing is asked here. The single entry
  // in the asked list below confirms it.
  tab.export_btn->click();
  ASSERT_EQ(prompts_->shown.size(), 1u);
  EXPECT_EQ(prompts_->shown[0].title, "No Data");
  EXPECT_EQ(prompts_->shown[0].text, "No data for 15m.");

  tab.timeframe_combo->setCurrentText("5m");
  tab.export_btn->click();  // cancelled
  EXPECT_THAT(prompts_->asked, ElementsAre("Save 5m Analysis"));
  EXPECT_THAT(prompts_->proposed_files, ElementsAre("analysis_5m_20250106_153102.csv"));
  EXPECT_EQ(prompts_->shown.size(), 1u);

  const QString path = QString::fromStdString((folder() / "mine.csv").string());
  prompts_->files.push_back(path);
  tab.export_btn->click();
  ASSERT_EQ(prompts_->shown.size(), 2u);
  EXPECT_EQ(prompts_->shown[1].title, "Saved");
  EXPECT_EQ(prompts_->shown[1].text, path);
  std::ifstream in(path.toStdString());
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The columns are the union of both bars' keys, and a bar leaves the cells of keys it lacks
  // empty. The comma in the indicator name forces quotes around its two headers, and lines end in
  // CRLF.
  EXPECT_EQ(body,
            "timeframe,timestamp,spot_price,signal,overall_confidence,confidence_BUY_CALL,confidence_HOLD,"
            "\"indicator_macd,fast_last\",\"indicator_macd,fast_prev\"\r\n"
            "5m,10:00:00 06/01/25,22513.456,BUY_CALL,0.7,0.7,,,\r\n"
            "5m,10:05:00 06/01/25,22513.456,HOLD,0.1,,0.1,1.5,0.5\r\n");

  // A file that cannot be written says so.
  std::ofstream(folder() / "plain") << "x";
  // The path runs through a regular file, so opening it fails whatever rights the test runs with.
  const QString bad = QString::fromStdString((folder() / "plain" / "a.csv").string());
  prompts_->files.push_back(bad);
  tab.export_btn->click();
  ASSERT_EQ(prompts_->shown.size(), 3u);
  EXPECT_EQ(prompts_->shown[2].title, "Export Failed");
  EXPECT_THAT(prompts_->shown[2].text.toStdString(), HasSubstr("Could not write " + bad.toStdString() + ": "));
}

TEST_F(AnalysisTabTest, ExportAllAndTheWindowExport) {
  MultiTimeframeAnalysisTab tab;
  tab.set_analysis_data({});
  // Empty data leaves the button disabled, and a disabled button ignores click(). Enabling it by
  // hand reaches the handler's own check.
  tab.export_all_btn->setEnabled(true);
  tab.export_all_btn->click();
  ASSERT_EQ(prompts_->shown.size(), 1u);
  EXPECT_EQ(prompts_->shown[0].title, "No Data");
  EXPECT_EQ(prompts_->shown[0].text, "Nothing to export.");

  // The 15m entry has no bars, so it gets no file and is not counted: two files from three
  // entries.
  const AnalysisData data = {{"5m", {bar_at(0, nullptr)}}, {"15m", {}}, {"30m", {bar_at(0, nullptr, "WAIT", "30m")}}};
  tab.set_analysis_data(data);
  const QString dir = QString::fromStdString(folder().string());
  prompts_->files.push_back(dir);
  tab.export_all_btn->click();
  EXPECT_EQ(prompts_->asked.back(), "Select Export Directory");
  ASSERT_EQ(prompts_->shown.size(), 2u);
  EXPECT_EQ(prompts_->shown[1].title, "Done");
  EXPECT_EQ(prompts_->shown[1].text, "Exported 2 file(s) to:\n" + dir);
  EXPECT_TRUE(fs::exists(folder() / "analysis_5m_20250106_153102.csv"));
  EXPECT_TRUE(fs::exists(folder() / "analysis_30m_20250106_153102.csv"));

  // The window's export names the files after the strategy entry.
  prompts_->files.push_back(dir);
  // The name is made fit for a file: the icon and its space go, and the slash becomes an
  // underscore, as it would otherwise name a folder. The return value is the number of files
  // written.
  EXPECT_EQ(_export_analysis(nullptr, data, "⚡ a/b"), 2);
  EXPECT_EQ(prompts_->shown.back().title, "Export Complete");
  EXPECT_TRUE(fs::exists(folder() / "a_b_5m_20250106_153102.csv"));
  EXPECT_TRUE(fs::exists(folder() / "a_b_30m_20250106_153102.csv"));

  EXPECT_EQ(_export_analysis(nullptr, {}, "x"), 0);
  EXPECT_EQ(prompts_->shown.back().title, "No Data");
  EXPECT_EQ(prompts_->shown.back().text, "No analysis data to export.");

  // A folder reached through a regular file is refused before any file.
  std::ofstream(folder() / "plain") << "x";
  const QString bad = QString::fromStdString((folder() / "plain" / "sub").string());
  prompts_->files.push_back(bad);
  // Counted after the plain file is created, so the later comparison shows that the refused export
  // left nothing behind in the folder.
  const std::size_t before = std::distance(fs::directory_iterator(folder()), fs::directory_iterator());
  EXPECT_EQ(_export_analysis(nullptr, data, "x"), 0);
  EXPECT_EQ(prompts_->shown.back().title, "Export Failed");
  EXPECT_THAT(prompts_->shown.back().text.toStdString(), HasSubstr("Cannot write to " + bad.toStdString() + ": "));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), before);

  // Cancelled: nothing more.
  const std::size_t boxes = prompts_->shown.size();
  // The scripted answers are used up, so the folder question is cancelled and no further message
  // box may appear.
  tab.export_all_btn->click();
  EXPECT_EQ(prompts_->shown.size(), boxes);
}

}  // namespace
}  // namespace kestrelvane

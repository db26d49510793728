/*
 * Drives the log popup through its two modes, live lines handed to append_log and a log file
 * indexed by a worker, and checks the view text, status line, counts and colours. Live lines wait
 * in a queue until _process_batch moves them to the view, so a test appends, runs batches and then
 * reads. The popup's batch, status and feedback timers are set too long to fire, which leaves
 * those steps to explicit calls. Exports and file indexing finish in the background, so their
 * results are awaited with wait_for.
 */
#include "gui/gui_logging.h"
#include "gui/popups/log_viewer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>

#include "support/gui/popup_fixture.h"
#include "support/temp_data_dir.h"

namespace kestrelvane {
namespace {

using test::PopupTest;

// Builds a line as the live view gets it: the level and a colon in front of the record, whose own
// level column is padded to eight characters, as in "INFO: 2026-12-15 10:00:00,123 | INFO     |
// gui.main:42 | text".
std::string bridged(const char* level, const std::string& message, const char* name = "gui.main") {
  char padded[16];
  std::snprintf(padded, sizeof padded, "%-8s", level);
  return std::string(level) + ": 2026-12-15 10:00:00,123 | " + padded + " | " + name + ":42 | " + message;
}

// Builds a record as it stands in a log file, with no level in front of the stamp. The buffer
// holds 511 characters, so a longer message would be cut.
std::string detail(const char* level, const std::string& message, int ms = 123) {
  char line[512];
  std::snprintf(line, sizeof line, "2026-12-15 10:00:00,%03d | %-8s | engine.trade:7 | %s", ms, level,
                message.c_str());
  return line;
}

TEST(LogLinesTest, LevelAndSourceForms) {
  // A level must be a whole word, and a level column between bars beats a level word in the
  // message. With neither, the answer is INFO, as for "DEBUGGING is no level".
  const std::pair<std::string, LineLevel> levels[] = {
      {"nothing here", LineLevel::INFO},
      {"a | DEBUG | b", LineLevel::DEBUG},
      {"x |WARNING| y", LineLevel::WARNING},
      {"x ERROR y", LineLevel::ERROR},
      {bridged("CRITICAL", "boom"), LineLevel::CRITICAL},
      {bridged("WARNING", "the INFO word"), LineLevel::WARNING},  // the record's own level wins
      {bridged("ERROR", "left INFO here"), LineLevel::ERROR},
      {detail("DEBUG", "an ERROR in the text"), LineLevel::DEBUG},
      {"free text with WARNING inside", LineLevel::WARNING},
      {"DEBUGGING is no level", LineLevel::INFO},
  };
  for (const auto& [text, level] : levels) EXPECT_EQ(_extract_level(text), level) << text;

  // The first bracket pair with something in it wins over a leading word, and an unclosed one
  // gives nothing. A bridged line without brackets yields its level, "INFO", because that is the
  // word before its first colon.
  const std::pair<std::string, std::string> sources[] = {
      {"[A.b] then [C]", "A.b"},
      {"[] empty then [Real]", "Real"},
      {"websocket: connected", "websocket"},
      {"executor - placed", "executor"},
      {"no source here", ""},
      {"[unclosed", ""},
      {bridged("INFO", "plain message"), "INFO"},
      {bridged("INFO", "[TradingGUI.start] up"), "TradingGUI.start"},
  };
  for (const auto& [text, source] : sources) EXPECT_EQ(_extract_source(text), source) << text;
}

class LogViewerTest : public PopupTest {
 protected:
  // Every popup here is made through this, so the three long intervals override whatever a test
  // passes in. Only tail_ms is short, since the file tests wait for the tail to notice real
  // changes on disk.
  std::unique_ptr<LogPopup> make(LogViewerSettings s = {}) {
    s.batch_ms = 60000;  // ticks are driven by the test
    s.status_ms = 60000;
    s.feedback_ms = 60000;
    s.tail_ms = 20;
    return std::make_unique<LogPopup>(nullptr, s);
  }
  // Splitting an empty text would give a list with one empty string, so an empty view is turned
  // into an empty list to make the counts start at zero.
  static QStringList lines(LogPopup& p) {
    QString t = p.view()->toPlainText();
    return t.isEmpty() ? QStringList() : t.split('\n');
  }
  // Looks the token up in the palette in force at the time of the call, so the same token gives a
  // new value after set_theme.
  static std::string colour(const char* token) { return (*theme_manager().palette())[token]; }
};

// Null, empty and blank input leaves no trace, a number is turned into text, and the rest is
// trimmed. That is why two of the five calls are kept.
TEST_F(LogViewerTest, IntakeAndBatches) {
  auto p = make();
  p->append_log(QVariant());
  p->append_log("");
  p->append_log("   \t\n");
  p->append_log(42);
  p->append_log("  padded line \n");
  ASSERT_EQ(p->kept().size(), 2u);
  EXPECT_EQ(p->kept()[0].text, "42");
  EXPECT_EQ(p->kept()[1].text, "padded line");
  p->clear_logs();

  for (int i = 0; i < 120; ++i) p->append_log(QString("line %1").arg(i));
  p->view()->resize(400, 200);
  // A batch shows at most 50 lines, so 120 take three calls: 50, 100, then the last 20. The view
  // must stay at its bottom after each of them.
  for (int expected : {50, 100, 120}) {
    p->_process_batch();
    EXPECT_EQ(lines(*p).size(), expected);
    EXPECT_EQ(p->view()->verticalScrollBar()->value(), p->view()->verticalScrollBar()->maximum());
  }
  EXPECT_EQ(p->queued(), 0u);

  p->clear_logs();
  p->level_box()->setCurrentText("ERROR");
  // Lines the level filter hides must not use up the 50 of a batch: a single call has to clear all
  // 200, or a strict filter would leave the queue lagging behind.
  for (int i = 0; i < 200; ++i) p->append_log("INFO: plain");
  p->_process_batch();
  EXPECT_EQ(p->queued(), 0u);
  EXPECT_TRUE(lines(*p).isEmpty());
}

TEST_F(LogViewerTest, FullQueueWhilePausedDropsTheOldest) {
  auto p = make();
  p->pause_button()->setChecked(true);
  // One line more than the queue holds: n0 has to go from the kept lines and from the ERROR count
  // (index 3) as well as from the queue, so all three agree on 10000.
  for (int i = 0; i < 10001; ++i) p->append_log(QString("ERROR: n%1").arg(i));
  EXPECT_EQ(p->queued(), 10000u);
  EXPECT_EQ(p->kept().front().text, "ERROR: n1");
  EXPECT_EQ(p->level_counts()[3], 10000);  // what it holds
  p->_process_batch();
  EXPECT_TRUE(lines(*p).isEmpty());
}

TEST_F(LogViewerTest, FiltersAndTheStatusLine) {
  auto p = make();
  for (const char* t : {"DEBUG: d", "INFO: i one", "WARNING: w", "ERROR: e", "CRITICAL: c", "INFO: NEEDLE up"})
    p->append_log(t);
  p->_process_batch();
  // The level box picks exactly one level and is no threshold: ERROR and CRITICAL lines are hidden
  // too.
  p->level_box()->setCurrentText("WARNING");
  EXPECT_EQ(lines(*p), QStringList{"WARNING: w"});
  p->level_box()->setCurrentText("ALL");
  p->filter_box()->setText("needle");
  EXPECT_EQ(lines(*p), QStringList{"INFO: NEEDLE up"});
  p->case_box()->setChecked(true);
  EXPECT_TRUE(lines(*p).isEmpty());
  p->case_box()->setChecked(false);
  // A filter of blanks hides nothing, so all six lines return, yet the status line still reports a
  // filter.
  p->filter_box()->setText("   ");
  EXPECT_EQ(lines(*p).size(), 6);
  p->_update_stats();
  EXPECT_TRUE(p->status_label()->text().contains(" 🔍 Filtered"));
  p->filter_box()->clear();

  // Lowering the cap drops the oldest lines at once and the status follows.
  p->clear_logs();
  for (int i = 0; i < 1500; ++i) p->append_log(QString("INFO: x%1").arg(i));
  p->filter_box()->setText("x");  // a re-filter shows all 1500 in one pass
  p->filter_box()->clear();
  EXPECT_EQ(p->view()->blockCount(), 1500);
  p->max_box()->setValue(1000);
  EXPECT_EQ(p->view()->blockCount(), 1000);
  EXPECT_TRUE(p->status_label()->text().startsWith("📋 1000 messages"));

  p->clear_logs();
  QSignalSpy spy(p.get(), &LogPopup::stats_updated);
  for (int i = 0; i < 2; ++i) p->append_log("ERROR: bad");
  for (int i = 0; i < 10; ++i) p->append_log("INFO: fine");
  p->append_log("CRITICAL: worst");
  p->_process_batch();
  p->pause_button()->setChecked(true);
  for (int i = 0; i < 3; ++i) p->append_log("WARNING: w");
  p->_update_stats();
  // The first number counts the 2 + 10 + 1 lines already taken from the queue, while the level
  // counts include the three queued warnings. CRITICAL is left out of this text and appears only
  // in the map sent with the signal.
  EXPECT_EQ(p->status_label()->text(),
            "📋 13 messages (3 queued) ⏸️ PAUSED | ERROR: 2 | WARNING: 3 | INFO: 10");
  ASSERT_EQ(spy.count(), 1);
  const QVariantMap stats = spy.at(0).at(0).toMap();
  EXPECT_EQ(stats["queued"].toInt(), 3);
  EXPECT_EQ(stats["levels"].toMap()["CRITICAL"].toInt(), 1);
}

TEST_F(LogViewerTest, FilterChangeDuringPauseThenResumeShowsNothingTwice) {
  auto p = make();
  for (int i = 0; i < 5; ++i) p->append_log(QString("INFO: a%1").arg(i));
  p->_process_batch();
  p->pause_button()->setChecked(true);
  EXPECT_EQ(p->pause_button()->text(), "▶️ Resume");
  for (int i = 0; i < 5; ++i) p->append_log(QString("INFO: b%1").arg(i));
  // A filter change rebuilds the view from all kept lines, so the five queued "b" lines appear
  // despite the pause. On resume they must not be added again from the queue, which would make 15.
  p->filter_box()->setText("INFO");
  EXPECT_EQ(lines(*p).size(), 10);
  p->pause_button()->setChecked(false);
  EXPECT_EQ(p->pause_button()->text(), "⏸️ Pause");
  EXPECT_EQ(lines(*p).size(), 10);
}

TEST_F(LogViewerTest, ClearWithASourceChosen) {
  auto p = make();
  p->append_log("[Alpha.x] one");
  p->append_log("[Beta.y] two");
  QApplication::processEvents();  // the deferred source box rebuild
  ASSERT_EQ(p->source_box()->count(), 3);
  EXPECT_EQ(p->source_box()->itemText(1), "Alpha.x");
  p->source_box()->setCurrentText("Beta.y");
  EXPECT_EQ(lines(*p), QStringList{"[Beta.y] two"});
  // Clearing also has to set the source back to ALL. If "Beta.y" stayed chosen, neither of the two
  // lines appended next would pass the filter.
  p->clear_logs();
  EXPECT_EQ(p->status_label()->text(), "📋 Cleared");
  EXPECT_EQ(p->source_box()->count(), 1);
  EXPECT_EQ(p->source_box()->currentText(), "ALL");
  p->append_log("[Gamma] three");
  p->append_log("no source");
  p->_process_batch();
  EXPECT_EQ(lines(*p).size(), 2);
}

TEST_F(LogViewerTest, EveryClosePathEmptiesAndTheReplayFillsOnce) {
  auto p = make();
  // The button has no accessor, so it is found by its label; a changed label ends the test at the
  // assertion below.
  auto* close_button = [&]() -> QPushButton* {
    for (auto* b : p->findChildren<QPushButton*>())
      if (b->text() == "✕ Close") return b;
    return nullptr;
  }();
  ASSERT_NE(close_button, nullptr);
  // Each way of closing must stop the batch timer and drop the kept lines, not just hide the
  // window. Otherwise the replay below would come on top of the 20 live lines.
  const std::function<void()> closers[] = {
      [&] { p->close(); },
      [&] { close_button->click(); },
      [&] { QTest::keyClick(p.get(), Qt::Key_Escape); },
  };
  p->max_box()->setValue(5000);
  for (const auto& close : closers) {
    p->show();
    for (int i = 0; i < 20; ++i) p->append_log(QString("INFO: live %1").arg(i));
    p->_process_batch();
    close();
    EXPECT_FALSE(p->isVisible());
    EXPECT_FALSE(p->batch_timer()->isActive());
    EXPECT_TRUE(p->kept().empty());
    EXPECT_TRUE(p->view()->toPlainText().isEmpty());
    // The replay arrives while the window is still hidden, and show() must not add it a second
    // time. Ten batches of 50 are just enough for the 500 lines.
    for (int i = 0; i < 500; ++i) p->append_log(QString("INFO: replay %1").arg(i));
    p->show();
    EXPECT_TRUE(p->batch_timer()->isActive());
    for (int i = 0; i < 10; ++i) p->_process_batch();
    QStringList shown = lines(*p);
    EXPECT_EQ(shown.size(), 500);
    // removeDuplicates returns how many entries it took out, so 0 means that no line was shown
    // twice.
    EXPECT_EQ(shown.removeDuplicates(), 0);
    EXPECT_EQ(p->max_box()->value(), 5000);
    p->close();
  }
}

// The main window hands a viewer its latest lines at every show; a close
// empties it, so each showing counts what it shows.
TEST_F(LogViewerTest, EveryReopeningCountsWhatItHolds) {
  auto p = make();
  QStringList buffer;
  // Of the 201 lines, numbers 0, 40, 80, 120, 160 and 200 are warnings, which gives the 6 and 195
  // expected below.
  for (int i = 0; i < 201; ++i)
    buffer << QString::fromStdString(bridged(i % 40 == 0 ? "WARNING" : "INFO", "line " + std::to_string(i),
                                             i % 2 ? "gui.main" : "core.app"));
  auto open = [&] {
    for (const QString& line : buffer) p->append_log(line);
    p->show();
    while (p->queued() > 0) p->_process_batch();
    p->_update_stats();
    return p->status_label()->text();
  };
  const QString first = open();
  EXPECT_TRUE(first.endsWith("201 messages | WARNING: 6 | INFO: 195")) << first.toStdString();
  const auto sources = p->source_counts();
  // Each round hands over the same lines after a close, so a count that outlived the close would
  // grow from round to round and no longer equal the first.
  for (int i = 0; i < 3; ++i) {
    p->close();
    EXPECT_EQ(open(), first);
    EXPECT_EQ(p->source_counts(), sources);
  }
  long long held = 0;
  for (long long n : p->level_counts()) held += n;
  EXPECT_EQ(held, static_cast<long long>(p->kept().size()));
}

TEST_F(LogViewerTest, CopyAndExport) {
  test::TempDataDir dir;
  auto p = make();
  p->append_log("INFO: first ₹");
  p->append_log("ERROR: second");
  p->_process_batch();
  // A marker text: if it is still there after copying with no match, the clipboard was not
  // overwritten with an empty string.
  QApplication::clipboard()->setText("untouched");
  p->filter_box()->setText("nomatch");
  p->copy_filtered_logs();
  EXPECT_EQ(QApplication::clipboard()->text(), "untouched");
  EXPECT_EQ(p->status_label()->text(), "✅ No filtered messages to copy");
  p->filter_box()->clear();
  p->_restore_status_label();
  EXPECT_EQ(p->status_label()->text(), "📋 Ready");

  const auto target = dir.path() / "out.txt";
  // The answers the file prompt gives in turn: the empty name stands for a cancelled dialog, and
  // the second export gets the real target.
  prompts->files = {"", QString::fromStdString(target.string())};
  p->export_logs();  // cancelled
  EXPECT_FALSE(std::filesystem::exists(target));
  ASSERT_EQ(prompts->proposed_files.size(), 1u);
  EXPECT_TRUE(prompts->proposed_files[0].startsWith("logs_export_"));
  EXPECT_TRUE(prompts->proposed_files[0].endsWith(".txt"));
  // The old content is longer than the export, so any of it left over would show up in the byte
  // comparison. The file also starts at mode 0644, to prove that an existing file is narrowed to
  // 0600 and not only a new one created that way.
  std::ofstream(target) << "an older, longer file readable by all";
  chmod(target.c_str(), 0644);
  p->export_logs();
  ASSERT_TRUE(wait_for([&] { return p->status_label()->text().startsWith("✅ Logs exported to "); }));
  p->_restore_status_label();
  std::ifstream in(target, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "INFO: first ₹\nERROR: second");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // like the log itself

  // Root may write to a folder whatever its mode, so the refused export can only be provoked as an
  // ordinary user.
  if (geteuid() != 0) {
    const auto locked = dir.path() / "locked";
    std::filesystem::create_directory(locked);
    chmod(locked.c_str(), 0500);
    prompts->files = {QString::fromStdString((locked / "x.txt").string())};
    p->export_logs();
    ASSERT_TRUE(wait_for([&] { return p->status_label()->text().startsWith("✅ Export failed: "); }));
    EXPECT_TRUE(p->status_label()->text().contains("Permission denied"));
    // Puts the status back because the next export is awaited by the same "Export failed" prefix;
    // the old text would satisfy that wait at once.
    p->_restore_status_label();
  }
  prompts->files = {QString::fromStdString((dir.path() / "missing" / "x.txt").string())};
  // The button is enabled again only when the previous export is over, so this keeps the next one
  // from starting too early.
  EXPECT_TRUE(wait_for([&] { return p->export_button()->isEnabled(); }));
  p->export_logs();
  ASSERT_TRUE(wait_for([&] { return p->status_label()->text().startsWith("✅ Export failed: "); }));
  EXPECT_TRUE(p->status_label()->text().contains("No such file or directory"));
}

// Highlight colours are kept in the block's layout and not in the document's text, so they have to
// be read from there. Each line of the view is one block, numbered from 0.
QVector<QTextLayout::FormatRange> formats_of(LogPopup& p, int block) {
  return p.view()->document()->findBlockByNumber(block).layout()->formats();
}

// Where ranges overlap, the last one over the position wins. If none covers it, the colour is
// invalid and bold keeps its old value, so callers reset it before each use.
QColor colour_at(const QVector<QTextLayout::FormatRange>& ranges, int pos, bool* bold = nullptr) {
  QColor c;
  for (const auto& r : ranges)
    if (pos >= r.start && pos < r.start + r.length) {
      c = r.format.foreground().color();
      if (bold) *bold = r.format.fontWeight() == QFont::Bold;
    }
  return c;
}

TEST_F(LogViewerTest, HighlightingOfABridgedLineAndATrace) {
  auto p = make();
  p->show();  // lines are coloured as they come on screen
  const QString line = QString::fromStdString(bridged("INFO", "[Gui.start] started 3 things"));
  p->append_log(line);
  p->append_log("ERROR: failed\nTraceback (most recent call last)\n  File \"x.py\", line 3, in run\n    do_it()");
  p->_process_batch();
  auto f = formats_of(*p, 0);
  const int year = line.indexOf("2026");
  // The year is painted as a number over the stamp, but the dash after it keeps the stamp's own
  // colour. Checking both shows which mark wins and that the one below is still there.
  const int dash = year + 4;
  bool bold = false;
  EXPECT_EQ(colour_at(f, year).name(), QString::fromStdString(colour("BLUE")));
  EXPECT_EQ(colour_at(f, dash).name(), QString::fromStdString(colour("TEXT_DISABLED")));
  EXPECT_EQ(colour_at(f, 0, &bold).name(), QString::fromStdString(colour("BLUE")));
  EXPECT_TRUE(bold);
  for (const auto& r : f) EXPECT_NE(r.format.foreground().color().name(), QString::fromStdString(colour("RED")));
  // The second message fills blocks 1 to 4, and the trace is in 2 to 4. Position 2 is past the
  // indent in block 3 but inside it in block 4, where the whole line is painted.
  for (int block : {2, 3, 4}) {
    auto t = formats_of(*p, block);
    bold = false;
    EXPECT_EQ(colour_at(t, 2, &bold).name(), QString::fromStdString(colour("RED"))) << block;
    EXPECT_TRUE(bold) << block;
  }
  const QString before = colour_at(formats_of(*p, 0), dash).name();
  theme_manager().set_density("compact");  // the lines keep their colours through it
  EXPECT_EQ(colour_at(formats_of(*p, 0), dash).name(), before);
  EXPECT_EQ(colour_at(formats_of(*p, 2), 2).name(), QString::fromStdString(colour("RED")));
  // No text is added here, so the new colour can only come from repainting the lines already
  // shown.
  theme_manager().set_theme("light");
  const QString after = colour_at(formats_of(*p, 0), dash).name();
  EXPECT_EQ(after, QString::fromStdString(colour("TEXT_DISABLED")));
  EXPECT_NE(before, after);
}

class LogFileViewTest : public LogViewerTest {
 protected:
  // Writes whole records until at least the given size is reached. Levels repeat every four
  // records and sources every three; the trace lines added to records 7, 57, 107 and so on belong
  // to their record, so records_written counts records and not lines.
  void write_file(const std::filesystem::path& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::size_t written = 0;
    int i = 0;
    static const char* levels[] = {"DEBUG", "INFO", "WARNING", "ERROR"};
    while (written < bytes) {
      std::string rec = detail(levels[i % 4], "[Src" + std::to_string(i % 3) + ".run] record " + std::to_string(i));
      rec += '\n';
      if (i % 50 == 7) rec += "Traceback (most recent call last)\n  File \"a.py\", line 1, in f\n    boom()\n";
      out << rec;
      written += rec.size();
      ++i;
    }
    records_written = i;
  }
  int records_written = 0;
};

TEST_F(LogFileViewTest, OpensFiltersTailsAndReindexes) {
  test::TempDataDir dir;
  const auto file = dir.path() / "trading_20261215.log";
  write_file(file, 5u << 20);
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool at_gate = false;
  bool released = false;
  LogViewerSettings s;
  // Holds the indexing worker until the test lets it go, so the loading state can be checked
  // without a race. The gate's variables are declared before the popup and so outlive it, and
  // released stays true, so any later call passes straight through.
  s.index_gate = [&] {
    std::unique_lock lk(gate_mutex);
    at_gate = true;
    gate_cv.notify_all();
    gate_cv.wait(lk, [&] { return released; });
  };
  auto p = make(s);
  p->show();
  p->open_file(QString::fromStdString(file.string()));
  EXPECT_TRUE(p->file_view());
  EXPECT_EQ(p->open_button()->text(), "📡 Live Log");
  EXPECT_FALSE(p->progress_bar()->isHidden());
  EXPECT_EQ(p->status_label()->text(), "📂 Loading trading_20261215.log… 0%");
  {
    std::unique_lock lk(gate_mutex);
    ASSERT_TRUE(gate_cv.wait_for(lk, std::chrono::seconds(10), [&] { return at_gate; }));
  }
  // The window stays usable while the worker is held.
  QTimer ticked;
  // The ticks come from a timer on the test's own event loop, so three of them prove that the loop
  // runs while the worker is blocked.
  int ticks = 0;
  QObject::connect(&ticked, &QTimer::timeout, [&] { ++ticks; });
  ticked.start(1);
  EXPECT_TRUE(wait_for([&] { return ticks >= 3; }));
  {
    std::lock_guard lk(gate_mutex);
    released = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(wait_for([&] { return p->progress_bar()->isHidden() && !lines(*p).isEmpty(); }));
  EXPECT_EQ(p->file_records(), static_cast<std::size_t>(records_written));
  EXPECT_EQ(lines(*p).size() >= 20000 - 1, true);
  p->_update_stats();
  EXPECT_TRUE(p->status_label()->text().startsWith(
      QString("📂 trading_20261215.log: %1 records").arg(records_written)));

  p->level_box()->setCurrentText("ERROR");
  p->filter_box()->setText("record 1");
  // The old lines stay in view until the new filter's result arrives, so the wait looks for a
  // matching last line and an idle worker before each line is checked.
  ASSERT_TRUE(wait_for([&] {
    auto l = lines(*p);
    return !l.isEmpty() && l.last().contains("| ERROR    |") && !p->file_busy();
  }));
  for (const QString& l : lines(*p)) {
    if (!l.startsWith("2026")) continue;  // trace lines of a record
    EXPECT_TRUE(l.contains("| ERROR    |")) << l.toStdString();
    EXPECT_TRUE(l.contains("record 1")) << l.toStdString();
  }
  p->level_box()->setCurrentText("ALL");
  p->filter_box()->setText("appended");
  ASSERT_TRUE(wait_for([&] { return lines(*p).isEmpty() && !p->file_busy(); }));
  {
    std::ofstream out(file, std::ios::app);
    for (int i = 0; i < 100; ++i) out << detail("INFO", "appended " + std::to_string(i)) << '\n';
  }
  // The tail finds the new records by itself, but the batch timer is practically off, so the
  // condition runs the batches that bring them into view.
  ASSERT_TRUE(wait_for([&] {
    p->_process_batch();
    return lines(*p).size() == 100;
  }));
  EXPECT_EQ(lines(*p).front().toStdString(), detail("INFO", "appended 0"));
  EXPECT_EQ(p->file_records(), static_cast<std::size_t>(records_written + 100));

  // Truncated and written anew: indexed again from the start.
  {
    std::ofstream out(file, std::ios::trunc);
    for (int i = 0; i < 3; ++i) out << detail("INFO", "appended fresh " + std::to_string(i)) << '\n';
  }
  // The filter "appended" is still set and the new records match it. Exactly 3 lines therefore
  // means that the 100 earlier ones were removed and not added to.
  ASSERT_TRUE(wait_for([&] {
    p->_process_batch();
    return p->file_records() == 3u && lines(*p).size() == 3 && !p->file_busy();
  }));

  p->show_live();
  EXPECT_FALSE(p->file_view());
  EXPECT_EQ(p->open_button()->text(), "📂 Open File");
  p->close();
}

TEST_F(LogFileViewTest, UnreadableFileShowsTheError) {
  auto p = make();
  p->show();
  p->open_file("/nonexistent/folder/app.log");
  ASSERT_TRUE(wait_for([&] { return p->status_label()->text().startsWith("❌"); }));
  EXPECT_EQ(p->status_label()->text(), "❌ Cannot open app.log: No such file or directory");
  // A status refresh must keep the error in place and not replace it with counts for a file that
  // never opened.
  p->_update_stats();
  EXPECT_TRUE(p->status_label()->text().startsWith("❌ Cannot open app.log"));
  prompts->files = {""};
  // In file view the same button leads back to the live log, so the popup has to be live again
  // before a click opens the file prompt. The empty answer cancels it, and the popup must then
  // stay live.
  p->show_live();
  p->open_button()->click();
  ASSERT_EQ(prompts->proposed_files.size(), 1u);
  EXPECT_TRUE(prompts->proposed_files[0].startsWith("logs/trading_"));
  EXPECT_FALSE(p->file_view());
  p->close();
}

}  // namespace
}  // namespace kestrelvane

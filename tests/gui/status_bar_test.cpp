/*
 * Feeds an AppStatusBar hand-made records, settable metrics and a fake clock, then checks the
 * texts, colours, widths and window geometry it shows. A record, a mode and a running flag go in
 * through update_status, which drives the dot, badges, indicators and progress bar; tick then
 * refreshes the clock and, while running, the chips from the metrics, the trading app and the
 * shared trade state. Simple cases use the fixture's own bar, while the drawing and layout cases
 * build further bars that are shown at a set size. Theme, density and trade state are shared
 * singletons, so a value must be set before the bar is updated or ticked to count.
 */
#include "gui/gui_logging.h"
#include "gui/contrast.h"
#include "gui/status_bar.h"
#include "gui/theme_manager.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>
#include <gtest/gtest.h>

#include "data/trade_state_manager.h"
#include "support/singletons.h"
#include "support/fake_clock.h"
#include "support/gui/drawn_colours.h"
#include "support/gui/settings_sandbox.h"
#include "support/log_capture.h"

using namespace kestrelvane;

namespace {

// The fields are read afresh at each call, so a test changes a reading by assigning to them
// between ticks. An empty optional stands for a reading that failed.
struct FakeMetrics : SystemMetrics {
  std::optional<double> cpu = 10;
  std::optional<double> mem = 20;
  std::optional<double> cpu_percent() override { return cpu; }
  std::optional<double> memory_percent() override { return mem; }
};

// The message count is a running total, not a rate: the bar works out messages per second from how
// far it grew between ticks.
struct FakeApp : TradingAppView {
  long long queue = 0;
  long long messages = 0;
  std::optional<long long> tick_queue_size() const override { return queue; }
  std::optional<Json> websocket_statistics() const override { return Json{{"message_count", messages}}; }
};

// These are literal values, so a test comparing with them holds only under a theme whose palette
// has the same ones.
const char* GREEN = "#10b981";
const char* RED = "#ef4444";
const char* YELLOW = "#f59e0b";

}  // namespace

// Members are built before the constructor's body and destroyed after the destructor's body, so
// both resets run while the clock, the metrics and the bar exist.
class StatusBarTest : public test::ThemedTest {
 protected:
  StatusBarTest() { test::reset_all_singletons(); }
  ~StatusBarTest() override { test::reset_all_singletons(); }
  bool active(const char* abbreviation) { return bar.indicator(abbreviation)->is_active(); }
  // The clock moves before the bar ticks, so each call is exactly one second after the last. The
  // per-second message figures and the expected clock texts rest on that step.
  void tick() {
    (*clock)->advance(std::chrono::seconds(1));
    bar.tick();
  }

  // Starts at 11:00:00, which is why one tick later the tests expect "11:00:01". Declared ahead of
  // the bar, it is in force when the bar is built and outlives it.
  std::unique_ptr<test::ScopedFakeClock> clock =
      std::make_unique<test::ScopedFakeClock>(test::ist_instant(2026, 12, 15, 11, 0, 0));
  std::shared_ptr<FakeMetrics> metrics = std::make_shared<FakeMetrics>();
  // Must stay below metrics: members are initialised in order of declaration, and the bar is
  // handed that pointer here.
  AppStatusBar bar{nullptr, metrics};
};

TEST_F(StatusBarTest, RestingStateBeforeAnyRecord) {
  EXPECT_EQ(bar.status_text(), "Ready");
  EXPECT_FALSE(bar.status_dot()->is_active());
  EXPECT_EQ(bar.mode_badge()->text(), "ALGO");
  EXPECT_EQ(bar.conn_badge()->text(), QStringLiteral("CONN ○"));
  EXPECT_EQ(bar.market_badge()->text(), QStringLiteral("MKT —"));
  EXPECT_EQ(bar.chip("CPU")->value_text(), QStringLiteral("—"));
  for (const char* i : {"DATA", "PROC", "ORDER", "POS"}) EXPECT_FALSE(active(i)) << i;
}

TEST_F(StatusBarTest, RunningWithAnEmptyStatePulsesGreen) {
  bar.update_status({{"status", "Running"}}, "algo", true);
  EXPECT_EQ(bar.status_text(), "Running");
  EXPECT_TRUE(bar.status_dot()->is_active());
  EXPECT_TRUE(bar.status_dot()->is_animating());
  EXPECT_EQ(bar.status_dot()->color(), GREEN);
  for (const char* i : {"DATA", "PROC", "ORDER", "POS"}) EXPECT_FALSE(active(i)) << i;
  // The first record named no connection status, so the badge stays hollow even though the bar is
  // running.
  EXPECT_EQ(bar.conn_badge()->text(), QStringLiteral("CONN ○"));
  // A periodic record without status keeps the event text.
  bar.update_status({{"processing", false}, {"connection_status", "Connected"}}, "algo", true);
  EXPECT_EQ(bar.status_text(), "Running");
  EXPECT_EQ(bar.conn_badge()->text(), QStringLiteral("CONN ●"));
}

// The dot has one colour for several flags, so the records pair flags to show which wins: a
// pending order over processing, then a history fetch over processing. The indicators don't
// compete, so ORDER and PROC are both lit under the yellow dot.
TEST_F(StatusBarTest, DotColourPriorityAndIndicators) {
  bar.update_status({{"order_pending", true}, {"processing", true}}, "algo", true);
  EXPECT_EQ(bar.status_dot()->color(), YELLOW);
  EXPECT_TRUE(active("ORDER"));
  EXPECT_TRUE(active("PROC"));
  EXPECT_FALSE(active("DATA"));
  bar.update_status({{"fetching_history", true}, {"processing", true}}, "algo", true);
  EXPECT_EQ(bar.status_dot()->color(), "#f97316");
  EXPECT_TRUE(active("DATA"));
  EXPECT_FALSE(bar.progress_bar()->isHidden());
  // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator, used while a fetch
  // reports no figure.
  EXPECT_EQ(bar.progress_bar()->maximum(), 0);  // busy
  // With a figure the range becomes 0 to 100, and 140 is held to 100.
  bar.update_status({{"fetching_history", true}, {"progress", 140}}, "algo", true);
  EXPECT_EQ(bar.progress_bar()->maximum(), 100);
  EXPECT_EQ(bar.progress_bar()->value(), 100);
  bar.update_status({{"processing", true}}, "algo", true);
  EXPECT_EQ(bar.status_dot()->color(), "#4f8ef7");
  EXPECT_TRUE(bar.progress_bar()->isHidden());
  // The next record is empty, so the position has to reach the dot and the POS indicator from the
  // trade state rather than from the record.
  state_manager().get_state().set_current_position("Call");
  (*clock)->advance(std::chrono::milliseconds(200));
  bar.update_status(Json::object(), "algo", true);
  EXPECT_EQ(bar.status_dot()->color(), "#34d399");
  EXPECT_TRUE(active("POS"));
}

// Words the badges don't know fall back to the resting look: "Unknown" gives the hollow connection
// mark, and "HOLIDAY" replaces "MKT CLOSED" with the dash instead of leaving the old text.
TEST_F(StatusBarTest, BadgesFollowTheirTexts) {
  bar.update_status({{"connection_status", "Unknown"}, {"market_status", "OPEN"}}, "manual", false);
  EXPECT_EQ(bar.conn_badge()->text(), QStringLiteral("CONN ○"));
  EXPECT_EQ(bar.market_badge()->text(), "MKT OPEN");
  EXPECT_EQ(bar.mode_badge()->text(), "MANUAL");
  EXPECT_TRUE(bar.mode_badge()->styleSheet().contains("background-color: #f59e0b;"));
  bar.update_market_status("CLOSED");
  EXPECT_EQ(bar.market_badge()->text(), "MKT CLOSED");
  bar.update_market_status("HOLIDAY");
  EXPECT_EQ(bar.market_badge()->text(), QStringLiteral("MKT —"));
  // The red at opacity 0x22 over the bar, not the eight digits Qt would read as #aarrggbb.
  const TintedLook look = tinted_look(QColor("#ef4444"), 0x22, QColor((*theme_manager().palette())["BAR_BG"].c_str()));
  EXPECT_TRUE(bar.conn_badge()->styleSheet().contains("background-color: " + look.fill.name() + ";"));
}

// Each badge's text reads on its fill, as drawn, in both themes: the tints are
// the token's colour at low opacity over the bar, and a text too faint on its
// fill takes the nearest shade of its colour that reads.
TEST_F(StatusBarTest, EveryBadgeReadsOnItsFillInBothThemes) {
  // The theme is set before each bar is built, and the loop makes a new bar for each theme.
  for (const char* theme : {"dark", "light"}) {
    theme_manager().set_theme(theme);
    AppStatusBar shown(nullptr, metrics);
    shown.resize(1366, 44);
    shown.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shown));
    const QColor bar_fill((*theme_manager().palette())["BAR_BG"].c_str());
    struct State {
      const char* mode;
      const char* connection;
      const char* market;
    };
    // The three states between them cover both modes, both connection looks and an open, closed
    // and unknown market.
    for (const State& state : {State{"algo", "Connected", "OPEN"}, State{"manual", "Disconnected", "CLOSED"},
                               State{"algo", "Disconnected", "UNKNOWN"}}) {
      shown.update_status({{"connection_status", state.connection}, {"market_status", state.market}}, state.mode,
                          true);
      // Lets pending events run, so the colours are read after the new styles have been applied.
      QTest::qWait(0);
      for (QLabel* badge : {shown.mode_badge(), shown.conn_badge(), shown.market_badge()}) {
        SCOPED_TRACE(fmt::format("{}: {}", theme, badge->text().toStdString()));
        const auto [fill, text] = test::drawn_colours(&shown, badge);
        EXPECT_GE(contrast_ratio(text, fill), kReadableContrast);
        // Only these badges have their tint checked: the connection badge is green when connected
        // and red otherwise, and an open market is green. The other badges are held to the
        // contrast rule alone.
        if (badge == shown.conn_badge() || badge->text() == "MKT OPEN") {
          // A light tint of the badge's own colour over the bar.
          const QColor colour((*theme_manager().palette())[state.connection == std::string("Connected") ||
                                                                   badge->text() == "MKT OPEN"
                                                               ? "GREEN"
                                                               : "RED"]
                                  .c_str());
          // Alpha 0x22 is 34 of 255, so about 13% of the badge's colour shows over 87% of the
          // bar's.
          QColor tinted = colour;
          tinted.setAlpha(0x22);
          const QColor expected = composite(tinted, bar_fill);
          // The three channel differences are summed: being off by 2 on each channel gives 6 and
          // passes, by 3 on each gives 9 and fails.
          EXPECT_LE(std::abs(fill.red() - expected.red()) + std::abs(fill.green() - expected.green()) +
                        std::abs(fill.blue() - expected.blue()),
                    6)
              << fill.name().toStdString() << " vs " << expected.name().toStdString();
        }
      }
    }
  }
}

// At every density and every width the main window allows, in the widest
// state the bar shows, the clock shows its whole time and the badges their
// whole texts: what gives way goes whole.
TEST_F(StatusBarTest, ClockAndBadgesStayWholeAtTheLeastWidth) {
  // Long values are set up before any bar exists: a five-digit loss, four-digit counts and 100%
  // readings. The clock step turns 11:00:00 into 16:22:35.
  state_manager().get_state().set_current_pnl(-12345.0);
  FakeApp app;
  app.queue = 1234;
  app.messages = 1234;
  metrics->cpu = 100;
  metrics->mem = 100;
  (*clock)->advance(std::chrono::hours(5) + std::chrono::minutes(22) + std::chrono::seconds(35));
  for (const char* density : {"compact", "normal", "relaxed"}) {
    theme_manager().set_density(density);
    // Read after set_density, because the margin has to be the one of the density under test.
    const int pad = (*theme_manager().spacing())["PAD_SM"];
    for (const int width : {1100, 1366}) {
      QWidget window;  // the main window's central area: PAD_SM all round
      window.setMinimumSize(1100, 80);  // the main window's least width holds whatever the bar asks
      auto* column = new QVBoxLayout(&window);
      column->setContentsMargins(pad, pad, pad, pad);
      // The window is the parent and deletes the bar at the end of each round; the app is declared
      // outside the loops, so it outlives every bar that points to it.
      auto* owned = new AppStatusBar(&window, metrics);
      owned->set_trading_app(&app);
      column->addWidget(owned);
      window.resize(width, 80);
      window.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
      // Every indicator flag is set at once, so all four compete for room with the badges and the
      // clock.
      owned->update_status({{"status", "Running"},
                            {"processing", true},
                            {"order_pending", true},
                            {"fetching_history", true},
                            {"has_position", true},
                            {"connection_status", "Connected"},
                            {"market_status", "CLOSED"}},
                           "manual", true);
      owned->tick();
      // The layouts take the new sizes, each level posting to the next.
      for (int level = 0; level < 12; ++level) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
      auto* clock_label = owned->findChild<QLabel*>("barClock");
      ASSERT_EQ(owned->clock_text(), "16:22:35");
      for (QLabel* label : {clock_label, owned->mode_badge(), owned->conn_badge(), owned->market_badge()}) {
        SCOPED_TRACE(fmt::format("{} at {} px: {}", density, width, label->text().toStdString()));
        // A label at least as wide as its size hint has room for its whole text.
        EXPECT_GE(label->width(), label->sizeHint().width());
      }
      EXPECT_EQ(owned->market_badge()->text(), "MKT CLOSED");
      // An indicator short of room shows its dot alone, never a cut word.
      for (const char* name : {"DATA", "PROC", "ORDER", "POS"}) {
        SCOPED_TRACE(fmt::format("{} at {} px: {}", density, width, name));
        // An indicator may hold several labels, so the loop below picks the one whose text is the
        // name; the first direct child stands only if none matches.
        auto* abbreviation = owned->indicator(name)->findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
        for (QLabel* l : owned->indicator(name)->findChildren<QLabel*>())
          if (l->text() == name) abbreviation = l;
        ASSERT_NE(abbreviation, nullptr);
        // isHidden tells whether the label itself was hidden, so a label that is still shown but
        // squeezed fails on its width.
        EXPECT_TRUE(abbreviation->isHidden() || abbreviation->width() >= abbreviation->sizeHint().width());
        // The tooltip must be there in either form, since the dot alone doesn't name the
        // indicator.
        EXPECT_FALSE(owned->indicator(name)->toolTip().isEmpty());
      }
      // So does a chip, wholly, PNL last of all.
      for (const char* name : {"CPU", "MEM", "PNL", "QUE", "MSG"}) {
        SCOPED_TRACE(fmt::format("{} at {} px: {}", density, width, name));
        MetricChip* chip = owned->chip(name);
        EXPECT_TRUE(chip->isHidden() || chip->width() >= chip->sizeHint().width());
      }
      EXPECT_FALSE(owned->chip("PNL")->isHidden());
      // With room to spare nothing gives way.
      const bool roomy = std::string(density) == "compact" || (std::string(density) == "normal" && width == 1366);
      // Of the six combinations, compact at both widths and normal at 1366 must show everything.
      // The other three may drop parts, so nothing is asked of them here.
      if (roomy) {
        EXPECT_FALSE(owned->indicator("DATA")->is_brief());
        EXPECT_FALSE(owned->chip("MSG")->isHidden());
      }
    }
  }
}

// While not running, a tick moves the clock but leaves the chips alone. CPU therefore keeps its
// dash until the first running tick shows 10%, and after the stop it still shows 10% though the
// reading is now 50.
TEST_F(StatusBarTest, NotRunningRestsRedAndFreezesChips) {
  bar.update_status({{"status", "Stopped"}}, "algo", false);
  EXPECT_FALSE(bar.status_dot()->is_active());
  EXPECT_EQ(bar.status_dot()->color(), RED);
  EXPECT_FALSE(bar.status_dot()->is_animating());
  tick();
  EXPECT_EQ(bar.chip("CPU")->value_text(), QStringLiteral("—"));
  EXPECT_EQ(bar.clock_text(), "11:00:01");
  bar.update_status(Json::object(), "algo", true);
  tick();
  EXPECT_EQ(bar.chip("CPU")->value_text(), "10%");
  bar.update_status(Json::object(), "algo", false);
  metrics->cpu = 50;
  tick();
  EXPECT_EQ(bar.chip("CPU")->value_text(), "10%");
}

// The clock turns with the seconds on its own, every second, not once.
TEST_F(StatusBarTest, ClockFollowsEachSecondOnItsOwn) {
  // Nothing here calls tick(): the fake clock supplies the time, but the bar's own timer must fire
  // in real time within the 5 seconds allowed. The second round shows that it repeats.
  for (const char* expected : {"11:00:01", "11:00:02"}) {
    (*clock)->advance(std::chrono::seconds(1));
    QTRY_COMPARE_WITH_TIMEOUT(bar.clock_text(), QString(expected), 5000);
  }
}

// Amounts are rounded to whole rupees with a thousands comma, so 1234.56 reads ₹1,235; the minus
// sign follows the rupee sign, and zero takes the neutral colour.
TEST_F(StatusBarTest, PnlChip) {
  bar.update_status(Json::object(), "algo", true);
  const std::tuple<double, const char*, const char*> cases[] = {
      {1234.56, "₹1,235", GREEN}, {-450.2, "₹-450", RED}, {0.0, "₹0", "#7b8db0"}};
  for (const auto& [pnl, text, colour] : cases) {
    state_manager().get_state().set_current_pnl(pnl);
    tick();
    EXPECT_EQ(bar.chip("PNL")->value_text(), QString::fromUtf8(text)) << pnl;
    EXPECT_EQ(bar.chip("PNL")->value_color(), colour) << pnl;
  }
}

TEST_F(StatusBarTest, ChipThresholds) {
  FakeApp app;
  bar.set_trading_app(&app);
  bar.update_status(Json::object(), "algo", true);
  struct Case {
    double cpu, mem;
    long long queue, messages_added;
    const char *cpu_colour, *mem_colour, *que_colour, *msg_colour;
  };
  // The first row is in the red range, the second one step above the lower limits, and the third
  // exactly on them. It shows that 70% CPU, 80% memory, 50 queued or 50 messages a second don't
  // yet count as over.
  const Case cases[] = {
      {91, 91, 101, 101, RED, RED, RED, RED},
      {71, 81, 51, 51, YELLOW, YELLOW, YELLOW, YELLOW},
      {70, 80, 50, 50, GREEN, GREEN, "#7b8db0", GREEN},
  };
  for (const auto& c : cases) {
    metrics->cpu = c.cpu;
    metrics->mem = c.mem;
    app.queue = c.queue;
    // Added to the total, not assigned: the totals run 101, 152, 202, and with one second between
    // ticks the chip reads 101/s, 51/s and 50/s.
    app.messages += c.messages_added;
    tick();
    EXPECT_EQ(bar.chip("CPU")->value_color(), c.cpu_colour) << c.cpu;
    EXPECT_EQ(bar.chip("MEM")->value_color(), c.mem_colour) << c.mem;
    EXPECT_EQ(bar.chip("QUE")->value_color(), c.que_colour) << c.queue;
    EXPECT_EQ(bar.chip("MSG")->value_color(), c.msg_colour) << c.messages_added;
    EXPECT_EQ(bar.chip("MSG")->value_text(), QString("%1/s").arg(c.messages_added));
  }
  EXPECT_EQ(bar.chip("CPU")->value_text(), "70%");
  EXPECT_EQ(bar.chip("QUE")->value_text(), "50");
  metrics->cpu.reset();  // a failing reading keeps the last value
  tick();
  EXPECT_EQ(bar.chip("CPU")->value_text(), "70%");
}

// The period is cut to 50 ms before the update that leaves the timer running. The timer runs on
// real time, so the loop keeps events flowing until PROC goes dark or 5 seconds pass; ORDER must
// go dark with it.
TEST_F(StatusBarTest, SafetyResetClearsTheIndicators) {
  test::LogCapture logs;
  bar.set_safety_period_ms(50);
  bar.update_status({{"processing", true}, {"order_pending", true}}, "algo", true);
  EXPECT_TRUE(bar.safety_timer_active());
  QElapsedTimer waited;
  waited.start();
  while (active("PROC") && waited.elapsed() < 5000) QTest::qWait(10);
  EXPECT_FALSE(active("PROC"));
  EXPECT_FALSE(active("ORDER"));
  EXPECT_TRUE(logs.contains("[AppStatusBar] safety reset triggered"));
}

// A reset must bring back the resting texts even after a record filled them all. Progress shown
// afterwards sets both the status text and the value, and cleanup leaves no safety timer active.
TEST_F(StatusBarTest, ResetAndCleanup) {
  bar.update_status({{"status", "Running"}, {"connection_status", "Connected"}, {"market_status", "OPEN"}}, "algo",
                    true);
  bar.reset();
  EXPECT_EQ(bar.status_text(), "Ready");
  EXPECT_FALSE(bar.is_running());
  EXPECT_EQ(bar.conn_badge()->text(), QStringLiteral("CONN ○"));
  EXPECT_EQ(bar.market_badge()->text(), QStringLiteral("MKT —"));
  EXPECT_TRUE(bar.progress_bar()->isHidden());
  bar.show_progress(40, "Loading history");
  EXPECT_EQ(bar.status_text(), "Loading history");
  EXPECT_EQ(bar.progress_bar()->value(), 40);
  bar.cleanup();
  EXPECT_FALSE(bar.safety_timer_active());
}

// Reads the machine's real /proc, so only the presence of the readings and the range of the memory
// figure can be checked. The very first CPU call must already give a value.
TEST(ProcSystemMetrics, ReadsProcFiles) {
  ProcSystemMetrics metrics;
  const auto cpu = metrics.cpu_percent();
  const auto mem = metrics.memory_percent();
  ASSERT_TRUE(cpu.has_value());
  ASSERT_TRUE(mem.has_value());
  EXPECT_GE(*mem, 0.0);
  EXPECT_LE(*mem, 100.0);
  // With a root that doesn't exist, both readings come back empty rather than as 0, which a chip
  // would show as a real figure.
  ProcSystemMetrics missing("/nonexistent");
  EXPECT_FALSE(missing.cpu_percent().has_value());
  EXPECT_FALSE(missing.memory_percent().has_value());
}

// The clock is a window of its own: wherever the status text, the density or
// the width put it, its window lies over the clock, never over the mode
// badge, and the badge shows its whole text.
TEST_F(StatusBarTest, ClockWindowFollowsTheClockAndLeavesTheModeBadgeClear) {
  // One window and one bar serve all combinations, so each case starts from the layout the
  // previous one left, and the clock's window has to follow every move.
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  column->setContentsMargins(4, 4, 4, 4);
  column->addStretch();
  auto* above = new QWidget(&window);  // grows to move the bar up and down
  column->addWidget(above);
  auto* owned = new AppStatusBar(&window, metrics);
  column->addWidget(owned);
  auto* clock_label = owned->findChild<QLabel*>("barClock");
  ASSERT_NE(clock_label, nullptr);
  QLabel* badge = owned->mode_badge();
  const QString long_status = QStringLiteral("⚠️ Risk breach: ") + QString(60, QChar('x'));
  const QStringList statuses = {"App initialized", "Running", long_status, "Stopped", "Connecting to broker…"};
  // Gives a widget's rectangle in the window's coordinates, to compare with the geometry of the
  // clock's child window, which is relative to its parent.
  const auto on_window = [&](QWidget* w) { return QRect(w->mapTo(&window, QPoint()), w->size()); };
  for (const char* density : {"compact", "normal", "relaxed"}) {
    theme_manager().set_density(density);
    for (const int width : {1100, 1366, 1920}) {
      window.resize(width, 140);
      window.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
      for (const QString& status : statuses) {
        for (const char* mode : {"algo", "manual"}) {
          for (const int lift : {0, 30}) {
            SCOPED_TRACE(
                fmt::format("{} at {} px, \"{}\", {}, lifted {}", density, width, status.toStdString(), mode, lift));
            above->setFixedHeight(lift);
            owned->update_status({{"status", status.toStdString()}}, mode, true);
            QTest::qWait(0);  // the layouts take the new sizes
            // windowHandle is null for a widget without a native window of its own, so the
            // assertion also proves that the clock has one.
            QWindow* clock_window = clock_label->windowHandle();
            ASSERT_NE(clock_window, nullptr);
            EXPECT_EQ(clock_window->geometry(), on_window(clock_label));
            EXPECT_FALSE(clock_window->geometry().intersects(on_window(badge)));
            // QRect's right() is the last pixel inside, so a clock from 100 to 149 and a badge
            // starting at 150 touch without overlapping.
            EXPECT_LE(on_window(clock_label).right(), on_window(badge).left());
            EXPECT_EQ(badge->text(), QString(std::string_view(mode) == "algo" ? "ALGO" : "MANUAL"));
            EXPECT_GE(badge->width(), badge->sizeHint().width());
            // The status is kept whole for callers even when it's the long one with 60 x's in the
            // narrowest window.
            EXPECT_EQ(owned->status_text(), status);
          }
        }
      }
    }
  }
}

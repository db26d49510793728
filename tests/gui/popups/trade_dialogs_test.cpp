// The target, stop and exit dialogs on the real trade state: the apply cases,
// the shown percentage, the previews, the exit summary and the modal results.
#include "gui/gui_logging.h"
#include "gui/popups/trade_dialogs.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "data/trade_state_manager.h"
#include "gui/neighbour_windows.h"
#include "gui/qt_convert.h"
#include "support/gui/popup_fixture.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

using test::PopupTest;

// Works on the shared trade state rather than a fake, so each test first calls open_call() to put
// known values there.
class TradeDialogsTest : public PopupTest {
 protected:
  static TradeState& state() { return state_manager().get_state(); }
  // An open call bought at `entry`.
  static void open_call(std::optional<double> entry = 100.0) {
    state().set_current_position(std::string("Call"));
    state().set_current_trading_symbol(std::string("NIFTY2631722500CE"));
    state().set_current_buy_price(entry);
    state().set_current_price(102.0);
    state().set_current_trade_started_time(DateTime::naive(2026, 3, 17, 10, 5, 0));
    state().set_tp_percentage(15.0);
    state().set_stoploss_percentage(7.0);
    // Without an entry price there is nothing to derive the levels from, so whatever levels the
    // state holds are left alone.
    if (entry) {
      state().set_tp_point(*entry * 1.15);
      state().set_stop_loss(*entry * 0.93);
    }
  }
  // The semicolon closes the colour value, so a longer value with the same start does not match.
  bool coloured(QWidget* w, const char* token) { return w->styleSheet().contains(to_qstring(colour(token) + ";")); }
  test::LogCapture logs;
};

TEST_F(TradeDialogsTest, ApplyChecksTheInputAndWritesPercentAndLevelTogether) {
  struct Case {
    bool tp;
    const char* input;
    const char* error;  // nullptr: accepted
    double percent;     // written (on success)
    double level;
  };
  // A target may exceed 100%: 150% on an entry of 100 gives 250. A stop must stay below 100%,
  // since its level is 100 * (1 - percent / 100): 5% gives 95, 99.5% still gives 0.5, and 100%
  // would reach zero. Rejected rows leave the last two columns unused.
  const Case cases[] = {
      {true, "", "⚠ Please enter a valid percentage", 0, 0},
      {true, "abc", "⚠ Please enter a valid percentage", 0, 0},
      {true, "0", "⚠ TP % must be greater than 0", 0, 0},
      {false, "0", "⚠ SL % must be greater than 0", 0, 0},
      {false, "100", "⚠ SL % must be less than 100", 0, 0},
      {false, "150", "⚠ SL % must be less than 100", 0, 0},
      {true, "20", nullptr, 20.0, 120.0},
      {true, "150", nullptr, 150.0, 250.0},
      {false, "5", nullptr, 5.0, 95.0},
      {false, "99.5", nullptr, 99.5, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tp ? "TP " : "SL ") + c.input);
    // The position must be reset before the dialog is built, because the dialog fills itself from
    // the state on construction.
    open_call();
    std::unique_ptr<ModifyLevelDialog> dialog;
    if (c.tp) dialog = std::make_unique<ModifyTPDialog>();
    else dialog = std::make_unique<ModifySLDialog>();
    dialog->input()->setText(c.input);
    dialog->apply_button()->click();
    // Percentage and level are read from one snapshot, so the checks see them as a pair.
    const PositionSnapshot after = state_manager().get_position_snapshot();
    if (c.error) {
      EXPECT_EQ(dialog->preview()->text(), QString::fromUtf8(c.error));
      EXPECT_TRUE(coloured(dialog->preview(), "RED"));
      // A rejected input leaves the dialog unaccepted, so the user can correct the entry.
      EXPECT_NE(dialog->result(), QDialog::Accepted);
      EXPECT_DOUBLE_EQ(after.tp_percentage, 15.0) << "nothing written";
      EXPECT_DOUBLE_EQ(after.stoploss_percentage, 7.0);
      EXPECT_DOUBLE_EQ(after.tp_point.value_or(0), 115.0);
      EXPECT_DOUBLE_EQ(after.stop_loss.value_or(0), 93.0);
    } else {
      EXPECT_EQ(dialog->result(), QDialog::Accepted);
      EXPECT_DOUBLE_EQ(c.tp ? after.tp_percentage : after.stoploss_percentage, c.percent);
      // No row expects -1, so a level that was not written cannot pass for a correct one.
      EXPECT_DOUBLE_EQ((c.tp ? after.tp_point : after.stop_loss).value_or(-1), c.level);
      EXPECT_DOUBLE_EQ(c.tp ? after.stoploss_percentage : after.tp_percentage, c.tp ? 7.0 : 15.0) << "other side kept";
    }
  }
  // The log line carries both the percentage and the level that came out of it.
  EXPECT_TRUE(logs.contains("[ModifyTPDialog] TP updated: 20.0% → ₹120.00"));
  EXPECT_TRUE(logs.contains("[ModifySLDialog] SL updated: 5.0% → ₹95.00"));
}

TEST_F(TradeDialogsTest, TheShownPercentageIsWrittenBackUnchanged) {
  open_call();
  // Two decimals show that the field does not round: showing 7.3 here would write back a different
  // percentage when the user applies without editing.
  state().set_tp_percentage(7.25);
  // A stop stored with a minus sign is shown as 7.0 and written back positive, which gives 100 *
  // 0.93 = 93.
  state().set_stoploss_percentage(-7.0);
  ModifyTPDialog tp;
  EXPECT_EQ(tp.input()->text(), "7.25");
  EXPECT_EQ(tp.input()->placeholderText(), "e.g. 7.25");
  // Applies with the field untouched, so whatever text the dialog filled in is what gets parsed.
  tp._on_apply();
  EXPECT_DOUBLE_EQ(state().tp_percentage(), 7.25);
  EXPECT_DOUBLE_EQ(state().tp_point().value_or(0), 107.25);

  ModifySLDialog sl;
  EXPECT_EQ(sl.input()->text(), "7.0");
  sl._on_apply();
  EXPECT_DOUBLE_EQ(state().stoploss_percentage(), 7.0);
  EXPECT_DOUBLE_EQ(state().stop_loss().value_or(0), 93.0);
  // A whole number keeps one decimal, and 0.1 comes out without binary rounding digits.
  EXPECT_EQ(ModifyLevelDialog::percent_text(15.0), "15.0");
  EXPECT_EQ(ModifyLevelDialog::percent_text(0.1), "0.1");
}

TEST_F(TradeDialogsTest, WithoutAnEntryPriceTheLevelIsClearedAndNoPreviewShows) {
  open_call(std::nullopt);
  // A leftover level from before: applying must clear it, since it would no longer belong to the
  // new percentage.
  state().set_tp_point(130.0);
  ModifyTPDialog tp;
  EXPECT_TRUE(tp.preview()->text().isEmpty());
  tp.input()->setText("25");
  EXPECT_TRUE(tp.preview()->text().isEmpty());
  // The percentage is accepted and stored even though no level can be computed from it.
  tp._on_apply();
  EXPECT_EQ(tp.result(), QDialog::Accepted);
  EXPECT_DOUBLE_EQ(state().tp_percentage(), 25.0);
  EXPECT_FALSE(state().tp_point().has_value());
}

TEST_F(TradeDialogsTest, PreviewsFollowTheInputAndTurnRedAfterAnError) {
  open_call();
  ModifyTPDialog tp;
  // The preview is there on opening, from the stored 15%, before anything is typed.
  EXPECT_EQ(tp.preview()->text(), "→ New TP target: ₹115.00");
  EXPECT_TRUE(coloured(tp.preview(), "GREEN"));
  tp.input()->setText("12.5");
  EXPECT_EQ(tp.preview()->text(), "→ New TP target: ₹112.50");
  tp.input()->setText("");
  EXPECT_TRUE(tp.preview()->text().isEmpty());
  // Applying the empty field shows the error in red. The next valid input replaces the text, but
  // the red stays.
  tp._on_apply();
  tp.input()->setText("10");
  EXPECT_EQ(tp.preview()->text(), "→ New TP target: ₹110.00");
  EXPECT_TRUE(coloured(tp.preview(), "RED"));

  ModifySLDialog sl;
  EXPECT_EQ(sl.windowTitle(), "Modify Stop-Loss");
  EXPECT_EQ(sl.preview()->text(), "→ New SL trigger: ₹93.00");
  // The stop preview is red from the start, so here the colour does not signal an error.
  EXPECT_TRUE(coloured(sl.preview(), "RED"));
  // Rows are found by object name, which is "row:" followed by the caption.
  EXPECT_TRUE(sl.findChild<QLabel*>("row:Current SL")->text() == "₹93.00");
  EXPECT_TRUE(sl.findChild<QLabel*>("row:Current SL %")->text() == "7.0%");
}

TEST_F(TradeDialogsTest, ExitSummaryFromTheSnapshots) {
  open_call();
  // Zero counts as the gain side: it gets a plus sign and green.
  state().set_percentage_change(0.0);
  {
    ExitConfirmDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), "Confirm Exit");
    EXPECT_EQ(dialog.row_value("Position")->text(), "Call");
    EXPECT_TRUE(coloured(dialog.row_value("Position"), "GREEN"));
    EXPECT_EQ(dialog.row_value("Symbol")->text(), "NIFTY2631722500CE");
    EXPECT_EQ(dialog.row_value("Entry Price")->text(), "₹100.00");
    EXPECT_EQ(dialog.row_value("Current Price")->text(), "₹102.00");
    EXPECT_EQ(dialog.row_value("Unrealized P&L")->text(), "+0.00%");
    EXPECT_TRUE(coloured(dialog.row_value("Unrealized P&L"), "GREEN"));
    // The dialog keeps which position it showed, identified by side, symbol, entry price and start
    // time, so that the caller can compare it with the one open later.
    const ExpectedPosition shown{std::string("Call"), std::string("NIFTY2631722500CE"), 100.0,
                                 DateTime::naive(2026, 3, 17, 10, 5, 0)};
    EXPECT_EQ(dialog.expected(), shown);
  }
  // The dialog takes its values when it is built, so the changed state needs a new one.
  state().set_current_position(std::string("Put"));
  state().set_percentage_change(-2.5);
  {
    ExitConfirmDialog dialog;
    EXPECT_TRUE(coloured(dialog.row_value("Position"), "BLUE"));
    EXPECT_EQ(dialog.row_value("Unrealized P&L")->text(), "-2.50%");
    EXPECT_TRUE(coloured(dialog.row_value("Unrealized P&L"), "RED"));
  }
  // With no position left, side and symbol show a dash, while the price rows are not created at
  // all and row_value() returns null for them.
  state_manager().get_state().cleanup();
  ExitConfirmDialog none;
  EXPECT_EQ(none.row_value("Position")->text(), "—");
  EXPECT_EQ(none.row_value("Symbol")->text(), "—");
  EXPECT_EQ(none.row_value("Entry Price"), nullptr);
  EXPECT_EQ(none.row_value("Current Price"), nullptr);
  EXPECT_FALSE(none.expected().position.has_value());
}

// The dialogs as the main window runs them, through its factories.
TEST_F(TradeDialogsTest, RegisteredDialogsRunModallyToTheirResult) {
  open_call();
  const NeighbourFactories f = real_neighbour_factories();
  ASSERT_TRUE(f.exit_confirm && f.modify_sl && f.modify_tp);
  // A factory call blocks until its dialog closes, so the click has to be queued before it. The
  // zero timer fires inside the dialog's own event loop, finds the active modal window and presses
  // the button whose text matches exactly.
  auto click_later = [](const char* which) {
    QTimer::singleShot(0, [which] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      for (auto* b : dialog->findChildren<QPushButton*>()) {
        if (b->text() == QString::fromUtf8(which)) b->click();
      }
    });
  };
  click_later("🚪  Confirm Exit");
  const ExitConfirmation yes = f.exit_confirm(nullptr);
  // The result converts to bool for yes or no and also carries the position that the user
  // confirmed.
  EXPECT_TRUE(yes);
  ASSERT_TRUE(yes.expected.has_value());
  EXPECT_EQ(yes.expected->symbol, std::string("NIFTY2631722500CE"));
  click_later("Cancel");
  EXPECT_FALSE(f.exit_confirm(nullptr));

  // The untouched 15.0 from open_call() is valid, so the dialog accepts at once.
  click_later("Apply");
  EXPECT_TRUE(f.modify_tp(nullptr));
  click_later("Cancel");
  EXPECT_FALSE(f.modify_sl(nullptr));
  // Closing the window without pressing a button must count as a cancel.
  QTimer::singleShot(0, [] {
    if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) d->close();
  });
  EXPECT_FALSE(f.modify_sl(nullptr)) << "the close button rejects";
}

}  // namespace
}  // namespace kestrelvane

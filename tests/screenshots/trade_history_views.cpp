// Views of the trade history window (an empty day; all time with two pages
// and the cumulative curve), the target and stop dialogs (with a preview, with
// an error) and the exit confirmation (a call, and without a position).
#include "gui/gui_logging.h"

#include <QLineEdit>

#include "data/trade_state_manager.h"
#include "db/connector.h"
#include "db/records_crud.h"
#include "gui/popups/trade_dialogs.h"
#include "gui/popups/trade_history.h"
#include "support/singletons.h"
#include "view_registry.h"

namespace kestrelvane::shots {
namespace {

// 700 closed trades of 2025, none of them today.
void history_rows() {
  // The orders below carry this session's id, so the session is created before them.
  const long long sid = sessions().create("PAPER", "NSE", "NIFTY", 65, "1m");
  get_db()->connection([&](Connection& c) {
    for (int i = 0; i < 700; ++i) {
      char at[32];
      // Integer division moves the month on every 60 rows, so i = 699 gives month 12. The day
      // stays within 1 to 28, which exists in every month. Row 699 becomes 2025-12-28T12:39:00.
      std::snprintf(at, sizeof at, "2025-%02d-%02dT%02d:%02d:00", 1 + i / 60, 1 + i % 28, 9 + i % 6, i % 60);
      const bool loss = i < 120 ? i % 3 != 0 : (i % 7 == 3 || i % 5 == 1);  // a losing start: the curve dips below zero
      // Losses run from -140 to -200 and gains from 95.50 to 156.75. With two losses for each
      // gain, the first 120 rows sum to -9045.
      const double pnl = loss ? -140.0 - (i % 4) * 20 : 95.5 + (i % 6) * 12.25;
      // The exit price is worked back from pnl, so that (exit - entry) * 65 gives the stored pnl.
      // Row 0 enters at 100 and exits at 100 + 95.5 / 65, about 101.47.
      c.execute(
          "INSERT INTO orders (session_id, symbol, position_type, quantity, entry_price, exit_price, pnl, status, "
          "reason_to_exit, entered_at, exited_at) VALUES (?, ?, ?, 65, ?, ?, ?, 'CLOSED', ?, ?, ?)",
          {Json(sid), Json(i % 2 ? "NIFTY2510723400PE" : "NIFTY2510723500CE"), Json(i % 2 ? "Put" : "Call"),
           Json(100.0 + i % 9), Json(100.0 + i % 9 + pnl / 65.0), Json(pnl),
           Json(pnl > 0 ? "Call exit: Target profit hit." : "Call exit: Option price below stop loss."), Json(at),
           Json(at)});
    }
  });
}

std::unique_ptr<QWidget> history(const char* period) {
  // The rows go in before the popup is asked to load, otherwise it could read an empty table.
  history_rows();
  auto popup = std::make_unique<TradeHistoryPopup>(nullptr);
  popup->load_trades(QString(period));
  return popup;
}

// The cast is unchecked, so this may only be the ready check of views built by history().
bool history_loaded(QWidget* w) {
  auto* popup = static_cast<TradeHistoryPopup*>(w);
  return !popup->loading();
}

void open_call(bool with_position) {
  // Starts from a fresh state, so that a position set up for an earlier view does not show in this
  // one.
  TradeStateManager::reset_for_tests(kestrelvane::test::reset_key());
  if (!with_position) return;
  auto& s = state_manager().get_state();
  s.set_current_position(std::string("Call"));
  s.set_current_trading_symbol(std::string("NIFTY2612522500CE"));
  s.set_current_buy_price(112.4);
  s.set_current_price(118.95);
  // Agrees with the two prices above: 118.95 / 112.4 is about 1.0583, a gain of 5.83 percent.
  s.set_percentage_change(5.83);
  s.set_tp_percentage(15.0);
  s.set_stoploss_percentage(7.0);
  // The levels follow from the percentages above: 15 percent over 112.4 is 129.26, and 7 percent
  // under it is 104.53.
  s.set_tp_point(112.4 * 1.15);
  s.set_stop_loss(112.4 * 0.93);
}

// Constructing the array registers the views, but the lambdas run only when a view is made, so the
// database and the trade state are not touched during static initialisation.
const ViewRegistration views[] = {
    ViewRegistration{{"trade-history-empty", [] { return history("today"); }, {}, 0, history_loaded, true}},
    ViewRegistration{{"trade-history-all-time", [] { return history("all"); }, {}, 0, history_loaded, true}},
    ViewRegistration{{"modify-tp-preview",
                      [] {
                        open_call(true);
                        auto d = std::make_unique<ModifyTPDialog>();
                        d->input()->setText("20");
                        return std::unique_ptr<QWidget>(std::move(d));
                      }}},
    ViewRegistration{{"modify-sl-error",
                      [] {
                        open_call(true);
                        auto d = std::make_unique<ModifySLDialog>();
                        d->input()->setText("150");
                        // Runs the apply handler directly, in place of a click, so that the error
                        // is already showing when the dialog is returned.
                        d->_on_apply();
                        return std::unique_ptr<QWidget>(std::move(d));
                      }}},
    ViewRegistration{{"exit-confirm-call",
                      [] {
                        open_call(true);
                        return std::unique_ptr<QWidget>(std::make_unique<ExitConfirmDialog>());
                      }}},
    ViewRegistration{{"exit-confirm-no-position",
                      [] {
                        open_call(false);
                        return std::unique_ptr<QWidget>(std::make_unique<ExitConfirmDialog>());
                      }}},
};

}  // namespace
}  // namespace kestrelvane::shots

// Views of the profit/stop-loss, trading-mode, re-entry and daily trade
// dialogs: each tab, feedback looks, the LIVE warning, error cards and the
// questions they ask.
#include "gui/gui_logging.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QTabWidget>

#include "data/trade_state_manager.h"
#include "db/kv_crud.h"
#include "gui/daily_trade/DailyTradeSettingGUI.h"
#include "gui/profit_loss/ProfitStoplossSettingGUI.h"
#include "gui/prompter.h"
#include "gui/re_entry/ReEntrySettingGUI.h"
#include "gui/trading_mode/TradingModeSettingGUI.h"
#include "settings/daily_trade_setting.h"
#include "settings/profit_stoploss_setting.h"
#include "settings/reentry_setting.h"
#include "settings/trading_mode_setting.h"
#include "view_registry.h"

namespace kestrelvane::shots {
namespace {

// --- profit / stop-loss ------------------------------------------------------------------

std::unique_ptr<ProfitStoplossSettingGUI> profit(int tab = 0) {
  // Opens four settings dialogs in the states worth a picture and registers them in one array per
  // dialog. A small builder per dialog makes it on a new model, or on none for re-entry, and picks
  // the tab; the entries then push it further by setting fields and calling its handlers directly.
  // Error cards come from a missing model or from a build step told to fail. Nothing is built
  // until render() calls an entry, by which time the database and theme are ready.
  auto d = std::make_unique<ProfitStoplossSettingGUI>(nullptr, std::make_shared<ProfitStoplossSetting>());
  // A dialog that has no tabs is returned as it was built.
  if (d->tabs) d->tabs->setCurrentIndex(tab);
  return d;
}

// The outer braces make the registration, the inner ones the view it takes. Each lambda's dialog
// pointer converts to the base widget pointer.
const ViewRegistration profit_views[] = {
    ViewRegistration{{"profit-stoploss-settings", [] { return profit(0); }}},
    ViewRegistration{{"profit-stoploss-information", [] { return profit(1); }}},
    ViewRegistration{{"profit-stoploss-invalid",
      [] {
        auto d = profit(0);
        d->show();
        // The type is chosen before the texts are set, so nothing the change does to the fields
        // can replace them.
        d->profit_type_combo->setCurrentIndex(1);
        d->entries["tp_percentage"]->setText("");
        d->entries["max_profit"]->setText("5");
        // Runs the real save on an empty percentage, so the marks in the picture come from the
        // dialog's own checks.
        d->save();
        return d;
      }}},
    ViewRegistration{{"profit-stoploss-saved",
      [] {
        auto d = profit(0);
        // Shows the feedback look directly, without going through save().
        d->show_success_feedback();
        return d;
      }}},
    ViewRegistration{{"profit-stoploss-error-card", [] {
        // Here the missing model is what leads to the error card; the other two dialogs get a
        // model and a failing step instead.
        return std::make_unique<ProfitStoplossSettingGUI>(nullptr, nullptr);
      }}},
};

// --- trading mode ------------------------------------------------------------------------

std::unique_ptr<TradingModeSettingGUI> trading_mode(int tab = 0, bool live = false) {
  auto model = std::make_shared<TradingModeSetting>();
  auto d = std::make_unique<TradingModeSettingGUI>(nullptr, model);
  if (d->tabs) d->tabs->setCurrentIndex(tab);
  // LIVE is looked up by its stored value, not by its position, so reordering the list does no
  // harm. If it were missing, findData() would give -1 and the box would show no choice.
  if (live && d->mode_combo) d->mode_combo->setCurrentIndex(d->mode_combo->findData(static_cast<int>(TradingMode::LIVE)));
  return d;
}

const ViewRegistration mode_views[] = {
    ViewRegistration{{"trading-mode-mode", [] { return trading_mode(0); }}},
    ViewRegistration{{"trading-mode-info", [] { return trading_mode(1); }}},
    ViewRegistration{{"trading-mode-live-warning", [] { return trading_mode(0, true); }}},
    ViewRegistration{{"trading-mode-error-card",
      [] {
        PopupTestHooks hooks;
        // The hook is the constructor's last argument, so the ones before it are filled with nulls
        // and default timings just to reach it.
        hooks.fail_step = "_init_ui";
        return std::make_unique<TradingModeSettingGUI>(nullptr, std::make_shared<TradingModeSetting>(), nullptr,
                                                       nullptr, TradingModeTimings{}, hooks);
      }}},
    ViewRegistration{{"trading-mode-safety-check-box",
      [] {
        // The box is built here with its own copy of the wording, so a change to the dialog's text
        // does not show in this picture by itself.
        auto b = std::make_unique<QMessageBox>(QMessageBox::Warning, "Safety Check",
                                               "You must check 'Enable live trading' to use LIVE mode.\n\n"
                                               "This is a safety feature to prevent accidental live trading.",
                                               QMessageBox::Ok);
        // Plain text stops Qt from guessing whether the message is rich text.
        b->setTextFormat(Qt::PlainText);
        return b;
      }}},
    ViewRegistration{{"trading-mode-open-position-box",
      [] {
        // The box is returned without being run, so no answer is awaited.
        std::unique_ptr<QWidget> b = make_question_box(
            nullptr, "Open Position",
            "A Call position is open in Paper mode. It keeps that mode until it closes; the new mode applies from the "
            "next entry.\n\nContinue?",
            false, true);
        return b;
      }}},
};

// --- re-entry ----------------------------------------------------------------------------

std::unique_ptr<ReEntrySettingGUI> reentry(int tab) {
  // No model is passed in here, unlike the other builders, and the tabs are used without a null
  // check.
  auto d = std::make_unique<ReEntrySettingGUI>(nullptr);
  d->tabs->setCurrentIndex(tab);
  return d;
}

const ViewRegistration reentry_views[] = {
    ViewRegistration{{"reentry-general", [] { return reentry(0); }}},
    ViewRegistration{{"reentry-candles", [] { return reentry(1); }}},
    ViewRegistration{{"reentry-price-filter", [] { return reentry(2); }}},
    ViewRegistration{{"reentry-guide", [] { return reentry(3); }}},
    ViewRegistration{{"reentry-defaults-loaded",
      [] {
        auto d = reentry(0);
        // Calls the reset handler directly on a dialog that has just opened.
        d->_on_reset();
        return d;
      }}},
};

// --- daily trade ---------------------------------------------------------------------------

// Opened on a stored model, the derivative handling and its lookup done.
std::unique_ptr<DailyTradeSettingGUI> daily(int tab = 0, const char* derivative = nullptr) {
  auto d = std::make_unique<DailyTradeSettingGUI>(nullptr, std::make_shared<DailyTradeSetting>());
  if (d->tabs) d->tabs->setCurrentIndex(tab);
  // With no derivative given, the stored choice stays selected.
  if (derivative && d->derivative_combo) d->derivative_combo->setCurrentIndex(d->derivative_combo->findData(derivative));
  // Called by hand because a combo box signals a change only when its index really changes, which
  // it does not when the wanted entry is already selected.
  d->_on_derivative_changed();
  // The order matters: the lookups must have finished before the events are run, or their results
  // could arrive after the picture.
  d->join_lookups();
  QCoreApplication::processEvents();
  return d;
}

const ViewRegistration daily_views[] = {
    ViewRegistration{{"daily-trade-core", [] { return daily(0); }}},
    ViewRegistration{{"daily-trade-risk", [] { return daily(1); }}},
    ViewRegistration{{"daily-trade-mtf", [] { return daily(2); }}},
    ViewRegistration{{"daily-trade-info", [] { return daily(3); }}},
    ViewRegistration{{"daily-trade-bank-nifty", [] { return daily(0, "BANKNIFTY"); }}},
    ViewRegistration{{"daily-trade-invalid",
      [] {
        auto d = daily(0);
        d->show();
        // Two kinds of bad input: "soon" is not a number at all, while 54 reads as one, so
        // refusing it takes a range check.
        d->entry("week")->setText("54");
        d->entry("cancel_after")->setText("soon");
        d->save();
        return d;
      }}},
    // A stored loss limit that could not be read: the field marked, the gate's reason shown.
    ViewRegistration{{"daily-trade-unusable-loss-limit",
      [] {
        // The dialog has to be built between the two writes. It opens on the unreadable "abc", and
        // the usable limit goes back into the store only after that.
        kv().set("daily_trade:max_daily_loss", "abc");
        auto d = daily(1);
        kv().set("daily_trade:max_daily_loss", -5000.0);
        // Gives the running state the same limit as the store, -5000.0, so the two agree when the
        // picture is taken.
        state_manager().get_state().set_max_daily_loss(-5000.0);
        return d;
      }}},
    ViewRegistration{{"daily-trade-saved",
      [] {
        auto d = daily(0);
        d->show_success_feedback();
        return d;
      }}},
    ViewRegistration{{"daily-trade-error-card", [] {
        PopupTestHooks hooks;
        // The model is valid here, so the error card comes from the failing step alone.
        hooks.fail_step = "_init_ui";
        return std::make_unique<DailyTradeSettingGUI>(nullptr, std::make_shared<DailyTradeSetting>(), nullptr, nullptr,
                                                      SettingsSaveTimings{}, hooks);
      }}},
};

}  // namespace
}  // namespace kestrelvane::shots

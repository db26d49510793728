/*
 * Wraps each dialog class in a closure that builds the dialog, runs it and returns its result, and
 * keeps the set in force in one function-local optional. Reading through settings_dialogs() fills
 * an empty optional with the real set. Setting replaces the content and resetting empties it, so
 * the next read builds the real set again. There is no lock around that shared optional.
 */
#include "gui/main_window/settings_dialogs.h"
#include "gui/gui_logging.h"

#include <optional>

#include "gui/brokerage_settings/BrokerageSettingGUI.h"
#include "gui/daily_trade/DailyTradeSettingGUI.h"
#include "gui/profit_loss/ProfitStoplossSettingGUI.h"
#include "gui/re_entry/ReEntrySettingGUI.h"
#include "gui/trading_mode/TradingModeSettingGUI.h"

namespace kestrelvane {

namespace {

// Built at the first call, so static initialisation order across source files does not matter.
std::optional<SettingsDialogs>& installed() {
  static std::optional<SettingsDialogs> dialogs;
  return dialogs;
}

}  // namespace

SettingsDialogs real_settings_dialogs() {
  SettingsDialogs d;
  d.daily = [](QWidget* parent, std::shared_ptr<DailyTradeSetting> model, std::shared_ptr<TradingApp> app,
               SettingsDialogs::Saved on_saved) {
    DailyTradeSettingGUI dialog(parent, std::move(model), std::move(app));
    // The dialog is also the connection's context, so the connection ends with it when this call
    // returns. on_saved must hold a function, since calling an empty one throws.
    QObject::connect(&dialog, &DailyTradeSettingGUI::settings_saved, &dialog, [on_saved] { on_saved(); });
    return dialog.exec() == QDialog::Accepted;
  };
  d.pnl = [](QWidget* parent, std::shared_ptr<ProfitStoplossSetting> model, std::shared_ptr<TradingApp> app,
             SettingsDialogs::Saved on_saved) {
    ProfitStoplossSettingGUI dialog(parent, std::move(model), std::move(app));
    QObject::connect(&dialog, &ProfitStoplossSettingGUI::settings_saved, &dialog, [on_saved] { on_saved(); });
    return dialog.exec() == QDialog::Accepted;
  };
  d.reentry = [](QWidget* parent, std::shared_ptr<ReEntrySetting> model) {
    ReEntrySettingGUI dialog(std::move(model), parent);
    return dialog.exec() == QDialog::Accepted;
  };
  d.brokerage = [](QWidget* parent, std::shared_ptr<BrokerageSetting> model) {
    BrokerageSettingDialog dialog(std::move(model), parent);
    return dialog.exec() == QDialog::Accepted;
  };
  d.trading_mode = [](QWidget* parent, std::shared_ptr<TradingModeSetting> model, std::shared_ptr<TradingApp> app) {
    TradingModeSettingGUI dialog(parent, std::move(model), std::move(app));
    return dialog.exec() == QDialog::Accepted;
  };
  return d;
}

const SettingsDialogs& settings_dialogs() {
  if (!installed()) installed() = real_settings_dialogs();
  // The reference points into the shared optional, so a caller must not keep it across a set or a
  // reset.
  return *installed();
}

void set_settings_dialogs(SettingsDialogs dialogs) { installed() = std::move(dialogs); }

void reset_settings_dialogs() { installed().reset(); }

}  // namespace kestrelvane

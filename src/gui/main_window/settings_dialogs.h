// The settings dialogs the main window opens from its Settings menu, reached
// through one registry so the window depends on no dialog class and tests
// install scripted ones. Each entry runs its dialog modally over `parent` to
// its end and gives whether it was accepted; `on_saved` is called for each
// save the dialog reports (before it refreshes a running engine itself).
// An empty entry means the dialog is not part of this build.
// GUI thread only.
#pragma once

#include <functional>
#include <memory>

class QWidget;

namespace kestrelvane {

class BrokerageSetting;
class DailyTradeSetting;
class ProfitStoplossSetting;
class ReEntrySetting;
class TradingApp;
class TradingModeSetting;

struct SettingsDialogs {
  using Saved = std::function<void()>;
  std::function<bool(QWidget* parent, std::shared_ptr<DailyTradeSetting> model, std::shared_ptr<TradingApp> app,
                     Saved on_saved)>
      daily;
  std::function<bool(QWidget* parent, std::shared_ptr<ProfitStoplossSetting> model, std::shared_ptr<TradingApp> app,
                     Saved on_saved)>
      pnl;
  std::function<bool(QWidget* parent, std::shared_ptr<ReEntrySetting> model)> reentry;
  std::function<bool(QWidget* parent, std::shared_ptr<BrokerageSetting> model)> brokerage;
  std::function<bool(QWidget* parent, std::shared_ptr<TradingModeSetting> model, std::shared_ptr<TradingApp> app)>
      trading_mode;
};

// The dialogs of this build.
SettingsDialogs real_settings_dialogs();
// The dialogs in force: the real ones until replaced; reset restores them.
const SettingsDialogs& settings_dialogs();
void set_settings_dialogs(SettingsDialogs dialogs);
void reset_settings_dialogs();

}  // namespace kestrelvane

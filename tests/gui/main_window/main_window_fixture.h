// The main window's test fixture: a real store in a temporary folder, the
// fake broker registered for "fyers", a fake clock at Monday 2025-03-17 10:00
// Indian time, scripted boxes and real engines built by the window's factory.
#pragma once

#include "TradingGUI.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "broker/brokerage_setting.h"
#include "db/settings_crud.h"
#include "gui/broker_dialogs.h"
#include "gui/brokerage_settings/Brokerloginpopup.h"
#include "gui/neighbour_windows.h"
#include "gui/prompter.h"
#include "strategy/strategy_manager.h"
#include "support/gui/settings_sandbox.h"
#include "support/trading_app_test.h"

namespace kestrelvane::test {

class MainWindowTest : public TradingAppTest {
 protected:
  void SetUp() override {
    TradingAppTest::SetUp();
    set_prompter(boxes);
    reset_neighbour_factories();
  }
  void TearDown() override {
    window.reset();
    // Finished run threads are deleted later: delete them now, with the engines they hold.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    set_login_popup_factory({});
    set_prompter(nullptr);
    TradingAppTest::TearDown();
  }

  TradingGuiOptions options(std::optional<QRect> area = std::nullopt) {
    TradingGuiOptions o;
    o.screen_area = [area] { return area; };
    o.chart_factory = [](QWidget*) { return nullptr; };  // the web chart needs a display
    o.log_folder = (data_dir_.path() / "logs").string();
    o.engine_factory = [this](std::shared_ptr<Config> cfg, std::shared_ptr<BrokerageSetting> b,
                              std::shared_ptr<TradingModeSetting> m) {
      auto engine = std::make_shared<TradingApp>(std::move(cfg), std::move(m), std::move(b), sleeper);
      engine->set_websocket_settings(websocket_settings());
      ++engines_built;
      return engine;
    };
    return o;
  }
  TradingGUI& open(TradingGuiOptions o) {
    window = std::make_unique<TradingGUI>(std::move(o));
    return *window;
  }
  TradingGUI& open() { return open(options()); }
  QStringList box_titles() const {
    QStringList out;
    for (const auto& b : boxes->shown) out << b.title;
    return out;
  }
  // The newest event status: the periodic status record carries none.
  std::string last_status(const TradingGUI& w) const {
    for (auto it = w.status_records().rbegin(); it != w.status_records().rend(); ++it)
      if (it->contains("status")) return it->value("status", std::string());
    return "";
  }

  // Runs the GUI thread's events until `done` (generous real-time bound).
  template <typename F>
  static bool pump_until(F&& done, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
      if (timer.elapsed() > bound.count()) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // A session token valid until tomorrow, so Start asks nothing about it.
  static void valid_token() {
    ASSERT_TRUE(tokens().save_token("tok", "", std::nullopt, std::string("2025-03-18T10:00:00+05:30")));
  }
  // Login popups are cancelled at once; each one's reason is kept.
  void cancel_logins() {
    set_login_popup_factory([this](QWidget* parent, std::shared_ptr<BrokerageSetting> s, const QString& reason,
                                   std::shared_ptr<Notifier> n) -> std::unique_ptr<BrokerLoginPopup> {
      login_reasons << reason;
      struct Cancelled : BrokerLoginPopup {
        using BrokerLoginPopup::BrokerLoginPopup;
        int exec() override { return QDialog::Rejected; }
      };
      return std::make_unique<Cancelled>(parent, std::move(s), reason, std::move(n));
    });
  }
  // The run's engine is assembled, the window has chained its close callback,
  // the feed has subscribed (a tick sent before that is not delivered) and the
  // thread's queued "started" has reached the window (`app_running` is set
  // before the thread starts, the running title and status only then).
  bool run_ready(const TradingGUI& w) {
    return pump_until([&] {
      return w.app_running && run_started_seen(w) && logs.contains("on_trade_closed_callback chained") &&
             broker->feed_ready() && state().call_option().has_value();
    });
  }
  // The latest Start's "Running" status has arrived: it comes after that
  // Start's "Starting...", which Start records itself.
  static bool run_started_seen(const TradingGUI& w) {
    for (auto it = w.status_records().rbegin(); it != w.status_records().rend(); ++it) {
      const std::string status = it->value("status", std::string());
      if (status == "Running") return true;
      if (status == "Starting...") return false;
    }
    return false;
  }
  // Two stored strategies, "Alpha" active and "Beta" not; their slugs.
  static ::testing::AssertionResult alpha_active_beta_not(TradingGUI& w, std::string& alpha, std::string& beta) {
    if (!w.strategy_manager->create("Alpha").first || !w.strategy_manager->create("Beta").first)
      return ::testing::AssertionFailure() << "the strategies were not created";
    for (const Json& s : w.strategy_manager->list_strategies()) {
      (s.value("name", "") == "Alpha" ? alpha : beta) = s.value("slug", "");
    }
    if (!w.strategy_manager->activate(alpha)) return ::testing::AssertionFailure() << "Alpha was not activated";
    return ::testing::AssertionSuccess();
  }
  bool run_ended(const TradingGUI& w) {
    return pump_until([&] { return !w.app_running && w.windowTitle() == "Kestrelvane - Trading engine stopped"; });
  }

  SettingsSandbox sandbox;
  QStringList login_reasons;
  std::shared_ptr<ScriptedPrompter> boxes = std::make_shared<ScriptedPrompter>();
  std::unique_ptr<TradingGUI> window;
  int engines_built = 0;
};

}  // namespace kestrelvane::test

// The first-run setup wizard: seven fixed pages (disclaimer, welcome, broker,
// trading preferences, risk, notifications, completion). Finish gathers every
// input into one setup map, stores the brokerage, trading-mode, daily-trade
// and profit/stop-loss groups in that order through fresh settings models,
// writes the first-run record and announces the map, then accepts.
//
// The setup map holds credentials: it is never logged. With Live Trading
// chosen, Finish first asks "Confirm Live Trading"; only Yes goes on. An
// unticked "Save credentials" keeps the secret and the third credential out
// of storage (the map still carries them).
//
// GUI thread only; Finish runs its saves synchronously. The constructor never
// throws: a page that fails to build stays empty and Finish then fails.
#pragma once

#include <memory>
#include <string>

#include <QMetaType>
#include <QPointer>
#include <QWizard>

#include "Utils/value.h"
#include "gui/popups/popup_kit.h"
#include "gui/wizard/wizard_pages.h"

class QCloseEvent;

namespace kestrelvane {

struct OnboardingWizardOptions {
  int relabel_delay_ms = 100;  // the broker page's first relabelling
  std::string fail_page;       // class name of a page whose build throws (tests)
};

class OnboardingWizard : public QWizard, protected ThemedPageMixin {
  Q_OBJECT

 public:
  explicit OnboardingWizard(QWidget* parent = nullptr, OnboardingWizardOptions options = {});
  ~OnboardingWizard() override;

  // Finish.
  void accept() override;

  // The setup map from the page widgets; empty (logged) when a page or widget is missing.
  Json _collect_config();
  bool _save_to_database();
  bool _save_broker_settings();
  bool _save_trading_mode_settings();
  bool _save_daily_trade_settings();
  bool _save_profit_stoploss_settings();
  void _mark_completed();
  void apply_theme(const QString& unused = {});
  void cleanup();
  bool closing() const { return closing_; }

  QPointer<DisclaimerPage> disclaimer_page;
  QPointer<WelcomePage> welcome_page;
  QPointer<BrokerConfigPage> broker_page;
  QPointer<TradingPreferencesPage> preferences_page;
  QPointer<RiskManagementPage> risk_page;
  QPointer<NotificationPage> notification_page;
  QPointer<CompletionPage> completion_page;
  Json config = Json::object();

 signals:
  void onboarding_completed(const kestrelvane::Json& config);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  bool live_selected() const;

  bool closing_ = false;
  QMetaObject::Connection theme_conn_;
  QMetaObject::Connection density_conn_;
};

// The wizard as start-up runs it: no parent, unshown.
std::unique_ptr<OnboardingWizard> make_onboarding_wizard(OnboardingWizardOptions options = {});

}  // namespace kestrelvane

Q_DECLARE_METATYPE(kestrelvane::Json)

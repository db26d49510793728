// Views of the first-run wizard (each page) and the "Confirm Live Trading" box.
#include "gui/gui_logging.h"

#include <QMessageBox>
#include <QTest>

#include "gui/live_trading_confirmation.h"
#include "gui/wizard/OnboardingWizard.h"
#include "view_registry.h"

namespace kestrelvane::shots {
namespace {

// The wizard on page `page` (0-based), after `prepare` filled it.
std::unique_ptr<QWidget> wizard_at(int page, const std::function<void(OnboardingWizard&)>& prepare = {}) {
  auto w = make_onboarding_wizard({0, ""});
  QTest::qWait(1);
  w->show();  // at the size it opens with, as the first page shows it
  w->disclaimer_page->acknowledge_check->setChecked(page > 0);
  if (prepare) prepare(*w);
  for (int i = 0; i < page; ++i) w->next();
  return w;
}

const ViewRegistration wizard_pages[] = {
    ViewRegistration{{"wizard-1-disclaimer", [] { return wizard_at(0); }}},
    ViewRegistration{{"wizard-2-welcome", [] { return wizard_at(1); }}},
    ViewRegistration{{"wizard-3-broker-zerodha",
      [] {
        return wizard_at(2, [](OnboardingWizard& w) {
          auto* c = w.broker_page->broker_combo.data();
          c->setCurrentIndex(c->findData("zerodha"));
          w.broker_page->client_id->setText("kite-api-key");
          w.broker_page->secret_key->setText("kite-secret");
        });
      }}},
    ViewRegistration{{"wizard-4-preferences-live",
      [] { return wizard_at(3, [](OnboardingWizard& w) { w.preferences_page->mode_live->setChecked(true); }); }}},
    ViewRegistration{{"wizard-5-risk-trailing",
      [] {
        return wizard_at(4, [](OnboardingWizard& w) { w.risk_page->profit_type->setCurrentText("TRAILING"); });
      }}},
    ViewRegistration{{"wizard-6-notifications", [] { return wizard_at(5); }}},
    ViewRegistration{{"wizard-7-completion", [] { return wizard_at(6); }}},
    // Telegram ticked without a token: the last page says it was left off, and why.
    ViewRegistration{{"wizard-7-completion-telegram-left-off",
      [] {
        return wizard_at(6, [](OnboardingWizard& w) {
          w.notification_page->enable_telegram->setChecked(true);
          w.notification_page->chat_id->setText("-1001234567");
        });
      }}},
};

const ViewRegistration live_box{{"confirm-live-trading-box", [] {
  std::unique_ptr<QWidget> box = make_live_confirm_box(nullptr);
  return box;
}}};

}  // namespace
}  // namespace kestrelvane::shots

/*
 * Builds the broker dialogs through one replaceable factory per dialog kind. An empty factory
 * means the real dialog, so clearing a replacement is the same as setting an empty function. The
 * factories are process-wide and unlocked.
 */
#include "gui/broker_dialogs.h"

#include "gui/brokerage_settings/BrokerageSettingGUI.h"
#include "gui/brokerage_settings/Brokerloginpopup.h"

namespace kestrelvane {
namespace {

// A function-local static, so the slot exists whenever it is first asked for, whatever the order
// of static initialisation.
LoginPopupFactory& login_factory() {
  static LoginPopupFactory factory;
  return factory;
}

BrokerageDialogFactory& settings_factory() {
  static BrokerageDialogFactory factory;
  return factory;
}

}  // namespace

std::unique_ptr<BrokerLoginPopup> make_broker_login_popup(QWidget* parent, std::shared_ptr<BrokerageSetting> setting,
                                                          const QString& reason, std::shared_ptr<Notifier> notifier) {
  // What the factory returns goes back unchanged, null included, which is why the set-up flow
  // tests the pointer before running it.
  if (login_factory()) return login_factory()(parent, std::move(setting), reason, std::move(notifier));
  return std::make_unique<BrokerLoginPopup>(parent, std::move(setting), reason, std::move(notifier));
}

void set_login_popup_factory(LoginPopupFactory factory) { login_factory() = std::move(factory); }

std::unique_ptr<BrokerageSettingDialog> make_brokerage_setting_dialog(std::shared_ptr<BrokerageSetting> setting,
                                                                      QWidget* parent) {
  if (settings_factory()) return settings_factory()(std::move(setting), parent);
  return std::make_unique<BrokerageSettingDialog>(std::move(setting), parent);
}

void set_brokerage_dialog_factory(BrokerageDialogFactory factory) { settings_factory() = std::move(factory); }

}  // namespace kestrelvane

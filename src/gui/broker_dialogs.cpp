#include "gui/broker_dialogs.h"

#include "gui/brokerage_settings/Brokerloginpopup.h"

namespace kestrelvane {
namespace {

LoginPopupFactory& login_factory() {
  static LoginPopupFactory factory;
  return factory;
}

}  // namespace

std::unique_ptr<BrokerLoginPopup> make_broker_login_popup(QWidget* parent, std::shared_ptr<BrokerageSetting> setting,
                                                          const QString& reason, std::shared_ptr<Notifier> notifier) {
  if (login_factory()) return login_factory()(parent, std::move(setting), reason, std::move(notifier));
  return std::make_unique<BrokerLoginPopup>(parent, std::move(setting), reason, std::move(notifier));
}

void set_login_popup_factory(LoginPopupFactory factory) { login_factory() = std::move(factory); }

}  // namespace kestrelvane

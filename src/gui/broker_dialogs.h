// Where the broker guard, the token-expiry handler and the main window get
// their broker dialogs: the real ones by default, replaceable in tests.
#pragma once

#include <functional>
#include <memory>

#include <QString>

class QWidget;

namespace kestrelvane {

class BrokerageSetting;
class BrokerLoginPopup;
class BrokerageSettingDialog;
class Notifier;

using LoginPopupFactory = std::function<std::unique_ptr<BrokerLoginPopup>(
    QWidget* parent, std::shared_ptr<BrokerageSetting> setting, const QString& reason,
    std::shared_ptr<Notifier> notifier)>;

// The login popup, not shown yet. `setting` and `notifier` may be null; an empty reason shows no banner.
std::unique_ptr<BrokerLoginPopup> make_broker_login_popup(QWidget* parent, std::shared_ptr<BrokerageSetting> setting,
                                                          const QString& reason = {},
                                                          std::shared_ptr<Notifier> notifier = nullptr);
// An empty factory restores the real popup.
void set_login_popup_factory(LoginPopupFactory factory);

using BrokerageDialogFactory = std::function<std::unique_ptr<BrokerageSettingDialog>(
    std::shared_ptr<BrokerageSetting> setting, QWidget* parent)>;
// The brokerage settings dialog over the caller's model (changed in place by a save), not shown yet.
std::unique_ptr<BrokerageSettingDialog> make_brokerage_setting_dialog(std::shared_ptr<BrokerageSetting> setting,
                                                                      QWidget* parent = nullptr);
// An empty factory restores the real dialog.
void set_brokerage_dialog_factory(BrokerageDialogFactory factory);

}  // namespace kestrelvane

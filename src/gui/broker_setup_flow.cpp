/*
 * Leads the user from the detected broker state to a stored token with at most two modal dialogs.
 * The settings dialog runs only when nothing is configured, and the state is then detected again,
 * since saving may have changed it. Any state still short of a valid token ends in the login
 * popup, whose result is the result of the flow.
 */
#include "gui/broker_setup_flow.h"
#include "gui/gui_logging.h"

#include <exception>
#include <string>

#include <QDialog>

#include "gui/broker_dialogs.h"
#include "gui/brokerage_settings/BrokerageSettingGUI.h"
#include "gui/brokerage_settings/Brokerloginpopup.h"
#include "gui/prompter.h"

namespace kestrelvane {
namespace {

const Logger& broker_setup_flow_log() {
  static const Logger log = get_logger("broker.config_guard");
  return log;
}

}  // namespace

// The dialog lives for this call alone: the unique_ptr destroys it on return, before its parent
// could. A null dialog, a cancel and an exception all come out as false.
bool _show_broker_settings_dialog(QWidget* parent, std::shared_ptr<BrokerageSetting> setting) {
  try {
    auto dialog = make_brokerage_setting_dialog(std::move(setting), parent);
    if (!dialog) return false;
    dialog->setWindowTitle(BROKER_SETUP_TITLE);
    return dialog->exec() == QDialog::Accepted;
  } catch (const std::exception& e) {
    broker_setup_flow_log().error("[broker_config_guard._show_broker_settings_dialog] {}", e.what());
    return false;
  }
}

bool _show_broker_login_popup(QWidget* parent, std::shared_ptr<BrokerageSetting> setting, const QString& reason,
                              std::shared_ptr<Notifier> notifier) {
  try {
    auto popup = make_broker_login_popup(parent, std::move(setting), reason, std::move(notifier));
    if (!popup) return false;
    return popup->exec() == QDialog::Accepted;
  } catch (const std::exception& e) {
    broker_setup_flow_log().error("[broker_config_guard._show_broker_login_popup] {}", e.what());
    return false;
  }
}

bool show_broker_setup_flow(QWidget* parent, const QString& reason, std::shared_ptr<Notifier> notifier,
                            std::optional<BrokerConfigState> force_state) {
  try {
    auto [state, setting] = detect_broker_config_state();
    // Replaces the state but keeps the detected model. A forced TOKEN_VALID returns true without a
    // dialog.
    if (force_state) state = *force_state;
    if (state == BrokerConfigState::TOKEN_VALID) return true;

    if (state == BrokerConfigState::NOT_CONFIGURED) {
      broker_setup_flow_log().info("[broker_config_guard] Showing BrokerageSettingDialog (no broker configured)");
      // The model is passed as a copy of the pointer and then replaced by the freshly detected
      // one, so the popup works on what is stored now.
      if (!_show_broker_settings_dialog(parent, setting)) return false;
      BrokerConfig again = detect_broker_config_state();
      state = again.state;
      setting = std::move(again.setting);
      if (state == BrokerConfigState::TOKEN_VALID) return true;
      // An accepted dialog does not prove the configuration complete, so the flow stops here
      // instead of opening a login that lacks credentials.
      if (state == BrokerConfigState::NOT_CONFIGURED) {
        warning(parent, QStringLiteral("Broker Not Configured"),
                QStringLiteral("Broker configuration is still incomplete.\n\n"
                               "Please enter your Client ID and Secret Key, then try again."));
        return false;
      }
    }

    QString banner = reason;
    // The caller's reason wins; the default text stands in only for an expired token.
    if (banner.isEmpty() && state == BrokerConfigState::TOKEN_EXPIRED) banner = DEFAULT_EXPIRY_REASON;
    broker_setup_flow_log().info("[broker_config_guard] Showing BrokerLoginPopup (state={})", to_string(state));
    return _show_broker_login_popup(parent, std::move(setting), banner, std::move(notifier));
  } catch (const std::exception& e) {
    broker_setup_flow_log().error("[broker_config_guard.show_broker_setup_flow] {}", e.what());
    return false;
  }
}

}  // namespace kestrelvane

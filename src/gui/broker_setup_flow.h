// The broker set-up flow: from whatever state storage is in, the brokerage
// dialog and then the login popup, as the state needs, until a valid session
// token is stored. Start-up runs it before the main window exists; the
// token-expiry handler uses its settings-dialog step.
//
// GUI thread only: the dialogs are modal and the flow returns once the user
// has closed the last one. Dialogs come from gui/broker_dialogs.h, each built
// for one call. Nothing throws: a failure is logged and gives false.
#pragma once

#include <memory>
#include <optional>

#include <QString>

#include "broker/broker_config_guard.h"

class QWidget;

namespace kestrelvane {

class BrokerageSetting;
class Notifier;

inline const QString BROKER_SETUP_TITLE = QStringLiteral("⚙️ Broker Setup Required");
inline const QString DEFAULT_EXPIRY_REASON = QStringLiteral(
    "Your broker access token has expired or is no longer valid. Please re-authenticate to continue.");

// True when the flow ends with a valid token (at once when it already was).
// `reason` is the login popup's banner (empty: the state's default, none for
// a missing token); `force_state` replaces the first detected state.
bool show_broker_setup_flow(QWidget* parent = nullptr, const QString& reason = {},
                            std::shared_ptr<Notifier> notifier = nullptr,
                            std::optional<BrokerConfigState> force_state = std::nullopt);

// The brokerage dialog over `setting`, titled BROKER_SETUP_TITLE, run
// modally; true when it ended accepted (saved).
bool _show_broker_settings_dialog(QWidget* parent, std::shared_ptr<BrokerageSetting> setting);

// The login popup, run modally; true when it ended accepted (a token was stored).
bool _show_broker_login_popup(QWidget* parent, std::shared_ptr<BrokerageSetting> setting, const QString& reason,
                              std::shared_ptr<Notifier> notifier);

}  // namespace kestrelvane

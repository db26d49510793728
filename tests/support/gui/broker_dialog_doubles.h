// Scripted stand-ins for the brokerage dialog and the login popup, installed
// through the dialogs' factories: each run records what it was opened with
// and plays the test's script instead of waiting for a user.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QDialog>
#include <QString>
#include <QStringList>

#include "broker/brokerage_setting.h"
#include "gui/broker_dialogs.h"
#include "gui/brokerage_settings/BrokerageSettingGUI.h"
#include "gui/brokerage_settings/Brokerloginpopup.h"

namespace kestrelvane::test {

class ScriptedSettingsDialog : public BrokerageSettingDialog {
 public:
  using Script = std::function<int(ScriptedSettingsDialog&, BrokerageSetting&)>;
  ScriptedSettingsDialog(std::shared_ptr<BrokerageSetting> setting, QWidget* parent, Script script)
      : BrokerageSettingDialog(setting, parent), setting_(std::move(setting)), script_(std::move(script)) {}
  int exec() override { return script_ ? script_(*this, *setting_) : QDialog::Rejected; }

 private:
  std::shared_ptr<BrokerageSetting> setting_;
  Script script_;
};

class ScriptedLoginPopup : public BrokerLoginPopup {
 public:
  using Script = std::function<int(ScriptedLoginPopup&)>;
  ScriptedLoginPopup(QWidget* parent, std::shared_ptr<BrokerageSetting> setting, const QString& reason,
                     std::shared_ptr<Notifier> notifier, Script script)
      : BrokerLoginPopup(parent, std::move(setting), reason, std::move(notifier)), script_(std::move(script)) {}
  int exec() override { return script_ ? script_(*this) : QDialog::Rejected; }
  // What a login that stored `token` does: the signal, then acceptance.
  int complete(const QString& token) {
    emit login_completed(token);
    accept();
    return QDialog::Accepted;
  }
  int cancel() {
    reject();
    return QDialog::Rejected;
  }

 private:
  Script script_;
};

// Installs both factories for its lifetime and records every dialog run.
struct ScriptedBrokerDialogs {
  struct Opened {
    QString kind;   // "settings" or "login"
    QString text;   // the login popup's reason; the settings dialog's title
    QWidget* parent = nullptr;
  };

  // Saving in a settings script: the model as the real dialog leaves it.
  std::function<int(BrokerageSetting&)> settings;
  std::function<int(ScriptedLoginPopup&)> login;
  std::vector<Opened> opened;

  ScriptedBrokerDialogs() {
    set_brokerage_dialog_factory([this](std::shared_ptr<BrokerageSetting> s, QWidget* parent) {
      return std::unique_ptr<BrokerageSettingDialog>(std::make_unique<ScriptedSettingsDialog>(
          std::move(s), parent, [this](ScriptedSettingsDialog& dialog, BrokerageSetting& model) {
            opened.push_back({"settings", dialog.windowTitle(), dialog.parentWidget()});
            return settings ? settings(model) : QDialog::Rejected;
          }));
    });
    set_login_popup_factory([this](QWidget* parent, std::shared_ptr<BrokerageSetting> s, const QString& reason,
                                   std::shared_ptr<Notifier> n) {
      return std::unique_ptr<BrokerLoginPopup>(std::make_unique<ScriptedLoginPopup>(
          parent, std::move(s), reason, std::move(n), [this, reason](ScriptedLoginPopup& popup) {
            opened.push_back({"login", reason, popup.parentWidget()});
            return login ? login(popup) : popup.cancel();
          }));
    });
  }
  ~ScriptedBrokerDialogs() {
    set_brokerage_dialog_factory({});
    set_login_popup_factory({});
  }
  QStringList kinds() const {
    QStringList out;
    for (const auto& o : opened) out << o.kind;
    return out;
  }
};

}  // namespace kestrelvane::test

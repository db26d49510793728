// The brokerage settings dialog: the active broker, its three credential
// fields (and, for Shoonya, its login choice: OAuth or QuickAuth) and the
// Telegram bot token and chat id, edited over the caller's model and written
// by Save. Labels, placeholders and notes follow the chosen
// broker (BROKER_HINTS); the token card, a browser login address built by the
// broker's own login helper, and a Telegram test message complete it.
//
// GUI thread only. The Telegram test sends on a worker, its button disabled
// and reading "Testing..." until the answer comes (or its limit passes); a
// failure names its cause: the connection, a time-out, or Telegram's own
// status and words. Save is one short local write. Secret
// values stay in their masked entries and the model: they are never logged,
// and every outside text shown or logged is redacted first.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QLabel>
#include <QMetaType>
#include <QLineEdit>
#include <QString>

#include "gui/broker_hint.h"
#include "gui/dialog_base.h"
#include "gui/popups/popup_kit.h"

class QCloseEvent;
class QComboBox;
class QPushButton;
class QTabWidget;

namespace kestrelvane {

class BrokerageSetting;
struct HttpResponse;


// The combo's order.
const std::vector<QString>& BROKER_ORDER();
// (key, "Display  (key)") in BROKER_ORDER.
std::vector<std::pair<QString, QString>> BROKER_DISPLAY_OPTIONS();
// Per broker key; portal hosts and documentation pages are broker_host
// settings ("portal", "docs"), read at each call.
std::map<QString, BrokerHint> BROKER_HINTS();

class BrokerageSettingDialog : public ThemedDialog {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds TELEGRAM_LIMIT{8000};
  static constexpr int ACCEPT_DELAY_MS = 1500;

  explicit BrokerageSettingDialog(std::shared_ptr<BrokerageSetting> broker_setting, QWidget* parent = nullptr,
                                  std::chrono::milliseconds telegram_limit = TELEGRAM_LIMIT);
  ~BrokerageSettingDialog() override;

  void apply_theme(const QString& unused = {}) override;

  // The working broker key (an unknown stored key stays until another broker is chosen).
  const QString& broker_key() const { return broker_key_; }
  // The key of the hints shown: the broker key, or SHOONYA_QUICKAUTH_HINT for
  // Shoonya with QuickAuth chosen.
  QString hint_key() const;
  const QString& help_url() const { return help_url_; }
  bool save_in_progress() const { return _save_in_progress; }
  bool failed() const { return failed_; }
  // A Telegram test is out: its answer has not been shown yet.
  bool telegram_testing() const { return telegram_testing_; }

  void _update_hints();
  void _update_token_status(bool read_failed = false);
  void _open_login_url();
  void _open_help();
  void _test_connection();
  void _test_telegram();
  void _save();
  void cleanup();
  // Replaces the window with the failure card.
  void _build_error_ui();

  // Widgets, for the screenshot program and tests.
  QTabWidget* tabs = nullptr;
  QComboBox* broker_combo = nullptr;
  // Shoonya's login choice (data "oauth" / "quickauth"), shown only for Shoonya.
  QLabel* login_flow_label = nullptr;
  QComboBox* login_flow_combo = nullptr;
  QLabel* auth_note = nullptr;
  QLabel* client_id_label = nullptr;
  QLabel* secret_key_label = nullptr;
  QLabel* redirect_label = nullptr;
  QLineEdit* client_id_entry = nullptr;
  QLineEdit* secret_key_entry = nullptr;
  QLineEdit* redirect_entry = nullptr;
  QLabel* redirect_note = nullptr;
  QLabel* token_status = nullptr;
  QLabel* help_link = nullptr;
  QLabel* history_label = nullptr;
  QLineEdit* bot_token_entry = nullptr;
  QLineEdit* chat_id_entry = nullptr;
  QPushButton* telegram_button = nullptr;
  QLabel* status_label = nullptr;
  QPushButton* login_button = nullptr;
  QPushButton* test_button = nullptr;
  QPushButton* save_button = nullptr;
  QPushButton* cancel_button = nullptr;

 signals:
  void settings_saved(std::shared_ptr<kestrelvane::BrokerageSetting> setting);
  void error_occurred(const QString& error);
  void operation_started();
  void operation_finished();
  // The Telegram test's answer was shown; `sent` when Telegram took the message.
  void telegram_test_finished(bool sent);

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _build_ui();
  QWidget* _build_broker_tab();
  QWidget* _build_telegram_tab();
  QWidget* _build_info_tab();
  void _on_broker_changed(int index);
  void _style_entry(QLineEdit* entry, bool error);
  void _style_save_button(const QString& look);
  void _set_status(const QString& text, const QString& colour_token);
  void _telegram_failed(const QString& text);
  // Shows the Telegram test's outcome: the reply, or the error that kept it
  // from being sent; true when Telegram took the message.
  bool _telegram_answer(const std::string& token, const HttpResponse& reply, const std::string& error);

  std::shared_ptr<BrokerageSetting> setting_;
  std::chrono::milliseconds telegram_limit_;
  std::map<QString, BrokerHint> hints_;
  QString broker_key_;
  QString help_url_;
  bool _save_in_progress = false;
  bool failed_ = false;
  bool cleaned_ = false;
  bool telegram_testing_ = false;
  PopupWorker telegram_worker_;
  QString save_look_ = "normal";  // normal, saved
  QString status_colour_;
  QString history_colour_;
  ModernCard* card_ = nullptr;
  std::vector<QLabel*> card_titles_;
  std::vector<QLabel*> dim_labels_;
  std::vector<QLabel*> form_labels_;
  std::vector<QPushButton*> neutral_buttons_;
  std::vector<QLineEdit*> error_entries_;
};

}  // namespace kestrelvane

Q_DECLARE_METATYPE(std::shared_ptr<kestrelvane::BrokerageSetting>)

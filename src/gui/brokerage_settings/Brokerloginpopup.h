// The broker login popup: shows the active broker's login steps, collects
// what its login method needs, runs the helper's token exchange on a worker
// thread and stores the session token through the brokerage settings model.
//
// GUI thread only, except TokenExchangeWorker::run. A worker shares the
// helper with the popup; when the popup is closed, rejected or destroyed
// during an exchange, the worker is asked to stop, disconnected and handed to
// the thread keeper, and its late report is only logged.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include <QLabel>
#include <QLineEdit>
#include <QThread>

#include "gui/dialog_base.h"

class QCheckBox;
class QProgressBar;
class QTextEdit;
class QTabWidget;

namespace kestrelvane {

class BrokerageSetting;
class BrokerLoginHelper;
class Notifier;

class TokenExchangeWorker : public QThread {
  Q_OBJECT

 public:
  TokenExchangeWorker(std::shared_ptr<BrokerLoginHelper> helper, QString code, std::optional<QString> password,
                      QObject* parent = nullptr);
  void stop() { stop_requested_ = true; }
  bool stop_requested() const { return stop_requested_; }

 signals:
  // The token and an error text that is empty exactly on success.
  void run_finished(const QString& token, const QString& error);
  void progress(int percent, const QString& step);
  void error_occurred(const QString& error);

 protected:
  void run() override;

 private:
  std::shared_ptr<BrokerLoginHelper> helper_;
  QString code_;
  std::optional<QString> password_;
  std::atomic<bool> stop_requested_{false};
};

class BrokerLoginPopup : public ThemedDialog {
  Q_OBJECT

 public:
  BrokerLoginPopup(QWidget* parent, std::shared_ptr<BrokerageSetting> brokerage_setting, const QString& reason = {},
                   std::shared_ptr<Notifier> notifier = nullptr);
  ~BrokerLoginPopup() override;

  // The code in a pasted entry; "" when none can be read.
  static QString _extract_code(const QString& text);

  void apply_theme(const QString& unused = {}) override;
  void cleanup();
  void reject() override;

  std::optional<QString> result_token;
  std::shared_ptr<BrokerLoginHelper> helper() const { return helper_; }
  TokenExchangeWorker* token_worker = nullptr;
  bool _exchange_in_progress = false;
  std::optional<QString> login_url;

  // Widgets, for tests and the screenshot program (null when not built).
  QLineEdit* code_entry = nullptr;
  QLineEdit* password_entry = nullptr;
  QTextEdit* url_box = nullptr;
  QPushButton* copy_button = nullptr;
  QPushButton* open_button = nullptr;
  QPushButton* clear_button = nullptr;
  QPushButton* login_button = nullptr;
  QPushButton* cancel_button = nullptr;
  QCheckBox* notify_check = nullptr;
  QLabel* telegram_status = nullptr;
  QLabel* status_label = nullptr;
  QProgressBar* progress_bar = nullptr;
  QTabWidget* tabs = nullptr;
  QWidget* banner = nullptr;
  bool failed_to_build() const { return failed_; }

  void _start_exchange();
  // Replaces the window with the failure card (what a failed construction shows).
  void _build_error_ui();
  void _copy_url();
  void _open_in_browser();
  void _clear_inputs();

 signals:
  void login_completed(const QString& token);
  void error_occurred(const QString& error);
  void operation_started();
  void operation_finished();
  void token_refreshed(const QString& text, const QString& status);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void _build_ui();
  QWidget* _build_login_tab();
  QWidget* _build_notifications_tab();
  QWidget* _build_info_tab();
  void _generate_login_url();
  void _on_progress(int percent, const QString& step);
  void _on_exchange_complete(const QString& token, const QString& error);
  void _reset_ui();
  void _on_error(const QString& error);
  void _send_telegram_notification(bool success);
  void _release_worker();
  void _set_status(const QString& text);
  QString display_name() const;
  QString method() const;

  std::shared_ptr<BrokerageSetting> setting_;
  std::shared_ptr<Notifier> notifier_;
  std::shared_ptr<BrokerLoginHelper> helper_;
  QString reason_;
  bool failed_ = false;
  bool cleaned_ = false;
  ModernCard* card_ = nullptr;
  QList<QLabel*> step_headers_;
  QList<QLabel*> hints_;
  QList<QLabel*> card_titles_;
  QLabel* banner_title_ = nullptr;
  QLabel* banner_reason_ = nullptr;
};

using FyersManualLoginPopup = BrokerLoginPopup;

}  // namespace kestrelvane

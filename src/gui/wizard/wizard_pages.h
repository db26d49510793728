// The seven pages of the first-run setup wizard: the risk disclaimer (its
// box gates Next), the welcome page, the broker and its credentials, trading
// preferences, risk settings, Telegram notifications and the completion page.
//
// Pages store nothing: the wizard reads their widgets on Finish. Each page
// builds its widgets once, registers some of them as wizard fields (so Back
// resets them), restyles only its listed inputs on theme and density changes,
// and drops its widget references in cleanup(). A page that fails to build is
// left empty (its references null).
//
// GUI thread only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QRadioButton>
#include <QSpinBox>
#include <QWizardPage>

#include "gui/broker_hint.h"
#include "gui/popups/popup_kit.h"

class QVBoxLayout;

namespace kestrelvane {

// What the wizard may change in a page's construction (tests, screenshots).
struct WizardPageOptions {
  int relabel_delay_ms = 100;  // the broker page's first relabelling
  bool fail = false;           // the page's build throws
};

namespace wizard {
// The broker list's order (the BrokerType keys).
const std::vector<QString>& BROKER_ORDER();
// The wizard's labels, placeholders and notes per broker key.
std::map<QString, BrokerHint> BROKER_HINTS();
// The lot-size display's text for a derivative: "65 units", or "—".
QString lot_size_text(const QString& derivative);
}  // namespace wizard

// What every page shares: construction order, the closing flag, theme re-apply
// of the listed inputs and cleanup.
class WizardPageBase : public QWizardPage, protected ThemedPageMixin {
  Q_OBJECT

 public:
  WizardPageBase(const char* class_name, QWidget* parent);
  ~WizardPageBase() override;

  const char* class_name() const { return class_name_; }
  bool closing() const { return closing_; }
  bool built() const { return built_; }

  // Restyles the page's listed inputs; nothing while closing.
  void apply_theme(const QString& unused = {});
  // Drops the input references and ignores theme signals from then on.
  void cleanup();

 protected:
  // The common construction around the page's own build step. A page packed at
  // the top (`end_with_stretch`) sits in a frameless scroll area, so that a
  // window smaller than its content scrolls it rather than cut its last lines;
  // a page that fills the height (the disclaimer) scrolls its own text.
  void construct(const QString& title, const QString& subtitle, const WizardPageOptions& options, int spacing_token_px,
                 bool end_with_stretch);
  virtual void build(QVBoxLayout* layout) = 0;
  virtual void restyle() = 0;
  virtual void drop_references() = 0;

 private:
  const char* class_name_;
  bool closing_ = false;
  bool built_ = false;
  QMetaObject::Connection theme_conn_;
  QMetaObject::Connection density_conn_;
};

class DisclaimerPage : public WizardPageBase {
  Q_OBJECT

 public:
  explicit DisclaimerPage(QWidget* parent = nullptr, WizardPageOptions options = {});
  bool isComplete() const override;

  QPointer<QCheckBox> acknowledge_check;
  std::vector<QLabel*> section_titles;  // for tests: the six titles
  int rule_count = 0;

 protected:
  void build(QVBoxLayout* layout) override;
  void restyle() override;
  void drop_references() override { acknowledge_check = nullptr; }

 private:
  void _on_check_changed(int state);
};

class WelcomePage : public WizardPageBase {
  Q_OBJECT

 public:
  explicit WelcomePage(QWidget* parent = nullptr, WizardPageOptions options = {});
  bool isQuickSetup() const;

  QPointer<QCheckBox> quick_check;

 protected:
  void build(QVBoxLayout* layout) override;
  void restyle() override;
  void drop_references() override { quick_check = nullptr; }
};

class BrokerConfigPage : public WizardPageBase {
  Q_OBJECT

 public:
  explicit BrokerConfigPage(QWidget* parent = nullptr, WizardPageOptions options = {});

  void _update_broker_hints();

  QPointer<QComboBox> broker_combo;
  QPointer<QLineEdit> client_id;
  QPointer<QLineEdit> secret_key;
  QPointer<QLineEdit> redirect_uri;
  QPointer<QCheckBox> save_creds;
  QPointer<QLabel> broker_note;
  QPointer<QLabel> field_note;
  QPointer<QLabel> client_id_label;
  QPointer<QLabel> secret_key_label;
  QPointer<QLabel> redirect_label;

 protected:
  void build(QVBoxLayout* layout) override;
  void restyle() override;
  void drop_references() override;

 private:
  std::map<QString, BrokerHint> hints_;
};

class TradingPreferencesPage : public WizardPageBase {
  Q_OBJECT

 public:
  explicit TradingPreferencesPage(QWidget* parent = nullptr, WizardPageOptions options = {});

  QPointer<QRadioButton> mode_paper;
  QPointer<QRadioButton> mode_live;
  QPointer<QLabel> live_warning;
  QPointer<QComboBox> derivative_combo;
  QPointer<QLineEdit> lot_size_display;
  QPointer<QLineEdit> exchange;
  QPointer<QSpinBox> week;
  QPointer<QSpinBox> call_lookback;
  QPointer<QSpinBox> put_lookback;
  QPointer<QCheckBox> sideway_check;

 protected:
  void build(QVBoxLayout* layout) override;
  void restyle() override;
  void drop_references() override;

 private:
  void _update_lot_size();
};

class RiskManagementPage : public WizardPageBase {
  Q_OBJECT

 public:
  explicit RiskManagementPage(QWidget* parent = nullptr, WizardPageOptions options = {});

  void _on_profit_type_changed();
  // The index picked on the preferences page: Max Options steps by its lot,
  // its note counts its lots, and an untouched Max Options becomes ten lots.
  void set_index(const QString& derivative);

  static constexpr int MAX_OPTIONS_UNITS = 10000;
  static constexpr long long DEFAULT_MAX_OPTIONS_LOTS = 10;

  QPointer<QSpinBox> capital_reserve;
  QPointer<QSpinBox> max_options;  // option units
  QPointer<QLabel> max_options_note;
  QPointer<QComboBox> profit_type;
  QPointer<QDoubleSpinBox> tp_percentage;
  QPointer<QDoubleSpinBox> sl_percentage;
  QPointer<QGroupBox> trailing_group;
  QPointer<QDoubleSpinBox> trailing_first;
  QPointer<QDoubleSpinBox> max_profit;
  QPointer<QDoubleSpinBox> profit_step;
  QPointer<QDoubleSpinBox> loss_step;

  void initializePage() override;
  void cleanupPage() override;

 protected:
  void build(QVBoxLayout* layout) override;
  void restyle() override;
  void drop_references() override;

 private:
  void _update_max_options_note();

  QString index_ = "NIFTY";
  bool edited_ = false;           // the trader set Max Options on this visit
  bool setting_default_ = false;  // the page itself is setting it
};

class NotificationPage : public WizardPageBase {
  Q_OBJECT

 public:
  explicit NotificationPage(QWidget* parent = nullptr, WizardPageOptions options = {});

  void _on_telegram_toggled(bool on);

  QPointer<QCheckBox> enable_telegram;
  QPointer<QLineEdit> bot_token;
  QPointer<QLineEdit> chat_id;
  QPointer<QCheckBox> notify_trade_open;
  QPointer<QCheckBox> notify_trade_close;
  QPointer<QCheckBox> notify_risk_breach;
  QPointer<QCheckBox> notify_connection;

 protected:
  void build(QVBoxLayout* layout) override;
  void restyle() override;
  void drop_references() override;
};

// What the wizard makes of the Telegram choice: on only when ticked with both
// a bot token and a chat ID; otherwise off, and `note` says so and why, for
// the last page ("" when nothing needs telling).
struct TelegramOutcome {
  bool enabled = false;
  QString note;
};
TelegramOutcome telegram_outcome(bool ticked, const QString& bot_token, const QString& chat_id);

class CompletionPage : public WizardPageBase {
  Q_OBJECT

 public:
  explicit CompletionPage(QWidget* parent = nullptr, WizardPageOptions options = {});
  bool shouldLaunch() const;
  // Reads the notification page's fields: what was left off, and why.
  void initializePage() override;

  QPointer<QCheckBox> launch_check;
  QPointer<QLabel> summary;
  QPointer<QLabel> left_off;  // hidden when nothing was left off

 protected:
  void build(QVBoxLayout* layout) override;
  void restyle() override;
  void drop_references() override {
    launch_check = nullptr;
    left_off = nullptr;
  }
};

}  // namespace kestrelvane

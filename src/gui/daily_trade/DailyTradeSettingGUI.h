// The daily trade settings dialog: exchange and index, expiry week, option
// cap, entry percentage, cancel time, capital reserve, strike lookbacks,
// sideways switch, the three daily risk limits and the multi-timeframe filter,
// on four tabs (Core, Risk, MTF, Info), with the chosen index's lot size,
// freeze size and strike multiplier shown read-only.
//
// It edits the main window's model in place on its save thread; the five
// multi-timeframe values, which the model keeps in memory only, are stored in
// the flat settings right after the model's group (and opened from there), so
// the dialog never reports success for values it throws away.
//
// The lot size is looked up on a short thread per derivative change (owned
// and joined); a result for a derivative no longer selected is dropped.
//
// GUI thread only, apart from the lookup and save threads, which touch no
// widget and report back queued.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSpinBox>

#include "Utils/value.h"
#include "gui/settings_save_dialog.h"

namespace kestrelvane {

class DailyTradeSetting;

struct DailyTradeChoice {
  const char* text;
  const char* value;
};

// Display text and value, in display order.
const std::vector<DailyTradeChoice>& EXCHANGE_CHOICES();
// The derivatives of an exchange value; the NSE list for a value not listed.
const std::vector<DailyTradeChoice>& DERIVATIVE_CHOICES(const QString& exchange);

struct DailyTradeRange {
  const char* key;
  double low;
  double high;
  const char* low_text;  // as the message writes the bounds
  const char* high_text;
};
const std::vector<DailyTradeRange>& VALIDATION_RANGES();

// The exchange value whose list offers `derivative` (aliases resolved: "NIFTY"
// is NSE's "NIFTY50"); empty when none does.
QString exchange_offering(const QString& derivative);
// The entry of `combo` for `derivative`: its own value, else the same index
// under another name; -1 for none.
int choice_index(const QComboBox* combo, const QString& derivative);

enum class ValueKind { Whole, Decimal, Text, Flag };

struct DailyFieldCheck {
  bool ok = false;
  Json value;  // a whole number, a decimal or the text
  QString message;
};

class DailyTradeSettingGUI : public SettingsSaveDialog {
  Q_OBJECT

 public:
  DailyTradeSettingGUI(QWidget* parent, std::shared_ptr<DailyTradeSetting> daily_setting,
                       std::shared_ptr<TradingApp> app = nullptr,
                       std::shared_ptr<EngineCallRunner> engine_calls = nullptr, SettingsSaveTimings timings = {},
                       PopupTestHooks hooks = {});
  ~DailyTradeSettingGUI() override;

  DailyFieldCheck validate_field(const QString& key, const QString& text, ValueKind kind) const;
  void save() override;
  void apply_theme(const QString& unused = {}) override;

  void _on_exchange_changed();
  void _on_derivative_changed();
  // Waits for the lot-size lookups (tests, teardown).
  void join_lookups();

  // Collected fields in table order: key, control, kind.
  struct Field {
    QString key;
    QWidget* control;
    ValueKind kind;
  };
  const std::vector<Field>& fields() const { return fields_; }
  QLineEdit* entry(const QString& key) const;
  template <typename T>
  T* control(const QString& key) const {
    for (const Field& f : fields_)
      if (f.key == key) return qobject_cast<T*>(f.control);
    return nullptr;
  }

  QComboBox* exchange_combo = nullptr;
  QComboBox* derivative_combo = nullptr;
  QLabel* expiry_badge = nullptr;
  QLineEdit* lot_size_field = nullptr;
  QLineEdit* freeze_size_field = nullptr;
  QLineEdit* multiplier_field = nullptr;
  // Beside Max Options: "units", and what they make in lots of the index.
  QLabel* max_options_note_ = nullptr;

 protected:
  void _init_ui() override;
  QTabWidget* _create_modern_tabs() override;
  std::vector<QPushButton*> _create_action_buttons() override { return {}; }
  QString failure_text(const QString& message) const override { return "Failed to save: " + message; }
  void drop_references() override;

 private:
  QWidget* guarded_tab(const char* error_prefix, QWidget* (DailyTradeSettingGUI::*build)());
  QWidget* build_core_tab();
  QWidget* build_risk_tab();
  QWidget* build_mtf_tab();
  QWidget* build_info_tab();
  QComboBox* build_derivative_combo();
  void fill_derivatives(const QString& exchange);
  void add_field(const QString& key, QWidget* control, ValueKind kind);
  void start_lot_lookup(const QString& derivative);
  void on_lot_size(const QString& derivative, unsigned long long seq, long long lot);
  void style_badge(bool weekly);
  void update_max_options_note();
  Json start_value(const char* key, const Json& fallback) const;
  // A risk limit stored unusable: its box marked invalid with the gate's
  // reason until the user enters a value; a save is refused before that.
  void mark_unusable(QAbstractSpinBox* box, const QString& key);

  std::shared_ptr<DailyTradeSetting> model_;
  std::vector<QString> unusable_limits_;  // keys of the risk limits still marked
  QString closed_gate_reason_;            // the risk manager's reason for them
  Json stored_mtf_;  // the stored multi-timeframe values (with a model)
  std::vector<Field> fields_;
  QString stored_derivative_;  // the index as stored, saved back unless changed
  QString opened_choice_;      // the entry the index drop-down opened on
  QString exchange_note_;      // why the opened index or exchange is not as stored
  std::vector<std::thread> lookups_;
  unsigned long long lookup_seq_ = 0;
};

}  // namespace kestrelvane

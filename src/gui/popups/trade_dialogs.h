// The three small modal dialogs on the open trade: ModifyTPDialog and
// ModifySLDialog move its target or stop by a new percentage of the entry
// price, ExitConfirmDialog asks before a manual exit.
//
// Each reads the trade state once, when built, and does not refresh while
// open. The modify dialogs write the percentage and the level together, in
// one hold of the state lock, so the engine never sees one without the other.
// GUI thread only.
#pragma once

#include <QDialog>
#include <QString>

#include "data/trade_state_snapshots.h"
#include "gui/dialog_base.h"
#include "trade/expected_position.h"

class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace kestrelvane {

// A framed dialog (close button only) with the looks these dialogs share.
class _ThemedDialog : public QDialog, protected ThemedMixin {
  Q_OBJECT

 public:
  explicit _ThemedDialog(QWidget* parent = nullptr);

 public slots:
  // Background, labels and the line edit; the rest keeps its build-time colours.
  void _apply_base_theme();

 protected:
  QFrame* _make_separator();
  QWidget* _make_header(const QString& icon, const QString& title, const QString& subtitle = {});
  QHBoxLayout* _make_info_row(const QString& label, const QString& value, const QString& value_colour = {});
  QPushButton* _make_btn(const QString& text, bool primary = false, bool danger = false);
  QString colour(const char* token) const;
};

// What differs between the target and the stop dialog.
struct LevelDialogLook {
  const char* class_name;
  const char* window_title;
  const char* icon;
  const char* subtitle;
  const char* level_label;      // "Current TP"
  const char* percent_label;    // "Current TP %"
  const char* input_label;      // "New Take-Profit %"
  const char* preview_prefix;   // "→ New TP target: ₹"
  const char* colour_token;     // GREEN or RED
  const char* short_name;       // "TP" / "SL"
  const char* percent_field;    // the trade-state fields written
  const char* level_field;
  double direction;  // +1: above the entry, -1: below
  bool upper_bound;  // refuse 100 % and more
};

class ModifyLevelDialog : public _ThemedDialog {
  Q_OBJECT

 public:
  ModifyLevelDialog(const LevelDialogLook& look, QWidget* parent);

  // Checks the input and writes; accepts on success, else shows the error.
  void _on_apply();
  void _show_error(const QString& message);
  // The level `percent` gives from `entry`.
  double level_for(double entry, double percent) const;

  QLineEdit* input() const { return input_; }
  QLabel* preview() const { return preview_; }
  QPushButton* apply_button() const { return apply_btn_; }
  QPushButton* cancel_button() const { return cancel_btn_; }
  // The percentage as the input first shows it: one decimal, or more when
  // one decimal would change the stored value (7.25 stays "7.25").
  static QString percent_text(double percent);

 private:
  void _update_preview();

  const LevelDialogLook& look_;
  PositionSnapshot snapshot_;
  QLineEdit* input_ = nullptr;
  QLabel* preview_ = nullptr;
  QPushButton* apply_btn_ = nullptr;
  QPushButton* cancel_btn_ = nullptr;
  bool error_shown_ = false;
};

class ModifyTPDialog : public ModifyLevelDialog {
  Q_OBJECT

 public:
  explicit ModifyTPDialog(QWidget* parent = nullptr);
  static const LevelDialogLook kLook;
};

class ModifySLDialog : public ModifyLevelDialog {
  Q_OBJECT

 public:
  explicit ModifySLDialog(QWidget* parent = nullptr);
  static const LevelDialogLook kLook;
};

class ExitConfirmDialog : public _ThemedDialog {
  Q_OBJECT

 public:
  explicit ExitConfirmDialog(QWidget* parent = nullptr);

  // The trade the dialog shows, for the exit to check against.
  const ExpectedPosition& expected() const { return expected_; }
  QPushButton* confirm_button() const { return confirm_btn_; }
  QPushButton* cancel_button() const { return cancel_btn_; }
  // The value label of a summary row ("Position", "Symbol", …); null when absent.
  QLabel* row_value(const QString& label) const;

 private:
  ExpectedPosition expected_;
  QPushButton* confirm_btn_ = nullptr;
  QPushButton* cancel_btn_ = nullptr;
};

}  // namespace kestrelvane

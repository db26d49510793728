// One editable rule of a signal group: left side, operator, right side (and,
// for "between", an upper bound) and weight, built from a stored rule map and
// collected back into one.
//
// A stored rule keeps its meaning through an untouched round trip: a rule the
// row cannot edit is locked, shown as stored and collected as stored; a loaded
// indicator side writes back the parameters the grid cannot show and omits the
// fields it did not carry until the user changes them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <QFrame>

#include "Utils/value.h"
#include "gui/dialog_base.h"

class QComboBox;
class QDoubleSpinBox;
class QEvent;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QStackedWidget;

namespace kestrelvane {

class RuleRowWidget : public QFrame, protected ThemedMixin {
  Q_OBJECT

 public:
  // One parameter field of a side's grid.
  struct ParamField {
    std::string name;
    QWidget* widget = nullptr;  // QSpinBox, QDoubleSpinBox or QLineEdit
    std::optional<Json> keep;   // stored value, written back until the field changes
    bool omit = false;          // not carried by the stored side: written once changed
  };

  struct Side {
    QWidget* card = nullptr;
    QComboBox* type = nullptr;
    QSpinBox* shift = nullptr;
    QStackedWidget* stack = nullptr;
    QComboBox* indicator = nullptr;
    QComboBox* output = nullptr;
    QFrame* param_frame = nullptr;
    QGridLayout* grid = nullptr;
    std::vector<ParamField> params;
    QComboBox* column = nullptr;
    QLineEdit* value = nullptr;
    // One page per side type; a page's controls are built the first time the
    // side shows that type.
    std::array<QWidget*, 3> pages{};
    std::array<bool, 3> built{};
    // A locked row's side of a type the row does not offer: its stored form as text.
    QWidget* other_page = nullptr;
    QLineEdit* other = nullptr;
    QString shown_indicator;  // text the output list and grid were built for
    std::string loaded_indicator;  // lower-cased name of the stored side
    Json loaded_params = Json::object();  // the stored side's params, in their order
    bool had_params = false;
  };

  explicit RuleRowWidget(const Json& rule = Json(), int index = 0, QWidget* parent = nullptr);

  Json collect() const;
  void set_index(int i);
  int index() const { return index_; }

  bool locked() const { return locked_; }
  const Json& rule() const { return rule_; }
  QString description() const;

  // Widgets, for tests. 0 is the left side, 1 the right side, 2 the upper
  // bound of "between" (its card is null until first needed). Builds the
  // side's pages not built yet, so every control of the side exists.
  Side& side(int i);
  QComboBox* op_combo() const { return op_; }
  QDoubleSpinBox* weight_spin() const { return weight_; }
  QPushButton* delete_button() const { return delete_btn_; }
  QLabel* index_label() const { return index_label_; }
  QLabel* description_label() const { return desc_; }

  // Fails the next collect (tests of the neutral rule).
  void _fail_next_collect() { fail_collect_ = true; }

 signals:
  void deleted(kestrelvane::RuleRowWidget* row);
  void rule_changed();
  void edited();

 protected:
  void enterEvent(QEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void build();
  QWidget* build_side(int i, const QString& title);
  // Builds a page's controls once; the indicator page starts on `indicator`
  // (the first name when empty).
  void ensure_page(int i, int page, const QString& indicator = {});
  void load(const Json& rule);
  void load_side(int i, const Json& side);
  void show_other(int i, const Json& side);
  Json collect_side(int i) const;
  void on_type_changed(int i);
  void on_indicator_text(int i, const QString& text);
  void rebuild_outputs(Side& s, const std::string& name);
  void rebuild_grid(int i, const std::string& name);
  bool set_field(ParamField& f, const Json& value) const;
  void on_param_changed(int i, const std::string& name);
  void changed_plain();
  Json field_value(const ParamField& f) const;
  void lock();
  void update_description();
  void update_upper_visibility();
  void ensure_upper();
  void apply_frame_style();
  void set_hovered(bool on);
  QString side_text(int i) const;

  Json rule_;
  int index_ = 0;
  bool locked_ = false;
  QString child_sheet_;  // tokens of the theme of the latest restyle
  mutable bool fail_collect_ = false;
  mutable bool loading_ = false;  // widgets set by the row itself: no notifications
  std::array<Side, 3> sides_;
  QHBoxLayout* line_ = nullptr;
  QLabel* index_label_ = nullptr;
  QComboBox* op_ = nullptr;
  QDoubleSpinBox* weight_ = nullptr;
  QPushButton* delete_btn_ = nullptr;
  QLabel* desc_ = nullptr;
};

// The sheet of the widgets inside a rule row, for the active theme.
QString rule_row_sheet();

// Whether the row can edit this rule (else it is shown locked).
bool rule_is_editable(const Json& rule);

}  // namespace kestrelvane

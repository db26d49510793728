// The "Signal Rules" tab of the strategy editor: one panel of rule rows per
// signal group, and the strategy-wide conflict choice.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

#include "Utils/value.h"
#include "gui/dialog_base.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QTabWidget;
class QVBoxLayout;

namespace kestrelvane {

class RuleRowWidget;

class SignalGroupPanel : public QWidget, protected ThemedMixin {
  Q_OBJECT

 public:
  SignalGroupPanel(const QString& group_key, const QString& color, QWidget* parent = nullptr);

  // Rows come in steps of this many as they scroll into view. A row is about
  // 200 px high: a step fills the tallest screen, and one step's rows are
  // built and laid out in a few tens of milliseconds.
  static constexpr std::size_t ROW_STEP = 10;

  // Builds the rows of every held rule first, then the new one at the end.
  RuleRowWidget* add_rule(const Json& rule = Json());
  // Replaces every state from the group map; an empty or absent group is
  // {logic "AND", enabled true, no rules}. The panel holds the loaded rules
  // and builds their rows a step at a time: the first step when it is on
  // screen, the next ones as the list scrolls near its end (or all at once
  // when its rows are asked for). Held rules collect as they were loaded.
  // Taken by value: a caller done with the group moves it in, uncopied.
  void load(Json group);
  Json collect() const;
  void clear_all();

  const QString& group_key() const { return key_; }
  // Builds the rows of held rules first.
  const std::vector<RuleRowWidget*>& rows() const;
  // The rows built so far, without building any.
  const std::vector<RuleRowWidget*>& built_rows() const { return rows_; }
  std::size_t rule_total() const { return rows_.size() + held_count(); }
  bool rows_pending() const { return pending_.has_value(); }
  QComboBox* logic_combo() const { return logic_; }
  QCheckBox* enabled_check() const { return enabled_; }
  QLabel* count_badge() const { return badge_; }
  QLabel* empty_label() const { return empty_; }
  QComboBox* preset_combo() const { return preset_; }
  QPushButton* add_button() const { return add_btn_; }
  QPushButton* clear_button() const { return clear_btn_; }

 signals:
  void rules_changed();
  void edited();
  // Held rules became rows; what the panel collects may now read them
  // differently (defaults the row fills in), without any edit.
  void rows_built();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  RuleRowWidget* append_row(const Json& rule, bool reveal);
  std::size_t held_count() const { return pending_ ? pending_->size() - pending_at_ : 0; }
  // Logically const: the same rules, now as rows; at most `limit` of them.
  void build_pending(std::size_t limit = static_cast<std::size_t>(-1)) const;
  // The next step of rows when the list is scrolled near its end.
  void build_more_if_near_end();
  void remove_rule(RuleRowWidget* row);
  void update_count();
  void on_preset_selected(int index);
  void apply_scroll_style();

  QString key_;
  QString color_;
  std::vector<RuleRowWidget*> rows_;
  mutable std::optional<Json> pending_;  // loaded rules (an array), those from pending_at_ on not yet rows
  mutable std::size_t pending_at_ = 0;
  QComboBox* logic_ = nullptr;
  QCheckBox* enabled_ = nullptr;
  QLabel* badge_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* container_ = nullptr;
  QVBoxLayout* rules_layout_ = nullptr;
  QLabel* empty_ = nullptr;
  QComboBox* preset_ = nullptr;
  QPushButton* add_btn_ = nullptr;
  QPushButton* clear_btn_ = nullptr;
};

class SignalRulesTab : public QWidget, protected ThemedMixin {
  Q_OBJECT

 public:
  explicit SignalRulesTab(QWidget* parent = nullptr);

  // Throws std::invalid_argument when the record's engine is not a map.
  // Taken by value, as SignalGroupPanel::load.
  void load(Json record);
  Json collect() const;

  SignalGroupPanel* panel(const std::string& key) const;
  QComboBox* conflict_combo() const { return conflict_; }
  QLabel* total_label() const { return total_; }
  QPushButton* enable_all_button() const { return enable_all_; }
  QPushButton* disable_all_button() const { return disable_all_; }
  QTabWidget* tabs() const { return tabs_; }

 signals:
  void edited();
  // A group's held rules became rows (see SignalGroupPanel::rows_built).
  void group_rows_built(const QString& key);

 private:
  void update_total();
  void apply_tab_style();

  std::map<std::string, SignalGroupPanel*> panels_;
  QComboBox* conflict_ = nullptr;
  QLabel* total_ = nullptr;
  QPushButton* enable_all_ = nullptr;
  QPushButton* disable_all_ = nullptr;
  QTabWidget* tabs_ = nullptr;
};

}  // namespace kestrelvane

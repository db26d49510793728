// The "Signal Rules" tab of the strategy editor: one panel of rule rows per
// signal group, and the strategy-wide conflict choice.
#pragma once

#include <algorithm>
#include <array>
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

// A group's rules are one list (the model); the panel shows them a page at a
// time and builds rows only for the page shown, a step at a time as the page
// scrolls. Adding, removing or reverting a rule therefore costs the same at
// ten rules and at ten thousand. A row that leaves the screen with its page
// hands its rule back to the list as it collects it.
class SignalGroupPanel : public QWidget, protected ThemedMixin {
  Q_OBJECT

 public:
  SignalGroupPanel(const QString& group_key, const QString& color, QWidget* parent = nullptr);

  // Rows come in steps of this many as they scroll into view. A row is about
  // 200 px high: a step fills the tallest screen, and one step's rows are
  // built and laid out in a few tens of milliseconds.
  static constexpr std::size_t ROW_STEP = 10;
  // Rules shown on one page: a whole page is built in a few hundred milliseconds.
  static constexpr std::size_t PAGE_SIZE = 50;

  // Appends a rule and shows it: the last page, its rows up to the new one.
  RuleRowWidget* add_rule(const Json& rule = Json());
  // Replaces every state from the group map; an empty or absent group is
  // {logic "AND", enabled true, no rules}. Shows the first page: its first
  // step of rows when the panel is on screen (else when it is first shown).
  // Taken by value: a caller done with the group moves it in, uncopied.
  void load(Json group);
  Json collect() const;
  void clear_all();

  const QString& group_key() const { return key_; }
  // The rows of the page shown, building those of its rules not built yet.
  const std::vector<RuleRowWidget*>& rows() const;
  // The rows built so far, without building any.
  const std::vector<RuleRowWidget*>& built_rows() const { return rows_; }
  std::size_t rule_total() const { return model_.size(); }
  // Rules of the page shown still without a row.
  bool rows_pending() const { return page_first_ + rows_.size() < page_end(); }
  // The page shown (from 0) and how many there are (at least one).
  std::size_t page() const { return page_first_ / PAGE_SIZE; }
  std::size_t page_count() const { return model_.empty() ? 1 : (model_.size() + PAGE_SIZE - 1) / PAGE_SIZE; }
  // Shows page `page` (clamped), its rules' rows built as for a load.
  void show_page(std::size_t page);
  // Rules whose row reads them differently from the list (defaults it fills
  // in), since the last call: {position in the group, as held, as the row
  // collects it}. The window takes these as the saved state seen through rows.
  struct ReadRule {
    std::size_t index;
    Json held;
    Json read;
  };
  std::vector<ReadRule> take_read_rules();

  QComboBox* logic_combo() const { return logic_; }
  QCheckBox* enabled_check() const { return enabled_; }
  QLabel* count_badge() const { return badge_; }
  QLabel* empty_label() const { return empty_; }
  QComboBox* preset_combo() const { return preset_; }
  QPushButton* add_button() const { return add_btn_; }
  QPushButton* clear_button() const { return clear_btn_; }
  // The page controls, shown when the group holds more than a page of rules.
  QLabel* page_label() const { return page_label_; }
  QPushButton* previous_page_button() const { return prev_btn_; }
  QPushButton* next_page_button() const { return next_btn_; }

 signals:
  void rules_changed();
  void edited();
  // Rows were built for held rules; take_read_rules() tells which read differently.
  void rows_built();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  RuleRowWidget* append_row(std::size_t index, bool reveal);
  std::size_t page_end() const { return std::min(page_first_ + PAGE_SIZE, model_.size()); }
  // Logically const: the same rules, now as rows; at most `limit` of them.
  void build_pending(std::size_t limit = static_cast<std::size_t>(-1)) const;
  // The next step of rows when the list is scrolled near its end.
  void build_more_if_near_end();
  // The page's rows go, their rules collected back into the list.
  void drop_rows();
  void remove_rule(RuleRowWidget* row);
  void update_count();
  void update_pager();
  // The page controls, shown and hidden together.
  std::array<QWidget*, 3> pager_controls() const;
  void on_preset_selected(int index);
  void apply_scroll_style();

  QString key_;
  QString color_;
  // Every rule of the group; a rule with a row is read through the row.
  mutable Json model_ = Json::array();
  std::size_t page_first_ = 0;  // position of the shown page's first rule
  std::vector<RuleRowWidget*> rows_;  // the page's first rows_.size() rules
  mutable std::vector<ReadRule> read_rules_;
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
  QPushButton* prev_btn_ = nullptr;
  QPushButton* next_btn_ = nullptr;
  QLabel* page_label_ = nullptr;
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
  // Held rules of a group became rows (see SignalGroupPanel::rows_built).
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

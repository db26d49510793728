// The strategy editor's Info, Indicators and Help tabs. Each takes its look
// from the tokens when it is built and keeps it.
#pragma once

#include <utility>
#include <vector>

#include <QScrollArea>
#include <QString>

#include "Utils/value.h"
#include "gui/long_line_text_edit.h"

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QWidget;

namespace kestrelvane {

// Name, description, the engine's conflict choice and minimum confidence, and
// what the loaded record holds (statistics, metadata).
class InfoTab : public QScrollArea {
  Q_OBJECT

 public:
  explicit InfoTab(QWidget* parent = nullptr);

  void load(const Json& record);
  // {name, description, conflict_resolution, min_confidence}.
  Json collect() const;

  QLineEdit* name_edit() const { return name_; }
  LongLineTextEdit* description_edit() const { return description_; }
  QComboBox* conflict_combo() const { return conflict_; }
  QDoubleSpinBox* confidence_spin() const { return confidence_; }
  QLabel* total_rules_label() const { return total_rules_; }
  QLabel* unique_indicators_label() const { return unique_indicators_; }
  QLabel* enabled_groups_label() const { return enabled_groups_; }
  QLabel* avg_weight_label() const { return avg_weight_; }
  QLabel* created_label() const { return created_; }
  QLabel* updated_label() const { return updated_; }
  QLabel* slug_label() const { return slug_; }

 signals:
  // Name or description text changed, by the user or by load.
  void changed();

 private:
  void _recalculate_stats(const Json& record);

  QLineEdit* name_ = nullptr;
  LongLineTextEdit* description_ = nullptr;
  QComboBox* conflict_ = nullptr;
  QDoubleSpinBox* confidence_ = nullptr;
  QLabel* total_rules_ = nullptr;
  QLabel* unique_indicators_ = nullptr;
  QLabel* enabled_groups_ = nullptr;
  QLabel* avg_weight_ = nullptr;
  QLabel* created_ = nullptr;
  QLabel* updated_ = nullptr;
  QLabel* slug_ = nullptr;
};

// Read-only catalogue of the registry's indicators, by category, with a name filter.
class IndicatorsTab : public QScrollArea {
  Q_OBJECT

 public:
  explicit IndicatorsTab(QWidget* parent = nullptr);

  void load(const Json&) {}
  Json collect() const { return Json::object(); }

  QLineEdit* filter_edit() const { return filter_; }
  // (upper-cased indicator name, card), in the order shown.
  const std::vector<std::pair<QString, QWidget*>>& cards() const { return cards_; }
  const std::vector<QLabel*>& section_headers() const { return headers_; }

 private:
  void apply_filter(const QString& text);

  QLineEdit* filter_ = nullptr;
  std::vector<std::pair<QString, QWidget*>> cards_;
  std::vector<QLabel*> headers_;
};

// Fixed reference text on rules, weights, shifts, conflicts and outputs.
class HelpTab : public QScrollArea {
  Q_OBJECT

 public:
  explicit HelpTab(QWidget* parent = nullptr);

  void load(const Json&) {}
  Json collect() const { return Json::object(); }

  // Titles of the cards, top to bottom.
  QStringList titles() const;
};

}  // namespace kestrelvane

// The re-entry guard dialog: the ten fields of the re-entry settings group on
// four tabs (General, Candles, Price Filter, Guide), a candle timeline per
// kind of exit, "↺ Defaults" into a model that reads no storage, and a save on
// the GUI thread (one short local write). It accepts itself 2000 ms after a
// successful save, so its modal run returns Accepted only when the values
// were stored; it emits nothing outward.
//
// GUI thread only.
#pragma once

#include <memory>
#include <vector>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

#include "gui/dialog_base.h"

class QHBoxLayout;
class QScrollArea;
class QTabWidget;

namespace kestrelvane {

class ReEntrySetting;

struct ReEntryTimings {
  int reenable_ms = 300;
  int accept_delay_ms = 2000;
};

using _ThemeMixin = ThemedMixin;

class _SectionHeader : public QLabel, protected ThemedMixin {
  Q_OBJECT
 public:
  explicit _SectionHeader(const QString& text, QWidget* parent = nullptr);
};

class _HelpLabel : public QLabel, protected ThemedMixin {
  Q_OBJECT
 public:
  explicit _HelpLabel(const QString& text, QWidget* parent = nullptr);
};

class _Card : public QFrame, protected ThemedMixin {
  Q_OBJECT
 public:
  explicit _Card(QWidget* parent = nullptr);
};

// EXIT → W1 → … → Wn → ENTRY, with a legend.
class _CandleTimelineWidget : public QWidget, protected ThemedMixin {
  Q_OBJECT
 public:
  explicit _CandleTimelineWidget(const QString& label, QWidget* parent = nullptr);
  void set_count(int count);
  int count() const { return count_; }
  // The box texts currently drawn, left to right (tests).
  QStringList box_texts() const;
  QLabel* legend() const { return legend_; }

 private:
  void redraw();
  QString label_;
  int count_ = 3;
  QHBoxLayout* row_ = nullptr;
  QLabel* legend_ = nullptr;
};

class ReEntrySettingGUI : public ThemedDialog {
  Q_OBJECT

 public:
  explicit ReEntrySettingGUI(std::shared_ptr<ReEntrySetting> setting = nullptr, QWidget* parent = nullptr,
                             ReEntryTimings timings = {});
  ~ReEntrySettingGUI() override;

  void apply_theme(const QString& unused = {}) override;
  void _on_save();
  void _on_save_completed(bool success);
  void _on_reset();
  void _load_values();
  void _on_master_toggled(bool enabled);

  std::shared_ptr<ReEntrySetting> setting() const { return setting_; }

  QCheckBox* allow_check = nullptr;
  QCheckBox* same_direction_check = nullptr;
  QCheckBox* fresh_signal_check = nullptr;
  QSpinBox* max_per_day_spin = nullptr;
  QSpinBox* sl_spin = nullptr;
  QSpinBox* tp_spin = nullptr;
  QSpinBox* signal_spin = nullptr;
  QSpinBox* default_spin = nullptr;
  _CandleTimelineWidget* sl_timeline = nullptr;
  _CandleTimelineWidget* tp_timeline = nullptr;
  _CandleTimelineWidget* signal_timeline = nullptr;
  _CandleTimelineWidget* default_timeline = nullptr;
  QCheckBox* price_filter_check = nullptr;
  QDoubleSpinBox* price_pct_spin = nullptr;
  QLabel* status_label = nullptr;
  QPushButton* save_btn = nullptr;
  QPushButton* reset_btn = nullptr;
  QTabWidget* tabs = nullptr;

 signals:
  void save_completed(bool success);

 private:
  void _build_ui();
  QWidget* _build_general_tab();
  QWidget* _build_candles_tab();
  QWidget* _build_price_tab();
  QWidget* _build_guide_tab();
  void _connect_signals();
  void set_status(const QString& text, const char* colour_token);
  QCheckBox* _checkbox(const QString& text, const QString& tooltip);
  void _style_spin(QAbstractSpinBox* spin);
  QPushButton* _btn(const QString& text, bool primary);
  QScrollArea* _scrollable(QWidget* content);

  std::shared_ptr<ReEntrySetting> setting_;
  ReEntryTimings timings_;
};

}  // namespace kestrelvane

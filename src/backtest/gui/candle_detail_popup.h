// The candle detail popup: everything one debug record holds about one bar —
// a header strip and the tabs Overview, Signals, Indicators, Position & TP/SL
// and Raw JSON. Opened by the candle debug tab, one at a time.
//
// A record of a strategy with thousands of rules holds thousands of rules and
// indicators: those are table rows read from the record as the views draw
// them (DebugRuleModel, DebugIndicatorModel), never a widget each, so a
// candle opens as fast at 10,000 rules as at 10.
//
// GUI thread only. It keeps the record it is given (shared, never copied or
// changed). Each coloured text is shaded to read on what it stands on; labels
// keep the colours they were built with, a theme change re-applies the module
// style sheet and the rows' colours.
#pragma once

#include "backtest/backtest_candle_debugger.h"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <QAbstractTableModel>
#include <QColor>
#include <QFont>
#include <QFrame>
#include <QSize>
#include <QString>
#include <QStringList>

#include "gui/contrast.h"
#include "gui/dialog_base.h"

class QGridLayout;
class QGroupBox;
class QPlainTextEdit;
class QPushButton;
class QResizeEvent;
class QTabWidget;
class QTableView;
class QWidget;

namespace kestrelvane {

// Rows read from one debug record (an empty one for none), under fixed
// column heads, in the colours of the theme now in use.
class DebugRowsModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  // The colours of the theme now in use; the views repaint every row.
  virtual void read_colours() = 0;

  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

 protected:
  DebugRowsModel(DebugRecordPtr record, QStringList heads, QObject* parent);

  const CandleDebugRecord& record() const { return *record_; }
  // Every row's looks changed: the views draw them again.
  void looks_changed();

 private:
  DebugRecordPtr record_;
  QStringList heads_;
};

// One signal group's rules, a row each: "✓/✗", "Rule", "Detail", "Wt" and the
// rule's error ("⚠ …") when it has one. A passed rule's row is a green tint, a
// failed one's red, over the group's box.
class DebugRuleModel : public DebugRowsModel {
  Q_OBJECT

 public:
  static constexpr int COLUMN_COUNT = 5;

  // `group` indexes the record's signal_groups.
  DebugRuleModel(DebugRecordPtr record, std::size_t group, QObject* parent = nullptr);

  void read_colours() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

 private:
  struct Look {
    TintedLook row;  // the fill, and the mark ✓/✗ in the tint
    QColor text, detail, weight, error;
  };

  std::size_t group_;
  Look passed_, failed_;
};

// The record's indicators in key order, a row each: "Indicator", "Last",
// "Prev" and "Δ" (the change, arrowed, green up and red down).
class DebugIndicatorModel : public DebugRowsModel {
  Q_OBJECT

 public:
  static constexpr int COLUMN_COUNT = 4;

  explicit DebugIndicatorModel(DebugRecordPtr record, QObject* parent = nullptr);

  void read_colours() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

 private:
  std::vector<const DebugIndicator*> sorted_;
  QColor name_, last_, dim_, up_, down_;
  QFont key_font_;  // the indicator names': the theme's FONT_MONO
};

// A group's confidence as a bar: a track (`confidenceTrack`) filled from its
// left edge (`confidenceFill`) for the percent's share of its width, whatever
// width the popup gives it; 0 to 100, what lies beyond clamped. Without a
// percent it is an empty track.
class ConfidenceBar : public QFrame {
  Q_OBJECT

 public:
  ConfidenceBar(std::optional<long long> percent, const QString& colour, QWidget* parent = nullptr);

  QFrame* fill() const { return fill_; }
  // The fill's width on a track `track_width` wide.
  static int fill_width(std::optional<long long> percent, int track_width);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place_fill();

  std::optional<long long> percent_;
  QFrame* fill_ = nullptr;
};

class CandleDetailPopup : public ThemedDialog {
  Q_OBJECT

 public:
  static constexpr QSize MINIMUM_SIZE{820, 640};
  // A group's rule table shows this many rows and scrolls beyond them.
  static constexpr int RULE_ROWS_SHOWN = 12;

  explicit CandleDetailPopup(DebugRecordPtr record, QWidget* parent = nullptr);

  void apply_theme(const QString& unused = {}) override;

  const DebugRecordPtr& record() const { return _entry; }
  QTabWidget* tabs() const { return _tabs; }
  // Empty until the Raw JSON tab is first shown (or Copy JSON pressed).
  QPlainTextEdit* raw_json_view() const { return _raw_json; }
  QPushButton* copy_button() const { return _copy_btn; }
  QPushButton* close_button() const { return _close_btn; }
  // A group's rule table (nullptr for a group the record lacks or that has no rules).
  QTableView* rules_view(std::string_view group) const;
  QTableView* indicators_view() const { return _indicators; }

  // A tile: the key small and dim above the value, bold, in `colour_token`
  // (TEXT_MAIN when the palette lacks it) shaded to read on the tile; "—"
  // for an empty value.
  static QFrame* _kv(const QString& key, const QString& value, const QString& colour_token = "TEXT_MAIN");
  // Open/High/Low/Close tiles two to a row, and an optional dim line below.
  static QGroupBox* _ohlc_group(const QString& title, const DebugNumber& open, const DebugNumber& high,
                                const DebugNumber& low, const DebugNumber& close, const QString& extra = {});
  static QFrame* _sep_v();

 private:
  void build();
  QWidget* build_header();
  QWidget* build_overview();
  QWidget* build_signals();
  QWidget* build_indicators();
  QWidget* build_position();
  QWidget* build_raw_json();
  void fill_raw_json();

  DebugRecordPtr _entry;
  QTabWidget* _tabs = nullptr;
  QTableView* _indicators = nullptr;
  QPlainTextEdit* _raw_json = nullptr;
  bool _raw_json_filled = false;
  QPushButton* _copy_btn = nullptr;
  QPushButton* _close_btn = nullptr;
};

}  // namespace kestrelvane

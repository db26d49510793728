// The candle detail popup: everything one debug record holds about one bar —
// a header strip and the tabs Overview, Signals, Indicators, Position & TP/SL
// and Raw JSON. Opened by the candle debug tab, one at a time.
//
// GUI thread only. It keeps the record it is given (shared, never copied or
// changed); labels keep the colours they were built with, a theme change
// re-applies the module style sheet only.
#pragma once

#include "backtest/backtest_candle_debugger.h"

#include <QSize>
#include <QString>

#include "gui/dialog_base.h"

class QFrame;
class QGridLayout;
class QGroupBox;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QWidget;

namespace kestrelvane {

class CandleDetailPopup : public ThemedDialog {
  Q_OBJECT

 public:
  static constexpr QSize MINIMUM_SIZE{820, 640};

  explicit CandleDetailPopup(DebugRecordPtr record, QWidget* parent = nullptr);

  void apply_theme(const QString& unused = {}) override;

  const DebugRecordPtr& record() const { return _entry; }
  QTabWidget* tabs() const { return _tabs; }
  QPlainTextEdit* raw_json_view() const { return _raw_json; }
  QPushButton* copy_button() const { return _copy_btn; }
  QPushButton* close_button() const { return _close_btn; }

  // A tile: the key small and dim above the value, bold, in `colour_token`
  // (TEXT_MAIN when the palette lacks it); "—" for an empty value.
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

  DebugRecordPtr _entry;
  QTabWidget* _tabs = nullptr;
  QPlainTextEdit* _raw_json = nullptr;
  QPushButton* _copy_btn = nullptr;
  QPushButton* _close_btn = nullptr;
};

}  // namespace kestrelvane

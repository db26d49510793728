// The backtest window's "Strategy Analysis" tab: one timeframe label at a
// time, the analysed bars of the last run (time, spot, signal, overall and
// per-group confidence), a detail pane for the clicked bar, and CSV export of
// one label or of all labels. Also the window's own analysis export.
//
// GUI thread only. Every box and file choice goes through the prompter; files
// are written whole or not at all.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "backtest/backtest_analysis.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QTextEdit>
#include <QTreeWidget>
#include <QWidget>

#include "backtest/gui/backtest_widgets.h"

namespace kestrelvane {

inline const std::array<const char*, 10> ANALYSIS_TIMEFRAMES = {"1m",  "2m",  "3m",   "5m",   "10m",
                                                                 "15m", "30m", "60m", "120m", "240m"};

// The detail pane's text for one bar.
std::string analysis_detail_text(const BarAnalysis& bar);

class MultiTimeframeAnalysisTab : public QWidget, protected ThemedMixin {
  Q_OBJECT

 public:
  explicit MultiTimeframeAnalysisTab(QWidget* parent = nullptr);

  void set_analysis_data(AnalysisData data);

  AnalysisData analysis_data;
  QComboBox* timeframe_combo = nullptr;
  QPushButton* export_btn = nullptr;
  QPushButton* export_all_btn = nullptr;
  QLabel* stats_lbl = nullptr;
  QTreeWidget* tree = nullptr;
  QTextEdit* details_text = nullptr;
  QSplitter* splitter = nullptr;

 public slots:
  void apply_theme(const QString& unused = {});
  void _show_timeframe();
  void _on_row_clicked(QTreeWidgetItem* item);
  void _export_current();
  void _export_all();

 private:
  void build_layout();
  void style_stats();
};

// The window's analysis export: "No Data" without bars, else a folder choice
// and one file per label named after the strategy entry, then "Export Complete".
// Gives the number of files written.
int _export_analysis(QWidget* parent, const AnalysisData& data, const QString& strategy_entry_text);

// The exports' folder chooser ("" when cancelled); a test installs its own,
// an empty one restores the standard folder dialog.
using FolderChooser = std::function<QString(QWidget* parent, const QString& title)>;
void set_folder_chooser(FolderChooser chooser);
QString choose_export_folder(QWidget* parent, const QString& title);

// Shared by "Export All" and the window's export: the folder choice, the
// writable check ("Export Failed"), the files and the closing box.
int export_analysis_to_chosen_folder(QWidget* parent, const AnalysisData& data, const std::string& prefix,
                                     const QString& done_title);

}  // namespace kestrelvane

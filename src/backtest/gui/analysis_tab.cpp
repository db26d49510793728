/*
 * Shows one timeframe's analysed bars as table rows, writes a clicked bar out as text and saves
 * bars as CSV. set_analysis_data() stores the run's bars in analysis_data; the table, the detail
 * pane and the exports look them up there afresh, so no row points into data that a later run
 * replaces. A row finds its bar again through the stamp_key() number kept in its first column.
 * Cell colours are stored in the rows, so a theme change has to fill the table again. "Export All"
 * and _export_analysis() share one path from the folder choice to the closing box.
 */
#include "Utils/guarded.h"
#include "Utils/number_format.h"
#include "Utils/text.h"
#include "Utils/time_utils.h"
#include "gui/gui_logging.h"

#include "backtest/gui/analysis_tab.h"

#include <charconv>
#include <cmath>

#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "gui/prompter.h"
#include "gui/qt_convert.h"
#include "gui/theme_manager.h"
#include "gui/theme_follow.h"

namespace kestrelvane {
using backtest_ui::font_pt;
using backtest_ui::px;
using backtest_ui::qcolor;
using backtest_ui::tok;

namespace {

const Logger& analysis_tab_log() { return backtest_ui::window_log(); }

// The order is that of the last five table headings: _show_timeframe() puts GROUPS[g] into column
// 4 + g, so a change here needs the same change in build_layout().
const char* const GROUPS[] = {"BUY_CALL", "BUY_PUT", "EXIT_CALL", "EXIT_PUT", "HOLD"};

std::string pct(double fraction) { return fixed(fraction * 100.0, 1) + "%"; }

double number_of(const Json& v, double fallback = 0.0) { return v.is_number() ? v.get<double>() : fallback; }

// Every entry counts in the divisor, and one that is not a number adds 0 to the sum: 0.8, 0.4 and
// null give 1.2 / 3 = 0.4. An empty object is turned away first, which keeps the division from
// being by zero.
double mean_confidence(const Json& conf) {
  if (!conf.is_object() || conf.empty()) return 0.0;
  double sum = 0.0;
  for (const auto& [group, value] : conf.items()) sum += number_of(value);
  return sum / static_cast<double>(conf.size());
}

// Both limits belong to the higher level: 0.6 is GREEN and 0.3 is YELLOW. level_tag() below uses
// the same limits, so the table's colours and the detail pane's tags agree as long as the two
// change together.
const char* level_token(double c) { return c >= 0.6 ? "GREEN" : c >= 0.3 ? "YELLOW" : "TEXT_DIM"; }
const char* level_tag(double c) { return c >= 0.6 ? "✓ HIGH" : c >= 0.3 ? "⚠ MED" : "✗ LOW"; }

// A float is written with the fewest digits that read back as the same double, so 0.1 shows as
// "0.1". NaN and the infinities are named beforehand, null becomes "N/A", and integers and other
// values go to text_of().
std::string shortest(const Json& v) {
  if (v.is_number_float()) {
    const double x = v.get<double>();
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, r.ptr);
  }
  if (v.is_null()) return "N/A";
  return text_of(v);
}

// Counts code points, not bytes: cutting the UTF-8 string itself at byte n could split a character
// such as "₹", which takes three bytes. Text of n code points or fewer comes back unchanged.
std::string first_code_points(const std::string& text, int n) {
  const QVector<uint> ucs = QString::fromStdString(text).toUcs4();
  if (ucs.size() <= n) return text;
  return QString::fromUcs4(ucs.constData(), n).toStdString();
}

// The number that ties a row to its bar. _show_timeframe() stores it and _on_row_clicked()
// compares against it, so both must make it through this function.
qlonglong stamp_key(const DateTime& t) { return static_cast<qlonglong>(t.local().time_since_epoch().count()); }

QString bar_list_ss() {
  return QString("QTreeWidget { background: %1; alternate-background-color: %2; color: %3; border: 1px solid %4; }"
                 "QTreeWidget::item { border-bottom: 1px solid %4; }"
                 "QTreeWidget::item:selected { background: %5; }"
                 "QTreeWidget::item:hover { background: %6; }"
                 "QHeaderView::section { background: %2; color: %7; border: none; padding: 4px; }")
      .arg(tok("BG_MAIN"), tok("BG_PANEL"), tok("TEXT_MAIN"), tok("BORDER"), tok("BG_SELECTED"), tok("BG_HOVER"),
           tok("TEXT_DIM"));
}

QString export_button_ss() {
  // Each arg() call fills the lowest-numbered places still open, so the calls must follow the
  // numbering: three colours for %1 to %3, then the two pixel sizes, then %6 and %7.
  return QString("QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: %4px; padding: 0 %5px; }"
                 "QPushButton:hover { background: %3; border-color: %6; }"
                 "QPushButton:disabled { color: %7; }")
      .arg(tok("TEXT_MAIN"), tok("BG_HOVER"), tok("BORDER"))
      .arg(px("RADIUS_SM"))
      .arg(px("PAD_SM"))
      .arg(tok("BORDER_FOCUS"), tok("TEXT_DISABLED"));
}

QString timeframe_combo_ss() {
  return QString("QComboBox { color: %1; background: %2; border: 1px solid %3; border-radius: %4px; padding: 2px %5px; }"
                 "QComboBox:hover { border-color: %6; }"
                 "QComboBox QAbstractItemView { color: %1; background: %2; selection-background-color: %7; }")
      .arg(tok("TEXT_MAIN"), tok("BG_INPUT"), tok("BORDER"))
      .arg(px("RADIUS_SM"))
      .arg(px("PAD_SM"))
      .arg(tok("BORDER_FOCUS"), tok("BG_SELECTED"));
}

}  // namespace

// Builds the text in three parts: confidences, rules, indicators. The first two headings appear
// even when nothing follows them, the indicator heading only when there are values.
std::string analysis_detail_text(const BarAnalysis& bar) {
  std::string out = "📊  " + bar.timeframe + "  —  " + fmt_display(bar.timestamp) + "\n";
  out += "Spot: ₹" + fixed(bar.spot_price, 2) + "   Signal: " + bar.signal + "\n";
  out += "\n📈 Confidence Scores:\n";
  const Json& conf = bar.confidence();
  for (const auto& [group, value] : conf.items()) {
    const double c = number_of(value);
    out += "  " + group + ": " + pct(c) + "  [" + level_tag(c) + "]\n";
  }
  out += "\n📋 Rule Evaluations:\n";
  for (const RuleTally& t : bar.rule_tallies()) {
    // A group in which no rule passed is left out altogether, so its total is not shown either.
    if (t.passed == 0) continue;
    out += "  " + t.group + " (" + std::to_string(t.passed) + "/" + std::to_string(t.total) + " passed):\n";
    // The heading's count comes from the tally, while the lines below it are whatever first_passed
    // holds, each rule cut to 60 code points.
    for (const RuleTally::Passed& shown : t.first_passed)
      out += "    ✓ " + first_code_points(shown.rule, 60) + "  w=" + fixed(shown.weight, 1) + "\n";
  }
  const Json& ind = bar.indicator_values();
  if (ind.is_object() && !ind.empty()) {
    out += "\n📊 Indicator Values:\n";
    for (const auto& [name, values] : ind.items()) {
      // A missing "last" or "prev", or an entry that is not an object, becomes null here and so
      // reads "N/A" instead of throwing at the lookup.
      const Json last = values.is_object() && values.contains("last") ? values["last"] : Json(nullptr);
      const Json prev = values.is_object() && values.contains("prev") ? values["prev"] : Json(nullptr);
      out += "  " + name + ": " + shortest(last) + " / " + shortest(prev);
      if (last.is_number() && prev.is_number()) {
        const double d = last.get<double>() - prev.get<double>();
        // Two numbers can still give no usable difference, for instance infinity minus infinity,
        // and then the bracket is left out. Otherwise a last of 52.5 and a prev of 50.25 add "
        // (+2.25)"; a negative difference already carries its sign.
        if (std::isfinite(d)) {
          std::string diff = fixed(d, 2);
          if (diff[0] != '-') diff = "+" + diff;
          out += " (" + diff + ")";
        }
      }
      out += "\n";
    }
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// --- MultiTimeframeAnalysisTab ---

MultiTimeframeAnalysisTab::MultiTimeframeAnalysisTab(QWidget* parent) : QWidget(parent) {
  guarded_void(analysis_tab_log(), "MultiTimeframeAnalysisTab.__init__", [&] {
    follow_theme(this, [this] { apply_theme(); });
    build_layout();
    apply_theme();
  });
}

void MultiTimeframeAnalysisTab::build_layout() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(px("PAD_MD"), px("PAD_MD"), px("PAD_MD"), px("PAD_MD"));
  root->setSpacing(px("GAP_MD"));

  auto* bar = new QHBoxLayout();
  bar->addWidget(backtest_ui::_label("Timeframe:", false, "TEXT_MAIN", "SIZE_XS"));
  timeframe_combo = new QComboBox(this);
  for (const char* tf : ANALYSIS_TIMEFRAMES) timeframe_combo->addItem(tf);
  // Chosen before the combo's signal is connected at the end of this method, so setting the
  // default does not start a table fill.
  timeframe_combo->setCurrentText("5m");
  timeframe_combo->setMinimumWidth(100);
  timeframe_combo->setStyleSheet(timeframe_combo_ss());
  bar->addWidget(timeframe_combo);
  bar->addSpacing(px("PAD_MD"));
  export_btn = new QPushButton("📥 Export", this);
  export_all_btn = new QPushButton("📥 Export All", this);
  for (QPushButton* b : {export_btn, export_all_btn}) {
    b->setMinimumSize(120, 36);
    // Both buttons stay off until set_analysis_data() counts at least one bar.
    b->setEnabled(false);
    b->setStyleSheet(export_button_ss());
    bar->addWidget(b);
  }
  bar->addStretch();
  stats_lbl = new QLabel("No analysis data", this);
  bar->addWidget(stats_lbl);
  root->addLayout(bar);

  splitter = new QSplitter(Qt::Vertical, this);
  tree = new QTreeWidget(splitter);
  tree->setColumnCount(9);
  tree->setHeaderLabels(
      {"Time", "Spot", "Signal", "Confidence", "BUY_CALL", "BUY_PUT", "EXIT_CALL", "EXIT_PUT", "HOLD"});
  tree->setRootIsDecorated(false);
  tree->setAlternatingRowColors(true);
  // With equal row heights promised, the view can measure one row and use that for the rest, which
  // matters with many bars.
  tree->setUniformRowHeights(true);
  tree->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  details_text = new QTextEdit(splitter);
  details_text->setReadOnly(true);
  details_text->setMaximumHeight(220);
  // Both widgets already have the splitter as parent; adding them in this order settles that the
  // table lies above the detail pane.
  splitter->addWidget(tree);
  splitter->addWidget(details_text);
  splitter->setSizes({500, 220});
  root->addWidget(splitter, 1);

  connect(timeframe_combo, &QComboBox::currentTextChanged, this, [this] { _show_timeframe(); });
  connect(tree, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) { _on_row_clicked(item); });
  connect(export_btn, &QPushButton::clicked, this, [this] { _export_current(); });
  connect(export_all_btn, &QPushButton::clicked, this, [this] { _export_all(); });
}

void MultiTimeframeAnalysisTab::style_stats() {
  if (stats_lbl)
    stats_lbl->setStyleSheet(
        QString("color: %1; font-size: %2pt; background: transparent;").arg(tok("TEXT_DIM")).arg(font_pt("SIZE_BODY")));
}

// The null checks let this run before build_layout() has made the widgets, since follow_theme() is
// set up first.
void MultiTimeframeAnalysisTab::apply_theme(const QString&) {
  guarded_void(analysis_tab_log(), "MultiTimeframeAnalysisTab.apply_theme", [&] {
    style_stats();
    if (tree) tree->setStyleSheet(bar_list_ss());
    if (splitter) {
      splitter->setStyleSheet(QString("QSplitter::handle { background: %1; }").arg(tok("BORDER")));
      splitter->setHandleWidth(px("SPLITTER", 4));
    }
    if (details_text) {
      const auto ty = _ty();
      QString family = "monospace";
      if (ty->contains("FONT_MONO")) family = to_qstring(ty->text("FONT_MONO"));
      details_text->setStyleSheet(
          QString("QTextEdit { font-family: %1; font-size: %2pt; color: %3; background: %4; border: 1px solid %5; }")
              .arg(family)
              .arg(font_pt("SIZE_XS"))
              .arg(tok("TEXT_MAIN"), tok("BG_PANEL"), tok("BORDER")));
    }
    // The rows carry their colours as item data, which no stylesheet reaches, so they are made
    // anew with the new theme's tokens. This also drops the row selection.
    _show_timeframe();
  });
}

// The data must be in place before _show_timeframe() runs, as that reads analysis_data. The count
// covers all labels, so "Export" may be enabled while the chosen label has no bars;
// _export_current() checks for that itself.
void MultiTimeframeAnalysisTab::set_analysis_data(AnalysisData data) {
  analysis_data = std::move(data);
  const std::size_t total = analysis_bar_count(analysis_data);
  export_btn->setEnabled(total > 0);
  export_all_btn->setEnabled(total > 0);
  stats_lbl->setText(QString("%1 bars across %2 timeframe(s)").arg(total).arg(analysis_data.size()));
  _show_timeframe();
}

// Clears first, so a label without bars leaves an empty table and not the rows of the label shown
// before.
void MultiTimeframeAnalysisTab::_show_timeframe() {
  if (!tree || !timeframe_combo) return;
  tree->clear();
  const auto* bars = analysis_bars(analysis_data, to_std(timeframe_combo->currentText()));
  if (!bars) return;
  // The rows are gathered and handed to the tree in one call, which costs one insertion instead of
  // one for each bar.
  QList<QTreeWidgetItem*> items;
  items.reserve(static_cast<int>(bars->size()));
  for (const BarAnalysis& bar : *bars) {
    auto* item = new QTreeWidgetItem();
    item->setText(0, to_qstring(fmt_display(bar.timestamp, false, true)));
    item->setData(0, Qt::UserRole, stamp_key(bar.timestamp));
    item->setText(1, to_qstring(fixed(bar.spot_price, 2)));
    item->setText(2, to_qstring(bar.signal));
    item->setForeground(2, backtest_ui::signal_color(to_qstring(bar.signal)));
    const Json& conf = bar.confidence();
    item->setText(3, to_qstring(pct(mean_confidence(conf))));
    for (int g = 0; g < 5; ++g) {
      // A group absent from the confidences shows as 0.0% in the dim colour, so absent and zero
      // look alike in the table.
      const double c = conf.is_object() && conf.contains(GROUPS[g]) ? number_of(conf[GROUPS[g]]) : 0.0;
      item->setText(4 + g, to_qstring(pct(c)));
      item->setForeground(4 + g, qcolor(level_token(c)));
    }
    items.push_back(item);
  }
  tree->addTopLevelItems(items);
}

// Searches the chosen label's bars from the start and shows the first whose key equals the row's.
// When none matches, the pane keeps its text.
void MultiTimeframeAnalysisTab::_on_row_clicked(QTreeWidgetItem* item) {
  if (!item) return;
  const auto* bars = analysis_bars(analysis_data, to_std(timeframe_combo->currentText()));
  if (!bars) return;
  const qlonglong key = item->data(0, Qt::UserRole).toLongLong();
  for (const BarAnalysis& bar : *bars) {
    if (stamp_key(bar.timestamp) == key) {
      details_text->setPlainText(to_qstring(analysis_detail_text(bar)));
      return;
    }
  }
}

void MultiTimeframeAnalysisTab::_export_current() {
  const QString label = timeframe_combo->currentText();
  const auto* bars = analysis_bars(analysis_data, to_std(label));
  if (!bars || bars->empty()) {
    warning(this, "No Data", "No data for " + label + ".");
    return;
  }
  const QString proposed = "analysis_" + label + "_" + to_qstring(local_file_stamp()) + ".csv";
  const QString path = save_file_choice_at(this, "Save " + label + " Analysis", "CSV Files (*.csv)", proposed);
  if (path.isEmpty()) return;
  // A failure can arrive in two ways, as a returned text or as an exception from making or writing
  // the CSV. Both end up in this one variable, so the log line and the box below serve either.
  std::optional<std::string> problem;
  try {
    problem = write_text_file_atomically(to_std(path), analysis_csv_text(*bars));
  } catch (const std::exception& e) {
    problem = e.what();
  }
  if (problem) {
    analysis_tab_log().error("[MultiTimeframeAnalysisTab._export_current] Could not write {}: {}", to_std(path), *problem);
    warning(this, "Export Failed", "Could not write " + path + ": " + to_qstring(*problem));
    return;
  }
  information(this, "Saved", path);
}

void MultiTimeframeAnalysisTab::_export_all() {
  if (analysis_bar_count(analysis_data) == 0) {
    warning(this, "No Data", "Nothing to export.");
    return;
  }
  export_analysis_to_chosen_folder(this, analysis_data, "analysis", "Done");
}

namespace {
// The chooser lives inside the function, so it is created on first use and cannot be reached
// before it exists.
FolderChooser& folder_chooser() {
  static FolderChooser chooser;
  return chooser;
}
}  // namespace

void set_folder_chooser(FolderChooser chooser) { folder_chooser() = std::move(chooser); }

QString choose_export_folder(QWidget* parent, const QString& title) {
  if (folder_chooser()) return folder_chooser()(parent, title);
  return QFileDialog::getExistingDirectory(parent, title);
}

// Gives 0 both for a cancelled choice, which ends without a box, and for a folder that cannot be
// written to, which is told. The folder is checked before any export starts.
int export_analysis_to_chosen_folder(QWidget* parent, const AnalysisData& data, const std::string& prefix,
                                     const QString& done_title) {
  const QString folder = choose_export_folder(parent, "Select Export Directory");
  if (folder.isEmpty()) return 0;
  if (const auto problem = folder_write_problem(to_std(folder))) {
    warning(parent, "Export Failed", "Cannot write to " + folder + ": " + to_qstring(*problem));
    return 0;
  }
  const AnalysisExport result = export_analysis_files(to_std(folder), data, prefix);
  QString text = QString("Exported %1 file(s) to:\n%2").arg(result.written.size()).arg(folder);
  // One label's failure does not hide the others' success: the box gives the number written, then
  // names the labels that failed, with the reason of the first failure only.
  if (!result.failed_labels.empty()) {
    QStringList labels;
    for (const std::string& l : result.failed_labels) labels << to_qstring(l);
    text += "\n\nNot written: " + labels.join(", ") + " (" + to_qstring(result.first_failure) + ")";
  }
  information(parent, done_title, text);
  return static_cast<int>(result.written.size());
}

int _export_analysis(QWidget* parent, const AnalysisData& data, const QString& strategy_entry_text) {
  if (analysis_bar_count(data) == 0) {
    warning(parent, "No Data", "No analysis data to export.");
    return 0;
  }
  // The strategy entry's text goes through analysis_name_part() to become the files' prefix, where
  // "Export All" uses the fixed "analysis".
  return export_analysis_to_chosen_folder(parent, data, analysis_name_part(to_std(strategy_entry_text)),
                                          "Export Complete");
}

}  // namespace kestrelvane

/*
 * Shows candle records in a filtered, sortable table and opens one in a separate detail window.
 * load() keeps the records and, when given, the file index; _refresh_filter() turns the combos and
 * the search text into a list of record positions, and the model sorts its own copy of that list
 * without moving a record. Opening a row shows its record directly when there is no index;
 * otherwise _reader reads the full record from the file and its answer opens the window or puts a
 * warning in the status line. Replacing or dropping the records releases _reader first, so that no
 * late answer belongs to old data.
 */
#include "gui/gui_logging.h"
#include "backtest/gui/backtest_candle_debug_tab.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <utility>

#include <QCloseEvent>
#include <QColor>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "Utils/guarded.h"
#include "Utils/number_format.h"
#include "Utils/value.h"
#include "backtest/gui/candle_detail_popup.h"
#include "gui/contrast.h"
#include "gui/qt_convert.h"
#include "gui/text_fit.h"
#include "gui/token_template.h"
#include "gui/theme_follow.h"

namespace kestrelvane {

namespace {

const Logger& tab_log() {
  static const Logger logger = get_logger("backtest.gui");
  return logger;
}

// Reads the active palette at the moment of the call, so a colour that is kept somewhere must be
// fetched again after a theme change.
QString token(std::string_view name) { return to_qstring((*theme_manager().palette())[name]); }

QString with_commas(std::size_t n) { return to_qstring(with_thousands(static_cast<double>(n), 0)); }

const QString kNoData = "No data loaded. Run a backtest to populate.";

// What the status line says when a candle's record cannot be read from its file.
QString unreadable_record_text(const CandleDebugRecord& summary, const std::filesystem::path& file,
                               const CandleDebugIndex::ReadFailure& failure) {
  // Stops the build when the number of kept files changes, because the word "five" in the text
  // below would then be untrue.
  static_assert(KEPT_DEBUG_FILES == 5, "the text below names how many runs keep their files");
  using Kind = CandleDebugIndex::ReadFailure::Kind;
  QString why;
  switch (failure.kind) {
    case Kind::Gone: why = "is gone (only the five newest runs keep theirs)"; break;
    case Kind::Unreadable: why = "cannot be read (" + to_qstring(failure.reason) + ")"; break;
    case Kind::Changed: why = "has changed since the run (" + to_qstring(failure.reason) + ")"; break;
  }
  return QString("⚠  The record of the candle at %1 cannot be read: its debug file %2 %3. "
                 "Run the backtest again to see it.")
      .arg(to_qstring(summary.time), QString::fromStdString(file.string()), why);
}

QString shown_text(std::size_t kept) {
  return kept ? with_commas(kept) + " candles shown" : QString("No candles match the current filters.");
}

// The chosen text goes unchanged into CandleDebugFilter, and the first entry of each list is the
// one selected at the start, so "ALL" must stay in front.
const QStringList kSignalEntries = {"ALL", "BUY_CALL", "BUY_PUT", "EXIT_CALL", "EXIT_PUT", "HOLD", "WAIT"};
const QStringList kSkipEntries = {"ALL", "NONE", "SIDEWAY", "MARKET_CLOSED", "WARMUP"};
const QStringList kPositionEntries = {"ALL", "FLAT", "CALL", "PUT"};

struct ColumnEntry {
  const char* header;
  int width;
  Qt::Alignment align;
};
// The order fixes the column numbers used elsewhere: the cases in cell_text(), the colour choices
// in data() and the numeric columns 0, 3 and 6 in apply_sort(). Moving a column means changing all
// of them. The last heading is blank, above the "Detail" cells.
const std::array<ColumnEntry, CandleDebugTableModel::COLUMN_COUNT> kColumns = {{
    {"#", 45, Qt::AlignRight},
    {"Time", 145, Qt::AlignLeft},
    {"Signal", 95, Qt::AlignLeft},
    {"Conf%", 60, Qt::AlignHCenter},
    {"Action", 95, Qt::AlignLeft},
    {"Pos", 60, Qt::AlignLeft},
    {"Spot Close", 90, Qt::AlignRight},
    {"Skip", 100, Qt::AlignLeft},
    {"", 80, Qt::AlignLeft},
}};

}  // namespace

// --- module pieces ----------------------------------------------------------------------------

namespace candle_debug {

std::vector<std::pair<std::string, QString>> get_signal_colors() {
  return {{"BUY_CALL", token("GREEN")}, {"BUY_PUT", token("BLUE")},   {"EXIT_CALL", token("RED")},
          {"EXIT_PUT", token("ORANGE")}, {"HOLD", token("YELLOW")}, {"WAIT", token("TEXT_DIM")}};
}

std::vector<std::pair<std::string, QString>> get_action_colors() { return get_signal_colors(); }

// The colour list is built from the palette on each call, so the result follows the theme with
// nothing to refresh. A name that is not in the list gets the dim colour.
QString signal_color(std::string_view name) {
  for (auto& [signal, colour] : get_signal_colors())
    if (signal == name) return colour;
  return token("TEXT_DIM");
}

QString _f(double value, int decimals) { return to_qstring(with_thousands(value, decimals)); }

QString _f(const DebugNumber& value, int decimals) {
  if (!value) return QStringLiteral("—");
  return _f(*value, decimals);
}

// Text that parses as a number is formatted like one, with the asked decimals; other text is shown
// as it stands, and a missing value gives a dash.
QString _f(const std::optional<std::string>& value, int decimals) {
  if (!value) return QStringLiteral("—");
  const std::string& text = *value;
  if (const auto number = parse_decimal(text)) return _f(*number, decimals);
  return to_qstring(text);
}

// The rules reach further than this tab's own widgets: a stylesheet also applies to child windows,
// and the detail window has the tab as parent. That is why there are rules here for dialogs, group
// boxes and tab bars, which the tab itself does not build.
QString _ss() {
  return fill_active_tokens(R"(
QWidget, QDialog { background-color: ${BG_MAIN}; color: ${TEXT_MAIN}; font-size: ${SIZE_BODY}pt; }
QTableView { background-color: ${BG_PANEL}; alternate-background-color: ${BG_HOVER}; gridline-color: ${BORDER};
  border: 1px solid ${BORDER}; border-radius: ${RADIUS_SM}px; selection-background-color: ${BG_SELECTED};
  selection-color: ${TEXT_MAIN}; }
QTableView::item { padding: ${PAD_XS}px; }
QHeaderView::section { background-color: ${BG_HOVER}; color: ${TEXT_DIM}; font-weight: bold;
  font-size: ${SIZE_XS}pt; border: none; border-right: 1px solid ${BORDER}; border-bottom: 1px solid ${BORDER};
  padding: ${PAD_XS}px; }
QComboBox, QLineEdit, QPushButton { background-color: ${BG_HOVER}; color: ${TEXT_MAIN};
  border: ${SEPARATOR}px solid ${BORDER}; border-radius: ${RADIUS_SM}px; padding: ${PAD_XS}px ${PAD_SM}px; }
QComboBox { min-width: 100px; }
QComboBox QAbstractItemView { background-color: ${BG_PANEL}; color: ${TEXT_MAIN};
  selection-background-color: ${BG_SELECTED}; }
QPushButton:hover { background-color: ${BG_SELECTED}; border-color: ${BLUE}; }
QPushButton:pressed { background-color: ${BG_MAIN}; }
QGroupBox { background-color: ${BG_PANEL}; border: ${SEPARATOR}px solid ${BORDER}; border-radius: ${RADIUS_MD}px;
  margin-top: ${PAD_MD}px; font-weight: bold; color: ${BLUE}; }
QGroupBox::title { subcontrol-origin: margin; left: ${PAD_MD}px; padding: 0 ${PAD_XS}px; color: ${BLUE}; }
QLabel { color: ${TEXT_MAIN}; background: transparent; }
QScrollArea { border: none; background-color: ${BG_MAIN}; }
QTextEdit, QPlainTextEdit { background-color: ${BG_PANEL}; font-family: ${FONT_MONO}; font-size: ${SIZE_XS}pt; }
QTabWidget::pane { background-color: ${BG_PANEL}; border: 1px solid ${BORDER}; }
QTabBar::tab { background-color: ${BG_HOVER}; color: ${TEXT_DIM}; padding: ${PAD_XS}px ${PAD_MD}px; }
QTabBar::tab:selected { background-color: ${BG_PANEL}; color: ${TEXT_MAIN};
  border-bottom: ${PAD_XS}px solid ${BLUE}; }
)");
}

QComboBox* _filter_combo(const QString& name, const QStringList& entries, QWidget* parent) {
  auto* combo = new QComboBox(parent);
  combo->addItems(entries);
  combo->setCurrentIndex(0);
  combo->setToolTip("Filter by " + name);
  return combo;
}

}  // namespace candle_debug

// --- table model ------------------------------------------------------------------------------

CandleDebugTableModel::CandleDebugTableModel(QObject* parent) : QAbstractTableModel(parent) { read_colours(); }

// These four colours are kept because data() needs them while cells are painted. set_rows() reads
// them again, and apply_theme() relies on that to bring a new theme into the table.
void CandleDebugTableModel::read_colours() {
  dim_ = token("TEXT_DIM");
  green_ = token("GREEN");
  blue_ = token("BLUE");
  yellow_ = token("YELLOW");
}

// The rows are positions in `records`, and each must be below its size, since record_at() looks
// them up unchecked. The last sort choice is applied before the reset ends, so the view sees the
// new rows already in order.
void CandleDebugTableModel::set_rows(DebugRecordList records, std::vector<std::size_t> rows) {
  beginResetModel();
  records_ = std::move(records);
  rows_ = std::move(rows);
  read_colours();
  apply_sort();
  endResetModel();
}

// Drops records and rows together, as rows without records would point at nothing. The sort column
// and direction stay for the next set_rows().
void CandleDebugTableModel::clear() {
  beginResetModel();
  records_.reset();
  rows_.clear();
  endResetModel();
}

// Goes in two steps, from the table row to a record position and from there to the record: with
// rows_ holding 4, 9, 2, table row 1 is record 9. A row out of range, or a model without records,
// gives nullptr.
DebugRecordPtr CandleDebugTableModel::record_at(int row) const {
  if (!records_ || row < 0 || row >= static_cast<int>(rows_.size())) return nullptr;
  return (*records_)[rows_[static_cast<std::size_t>(row)]];
}

// The same lookup stopped halfway: the position in record order, untouched by sorting and
// filtering. It is the number CandleDebugIndex::read() takes, so the records loaded with an index
// must be in that index's order.
std::optional<std::size_t> CandleDebugTableModel::position_at(int row) const {
  if (!records_ || row < 0 || row >= static_cast<int>(rows_.size())) return std::nullopt;
  return rows_[static_cast<std::size_t>(row)];
}

// A valid parent is a cell, and cells have no children in a table, hence 0 for it here and in
// columnCount().
int CandleDebugTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int CandleDebugTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMN_COUNT; }

// Serves the display and also gives the sort key for the text columns in apply_sort(), so a change
// of wording here can change how those columns sort.
QString CandleDebugTableModel::cell_text(const CandleDebugRecord& record, int column) {
  switch (column) {
    case 0: return QString::number(record.bar_index);
    case 1: return to_qstring(record.time);
    case 2: return to_qstring(record.resolved_signal);
    case 3: return to_qstring(confidence_percent_text(best_fired_confidence(record)));
    case 4: return to_qstring(record.action);
    case 5: return to_qstring(std::string(debug_position_name(record)));
    case 6: return candle_debug::_f(record.spot_close, 2);
    case 7: return record.skip_reason ? to_qstring(*record.skip_reason) : QString();
    case 8: return QStringLiteral("🔍 Detail");
    default: return {};
  }
}

QVariant CandleDebugTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const DebugRecordPtr record = record_at(index.row());
  if (!record) return {};
  const int column = index.column();
  switch (role) {
    case Qt::DisplayRole: return cell_text(*record, column);
    case Qt::TextAlignmentRole:
      return static_cast<int>(kColumns[static_cast<std::size_t>(column)].align | Qt::AlignVCenter);
    case Qt::ForegroundRole: {
      // Left empty for columns without a colour rule; the role then gives nothing and the view
      // uses the stylesheet's text colour.
      QString colour;
      if (column == 2) colour = candle_debug::signal_color(record->resolved_signal);
      if (column == 4) colour = candle_debug::signal_color(record->action);
      if (column == 5) {
        const auto position = debug_position_name(*record);
        colour = position == "CALL" ? green_ : position == "PUT" ? blue_ : dim_;
      }
      if (column == 7 && record->skip_reason && !record->skip_reason->empty()) colour = yellow_;
      if (colour.isEmpty()) return {};
      return QColor(colour);
    }
    case RecordRole:
      // The record is handed out through column 0 alone, so a caller asks for that cell whichever
      // column was clicked.
      if (column == 0) return QVariant::fromValue(record);
      return {};
    default: return {};
  }
}

QVariant CandleDebugTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= COLUMN_COUNT) return {};
  if (role == Qt::DisplayRole) return QString::fromUtf8(kColumns[static_cast<std::size_t>(section)].header);
  return {};
}

Qt::ItemFlags CandleDebugTableModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

void CandleDebugTableModel::sort(int column, Qt::SortOrder order) {
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  // A column outside the table, such as the header's -1 for "none", is stored as -1 and means
  // record order. Column and direction are kept in members so that set_rows() can sort later rows
  // the same way.
  sort_column_ = (column >= 0 && column < COLUMN_COUNT) ? column : -1;
  sort_order_ = order;
  apply_sort();
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void CandleDebugTableModel::apply_sort() {
  if (!records_) return;
  const auto& records = *records_;
  // The rows are record positions, so sorting the numbers themselves restores record order.
  if (sort_column_ < 0) {
    std::sort(rows_.begin(), rows_.end());
    return;
  }
  const bool descending = sort_order_ == Qt::DescendingOrder;
  // Keys made once per row; ties keep record order in both directions.
  constexpr double lowest = -std::numeric_limits<double>::infinity();
  auto number_key = [&](const CandleDebugRecord& r) -> double {
    switch (sort_column_) {
      case 0: return static_cast<double>(r.bar_index);
      // Compares whole percents: 0.562 and 0.567 both become 56 and count as equal, which leaves
      // them in record order.
      case 3: return std::trunc(best_fired_confidence(r) * 100.0);
      default: {
        // A missing close and a NaN both become minus infinity, so they come first ascending and
        // last descending. NaN could not stay as a key: it compares false with everything, which
        // breaks the ordering std::stable_sort requires.
        const double close = r.spot_close.value_or(lowest);
        return std::isnan(close) ? lowest : close;
      }
    }
  };
  // Puts the rows in record order first, since a stable sort keeps equal keys in the order it
  // finds them. Without this step ties would depend on the sort before. Records 3 and 7 with equal
  // keys stay 3, 7 in both directions, because descending swaps the comparison and does not
  // reverse the list.
  std::sort(rows_.begin(), rows_.end());
  // These columns sort by value, as text would put "10" before "9". The others sort by their cell
  // text further down.
  if (sort_column_ == 0 || sort_column_ == 3 || sort_column_ == 6) {
    std::vector<std::pair<double, std::size_t>> keyed;
    keyed.reserve(rows_.size());
    for (std::size_t row : rows_) keyed.emplace_back(number_key(*records[row]), row);
    std::stable_sort(keyed.begin(), keyed.end(), [descending](const auto& a, const auto& b) {
      return descending ? a.first > b.first : a.first < b.first;
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) rows_[i] = keyed[i].second;
    return;
  }
  std::vector<std::pair<QString, std::size_t>> keyed;
  keyed.reserve(rows_.size());
  for (std::size_t row : rows_) keyed.emplace_back(cell_text(*records[row], sort_column_), row);
  // QString's own comparison goes by character code, so capitals come before small letters and no
  // language rules apply.
  std::stable_sort(keyed.begin(), keyed.end(), [descending](const auto& a, const auto& b) {
    return descending ? a.first > b.first : a.first < b.first;
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) rows_[i] = keyed[i].second;
}

// --- the tab ----------------------------------------------------------------------------------

CandleDebugTab::CandleDebugTab(QWidget* parent) : QWidget(parent) {
  // The widgets have to exist before they are styled, and the tab follows theme changes only after
  // its first styling is done.
  guarded_void(tab_log(), "CandleDebugTab.__init__", [&] {
    build();
    apply_theme();
    follow_theme(this, [this] { apply_theme(); });
  });
}

CandleDetailPopup* CandleDebugTab::popup() const { return _popup.data(); }

CandleDebugTab::~CandleDebugTab() = default;

// Makes the widgets from top to bottom and connects their signals last, so that filling the combos
// and setting up the table does not start a filter run halfway through.
void CandleDebugTab::build() {
  auto c = _c();
  auto ty = _ty();
  auto sp = _sp();
  auto* root = new QVBoxLayout(this);
  const int pad = (*sp)["PAD_SM"];
  root->setContentsMargins(pad, pad, pad, pad);
  root->setSpacing((*sp)["GAP_XS"]);

  auto* top = new QHBoxLayout();
  top->setSpacing((*sp)["GAP_SM"]);
  _title_lbl = new QLabel("🔍 Candle Debugger", this);
  // apply_theme() finds the label by this name, so the two must change together.
  _title_lbl->setObjectName("title");
  _count_lbl = new QLabel("  0 candles  ", this);
  auto* search_lbl = new QLabel("🔎 Search:", this);
  search_lbl->setStyleSheet(QString("color: %1;").arg(to_qstring((*c)["TEXT_DIM"])));
  _search = new QLineEdit(this);
  _search->setPlaceholderText("time, indicator, signal…");
  _search->setFixedWidth(200);
  _clear_search_btn = new QPushButton("✕", this);
  _clear_search_btn->setFixedWidth(28);
  _clear_search_btn->setToolTip("Clear search");
  top->addWidget(_title_lbl);
  top->addWidget(_count_lbl);
  top->addStretch();
  top->addWidget(search_lbl);
  top->addWidget(_search);
  top->addWidget(_clear_search_btn);
  root->addLayout(top);

  auto* filters = new QHBoxLayout();
  filters->setSpacing((*sp)["GAP_SM"]);
  _sig_filter = candle_debug::_filter_combo("Signal", kSignalEntries, this);
  _act_filter = candle_debug::_filter_combo("Action", kSignalEntries, this);
  _skip_filter = candle_debug::_filter_combo("Skip", kSkipEntries, this);
  _pos_filter = candle_debug::_filter_combo("Position", kPositionEntries, this);
  const std::array<std::pair<const char*, QComboBox*>, 4> pairs = {
      {{"Signal:", _sig_filter}, {"Action:", _act_filter}, {"Skip:", _skip_filter}, {"Pos:", _pos_filter}}};
  for (auto& [label, combo] : pairs) {
    filters->addWidget(new QLabel(label, this));
    filters->addWidget(combo);
  }
  filters->addStretch();
  _result_lbl = new QLabel("", this);
  filters->addWidget(_result_lbl);
  root->addLayout(filters);

  _model = new CandleDebugTableModel(this);
  _table = new QTableView(this);
  _table->setModel(_model);
  _table->setAlternatingRowColors(true);
  _table->setSelectionBehavior(QAbstractItemView::SelectRows);
  _table->setSelectionMode(QAbstractItemView::SingleSelection);
  _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  _table->verticalHeader()->setVisible(false);
  _table->horizontalHeader()->setStretchLastSection(false);
  _table->setShowGrid(true);
  // Record order until the user picks a column.
  _table->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
  // Turning sorting on sorts at once by the header's indicator, so the indicator has to be cleared
  // before this line.
  _table->setSortingEnabled(true);
  for (int col = 0; col < CandleDebugTableModel::COLUMN_COUNT; ++col)
    _table->setColumnWidth(col, kColumns[static_cast<std::size_t>(col)].width);
  root->addWidget(_table, 1);

  auto* status = new QHBoxLayout();
  _status_lbl = new QLabel(kNoData, this);
  // A record that cannot be read is told here at length: the line wraps rather than widen the window.
  _status_lbl->setWordWrap(true);
  auto* hint = new QLabel("Double-click or click 🔍 Detail to inspect a candle", this);
  hint->setStyleSheet(
      QString("color: %1; font-size: %2pt;").arg(to_qstring((*c)["TEXT_DIM"])).arg(ty->size("SIZE_XS")));
  status->addWidget(_status_lbl, 1);
  status->addWidget(hint);
  root->addLayout(status);

  for (QComboBox* combo : {_sig_filter, _act_filter, _skip_filter, _pos_filter})
    connect(combo, &QComboBox::currentTextChanged, this, [this] { _refresh_filter(); });
  connect(_search, &QLineEdit::textChanged, this, [this] { _refresh_filter(); });
  // Clearing the field changes its text, and that signal already runs the filter, so the button
  // needs no step of its own.
  connect(_clear_search_btn, &QPushButton::clicked, _search, &QLineEdit::clear);
  // A single click opens a candle only in the detail column, a double click in any column. A
  // double click in the detail column raises both signals, and the later opening replaces the
  // earlier one.
  connect(_table, &QTableView::clicked, this, [this](const QModelIndex& index) {
    if (index.column() == CandleDebugTableModel::DETAIL_COLUMN) _open_detail_for_row(index.row());
  });
  connect(_table, &QTableView::doubleClicked, this,
          [this](const QModelIndex& index) { _open_detail_for_row(index.row()); });
}

// For records that are already whole: with no index beside them, _open_detail_for_row() shows them
// straight from memory.
void CandleDebugTab::load(std::vector<DebugRecordPtr> records) {
  load(std::make_shared<const std::vector<DebugRecordPtr>>(std::move(records)));
}

// The index, when there is one, must describe the same records in the same order, because a row's
// position in `records` is later used to read from it.
void CandleDebugTab::load(DebugRecordList records, std::shared_ptr<const CandleDebugIndex> index) {
  guarded_void(tab_log(), "CandleDebugTab.load", [&] {
    _reader.release();  // a record of the last run opens no more
    // A null list becomes an empty one, so _entries can be used below without a check.
    if (!records) records = std::make_shared<const std::vector<DebugRecordPtr>>();
    _entries = std::move(records);
    _index = std::move(index);
    _refresh_filter();
    const std::size_t n = _entries->size();
    if (_count_lbl) _count_lbl->setText("  " + with_commas(n) + " candles  ");
    // Has to come after _refresh_filter(), which writes its own text to the status line; the other
    // way round the loaded count would be overwritten at once.
    show_status(n ? QString("Loaded %1 candle records").arg(n)
                  : QString("No debug data available. Make sure debug_candles=True in config."));
    tab_log().debug("[CandleDebugTab] Loaded {} candle records", n);
  });
}

// Empties the data and the table but leaves an open detail window and the status line alone;
// cleanup() deals with those too.
void CandleDebugTab::clear() {
  _reader.release();
  _entries.reset();
  _index.reset();
  _filtered.clear();
  if (_model) _model->clear();
  if (_count_lbl) _count_lbl->setText("  0 candles  ");
}

CandleDebugFilter CandleDebugTab::current_filter() const {
  CandleDebugFilter filter;
  if (_sig_filter) filter.signal = to_std(_sig_filter->currentText());
  if (_act_filter) filter.action = to_std(_act_filter->currentText());
  if (_skip_filter) filter.skip = to_std(_skip_filter->currentText());
  if (_pos_filter) filter.position = to_std(_pos_filter->currentText());
  if (_search) filter.search = to_std(_search->text());
  return filter;
}

// Runs on each change of a combo and on each typed character, and goes through all the records
// every time. The result is a list of positions in _entries, not of records, and it replaces the
// last one whole.
void CandleDebugTab::_refresh_filter() {
  guarded_void(tab_log(), "CandleDebugTab._refresh_filter", [&] {
    const std::size_t total = _entries ? _entries->size() : 0;
    _filtered = _entries ? filter_candle_debug(*_entries, current_filter()) : std::vector<std::size_t>{};
    _populate_table();
    const std::size_t kept = _filtered.size();
    if (_result_lbl) _result_lbl->setText("Showing " + with_commas(kept) + " of " + with_commas(total));
    show_status(shown_text(kept));
  });
}

void CandleDebugTab::_populate_table() {
  if (!_model || !_table) return;
  // Sorting is off while the rows are exchanged, so that turning it on again below makes the table
  // sort. The model receives a copy of _filtered and sorts that, so _filtered itself keeps the
  // order the filter gave.
  _table->setSortingEnabled(false);
  _model->set_rows(_entries, _filtered);
  // Re-applies the header's sort column and direction to the new rows.
  _table->setSortingEnabled(true);
  widen_columns_to_text(_table);
}

void CandleDebugTab::apply_theme(const QString&) {
  guarded_void(tab_log(), "CandleDebugTab.apply_theme", [&] {
    setStyleSheet(candle_debug::_ss());
    if (auto* title = findChild<QLabel*>("title")) {
      title->setStyleSheet(
          fill_active_tokens("color: ${BLUE}; font-size: ${SIZE_BODY}pt; font-weight: bold; background: transparent;"));
    }
    if (_count_lbl) {
      _count_lbl->setStyleSheet(fill_active_tokens(
          "background-color: ${BG_HOVER}; color: ${TEXT_DIM}; border: ${SEPARATOR}px solid ${BORDER};"
          " border-radius: ${RADIUS_PILL}px; padding: ${PAD_XS}px ${PAD_SM}px; font-size: ${SIZE_XS}pt;"));
    }
    const QString dim_small = fill_active_tokens("color: ${TEXT_DIM}; font-size: ${SIZE_XS}pt;");
    if (_result_lbl) _result_lbl->setStyleSheet(dim_small);
    style_status();
    // The model keeps some colours of its own and reads them again only in set_rows(), so the rows
    // are handed over once more. The reset also clears the table's selection.
    _populate_table();
    tab_log().debug("[CandleDebugTab.apply_theme] Applied theme");
  });
}

void CandleDebugTab::show_status(const QString& text, bool warning) {
  if (!_status_lbl) return;
  _status_lbl->setText(text);
  // Sets the stylesheet again only when the line turns into a warning or back. This method runs
  // with each typed search character, and applying a stylesheet costs far more than changing a
  // text.
  if (warning != _status_warns) {
    _status_warns = warning;
    style_status();
  }
}

// Takes the colour from _status_warns, so a theme change keeps a warning looking like one.
void CandleDebugTab::style_status() {
  if (!_status_lbl) return;
  // The warning's small text, shaded where it must be to read on the tab's ground.
  const QString warning = readable_on(QColor(token("YELLOW")), QColor(token("BG_MAIN"))).name();
  _status_lbl->setStyleSheet(fill_active_tokens("color: ${C}; font-size: ${SIZE_XS}pt;",
                                                {{"C", _status_warns ? to_std(warning) : to_std(token("TEXT_DIM"))}}));
}

// Opens a row's candle in one of two ways. Without an index the record in the table is shown at
// once. With one, the record is a summary, and the window appears only when the full record has
// been read.
void CandleDebugTab::_open_detail_for_row(int row) {
  try {
    if (!_model) return;
    // A row that does not exist gives an invalid index and so an empty value, which the check on
    // the next line turns away.
    const QVariant carried = _model->index(row, 0).data(CandleDebugTableModel::RecordRole);
    if (!carried.canConvert<DebugRecordPtr>()) return;
    const DebugRecordPtr record = carried.value<DebugRecordPtr>();
    if (!record) return;
    // Taken now and not when the answer arrives, because the user may sort or filter in between
    // and the same row would then be another candle.
    const auto position = _model->position_at(row);
    if (!_index || !position) {
      _show_detail(record);
      return;
    }
    // The table holds a summary: the whole record is read from the file, on
    // the side. A later opening (or new records) drops this one's answer.
    _reader.release();
    // The work captures its own copies of the index pointer, the position and the summary, so
    // load() or clear() may reset _index while the file is being read. The reading part must stay
    // clear of the widgets; whatever touches them belongs in the function it returns.
    _reader.start_with_answer([this, index = _index, at = *position,
                               record](const PopupWorker::Post&) -> std::function<void()> {
      CandleDebugIndex::ReadFailure failure;
      DebugRecordPtr full = index->read(at, &failure);
      return [this, index, record, full = std::move(full), failure = std::move(failure)] {
        // This function runs after _open_detail_for_row() has returned, when the outer try no
        // longer covers it, so it needs one of its own.
        try {
          if (full) {
            if (_status_warns) show_status(shown_text(_filtered.size()));  // the warning told of another candle
            _show_detail(full);
            return;
          }
          // The summary still supplies the candle's time for the message, though the full record
          // could not be had.
          const QString text = unreadable_record_text(*record, index->path(), failure);
          tab_log().warning("[CandleDebugTab._open_detail_for_row] {}", to_std(text));
          show_status(text, true);
        } catch (const std::exception& e) {
          tab_log().error("[CandleDebugTab._open_detail_for_row] {}", e.what());
        }
      };
    });
  } catch (const std::exception& e) {
    tab_log().error("[CandleDebugTab._open_detail_for_row] {}", e.what());
  }
}

// Keeps one detail window at a time: the open one is closed before the new one is made.
void CandleDebugTab::_show_detail(const DebugRecordPtr& record) {
  if (_popup) {
    _popup->close();  // deletes itself once closed
    _popup = nullptr;
  }
  auto* popup = new CandleDetailPopup(record, this);
  // The window is deleted when closed, so repeated openings do not pile up as children of the tab.
  // Being non-modal, it leaves the table usable for picking the next candle.
  popup->setAttribute(Qt::WA_DeleteOnClose);
  popup->setModal(false);
  popup->setWindowModality(Qt::NonModal);
  const QRect over = window()->frameGeometry();
  // Centres the window over the main one: with that centre at (960, 540) and a popup of 800 by
  // 600, the top left corner goes to (560, 240).
  popup->move(over.center() - QPoint(popup->width() / 2, popup->height() / 2));
  popup->show();
  popup->raise();
  popup->activateWindow();
  _popup = popup;
}

// Brings the tab back to its state before any load. The reader goes first, so that no answer can
// open a window or write to the status line after the rest has been emptied.
void CandleDebugTab::cleanup() {
  guarded_void(tab_log(), "CandleDebugTab.cleanup", [&] {
    _reader.release();
    if (_popup && _popup->isVisible()) _popup->close();
    _popup = nullptr;
    _entries.reset();
    _index.reset();
    _filtered = {};
    if (_model) _model->clear();
    if (_count_lbl) _count_lbl->setText("  0 candles  ");
    if (_result_lbl) _result_lbl->setText("");
    show_status(kNoData);
  });
}

void CandleDebugTab::closeEvent(QCloseEvent* event) {
  // Done before the base class handles the event, so a pending read and the detail window end
  // together with the tab.
  cleanup();
  QWidget::closeEvent(event);
}

}  // namespace kestrelvane

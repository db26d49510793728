/*
 * Shows one candle's debug record in a tabbed dialog. The constructor runs build(), which makes
 * the header and then each page from the same shared record, and finishes with apply_theme(). Long
 * lists go through table models that hold a share of that record and answer the view cell by cell,
 * with colours worked out beforehand in read_colours(), so a theme change only has to call that
 * again and announce the rows as changed. The JSON text is the one part left until it is asked
 * for, by its tab or by the copy button.
 */
#include "gui/gui_logging.h"
#include "backtest/gui/candle_detail_popup.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <QApplication>
#include <QClipboard>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include "Utils/guarded.h"
#include "Utils/number_format.h"
#include "backtest/gui/backtest_candle_debug_tab.h"
#include "gui/contrast.h"
#include "gui/qt_convert.h"
#include "gui/token_font.h"
#include "gui/token_template.h"

namespace kestrelvane {

using candle_debug::_f;

namespace {

// The logger is made on the first call and lives for the rest of the run, so the returned
// reference may be kept.
const Logger& popup_log() {
  static const Logger logger = get_logger("backtest.gui");
  return logger;
}

// Asks the theme manager anew on each call, so nothing here goes stale after a theme switch. The
// text is returned by value and does not depend on the palette handle taken inside the expression.
std::string colour_text(std::string_view name) { return (*theme_manager().palette())[name]; }
QString popup_colour(std::string_view name) { return to_qstring(colour_text(name)); }
int popup_font_pt(std::string_view name) { return theme_manager().typography()->size(name); }
int popup_spacing(std::string_view name) { return (*theme_manager().spacing())[name]; }

QColor candle_colour(std::string_view name) { return QColor(popup_colour(name)); }

// `colour` shaded to read on the palette's `ground`.
QString candle_readable(const QString& colour, std::string_view ground) {
  return readable_on(QColor(colour), candle_colour(ground)).name();
}
QString candle_readable_token(std::string_view token, std::string_view ground) { return candle_readable(popup_colour(token), ground); }

// The background is transparent, so the label shows whatever box it stands on. That is why callers
// shade the colour against that box's ground first. `extra` comes last and therefore wins over an
// earlier declaration of the same property.
QString label_css(const QString& colour_value, std::string_view size_token, bool bold, const QString& extra = {}) {
  return QString("color: %1; font-size: %2pt; font-weight: %3; background: transparent; %4")
      .arg(colour_value)
      .arg(popup_font_pt(size_token))
      .arg(bold ? "bold" : "normal")
      .arg(extra);
}

QLabel* make_label(const QString& text, const QString& colour_value, std::string_view size_token, bool bold = false,
                   const QString& extra = {}) {
  auto* label = new QLabel(text);
  label->setStyleSheet(label_css(colour_value, size_token, bold, extra));
  return label;
}

// The whole percent of a fraction, truncated; a value that is not a number counts as 0.
long long percent_of(double fraction) {
  // Truncation works on the binary product: 0.655 gives 65, and 0.29 gives 28, because 0.29 * 100
  // comes out just under 29.
  const double p = std::trunc(fraction * 100.0);
  // Tested before the cast, since converting a NaN or an infinity to an integer is undefined.
  // Infinities also end up as 0.
  return std::isfinite(p) ? static_cast<long long>(p) : 0;
}

// The area takes ownership of `content` and, being resizable, stretches it to the viewport's
// width, so the content's layout follows the dialog when it is resized.
QScrollArea* scrolling(QWidget* content) {
  auto* area = new QScrollArea();
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidget(content);
  return area;
}

QLabel* missing_text(const QString& text) {
  return make_label(text, candle_readable_token("TEXT_DIM", "BG_MAIN"), "SIZE_BODY", false,
                    QString("padding: %1px;").arg(popup_spacing("PAD_XL")));
}

// Rows of `model` in a table that draws only the rows in sight: fixed row
// heights, `widths` for the columns before the last (0: stretch), the last
// stretching. The view owns the model.
QTableView* rows_view(QAbstractItemModel* model, const std::vector<int>& widths, QWidget* parent = nullptr) {
  auto* view = new QTableView(parent);
  // The model has to be set before the header is configured: the per-column calls below address
  // sections that exist only once the model has supplied its columns.
  view->setModel(model);
  // setModel() takes no ownership, so the parent link is what frees the model with its view. It
  // also puts the model in the dialog's object tree, where apply_theme() searches for it.
  model->setParent(view);
  view->verticalHeader()->hide();
  view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // One height for all rows spares the view from measuring each of them. With a font height of 16
  // and a PAD_XS of 4 a row is 16 + 8 + 4 = 28 pixels.
  view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 2 * popup_spacing("PAD_XS") + 4);
  auto* header = view->horizontalHeader();
  header->setHighlightSections(false);
  // With {0, 130, 130} column 0 stretches, columns 1 and 2 start at 130 pixels and can be dragged,
  // and the fourth column, which has no entry, stretches as the last one. `widths` must not have
  // more entries than the model has columns.
  for (int i = 0; i < static_cast<int>(widths.size()); ++i) {
    header->setSectionResizeMode(i, widths[static_cast<std::size_t>(i)] > 0 ? QHeaderView::Interactive
                                                                            : QHeaderView::Stretch);
    if (widths[static_cast<std::size_t>(i)] > 0) view->setColumnWidth(i, widths[static_cast<std::size_t>(i)]);
  }
  header->setStretchLastSection(true);
  view->setWordWrap(false);
  view->setTextElideMode(Qt::ElideRight);
  view->setShowGrid(false);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  return view;
}

// Returns the first group of that name, or null. The pointer leads into the record's own vector,
// so it holds only while the record lives, and build_signals() relies on this to work out the
// group's index.
const DebugGroup* find_group(const CandleDebugRecord& record, std::string_view name) {
  for (const DebugGroup& group : record.signal_groups)
    if (group.name == name) return &group;
  return nullptr;
}

}  // namespace

// --- rule and indicator rows -------------------------------------------------------------------

DebugRowsModel::DebugRowsModel(DebugRecordPtr record, QStringList heads, QObject* parent)
    : QAbstractTableModel(parent),
      record_(record ? std::move(record) : std::make_shared<const CandleDebugRecord>()),
      heads_(std::move(heads)) {}

// A valid parent means a cell is being asked for children. This is a flat table, so the answer is
// 0, here and in the rowCount() overrides.
int DebugRowsModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(heads_.size());
}

QVariant DebugRowsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= heads_.size()) return {};
  return heads_[section];
}

// Names no roles, so views ask again for colours and fonts as well as text. An empty model is left
// out because row -1 would yield an invalid index.
void DebugRowsModel::looks_changed() {
  if (rowCount() > 0) emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

// `group` is a position in the record's signal_groups, not a name. The fifth column has an empty
// heading and carries the rule's error, if there is one.
DebugRuleModel::DebugRuleModel(DebugRecordPtr record, std::size_t group, QObject* parent)
    : DebugRowsModel(std::move(record), {"✓/✗", "Rule", "Detail", "Wt", ""}, parent), group_(group) {
  // Called here and not in the base constructor: read_colours() ends in looks_changed(), which
  // calls the virtual rowCount(), and that reaches this class's version only once the base part is
  // complete.
  read_colours();
}

void DebugRuleModel::read_colours() {
  // Each row a tint over the group's box, its texts shaded to read on it.
  const auto look = [](std::string_view tint, std::string_view detail) {
    Look l;
    // The fill has to be known first, because the four text colours below are shaded against the
    // tinted row and not against the plain BG_HOVER.
    l.row = tinted_look(candle_colour(tint), 0x18, candle_colour("BG_HOVER"));
    l.text = readable_on(candle_colour("TEXT_MAIN"), l.row.fill);
    l.detail = readable_on(candle_colour(detail), l.row.fill);
    l.weight = readable_on(candle_colour("TEXT_DIM"), l.row.fill);
    l.error = readable_on(candle_colour("RED"), l.row.fill);
    return l;
  };
  // Both looks are worked out in advance, so data() merely picks one per row while the view
  // paints. The detail text of a failed rule is dim, that of a passed one is TEAL.
  passed_ = look("GREEN", "TEAL");
  failed_ = look("RED", "TEXT_DIM");
  looks_changed();
}

int DebugRuleModel::rowCount(const QModelIndex& parent) const {
  // A group index beyond the record, as with the empty record that stands in for a null one, gives
  // an empty table.
  if (parent.isValid() || group_ >= record().signal_groups.size()) return 0;
  return static_cast<int>(record().signal_groups[group_].rules.size());
}

QVariant DebugRuleModel::data(const QModelIndex& index, int role) const {
  // This check also covers a group index out of range, since rowCount() is 0 then. Both subscripts
  // on the next line depend on it.
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const DebugRule& rule = record().signal_groups[group_].rules[static_cast<std::size_t>(index.row())];
  const Look& look = rule.passed ? passed_ : failed_;
  const int column = index.column();
  switch (role) {
    case Qt::DisplayRole:
    // The tooltip repeats the cell's text because the view cuts long texts short with an ellipsis.
    // The pass mark in column 0 needs none and returns an empty value.
    case Qt::ToolTipRole:
      switch (column) {
        case 0: return role == Qt::DisplayRole ? QVariant(rule.passed ? QStringLiteral("✓") : QStringLiteral("✗"))
                                               : QVariant();
        case 1: return to_qstring(rule.rule);
        case 2: return rule.detail.empty() ? QStringLiteral("—") : to_qstring(rule.detail);
        // A rule without a weight is shown as if it had weight 1.
        case 3: return to_qstring(fixed(rule.weight.value_or(1.0), 1));
        case 4: return rule.error && !rule.error->empty() ? "⚠ " + to_qstring(*rule.error) : QVariant();
        default: return {};
      }
    case Qt::ForegroundRole:
      switch (column) {
        case 0: return look.row.text;
        case 1: return look.text;
        case 2: return look.detail;
        case 3: return look.weight;
        default: return look.error;
      }
    case Qt::BackgroundRole: return look.row.fill;
    case Qt::TextAlignmentRole:
      return static_cast<int>((column == 0 ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter);
    case Qt::FontRole:
      if (column == 0) {
        QFont bold;
        bold.setBold(true);
        return bold;
      }
      return {};
    default: return {};
  }
}

// The rows are pointers into the record's indicators, sorted by key. They stay valid because the
// base class keeps its share of the record for the model's whole life.
DebugIndicatorModel::DebugIndicatorModel(DebugRecordPtr record, QObject* parent)
    : DebugRowsModel(std::move(record), {"Indicator", "Last", "Prev", "Δ"}, parent) {
  // `this->` matters: the parameter `record` hides the accessor and has already been moved into
  // the base class.
  sorted_.reserve(this->record().indicators.size());
  for (const DebugIndicator& indicator : this->record().indicators) sorted_.push_back(&indicator);
  // Stable, so indicators with equal keys keep the order they have in the record.
  std::stable_sort(sorted_.begin(), sorted_.end(), [](auto* a, auto* b) { return a->key < b->key; });
  read_colours();
}

void DebugIndicatorModel::read_colours() {
  // The rows alternate between the panel and the hover colour: each text reads on both.
  const auto both = [](std::string_view token) {
    return readable_on_all(candle_colour(token), {candle_colour("BG_PANEL"), candle_colour("BG_HOVER")});
  };
  name_ = both("BLUE");
  last_ = both("TEXT_MAIN");
  dim_ = both("TEXT_DIM");
  up_ = both("GREEN");
  down_ = both("RED");
  // Built here, not per paint: the views ask for the font on every draw.
  key_font_ = token_font(*theme_manager().typography(), "FONT_MONO", "SIZE_XS");
  looks_changed();
}

int DebugIndicatorModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(sorted_.size());
}

QVariant DebugIndicatorModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const DebugIndicator& indicator = *sorted_[static_cast<std::size_t>(index.row())];
  // A difference needs the pair flag and both numbers. Without them the delta column shows a dash
  // in the dim colour, and the 0.0 set below is not displayed.
  const bool both = indicator.pair && indicator.last && indicator.prev;
  const double delta = both ? *indicator.last - *indicator.prev : 0.0;
  switch (role) {
    case Qt::DisplayRole:
      switch (index.column()) {
        case 0: return to_qstring(indicator.key);
        case 1: return _f(indicator.last, 4);
        case 2: return indicator.pair ? _f(indicator.prev, 4) : QStringLiteral("—");
        case 3: {
          if (!both) return QStringLiteral("—");
          // The arrow carries the sign, so the number is printed without one: last 101.5 against
          // prev 100.25 shows an up arrow and 1.25. The direction comes from the unrounded delta,
          // so a change too small for four places still points up or down. A NaN fails both
          // comparisons and gets the level arrow.
          const char* arrow = delta > 0 ? "↑" : delta < 0 ? "↓" : "→";
          return QString::fromUtf8(arrow) + " " + to_qstring(fixed(std::fabs(delta), 4));
        }
        default: return {};
      }
    case Qt::ToolTipRole: return index.column() == 0 ? QVariant(to_qstring(indicator.key)) : QVariant();
    case Qt::ForegroundRole:
      switch (index.column()) {
        case 0: return name_;
        case 1: return last_;
        case 2: return dim_;
        // Column 3 follows the same signs as its arrow: green for a rise, red for a fall, dim for
        // no change or no delta.
        default: return both && delta > 0 ? up_ : both && delta < 0 ? down_ : dim_;
      }
    case Qt::FontRole: return index.column() == 0 ? QVariant(key_font_) : QVariant();
    default: return {};
  }
}

// --- the confidence bar ---------------------------------------------------------------------------

ConfidenceBar::ConfidenceBar(std::optional<long long> percent, const QString& colour, QWidget* parent)
    : QFrame(parent), percent_(percent) {
  // The style rules select by object name because a plain QFrame rule would pass down to the fill,
  // which is a QFrame inside this one.
  setObjectName("confidenceTrack");
  const int height = popup_spacing("PROGRESS_SM");
  setFixedHeight(height);
  setStyleSheet(fill_active_tokens(
      "QFrame#confidenceTrack { background-color: ${BORDER}; border-radius: ${RADIUS_SM}px; }"));
  fill_ = new QFrame(this);
  fill_->setObjectName("confidenceFill");
  fill_->setStyleSheet(QString("QFrame#confidenceFill { background-color: %1; border-radius: %2px; }")
                           .arg(colour)
                           .arg(popup_spacing("RADIUS_SM")));
  // Gives the fill its first geometry; from then on resizeEvent() keeps it in step with the track.
  place_fill();
}

// Gives the fill's width in pixels, rounded to the nearest. A track of 250 at 33 percent gives
// (8250 + 50) / 100 = 83. Percentages outside 0 to 100 are clamped, so 150 fills the track
// exactly. An absent percentage or a track without width gives 0. The product is computed in long
// long, so a wide track cannot overflow it.
int ConfidenceBar::fill_width(std::optional<long long> percent, int track_width) {
  if (!percent || track_width <= 0) return 0;
  const long long p = std::clamp<long long>(*percent, 0, 100);
  return static_cast<int>((track_width * p + 50) / 100);
}

void ConfidenceBar::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  place_fill();
}

void ConfidenceBar::place_fill() {
  const int w = fill_width(percent_, width());
  fill_->setGeometry(0, 0, w, height());
  // The width can round to 0 even for a percentage above 0: 1 percent of a 40 pixel track is (40 +
  // 50) / 100 = 0. The fill is then hidden.
  fill_->setVisible(w > 0);
}

// --- the popup ----------------------------------------------------------------------------------

CandleDetailPopup::CandleDetailPopup(DebugRecordPtr record, QWidget* parent)
    : ThemedDialog(parent, "CANDLE DETAIL", "CD", QSize(700, 500)),
      _entry(record ? std::move(record) : std::make_shared<const CandleDebugRecord>()) {
  setMinimumSize(MINIMUM_SIZE);
  // A null record was replaced by an empty one in the initialiser list, so the builders
  // dereference `_entry` without checking it.
  guarded_void(popup_log(), "CandleDetailPopup.__init__", [&] { build(); });
  // Has to follow build(): it looks for the table models among the dialog's children, and before
  // that there are none.
  apply_theme();
}

// --- builders ---------------------------------------------------------------------------------

QFrame* CandleDetailPopup::_kv(const QString& key, const QString& value, const QString& colour_token) {
  auto* frame = new QFrame();
  // The object name confines the border to the tile. QLabel derives from QFrame, so an unnamed
  // QFrame rule would draw a box around both labels too.
  frame->setObjectName("kvTile");
  frame->setStyleSheet(fill_active_tokens(
      "QFrame#kvTile { background-color: ${BG_HOVER}; border: ${SEPARATOR}px solid ${BORDER};"
      " border-radius: ${RADIUS_SM}px; }"));
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(popup_spacing("PAD_SM"), popup_spacing("PAD_XS"), popup_spacing("PAD_SM"), popup_spacing("PAD_XS"));
  layout->setSpacing(popup_spacing("GAP_XS"));
  auto* key_lbl = make_label(key, candle_readable_token("TEXT_DIM", "BG_HOVER"), "SIZE_XS");
  key_lbl->setObjectName("kvKey");
  const auto palette = theme_manager().palette();
  const std::string token = to_std(colour_token);
  // A token the palette does not hold falls back to TEXT_MAIN. The colour is shaded against
  // BG_HOVER, the tile's own background.
  const QString value_colour = candle_readable_token(palette->contains(token) ? token : "TEXT_MAIN", "BG_HOVER");
  auto* value_lbl = make_label(value.isEmpty() ? QStringLiteral("—") : value, value_colour, "SIZE_BODY", true);
  value_lbl->setObjectName("kvValue");
  layout->addWidget(key_lbl);
  layout->addWidget(value_lbl);
  return frame;
}

QGroupBox* CandleDetailPopup::_ohlc_group(const QString& title, const DebugNumber& open, const DebugNumber& high,
                                          const DebugNumber& low, const DebugNumber& close, const QString& extra) {
  auto* box = new QGroupBox(title);
  // The title sits in the margin above the box and so on the page, which is why its colour is
  // shaded against BG_MAIN while the texts inside use BG_HOVER. TITLE is a computed colour and no
  // palette token, so it is passed in separately.
  box->setStyleSheet(fill_active_tokens(
      "QGroupBox { background-color: ${BG_HOVER}; border: ${SEPARATOR}px solid ${BORDER};"
      " border-radius: ${RADIUS_MD}px; margin-top: ${PAD_MD}px; font-weight: bold; }"
      " QGroupBox::title { subcontrol-origin: margin; left: ${PAD_MD}px; padding: 0 ${PAD_XS}px; color: ${TITLE}; }",
      {{"TITLE", to_std(candle_readable_token("ORANGE", "BG_MAIN"))}}));
  auto* grid = new QGridLayout(box);
  grid->setSpacing(popup_spacing("GAP_SM"));
  grid->addWidget(_kv("Open", _f(open, 2), "TEXT_MAIN"), 0, 0);
  grid->addWidget(_kv("High", _f(high, 2), "GREEN"), 0, 1);
  grid->addWidget(_kv("Low", _f(low, 2), "RED"), 1, 0);
  grid->addWidget(_kv("Close", _f(close, 2), "ORANGE"), 1, 1);
  if (!extra.isEmpty()) {
    // Spans both columns in row 2, below the two rows of price tiles.
    grid->addWidget(
        make_label(extra, candle_readable_token("TEXT_DIM", "BG_HOVER"), "SIZE_XS", false,
                   QString("padding: %1px;").arg(popup_spacing("PAD_XS"))),
        2, 0, 1, 2);
  }
  return box;
}

QFrame* CandleDetailPopup::_sep_v() {
  auto* line = new QFrame();
  line->setObjectName("sepV");
  line->setFrameShape(QFrame::VLine);
  line->setFixedWidth(1);
  line->setStyleSheet(fill_active_tokens("QFrame#sepV { background-color: ${BORDER}; border: none; }"));
  return line;
}

void CandleDetailPopup::build() {
  auto* root = new QVBoxLayout(this);
  const int pad = popup_spacing("PAD_MD");
  root->setContentsMargins(pad, pad, pad, pad);
  root->setSpacing(popup_spacing("GAP_SM"));
  root->addWidget(build_header());

  // `_tabs` must be set before the pages are built, because build_raw_json() connects to its
  // currentChanged signal.
  _tabs = new QTabWidget(this);
  root->addWidget(_tabs, 1);
  // Each tab is built on its own, so one that fails leaves the others.
  const std::array<std::pair<const char*, QWidget* (CandleDetailPopup::*)()>, 5> pages = {{
      {"📋 Overview", &CandleDetailPopup::build_overview},
      {"📊 Signals", &CandleDetailPopup::build_signals},
      {"📈 Indicators", &CandleDetailPopup::build_indicators},
      {"💼 Position & TP/SL", &CandleDetailPopup::build_position},
      {"🗂 Raw JSON", &CandleDetailPopup::build_raw_json},
  }};
  for (const auto& [name, make] : pages) {
    // A page that could not be built comes back as null and is replaced by an empty widget below,
    // so the tab keeps its place and its title.
    QWidget* page = guarded(popup_log(), "CandleDetailPopup.__init__", static_cast<QWidget*>(nullptr),
                            [&] { return (this->*make)(); });
    // "&&": a lone "&" would mark a shortcut letter instead of showing.
    _tabs->addTab(page ? page : new QWidget(), QString::fromUtf8(name).replace("&", "&&"));
  }
  // The dialog opens on the overview, so the raw JSON page's tab handler has no reason to write
  // the text yet.
  _tabs->setCurrentIndex(0);

  auto* footer = new QHBoxLayout();
  footer->addStretch();
  _close_btn = new QPushButton("✕ Close", this);
  _close_btn->setFixedWidth(100);
  connect(_close_btn, &QPushButton::clicked, this, &QDialog::close);
  footer->addWidget(_close_btn);
  root->addLayout(footer);
}

QWidget* CandleDetailPopup::build_header() {
  const CandleDebugRecord& r = *_entry;
  auto* strip = new QFrame(this);
  strip->setObjectName("headerStrip");
  strip->setStyleSheet(fill_active_tokens(
      "QFrame#headerStrip { background-color: ${BG_PANEL}; border: ${SEPARATOR}px solid ${BORDER};"
      " border-radius: ${RADIUS_MD}px; }"));
  // Two lines: the bar, its time and the decision over the spot prices, which
  // beside them would not fit the popup's width.
  auto* lines = new QVBoxLayout(strip);
  lines->setContentsMargins(popup_spacing("PAD_MD"), popup_spacing("PAD_SM"), popup_spacing("PAD_MD"), popup_spacing("PAD_SM"));
  lines->setSpacing(popup_spacing("GAP_XS"));
  auto* row = new QHBoxLayout();
  auto* prices = new QHBoxLayout();
  lines->addLayout(row);
  lines->addLayout(prices);
  auto* bar = make_label("Bar #" + QString::number(r.bar_index), candle_readable_token("BLUE", "BG_PANEL"), "SIZE_BODY", true);
  bar->setObjectName("headerBar");
  row->addWidget(bar);
  row->addWidget(_sep_v());
  row->addWidget(make_label(to_qstring(r.time), candle_readable_token("TEXT_DIM", "BG_PANEL"), "SIZE_BODY"));
  row->addStretch();
  auto* spot = make_label("SPOT  O:" + _f(r.spot_open) + "  H:" + _f(r.spot_high) + "  L:" + _f(r.spot_low) +
                              "  C:" + _f(r.spot_close),
                          candle_readable_token("ORANGE", "BG_PANEL"), "SIZE_BODY");
  spot->setObjectName("headerSpot");
  prices->addWidget(spot);
  prices->addStretch();
  // Back on the first line, to the right of the stretch: the signal, the action and any skip
  // reason are pushed to the far edge, away from the bar number and time.
  auto* signal = make_label("Signal: " + to_qstring(r.resolved_signal),
                            candle_readable(candle_debug::signal_color(r.resolved_signal), "BG_PANEL"), "SIZE_BODY", true);
  signal->setObjectName("headerSignal");
  row->addWidget(signal);
  row->addWidget(_sep_v());
  // An empty action is shown as WAIT, and the substitute is also what signal_color() is asked
  // about, so text and colour agree.
  const std::string action = r.action.empty() ? "WAIT" : std::string(r.action);
  auto* action_lbl =
      make_label("Action: " + to_qstring(action), candle_readable(candle_debug::signal_color(action), "BG_PANEL"), "SIZE_BODY", true);
  action_lbl->setObjectName("headerAction");
  row->addWidget(action_lbl);
  // The separator is added along with the label, so a candle that was not skipped does not end in
  // a stray line.
  if (r.skip_reason && !r.skip_reason->empty()) {
    row->addWidget(_sep_v());
    auto* skipped = make_label("⏭ Skipped: " + to_qstring(*r.skip_reason), candle_readable_token("YELLOW", "BG_PANEL"), "SIZE_BODY");
    skipped->setObjectName("headerSkip");
    row->addWidget(skipped);
  }
  return strip;
}

QWidget* CandleDetailPopup::build_overview() {
  const CandleDebugRecord& r = *_entry;
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  const int pad = popup_spacing("PAD_MD");
  layout->setContentsMargins(pad, pad, pad, pad);
  layout->setSpacing(popup_spacing("GAP_MD"));
  if (!r.explanation.empty()) {
    auto* box = new QGroupBox("💬 Explanation");
    box->setObjectName("explanationGroup");
    auto* lines = new QVBoxLayout(box);
    const QString text = to_qstring(r.explanation);
    // Splits at a bar with a space on both sides; a bare "|" stays part of the text. "A |  | B"
    // splits into "A", an empty part and "B", and the empty part is dropped, leaving two labels.
    for (const QString& part : text.split(" | ")) {
      const QString trimmed = part.trimmed();
      if (trimmed.isEmpty()) continue;
      auto* line = make_label(trimmed, candle_readable_token("TEXT_MAIN", "BG_PANEL"), "SIZE_XS", false,
                              QString("padding: %1px;").arg(popup_spacing("PAD_XS")));
      line->setWordWrap(true);
      lines->addWidget(line);
    }
    layout->addWidget(box);
  }
  if (!r.bt_override.empty()) {
    auto* box = new QGroupBox("⚙ Backtest Override");
    box->setObjectName("overrideGroup");
    auto* lines = new QVBoxLayout(box);
    auto* text = make_label(to_qstring(r.bt_override), candle_readable_token("YELLOW", "BG_PANEL"), "SIZE_BODY");
    text->setWordWrap(true);
    lines->addWidget(text);
    layout->addWidget(box);
  }
  auto* prices = new QHBoxLayout();
  auto* spot = _ohlc_group("📍 Spot OHLC", r.spot_open, r.spot_high, r.spot_low, r.spot_close);
  spot->setObjectName("spotGroup");
  prices->addWidget(spot);
  // Only a record with an option block gets the second price group; otherwise the spot group has
  // the row to itself. An empty price source is shown as "?".
  if (r.option) {
    const DebugOptionBlock& o = *r.option;
    auto* option = _ohlc_group("📄 Option: " + to_qstring(o.symbol), o.open, o.high, o.low, o.close,
                               "Source: " + to_qstring(o.price_source.empty() ? "?" : o.price_source));
    option->setObjectName("optionGroup");
    prices->addWidget(option);
  }
  layout->addLayout(prices);
  layout->addStretch();
  return page;
}

QWidget* CandleDetailPopup::build_signals() {
  const CandleDebugRecord& r = *_entry;
  auto* content = new QWidget();
  auto* layout = new QVBoxLayout(content);
  const int pad = popup_spacing("PAD_MD");
  layout->setContentsMargins(pad, pad, pad, pad);
  layout->setSpacing(popup_spacing("GAP_MD"));
  if (r.signal_groups.empty()) {
    layout->addWidget(missing_text("No signal group data available for this candle."));
    layout->addStretch();
    return scrolling(content);
  }
  // The fixed list sets the order of the boxes, whatever the order in the record. Listed groups
  // the record lacks are skipped, and groups whose name is not in the list are not shown.
  for (std::string_view name : candle_debug::SIGNAL_GROUPS) {
    const DebugGroup* group = find_group(r, name);
    if (!group) continue;
    const QString group_colour = candle_debug::signal_color(name);
    const double confidence = group->confidence.value_or(0.0);
    // A group without a threshold is judged and labelled with 0.6.
    const double threshold = group->threshold.value_or(0.6);
    const long long pct = percent_of(confidence);
    QString status;
    const char* status_token = "RED";
    if (group->fired) {
      status = "✅ FIRED";
      status_token = "GREEN";
    } else if (confidence >= threshold) {
      status = "⚠️ SUPPRESSED";
      status_token = "YELLOW";
    } else {
      status = "✗ MISS";
    }
    auto* box = new QGroupBox(QString("%1  —  %2%  %3").arg(to_qstring(std::string(name))).arg(pct).arg(status));
    box->setObjectName("group_" + to_qstring(std::string(name)));
    // The title stands on the page above the box, the rest on the box.
    box->setStyleSheet(fill_active_tokens(
        "QGroupBox { background-color: ${BG_HOVER}; border-radius: ${RADIUS_MD}px; margin-top: ${PAD_MD}px;"
        " border: ${SEPARATOR}px solid ${OUTLINE}; font-weight: bold; }"
        " QGroupBox::title { subcontrol-origin: margin; left: ${PAD_MD}px; padding: 0 ${PAD_XS}px; color: ${COL}; }",
        {{"OUTLINE", sheet_colour(tinted_look(QColor(group_colour), 0x40, candle_colour("BG_MAIN"), 0x40).edge)
                         .toStdString()},
         {"COL", to_std(candle_readable(group_colour, "BG_MAIN"))}}));
    auto* lines = new QVBoxLayout(box);
    lines->setSpacing(popup_spacing("GAP_XS"));

    auto* conf_row = new QHBoxLayout();
    auto* conf = make_label(
        QString("Confidence: %1%  (threshold %2%)").arg(pct).arg(percent_of(threshold)),
        candle_readable(group_colour, "BG_HOVER"), "SIZE_BODY", true);
    conf->setObjectName("confidenceLine");
    conf_row->addWidget(conf);
    conf_row->addStretch();
    auto* status_lbl = make_label(status, candle_readable_token(status_token, "BG_HOVER"), "SIZE_BODY", true);
    status_lbl->setObjectName("statusLabel");
    conf_row->addWidget(status_lbl);
    lines->addLayout(conf_row);

    // No fill for a confidence the record lacks (or one that is no number).
    const bool known = group->confidence && std::isfinite(*group->confidence);
    // `pct` may exceed 100 here. A confidence of 1.5 reads 150% in the title, while the bar clamps
    // it to a full track.
    auto* track = new ConfidenceBar(known ? std::optional<long long>(pct) : std::nullopt, group_colour);
    lines->addWidget(track);

    if (!group->rules.empty()) {
      // One table per group: its rows are drawn as they come in sight.
      const auto at = static_cast<std::size_t>(group - r.signal_groups.data());
      auto* view = rows_view(new DebugRuleModel(_entry, at), {30, 220, 220, 40}, box);
      view->setObjectName("rules_" + to_qstring(std::string(name)));
      const int shown = std::min<int>(static_cast<int>(group->rules.size()), RULE_ROWS_SHOWN);
      // The height is fixed to the header, the visible rows, the frame on both sides and 2 spare
      // pixels. With a header of 24, three rows of 28 and a frame of 1 that is 24 + 84 + 2 + 2 =
      // 112. Groups with more than RULE_ROWS_SHOWN rules scroll inside their table.
      view->setFixedHeight(view->horizontalHeader()->sizeHint().height() +
                           shown * view->verticalHeader()->defaultSectionSize() + 2 * view->frameWidth() + 2);
      lines->addWidget(view);
    }
    layout->addWidget(box);
  }
  layout->addStretch();
  return scrolling(content);
}

QWidget* CandleDetailPopup::build_indicators() {
  const CandleDebugRecord& r = *_entry;
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  const int pad = popup_spacing("PAD_MD");
  layout->setContentsMargins(pad, pad, pad, pad);
  layout->setSpacing(popup_spacing("GAP_XS"));
  if (r.indicators.empty()) {
    layout->addWidget(missing_text("No indicator data for this candle."));
    layout->addStretch();
    return page;
  }
  _indicators = rows_view(new DebugIndicatorModel(_entry), {0, 130, 130}, page);
  _indicators->setObjectName("indicatorTable");
  // DebugIndicatorModel returns nothing for the background role, so the view's alternating row
  // colours show through.
  _indicators->setAlternatingRowColors(true);
  layout->addWidget(_indicators, 1);
  return page;
}

// Looks the table up by the object name build_signals() gave it, so both must form the name alike.
// The search goes through all levels below the tabs. It returns null for a group that is not shown
// or has no rules.
QTableView* CandleDetailPopup::rules_view(std::string_view group) const {
  return _tabs ? _tabs->findChild<QTableView*>("rules_" + to_qstring(std::string(group))) : nullptr;
}

QWidget* CandleDetailPopup::build_position() {
  const CandleDebugRecord& r = *_entry;
  const DebugPosition& p = r.position;
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  const int pad = popup_spacing("PAD_MD");
  layout->setContentsMargins(pad, pad, pad, pad);
  layout->setSpacing(popup_spacing("GAP_MD"));

  auto* position = new QGroupBox("💼 Position");
  position->setObjectName("positionGroup");
  auto* grid = new QGridLayout(position);
  grid->setSpacing(popup_spacing("GAP_SM"));
  const bool holding = p.current && !p.current->empty();
  // A strike of 0 counts as no strike and is shown as a dash.
  const QString strike = (p.strike && *p.strike != 0) ? QString::number(*p.strike) : QStringLiteral("—");
  const std::array<QFrame*, 8> tiles = {
      _kv("Current", holding ? to_qstring(*p.current) : QStringLiteral("FLAT"), holding ? "GREEN" : "TEXT_DIM"),
      _kv("Entry Time", p.entry_time ? to_qstring(*p.entry_time) : QStringLiteral("—"), "TEXT_MAIN"),
      _kv("Entry Spot", _f(p.entry_spot), "ORANGE"),
      _kv("Entry Option", _f(p.entry_option), "ORANGE"),
      _kv("Strike", strike, "TEXT_MAIN"),
      _kv("Bars In Trade", QString::number(p.bars_in_trade), "BLUE"),
      _kv("Buy Price", _f(p.buy_price), "TEXT_MAIN"),
      _kv("Trailing High", _f(p.trailing_high), "TEAL"),
  };
  // Fills the grid two to a row, in list order: tile 5, "Bars In Trade", lands in row 2, column 1.
  for (std::size_t i = 0; i < tiles.size(); ++i)
    grid->addWidget(tiles[i], static_cast<int>(i / 2), static_cast<int>(i % 2));
  layout->addWidget(position);

  const DebugTpSl& t = r.tp_sl;
  auto* levels = new QGroupBox("🎯 TP / SL");
  levels->setObjectName("tpSlGroup");
  auto* level_grid = new QGridLayout(levels);
  level_grid->setSpacing(popup_spacing("GAP_SM"));
  const std::array<QFrame*, 5> level_tiles = {
      _kv("TP Price", _f(t.tp_price)),
      _kv("SL Price", _f(t.sl_price)),
      _kv("Trailing SL Price", _f(t.trailing_sl_price)),
      _kv("Index SL Level", _f(t.index_sl_level)),
      _kv("Current Option Px", _f(t.current_option_price)),
  };
  for (std::size_t i = 0; i < level_tiles.size(); ++i)
    level_grid->addWidget(level_tiles[i], static_cast<int>(i / 2), static_cast<int>(i % 2));
  auto* hits = new QHBoxLayout();
  const std::array<std::pair<const char*, bool>, 4> flags = {
      {{"TP Hit", t.tp_hit}, {"SL Hit", t.sl_hit}, {"Trailing SL Hit", t.trailing_sl_hit},
       {"Index SL Hit", t.index_sl_hit}}};
  for (const auto& [name, hit] : flags) {
    auto* cell = new QVBoxLayout();
    cell->addWidget(make_label(name, candle_readable_token("TEXT_DIM", "BG_PANEL"), "SIZE_XS"));
    auto* state = make_label(hit ? "✅ HIT" : "—", candle_readable_token(hit ? "RED" : "TEXT_DIM", "BG_PANEL"), "SIZE_BODY", hit);
    // The name is the caption without its spaces plus a suffix: "TP Hit" becomes "TPHitState".
    state->setObjectName(QString(name).remove(' ') + "State");
    cell->addWidget(state);
    hits->addLayout(cell);
  }
  // Row 3 is the first one free, since the five level tiles take rows 0 to 2. A sixth tile would
  // still fit beside the last one, but a seventh would land on this row.
  level_grid->addLayout(hits, 3, 0, 1, 2);
  layout->addWidget(levels);
  layout->addStretch();
  return page;
}

QWidget* CandleDetailPopup::build_raw_json() {
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  const int pad = popup_spacing("PAD_SM");
  layout->setContentsMargins(pad, pad, pad, pad);
  _raw_json = new QPlainTextEdit();
  _raw_json->setReadOnly(true);
  _raw_json->setStyleSheet(
      QString("font-family: %1; font-size: %2pt;")
          .arg(to_qstring(theme_manager().typography()->text("FONT_MONO")))
          .arg(popup_font_pt("SIZE_XS")));
  layout->addWidget(_raw_json, 1);
  // A record of thousands of rules is megabytes of text: it is written out
  // when its tab is first shown, not when the candle opens.
  connect(_tabs, &QTabWidget::currentChanged, this, [this, page] {
    // Compares the page itself and not an index, as the page has no index yet when this is
    // connected: build() adds it to the tabs only after this method returns.
    if (_tabs->currentWidget() == page) fill_raw_json();
  });
  auto* row = new QHBoxLayout();
  row->addStretch();
  _copy_btn = new QPushButton("📋 Copy JSON");
  _copy_btn->setFixedWidth(120);
  connect(_copy_btn, &QPushButton::clicked, this, [this] {
    // The clipboard text is read from the editor, so the editor must be filled first. If it
    // already is, the call returns at once.
    fill_raw_json();
    QApplication::clipboard()->setText(_raw_json->toPlainText());
  });
  row->addWidget(_copy_btn);
  layout->addLayout(row);
  return page;
}

// Writes the record into the editor once; the tab handler and the copy button both call it and
// need not know which came first.
void CandleDetailPopup::fill_raw_json() {
  if (_raw_json_filled || !_raw_json) return;
  // Set before the attempt, so a failed one is not repeated on every visit to the tab. The error
  // message then stays in the editor in place of the JSON, and is what the copy button copies.
  _raw_json_filled = true;
  QString text;
  try {
    text = to_qstring(debug_record_json(*_entry));
  } catch (const std::exception& e) {
    text = "Error serialising entry: " + QString::fromUtf8(e.what());
  }
  _raw_json->setPlainText(text);
}

void CandleDetailPopup::apply_theme(const QString&) {
  guarded_void(popup_log(), "CandleDetailPopup.apply_theme", [&] {
    setStyleSheet(candle_debug::_ss());
    // The search covers all levels and finds the models because rows_view() made each a child of
    // its view. Each one recomputes its cached colours and tells its view to redraw.
    for (auto* rows : findChildren<DebugRowsModel*>()) rows->read_colours();
    popup_log().debug("[CandleDetailPopup.apply_theme] Applied theme");
  });
}

}  // namespace kestrelvane

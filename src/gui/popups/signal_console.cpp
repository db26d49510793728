/*
 * Builds a frameless dialog out of a title bar, header, body and footer, and fills it from the
 * latest stored signal result. The constructor creates the widgets first and the timer last. From
 * then on a timer tick or a button click leads to refresh(), which wraps refresh_steps() in an
 * exception guard; that step reads the trade state as JSON and hands parts of it to the header
 * labels, pills, cards and side panels. Labels, pills and cards sit in arrays whose positions
 * match kHeaderKeys and SIGNAL_GROUP_NAMES, so the order of those lists matters. Showing, hiding,
 * closing and the checkbox start or stop the timer, and cleanup() ends it for good.
 */
#include "gui/popups/signal_console.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "Utils/time_utils.h"
#include "data/trade_state_manager.h"
#include "gui/contrast.h"
#include "gui/gui_logging.h"
#include "gui/qt_convert.h"
#include "gui/screen_fit.h"
#include "gui/theme_follow.h"
#include "gui/theme_manager.h"
#include "strategy/dynamic_signal_engine.h"

namespace kestrelvane {

namespace {

// The logger is created on the first call, so it does not depend on the order in which static
// objects of different source files are initialised.
const Logger& signal_console_log() {
  static const Logger logger = get_logger("gui.popups.signal_console");
  return logger;
}

// The position is the link between a caption and its value: build_header() puts the label for key
// i in values_[i], and refresh_steps() writes by number (0 conflict, 1 symbol, 2 last close, 3
// bars, 4 strategy, 5 updated). Reordering the keys means changing those numbers too.
const std::array<const char*, 6> kHeaderKeys = {"CONFLICT", "SYMBOL", "LAST CLOSE", "BARS", "STRATEGY", "UPDATED"};

// Used while style sheets are being put together, so a size lookup that throws gives 9 instead of
// breaking the whole sheet.
int tsize(std::string_view token) {
  try {
    return _ty()->size(token);
  } catch (const std::exception&) {
    return 9;
  }
}

QString now_hms() { return QString::fromStdString(fmt_display(ist_now(), false, true)); }

// The area is created without a parent; the tab widget or layout that receives it takes ownership,
// and setWidget() makes the area own the content. With the horizontal bar off, content follows the
// viewport's width and scrolls only downwards.
QScrollArea* console_scroll(QWidget* content) {
  auto* area = new QScrollArea();
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  area->setWidgetResizable(true);
  follow_sheet(area, [] {
    return QString("QScrollArea { background: %1; border: none; }").arg(_tok("BG_MAIN")) + _scrollbar_ss();
  });
  area->setWidget(content);
  return area;
}

// Treats a non-object map, a missing key and a null value alike: all three give the fallback. A
// value of the wrong type is still returned as it is, so callers check the type themselves. For
// {"conflict": null} with fallback false the answer is false; for {"threshold": "x"} with fallback
// 0.6 it is "x". The result is a copy, independent of the map.
Json member_or(const Json& map, const char* key, Json fallback) {
  if (map.is_object()) {
    auto it = map.find(key);
    if (it != map.end() && !it->is_null()) return *it;
  }
  return fallback;
}

}  // namespace

// A standard exception during the build is logged and goes no further, so the caller still gets an
// object. Widget pointers start as null in the header, which is what the null tests on timer_ and
// status_ rely on.
DynamicSignalDebugPopup::DynamicSignalDebugPopup(const TradingAppView* trading_app, QWidget* parent,
                                                 SignalConsoleSettings settings)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), settings_(std::move(settings)) {
  try {
    // With a translucent window, only the frame inside the 10 pixel margin is painted, so its
    // rounded corners show what lies behind instead of a square background.
    setAttribute(Qt::WA_TranslucentBackground);
    setModal(false);
    trading_app_ = trading_app;
    resize(1400, 920);
    setMinimumSize(1100, 700);
    keep_on_screen(this);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(10, 10, 10, 10);
    root->setSpacing(0);
    outer_ = new QFrame(this);
    outer_->setObjectName("outerFrame");
    root->addWidget(outer_);
    auto* col = new QVBoxLayout(outer_);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(build_title_bar());
    col->addWidget(build_header());
    col->addWidget(build_body(), 1);
    col->addWidget(build_footer());
    // The rules in window_sheet() find their widgets by object name (outerFrame, titleBar,
    // mainHdr, mainTabs, footer). Changing a name in one of the build methods without changing the
    // selector drops that widget's look.
    set_part_sheet(this, [this] { return window_sheet(); });

    timer_ = new QTimer(this);
    timer_->setInterval(settings_.refresh_ms);
    connect(timer_, &QTimer::timeout, this, &DynamicSignalDebugPopup::_maybe_refresh);
    // Runs only while shown and switched on: nothing is read while hidden.
    if (isVisible() && auto_refresh_) timer_->start();
    signal_console_log().info("DynamicSignalDebugPopup initialized");
  } catch (const std::exception& e) {
    signal_console_log().critical("[DynamicSignalDebugPopup.__init__] {}", e.what());
  }
}

DynamicSignalDebugPopup::~DynamicSignalDebugPopup() = default;

QWidget* DynamicSignalDebugPopup::build_title_bar() {
  title_bar_ = new QWidget(outer_);
  title_bar_->setObjectName("titleBar");
  title_bar_->setAttribute(Qt::WA_StyledBackground, true);
  title_bar_->setFixedHeight(44);
  // A frameless window has no system title bar to drag, so the bar's mouse events are routed to
  // eventFilter(), which moves the window.
  title_bar_->installEventFilter(this);
  auto* row = new QHBoxLayout(title_bar_);
  row->setContentsMargins(14, 0, 10, 0);
  row->setSpacing(10);
  auto* mono = new QLabel("SIC", title_bar_);
  mono->setFixedSize(32, 26);
  mono->setAlignment(Qt::AlignCenter);
  set_console_mono(mono);
  follow_sheet(mono, [] {
    const TintedLook look = _console_look(_tok("YELLOW_BRIGHT"), 0xff, 0xff, QColor(_tok("TEXT_INVERSE")));
    return QString(
               "QLabel { color: %1; background: %2; border-radius: 4px; font-size: %3pt; "
               "font-weight: 900; letter-spacing: 0.5px; }")
        .arg(look.text.name(), look.fill.name())
        .arg(tsize("SIZE_XS"));
  });
  auto* title = _label("SIGNAL INTELLIGENCE CONSOLE", "TEXT_MAIN", "SIZE_SM", true, false, title_bar_);
  follow_sheet_extra(title, [] { return QString(" letter-spacing: 2px;"); });
  row->addWidget(mono);
  row->addWidget(title);
  row->addStretch();
  auto ghost = [this](const QString& text, const QString& tip) {
    auto* b = new QPushButton(text, title_bar_);
    b->setFixedSize(28, 28);
    b->setCursor(Qt::PointingHandCursor);
    b->setToolTip(tip);
    follow_sheet(b, [] {
      return QString(
                 "QPushButton { background: transparent; color: %1; border: none; border-radius: 14px; "
                 "font-size: %2pt; font-weight: bold; padding: 0; min-width: 28px; min-height: 28px; }"
                 "QPushButton:hover { background: %3; color: %4; }")
          .arg(_tok("TEXT_DIM"))
          .arg(tsize("SIZE_BODY"))
          .arg(_tok("BG_HOVER"), _tok("TEXT_MAIN"));
    });
    return b;
  };
  auto* re = ghost("↺", "Refresh");
  auto* x = ghost("✕", "Close");
  // The buttons call refresh() directly and so work with auto-refresh switched off; the timer goes
  // through _maybe_refresh(), which checks the switch and the visibility.
  connect(re, &QPushButton::clicked, this, &DynamicSignalDebugPopup::refresh);
  connect(x, &QPushButton::clicked, this, &QDialog::close);
  row->addWidget(re);
  row->addWidget(x);
  return title_bar_;
}

QWidget* DynamicSignalDebugPopup::build_header() {
  header_ = new QWidget(outer_);
  header_->setObjectName("mainHdr");
  header_->setAttribute(Qt::WA_StyledBackground, true);
  auto* row = new QHBoxLayout(header_);
  row->setContentsMargins(16, 10, 16, 10);
  row->setSpacing(20);
  auto caption = [this](const QString& text) {
    auto* l = _label(text, "YELLOW_BRIGHT", "SIZE_XS", true, false, header_);
    follow_sheet_extra(l, [] { return QString(" letter-spacing: 1px;"); });
    l->setAlignment(Qt::AlignCenter);
    return l;
  };
  auto* left = new QVBoxLayout();
  left->setSpacing(4);
  left->addWidget(caption("RESOLVED SIGNAL"));
  badge_ = new _SignalBadge(header_);
  left->addWidget(badge_);
  row->addLayout(left);
  row->addWidget(_divider(true, header_));
  auto* grid = new QGridLayout();
  grid->setHorizontalSpacing(14);
  grid->setVerticalSpacing(4);
  for (int i = 0; i < 6; ++i) {
    auto* k = _label(kHeaderKeys[static_cast<std::size_t>(i)], "TEXT_DISABLED", "SIZE_XS", true, false, header_);
    follow_sheet_extra(k, [] { return QString(" letter-spacing: 0.4px;"); });
    auto* v = _label("—", "TEXT_MAIN", "SIZE_SM", true, true, header_);
    // The label keeps its dash until a refresh gets far enough to write it. Row i of the grid, key
    // i and values_[i] belong together.
    values_[static_cast<std::size_t>(i)] = v;
    grid->addWidget(k, i, 0);
    grid->addWidget(v, i, 1);
  }
  row->addLayout(grid);
  row->addWidget(_divider(true, header_));
  auto* right = new QVBoxLayout();
  right->setSpacing(6);
  right->addWidget(caption("SIGNAL GROUPS FIRED"));
  auto* pills = new QHBoxLayout();
  pills->setContentsMargins(0, 0, 0, 0);
  pills->setSpacing(6);
  // pills_ and cards_ are arrays of five pointers, so SIGNAL_GROUP_NAMES must not grow past five
  // entries unless both are widened in the header.
  for (std::size_t i = 0; i < SIGNAL_GROUP_NAMES.size(); ++i) {
    pills_[i] = new _FiredPill(SIGNAL_GROUP_NAMES[i], header_);
    pills->addWidget(pills_[i]);
  }
  right->addLayout(pills);
  row->addLayout(right);
  row->addStretch();
  return header_;
}

QWidget* DynamicSignalDebugPopup::build_body() {
  auto* body = new QWidget(outer_);
  auto* row = new QHBoxLayout(body);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  tabs_ = new QTabWidget(body);
  tabs_->setObjectName("mainTabs");
  auto* content = new QWidget();
  content->setObjectName("cardsContent");
  // The selector names the widget by its id, so the background applies to this container alone and
  // does not cascade into the cards inside it.
  follow_sheet(content, [] { return QString("QWidget#cardsContent { background: %1; }").arg(_tok("BG_MAIN")); });
  auto* cards = new QVBoxLayout(content);
  cards->setContentsMargins(10, 10, 10, 10);
  cards->setSpacing(10);
  for (std::size_t i = 0; i < SIGNAL_GROUP_NAMES.size(); ++i) {
    cards_[i] = new _GroupCard(SIGNAL_GROUP_NAMES[i], content);
    cards->addWidget(cards_[i]);
  }
  // The trailing stretch takes up spare height, keeping the cards packed at the top at their own
  // size.
  cards->addStretch();
  tabs_->addTab(console_scroll(content), "📊  Signal Groups");
  raw_ = new _RawJsonPanel();
  tabs_->addTab(raw_, "{ }  Raw JSON");
  // The factors 62 and 38 split the width between the tabs and the right panel. At a window width
  // of 1400 the outer margins leave 1380, giving roughly 855 and 524 pixels, less the divider. On
  // a narrow window the right area holds its minimum of 340.
  row->addWidget(tabs_, 62);
  row->addWidget(_divider(true, body));
  right_ = new _RightPanel();
  auto* right_area = console_scroll(right_);
  right_area->setMinimumWidth(340);
  row->addWidget(right_area, 38);
  return body;
}

QWidget* DynamicSignalDebugPopup::build_footer() {
  footer_ = new QWidget(outer_);
  footer_->setObjectName("footer");
  footer_->setAttribute(Qt::WA_StyledBackground, true);
  footer_->setFixedHeight(48);
  auto* row = new QHBoxLayout(footer_);
  row->setContentsMargins(14, 0, 14, 0);
  row->setSpacing(10);
  auto_box_ = new QCheckBox("Auto-refresh (1 s)", footer_);
  // Set before the signal is connected, so this does not call _on_auto_toggle(); auto_refresh_
  // already starts as true and agrees with the box.
  auto_box_->setChecked(true);
  follow_sheet(auto_box_, [] {
    return QString(
               "QCheckBox { color: %1; font-size: %2pt; spacing: %3px; }"
               "QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid %4; "
               "border-radius: 3px; background: %5; }"
               "QCheckBox::indicator:checked { background: %6; border-color: %6; }")
        .arg(_tok("TEXT_DIM"))
        .arg(tsize("SIZE_SM"))
        .arg(_sp()->get("GAP_SM", 4))
        .arg(_tok("BORDER_STRONG"), _tok("BG_INPUT"), _tok("YELLOW_BRIGHT"));
  });
  connect(auto_box_, &QCheckBox::toggled, this, &DynamicSignalDebugPopup::_on_auto_toggle);
  status_ = new QLabel(footer_);
  set_console_mono(status_);
  row->addWidget(auto_box_);
  row->addWidget(status_);
  row->addStretch();
  // Returns a string rather than a number so that it can share one multi-argument arg() call with
  // the colours. The sheet functions below capture it by value, since they can be called after
  // this method has returned.
  const auto radius = [] { return QString::number(_sp()->get("RADIUS_MD", 4)); };
  refresh_btn_ = new QPushButton("↺  Refresh", footer_);
  close_btn_ = new QPushButton("✕  Close", footer_);
  for (auto* b : {refresh_btn_, close_btn_}) {
    b->setFixedHeight(32);
    b->setCursor(Qt::PointingHandCursor);
  }
  follow_sheet(refresh_btn_, [radius] {
    return QString(
               "QPushButton { background: transparent; color: %1; border: 1px solid %2; "
               "border-radius: %3px; padding: 0 14px; font-size: %4pt; font-weight: bold; }"
               "QPushButton:hover { border-color: %5; color: %5; }")
        .arg(_console_look(_tok("TEXT_DIM"), 0).text.name(), _tok("BORDER"), radius())
        .arg(tsize("SIZE_SM"))
        .arg(_console_look(_tok("YELLOW_BRIGHT"), 0).text.name());
  });
  follow_sheet(close_btn_, [radius] {
    // A red tint over the footer; on hover the red itself, under a text that reads on it.
    const QString red = _tok("RED_BRIGHT");
    const TintedLook look = _console_look(red, 0x22, 0x66);
    const TintedLook hover = _console_look(red, 0xff, 0xff, QColor(Qt::white));
    return QString(
               "QPushButton { background: %1; color: %2; border: 1px solid %3; "
               "border-radius: %4px; padding: 0 14px; font-size: %5pt; font-weight: bold; }"
               "QPushButton:hover { background: %6; color: %7; }")
        .arg(look.fill.name(), look.text.name(), look.edge.name(), radius())
        .arg(tsize("SIZE_SM"))
        .arg(hover.fill.name(), hover.text.name());
  });
  connect(refresh_btn_, &QPushButton::clicked, this, &DynamicSignalDebugPopup::refresh);
  connect(close_btn_, &QPushButton::clicked, this, &QDialog::close);
  row->addWidget(refresh_btn_);
  row->addWidget(close_btn_);
  _set_status("Waiting…");
  return footer_;
}

// The frame, bars, tabs and the cards' frames take their looks from the
// window's sheet (window_sheet), which the change itself sets; the badge,
// pills, the cards' insides and the raw panel follow the theme on their own.
void DynamicSignalDebugPopup::apply_theme(const QString&) {}

// Each rule once stood in the sheet of the widget it names, where it also
// reached that widget's descendants: the descendant selectors keep that reach.
QString DynamicSignalDebugPopup::window_sheet() const {
  // Placeholders are filled by number, not by position in the text. In the tab rules the first
  // arg() call takes four strings for %1 to %4; each single arg() then fills the lowest number
  // left, so the two paddings and the font size land in %5, %6 and %7, and the last call fills %8
  // to %10. Inserting a placeholder shifts every later argument.
  const auto sp = _sp();
  return QString("QFrame#outerFrame { background: %1; border: 1px solid %2; border-top: 2px solid %3; "
                 "border-radius: 8px; }")
             .arg(_tok("BG_MAIN"), _tok("BORDER_STRONG"), _tok("YELLOW_BRIGHT")) +
         QString("QWidget#titleBar { background: %1; border-top-left-radius: 8px; "
                 "border-top-right-radius: 8px; border-bottom: 1px solid %2; }")
             .arg(_tok("BG_PANEL"), _tok("BORDER")) +
         QString("QWidget#mainHdr { background: %1; border-bottom: 1px solid %2; }").arg(_tok("BG_PANEL"), _tok("BORDER")) +
         QString("QWidget#footer { background: %1; border-top: 1px solid %2; "
                 "border-bottom-left-radius: 8px; border-bottom-right-radius: 8px; }")
             .arg(_tok("BG_PANEL"), _tok("BORDER")) +
         QString("QTabWidget#mainTabs::pane, QTabWidget#mainTabs QTabWidget::pane { border: none; "
                 "border-top: 1px solid %1; background: %2; }"
                 "QTabWidget#mainTabs QTabBar::tab { background: %3; color: %4; border: none; "
                 "border-right: 1px solid %1; padding: %5px %6px; min-width: 130px; font-size: %7pt; "
                 "font-weight: bold; letter-spacing: 0.3px; }"
                 "QTabWidget#mainTabs QTabBar::tab:selected { color: %8; border-bottom: 2px solid %8; background: %2; }"
                 "QTabWidget#mainTabs QTabBar::tab:hover:!selected { color: %9; background: %10; }")
             .arg(_tok("BORDER"), _tok("BG_MAIN"), _tok("BG_PANEL"), _tok("TEXT_DIM"))
             .arg(sp->get("PAD_SM", 4))
             .arg(sp->get("PAD_XL", 16))
             .arg(tsize("SIZE_SM"))
             .arg(_tok("YELLOW_BRIGHT"), _tok("TEXT_MAIN"), _tok("BG_HOVER")) +
         _GroupCard::frame_rules();
}

// Does nothing until the footer has created the label. The colour token is copied into the sheet
// function as a std::string, because the parameter is a reference that may not outlive the call.
void DynamicSignalDebugPopup::_set_status(const QString& text, const QString& colour_token) {
  if (!status_) return;
  status_->setText(text);
  follow_sheet(status_, [token = to_std(colour_token.isEmpty() ? QStringLiteral("TEXT_DISABLED") : colour_token)] {
    return QString("color: %1; font-size: %2pt; background: transparent;").arg(_tok(token)).arg(tsize("SIZE_XS"));
  });
}

// Needs an exact match with one of the kHeaderKeys captions, for example "LAST CLOSE"; anything
// else gives null.
QLabel* DynamicSignalDebugPopup::header_value(const QString& key) const {
  for (std::size_t i = 0; i < kHeaderKeys.size(); ++i)
    if (key == kHeaderKeys[i]) return values_[i];
  return nullptr;
}

// Returns null for a name that is not in SIGNAL_GROUP_NAMES; card() follows the same rule.
_FiredPill* DynamicSignalDebugPopup::pill(std::string_view group) const {
  for (std::size_t i = 0; i < SIGNAL_GROUP_NAMES.size(); ++i)
    if (SIGNAL_GROUP_NAMES[i] == group) return pills_[i];
  return nullptr;
}

_GroupCard* DynamicSignalDebugPopup::card(std::string_view group) const {
  for (std::size_t i = 0; i < SIGNAL_GROUP_NAMES.size(); ++i)
    if (SIGNAL_GROUP_NAMES[i] == group) return cards_[i];
  return nullptr;
}

// The counter rises before the work starts, so failed and early-ended refreshes count too. A
// standard exception is logged and shown in red in the footer. Widgets updated before the throw
// keep their new values while the later ones keep the old, so the window may then show a mix of
// two results.
void DynamicSignalDebugPopup::refresh() {
  ++refreshes_;
  try {
    refresh_steps();
  } catch (const std::exception& e) {
    signal_console_log().error("[refresh] {}", e.what());
    _set_status(QString("⚠  ") + QString::fromUtf8(e.what()), "RED_BRIGHT");
  }
}

// The checks run from the outside in: app view, state, result, availability. Each early return
// changes only the status text and leaves the figures of the last good refresh on screen.
void DynamicSignalDebugPopup::refresh_steps() {
  if (!trading_app_) {
    _set_status("⚠  trading_app is None");
    return;
  }
  // A configured state_source replaces the process-wide state, and it may return null; without
  // one, the address of the global state is used.
  TradeState* state = settings_.state_source ? settings_.state_source() : &state_manager().get_state();
  if (!state) {
    _set_status("⚠  state_manager returned None");
    return;
  }
  Json trend = state->derivative_trend();
  // Anything that is not a map becomes an empty one, so the key lookups below need no further type
  // check on trend.
  if (!trend.is_object()) trend = Json::object();
  Json result;
  // The result object stored on the state wins. The "option_signal" entry of the trend map is used
  // only when there is no such object, and if that is missing or null as well, result stays null
  // and the waiting message appears.
  if (SignalResultPtr stored = state->option_signal_result()) {
    result = stored->to_json();
  } else if (trend.contains("option_signal") && !trend["option_signal"].is_null()) {
    result = trend["option_signal"];
  }
  if (result.is_null()) {
    _set_status("⚠  No signal data in state yet — waiting for first candle.");
    return;
  }
  // Caught in refresh(), which puts this text in the status line.
  if (!result.is_object()) throw std::runtime_error("signal result is not a map");
  const Json empty_map = Json::object();
  const Json no = false;
  // A missing or null "available" counts as false, so a result has to declare itself available
  // before anything of it is shown.
  if (!truthy(member_or(result, "available", no))) {
    _set_status("ℹ  DynamicSignalEngine not available / no rules configured.");
    return;
  }
  // Without a signal value the badge gets "WAIT"; a value that is not a string is turned into text
  // first.
  const Json sv = member_or(result, "signal_value", Json("WAIT"));
  badge_->update_signal(sv.is_string() ? sv.get<std::string>() : py_str(sv));

  QLabel* conflict = values_[0];
  const bool is_conflict = truthy(member_or(result, "conflict", no));
  conflict->setText(is_conflict ? "⚠ YES" : "No");
  // The colour is looked up now and set as plain text, and each refresh that gets this far sets it
  // anew: red for a conflict, green for none.
  conflict->setStyleSheet(QString("color: %1; font-size: %2pt; font-weight: bold; background: transparent;")
                              .arg(_tok(is_conflict ? "RED_BRIGHT" : "GREEN_BRIGHT"))
                              .arg(tsize("SIZE_SM")));

  const Json name = member_or(trend, "name", Json());
  values_[1]->setText(name.is_null() ? QStringLiteral("—")
                                     : QString::fromStdString(name.is_string() ? name.get<std::string>() : py_str(name)));
  // The last close is the final array element and the bar count is the array's length. For [101.5,
  // 102.25] that is 102.25 with 2 bars; for [101.5, null] it is a dash, still with 2 bars. An
  // empty array or a value that is no array gives a dash and 0.
  const Json closes = member_or(trend, "close", Json());
  QString last = "—";
  long long bars = 0;
  if (closes.is_array()) {
    bars = static_cast<long long>(closes.size());
    if (!closes.empty() && !closes.back().is_null()) {
      const Json& c = closes.back();
      last = QString::fromStdString(c.is_number() ? py_float(c.get<double>()) : py_str(c));
    }
  }
  values_[2]->setText(last);
  values_[3]->setText(QString::number(bars));
  // Reached only after the checks above have passed, so a time that stands still means that no
  // usable result has arrived since.
  values_[5]->setText(now_hms());

  // Declared outside the try block because the card loop needs it too. If fetching the engine
  // throws, it stays null and the cards use default settings; if only the slug lookup throws, the
  // engine is still used for them. No engine or an empty slug shows "Default", and an exception
  // shows a dash.
  std::shared_ptr<DynamicSignalEngine> engine;
  try {
    engine = trading_app_->signal_engine();
    std::optional<std::string> slug = engine ? engine->strategy_slug() : std::nullopt;
    values_[4]->setText(slug && !slug->empty() ? QString::fromStdString(*slug) : QStringLiteral("Default"));
  } catch (const std::exception&) {
    values_[4]->setText("—");
  }

  const Json fired = member_or(result, "fired", empty_map);
  const Json rules = member_or(result, "rule_results", empty_map);
  const Json confidence = member_or(result, "confidence", empty_map);
  const Json thr_json = member_or(result, "threshold", Json(0.6));
  // Falls back to 0.6 both when the threshold is missing and when it is not a number: a string
  // "0.7" also gives 0.6.
  const double threshold = thr_json.is_number() ? thr_json.get<double>() : 0.6;
  for (std::size_t i = 0; i < SIGNAL_GROUP_NAMES.size(); ++i) {
    const std::string g(SIGNAL_GROUP_NAMES[i]);
    // A group that is absent from the map counts as not fired, and so does every group when the
    // value is not a map.
    const bool f = fired.is_object() && fired.contains(g) && truthy(fired[g]);
    pills_[i]->set_fired(f);
  }
  for (std::size_t i = 0; i < SIGNAL_GROUP_NAMES.size(); ++i) {
    const std::string g(SIGNAL_GROUP_NAMES[i]);
    std::string logic = "AND";
    bool enabled = true;
    if (engine) {
      // The guard sits inside the loop so that a failure for one group leaves the others alone.
      // Both values are reset together: if get_logic() returned "OR" and is_enabled() then throws,
      // the card gets "AND" and enabled, not half of each.
      try {
        logic = engine->get_logic(g);
        enabled = engine->is_enabled(g);
      } catch (const std::exception&) {
        logic = "AND";
        enabled = true;
      }
    }
    // A group without rule results gets an empty list, so its card is still updated and does not
    // keep entries from the previous result.
    const Json entries = rules.is_object() && rules.contains(g) ? rules[g] : Json::array();
    const bool f = fired.is_object() && fired.contains(g) && truthy(fired[g]);
    const double conf =
        confidence.is_object() && confidence.contains(g) && confidence[g].is_number() ? confidence[g].get<double>() : 0.0;
    cards_[i]->update_data(entries, f, logic, enabled, conf, threshold);
  }
  const Json expl = member_or(result, "explanation", Json(""));
  right_->update(confidence, threshold, expl.is_string() ? expl.get<std::string>() : py_str(expl),
                 member_or(result, "indicator_values", empty_map));
  raw_->update_result(result);
  // Comes last, so the tick appears only when all the steps before it finished without throwing.
  _set_status("✓  " + now_hms(), "GREEN_BRIGHT");
}

// The visibility test covers calls made while the window is hidden. refresh() handles its own
// errors; the catch here is for one thrown while it is reporting them.
void DynamicSignalDebugPopup::_maybe_refresh() {
  try {
    if (auto_refresh_ && isVisible()) refresh();
  } catch (const std::exception& e) {
    signal_console_log().error("[_maybe_refresh] {}", e.what());
  }
}

// The choice is stored even when no timer exists or the window is hidden; showEvent() reads it
// later and starts the timer then.
void DynamicSignalDebugPopup::_on_auto_toggle(bool on) {
  auto_refresh_ = on;
  if (!timer_) return;
  if (on && isVisible()) timer_->start();
  else timer_->stop();
}

// Closing stops the timer but leaves auto_refresh_ as it was, so showing the window again resumes
// the updates.
void DynamicSignalDebugPopup::closeEvent(QCloseEvent* event) {
  try {
    if (timer_) timer_->stop();
  } catch (const std::exception& e) {
    signal_console_log().error("[closeEvent] {}", e.what());
  }
  QDialog::closeEvent(event);
}

void DynamicSignalDebugPopup::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Calling start() on a running timer would begin its interval again, hence the isActive() test.
  // Starting it does not refresh at once: the first automatic update comes one interval later,
  // after 1000 ms by default.
  if (timer_ && auto_refresh_ && !timer_->isActive()) timer_->start();
}

void DynamicSignalDebugPopup::hideEvent(QHideEvent* event) {
  if (timer_) timer_->stop();
  QDialog::hideEvent(event);
}

// Ends the updates while leaving the widgets in place. Because timer_ becomes null, later show
// events and checkbox changes find nothing to start, and because trading_app_ becomes null, a
// manual refresh stops at its first check. deleteLater() leaves the deletion to the event loop, so
// a timer whose signal is still being handled is not destroyed under it.
void DynamicSignalDebugPopup::cleanup() {
  try {
    if (timer_) {
      timer_->stop();
      timer_->deleteLater();
      timer_ = nullptr;
    }
    trading_app_ = nullptr;
    signal_console_log().info("[DynamicSignalDebugPopup] Cleanup completed");
  } catch (const std::exception& e) {
    signal_console_log().error("[cleanup] {}", e.what());
  }
}

// Drag events are observed, not consumed: the base class decides the return value, so the bar
// still gets its normal handling. Releasing any button ends the drag.
bool DynamicSignalDebugPopup::eventFilter(QObject* watched, QEvent* event) {
  if (watched == title_bar_) {
    // Only a mouse event may be taken as one: the bar sees every kind.
    switch (event->type()) {
      case QEvent::MouseButtonPress:
        _drag_start(static_cast<QMouseEvent*>(event));
        break;
      case QEvent::MouseMove:
        _drag_move(static_cast<QMouseEvent*>(event));
        break;
      case QEvent::MouseButtonRelease:
        drag_offset_.reset();
        break;
      default:
        break;
    }
  }
  return QDialog::eventFilter(watched, event);
}

// Stores where inside the window the cursor took hold. With the cursor at (500, 300) and the
// window's corner at (420, 280) the offset is (80, 20); when the cursor reaches (530, 310),
// _drag_move() places the corner at (450, 290), keeping the same spot under the cursor.
void DynamicSignalDebugPopup::_drag_start(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) drag_offset_ = event->globalPos() - frameGeometry().topLeft();
}

void DynamicSignalDebugPopup::_drag_move(QMouseEvent* event) {
  // Without a left press on the bar there is no offset and nothing moves. The comparison is exact,
  // so holding a second button as well pauses the drag.
  if (drag_offset_ && event->buttons() == Qt::LeftButton) move(event->globalPos() - *drag_offset_);
}

}  // namespace kestrelvane

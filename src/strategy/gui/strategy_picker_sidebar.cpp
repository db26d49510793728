/*
 * Shows the active strategy with its confidence readings and a list of the stored ones, and
 * switches to the one the user picks. refresh() rebuilds the list from the store and ends in
 * _update_active_display(), which a timer also runs to feed the strip and the cells. _activate()
 * hands the store call to a worker thread, whose outcome waits under a mutex until
 * drain_outcomes() takes it on the picker's own thread. Store changes arrive through a listener
 * that posts follow_store(). build() must come before styling and filling; cleanup() and the error
 * card null widget pointers that later calls test first.
 */
#include "strategy/gui/strategy_picker_sidebar.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include "Utils/threads.h"
#include "data/trade_state_manager.h"
#include "gui/contrast.h"
#include "gui/gui_logging.h"
#include "gui/qt_convert.h"
#include "gui/screen_fit.h"
#include "strategy/gui/editor_kit.h"
#include "strategy/strategy_document.h"
#include "strategy/strategy_manager.h"
#include "gui/theme_follow.h"

namespace kestrelvane {

namespace se = strategy_editor;

namespace {

// Created on the first call and kept from then on, so the logger does not depend on the order in
// which static objects are initialised.
const Logger& picker_log() {
  static const Logger logger = get_logger("strategy.strategy_picker_sidebar");
  return logger;
}

}  // namespace

namespace strategy_picker {

namespace {

constexpr auto MONO = "\"Consolas\", \"DejaVu Sans Mono\", monospace";

int fs(std::string_view token, int fallback) { return se::font_size(token, fallback); }

// A missing field and a null one both come back as an empty string, so callers need one isEmpty()
// test for either. A value that is not a string goes through py_str instead of being rejected, so
// a number stored in a text field is still shown.
QString text_of(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  return to_qstring(it->is_string() ? it->get<std::string>() : py_str(*it));
}

}  // namespace

// An unknown value gets the last entry of _SIG, so the table must not be empty. The reference
// points into the table itself: _ConfCell keeps its address and _HeroStrip compares addresses to
// see whether the look changed, so returning a copy would break both.
const SignalLook& signal_look(std::string_view value) {
  for (const auto& look : _SIG)
    if (look.value == value) return look;
  return _SIG.back();
}

// Reads the palette at the moment of the call, so a colour kept by a caller goes stale when the
// theme changes. An unknown token gives a mid grey instead of failing.
QString _tok(std::string_view name) {
  const auto c = theme_manager().palette();
  const std::string key(name);
  return c->contains(key) ? se::qt_color((*c)[key]) : QString("#888");
}

// Moves the opacity one step and turns round at 0.15 and 1.0. The value is not clamped at the
// turn: falling from 1.0 it passes 0.15 after 25 steps, at about 0.125, and the next step brings
// it to 0.16. It can overshoot 1.0 in the same way, which is why paintEvent clamps it.
DotPhase next_dot_phase(DotPhase phase) {
  phase.opacity += 0.035 * phase.direction;
  if (phase.opacity <= 0.15) {
    phase.direction = 1;
  } else if (phase.opacity >= 1.0) {
    phase.direction = -1;
  }
  return phase;
}

// Truncates instead of rounding, so 0.678 gives 67. Nothing is clamped here; a confidence above 1
// gives more than 100, and the caller limits the bar itself.
int confidence_percent(double confidence) { return static_cast<int>(confidence * 100); }

// Returns palette token names, not colours, so the result stays valid across a theme change. With
// a threshold of 0.6, green starts at 0.6 and yellow at 0.36; anything lower is red. Both limits
// belong to the better band.
std::string_view confidence_band(double confidence, double threshold) {
  if (confidence >= threshold) return "GREEN_BRIGHT";
  if (confidence >= 0.6 * threshold) return "YELLOW_BRIGHT";
  return "RED_BRIGHT";
}

// The two exit groups reach green at four fifths of the threshold. With 0.6 they need 0.48, so a
// confidence of 0.5 is green for an exit and yellow for any other group.
double group_threshold(std::string_view group, double threshold) {
  return group == "EXIT_CALL" || group == "EXIT_PUT" ? 0.8 * threshold : threshold;
}

// ---- _LiveDot ----

_LiveDot::_LiveDot(const QString& color, QWidget* parent) : QWidget(parent), color_(color) {
  setFixedSize(10, 10);
  setAttribute(Qt::WA_TranslucentBackground);
  // The timer is a child of the dot and ends with it. At 35 ms a tick, a fade from full to the low
  // turn takes 25 ticks, a little under a second.
  timer_ = new QTimer(this);
  timer_->setInterval(35);
  connect(timer_, &QTimer::timeout, this, [this] {
    phase_ = next_dot_phase(phase_);
    update();
  });
  timer_->start();
}

// Asks for no repaint: the running timer calls update() on its next tick, so the new colour shows
// within about 35 ms.
void _LiveDot::set_color(const QString& color) { color_ = QColor(color); }

void _LiveDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = color_;
  // The phase scales the colour's own alpha, so a half transparent colour pulses between its own
  // alpha and a fraction of it, and never gets more opaque than it was given.
  fill.setAlphaF(std::clamp(phase_.opacity, 0.0, 1.0) * color_.alphaF());
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawEllipse(QRectF(1, 1, 8, 8));
}

// ---- _ConfCell ----

_ConfCell::_ConfCell(const QString& group, QWidget* parent)
    : QFrame(parent), group_(group), look_(&signal_look(to_std(group))) {
  setObjectName("confCell");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(8, 6, 8, 6);
  col->setSpacing(3);
  auto* top = new QHBoxLayout();
  top->setSpacing(6);
  code_ = new QLabel(to_qstring(std::string(look_->code)), this);
  code_->setObjectName("cellCode");
  code_->setFixedWidth(28);
  bar_ = new QProgressBar(this);
  bar_->setRange(0, 100);
  bar_->setValue(0);
  bar_->setTextVisible(false);
  bar_->setFixedHeight(4);
  percent_ = new QLabel("0%", this);
  percent_->setObjectName("cellPercent");
  percent_->setFixedWidth(30);
  percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  top->addWidget(code_);
  top->addWidget(bar_, 1, Qt::AlignVCenter);
  top->addWidget(percent_);
  col->addLayout(top);
  name_ = new QLabel(to_qstring(std::string(look_->label)), this);
  name_->setObjectName("cellName");
  col->addWidget(name_);
  // Must come last, as the styling writes to the percent label and the bar, which have to exist by
  // then.
  apply_theme();
}

// Puts the cell back in its group's own colour and leaves the number and the bar's value alone.
// The band colour returns with the next set_confidence().
void _ConfCell::apply_theme() {
  const QString own = _tok(look_->token);
  // Chained arg() calls fill the lowest numbered marker still left, so their order has to follow
  // the numbering in the text. A new marker in the middle means renumbering the ones after it and
  // placing its argument to match.
  setStyleSheet(QString("QFrame#confCell { background: %1; border: 1px solid %2; border-radius: %3px; }"
                        "QLabel { background: transparent; border: none; }"
                        "QLabel#cellCode { color: %4; font-family: %5; font-weight: bold; font-size: %6pt; }"
                        "QLabel#cellPercent { font-family: %5; font-weight: bold; font-size: %7pt; }"
                        "QLabel#cellName { color: %8; font-size: %7pt; }")
                    .arg(_tok("BG_INPUT"), _tok("BORDER"))
                    .arg(se::space("RADIUS_MD", 4))
                    .arg(se::tinted(own, 0, "BG_INPUT").text.name(), MONO)
                    .arg(fs("SIZE_BODY", 10))
                    .arg(fs("SIZE_XS", 8))
                    .arg(_tok("TEXT_DIM")));
  paint_with(to_qstring(std::string(look_->token)));
}

// Records the token as band_ before painting, which is what lets set_confidence() skip a repaint
// while the band is unchanged. Call it with a token name, not a colour, or that comparison no
// longer works.
void _ConfCell::paint_with(const QString& token) {
  band_ = token;
  const QString colour = _tok(to_std(token));
  percent_->setStyleSheet(QString("color: %1;").arg(se::tinted(colour, 0, "BG_INPUT").text.name()));
  bar_->setStyleSheet(QString("QProgressBar { background: %1; border: none; border-radius: 2px; }"
                              "QProgressBar::chunk { border-radius: 2px; background: qlineargradient(x1:0, y1:0, "
                              "x2:1, y2:0, stop:0 %2, stop:1 %3); }")
                          .arg(_tok("BG_HOVER"), se::tint(colour, 0x40), colour));
}

// Updates number, bar and colour together. A NaN or infinite input is thrown and caught inside, so
// the cell logs it and goes on showing its previous reading; the check stands before the first
// assignment for that reason.
void _ConfCell::set_confidence(double confidence, double threshold) {
  try {
    if (!std::isfinite(confidence) || !std::isfinite(threshold))
      throw std::invalid_argument("confidence and threshold must be numbers");
    confidence_ = confidence;
    threshold_ = threshold;
    const int percent = confidence_percent(confidence);
    // The bar is limited to its range while the label is not: a confidence of 1.2 fills the bar
    // and reads 120%.
    bar_->setValue(std::clamp(percent, 0, 100));
    percent_->setText(QString::number(percent) + "%");
    // The band uses the group's adjusted threshold, while threshold_ keeps the one passed in.
    const QString band = to_qstring(std::string(confidence_band(confidence, group_threshold(to_std(group_), threshold))));
    // Setting a style sheet makes Qt parse and polish again, so it is done on a change of band and
    // not on every timer tick.
    if (band != band_) paint_with(band);
  } catch (const std::exception& e) {
    picker_log().error("[_ConfCell.set_confidence] {}", e.what());
  }
}

// ---- _HeroStrip ----

_HeroStrip::_HeroStrip(QWidget* parent) : QFrame(parent) {
  setObjectName("heroStrip");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(14, 12, 14, 10);
  col->setSpacing(8);

  auto* top = new QHBoxLayout();
  auto* left = new QVBoxLayout();
  left->setSpacing(3);
  auto* caption = new QLabel("ACTIVE STRATEGY", this);
  caption->setObjectName("heroCaption");
  left->addWidget(caption);
  name_ = new QLabel("—", this);
  name_->setObjectName("heroName");
  name_->setWordWrap(true);
  // Names and descriptions come from stored records; as plain text, any markup in them is shown as
  // typed and not rendered.
  name_->setTextFormat(Qt::PlainText);
  left->addWidget(name_);
  description_ = new QLabel(this);
  description_->setObjectName("heroDescription");
  description_->setWordWrap(true);
  description_->setTextFormat(Qt::PlainText);
  description_->hide();
  left->addWidget(description_);
  top->addLayout(left, 1);

  auto* right = new QVBoxLayout();
  right->setSpacing(6);
  badge_ = new QLabel("WAIT", this);
  badge_->setObjectName("heroBadge");
  badge_->setMinimumWidth(72);
  badge_->setAlignment(Qt::AlignCenter);
  right->addWidget(badge_, 0, Qt::AlignRight);
  auto* live = new QHBoxLayout();
  live->setSpacing(4);
  live->addStretch();
  dot_ = new _LiveDot(_tok("TEXT_DISABLED"), this);
  live->addWidget(dot_);
  auto* live_caption = new QLabel("LIVE", this);
  live_caption->setObjectName("heroLive");
  live->addWidget(live_caption);
  right->addLayout(live);
  right->addStretch();
  top->addLayout(right);
  col->addLayout(top);

  auto* line = new QFrame(this);
  line->setObjectName("heroLine");
  line->setFixedHeight(1);
  col->addWidget(line);

  auto* metas = new QHBoxLayout();
  metas->setSpacing(0);
  // These strings are both the captions on screen and the keys of meta_. update_data() looks the
  // values up by the same spelling, and operator[] on a key that is not there would insert a null
  // label and then use it, so a rename has to be made in both places.
  const std::array<QString, 4> keys = {"RULES", "TIMEFRAME", "CONF", "SAVED"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto* cell = new QVBoxLayout();
    cell->setSpacing(2);
    auto* key = new QLabel(keys[i], this);
    key->setObjectName("metaKey");
    key->setAlignment(Qt::AlignCenter);
    auto* value = new QLabel("—", this);
    value->setObjectName("metaValue");
    value->setAlignment(Qt::AlignCenter);
    value->setTextFormat(Qt::PlainText);
    cell->addWidget(key);
    cell->addWidget(value);
    metas->addLayout(cell, 1);
    meta_[keys[i]] = value;
    // Separators go between the cells, so none follows the last one.
    if (i + 1 < keys.size()) {
      auto* sep = new QFrame(this);
      sep->setObjectName("heroLine");
      sep->setFixedWidth(1);
      metas->addWidget(sep);
    }
  }
  col->addLayout(metas);
  // Last, because it ends in style_badge(), which needs the badge and the dot.
  apply_theme();
}

// Gives null for a key the strip has no cell for, so the caller has to test the result.
QLabel* _HeroStrip::meta(const QString& key) const {
  const auto it = meta_.find(key);
  return it == meta_.end() ? nullptr : it->second;
}

void _HeroStrip::apply_theme() {
  setStyleSheet(QString("QFrame#heroStrip { background: %1; border: none; border-bottom: 1px solid %2; }"
                        "QFrame#heroLine { background: %2; border: none; }"
                        "QLabel { background: transparent; border: none; }"
                        "QLabel#heroCaption { color: %3; font-weight: bold; font-size: %4pt; letter-spacing: 1px; }"
                        "QLabel#heroName { color: %5; font-weight: bold; font-size: %6pt; }"
                        "QLabel#heroDescription { color: %7; font-size: %8pt; }"
                        "QLabel#heroLive { color: %9; font-size: %4pt; font-weight: bold; }"
                        "QLabel#metaKey { color: %9; font-size: %4pt; }"
                        "QLabel#metaValue { color: %5; font-weight: bold; font-family: %10; }")
                    .arg(_tok("BG_PANEL"), _tok("BORDER"), _tok("YELLOW_BRIGHT"))
                    .arg(fs("SIZE_XS", 8))
                    .arg(_tok("TEXT_MAIN"))
                    .arg(fs("SIZE_XL", 14))
                    .arg(_tok("TEXT_DIM"))
                    .arg(fs("SIZE_SM", 9))
                    .arg(_tok("TEXT_DISABLED"), MONO));
  // The badge carries its own sheet with colours already written into it, so a theme change has to
  // rebuild it for the signal on show; before the first signal that is WAIT.
  style_badge(shown_ ? *shown_ : signal_look("WAIT"));
}

// Sets the badge's text and colours and the dot together, so the two cannot show different
// signals. It keeps the address of the look, which must therefore be an entry of the signal table
// and not a temporary.
void _HeroStrip::style_badge(const SignalLook& look) {
  shown_ = &look;
  const QString colour = _tok(look.token);
  const bool waiting = look.value == "WAIT";
  badge_->setText(to_qstring(std::string(look.label)));
  // A tint of the signal's colour over the strip; waiting, a plain grey block.
  const TintedLook tinted = se::tinted(colour, 0x22, "BG_PANEL", 0x66);
  const QColor grey(_tok("BG_HOVER"));
  badge_->setStyleSheet(QString("color: %1; background: %2; border: 1px solid %3; border-radius: 4px; padding: 3px "
                                "8px; font-weight: bold; font-family: %4; font-size: %5pt;")
                            .arg(waiting ? readable_on(QColor(colour), grey).name() : tinted.text.name(),
                                 waiting ? grey.name() : tinted.fill.name(),
                                 waiting ? _tok("BORDER") : tinted.edge.name(), MONO)
                            .arg(fs("SIZE_XS", 8)));
  // While waiting, the dot goes grey but keeps pulsing, as its timer is not touched here.
  dot_->set_color(waiting ? _tok("TEXT_DISABLED") : colour);
}

// Fills the strip from one strategy record, the current signal and the threshold in force. The
// threshold arrives already resolved by _update_active_display(), so the figure under CONF is the
// one the cells are judged by, before the reduction for exits.
void _HeroStrip::update_data(const Json& record, const QString& signal, double threshold) {
  try {
    // An empty record, or one that is not an object, leaves the strip showing what it had.
    if (!record.is_object() || record.empty()) return;
    const QString name = text_of(record, "name");
    // A missing or null name becomes a dash, while a name stored as an empty string is shown
    // empty. contains() has to come first, as reading an absent key of a const record is not
    // allowed.
    name_->setText(record.contains("name") && !record["name"].is_null() ? name : QString("—"));

    const QString description = text_of(record, "description");
    if (!description.isEmpty()) {
      // Counts code points, not QString's 16-bit units, so the cut after 100 cannot split a
      // surrogate pair and leave half a character. A text of exactly 100 is shown whole, without
      // the ellipsis.
      const auto cp = description.toUcs4();
      QString shown = cp.size() > 100 ? QString::fromUcs4(cp.constData(), 100) + "…" : description;
      description_->setText(shown);
      description_->show();
    } else {
      description_->hide();
    }

    const SignalLook& look = signal_look(to_std(signal));
    // Comparing addresses is enough, as signal_look() returns the same table entry for the same
    // value. It spares the badge a new style sheet on every tick.
    if (shown_ != &look) style_badge(look);

    meta_["RULES"]->setText(QString::number(count_engine_rules(record)));
    const QString tf = text_of(record, "timeframe");
    // An absent timeframe reads 1H, matching the 1h that refresh() gives the rows, which their
    // pill turns to upper case.
    meta_["TIMEFRAME"]->setText(tf.isEmpty() ? QString("1H") : tf.toUpper());
    meta_["CONF"]->setText(QString::number(confidence_percent(threshold)) + "%");
    const QString saved = text_of(record, "updated_at");
    if (saved.isEmpty()) {
      meta_["SAVED"]->setText("—");
    } else if (saved.contains('T')) {
      // An ISO timestamp keeps its first ten characters, which are the calendar day. Text without
      // a T is taken as already readable and shown in full.
      meta_["SAVED"]->setText(QString(saved).replace('T', ' ').left(10));
    } else {
      meta_["SAVED"]->setText(saved);
    }
  } catch (const std::exception& e) {
    picker_log().error("[_HeroStrip.update_data] {}", e.what());
  }
}

// ---- _StratRow ----

_StratRow::_StratRow(const QString& name, const QString& timeframe, long long rule_count, bool active,
                     QWidget* parent)
    : QWidget(parent) {
  setObjectName("stratRow");
  // This height is repeated as the item's size hint in refresh() and as the minimum item height in
  // the list's sheet; change the three together.
  setFixedHeight(44);
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(0, 0, 10, 0);
  h->setSpacing(0);
  auto* stripe = new QFrame(this);
  stripe->setObjectName("rowStripe");
  stripe->setFixedWidth(4);
  h->addWidget(stripe);
  h->addSpacing(10);
  name_ = new QLabel(name, this);
  name_->setObjectName("rowName");
  name_->setTextFormat(Qt::PlainText);
  // Ignored lets the layout squeeze the label below its text's width. With the default policy a
  // long name would ask for its full width and push the pill and the rule count out of the row.
  name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  h->addWidget(name_, 1);
  pill_ = new QLabel(timeframe.toUpper(), this);
  pill_->setObjectName("rowPill");
  pill_->setFixedHeight(20);
  pill_->setAlignment(Qt::AlignCenter);
  h->addWidget(pill_);
  h->addSpacing(6);
  rules_ = new QLabel(QString::number(rule_count) + "r", this);
  rules_->setObjectName("rowRules");
  h->addWidget(rules_);
  // The active state is fixed when the row is made. When another strategy becomes active,
  // refresh() replaces the rows instead of changing them.
  if (active) {
    h->addSpacing(6);
    bolt_ = new QLabel("⚡", this);
    bolt_->setObjectName("rowBolt");
    h->addWidget(bolt_);
  }
  // Styled by the list's sheet (parsed once for every row); the active row
  // is picked out by a property.
  stripe->setProperty("active", active);
  // A sheet selector on a property is evaluated when the widget is polished, so both properties
  // are set here, before the row is shown. Changing one later would need the style applied again
  // by hand.
  name_->setProperty("active", active);
}

}  // namespace strategy_picker

using namespace strategy_picker;

namespace {

// A palette token's colour now, or a named colour as it is.
QString colour_of(const QString& token_or_colour) {
  // The test comes first because _tok() turns any unknown name into grey; without it a plain
  // colour such as white would never get through.
  return theme_manager().palette()->contains(to_std(token_or_colour)) ? _tok(to_std(token_or_colour)) : token_or_colour;
}

// The hover colours are token names (or named colours), read at each change.
QPushButton* icon_button(const QString& text, const QString& hover_bg, const QString& hover_fg, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setFixedSize(28, 28);
  b->setCursor(Qt::PointingHandCursor);
  // The names are captured by value because the function is called again on later theme changes,
  // long after the arguments of this call are gone.
  follow_sheet(b, [hover_bg, hover_fg] {
    // Bare on the title bar at rest; on hover a solid fill under a text that reads on it.
    const TintedLook hover = se::tinted(colour_of(hover_bg), 0xff, "BG_PANEL", 0xff, colour_of(hover_fg));
    return QString(
               "QPushButton { background: transparent; color: %1; border: none; border-radius: 14px; "
               "font-weight: bold; padding: 0; min-height: 0; min-width: 0; }"
               "QPushButton:hover { background: %2; color: %3; }")
        .arg(se::tinted("TEXT_DIM", 0).text.name(), hover.fill.name(), hover.text.name());
  });
  return b;
}

// The rows' look, part of the list's sheet.
QString row_sheet() {
  // The pill and the rule count are tints over the list, their texts shaded to read.
  const TintedLook purple = se::tinted("PURPLE", 0x22, "BG_MAIN", 0x66);
  const TintedLook faint = se::tinted("TEXT_DISABLED", 0x22, "BG_MAIN");
  const QString yellow = _tok("YELLOW_BRIGHT");
  // The first arg() call fills markers 1 to 7 in one go, the second 8, and the last 9 and 10.
  // Marker 2, the yellow, serves the active stripe, the active name and the bolt.
  return QString("QWidget#stratRow QLabel { background: transparent; border: none; }"
                 "QFrame#rowStripe { background: %1; border: none; }"
                 "QFrame#rowStripe[active=\"true\"] { background: %2; }"
                 "QLabel#rowName { color: %3; }"
                 "QLabel#rowName[active=\"true\"] { color: %2; font-weight: bold; }"
                 "QLabel#rowPill { color: %4; background: %5; border: 1px solid %6; border-radius: 4px; "
                 "padding: 0 6px; font-weight: bold; font-family: %7; font-size: %8pt; }"
                 "QLabel#rowRules { color: %9; background: %10; border-radius: 3px; padding: 1px 5px; "
                 "font-size: %8pt; }"
                 "QLabel#rowBolt { color: %2; }")
      .arg(_tok("BG_MAIN"), yellow, _tok("TEXT_MAIN"), purple.text.name(), purple.fill.name(), purple.edge.name(),
           "\"Consolas\", \"DejaVu Sans Mono\", monospace")
      .arg(se::font_size("SIZE_XS", 8))
      .arg(faint.text.name(), faint.fill.name());
}

}  // namespace

// Sets up in an order that lets a failure at any step end in the error card: the theme follower
// comes before the widgets, as apply_theme() tests for them, and the store listener comes last, so
// a picker that failed to build follows nothing.
StrategyPickerSidebar::StrategyPickerSidebar(const TradingAppView* trading_app, QWidget* parent,
                                             StrategyPickerSettings settings)
    : QDialog(parent), settings_(std::move(settings)) {
  try {
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::Tool);
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedWidth(440);
    setMinimumHeight(660);
    setMaximumHeight(940);
    keep_on_screen(this);
    trading_app_ = trading_app;
    // Created but not started. _activate() starts it and drain_outcomes() stops it, so nothing is
    // polled while no activation is under way.
    outcome_timer_ = new QTimer(this);
    outcome_timer_->setInterval(settings_.outcome_poll_ms);
    connect(outcome_timer_, &QTimer::timeout, this, &StrategyPickerSidebar::drain_outcomes);

    follow_theme(this, [this] { apply_theme(); });

    // An optional hook that runs inside the try block, so an exception from it leads to the error
    // card just as one from build() does.
    if (settings_.before_build) settings_.before_build();
    build();
    // Styled before the first reading, so the cells show its bands at once.
    apply_theme();
    refresh();

    timer_ = new QTimer(this);
    timer_->setInterval(settings_.refresh_interval_ms);
    connect(timer_, &QTimer::timeout, this, &StrategyPickerSidebar::_refresh_data);
    timer_->start();
    // An activation or a delete made anywhere (the editor, this picker's
    // worker) reaches the list at once; the call only posts the reread.
    store_listener_ = std::make_unique<StrategyChangeListener>([this] {
      // The flag folds a burst of changes into one reread: the first sets it and posts, and those
      // that follow find it set and return. It is atomic because the listener may be called from a
      // worker thread.
      if (follow_posted_.exchange(true)) return;
      // Queued, so the reread runs later on the picker's own thread, where widgets may be touched,
      // and not inside the store's call.
      QMetaObject::invokeMethod(
          this, [this] { follow_store(); }, Qt::QueuedConnection);
    });
    picker_log().info("StrategyPickerSidebar (Ops Panel redesign) initialized");
  } catch (const std::exception& e) {
    picker_log().critical("[StrategyPickerSidebar.__init__] Failed: {}", e.what());
    _create_error_dialog();
  }
}

// Waits for running workers, so it can block for as long as a store call takes. The wait is
// needed: a worker writes to outcomes_ through this, and destroying a std::thread that is still
// joinable ends the program.
StrategyPickerSidebar::~StrategyPickerSidebar() {
  // First: a worker's activation then posts nothing to a picker being destroyed.
  store_listener_.reset();
  if (outcome_timer_) outcome_timer_->stop();
  // Each worker runs one store call; its outcome is dropped with the picker.
  for (auto& w : workers_)
    if (w.thread.joinable()) w.thread.join();
}

// Creates the widgets without reading the store. Everything hangs below frame_, which is what
// allows _create_error_dialog() to drop it all with one delete.
void StrategyPickerSidebar::build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(12, 12, 12, 12);
  frame_ = new QFrame(this);
  frame_->setObjectName("pickerFrame");
  outer->addWidget(frame_);
  auto* col = new QVBoxLayout(frame_);
  col->setContentsMargins(1, 2, 1, 1);
  col->setSpacing(0);
  col->addWidget(build_title_bar(frame_));
  hero_ = new _HeroStrip(frame_);
  col->addWidget(hero_);

  col->addWidget(build_section("SIGNAL CONFIDENCE", nullptr, frame_));
  auto* grid_host = new QFrame(frame_);
  grid_host->setObjectName("pickerGrid");
  auto* grid = new QGridLayout(grid_host);
  grid->setContentsMargins(10, 8, 10, 10);
  grid->setSpacing(6);
  for (std::size_t i = 0; i < SIGNAL_GROUPS.size(); ++i) {
    const QString group = to_qstring(std::string(SIGNAL_GROUPS[i]));
    auto* cell = new _ConfCell(group, grid_host);
    cells_[group] = cell;
    // The first four cells fill a grid two wide, so index 3 lands in row 1, column 1. Index 4
    // takes row 2 across both columns; a further group would need a place of its own.
    if (i < 4) {
      grid->addWidget(cell, static_cast<int>(i / 2), static_cast<int>(i % 2));
    } else {
      grid->addWidget(cell, 2, 0, 1, 2);
    }
  }
  col->addWidget(grid_host);

  col->addWidget(build_section("ALL STRATEGIES", &count_, frame_));
  list_ = new QListWidget(frame_);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setMinimumHeight(140);
  // Lets the view measure one item and use the result for the others, which holds as long as
  // refresh() gives the items the same height.
  list_->setUniformItemSizes(true);
  connect(list_, &QListWidget::itemDoubleClicked, this, &StrategyPickerSidebar::_on_double_click);
  col->addWidget(list_, 1);
  col->addWidget(build_footer(frame_));
}

QWidget* StrategyPickerSidebar::build_title_bar(QWidget* parent) {
  auto* bar = new QFrame(parent);
  bar->setObjectName("pickerTitle");
  bar->setFixedHeight(44);
  auto* h = new QHBoxLayout(bar);
  h->setContentsMargins(12, 0, 8, 0);
  h->setSpacing(10);
  auto* logo = new QLabel("SP", bar);
  logo->setFixedSize(26, 26);
  logo->setAlignment(Qt::AlignCenter);
  follow_sheet(logo, [] {
    const TintedLook look = se::tinted("YELLOW_BRIGHT", 0xff, "BG_PANEL", 0xff, "BG_MAIN");
    return QString("color: %1; background: %2; border-radius: 4px; font-weight: bold; font-family: %3;")
        .arg(look.text.name(), look.fill.name(), "\"Consolas\", \"DejaVu Sans Mono\", monospace");
  });
  h->addWidget(logo);
  auto* title = new QLabel("STRATEGY PICKER", bar);
  follow_sheet(title, [] {
    return QString("color: %1; font-weight: bold; letter-spacing: 2px; background: transparent;")
        .arg(_tok("TEXT_MAIN"));
  });
  h->addWidget(title);
  h->addStretch();
  refresh_btn_ = icon_button("↺", "BG_HOVER", "TEXT_MAIN", bar);
  refresh_btn_->setToolTip("Refresh");
  connect(refresh_btn_, &QPushButton::clicked, this, &StrategyPickerSidebar::refresh);
  h->addWidget(refresh_btn_);
  close_btn_ = icon_button("✕", "RED", "white", bar);
  // Hides without going through closeEvent(), so the refresh timer keeps running; _refresh_data()
  // does nothing while the picker is hidden.
  connect(close_btn_, &QPushButton::clicked, this, &QWidget::hide);
  h->addWidget(close_btn_);
  // The dialog has no window frame to drag, so eventFilter() watches this bar and moves the window
  // itself.
  bar->installEventFilter(this);
  title_bar_ = bar;
  return bar;
}

// Builds a heading bar. When count is given, a label for the total is added and handed back
// through it for refresh() to write to; a null count means a heading with a title alone.
QWidget* StrategyPickerSidebar::build_section(const QString& title, QLabel** count, QWidget* parent) {
  auto* section = new QFrame(parent);
  section->setObjectName("pickerSection");
  section->setFixedHeight(30);
  auto* h = new QHBoxLayout(section);
  h->setContentsMargins(12, 0, 12, 0);
  h->setSpacing(8);
  auto* dot = new QFrame(section);
  dot->setFixedSize(5, 5);
  follow_sheet(dot,
               [] { return QString("background: %1; border: none; border-radius: 2px;").arg(_tok("YELLOW_BRIGHT")); });
  h->addWidget(dot);
  auto* label = new QLabel(title, section);
  follow_sheet(label, [] {
    return QString(
               "color: %1; font-weight: bold; font-size: %2pt; letter-spacing: 1px; background: "
               "transparent; border: none;")
        .arg(_tok("TEXT_DISABLED"))
        .arg(se::font_size("SIZE_XS", 8));
  });
  h->addWidget(label);
  h->addStretch();
  if (count) {
    *count = new QLabel("0 total", section);
    follow_sheet(*count, [] {
      return QString("color: %1; font-size: %2pt; background: transparent; border: none;")
          .arg(_tok("TEXT_DIM"))
          .arg(se::font_size("SIZE_XS", 8));
    });
    h->addWidget(*count);
  }
  return section;
}

QWidget* StrategyPickerSidebar::build_footer(QWidget* parent) {
  auto* footer = new QFrame(parent);
  footer->setObjectName("pickerFooter");
  footer->setFixedHeight(56);
  auto* h = new QHBoxLayout(footer);
  h->setContentsMargins(12, 8, 12, 8);
  h->setSpacing(8);
  editor_btn_ = new QPushButton("Open Editor", footer);
  editor_btn_->setFixedHeight(36);
  editor_btn_->setCursor(Qt::PointingHandCursor);
  follow_sheet(editor_btn_, [] {
    return QString(
               "QPushButton { background: transparent; color: %1; border: 1px solid %2; "
               "border-radius: 4px; padding: 0 12px; min-height: 0; }"
               "QPushButton:hover { color: %3; border: 1px solid %3; }")
        .arg(se::tinted("TEXT_DIM", 0).text.name(), _tok("BORDER"), se::tinted("YELLOW_BRIGHT", 0).text.name());
  });
  connect(editor_btn_, &QPushButton::clicked, this, &StrategyPickerSidebar::open_editor_requested);
  h->addWidget(editor_btn_);
  h->addStretch();
  status_ = new QLabel(footer);
  status_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  status_->setTextFormat(Qt::PlainText);
  h->addWidget(status_, 1);
  activate_btn_ = new QPushButton("⚡  Activate", footer);
  activate_btn_->setFixedHeight(36);
  activate_btn_->setCursor(Qt::PointingHandCursor);
  follow_sheet(activate_btn_, [] {
    const TintedLook rest = se::tinted("YELLOW_BRIGHT", 0xff, "BG_PANEL", 0xff, "BG_MAIN");
    const TintedLook hover = se::tinted("ORANGE", 0xff, "BG_PANEL", 0xff, "BG_MAIN");
    return QString(
               "QPushButton { background: %1; color: %2; border: none; border-radius: 4px; "
               "padding: 0 16px; font-weight: bold; min-height: 0; }"
               "QPushButton:hover { background: %3; color: %4; }")
        .arg(rest.fill.name(), rest.text.name(), hover.fill.name(), hover.text.name());
  });
  connect(activate_btn_, &QPushButton::clicked, this, &StrategyPickerSidebar::_on_activate);
  h->addWidget(activate_btn_);
  return footer;
}

// Replaces the whole content with a short message. It can be reached at any stage of construction,
// so it relies on null tests and on delete accepting null, and catches its own exceptions because
// no one above handles them.
void StrategyPickerSidebar::_create_error_dialog() {
  try {
    if (timer_) timer_->stop();
    // What was built is dropped whole; the card takes its place.
    delete frame_;
    // Deleting the frame deleted its children too, so every pointer into it is cleared. The null
    // list_ and hero_ then make refresh() and _update_active_display() return at once.
    frame_ = nullptr;
    title_bar_ = nullptr;
    hero_ = nullptr;
    cells_.clear();
    list_ = nullptr;
    count_ = nullptr;
    status_ = nullptr;
    activate_btn_ = editor_btn_ = refresh_btn_ = close_btn_ = nullptr;
    // A widget holds one layout at a time, so the one build() installed is reused when it got that
    // far.
    auto* outer = qobject_cast<QVBoxLayout*>(layout());
    if (!outer) outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);
    auto* card = new QFrame(this);
    card->setObjectName("pickerErrorCard");
    card->setStyleSheet(QString("QFrame#pickerErrorCard { background: %1; border: 1px solid %2; border-radius: 8px; }")
                            .arg(_tok("BG_PANEL"), _tok("RED")));
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(16, 16, 16, 16);
    auto* text = new QLabel("❌ Strategy Picker failed to initialise.\nCheck logs.", card);
    text->setWordWrap(true);
    text->setTextFormat(Qt::PlainText);
    text->setStyleSheet(QString("color: %1; font-size: %2pt; background: transparent; border: none;")
                            .arg(_tok("RED_BRIGHT"))
                            .arg(se::font_size("SIZE_MD", 11)));
    col->addWidget(text);
    auto* close = new QPushButton("Close", card);
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    col->addWidget(close, 0, Qt::AlignCenter);
    col->addStretch();
    outer->addWidget(card);
    error_card_ = card;
  } catch (const std::exception& e) {
    picker_log().error("[_create_error_dialog] {}", e.what());
  }
}

// Gives null for an unknown group, and for any group after cleanup() or a failed start.
_ConfCell* StrategyPickerSidebar::cell(const QString& group) const {
  const auto it = cells_.find(group);
  return it == cells_.end() ? nullptr : it->second;
}

// Counts workers not yet joined, so one that has finished still counts until the next drain.
std::size_t StrategyPickerSidebar::running_workers() const { return workers_.size(); }

// Rebuilds the rows from scratch, then updates the strip and the cells. It reads the store and
// touches widgets, so it belongs on the picker's thread. After cleanup() or on the error card
// list_ is null and nothing happens.
void StrategyPickerSidebar::refresh() {
  if (!list_) return;
  try {
    {
      // Keeps the list from signalling while it is emptied and filled; the inner scope ends the
      // block before the display is updated.
      QSignalBlocker block(list_);
      list_->clear();
      auto& store = strategy_manager();
      const auto listed = store.list_strategies();
      const auto active = store.get_active_slug();
      // Before the first layout the list may have no width yet, hence the fallback.
      const int width = list_->width() > 0 ? list_->width() : 400;
      for (const Json& entry : listed) {
        // Caught per entry, so one malformed record costs its own row and not those after it.
        try {
          const QString slug = text_of(entry, "slug");
          const bool is_active = active && to_qstring(*active) == slug;
          // The listing and this read are separate calls, so the strategy may be gone by now. An
          // empty object then stands in for it, and the row falls back to the default timeframe.
          const Json record = store.get(to_std(slug)).value_or(Json::object());
          const QString tf = text_of(record, "timeframe");
          QString name = text_of(entry, "name");
          if (!entry.contains("name") || entry["name"].is_null()) name = "Unknown";
          // Constructing the item with the list as its parent already appends it, so there is no
          // addItem() call.
          auto* item = new QListWidgetItem(list_);
          item->setData(Qt::UserRole, slug);
          item->setSizeHint(QSize(width, 44));
          list_->setItemWidget(item, new _StratRow(name, tf.isEmpty() ? QString("1h") : tf,
                                                   count_engine_rules(record), is_active));
        } catch (const std::exception& e) {
          picker_log().warning("Failed to build strategy row: {}", e.what());
        }
      }
      // The number of strategies the store listed, not the number of rows that could be built.
      if (count_) count_->setText(QString::number(listed.size()) + " total");
    }
    _update_active_display();
  } catch (const std::exception& e) {
    picker_log().error("[refresh] {}", e.what());
  }
}

// Gathers signal, confidence and threshold and passes them to the strip and the cells. The
// threshold starts at 0.6, is replaced by the option signal snapshot's when there is one, and last
// by the active strategy's min_confidence. With 0.7 there, the cells turn green at 0.7 and the
// exits at 0.56.
void StrategyPickerSidebar::_update_active_display() {
  try {
    if (!hero_) return;
    QString signal = to_qstring(state_manager().get_position_snapshot().option_signal);
    if (signal.isEmpty()) signal = "WAIT";
    Json confidence = Json::object();
    double threshold = 0.6;
    try {
      const auto snapshot = state_manager().get_option_signal_snapshot();
      if (snapshot) {
        if (snapshot->confidence().is_object()) confidence = snapshot->confidence();
        threshold = snapshot->threshold;
      }
    } catch (const std::exception&) {
      // The failure may come after the confidence was taken, so both values go back to their
      // defaults and not just one of them.
      confidence = Json::object();
      threshold = 0.6;
    }
    const auto active = strategy_manager().get_active();
    // With no active strategy the strip and the cells keep their last content.
    if (!active) return;
    const auto engine = active->find("engine");
    // Each level is tested before it is read, since a stored record may lack the engine section or
    // hold something else under that name. A null or unconvertible value leaves the threshold as
    // it was.
    if (engine != active->end() && engine->is_object() && engine->contains("min_confidence")) {
      if (const auto v = to_decimal((*engine)["min_confidence"]); v && !(*engine)["min_confidence"].is_null())
        threshold = *v;
    }
    hero_->update_data(*active, signal, threshold);
    for (const auto& [group, cell] : cells_) {
      // A group missing from the snapshot, or with a value that is null or does not convert, is
      // shown as 0, so an old reading does not linger.
      double value = 0.0;
      const auto it = confidence.find(to_std(group));
      if (it != confidence.end()) {
        if (const auto v = to_decimal(*it); v && !it->is_null()) value = *v;
      }
      cell->set_confidence(value, threshold);
    }
  } catch (const std::exception& e) {
    picker_log().error("[_update_active_display] {}", e.what());
  }
}

// The timer's slot. It updates the strip and the cells but not the list, which is reread on a
// store change, an activation's outcome or the refresh button.
void StrategyPickerSidebar::_refresh_data() {
  try {
    if (isVisible()) _update_active_display();
  } catch (const std::exception& e) {
    picker_log().debug("[_refresh_data] {}", e.what());
  }
}

// May run before build(), as the theme follower is registered first, so each widget is tested. The
// badge and the cells hold sheets of their own and have to be told separately.
void StrategyPickerSidebar::apply_theme() {
  try {
    if (frame_) {
      // A style sheet also applies to child widgets, so the rules name their frames; a bare QFrame
      // rule would draw this border around every frame inside.
      frame_->setStyleSheet(
          QString("QFrame#pickerFrame { background: %1; border: 1px solid %2; border-top: 2px solid %3; "
                  "border-radius: 8px; }"
                  "QFrame#pickerTitle { background: %4; border: none; border-bottom: 1px solid %5; }"
                  "QFrame#pickerSection { background: %4; border: none; border-top: 1px solid %5; border-bottom: "
                  "1px solid %5; }"
                  "QFrame#pickerGrid { background: transparent; border: none; }"
                  "QFrame#pickerFooter { background: %4; border: none; border-top: 1px solid %5; }")
              .arg(_tok("BG_MAIN"), _tok("BORDER_STRONG"), _tok("YELLOW_BRIGHT"), _tok("BG_PANEL"), _tok("BORDER")));
    }
    if (list_) {
      // row_sheet() is appended after arg() has run: its markers are already filled with its own
      // values, and joining the two templates earlier would mix their numbering.
      list_->setStyleSheet(QString("QListWidget { background: %1; border: none; outline: none; }"
                                   "QListWidget::item { background: %1; border: none; border-bottom: 1px solid %2; "
                                   "min-height: 44px; }"
                                   "QListWidget::item:selected { background: %3; }"
                                   "QListWidget::item:hover:!selected { background: %4; }"
                                   "QScrollBar:vertical { width: 4px; background: transparent; margin: 0; }"
                                   "QScrollBar::handle:vertical { background: %5; border-radius: 2px; min-height: "
                                   "20px; }"
                                   "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                                   "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
                               .arg(_tok("BG_MAIN"), _tok("BORDER"), _tok("BG_SELECTED"), _tok("BG_HOVER"),
                                    _tok("BORDER_STRONG")) +
                           row_sheet());
    }
    if (hero_) hero_->apply_theme();
    // Cells go back to their group colours until the next confidence arrives.
    for (const auto& [group, cell] : cells_) cell->apply_theme();
  } catch (const std::exception& e) {
    picker_log().error("[apply_theme] {}", e.what());
  }
}

// Stops the periodic refresh and forgets the widgets without deleting them; they still belong to
// their Qt parents. The methods that test these pointers do nothing afterwards. Workers, their
// timer and the store listener are left to the destructor.
void StrategyPickerSidebar::cleanup() {
  try {
    if (timer_) {
      timer_->stop();
      timer_->deleteLater();
      // Cleared so that showEvent() does not start a timer that is waiting to be deleted.
      timer_ = nullptr;
    }
    trading_app_ = nullptr;
    hero_ = nullptr;
    list_ = nullptr;
    activate_btn_ = nullptr;
    status_ = nullptr;
    cells_.clear();
  } catch (const std::exception& e) {
    picker_log().error("[cleanup] {}", e.what());
  }
}

// Shows a message in the footer. An unknown tone gets the dim text colour, and a delay of zero or
// less leaves the message up until another replaces it.
void StrategyPickerSidebar::set_status(const QString& text, const QString& tone, int clear_after_ms) {
  if (!status_) return;
  const QString token = tone == "green"    ? "GREEN_BRIGHT"
                        : tone == "yellow" ? "YELLOW_BRIGHT"
                        : tone == "red"    ? "RED_BRIGHT"
                                           : "TEXT_DIM";
  status_->setText(text);
  status_->setToolTip(text);  // a long reason may not fit the footer
  status_->setProperty("tone", tone);
  status_->setStyleSheet(QString("color: %1; font-weight: bold; font-size: %2pt; background: transparent;")
                             .arg(se::tinted(token, 0).text.name())
                             .arg(se::font_size("SIZE_XS", 8)));
  // Each delay empties the label when it ends, whatever it shows by then.
  if (clear_after_ms > 0) {
    // Bound to this, so the call is dropped if the picker is destroyed first; status_ is tested
    // because cleanup() may have run in the meantime.
    QTimer::singleShot(clear_after_ms, this, [this] {
      if (status_) status_->clear();
    });
  }
}

// Falls back to the slug when the strategy is gone or its name is missing, not a string or empty,
// so a message always has something to call it by.
QString StrategyPickerSidebar::name_of(const QString& slug) {
  const auto record = strategy_manager().get(to_std(slug));
  if (record && record->contains("name") && (*record)["name"].is_string()) {
    const QString name = to_qstring((*record)["name"].get<std::string>());
    if (!name.isEmpty()) return name;
  }
  return slug;
}

// Starts the switch and returns at once; the result comes back through drain_outcomes(). An empty
// slug is ignored, and the strategy already active is reported as such without starting a worker.
void StrategyPickerSidebar::_activate(const QString& slug) {
  try {
    if (slug.isEmpty()) return;
    const auto active = strategy_manager().get_active_slug();
    if (active && to_qstring(*active) == slug) {
      set_status("✓ Already active: " + name_of(slug), "green");
      return;
    }
    set_status("⏳ Activating…", "yellow");
    auto activate = settings_.activate;
    // A function given in the settings takes the place of the store's own try_activate. It is
    // called on the worker thread, so it must not touch widgets.
    if (!activate) activate = [](const std::string& s) { return strategy_manager().try_activate(s); };
    // Shared between the thread and its Worker entry, so the flag exists for as long as either of
    // them needs it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread = start_named_thread(
        "StrategyPickerActivate", [this, activate = std::move(activate), s = to_std(slug), done] {
          // Failure means the call returned false with a reason; Error means it threw. The two are
          // reported differently, so they are kept apart here.
          Outcome outcome;
          outcome.slug = s;
          try {
            auto [ok, reason] = activate(s);
            outcome.kind = ok ? Outcome::Success : Outcome::Failure;
            if (!ok) outcome.error = std::move(reason);
          } catch (const std::exception& e) {
            outcome.kind = Outcome::Error;
            outcome.error = e.what();
          }
          {
            // outcomes_ is written here and emptied on the picker's thread, so both sides take the
            // mutex. workers_ has no lock and must stay with the picker's thread.
            std::lock_guard lock(outcomes_mutex_);
            outcomes_.push_back(std::move(outcome));
          }
          // The thread's last act. drain_outcomes() joins once it sees the flag, so the join has
          // next to nothing to wait for.
          done->store(true, std::memory_order_release);
        });
    workers_.push_back(Worker{std::move(thread), done});
    outcome_timer_->start();
  } catch (const std::exception& e) {
    picker_log().error("[_activate] {}", e.what());
  }
}

// Runs on the picker's thread, so the handlers it calls may use widgets freely. It takes the
// outcomes, joins the finished workers and then reports the results.
void StrategyPickerSidebar::drain_outcomes() {
  std::vector<Outcome> ready;
  {
    std::lock_guard lock(outcomes_mutex_);
    // Swapping keeps the lock short and lets the handlers, which read the store and rebuild the
    // list, run without it. A worker that finishes meanwhile is not held up by them.
    ready.swap(outcomes_);
  }
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();
      // erase() returns the next entry, so the iterator moves on by itself only when nothing was
      // removed.
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  if (workers_.empty()) outcome_timer_->stop();
  for (const Outcome& o : ready) {
    switch (o.kind) {
      case Outcome::Success:
        _on_activation_success(to_qstring(o.slug));
        break;
      case Outcome::Failure:
        _on_activation_failure(to_qstring(o.slug), to_qstring(o.error));
        break;
      case Outcome::Error:
        _on_activation_error(to_qstring(o.error));
        break;
    }
  }
}

// The list is rebuilt first, so the bolt is already on the new row when the signal goes out.
void StrategyPickerSidebar::_on_activation_success(const QString& slug) {
  try {
    refresh();
    // Sent after signal_delay_ms through a timer bound to this, so a picker destroyed in between
    // sends nothing.
    QTimer::singleShot(settings_.signal_delay_ms, this, [this, slug] { emit strategy_activated(slug); });
    set_status("✓ " + name_of(slug), "green", settings_.success_clear_ms);
  } catch (const std::exception& e) {
    picker_log().error("[_on_activation_success] {}", e.what());
  }
}

void StrategyPickerSidebar::_on_activation_failure(const QString& slug, const QString& reason) {
  // The list shows what the store holds now (a strategy deleted meanwhile is gone from it).
  refresh();
  // Without a reason the slug is shown, so the message still says which strategy it was about.
  const QString text = "✗ Failed: " + (reason.isEmpty() ? slug : reason);
  set_status(text, "red", settings_.failure_clear_ms);
}

// The posted half of the store listener. A hidden picker skips the work and notes that it is out
// of date; showEvent() makes up for it, so many changes while hidden cost one reread.
void StrategyPickerSidebar::follow_store() {
  // Cleared before the store is read, not after: a change that arrives during the read then posts
  // another pass instead of being swallowed by the flag.
  follow_posted_ = false;
  if (!list_) return;
  if (!isVisible()) {
    stale_ = true;
    return;
  }
  stale_ = false;
  refresh();
}

// Cut to 45 characters for the footer, and the tooltip gets the same shortened text. The list is
// not reread here, unlike after a failure.
void StrategyPickerSidebar::_on_activation_error(const QString& error) {
  set_status("✗ " + error.left(45), "red", settings_.error_clear_ms);
}

// Acts on the current row; with none, or with the list gone, the click does nothing.
void StrategyPickerSidebar::_on_activate() {
  try {
    if (!list_) return;
    const QListWidgetItem* item = list_->currentItem();
    if (!item) return;
    _activate(item->data(Qt::UserRole).toString());
  } catch (const std::exception& e) {
    picker_log().error("[_on_activate] {}", e.what());
  }
}

void StrategyPickerSidebar::_on_double_click(QListWidgetItem* item) {
  try {
    if (!item) return;
    _activate(item->data(Qt::UserRole).toString());
  } catch (const std::exception& e) {
    picker_log().error("[_on_double_click] {}", e.what());
  }
}

// Restarts the timer that closeEvent() stopped, and catches up on store changes missed while
// hidden before the picker is drawn.
void StrategyPickerSidebar::showEvent(QShowEvent* event) {
  if (timer_ && !timer_->isActive()) timer_->start(settings_.refresh_interval_ms);
  if (stale_) {
    stale_ = false;
    refresh();
  }
  QDialog::showEvent(event);
}

void StrategyPickerSidebar::closeEvent(QCloseEvent* event) {
  // The picker lives as long as the main window: a close only hides it.
  if (timer_) timer_->stop();
  hide();
  event->ignore();
}

// Moves the window while the title bar is dragged. Every event is still passed to the base class,
// so the bar goes on behaving normally.
bool StrategyPickerSidebar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == title_bar_) {
    const auto type = event->type();
    // Only a mouse event may be taken as one: the bar sees every kind.
    auto mouse = [event] { return static_cast<QMouseEvent*>(event); };
    if (type == QEvent::MouseButtonPress && mouse()->button() == Qt::LeftButton) {
      // Keeps the distance from the window's corner to the pointer. With the window at 100,50 and
      // a press at 130,60 it is 30,10; moving the pointer to 200,90 then puts the window at
      // 170,80, so the grabbed point stays under the pointer.
      drag_offset_ = mouse()->globalPos() - frameGeometry().topLeft();
    } else if (type == QEvent::MouseMove && (mouse()->buttons() & Qt::LeftButton) && drag_offset_) {
      move(mouse()->globalPos() - *drag_offset_);
    } else if (type == QEvent::MouseButtonRelease) {
      // Without an offset a later move is ignored, so a drag has to begin with a left press on the
      // bar itself.
      drag_offset_.reset();
    }
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace kestrelvane

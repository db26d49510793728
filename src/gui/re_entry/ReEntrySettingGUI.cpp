/*
 * Edits the re-entry settings in a four-tab dialog: general switches, wait candles for each exit
 * reason, a price filter and a static guide. The constructor builds the widgets, copies the
 * setting into them, and only then connects the signals and applies the theme. Edits stay in the
 * widgets until Save, which passes them through the setters, calls save() and emits
 * save_completed; the dialog's own handler shows the outcome and closes it on success. Defaults
 * swaps in a fresh setting object and reloads the widgets, leaving the saving to the user.
 */
#include "gui/re_entry/ReEntrySettingGUI.h"
#include "gui/gui_logging.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "gui/settings_dialog_parts.h"
#include "gui/token_template.h"
#include "settings/reentry_setting.h"

namespace kestrelvane {
namespace {

// The function-local static puts off get_logger() until the first message, so it does not run
// during static initialisation.
const Logger& re_entry_setting_gui_log() {
  static const Logger logger = get_logger("gui.re_entry.settings_dialog");
  return logger;
}

// The ${...} tokens in `css` are filled in once, here. The label has no parent until the caller
// adds it to a layout that belongs to a widget.
QLabel* plain(const QString& text, const char* css) {
  auto* l = new QLabel(text);
  l->setStyleSheet(fill_active_tokens(css));
  return l;
}

constexpr const char* ROW_LABEL = "color: ${TEXT_MAIN}; font-size: ${SIZE_BODY}pt; background: transparent; border: none;";

struct CandleCard {
  const char* title;
  const char* help;
};

// The order is binding: _build_candles_tab() pairs entry i with the i-th spin box and timeline
// (stop-loss, take-profit, signal, default). Swapping two rows here would put a title above
// another setting's spin box.
const CandleCard CANDLE_CARDS[] = {
    {"Stop-Loss Exit", "Trailing SL got hit on a spike? Wait this many candles\nfor the market to settle before re-entering."},
    {"Take-Profit Exit", "Price hit TP. Usually only 1 candle wait is enough;\nthe trend may still be in your favour."},
    {"Signal-Based Exit",
     "Exit triggered by an opposing signal (e.g. BUY_PUT flips\na CALL position). A brief cooldown avoids whipsawing."},
    {"Unknown / Other Exit", "Fallback used when the exit reason cannot be determined."},
};

// Title and body of each guide card, shown in this order; _build_guide_tab() loops over the array,
// so a new pair needs no other change. The texts state defaults and engine behaviour that are
// decided elsewhere, so a change there needs the wording changed here too.
const std::pair<const char*, const char*> GUIDE_CARDS[] = {
    {"🔄 What is Re-Entry?",
     "After any position closes (stop-loss, take-profit, or signal), the engine is normally allowed to immediately "
     "enter a new trade if the signal is still active.  This can cause problems:\n\n"
     "• A trailing stop-loss is hit on a brief price spike.  The signal is still   bullish.  A re-entry at the spike "
     "high locks in a loss immediately.\n"
     "• Multiple SL exits in quick succession drain capital on the same setup.\n\n"
     "Re-Entry Guard adds a mandatory 'cooldown' between exit and the next entry."},
    {"⏱️ Candle Wait — How It Works",
     "When a position closes, the engine records:\n  1. The exit time.\n  2. The exit reason (SL / TP / Signal).\n\n"
     "On every subsequent bar completion, it counts how many bars have closed since the exit.  Entry is only allowed "
     "once that count reaches the configured minimum.\n\n"
     "Each exit reason has its own counter so that a tight trailing-SL exit (which benefits from more cooling-off) is "
     "treated differently from a clean TP hit (which may allow faster re-entry)."},
    {"🧭 Direction Control",
     "'Block same-direction only' is OFF by default (more conservative).\n\n"
     "When ON:\n  After a CALL exits → only another CALL entry is delayed.\n"
     "  A PUT entry (opposite direction reversal) is allowed immediately.\n\n"
     "When OFF:\n  Both CALL and PUT entries are delayed for the full candle wait after either direction exits.  Use "
     "this in choppy markets."},
    {"🔔 Fresh Signal Requirement",
     "'Require a fresh signal after the wait period' is ON by default.\n\n"
     "With this ON, simply waiting the minimum candles is not enough — the signal engine must produce a NEW BUY_CALL "
     "/ BUY_PUT after the wait completes.  The old signal still being active at bar N+3 does NOT trigger re-entry.\n\n"
     "This prevents re-entering on stale momentum from before the SL was hit."},
    {"💰 Price Filter",
     "Even after the candle wait + fresh signal, the price filter adds a final sanity check: if the option price has "
     "risen more than X% above your last entry price, the re-entry is blocked.\n\n"
     "This is especially useful for trailing-SL exits where the SL was tight and the price bounced hard — by the time "
     "the wait period ends the option could already be much more expensive than your original entry."},
    {"📊 Daily Re-Entry Cap",
     "Set to 0 for unlimited re-entries (default).\nSet to a positive integer to cap re-entries per session.\n\n"
     "The cap counts only re-entries — the first trade of the day always goes through.  Useful in high-volatility "
     "sessions where you want to limit cumulative exposure from repeated SL hits."},
};

}  // namespace

// --- small widgets -----------------------------------------------------------------------

_SectionHeader::_SectionHeader(const QString& text, QWidget* parent) : QLabel(text, parent) {
  // The order of the border rules matters: `border: none` clears all four sides, then
  // `border-bottom` puts the underline back.
  setStyleSheet(fill_active_tokens(
      "color: ${TEXT_MAIN}; font-size: ${SIZE_MD}pt; font-weight: bold; padding-bottom: ${PAD_XS}px; "
      "border: none; border-bottom: 2px solid ${BLUE}; background: transparent;"));
}

_HelpLabel::_HelpLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setWordWrap(true);
  // Plain text keeps the line breaks of the help strings, which rich text would fold into spaces.
  setTextFormat(Qt::PlainText);
  setStyleSheet(fill_active_tokens(
      "color: ${TEXT_DIM}; font-size: ${SIZE_SM}pt; background-color: ${BG_HOVER}; border-radius: ${RADIUS_SM}px; "
      "padding: ${PAD_SM}px ${PAD_MD}px; border: none;"));
}

_Card::_Card(QWidget* parent) : QFrame(parent) {
  // A QFrame selector also matches subclasses, and QLabel is one, so labels inside a card pick up
  // this border, fill and padding unless their own stylesheet overrides them. That is what
  // `border: none` and `background: transparent` do in the label styles of this file; a new label
  // put in a card needs them too.
  setStyleSheet(fill_active_tokens(
      "QFrame { background-color: ${BG_PANEL}; border: 1px solid ${BORDER}; border-radius: ${RADIUS_LG}px; "
      "padding: ${PAD_MD}px; }"));
}

_CandleTimelineWidget::_CandleTimelineWidget(const QString& label, QWidget* parent) : QWidget(parent), label_(label) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 4, 0, 4);
  layout->setSpacing(4);
  row_ = new QHBoxLayout;
  row_->setContentsMargins(0, 0, 0, 0);
  row_->setSpacing(3);
  layout->addLayout(row_);
  legend_ = new QLabel;
  legend_->setAlignment(Qt::AlignLeft);
  legend_->setStyleSheet(fill_active_tokens("color: ${TEXT_DIM}; font-size: 8pt; background: transparent; border: none;"));
  layout->addWidget(legend_);
  // Has to come last, since redraw() fills row_ and writes to legend_.
  redraw();
}

void _CandleTimelineWidget::set_count(int count) {
  // A negative count is held at 0, which draws EXIT → ENTRY. Both the spin box's valueChanged
  // signal and _load_values() come through here.
  count_ = std::max(count, 0);
  redraw();
}

// Reads the boxes back from the layout. Arrows lack the object name, and the trailing stretch has
// no widget, so both are skipped: a count of 2 gives EXIT, W1, W2, ENTRY.
QStringList _CandleTimelineWidget::box_texts() const {
  QStringList out;
  for (int i = 0; i < row_->count(); ++i) {
    auto* w = qobject_cast<QLabel*>(row_->itemAt(i)->widget());
    if (w && w->objectName() == "timelineBox") out << w->text();
  }
  return out;
}

void _CandleTimelineWidget::redraw() {
  // takeAt() hands over the layout item but does not delete the widget it holds, so the two are
  // released separately. The stretch from the previous drawing is an item without a widget.
  while (QLayoutItem* item = row_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // deleteLater() acts only once control is back in the event loop; until then an old box
      // would still be visible among the new ones.
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  // Adds one labelled box to the row. `token` names a theme colour, which is looked up in the
  // active palette and put in place of ${C}. The zero padding in the style keeps the enclosing
  // card's padding from eating up the small fixed box.
  auto box = [&](const QString& text, const char* token, const QString& tip) {
    auto* l = new QLabel(text);
    l->setObjectName("timelineBox");
    l->setAlignment(Qt::AlignCenter);
    l->setToolTip(tip);
    l->setStyleSheet(fill_active_tokens(
        "color: white; font-size: 8pt; font-weight: bold; background-color: ${C}; border-radius: 4px; border: none; "
        "padding: 0px;",
        {{"C", (*_c())[token]}}));
    // 36 px, or wider where the bold 8 pt text needs it ("ENTRY").
    l->ensurePolished();
    // The stylesheet's font reaches fontMetrics() only once the label is polished, so measuring
    // earlier would use the wrong font. A text 40 px wide gives max(36, 46) = 46 px; one of 20 px
    // stays at 36 px.
    l->setFixedSize(std::max(36, l->fontMetrics().horizontalAdvance(text) + 6), 28);
    row_->addWidget(l);
  };
  auto arrow = [&] {
    auto* l = new QLabel("→");
    l->setAlignment(Qt::AlignCenter);
    l->setStyleSheet(fill_active_tokens("color: ${TEXT_DISABLED}; font-size: 10pt; background: transparent; border: none; padding: 0px;"));
    row_->addWidget(l);
  };
  box("EXIT", "RED", "Position closed here");
  arrow();
  // The loop leaves out the arrow after the last wait box, and the line below the loop adds it. A
  // count of 2 draws EXIT → W1 → W2 → ENTRY; a count of 0 skips both and keeps just the arrow
  // after EXIT.
  for (int k = 1; k <= count_; ++k) {
    box("W" + QString::number(k), "TEXT_DISABLED", "Wait candle " + QString::number(k));
    if (k < count_) arrow();
  }
  if (count_ > 0) arrow();
  box("ENTRY", "GREEN", "Re-entry allowed here");
  // Takes up the spare width so that the boxes stay together at the left.
  row_->addStretch();
  // A count of 0 reads "immediately", 1 reads "after 1 candle" and 3 reads "after 3 candles".
  legend_->setText("  " + label_ + ": Re-entry allowed " +
                   (count_ == 0 ? QString("immediately")
                                : "after " + QString::number(count_) + " candle" + (count_ == 1 ? "" : "s")) +
                   " after exit");
}

// --- the dialog --------------------------------------------------------------------------

ReEntrySettingGUI::ReEntrySettingGUI(std::shared_ptr<ReEntrySetting> setting, QWidget* parent, ReEntryTimings timings)
    : ThemedDialog(parent, "RE-ENTRY SETTINGS", "RE", QSize(900, 700), true), timings_(timings) {
  // An exception in this block is logged and goes no further, so the caller gets a dialog object
  // even when the set-up stopped half way.
  try {
    // A given setting is shared with the caller, not copied, so the setters called by Save act on
    // the caller's object. A null one is replaced by a default-constructed setting.
    setting_ = setting ? std::move(setting) : std::make_shared<ReEntrySetting>();
    // apply_theme() selects the dialog by this name; changing one without the other loses the
    // dialog's background.
    setObjectName("reEntryDialog");
    setAttribute(Qt::WA_StyledBackground, true);
    setMinimumSize(640, 580);
    setModal(true);
    // The order matters. The later steps dereference widgets made here, and loading before
    // connecting means the first values raise no handlers; so _load_values() sets the timelines
    // itself and _connect_signals() applies the master switch once.
    _build_ui();
    _load_values();
    _connect_signals();
    apply_theme();
    re_entry_setting_gui_log().info("ReEntrySettingGUI initialized");
  } catch (const std::exception& e) {
    re_entry_setting_gui_log().critical("[ReEntrySettingGUI.__init__] Failed: {}", e.what());
  }
}

ReEntrySettingGUI::~ReEntrySettingGUI() = default;

QCheckBox* ReEntrySettingGUI::_checkbox(const QString& text, const QString& tooltip) {
  auto* c = new QCheckBox(text);
  c->setToolTip(tooltip);
  // Styling the indicator replaces the native check mark, so the checked state shows as a box
  // filled with blue.
  c->setStyleSheet(fill_active_tokens(
      "QCheckBox { color: ${TEXT_MAIN}; font-size: ${SIZE_BODY}pt; spacing: 8px; background: transparent; "
      "border: none; }"
      "QCheckBox::indicator { width: 18px; height: 18px; border: 2px solid ${BORDER}; border-radius: 4px; "
      "background-color: ${BG_MAIN}; }"
      "QCheckBox::indicator:checked { background-color: ${BLUE}; border-color: ${BLUE}; }"
      "QCheckBox::indicator:hover { border-color: ${BLUE}; }"));
  return c;
}

// Takes the common base class, and the selectors name it too, so one style serves both QSpinBox
// and QDoubleSpinBox.
void ReEntrySettingGUI::_style_spin(QAbstractSpinBox* spin) {
  spin->setFixedWidth(110);
  spin->setMinimumHeight(32);
  spin->setStyleSheet(fill_active_tokens(
      "QAbstractSpinBox { background-color: ${BG_MAIN}; color: ${TEXT_MAIN}; border: 1px solid ${BORDER}; "
      "border-radius: ${RADIUS_SM}px; padding: 4px 8px; font-size: ${SIZE_BODY}pt; }"
      "QAbstractSpinBox:focus { border-color: ${BLUE}; }"
      "QAbstractSpinBox::up-button, QAbstractSpinBox::down-button { width: 18px; background-color: ${BG_HOVER}; "
      "border: none; border-left: 1px solid ${BORDER}; }"
      "QAbstractSpinBox::up-button { border-bottom: 1px solid ${BORDER}; }"));
}

// `primary` picks the filled style used for Save; the other one is the quieter, outlined style
// used for Defaults.
QPushButton* ReEntrySettingGUI::_btn(const QString& text, bool primary) {
  auto* b = new QPushButton(text);
  b->setCursor(Qt::PointingHandCursor);
  b->setMinimumHeight(36);
  b->setMinimumWidth(primary ? 120 : 100);
  // White, shaded where it must be to read on the fill (the dark theme's blue is a light one).
  const auto white_on = [](const char* token) { return readable_on_token(QColor(Qt::white), token); };
  // The hover fill is a different blue, so its text colour is worked out separately from the
  // normal one. The disabled rule shows while _on_save() has the button switched off.
  b->setStyleSheet(primary ? fill_active_tokens(
                                 "QPushButton { background-color: ${BLUE}; color: ${T}; border: none; "
                                 "border-radius: ${RADIUS_MD}px; padding: 8px 24px; font-size: ${SIZE_BODY}pt; "
                                 "font-weight: bold; }"
                                 "QPushButton:hover { background-color: ${BLUE_DARK}; color: ${H}; }"
                                 "QPushButton:disabled { background-color: ${BG_HOVER}; color: ${TEXT_DISABLED}; }",
                                 {{"T", white_on("BLUE")}, {"H", white_on("BLUE_DARK")}})
                           : fill_active_tokens(
                                 "QPushButton { background-color: ${BG_HOVER}; color: ${TEXT_MAIN}; "
                                 "border: 1px solid ${BORDER}; border-radius: ${RADIUS_MD}px; padding: 8px 20px; "
                                 "font-size: ${SIZE_BODY}pt; }"
                                 "QPushButton:hover { background-color: ${BORDER}; border-color: ${BORDER_FOCUS}; }"));
  return b;
}

QScrollArea* ReEntrySettingGUI::_scrollable(QWidget* content) { return transparent_scroll(content); }

void ReEntrySettingGUI::_build_ui() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(16, 16, 16, 16);
  root->setSpacing(12);
  root->addWidget(build_title_bar());
  auto* line = new QFrame;
  line->setFixedHeight(1);
  line->setStyleSheet(fill_active_tokens("background-color: ${BORDER}; border: none;"));
  root->addWidget(line);
  tabs = new QTabWidget;
  // Makes one tab page: `build` fills the layout, and the stretch added after it keeps the cards
  // at the top when the page is taller than its content.
  auto page = [&](auto build) {
    auto* content = new QWidget;
    auto* l = new QVBoxLayout(content);
    l->setContentsMargins(12, 12, 12, 12);
    l->setSpacing(10);
    build(l);
    l->addStretch();
    return _scrollable(content);
  };
  // General must stay at index 0: _on_master_toggled() disables the tabs from index 1 on, and the
  // master switch sits on this page.
  tabs->addTab(page([&](QVBoxLayout* l) { l->addWidget(_build_general_tab()); }), "⚙️  General");
  tabs->addTab(page([&](QVBoxLayout* l) { l->addWidget(_build_candles_tab()); }), "⏱️  Candles");
  tabs->addTab(page([&](QVBoxLayout* l) { l->addWidget(_build_price_tab()); }), "💰  Price Filter");
  tabs->addTab(page([&](QVBoxLayout* l) { l->addWidget(_build_guide_tab()); }), "ℹ️  Guide");
  root->addWidget(tabs, 1);
  auto* bottom = new QHBoxLayout;
  bottom->setSpacing(8);
  status_label = new QLabel;
  status_label->setTextFormat(Qt::PlainText);
  // Shows no text yet, but gives the label its style before the first message.
  set_status({}, "TEXT_DIM");
  bottom->addWidget(status_label, 1);
  reset_btn = _btn("↺ Defaults", false);
  reset_btn->setToolTip("Reset all re-entry settings to factory defaults");
  save_btn = _btn("💾 Save", true);
  bottom->addWidget(reset_btn);
  bottom->addWidget(save_btn);
  root->addLayout(bottom);
}

namespace {
// A container holding `items` in a vertical list without margins.
QWidget* stack(const std::vector<QWidget*>& items) {
  auto* w = new QWidget;
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(10);
  // The layout already belongs to `w`, so adding an item also makes `w` its parent and owner.
  for (QWidget* i : items) l->addWidget(i);
  return w;
}

// Puts all the widgets first and the rows beneath them, whatever order the caller has in mind.
// Callers that want something under a row add it afterwards through c->layout().
_Card* card_of(int spacing, const std::vector<QWidget*>& items, const std::vector<QLayout*>& rows = {}) {
  auto* c = new _Card;
  auto* l = new QVBoxLayout(c);
  l->setSpacing(spacing);
  for (QWidget* i : items) l->addWidget(i);
  for (QLayout* r : rows) l->addLayout(r);
  return c;
}

QHBoxLayout* spin_row(const QString& label, QWidget* spin, int spacing = 6) {
  auto* row = new QHBoxLayout;
  row->setSpacing(spacing);
  row->addWidget(plain(label, ROW_LABEL));
  // Pushes the label to the left edge and the spin box to the right, so the spin boxes line up
  // from card to card.
  row->addStretch();
  row->addWidget(spin);
  return row;
}
}  // namespace

QWidget* ReEntrySettingGUI::_build_general_tab() {
  allow_check = _checkbox("Allow Re-Entry",
                          "When enabled, the engine may re-enter a trade after a position closes.\n"
                          "Disable this to trade each signal only once (no re-entries ever).");
  same_direction_check = _checkbox("Block same-direction re-entry only",
                                   "When ON:  after a CALL closes, only CALL re-entries are delayed;\n"
                                   "          a PUT entry is still allowed immediately.\n"
                                   "When OFF: both directions must wait (more conservative).");
  fresh_signal_check = _checkbox("Require a fresh signal after the wait period",
                                 "When ON:  re-entry only triggers once the signal engine issues a NEW\n"
                                 "          BUY_CALL / BUY_PUT — the old signal still being active is\n"
                                 "          NOT enough.  Recommended for trailing-SL exits.\n"
                                 "When OFF: if the original signal is still active after the candle\n"
                                 "          wait, re-entry fires immediately.");
  max_per_day_spin = new QSpinBox;
  max_per_day_spin->setRange(0, 50);
  // QSpinBox shows this text when the value equals its minimum, so 0 reads "Unlimited". Raising
  // the minimum above 0 would move the word to another number.
  max_per_day_spin->setSpecialValueText("Unlimited");
  max_per_day_spin->setToolTip("0 = unlimited re-entries.\nSet e.g. 3 to allow at most 3 re-entries per session,\n"
                               "regardless of how many SL/TP exits occur.");
  _style_spin(max_per_day_spin);
  return stack({card_of(10, {new _SectionHeader("Master Switch"), allow_check}),
                card_of(10, {new _SectionHeader("Direction Control"), same_direction_check}),
                card_of(10, {new _SectionHeader("Signal Freshness"), fresh_signal_check}),
                [&] {
                  // Built in a lambda because the help text belongs under the spin row; passed
                  // among the widgets, it would land above it.
                  auto* c = card_of(10, {new _SectionHeader("Daily Re-Entry Cap")},
                                    {spin_row("Max re-entries per day", max_per_day_spin)});
                  c->layout()->addWidget(new _HelpLabel(
                      "Counts only re-entries (the first entry of the day does not count). Resets at midnight / app "
                      "restart."));
                  return c;
                }()});
}

QWidget* ReEntrySettingGUI::_build_candles_tab() {
  std::vector<QWidget*> items = {new _HelpLabel(
      "These settings control how many CLOSED candles must pass after each type of exit before a new entry is "
      "permitted.  '0' means re-entry is allowed on the very next bar.")};
  // These arrays let the loop assign the member pointers by index. Their order has to match
  // CANDLE_CARDS as well as the pairs in _connect_signals() and the values in _load_values().
  QSpinBox** spins[] = {&sl_spin, &tp_spin, &signal_spin, &default_spin};
  _CandleTimelineWidget** lines[] = {&sl_timeline, &tp_timeline, &signal_timeline, &default_timeline};
  for (int i = 0; i < 4; ++i) {
    const CandleCard& cc = CANDLE_CARDS[i];
    auto* spin = new QSpinBox;
    spin->setRange(0, 30);
    // The card's title is used again in the tooltip, the section header and the timeline's legend,
    // so a new wording in CANDLE_CARDS reaches all of them.
    spin->setToolTip(QString("0 = immediate re-entry after ") + cc.title);
    _style_spin(spin);
    *spins[i] = spin;
    auto* timeline = new _CandleTimelineWidget(cc.title);
    *lines[i] = timeline;
    auto* c = card_of(8, {new _SectionHeader(cc.title), new _HelpLabel(cc.help)}, {spin_row("Wait candles:", spin, 12)});
    c->layout()->addWidget(timeline);
    items.push_back(c);
  }
  return stack(items);
}

QWidget* ReEntrySettingGUI::_build_price_tab() {
  price_filter_check = _checkbox("Enable price filter",
                                 "When ON: re-entry is blocked if the current option price is more\n"
                                 "than the configured % ABOVE the original entry price.");
  price_pct_spin = new QDoubleSpinBox;
  // The spin box rounds to this many decimals when a value is set, so a stored 7.28 would show as
  // 7.3, and Save would then write 7.3.
  price_pct_spin->setDecimals(1);
  price_pct_spin->setRange(0.5, 50.0);
  price_pct_spin->setSingleStep(0.5);
  price_pct_spin->setSuffix(" %");
  price_pct_spin->setToolTip("If the current price is more than this % above the original\n"
                             "entry price, re-entry is blocked to avoid buying at a peak.");
  _style_spin(price_pct_spin);
  auto* example = new QFrame;
  example->setObjectName("exampleBox");
  // The object name limits this border to the frame itself; a bare QFrame selector would also draw
  // it around the two labels inside.
  example->setStyleSheet(fill_active_tokens(
      "QFrame#exampleBox { background-color: ${BG_HOVER}; border: 1px solid ${BORDER}; border-left: 3px solid ${BLUE}; "
      "border-radius: ${RADIUS_MD}px; padding: 8px; }"));
  auto* el = new QVBoxLayout(example);
  el->setContentsMargins(8, 8, 8, 8);
  el->addWidget(plain("📖 Example", "color: ${BLUE}; font-size: ${SIZE_SM}pt; font-weight: bold; background: transparent; border: none;"));
  auto* body = plain("Entry price: ₹200.  Filter: 5%.\n→ Re-entry is blocked if current price > ₹210 (₹200 × 1.05).\n"
                     "→ Re-entry is allowed if current price ≤ ₹210.",
                     "color: ${TEXT_DIM}; font-size: ${SIZE_SM}pt; background: transparent; border: none;");
  body->setWordWrap(true);
  el->addWidget(body);
  auto* c = card_of(12, {new _SectionHeader("Price-Chase Filter"), price_filter_check},
                    {spin_row("Max price increase allowed (%)", price_pct_spin)});
  // Added after card_of() returns, so that the worked example stands under the spin row it
  // explains.
  c->layout()->addWidget(example);
  return stack({new _HelpLabel("The price filter prevents the engine from chasing a re-entry at a significantly worse "
                               "price than the original entry.\n\nExample: if you entered a CALL at ₹200 and it "
                               "stopped out, and the price is now ₹220 (+10%), re-entry is blocked if the filter "
                               "threshold is 5%."),
                c});
}

QWidget* ReEntrySettingGUI::_build_guide_tab() {
  std::vector<QWidget*> items;
  for (const auto& [title, text] : GUIDE_CARDS) {
    auto* header = plain(title, "color: ${TEXT_MAIN}; font-size: ${SIZE_MD}pt; font-weight: bold; padding-bottom: 4px; "
                                "border: none; border-bottom: 1px solid ${BORDER}; background: transparent;");
    auto* body = plain(text, "color: ${TEXT_DIM}; font-size: ${SIZE_SM}pt; background: transparent; border: none;");
    body->setWordWrap(true);
    // Set explicitly because these texts depend on their line breaks and on the spaces that indent
    // some lines.
    body->setTextFormat(Qt::PlainText);
    items.push_back(card_of(6, {header, body}));
  }
  return stack(items);
}

void ReEntrySettingGUI::_connect_signals() {
  try {
    // _on_save() only emits the result, and the dialog listens to its own signal like an outside
    // receiver. Connected during construction, this handler runs before slots that others connect
    // directly later on.
    connect(this, &ReEntrySettingGUI::save_completed, this, &ReEntrySettingGUI::_on_save_completed);
    connect(save_btn, &QPushButton::clicked, this, [this] { _on_save(); });
    connect(reset_btn, &QPushButton::clicked, this, [this] { _on_reset(); });
    connect(allow_check, &QCheckBox::toggled, this, &ReEntrySettingGUI::_on_master_toggled);
    const std::pair<QSpinBox*, _CandleTimelineWidget*> pairs[] = {
        {sl_spin, sl_timeline}, {tp_spin, tp_timeline}, {signal_spin, signal_timeline}, {default_spin, default_timeline}};
    // qOverload names the int version, since Qt 5 also has a QString overload of valueChanged.
    // With the connection made, each timeline redraws as its spin box changes.
    for (const auto& [spin, timeline] : pairs)
      connect(spin, qOverload<int>(&QSpinBox::valueChanged), timeline, &_CandleTimelineWidget::set_count);
    // The checkbox was loaded before its signal was connected, so the tabs are brought into line
    // with it once by hand.
    _on_master_toggled(allow_check->isChecked());
  } catch (const std::exception& e) {
    re_entry_setting_gui_log().error("[ReEntrySettingGUI._connect_signals] {}", e.what());
  }
}

void ReEntrySettingGUI::_on_master_toggled(bool enabled) {
  try {
    if (!tabs) return;
    // Starts at 1 so that the General tab, and with it the switch itself, stays within reach.
    // Disabled tabs keep their values, and Save still writes them.
    for (int i = 1; i < tabs->count(); ++i) tabs->setTabEnabled(i, enabled);
  } catch (const std::exception&) {
  }
}

void ReEntrySettingGUI::_load_values() {
  try {
    const ReEntrySetting& s = *setting_;
    // On the reload after a reset the signal is connected, so a change of state here also updates
    // which tabs are enabled.
    allow_check->setChecked(s.allow_reentry());
    same_direction_check->setChecked(s.same_direction_only());
    fresh_signal_check->setChecked(s.require_new_signal());
    // setValue() holds the number within the spin box's range of 0 to 50: a stored 80 would show
    // as 50, and Save would write 50.
    max_per_day_spin->setValue(static_cast<int>(s.max_reentries_per_day()));
    const std::pair<QSpinBox*, _CandleTimelineWidget*> pairs[] = {
        {sl_spin, sl_timeline}, {tp_spin, tp_timeline}, {signal_spin, signal_timeline}, {default_spin, default_timeline}};
    const long long values[] = {s.min_candles_after_sl(), s.min_candles_after_tp(), s.min_candles_after_signal(),
                                s.min_candles_default()};
    for (int i = 0; i < 4; ++i) {
      pairs[i].first->setValue(static_cast<int>(values[i]));
      // Set directly because valueChanged cannot be relied on here: on the first load it is not
      // connected yet, and later it is not emitted when the number stays the same.
      pairs[i].second->set_count(static_cast<int>(values[i]));
    }
    price_filter_check->setChecked(s.price_filter_enabled());
    price_pct_spin->setValue(s.price_filter_pct());
  } catch (const std::exception& e) {
    re_entry_setting_gui_log().error("[ReEntrySettingGUI._load_values] {}", e.what());
  }
}

// `colour_token` is the name of a theme token, not a colour value. It is looked up in the palette
// at the time of the call, so the message keeps that colour until the next one.
void ReEntrySettingGUI::set_status(const QString& text, const char* colour_token) {
  if (!status_label) return;
  status_label->setText(text);
  status_label->setStyleSheet(fill_active_tokens(
      "QLabel { color: ${C}; font-size: ${SIZE_SM}pt; padding: 6px 10px; background-color: ${BG_HOVER}; "
      "border-radius: ${RADIUS_MD}px; }",
      {{"C", (*_c())[colour_token]}}));
}

void ReEntrySettingGUI::_on_save() {
  // Switched off before any work so that a second click cannot start another save; the timer at
  // the end switches it on again after success and failure alike.
  if (save_btn) save_btn->setEnabled(false);
  bool ok = false;
  try {
    ReEntrySetting& s = *setting_;
    s.set_allow_reentry(allow_check->isChecked());
    s.set_same_direction_only(same_direction_check->isChecked());
    s.set_require_new_signal(fresh_signal_check->isChecked());
    s.set_max_reentries_per_day(max_per_day_spin->value());
    s.set_min_candles_after_sl(sl_spin->value());
    s.set_min_candles_after_tp(tp_spin->value());
    s.set_min_candles_after_signal(signal_spin->value());
    s.set_min_candles_default(default_spin->value());
    s.set_price_filter_enabled(price_filter_check->isChecked());
    s.set_price_filter_pct(price_pct_spin->value());
    // A false return and an exception both leave `ok` false, so listeners see a single kind of
    // failure; only the exception is logged here.
    ok = s.save();
  } catch (const std::exception& e) {
    re_entry_setting_gui_log().error("[ReEntrySettingGUI._on_save] {}", e.what());
    ok = false;
  }
  // Stands outside the try block so that it is sent on failure too. The dialog's own handler runs
  // within this call, before the timer below is started.
  emit save_completed(ok);
  // With `this` as the context object, the callback is dropped if the dialog is destroyed before
  // the timer fires.
  QTimer::singleShot(timings_.reenable_ms, this, [this] {
    if (save_btn) save_btn->setEnabled(true);
  });
}

void ReEntrySettingGUI::_on_save_completed(bool success) {
  if (success) {
    set_status("✅ Settings saved successfully", "GREEN");
    // The delay leaves the success message on screen for a moment. The user may close the dialog
    // in the meantime, and without the visibility check accept() would then report it as accepted
    // after all.
    QTimer::singleShot(timings_.accept_delay_ms, this, [this] {
      if (isVisible()) accept();
    });
  } else {
    // The dialog stays open with the entered values, so the user can try again once the button is
    // back on.
    set_status("❌ Save failed — check logs", "RED");
  }
}

void ReEntrySettingGUI::_on_reset() {
  try {
    // The DefaultsOnly tag picks a different constructor from the one used for a null setting in
    // the constructor above. Nothing is saved here: the new object is stored only when _on_save()
    // calls its save().
    setting_ = std::make_shared<ReEntrySetting>(ReEntrySetting::DefaultsOnly{});
    // The signals are connected by now, so this reload moves the timelines and the enabled tabs
    // along with the values.
    _load_values();
    set_status("⚠️ Defaults loaded — click Save to apply", "YELLOW");
  } catch (const std::exception& e) {
    re_entry_setting_gui_log().error("[ReEntrySettingGUI._on_reset] {}", e.what());
  }
}

void ReEntrySettingGUI::apply_theme(const QString&) {
  try {
    // This sheet reaches the child widgets too, but where a child's own stylesheet sets the same
    // property, the child's wins, so cards, buttons and spin boxes keep their look. The rule with
    // two `>` steps goes from the scroll area through its viewport to the page widget, letting the
    // tab pane's colour show through.
    setStyleSheet(fill_active_tokens(
        "QDialog#reEntryDialog { background-color: ${BG_MAIN}; border-radius: ${RADIUS_LG}px; }"
        "QScrollArea { background: transparent; border: none; }"
        "QScrollArea > QWidget > QWidget { background: transparent; }"
        "QTabWidget::pane { border: 1px solid ${BORDER}; border-radius: ${RADIUS_MD}px; background-color: ${BG_PANEL}; "
        "margin-top: ${PAD_SM}px; }"
        "QTabBar::tab { background-color: ${BG_HOVER}; color: ${TEXT_DIM}; padding: ${PAD_SM}px ${PAD_XL}px; "
        "min-width: 120px; border: 1px solid ${BORDER}; border-bottom: none; border-top-left-radius: ${RADIUS_SM}px; "
        "border-top-right-radius: ${RADIUS_SM}px; font-size: ${SIZE_BODY}pt; margin-right: ${PAD_XS}px; }"
        "QTabBar::tab:selected { background-color: ${BG_PANEL}; color: ${TEXT_MAIN}; font-weight: bold; "
        "border-bottom: 3px solid ${BLUE}; }"
        "QTabBar::tab:hover:!selected { background-color: ${BORDER}; color: ${TEXT_MAIN}; }"));
  } catch (const std::exception& e) {
    re_entry_setting_gui_log().debug("[ReEntrySettingGUI.apply_theme] {}", e.what());
  }
}

}  // namespace kestrelvane

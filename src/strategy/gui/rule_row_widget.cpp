/*
 * Shows one strategy rule as a row of cards (left side, operator, right side, weight), with a
 * description line below, and reads the row back into JSON. The constructor builds the controls,
 * locks the row if rule_is_editable refuses the rule, then loads the stored values. Changes by the
 * user refresh the description and emit signals, while loading_ mutes the handlers of the sides.
 * collect() rebuilds the rule from the controls, but a locked row returns its stored rule
 * untouched. Stored parameters stay beside their fields, so what the user did not change goes out
 * as it came in. The pages of a side, and the whole upper bound, are built when first needed.
 */
#include "strategy/gui/rule_row_widget.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QDoubleValidator>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMargins>
#include <QPaintEvent>
#include <QPainter>
#include <QPointF>
#include <QPushButton>
#include <QRect>
#include <QSignalBlocker>
#include <QSize>
#include <QSizePolicy>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QTextLayout>
#include <QTextOption>
#include <QVBoxLayout>

#include "Utils/text.h"
#include "gui/gui_logging.h"
#include "gui/qt_convert.h"
#include "strategy/gui/editor_kit.h"
// The indicator kernels use `emit` as a name; Qt defines it as a macro.
#pragma push_macro("emit")
#undef emit
#include "strategy/indicator_engine.h"
#pragma pop_macro("emit")
#include "strategy/indicator_registry.h"
#include "gui/theme_follow.h"

namespace kestrelvane {

namespace se = strategy_editor;

namespace {

const Logger& rule_row_widget_log() { return se::editor_log(); }

// A value that is not a string counts as not listed, so callers can pass unchecked JSON.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return std::find(table.begin(), table.end(), s) != table.end();
}

std::string lower_text(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char may hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return s;
}
std::string upper_text(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::toupper(ch); });
  return s;
}

// Decides whether load_side and collect_side can carry this side without losing anything. A
// missing key passes, since load_side has a default for it; a key that is present must have a form
// the controls can show. So {} passes as an indicator side, while {"shift": "abc"} fails if the
// text does not convert to a whole number.
bool side_is_editable(const Json& side) {
  if (!side.is_object()) return false;
  const Json type = side.contains("type") ? side["type"] : Json("indicator");
  if (!listed(se::SIDE_TYPES, type)) return false;
  if (side.contains("shift") && !to_whole(side["shift"])) return false;
  const std::string& t = type.get_ref<const std::string&>();
  if (t == "indicator") {
    if (side.contains("indicator") && !side["indicator"].is_string()) return false;
    if (side.contains("params") && !side["params"].is_object()) return false;
    if (side.contains("sub_col") && !(side["sub_col"].is_string() || side["sub_col"].is_null())) return false;
    const std::string name = side.value("indicator", std::string("rsi"));
    // An output must be one the indicator really offers, compared in upper case. A null or empty
    // sub_col passes, and load_side then picks a default output.
    if (side.contains("sub_col") && truthy(side["sub_col"])) {
      const std::string want = upper_text(side["sub_col"].get<std::string>());
      const auto outs = get_indicator_sub_columns(lower_text(name));
      if (std::none_of(outs.begin(), outs.end(), [&](const SubColumn& o) { return o.key == want; })) return false;
    }
  } else if (t == "column") {
    if (side.contains("column") && !listed(se::COLUMNS, side["column"])) return false;
  } else if (side.contains("value") && !side["value"].is_null() && !to_decimal(side["value"])) {
    return false;
  }
  return true;
}

// A lasting object, so that a const reference can bind either to a stored map or to this one
// without a copy and without dangling.
const Json& empty_map() {
  static const Json m = Json::object();
  return m;
}

// One line of JSON. With the replace handler, invalid UTF-8 in a stored text turns into
// replacement characters; the default handler would throw from dump().
QString json_text(const Json& v) { return to_qstring(v.dump(-1, ' ', false, Json::error_handler_t::replace)); }

// A stored value in words: a text as it is, anything else as JSON.
QString stored_text(const Json& v) { return v.is_string() ? to_qstring(v.get<std::string>()) : json_text(v); }

// Shows a value in a spin box or text field; a value outside a spin box's
// range or finer than its decimals widens it, so it shows as it is. False
// when the value does not convert.
bool show_value(QWidget* field, const Json& value) {
  if (auto* spin = qobject_cast<QSpinBox*>(field)) {
    const auto w = to_whole(value);
    // The whole number may be wider than int, so the range is checked before the cast.
    if (!w || *w < INT32_MIN || *w > INT32_MAX) return false;
    const int x = static_cast<int>(*w);
    // A spin box clamps what it is given, so the range has to grow before setValue. With a range
    // of 1 to 1000, a stored 1500 first raises the maximum to 1500.
    if (x > spin->maximum()) spin->setMaximum(x);
    if (x < spin->minimum()) spin->setMinimum(x);
    spin->setValue(x);
    return true;
  }
  if (auto* dspin = qobject_cast<QDoubleSpinBox*>(field)) {
    const auto d = to_decimal(value);
    if (!d || !std::isfinite(*d)) return false;
    int decimals = dspin->decimals();
    // Adds decimals until the scaled value is whole within 1e-6, up to 8. From 2 decimals, 0.125
    // scales to 12.5, which is 0.5 away from a whole number; at 3 decimals it is 125, so the loop
    // stops there.
    while (decimals < 8 && std::abs(std::round(*d * std::pow(10, decimals)) - *d * std::pow(10, decimals)) > 1e-6)
      ++decimals;
    // Decimals come first: QDoubleSpinBox rounds both its limits and its value to the decimals set
    // at that moment.
    dspin->setDecimals(decimals);
    if (*d > dspin->maximum()) dspin->setMaximum(*d);
    if (*d < dspin->minimum()) dspin->setMinimum(*d);
    dspin->setValue(*d);
    return true;
  }
  if (auto* edit = qobject_cast<QLineEdit*>(field)) {
    // Text fields take any value in its text form, so this branch cannot refuse one.
    edit->setText(to_qstring(py_str(value)));
    return true;
  }
  return false;
}

// A locked row's spin box showing a stored value it cannot hold: the value's
// text in place of a number.
void show_as_text(QWidget* field, const Json& value) {
  QString text = stored_text(value);
  if (text.isEmpty()) text = json_text(value);  // an empty special text would show the number
  if (auto* spin = qobject_cast<QSpinBox*>(field)) {
    // Qt shows the special text in place of the number while the value equals the minimum, and
    // then leaves out prefix and suffix. They are therefore put into the text here, and the value
    // is moved to the minimum.
    spin->setSpecialValueText(spin->prefix() + text + spin->suffix());
    spin->setValue(spin->minimum());
  } else if (auto* dspin = qobject_cast<QDoubleSpinBox*>(field)) {
    dspin->setSpecialValueText(dspin->prefix() + text + dspin->suffix());
    dspin->setValue(dspin->minimum());
  }
}

// Tries the real value first and falls back to its text, so a stored value is not replaced by some
// other number.
void show_stored(QWidget* field, const Json& value) {
  if (!show_value(field, value)) show_as_text(field, value);
}

// Selects a stored choice in a locked row's drop-down, added to that row's
// own list when the list does not offer it.
void show_choice(QComboBox* box, const QString& text) {
  int at = box->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (at < 0) {
    box->addItem(text);
    at = box->count() - 1;
  }
  box->setCurrentIndex(at);
}

// What the row's cached sheet and fonts were built for.
QString theme_key() { return theme_manager().current_theme() + "/" + theme_manager().current_density(); }

// The font the style sheets give a row's drop-downs (the application sheet
// sets one family and size for every widget). Given before the first polish,
// the drop-down is not restyled and relaid out with its pop-up list in the
// window's turn of the event loop, which made a long rule list slow to show.
// Style sheets still take precedence over it. Kept per theme and density.
const QFont& combo_font(bool bold) {
  // Index 0 holds the regular font and index 1 the bold one. Both are made again when the theme or
  // density differs from the one they were made for.
  static QFont fonts[2];
  static QString cached_for;
  const QString key = theme_key();
  if (key != cached_for) {
    const auto ty = se::ty();
    QFont font = QApplication::font();
    if (ty->contains("FONT_UI")) font.setFamily(to_qstring((*ty)["FONT_UI"]));
    if (ty->contains("SIZE_BODY")) font.setPointSize(ty->size("SIZE_BODY"));
    fonts[0] = font;
    font.setBold(true);
    fonts[1] = font;
    cached_for = key;
  }
  return fonts[bold ? 1 : 0];
}

// A row's drop-down. Qt builds a drop-down's pop-up list as soon as its font
// changes; the font a row gives before the first polish waits here until the
// list is first opened, which most never are. (No Q_OBJECT: style sheets see
// a QComboBox.)
class RowCombo : public QComboBox {
 public:
  using QComboBox::QComboBox;

  void showPopup() override {
    // Replays the font change that changeEvent() held back, so the list is built with the current
    // font just before it opens. The flag is cleared first, so this happens once for each held
    // change.
    if (popup_font_pending_) {
      popup_font_pending_ = false;
      QEvent font_change(QEvent::FontChange);
      QComboBox::changeEvent(&font_change);
    }
    QComboBox::showPopup();
  }

 protected:
  void changeEvent(QEvent* event) override {
    // Holds back a font change only before the first polish and while no pop-up list exists. After
    // either, QComboBox has to see the event itself, or an existing list would keep the old font.
    // QWidget's handler still runs, so the widget's own reaction to the new font is not lost.
    if (event->type() == QEvent::FontChange && !testAttribute(Qt::WA_WState_Polished) && !has_popup()) {
      popup_font_pending_ = true;
      QWidget::changeEvent(event);
      return;
    }
    QComboBox::changeEvent(event);
  }

 private:
  // The pop-up's container is a child of the drop-down and also a window of its own; no such child
  // means that the list has not been built yet.
  bool has_popup() const {
    for (QObject* child : children()) {
      if (auto* widget = qobject_cast<QWidget*>(child); widget && widget->isWindow()) return true;
    }
    return false;
  }

  bool popup_font_pending_ = false;
};

QComboBox* plain_combo(const QStringList& items, QWidget* parent, bool bold = false) {
  auto* box = new RowCombo(parent);
  // The font is set right after construction, while the box is still unpolished: that is the state
  // in which RowCombo::changeEvent() defers the pop-up list.
  box->setFont(combo_font(bold));
  box->addItems(items);
  box->setCursor(Qt::PointingHandCursor);
  return box;
}

// The look-back field. Its prefix glyph comes from a colour font whose advance
// is decoded from a bitmap on every measure, and the field's width is fixed,
// so its size hints measure the height only.
class ShiftSpinBox : public QSpinBox {
 public:
  using QSpinBox::QSpinBox;
  QSize sizeHint() const override { return hint(lineEdit()->sizeHint().height()); }
  QSize minimumSizeHint() const override { return hint(lineEdit()->minimumSizeHint().height()); }

 private:
  QSize hint(int height) const {
    // Style sheets can change the font during polishing, so it has to be final before it is
    // measured.
    ensurePolished();
    QStyleOptionSpinBox opt;
    initStyleOption(&opt);
    // Room for the largest number with its suffix, for example "100 bars " for a maximum of 100,
    // and 2 px more. The prefix is left out; the fixed width set in build_side() has the room for
    // it.
    const int width = fontMetrics().horizontalAdvance(QString::number(maximum()) + suffix() + ' ') + 2;
    // The style adds the frame and the arrows around the measured text.
    return style()->sizeFromContents(QStyle::CT_SpinBox, &opt, QSize(width, height), this)
        .expandedTo(QApplication::globalStrut());
  }
};

// The rule's number: 28 px at least, wider for a number that needs it (1000
// and up in the row's bold), measured in the font it is drawn in.
class IndexLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // Only the width has a floor here; the 0 leaves the height to QLabel.
  QSize sizeHint() const override { return QLabel::sizeHint().expandedTo(QSize(kMinWidth, 0)); }
  QSize minimumSizeHint() const override { return sizeHint(); }

 private:
  static constexpr int kMinWidth = 28;
};

// The description line, wrapped to the row's width: at word boundaries, else
// anywhere, as a locked rule's stored form is one long word. The whole text
// shows and never makes the row wider than its list.
class DescriptionLabel : public QLabel {
 public:
  using QLabel::QLabel;

  // Tells the layout to ask heightForWidth(), so the row grows taller when a narrower width wraps
  // the text into more lines.
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    const QMargins m = contentsMargins();
    // Uses the same lay_out() as paintEvent(), so the height reserved and the lines drawn agree.
    QTextLayout layout(text(), font());
    return lay_out(layout, width - m.left() - m.right()) + m.top() + m.bottom();
  }
  QSize sizeHint() const override {
    const QMargins m = contentsMargins();
    // Prefers the whole text on one line; a layout with less room falls back on heightForWidth().
    const int width = fontMetrics().horizontalAdvance(text()) + m.left() + m.right();
    return {width, heightForWidth(width)};
  }
  // Eight average characters wide and one line high, whatever the text. A minimum taken from the
  // text would let a long stored rule force the row wider than its list.
  QSize minimumSizeHint() const override {
    const QMargins m = contentsMargins();
    return {m.left() + m.right() + 8 * fontMetrics().averageCharWidth(),
            fontMetrics().lineSpacing() + m.top() + m.bottom()};
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    // Calls QFrame, not QLabel: QLabel would draw the text a second time in its own layout.
    QFrame::paintEvent(event);  // the sheet's background and border
    const QRect area = contentsRect();
    QTextLayout layout(text(), font());
    lay_out(layout, area.width());
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    layout.draw(&painter, area.topLeft());
  }

 private:
  // Breaks the text into lines `width` wide; the height they take.
  int lay_out(QTextLayout& layout, int width) const {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(layoutDirection());
    layout.setTextOption(option);
    const int leading = fontMetrics().leading();
    qreal y = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      // Margins can use up the whole width, so a line is given at least 1 px.
      line.setLineWidth(std::max(1, width));
      line.setPosition(QPointF(0, y));
      y += line.height() + leading;
    }
    layout.endLayout();
    // Rounded up so the last line is not cut off, and at least one line high.
    return std::max(static_cast<int>(std::ceil(y)), fontMetrics().lineSpacing());
  }
};

QLabel* header_label(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  // The name that the selectors in rule_row_sheet() look for; the colour comes from the card
  // around the label.
  l->setObjectName("cardHeader");
  return l;
}

// One sheet per row for everything inside it: a sheet per widget made a row
// ten times slower to build. Built once per theme and density.
}  // namespace

// Returns the sheet for everything inside a row, matched by object name. A control renamed in
// build(), build_side() or ensure_page() loses its look unless its selector here is renamed too.
// All rows share the cached text until the theme or density changes.
QString rule_row_sheet() {
  static QString cached;
  static QString cached_for;
  const QString key = theme_key();
  if (key == cached_for && !cached.isEmpty()) return cached;
  const auto ty = se::ty();
  const auto sp = se::sp();
  const int xs = ty->contains("SIZE_XS") ? ty->size("SIZE_XS") : 8;
  const int body = ty->contains("SIZE_BODY") ? ty->size("SIZE_BODY") : 10;
  const int radius = sp->get("RADIUS_MD", 4);
  // The remove button is bare on the row at rest, a red tint on hover: its red reads on both.
  const TintedLook remove = se::tinted("RED", 0x33, se::c()->contains("BG_CARD") ? "BG_CARD" : "BG_HOVER");
  QString sheet;
  const std::pair<const char*, const char*> cards[] = {{"lhsCard", "BLUE"},  {"rhsCard", "ORANGE"},
                                                       {"upperCard", "ORANGE"}, {"opCard", "YELLOW"},
                                                       {"weightCard", "PURPLE"}};
  for (const auto& [name, token] : cards) {
    // The title takes the colour of its card's top line, so one token colours both.
    sheet += QString("QFrame#%1 { background: %2; border: none; border-top: 2px solid %3; }"
                     "QFrame#%1 QLabel#cardHeader { color: %3; font-size: %4pt; font-weight: bold; "
                     "background: transparent; border: none; }")
                 .arg(name, se::color("BG_INPUT"), se::color(token))
                 .arg(xs);
  }
  sheet += QString("QLabel#ruleIndex { color: %1; font-weight: bold; background: transparent; border: none; }"
                   "QLabel#paramLabel { color: %1; background: transparent; border: none; }"
                   "QLabel#paramsTitle { color: %1; font-size: %2pt; font-weight: bold; background: transparent; "
                   "border: none; }"
                   "QLabel#ruleDescription { color: %1; font-style: italic; font-size: %2pt; background: "
                   "transparent; border: none; padding-left: 36px; }")
               .arg(se::color("TEXT_DIM"))
               .arg(xs);
  // Each arg() call fills the lowest place numbers still open: the first takes %1 to %3, the
  // radius %4, the body size %5 and the last call %6 to %9. Changing the order of the calls or the
  // numbers shifts every later value. The spin boxes' own padding has to follow the general rule,
  // because of two equally specific rules the later one wins.
  sheet += QString("QComboBox, QSpinBox, QDoubleSpinBox, QLineEdit { background: %1; color: %2; border: 1px solid "
                   "%3; border-radius: %4px; padding: 2px 6px; font-size: %5pt; }"
                   "QSpinBox, QDoubleSpinBox { padding: 0 1px; }"
                   "QLineEdit:focus { border: 1px solid %6; }"
                   "QComboBox QAbstractItemView { background: %7; color: %2; selection-background-color: %8; "
                   "border: 1px solid %3; }"
                   "QComboBox QAbstractItemView::item { min-height: 24px; }"
                   "QComboBox:disabled, QSpinBox:disabled, QDoubleSpinBox:disabled, QLineEdit:disabled { color: "
                   "%9; }")
               .arg(se::color("BG_INPUT"), se::color("TEXT_MAIN"), se::color("BORDER"))
               .arg(radius)
               .arg(body)
               .arg(se::color("BORDER_FOCUS"), se::color("BG_PANEL"), se::color("BG_SELECTED"),
                    se::color("TEXT_DISABLED"));
  // Selectors with an object name outrank the type rules above, whatever their order. The 15px
  // radius is half of the delete button's 30 px, which makes it round.
  sheet += QString("QComboBox#indicatorSelector { color: %1; font-weight: bold; }"
                   "QComboBox#columnSelector { color: %2; font-weight: bold; }"
                   "QPushButton#ruleDelete { background: transparent; color: %3; border: 1px solid %3; "
                   "border-radius: 15px; font-weight: bold; padding: 0; min-width: 0; min-height: 0; }"
                   "QPushButton#ruleDelete:hover { background: %4; }")
               .arg(se::color("GREEN"), se::color("CYAN", "BLUE"), remove.text.name(), remove.fill.name());
  cached = sheet;
  cached_for = key;
  return sheet;
}


// Decides between an editable row and a locked one. Missing parts pass where the row has a default
// for them; anything the controls could not give back unchanged in form has to fail here, because
// collect() rewrites an editable rule from its controls.
bool rule_is_editable(const Json& rule) {
  // No rule at all means a new row with default controls.
  if (rule.is_null()) return true;
  if (!rule.is_object()) return false;
  const Json op = rule.contains("op") ? rule["op"] : Json(">");
  if (!listed(se::OPERATORS, op)) return false;
  if (rule.contains("weight") && !to_decimal(rule["weight"])) return false;
  if (rule.contains("lhs") && !side_is_editable(rule["lhs"])) return false;
  // "between" needs a list of exactly two sides. A missing right side becomes the empty map here,
  // which is no list, so the rule is refused.
  if (op == "between") {
    const Json& rhs = rule.contains("rhs") ? rule["rhs"] : empty_map();
    return rhs.is_array() && rhs.size() == 2 && side_is_editable(rhs[0]) && side_is_editable(rhs[1]);
  }
  // For the other operators a missing right side is fine: load() passes an empty map on, which
  // load_side() reads as its default indicator.
  return !rule.contains("rhs") || side_is_editable(rule["rhs"]);
}

RuleRowWidget::RuleRowWidget(const Json& rule, int index, QWidget* parent)
    : QFrame(parent), rule_(rule.is_null() ? Json::object() : rule), index_(index) {
  setObjectName("ruleRow");
  // Has to be set before apply_frame_style(), which appends it to the frame's own sheet.
  child_sheet_ = rule_row_sheet();
  apply_frame_style();
  build();
  set_index(index);
  // Locking comes before loading, since load() and load_side() read locked_ to choose between
  // showing a value as stored and fitting it to the controls.
  if (!rule_is_editable(rule_)) {
    lock();
    load(rule_);
  } else if (!rule_.empty()) {
    load(rule_);
  }
  // Whatever the load left unbuilt shows its type's page.
  for (int i = 0; i < 3; ++i)
    if (sides_[i].card) ensure_page(i, std::max(0, sides_[i].type->currentIndex()));
  // Called once more by hand, because the operator's signal does not fire when the loaded operator
  // was already the selected one.
  update_upper_visibility();
  update_description();
  // Its cards, fields and labels take the new theme with the frame.
  follow_theme(this, [this] {
    // The sheet is fetched again first, as apply_frame_style() only reuses the copy held in
    // child_sheet_.
    child_sheet_ = rule_row_sheet();
    apply_frame_style();
  });
}

// Creates the controls that every row has and leaves the side pages empty. Operator and weight are
// connected at the end, once all of them exist, so setting their first values emits nothing.
void RuleRowWidget::build() {
  const auto s = _sp();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(s->get("PAD_SM", 4), s->get("PAD_SM", 4), s->get("PAD_SM", 4), s->get("PAD_SM", 4));
  outer->setSpacing(s->get("GAP_SM", 4));
  auto* line = new QHBoxLayout();
  line_ = line;
  line->setSpacing(s->get("GAP_MD", 8));
  outer->addLayout(line);

  index_label_ = new IndexLabel(this);
  index_label_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  index_label_->setAlignment(Qt::AlignCenter);
  index_label_->setObjectName("ruleIndex");
  line->addWidget(index_label_);

  // Only the side cards have a stretch factor, so they share the spare width while operator,
  // weight and button keep their fixed widths.
  line->addWidget(build_side(0, "LEFT SIDE"), 4);

  auto* op_card = new QFrame(this);
  op_card->setObjectName("opCard");
  // Wider than the 90 px the layout was drawn for: "between" in DejaVu Sans,
  // the font Debian falls back to, would be cut off.
  op_card->setFixedWidth(124);
  auto* op_col = new QVBoxLayout(op_card);
  op_col->setContentsMargins(6, 6, 6, 6);
  op_col->addWidget(header_label("OPERATOR", op_card));
  QStringList ops;
  for (auto o : se::OPERATORS) ops << to_qstring(std::string(o));
  op_ = plain_combo(ops, op_card);
  op_->setFixedWidth(104);
  op_col->addWidget(op_);
  op_col->addStretch();
  line->addWidget(op_card);

  line->addWidget(build_side(1, "RIGHT SIDE"), 4);

  const Json range = get_rule_weight_range();
  auto* w_card = new QFrame(this);
  w_card->setObjectName("weightCard");
  w_card->setFixedWidth(100);
  auto* w_col = new QVBoxLayout(w_card);
  w_col->setContentsMargins(6, 6, 6, 6);
  w_col->addWidget(header_label("WEIGHT", w_card));
  weight_ = new QDoubleSpinBox(w_card);
  weight_->setDecimals(1);
  // Decimals and range go before the value, which would otherwise be rounded or clamped by the
  // spin box's initial settings. The second arguments apply when the range map lacks a key.
  weight_->setRange(range.value("min", 0.1), range.value("max", 5.0));
  weight_->setSingleStep(range.value("step", 0.1));
  weight_->setValue(range.value("default", 1.0));
  weight_->setAlignment(Qt::AlignCenter);
  weight_->setFixedWidth(80);
  w_col->addWidget(weight_);
  w_col->addStretch();
  line->addWidget(w_card);

  delete_btn_ = new QPushButton("✕", this);
  delete_btn_->setFixedSize(30, 30);
  delete_btn_->setCursor(Qt::PointingHandCursor);
  delete_btn_->setObjectName("ruleDelete");
  line->addWidget(delete_btn_, 0, Qt::AlignVCenter);
  // The row does not remove itself; it hands its own pointer to whoever listens.
  connect(delete_btn_, &QPushButton::clicked, this, [this] { emit deleted(this); });

  desc_ = new DescriptionLabel(this);
  desc_->setObjectName("ruleDescription");
  desc_->setTextFormat(Qt::PlainText);
  outer->addWidget(desc_);

  // The order matters: the description of a "between" rule reads side 2, whose controls exist only
  // after update_upper_visibility() has built them.
  connect(op_, &QComboBox::currentTextChanged, this, [this] {
    update_upper_visibility();
    update_description();
    emit edited();
  });
  connect(weight_, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this] {
    update_description();
    emit edited();
  });
}

// Builds the frame, type list, look-back field and empty pages of side i: 0 is left, 1 is right, 2
// is the upper bound. The caller places the returned card in the row, and ensure_page() fills the
// pages.
QWidget* RuleRowWidget::build_side(int i, const QString& title) {
  Side& s = sides_[i];
  s.card = new QFrame(this);
  s.card->setObjectName(i == 0 ? "lhsCard" : i == 1 ? "rhsCard" : "upperCard");
  auto* col = new QVBoxLayout(s.card);
  col->setContentsMargins(6, 6, 6, 6);
  col->setSpacing(4);
  col->addWidget(header_label(title, s.card));

  auto* top = new QHBoxLayout();
  QStringList types;
  for (auto t : se::SIDE_TYPES) types << to_qstring(std::string(t));
  // The position in this list doubles as the page number in on_type_changed() and collect_side(),
  // so both must keep the order of SIDE_TYPES.
  s.type = plain_combo(types, s.card);
  s.type->setFixedWidth(100);
  top->addWidget(s.type);
  s.shift = new ShiftSpinBox(s.card);
  s.shift->setRange(0, 100);
  s.shift->setSuffix(" bars");
  // Polished (its font final) before the prefix, so the prefix is laid out once.
  s.shift->ensurePolished();
  s.shift->setPrefix("  ⏱");
  s.shift->setToolTip("Bars to look back (0 = current bar)");
  // Room for "  ⏱100 bars" beside the arrows.
  s.shift->setFixedWidth(118);
  top->addWidget(s.shift);
  top->addStretch();
  col->addLayout(top);

  s.stack = new QStackedWidget(s.card);
  // Empty pages now, in SIDE_TYPES order; each is filled when first shown, so
  // a row holds only the controls of the types its sides use.
  for (auto& page : s.pages) {
    page = new QWidget(s.stack);
    auto* page_col = new QVBoxLayout(page);
    page_col->setContentsMargins(0, 0, 0, 0);
    page_col->setSpacing(4);
    s.stack->addWidget(page);
  }
  col->addWidget(s.stack);

  // Connected after the list is filled, so that filling it does not count as a change of type.
  connect(s.type, &QComboBox::currentTextChanged, this, [this, i] { on_type_changed(i); });
  connect(s.shift, qOverload<int>(&QSpinBox::valueChanged), this, [this] { changed_plain(); });
  return s.card;
}

// Fills one page of a side, once. A side without a card, a page number out of range or a page
// already built is left alone, so callers need not check first. The indicator name is used by page
// 0 only; an empty name selects the first entry of the list.
void RuleRowWidget::ensure_page(int i, int page, const QString& indicator) {
  Side& s = sides_[i];
  if (!s.card || page < 0 || page >= static_cast<int>(s.pages.size()) || s.built[page]) return;
  s.built[page] = true;
  // Building shows the page's first state: no notifications.
  const bool was = loading_;
  loading_ = true;
  QWidget* host = s.pages[page];
  auto* col = static_cast<QVBoxLayout*>(host->layout());
  // Page 0 is the indicator, page 1 the plain number and page 2 the column. These numbers must
  // match the positions in SIDE_TYPES, or a type would show another type's controls.
  if (page == 0) {
    s.indicator = plain_combo({}, host, true);
    s.indicator->setObjectName("indicatorSelector");
    s.indicator->setEditable(true);
    s.indicator->setInsertPolicy(QComboBox::NoInsert);  // the model is shared by every row
    s.indicator->setModel(se::indicator_name_model());
    // Sized by a fixed text length: measuring the 94 names for every selector is slow.
    s.indicator->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    s.indicator->setMinimumContentsLength(12);
    col->addWidget(s.indicator);
    s.output = plain_combo({}, host);
    s.output->hide();
    col->addWidget(s.output);
    s.param_frame = new QFrame(host);
    auto* pf = new QVBoxLayout(s.param_frame);
    pf->setContentsMargins(0, 2, 0, 0);
    pf->setSpacing(2);
    auto* params_title = new QLabel("⚙ Parameters", s.param_frame);
    params_title->setObjectName("paramsTitle");
    pf->addWidget(params_title);
    s.grid = new QGridLayout();
    s.grid->setSpacing(4);
    pf->addLayout(s.grid);
    col->addWidget(s.param_frame);
    col->addStretch();
    if (indicator.isEmpty()) {
      s.indicator->setCurrentIndex(0);
    } else if (const int at = s.indicator->findText(indicator, Qt::MatchExactly | Qt::MatchCaseSensitive); at >= 0) {
      s.indicator->setCurrentIndex(at);
    } else {
      // A name the list does not have is still shown, as typed text.
      s.indicator->setEditText(indicator);
    }
    // Called directly because the signal is connected just below; it fills the outputs and
    // parameters for the starting name.
    on_indicator_text(i, s.indicator->currentText());
    connect(s.indicator, &QComboBox::editTextChanged, this, [this, i](const QString& t) { on_indicator_text(i, t); });
    connect(s.output, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { changed_plain(); });
  } else if (page == 1) {
    s.value = new QLineEdit(host);
    s.value->setPlaceholderText("numeric value");
    s.value->setMinimumHeight(_sp()->get("INPUT_HEIGHT", 26));
    auto* validator = new QDoubleValidator(s.value);
    // The C locale makes the dot the decimal separator, whatever the system's language.
    validator->setLocale(QLocale::c());
    validator->setNotation(QDoubleValidator::StandardNotation);
    s.value->setValidator(validator);
    col->addWidget(s.value);
    col->addStretch();
    connect(s.value, &QLineEdit::textChanged, this, [this] { changed_plain(); });
  } else {
    QStringList cols;
    for (auto cname : se::COLUMNS) cols << to_qstring(std::string(cname));
    s.column = plain_combo(cols, host, true);
    s.column->setObjectName("columnSelector");
    col->addWidget(s.column);
    col->addStretch();
    connect(s.column, &QComboBox::currentTextChanged, this, [this] { changed_plain(); });
  }
  // Restores what the caller had, rather than clearing the flag.
  loading_ = was;
}

// Builds all pages first, so a caller finds every control of the side, provided that its card
// exists.
RuleRowWidget::Side& RuleRowWidget::side(int i) {
  for (int p = 0; p < static_cast<int>(sides_[i].pages.size()); ++p) ensure_page(i, p);
  return sides_[i];
}

// For changes that leave the set of controls as it is. The description follows even during a load;
// only the signal is held back.
void RuleRowWidget::changed_plain() {
  update_description();
  if (!loading_) emit edited();
}

void RuleRowWidget::on_type_changed(int i) {
  Side& s = sides_[i];
  const QString t = s.type->currentText();
  // No selection gives -1, which a locked side can have; it is treated as page 0.
  const int pos = s.type->currentIndex() < 0 ? 0 : s.type->currentIndex();
  // The page is filled before it is shown.
  ensure_page(i, pos);
  s.stack->setCurrentIndex(pos);
  // A plain number has no look-back. The field is hidden and not reset, so its bars return when
  // the type is switched back.
  s.shift->setHidden(t == "scalar");
  update_description();
  if (loading_) return;
  emit rule_changed();
  emit edited();
}

void RuleRowWidget::on_indicator_text(int i, const QString& text) {
  Side& s = sides_[i];
  // The same text can arrive twice, from a signal and from a direct call. Without this check the
  // second arrival would rebuild the grid and discard the values in it.
  if (text == s.shown_indicator) return;
  s.shown_indicator = text;
  rebuild_outputs(s, lower_text(to_std(text)));
  rebuild_grid(i, to_std(text));
  update_description();
  if (!loading_) emit edited();
}

void RuleRowWidget::rebuild_outputs(Side& s, const std::string& name) {
  // Clearing and refilling moves the current index, which would otherwise report edits through
  // changed_plain().
  const QSignalBlocker block(s.output);
  s.output->clear();
  for (const auto& o : get_indicator_sub_columns(name))
    s.output->addItem("↳ " + to_qstring(o.label), to_qstring(o.key));
  s.output->setHidden(s.output->count() == 0);
  // Starts with the first output; load_side() may choose another afterwards.
  if (s.output->count() > 0) s.output->setCurrentIndex(0);
}

// Replaces the parameter fields with those of the named indicator. The new fields start without
// keep or omit, so collect_side() writes all their values unless load_side() marks them
// afterwards.
void RuleRowWidget::rebuild_grid(int i, const std::string& text) {
  Side& s = sides_[i];
  // Emptied before the widgets are deleted, since its entries point at them.
  s.params.clear();
  while (QLayoutItem* item = s.grid->takeAt(0)) {
    // takeAt() hands over the layout item, and deleting the item does not delete its widget, so
    // both are deleted, the widget first because it is reached through the item.
    delete item->widget();
    delete item;
  }
  const std::string name = lower_text(std::string(trim(text)));
  const Json defaults = get_indicator_params(name);
  std::vector<std::pair<std::string, Json>> kept;
  for (const auto& [k, v] : defaults.items()) {
    // A parameter whose default is null has no value to show and gets no field.
    if (v.is_null()) continue;
    if (std::find(se::SKIP_PARAMS.begin(), se::SKIP_PARAMS.end(), k) != se::SKIP_PARAMS.end()) continue;
    kept.emplace_back(k, v);
  }
  s.param_frame->setHidden(kept.empty());
  int n = 0;
  for (const auto& [k, v] : kept) {
    const QString key = to_qstring(k);
    const QString tip = to_qstring(get_param_description(k));
    auto* label = new QLabel(key + ":", s.param_frame);
    label->setToolTip(tip);
    label->setObjectName("paramLabel");
    const std::string type = get_param_type(k);
    QWidget* field = nullptr;
    ParamField pf{k, nullptr, std::nullopt, false};
    if (type == "int") {
      auto* spin = new QSpinBox(s.param_frame);
      spin->setRange(1, 1000);
      spin->setFixedWidth(58);
      field = spin;
      pf.widget = spin;
      // A default that is no integer is replaced by 14. The value is set before the signal is
      // connected, so it does not count as an edit.
      set_field(pf, v.is_number_integer() ? v : Json(14));
      // The name is captured by copy: the list it comes from is gone when this function returns.
      connect(spin, qOverload<int>(&QSpinBox::valueChanged), this, [this, i, k] { on_param_changed(i, k); });
    } else if (type == "float") {
      auto* spin = new QDoubleSpinBox(s.param_frame);
      spin->setDecimals(2);
      spin->setRange(0.01, 100.0);
      spin->setSingleStep(0.1);
      spin->setFixedWidth(68);
      field = spin;
      pf.widget = spin;
      set_field(pf, v.is_number() ? v : Json(2.0));
      connect(spin, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this, i, k] { on_param_changed(i, k); });
    } else {
      auto* edit = new QLineEdit(s.param_frame);
      edit->setFixedWidth(68);
      field = edit;
      pf.widget = edit;
      set_field(pf, v);
      connect(edit, &QLineEdit::textChanged, this, [this, i, k] { on_param_changed(i, k); });
    }
    field->setToolTip(key + ": " + tip);
    // Two parameters share a grid row, each taking a label column and a field column. The fourth,
    // n = 3, lands in row 1 with its label in column 2 and its field in column 3.
    s.grid->addWidget(label, n / 2, (n % 2) * 2);
    s.grid->addWidget(field, n / 2, (n % 2) * 2 + 1);
    s.params.push_back(std::move(pf));
    ++n;
  }
}

void RuleRowWidget::on_param_changed(int i, const std::string& name) {
  if (loading_) return;
  for (auto& f : sides_[i].params) {
    if (f.name == name) {
      // From here on the field counts: the stored value is dropped, and a parameter the rule did
      // not name will be written.
      f.keep.reset();
      f.omit = false;
    }
  }
  update_description();
  emit rule_changed();
  emit edited();
}

// Shows a value in its field, no notifications. False when it does not convert.
bool RuleRowWidget::set_field(ParamField& f, const Json& value) const {
  // Saved and restored because load_side() calls this with the flag already set.
  const bool was = loading_;
  loading_ = true;
  const bool ok = show_value(f.widget, value);
  loading_ = was;
  return ok;
}

Json RuleRowWidget::field_value(const ParamField& f) const {
  if (auto* spin = qobject_cast<QSpinBox*>(f.widget)) return spin->value();
  if (auto* dspin = qobject_cast<QDoubleSpinBox*>(f.widget)) return dspin->value();
  if (auto* edit = qobject_cast<QLineEdit*>(f.widget)) return to_std(edit->text());
  // When reached from collect(), this ends in its catch block.
  throw std::runtime_error("parameter field '" + f.name + "' has no widget");
}

// A locked row shows its stored rule as it is: a choice its lists do not
// offer is added to them, a value its spin boxes cannot hold is written in
// them as text, nothing is held to a range. Nothing shown is collected.
void RuleRowWidget::load(const Json& rule) {
  // Held until after the catch block, so a failed load also ends with notifications on again. What
  // was loaded before the failure stays in the controls.
  loading_ = true;
  try {
    if (!rule.is_object()) {
      // No card has a place for it; the description line shows it.
      for (QWidget* card : {sides_[0].card, sides_[1].card, op_->parentWidget(), weight_->parentWidget()}) card->hide();
    } else {
      load_side(0, rule.contains("lhs") ? rule["lhs"] : Json::object());
      const Json op = rule.contains("op") ? rule["op"] : Json(">");
      const Json& rhs = rule.contains("rhs") ? rule["rhs"] : empty_map();
      // For a locked "between" without two bounds, the whole right side goes to the one right card
      // instead, and no upper card is built. An editable rule has passed the check for two bounds
      // already.
      if (op == "between" && (!locked_ || (rhs.is_array() && rhs.size() == 2))) {
        // Side 2 has no controls until this has run, and load_side() needs them.
        ensure_upper();
        load_side(1, rhs[0]);
        load_side(2, rhs[1]);
      } else {
        load_side(1, rhs);
      }
      if (locked_) {
        show_choice(op_, stored_text(op));
      } else {
        const int at = op_->findText(stored_text(op), Qt::MatchExactly | Qt::MatchCaseSensitive);
        op_->setCurrentIndex(at >= 0 ? at : 0);
      }
      const Json weight = rule.contains("weight") ? rule["weight"] : Json(1.0);
      if (locked_) {
        show_stored(weight_, weight);
      } else {
        const auto w = to_decimal(weight);
        if (!w) throw std::invalid_argument("weight is no number: " + py_str(weight));
        // An editable weight is held to the spin box's range and its single decimal: with a
        // maximum of 5.0, a stored 7.2 shows as 5.0.
        weight_->setValue(*w);
      }
    }
  } catch (const std::exception& e) {
    rule_row_widget_log().error("[RuleRowWidget._load] {}", e.what());
  }
  loading_ = false;
}

// Puts one stored side into its controls. Keys that are missing get defaults: indicator for the
// type, rsi for the indicator, close for the column. On a locked row a form without controls of
// its own goes to show_other(); on an editable row a value that does not convert throws, and
// load() logs it.
void RuleRowWidget::load_side(int i, const Json& side) {
  Side& s = sides_[i];
  const Json kind = side.is_object() ? (side.contains("type") ? side["type"] : Json("indicator")) : Json();
  const int t = kind.is_string()
                    ? s.type->findText(to_qstring(kind.get<std::string>()), Qt::MatchExactly | Qt::MatchCaseSensitive)
                    : -1;
  // Here t is below 0 for a side that is no map, a type that is no text, or a type the list does
  // not offer.
  if (locked_ && t < 0) {
    show_other(i, side);
    return;
  }
  if (!side.is_object()) throw std::invalid_argument("side is not a map: " + py_str(side));
  const std::string type = side.value("type", std::string("indicator"));
  // Names are looked up in upper case, so a stored "rsi" is searched for as "RSI".
  const QString name =
      to_qstring(upper_text(to_std(stored_text(side.contains("indicator") ? side["indicator"] : Json("rsi")))));
  // The indicator page is built once, on the stored indicator.
  if (type == "indicator") ensure_page(i, 0, name);
  if (t >= 0) {
    s.type->setCurrentIndex(t);
    // Called directly because the signal stays silent when the type was already selected, and the
    // page still has to be built and shown.
    on_type_changed(i);
  }
  if (side.contains("shift")) {
    if (locked_) {
      show_stored(s.shift, side["shift"]);
    } else {
      const auto shift = to_whole(side["shift"]);
      if (!shift) throw std::invalid_argument("shift is no number: " + py_str(side["shift"]));
      // Clamped to 0 through 1000000, which also makes the cast to int fit. A stored -3 becomes 0;
      // a stored 250 passes and raises the maximum from 100 to 250.
      const long long v = std::max(0LL, std::min<long long>(*shift, 1000000));
      if (v > s.shift->maximum()) s.shift->setMaximum(static_cast<int>(v));
      s.shift->setValue(static_cast<int>(v));
    }
  }
  if (type == "indicator") {
    const int at = s.indicator->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (at >= 0) {
      s.indicator->setCurrentIndex(at);
    } else {
      s.indicator->setEditText(name);
    }
    // Does nothing if the signal has already handled this name; otherwise it makes sure that
    // outputs and grid belong to it before they are filled below.
    on_indicator_text(i, s.indicator->currentText());
    // Remembered in lower case, as collect_side() compares it with the lowered name to decide
    // whether the stored parameters still apply.
    s.loaded_indicator = lower_text(to_std(name));
    s.had_params = side.contains("params");
    // The whole map is kept, including parameters that have no field in the grid.
    s.loaded_params = s.had_params ? side["params"] : Json::object();
    const bool chosen = side.contains("sub_col") && truthy(side["sub_col"]);
    if (s.output->count() > 0 || (locked_ && chosen)) {
      const QSignalBlocker block(s.output);
      std::vector<std::string> wanted;
      if (chosen) {
        wanted.push_back(upper_text(to_std(stored_text(side["sub_col"]))));
      } else {
        // With no stored output, the default keys for this indicator are tried in order and the
        // first one in the list wins. If none is there, the selection from rebuild_outputs()
        // stays.
        for (const auto& d : DEFAULT_SUB_COL())
          if (d.indicator == s.loaded_indicator)
            for (auto k : d.keys) wanted.emplace_back(k);
      }
      const auto found = std::find_if(wanted.begin(), wanted.end(),
                                      [&](const std::string& k) { return s.output->findData(to_qstring(k)) >= 0; });
      if (found != wanted.end()) {
        s.output->setCurrentIndex(s.output->findData(to_qstring(*found)));
      } else if (locked_ && chosen) {
        show_choice(s.output, "↳ " + stored_text(side["sub_col"]));
        s.output->show();
      }
    }
    // A locked side's parameters in a form the grid has no place for are
    // shown by the description line only.
    if (locked_ && !s.loaded_params.is_object()) s.param_frame->hide();
    const Json& engine = INDICATOR_DEFAULTS();
    const Json* engine_defaults =
        engine.contains(s.loaded_indicator) ? &engine[s.loaded_indicator] : nullptr;
    for (auto& f : s.params) {
      // A stored parameter is shown and also kept in its exact JSON form, so a value the field
      // would alter still goes out unchanged until the user edits it.
      if (s.loaded_params.contains(f.name)) {
        const Json& v = s.loaded_params[f.name];
        if (!set_field(f, v) && locked_) show_as_text(f.widget, v);
        f.keep = v;
      } else {
        // A parameter the rule does not name shows the engine's default where there is one, and
        // omit keeps collect_side() from adding it to the rule.
        if (engine_defaults && engine_defaults->contains(f.name)) set_field(f, (*engine_defaults)[f.name]);
        f.omit = true;
      }
    }
  } else if (type == "column") {
    const QString column = stored_text(side.contains("column") ? side["column"] : Json("close"));
    const int at = s.column->findText(column, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (at >= 0) {
      s.column->setCurrentIndex(at);
    } else if (locked_) {
      show_choice(s.column, column);
    }
  } else {
    // A missing or null value leaves the field empty.
    s.value->setText(side.contains("value") && !side["value"].is_null() ? to_qstring(py_str(side["value"])) : "");
  }
}

// A locked row's side of a form the row does not offer (a derived side, a
// side that is not a map): its type as stored, and in place of the type's
// controls its expression or, for any other form, its stored text.
void RuleRowWidget::show_other(int i, const Json& side) {
  Side& s = sides_[i];
  // Made once and reused. It stands after the regular pages in the stack, so their numbers do not
  // move.
  if (!s.other_page) {
    s.other_page = new QWidget(s.stack);
    auto* col = new QVBoxLayout(s.other_page);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    s.other = new QLineEdit(s.other_page);
    s.other->setObjectName("storedSide");
    s.other->setReadOnly(true);
    s.other->setMinimumHeight(_sp()->get("INPUT_HEIGHT", 26));
    col->addWidget(s.other);
    col->addStretch();
    s.stack->addWidget(s.other_page);
  }
  if (side.is_object() && side.contains("type")) {
    show_choice(s.type, stored_text(side["type"]));
  } else {
    s.type->setCurrentIndex(-1);
  }
  bool expression_only = side.is_object() && side.contains("expression") && side["expression"].is_string();
  // Shows the bare expression only if nothing else would be hidden by it. {"type": "x",
  // "expression": "a-b", "shift": 1} shows a-b, as the shift has its own field; one more key, or
  // params that are not empty, and the whole side is shown as JSON.
  for (auto it = side.begin(); expression_only && it != side.end(); ++it) {
    const std::string& key = it.key();
    expression_only = key == "type" || key == "expression" || key == "shift" || (key == "params" && *it == empty_map());
  }
  s.other->setText(expression_only ? stored_text(side["expression"]) : json_text(side));
  // A long text then shows from its start, not its end.
  s.other->setCursorPosition(0);
  // Set after the type, because selecting a type can run on_type_changed(), which switches the
  // page and shows or hides the look-back field. The lines below settle that field for the same
  // reason.
  s.stack->setCurrentWidget(s.other_page);
  const bool shifted = side.is_object() && side.contains("shift");
  s.shift->setHidden(!shifted);
  if (shifted) show_stored(s.shift, side["shift"]);
}

// Reads one side back into JSON. Indicator and column sides get a shift only when it is not 0, and
// a scalar side gets none.
Json RuleRowWidget::collect_side(int i) const {
  const Side& s = sides_[i];
  const QString type = s.type->currentText();
  const int page = std::max(0, s.type->currentIndex());
  if (!s.built[page]) throw std::runtime_error("the side's controls are not built");
  Json out = Json::object();
  if (type == "indicator") {
    out["type"] = "indicator";
    const std::string name = lower_text(to_std(s.indicator->currentText()));
    out["indicator"] = name;
    if (s.shift->value() != 0) out["shift"] = s.shift->value();
    if (s.output->count() > 0) {
      const std::string key = to_std(s.output->currentData().toString());
      // An entry without a key is left out of the result.
      if (!key.empty()) out["sub_col"] = key;
    }
    // True also when the user changed to another indicator and then came back to the stored one.
    const bool same = !s.loaded_indicator.empty() && name == s.loaded_indicator;
    Json params = Json::object();
    auto field_of = [&](const std::string& k) -> const ParamField* {
      for (const auto& f : s.params)
        if (f.name == k) return &f;
      return nullptr;
    };
    // The order decides what is written: the untouched stored value, then nothing for a parameter
    // the rule did not name, then what the field shows.
    auto value_of = [&](const ParamField& f) -> std::optional<Json> {
      if (f.keep) return *f.keep;
      if (f.omit) return std::nullopt;
      return field_value(f);
    };
    if (same) {
      // Starts from the stored parameters, so those without a field survive. After a change of
      // indicator and back, the rebuilt fields hold no kept values, so their shown values replace
      // the stored ones.
      for (const auto& [k, v] : s.loaded_params.items()) {
        if (const ParamField* f = field_of(k)) {
          if (auto x = value_of(*f)) params[k] = *x;
        } else {
          params[k] = v;
        }
      }
    }
    for (const auto& f : s.params) {
      // Skips what the stored map has already supplied and adds the remaining fields.
      if (params.contains(f.name)) continue;
      if (auto x = value_of(f)) params[f.name] = *x;
    }
    // An empty map is written only if the stored side had a params key, so a rule without one does
    // not gain it.
    if (!params.empty() || (same && s.had_params)) out["params"] = params;
  } else if (type == "column") {
    out["type"] = "column";
    out["column"] = to_std(s.column->currentText());
    if (s.shift->value() != 0) out["shift"] = s.shift->value();
  } else {
    out["type"] = "scalar";
    // Text that does not parse as a number is collected as 0.0.
    out["value"] = parse_decimal(to_std(s.value->text())).value_or(0.0);
  }
  return out;
}

Json RuleRowWidget::collect() const {
  // The controls of a locked row may show plain text in place of values, so they are not read.
  if (locked_) return rule_;
  try {
    if (fail_collect_) {
      // Cleared before the throw, so one request makes a single collect fail.
      fail_collect_ = false;
      throw std::runtime_error("collect failure forced");
    }
    Json rule = Json::object();
    rule["lhs"] = collect_side(0);
    if (op_->currentText() == "between") {
      rule["rhs"] = Json::array({collect_side(1), collect_side(2)});
    } else {
      rule["rhs"] = collect_side(1);
    }
    rule["op"] = to_std(op_->currentText());
    // Removes binary noise from the steps of 0.1: 0.30000000000000004 becomes 3 after scaling and
    // rounding, then 0.3.
    rule["weight"] = std::round(weight_->value() * 10.0) / 10.0;
    return rule;
  } catch (const std::exception& e) {
    rule_row_widget_log().error("[RuleRowWidget.collect] {}", e.what());
    // A rule that still has every part but compares 0 > 0, which is false. The caller gets a
    // complete map instead of an exception.
    Json neutral = Json::object();
    neutral["lhs"] = {{"type", "scalar"}, {"value", 0}};
    neutral["op"] = ">";
    neutral["rhs"] = {{"type", "scalar"}, {"value", 0}};
    neutral["weight"] = 1.0;
    return neutral;
  }
}

void RuleRowWidget::set_index(int i) {
  index_ = i;
  // Counted from 0 inside and shown from 1 with at least two digits: index 0 shows 01, index 11
  // shows 12.
  index_label_->setText(QString("%1").arg(i + 1, 2, 10, QChar('0')));
}

void RuleRowWidget::lock() {
  locked_ = true;
  // Only the cards are disabled, not the row, so the delete button still works. The upper card
  // does not exist yet at this point; ensure_upper() disables it when it is built.
  for (auto& s : sides_)
    if (s.card) s.card->setEnabled(false);
  op_->parentWidget()->setEnabled(false);
  weight_->parentWidget()->setEnabled(false);
  const QString tip = "Kept as stored: this form of rule cannot be edited here";
  setToolTip(tip);
  desc_->setToolTip(tip);
  // The stored rule never changes, so its text is made once, not on each
  // control the load fills.
  desc_->setText("🔒  " + json_text(rule_));
}

// The short form of one side for the description, such as RSI[−2] for a look-back of 2 bars. A
// page that is not built yet gives a question mark, because this can run before ensure_page().
QString RuleRowWidget::side_text(int i) const {
  const Side& s = sides_[i];
  const QString type = s.type->currentText();
  QString text;
  if (type == "indicator") {
    text = s.indicator ? s.indicator->currentText() : QString("?");
  } else if (type == "column") {
    text = s.column ? s.column->currentText() : QString("?");
  } else {
    text = !s.value || s.value->text().isEmpty() ? "?" : s.value->text();
    return text;
  }
  if (s.shift->value() != 0) text += QString("[−%1]").arg(s.shift->value());
  return text;
}

QString RuleRowWidget::description() const { return desc_->text(); }

void RuleRowWidget::update_description() {
  // Returns until the controls it reads have been created.
  if (!desc_ || !weight_ || !op_) return;
  if (locked_) return;  // its text was set by lock()
  // The result reads, for example, "RSI  >  30", followed by the weight with one decimal.
  QString right = side_text(1);
  if (op_->currentText() == "between") right += "  and  " + side_text(2);
  desc_->setText("ⓘ  " + side_text(0) + "  " + op_->currentText() + "  " + right + "   │   weight: " +
                 QString::number(weight_->value(), 'f', 1) + "×");
}

// The upper bound is built the first time "between" is chosen or loaded:
// most rules never need it.
void RuleRowWidget::ensure_upper() {
  if (sides_[2].card) return;
  QWidget* card = build_side(2, "UPPER BOUND");
  // During a load the page is left to load_side(), which builds it directly on the stored
  // indicator.
  if (!loading_) ensure_page(2, 0);
  // Placed right after the right-hand card, with the same stretch as the other sides.
  line_->insertWidget(line_->indexOf(sides_[1].card) + 1, card, 4);
  if (locked_) card->setEnabled(false);
}

void RuleRowWidget::update_upper_visibility() {
  if (!op_) return;
  // A locked row has an upper bound only where its stored rule gives one.
  const bool between = op_->currentText() == "between" && (!locked_ || sides_[2].card);
  if (between) ensure_upper();
  // The card is hidden, not deleted, so the upper bound's values are still there when the user
  // returns to "between".
  if (sides_[2].card) sides_[2].card->setHidden(!between);
}

void RuleRowWidget::apply_frame_style() {
  const QString bg = se::c()->contains("BG_CARD") ? se::color("BG_CARD") : se::color("BG_HOVER");
  // The frame's rules and the shared child sheet are set in one call, so the row and its contents
  // take a new theme together. The hover rule matches the property that set_hovered() writes.
  setStyleSheet(QString("QFrame#ruleRow { background: %1; border: 1px solid %2; border-left: 3px solid %2; "
                        "border-radius: %3px; }"
                        "QFrame#ruleRow[hover=\"true\"] { border-left: 3px solid %4; }")
                    .arg(bg, se::color("BORDER"))
                    .arg(_sp()->get("RADIUS_MD", 4))
                    .arg(se::color("ACCENT", "YELLOW")) +
                child_sheet_);
}

void RuleRowWidget::set_hovered(bool on) {
  // Polishing again costs time, so an unchanged state ends here.
  if (property("hover").toBool() == on) return;
  // A changed property alone does not make Qt match the sheet's selectors again, hence the
  // unpolish and polish that follow.
  setProperty("hover", on);
  // Only the frame is polished again; the widgets inside keep their look.
  style()->unpolish(this);
  style()->polish(this);
  update();
}

void RuleRowWidget::enterEvent(QEvent* event) {
  set_hovered(true);
  QFrame::enterEvent(event);
}

void RuleRowWidget::leaveEvent(QEvent* event) {
  set_hovered(false);
  QFrame::leaveEvent(event);
}

}  // namespace kestrelvane

/*
 * Resolves theme tokens to colours and sizes, and builds the editor's widgets with style sheets
 * made from them. A colour given to a factory may be a token's name or a plain colour; colour_now
 * settles which. The factories hand follow_sheet a function instead of a finished sheet, so the
 * tokens are looked up whenever that function runs. Heights and widths set directly on a widget
 * are read just once, while it is built.
 */
#include "strategy/gui/editor_kit.h"

#include <algorithm>

#include "gui/contrast.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QStringListModel>

#include "gui/gui_logging.h"
#include "gui/qt_convert.h"
#include "gui/text_fit.h"
#include "gui/theme_follow.h"
#include "strategy/indicator_registry.h"

namespace kestrelvane::strategy_editor {

const Logger& editor_log() {
  static const Logger l = get_logger("strategy.strategy_editor_window");
  return l;
}

// These three ask the theme manager afresh on each call. Code that tests for a token and then
// reads it should hold one returned pointer for both steps, as color() and font_size() do, so that
// both look at the same bag.
std::shared_ptr<const Palette> c() { return theme_manager().palette(); }
std::shared_ptr<const Typography> ty() { return theme_manager().typography(); }
std::shared_ptr<const Spacing> sp() { return theme_manager().spacing(); }

QString qt_color(const std::string& hex) {
  // Nine characters are "#" and four hex pairs. Qt would take the first pair of such a text as the
  // alpha, so the parts are written out by name: "#11223380" becomes "rgba(17, 34, 51, 128)".
  if (hex.size() == 9 && hex[0] == '#') {
    bool ok = true;
    auto part = [&](int at) { return QString::fromStdString(hex.substr(at, 2)).toInt(&ok, 16); };
    const int r = part(1), g = part(3), b = part(5), a = part(7);
    if (ok) return QString("rgba(%1, %2, %3, %4)").arg(r).arg(g).arg(b).arg(a);
  }
  return to_qstring(hex);
}

QString tint(const QString& qt_hex, int alpha) {
  QColor col(qt_hex);
  // QColor does not parse the "rgba(...)" form that qt_color makes, so a colour that already
  // carries its alpha comes back unchanged, as does text that is no colour.
  if (!col.isValid()) return qt_hex;
  col.setAlpha(std::clamp(alpha, 0, 255));
  return sheet_colour(col);
}

// `ground` is a token only, while `colour` and `text` may also be plain colours. An empty `text`
// is passed on as an invalid QColor, which stands for "no separate text colour".
TintedLook tinted(const QString& colour, int alpha, std::string_view ground, int edge_alpha, const QString& text) {
  return tinted_look(QColor(colour_now(colour)), alpha, QColor(color(ground, "BG_PANEL")), edge_alpha,
                     text.isEmpty() ? QColor() : QColor(colour_now(text)));
}

QString color(std::string_view token, std::string_view fallback) {
  const auto p = c();
  if (p->contains(token)) return qt_color(p->text(token));
  if (p->contains(fallback)) return qt_color(p->text(fallback));
  // Reached only when the palette has neither token; black keeps the sheet valid.
  return "#000000";
}

QString group_color(std::string_view key) {
  // This is the editor namespace's own table of labels and colour tokens, which hides the list of
  // the same name that the engine configuration indexes. A key not in it gets BLUE.
  for (const auto& g : SIGNAL_GROUPS)
    if (g.key == key) return color(g.color_token, "BLUE");
  return color("BLUE");
}

// Built on the first call from the registry's names. It has no parent, and selectors that share it
// must not delete or alter it, since the others would see the change.
QAbstractItemModel* indicator_name_model() {
  static QStringListModel* model = [] {
    QStringList names;
    for (const auto& n : ALL_INDICATORS()) names << to_qstring(n).toUpper();
    return new QStringListModel(names);  // lives as long as the process
  }();
  return model;
}

QString accent_color() { return color("ACCENT", "YELLOW"); }

QString colour_now(const QString& colour) {
  // Tested before the palette lookup: in a palette without ACCENT the lookup would fail and hand
  // back the word "ACCENT" as if it were a colour. Other texts that are no token, "#ff0000" for
  // example, pass through unchanged.
  if (colour == QLatin1String("ACCENT")) return accent_color();
  const std::string token = to_std(colour);
  return c()->contains(token) ? color(token) : colour;
}

int font_size(std::string_view token, int fallback) {
  const auto t = ty();
  return t->contains(token) ? t->size(token) : fallback;
}
int space(std::string_view token, int fallback) { return sp()->get(token, fallback); }

namespace {
int size(std::string_view token, int fallback) { return font_size(token, fallback); }
}  // namespace

QFrame* make_separator(bool horizontal, QWidget* parent) {
  auto* line = new QFrame(parent);
  if (horizontal) {
    line->setFixedHeight(1);
  } else {
    line->setFixedWidth(1);
  }
  // The line is a plain frame filled with the border colour; its fixed size of one pixel gives it
  // its thickness.
  follow_sheet(line, [] { return QString("background: %1; border: none;").arg(color("BORDER")); });
  return line;
}

QPushButton* styled_button(const QString& text, const QString& bg, const QString& hover_bg, const QString& text_color,
                           int min_width, int min_height, bool bold, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setCursor(Qt::PointingHandCursor);
  if (min_width > 0) b->setMinimumWidth(min_width);
  // Zero or less means the default height. It is read here, outside the sheet function, so a new
  // sheet does not alter it.
  b->setMinimumHeight(min_height > 0 ? min_height : space("BTN_HEIGHT_MD", 30));
  // Captured by value because the function is kept after this call has returned and its parameters
  // are gone.
  follow_sheet(b, [=] {
    const QString fg = text_color.isEmpty() ? color("TEXT_INVERSE", "TEXT_MAIN") : colour_now(text_color);
    // A solid fill: the text, at rest and on hover, shaded to read on it.
    const TintedLook rest = tinted(bg, 0xff, "BG_PANEL", 0xff, fg);
    const TintedLook hover = tinted(hover_bg, 0xff, "BG_PANEL", 0xff, fg);
    // arg() fills the lowest marker number left, not the next one in the text, so the hover text,
    // %10, comes last although it stands in the second rule. The resting border is transparent but
    // one pixel wide, so the coloured one shown on a press does not change the button's size.
    return QString(
               "QPushButton { background: %1; color: %2; border: 1px solid transparent; border-radius: "
               "%3px; font-size: %4pt; font-weight: %5; padding: 0 12px; }"
               "QPushButton:hover { background: %6; color: %10; }"
               "QPushButton:pressed { border: 1px solid %7; }"
               "QPushButton:disabled { color: %8; background: %9; }")
        .arg(rest.fill.name(), rest.text.name())
        .arg(space("RADIUS_MD", 4))
        .arg(size("SIZE_BODY", 10))
        .arg(bold ? "bold" : "normal")
        .arg(hover.fill.name(), color("BORDER_STRONG"), color("TEXT_DISABLED"), color("BG_HOVER"),
             hover.text.name());
  });
  return b;
}

QPushButton* ghost_button(const QString& text, const QString& colour, int min_width, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setCursor(Qt::PointingHandCursor);
  follow_sheet(b, [=] {
    const QString col = colour.isEmpty() ? color("TEXT_DIM") : colour_now(colour);
    // The text reads on the pressed fill, and so on the lighter hover and the bare panel too.
    const TintedLook pressed = tinted(col, 0x44);
    // 0x22 is 34 of 255, about 13 %, half the strength of the pressed 0x44. Only the fill of this
    // look is used; the text colour comes from the pressed one.
    const TintedLook hover = tinted(col, 0x22);
    return QString(
               "QPushButton { background: transparent; color: %1; border: 1px solid %1; border-radius: "
               "%2px; font-size: %3pt; padding: 4px 10px; }"
               "QPushButton:hover { background: %4; }"
               "QPushButton:pressed { background: %5; }"
               "QPushButton:disabled { color: %6; border: 1px solid %7; }")
        .arg(pressed.text.name())
        .arg(space("RADIUS_MD", 4))
        .arg(size("SIZE_BODY", 10))
        .arg(hover.fill.name(), pressed.fill.name(), color("TEXT_DISABLED"), color("BORDER"));
  });
  // Comes after the sheet, whose font size and padding decide how much room the text takes.
  if (min_width > 0) b->setMinimumWidth(width_for_text(b, min_width));
  return b;
}

QLabel* section_label(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  // Background and border are cleared because a sheet set on a parent widget also reaches its
  // children.
  follow_sheet(l, [] {
    return QString("color: %1; font-size: %2pt; font-weight: bold; background: transparent; border: none;")
        .arg(color("TEXT_DIM"))
        .arg(size("SIZE_XS", 8));
  });
  return l;
}

QLabel* accent_label(const QString& text, const QString& colour, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  // The name is kept and resolved inside the function, so a token can give another colour in
  // another theme, while a plain colour stays fixed.
  follow_sheet(l, [colour] {
    return QString("color: %1; font-size: %2pt; font-weight: bold; background: transparent; border: none;")
        .arg(colour.isEmpty() ? color("BLUE") : colour_now(colour))
        .arg(size("SIZE_XS", 8));
  });
  return l;
}

QLineEdit* styled_input(const QString& placeholder, QWidget* parent) {
  auto* e = new QLineEdit(parent);
  e->setPlaceholderText(placeholder);
  e->setMinimumHeight(space("INPUT_HEIGHT", 26));
  // The focus border has the same width as the normal one, so the text does not jump when the
  // field gains focus.
  follow_sheet(e, [] {
    return QString(
               "QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: %4px; "
               "padding: 0 6px; font-size: %5pt; }"
               "QLineEdit:focus { border: 1px solid %6; }")
        .arg(color("BG_INPUT"), color("TEXT_MAIN"), color("BORDER"))
        .arg(space("RADIUS_MD", 4))
        .arg(size("SIZE_BODY", 10))
        .arg(color("BORDER_FOCUS"));
  });
  return e;
}

QComboBox* styled_combo(const QStringList& items, int min_width, QWidget* parent) {
  auto* box = new QComboBox(parent);
  box->addItems(items);
  box->setCursor(Qt::PointingHandCursor);
  if (min_width > 0) box->setMinimumWidth(min_width);
  // The drop-down list is a view of its own and needs its own rules. %2 and %3 occur more than
  // once; one arg() fills all places of a number.
  follow_sheet(box, [] {
    return QString(
               "QComboBox { background: %1; color: %2; border: 1px solid %3; border-radius: %4px; "
               "padding: 2px 6px; font-size: %5pt; }"
               "QComboBox QAbstractItemView { background: %6; color: %2; selection-background-color: "
               "%7; border: 1px solid %3; }"
               "QComboBox QAbstractItemView::item { min-height: 24px; }")
        .arg(color("BG_INPUT"), color("TEXT_MAIN"), color("BORDER"))
        .arg(space("RADIUS_MD", 4))
        .arg(size("SIZE_BODY", 10))
        .arg(color("BG_PANEL"), color("BG_SELECTED"));
  });
  return box;
}

QDoubleSpinBox* styled_spinbox(double minimum, double maximum, double step, int decimals, double value,
                               QWidget* parent) {
  auto* s = new QDoubleSpinBox(parent);
  // Decimals come first because Qt rounds the range and value to them, and the range comes before
  // the value because setValue clamps to it: 150 set under Qt's default maximum of 99.99 would be
  // cut to that.
  s->setDecimals(decimals);
  s->setRange(minimum, maximum);
  s->setSingleStep(step);
  s->setValue(value);
  s->setAlignment(Qt::AlignCenter);
  follow_sheet(s, [] {
    return QString(
               "QDoubleSpinBox { background: %1; color: %2; border: 1px solid %3; border-radius: %4px; "
               "padding: 2px 4px; font-size: %5pt; }")
        .arg(color("BG_INPUT"), color("TEXT_MAIN"), color("BORDER"))
        .arg(space("RADIUS_MD", 4))
        .arg(size("SIZE_BODY", 10));
  });
  return s;
}

}  // namespace kestrelvane::strategy_editor

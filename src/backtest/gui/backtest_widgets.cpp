/*
 * Turns palette, typography and spacing tokens into colours, sizes and style sheets for the
 * backtest widgets. The token functions read the theme manager at the moment of the call and fall
 * back in steps when a token is missing, so callers need no check of their own. The widgets build
 * their sheets from these functions; a sheet is therefore right only for the theme in force when
 * it was built. ValueLabel, _label() and _card() hand over a closure that builds it again, while
 * ModernCard waits for a call to _apply_style().
 */
#include "gui/gui_logging.h"

#include "backtest/gui/backtest_widgets.h"

#include <string>

#include "gui/qt_convert.h"
#include "gui/theme_follow.h"
#include "gui/theme_manager.h"

namespace kestrelvane::backtest_ui {
namespace {

// Tries the token, then the fallback, and ends with black, so the result is a usable colour text
// even when the palette has neither name.
std::string palette_text(std::string_view token, std::string_view fallback) {
  const auto p = theme_manager().palette();
  if (p->contains(token)) return p->text(token);
  if (p->contains(fallback)) return p->text(fallback);
  return "#000000";
}

}  // namespace

const Logger& window_log() {
  static const Logger l = get_logger("backtest.backtest_window");
  return l;
}

QColor qcolor(std::string_view token, std::string_view fallback) {
  const std::string hex = palette_text(token, fallback);
  // The palette writes alpha after the colour; QColor reads it first.
  if (hex.size() == 9 && hex[0] == '#') {
    bool ok = true;
    auto part = [&](int at) { return QString::fromStdString(hex.substr(at, 2)).toInt(&ok, 16); };
    // For "#FF000080" this gives red 255 with alpha 128; QColor's own parser would take the FF as
    // alpha and return an opaque dark blue.
    const QColor c(part(1), part(3), part(5), part(7));
    if (ok) return c;
  }
  return QColor(to_qstring(hex));
}

QString tok(std::string_view token, std::string_view fallback) {
  const std::string hex = palette_text(token, fallback);
  if (hex.size() == 9 && hex[0] == '#') {
    const QColor c = qcolor(token, fallback);
    // The style sheet gets its alpha spelled out as the last number, so "#FF000080" becomes
    // "rgba(255, 0, 0, 128)". Six-digit colours pass through unchanged.
    return QString("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
  }
  return to_qstring(hex);
}

int font_pt(std::string_view token, std::string_view fallback) {
  const auto ty = theme_manager().typography();
  if (ty->contains(token)) return ty->size(token);
  return ty->contains(fallback) ? ty->size(fallback) : 10;
}

int px(std::string_view token, int fallback) { return theme_manager().spacing()->get(token, fallback); }

// --- ModernCard ---

ModernCard::ModernCard(QWidget* parent, bool elevated, bool own_sheet) : QFrame(parent), _elevated(elevated) {
  setObjectName("modernCard");
  if (own_sheet) _apply_style();
}

// arg() fills the lowest placeholder number still left, so the arguments must come in the order of
// the numbers; the selector has the highest one and goes in last. It may be a comma-separated
// list, which gives the same look to several kinds of card.
QString ModernCard::sheet(bool elevated, const QString& selector) {
  if (elevated) {
    return QString("%6 { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 %1, "
                   "stop:1 %2); border: 1px solid %3; border-radius: %4px; padding: %5px; }")
        .arg(tok("BG_PANEL"), tok("BG_HOVER"), tok("BORDER_FOCUS"))
        .arg(px("RADIUS_LG"))
        .arg(px("PAD_LG"))
        .arg(selector);
  }
  return QString("%5 { background: %1; border: 1px solid %2; border-radius: %3px; padding: %4px; }")
      .arg(tok("BG_PANEL"), tok("BORDER"))
      .arg(px("RADIUS_LG"))
      .arg(px("PAD_LG"))
      .arg(selector);
}

void ModernCard::_apply_style() { setStyleSheet(sheet(_elevated, "QFrame#modernCard")); }

// --- ValueLabel ---

ValueLabel::ValueLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setObjectName("valueLabel");
  setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  setMinimumWidth(60);
  _apply_style();
  follow_theme(this, [this] { _apply_style(); });
}

void ValueLabel::_apply_style() {
  setStyleSheet(QString("QLabel#valueLabel { color: %1; background: %2; border-radius: %3px; padding: %4px %5px; "
                        "font-size: %6pt; font-weight: bold; }")
                    .arg(tok("TEXT_MAIN"), tok("BG_HOVER"))
                    .arg(px("RADIUS_SM"))
                    .arg(px("PAD_XS"))
                    .arg(px("PAD_SM"))
                    .arg(font_pt("SIZE_SM")));
}

// --- functions ---

QLabel* _label(const QString& text, bool bold, const QString& color, const QString& size) {
  auto* label = new QLabel(text);
  // The closure keeps the token names, not the resolved colour and size, so that a later call
  // gives the values of the theme then in force.
  follow_sheet(label, [bold, color, size] {
    return QString("color: %1; font-size: %2pt; font-weight: %3; background: transparent;")
        .arg(tok(to_std(color), "TEXT_MAIN"))
        .arg(font_pt(to_std(size), "SIZE_BODY"))
        .arg(bold ? "bold" : "normal");
  });
  return label;
}

QGroupBox* _card(const QString& title, const QString& title_color) {
  auto* box = new QGroupBox(title);
  follow_sheet(box, [title_color] {
    return QString(
               "QGroupBox { border: 1px solid %1; border-radius: %2px; margin-top: %3px; padding-top: %3px; "
               "font-weight: bold; color: %4; }"
               "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: %3px; "
               "padding: 0 %5px; color: %6; }")
        .arg(tok("BORDER"))
        .arg(px("RADIUS_MD"))
        .arg(px("PAD_MD"))
        .arg(tok("TEXT_DIM"))
        .arg(px("PAD_XS"))
        .arg(tok(to_std(title_color), "BLUE"));
  });
  return box;
}

// The end-of-day form makes a range inclusive: the same date passed as start and end covers
// 00:00:00 to 23:59:59 of that day.
DateTime _qdate_to_datetime(const QDate& date, bool end_of_day) {
  return end_of_day ? DateTime::naive(date.year(), date.month(), date.day(), 23, 59, 59)
                    : DateTime::naive(date.year(), date.month(), date.day());
}

std::vector<std::pair<QString, QColor>> get_signal_colors() {
  return {{"BUY_CALL", qcolor("GREEN")},        {"BUY_PUT", qcolor("RED")},   {"EXIT_CALL", qcolor("RED_BRIGHT")},
          {"EXIT_PUT", qcolor("ORANGE")},       {"HOLD", qcolor("YELLOW")},   {"WAIT", qcolor("TEXT_DIM")}};
}

QColor signal_color(const QString& signal) {
  // The map is built anew on this call, so a caller that colours many rows should fetch the colour
  // once before its loop.
  for (const auto& [name, color] : get_signal_colors())
    if (name == signal) return color;
  return qcolor("TEXT_MAIN");
}

}  // namespace kestrelvane::backtest_ui

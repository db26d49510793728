// Small themed widgets and helpers shared by the backtest window, its
// settings sidebar, stat cards, equity chart and analysis tab.
//
// They live in their own namespace: this card frame and this signal-colour
// map differ from the shell's card and from the candle debug tab's map.
// Nothing here connects to the theme signals; the widget that holds them
// restyles them from its own apply_theme.
//
// GUI thread only. Colours are read from the active palette at every call.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include <QColor>
#include <QDate>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QString>

#include "Utils/date_time.h"
#include "gui/dialog_base.h"

namespace kestrelvane {
class Logger;
}

namespace kestrelvane::backtest_ui {

// The backtest window module's logger.
const Logger& window_log();

// The token's colour for a style sheet (#RRGGBB, or rgba() for the palette's
// eight-digit colours); `fallback` when the palette lacks `token`.
QString tok(std::string_view token, std::string_view fallback = "TEXT_MAIN");
// The token's colour as a QColor (alpha kept); `fallback` when it is missing.
QColor qcolor(std::string_view token, std::string_view fallback = "TEXT_MAIN");
// A typography size in points / a spacing in pixels, with a default token.
int font_pt(std::string_view token, std::string_view fallback = "SIZE_BODY");
int px(std::string_view token, int fallback = 0);

// The module's card frame (object name "modernCard"). Without `own_sheet` it
// sets no sheet of its own: its window's sheet carries its look (sheet()).
class ModernCard : public QFrame, protected ThemedMixin {
  Q_OBJECT

 public:
  explicit ModernCard(QWidget* parent = nullptr, bool elevated = false, bool own_sheet = true);
  bool elevated() const { return _elevated; }
  // The card's look for the cards `selector` picks.
  static QString sheet(bool elevated, const QString& selector);

 public slots:
  void _apply_style();

 private:
  bool _elevated = false;
};

// A right-aligned value tile (object name "valueLabel").
class ValueLabel : public QLabel, protected ThemedMixin {
  Q_OBJECT

 public:
  explicit ValueLabel(const QString& text = "--", QWidget* parent = nullptr);

 public slots:
  void _apply_style();
};

// A label in the named colour and size tokens (unknown names: TEXT_MAIN, SIZE_BODY).
QLabel* _label(const QString& text, bool bold = false, const QString& color = "TEXT_MAIN",
               const QString& size = "SIZE_BODY");
// A titled group box; an unknown title colour token gives BLUE.
QGroupBox* _card(const QString& title, const QString& title_color = "BLUE");
// The date at 00:00:00, or at 23:59:59 for end of day, without zone.
DateTime _qdate_to_datetime(const QDate& date, bool end_of_day = false);

// The colour of each signal value, read from the palette now: BUY_CALL GREEN,
// BUY_PUT RED, EXIT_CALL RED_BRIGHT, EXIT_PUT ORANGE, HOLD YELLOW, WAIT TEXT_DIM.
std::vector<std::pair<QString, QColor>> get_signal_colors();
// One signal's colour; TEXT_MAIN for a value outside the map.
QColor signal_color(const QString& signal);

}  // namespace kestrelvane::backtest_ui

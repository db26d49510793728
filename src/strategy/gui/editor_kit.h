// The strategy editor's rule vocabulary and its kit of themed widgets. The
// factories read the active tokens once, when they build; the widgets keep
// that look until their owner restyles them.
//
// The kit lives in its own namespace: the dialog base already has a
// make_separator with another signature.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <QString>
#include <QStringList>

#include "gui/contrast.h"
#include "gui/theme_manager.h"

class QAbstractItemModel;
class QComboBox;
class QDoubleSpinBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace kestrelvane {
class Logger;
}

namespace kestrelvane::strategy_editor {

inline constexpr std::array<std::string_view, 7> OPERATORS = {">", "<", ">=", "<=", "==", "!=", "between"};
inline constexpr std::array<std::string_view, 3> SIDE_TYPES = {"indicator", "scalar", "column"};
inline constexpr std::array<std::string_view, 8> COLUMNS = {"close", "open", "high", "low",
                                                           "volume", "hl2", "hlc3", "ohlc4"};
inline constexpr std::array<std::string_view, 7> SKIP_PARAMS = {"ddof", "sort", "drift", "width",
                                                               "offset", "scalar", "weight"};

struct SignalGroup {
  std::string_view key;
  std::string_view label;
  std::string_view color_token;
};
inline constexpr std::array<SignalGroup, 5> SIGNAL_GROUPS = {{
    {"BUY_CALL", "📈 BUY CALL", "ACCENT"},
    {"BUY_PUT", "📉 BUY PUT", "BLUE"},
    {"EXIT_CALL", "🔴 EXIT CALL", "RED"},
    {"EXIT_PUT", "🟠 EXIT PUT", "ORANGE"},
    {"HOLD", "⏸  HOLD", "YELLOW"},
}};

// The editor module's logger.
const Logger& editor_log();

std::shared_ptr<const Palette> c();
std::shared_ptr<const Typography> ty();
std::shared_ptr<const Spacing> sp();

// A palette token for a style sheet; `fallback` when the palette lacks it.
// Eight-digit colours (#RRGGBBAA) come out as rgba(), the form Qt reads.
QString color(std::string_view token, std::string_view fallback = "BLUE");
// "#RRGGBB" or "#RRGGBBAA" as Qt reads it.
QString qt_color(const std::string& hex);
// The colour with an alpha (0-255), as rgba().
QString tint(const QString& qt_hex, int alpha);
// The one tinted look (gui/contrast.h) of a colour (a token's name or a
// colour, as colour_now reads it) over the palette's `ground`; `text` (read
// the same way) is the text's colour when it is not the tint's own.
TintedLook tinted(const QString& colour, int alpha, std::string_view ground = "BG_PANEL", int edge_alpha = 0x44,
                  const QString& text = {});

// The editor's accent: the palette's ACCENT, YELLOW where it has none.
QString accent_color();
// A colour the helpers below take: a palette token's name ("ACCENT" for the
// accent), read in the active theme, or a colour as it is.
QString colour_now(const QString& colour);
// A font size or spacing token of the active bags, `fallback` when missing.
int font_size(std::string_view token, int fallback);
int space(std::string_view token, int fallback);

// The group's colour: its token, BLUE when the palette lacks it.
QString group_color(std::string_view key);

// Every indicator name of the registry, upper-cased: one model shared by all
// indicator selectors.
QAbstractItemModel* indicator_name_model();

// The helpers below style what they make again at each theme or density
// change; a colour they take is best a token's name (colour_now).
QFrame* make_separator(bool horizontal = true, QWidget* parent = nullptr);
QPushButton* styled_button(const QString& text, const QString& bg, const QString& hover_bg,
                           const QString& text_color = {}, int min_width = 0, int min_height = 0,
                           bool bold = true, QWidget* parent = nullptr);
QPushButton* ghost_button(const QString& text, const QString& colour = {}, int min_width = 0,
                          QWidget* parent = nullptr);
QLabel* section_label(const QString& text, QWidget* parent = nullptr);
QLabel* accent_label(const QString& text, const QString& colour = {}, QWidget* parent = nullptr);
QLineEdit* styled_input(const QString& placeholder = {}, QWidget* parent = nullptr);
QComboBox* styled_combo(const QStringList& items = {}, int min_width = 0, QWidget* parent = nullptr);
QDoubleSpinBox* styled_spinbox(double minimum, double maximum, double step = 1.0, int decimals = 0,
                               double value = 0, QWidget* parent = nullptr);

}  // namespace kestrelvane::strategy_editor

/*
 * Turns loosely typed values into the card texts and palette token names used by the status panel.
 * Each function tests the value's type before reading it, so null or an unexpected type gives a
 * dash, plain text or a muted token. Nothing here holds state.
 */
#include "gui/status_format.h"

#include "Utils/number_format.h"
#include "gui/qt_convert.h"

namespace kestrelvane {
namespace {

const QString DASH = QStringLiteral("—");

// Non-text values such as booleans are shown as their JSON dump; an empty text becomes the dash.
QString text_or_dash(const Json& value) {
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  return text.empty() ? DASH : to_qstring(text);
}

}  // namespace

QString _fmt(const Json& value) {
  if (value.is_null()) return DASH;
  if (value.is_number()) return to_qstring(fixed(value.get<double>(), 2));
  return value.is_string() ? to_qstring(value.get<std::string>()) : to_qstring(value.dump());
}

QString _fmt_currency(const Json& value) {
  if (value.is_null()) return DASH;
  if (value.is_number()) {
    const double x = value.get<double>();
    if (std::abs(x) >= 1000) return QStringLiteral("₹") + to_qstring(with_thousands(x, 0));
    return QStringLiteral("₹") + to_qstring(fixed(x, 2));
  }
  return text_or_dash(value);
}

QString _fmt_percent(const Json& value) {
  if (value.is_null()) return DASH;
  if (value.is_number()) {
    const double x = value.get<double>();
    const std::string digits = fixed(x, 1);
    // The minus sign comes from the number, so only a plus is added: 2.5 gives "+2.5%", 0 gives
    // "+0.0%".
    return to_qstring((digits.front() == '-' ? "" : "+") + digits + "%");
  }
  return text_or_dash(value);
}

std::string pnl_color_token(const Json& value) {
  if (!value.is_number()) return "TEXT_DIM";
  // Zero and NaN fail both comparisons and stay dim.
  const double x = value.get<double>();
  if (x > 0) return "GREEN";
  if (x < 0) return "RED";
  return "TEXT_DIM";
}

bool position_is_open(const Json& position) {
  if (!position.is_string()) return false;
  // Blanks and case are ignored, so " none " counts as closed.
  const QString upper = to_qstring(position.get<std::string>()).trimmed().toUpper();
  return !upper.isEmpty() && upper != "NONE";
}

std::string position_color_token(const Json& position) { return position_is_open(position) ? "GREEN" : "TEXT_DIM"; }

std::string signal_color_token(const Json& signal) {
  if (!signal.is_string()) return "TEXT_DISABLED";
  // Matching is exact and case-sensitive; "WAIT" falls through to TEXT_DISABLED.
  const auto s = signal.get<std::string>();
  if (s == "BUY_CALL") return "GREEN";
  if (s == "BUY_PUT") return "BLUE";
  if (s == "EXIT_CALL") return "RED";
  if (s == "EXIT_PUT") return "ORANGE";
  if (s == "HOLD") return "YELLOW";
  return "TEXT_DISABLED";
}

}  // namespace kestrelvane

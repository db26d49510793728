// Texts and colours of the status panel's cards, as pure functions over a
// value that may be nothing, a number or a text.
#pragma once

#include <string>

#include <QString>

#include "Utils/value.h"

namespace kestrelvane {

// Price: nothing "—", a number with two decimals (24512.35), else its text.
QString _fmt(const Json& value);
// Money: nothing "—"; |x| ≥ 1000 whole rupees grouped ("₹123,457", "₹-1,250");
// smaller "₹" with two decimals ("₹999.50"); else its text, "—" when empty.
QString _fmt_currency(const Json& value);
// Percent: nothing "—"; a number signed with one decimal ("+2.5%"); else its text.
QString _fmt_percent(const Json& value);

// Palette token names.
std::string pnl_color_token(const Json& value);             // GREEN / RED / TEXT_DIM
std::string position_color_token(const Json& position);     // GREEN / TEXT_DIM
std::string signal_color_token(const Json& signal);         // by signal, else TEXT_DISABLED
// Whether a position text means an open position (set, not "NONE", not empty).
bool position_is_open(const Json& position);

}  // namespace kestrelvane

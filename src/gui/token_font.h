// A theme font as a QFont: the family list of a typography token and the
// point size of another.
#pragma once

#include <string_view>

#include <QFont>

#include "gui/theme_tokens.h"

namespace kestrelvane {

// Theme font lists ("Segoe UI Semibold, Segoe UI, sans-serif") become a family
// list, so a machine without the first family takes the next one.
QFont token_font(const Typography& ty, std::string_view family_token, std::string_view size_token);

}  // namespace kestrelvane

// Style-sheet text written with ${TOKEN} placeholders, filled from token bags.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <QString>

#include "gui/theme_tokens.h"

namespace kestrelvane {

struct TokenSources {
  const Palette& c;
  const Typography& ty;
  const Spacing& sp;
};

using ExtraTokens = std::initializer_list<std::pair<std::string_view, std::string>>;

// Replaces every ${NAME} by the value of NAME: first from `extra`, then the
// palette, typography and spacing bags. A name none of them knows throws
// TokenNotFoundError (a fault of the template, never of user input).
QString fill_tokens(std::string_view text, const TokenSources& bags, ExtraTokens extra = {});

// The same over the manager's active bags.
QString fill_active_tokens(std::string_view text, ExtraTokens extra = {});

}  // namespace kestrelvane

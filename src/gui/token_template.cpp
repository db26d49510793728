/*
 * Copies template text into an output string and swaps each ${NAME} for its value. The scan moves
 * through the source text alone, so a placeholder inside an inserted value is left as it is.
 */
#include "gui/token_template.h"

#include "gui/theme_manager.h"

namespace kestrelvane {

QString fill_tokens(std::string_view text, const TokenSources& bags, ExtraTokens extra) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto open = text.find("${", pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    const auto close = text.find('}', open + 2);
    if (close == std::string_view::npos) throw TokenNotFoundError("Unclosed token placeholder");
    // For "a ${X} b", open is 2 and close is 5, so the name starts at 4 with length 5 - 2 - 2 = 1,
    // and the scan goes on at 6.
    const auto name = text.substr(open + 2, close - open - 2);
    bool found = false;
    for (const auto& [key, value] : extra) {
      if (key == name) {
        out += value;
        found = true;
        break;
      }
    }
    if (!found) {
      if (bags.c.contains(name)) {
        out += bags.c.text(name);
      } else if (bags.ty.contains(name)) {
        out += bags.ty.text(name);
      } else if (bags.sp.contains(name)) {
        out += bags.sp.text(name);
      } else {
        out += bags.c.text(name);  // throws with the palette's message
      }
    }
    pos = close + 1;
  }
  return QString::fromStdString(out);
}

QString fill_active_tokens(std::string_view text, ExtraTokens extra) {
  auto& tm = theme_manager();
  // TokenSources keeps references only, so these locals hold the bags for the whole call.
  const auto c = tm.palette();
  const auto ty = tm.typography();
  const auto sp = tm.spacing();
  return fill_tokens(text, TokenSources{*c, *ty, *sp}, extra);
}

}  // namespace kestrelvane

/*
 * Holds the literal colours, fonts and lengths of each theme and density, and the bags that look
 * them up by name. A bag pairs one table with the wording of its error message, and its lookups go
 * through find, a walk over the table. From there a missing name takes one of two paths: at, and
 * what is built on it, throws TokenNotFoundError with the known names, while the get methods
 * return a fallback or an empty optional. Tables of one kind must carry the same names, because
 * callers use the same names whichever table is active.
 */
#include "gui/theme_tokens.h"

#include <fmt/format.h>

namespace kestrelvane {
namespace {

using namespace std::string_view_literals;

// Solid colours are "#rrggbb" and translucent ones "rgba(r, g, b, alpha)" with alpha from 0 to 1.
// Related entries are written out separately: GREEN "#10b981" is 16, 185, 129, the same numbers as
// in GREEN_GLOW and GLOW_GREEN, and CHART_CANDLE_UP repeats it. A change of one shade has to be
// carried to the others by hand.
constexpr TokenEntry DARK_TABLE[] = {
    {"BG_MAIN", "#0a0e1a"sv},
    {"BG_PANEL", "#111827"sv},
    {"BG_CARD", "#161d2e"sv},
    {"BG_ROW_A", "#111827"sv},
    {"BG_ROW_B", "#151c2e"sv},
    {"BG_HOVER", "#1c2742"sv},
    {"BG_INPUT", "#0d1220"sv},
    {"BG_SELECTED", "#1a3a5c"sv},
    {"BG_ELEVATED", "#1e2840"sv},
    {"BORDER", "#2a3550"sv},
    {"BORDER_DIM", "#1f2d45"sv},
    {"BORDER_FOCUS", "#4f8ef7"sv},
    {"BORDER_STRONG", "#3d5080"sv},
    {"BORDER_ACCENT", "rgba(37, 99, 235, 0.200)"sv},
    {"TEXT_MAIN", "#e8edf5"sv},
    {"TEXT_DIM", "#7b8db0"sv},
    {"TEXT_MUTED", "#4a5878"sv},
    {"TEXT_DISABLED", "#374260"sv},
    {"TEXT_INVERSE", "#0a0e1a"sv},
    {"TEXT_LINK", "#4f8ef7"sv},
    {"TEXT_BRIGHT", "#f0f4ff"sv},
    {"GREEN", "#10b981"sv},
    {"GREEN_BRIGHT", "#34d399"sv},
    {"GREEN_GLOW", "rgba(16, 185, 129, 0.133)"sv},
    {"RED", "#ef4444"sv},
    {"RED_BRIGHT", "#f87171"sv},
    {"RED_GLOW", "rgba(239, 68, 68, 0.133)"sv},
    {"YELLOW", "#f59e0b"sv},
    {"YELLOW_BRIGHT", "#fbbf24"sv},
    {"YELLOW_GLOW", "rgba(245, 158, 11, 0.133)"sv},
    {"BLUE", "#4f8ef7"sv},
    {"BLUE_BRIGHT", "#6ba3ff"sv},
    {"BLUE_DARK", "#2563eb"sv},
    {"BLUE_GLOW", "rgba(79, 142, 247, 0.133)"sv},
    {"ORANGE", "#f97316"sv},
    {"ORANGE_GLOW", "rgba(249, 115, 22, 0.133)"sv},
    {"PURPLE", "#a78bfa"sv},
    {"PURPLE_DARK", "#7c3aed"sv},
    {"CYAN", "#22d3ee"sv},
    {"TEAL", "#14b8a6"sv},
    {"BAR_BG", "#0d1220"sv},
    {"BAR_BORDER", "#1f2d45"sv},
    {"CHART_BG", "#0a0e1a"sv},
    {"CHART_GRID", "#141e35"sv},
    {"CHART_AXIS", "#4a5878"sv},
    {"CHART_CANDLE_UP", "#10b981"sv},
    {"CHART_CANDLE_DOWN", "#ef4444"sv},
    {"PNL_CARD_BG", "#111827"sv},
    {"PNL_ACCENT", "#2563eb"sv},
    {"PNL_DIVIDER", "#2a3550"sv},
    {"GRAD_START", "#0a0e1a"sv},
    {"GRAD_MID", "#111827"sv},
    {"GRAD_END", "#161d2e"sv},
    {"SHADOW", "rgba(0, 0, 0, 0.333)"sv},
    {"GLOW_BLUE", "rgba(79, 142, 247, 0.082)"sv},
    {"GLOW_GREEN", "rgba(16, 185, 129, 0.082)"sv},
};

// Has the same names in the same order as the dark table; a token added to only one of them would
// throw, or fall back, after a switch of theme. Accents are a step darker to show on pale grounds:
// BLUE here is the dark theme's BLUE_DARK, "#2563eb".
constexpr TokenEntry LIGHT_TABLE[] = {
    {"BG_MAIN", "#f8fafc"sv},
    {"BG_PANEL", "#ffffff"sv},
    {"BG_CARD", "#f1f5f9"sv},
    {"BG_ROW_A", "#ffffff"sv},
    {"BG_ROW_B", "#f8fafc"sv},
    {"BG_HOVER", "#e2e8f4"sv},
    {"BG_INPUT", "#ffffff"sv},
    {"BG_SELECTED", "#dbeafe"sv},
    {"BG_ELEVATED", "#ffffff"sv},
    {"BORDER", "#cbd5e1"sv},
    {"BORDER_DIM", "#e2e8f0"sv},
    {"BORDER_FOCUS", "#2563eb"sv},
    {"BORDER_STRONG", "#94a3b8"sv},
    {"BORDER_ACCENT", "rgba(37, 99, 235, 0.200)"sv},
    {"TEXT_MAIN", "#0f172a"sv},
    {"TEXT_DIM", "#475569"sv},
    {"TEXT_MUTED", "#94a3b8"sv},
    {"TEXT_DISABLED", "#cbd5e1"sv},
    {"TEXT_INVERSE", "#ffffff"sv},
    {"TEXT_LINK", "#2563eb"sv},
    {"TEXT_BRIGHT", "#020617"sv},
    {"GREEN", "#059669"sv},
    {"GREEN_BRIGHT", "#10b981"sv},
    {"GREEN_GLOW", "rgba(5, 150, 105, 0.133)"sv},
    {"RED", "#dc2626"sv},
    {"RED_BRIGHT", "#ef4444"sv},
    {"RED_GLOW", "rgba(220, 38, 38, 0.133)"sv},
    {"YELLOW", "#d97706"sv},
    {"YELLOW_BRIGHT", "#f59e0b"sv},
    {"YELLOW_GLOW", "rgba(217, 119, 6, 0.133)"sv},
    {"BLUE", "#2563eb"sv},
    {"BLUE_BRIGHT", "#3b82f6"sv},
    {"BLUE_DARK", "#1d4ed8"sv},
    {"BLUE_GLOW", "rgba(37, 99, 235, 0.133)"sv},
    {"ORANGE", "#ea580c"sv},
    {"ORANGE_GLOW", "rgba(234, 88, 12, 0.133)"sv},
    {"PURPLE", "#7c3aed"sv},
    {"PURPLE_DARK", "#6d28d9"sv},
    {"CYAN", "#0891b2"sv},
    {"TEAL", "#0d9488"sv},
    {"BAR_BG", "#f1f5f9"sv},
    {"BAR_BORDER", "#e2e8f0"sv},
    {"CHART_BG", "#ffffff"sv},
    {"CHART_GRID", "#f1f5f9"sv},
    {"CHART_AXIS", "#94a3b8"sv},
    {"CHART_CANDLE_UP", "#059669"sv},
    {"CHART_CANDLE_DOWN", "#dc2626"sv},
    {"PNL_CARD_BG", "#f8fafc"sv},
    {"PNL_ACCENT", "#2563eb"sv},
    {"PNL_DIVIDER", "#e2e8f0"sv},
    {"GRAD_START", "#f8fafc"sv},
    {"GRAD_MID", "#ffffff"sv},
    {"GRAD_END", "#f1f5f9"sv},
    {"SHADOW", "rgba(0, 0, 0, 0.082)"sv},
    {"GLOW_BLUE", "rgba(37, 99, 235, 0.063)"sv},
    {"GLOW_GREEN", "rgba(5, 150, 105, 0.063)"sv},
};

// The literal's type decides how an entry can be read: 9 is stored as int and 1.2 as double, and
// Typography::size accepts only int. Writing a size as 9.0 would make that call throw.
constexpr TokenEntry TYPOGRAPHY_COMPACT_TABLE[] = {
    {"FONT_UI", "Segoe UI"sv},
    {"FONT_DISPLAY", "Segoe UI Semibold, Segoe UI, sans-serif"sv},
    {"FONT_MONO", "Consolas, 'Cascadia Code', Monaco, 'Courier New', monospace"sv},
    {"FONT_NUMERIC", "Consolas, 'Cascadia Code', 'Courier New', monospace"sv},
    {"WEIGHT_NORMAL", "normal"sv},
    {"WEIGHT_MEDIUM", "500"sv},
    {"WEIGHT_SEMIBOLD", "600"sv},
    {"WEIGHT_BOLD", "bold"sv},
    {"WEIGHT_HEAVY", "800"sv},
    {"LINE_HEIGHT_TIGHT", 1.2},
    {"LINE_HEIGHT_NORMAL", 1.4},
    {"LINE_HEIGHT_RELAXED", 1.6},
    {"LINE_HEIGHT_LOG", 1.3},
    {"LETTER_TIGHT", "-0.3px"sv},
    {"LETTER_NORMAL", "0px"sv},
    {"LETTER_WIDE", "0.5px"sv},
    {"LETTER_CAPS", "0.8px"sv},
    {"SIZE_XS", 7},
    {"SIZE_SM", 8},
    {"SIZE_BODY", 9},
    {"SIZE_MD", 9},
    {"SIZE_LG", 10},
    {"SIZE_XL", 11},
    {"SIZE_2XL", 13},
    {"SIZE_3XL", 17},
    {"SIZE_DISPLAY", 20},
    {"SIZE_MONO", 8},
    {"SIZE_NUMERIC", 9},
};

// Differs from the compact table only in the SIZE_ entries; families, weights, line heights and
// letter spacing are repeated and must be edited in all three tables.
constexpr TokenEntry TYPOGRAPHY_NORMAL_TABLE[] = {
    {"FONT_UI", "Segoe UI"sv},
    {"FONT_DISPLAY", "Segoe UI Semibold, Segoe UI, sans-serif"sv},
    {"FONT_MONO", "Consolas, 'Cascadia Code', Monaco, 'Courier New', monospace"sv},
    {"FONT_NUMERIC", "Consolas, 'Cascadia Code', 'Courier New', monospace"sv},
    {"WEIGHT_NORMAL", "normal"sv},
    {"WEIGHT_MEDIUM", "500"sv},
    {"WEIGHT_SEMIBOLD", "600"sv},
    {"WEIGHT_BOLD", "bold"sv},
    {"WEIGHT_HEAVY", "800"sv},
    {"LINE_HEIGHT_TIGHT", 1.2},
    {"LINE_HEIGHT_NORMAL", 1.4},
    {"LINE_HEIGHT_RELAXED", 1.6},
    {"LINE_HEIGHT_LOG", 1.3},
    {"LETTER_TIGHT", "-0.3px"sv},
    {"LETTER_NORMAL", "0px"sv},
    {"LETTER_WIDE", "0.5px"sv},
    {"LETTER_CAPS", "0.8px"sv},
    {"SIZE_XS", 8},
    {"SIZE_SM", 9},
    {"SIZE_BODY", 10},
    {"SIZE_MD", 11},
    {"SIZE_LG", 12},
    {"SIZE_XL", 14},
    {"SIZE_2XL", 16},
    {"SIZE_3XL", 20},
    {"SIZE_DISPLAY", 24},
    {"SIZE_MONO", 10},
    {"SIZE_NUMERIC", 11},
};

// Most sizes are one point above normal; SIZE_2XL and SIZE_3XL gain two and SIZE_DISPLAY four.
constexpr TokenEntry TYPOGRAPHY_RELAXED_TABLE[] = {
    {"FONT_UI", "Segoe UI"sv},
    {"FONT_DISPLAY", "Segoe UI Semibold, Segoe UI, sans-serif"sv},
    {"FONT_MONO", "Consolas, 'Cascadia Code', Monaco, 'Courier New', monospace"sv},
    {"FONT_NUMERIC", "Consolas, 'Cascadia Code', 'Courier New', monospace"sv},
    {"WEIGHT_NORMAL", "normal"sv},
    {"WEIGHT_MEDIUM", "500"sv},
    {"WEIGHT_SEMIBOLD", "600"sv},
    {"WEIGHT_BOLD", "bold"sv},
    {"WEIGHT_HEAVY", "800"sv},
    {"LINE_HEIGHT_TIGHT", 1.2},
    {"LINE_HEIGHT_NORMAL", 1.4},
    {"LINE_HEIGHT_RELAXED", 1.6},
    {"LINE_HEIGHT_LOG", 1.3},
    {"LETTER_TIGHT", "-0.3px"sv},
    {"LETTER_NORMAL", "0px"sv},
    {"LETTER_WIDE", "0.5px"sv},
    {"LETTER_CAPS", "0.8px"sv},
    {"SIZE_XS", 9},
    {"SIZE_SM", 10},
    {"SIZE_BODY", 11},
    {"SIZE_MD", 12},
    {"SIZE_LG", 13},
    {"SIZE_XL", 15},
    {"SIZE_2XL", 18},
    {"SIZE_3XL", 22},
    {"SIZE_DISPLAY", 28},
    {"SIZE_MONO", 11},
    {"SIZE_NUMERIC", 12},
};

// Every value here must be a whole number, since Spacing reads entries as int without checking
// first. PROGRESS_MD has to stay at or below PROGRESS_LG: the sheet uses them as the minimum and
// maximum height of one progress bar.
constexpr TokenEntry SPACING_COMPACT_TABLE[] = {
    {"PAD_XS", 1},
    {"PAD_SM", 3},
    {"PAD_MD", 6},
    {"PAD_LG", 8},
    {"PAD_XL", 12},
    {"PAD_2XL", 16},
    {"GAP_XS", 1},
    {"GAP_SM", 3},
    {"GAP_MD", 5},
    {"GAP_LG", 8},
    {"GAP_XL", 10},
    {"RADIUS_SM", 3},
    {"RADIUS_MD", 4},
    {"RADIUS_LG", 6},
    {"RADIUS_XL", 8},
    {"RADIUS_PILL", 999},
    {"ROW_HEIGHT", 20},
    {"BTN_HEIGHT_SM", 24},
    {"BTN_HEIGHT_MD", 30},
    {"BTN_HEIGHT_LG", 36},
    {"INPUT_HEIGHT", 26},
    {"STATUS_BAR_H", 36},
    {"BUTTON_PANEL_H", 56},
    {"HEADER_H", 32},
    {"TAB_H", 28},
    {"PNL_WIDGET_H", 82},
    {"ICON_SM", 10},
    {"ICON_MD", 14},
    {"ICON_LG", 16},
    {"ICON_XL", 20},
    {"SEPARATOR", 1},
    {"SPLITTER", 1},
    {"PROGRESS_SM", 3},
    {"PROGRESS_MD", 6},
    {"PROGRESS_LG", 9},
};

// RADIUS_PILL and SEPARATOR are the only entries with the same value at each density.
constexpr TokenEntry SPACING_NORMAL_TABLE[] = {
    {"PAD_XS", 2},
    {"PAD_SM", 4},
    {"PAD_MD", 8},
    {"PAD_LG", 12},
    {"PAD_XL", 16},
    {"PAD_2XL", 24},
    {"GAP_XS", 2},
    {"GAP_SM", 4},
    {"GAP_MD", 8},
    {"GAP_LG", 12},
    {"GAP_XL", 16},
    {"RADIUS_SM", 4},
    {"RADIUS_MD", 6},
    {"RADIUS_LG", 10},
    {"RADIUS_XL", 14},
    {"RADIUS_PILL", 999},
    {"ROW_HEIGHT", 26},
    {"BTN_HEIGHT_SM", 28},
    {"BTN_HEIGHT_MD", 36},
    {"BTN_HEIGHT_LG", 44},
    {"INPUT_HEIGHT", 34},
    {"STATUS_BAR_H", 44},
    {"BUTTON_PANEL_H", 68},
    {"HEADER_H", 40},
    {"TAB_H", 36},
    {"PNL_WIDGET_H", 100},
    {"ICON_SM", 12},
    {"ICON_MD", 16},
    {"ICON_LG", 20},
    {"ICON_XL", 24},
    {"SEPARATOR", 1},
    {"SPLITTER", 2},
    {"PROGRESS_SM", 4},
    {"PROGRESS_MD", 8},
    {"PROGRESS_LG", 12},
};

// An even ICON_MD, here 18, halves exactly for the round radio indicator.
constexpr TokenEntry SPACING_RELAXED_TABLE[] = {
    {"PAD_XS", 3},
    {"PAD_SM", 6},
    {"PAD_MD", 10},
    {"PAD_LG", 16},
    {"PAD_XL", 20},
    {"PAD_2XL", 32},
    {"GAP_XS", 3},
    {"GAP_SM", 6},
    {"GAP_MD", 10},
    {"GAP_LG", 16},
    {"GAP_XL", 20},
    {"RADIUS_SM", 5},
    {"RADIUS_MD", 8},
    {"RADIUS_LG", 12},
    {"RADIUS_XL", 18},
    {"RADIUS_PILL", 999},
    {"ROW_HEIGHT", 28},
    {"BTN_HEIGHT_SM", 32},
    {"BTN_HEIGHT_MD", 40},
    {"BTN_HEIGHT_LG", 50},
    {"INPUT_HEIGHT", 36},
    {"STATUS_BAR_H", 52},
    {"BUTTON_PANEL_H", 80},
    {"HEADER_H", 48},
    {"TAB_H", 42},
    {"PNL_WIDGET_H", 120},
    {"ICON_SM", 14},
    {"ICON_MD", 18},
    {"ICON_LG", 24},
    {"ICON_XL", 28},
    {"SEPARATOR", 1},
    {"SPLITTER", 3},
    {"PROGRESS_SM", 5},
    {"PROGRESS_MD", 10},
    {"PROGRESS_LG", 14},
};

// The {name} mark is swapped in by TokenBag::at with a plain text search, not by fmt. Each of the
// three messages must contain it, or the replace throws std::out_of_range, and must end ready for
// the list of names.
constexpr std::string_view PALETTE_MISSING = "Colour token '{name}' not defined in palette. Available: ";
constexpr std::string_view TYPOGRAPHY_MISSING = "Typography token '{name}' not defined. Available: ";
constexpr std::string_view SPACING_MISSING = "Spacing token '{name}' not defined. Available: ";

}  // namespace

// The arrays above are private to this file; these constants are the form in which a bag receives
// them.
const TokenTable DARK_TOKENS{DARK_TABLE};
const TokenTable LIGHT_TOKENS{LIGHT_TABLE};
const TokenTable TYPOGRAPHY_COMPACT{TYPOGRAPHY_COMPACT_TABLE};
const TokenTable TYPOGRAPHY_NORMAL{TYPOGRAPHY_NORMAL_TABLE};
const TokenTable TYPOGRAPHY_RELAXED{TYPOGRAPHY_RELAXED_TABLE};
const TokenTable SPACING_COMPACT{SPACING_COMPACT_TABLE};
const TokenTable SPACING_NORMAL{SPACING_NORMAL_TABLE};
const TokenTable SPACING_RELAXED{SPACING_RELAXED_TABLE};

// Doubles go through fmt because it writes the shortest exact form: 1.2 gives "1.2", where
// std::to_string would give "1.200000".
std::string token_text(const TokenValue& value) {
  if (const auto* s = std::get_if<std::string_view>(&value)) return std::string(*s);
  if (const auto* d = std::get_if<double>(&value)) return fmt::format("{}", *d);
  return std::to_string(std::get<int>(value));
}

TokenBag::TokenBag(TokenTable table, std::string_view kind_message)
    : table_(table), kind_message_(kind_message) {}

// Matches the whole name, case included, and stops at the first hit, so a duplicate further down a
// table would never be seen. The pointer leads to the stored value, not a copy, and is null for an
// unknown name.
const TokenValue* TokenBag::find(std::string_view name) const {
  for (const auto& entry : table_) {
    if (entry.name == name) return &entry.value;
  }
  return nullptr;
}

// The message is put together only after a miss, so a successful lookup pays nothing for it.
const TokenValue& TokenBag::at(std::string_view name) const {
  if (const auto* value = find(name)) return *value;
  std::string message(kind_message_);
  // 6 is the length of "{name}". Asking Spacing for PAD gives "Spacing token 'PAD' not defined.
  // Available: PAD_XS, PAD_SM, " and so on through the table.
  message.replace(message.find("{name}"), 6, name);
  for (std::size_t i = 0; i < table_.size(); ++i) {
    if (i > 0) message += ", ";
    message += table_[i].name;
  }
  throw TokenNotFoundError(message);
}

std::string TokenBag::text(std::string_view name) const { return token_text(at(name)); }

bool TokenBag::contains(std::string_view name) const { return find(name) != nullptr; }

// An ordered object keeps the table's order of names, where the default json type would sort them.
nlohmann::ordered_json TokenBag::as_dict() const {
  auto out = nlohmann::ordered_json::object();
  for (const auto& entry : table_) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          // Text is copied into a std::string that the JSON value owns; int and double go in
          // unchanged and so remain numbers, not text.
          if constexpr (std::is_same_v<V, std::string_view>) {
            out[std::string(entry.name)] = std::string(v);
          } else {
            out[std::string(entry.name)] = v;
          }
        },
        entry.value);
  }
  return out;
}

Palette::Palette(TokenTable table) : TokenBag(table, PALETTE_MISSING) {}

// The fallback covers an unknown name only and is returned as given, without a check that it is a
// colour.
std::string Palette::get(std::string_view name, std::string_view fallback) const {
  const auto* value = find(name);
  return value ? token_text(*value) : std::string(fallback);
}

Typography::Typography(TokenTable table) : TokenBag(table, TYPOGRAPHY_MISSING) {}

// Fails in two ways with one exception type: an unknown name throws from at, and a known entry
// that is not an int throws here. LINE_HEIGHT_TIGHT, a double, and WEIGHT_MEDIUM, the text "500",
// are both refused.
int Typography::size(std::string_view name) const {
  const auto& value = at(name);
  if (const auto* i = std::get_if<int>(&value)) return *i;
  throw TokenNotFoundError(fmt::format("Typography token '{}' is not a whole number", name));
}

// Returns the value in its stored type, so the caller must check which of the three it holds;
// token_text does that when only text is wanted.
std::optional<TokenValue> Typography::get(std::string_view name) const {
  const auto* value = find(name);
  return value ? std::optional<TokenValue>(*value) : std::nullopt;
}

Spacing::Spacing(TokenTable table) : TokenBag(table, SPACING_MISSING) {}

// An unknown name throws TokenNotFoundError, but an entry that is not an int would throw
// std::bad_variant_access instead.
int Spacing::operator[](std::string_view name) const { return std::get<int>(at(name)); }

// The fallback replaces a missing name, not an entry of the wrong type, which still throws.
int Spacing::get(std::string_view name, int fallback) const {
  const auto* value = find(name);
  return value ? std::get<int>(*value) : fallback;
}

}  // namespace kestrelvane

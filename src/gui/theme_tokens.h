// The theme's token tables and the read-only bags that wrap one of them.
//
// A bag is made once over a constant table and never changes, so any thread
// may read one it holds; a change of theme or density makes a new bag. Names
// keep the table order in error messages and in as_dict.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace kestrelvane {

// Text (colours, families, weights, letter spacings), a decimal number (line
// heights) or a whole number (sizes in points, pixels).
using TokenValue = std::variant<std::string_view, double, int>;

struct TokenEntry {
  std::string_view name;
  TokenValue value;
};

using TokenTable = std::span<const TokenEntry>;

// Reading a token a bag lacks. The message names the token and every key of
// the bag; callers that probe for an optional token catch this (or use get).
class TokenNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value as style sheets write it: text as is, 1.3, 8.
std::string token_text(const TokenValue& value);

class TokenBag {
 public:
  TokenBag(TokenTable table, std::string_view kind_message);

  // The value of `name`; TokenNotFoundError when the bag lacks it.
  const TokenValue& at(std::string_view name) const;
  // The value as text (see token_text); TokenNotFoundError when missing.
  std::string text(std::string_view name) const;
  bool contains(std::string_view name) const;
  // The whole table, in order, as a new map.
  nlohmann::ordered_json as_dict() const;
  std::size_t size() const { return table_.size(); }
  TokenTable table() const { return table_; }

 protected:
  const TokenValue* find(std::string_view name) const;

 private:
  TokenTable table_;
  std::string_view kind_message_;  // "{name}" is replaced by the token's name
};

// Colours of one theme: "#rrggbb", or "rgba(r, g, b, a)" for a see-through
// one, handed to Qt as written. Never eight hexadecimal digits: Qt reads them
// with the alpha first.
class Palette : public TokenBag {
 public:
  explicit Palette(TokenTable table);
  std::string operator[](std::string_view name) const { return text(name); }
  std::string get(std::string_view name, std::string_view fallback = "#000000") const;
};

// Fonts of one density.
class Typography : public TokenBag {
 public:
  explicit Typography(TokenTable table);
  // Sizes in points and other whole numbers; throws for a missing or non-whole token.
  int size(std::string_view name) const;
  std::string operator[](std::string_view name) const { return text(name); }
  // Nothing when the bag lacks the token.
  std::optional<TokenValue> get(std::string_view name) const;
};

// Spacings of one density, whole pixels.
class Spacing : public TokenBag {
 public:
  explicit Spacing(TokenTable table);
  int operator[](std::string_view name) const;
  int get(std::string_view name, int fallback = 0) const;
};

// The constant tables, in their fixed order.
extern const TokenTable DARK_TOKENS;
extern const TokenTable LIGHT_TOKENS;
extern const TokenTable TYPOGRAPHY_COMPACT;
extern const TokenTable TYPOGRAPHY_NORMAL;
extern const TokenTable TYPOGRAPHY_RELAXED;
extern const TokenTable SPACING_COMPACT;
extern const TokenTable SPACING_NORMAL;
extern const TokenTable SPACING_RELAXED;

}  // namespace kestrelvane

// What a configuration load prepares once per rule, so that evaluations do
// not parse or interpret stored text again: the parsed expression of every
// derived side, or why it does not parse.
//
// Built with the immutable EngineConfig and shared read-only by concurrent
// evaluations.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/value.h"
#include "strategy/derived_expression.h"
#include "strategy/indicator_keys.h"
#include "strategy/indicator_resolver.h"
#include "strategy/price_columns.h"

namespace kestrelvane {

// The operator whose right side is a list of two sides, [lower, upper].
inline constexpr char BETWEEN[] = "between";

// The operators a rule compares its sides with.
enum class RuleOp : unsigned char { Greater, Less, GreaterEqual, LessEqual, Equal, NotEqual, Between };

// The operator named `text` ("between" included), or nothing; and its name.
std::optional<RuleOp> rule_op(std::string_view text);
std::string_view rule_op_text(RuleOp op);

struct CompiledSide {
  std::shared_ptr<const DerivedExpression> derived;  // a derived side whose expression parsed
  std::optional<long long> shift;                    // and its `shift`, when that reads as a whole number
  std::string error;                                 // a derived side that cannot be evaluated: why
  IndicatorSideKeysSlot indicator;                   // an indicator side, once evaluated

  // What the side reads, worked out from its map once, for a side whose
  // reading cannot stumble on its map: Untyped for every other (its map is
  // then read on each evaluation, with the logs and failures that brings).
  enum class Kind : unsigned char { Untyped, Scalar, Column, Indicator };
  Kind kind = Kind::Untyped;
  double scalar = 0.0;                 // Scalar: the value
  PriceColumn column = PriceColumn::Close;  // Column
  long long bars_back = 0;             // Column, Indicator: the shift
  std::optional<std::string> sub_col;  // Indicator: the output asked for, upper case
  std::string sub_col_text;            // ... as written

  // Read without its map: a typed kind, or a derived side with its shift.
  bool typed() const { return kind != Kind::Untyped || (derived && shift); }
};

struct CompiledRule {
  std::string text;  // rule_text of the rule
  // Why no frame can ever evaluate the rule (an unknown indicator, an
  // expression that does not parse ...); empty for a rule that can be.
  std::string problem;
  CompiledSide lhs;
  // The right side; for "between" with a list, its lower and upper bound.
  std::vector<CompiledSide> rhs;
  // A rule whose weight, operator and sides all read without the map: the
  // evaluation then takes these and never looks into the map.
  bool typed = false;
  double weight = 1.0;
  RuleOp op = RuleOp::Greater;
};

// A side map of type "derived": its `expression` parsed with its `params`.
// Any other side (or value) compiles to nothing. Never throws.
CompiledSide compile_side(const Json& side);

// Both sides of a rule map (nothing for a value that is not a map) and its
// problem. Never throws.
CompiledRule compile_rule(const Json& rule);

// Why no frame can evaluate `rule`, judged from the map alone; empty when
// nothing stands in the way. Indicator names are those of the engine's table.
std::string rule_problem(const Json& rule, const CompiledRule& compiled);

// Whether `side` is a map of type "derived".
bool is_derived_side(const Json& side);

// The derived side's expression parsed, or the error text of a side that has
// no usable expression ("Invalid expression at 3: ...", "... has no expression").
// Throws std::invalid_argument with that text. Used by the validator.
std::shared_ptr<const DerivedExpression> parse_derived_side(const Json& side);

}  // namespace kestrelvane

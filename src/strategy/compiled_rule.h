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
#include <vector>

#include "Utils/value.h"
#include "strategy/derived_expression.h"
#include "strategy/indicator_keys.h"
#include "strategy/indicator_resolver.h"

namespace kestrelvane {

// The operator whose right side is a list of two sides, [lower, upper].
inline constexpr char BETWEEN[] = "between";

struct CompiledSide {
  std::shared_ptr<const DerivedExpression> derived;  // a derived side whose expression parsed
  std::optional<long long> shift;                    // and its `shift`, when that reads as a whole number
  std::string error;                                 // a derived side that cannot be evaluated: why
  IndicatorSideKeysSlot indicator;                   // an indicator side, once evaluated
};

struct CompiledRule {
  std::string text;  // rule_text of the rule
  // Why no frame can ever evaluate the rule (an unknown indicator, an
  // expression that does not parse ...); empty for a rule that can be.
  std::string problem;
  CompiledSide lhs;
  // The right side; for "between" with a list, its lower and upper bound.
  std::vector<CompiledSide> rhs;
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

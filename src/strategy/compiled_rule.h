// What a configuration load prepares once per rule, so that evaluations do
// not parse or interpret stored text again: the parsed expression of every
// derived side, or why it does not parse.
//
// Built with the immutable EngineConfig and shared read-only by concurrent
// evaluations.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Utils/value.h"
#include "strategy/derived_expression.h"

namespace kestrelvane {

// The operator whose right side is a list of two sides, [lower, upper].
inline constexpr char BETWEEN[] = "between";

struct CompiledSide {
  std::shared_ptr<const DerivedExpression> derived;  // a derived side whose expression parsed
  std::string error;                                 // a derived side that cannot be evaluated: why
};

struct CompiledRule {
  CompiledSide lhs;
  // The right side; for "between" with a list, its lower and upper bound.
  std::vector<CompiledSide> rhs;
};

// A side map of type "derived": its `expression` parsed with its `params`.
// Any other side (or value) compiles to nothing. Never throws.
CompiledSide compile_side(const Json& side);

// Both sides of a rule map (nothing for a value that is not a map). Never throws.
CompiledRule compile_rule(const Json& rule);

// Whether `side` is a map of type "derived".
bool is_derived_side(const Json& side);

// The derived side's expression parsed, or the error text of a side that has
// no usable expression ("Invalid expression at 3: ...", "... has no expression").
// Throws std::invalid_argument with that text. Used by the validator.
std::shared_ptr<const DerivedExpression> parse_derived_side(const Json& side);

}  // namespace kestrelvane

// What a configuration load prepares once per rule, so that evaluations do
// not parse or interpret stored text again: the parsed expression of every
// derived side, or why it does not parse.
//
// Built with the immutable EngineConfig and shared read-only by concurrent
// evaluations.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Utils/value.h"
#include "strategy/derived_expression.h"
#include "strategy/indicator_resolver.h"

namespace kestrelvane {

// The operator whose right side is a list of two sides, [lower, upper].
inline constexpr char BETWEEN[] = "between";

// What an indicator side asks of one resolver on every evaluation: the name,
// the merged parameters and the cache keys made of them. Worked out on the
// side's first evaluation with that resolver, then only read.
struct IndicatorSideKeys {
  std::uint64_t resolver_id = 0;
  std::string name;      // lower case
  Json merged;           // the resolver's merged parameters
  std::string base_key;  // indicator_base_key
  std::string side_key;  // indicator_side_key
  // The resolver's prepared computation, or null.
  std::shared_ptr<const IndicatorResolver::Prepared> prepared;
};

// A copyable slot for the keys, safe to fill while other evaluations read it.
class IndicatorSideKeysSlot {
 public:
  IndicatorSideKeysSlot() = default;
  IndicatorSideKeysSlot(const IndicatorSideKeysSlot& other) : keys_(other.keys_.load()) {}
  IndicatorSideKeysSlot& operator=(const IndicatorSideKeysSlot& other) {
    keys_.store(other.keys_.load());
    return *this;
  }
  // The keys made for `resolver_id`, or null.
  std::shared_ptr<const IndicatorSideKeys> get(std::uint64_t resolver_id) const {
    auto keys = keys_.load();
    return keys && keys->resolver_id == resolver_id ? keys : nullptr;
  }
  void set(std::shared_ptr<const IndicatorSideKeys> keys) const { keys_.store(std::move(keys)); }

 private:
  mutable std::atomic<std::shared_ptr<const IndicatorSideKeys>> keys_;
};

struct CompiledSide {
  std::shared_ptr<const DerivedExpression> derived;  // a derived side whose expression parsed
  std::string error;                                 // a derived side that cannot be evaluated: why
  IndicatorSideKeysSlot indicator;                   // an indicator side, once evaluated
};

struct CompiledRule {
  std::string text;  // rule_text of the rule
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

// The engine configuration of a strategy: five rule groups of weighted rules,
// the conflict rule and the minimum confidence, as stored in the strategy
// record's `engine` map, and the texts made from it.
//
// An EngineConfig is built whole and never changed afterwards; the engine
// swaps it behind a shared_ptr, so an evaluation always sees one whole
// configuration. Rule maps are kept as stored (unknown keys included), next to
// what was prepared from them once (parsed expressions).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "Utils/value.h"
#include "strategy/compiled_rule.h"
#include "strategy/signal_types.h"

namespace kestrelvane {

struct RuleGroup {
  std::string logic = "AND";   // "AND"; anything else acts as OR
  bool enabled = true;
  Json rules = Json::array();  // rule maps {lhs, op, rhs, weight, ...}, each with a weight
  // One per rule of `rules`, in the same order; `compile()` rebuilds it after
  // `rules` changes.
  std::vector<CompiledRule> compiled;

  void compile();

  // {logic, rules, enabled}
  Json to_json() const;
};

struct EngineConfig {
  // In SIGNAL_GROUPS order; a group is absent only after the engine's cleanup.
  std::array<std::optional<RuleGroup>, GROUP_COUNT> groups;
  std::string conflict_resolution = "WAIT";  // upper case; "PRIORITY" takes BUY_CALL
  double min_confidence = 0.6;

  // Five default groups (AND, enabled, no rules), "WAIT", 0.6.
  static EngineConfig defaults();

  // Loads a configuration map as a newly built engine would: nothing of an
  // earlier configuration survives. Bad values fall back to their defaults
  // with a warning; only a value that is not a map at all returns nothing.
  static std::optional<EngineConfig> from_map(const Json& map);

  const RuleGroup* group(std::size_t index) const {
    return index < GROUP_COUNT && groups[index] ? &*groups[index] : nullptr;
  }

  // {group: {logic, rules, enabled}} for every group held; nothing else.
  Json to_dict() const;

  // One line per rule of an enabled group that no frame can evaluate, in
  // group order: "BUY_CALL rule 0 (EMAA(length=9) > 0 (w=1.0)): unknown indicator 'emaa'".
  std::vector<std::string> unevaluable_rules() const;
};

// A rule as people read it: "RSI(length=14) > 55 (w=2.0)", "CLOSE[1] > 100",
// "RSI between 40 and 60", "LOW <= low.rolling(5).min()".
// "Invalid rule" for a missing rule, "Error parsing rule" when a side cannot be read.
std::string rule_text(const Json& rule);

// The example configuration of a new strategy (RSI and ADX rules).
Json build_example_config();

}  // namespace kestrelvane

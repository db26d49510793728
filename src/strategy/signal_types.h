// The engine's side of the signal formats: the five rule groups, the neutral
// result and the rule entry of `rule_results`. `OptionSignal` and
// `SignalResult` themselves live in data/signal_types.h.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Utils/value.h"
#include "data/signal_types.h"

namespace kestrelvane {

// A value compares equal to its name.
inline bool operator==(OptionSignal signal, std::string_view name) { return option_signal_text(signal) == name; }

// The five rule groups in their fixed order; WAIT is a result, never a group.
inline constexpr std::size_t GROUP_COUNT = 5;
inline constexpr std::array<OptionSignal, GROUP_COUNT> SIGNAL_GROUPS{
    OptionSignal::BUY_CALL, OptionSignal::BUY_PUT, OptionSignal::EXIT_CALL, OptionSignal::EXIT_PUT,
    OptionSignal::HOLD};

// Position of a group in SIGNAL_GROUPS; nothing for WAIT.
std::optional<std::size_t> group_index(OptionSignal signal);
// The group named exactly `name`; nothing for "WAIT" and any other text.
std::optional<OptionSignal> group_from_name(std::string_view name);

// Returned whenever no evaluation can take place: WAIT, every group false with
// no entries and 0.0, `available` false, `threshold` 0.6 whatever the engine's
// minimum, "No data available for evaluation", no position.
SignalResult neutral_signal_result();

// One rule's outcome in `rule_results`.
struct RuleEntry {
  std::string rule;                  // the rule text
  bool result = false;
  std::optional<double> lhs_value;   // null: unresolved, or missing at the last bar
  std::optional<double> rhs_value;
  Json weight = 1.0;                 // a real; the stored value unconverted in an error entry
  Json lhs_shift = 0;                // the side's `shift` as stored, 0 when absent
  Json rhs_shift = 0;                // for "between": [lower's, upper's]
  std::string detail;                // "55.0000 > 50.0000 → ✓", or "ERROR: <error>"
  std::optional<std::string> error;  // only when evaluating the rule failed
  // A "between" rule's lower and upper bound, written as `rhs_value` [lower, upper].
  std::optional<std::array<std::optional<double>, 2>> rhs_bounds;

  // Keys rule, result, lhs_value, rhs_value, weight, lhs_shift, rhs_shift,
  // detail, then error when present.
  Json to_json() const;
  // The same map written over `into` in place (Utils/json_in_place.h).
  void write_json(Json& into) const;
};

}  // namespace kestrelvane

// Built-in preset rule lists that the strategy editor offers per signal group;
// choosing one appends its rules to the group being edited. Rules use the
// engine configuration's rule and side layout, including the operator
// "between" (right side a list [lower, upper]) and sides of type "derived"
// (an expression text, strategy/derived_expression.h).
//
// The table is built once on first use and read-only afterwards; every
// function may run on any thread and never throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/value.h"

namespace kestrelvane {

// Group name ("BUY_CALL", "BUY_PUT", "EXIT_CALL", "EXIT_PUT", "HOLD") -> list
// of presets {name, rules}, in the order the editor lists them.
const Json& PRESETS();

// Names of the group's presets in table order; empty for a group the table
// lacks.
std::vector<std::string> get_preset_names(std::string_view group);

// Rules of the first preset of the group whose name matches exactly
// (case-sensitive); an empty list when there is none. The reference stays
// valid for the life of the process; copy what you change.
const Json& get_preset_rules(std::string_view group, std::string_view name);

// The same rules as a copy, every rule lacking a weight given 1.0.
Json get_preset_with_weights(std::string_view group, std::string_view name);

// Side and rule builders the table is written with.
//
// Indicator side. `params` is copied without its "column" key; a text
// "column" (a legacy output column name such as "MACDh_12_26_9") becomes the
// output selector `sub_col` unless the caller gives one. `sub_col` and `shift`
// are written only when set.
Json _ind(std::string_view indicator, const Json& params = Json::object(), std::optional<int> shift = {},
          std::optional<std::string> sub_col = {});
Json _scalar(const Json& value);
Json _col(std::string_view column, std::optional<int> shift = {});
Json _derived(std::string_view expression, const Json& params = Json::object());
Json _rule(const Json& lhs, std::string_view op, const Json& rhs, double weight = 1.0);
Json _between(const Json& lhs, const Json& lower, const Json& upper, double weight = 1.0);

// The output selector a legacy column name gives for an indicator, or nothing.
std::optional<std::string> legacy_column_sub_col(std::string_view indicator, std::string_view column);

}  // namespace kestrelvane

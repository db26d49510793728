// The indicator catalogue the strategy editor shows while a user builds rules:
// categories, the parameters a new rule side starts with, parameter types and
// tooltips, the outputs of multi-output indicators, suggested weights, and the
// confidence helpers. Metadata only: the rule engine keeps its own tables
// (different defaults for several names) and never reads these.
//
// Every table is built once on first use and read-only afterwards, so any
// thread may call any function. No function throws: each logs its failure and
// returns the fallback its comment names. A name argument is matched in lower
// case unless said otherwise; std::nullopt stands for "no name given".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/value.h"

namespace kestrelvane {

// Category name -> indicator names, six categories in display order, 94 names.
const Json& INDICATOR_CATEGORIES();

// Every name of the categories, sorted; empty when building it failed.
const std::vector<std::string>& ALL_INDICATORS();

// Indicator name -> parameter name -> default value (73 entries). These are
// the values a new rule side starts with, not the engine's defaults.
const Json& INDICATOR_DEFAULT_PARAMS();

// "int", "float", "bool", "string" -> parameter names, tested in that order.
const Json& PARAMETER_TYPES();

// Parameter name -> tooltip text.
const Json& PARAMETER_DESCRIPTIONS();

// Indicator name -> suggested rule weight, plus "default" 1.0.
const Json& INDICATOR_WEIGHT_SUGGESTIONS();

// Signal group -> weight; profile -> minimum confidence.
const Json& SIGNAL_GROUP_WEIGHTS();
const Json& CONFIDENCE_THRESHOLD_SUGGESTIONS();

// One selectable output of a multi-output indicator: the engine's stable
// output key, the label the editor shows and its tooltip.
struct SubColumn {
  std::string key;
  std::string label;
  std::string description;
  bool operator==(const SubColumn&) const = default;
};

// Names of every indicator the indicator library offers, sorted; empty with a
// warning when it offers none.
std::vector<std::string> get_all_indicators();

// Copy of the registry defaults; empty for an unknown name; nothing: empty
// with a warning.
Json get_indicator_params(std::optional<std::string_view> name);

// Type of a parameter by the first list holding it (case-sensitive); "string"
// for a parameter in no list and (with a warning) for nothing.
std::string get_param_type(std::optional<std::string_view> parameter);

// Tooltip, or "No description available".
std::string get_param_description(std::optional<std::string_view> parameter);

// Copy of INDICATOR_CATEGORIES.
Json get_indicators_by_category();

// The name upper-cased; nothing gives "".
std::string get_indicator_display_name(std::optional<std::string_view> name);

// First category listing the name; "Others" for none and for nothing.
std::string get_indicator_category(std::optional<std::string_view> name);

// Whether the name is in ALL_INDICATORS; false for nothing.
bool validate_indicator(std::optional<std::string_view> name);

// Parameter name -> error text for every parameter that fails its type check;
// empty when all pass. A missing name gives {"indicator": "Indicator name is
// required"}; a null or non-map `parameters` gives an empty map.
Json validate_parameters(std::optional<std::string_view> name, const Json& parameters);

// {name, display_name, category, default_params, description, parameters};
// nothing: empty map with a warning.
Json get_indicator_help(std::optional<std::string_view> name);

// Suggested weight, else 1.0.
double get_suggested_weight(std::optional<std::string_view> name);

// Group weight, matched exactly; 1.0 for anything else.
double get_signal_group_weight(std::optional<std::string_view> group);

// Profile threshold, matched exactly; 0.6 for anything else.
double get_threshold_suggestion(std::optional<std::string_view> profile = "moderate");

// Weight of passed entries over the weight of all entries (a missing weight
// counts 1.0); 0.0 for no entries or a total not above 0.
double calculate_rule_confidence(const Json& rule_entries);

// {min 0.1, max 5.0, default 1.0, step 0.1, description}.
Json get_rule_weight_range();

// {color, label, status, percent} classifying a confidence against its
// threshold as PASS, NEAR (at least 0.7 of it) or FAIL, colours from the
// active palette.
Json get_confidence_display_info(double confidence, double threshold);

// Outputs of a multi-output indicator in the editor's order; empty for
// single-output and unknown names.
std::vector<SubColumn> get_indicator_sub_columns(std::optional<std::string_view> name);

bool is_multi_column_indicator(std::optional<std::string_view> name);

// Nothing to release; logs that it ran.
void cleanup_indicator_registry();

}  // namespace kestrelvane

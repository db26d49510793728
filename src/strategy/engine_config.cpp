/*
 * Turns a stored configuration map into an EngineConfig and back, and puts rules into words.
 * from_map starts from the default groups and replaces those that load_group can read; load_group
 * fills in missing weights and has the group compile its rules, so raw and prepared rules lie side
 * by side under the same index. unevaluable_rules later walks the prepared ones and reports the
 * problems found in them. rule_text, which compile also uses, answers a fixed text when a rule
 * cannot be read.
 */
#include "strategy/engine_config.h"

#include <exception>
#include <stdexcept>

#include "Utils/logging.h"
#include "Utils/number_format.h"
#include "Utils/text.h"

namespace kestrelvane {

namespace {

const Logger& engine_config_log() {
  static const Logger log = get_logger("strategy.dynamic_signal_engine");
  return log;
}

// Python's names for the value kinds, used in warnings and exception texts. Signed and unsigned
// integers share "int"; a kind not listed, a map above all, comes out as "dict".
std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::array: return "list";
    case Json::value_t::string: return "str";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_float: return "float";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::null: return "NoneType";
    default: return "dict";
  }
}

// The result points into `map`, so it is good only while that map lives unchanged. A key stored
// with null gives a pointer to a null value, not nullptr.
const Json* find(const Json& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// Keys missing from `g` keep RuleGroup's defaults. A rule that is not a map throws, and from_map
// then drops the whole group, not just that rule.
RuleGroup load_group(const Json& g) {
  RuleGroup out;
  if (const Json* logic = find(g, "logic")) out.logic = upper_text(py_str(*logic));
  if (const Json* rules = find(g, "rules"); rules && rules->is_array()) {
    Json kept = Json::array();
    for (const auto& r : *rules) {
      if (!r.is_object()) throw std::invalid_argument("a rule is a " + type_name(r) + ", not a map");
      Json rule = r;
      // Added only when the key is missing, so a stored null or text weight stays as it is.
      if (!rule.contains("weight")) rule["weight"] = 1.0;
      kept.push_back(std::move(rule));
    }
    out.rules = std::move(kept);
  }
  // Must follow the assignment of out.rules, since compile works from that list alone.
  out.compile();
  if (const Json* enabled = find(g, "enabled")) out.enabled = truthy(*enabled);
  return out;
}

// Side text: "?" when missing; scalars as stored; columns and indicators in
// upper case, indicators with their stored parameters, derived sides as their
// expression; all but scalars with "[n]" for a shift.
std::string side_text(const Json* side) {
  if (!side || side->is_null() || (side->is_object() && side->empty())) return "?";
  if (!side->is_object()) throw std::invalid_argument("side is not a map");
  const Json* type = find(*side, "type");
  // A missing or non-text type reads as an indicator, and so does an unknown one through the last
  // branch below.
  std::string kind = type && type->is_string() ? type->get<std::string>() : "indicator";
  // Returns before the shift is read, so a shift stored on a scalar is not shown.
  if (kind == "scalar") {
    const Json* value = find(*side, "value");
    return value ? py_str(*value) : "?";
  }
  std::string out;
  if (kind == "derived") {
    const Json* expression = find(*side, "expression");
    out = expression && truthy(*expression) ? py_str(*expression) : "?";
  } else if (kind == "column") {
    const Json* column = find(*side, "column");
    out = upper_text(column ? py_str(*column) : "close");
  } else {
    const Json* name = find(*side, "indicator");
    out = name && truthy(*name) ? upper_text(py_str(*name)) : "?";
    if (const Json* params = find(*side, "params"); params && params->is_object() && !params->empty()) {
      out += '(';
      bool first = true;
      for (const auto& [k, v] : params->items()) {
        if (!first) out += ", ";
        first = false;
        out += k + "=" + py_str(v);
      }
      out += ')';
    }
  }
  if (const Json* shift = find(*side, "shift")) {
    // A shift that to_whole cannot read counts as 0, and zero or negative shifts leave no mark: 1
    // gives "[1]", 0 gives nothing.
    long long n = to_whole(*shift).value_or(0);
    if (n > 0) out += "[" + std::to_string(n) + "]";
  }
  return out;
}

Json scalar_rule(const char* op, int value, double weight) {
  return Json{{"lhs", {{"type", "indicator"}, {"indicator", "rsi"}, {"params", {{"length", 14}}}}},
              {"op", op},
              {"rhs", {{"type", "scalar"}, {"value", value}}},
              {"weight", weight}};
}

}  // namespace

// Starts from an empty list, so calling it again replaces the earlier results instead of adding to
// them. A rule with a problem still gets its entry, which keeps the indexes matched.
void RuleGroup::compile() {
  compiled.clear();
  if (!rules.is_array()) return;
  compiled.reserve(rules.size());
  for (const auto& rule : rules) {
    compiled.push_back(compile_rule(rule));
    compiled.back().text = rule_text(rule);
  }
}

std::vector<std::string> EngineConfig::unevaluable_rules() const {
  std::vector<std::string> out;
  for (std::size_t g = 0; g < GROUP_COUNT; ++g) {
    const RuleGroup* group = this->group(g);
    if (!group || !group->enabled) continue;
    for (std::size_t r = 0; r < group->compiled.size(); ++r) {
      const CompiledRule& rule = group->compiled[r];
      // Rules without a problem are passed over but still counted: r is the position in the stored
      // list.
      if (rule.problem.empty()) continue;
      out.push_back(fmt::format("{} rule {} ({}): {}", option_signal_text(SIGNAL_GROUPS[g]), r, rule.text,
                                rule.problem));
    }
  }
  return out;
}

Json RuleGroup::to_json() const { return Json{{"logic", logic}, {"rules", rules}, {"enabled", enabled}}; }

EngineConfig EngineConfig::defaults() {
  EngineConfig c;
  for (auto& g : c.groups) g.emplace();
  return c;
}

std::optional<EngineConfig> EngineConfig::from_map(const Json& map) {
  const Logger& log = engine_config_log();
  if (map.is_null()) {
    log.warning("from_dict called without a configuration");
    return std::nullopt;
  }
  if (!map.is_object()) {
    log.warning("from_dict expected dict, got {}", type_name(map));
    return std::nullopt;
  }
  EngineConfig c = defaults();
  for (std::size_t i = 0; i < GROUP_COUNT; ++i) {
    const std::string name(option_signal_text(SIGNAL_GROUPS[i]));
    const Json* g = find(map, name.c_str());
    // No warning here: a missing or non-map group stays the default one set above.
    if (!g || !g->is_object()) continue;
    try {
      c.groups[i] = load_group(*g);
    } catch (const std::exception& e) {
      log.warning("Failed to load config for {}: {}", name, e.what());
      // One unreadable rule empties its group, back to AND, enabled and no rules, while the other
      // groups still load.
      c.groups[i] = RuleGroup{};
    }
  }
  if (const Json* conflict = find(map, "conflict_resolution")) c.conflict_resolution = upper_text(py_str(*conflict));
  if (const Json* min = find(map, "min_confidence")) {
    // Python's float(): numbers, flags and numeric texts.
    if (auto v = to_decimal(*min)) c.min_confidence = *v;
    else log.warning("Invalid min_confidence value: could not convert {} to a number", py_repr(*min));
  }
  return c;
}

Json EngineConfig::to_dict() const {
  Json out = Json::object();
  for (std::size_t i = 0; i < GROUP_COUNT; ++i)
    if (groups[i]) out[std::string(option_signal_text(SIGNAL_GROUPS[i]))] = groups[i]->to_json();
  return out;
}

std::string rule_text(const Json& rule) {
  if (rule.is_null() || (rule.is_object() && rule.empty())) return "Invalid rule";
  try {
    if (!rule.is_object()) throw std::invalid_argument("rule is not a map");
    const Json* op = find(rule, "op");
    const Json* rhs = find(rule, "rhs");
    std::string text = side_text(find(rule, "lhs")) + " " + (op ? py_str(*op) : "?") + " ";
    // Only a two-element list is worded as "a and b". Any other list goes to side_text, which
    // throws on it, and the rule reads "Error parsing rule".
    if (op && *op == BETWEEN && rhs && rhs->is_array() && rhs->size() == 2)
      text += side_text(&(*rhs)[0]) + " and " + side_text(&(*rhs)[1]);
    else
      text += side_text(rhs);
    if (const Json* weight = find(rule, "weight")) {
      // to_decimal also takes numeric texts, so text is turned away before it is asked.
      if (weight->is_string() || !to_decimal(*weight)) throw std::invalid_argument("weight is not a number");
      double w = *to_decimal(*weight);
      // A weight of exactly 1.0 is left out as the normal case; 2.0 adds " (w=2.0)".
      if (w != 1.0) text += " (w=" + fixed(w, 1) + ")";
    }
    return text;
  } catch (const std::exception&) {
    return "Error parsing rule";
  }
}

Json build_example_config() {
  try {
    auto group = [](const char* logic, Json rule) {
      return Json{{"logic", logic}, {"rules", Json::array({std::move(rule)})}, {"enabled", true}};
    };
    // Only the indicator's name is swapped; length 14 carries over from scalar_rule, giving
    // ADX(length=14) > 25.
    Json adx = scalar_rule(">", 25, 1.0);
    adx["lhs"]["indicator"] = "adx";
    return Json{{"BUY_CALL", group("AND", scalar_rule(">", 55, 2.0))},
                {"BUY_PUT", group("AND", scalar_rule("<", 45, 2.0))},
                {"EXIT_CALL", group("OR", scalar_rule(">", 75, 1.0))},
                {"EXIT_PUT", group("OR", scalar_rule("<", 25, 1.0))},
                {"HOLD", group("AND", std::move(adx))},
                {"conflict_resolution", "WAIT"},
                {"min_confidence", 0.6}};
  } catch (const std::exception& e) {
    engine_config_log().error("[build_example_config] Failed: {}", e.what());
    return Json::object();
  }
}

}  // namespace kestrelvane

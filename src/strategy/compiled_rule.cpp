#include "strategy/compiled_rule.h"

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>

#include "Utils/text.h"
#include "strategy/indicator_engine.h"
#include "strategy/price_columns.h"

namespace kestrelvane {

bool is_derived_side(const Json& side) {
  if (!side.is_object()) return false;
  auto type = side.find("type");
  return type != side.end() && type->is_string() && type->get_ref<const std::string&>() == "derived";
}

std::shared_ptr<const DerivedExpression> parse_derived_side(const Json& side) {
  auto expression = side.find("expression");
  if (expression == side.end() || !expression->is_string() || trim(expression->get_ref<const std::string&>()).empty())
    throw std::invalid_argument("derived side has no expression");
  auto params = side.find("params");
  const Json none = nullptr;
  if (params != side.end() && !params->is_null() && !params->is_object())
    throw std::invalid_argument("derived side 'params' is not a map");
  return DerivedExpression::parse(expression->get_ref<const std::string&>(), params == side.end() ? none : *params);
}

CompiledSide compile_side(const Json& side) {
  CompiledSide out;
  if (!is_derived_side(side)) return out;
  try {
    out.derived = parse_derived_side(side);
    const auto shift = side.find("shift");
    out.shift = shift == side.end() ? std::optional<long long>(0) : to_whole(*shift);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

namespace {

const std::array<std::string_view, 7> OPERATORS = {">", "<", ">=", "<=", "==", "!=", BETWEEN};

// What stands in the way of one side, as its evaluation would find it.
std::string side_problem(const Json& side, const CompiledSide& compiled) {
  if (!side.is_object()) return "side " + py_repr(side) + " is not a map";
  if (!compiled.error.empty()) return compiled.error;
  const auto type = side.find("type");
  const std::string kind = type != side.end() && type->is_string() ? type->get<std::string>() : "indicator";
  if (kind == "derived") return {};
  if (kind == "scalar") {
    const auto value = side.find("value");
    if (value != side.end() && !to_decimal(*value)) return "scalar value " + py_repr(*value) + " is not a number";
    return {};
  }
  if (kind == "column") {
    const auto raw = side.find("column");
    const std::string column = raw == side.end() ? "close" : lower_text(py_str(*raw));
    if (!price_column(column) && column != "oi") return "unknown column '" + py_str(*raw) + "'";
    return {};
  }
  const auto raw = side.find("indicator");
  if (raw == side.end() || !truthy(*raw)) return "indicator side has no indicator";
  const std::string name = lower_text(py_str(*raw));
  if (!INDICATOR_DEFAULTS().contains(name)) return "unknown indicator '" + py_str(*raw) + "'";
  const auto params = side.find("params");
  if (params != side.end() && !params->is_null() && !params->is_object())
    return "params of '" + name + "' is not a map";
  return {};
}

}  // namespace

std::string rule_problem(const Json& rule, const CompiledRule& compiled) {
  if (!rule.is_object()) return "the rule is not a map";
  if (const auto weight = rule.find("weight"); weight != rule.end() && !to_decimal(*weight))
    return "weight " + py_repr(*weight) + " is not a number";
  const auto op = rule.find("op");
  const Json& op_value = op == rule.end() ? Json(">") : *op;
  if (!op_value.is_string() ||
      std::find(OPERATORS.begin(), OPERATORS.end(), op_value.get_ref<const std::string&>()) == OPERATORS.end())
    return "unknown operator " + py_repr(op_value);
  const auto lhs = rule.find("lhs");
  if (std::string p = side_problem(lhs == rule.end() ? Json::object() : *lhs, compiled.lhs); !p.empty()) return p;
  const auto rhs = rule.find("rhs");
  const Json& right = rhs == rule.end() ? Json::object() : *rhs;
  if (op_value == BETWEEN && right.is_array()) {
    if (right.size() != 2) return "'between' needs two right sides [lower, upper], got " + std::to_string(right.size());
    for (std::size_t i = 0; i < 2; ++i)
      if (std::string p = side_problem(right[i], compiled.rhs[i]); !p.empty()) return p;
    return {};
  }
  return side_problem(right, compiled.rhs.empty() ? CompiledSide{} : compiled.rhs[0]);
}

CompiledRule compile_rule(const Json& rule) {
  CompiledRule out;
  if (!rule.is_object()) {
    out.problem = rule_problem(rule, out);
    return out;
  }
  if (auto lhs = rule.find("lhs"); lhs != rule.end()) out.lhs = compile_side(*lhs);
  auto rhs = rule.find("rhs");
  if (rhs == rule.end()) {
    out.problem = rule_problem(rule, out);
    return out;
  }
  if (rhs->is_array()) {
    for (const auto& side : *rhs) out.rhs.push_back(compile_side(side));
  } else {
    out.rhs.push_back(compile_side(*rhs));
  }
  out.problem = rule_problem(rule, out);
  return out;
}

}  // namespace kestrelvane

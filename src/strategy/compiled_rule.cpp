#include "strategy/compiled_rule.h"

#include <exception>
#include <stdexcept>

#include "Utils/text.h"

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
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

CompiledRule compile_rule(const Json& rule) {
  CompiledRule out;
  if (!rule.is_object()) return out;
  if (auto lhs = rule.find("lhs"); lhs != rule.end()) out.lhs = compile_side(*lhs);
  auto rhs = rule.find("rhs");
  if (rhs == rule.end()) return out;
  if (rhs->is_array()) {
    for (const auto& side : *rhs) out.rhs.push_back(compile_side(side));
  } else {
    out.rhs.push_back(compile_side(*rhs));
  }
  return out;
}

}  // namespace kestrelvane

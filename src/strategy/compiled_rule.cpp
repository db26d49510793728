/*
 * Reads a JSON rule once and keeps the result as a CompiledRule: its sides, weight and operator in
 * typed form, and a text naming the first thing wrong with it. compile_rule compiles the sides
 * first, since rule_problem reports the errors they recorded and type_rule checks whether they
 * came out typed. Bad content in a side does not throw out of compile_side; it leaves the side
 * untyped or with an error text. Being untyped is not itself a problem: a side on the column "oi"
 * is valid yet stays untyped.
 */
#include "strategy/compiled_rule.h"

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <utility>

#include "Utils/text.h"
#include "strategy/indicator_engine.h"
#include "strategy/price_columns.h"

namespace kestrelvane {

// The text must be exactly "derived". A map without a type is not derived, and compile_side then
// treats it as an indicator side.
bool is_derived_side(const Json& side) {
  if (!side.is_object()) return false;
  auto type = side.find("type");
  return type != side.end() && type->is_string() && type->get_ref<const std::string&>() == "derived";
}

// Throws std::invalid_argument for a missing, non-text or blank expression and for params that are
// neither null nor a map; compile_side turns the exception into the side's error text.
std::shared_ptr<const DerivedExpression> parse_derived_side(const Json& side) {
  auto expression = side.find("expression");
  if (expression == side.end() || !expression->is_string() || trim(expression->get_ref<const std::string&>()).empty())
    throw std::invalid_argument("derived side has no expression");
  auto params = side.find("params");
  // A named null lets the conditional below yield a reference either way, so present params are
  // passed on without a copy, and missing params act like an explicit null.
  const Json none = nullptr;
  if (params != side.end() && !params->is_null() && !params->is_object())
    throw std::invalid_argument("derived side 'params' is not a map");
  return DerivedExpression::parse(expression->get_ref<const std::string&>(), params == side.end() ? none : *params);
}

namespace {

// Read in both directions, by rule_op and rule_op_text. An operator without a row here is unknown
// to the first and shown as "?" by the second.
constexpr std::pair<std::string_view, RuleOp> RULE_OPS[] = {
    {">", RuleOp::Greater}, {"<", RuleOp::Less},      {">=", RuleOp::GreaterEqual}, {"<=", RuleOp::LessEqual},
    {"==", RuleOp::Equal},  {"!=", RuleOp::NotEqual}, {BETWEEN, RuleOp::Between}};

}  // namespace

std::optional<RuleOp> rule_op(std::string_view text) {
  for (const auto& [name, op] : RULE_OPS)
    if (name == text) return op;
  return std::nullopt;
}

std::string_view rule_op_text(RuleOp op) {
  for (const auto& [name, value] : RULE_OPS)
    if (value == op) return name;
  return "?";
}

namespace {

// A scalar, column or indicator side's reading worked out once; the kind
// stays Untyped where its evaluation would warn, fail or fall back.
void type_side(const Json& side, std::string_view kind, CompiledSide& out) {
  // Each branch sets the kind last, so an early return leaves the side Untyped. A missing value
  // reads as 0, while one that to_decimal cannot read ends here.
  if (kind == "scalar") {
    const auto value = side.find("value");
    const std::optional<double> v = value == side.end() ? std::optional<double>(0.0) : to_decimal(*value);
    if (!v) return;
    out.scalar = *v;
    out.kind = CompiledSide::Kind::Scalar;
    return;
  }
  const auto shift = side.find("shift");
  // A missing shift means 0 bars back; an unreadable one leaves the side untyped. Scalars have
  // already returned, so their shift is not looked at.
  const std::optional<long long> back = shift == side.end() ? std::optional<long long>(0) : to_whole(*shift);
  if (!back) return;
  if (kind == "column") {
    const auto raw = side.find("column");
    const std::optional<PriceColumn> column = price_column(raw == side.end() ? "close" : lower_text(py_str(*raw)));
    if (!column) return;  // open interest, bar times, unknown names
    out.column = *column;
    out.bars_back = *back;
    out.kind = CompiledSide::Kind::Column;
    return;
  }
  const auto name = side.find("indicator");
  // Any type other than "scalar" or "column" reaches this point and is read as an indicator. Only
  // the presence of a name is checked here; whether the indicator exists is judged in
  // side_problem.
  if (name == side.end() || !truthy(*name) || lower_text(py_str(*name)).empty()) return;
  const auto params = side.find("params");
  if (params != side.end() && !params->is_null() && !params->is_object()) return;
  if (const auto sub_col = side.find("sub_col"); sub_col != side.end() && truthy(*sub_col)) {
    // Both spellings are kept: the text as given and its upper-case form.
    out.sub_col_text = py_str(*sub_col);
    out.sub_col = upper_text(out.sub_col_text);
  }
  out.bars_back = *back;
  out.kind = CompiledSide::Kind::Indicator;
}

}  // namespace

CompiledSide compile_side(const Json& side) {
  CompiledSide out;
  if (!side.is_object()) return out;
  if (!is_derived_side(side)) {
    const auto type = side.find("type");
    try {
      type_side(side, type != side.end() && type->is_string() ? std::string_view(type->get_ref<const std::string&>())
                                                            : std::string_view("indicator"),
                out);
    } catch (const std::exception&) {
      // The exception may come after some members were filled in, such as the sub_col text, so the
      // half-read side is replaced by a blank one.
      out = CompiledSide{};
    }
    return out;
  }
  try {
    out.derived = parse_derived_side(side);
    const auto shift = side.find("shift");
    // A missing shift becomes 0, while one that to_whole cannot read leaves the optional empty
    // without setting an error.
    out.shift = shift == side.end() ? std::optional<long long>(0) : to_whole(*shift);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

namespace {

// What stands in the way of one side, as its evaluation would find it.
std::string side_problem(const Json& side, const CompiledSide& compiled) {
  if (!side.is_object()) return "side " + py_repr(side) + " is not a map";
  // The text left by a failed derived parse comes first, which is why the derived branch below has
  // nothing more to check.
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
    // "oi" is accepted by name because it is a valid column that price_column does not resolve.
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

// Checks weight, operator, left side and right side in that order and returns the first fault, or
// an empty string. A missing lhs or rhs is judged as an empty map, which gives "indicator side has
// no indicator".
std::string rule_problem(const Json& rule, const CompiledRule& compiled) {
  if (!rule.is_object()) return "the rule is not a map";
  if (const auto weight = rule.find("weight"); weight != rule.end() && !to_decimal(*weight))
    return "weight " + py_repr(*weight) + " is not a number";
  const auto op = rule.find("op");
  // The conditional yields a temporary; binding it to a const reference keeps it alive until the
  // function returns.
  const Json& op_value = op == rule.end() ? Json(">") : *op;
  if (!op_value.is_string() || !rule_op(op_value.get_ref<const std::string&>()))
    return "unknown operator " + py_repr(op_value);
  const auto lhs = rule.find("lhs");
  if (std::string p = side_problem(lhs == rule.end() ? Json::object() : *lhs, compiled.lhs); !p.empty()) return p;
  const auto rhs = rule.find("rhs");
  const Json& right = rhs == rule.end() ? Json::object() : *rhs;
  if (op_value == BETWEEN && right.is_array()) {
    // The size is checked before compiled.rhs is indexed, which relies on compile_rule adding one
    // entry for each list element. Three right sides give "... got 3".
    if (right.size() != 2) return "'between' needs two right sides [lower, upper], got " + std::to_string(right.size());
    for (std::size_t i = 0; i < 2; ++i)
      if (std::string p = side_problem(right[i], compiled.rhs[i]); !p.empty()) return p;
    return {};
  }
  // A list under any operator but "between" arrives here whole and is reported as not a map. A
  // single map under "between" is judged as one side and may pass, though type_rule leaves such a
  // rule untyped.
  return side_problem(right, compiled.rhs.empty() ? CompiledSide{} : compiled.rhs[0]);
}

namespace {

// The weight and operator of a rule whose sides are typed, read once.
void type_rule(const Json& rule, CompiledRule& out) {
  // A missing weight counts as 1. Nothing is written to the result until each check has passed, so
  // an untyped rule never carries a half-read weight or operator.
  const auto weight = rule.find("weight");
  const std::optional<double> w = weight == rule.end() ? std::optional<double>(1.0) : to_decimal(*weight);
  const auto op_at = rule.find("op");
  const Json default_op = ">";
  const Json& op_value = op_at == rule.end() ? default_op : *op_at;
  if (!w || !op_value.is_string()) return;
  const std::optional<RuleOp> op = rule_op(op_value.get_ref<const std::string&>());
  const auto lhs = rule.find("lhs"), rhs = rule.find("rhs");
  if (!op || lhs == rule.end() || !lhs->is_object() || !out.lhs.typed() || rhs == rule.end()) return;
  if (*op == RuleOp::Between) {
    // "between" with anything but a list of two maps takes the map's own path.
    if (!rhs->is_array() || rhs->size() != 2 || out.rhs.size() != 2) return;
    for (std::size_t i = 0; i < 2; ++i)
      if (!(*rhs)[i].is_object() || !out.rhs[i].typed()) return;
  } else if (!rhs->is_object() || out.rhs.size() != 1 || !out.rhs[0].typed()) {
    return;
  }
  out.weight = *w;
  out.op = *op;
  out.typed = true;
}

}  // namespace

CompiledRule compile_rule(const Json& rule) {
  CompiledRule out;
  if (!rule.is_object()) {
    out.problem = rule_problem(rule, out);
    return out;
  }
  if (auto lhs = rule.find("lhs"); lhs != rule.end()) out.lhs = compile_side(*lhs);
  auto rhs = rule.find("rhs");
  if (rhs == rule.end()) {
    // Without a right side there is nothing to type, so the rule leaves with its problem text and
    // stays untyped.
    out.problem = rule_problem(rule, out);
    return out;
  }
  if (rhs->is_array()) {
    // Elements are compiled in list order, so out.rhs[i] belongs to the i-th side of the rule;
    // rule_problem and type_rule pair them by that index.
    for (const auto& side : *rhs) out.rhs.push_back(compile_side(side));
  } else {
    out.rhs.push_back(compile_side(*rhs));
  }
  out.problem = rule_problem(rule, out);
  type_rule(rule, out);
  return out;
}

}  // namespace kestrelvane

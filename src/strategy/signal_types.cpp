#include "strategy/signal_types.h"

namespace kestrelvane {

namespace {

Json optional_real(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::optional<std::size_t> group_index(OptionSignal signal) {
  if (signal == OptionSignal::WAIT) return std::nullopt;
  return static_cast<std::size_t>(signal);
}

std::optional<OptionSignal> group_from_name(std::string_view name) {
  for (OptionSignal g : SIGNAL_GROUPS)
    if (option_signal_text(g) == name) return g;
  return std::nullopt;
}

SignalResult neutral_signal_result() {
  SignalResult r;
  r.signal = OptionSignal::WAIT;
  r.signal_value = "WAIT";
  for (OptionSignal g : SIGNAL_GROUPS) {
    const std::string name(option_signal_text(g));
    r.fired[name] = false;
    r.raw_fired[name] = false;
    r.rule_results[name] = Json::array();
    r.confidence[name] = 0.0;
  }
  r.indicator_values = Json::object();
  r.conflict = false;
  r.available = false;
  r.threshold = 0.6;
  r.explanation = "No data available for evaluation";
  r.position_context.reset();
  return r;
}

Json RuleEntry::to_json() const {
  Json out = Json::object();
  out["rule"] = rule;
  out["result"] = result;
  out["lhs_value"] = optional_real(lhs_value);
  out["rhs_value"] = rhs_bounds ? Json::array({optional_real((*rhs_bounds)[0]), optional_real((*rhs_bounds)[1])})
                               : optional_real(rhs_value);
  out["weight"] = weight;
  out["lhs_shift"] = lhs_shift;
  out["rhs_shift"] = rhs_shift;
  out["detail"] = detail;
  if (error) out["error"] = *error;
  return out;
}

}  // namespace kestrelvane

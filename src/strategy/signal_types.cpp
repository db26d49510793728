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

namespace {

// The maps of every neutral result, built once and shared.
class NeutralDetails final : public SignalDetails {
 public:
  std::optional<double> confidence_of(std::string_view group) const override {
    if (group_from_name(group)) return 0.0;
    return std::nullopt;
  }

 protected:
  Json build_map(Member m) const override {
    Json out = Json::object();
    if (m == INDICATOR_VALUES) return out;
    for (OptionSignal g : SIGNAL_GROUPS) {
      const std::string name(option_signal_text(g));
      switch (m) {
        case RULE_RESULTS: out[name] = Json::array(); break;
        case CONFIDENCE: out[name] = 0.0; break;
        default: out[name] = false; break;
      }
    }
    return out;
  }
  std::string build_explanation() const override { return "No data available for evaluation"; }
};

}  // namespace

SignalResult neutral_signal_result() {
  static const auto details = std::make_shared<const NeutralDetails>();
  SignalResult r;
  r.signal = OptionSignal::WAIT;
  r.signal_value = "WAIT";
  r.conflict = false;
  r.available = false;
  r.threshold = 0.6;
  r.position_context.reset();
  r.set_details(details);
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

/*
 * Converts rule groups to indices and names, supplies the neutral result and writes rule entries
 * as JSON. Neutral results all share one immutable details object, and to_json goes through
 * write_json, so the two forms cannot drift apart.
 */
#include "strategy/signal_types.h"

#include "Utils/json_in_place.h"

namespace kestrelvane {

std::optional<std::size_t> group_index(OptionSignal signal) {
  if (signal == OptionSignal::WAIT) return std::nullopt;
  // Holds only while the enumerators of the five groups are numbered 0 to 4 in SIGNAL_GROUPS
  // order.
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
    // This map is not keyed by group, so it stays an empty object.
    if (m == INDICATOR_VALUES) return out;
    for (OptionSignal g : SIGNAL_GROUPS) {
      const std::string name(option_signal_text(g));
      switch (m) {
        case RULE_RESULTS: out[name] = Json::array(); break;
        case CONFIDENCE: out[name] = 0.0; break;
        // Any member without a case of its own gets false for each group, so a new one with
        // another value type needs its own case.
        default: out[name] = false; break;
      }
    }
    return out;
  }
  std::string build_explanation() const override { return "No data available for evaluation"; }
};

}  // namespace

SignalResult neutral_signal_result() {
  // Initialised once even when several threads make the first call together.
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
  Json out;
  write_json(out);
  return out;
}

void RuleEntry::write_json(Json& into) const {
  MapWriter out(into);
  set_text(out.slot("rule"), rule);
  out.slot("result") = result;
  set_real(out.slot("lhs_value"), lhs_value);
  Json& rhs = out.slot("rhs_value");
  // Bounds take precedence over rhs_value: with 40 and 60 the slot becomes [40, 60], lower first,
  // whatever rhs_value holds.
  if (rhs_bounds) {
    Json::array_t& bounds = set_list(rhs, 2);
    set_real(bounds[0], (*rhs_bounds)[0]);
    set_real(bounds[1], (*rhs_bounds)[1]);
  } else {
    set_real(rhs, rhs_value);
  }
  assign_in_place(out.slot("weight"), weight);
  assign_in_place(out.slot("lhs_shift"), lhs_shift);
  assign_in_place(out.slot("rhs_shift"), rhs_shift);
  set_text(out.slot("detail"), detail);
  if (error) set_text(out.slot("error"), *error);
  out.finish();
}

}  // namespace kestrelvane

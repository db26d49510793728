#include "strategy/standard_indicator_resolver.h"

#include "strategy/indicator_engine.h"

namespace kestrelvane {

namespace {

class StandardIndicators final : public IndicatorResolver {
 public:
  Json merged_parameters(std::string_view name, const Json& params) const override {
    try {
      return _merge_indicator_params(name, params);
    } catch (const std::invalid_argument&) {
      // Not a map: the computation reports it and gives nothing.
      return params;
    }
  }

  IndicatorOutputs compute(const CandleFrame& frame, std::string_view name, const Json& merged) const override {
    return _compute_indicator_normalised(frame, name, merged);
  }

  const Series* pick_default(const IndicatorOutputs& outputs, std::string_view name) const override {
    return _pick_default_series(outputs, name);
  }
};

}  // namespace

std::shared_ptr<const IndicatorResolver> standard_indicator_resolver() {
  static const auto resolver = std::make_shared<const StandardIndicators>();
  return resolver;
}

}  // namespace kestrelvane

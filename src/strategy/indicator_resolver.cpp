#include "strategy/indicator_resolver.h"

namespace kestrelvane {

const Series* find_output(const IndicatorOutputs& outputs, std::string_view key) {
  for (const auto& [k, series] : outputs)
    if (k == key) return &series;
  return nullptr;
}

namespace {

// Resolves nothing: the stand-in until the indicator computations exist.
class NoIndicators final : public IndicatorResolver {
 public:
  Json merged_parameters(std::string_view, const Json& params) const override {
    return params.is_object() ? params : Json::object();
  }
  IndicatorOutputs compute(const CandleFrame&, std::string_view, const Json&) const override { return {}; }
  const Series* pick_default(const IndicatorOutputs& outputs, std::string_view) const override {
    if (const Series* main = find_output(outputs, "MAIN")) return main;
    return outputs.empty() ? nullptr : &outputs.front().second;
  }
};

}  // namespace

std::shared_ptr<const IndicatorResolver> engine_indicator_resolver() {
  static const auto resolver = std::make_shared<const NoIndicators>();
  return resolver;
}

}  // namespace kestrelvane

/*
 * Scans an indicator's outputs in order for the first exact key match, and hands engines the
 * standard resolver as their default.
 */
#include "strategy/indicator_resolver.h"

#include "strategy/standard_indicator_resolver.h"

namespace kestrelvane {

const Series* find_output(const IndicatorOutputs& outputs, std::string_view key) {
  for (const auto& [k, series] : outputs)
    if (k == key) return &series;
  return nullptr;
}

std::shared_ptr<const IndicatorResolver> engine_indicator_resolver() { return standard_indicator_resolver(); }

}  // namespace kestrelvane

// The rule engine's access to the indicator computations of
// strategy/indicator_engine.h, through the IndicatorResolver seam. Stateless:
// one shared instance serves every engine and every thread.
#pragma once

#include <memory>

#include "strategy/indicator_resolver.h"

namespace kestrelvane {

// The resolver backed by the engine's indicator table and computations.
std::shared_ptr<const IndicatorResolver> standard_indicator_resolver();

}  // namespace kestrelvane

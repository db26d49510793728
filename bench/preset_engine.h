// An engine of preset rules for the strategy benchmarks: `per_group` rules in
// each of the five groups, taken from that group's presets in turn.
#pragma once

#include <cstddef>

#include "strategy/presets.h"

namespace kestrelvane::bench {

inline Json preset_engine(std::size_t per_group) {
  Json engine = Json::object();
  engine["conflict_resolution"] = "WAIT";
  for (const auto& [group, presets] : PRESETS().items()) {
    Json rules = Json::array();
    for (std::size_t i = 0; rules.size() < per_group; ++i) {
      for (const auto& r : presets[i % presets.size()]["rules"])
        if (rules.size() < per_group) rules.push_back(r);
    }
    engine[group] = Json{{"logic", "AND"}, {"enabled", true}, {"rules", rules}};
  }
  return engine;
}

}  // namespace kestrelvane::bench

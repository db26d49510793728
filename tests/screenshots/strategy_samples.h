// The sample engine the strategy views show: a BUY_CALL preset, conflict
// PRIORITY and a disabled HOLD group.
#pragma once

#include "strategy/presets.h"

namespace kestrelvane::shots {

inline Json sample_engine() {
  Json engine = Json::object();
  engine["conflict_resolution"] = "PRIORITY";
  engine["BUY_CALL"] = {{"logic", "AND"},
                        {"enabled", true},
                        {"rules", get_preset_rules("BUY_CALL", get_preset_names("BUY_CALL").front())}};
  engine["HOLD"] = {{"logic", "OR"}, {"enabled", false}, {"rules", Json::array()}};
  return engine;
}

}  // namespace kestrelvane::shots

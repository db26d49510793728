// What the engine's source files share: its logger and the trade state.
#pragma once

#include "Utils/logging.h"
#include "data/trade_state_manager.h"

namespace kestrelvane::engine_detail {

inline const Logger& log() {
  static const Logger log = get_logger("new_main");
  return log;
}

inline TradeState& state() { return state_manager().get_state(); }

}  // namespace kestrelvane::engine_detail

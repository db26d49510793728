// What the engine's source files share: its logger and the trade state.
#pragma once

#include <string_view>

#include "Utils/errors.h"
#include "Utils/logging.h"
#include "Utils/redact.h"
#include "data/trade_state_manager.h"

namespace kestrelvane::engine_detail {

inline const Logger& engine_log() {
  static const Logger log = get_logger("new_main");
  return log;
}

inline TradeState& state() { return state_manager().get_state(); }

// One step whose failure must not end its caller: TokenExpiredError goes on,
// any other failure is logged as `failure` followed by the error.
template <typename F>
void isolated(std::string_view failure, F&& work) {
  try {
    work();
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    engine_log().error("{}{}", failure, redact(e.what()));
  }
}

}  // namespace kestrelvane::engine_detail

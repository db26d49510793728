#include "trade/expected_position.h"

#include "data/trade_state_manager.h"

namespace kestrelvane {
namespace {

std::vector<long long> order_ids(const TradeState& state) {
  std::vector<long long> ids;
  for (const auto& r : state.orders()) ids.push_back(r.id);
  return ids;
}

}  // namespace

ExpectedPosition open_position_now() {
  const TradeState& state = state_manager().get_state();
  const auto before = order_ids(state);
  const StateSnapshot s = state.get_snapshot();
  // Rows are never reused, so the same rows before and after mean one trade throughout.
  if (order_ids(state) != before) return {};
  return {s.current_position, s.current_trading_symbol, s.current_buy_price, s.current_trade_started_time, before};
}

}  // namespace kestrelvane

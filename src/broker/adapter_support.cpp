/*
 * Implements the parts that broker adapters have in common: construction, the wiring of the
 * retrying call, order requests built from a position or another order, and the shutdown of a
 * feed. A derived adapter passes its identity up, and its overrides of the triage and inspection
 * hooks are reached through the closures that _call puts into a CallSpec. The free functions take
 * the logger, broker or contract form they need as arguments and keep no state. Expected failures
 * come back as an empty value, a failed read or a flag, while a failed construction is logged and
 * rethrown.
 */
#include "broker/adapter_support.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "Utils/OptionSymbolBuilder.h"
#include "Utils/value.h"
#include "Utils/redact.h"
#include "Utils/time_utils.h"
#include "Utils/ws_client.h"
#include "data/trade_state.h"
#include "broker/brokerage_setting.h"

namespace kestrelvane {

// ------------------------------------------------------------------ the adapter skeleton

BrokerAdapter::BrokerAdapter(AdapterIdentity identity, TradeState* state, std::shared_ptr<BrokerageSetting> setting)
    : state_(state),
      setting_(std::move(setting)),
      identity_(std::move(identity)),
      log_(get_logger("broker." + identity_.key)) {
  // The logger must exist by now, because a failure in this body is logged before it is rethrown.
  // It is built from identity_.key, not from the moved-from parameter, so identity_ has to stay
  // declared before log_.
  _construct([&] {
    if (!setting_) {
      throw std::invalid_argument(identity_.missing_setting.empty()
                                      ? "BrokerageSetting must be provided for " + identity_.class_name + "."
                                      : identity_.missing_setting);
    }
    // These are copies taken once; a later change to the setting does not reach credentials_.
    credentials_ = {setting_->client_id(), setting_->secret_key(), setting_->redirect_uri()};
    remember_secret(credentials_.secret_key);
    if (state_ && state_->token()) remember_secret(*state_->token());
  });
}

std::optional<Json> BrokerAdapter::_look_up_unnamed_order(std::string_view context,
                                                          const std::function<OrderLookup()>& find_order) const {
  const std::string where = identity_.class_name + "." + std::string(context);
  log_.warning("[{}] Order accepted without an order id; looking it up by its tag", where);
  // Without a lookup function the outcome counts as unknown, which ends like an absent order: an
  // ERROR line and no reply.
  const OrderLookup found = find_order ? find_order() : OrderLookup::unknown();
  if (found.outcome == OrderLookup::Outcome::Found) return found.reply;
  log_.error("[{}] Order without an id {} by its tag; not placed", where,
             found.outcome == OrderLookup::Outcome::Absent ? "not found" : "could not be looked up");
  return std::nullopt;
}

void BrokerAdapter::_use_token(const std::optional<std::string>& token) const {
  // Masking comes before the state gets the token, so that a line logged while it is being stored
  // cannot show it.
  if (token) remember_secret(*token);
  if (state_) state_->set_token(token);
}

void BrokerAdapter::_log_construction_failure(const std::exception& e) const {
  log_.critical("{}{}", identity_.failure_head, redact(e.what()));
}

std::optional<Json> BrokerAdapter::_call(const std::function<Json()>& func, const std::string& context,
                                         std::function<OrderLookup()> find_order, int max_retries,
                                         double base_delay) {
  CallSpec call_spec;
  call_spec.prefix = identity_.call_prefix;
  call_spec.context = context;
  call_spec.max_retries = max_retries;
  call_spec.base_delay = base_delay;
  call_spec.inspect = [this](const Json& reply) { _inspect_reply(reply); };
  call_spec.triage = [this](const std::exception& e, int attempt) { return _triage(e, attempt); };
  // This has to be read before the move in the next statement, since a moved-from std::function
  // may no longer tell whether it held a target.
  call_spec.submits_order = static_cast<bool>(find_order);
  call_spec.find_order = std::move(find_order);
  return _run_call(func, call_spec);
}

// Every error ends the call here, whatever the attempt number; an adapter that wants retries must
// override this.
CallVerdict BrokerAdapter::_triage(const std::exception& e, int) const {
  return CallVerdict::give_up("Unexpected: " + redact(e.what()));
}

void BrokerAdapter::_inspect_reply(const Json&) const {}

// ------------------------------------------------------------------ shared operations

BalanceRead balance_answer(std::optional<double> available, double capital_reserve, std::string_view what) {
  // NaN and infinity are refused here because they would pass through the subtraction and look
  // like an answer. The result is not clamped: 50000 available with a reserve of 60000 is answered
  // as -10000.
  if (!available || !std::isfinite(*available)) return BalanceRead::failed(std::string(what) + " missing or unreadable");
  return BalanceRead::of(*available - capital_reserve);
}

std::optional<DateTime> read_token_time(const Logger& log, const Json& value, std::string_view what) {
  if (!value.is_string()) return std::nullopt;
  const std::string text(trim(value.get<std::string>()));
  if (text.empty()) return std::nullopt;
  try {
    const auto t = DateTime::parse_iso(text);
    // Thrown into the handler below, so that a parse without a result and a parse that throws end
    // in the same ERROR line.
    if (!t) throw std::invalid_argument("not an ISO 8601 date-time: '" + text + "'");
    return ist_localize(*t);
  } catch (const std::exception& e) {
    log.error("Error parsing token {}: {}", what, e.what());
    return std::nullopt;
  }
}

std::optional<std::string> option_symbol_in_form(const Logger& log, std::string_view cls, const ContractForm& form,
                                                 const std::string& underlying, double spot_price,
                                                 const std::string& option_type, int weeks_offset,
                                                 int lookback_strikes) {
  try {
    const auto params =
        OptionSymbolBuilder::get_option_params(underlying, spot_price, option_type, weeks_offset, lookback_strikes);
    if (!params) return std::nullopt;
    return form(*params);
  } catch (const std::exception& e) {
    log.error("[{}.build_option_symbol] {}", cls, redact(e.what()));
    return std::nullopt;
  }
}

std::vector<std::string> option_chain_in_form(const Logger& log, std::string_view cls, const ContractForm& form,
                                              const std::string& underlying, double spot_price,
                                              const std::string& option_type, int weeks_offset, int itm, int otm) {
  try {
    std::vector<std::string> out;
    for (const auto& p :
         OptionSymbolBuilder::get_all_option_params(underlying, spot_price, option_type, weeks_offset, itm, otm))
      if (auto s = form(p); s && !s->empty()) out.push_back(*s);
    return out;
  } catch (const std::exception& e) {
    log.error("[{}.build_option_chain] {}", cls, redact(e.what()));
    // A failure part-way drops the symbols already collected, so a caller never gets a truncated
    // chain.
    return {};
  }
}

OrderRequest exit_order_request(const BaseBroker& broker, const std::string& symbol, int qty,
                                std::optional<int> side) {
  OrderRequest r;
  r.symbol = symbol;
  r.qty = qty;
  // The side is that of the position held, not of the order. An absent side or the buy code gives
  // a sell; any other value gives a buy. The sign of qty plays no part.
  r.side = side.value_or(broker.side_buy()) == broker.side_buy() ? broker.side_sell() : broker.side_buy();
  r.order_type = broker.market_order_type();
  return r;
}

OrderRequest stoploss_order_request(const BaseBroker& broker, const OrderRequest& request) {
  OrderRequest r = request;
  // The order type is always overwritten, while the side is filled in only when absent; everything
  // else in the caller's request is carried over.
  r.order_type = broker.stoploss_market_order_type();
  if (!r.side) r.side = broker.side_sell();
  return r;
}

OrderRequest market_sell_request(const BaseBroker& broker, const std::string& symbol, int qty) {
  OrderRequest r;
  r.symbol = symbol;
  r.qty = qty;
  r.side = broker.side_sell();
  r.order_type = broker.market_order_type();
  return r;
}

bool close_feed_socket(const Logger& log, const std::shared_ptr<WsClient>& ws, std::string_view error_prefix) {
  if (!ws) return true;
  try {
    return ws->close(std::chrono::milliseconds(2000));
  } catch (const std::exception& e) {
    log.warning("{}{}", error_prefix, redact(e.what()));
    // A caller cannot tell this from a completed close except by the log; false is kept for a
    // close that ran out of time.
    return true;
  }
}

// The callback runs synchronously, so the caller must not hold a lock that the callback may need.
void report_closed_by_user(const Logger& log, const CloseCallback& on_close, std::string_view cls) {
  if (!on_close) return;
  try {
    on_close("disconnected by user");
  } catch (const std::exception& e) {
    log.warning("[{}] Error in close callback: {}", cls, redact(e.what()));
  }
}

}  // namespace kestrelvane

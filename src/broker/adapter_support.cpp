#include "broker/adapter_support.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <random>

#include "Utils/OptionSymbolBuilder.h"
#include "Utils/value.h"
#include "Utils/time_utils.h"
#include "Utils/ws_client.h"

namespace kestrelvane {

std::optional<DateTime> read_token_time(const Logger& log, const Json& value, std::string_view what) {
  if (!value.is_string()) return std::nullopt;
  const std::string text(trim(value.get<std::string>()));
  if (text.empty()) return std::nullopt;
  try {
    const auto t = DateTime::parse_iso(text);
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
    return {};
  }
}

OrderRequest exit_order_request(const BaseBroker& broker, const std::string& symbol, int qty,
                                std::optional<int> side) {
  OrderRequest r;
  r.symbol = symbol;
  r.qty = qty;
  r.side = side.value_or(broker.side_buy()) == broker.side_buy() ? broker.side_sell() : broker.side_buy();
  r.order_type = broker.market_order_type();
  return r;
}

OrderRequest stoploss_order_request(const BaseBroker& broker, const OrderRequest& request) {
  OrderRequest r = request;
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

std::string new_order_tag() {
  static std::mutex m;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(m);
  return fmt::format("kv{:012x}", rng() & 0xffffffffffffULL);
}

bool is_order_tag(std::string_view text) {
  return text.size() == 14 && text.starts_with("kv") &&
         text.find_first_not_of("0123456789abcdef", 2) == std::string_view::npos;
}

bool close_feed_socket(const Logger& log, const std::shared_ptr<WsClient>& ws, std::string_view error_prefix) {
  if (!ws) return true;
  try {
    return ws->close(std::chrono::milliseconds(2000));
  } catch (const std::exception& e) {
    log.warning("{}{}", error_prefix, redact(e.what()));
    return true;
  }
}

void report_closed_by_user(const Logger& log, const CloseCallback& on_close, std::string_view cls) {
  if (!on_close) return;
  try {
    on_close("disconnected by user");
  } catch (const std::exception& e) {
    log.warning("[{}] Error in close callback: {}", cls, redact(e.what()));
  }
}

}  // namespace kestrelvane

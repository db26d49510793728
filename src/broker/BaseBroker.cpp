// The parts of the broker interface that need nothing beyond the clock: the
// layouts' JSON forms, identity, token-expiry arithmetic and symbol splitting.
// The shared broker core (rate limiter, token check, retry, paper wrappers,
// option and balance helpers) lives in its own file.
#include "broker/BaseBroker.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "Utils/logging.h"
#include "broker/broker_call.h"

namespace kestrelvane {

namespace {

Json number_or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json NormalizedTick::to_json() const {
  Json j = Json::object();
  j["symbol"] = symbol;
  j["ltp"] = ltp;
  j["timestamp"] = timestamp;
  j["bid"] = number_or_null(bid);
  j["ask"] = number_or_null(ask);
  j["volume"] = number_or_null(volume);
  j["oi"] = number_or_null(oi);
  j["open"] = number_or_null(open);
  j["high"] = number_or_null(high);
  j["low"] = number_or_null(low);
  j["close"] = number_or_null(close);
  // Tested for presence as well, so a sequence of 0 is still written; when absent, the key itself
  // is left out rather than set to null.
  if (sequence) j["sequence"] = *sequence;
  if (ltq) j["ltq"] = *ltq;
  return j;
}

WsHandle BaseBroker::create_typed_websocket(TickSink, TickCallback on_tick, ConnectCallback on_connect,
                                            CloseCallback on_close, ErrorCallback on_error) {
  // The typed sink is unnamed and dropped here. The other callbacks arrived by value, so they can
  // be moved on.
  return create_websocket(std::move(on_tick), std::move(on_connect), std::move(on_close), std::move(on_error));
}

Json BrokerOptionQuote::to_json() const {
  Json j = Json::object();
  j["ltp"] = number_or_null(ltp);
  j["bid"] = number_or_null(bid);
  j["ask"] = number_or_null(ask);
  j["high"] = number_or_null(high);
  j["low"] = number_or_null(low);
  j["open"] = number_or_null(open);
  j["close"] = number_or_null(close);
  j["volume"] = number_or_null(volume);
  j["oi"] = number_or_null(oi);
  return j;
}

std::string BaseBroker::class_name() const {
  // BaseBroker is polymorphic, so typeid on the object gives the adapter's own class, not the
  // base.
  const char* mangled = typeid(*this).name();
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, which must go back through free and not delete; on
  // failure it returns null and the mangled name is used instead.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  // Namespaces and template arguments are not part of the name logs show.
  if (auto lt = name.find('<'); lt != std::string::npos) name.erase(lt);
  // Must come after the cut at '<': a template argument can hold "::" itself. "a::Feed<b::X>"
  // becomes "a::Feed" and then "Feed"; the other order would leave "X>".
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

std::string BaseBroker::broker_type() const {
  std::string name = class_name();
  constexpr std::string_view suffix = "Broker";
  // The size test comes first because the subtraction is unsigned and would wrap for a shorter
  // name. For "FyersBroker", 11 - 6 = 5, so the text from index 5 matches and "Fyers" remains.
  if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.erase(name.size() - suffix.size());
  }
  return lower_text(name);
}

std::optional<double> BaseBroker::token_remaining_seconds() const {
  auto expiry = token_expiry();
  if (!expiry) return std::nullopt;
  double seconds = std::chrono::duration<double>(*expiry - now_utc()).count();
  // An expiry already past gives a negative difference, which is raised to 0.0.
  return std::max(0.0, seconds);
}

bool BaseBroker::is_token_expired() const {
  auto expiry = token_expiry();
  // Equality counts as expired, which agrees with token_remaining_seconds giving 0.0 at that
  // instant. An unknown expiry gives false.
  return expiry && now_utc() >= *expiry;
}

std::string BaseBroker::to_string() const { return "<" + class_name() + ">"; }

std::optional<double> BaseBroker::get_fill_price(const std::string& /*broker_order_id*/) { return std::nullopt; }

std::optional<std::string> BaseBroker::sell_at_current(const std::string& symbol, int qty,
                                                       const std::string& client_tag) {
  OrderRequest r;
  r.symbol = symbol;
  r.qty = qty;
  // Side and order type come from the virtual accessors, so an adapter with its own codes gets
  // those. Product type and prices stay absent, leaving them to place_order's defaults.
  r.side = side_sell();
  r.order_type = market_order_type();
  r.client_tag = client_tag;
  return place_order(r);
}

BrokerRead<std::vector<Json>> BaseBroker::read_positions() {
  return BrokerRead<std::vector<Json>>::failed(class_name() + " cannot tell a failed positions read from none");
}

BrokerRead<std::vector<Json>> BaseBroker::read_orderbook() {
  return BrokerRead<std::vector<Json>>::failed(class_name() + " cannot tell a failed order-book read from none");
}

BrokerRead<double> BaseBroker::read_balance(double /*capital_reserve*/) {
  return BrokerRead<double>::failed(class_name() + " cannot tell a failed balance read from none");
}

void BaseBroker::_on_token_recovered() {
  // One logger, created on the first call and shared by all adapters; the broker key in the
  // message tells them apart.
  static const Logger log = get_logger("broker");
  log.info("[{}] Token recovered, resuming operations", broker_type());
}

std::pair<std::string, std::string> BaseBroker::_split_symbol(const std::string& symbol) const {
  if (symbol.empty()) return {"NSE", ""};
  // The order of separators decides, not their position: "a|b:c" splits at ':' into ("A|B", "c").
  // A leading separator gives an empty exchange, not "NSE".
  for (char sep : {':', '|'}) {
    if (auto pos = symbol.find(sep); pos != std::string::npos) {
      return {upper_text(symbol.substr(0, pos)), symbol.substr(pos + 1)};
    }
  }
  return {"NSE", symbol};
}

}  // namespace kestrelvane

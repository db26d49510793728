#include "broker/ZerodhaBroker.h"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>

#include "Utils/OptionSymbolBuilder.h"
#include "Utils/http_client.h"
#include "Utils/json_read.h"
#include "Utils/logging.h"
#include "Utils/redact.h"
#include "Utils/time_utils.h"
#include "Utils/ws_client.h"
#include "broker/BrokerFactory.h"
#include "broker/token_times.h"
#include "broker/chunks.h"
#include "broker/broker_hosts.h"
#include "broker/adapter_support.h"
#include "broker/brokerage_setting.h"
#include "broker/zerodha/kite_ticks.h"
#include "data/trade_state.h"
#include "db/settings_crud.h"

namespace kestrelvane {

namespace {

std::string zerodha_rest_host() { return broker_host("zerodha", "rest", kite::DEFAULT_REST_HOST); }

std::string id_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.dump();
  return {};
}

std::string range_text(const DateTime& t) { return t.strftime("%Y-%m-%d %H:%M:%S"); }

// A cancel or modification is done only when Kite names the order it was asked about.
bool names_order(const std::optional<Json>& reply, const std::string& order_id) {
  if (!reply || !reply->is_object()) return false;
  return id_text(reply->value("order_id", Json())) == order_id;
}

}  // namespace

// ------------------------------------------------------------------ triage

CallVerdict zerodha_triage(const std::exception& e, int attempt) {
  const std::string n = std::to_string(attempt);
  const std::string what = redact(e.what());
  if (const auto* api = dynamic_cast<const BrokerApiError*>(&e)) {
    if (api->kind == kite::TOKEN_EXCEPTION) return CallVerdict::token_expired(what, true, "Token error: " + what);
    const bool server_side = !api->code.empty() && api->code[0] == '5';
    if (api->kind == kite::NETWORK_EXCEPTION)
      return CallVerdict::retry("Network error, retry " + n + ": " + what, server_side && api->code != "429");
    if (api->kind == kite::DATA_EXCEPTION || api->kind == kite::INPUT_EXCEPTION)
      return CallVerdict::give_up("Data/Input error: " + what);
    if (api->kind == kite::GENERAL_EXCEPTION) return CallVerdict::retry("General error, retry " + n + ": " + what, true);
    return CallVerdict::give_up("Unexpected: " + what);
  }
  if (const auto* http = dynamic_cast<const BrokerHttpError*>(&e)) {
    if (http->status == 429) return CallVerdict::retry("Network error, retry " + n + ": " + what, false);
    if (http->status >= 500) return CallVerdict::retry("General error, retry " + n + ": " + what, true);
    return CallVerdict::give_up("Data/Input error: " + what);
  }
  if (is_network_failure(e))
    return CallVerdict::retry("Connection error, retry " + n + ": " + what, may_have_reached(e));
  return CallVerdict::give_up("Unexpected: " + what);
}

// ------------------------------------------------------------------ construction

ZerodhaBroker::ZerodhaBroker(TradeState* state, std::shared_ptr<BrokerageSetting> setting)
    : BrokerAdapter({"zerodha", "ZerodhaBroker", "[ZerodhaBroker.", "[ZerodhaBroker.constructor] ", ""}, state,
                    std::move(setting)) {
  _construct([&] {
    http_ = std::make_unique<HttpClient>();
    const std::optional<std::string> token = _load_token_record();
    _set_access_token(token);
    if (token) {
      log().info("ZerodhaBroker: access token loaded from DB");
      if (is_token_expired()) log().warning("Zerodha token is expired at load time");
    } else {
      log().warning("ZerodhaBroker: no access token found — please authenticate");
    }
    _token_expiry_check_interval = 60.0;
    ws_closed_ = false;
    log().info("ZerodhaBroker initialized");
  });
}

ZerodhaBroker::~ZerodhaBroker() { cleanup(); }

std::optional<std::string> ZerodhaBroker::_load_token_record() {
  const Json record = tokens().get();
  const Json access = record.value("access_token", Json());
  std::optional<std::string> token;
  if (access.is_string() && !access.get<std::string>().empty()) token = access.get<std::string>();
  auto expiry = read_token_time(log(), record.value("expires_at", Json()), "expiry");
  auto issued = read_token_time(log(), record.value("issued_at", Json()), "issued at");
  _token_times.set(std::move(expiry), std::move(issued));
  return token;
}

void ZerodhaBroker::_set_access_token(const std::optional<std::string>& token) {
  auto s = std::make_shared<Session>();
  s->api_key = credentials_.client_id;
  s->access_token = token.value_or("");
  session_.set(std::move(s));
  if (token) _use_token(*token);
}

void ZerodhaBroker::_on_token_recovered() {
  log().info("[ZerodhaBroker] Token recovered, reloading from DB");
  try {
    const auto token = _load_token_record();
    if (token) {
      _set_access_token(token);
      log().info("[ZerodhaBroker] Kite client re-initialized with new token");
    }
  } catch (const std::exception& e) {
    log().error("[ZerodhaBroker._on_token_recovered] {}", redact(e.what()));
  }
}

std::string ZerodhaBroker::get_login_url() const {
  if (credentials_.client_id.empty()) return {};
  return kite::login_url(broker_host("zerodha", "login", kite::DEFAULT_LOGIN_HOST), credentials_.client_id);
}

std::optional<std::string> ZerodhaBroker::generate_session(const std::string& request_token) {
  return _best_effort("generate_session", std::nullopt, [&]() -> std::optional<std::string> {
    if (request_token.empty()) throw std::invalid_argument("no request token");
    const Json data = kite::unwrap(
        http_->send(kite::to_http(kite::session_token_request(credentials_.client_id, request_token, credentials_.secret_key), zerodha_rest_host(),
                                  credentials_.client_id, "")));
    const Json& t = data.is_object() ? key_in(data, "access_token") : Json();
    if (!t.is_string() || t.get<std::string>().empty()) throw std::runtime_error("no access_token in the reply");
    const std::string token = t.get<std::string>();
    _set_access_token(token);
    const DateTime now = ist_now();
    const DateTime expires = next_session_end(now, 6, 0);  // Kite ends every session at 06:00
    if (!tokens().save_token(token, "", now.isoformat(), expires.isoformat()))
      throw std::runtime_error("the token record could not be saved");
    _load_token_record();
    log().info("ZerodhaBroker: session generated and token saved");
    return token;
  });
}

// ------------------------------------------------------------------ requests

Json ZerodhaBroker::_send(const kite::WireRequest& request) const {
  const auto s = session_.get();
  if (!s) throw std::runtime_error("Kite session is not available");
  return kite::unwrap(http_->send(kite::to_http(request, zerodha_rest_host(), s->api_key, s->access_token)));
}

CallVerdict ZerodhaBroker::_triage(const std::exception& e, int attempt) const { return zerodha_triage(e, attempt); }

void ZerodhaBroker::_quote_slot() {
  double wait = 0.0;
  {
    std::lock_guard lock(quote_mutex_);
    const double now = _wall_seconds();
    const double next = last_quote_time_ + 1.0;
    wait = next - now;
    last_quote_time_ = wait > 0 ? next : now;
  }
  _sleep(wait);
}

// ------------------------------------------------------------------ symbols and instruments

std::optional<std::string> ZerodhaBroker::_format_symbol(const std::string& symbol) {
  if (symbol.empty()) return std::nullopt;
  return kite::format_symbol(symbol);
}

std::pair<std::string, std::string> ZerodhaBroker::_split_symbol(const std::string& symbol) const {
  return kite::split_symbol(symbol);
}

std::string ZerodhaBroker::_to_interval(const std::string& interval) { return kite::history_interval(interval).kite; }

std::optional<std::string> ZerodhaBroker::_params_to_symbol(const OptionParams* params) {
  if (!params) return std::nullopt;
  return kite::option_symbol(params->underlying, params->compact_core);
}

std::optional<std::string> ZerodhaBroker::build_option_symbol(const std::string& underlying, double spot_price,
                                                              const std::string& option_type, int weeks_offset,
                                                              int lookback_strikes) {
  return option_symbol_in_form(
      log(), "ZerodhaBroker", [this](const OptionParams& p) { return _params_to_symbol(&p); }, underlying, spot_price,
      option_type, weeks_offset, lookback_strikes);
}

std::shared_ptr<const kite::InstrumentMaster> ZerodhaBroker::_instrument_master() {
  {
    std::lock_guard lock(master_mutex_);
    if (master_) return master_;
  }
  std::lock_guard load(master_load_mutex_);
  {
    std::lock_guard lock(master_mutex_);
    if (master_) return master_;  // loaded by the caller we waited for
  }
  try {
    const auto body = _call(
        [this]() -> Json {
          const auto s = session_.get();
          if (!s) throw std::runtime_error("Kite session is not available");
          const HttpResponse res =
              http_->send(kite::to_http(kite::instruments_request(), zerodha_rest_host(), s->api_key, s->access_token));
          const std::string type = lower_text(res.header("Content-Type").value_or(""));
          if (res.ok() && type.find("json") == std::string::npos) return Json(res.body);
          return kite::unwrap(res);  // an error envelope or a failure status throws here
        },
        "load_instruments");
    if (!body || !body->is_string()) throw std::runtime_error("no instrument list");
    auto master = std::make_shared<const kite::InstrumentMaster>(kite::parse_instruments(body->get<std::string>()));
    log().info("ZerodhaBroker: loaded {} instruments", master->rows);
    std::lock_guard lock(master_mutex_);
    master_ = master;
    return master_;
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    log().error("ZerodhaBroker: instrument load failed: {}", redact(e.what()));
    return nullptr;
  }
}

std::optional<long long> ZerodhaBroker::_get_instrument_token(const std::string& exchange,
                                                              const std::string& tradingsymbol) {
  const std::string key = exchange + ":" + tradingsymbol;
  {
    std::lock_guard lock(cache_mutex_);
    if (auto it = _instrument_cache.find(key); it != _instrument_cache.end()) return it->second;
  }
  const auto master = _instrument_master();
  if (!master) return std::nullopt;
  const auto it = master->tokens.find(key);
  if (it == master->tokens.end()) return std::nullopt;
  std::lock_guard lock(cache_mutex_);
  _instrument_cache[key] = it->second;
  return it->second;
}

// ------------------------------------------------------------------ account

std::optional<Json> ZerodhaBroker::get_profile() {
  _check_token_before_request();
  return _guarded("get_profile", std::nullopt, [&]() -> std::optional<Json> {
    if (!session_.get()) return std::nullopt;
    return _call([this] { return _send(kite::profile_request()); }, "get_profile");
  });
}

double ZerodhaBroker::get_balance(double capital_reserve) {
  const auto read = read_balance(capital_reserve);
  return read.answer.value_or(0.0);
}

BrokerRead<double> ZerodhaBroker::read_balance(double capital_reserve) {
  _check_token_before_request();
  return _guarded("get_balance", BrokerRead<double>::failed("the margins read failed"), [&]() -> BrokerRead<double> {
    if (!session_.get()) return BrokerRead<double>::failed("no Kite session");
    std::string why;
    const auto reply =
        _call([&] { return noting_failure(why, [&] { return _send(kite::margins_request()); }); }, "get_balance");
    if (!reply) return BrokerRead<double>::failed(why.empty() ? "no reply to the margins request" : why);
    const auto balance = kite::live_balance(*reply);
    if (!balance) return BrokerRead<double>::failed("the margins reply has no available.live_balance");
    return BrokerRead<double>::of(capital_reserve > 0 ? *balance - capital_reserve : *balance);
  });
}

// ------------------------------------------------------------------ market data

std::optional<CandleFrame> ZerodhaBroker::_history(const std::string& symbol, const std::string& interval, int days,
                                                   const std::string& context, bool warn_unknown) {
  const auto [exchange, tradingsymbol] = _split_symbol(kite::format_symbol(symbol));
  const auto token = _get_instrument_token(exchange, tradingsymbol);
  if (!token) {
    if (warn_unknown) log().warning("ZerodhaBroker: instrument token not found for {}", symbol);
    return std::nullopt;
  }
  const kite::HistoryInterval kind = kite::history_interval(interval);
  const DateTime to = ist_now();
  const DateTime from = to - std::chrono::hours(24 * days);
  _check_rate_limit();
  const auto reply = _call(
      [&] { return _send(kite::historical_request(*token, kind.kite, range_text(from), range_text(to))); }, context);
  if (!reply) return std::nullopt;
  auto frame = kite::decode_candles(*reply);
  if (!frame) return std::nullopt;
  if (kind.merge_minutes > 0) frame = kite::merge_bars(*frame, kind.merge_minutes);
  return frame;
}

std::optional<CandleFrame> ZerodhaBroker::get_history(const std::string& symbol, const std::string& interval,
                                                      int length) {
  _check_token_before_request();
  return _guarded("get_history", std::nullopt, [&]() -> std::optional<CandleFrame> {
    if (symbol.empty() || !session_.get()) return std::nullopt;
    auto frame = _history(symbol, interval, 4, "get_history", true);
    if (!frame) return std::nullopt;
    return frame->tail(length);
  });
}

std::optional<CandleFrame> ZerodhaBroker::get_history_for_timeframe(const std::string& symbol,
                                                                    const std::string& interval, int days) {
  _check_token_before_request();
  return _guarded("get_history_for_timeframe", std::nullopt, [&]() -> std::optional<CandleFrame> {
    if (symbol.empty() || !session_.get()) return std::nullopt;
    return _history(symbol, interval, kite::timeframe_days(interval, days), "get_history_for_timeframe", false);
  });
}

std::optional<Json> ZerodhaBroker::_quotes(const std::vector<std::string>& instruments, const std::string& context) {
  _check_rate_limit();
  return _call(
      [&] {
        _quote_slot();
        return _send(kite::quote_request(instruments));
      },
      context);
}

std::optional<double> ZerodhaBroker::get_option_current_price(const std::string& option_name) {
  const auto q = get_option_quote(option_name);
  return q ? q->ltp : std::nullopt;
}

std::optional<BrokerOptionQuote> ZerodhaBroker::get_option_quote(const std::string& option_name) {
  _check_token_before_request();
  return _guarded("get_option_quote", std::nullopt, [&]() -> std::optional<BrokerOptionQuote> {
    if (option_name.empty() || !session_.get()) return std::nullopt;
    const std::string key = kite::format_symbol(option_name);
    const auto reply = _quotes({key}, "get_option_quote");
    if (!reply || !reply->is_object() || !reply->contains(key)) return std::nullopt;
    return kite::decode_quote((*reply)[key]);
  });
}

ChainQuotes ZerodhaBroker::get_option_chain_quotes(const std::vector<std::string>& symbols) {
  _check_token_before_request();
  return _guarded("get_option_chain_quotes", {}, [&]() -> ChainQuotes {
    std::vector<std::string> keys;
    for (const auto& s : symbols)
      if (!s.empty()) keys.push_back(kite::format_symbol(s));
    if (keys.empty() || !session_.get()) return {};
    ChainQuotes out;
    for (const auto& chunk : in_chunks(keys, kite::QUOTE_INSTRUMENTS_PER_CALL)) {
      const auto reply = _quotes(chunk, "get_option_chain_quotes");
      if (!reply || !reply->is_object()) continue;
      for (const auto& [key, row] : reply->items()) {
        BrokerOptionQuote q = kite::decode_quote(row);
        q.open.reset();
        q.close.reset();
        const auto colon = key.find(':');
        out[colon == std::string::npos ? key : key.substr(colon + 1)] = q;
      }
    }
    return out;
  });
}

// ------------------------------------------------------------------ orders

std::optional<std::string> ZerodhaBroker::place_order(const OrderRequest& request) {
  _check_token_before_request();
  return _guarded("place_order", std::nullopt, [&]() -> std::optional<std::string> {
    const int qty = request.qty.value_or(75);
    if (request.symbol.empty() || qty <= 0 || !session_.get()) return std::nullopt;
    const auto [exchange, tradingsymbol] = _split_symbol(kite::format_symbol(request.symbol));
    const int type = request.order_type.value_or(market_order_type());
    kite::OrderFields o;
    o.exchange = exchange;
    o.tradingsymbol = tradingsymbol;
    o.transaction_type = request.side.value_or(side_buy()) == side_buy() ? "BUY" : "SELL";
    o.quantity = qty;
    o.product = request.product_type.value_or("MIS");
    if (type == limit_order_type()) {
      o.order_type = "LIMIT";
      o.price = request.limitPrice.value_or(0.0);
    } else if (type == stoploss_market_order_type()) {
      o.order_type = "SL-M";
      o.trigger_price = request.stopPrice.value_or(0.0);
    } else {
      o.order_type = "MARKET";
    }
    o.tag = outgoing_order_tag(request.client_tag, kite::TAG_RULE, [] { return new_order_tag("kv", 14); });
    // Raw look-up of our tag in today's book (no retry, no slot): any doubt is "unknown".
    auto find_order = [this, tag = o.tag]() -> OrderLookup {
      try {
        const Json book = _send(kite::orders_request());
        if (!book.is_array()) return OrderLookup::unknown();
        for (const auto& row : book) {
          if (!row.is_object()) continue;
          bool tagged = row.value("tag", Json()) == Json(tag);
          if (row.contains("tags") && key_in(row, "tags").is_array())
            for (const auto& t : key_in(row, "tags")) tagged = tagged || t == Json(tag);
          if (tagged && row.contains("order_id")) return OrderLookup::found(Json{{"order_id", key_in(row, "order_id")}});
        }
        return OrderLookup::absent();
      } catch (const std::exception&) {
        return OrderLookup::unknown();
      }
    };
    const kite::WireRequest wire = kite::place_order_request(o);
    _check_rate_limit();
    const auto reply = _call([&] { return _send(wire); }, "place_order", find_order);
    if (!reply) return std::nullopt;
    auto id_of = [](const Json& r) { return r.is_object() ? id_text(r.value("order_id", Json())) : id_text(r); };
    std::string id = id_of(*reply);
    if (id.empty())
      if (const auto found = _look_up_unnamed_order("place_order", find_order)) id = id_of(*found);
    if (id.empty()) return std::nullopt;
    log().info("ZerodhaBroker: order placed {}", id);
    return id;
  });
}

bool ZerodhaBroker::modify_order(const ModifyOrderRequest& request) {
  _check_token_before_request();
  return _guarded("modify_order", false, [&]() -> bool {
    if (request.order_id.empty() || request.limit_price <= 0.0 || !session_.get()) return false;
    _check_rate_limit();
    const auto reply = _call(
        [&] { return _send(kite::modify_order_request(request.order_id, request.limit_price)); }, "modify_order");
    if (names_order(reply, request.order_id)) return true;
    if (reply)
      log().warning("[ZerodhaBroker.modify_order] Reply does not name order {}; not counted as modified",
                    request.order_id);
    return false;
  });
}

bool ZerodhaBroker::cancel_order(const std::string& order_id) {
  _check_token_before_request();
  return _guarded("cancel_order", false, [&]() -> bool {
    if (order_id.empty() || !session_.get()) return false;
    _check_rate_limit();
    const auto reply = _call([&] { return _send(kite::cancel_order_request(order_id)); }, "cancel_order");
    if (names_order(reply, order_id)) return true;
    if (reply)
      log().warning("[ZerodhaBroker.cancel_order] Reply does not name order {}; not counted as cancelled", order_id);
    return false;
  });
}

bool ZerodhaBroker::exit_position(const std::string& symbol, int qty, std::optional<int> side) {
  _check_token_before_request();
  return _guarded("exit_position", false, [&]() -> bool {
    if (symbol.empty() || qty <= 0) return false;
    return place_order(exit_order_request(*this, symbol, qty, side)).has_value();
  });
}

bool ZerodhaBroker::add_stoploss(const OrderRequest& request) {
  _check_token_before_request();
  return _guarded("add_stoploss", false, [&]() -> bool {
    return place_order(stoploss_order_request(*this, request)).has_value();
  });
}

bool ZerodhaBroker::remove_stoploss(const std::string& order_id) {
  _check_token_before_request();
  return cancel_order(order_id);
}

bool ZerodhaBroker::sell_at_current(const std::string& symbol, int qty) {
  _check_token_before_request();
  return _guarded("sell_at_current", false, [&]() -> bool {
    return place_order(market_sell_request(*this, symbol, qty)).has_value();
  });
}

std::vector<Json> ZerodhaBroker::get_positions() {
  auto read = read_positions();
  return read.answer ? std::move(*read.answer) : std::vector<Json>{};
}

BrokerRead<std::vector<Json>> ZerodhaBroker::read_positions() {
  using Read = BrokerRead<std::vector<Json>>;
  _check_token_before_request();
  return _guarded("get_positions", Read::failed("the positions read failed"), [&]() -> Read {
    if (!session_.get()) return Read::failed("no Kite session");
    std::string why;
    const auto reply =
        _call([&] { return noting_failure(why, [&] { return _send(kite::positions_request()); }); }, "get_positions");
    if (!reply) return Read::failed(why.empty() ? "no reply to the positions request" : why);
    if (!reply->is_object() || !reply->contains("net") || !key_in(*reply, "net").is_array())
      return Read::failed("the positions reply has no `net` list");
    std::vector<Json> rows;
    for (const auto& r : key_in(*reply, "net")) rows.push_back(r);
    return Read::of(std::move(rows));
  });
}

std::vector<Json> ZerodhaBroker::get_orderbook() {
  auto read = read_orderbook();
  return read.answer ? std::move(*read.answer) : std::vector<Json>{};
}

BrokerRead<std::vector<Json>> ZerodhaBroker::read_orderbook() {
  using Read = BrokerRead<std::vector<Json>>;
  _check_token_before_request();
  return _guarded("get_orderbook", Read::failed("the order-book read failed"), [&]() -> Read {
    if (!session_.get()) return Read::failed("no Kite session");
    std::string why;
    const auto reply =
        _call([&] { return noting_failure(why, [&] { return _send(kite::orders_request()); }); }, "get_orderbook");
    if (!reply) return Read::failed(why.empty() ? "no reply to the order-book request" : why);
    if (!reply->is_array()) return Read::failed("the order-book reply is not a list");
    std::vector<Json> rows;
    for (const auto& r : *reply)
      if (r.is_object()) rows.push_back(kite::book_row(r));
    return Read::of(std::move(rows));
  });
}

OrderStatus ZerodhaBroker::get_current_order_status(const std::string& order_id) {
  _check_token_before_request();
  return _guarded("get_current_order_status", std::nullopt, [&]() -> OrderStatus {
    if (order_id.empty() || !session_.get()) return std::nullopt;
    const auto reply = _call([&] { return _send(kite::order_history_request(order_id)); }, "order_status");
    if (!reply) return std::nullopt;
    const auto row = kite::last_history_row(*reply);
    if (!row) return std::nullopt;
    // A row without a readable status says nothing about the order.
    const Json& s = key_in(*row, "status");
    if (!s.is_string() || trim(s.get_ref<const std::string&>()).empty()) return std::nullopt;
    return kite::order_status_code(s.get<std::string>());
  });
}

std::optional<double> ZerodhaBroker::get_fill_price(const std::string& broker_order_id) {
  _check_token_before_request();
  // An expired session too gives nothing: best effort after the first check.
  return _best_effort("get_fill_price", std::nullopt, [&]() -> std::optional<double> {
    if (broker_order_id.empty() || !session_.get()) return std::nullopt;
    const auto reply =
        _call([&] { return _send(kite::order_history_request(broker_order_id)); }, "get_fill_price");
    if (!reply) return std::nullopt;
    return kite::fill_price(*reply);
  });
}

bool ZerodhaBroker::is_connected() {
  try {
    if (is_token_expired()) return false;
    return get_profile().has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// ------------------------------------------------------------------ feed

// One ticker session. Socket callbacks hold this object (weakly), never the adapter.
struct ZerodhaBroker::Feed : FeedBase {
  Feed(FeedCallbacks callbacks, TickSink typed_sink, std::shared_ptr<TokenSymbols> token_symbols, Logger adapter_log)
      : FeedBase(std::move(callbacks), std::move(adapter_log)),
        on_typed_tick(std::move(typed_sink)),
        symbols(std::move(token_symbols)) {}
  std::shared_ptr<WsClient> ws;
  TickSink on_typed_tick;
  std::shared_ptr<TokenSymbols> symbols;
  // Socket thread only: reused for every packet.
  kite::Packet packet;
  NormalizedTick tick;

  void hand_on_typed(std::string_view data) {
    const std::string error = kite::for_each_packet(data, packet, [&](const kite::Packet& p) {
      if (closed) return;
      try {
        {
          std::lock_guard lock(symbols->mutex);
          kite::packet_tick(p, symbols->map, tick);
        }
        on_typed_tick(tick);
      } catch (const std::exception& e) {
        if (!closed) log.error("[ZerodhaBroker.normalize_tick] {}", redact(e.what()));
      }
    });
    if (!error.empty()) log.warning("[ZerodhaBroker] ticker frame dropped: {}", error);
  }

  void handle_frame(std::string_view data, bool binary) {
    if (!binary) {
      const Json msg = Json::parse(data, nullptr, false);
      if (msg.is_object() && msg.value("type", std::string()) == "error" && on_error && !closed)
        on_error(msg.contains("data") ? py_str(key_in(msg, "data")) : std::string("ticker error"));
      return;
    }
    if (on_typed_tick) {
      hand_on_typed(data);
      return;
    }
    const kite::TickFrame frame = kite::decode_frame(data);
    if (!frame.ok()) {
      log.warning("[ZerodhaBroker] ticker frame dropped: {}", frame.error);
      return;
    }
    for (const auto& tick : frame.ticks) {
      if (closed) return;
      if (on_tick) on_tick(tick);
    }
  }
};

WsHandle ZerodhaBroker::create_websocket(TickCallback on_tick, ConnectCallback on_connect, CloseCallback on_close,
                                         ErrorCallback on_error) {
  return create_typed_websocket(nullptr, std::move(on_tick), std::move(on_connect), std::move(on_close),
                                std::move(on_error));
}

WsHandle ZerodhaBroker::create_typed_websocket(TickSink on_typed_tick, TickCallback on_tick, ConnectCallback on_connect,
                                               CloseCallback on_close, ErrorCallback on_error) {
  return _best_effort("create_websocket", nullptr, [&]() -> WsHandle {
    const auto session = session_.get();
    if (credentials_.client_id.empty() || !session || session->access_token.empty()) {
      log().error("ZerodhaBroker.create_websocket: missing api_key or access_token");
      return nullptr;
    }
    if (is_token_expired()) {
      try {
        _handle_token_expired("Cannot create websocket with expired token", _recovery_callback());
      } catch (const TokenExpiredError& e) {
        log().error("[ZerodhaBroker.create_websocket] {}", e.what());
        return nullptr;
      }
    }
    ws_closed_ = false;
    {
      std::lock_guard lock(token_symbols_->mutex);
      token_symbols_->map.clear();
    }
    auto feed = std::make_shared<Feed>(
        FeedCallbacks{std::move(on_tick), std::move(on_connect), std::move(on_close), std::move(on_error)},
        std::move(on_typed_tick), token_symbols_, log());
    std::weak_ptr<Feed> weak = feed;
    WsOptions options;
    options.url = broker_host("zerodha", "feed", kite::DEFAULT_FEED_HOST);
    options.query = {{"api_key", session->api_key}, {"access_token", session->access_token}};
    options.thread_name = "ZerodhaFeed";
    options.idle_timeout = std::chrono::seconds(10);
    WsCallbacks cb;
    cb.on_open = [weak] {
      auto f = weak.lock();
      if (f && !f->closed && f->on_connect) f->on_connect();
    };
    cb.on_message = [weak](std::string_view data, bool binary) {
      auto f = weak.lock();
      if (!f || f->closed) return;
      f->handle_frame(data, binary);
    };
    cb.on_close = [weak](int code, const std::string& reason) {
      auto f = weak.lock();
      if (f && !f->closed && f->on_close) f->on_close(std::to_string(code) + ": " + reason);
    };
    cb.on_error = [weak](const std::string& error) {
      auto f = weak.lock();
      if (f && !f->closed && f->on_error) f->on_error(error);
    };
    feed->ws = std::make_shared<WsClient>(std::move(options), std::move(cb));
    feed_.set(feed);
    return feed;
  });
}

void ZerodhaBroker::ws_connect(const WsHandle& handle) {
  try {
    auto feed = std::dynamic_pointer_cast<Feed>(handle);
    if (!feed || feed->closed || ws_closed_) return;
    if (!feed->ws->connect()) throw std::runtime_error(feed->ws->last_error());
  } catch (const std::exception& e) {
    log().error("[ZerodhaBroker.ws_connect] {}", redact(e.what()));
  }
}

std::vector<long long> ZerodhaBroker::_resolve_feed_tokens(const std::vector<std::string>& symbols, bool remember) {
  std::vector<long long> found;
  for (const auto& symbol : symbols) {
    if (symbol.empty()) continue;
    const auto [exchange, tradingsymbol] = _split_symbol(kite::format_symbol(symbol));
    const auto token = _get_instrument_token(exchange, tradingsymbol);
    if (!token) {
      log().warning("ZerodhaBroker.ws_subscribe: no token for {}", symbol);
      continue;
    }
    found.push_back(*token);
    if (remember) {
      std::lock_guard lock(token_symbols_->mutex);
      token_symbols_->map[*token] = symbol;
    }
  }
  return found;
}

void ZerodhaBroker::ws_subscribe(const WsHandle& handle, const std::vector<std::string>& symbols) {
  try {
    auto feed = std::dynamic_pointer_cast<Feed>(handle);
    if (!feed || symbols.empty() || feed->closed || ws_closed_) return;
    const std::vector<long long> tokens = _resolve_feed_tokens(symbols, true);
    if (tokens.empty()) {
      log().warning("ZerodhaBroker.ws_subscribe: no valid tokens to subscribe");
      return;
    }
    for (std::size_t at = 0; at < tokens.size(); at += SUBSCRIBE_BATCH) {
      const std::vector<long long> batch(tokens.begin() + static_cast<std::ptrdiff_t>(at),
                                         tokens.begin() + static_cast<std::ptrdiff_t>(
                                                              std::min(tokens.size(), at + SUBSCRIBE_BATCH)));
      if (!feed->ws->send_text(kite::subscribe_message(batch)) ||
          !feed->ws->send_text(kite::mode_message("full", batch)))
        throw std::runtime_error("ticker socket is not open");
    }
    log().info("ZerodhaBroker: subscribed {} tokens", tokens.size());
  } catch (const std::exception& e) {
    log().error("[ZerodhaBroker.ws_subscribe] {}", redact(e.what()));
  }
}

void ZerodhaBroker::ws_unsubscribe(const WsHandle& handle, const std::vector<std::string>& symbols) {
  try {
    auto feed = std::dynamic_pointer_cast<Feed>(handle);
    if (!feed || symbols.empty() || feed->closed || ws_closed_) return;
    const std::vector<long long> tokens = _resolve_feed_tokens(symbols, false);
    if (tokens.empty()) return;
    if (!feed->ws->send_text(kite::unsubscribe_message(tokens))) throw std::runtime_error("ticker socket is not open");
    log().info("ZerodhaBroker: unsubscribed {} tokens", tokens.size());
  } catch (const std::exception& e) {
    log().error("[ZerodhaBroker.ws_unsubscribe] {}", redact(e.what()));
  }
}

namespace {
constexpr std::string_view CLEANUP_ERROR = "[ZerodhaBroker] Error during WebSocket cleanup: ";
}  // namespace

void ZerodhaBroker::ws_disconnect(const WsHandle& handle) {
  auto feed = std::dynamic_pointer_cast<Feed>(handle);
  if (!feed) return;
  feed_disconnect_step(log(), "ZerodhaBroker", "[ZerodhaBroker.ws_disconnect] ", [&] {
    ws_closed_ = true;
    const bool was_open = !feed->closed.exchange(true);
    if (!close_feed_socket(log(), feed->ws, "[ZerodhaBroker] close error: "))
      log().warning("[ZerodhaBroker] close timed out");
    feed_.reset_if(feed);
    if (was_open) report_closed_by_user(log(), feed->on_close, "ZerodhaBroker");
  });
}

void ZerodhaBroker::cleanup() {
  feed_cleanup_step(log(), "ZerodhaBroker", CLEANUP_ERROR, [&] {
    ws_closed_ = true;
    if (auto feed = feed_.take()) {
      feed->closed = true;
      if (!close_feed_socket(log(), feed->ws, CLEANUP_ERROR)) log().warning("[ZerodhaBroker] ticker close timed out");
    }
    std::lock_guard lock(token_symbols_->mutex);
    token_symbols_->map.clear();
  });
}

std::optional<NormalizedTick> ZerodhaBroker::normalize_tick(const RawFeedMessage& message) {
  return normalize_open_feed(ws_closed_, log(), "ZerodhaBroker", [&]() -> std::optional<NormalizedTick> {
    std::lock_guard lock(token_symbols_->mutex);
    return kite::normalize_tick(message, token_symbols_->map);
  });
}

// ------------------------------------------------------------------ registration

void register_zerodha_broker() {
  BrokerFactory::register_adapter<ZerodhaBroker>(BrokerType::ZERODHA);
}

}  // namespace kestrelvane

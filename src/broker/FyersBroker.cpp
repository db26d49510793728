/*
 * Trades and reads market data through Fyers, over REST for account, history, quotes and orders,
 * and over a WebSocket for live ticks. A REST method checks the token, enters a guard with a
 * fallback value, and sends through _call and _retry, which run _send and judge the reply. Order
 * placement goes through _place, which tags the order so that a lost reply is settled from the
 * order book and not by sending again. Methods share client_, replaced whole when the token
 * changes, and feed_. A feed is used in the order create, ws_connect, ws_subscribe, ws_disconnect,
 * with ws_closed_ and Feed::closed stopping further delivery.
 */
#include "broker/FyersBroker.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <random>
#include <stdexcept>

#include "Utils/OptionSymbolBuilder.h"
#include "Utils/OptionUtils.h"
#include "Utils/http_client.h"
#include "Utils/json_read.h"
#include "Utils/logging.h"
#include "Utils/redact.h"
#include "Utils/threads.h"
#include "Utils/ws_client.h"
#include "Utils/time_utils.h"
#include "broker/BrokerFactory.h"
#include "broker/chunks.h"
#include "broker/broker_hosts.h"
#include "broker/adapter_support.h"
#include "broker/brokerage_setting.h"
#include "data/trade_state.h"
#include "db/settings_crud.h"

namespace kestrelvane {

namespace {

// Evaluated for each request in _send, not once at construction.
std::string host() { return broker_host("fyers", "rest", fyers::DEFAULT_REST_HOST); }

}  // namespace

// One login's worth of request state. _build_client fills a new one and swaps the shared pointer,
// so app_id and token change together and a request already running keeps the pair it started
// with.
struct FyersBroker::RestClient {
  HttpClient http;
  std::string app_id;
  std::string token;
};

// ------------------------------------------------------------------ construction

FyersBroker::FyersBroker(TradeState* state, std::shared_ptr<BrokerageSetting> setting)
    : BrokerAdapter({"fyers", "FyersBroker", "[FyersBroker.", "FyersBroker Failed: ", "BrokerageSetting must be provided."},
                    state, std::move(setting)) {
  // A missing or expired token is only logged, and the client is still built with what there is.
  // If building throws, client_ stays unset and the methods that test client_.get() return their
  // empty answer.
  _construct([&] {
    _load_token_record(true);
    const std::optional<std::string> token = state_ ? state_->token() : std::nullopt;
    if (!token || token->empty()) log().warning("FyersBroker: Fyers access token is empty");
    else if (is_token_expired()) log().warning("Fyers token is expired at load time");
    try {
      _build_client(token);
      log().info("FyersBroker initialized successfully");
    } catch (const std::exception& e) {
      log().critical("FyersBroker: could not build the Fyers client: {}", redact(e.what()));
    }
  });
}

// Closes the feed and joins its ping thread while the adapter's members still exist.
FyersBroker::~FyersBroker() { cleanup(); }

// Turns a stored time text into a DateTime. Anything but a non-blank string gives nothing without
// a warning; warn covers only text that fits none of the forms.
std::optional<DateTime> FyersBroker::parse_token_time(const Json& value, bool warn) {
  if (!value.is_string()) return std::nullopt;
  const std::string text(trim(value.get<std::string>()));
  if (text.empty()) return std::nullopt;
  for (const char* form : {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S.%f"}) {
    // Each form is tried with an offset first, then without. A text such as "09:15:00" after its
    // day and a space, with no offset, matches the second form's plain variant and is taken as
    // Indian time.
    if (auto t = DateTime::strptime(text, std::string(form) + "%z")) return t;
    if (auto t = DateTime::strptime(text, form)) return ist_localize(*t);
  }
  if (warn) get_logger("broker.fyers").warning("Could not parse token expiry: {}", text);
  return std::nullopt;
}

// Copies the stored token and its times into the adapter. Construction passes true; recovery
// passes false, which leaves the issue time already held as it is.
void FyersBroker::_load_token_record(bool with_issued_at) {
  const Json record = tokens().get();
  const Json access = record.value("access_token", Json());
  std::optional<std::string> token;
  // An empty or non-string value counts as no token, and _use_token is called with that too, so
  // both cases reach it as nullopt.
  if (access.is_string() && !access.get<std::string>().empty()) token = access.get<std::string>();
  _use_token(token);
  auto expiry = parse_token_time(record.value("expires_at", Json()), true);
  if (with_issued_at) _token_times.set(std::move(expiry), parse_token_time(record.value("issued_at", Json()), false));
  else _token_times.set_expiry(std::move(expiry));
}

// A missing token becomes an empty string here, so client_ being set does not prove that there is
// a usable token.
void FyersBroker::_build_client(const std::optional<std::string>& token) {
  auto client = std::make_shared<RestClient>();
  client->app_id = credentials_.client_id;
  client->token = token.value_or("");
  client_.set(std::move(client));
}

// Runs when a new token is in the database. If the reload yields no token the present client stays
// in place, and errors are logged here and go no further.
void FyersBroker::_on_token_recovered() {
  log().info("[FyersBroker] Token recovered, reloading from DB");
  try {
    _load_token_record(false);
    const std::optional<std::string> token = state_ ? state_->token() : std::nullopt;
    if (token && !token->empty()) {
      _build_client(token);
      log().info("[FyersBroker] Fyers client re-initialized with new token");
    }
  } catch (const std::exception& e) {
    log().error("[FyersBroker._on_token_recovered] {}", redact(e.what()));
  }
}

// ------------------------------------------------------------------ requests

Json FyersBroker::_send(const fyers::WireRequest& request) const {
  // This copy of the shared pointer keeps the client alive if _build_client swaps in another
  // during the send.
  const auto client = client_.get();
  if (!client) throw std::runtime_error("Fyers client is not available");
  const HttpResponse res = client->http.send(fyers::to_http(request, host(), client->app_id, client->token));
  // Transport failures get their own exception type because _retry treats them differently: it
  // waits, tries again, and asks may_have_reached() for orders.
  if (!res.transport_ok()) throw BrokerTransportError(res.transport, res.describe());
  // A JSON body is returned whatever the HTTP status, so an error that Fyers words itself is
  // judged by classify_reply and not by its status.
  if (auto body = res.json()) return *body;
  // A server error without JSON is put into the shape of a Fyers reply, so that _retry can judge
  // it by code: a 502 page becomes code 502 with message "HTTP 502". Lower statuses without JSON
  // are thrown instead.
  if (res.status >= 500)
    return Json{{"s", "error"}, {"code", res.status}, {"message", "HTTP " + std::to_string(res.status)}};
  throw BrokerApiError(res.describe());
}

// Passes no order look-up, so func may run up to max_retries times. It must be something that can
// be repeated without harm; the last argument is ignored.
std::optional<Json> FyersBroker::retry_on_failure(const std::function<Json()>& func, const std::string& context,
                                                  int max_retries, double base_delay, bool) {
  return _retry(func, context, max_retries, base_delay, {});
}

// The usual route for everything except placing orders: MAX_RETRIES attempts with a one second
// base delay.
std::optional<Json> FyersBroker::_call(const std::function<Json()>& func, const std::string& context) {
  return _retry(func, context, MAX_RETRIES, 1.0, {});
}

// Runs func until its reply is settled. Returns the reply when it is Ok or Other, so callers must
// still test for success. Gives nothing for no data, an unexpected exception, an order of unknown
// outcome or used-up attempts, and throws TokenExpiredError when the token is refused.
std::optional<Json> FyersBroker::_retry(const std::function<Json()>& func, const std::string& context,
                                        int max_retries, double base_delay,
                                        const std::function<OrderLookup()>& find_order) {
  // Having a look-up function is what marks the request as an order; there is no separate flag to
  // keep in step.
  const bool submits_order = static_cast<bool>(find_order);
  // The delay doubles with each attempt, plus jitter so that clients do not retry in step. With
  // base 1.0 and jitter between 0.5 and 1.5, the waits are 1.5 to 2.5 s, then 2.5 to 3.5 s, then
  // 4.5 to 5.5 s.
  auto wait = [&](int n) { return base_delay * std::pow(2.0, n) + _jitter(0.5, 1.5); };
  // An order request that may have reached Fyers is never resent: one look at
  // the book finds it, or its outcome stays unknown (a book shows an order
  // seconds late) for the executor to settle.
  auto resolve_lost = [&](const std::string& why) -> std::optional<std::optional<Json>> {
    // In the nested result the outer optional means "stop retrying" and the inner one is what
    // _retry returns. All three outcomes fill the outer one, so once this has run the order is not
    // sent again.
    const OrderLookup lookup = find_order();
    if (lookup.outcome == OrderLookup::Outcome::Found) return std::optional<Json>(lookup.reply);
    if (lookup.outcome == OrderLookup::Outcome::Unknown) {
      log().error("[{}] Order state unknown after: {}; not resent", context, redact(why));
      return std::optional<Json>();
    }
    log().warning("[{}] Order not in the order book yet after: {}; outcome unknown, not resent", context,
                  redact(why));
    return std::optional<Json>();
  };
  for (int n = 0; n < max_retries; ++n) {
    // Repeated for every attempt, because the token may expire during the waits and each resend
    // has to pass the limiter as well. Both stand outside the try, so what they throw leaves
    // _retry directly.
    _check_token_before_request();
    _check_rate_limit();
    Json reply;
    try {
      reply = func();
    } catch (const TokenExpiredError&) {
      // Caught ahead of the general handler, which would otherwise turn an expired token into a
      // plain empty result.
      throw;
    } catch (const BrokerTransportError& e) {
      const double w = wait(n);
      log().warning("[{}] Network error: {}. Retry in {:.1f}s", context, redact(e.what()), w);
      // The wait comes before the order look-up on purpose: it gives the book time to show an
      // order that did arrive.
      _sleep(w);
      // When the request cannot have reached Fyers, even an order falls through to the next
      // attempt.
      if (submits_order && e.may_have_reached())
        if (auto settled = resolve_lost(e.what())) return *settled;
      continue;
    } catch (const std::exception& e) {
      // An exception of unknown cause is not retried, since nothing here shows that another
      // attempt would help.
      log().error("[{}] Unexpected: {}", context, redact(e.what()));
      return std::nullopt;
    }
    const fyers::ReplyVerdict v = fyers::classify_reply(reply);
    switch (v.kind) {
      case fyers::ReplyKind::Ok:
        return reply;
      case fyers::ReplyKind::TokenExpired:
        // An empty pattern means that the reply code itself said expired; otherwise a text found
        // in the reply did. Both end in the same exception and differ only in what is reported.
        if (v.pattern.empty()) {
          log().critical("[{}] Token expired (code={}). Re-authentication required.", context, v.code);
          throw TokenExpiredError(fmt::format("Fyers token expired (code {}) in {}", v.code, context));
        }
        log().critical("[{}] Token expiry detected via string scan (pattern={}). Re-authentication required.",
                       context, v.pattern);
        throw TokenExpiredError(fmt::format("Fyers token expired (pattern {}) in {}", v.pattern, context));
      case fyers::ReplyKind::Retryable: {
        const double w = wait(n);
        log().warning("[{}] Retryable error {}, attempt {}/{}. Retry in {:.1f}s", context, v.code, n + 1,
                      max_retries, w);
        _sleep(w);
        // A server or connection error may come after Fyers took the order; a rate limit comes before.
        if (submits_order && std::find(std::begin(fyers::RATE_LIMIT_CODES), std::end(fyers::RATE_LIMIT_CODES),
                                       v.code) == std::end(fyers::RATE_LIMIT_CODES))
          if (auto settled = resolve_lost("code " + std::to_string(v.code))) return *settled;
        continue;
      }
      // Callers get the same empty result as for a failure.
      case fyers::ReplyKind::NoData:
        return std::nullopt;
      // A reply that fits no other kind, such as a refusal, goes back whole, because _place reads
      // the message from it and the read_ methods build their reason from it.
      case fyers::ReplyKind::Other:
        return reply;
    }
  }
  // Reached when every attempt was retryable, and also, without anything sent, when max_retries is
  // zero or less.
  log().log(RETRIES_EXHAUSTED_LEVEL, fmt::format("[{}] Max retries reached.", context));
  return std::nullopt;
}

// ------------------------------------------------------------------ symbols

std::optional<std::string> FyersBroker::_format_symbol(const std::string& symbol) {
  // A symbol that the formatter throws on is passed on unchanged, so it is Fyers that accepts or
  // rejects it.
  try {
    return fyers::format_symbol(symbol);
  } catch (const std::exception&) {
    return symbol;
  }
}

// Serves as the callback through which build_option_symbol gets its result in Fyers' ticker form.
std::optional<std::string> FyersBroker::_params_to_symbol(const OptionParams* params) {
  if (!params) return std::nullopt;
  return fyers::option_ticker(params->underlying, params->compact_core);
}

std::optional<std::string> FyersBroker::build_option_symbol(const std::string& underlying, double spot_price,
                                                            const std::string& option_type, int weeks_offset,
                                                            int lookback_strikes) {
  // Strike and expiry selection is left to the shared helper; only the final spelling of the
  // symbol is specific to this adapter.
  return option_symbol_in_form(
      log(), "FyersBroker", [this](const OptionParams& p) { return _params_to_symbol(&p); }, underlying, spot_price,
      option_type, weeks_offset, lookback_strikes);
}

// ------------------------------------------------------------------ account

std::optional<Json> FyersBroker::get_profile() {
  // The token check stands before the guard here and in the other REST methods, so an expired
  // token reaches the caller as an exception and not as the guard's fallback value.
  _check_token_before_request();
  return _guarded_at("get_profile", std::nullopt, [&]() -> std::optional<Json> {
    if (!client_.get()) return std::nullopt;
    auto reply = _call([this] { return _send(fyers::profile_request()); }, "get_profile");
    // _call can hand back a refusal as a normal reply, hence the second test.
    if (reply && fyers::is_ok(*reply)) return reply;
    return std::nullopt;
  });
}

// A failed read and a true balance of zero both give 0.0 here. Use read_balance where the
// difference matters.
double FyersBroker::get_balance(double capital_reserve) { return read_balance(capital_reserve).answer.value_or(0.0); }

BalanceRead FyersBroker::read_balance(double capital_reserve) {
  _check_token_before_request();
  return _read<double>("read_balance", [&]() -> BalanceRead {
    if (!client_.get()) return BalanceRead::failed("no session");
    ReadFailure failure;
    // _call reduces every failure to an empty optional, so the send is wrapped by failure.watch,
    // and reason() supplies the explanation afterwards.
    const auto reply = _call(failure.watch([this] { return _send(fyers::funds_request()); }), "get_balance");
    if (!reply) return BalanceRead::failed(failure.reason());
    // A reply that arrived but is not ok is a failure too, and never read as a zero balance.
    if (!fyers::is_ok(*reply)) return BalanceRead::failed(fyers::unanswered_reason(*reply, "funds"));
    return balance_answer(fyers::available_equity(*reply), capital_reserve, "available balance");
  });
}

// ------------------------------------------------------------------ market data

std::optional<CandleFrame> FyersBroker::_history(const std::string& symbol, const std::string& interval,
                                                 const std::string& range_from, const std::string& context) {
  // Shared by both history methods, which differ in where the range starts and whether the result
  // is cut. The range ends on the current Indian date.
  const std::string sym = _format_symbol(symbol).value_or(symbol);
  const std::string resolution = _to_interval(interval);
  const std::string range_to = fyers::ist_date(ist_now());
  // Comes on top of the pass that _retry makes for each attempt, so one history request goes
  // through the limiter at least twice.
  _check_rate_limit();
  auto reply = _call(
      [&] { return _send(fyers::history_request(sym, resolution, range_from, range_to)); }, context);
  if (!reply) return std::nullopt;
  return fyers::decode_candles(*reply);
}

// Fetches from a start date that does not depend on length, then keeps only the last length
// candles.
std::optional<CandleFrame> FyersBroker::get_history(const std::string& symbol, const std::string& interval,
                                                    int length) {
  _check_token_before_request();
  return _guarded_at("get_history", std::nullopt, [&]() -> std::optional<CandleFrame> {
    if (symbol.empty() || !client_.get()) return std::nullopt;
    auto frame = _history(symbol, interval, fyers::history_range_from(ist_now()), "get_history");
    if (!frame) return std::nullopt;
    return frame->tail(length);
  });
}

// Returns the whole fetched span, uncut. The number of days asked for is first converted by
// timeframe_fetch_days, since the span to fetch depends on the interval.
std::optional<CandleFrame> FyersBroker::get_history_for_timeframe(const std::string& symbol,
                                                                  const std::string& interval, int days) {
  _check_token_before_request();
  return _guarded_at("get_history_for_timeframe", std::nullopt, [&]() -> std::optional<CandleFrame> {
    if (symbol.empty() || !client_.get()) return std::nullopt;
    const int fetch_days = fyers::timeframe_fetch_days(interval, days);
    // Subtracting 24-hour blocks gives whole calendar days because India has no daylight saving: 5
    // fetch days go back 120 hours to the same clock time.
    const std::string from = (ist_now() - std::chrono::hours(24 * fetch_days)).strftime("%Y-%m-%d");
    return _history(symbol, interval, from, "get_history_for_timeframe");
  });
}

// Expects tickers already in Fyers' form; all its callers run _format_symbol first.
std::optional<Json> FyersBroker::_quotes(const std::vector<std::string>& formatted, const std::string& context) {
  _check_rate_limit();
  return _call([&] { return _send(fyers::quotes_request(formatted)); }, context);
}

// Asks for one quote and returns only its last price. get_option_quote takes the same path and
// returns the whole quote.
std::optional<double> FyersBroker::get_option_current_price(const std::string& option_name) {
  _check_token_before_request();
  return _guarded_at("option_current_price", std::nullopt, [&]() -> std::optional<double> {
    const auto sym = _format_symbol(option_name);
    if (!sym || !client_.get()) return std::nullopt;
    const auto reply = _quotes({*sym}, "option_current_price");
    if (!reply) return std::nullopt;
    const auto v = fyers::first_quote(*reply);
    if (!v) return std::nullopt;
    return fyers::decode_quote(*v).ltp;
  });
}

std::optional<BrokerOptionQuote> FyersBroker::get_option_quote(const std::string& option_name) {
  _check_token_before_request();
  return _guarded_at("get_option_quote", std::nullopt, [&]() -> std::optional<BrokerOptionQuote> {
    const auto sym = _format_symbol(option_name);
    if (!sym || !client_.get()) return std::nullopt;
    const auto reply = _quotes({*sym}, "get_option_quote");
    if (!reply) return std::nullopt;
    const auto v = fyers::first_quote(*reply);
    if (!v) return std::nullopt;
    return fyers::decode_quote(*v);
  });
}

// Maps each ticker in the reply to its quote. The keys come from the decoded reply, not from the
// symbols as the caller spelled them.
ChainQuotes FyersBroker::get_option_chain_quotes(const std::vector<std::string>& symbols) {
  _check_token_before_request();
  return _guarded_at("get_option_chain_quotes", {}, [&]() -> ChainQuotes {
    std::vector<std::string> formatted;
    for (const auto& s : symbols)
      if (!s.empty())
        if (auto f = _format_symbol(s)) formatted.push_back(*f);
    if (formatted.empty() || !client_.get()) return {};
    ChainQuotes out;
    // If the limit per call were 50, 120 symbols would go out as 50, 50 and 20. A chunk that fails
    // is left out and the others are kept, so the map can be partial and callers must check for
    // each symbol.
    for (const auto& chunk : in_chunks(formatted, fyers::QUOTE_SYMBOLS_PER_CALL))
      if (const auto reply = _quotes(chunk, "get_option_chain_quotes"))
        for (auto& [symbol, quote] : fyers::decode_chain_quotes(*reply)) out[symbol] = std::move(quote);
    return out;
  });
}

// ------------------------------------------------------------------ orders

std::optional<std::string> FyersBroker::_place(const fyers::OrderFields& order, const std::string& context,
                                               bool extra_slot, const std::optional<std::string>& client_tag) {
  (void)take_order_refusal();  // nothing an earlier request left
  // The request is built once, outside the retry, so every attempt carries the same tag. That tag
  // is what lets find_order recognise the order later.
  fyers::WireRequest request = fyers::place_order_request(order);
  const std::string tag = outgoing_order_tag(client_tag, fyers::TAG_RULE,
                                             [] { return new_order_tag(ORDER_TAG_PREFIX, ORDER_TAG_DIGITS); });
  (*request.body)["orderTag"] = tag;
  // Raw look-up of our tag in today's book (no retry, no slot): any doubt is "unknown".
  auto find_order = [this, tag]() -> OrderLookup {
    try {
      const Json book = _send(fyers::orderbook_request());
      // A reply without a readable book must not count as "absent": it says nothing about whether
      // the order exists.
      if (!fyers::is_ok(book) || !book.contains("orderBook") || !key_in(book, "orderBook").is_array())
        return OrderLookup::unknown();
      // A row needs an id to count as a match. The match is returned in the shape of a successful
      // placement reply, so fyers::order_id reads it like a direct answer.
      for (const auto& row : key_in(book, "orderBook"))
        if (row.is_object() && row.contains("id") && fyers::book_tag(row.value("orderTag", std::string())) == tag)
          return OrderLookup::found(Json{{"s", "ok"}, {"code", 1101}, {"id", key_in(row, "id")}});
      // Said only after a whole book was read without finding the tag.
      return OrderLookup::absent();
    } catch (const std::exception&) {
      return OrderLookup::unknown();
    }
  };
  // place_order asks for this additional pass; add_stoploss and sell_at_current do not.
  if (extra_slot) _check_rate_limit();
  // Passing find_order is what switches _retry to its rule for orders.
  const auto reply = _retry([&] { return _send(request); }, context, MAX_RETRIES, 1.0, find_order);
  // Empty can mean an unknown outcome as well as a failure, so no refusal is noted here. Callers
  // must not take it as proof that nothing was placed.
  if (!reply) return std::nullopt;
  // The id is looked for before the status is tested; a reply that names an order ends the matter.
  if (auto id = fyers::order_id(*reply)) return id;
  if (!fyers::is_ok(*reply)) {
    // Fyers answered no: a refusal in its own words, nothing placed.
    if (const auto it = reply->find("message"); it != reply->end() && it->is_string() && !it->get<std::string>().empty())
      _note_order_refusal(redact(it->get<std::string>()));
    return std::nullopt;
  }
  // Fyers said ok but named no order, so one probably exists. The book is searched by tag to
  // recover its id.
  const auto found = _look_up_unnamed_order(context, find_order);
  return found ? fyers::order_id(*found) : std::nullopt;
}

// Fills in defaults for whatever the request leaves out and hands it to _place. Empty means that
// no order id is known, not necessarily that there is no order.
std::optional<std::string> FyersBroker::place_order(const OrderRequest& request) {
  _check_token_before_request();
  return _guarded_at("_place_order", std::nullopt, [&]() -> std::optional<std::string> {
    if (request.symbol.empty() || !client_.get()) return std::nullopt;
    fyers::OrderFields o;
    o.symbol = _format_symbol(request.symbol).value_or(request.symbol);
    // Only a missing quantity becomes 75. An explicit zero or negative one is turned away before
    // anything is sent.
    o.qty = request.qty.value_or(75);
    if (o.qty <= 0) return std::nullopt;
    o.side = request.side.value_or(SIDE_BUY);
    o.type = request.order_type.value_or(LIMIT_ORDER_TYPE);
    o.product_type = request.product_type.value_or(std::string(PRODUCT_TYPE_MARGIN));
    o.limit_price = request.limitPrice.value_or(0.0);
    o.stop_price = request.stopPrice.value_or(0.0);
    return _place(o, "place_order", true, request.client_tag);
  });
}

// Changes the limit price and nothing else, which is why a price of zero or less is rejected.
bool FyersBroker::modify_order(const ModifyOrderRequest& request) {
  _check_token_before_request();
  return _guarded_at("modify_order", false, [&]() -> bool {
    if (request.order_id.empty() || request.limit_price <= 0.0 || !client_.get()) return false;
    _check_rate_limit();
    const auto reply = _call(
        [&] { return _send(fyers::modify_order_request(request.order_id, request.limit_price)); }, "modify_order");
    // Success needs a reply that confirms this very order id, not just an ok status.
    return reply && fyers::confirms_order(*reply, request.order_id);
  });
}

// Goes through _call, so a cancel may be sent more than once when replies are lost or retryable.
bool FyersBroker::cancel_order(const std::string& order_id) {
  _check_token_before_request();
  return _guarded_at("cancel_order", false, [&]() -> bool {
    if (order_id.empty() || !client_.get()) return false;
    const auto reply =
        _call([&] { return _send(fyers::cancel_order_request(order_id)); }, "cancel_order");
    return reply && fyers::confirms_order(*reply, order_id);
  });
}

// Closes a position by its id; the quantity and the third argument are not used.
bool FyersBroker::exit_position(const std::string& symbol, int, std::optional<int>) {
  _check_token_before_request();
  return _guarded_at("exit_position", false, [&]() -> bool {
    if (symbol.empty() || !client_.get()) return false;
    // Position ids are the ticker, a hyphen and the product type. The margin product is fixed
    // here, so a position held under another product is not addressed.
    const std::string id = _format_symbol(symbol).value_or(symbol) + "-" + std::string(PRODUCT_TYPE_MARGIN);
    _check_rate_limit();
    const auto reply = _call([&] { return _send(fyers::exit_position_request(id)); }, "exit_position");
    return reply && fyers::is_ok(*reply);
  });
}

bool FyersBroker::add_stoploss(const OrderRequest& request) {
  _check_token_before_request();
  return _guarded_at("add_stoploss", false, [&]() -> bool {
    // The choice goes by presence, not value. No stop and limit 95.5 gives a trigger of 95.5; stop
    // 90 and limit 95 gives 90; stop 0 and limit 95 gives 0 and is rejected below.
    const double price = request.stopPrice.value_or(request.limitPrice.value_or(0.0));
    if (request.symbol.empty() || price <= 0.0 || !client_.get()) return false;
    fyers::OrderFields o;
    o.symbol = _format_symbol(request.symbol).value_or(request.symbol);
    o.qty = request.qty.value_or(75);
    o.side = request.side.value_or(SIDE_SELL);
    // The type is set here and the request's own order_type is ignored. The limit price is not
    // filled in either, even when it served as the trigger.
    o.type = STOPLOSS_MARKET_ORDER_TYPE;
    o.stop_price = price;
    return _place(o, "place_stoploss", false, request.client_tag).has_value();
  });
}

// A stop-loss is placed as an ordinary order, so cancelling it by id is all that removal takes.
bool FyersBroker::remove_stoploss(const std::string& order_id) { return cancel_order(order_id); }

// Sends a market sell without a client tag and reports only whether an order id came back; the id
// itself is dropped.
bool FyersBroker::sell_at_current(const std::string& symbol, int qty) {
  _check_token_before_request();
  return _guarded_at("sell_at_current", false, [&]() -> bool {
    if (symbol.empty() || qty <= 0 || !client_.get()) return false;
    fyers::OrderFields o;
    o.symbol = _format_symbol(symbol).value_or(symbol);
    o.qty = qty;
    o.side = SIDE_SELL;
    o.type = MARKET_ORDER_TYPE;
    // False also covers an unknown outcome, so look at the book or the positions before selling
    // again.
    return _place(o, "place_order_with_side", false).has_value();
  });
}

RowsRead FyersBroker::_read_rows(const fyers::WireRequest& request, const std::string& context, std::string_view key,
                                 std::string_view what) {
  // Common path of the position and order lists. It keeps "answered with no rows" apart from "not
  // answered", which matters to a caller that would take an empty list as holding nothing.
  if (!client_.get()) return RowsRead::failed("no session");
  ReadFailure failure;
  const auto reply = _call(failure.watch([&] { return _send(request); }), context);
  if (!reply) return RowsRead::failed(failure.reason());
  auto rows = fyers::answered_rows(*reply, key);
  if (!rows) return RowsRead::failed(fyers::unanswered_reason(*reply, what));
  return RowsRead::of(std::move(*rows));
}

// Flattens a failed read into an empty list; read_positions keeps the two apart.
std::vector<Json> FyersBroker::get_positions() { return read_positions().answer.value_or(std::vector<Json>{}); }

RowsRead FyersBroker::read_positions() {
  _check_token_before_request();
  return _read<std::vector<Json>>("read_positions", [&] {
    return _read_rows(fyers::positions_request(), "get_positions", "netPositions", "position list");
  });
}

// As with get_positions, an empty list here may also be a failed read.
std::vector<Json> FyersBroker::get_orderbook() { return read_orderbook().answer.value_or(std::vector<Json>{}); }

RowsRead FyersBroker::read_orderbook() {
  _check_token_before_request();
  return _read<std::vector<Json>>("read_orderbook", [&] {
    RowsRead book = _read_rows(fyers::orderbook_request(), "get_orderbook", "orderBook", "order list");
    // The answer may be touched only when there is one. Rows are converted by book_row before they
    // leave, whereas find_order in _place works on raw rows and so converts the tag itself.
    if (book.answered())
      for (Json& row : *book.answer) row = fyers::book_row(row);
    return book;
  });
}

OrderStatus FyersBroker::get_current_order_status(const std::string& order_id) {
  _check_token_before_request();
  return _guarded("get_current_order_status", std::nullopt, [&]() -> OrderStatus {
    if (order_id.empty() || !client_.get()) return std::nullopt;
    const auto reply =
        _call([&] { return _send(fyers::orderbook_request(order_id)); }, "order_status");
    // A failed read, a refusal and an order missing from the book all give an empty status, so
    // empty must not be read as cancelled or rejected.
    if (!reply || !fyers::is_ok(*reply)) return std::nullopt;
    const auto row = fyers::find_order_row(*reply, order_id);
    if (!row) {
      log().debug("[get_current_order_status] order_id={} not found in orderbook", order_id);
      return std::nullopt;
    }
    // A row without a status field passes a null value on to order_status.
    return fyers::order_status(row->value("status", Json()));
  });
}

// Looks the order up in the book and works out the price from its row. No row gives nothing.
std::optional<double> FyersBroker::get_fill_price(const std::string& broker_order_id) {
  _check_token_before_request();
  // TokenExpiredError too gives nothing: best effort after the first check.
  return _best_effort("get_fill_price", std::nullopt, [&]() -> std::optional<double> {
    if (broker_order_id.empty() || !client_.get()) return std::nullopt;
    const auto reply =
        _call([&] { return _send(fyers::orderbook_request(broker_order_id)); }, "get_fill_price");
    if (!reply) return std::nullopt;
    const auto row = fyers::find_order_row(*reply, broker_order_id);
    return row ? fyers::fill_price(*row) : std::nullopt;
  });
}

// The local checks come first because they cost nothing. Only then is the profile requested, with
// all its retries, so this call can block for several seconds.
bool FyersBroker::is_connected() {
  try {
    const std::optional<std::string> token = state_ ? state_->token() : std::nullopt;
    if (!client_.get() || !state_ || !token || token->empty() || is_token_expired()) return false;
    return get_profile().has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// ------------------------------------------------------------------ feed

// One data-socket session. Callbacks run on the socket's thread and hold this
// object (shared), never the adapter.
struct FyersBroker::Feed : FeedBase {
  using FeedBase::FeedBase;
  // The ping thread uses a plain this pointer, so it has to be joined before the members go.
  // Destroying a joinable std::thread would also end the program.
  ~Feed() { stop_pinging(); }
  std::string hsm_key;

  // Fyers drops a data socket that stays silent from our side: a ping goes
  // out on the feed's own timer while the socket is open.
  void start_pinging(std::chrono::milliseconds every) {
    std::lock_guard lock(ping_mutex);
    // A second call does nothing, which keeps one pinger per feed. An interval of zero or less
    // switches pinging off.
    if (pinger.joinable() || every.count() <= 0) return;
    pinger = start_named_thread("FyersPing", [this, every] {
      std::unique_lock wait_lock(ping_mutex);
      // A timeout returns false and sends a ping; the stop flag returns true and ends the loop.
      // The flag is never cleared, so a stopped feed does not ping again.
      while (!ping_stop.wait_for(wait_lock, every, [this] { return stop_ping; })) {
        // The lock is released for the send, so stop_pinging can set its flag meanwhile and
        // ping_mutex is not held while socket() takes the other mutex.
        wait_lock.unlock();
        if (auto s = socket(); s && s->is_open() && !closed) s->send_binary(fyers::hsm_ping_message());
        wait_lock.lock();
      }
    });
  }
  void stop_pinging() {
    // The thread is moved out under the lock and joined after it, because the pinger needs
    // ping_mutex to wake up and finish. A repeated call finds nothing to join, so ws_disconnect
    // and the destructor can both make it.
    std::thread t;
    {
      std::lock_guard lock(ping_mutex);
      stop_ping = true;
      t = std::move(pinger);
    }
    ping_stop.notify_all();
    if (t.joinable()) t.join();
  }

  // With a typed listener: the frame's ticks, reused (socket thread only).
  TickSink on_typed_tick;
  std::vector<NormalizedTick> ticks;

  std::mutex mutex;  // decoder, topics, acknowledgement count
  fyers::HsmDecoder decoder;
  // Holds all current topics, not just the latest request's. ws_unsubscribe searches it by ticker
  // to find what to drop.
  std::map<std::string, std::string> topics;  // topic -> ticker
  // Stays zero, meaning no acknowledgements, until the authorisation reply sets the count.
  std::uint32_t ack_every = 0;
  std::uint32_t unacked = 0;
  std::shared_ptr<WsClient> ws;

  std::mutex ping_mutex;  // the pinger and its stop flag
  std::condition_variable ping_stop;
  bool stop_ping = false;
  std::thread pinger;

  // Hands out a copy under the lock, so callers can send or close without holding the mutex.
  std::shared_ptr<WsClient> socket() {
    std::lock_guard lock(mutex);
    return ws;
  }

  void handle_frame(std::string_view data, bool binary) {
    if (closed || !binary) return;
    // Results are gathered under the lock and delivered after it is released. A listener may call
    // ws_subscribe from a callback, and that takes the same non-recursive mutex.
    std::vector<Json> records;
    std::optional<std::uint32_t> ack;
    bool authorised = false;
    std::size_t made = 0, unpriced = 0;
    {
      std::lock_guard lock(mutex);
      const auto r = on_typed_tick ? decoder.decode_typed(data, ticks, made, unpriced)
                                   : decoder.decode(std::string(data));
      if (r.type == 1) {
        // The message handler in create_typed_websocket catches this and passes it to on_error.
        if (!r.status_ok) throw std::runtime_error("Fyers data socket refused the authorisation");
        ack_every = r.ack_count;
        authorised = true;
      } else if (r.type == 6) {
        records = r.records;
        // With ack_every at 3, the first two data frames raise unacked to 1 and 2; the third
        // reaches 3, resets it to 0 and is acknowledged with its own message number.
        if (ack_every > 0 && ++unacked >= ack_every) {
          unacked = 0;
          ack = r.message_number;
        }
      }
    }
    // Sent before the listeners run, so a slow one does not hold up the acknowledgement.
    if (ack)
      if (auto s = socket()) s->send_binary(fyers::hsm_ack_message(*ack));
    if (authorised && on_connect && !closed) on_connect();
    for (const auto& rec : records) {
      // Tested before each delivery, because a listener or another thread may disconnect in the
      // middle of a frame.
      if (closed) return;
      if (on_tick) on_tick(rec);
    }
    // The count comes from made and not from the vector's size, since ticks is reused from frame
    // to frame.
    for (std::size_t i = 0; i < made; ++i) {
      if (closed) return;
      on_typed_tick(ticks[i]);
    }
    // A record without a price is still a sign of life; its map normalises to nothing.
    for (std::size_t i = 0; i < unpriced; ++i) {
      if (closed) return;
      if (on_tick) on_tick(Json());
    }
  }
};

// The null sink selects the decoding into JSON records; otherwise both kinds of feed are set up
// alike.
WsHandle FyersBroker::create_websocket(TickCallback on_tick, ConnectCallback on_connect, CloseCallback on_close,
                                       ErrorCallback on_error) {
  return create_typed_websocket(nullptr, std::move(on_tick), std::move(on_connect), std::move(on_close),
                                std::move(on_error));
}

// Prepares a feed but opens no connection; ws_connect does that. A missing client id or token
// gives a null handle, which the other ws_ methods accept and turn away.
WsHandle FyersBroker::create_typed_websocket(TickSink on_typed_tick, TickCallback on_tick, ConnectCallback on_connect,
                                             CloseCallback on_close, ErrorCallback on_error) {
  return _best_effort("create_websocket", nullptr, [&]() -> WsHandle {
    const std::optional<std::string> token = state_ ? state_->token() : std::nullopt;
    if (credentials_.client_id.empty() || !token || token->empty()) {
      log().error("FyersBroker.create_websocket: missing client_id or token");
      return nullptr;
    }
    if (is_token_expired()) _handle_token_expired("Cannot create websocket with expired token", _recovery_callback());
    // Lifts the block that an earlier ws_disconnect or cleanup left on the whole adapter.
    ws_closed_ = false;
    auto feed = std::make_shared<Feed>(
        FeedCallbacks{std::move(on_tick), std::move(on_connect), std::move(on_close), std::move(on_error)}, log());
    feed->on_typed_tick = std::move(on_typed_tick);
    // The socket takes the session token as the access token's hsm_key claim.
    feed->hsm_key = fyers::hsm_key_from_token(*token).value_or(fyers::authorization(credentials_.client_id, *token));
    // The feed owns the socket and the socket owns the callbacks. A strong pointer in them would
    // close the circle and neither would be freed.
    std::weak_ptr<Feed> weak = feed;
    WsOptions options;
    options.url = broker_host("fyers", "data_socket", fyers::DEFAULT_DATA_SOCKET);
    options.thread_name = "FyersFeed";
    WsCallbacks cb;
    // An open socket is not yet a session. on_connect is called from handle_frame once Fyers
    // accepts the authorisation, so subscriptions made there come after it.
    cb.on_open = [] {};
    cb.on_message = [weak](std::string_view data, bool binary) {
      auto f = weak.lock();
      if (!f || f->closed) return;
      try {
        f->handle_frame(data, binary);
      } catch (const std::exception& e) {
        // Exceptions from decoding and from the listeners' own tick handlers end here and do not
        // escape into the socket's thread.
        if (!f->closed && f->on_error) f->on_error(e.what());
      }
    };
    cb.on_close = [weak](int, const std::string&) {
      auto f = weak.lock();
      // A close that we asked for is not reported, because closed is set first. The code and
      // reason are dropped.
      if (f && !f->closed && f->on_close) f->on_close("");
    };
    cb.on_error = [weak](const std::string& error) {
      auto f = weak.lock();
      if (f && !f->closed && f->on_error) f->on_error(error);
    };
    // Written without the mutex, which is fine only because no other thread knows the feed yet; it
    // is published on the next line.
    feed->ws = std::make_shared<WsClient>(std::move(options), std::move(cb));
    feed_.set(feed);
    log().info("FyersBroker: WebSocket object created");
    return feed;
  });
}

// Failures are logged and not returned, so the caller learns of success through on_connect.
void FyersBroker::ws_connect(const WsHandle& handle) {
  try {
    // The cast also turns away a null handle and one that another adapter made.
    auto feed = std::dynamic_pointer_cast<Feed>(handle);
    if (!feed || feed->closed || ws_closed_) {
      log().error("FyersBroker.ws_connect: WebSocket is missing or closed");
      return;
    }
    auto ws = feed->socket();
    if (!ws || !ws->connect()) throw std::runtime_error(ws ? ws->last_error() : "no socket");
    // Queued frames go out right after the upgrade, in this order.
    ws->send_binary(fyers::hsm_auth_message(feed->hsm_key));
    ws->send_binary(fyers::hsm_full_mode_message());
    // Started after the authorisation and mode messages are queued, so no ping can get ahead of
    // them.
    feed->start_pinging(feed_ping_every_);
    log().info("FyersBroker: WebSocket connect() called");
  } catch (const std::exception& e) {
    log().error("[FyersBroker.ws_connect] {}", redact(e.what()));
  }
}

namespace {
// Used only in log lines; it does not affect what is subscribed.
constexpr const char* DATA_TYPE = "SymbolUpdate";
}

// Asks for the symbol tokens with a single _send, without the retries, token check or limiter of
// the other requests. Errors are logged only.
void FyersBroker::ws_subscribe(const WsHandle& handle, const std::vector<std::string>& symbols) {
  auto feed = std::dynamic_pointer_cast<Feed>(handle);
  if (!feed || symbols.empty() || feed->closed || ws_closed_) return;
  try {
    std::vector<std::string> tickers;
    for (const auto& s : symbols)
      if (!s.empty())
        if (auto f = _format_symbol(s)) tickers.push_back(*f);
    if (tickers.empty()) return;
    // Tickers become socket topics through Fyers' symbol-token service.
    const Json reply = _send(fyers::symbol_token_request(tickers));
    std::vector<std::string> topics;
    {
      // Taken after the network request, so the socket's thread is not held up by it.
      std::lock_guard lock(feed->mutex);
      for (const auto& [ticker, token] : fyers::valid_symbols(reply))
        if (auto topic = fyers::topic_for(ticker, token)) {
          feed->topics[*topic] = ticker;
          topics.push_back(*topic);
        }
      // The decoder gets the whole map before the subscription goes out, so it already knows the
      // topics when their first frames arrive.
      feed->decoder.set_topics(feed->topics);
    }
    // Raised only if not one ticker gave a topic. If some did, those are subscribed and the log
    // line shows how many.
    if (topics.empty()) throw std::runtime_error("no valid symbol among " + std::to_string(tickers.size()));
    auto ws = feed->socket();
    if (!ws || !ws->send_binary(fyers::hsm_subscribe_message(topics))) throw std::runtime_error("socket not open");
    log().info("FyersBroker: subscribed {} symbols ({})", topics.size(), DATA_TYPE);
  } catch (const std::exception& e) {
    log().error("FyersBroker.ws_subscribe({}): {}", DATA_TYPE, redact(e.what()));
  }
}

// Needs no network look-up, since the topics were remembered when they were subscribed.
void FyersBroker::ws_unsubscribe(const WsHandle& handle, const std::vector<std::string>& symbols) {
  auto feed = std::dynamic_pointer_cast<Feed>(handle);
  if (!feed || symbols.empty() || feed->closed || ws_closed_) return;
  try {
    std::vector<std::string> topics;
    {
      std::lock_guard lock(feed->mutex);
      for (const auto& s : symbols) {
        const auto f = s.empty() ? std::nullopt : _format_symbol(s);
        if (!f) continue;
        // The map is keyed by topic, so finding a ticker means walking all of it. The walk goes on
        // after a match, which removes every topic of that ticker.
        for (auto it = feed->topics.begin(); it != feed->topics.end();)
          if (it->second == *f) {
            topics.push_back(it->first);
            it = feed->topics.erase(it);
          } else {
            ++it;
          }
      }
    }
    // Symbols that were not subscribed are no error.
    if (topics.empty()) return;
    auto ws = feed->socket();
    // The false argument turns the subscribe message into an unsubscribe.
    if (!ws || !ws->send_binary(fyers::hsm_subscribe_message(topics, false))) throw std::runtime_error("socket not open");
    log().info("FyersBroker: unsubscribed {} symbols ({})", topics.size(), DATA_TYPE);
  } catch (const std::exception& e) {
    log().error("FyersBroker.ws_unsubscribe({}): {}", DATA_TYPE, redact(e.what()));
  }
}

namespace {
constexpr std::string_view FYERS_CLOSE_ERROR = "[FyersBroker] WebSocket close error: ";
}  // namespace

// Safe to repeat, as each step copes with a feed that is already closed.
void FyersBroker::ws_disconnect(const WsHandle& handle) {
  auto feed = std::dynamic_pointer_cast<Feed>(handle);
  if (!feed) return;
  feed_disconnect_step(log(), "FyersBroker", "[FyersBroker.ws_disconnect] ", [&] {
    // The flags go up before the socket closes, so that late frames are dropped and the close is
    // not reported to the listener as a lost connection.
    ws_closed_ = true;
    feed->closed = true;
    feed->stop_pinging();
    if (!close_feed_socket(log(), feed->socket(), FYERS_CLOSE_ERROR)) log().warning("[FyersBroker] disconnect timed out");
    // Lets go of the feed only if it is still the current one; disconnecting an old handle leaves
    // a newer feed in place.
    feed_.reset_if(feed);
  });
}

// Closes the current feed in the same order as ws_disconnect.
void FyersBroker::cleanup() {
  feed_cleanup_step(log(), "FyersBroker", "[FyersBroker.cleanup] ", [&] {
    ws_closed_ = true;
    // Taking the feed also empties the slot, so the call from the destructor finds nothing to do
    // after an explicit cleanup.
    if (auto feed = feed_.take()) {
      feed->closed = true;
      feed->stop_pinging();
      if (!close_feed_socket(log(), feed->socket(), FYERS_CLOSE_ERROR))
        log().warning("[FyersBroker] WebSocket close timed out");
    }
  });
}

std::optional<NormalizedTick> FyersBroker::normalize_tick(const RawFeedMessage& message) {
  // The conversion is passed as a callable together with ws_closed_, the flag that ws_disconnect
  // and cleanup set and create_typed_websocket clears.
  return normalize_open_feed(ws_closed_, log(), "FyersBroker", [&] { return fyers::normalize_tick(message); });
}

// ------------------------------------------------------------------ registration

void register_fyers_broker() {
  // Ties the key "fyers" to this class; it has to run before the factory is asked for that key.
  BrokerFactory::register_adapter<FyersBroker>("fyers");
}

}  // namespace kestrelvane

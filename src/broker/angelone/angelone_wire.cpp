/*
 * Turns the adapter's needs into REST requests and the broker's JSON replies into tokens, candles,
 * quotes and order rows. A builder fills a WireRequest with method, path and body, and to_http
 * then adds host, headers and session token. Most reply readers go through is_ok and data_of first
 * and give nothing, or an empty list, for a refusal; refusal_text and session_fault then find the
 * reason in the same reply. Row readers such as decode_quote and order_state expect one JSON
 * object already taken out of a reply. Nothing is kept between calls.
 */
#include "broker/angelone/angelone_wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "Utils/json_read.h"
#include "Utils/redact.h"
#include "broker/depth_price.h"
#include "broker/broker_call.h"
#include "broker/broker_hosts.h"

namespace kestrelvane::angelone {

namespace {

// Compared in exact case by session_fault; a code listed here marks the session as gone whatever
// the message says.
constexpr std::array<std::string_view, 7> SESSION_CODES = {"AG8001", "AG8002", "AG8003", "AB1010",
                                                           "AB1011", "AB8050", "AB8051"};

// Lets ids compare equal however they were sent: 46569 and "46569" both give "46569". Fractions,
// booleans, null and objects give "", which the callers treat as absent.
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  return "";
}

// `errorcode`, else the gateway's `errorCode`.
std::string error_code(const Json& reply) {
  // An empty or non-text value does not end the search: {"errorcode":"","errorCode":"AG8001"}
  // gives "AG8001".
  for (const char* k : {"errorcode", "errorCode"})
    if (auto it = reply.find(k); it != reply.end() && it->is_string() && !it->get<std::string>().empty())
      return it->get<std::string>();
  return "";
}

// The pointer leads into `reply` and is valid only while that lives unchanged. nullptr means the
// key is missing; a `data` of null gives a real pointer to a null value, a difference
// answered_rows relies on.
const Json* data_of(const Json& reply) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find("data");
  return it == reply.end() ? nullptr : &*it;
}

}  // namespace

std::string rest_host() { return broker_host("angelone", "rest", DEFAULT_REST_HOST); }
std::string feed_url() { return broker_host("angelone", "feed", DEFAULT_FEED_URL); }
std::string instrument_host() { return broker_host("angelone", "instruments", DEFAULT_INSTRUMENT_HOST); }

HttpRequest to_http(const WireRequest& request, std::string_view host, std::string_view api_key,
                    std::string_view jwt_token) {
  HttpRequest r;
  r.method = request.method;
  std::string base(host);
  while (!base.empty() && base.back() == '/') base.pop_back();
  r.url = base + request.path;
  r.headers = {{"Accept", "application/json"},          {"X-UserType", "USER"},
               {"X-SourceID", "WEB"},                   {"X-ClientLocalIP", "127.0.0.1"},
               {"X-ClientPublicIP", "127.0.0.1"},       {"X-MACAddress", "00:00:00:00:00:00"},
               {"X-PrivateKey", std::string(api_key)}};
  if (!jwt_token.empty()) {
    const bool prefixed = jwt_token.starts_with("Bearer ");
    r.headers.emplace_back("Authorization", prefixed ? std::string(jwt_token) : "Bearer " + std::string(jwt_token));
  }
  // A request without a body still declares JSON as its content type.
  if (request.body) r.json(*request.body);
  else r.content_type = "application/json";
  return r;
}

// ------------------------------------------------------------------ session

WireRequest login_request(std::string_view client_code, std::string_view mpin, std::string_view totp) {
  return {"POST", std::string(LOGIN_PATH),
          Json{{"clientcode", client_code}, {"password", mpin}, {"totp", totp}}};
}

WireRequest generate_tokens_request(std::string_view refresh_token) {
  return {"POST", std::string(GENERATE_TOKENS_PATH), Json{{"refreshToken", refresh_token}}};
}

WireRequest profile_request() { return {"GET", std::string(PROFILE_PATH), std::nullopt}; }

WireRequest logout_request(std::string_view client_code) {
  return {"POST", std::string(LOGOUT_PATH), Json{{"clientcode", client_code}}};
}

std::optional<SessionTokens> session_tokens(const Json& reply) {
  if (!is_ok(reply)) return std::nullopt;
  const Json* data = data_of(reply);
  if (!data || !data->is_object()) return std::nullopt;
  SessionTokens t;
  t.jwt_token = text_of(data->value("jwtToken", Json()));
  // Cut before the empty test below, so a value of just "Bearer " counts as no token. The 7 is the
  // length of that prefix.
  if (t.jwt_token.starts_with("Bearer ")) t.jwt_token.erase(0, 7);
  t.refresh_token = text_of(data->value("refreshToken", Json()));
  t.feed_token = text_of(data->value("feedToken", Json()));
  // Only the session token is required. A missing refresh or feed token comes back as "", which
  // the caller has to check for.
  if (t.jwt_token.empty()) return std::nullopt;
  return t;
}

std::string refusal_text(const Json& reply) {
  if (reply.is_null()) return "no reply";
  if (!reply.is_object()) return "unreadable reply";
  const std::string message = text_of(reply.value("message", Json()));
  const std::string code = error_code(reply);
  if (message.empty() && code.empty()) return "unreadable reply";
  if (code.empty()) return message;
  return message + " (code: " + code + ")";
}

// ------------------------------------------------------------------ replies

bool is_ok(const Json& reply) {
  if (!reply.is_object()) return false;
  if (auto it = reply.find("status"); it != reply.end()) {
    if (it->is_boolean() && it->get<bool>()) return true;
    if (it->is_string() && lower_text(it->get<std::string>()) == "true") return true;
  }
  // Enough by itself when `status` is absent or not true, but only in exact case: "success" does
  // not pass, while the text status "TRUE" does.
  auto m = reply.find("message");
  return m != reply.end() && m->is_string() && m->get<std::string>() == "SUCCESS";
}

// Stricter than is_ok: the flag must be the boolean, since the text "true" is not equal to
// Json(true).
bool confirms_order(const Json& reply, std::string_view order_id) {
  if (!reply.is_object() || reply.value("status", Json()) != Json(true)) return false;
  const std::string id = text_of(key_in(key_in(reply, "data"), "orderid"));
  // Without the empty test, a reply that lacks `orderid` would confirm an empty `order_id`.
  return !id.empty() && id == order_id;
}

// `status` is not consulted, so the gateway's envelope, which has `success` instead, is recognised
// too. Either a listed code or one of the two phrases is enough.
std::optional<std::string> session_fault(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const std::string message = text_of(reply.value("message", Json()));
  const std::string lower = lower_text(message);
  const std::string code = error_code(reply);
  const bool by_code = std::find(SESSION_CODES.begin(), SESSION_CODES.end(), code) != SESSION_CODES.end();
  if (!by_code && !contains_word(lower, "invalid token") && !contains_word(lower, "token expired"))
    return std::nullopt;
  return message.empty() ? std::string("Token expired") : message;
}

// Nothing, rather than 0, marks an unreadable value, and each caller decides what that means:
// available_cash passes it on, decode_quote makes it 0, decode_candles throws.
std::optional<double> number_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return parse_decimal(trim(v.get<std::string>()));
  return std::nullopt;
}

std::string id_text(const Json& v) { return text_of(v); }

// ------------------------------------------------------------------ account and data

WireRequest rms_request() { return {"GET", std::string(RMS_PATH), std::nullopt}; }

std::optional<double> available_cash(const Json& reply) {
  if (!is_ok(reply)) return std::nullopt;
  const Json* data = data_of(reply);
  if (!data || !data->is_object()) return std::nullopt;
  return number_of(data->value("availablecash", Json()));
}

// Names are matched exactly and every other one gets 2000 days, so a new intraday interval needs
// its own line here or its windows will be that long.
int max_days_per_request(std::string_view interval) {
  if (interval == "ONE_MINUTE") return 30;
  if (interval == "THREE_MINUTE") return 60;
  if (interval == "FIVE_MINUTE" || interval == "TEN_MINUTE") return 100;
  if (interval == "FIFTEEN_MINUTE" || interval == "THIRTY_MINUTE") return 200;
  if (interval == "ONE_HOUR") return 400;
  return 2000;
}

// Seconds are dropped and no offset is written: 09:15:59 becomes "09:15".
std::string candle_time(const DateTime& t) { return t.strftime("%Y-%m-%d %H:%M"); }

WireRequest candles_request(std::string_view exchange, std::string_view token, std::string_view interval,
                            const DateTime& from, const DateTime& to) {
  return {"POST", std::string(CANDLES_PATH),
          Json{{"exchange", exchange},
               {"symboltoken", token},
               {"interval", interval},
               {"fromdate", candle_time(from)},
               {"todate", candle_time(to)}}};
}

std::optional<CandleFrame> decode_candles(const Json& reply) {
  if (!is_ok(reply)) return std::nullopt;
  const Json* rows = data_of(reply);
  // An empty list gives the same result as a refusal; a caller that must tell them apart has to
  // look at the reply itself.
  if (!rows || !rows->is_array() || rows->empty()) return std::nullopt;
  CandleFrame frame;
  frame.reserve(rows->size());
  for (const auto& row : *rows) {
    // Columns past the sixth are ignored. One bad row discards the whole reply, so a gap cannot
    // slip unseen into the candles.
    if (!row.is_array() || row.size() < 6 || !row[0].is_string())
      throw std::runtime_error("candle row is not [time, open, high, low, close, volume]");
    const auto t = DateTime::parse_iso(row[0].get<std::string>());
    if (!t) throw std::runtime_error("candle time not readable: " + row[0].get<std::string>());
    std::array<double, 5> v{};
    // Column 0 is the time, hence the shift by one: v[0] is the open from row[1], v[4] the volume
    // from row[5].
    for (std::size_t i = 0; i < 5; ++i) {
      const auto n = number_of(row[i + 1]);
      if (!n) throw std::runtime_error("candle row holds a value that is no number");
      v[i] = *n;
    }
    frame.push_back(Candle{t->instant(), v[0], v[1], v[2], v[3], v[4], std::nullopt});
  }
  return frame;
}

// QUOTE_TOKENS_PER_REQUEST is not applied here; the caller splits longer lists.
WireRequest quote_request(const std::vector<std::pair<std::string, std::vector<std::string>>>& tokens_by_exchange) {
  Json groups = Json::object();
  for (const auto& [exchange, tokens] : tokens_by_exchange) {
    Json& list = groups[exchange];
    // A new key starts as null and becomes a list only then, so an exchange named twice keeps its
    // earlier tokens: NFO ["1"] and NFO ["2"] send ["1","2"]. The list is also made when there are
    // no tokens, which sends [].
    if (list.is_null()) list = Json::array();
    for (const auto& t : tokens) list.push_back(t);
  }
  return {"POST", std::string(QUOTE_PATH), Json{{"mode", "FULL"}, {"exchangeTokens", groups}}};
}

std::vector<Json> fetched_quotes(const Json& reply) {
  std::vector<Json> out;
  if (!is_ok(reply)) return out;
  const Json* data = data_of(reply);
  if (!data || !data->is_object()) return out;
  auto it = data->find("fetched");
  if (it == data->end() || !it->is_array()) return out;
  // Rows that are no objects are dropped, because decode_quote calls value() on them and that
  // throws for other JSON types.
  for (const auto& row : *it)
    if (row.is_object()) out.push_back(row);
  return out;
}

BrokerOptionQuote decode_quote(const Json& row) {
  auto num = [&](const char* key) { return number_of(row.value(key, Json())).value_or(0.0); };
  // Reads the first level of one side only. Each layer is checked on the way down, so a missing or
  // empty depth gives 0 instead of an exception.
  auto best = [&](const char* side) -> double {
    auto depth = row.find("depth");
    if (depth == row.end() || !depth->is_object()) return 0.0;
    auto levels = depth->find(side);
    if (levels == depth->end() || !levels->is_array() || levels->empty() || !(*levels)[0].is_object()) return 0.0;
    return number_of((*levels)[0].value("price", Json())).value_or(0.0);
  };
  BrokerOptionQuote q;
  q.ltp = num("ltp");
  q.bid = depth_price(best("buy"));
  q.ask = depth_price(best("sell"));
  q.high = num("high");
  q.low = num("low");
  q.open = num("open");
  q.close = num("close");
  // Volume and open interest are kept whole: a value of 1200.5 becomes 1200.
  q.volume = std::floor(num("tradeVolume"));
  q.oi = std::floor(num("opnInterest"));
  return q;
}

// ------------------------------------------------------------------ orders

std::string price_text(double v) {
  if (!std::isfinite(v)) return "0";
  // Catches negative zero as well, which fmt would write as "-0".
  if (v == 0.0) return "0";
  // The shortest text that reads back as the same double; std::to_string would give "101.500000"
  // for 101.5.
  return fmt::format("{}", v);
}

WireRequest place_order_request(const OrderFields& o) {
  Json body{{"variety", o.variety},
            {"tradingsymbol", o.tradingsymbol},
            {"symboltoken", o.symboltoken},
            {"transactiontype", o.transactiontype},
            {"exchange", o.exchange},
            {"ordertype", o.ordertype},
            {"producttype", o.producttype},
            {"duration", o.duration},
            {"price", price_text(o.price)},
            {"triggerprice", price_text(o.triggerprice)},
            {"quantity", std::to_string(o.quantity)},
            {"squareoff", "0"},
            {"stoploss", "0"}};
  // The key is left out altogether when there is no tag. A tag's length and characters are not
  // checked here, so the caller must keep to TAG_RULE.
  if (!o.ordertag.empty()) body["ordertag"] = o.ordertag;
  return {"POST", std::string(PLACE_PATH), body};
}

// Variety, order type, product and duration are fixed, so the request always describes a normal
// intraday limit order; callers vary only id, price, quantity and instrument.
WireRequest modify_order_request(std::string_view id, double price, long long quantity,
                                 std::string_view tradingsymbol, std::string_view symboltoken,
                                 std::string_view exchange) {
  return {"POST", std::string(MODIFY_PATH),
          Json{{"variety", "NORMAL"},
               {"orderid", id},
               {"ordertype", "LIMIT"},
               {"producttype", "INTRADAY"},
               {"duration", "DAY"},
               {"price", price_text(price)},
               {"quantity", std::to_string(quantity)},
               {"tradingsymbol", tradingsymbol},
               {"symboltoken", symboltoken},
               {"exchange", exchange}}};
}

WireRequest cancel_order_request(std::string_view id, std::string_view variety) {
  return {"POST", std::string(CANCEL_PATH), Json{{"variety", variety}, {"orderid", id}}};
}

WireRequest order_book_request() { return {"GET", std::string(ORDER_BOOK_PATH), std::nullopt}; }
WireRequest positions_request() { return {"GET", std::string(POSITIONS_PATH), std::nullopt}; }

std::optional<std::string> order_id(const Json& reply) {
  if (!is_ok(reply)) return std::nullopt;
  const Json* data = data_of(reply);
  if (!data || !data->is_object()) return std::nullopt;
  std::string id = text_of(data->value("orderid", Json()));
  // A reply that claims success but names no order gives nothing, so it cannot pass for a placed
  // order with an empty id.
  if (id.empty()) return std::nullopt;
  return id;
}

// A refusal and an empty book look alike here; answered_rows tells them apart.
std::vector<Json> data_rows(const Json& reply) {
  std::vector<Json> rows;
  if (!is_ok(reply)) return rows;
  const Json* data = data_of(reply);
  if (!data || !data->is_array()) return rows;
  for (const auto& r : *data)
    if (r.is_object()) rows.push_back(r);
  return rows;
}

std::optional<std::vector<Json>> answered_rows(const Json& reply) {
  if (!is_ok(reply)) return std::nullopt;
  const Json* data = data_of(reply);
  // {"status":true,"data":null} is an answer with no rows, while {"status":true} without `data` is
  // no answer. Taking the second for an empty book would hide orders or positions that may exist.
  if (!data || !(data->is_array() || data->is_null())) return std::nullopt;
  return data_rows(reply);
}

std::string unanswered_reason(const Json& reply, std::string_view what) {
  // The broker's message is free text, so it goes through redact before it becomes part of the
  // reason.
  if (!is_ok(reply)) return "refused: " + redact(refusal_text(reply));
  return "reply holds no " + std::string(what);
}

std::optional<Json> find_order_row(const std::vector<Json>& rows, std::string_view id) {
  // A row without a readable `orderid` yields "", which an empty id would otherwise match. The
  // first matching row is returned as a copy.
  if (id.empty()) return std::nullopt;
  for (const auto& r : rows)
    if (text_of(r.value("orderid", Json())) == id) return r;
  return std::nullopt;
}

// Any status not listed counts as open: "trigger pending" gives 1. Rejected and cancelled share
// one code here, and order_state separates them; a word added to one function belongs in the other
// too.
int order_status_code(const Json& row) {
  const std::string s = lower_text(text_of(row.value("orderstatus", Json())));
  if (s == "complete" || s == "filled" || s == "traded") return ORDER_STATUS_FILLED;
  if (s == "rejected" || s == "cancelled" || s == "canceled") return ORDER_STATUS_REJECTED;
  return ORDER_STATUS_OPEN;
}

std::string order_state(const Json& row) {
  const std::string s = lower_text(text_of(row.value("orderstatus", Json())));
  if (s == "complete" || s == "filled" || s == "traded") return "COMPLETE";
  if (s == "rejected") return "REJECTED";
  if (s == "cancelled" || s == "canceled") return "CANCELLED";
  return "OPEN";
}

// An `averageprice` that usable_price turns down does not end the search; `avgprice` is tried
// next. Nothing is returned when neither serves, so an unknown fill is not mistaken for a price of
// 0.
std::optional<double> fill_price(const Json& row) {
  for (const char* k : {"averageprice", "avgprice"})
    if (auto v = usable_price(number_of(row.value(k, Json())))) return v;
  return std::nullopt;
}

}  // namespace kestrelvane::angelone

/*
 * Turns typed arguments into Upstox requests, and turns replies, instrument CSV text and symbol
 * spellings into the values the adapter works with. A request builder fills a WireRequest, and
 * to_http then adds the host, the token and the headers; the login token exchange builds its
 * HttpRequest directly. Most decoders take the reply's payload through data_of and read fields
 * with small tolerant helpers, so a missing value becomes an empty optional or a default, while
 * unreadable candles and an instrument file without its key columns throw. For candles,
 * upstox_interval feeds candle_unit, whose result sets both the path and the permitted date span.
 * The state kept between calls here lives in InstrumentMaster, which add_csv must fill before a
 * lookup can find anything.
 */
#include "broker/upstox/upstox_wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include "Utils/OptionUtils.h"
#include "Utils/csv_reader.h"
#include "Utils/json_read.h"
#include "Utils/text.h"
#include "Utils/value.h"
#include "broker/depth_price.h"
#include "broker/broker_call.h"
#include "broker/order_book_row.h"

namespace kestrelvane::upstox {

namespace {

// Accepts a JSON number or a string holding one, so 101.5 and "101.5" read alike. Other JSON
// types, booleans and null included, give nothing.
std::optional<double> number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return parse_decimal(v.get<std::string>());
  return std::nullopt;
}

// A number field as the broker sent it (whole numbers stay whole); `fallback`
// when absent or unreadable.
Json number_field(const Json& obj, const char* key, Json fallback) {
  // The contains test must come before the lookup below, because obj is const and operator[]
  // cannot add a missing key to it; reading an absent key that way is undefined.
  if (!obj.is_object() || !obj.contains(key)) return fallback;
  const Json& v = obj[key];
  if (v.is_number()) return v;
  if (v.is_string()) {
    // Whole numbers are tried first so that "75" becomes the integer 75 and not 75.0. Only text
    // that fails as a whole number goes on to the decimal reading.
    if (const auto w = parse_whole(v.get<std::string>())) return *w;
    if (const auto d = parse_decimal(v.get<std::string>())) return *d;
  }
  return fallback;
}

// Unlike number_field, this converts to double and keeps "absent or unreadable" apart from zero;
// the caller picks its own default with value_or.
std::optional<double> number_at(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return std::nullopt;
  return number(obj[key]);
}

// Strings are returned as they are, because dump() would put quotes around them. Null and missing
// both give "", and other types are written as JSON text, so a numeric id 42 becomes "42".
std::string text_at(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return "";
  const Json& v = obj[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Leaves the WireRequest defaults in place: GET, the api host and the Api-Version header on.
// Builders for version-3 paths have to switch that header off themselves.
WireRequest get(std::string path) {
  WireRequest r;
  r.path = std::move(path);
  return r;
}

constexpr std::string_view MONTHS[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

}  // namespace

// ---------------------------------------------------------------- requests

HttpRequest to_http(const WireRequest& request, std::string_view api_host, std::string_view order_host,
                    std::string_view access_token) {
  HttpRequest r;
  r.method = request.method;
  // The host is chosen here and not in the builders, so a request that changes orders must set
  // Host::Order or it goes to the general API host.
  r.url = std::string(request.host == Host::Order ? order_host : api_host) + request.path;
  r.query = request.query;
  r.headers.emplace_back("Authorization", "Bearer " + std::string(access_token));
  r.headers.emplace_back("Accept", "application/json");
  if (request.api_version_header) r.headers.emplace_back("Api-Version", "2.0");
  // The JSON body is attached only when the builder set one; GET and cancel requests leave it
  // empty.
  if (request.body) r.json(*request.body);
  return r;
}

WireRequest profile_request() { return get("/v2/user/profile"); }

WireRequest funds_request() {
  WireRequest r = get("/v2/user/get-funds-and-margin");
  r.query = {{"segment", "SEC"}};
  return r;
}

WireRequest positions_request() { return get("/v2/portfolio/short-term-positions"); }
WireRequest orderbook_request() { return get("/v2/order/retrieve-all"); }

WireRequest order_details_request(const std::string& order_id) {
  WireRequest r = get("/v2/order/details");
  r.query = {{"order_id", order_id}};
  return r;
}

// Joins the keys with commas and no trailing one: "A" and "B" give "A,B". The number of keys is
// not checked here, so the caller must split longer lists by QUOTE_KEYS_PER_CALL.
WireRequest quotes_request(const std::vector<std::string>& instrument_keys) {
  std::string joined;
  for (const auto& k : instrument_keys) {
    if (!joined.empty()) joined += ",";
    joined += k;
  }
  WireRequest r = get("/v2/market-quote/quotes");
  r.query = {{"instrument_key", joined}};
  return r;
}

WireRequest feed_authorize_request() {
  WireRequest r = get(std::string(FEED_AUTHORIZE_PATH));
  r.api_version_header = false;
  return r;
}

// The match is exact and case-sensitive: "D" gives "day", but "d" falls through to "1minute". A
// mistyped interval therefore yields one-minute candles and no error.
std::string upstox_interval(std::string_view interval) {
  static constexpr std::pair<std::string_view, std::string_view> MAP[] = {
      {"1", "1minute"},   {"2", "2minute"},   {"3", "3minute"},     {"5", "5minute"},
      {"10", "10minute"}, {"15", "15minute"}, {"30", "30minute"},   {"60", "60minute"},
      {"120", "120minute"}, {"240", "240minute"}, {"D", "day"}, {"day", "day"}, {"W", "week"}, {"M", "month"}};
  for (const auto& [in, out] : MAP)
    if (in == interval) return std::string(out);
  return "1minute";
}

CandleUnit candle_unit(std::string_view name) {
  if (name == "day") return {"days", 1};
  if (name == "week") return {"weeks", 1};
  if (name == "month") return {"months", 1};
  constexpr std::string_view suffix = "minute";
  // Requires at least one character before the suffix, so a bare "minute" takes the fallback.
  // "15minute" leaves "15" and gives minutes/15.
  if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
    const auto n = parse_whole(name.substr(0, name.size() - suffix.size()));
    // Sizes outside 1 to 300 are not passed on: "0minute" and "301minute" both end as minutes/1.
    if (n && *n >= 1 && *n <= 300) return {"minutes", static_cast<int>(*n)};
  }
  return {"minutes", 1};
}

// Callers cut a longer historical range into pieces of at most this many days. 28 days fit into
// any calendar month, and 88 into any three consecutive months, the shortest being February to
// April with 89.
int max_days_per_request(const CandleUnit& unit) {
  if (unit.unit == "minutes") return unit.interval <= 15 ? 28 : 88;
  if (unit.unit == "hours") return 88;
  if (unit.unit == "days") return 3650;
  return 36500;
}

namespace {
// Instrument keys such as "NSE_INDEX|Nifty 50" hold a bar and a space, which may not stand raw in
// a URL path. The candle paths are built by formatting, so the key has to be encoded before it
// goes in.
std::string path_key(const std::string& instrument_key) { return url_encode(instrument_key); }
}  // namespace

WireRequest intraday_candles_request(const std::string& instrument_key, const CandleUnit& unit) {
  WireRequest r = get(fmt::format("/v3/historical-candle/intraday/{}/{}/{}", path_key(instrument_key), unit.unit,
                                  unit.interval));
  r.api_version_header = false;
  return r;
}

WireRequest historical_candles_request(const std::string& instrument_key, const CandleUnit& unit,
                                       const std::string& to_date, const std::string& from_date) {
  // The end date comes before the start date in this path, for example
  // .../minutes/5/2025-03-20/2025-03-01. Both are plain strings, so the compiler will not notice
  // if they are swapped.
  WireRequest r = get(fmt::format("/v3/historical-candle/{}/{}/{}/{}/{}", path_key(instrument_key), unit.unit,
                                  unit.interval, to_date, from_date));
  r.api_version_header = false;
  return r;
}

// Price and trigger price are copied as given whatever the order type, so the caller must set
// values that suit order_type. Nothing is validated here.
Json place_order_body(const OrderFields& o) {
  return Json{{"quantity", o.quantity},
              {"product", o.product},
              {"validity", "DAY"},
              {"price", o.price},
              {"tag", o.tag},
              {"instrument_token", o.instrument_token},
              {"order_type", o.order_type},
              {"transaction_type", o.transaction_type},
              {"disclosed_quantity", 0},
              {"trigger_price", o.trigger_price},
              {"is_amo", false}};
}

WireRequest place_order_request(const OrderFields& order) {
  WireRequest r;
  r.method = "POST";
  r.host = Host::Order;
  r.path = "/v3/order/place";
  r.body = place_order_body(order);
  r.api_version_header = false;
  return r;
}

// The body always says LIMIT with a zero trigger price, so this request sets a limit price and
// cannot carry a stop order's trigger.
WireRequest modify_order_request(const std::string& order_id, double price, std::optional<long long> quantity) {
  WireRequest r;
  r.method = "PUT";
  r.host = Host::Order;
  r.path = "/v3/order/modify";
  Json body{{"order_id", order_id}, {"order_type", "LIMIT"}, {"validity", "DAY"}, {"price", price},
            {"trigger_price", 0.0}};
  // Without a quantity the key is left out altogether instead of being sent as null or 0.
  if (quantity) body["quantity"] = *quantity;
  r.body = std::move(body);
  r.api_version_header = false;
  return r;
}

WireRequest cancel_order_request(const std::string& order_id) {
  WireRequest r;
  r.method = "DELETE";
  r.host = Host::Order;
  r.path = "/v3/order/cancel";
  // The order id travels in the query string; a cancel has no body.
  r.query = {{"order_id", order_id}};
  r.api_version_header = false;
  return r;
}

// The result is "brontivex-" plus 12 characters, 22 in all, well inside the 40 of TAG_RULE. The
// namespace qualifier is needed: an unqualified call would find this function, which takes no
// arguments, and would not compile.
std::string new_order_tag() { return kestrelvane::new_order_tag(std::string(ORDER_TAG) + "-", 12); }

std::string order_type_text(int order_type) {
  if (order_type == 1) return "LIMIT";
  if (order_type == 3) return "SL-M";
  return "MARKET";
}

// ---------------------------------------------------------------- replies

bool confirms_order(const Json& reply, std::string_view order_id) {
  if (!reply.is_object() || reply.value("status", Json()) != "success") return false;
  // The id must be a non-empty JSON string equal to the requested one. The emptiness test keeps an
  // empty order_id from being confirmed by an empty id in the reply.
  const Json& id = key_in(key_in(reply, "data"), "order_id");
  return id.is_string() && !id.get_ref<const std::string&>().empty() && id.get_ref<const std::string&>() == order_id;
}

// Returns a copy, so callers hold it in a local variable while they keep references into it. An
// empty list or object still counts as data; callers that need content test for that themselves.
std::optional<Json> data_of(const Json& reply) {
  if (!reply.is_object() || !reply.contains("data") || key_in(reply, "data").is_null()) return std::nullopt;
  return key_in(reply, "data");
}

std::string error_summary(std::string_view body) {
  // The third argument turns parse exceptions off. A body that is not JSON, such as an HTML error
  // page, becomes a discarded value, fails the is_object test and gives "".
  const Json j = Json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("errors") || !key_in(j, "errors").is_array() || key_in(j, "errors").empty()) return "";
  const Json& e = key_in(j, "errors")[0];
  std::string code = text_at(e, "errorCode");
  if (code.empty()) code = text_at(e, "error_code");
  return code + ": " + text_at(e, "message");
}

std::optional<double> available_margin(const Json& funds_reply) {
  const auto data = data_of(funds_reply);
  if (!data || !data->is_object() || !data->contains("equity") || !key_in(*data, "equity").is_object())
    return std::nullopt;
  return number_at(key_in(*data, "equity"), "available_margin");
}

// An empty vector means the broker answered with no rows, and nullopt means there was no usable
// answer. Callers must keep the two apart, or a failed call looks like an empty book. Entries that
// are not objects are dropped.
std::optional<std::vector<Json>> answered_rows(const Json& reply) {
  if (!reply.is_object() || reply.value("status", Json()) != "success") return std::nullopt;
  const auto data = data_of(reply);
  if (!data || !data->is_array()) return std::nullopt;
  std::vector<Json> rows;
  for (const auto& r : *data)
    if (r.is_object()) rows.push_back(r);
  return rows;
}

// One bad row throws away the whole reply, so a caller never gets a frame with silent gaps.
// Missing or empty candles are not an error and give nothing.
std::optional<CandleFrame> decode_candles(const Json& reply) {
  const auto data = data_of(reply);
  if (!data || !data->is_object() || !data->contains("candles")) return std::nullopt;
  const Json& rows = key_in(*data, "candles");
  if (!rows.is_array() || rows.empty()) return std::nullopt;
  std::vector<Candle> bars;
  bars.reserve(rows.size());
  for (const auto& row : rows) {
    // Six fields are required, from the timestamp to the volume. Open interest is the optional
    // seventh and reads as 0 when absent or unreadable.
    if (!row.is_array() || row.size() < 6 || !row[0].is_string())
      throw std::runtime_error("unreadable candle row: " + row.dump().substr(0, 120));
    const auto t = DateTime::parse_iso(row[0].get<std::string>());
    if (!t) throw std::runtime_error("unreadable candle time: " + row[0].get<std::string>());
    Candle c;
    c.time = t->instant();
    const auto o = number(row[1]), h = number(row[2]), l = number(row[3]), cl = number(row[4]), v = number(row[5]);
    if (!o || !h || !l || !cl || !v) throw std::runtime_error("unreadable candle row: " + row.dump().substr(0, 120));
    c.open = *o;
    c.high = *h;
    c.low = *l;
    c.close = *cl;
    c.volume = *v;
    c.oi = row.size() > 6 ? number(row[6]).value_or(0.0) : 0.0;
    bars.push_back(c);
  }
  // Sorting by time gives ascending order however the reply was ordered. The stable sort keeps
  // bars with equal times in reply order; duplicates are not removed.
  std::stable_sort(bars.begin(), bars.end(), [](const Candle& a, const Candle& b) { return a.time < b.time; });
  CandleFrame frame;
  frame.reserve(bars.size());
  for (const auto& c : bars) frame.push_back(c);
  return frame;
}

namespace {
// Reads only level 0 of the given side. A missing depth or an empty side gives nothing, so a
// one-sided book still yields the price of its other side.
std::optional<double> first_level_price(const Json& value, const char* side) {
  if (!value.contains("depth") || !key_in(value, "depth").is_object()) return std::nullopt;
  const Json& depth = key_in(value, "depth");
  if (!depth.contains(side) || !depth[side].is_array() || depth[side].empty()) return std::nullopt;
  return number_at(depth[side][0], "price");
}
}  // namespace

// Fields are filled independently: one missing from the reply stays unset and does not spoil the
// rest. A value that is not an object gives a quote with nothing filled in.
BrokerOptionQuote decode_quote(const Json& value) {
  BrokerOptionQuote q;
  if (!value.is_object()) return q;
  q.ltp = number_at(value, "last_price");
  q.bid = depth_price(first_level_price(value, "buy"));
  q.ask = depth_price(first_level_price(value, "sell"));
  if (value.contains("ohlc") && key_in(value, "ohlc").is_object()) {
    const Json& o = key_in(value, "ohlc");
    q.open = number_at(o, "open");
    q.high = number_at(o, "high");
    q.low = number_at(o, "low");
    q.close = number_at(o, "close");
  }
  q.volume = number_at(value, "volume");
  q.oi = number_at(value, "oi");
  return q;
}

// Takes whichever entry the JSON object lists first, so it suits a request for one instrument. For
// several, use quotes_by_key, which keeps each value with its key.
std::optional<Json> first_quote(const Json& reply) {
  const auto data = data_of(reply);
  if (!data || !data->is_object() || data->empty()) return std::nullopt;
  return data->begin().value();
}

std::vector<std::pair<std::string, Json>> quotes_by_key(const Json& reply) {
  std::vector<std::pair<std::string, Json>> out;
  const auto data = data_of(reply);
  if (!data || !data->is_object()) return out;
  for (const auto& [reply_key, value] : data->items()) {
    // An entry under "NSE_FO:ABC" whose instrument_token is "NSE_FO|123" is returned under
    // "NSE_FO|123", the form used in requests. The reply's own key is only a fallback.
    std::string key = text_at(value, "instrument_token");
    if (key.empty()) key = reply_key;
    out.emplace_back(std::move(key), value);
  }
  return out;
}

std::optional<std::string> placed_order_id(const Json& reply) {
  const auto data = data_of(reply);
  if (!data || !data->is_object()) return std::nullopt;
  // A non-empty order_ids list takes precedence over order_id. Only its first id is returned, so
  // the ids of further slices are not passed on.
  if (data->contains("order_ids") && key_in(*data, "order_ids").is_array() && !key_in(*data, "order_ids").empty()) {
    const Json& id = key_in(*data, "order_ids")[0];
    return id.is_string() ? id.get<std::string>() : id.dump();
  }
  const std::string id = text_at(*data, "order_id");
  if (id.empty()) return std::nullopt;
  return id;
}

// Compares after trimming and lower-casing, so " Complete" counts as filled. An empty or
// unfamiliar status counts as open, which keeps the order from being taken as finished on a word
// not listed here.
int order_status_code(std::string_view status) {
  const std::string s = lower_text(trim(status));
  if (s == "complete" || s == "filled" || s == "traded" || s == "executed") return ORDER_STATUS_FILLED;
  if (s == "rejected" || s == "cancelled" || s == "canceled" || s == "expired" || s == "cancelled after market order")
    return ORDER_STATUS_REJECTED;
  return ORDER_STATUS_OPEN;
}

Json orderbook_row(const Json& record) {
  const std::string status = text_at(record, "status");
  Json row{{"order_id", text_at(record, "order_id")},
           {"instrument_key", text_at(record, "instrument_token")},
           {"quantity", number_field(record, "quantity", 0)},
           {"filled_quantity", number_field(record, "filled_quantity", 0)},
           {"status", status},
           {"price", number_at(record, "price").value_or(0.0)},
           {"trigger_price", number_at(record, "trigger_price").value_or(0.0)},
           {"order_type", text_at(record, "order_type")},
           {"transaction_type", text_at(record, "transaction_type")},
           {"product", text_at(record, "product")}};
  // The broker's own trading symbol stays in the row (as broker_tradingsymbol).
  if (record.is_object() && record.contains("tradingsymbol")) row["tradingsymbol"] = key_in(record, "tradingsymbol");
  // These fields are taken partly from the finished row and partly from the raw record. They must
  // be read before row is moved into with_reconciliation_fields at the end.
  ReconciliationFields f;
  f.order_id = key_in(row, "order_id").get<std::string>();
  f.tradingsymbol = key_in(row, "instrument_key").get<std::string>();
  f.transaction_type = book_side(key_in(row, "transaction_type"));
  switch (order_status_code(status)) {
    case ORDER_STATUS_FILLED:
      f.status = BOOK_STATUS_COMPLETE;
      break;
    case ORDER_STATUS_REJECTED:
      // The status code folds all unfilled endings into one value, so the text is looked at again
      // here to separate a rejection from a cancellation. "expired" is reported as cancelled.
      f.status = lower_text(status) == "rejected" ? BOOK_STATUS_REJECTED : BOOK_STATUS_CANCELLED;
      break;
    default:
      f.status = BOOK_STATUS_OPEN;
  }
  // This conversion cannot meet a non-number, because number_field put either a number or its
  // fallback 0 into the row.
  f.quantity = key_in(row, "quantity").get<double>();
  f.average_price = number_at(record, "average_price");
  // A price of 0 leaves f.price unset, while the row itself still shows 0.0.
  if (const double price = key_in(row, "price").get<double>(); price != 0.0) f.price = price;
  f.client_tag = text_at(record, "tag");
  f.filled_quantity = number_at(record, "filled_quantity").value_or(0.0);
  f.placed_at = placed_at_from(record.is_object() ? record.value("order_timestamp", Json()) : Json(),
                               "%Y-%m-%d %H:%M:%S");
  return with_reconciliation_fields(std::move(row), f);
}

// The quantity is passed on as sent, sign included. Missing prices and pnl become 0.0, so a zero
// here can also mean that the broker gave no value.
Json position_row(const Json& record) {
  return Json{{"instrument_key", text_at(record, "instrument_token")},
              {"quantity", number_field(record, "quantity", 0)},
              {"average_price", number_at(record, "average_price").value_or(0.0)},
              {"last_price", number_at(record, "last_price").value_or(0.0)},
              {"pnl", number_at(record, "pnl").value_or(0.0)},
              {"product", text_at(record, "product")},
              {"exchange", text_at(record, "exchange")}};
}

std::optional<double> fill_price(const Json& record) { return usable_price(number_at(record, "average_price")); }

// ---------------------------------------------------------------- instruments

std::string OptionContract::key() const {
  // A full date gives "NIFTY|2025-03-20|25000|CE" and a month-only one "NIFTY|2025-03|25000|CE".
  // Storing and looking up both use this text, so parts must be spelled alike on both sides,
  // capitals included.
  return fmt::format("{}|{}|{}|{}", underlying, expiry, strike, option_type);
}

std::optional<OptionContract> parse_option_core(std::string_view core) {
  const std::string s = upper_text(trim(core));
  std::size_t i = 0;
  while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
  // Ensures that the last two characters lie beyond the leading letters, so the substr calls below
  // stay in range.
  if (i == 0 || s.size() < i + 2 + 2) return std::nullopt;
  OptionContract c;
  c.underlying = s.substr(0, i);
  c.option_type = s.substr(s.size() - 2);
  if (c.option_type != "CE" && c.option_type != "PE") return std::nullopt;
  // What is left between name and CE/PE is year, expiry part and strike: "2531825000" for
  // NIFTY2531825000CE and "25MAR25000" for NIFTY25MAR25000CE.
  const std::string rest = s.substr(i, s.size() - 2 - i);
  if (rest.size() < 3 || !all_digits(rest.substr(0, 2))) return std::nullopt;
  const int year = 2000 + std::stoi(rest.substr(0, 2));
  std::string strike;
  // The month name is tried before the weekly form. In "25MAR25000" characters 2 to 4 are "MAR",
  // giving expiry "2025-03" and strike 25000; in "2531825000" they are "318", which is no month,
  // so the weekly branch reads it.
  const auto it = rest.size() > 5 ? std::find(std::begin(MONTHS), std::end(MONTHS), rest.substr(2, 3))
                                   : std::end(MONTHS);
  if (it != std::end(MONTHS)) {
    c.expiry = fmt::format("{:04d}-{:02d}", year, (it - std::begin(MONTHS)) + 1);  // day unknown
    strike = rest.substr(5);
  } else {
    if (rest.size() < 5) return std::nullopt;
    const char m = rest[2];
    int month = 0;
    // Weekly cores spend one character on the month, so "2531825000" splits into 25, 3, 18 and
    // 25000, which is 2025-03-18. October to December use a letter, and '0' is refused.
    if (m >= '1' && m <= '9') month = m - '0';
    else if (m == 'O') month = 10;
    else if (m == 'N') month = 11;
    else if (m == 'D') month = 12;
    else return std::nullopt;
    if (!all_digits(rest.substr(3, 2))) return std::nullopt;
    c.expiry = fmt::format("{:04d}-{:02d}-{}", year, month, rest.substr(3, 2));
    strike = rest.substr(5);
  }
  // At most nine digits are allowed, which always fit a long long, so stoll cannot throw for a
  // value out of range.
  if (!all_digits(strike) || strike.size() > 9) return std::nullopt;
  c.strike = std::stoll(strike);
  return c;
}

// May be called once per file; the rows add to what is already stored. Text without a header row
// is ignored, while a header without the two key columns throws before any row is added.
void InstrumentMaster::add_csv(std::string_view csv_text) {
  std::istringstream in{std::string(csv_text)};
  CsvReader csv(in);
  if (!csv.read_header()) return;
  const auto key_col = csv.column("instrument_key");
  const auto sym_col = csv.column("tradingsymbol");
  if (!key_col || !sym_col) throw std::runtime_error("instrument file without instrument_key/tradingsymbol columns");
  const auto expiry_col = csv.column("expiry");
  const auto strike_col = csv.column("strike");
  const auto itype_col = csv.column("instrument_type");
  const auto otype_col = csv.column("option_type");
  while (csv.next()) {
    const std::string key(trim(csv.field(*key_col)));
    const std::string sym(trim(csv.field(*sym_col)));
    if (key.empty() || sym.empty()) continue;
    // Stored before the option checks, so a row that fails them can still be found by its trading
    // symbol. emplace does not overwrite, so the first row with a symbol wins, across files too.
    by_symbol_.emplace(sym, key);
    // The contract columns are optional: a file without one of them still fills the trading-symbol
    // table.
    if (!expiry_col || !strike_col || !itype_col || !otype_col) continue;
    if (trim(csv.field(*itype_col)) != "OPTIDX") continue;
    OptionContract c;
    std::size_t i = 0;
    const std::string usym = upper_text(sym);
    while (i < usym.size() && std::isalpha(static_cast<unsigned char>(usym[i]))) ++i;
    c.underlying = usym.substr(0, i);
    c.expiry = std::string(trim(csv.field(*expiry_col)));
    c.option_type = upper_text(trim(csv.field(*otype_col)));
    const auto strike = parse_decimal(trim(csv.field(*strike_col)));
    const auto whole_strike = strike ? checked_whole(*strike + 0.5) : std::nullopt;
    // The expiry must have the ten characters of "YYYY-MM-DD", because by_contract tells full
    // dates from months by length and the month key below is cut from the first seven.
    if (c.underlying.empty() || c.expiry.size() != 10 || !whole_strike) continue;
    c.strike = *whole_strike;
    by_contract_.emplace(c.key(), key);
    OptionContract month = c;
    month.expiry = c.expiry.substr(0, 7);
    const std::string mkey = month.key();
    auto it = month_expiry_.find(mkey);
    // The latest expiry of a month wins: with rows for 2025-03-20 and 2025-03-27 the month key
    // ends at the second, in whatever order they come. Comparing text works because year-month-day
    // dates sort by time. Both maps must change together, or the stored date no longer describes
    // the stored key.
    if (it == month_expiry_.end() || it->second < c.expiry) {
      month_expiry_[mkey] = c.expiry;
      by_month_[mkey] = key;
    }
  }
}

// The match is exact: surrounding blanks were trimmed when the rows were stored, but case was
// kept, so the caller must use the file's spelling.
std::optional<std::string> InstrumentMaster::by_trading_symbol(std::string_view symbol) const {
  auto it = by_symbol_.find(std::string(symbol));
  if (it == by_symbol_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> InstrumentMaster::by_contract(const OptionContract& contract) const {
  // Seven characters, as in "2025-03", mean the day is unknown and select the month table; any
  // other length is looked up as a full date.
  const auto& table = contract.expiry.size() == 7 ? by_month_ : by_contract_;
  auto it = table.find(contract.key());
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------- symbols

std::optional<std::string> index_feed_key(std::string_view symbol) {
  // Option cores are ruled out first, on the part after the last colon. Otherwise
  // "NSE:BANKNIFTY25MAR50000CE" would match "BANKNIFTY" in the substring search below and get the
  // index's key.
  if (parse_option_core(symbol.substr(symbol.rfind(':') == std::string_view::npos ? 0 : symbol.rfind(':') + 1)))
    return std::nullopt;
  const std::string u = upper_text(symbol);
  static constexpr std::pair<std::string_view, std::string_view> LISTED[] = {
      {"NIFTY50-INDEX", "NSE_INDEX|Nifty 50"},
      {"NIFTY 50", "NSE_INDEX|Nifty 50"},
      {"BANKNIFTY", "NSE_INDEX|Nifty Bank"},
      {"SENSEX", "BSE_INDEX|SENSEX"}};
  for (const auto& [name, key] : LISTED)
    if (u.find(name) != std::string::npos) return std::string(key);
  // Reached when no listed spelling is contained in the symbol. This step compares the whole
  // canonical name, so plain "NIFTY" is found here.
  return index_key_of_name(symbol);
}

std::optional<std::string> index_key_of_name(std::string_view symbol) {
  const std::string canonical = OptionUtils::canonical_symbol(symbol);
  for (std::string_view index : {"NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY", "SENSEX"})
    if (canonical == index) return OptionUtils::get_symbol_for_broker(index, OptionUtils::BROKER_UPSTOX);
  return std::nullopt;
}

// "BSE:XYZ" gives "BSE_EQ|XYZ"; without a "BSE:" prefix the exchange is taken as NSE, so plain
// "XYZ" gives "NSE_EQ|XYZ". The name itself is not checked against the instrument files.
std::string equity_feed_key(std::string_view symbol) {
  const auto colon = symbol.rfind(':');
  const std::string_view bare = colon == std::string_view::npos ? symbol : symbol.substr(colon + 1);
  const bool bse = symbol.find("BSE:") != std::string_view::npos;
  return std::string(bse ? "BSE_EQ|" : "NSE_EQ|") + std::string(bare);
}

std::string tick_symbol(std::string_view instrument_key) {
  const auto bar = instrument_key.find('|');
  // A key without a bar is returned unchanged. Otherwise only the part of the segment before '_'
  // is kept, so "NSE_EQ|XYZ" and "NSE_INDEX|XYZ" both become "NSE:XYZ".
  if (bar == std::string_view::npos) return std::string(instrument_key);
  const std::string_view segment = instrument_key.substr(0, bar);
  const std::string_view exchange = segment.substr(0, segment.find('_'));
  return std::string(exchange) + ":" + std::string(instrument_key.substr(bar + 1));
}

// ---------------------------------------------------------------- login

std::string login_url(std::string_view api_host, std::string_view api_key, std::string_view redirect_uri) {
  // The address already has its query part, so the login helper can append "&state=" directly.
  return std::string(api_host) + std::string(AUTHORIZE_PATH) + "?" +
         encode_params({{"response_type", "code"},
                        {"client_id", std::string(api_key)},
                        {"redirect_uri", std::string(redirect_uri)}});
}

// The redirect address must be the same one that was given to login_url, since OAuth ties the code
// to it. The client secret goes in the form body and not in the URL.
HttpRequest token_exchange_request(std::string_view api_host, std::string_view code, std::string_view client_id,
                                   std::string_view client_secret, std::string_view redirect_uri) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::string(api_host) + std::string(TOKEN_PATH);
  r.headers.emplace_back("accept", "application/json");
  r.form({{"code", std::string(code)},
          {"client_id", std::string(client_id)},
          {"client_secret", std::string(client_secret)},
          {"redirect_uri", std::string(redirect_uri)},
          {"grant_type", "authorization_code"}});
  r.timeout = std::chrono::seconds(10);
  return r;
}

}  // namespace kestrelvane::upstox

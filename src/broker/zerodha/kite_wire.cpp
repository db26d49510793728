/*
 * Translates between the application's own types and Kite's HTTP and tick formats, without doing
 * any I/O itself. Outgoing calls are first described as a WireRequest by one of the builders, and
 * to_http then adds host, version and credentials. Incoming replies pass through unwrap, which
 * throws on failure or returns the `data` part that the decoders take. Those decoders mostly
 * answer bad or absent values with an empty optional instead of throwing, so callers must tell
 * missing from zero. Live ticks arrive by two routes, JSON through normalize_tick and binary
 * through packet_tick, and both yield a NormalizedTick.
 */
#include "broker/zerodha/kite_wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "Utils/csv_reader.h"
#include "Utils/date_time.h"
#include "Utils/digest.h"
#include "Utils/OptionSymbolBuilder.h"
#include "Utils/json_read.h"
#include "Utils/redact.h"
#include "broker/depth_price.h"
#include "broker/feed_time.h"
#include "broker/broker_call.h"
#include "broker/order_book_row.h"
#include "data/resample.h"

namespace kestrelvane::kite {

namespace {

std::string number_text(double v) { return py_str(Json(v)); }

// The common gate for optional numbers: a parent that is no object, a missing key, null, text that
// is no number, NaN and infinity all come back empty. Decoders can therefore call it on unverified
// JSON without checks of their own.
std::optional<double> number(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  auto v = to_decimal(*it);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// Takes the best price of one side, which is the first entry of depth.buy or depth.sell. An empty
// or malformed side gives nothing, not 0.
std::optional<double> first_level_price(const Json& row, std::string_view side) {
  if (!row.is_object() || !row.contains("depth") || !key_in(row, "depth").is_object()) return std::nullopt;
  const Json& depth = key_in(row, "depth");
  auto it = depth.find(side);
  if (it == depth.end() || !it->is_array() || it->empty()) return std::nullopt;
  return number((*it)[0], "price");
}

}  // namespace

// ---------------------------------------------------------------- requests

std::string authorization(std::string_view api_key, std::string_view access_token) {
  return fmt::format("token {}:{}", api_key, access_token);
}

HttpRequest to_http(const WireRequest& request, std::string_view host, std::string_view api_key,
                    std::string_view access_token) {
  HttpRequest r;
  r.method = request.method;
  std::string base(host);
  while (!base.empty() && base.back() == '/') base.pop_back();
  r.url = base + request.path;
  // Only POST and PUT carry their parameters as a form; GET and DELETE put them in the query.
  if (request.method == "POST" || request.method == "PUT") r.form(request.params);
  else r.query = request.params;
  r.headers.emplace_back("X-Kite-Version", std::string(API_VERSION));
  // The session token request is made before any access token exists, so an empty token means no
  // Authorization header at all, not one with a blank half.
  if (!access_token.empty()) r.headers.emplace_back("Authorization", authorization(api_key, access_token));
  r.timeout = std::chrono::seconds(7);
  return r;
}

std::string login_url(std::string_view login_host, std::string_view api_key) {
  std::string base(login_host);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/connect/login?v=" + std::string(API_VERSION) + "&api_key=" + url_encode(std::string(api_key));
}

WireRequest session_token_request(std::string_view api_key, std::string_view request_token,
                                  std::string_view api_secret) {
  const std::string key(api_key), token(request_token);
  // The checksum is the SHA-256 hex of key, request token and secret joined in exactly this order
  // with no separator. The secret enters only through the hash and is not a parameter itself.
  return {"POST", "/session/token",
          {{"api_key", key}, {"request_token", token}, {"checksum", sha256_hex(key + token + std::string(api_secret))}}};
}

WireRequest profile_request() { return {"GET", "/user/profile", {}}; }
WireRequest margins_request() { return {"GET", "/user/margins/equity", {}}; }
WireRequest positions_request() { return {"GET", "/portfolio/positions", {}}; }
WireRequest orders_request() { return {"GET", "/orders", {}}; }
WireRequest order_history_request(const std::string& order_id) {
  // The id becomes part of the path, hence the encoding; the modify and cancel requests treat it
  // the same way.
  return {"GET", "/orders/" + url_encode(order_id), {}};
}
WireRequest instruments_request() { return {"GET", "/instruments", {}}; }

WireRequest quote_request(const std::vector<std::string>& instruments) {
  WireRequest r{"GET", "/quote", {}};
  // The key is repeated once per instrument, as in i=A&i=B, which works because the parameters are
  // a list of pairs and not a map. An empty list gives a request without parameters.
  for (const auto& i : instruments) r.params.emplace_back("i", i);
  return r;
}

WireRequest historical_request(long long instrument_token, const std::string& interval, const std::string& from,
                               const std::string& to) {
  return {"GET",
          fmt::format("/instruments/historical/{}/{}", instrument_token, url_encode(interval)),
          {{"from", from}, {"to", to}}};
}

// Optional fields are left out when unset, not sent blank, so a MARKET order without a price
// carries no price key. Nothing here checks that the order type and the prices fit together; that
// is up to the caller.
WireRequest place_order_request(const OrderFields& o) {
  WireRequest r{"POST", "/orders/regular", {}};
  r.params = {{"exchange", o.exchange},
              {"tradingsymbol", o.tradingsymbol},
              {"transaction_type", o.transaction_type},
              {"quantity", std::to_string(o.quantity)},
              {"product", o.product},
              {"order_type", o.order_type}};
  if (o.price) r.params.emplace_back("price", number_text(*o.price));
  if (o.trigger_price) r.params.emplace_back("trigger_price", number_text(*o.trigger_price));
  r.params.emplace_back("validity", o.validity);
  if (o.order_type == "MARKET" || o.order_type == "SL-M") r.params.emplace_back("market_protection", "-1");
  if (!o.tag.empty()) r.params.emplace_back("tag", o.tag);
  return r;
}

// Sends the new price alone, written by the same number_text as when the order was placed.
// Quantity, type and trigger cannot be changed through this request.
WireRequest modify_order_request(const std::string& order_id, double price) {
  return {"PUT", "/orders/regular/" + url_encode(order_id), {{"price", number_text(price)}}};
}

WireRequest cancel_order_request(const std::string& order_id) {
  return {"DELETE", "/orders/regular/" + url_encode(order_id), {}};
}

// ---------------------------------------------------------------- replies

Json unwrap(const HttpResponse& reply) {
  if (!reply.transport_ok()) {
    std::string what = reply.error.empty() ? std::string(transport_error_name(reply.transport)) : reply.error;
    throw BrokerTransportError(reply.transport, what);
  }
  const std::optional<Json> body = reply.json();
  const bool envelope = body && body->is_object();
  // Either sign is enough: a status of "error", or an error_type key whatever the status says. An
  // empty kind falls back to the general one, so handlers that branch on it have something to
  // match.
  if (envelope && (body->value("status", std::string()) == "error" || body->contains("error_type"))) {
    std::string kind = body->value("error_type", std::string());
    if (kind.empty()) kind = std::string(GENERAL_EXCEPTION);
    const Json& m = key_in(*body, "message");
    std::string message = m.is_string() ? m.get<std::string>() : "Kite error " + std::to_string(reply.status);
    throw BrokerApiError(message, std::to_string(reply.status), kind);
  }
  if (reply.status < 200 || reply.status >= 300) throw BrokerHttpError(reply.status, reply.body);
  // Reached only with a 2xx status. The quoted body is cut to 200 bytes to keep the message short.
  if (!body) throw BrokerApiError("reply is not JSON: " + redact(reply.body.substr(0, 200)));
  if (!envelope || !body->contains("data")) throw BrokerApiError("reply has no data", "", std::string(DATA_EXCEPTION));
  return key_in(*body, "data");
}

// Text that is not recognised, including empty text, counts as open, so an order in an unfamiliar
// state is not taken as finished. Cancelled and rejected share one code; callers that must tell
// them apart need the status text.
int order_status_code(std::string_view status) {
  const std::string s = upper_text(status);
  if (s == "COMPLETE") return ORDER_STATUS_FILLED;
  if (s == "REJECTED" || s == "CANCELLED") return ORDER_STATUS_REJECTED;
  return ORDER_STATUS_OPEN;
}

std::optional<Json> last_history_row(const Json& history) {
  if (!history.is_array() || history.empty() || !history.back().is_object()) return std::nullopt;
  return history.back();
}

// Empty means the last history row is not COMPLETE, or there is no such row. A complete order
// whose average price is missing or unreadable gives 0.0 instead, so a caller must not take 0.0 as
// a real price, nor as "not filled".
std::optional<double> fill_price(const Json& history) {
  const auto row = last_history_row(history);
  if (!row) return std::nullopt;
  const Json& s = key_in(*row, "status");
  if (!s.is_string() || upper_text(s.get<std::string>()) != "COMPLETE") return std::nullopt;
  return number(*row, "average_price").value_or(0.0);
}

Json book_row(const Json& row) {
  if (!row.is_object()) return row;
  ReconciliationFields f;
  const Json& id = row.contains("order_id") ? key_in(row, "order_id") : Json();
  // Ids are compared as text, so a numeric id is dumped to its digits: 1234 becomes "1234". A
  // missing or null id becomes the empty string.
  f.order_id = id.is_string() ? id.get<std::string>() : (id.is_null() ? std::string() : id.dump());
  f.tradingsymbol = row.value("tradingsymbol", Json()).is_string() ? key_in(row, "tradingsymbol").get<std::string>() : "";
  f.transaction_type = book_side(row.value("transaction_type", Json()));
  const std::string status = row.value("status", Json()).is_string() ? upper_text(key_in(row, "status").get<std::string>()) : "";
  // Just the three final states pass through; everything else is folded into open, even a missing
  // status.
  if (status == BOOK_STATUS_COMPLETE || status == BOOK_STATUS_CANCELLED || status == BOOK_STATUS_REJECTED)
    f.status = status;
  else
    f.status = BOOK_STATUS_OPEN;
  f.quantity = number(row, "quantity").value_or(0.0);
  const auto average = number(row, "average_price");
  // An average of 0 is treated as no fill price and stays unset, so it cannot be mistaken for a
  // fill at zero.
  if (average && *average > 0) f.average_price = average;
  f.price = number(row, "price");
  std::string tag = row.value("tag", Json()).is_string() ? key_in(row, "tag").get<std::string>() : "";
  // The single `tag` wins; `tags` is consulted only when that is empty. The tag.empty() test
  // inside the loop makes the first non-empty string stick.
  if (tag.empty() && row.contains("tags") && key_in(row, "tags").is_array())
    for (const auto& t : key_in(row, "tags"))
      if (t.is_string() && tag.empty()) tag = t.get<std::string>();
  f.client_tag = tag;
  f.filled_quantity = number(row, "filled_quantity").value_or(0.0);
  f.placed_at = placed_at_from(row.value("order_timestamp", Json()), "%Y-%m-%d %H:%M:%S");
  return with_reconciliation_fields(row, f);
}

std::optional<double> live_balance(const Json& margins) {
  if (!margins.is_object() || !margins.contains("available")) return std::nullopt;
  return number(key_in(margins, "available"), "live_balance");
}

// Serves both a quote reply row and a decoded tick, as the two share these key names. Whatever the
// row lacks, such as depth on an LTP tick, stays empty.
BrokerOptionQuote decode_quote(const Json& row) {
  BrokerOptionQuote q;
  q.ltp = number(row, "last_price");
  q.bid = depth_price(first_level_price(row, "buy"));
  q.ask = depth_price(first_level_price(row, "sell"));
  if (row.is_object() && row.contains("ohlc")) {
    const Json& o = key_in(row, "ohlc");
    q.open = number(o, "open");
    q.high = number(o, "high");
    q.low = number(o, "low");
    q.close = number(o, "close");
  }
  q.volume = number(row, "volume");
  q.oi = number(row, "oi");
  return q;
}

std::optional<NormalizedTick> normalize_tick(const Json& message,
                                             const std::unordered_map<long long, std::string>& token_symbols) {
  // An array stands for its first element only; further ones are ignored. Because one branch is a
  // fresh Json(), the inner choice is a value and not a reference, and binding it to `raw` keeps
  // it alive until the function returns.
  const Json& raw = message.is_array() ? (message.empty() ? Json() : message[0]) : message;
  if (!raw.is_object() || !raw.contains("last_price") || key_in(raw, "last_price").is_null()) return std::nullopt;
  const auto price = to_decimal(key_in(raw, "last_price"));
  if (!price) return std::nullopt;
  NormalizedTick t;
  const auto token = to_whole(raw.value("instrument_token", Json()));
  auto it = token ? token_symbols.find(*token) : token_symbols.end();
  // A token missing from the map still yields a usable name: 256265 becomes "TOKEN:256265".
  // packet_tick builds the same form, so both routes label an unknown instrument alike.
  t.symbol = it != token_symbols.end() ? it->second
                                       : "TOKEN:" + (token ? std::to_string(*token)
                                                           : py_str(raw.value("instrument_token", Json())));
  t.ltp = *price;
  // A tick without its own time (absent, null or empty) takes the exchange's.
  const auto stamp = [&](const char* key) -> std::string {
    const Json v = raw.value(key, Json());
    if (v.is_null()) return {};
    return v.is_string() ? v.get<std::string>() : py_str(v);
  };
  t.timestamp = stamp("timestamp");
  if (t.timestamp.empty()) t.timestamp = stamp("exchange_timestamp");
  t.time = iso_tick_time(t.timestamp);
  const BrokerOptionQuote q = decode_quote(raw);
  t.bid = depth_price(q.bid);
  t.ask = depth_price(q.ask);
  t.volume = q.volume;
  t.oi = q.oi;
  t.open = q.open;
  t.high = q.high;
  t.low = q.low;
  t.close = q.close;
  return t;
}

// Fills a NormalizedTick straight from a Packet, without building JSON. The tick may be reused
// from an earlier call, so each field set here is either overwritten or emptied; a new field needs
// the same care or an old value will leak into the next instrument's tick. assign and append let
// the symbol string keep its storage.
void packet_tick(const Packet& packet, const std::unordered_map<long long, std::string>& token_symbols,
                 NormalizedTick& tick) {
  if (auto it = token_symbols.find(packet.token); it != token_symbols.end()) {
    tick.symbol.assign(it->second);
  } else {
    // A 32-bit token has at most 10 digits (4294967295), so to_chars cannot run out of room.
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, packet.token).ptr;
    tick.symbol.assign("TOKEN:");
    tick.symbol.append(digits, end);
  }
  tick.ltp = packet.last_price;
  write_tick_time(tick, packet.has_exchange_time() ? std::optional<std::int64_t>(packet.exchange_time) : std::nullopt,
                  FeedTimeText::iso_with_offset);
  // The packet's size decides which values are present, because a Packet holds 0 for fields it did
  // not carry. An LTP packet thus gives an empty volume, while a quote packet with volume 0 gives
  // a real 0.
  const bool full = packet.size == FULL_PACKET;
  const bool quote = full || packet.size == QUOTE_PACKET;
  tick.bid = full ? depth_price(packet.depth[0].price) : std::nullopt;
  // Level 5 is the first sell level, since the ten levels run buy side first.
  tick.ask = full ? depth_price(packet.depth[5].price) : std::nullopt;
  tick.volume = quote ? std::optional<double>(packet.volume) : std::nullopt;
  tick.oi = full ? std::optional<double>(packet.oi) : std::nullopt;
  const auto part = [&](double v) { return packet.has_ohlc() ? std::optional<double>(v) : std::nullopt; };
  tick.open = part(packet.open);
  tick.high = part(packet.high);
  tick.low = part(packet.low);
  tick.close = part(packet.close);
  tick.sequence.reset();
  tick.ltq.reset();
}

// Rows are arrays of time, open, high, low, close, volume and, optionally, open interest. A
// malformed row is skipped and the rest kept. An empty result covers both a reply without a candle
// list and a list with no usable row, so the two look the same to the caller.
std::optional<CandleFrame> decode_candles(const Json& data) {
  if (!data.is_object() || !data.contains("candles") || !key_in(data, "candles").is_array()) return std::nullopt;
  CandleFrame frame;
  frame.reserve(key_in(data, "candles").size());
  std::optional<Instant> last;
  for (const Json& row : key_in(data, "candles")) {
    if (!row.is_array() || row.size() < 6 || !row[0].is_string()) continue;
    const auto when = DateTime::parse_iso(row[0].get<std::string>());
    if (!when) continue;
    Candle c;
    c.time = when->instant();
    std::optional<double> v[5];
    bool ok = true;
    for (int i = 0; i < 5; ++i) {
      v[i] = to_decimal(row[static_cast<std::size_t>(i + 1)]);
      if (!v[i] || !std::isfinite(*v[i])) ok = false;
    }
    if (!ok) continue;
    // On a repeated time the first bar stays. With 09:15, 09:16, 09:15, 09:17 the third is dropped
    // and the fourth kept, as `last` moves only with accepted rows.
    if (last && c.time <= *last) continue;  // keep the frame strictly in time order
    c.open = *v[0];
    c.high = *v[1];
    c.low = *v[2];
    c.close = *v[3];
    c.volume = *v[4];
    // Open interest is optional: if absent or unreadable, the candle is still kept.
    if (row.size() >= 7) c.oi = to_decimal(row[6]);
    frame.push_back(c);
    last = c.time;
  }
  if (frame.empty()) return std::nullopt;
  return frame;
}

// ---------------------------------------------------------------- intervals

HistoryInterval history_interval(std::string_view interval) {
  // Each entry pairs the interval to ask Kite for with the minutes to merge its bars into
  // afterwards, 0 meaning use them as they are. "240" fetches 60-minute bars and merges up to four
  // into one; "2" fetches minute bars and merges pairs. An unknown interval falls back silently to
  // plain minute bars.
  static const std::pair<std::string_view, HistoryInterval> table[] = {
      {"1", {"minute", 0}},     {"2", {"minute", 2}},      {"3", {"3minute", 0}},      {"5", {"5minute", 0}},
      {"10", {"10minute", 0}},  {"15", {"15minute", 0}},   {"30", {"30minute", 0}},    {"60", {"60minute", 0}},
      {"120", {"60minute", 120}}, {"240", {"60minute", 240}}, {"D", {"day", 0}},        {"day", {"day", 0}},
  };
  for (const auto& [in, out] : table)
    if (in == interval) return out;
  return {"minute", 0};
}

CandleFrame merge_bars(const CandleFrame& frame, int minutes) {
  // Covers the 0 of history_interval, so callers can pass its minutes on without testing them.
  if (minutes <= 1) return frame;
  return resample(frame, minutes, BarAnchor::each_session_open);
}

// Raises the look-back to a minimum for the longer intraday intervals and never lowers it: "15"
// with 5 days gives 60, "120" with 200 stays 200. Other intervals, daily included, keep the days
// asked for.
int timeframe_days(std::string_view interval, int days) {
  if (interval == "15" || interval == "30" || interval == "60") return std::max(days, 60);
  if (interval == "120" || interval == "240") return std::max(days, 120);
  return days;
}

// ---------------------------------------------------------------- symbols

std::pair<std::string, std::string> split_symbol(std::string_view symbol) {
  // Splits at the first colon only, so later ones stay in the symbol. Without a colon the exchange
  // is taken to be NSE.
  const auto colon = symbol.find(':');
  if (colon == std::string_view::npos) return {"NSE", std::string(symbol)};
  return {std::string(symbol.substr(0, colon)), std::string(symbol.substr(colon + 1))};
}

std::string format_symbol(std::string_view symbol) {
  if (symbol.empty()) return {};
  // The settings' spellings of an index ("NIFTY50", "NIFTY50-INDEX") name it too.
  if (const auto* index = SYMBOL_MAP.find(symbol)) symbol = *index;
  static const std::pair<std::string_view, std::string_view> index_names[] = {
      {"NIFTY", "NSE:NIFTY 50"},          {"BANKNIFTY", "NSE:NIFTY BANK"},
      {"FINNIFTY", "NSE:NIFTY FIN SERVICE"}, {"MIDCPNIFTY", "NSE:NIFTY MID SELECT"},
      {"SENSEX", "BSE:SENSEX"},           {"NSE:FINNIFTY", "NSE:NIFTY FIN SERVICE"},
      {"NSE:MIDCPNIFTY", "NSE:NIFTY MID SELECT"},
  };
  for (const auto& [from, to] : index_names)
    if (symbol == from) return std::string(to);
  if (symbol.find(':') == std::string_view::npos) return "NSE:" + std::string(symbol);
  return std::string(symbol);
}

std::string option_symbol(std::string_view underlying, std::string_view compact_core) {
  // SENSEX options go to BFO and every other underlying to NFO, so another BSE underlying would
  // need its own case here.
  return (upper_text(underlying) == "SENSEX" ? "BFO:" : "NFO:") + std::string(compact_core);
}

// ---------------------------------------------------------------- instruments

InstrumentMaster parse_instruments(std::string_view csv) {
  std::istringstream in{std::string(csv)};
  CsvReader reader(in);
  if (!reader.read_header()) throw std::runtime_error("instrument list is empty");
  // Columns are found by name, so their order in the list may change. The three are required;
  // without them no row could be keyed or given a token.
  const auto exchange = reader.column("exchange");
  const auto symbol = reader.column("tradingsymbol");
  const auto token = reader.column("instrument_token");
  if (!exchange || !symbol || !token) throw std::runtime_error("instrument list lacks its columns");
  InstrumentMaster master;
  while (reader.next()) {
    // Counted before the token check, so `rows` includes skipped rows and can exceed the number of
    // tokens.
    ++master.rows;
    const auto t = parse_whole(reader.field(*token));
    if (!t || *t <= 0) continue;
    // The key has the exchange:symbol form that format_symbol and option_symbol produce, so their
    // results can be looked up directly.
    std::string key(reader.field(*exchange));
    key += ':';
    key += reader.field(*symbol);
    master.tokens.emplace(std::move(key), *t);
  }
  // A list that has its header but no valid token is an error, so a caller does not go on with an
  // empty master in which every lookup would miss.
  if (master.tokens.empty()) throw std::runtime_error("instrument list holds no usable row");
  return master;
}

}  // namespace kestrelvane::kite

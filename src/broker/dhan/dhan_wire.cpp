/*
 * Translates between the program's types and Dhan's REST and feed formats without doing any
 * network I/O itself. Request builders give a WireRequest, to_http() adds host and headers, and
 * envelope() turns the answer into one status/remarks/data shape that the decoders and error
 * checks read. ScripMaster indexes the instrument CSV, so that symbols, indices and options
 * resolve to the segment and security id that requests need. For the binary feed, FeedReader
 * splits a frame into packets, which become either ticks directly through packet_tick() or JSON
 * messages that normalize_tick() can read.
 */
#include "broker/dhan/dhan_wire.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "Utils/OptionUtils.h"
#include "Utils/csv_reader.h"
#include "Utils/date_time.h"
#include "Utils/json_read.h"
#include "Utils/redact.h"
#include "Utils/text.h"
#include "Utils/value.h"
#include "broker/depth_price.h"
#include "broker/feed_time.h"
#include "broker/broker_call.h"
#include "data/resample.h"

namespace kestrelvane::dhan {

namespace {

// Pairs the segment name used in REST bodies and subscriptions with the number carried in a feed
// packet's header.
struct SegmentCode {
  std::string_view name;
  int code;
};
// The codes are not contiguous (there is no 6), so lookups compare entries and do not index by
// code.
constexpr SegmentCode SEGMENTS[] = {{"IDX_I", 0},        {"NSE_EQ", 1},   {"NSE_FNO", 2}, {"NSE_CURRENCY", 3},
                                    {"BSE_EQ", 4},       {"MCX_COMM", 5}, {"BSE_CURRENCY", 7}, {"BSE_FNO", 8}};

struct IndexId {
  std::string_view name;
  std::string_view id;
};
// These names also decide what index_name() recognises, so an index added here becomes known to
// both lookups.
constexpr IndexId INDEX_IDS[] = {
    {"NIFTY", "13"}, {"BANKNIFTY", "25"}, {"FINNIFTY", "27"}, {"MIDCPNIFTY", "442"}, {"SENSEX", "51"}};

// Codes that session_rejected() takes as a refused login. They are text because envelope() also
// produces codes from JSON keys.
constexpr std::string_view SESSION_CODES[] = {"DH-901", "807", "808", "809"};

// Reads a JSON number or numeric text. Anything else, null included, gives nothing, so an absent
// value stays distinct from a real 0.
std::optional<double> number(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return parse_decimal(it->get<std::string>());
  return std::nullopt;
}

// Counts bytes, so a multi-byte character at the limit may be split.
std::string cut(std::string s, std::size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// Rounds a 32-bit price to two decimals to remove float noise: 101.35 arrives as about
// 101.3499985, times 100 rounds to 10135, giving 101.35 again.
double paise(float v) { return std::round(static_cast<double>(v) * 100.0) / 100.0; }

// Zero or a negative time means no trade time and gives empty text rather than a date in 1970.
std::string ist_text(std::int64_t epoch_seconds) {
  std::string out;
  if (epoch_seconds > 0) write_ist_text(out, epoch_seconds, FeedTimeText::naive_blank);
  return out;
}

// Little-endian readers over a bounds-checked packet.
std::uint16_t u16(std::string_view b, std::size_t at) {
  // The bytes are made unsigned before they are combined; a plain char of 0xA2 could be negative
  // and its sign bits would spoil the upper half. Bytes A2 00 give 162.
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint8_t>(b[at + 1]) << 8));
}
// Starts at the highest byte and shifts down to the lowest, so the result does not depend on the
// machine's own byte order.
std::uint32_t u32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
// Same bits read as signed: FF FF FF FF gives -1.
std::int32_t i32(std::string_view b, std::size_t at) { return static_cast<std::int32_t>(u32(b, at)); }
std::int16_t i16(std::string_view b, std::size_t at) { return static_cast<std::int16_t>(u16(b, at)); }
// Reinterprets the four bytes as an IEEE float, then rounds to paise, so prices from the feed
// compare equal to two-decimal prices.
double f32(std::string_view b, std::size_t at) { return paise(std::bit_cast<float>(u32(b, at))); }


}  // namespace

// Also serves ScripMaster::parse() as the test of whether a composed segment name exists.
std::optional<int> feed_code(std::string_view segment) {
  for (const auto& s : SEGMENTS)
    if (s.name == segment) return s.code;
  return std::nullopt;
}

// The reverse of feed_code(); an unlisted number such as 6 gives nothing.
std::optional<std::string_view> segment_name(int code) {
  for (const auto& s : SEGMENTS)
    if (s.code == code) return s.name;
  return std::nullopt;
}

// ---------------------------------------------------------------- requests

HttpRequest to_http(const WireRequest& request, std::string_view host, std::string_view client_id,
                    std::string_view token) {
  // The path must begin with "/": "/orders" becomes the host followed by "/v2/orders". The client
  // id goes out as a header only when the request asks for it, and a body only when there is one.
  HttpRequest r;
  r.method = request.method;
  r.url = std::string(host) + "/v2" + request.path;
  r.headers.emplace_back("access-token", std::string(token));
  r.headers.emplace_back("Accept", "application/json");
  if (request.client_id_header) r.headers.emplace_back("client-id", std::string(client_id));
  if (request.body) r.json(*request.body);
  return r;
}

// The last member of these requests is the client-id header flag; here it is off and the access
// token alone identifies the account.
WireRequest fund_limits_request() { return {"GET", "/fundlimit", std::nullopt, false}; }
WireRequest positions_request() { return {"GET", "/positions", std::nullopt, false}; }
WireRequest orders_request() { return {"GET", "/orders", std::nullopt, false}; }
// The id becomes part of the path, so it is encoded; a "/" or "?" inside it would otherwise change
// the address.
WireRequest order_request(const std::string& order_id) {
  return {"GET", "/orders/" + url_encode(order_id), std::nullopt, false};
}

// Validity, disclosed quantity and the after-market flag are fixed, so callers cannot vary them
// through OrderFields.
WireRequest place_order_request(const OrderFields& o, const std::string& client_id) {
  Json body{{"dhanClientId", client_id},
            {"transactionType", o.transaction_type},
            {"exchangeSegment", o.exchange_segment},
            {"productType", o.product_type},
            {"orderType", o.order_type},
            {"validity", "DAY"},
            {"securityId", o.security_id},
            {"quantity", o.quantity},
            {"disclosedQuantity", 0},
            {"price", o.price},
            {"triggerPrice", o.trigger_price},
            {"afterMarketOrder", false}};
  // Left out entirely when empty, so the broker does not receive a blank correlation id.
  if (!o.correlation_id.empty()) body["correlationId"] = o.correlation_id;
  return {"POST", "/orders", std::move(body), false};
}

// The order id appears twice, encoded in the path and unchanged in the body; both come from the
// same field and so agree.
WireRequest modify_order_request(const ModifyFields& f, const std::string& client_id) {
  Json body{{"dhanClientId", client_id},       {"orderId", f.order_id},
            {"orderType", f.order_type},       {"legName", f.leg_name},
            {"quantity", f.quantity},          {"price", f.price},
            {"disclosedQuantity", f.disclosed_quantity}, {"triggerPrice", f.trigger_price},
            {"validity", f.validity}};
  return {"PUT", "/orders/" + url_encode(f.order_id), std::move(body), false};
}

WireRequest cancel_order_request(const std::string& order_id) {
  return {"DELETE", "/orders/" + url_encode(order_id), std::nullopt, false};
}

// Groups ids by segment, as numbers: NSE_FNO "49081" and IDX_I "13" give
// {"NSE_FNO":[49081],"IDX_I":[13]}. An id that is not a whole number is skipped, so the reply may
// cover fewer instruments than were passed. Duplicates are sent as given.
WireRequest quote_request(const std::vector<Instrument>& instruments) {
  Json body = Json::object();
  for (const auto& i : instruments) {
    const auto id = parse_whole(i.security_id);
    if (!id) continue;
    if (!body.contains(i.segment)) body[i.segment] = Json::array();
    body[i.segment].push_back(*id);
  }
  return {"POST", "/marketfeed/quote", std::move(body), true};
}

namespace {
// The fields that the intraday and daily requests share; each builder adds its own range and
// options.
Json candle_body(const CandleQuery& q, const std::string& client_id) {
  return Json{{"dhanClientId", client_id},
              {"securityId", q.instrument.security_id},
              {"exchangeSegment", q.instrument.segment},
              {"instrument", q.instrument_type}};
}
}  // namespace

// q.interval must be one of the native sizes that interval_plan() picks; other sizes are built
// afterwards by resample().
WireRequest intraday_request(const CandleQuery& q, const std::string& client_id) {
  Json body = candle_body(q, client_id);
  body["interval"] = q.interval;
  body["oi"] = false;
  body["fromDate"] = q.from;
  body["toDate"] = q.to;
  return {"POST", "/charts/intraday", std::move(body), false};
}

// Daily bars have their own endpoint and take no interval. The oi flag is off here as in the
// intraday request, so decode_candles() treats that column as optional.
WireRequest daily_request(const CandleQuery& q, const std::string& client_id) {
  Json body = candle_body(q, client_id);
  body["expiryCode"] = 0;
  body["oi"] = false;
  body["fromDate"] = q.from;
  body["toDate"] = q.to;
  return {"POST", "/charts/historical", std::move(body), false};
}

// ---------------------------------------------------------------- replies

Json envelope(const HttpResponse& reply) {
  // Sorts replies in a fixed order: no reply at all throws a transport error, rate limiting throws
  // an API error, a 5xx throws an HTTP error, and the rest is returned as a success or failure
  // object. Callers must therefore handle both exceptions and a returned failure.
  if (!reply.transport_ok()) {
    const std::string what =
        reply.error.empty() ? std::string(transport_error_name(reply.transport)) : reply.error;
    throw BrokerTransportError(reply.transport, what);
  }
  // A body that is not JSON leaves code and message empty; the HTTP status then decides alone.
  const std::optional<Json> body = reply.json();
  std::string code;
  std::string type;
  std::string message;
  if (body && body->is_object()) {
    code = text_of(body->value("errorCode", Json()));
    type = text_of(body->value("errorType", Json()));
    message = text_of(body->value("errorMessage", Json()));
    // Data APIs answer {"data":{"807":"..."},"status":"failed"}.
    const std::string status = text_of(body->value("status", Json()));
    // Used only when no errorCode was given. The key of the first entry becomes the code and its
    // value the message, so {"807":"expired"} yields code "807", which session_rejected()
    // recognises. Further entries are ignored.
    if (code.empty() && (status == "failed" || status == "failure") && body->contains("data") &&
        key_in(*body, "data").is_object() && !key_in(*body, "data").empty()) {
      const auto& first = *key_in(*body, "data").begin();
      code = key_in(*body, "data").begin().key();
      message = text_of(first);
    }
  }
  // Tested before the 5xx branch, so a rate-limit code is honoured whatever the HTTP status. A
  // bare 429 is given the code DH-904, so that handlers see one form.
  if (reply.status == 429 || code == "DH-904" || code == "805")
    throw BrokerApiError("Rate limited: " + (message.empty() ? reply.describe(200) : message), code.empty() ? "DH-904" : code);
  // A server or gateway failure says nothing of what the broker did with the request.
  if (reply.status >= 500) throw BrokerHttpError(reply.status, reply.body);
  // A 2xx status is not enough: a reply that carries an error code is a failure even with HTTP
  // 200.
  const bool success = reply.status >= 200 && reply.status < 300 && code.empty();
  if (success) return Json{{"status", "success"}, {"remarks", ""}, {"data", body ? *body : Json("")}};
  // Redaction comes before the cut; cutting first could leave part of a secret that redact() no
  // longer recognises.
  if (message.empty()) message = "HTTP " + std::to_string(reply.status) + ": " + cut(redact(reply.body), 200);
  // http_status is present on failures only; session_rejected() reads it to catch a 401 that has
  // no known code.
  return Json{{"status", "failure"},
              {"remarks", {{"error_code", code}, {"error_type", type}, {"error_message", message}}},
              {"data", ""},
              {"http_status", reply.status}};
}

bool is_ok(const Json& reply) { return reply.is_object() && reply.value("status", Json()) == "success"; }

// A success status does not prove which order was accepted, so the id in the reply must match too.
// An empty id confirms nothing, even when order_id is empty.
bool confirms_order(const Json& reply, std::string_view order_id) {
  if (!is_ok(reply)) return false;
  const std::string id = text_of(key_in(key_in(reply, "data"), "orderId"));
  return !id.empty() && id == order_id;
}

// On success remarks is plain text, not an object, so the result is "".
std::string error_code(const Json& reply) {
  if (!reply.is_object() || !reply.contains("remarks") || !key_in(reply, "remarks").is_object()) return "";
  return text_of(key_in(reply, "remarks").value("error_code", Json()));
}

// Tells a refused login from other failures. A successful reply is excluded first, so stray text
// in it cannot trigger a new login.
bool session_rejected(const Json& reply) {
  if (!reply.is_object() || is_ok(reply) || !reply.contains("remarks")) return false;
  const Json& remarks = key_in(reply, "remarks");
  if (remarks.is_string()) {
    const std::string t = lower_text(remarks.get<std::string>());
    return contains_word(t, "invalid token") || contains_word(t, "unauthori") ||
           contains_word(t, "invalid_authentication");
  }
  // Three independent signs are checked in turn: a listed code, the error type, then HTTP 401. Any
  // one is enough.
  const std::string code = error_code(reply);
  for (auto c : SESSION_CODES)
    if (code == c) return true;
  if (remarks.is_object() && text_of(remarks.value("error_type", Json())) == "Invalid_Authentication") return true;
  return reply.value("http_status", 0) == 401;
}

// Gives "807: expired" for a coded failure and the bare message when there is no code. The result
// is redacted, as it is meant for display or logs.
std::string remarks_text(const Json& reply) {
  if (!reply.is_object() || !reply.contains("remarks")) return "";
  const Json& remarks = key_in(reply, "remarks");
  if (!remarks.is_object()) return redact(text_of(remarks));
  const std::string code = text_of(remarks.value("error_code", Json()));
  const std::string message = text_of(remarks.value("error_message", Json()));
  return redact(code.empty() ? message : code + ": " + message);
}

// Two spellings of the key are accepted, the odd one first. A balance of 0 is a value and is
// returned; the second key is tried only when the first yields no number.
std::optional<double> available_balance(const Json& data) {
  if (auto v = number(data, "availabelBalance")) return v;
  return number(data, "availableBalance");
}

// Accepts the order itself or a list whose first item is the order. An empty list gives nothing,
// which the caller must tell apart from an order with empty fields.
std::optional<Json> order_object(const Json& data) {
  if (data.is_object()) return data;
  if (data.is_array() && !data.empty() && data[0].is_object()) return data[0];
  return std::nullopt;
}

// Cancelled and expired orders share the rejected status, since none of them will fill any
// further. An unknown word counts as open, so an unfamiliar state is not mistaken for a finished
// order.
int order_status(std::string_view status) {
  const std::string s = upper_text(trim(status));
  if (s == "TRADED" || s == "COMPLETE" || s == "FILLED") return ORDER_STATUS_FILLED;
  if (s == "REJECTED" || s == "CANCELLED" || s == "CANCELED" || s == "EXPIRED") return ORDER_STATUS_REJECTED;
  return ORDER_STATUS_OPEN;
}

// REJECTED is picked out first because order_status() merges it with cancelled and expired.
// EXPIRED therefore shows as CANCELLED.
std::string book_status(std::string_view status) {
  const std::string s = upper_text(trim(status));
  if (s == "REJECTED") return "REJECTED";
  switch (order_status(s)) {
    case ORDER_STATUS_FILLED:
      return "COMPLETE";
    case ORDER_STATUS_REJECTED:
      return "CANCELLED";
    default:
      return "OPEN";
  }
}

// The average comes first, as an order may fill in several trades; tradedPrice is used when the
// average is missing or not usable.
std::optional<double> fill_price(const Json& order) {
  for (const char* key : {"averageTradedPrice", "tradedPrice"})
    if (auto v = usable_price(number(order, key))) return v;
  return std::nullopt;
}

std::optional<BrokerOptionQuote> decode_quote(const Json& data, const Instrument& instrument) {
  // The quote reply keeps its own {"data": ..., "status"} around the segments.
  const Json& segments = data.is_object() && data.contains("data") && key_in(data, "data").is_object() ? key_in(data, "data") : data;
  // A missing segment or id means there is no quote for this instrument. Once the entry is found,
  // an absent field leaves just that member empty.
  if (!segments.is_object() || !segments.contains(instrument.segment)) return std::nullopt;
  const Json& by_id = segments[instrument.segment];
  if (!by_id.is_object() || !by_id.contains(instrument.security_id)) return std::nullopt;
  const Json& v = by_id[instrument.security_id];
  if (!v.is_object()) return std::nullopt;
  BrokerOptionQuote q;
  q.ltp = number(v, "last_price");
  // Looks at the first level of one side of the book. A missing or empty side gives nothing, the
  // same result that depth_price() gives for a price of 0.
  auto best = [&](const char* side) -> std::optional<double> {
    if (!v.contains("depth") || !key_in(v, "depth").is_object()) return std::nullopt;
    const Json& levels = key_in(v, "depth").value(side, Json());
    if (!levels.is_array() || levels.empty()) return std::nullopt;
    return number(levels[0], "price");
  };
  q.bid = depth_price(best("buy"));
  q.ask = depth_price(best("sell"));
  // Falls back to an empty object, so a quote without this block simply leaves the four prices
  // unset.
  const Json ohlc = v.value("ohlc", Json::object());
  q.high = number(ohlc, "high");
  q.low = number(ohlc, "low");
  q.open = number(ohlc, "open");
  q.close = number(ohlc, "close");
  q.volume = number(v, "volume");
  q.oi = number(v, "oi");
  return q;
}

std::optional<CandleFrame> decode_candles(const Json& data) {
  // The reply holds parallel arrays, one per column, with row i spread over index i of each. No
  // timestamps means no candles and gives nothing; a malformed column throws, so a damaged reply
  // is not taken for an empty one.
  if (!data.is_object() || !data.contains("timestamp") || !key_in(data, "timestamp").is_array()) return std::nullopt;
  const Json& ts = key_in(data, "timestamp");
  const std::size_t n = ts.size();
  if (n == 0) return std::nullopt;
  // The length check is what allows the loop below to index by i without further tests. The
  // pointers refer into data and hold only while it lives.
  auto column = [&](const char* key, bool required) -> const Json* {
    if (!data.contains(key)) {
      if (required) throw std::runtime_error(std::string("candle reply lacks ") + key);
      return nullptr;
    }
    const Json& c = data[key];
    if (!c.is_array() || c.size() != n) throw std::runtime_error(std::string("candle column of wrong length: ") + key);
    return &c;
  };
  const Json* o = column("open", true);
  const Json* h = column("high", true);
  const Json* l = column("low", true);
  const Json* c = column("close", true);
  const Json* v = column("volume", false);
  // Unlike volume, a column of the wrong type or length is ignored here rather than refused, since
  // the requests do not ask for open interest.
  const Json* oi = data.contains("open_interest") && key_in(data, "open_interest").is_array() &&
                           key_in(data, "open_interest").size() == n
                       ? &key_in(data, "open_interest")
                       : nullptr;
  // Stricter than number(): numeric text and null are refused, because a gap in a price column
  // would put a false bar on a chart.
  auto num = [](const Json& x) {
    if (!x.is_number()) throw std::runtime_error("candle value is not a number");
    return x.get<double>();
  };
  std::vector<Candle> bars;
  bars.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Candle bar;
    // An impossible time throws for the whole reply instead of dropping one bar.
    const auto at = epoch_s_time(num(ts[i]));
    if (!at) throw std::runtime_error("candle time is not one an instant can hold");
    bar.time = *at;
    bar.open = num((*o)[i]);
    bar.high = num((*h)[i]);
    bar.low = num((*l)[i]);
    bar.close = num((*c)[i]);
    // Without a volume column bars get 0, while missing open interest stays unset.
    bar.volume = v ? num((*v)[i]) : 0.0;
    if (oi) bar.oi = num((*oi)[i]);
    bars.push_back(bar);
  }
  // Puts the bars in ascending time for consumers such as resample(). Bars with equal times keep
  // the reply's order, and duplicates are not removed.
  std::stable_sort(bars.begin(), bars.end(), [](const Candle& a, const Candle& b) { return a.time < b.time; });
  CandleFrame frame;
  frame.reserve(n);
  for (const auto& b : bars) frame.push_back(b);
  return frame;
}

// Chooses which native bar size to fetch and how many minutes the caller finally wants. Text that
// is not a whole number from 1 to 1440 falls back to one-minute bars.
IntervalPlan interval_plan(std::string_view interval) {
  const std::string s(trim(interval));
  if (s == "D" || s == "day" || s == "1D") return {true, "", 0};
  const auto minutes = parse_whole(s);
  if (!minutes || *minutes <= 0 || *minutes > 24 * 60) return {false, "1", 1};
  // Goes from the largest size down, so the fewest bars are fetched: 75 is not a multiple of 60
  // but is of 25, so 25-minute bars are fetched and merged by threes. 30 uses 15, 10 uses 5, and 7
  // uses 1.
  for (int native : {60, 25, 15, 5, 1})
    if (*minutes % native == 0) return {false, std::to_string(native), static_cast<int>(*minutes)};
  return {false, "1", 1};
}

// A target no larger than the source is returned unchanged, since bars cannot be split.
CandleFrame resample(const CandleFrame& frame, int minutes, int source_minutes) {
  if (minutes <= source_minutes || frame.empty()) return frame;
  // The qualified name is needed: a plain resample would find this function's own name in the dhan
  // namespace first.
  return kestrelvane::resample(frame, minutes, BarAnchor::each_session_open);
}

// ---------------------------------------------------------------- symbols

std::optional<std::string> index_name(std::string_view symbol) {
  // Aliases are resolved by canonical_symbol() before the table is searched, and the canonical
  // name is what comes back, not the caller's spelling.
  if (symbol.empty()) return std::nullopt;
  const std::string canonical = upper_text(OptionUtils::canonical_symbol(symbol));
  for (const auto& i : INDEX_IDS)
    if (i.name == canonical) return canonical;
  return std::nullopt;
}

// Compares exactly, so the argument should be the upper-case name that index_name() returns.
std::optional<std::string> default_index_id(std::string_view canonical_index) {
  for (const auto& i : INDEX_IDS)
    if (i.name == canonical_index) return std::string(i.id);
  return std::nullopt;
}

// Splits a compact option symbol of either form. Monthly: NIFTY24DEC24000CE gives NIFTY, 2024,
// month 12, strike 24000, CE, with no day set. Weekly: NIFTY2410324000CE gives 2024, month 1, day
// 3, strike 24000. Anything that does not fit gives nothing rather than a partial result.
std::optional<CoreParts> parse_compact_core(std::string_view core) {
  static constexpr std::string_view MONTHS[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                  "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  const std::string s = upper_text(trim(core));
  // Also guarantees that the two-character suffix taken below exists.
  if (s.size() < 10) return std::nullopt;
  CoreParts p;
  const std::string type = s.substr(s.size() - 2);
  if (type != "CE" && type != "PE") return std::nullopt;
  p.option_type = type;
  // The underlying is the leading run of letters, so a name with another character in it is
  // refused: M&M stops after the first M, and the year digits are then not found.
  std::size_t i = 0;
  while (i < s.size() && s[i] >= 'A' && s[i] <= 'Z') ++i;
  if (i == 0 || i + 2 > s.size()) return std::nullopt;
  p.underlying = s.substr(0, i);
  if (!all_digits(std::string_view(s).substr(i, 2))) return std::nullopt;
  p.year = 2000 + std::stoi(s.substr(i, 2));
  i += 2;
  // Month names are tried before the one-letter codes. The two cannot be confused, because a
  // weekly code is followed by digits: OCT is a name, O03 is 3 October.
  if (i + 3 <= s.size()) {
    for (unsigned m = 0; m < 12; ++m)
      if (std::string_view(s).substr(i, 3) == MONTHS[m]) {
        p.month = m + 1;
        i += 3;
        break;
      }
  }
  // A month of 0 means that no name matched, so this also serves as the test for the weekly form.
  if (p.month == 0) {  // weekly: month code and two-digit day
    if (i + 3 > s.size()) return std::nullopt;
    const char m = s[i];
    if (m >= '1' && m <= '9') p.month = static_cast<unsigned>(m - '0');
    else if (m == 'O') p.month = 10;
    else if (m == 'N') p.month = 11;
    else if (m == 'D') p.month = 12;
    else return std::nullopt;
    if (!all_digits(std::string_view(s).substr(i + 1, 2))) return std::nullopt;
    p.day = static_cast<unsigned>(std::stoi(s.substr(i + 1, 2)));
    // Checks the range only; a day such as 31 in a 30-day month passes and would fail later, when
    // no expiry matches it.
    if (p.day < 1 || p.day > 31) return std::nullopt;
    i += 3;
  }
  // What remains between the date and the suffix. At most nine digits are accepted, which keeps
  // the conversion from overflowing.
  const std::string_view strike = std::string_view(s).substr(i, s.size() - 2 - i);
  if (!all_digits(strike) || strike.size() > 9) return std::nullopt;
  p.strike = std::stoll(std::string(strike));
  return p;
}

// Both parse() and the lookups build their keys here, for example "NIFTY|24000|CE"; a change to
// the format must stay in this one place.
std::string ScripMaster::option_key(std::string_view underlying, long long strike, std::string_view type) {
  return upper_text(underlying) + "|" + std::to_string(strike) + "|" + upper_text(type);
}

// Reads the CSV row by row into several indexes. A missing header or missing id or symbol column
// throws, while an unusable row is skipped, so one bad line does not cost the whole list.
std::shared_ptr<const ScripMaster> ScripMaster::parse(std::istream& csv) {
  auto master = std::make_shared<ScripMaster>();
  CsvReader reader(csv);
  if (!reader.read_header()) throw std::runtime_error("scrip master is empty");
  const auto id_col = reader.column("SEM_SMST_SECURITY_ID");
  const auto sym_col = reader.column("SEM_TRADING_SYMBOL");
  if (!id_col || !sym_col) throw std::runtime_error("scrip master lacks SEM_SMST_SECURITY_ID or SEM_TRADING_SYMBOL");
  const auto exch_col = reader.column("SEM_EXM_EXCH_ID");
  const auto seg_col = reader.column("SEM_SEGMENT");
  const auto inst_col = reader.column("SEM_INSTRUMENT_NAME");
  const auto expiry_col = reader.column("SEM_EXPIRY_DATE");
  const auto strike_col = reader.column("SEM_STRIKE_PRICE");
  const auto type_col = reader.column("SEM_OPTION_TYPE");
  const auto name_col = reader.column("SM_SYMBOL_NAME");
  // An optional column that the file lacks reads as empty text, so the row logic needs no separate
  // case for it.
  auto field = [&](const std::optional<std::size_t>& col) {
    return col ? std::string(trim(reader.field(*col))) : std::string();
  };
  while (reader.next()) {
    const std::string id = field(id_col);
    const std::string symbol = field(sym_col);
    if (id.empty() || symbol.empty()) continue;
    const std::string exch = upper_text(field(exch_col));
    const std::string seg = upper_text(field(seg_col));
    std::string segment;
    // Builds the segment name from exchange and segment letter: NSE with D gives NSE_FNO, MCX with
    // M gives MCX_COMM. Indices share one segment whatever their exchange.
    if (seg == "I") segment = IDX_I;
    else if (seg == "E") segment = exch + "_EQ";
    else if (seg == "D") segment = exch + "_FNO";
    else if (seg == "C") segment = exch + "_CURRENCY";
    else if (seg == "M") segment = exch + "_COMM";
    // A name that is not in SEGMENTS drops the row. NSE_EQ is assumed only for a file that has
    // neither the exchange nor the segment column.
    if (segment.empty() || !feed_code(segment)) segment = exch_col || seg_col ? "" : std::string(NSE_EQ);
    if (segment.empty()) continue;
    // Counts rows with a usable segment, including options that are left out of the option index
    // below.
    ++master->rows_;
    const Instrument inst{id, segment};
    // emplace does not overwrite, so when a symbol or id occurs again, the first row stays.
    master->by_symbol_.emplace(symbol, inst);
    master->segment_by_id_.emplace(id, segment);
    const std::string instrument = upper_text(field(inst_col));
    if (segment == IDX_I || instrument == "INDEX") master->index_ids_.emplace(upper_text(symbol), id);
    // Only index options get the lookup by strike and expiry; other contracts are found by their
    // trading symbol.
    if (instrument == "OPTIDX") {
      // Takes the text before the first hyphen: "NIFTY-Dec2024-24000-CE" gives NIFTY.
      std::string underlying = symbol.substr(0, symbol.find('-'));
      if (underlying.empty()) underlying = field(name_col);
      // Drops a time of day: "2024-12-26 14:30:00" becomes "2024-12-26", the form that option()
      // and monthly_option() compare with.
      const std::string expiry = field(expiry_col).substr(0, 10);
      const auto strike = parse_decimal(field(strike_col));
      const std::string type = upper_text(field(type_col));
      // Strikes come as decimals, so "24000.00000" is rounded to 24000 to match the whole-number
      // key.
      const auto whole_strike = strike ? checked_whole(std::round(*strike)) : std::nullopt;
      // Skips the option index alone; the row has already been stored under its symbol and id.
      if (underlying.empty() || expiry.size() != 10 || !whole_strike || (type != "CE" && type != "PE")) continue;
      master->options_[option_key(underlying, *whole_strike, type)].emplace(expiry, inst);
    }
  }
  return master;
}

// The match is exact, letters included, because symbols were stored as the file writes them.
std::optional<Instrument> ScripMaster::by_trading_symbol(std::string_view trading_symbol) const {
  auto it = by_symbol_.find(std::string(trading_symbol));
  if (it == by_symbol_.end()) return std::nullopt;
  return it->second;
}

// Upper-cases the name, as parse() did with the keys.
std::optional<Instrument> ScripMaster::index(std::string_view canonical_index) const {
  auto it = index_ids_.find(upper_text(canonical_index));
  if (it == index_ids_.end()) return std::nullopt;
  return Instrument{it->second, std::string(IDX_I)};
}

// expiry_date must be written as YYYY-MM-DD; another form finds nothing.
std::optional<Instrument> ScripMaster::option(std::string_view underlying, std::string_view expiry_date,
                                              long long strike, std::string_view option_type) const {
  auto it = options_.find(option_key(underlying, strike, option_type));
  if (it == options_.end()) return std::nullopt;
  auto e = it->second.find(std::string(expiry_date));
  if (e == it->second.end()) return std::nullopt;
  return e->second;
}

// Picks the last expiry of the month, for symbols that name a month but no day. With expiries
// 2024-12-19 and 2024-12-26, December 2024 gives the 26th. This relies on the inner map iterating
// in ascending date order, which ISO dates have as plain text.
std::optional<Instrument> ScripMaster::monthly_option(std::string_view underlying, int year, unsigned month,
                                                      long long strike, std::string_view option_type) const {
  auto it = options_.find(option_key(underlying, strike, option_type));
  if (it == options_.end()) return std::nullopt;
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "%04d-%02u", year, month);
  std::optional<Instrument> last;
  for (const auto& [expiry, inst] : it->second)
    if (expiry.compare(0, 7, prefix) == 0) last = inst;
  return last;
}

// Lets a caller that holds a bare security id recover the segment which requests also need.
std::optional<std::string> ScripMaster::segment_of(std::string_view security_id) const {
  auto it = segment_by_id_.find(std::string(security_id));
  if (it == segment_by_id_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------- feed

HttpParams feed_query(std::string_view client_id, std::string_view token) {
  // The token travels in the query here, not in a header as in to_http(), so an address built from
  // these parameters contains a secret.
  return {{"version", "2"}, {"token", std::string(token)}, {"clientId", std::string(client_id)}, {"authType", "2"}};
}

// Splits the list into messages of at most MAX_INSTRUMENTS_PER_MESSAGE: with a cap of 100, 250
// instruments give messages of 100, 100 and 50. An empty list gives no message.
std::vector<std::string> subscribe_messages(const std::vector<Instrument>& instruments, int request_code,
                                            bool subscribe) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < instruments.size(); start += MAX_INSTRUMENTS_PER_MESSAGE) {
    const std::size_t end = std::min(instruments.size(), start + MAX_INSTRUMENTS_PER_MESSAGE);
    Json list = Json::array();
    for (std::size_t i = start; i < end; ++i)
      list.push_back({{"ExchangeSegment", instruments[i].segment}, {"SecurityId", instruments[i].security_id}});
    // The unsubscribe code is the subscribe code plus one, so pass the same request_code that was
    // used to subscribe.
    Json msg{{"RequestCode", subscribe ? request_code : request_code + 1},
             {"InstrumentCount", end - start},
             {"InstrumentList", std::move(list)}};
    out.push_back(msg.dump());
  }
  return out;
}

// An index has no order book or traded quantity of its own, so the ticker packet is enough;
// everything else gets the full packet.
int request_code_for(const Instrument& instrument) {
  return instrument.segment == IDX_I ? REQUEST_TICKER : REQUEST_FULL;
}

// The fallback keeps the number in the text, so an unlisted code can still be identified from a
// log.
std::string feed_code_text(int code) {
  switch (code) {
    case 800: return "Internal server error";
    case 804: return "Requested number of instruments exceeds limit";
    case 805: return "Too many requests or connections";
    case 806: return "Data APIs not subscribed";
    case 807: return "Access token is expired";
    case 808: return "Authentication failed";
    case 809: return "Access token is invalid";
    case 810: return "Client ID is invalid";
    case 811: return "Invalid expiry date";
    case 812: return "Invalid date format";
    case 813: return "Invalid security id";
    case 814: return "Invalid request";
    default: return "Disconnected (code " + std::to_string(code) + ")";
  }
}

// Delivers one known packet per call and skips other kinds. False means either the end of the
// frame or a fault, which error() tells apart. A fault is final: later calls return false at once,
// while packets already delivered stand.
bool FeedReader::next(FeedPacket& out) {
  while (error_.empty() && at_ < bytes_.size()) {
    const std::size_t left = bytes_.size() - at_;
    // The header is 8 bytes: code at 0, length at 1, segment at 3 and security id at 4. The length
    // covers the header as well.
    if (left < 8) {
      error_ = "truncated packet header (" + std::to_string(left) + " bytes)";
      break;
    }
    const std::string_view header = bytes_.substr(at_, 8);
    const std::uint8_t code = static_cast<std::uint8_t>(header[0]);
    const std::size_t length = u16(header, 1);
    // Without this check a length of 0 would leave at_ where it is, and the loop would not end.
    if (length < 8) {
      error_ = "packet length " + std::to_string(length) + " below the header size";
      break;
    }
    // Checked before substr(), which would shorten the packet silently.
    if (length > left) {
      error_ = "packet of " + std::to_string(length) + " bytes truncated to " + std::to_string(left);
      break;
    }
    const std::string_view p = bytes_.substr(at_, length);
    // Moves on before the packet is examined, so that the continue for unknown codes goes to the
    // next packet.
    at_ += length;

    // The least size for each kind must cover the highest offset read below: a quote ends with
    // four floats from 34, so 50 bytes. Longer packets are accepted and the surplus ignored.
    std::size_t needed = 0;
    const char* type = nullptr;
    switch (code) {
      case PACKET_TICKER: needed = 16; type = "ticker"; break;
      case PACKET_QUOTE: needed = 50; type = "quote"; break;
      case PACKET_OI: needed = 12; type = "oi"; break;
      case PACKET_PREV_CLOSE: needed = 16; type = "prev_close"; break;
      case PACKET_FULL: needed = 162; type = "full"; break;
      case PACKET_DISCONNECT: needed = 10; type = "disconnect"; break;
      default: continue;  // index, market status and unknown codes: nothing to read
    }
    // The readers do not check bounds themselves; this test is what keeps them inside the packet.
    if (p.size() < needed) {
      error_ = std::string(type) + " packet of " + std::to_string(p.size()) + " bytes, " + std::to_string(needed) +
               " needed";
      break;
    }
    // Clears the caller's packet, which is often reused, so that a ticker does not carry volume or
    // depth from an earlier full packet.
    out = FeedPacket{};
    out.code = code;
    out.segment = static_cast<std::uint8_t>(p[3]);
    out.security_id = u32(p, 4);
    // Quote and full packets agree on bytes 12 to 33, so one reader serves both; they differ from
    // 34 on.
    const auto market_fields = [&] {
      out.ltq = i16(p, 12);
      out.ltt = i32(p, 14);
      out.avg_price = f32(p, 18);
      out.volume = i32(p, 22);
      out.total_sell_qty = i32(p, 26);
      out.total_buy_qty = i32(p, 30);
    };
    // Open, close, high and low stand together, in that order, at `at`.
    const auto ohlc_at = [&](std::size_t at) {
      out.open = f32(p, at);
      out.close = f32(p, at + 4);
      out.high = f32(p, at + 8);
      out.low = f32(p, at + 12);
    };
    switch (code) {
      case PACKET_TICKER:
        out.ltp = f32(p, 8);
        out.ltt = i32(p, 12);
        break;
      case PACKET_QUOTE:
        out.ltp = f32(p, 8);
        market_fields();
        ohlc_at(34);
        break;
      case PACKET_OI:
        out.oi = i32(p, 8);
        break;
      case PACKET_PREV_CLOSE:
        out.prev_close = f32(p, 8);
        out.prev_oi = i32(p, 12);
        break;
      case PACKET_FULL:
        out.ltp = f32(p, 8);
        market_fields();
        // A full packet has open interest at 34, where a quote has its open price, so its prices
        // start at 46 instead.
        out.oi = i32(p, 34);
        ohlc_at(46);
        // Reads the two prices of the first depth level, which starts at 62: bid at 74 and ask at
        // 78. Deeper levels are not read.
        out.best_bid = f32(p, 62 + 12);
        out.best_ask = f32(p, 62 + 16);
        break;
      case PACKET_DISCONNECT:
        out.disconnect_code = i16(p, 8);
        break;
      default:
        break;
    }
    return true;
  }
  return false;
}

// Gives the frame as JSON messages. When a packet is damaged, the messages before it are kept and
// the error is returned beside them, so the caller should look at both.
FeedFrame decode_feed_frame(std::string_view bytes) {
  FeedFrame out;
  FeedReader reader(bytes);
  FeedPacket p;
  while (reader.next(p)) {
    const char* type = "";
    switch (p.code) {
      case PACKET_TICKER: type = "ticker"; break;
      case PACKET_QUOTE: type = "quote"; break;
      case PACKET_OI: type = "oi"; break;
      case PACKET_PREV_CLOSE: type = "prev_close"; break;
      case PACKET_FULL: type = "full"; break;
      case PACKET_DISCONNECT: type = "disconnect"; break;
      default: break;
    }
    // The segment stays the numeric feed code, which normalize_tick() uses when it builds a
    // fallback symbol.
    Json m{{"type", type}, {"exchange_segment", p.segment}, {"security_id", p.security_id}};
    const auto market_fields = [&] {
      m["LTQ"] = p.ltq;
      m["LTT"] = ist_text(p.ltt);
      m["avg_price"] = p.avg_price;
      m["volume"] = p.volume;
      m["total_sell_qty"] = p.total_sell_qty;
      m["total_buy_qty"] = p.total_buy_qty;
    };
    const auto ohlc = [&] {
      m["open"] = p.open;
      m["close"] = p.close;
      m["high"] = p.high;
      m["low"] = p.low;
    };
    switch (p.code) {
      case PACKET_TICKER:
        m["LTP"] = p.ltp;
        m["LTT"] = ist_text(p.ltt);
        break;
      case PACKET_QUOTE:
        m["LTP"] = p.ltp;
        market_fields();
        ohlc();
        break;
      case PACKET_OI:
        m["OI"] = p.oi;
        break;
      case PACKET_PREV_CLOSE:
        m["prev_close"] = p.prev_close;
        m["prev_oi"] = p.prev_oi;
        break;
      case PACKET_FULL:
        m["LTP"] = p.ltp;
        market_fields();
        m["OI"] = p.oi;
        ohlc();
        // A side without a price is left out rather than sent as 0, so readers see it as absent.
        if (p.best_bid > 0.0) m["best_bid_price"] = p.best_bid;
        if (p.best_ask > 0.0) m["best_ask_price"] = p.best_ask;
        break;
      case PACKET_DISCONNECT:
        m["code"] = p.disconnect_code;
        m["reason"] = feed_code_text(p.disconnect_code);
        break;
      default:
        break;
    }
    out.messages.push_back(std::move(m));
  }
  // Must be read after the loop, since next() returns false for a clean end as well as for a
  // fault.
  out.error = reader.error();
  return out;
}

// Writes "2:49081" for segment 2 and id 49081. Three digits, a colon and ten digits make at most
// 14 characters, which fit the buffer. The view points into that buffer and is valid only until it
// is reused.
std::string_view feed_key(const FeedPacket& packet, char (&buffer)[16]) {
  char* end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<unsigned>(packet.segment)).ptr;
  *end++ = ':';
  end = std::to_chars(end, buffer + sizeof buffer, packet.security_id).ptr;
  return {buffer, static_cast<std::size_t>(end - buffer)};
}

// Fills a tick straight from a packet, without the JSON step. The caller may reuse one tick
// object: once a packet is accepted, optional fields that it lacks are reset instead of keeping
// old values.
bool packet_tick(const FeedPacket& p, std::string_view symbol, std::optional<double> known_oi,
                 std::optional<double> prev_close, NormalizedTick& tick) {
  const bool priced = p.code == PACKET_TICKER || p.has_market_fields();
  // Open interest, previous close and disconnect packets have no trade price; for them, and for a
  // price of 0, the tick is left untouched.
  if (!priced || p.ltp == 0.0) return false;
  if (!symbol.empty()) {
    tick.symbol.assign(symbol);
  } else {
    // Without a known symbol the feed key stands in. Segment 0 drops its prefix, so "0:13" becomes
    // "13", the same text normalize_tick() produces.
    char digits[16];
    const std::string_view key = feed_key(p, digits);
    tick.symbol.assign(p.segment != 0 ? key : key.substr(key.find(':') + 1));
  }
  tick.ltp = p.ltp;
  // A time of 0 is passed as nothing, so that it is not taken for 1970.
  write_tick_time(tick, p.ltt > 0 ? std::optional<std::int64_t>(p.ltt) : std::nullopt, FeedTimeText::naive_blank);
  const bool full = p.code == PACKET_FULL;
  tick.bid = full ? depth_price(p.best_bid) : std::nullopt;
  tick.ask = full ? depth_price(p.best_ask) : std::nullopt;
  // Separates not sent from 0: a ticker packet gives empty values, a quote or full packet gives
  // its own numbers, zero included.
  const auto market = [&](double v) { return p.has_market_fields() ? std::optional<double>(v) : std::nullopt; };
  tick.volume = market(p.volume);
  // Packets other than the full one carry no open interest, so the last value known to the caller
  // is used.
  tick.oi = full ? std::optional<double>(p.oi) : known_oi;
  tick.open = market(p.open);
  tick.high = market(p.high);
  tick.low = market(p.low);
  tick.close = market(p.close);
  // A close that is absent or 0 is replaced by the previous close, which arrives in a packet of
  // its own and is remembered by the caller.
  if (prev_close && (!tick.close || *tick.close == 0.0)) tick.close = prev_close;
  // Not supplied by this path; they are reset so that a reused tick does not show another packet's
  // values.
  tick.sequence.reset();
  tick.ltq.reset();
  return true;
}

// The JSON counterpart of packet_tick(), reading the keys that decode_feed_frame() writes.
std::optional<NormalizedTick> normalize_tick(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  std::optional<double> price = number(message, "LTP");
  // A missing or zero LTP gives way to the lower-case key; if that is absent too, there is no
  // tick.
  if (!price || *price == 0.0) price = number(message, "ltp");
  if (!price) return std::nullopt;
  NormalizedTick t;
  const Json symbol = message.value("symbol", Json());
  const Json segment = message.value("exchange_segment", Json());
  const Json id = message.value("security_id", Json());
  // Prefers a symbol added to the message, then segment and id as "2:49081", then the id alone.
  // Segment 0 counts as false and so takes the last form.
  if (symbol.is_string() && !symbol.get<std::string>().empty()) {
    t.symbol = symbol.get<std::string>();
  } else if (!segment.is_null() && truthy(segment)) {
    t.symbol = text_of(segment) + ":" + text_of(id);
  } else {
    t.symbol = text_of(id);
  }
  t.ltp = *price;
  // The text is kept as received and also parsed into a time; a message without LTT leaves the
  // text empty.
  const Json ltt = message.value("LTT", Json());
  t.timestamp = ltt.is_null() ? "" : text_of(ltt);
  t.time = iso_tick_time(t.timestamp);
  // The bid and ask keys are missing when a side is empty, and then stay unset.
  t.bid = depth_price(number(message, "best_bid_price"));
  t.ask = depth_price(number(message, "best_ask_price"));
  t.volume = number(message, "volume");
  t.oi = number(message, "OI");
  t.open = number(message, "open");
  t.high = number(message, "high");
  t.low = number(message, "low");
  t.close = number(message, "close");
  return t;
}

}  // namespace kestrelvane::dhan

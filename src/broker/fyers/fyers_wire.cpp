/*
 * Translates between plain C++ values and the wire forms of the Fyers REST API and its binary data
 * socket; it opens no connection itself. Request builders return a WireRequest that to_http turns
 * into an HttpRequest, and reply readers give nothing when the expected shape is missing. For the
 * socket, topic_for names what hsm_subscribe_message asks for, and HsmDecoder::read walks the
 * frames that come back. The decoder keeps topics between frames, because updates refer to a
 * numeric id that an earlier snapshot named, so frames must be decoded in order of arrival by the
 * same decoder.
 */
#include "broker/fyers/fyers_wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <stdexcept>

#include "Utils/OptionUtils.h"
#include "Utils/json_read.h"
#include "Utils/redact.h"
#include "Utils/text.h"
#include "Utils/time_utils.h"
#include "Utils/value.h"
#include "broker/depth_price.h"
#include "broker/feed_time.h"
#include "broker/order_book_row.h"

namespace kestrelvane::fyers {

namespace {

constexpr std::string_view FYERS_INDEX_TICKERS[] = {"NSE:NIFTY50-INDEX", "NSE:NIFTYBANK-INDEX", "NSE:FINNIFTY-INDEX",
                                                    "NSE:MIDCPNIFTY-INDEX", "BSE:SENSEX-INDEX"};

// Exchange-segment names of the fytoken's first four digits (exchange x 100 + segment).
constexpr std::pair<std::string_view, std::string_view> SEGMENTS[] = {
    {"1010", "nse_cm"}, {"1011", "nse_fo"}, {"1012", "cde_fo"}, {"1020", "nse_com"},
    {"1120", "mcx_fo"}, {"1210", "bse_cm"}, {"1211", "bse_fo"}, {"1212", "bcs_fo"}};

// The socket's names of the indices this system trades.
constexpr std::pair<std::string_view, std::string_view> INDEX_TOPIC_NAMES[] = {
    {"NSE:NIFTY50-INDEX", "Nifty 50"},
    {"NSE:NIFTYBANK-INDEX", "Nifty Bank"},
    {"NSE:FINNIFTY-INDEX", "Nifty Fin Service"},
    {"NSE:MIDCPNIFTY-INDEX", "NIFTY MID SELECT"},
    {"BSE:SENSEX-INDEX", "SENSEX"}};

// Token-expiry patterns of the text scan, in the order they are tried.
constexpr std::string_view EXPIRY_PHRASES[] = {"Token expired", "Invalid Access Token", "token expired",
                                               "invalid token"};
constexpr std::string_view NO_DATA_PHRASES[] = {"Market is in closed state", "No data found", "Invalid symbol"};

// Marks a field without a value. In an update it leaves the stored value alone, and short topic
// records are padded with it, so it must be tested before any scaling.
constexpr std::int32_t NO_VALUE = INT32_MIN;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

template <std::size_t N>
bool contains(const int (&codes)[N], int code) {
  return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

// A string reply is searched without added quotes, and null or an empty container becomes "", in
// which no phrase can match. Anything else is searched as JSON text.
std::string reply_text(const Json& reply) {
  if (reply.is_null()) return "";
  if (reply.is_string()) return reply.get<std::string>();
  if ((reply.is_object() || reply.is_array()) && reply.empty()) return "";
  return py_json_dumps(reply);
}

// `"code"`, a colon, an optional blank and `code`, not followed by another digit.
std::optional<std::string> find_code_pattern(const std::string& text) {
  for (const int code : TOKEN_EXPIRY_CODES) {
    for (const std::string_view sep : {":", ": "}) {
      const std::string pattern = "\"code\"" + std::string(sep) + std::to_string(code);
      // A hit that runs on into another digit is passed over, and the search resumes one character
      // later because a true match may follow: a code 15 must not be found in 150.
      for (std::size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1)) {
        const std::size_t end = at + pattern.size();
        if (end >= text.size() || !std::isdigit(static_cast<unsigned char>(text[end]))) return pattern;
      }
    }
  }
  return std::nullopt;
}

std::optional<double> number_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return parse_decimal(v.get<std::string>());
  return std::nullopt;
}

std::optional<double> field(const Json& m, std::string_view key) {
  const auto it = m.find(std::string(key));
  if (it == m.end() || it->is_null()) return std::nullopt;
  return number_of(*it);
}

std::optional<double> first_field(const Json& m, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys)
    if (auto v = field(m, key)) return v;
  return std::nullopt;
}

// Brings ids to one text form, so that an id sent as the number 1234 matches the text "1234" in
// confirms_order and find_order_row.
std::string id_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_null()) return "";
  return py_str(v);
}

// High byte first, as Reader::u16 reads it back: 258 becomes 01 02.
void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void put_field(Bytes& out, std::uint8_t id, std::string_view value) {
  out.push_back(static_cast<char>(id));
  put_u16(out, static_cast<std::uint16_t>(value.size()));
  out.append(value);
}

// Length prefix (total - 2) written over the first two bytes.
Bytes finish(Bytes body) {
  // The caller must have put two filler bytes in front, which are overwritten here. The ack
  // message is 11 bytes in all, so its prefix says 9.
  const std::size_t n = body.size() - 2;
  body[0] = static_cast<char>((n >> 8) & 0xff);
  body[1] = static_cast<char>(n & 0xff);
  return body;
}

// Cursor over a borrowed frame. Each read checks the remaining length first and throws instead of
// running past the end, so callers need no length checks of their own. The frame's bytes must
// outlive the Reader.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  std::uint8_t u8() {
    need(1);
    return static_cast<std::uint8_t>(b_[pos_++]);
  }
  std::uint16_t u16() {
    // The high byte needs a statement of its own: within one | expression the two u8() calls could
    // run in either order.
    const std::uint16_t hi = u8();
    return static_cast<std::uint16_t>((hi << 8) | u8());
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
    return v;
  }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::string text(std::size_t n) {
    need(n);
    std::string s(b_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  // Unlike text(), this hands out a window into the frame without copying, good only while the
  // frame's bytes stay in place.
  std::string_view view(std::size_t n) {
    need(n);
    const std::string_view s = b_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  void skip(std::size_t n) {
    need(n);
    pos_ += n;
  }
  void seek(std::size_t at) {
    if (at > b_.size()) throw std::runtime_error("HSM frame too short");
    pos_ = at;
  }

 private:
  void need(std::size_t n) const {
    if (pos_ + n > b_.size()) throw std::runtime_error("HSM frame too short");
  }
  std::string_view b_;
  std::size_t pos_ = 0;
};

// Field positions of the scrip ("sf") and index ("if") records.
struct Slot {
  // The same key names that normalize_tick reads, so a decoded record can be passed to it.
  // fill_tick compares them too, and a new key needs a branch there to reach the typed tick.
  std::string_view key;
  int index;
  // True for values that price_scale divides; the volume and oi slots are passed on undivided.
  bool price;
};
constexpr Slot SCRIP_SLOTS[] = {{"ltp", 0, true},           {"volume", 1, false},
                                {"best_bid_price", 6, true}, {"best_ask_price", 7, true},
                                {"oi", 12, false},           {"low_price", 13, true},
                                {"high_price", 14, true},    {"open_price", 19, true},
                                {"prev_close_price", 20, true}};
constexpr int SCRIP_FEED_TIME = 3;
constexpr Slot INDEX_SLOTS[] = {{"ltp", 0, true},        {"prev_close_price", 1, true}, {"high_price", 3, true},
                                {"low_price", 4, true},  {"open_price", 5, true}};
constexpr int INDEX_FEED_TIME = 2;

// A topic's record fields: which slots, their divisor, a slot's value
// (nothing for "no value") and the feed time in epoch seconds.
bool is_index_topic(const auto& topic) { return starts_with(topic.name, "if|"); }
std::span<const Slot> slots_of(const auto& topic) {
  return is_index_topic(topic) ? std::span<const Slot>(INDEX_SLOTS) : std::span<const Slot>(SCRIP_SLOTS);
}
// With precision 2 and multiplier 1 the divisor is 100, so a raw 2450050 stands for 24500.5. A
// multiplier of 0 is raised to 1, which avoids a division by zero.
double price_scale(const auto& topic) {
  return std::pow(10.0, topic.precision) * std::max<std::uint16_t>(topic.multiplier, 1);
}
std::optional<double> slot_value(const auto& topic, const Slot& s, double scale) {
  if (s.index >= static_cast<int>(topic.values.size())) return std::nullopt;
  const std::int32_t raw = topic.values[static_cast<std::size_t>(s.index)];
  if (raw == NO_VALUE) return std::nullopt;
  return s.price ? raw / scale : static_cast<double>(raw);
}
std::optional<std::int64_t> feed_seconds(const auto& topic) {
  const int feed_time = is_index_topic(topic) ? INDEX_FEED_TIME : SCRIP_FEED_TIME;
  if (feed_time >= static_cast<int>(topic.values.size())) return std::nullopt;
  const std::int32_t raw = topic.values[static_cast<std::size_t>(feed_time)];
  // Unlike in slot_value, 0 also means "no value" here, so a topic without a feed time is not
  // dated 1970.
  if (raw == NO_VALUE || raw == 0) return std::nullopt;
  return raw;
}

}  // namespace

// ---------------------------------------------------------------- requests

std::string authorization(std::string_view app_id, std::string_view token) {
  return std::string(app_id) + ":" + std::string(token);
}

// Trailing slashes of the host are removed because the paths built below begin with one. A body is
// set only when the request carries one.
HttpRequest to_http(const WireRequest& request, std::string_view host, std::string_view app_id,
                    std::string_view token) {
  HttpRequest r;
  r.method = request.method;
  std::string base(host);
  while (!base.empty() && base.back() == '/') base.pop_back();
  r.url = base + request.path;
  r.query = request.query;
  r.headers.emplace_back("Authorization", authorization(app_id, token));
  if (request.body) r.json(*request.body);
  return r;
}

WireRequest profile_request() { return {"GET", "/api/v3/profile", {}, std::nullopt}; }
WireRequest funds_request() { return {"GET", "/api/v3/funds", {}, std::nullopt}; }

WireRequest history_request(const std::string& symbol, const std::string& resolution, const std::string& range_from,
                            const std::string& range_to) {
  return {"GET",
          "/data/history",
          {{"symbol", symbol},
           {"resolution", resolution},
           {"date_format", "1"},
           {"range_from", range_from},
           {"range_to", range_to},
           {"cont_flag", "1"}},
          std::nullopt};
}

WireRequest quotes_request(const std::vector<std::string>& symbols) {
  std::string joined;
  for (const auto& s : symbols) {
    if (!joined.empty()) joined += ",";
    joined += s;
  }
  return {"GET", "/data/quotes", {{"symbols", joined}}, std::nullopt};
}

WireRequest place_order_request(const OrderFields& o) {
  int type = o.type;
  // A stop-limit order without a positive limit price is sent as a plain stop order. Only the
  // local copy changes, so the caller's OrderFields keeps the type it asked for.
  if (type == TYPE_STOP_LIMIT && o.limit_price <= 0.0) type = TYPE_STOP;
  Json body = Json::object();
  body["symbol"] = o.symbol;
  body["qty"] = o.qty;
  body["type"] = type;
  body["side"] = o.side;
  body["productType"] = o.product_type;
  body["limitPrice"] = o.limit_price;
  body["stopPrice"] = o.stop_price;
  body["validity"] = "DAY";
  body["disclosedQty"] = 0;
  body["offlineOrder"] = false;
  return {"POST", "/api/v3/orders/sync", {}, std::move(body)};
}

// The body names just the id and the new limit price; quantity, type and stop price cannot be
// changed through this request.
WireRequest modify_order_request(const std::string& order_id, double limit_price) {
  Json body = Json::object();
  body["id"] = order_id;
  body["limitPrice"] = limit_price;
  return {"PATCH", "/api/v3/orders/sync", {}, std::move(body)};
}

WireRequest cancel_order_request(const std::string& order_id) {
  Json body = Json::object();
  body["id"] = order_id;
  return {"DELETE", "/api/v3/orders/sync", {}, std::move(body)};
}

WireRequest orderbook_request(const std::optional<std::string>& order_id) {
  WireRequest r{"GET", "/api/v3/orders", {}, std::nullopt};
  if (order_id) r.query.emplace_back("id", *order_id);
  return r;
}

WireRequest positions_request() { return {"GET", "/api/v3/positions", {}, std::nullopt}; }

WireRequest exit_position_request(const std::string& position_id) {
  Json body = Json::object();
  body["id"] = position_id;
  return {"DELETE", "/api/v3/positions", {}, std::move(body)};
}

WireRequest symbol_token_request(const std::vector<std::string>& symbols) {
  Json body = Json::object();
  body["symbols"] = symbols;
  return {"POST", "/data/symbol-token", {}, std::move(body)};
}

// ---------------------------------------------------------------- symbols and dates

std::optional<std::string> format_symbol(std::string_view symbol) {
  if (symbol.empty()) return std::nullopt;
  const std::string translated = OptionUtils::get_symbol_for_broker(symbol, OptionUtils::BROKER_FYERS);
  // Index tickers are looked for first, so a translation that is one of them wins over the BSE
  // rule. After that, a symbol already starting with "BSE:" is kept exactly as given, whatever the
  // translation says, and an empty translation falls back to the input.
  for (const auto t : FYERS_INDEX_TICKERS)
    if (translated == t) return translated;
  if (starts_with(symbol, "BSE:")) return std::string(symbol);
  return translated.empty() ? std::string(symbol) : translated;
}

std::string option_ticker(std::string_view underlying, std::string_view compact_core) {
  return std::string(underlying == "SENSEX" ? "BSE:" : "NSE:") + std::string(compact_core);
}

std::string ist_date(const DateTime& t) { return ist_localize(t).strftime("%Y-%m-%d"); }

// Goes back 4 days, or 6 on a Sunday, by the Indian date: Monday 2025-03-17 gives 2025-03-13,
// Sunday 2025-03-16 gives 2025-03-10.
std::string history_range_from(const DateTime& now_ist) {
  const DateTime ist = ist_localize(now_ist);
  const int days = ist.weekday() == std::chrono::Sunday ? 6 : 4;
  return (ist - std::chrono::hours(24 * days)).strftime("%Y-%m-%d");
}

// Raises the span of the listed intervals to a minimum and never shortens it: "15" with 10 days
// gives 60, with 90 it stays 90. Other intervals, such as "5", keep the caller's days.
int timeframe_fetch_days(std::string_view interval, int days) {
  if (interval == "15" || interval == "30" || interval == "60") return std::max(days, 60);
  if (interval == "120" || interval == "240") return std::max(days, 120);
  return days;
}

// ---------------------------------------------------------------- replies

bool is_ok(const Json& reply) {
  if (!reply.is_object()) return false;
  const auto it = reply.find("s");
  return it != reply.end() && it->is_string() && it->get<std::string>() == "ok";
}

// Returns 0 when there is no usable code, so 0 must not be put in the code lists that
// classify_reply checks: replies without a code would then match.
int error_code(const Json& reply) {
  if (!reply.is_object()) return 0;
  const auto it = reply.find("code");
  if (it == reply.end()) return 0;
  std::optional<long long> code;
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // A float such as 15.0 is accepted only when it has no fraction. NaN fails this comparison;
    // infinity passes it and is left to checked_whole.
    if (std::trunc(d) == d) code = checked_whole(d);
  } else if (it->is_number_integer() || it->is_string()) {
    code = to_whole(*it);
  }
  // A code no int holds (2e107) is none the broker sends: no code, never a
  // wrapped one that could read as a known answer.
  if (!code || *code < std::numeric_limits<int>::min() || *code > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(*code);
}

// Listed codes decide first, then the reply's text. The text scan also finds a code nested below
// the top level, where error_code does not look. Expiry is tried before no-data, so a reply
// holding both "Token expired" and "No data found" counts as expired. The verdict's last member is
// the text that matched, empty when a code decided.
ReplyVerdict classify_reply(const Json& reply) {
  if (is_ok(reply)) return {ReplyKind::Ok, 0, ""};
  const int code = error_code(reply);
  if (contains(TOKEN_EXPIRY_CODES, code)) return {ReplyKind::TokenExpired, code, ""};
  if (contains(RETRYABLE_CODES, code)) return {ReplyKind::Retryable, code, ""};
  const std::string text = reply_text(reply);
  if (auto pattern = find_code_pattern(text)) return {ReplyKind::TokenExpired, code, *pattern};
  for (const auto phrase : EXPIRY_PHRASES)
    if (text.find(phrase) != std::string::npos) return {ReplyKind::TokenExpired, code, std::string(phrase)};
  for (const auto phrase : NO_DATA_PHRASES)
    if (text.find(phrase) != std::string::npos) return {ReplyKind::NoData, code, std::string(phrase)};
  return {ReplyKind::Other, code, ""};
}

std::optional<double> available_equity(const Json& reply) {
  if (!is_ok(reply)) return std::nullopt;
  const auto rows = reply.find("fund_limit");
  if (rows == reply.end() || !rows->is_array()) return std::nullopt;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    const auto id = row.find("id");
    // The first row with id 10 decides: if it holds no readable equityAmount the result is
    // nothing, and later rows are not tried. An id that cannot be read compares unequal, so its
    // row is skipped.
    if (id == row.end() || to_whole(*id) != 10) continue;
    return field(row, "equityAmount");
  }
  return std::nullopt;
}

// Two kinds of failure are kept apart: a refused reply or one without candles gives nothing, while
// a malformed row throws and discards the whole frame, so a caller never gets a series with bad
// rows silently left out.
std::optional<CandleFrame> decode_candles(const Json& reply) {
  if (!is_ok(reply)) return std::nullopt;
  const auto rows = reply.find("candles");
  if (rows == reply.end() || !rows->is_array() || rows->empty()) return std::nullopt;
  CandleFrame frame;
  frame.reserve(rows->size());
  for (const auto& row : *rows) {
    if (!row.is_array() || row.size() < 6) throw std::runtime_error("history row is not six values: " + row.dump());
    std::array<double, 6> v{};
    for (std::size_t i = 0; i < 6; ++i) {
      if (!row[i].is_number()) throw std::runtime_error("history row holds a value that is no number: " + row.dump());
      v[i] = row[i].get<double>();
    }
    const auto t = epoch_s_time(v[0]);
    if (!t) throw std::runtime_error("history row holds a time no instant can hold: " + row.dump());
    frame.push_back(Candle{*t, v[1], v[2], v[3], v[4], v[5], std::nullopt});
  }
  return frame;
}

// Looks at the first entry alone and returns a copy of its inner object, which therefore outlives
// the reply.
std::optional<Json> first_quote(const Json& reply) {
  if (!is_ok(reply)) return std::nullopt;
  const auto d = reply.find("d");
  if (d == reply.end() || !d->is_array() || d->empty()) return std::nullopt;
  const Json& item = (*d)[0];
  if (!item.is_object()) return std::nullopt;
  const auto v = item.find("v");
  if (v == item.end() || !v->is_object()) return std::nullopt;
  return *v;
}

BrokerOptionQuote decode_quote(const Json& v, bool with_open_close) {
  BrokerOptionQuote q;
  q.ltp = field(v, "lp");
  // Two spellings are tried for bid and for ask; a key that is present but unreadable passes the
  // turn to the next one.
  q.bid = depth_price(first_field(v, {"bid_price", "bid"}));
  q.ask = depth_price(first_field(v, {"ask_price", "ask"}));
  q.high = field(v, "high_price");
  q.low = field(v, "low_price");
  if (with_open_close) {
    q.open = field(v, "open_price");
    q.close = field(v, "prev_close_price");
  }
  q.volume = field(v, "volume");
  q.oi = field(v, "oi");
  return q;
}

ChainQuotes decode_chain_quotes(const Json& reply) {
  ChainQuotes out;
  if (!is_ok(reply)) return out;
  const auto d = reply.find("d");
  if (d == reply.end() || !d->is_array()) return out;
  for (const auto& item : *d) {
    if (!item.is_object()) continue;
    const auto v = item.find("v");
    if (v == item.end() || !v->is_object()) continue;
    // An entry may fail on its own inside a good reply: one whose "s" is a text other than "ok" is
    // left out, while one without "s" is taken.
    if (item.contains("s") && key_in(item, "s").is_string() && key_in(item, "s").get<std::string>() != "ok") continue;
    std::string key;
    if (item.contains("n") && key_in(item, "n").is_string()) key = key_in(item, "n").get<std::string>();
    else if (v->contains("symbol") && key_in(*v, "symbol").is_string()) key = key_in(*v, "symbol").get<std::string>();
    // The exchange prefix goes, which leaves the compact form that option_ticker takes: "NSE:ABC"
    // is stored as "ABC". A repeated key overwrites the earlier quote.
    if (starts_with(key, "NSE:") || starts_with(key, "BSE:")) key = key.substr(4);
    out[key] = decode_quote(*v, false);
  }
  return out;
}

// An empty array gives an empty vector, meaning "answered, no rows", as opposed to nothing for a
// refused reply.
std::optional<std::vector<Json>> answered_rows(const Json& reply, std::string_view key) {
  if (!is_ok(reply)) return std::nullopt;
  const auto rows = reply.find(std::string(key));
  if (rows == reply.end() || !rows->is_array()) return std::nullopt;
  return std::vector<Json>(rows->begin(), rows->end());
}

// For use once a reader such as answered_rows gave nothing: an ok reply then lacks the array, any
// other was refused. The broker's message passes through redact before it enters the text.
std::string unanswered_reason(const Json& reply, std::string_view what) {
  if (is_ok(reply)) return "reply holds no " + std::string(what);
  const std::string message = reply.is_object() ? id_text(reply.value("message", Json())) : "";
  return fmt::format("refused: code {} {}", error_code(reply), redact(message));
}

bool confirms_order(const Json& reply, std::string_view order_id) {
  // The empty-id test matters because id_text turns a null id into "", which would otherwise equal
  // an empty order_id.
  if (!is_ok(reply) || order_id.empty() || !reply.contains("id")) return false;
  return id_text(key_in(reply, "id")) == order_id;
}

std::optional<Json> find_order_row(const Json& reply, std::string_view order_id) {
  if (!is_ok(reply)) return std::nullopt;
  const auto rows = reply.find("orderBook");
  if (rows == reply.end() || !rows->is_array()) return std::nullopt;
  for (const auto& row : *rows)
    if (row.is_object() && row.contains("id") && id_text(key_in(row, "id")) == order_id) return row;
  return std::nullopt;
}

// Strips a leading number and its colon: "2:abc" gives "abc". Only digits before the first colon
// count, so "ab:1" and ":abc" stay whole and "2:a:b" gives "a:b".
std::string book_tag(std::string_view shown) {
  const auto colon = shown.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      shown.substr(0, colon).find_first_not_of("0123456789") == std::string_view::npos)
    shown.remove_prefix(colon + 1);
  return std::string(shown);
}

Json book_row(const Json& row) {
  if (!row.is_object()) return row;
  ReconciliationFields f;
  f.order_id = py_str(row.value("id", Json("")));
  const std::string symbol = row.value("symbol", std::string());
  const auto colon = symbol.find(':');
  f.tradingsymbol = colon == std::string::npos ? symbol : symbol.substr(colon + 1);
  f.transaction_type = book_side(row.value("side", Json()));
  const Json status = row.value("status", Json());
  const int s = order_status(status);
  if (s == ORDER_STATUS_FILLED) {
    f.status = BOOK_STATUS_COMPLETE;
  } else if (s == ORDER_STATUS_OPEN) {
    f.status = BOOK_STATUS_OPEN;
  } else {
    // order_status files cancelled orders under rejected too, so the raw status is looked at
    // again: the integer 5 is reported as rejected, 1 and 7 as cancelled.
    f.status = status == Json(5) || py_str(status) == "REJECTED" ? BOOK_STATUS_REJECTED : BOOK_STATUS_CANCELLED;
  }
  f.quantity = to_decimal(row.value("qty", Json(0))).value_or(0.0);
  f.average_price = to_decimal(row.value("tradedPrice", Json()));
  // A limit price of 0 leaves the price unset, whereas an unreadable quantity falls back to 0.
  if (const auto p = to_decimal(row.value("limitPrice", Json())); p && *p != 0.0) f.price = p;
  const Json shown = row.value("orderTag", Json());
  const std::string tag = shown.is_string() ? book_tag(shown.get<std::string>()) : "";
  // Compared after book_tag has run, so "1:Untagged" also counts as no tag.
  f.client_tag = tag == "Untagged" ? "" : tag;
  f.filled_quantity = to_decimal(row.value("filledQty", Json(0))).value_or(0.0);
  f.placed_at = placed_at_from(row.value("orderDateTime", Json()), "%d-%b-%Y %H:%M:%S");
  return with_reconciliation_fields(row, f);
}

// Anything not recognised counts as open, so an unknown status is not taken for a finished order.
// Integers are settled by the first block alone; text is trimmed and uppercased before it is
// compared, so "traded" reads as filled.
int order_status(const Json& status) {
  if (status.is_number_integer()) {
    const long long s = status.get<long long>();
    if (s == 2) return ORDER_STATUS_FILLED;
    if (s == 1 || s == 5 || s == 7) return ORDER_STATUS_REJECTED;
    return ORDER_STATUS_OPEN;
  }
  const std::string text = upper_text(trim(status.is_string() ? status.get<std::string>() : py_str(status)));
  for (const char* t : {"2", "COMPLETE", "COMPLETED", "FILLED", "TRADED"})
    if (text == t) return ORDER_STATUS_FILLED;
  for (const char* t : {"1", "5", "7", "REJECTED", "CANCELLED", "CANCELED", "EXPIRED"})
    if (text == t) return ORDER_STATUS_REJECTED;
  return ORDER_STATUS_OPEN;
}

std::optional<double> fill_price(const Json& row) {
  // The keys are tried in this order, and a price that usable_price refuses passes the turn to the
  // next.
  for (const auto key : {"tradedPrice", "traded_price", "avg_price"})
    if (const auto v = usable_price(field(row, key))) return v;
  return std::nullopt;
}

std::optional<std::string> order_id(const Json& reply) {
  if (!is_ok(reply) || !reply.contains("id")) return std::nullopt;
  std::string id = id_text(key_in(reply, "id"));
  if (id.empty()) return std::nullopt;
  return id;
}

// A message without symbol or ltp is no tick and gives nothing, whereas an ltp that is present but
// unreadable throws.
std::optional<NormalizedTick> normalize_tick(const Json& message) {
  if (!message.is_object() || !message.contains("symbol") || !message.contains("ltp")) return std::nullopt;
  NormalizedTick t;
  t.symbol = key_in(message, "symbol").is_string() ? key_in(message, "symbol").get<std::string>() : py_str(key_in(message, "symbol"));
  const auto ltp = number_of(key_in(message, "ltp"));
  if (!ltp) throw std::runtime_error("ltp is not a number: " + key_in(message, "ltp").dump());
  t.ltp = *ltp;
  if (message.contains("timestamp")) {
    const Json& ts = key_in(message, "timestamp");
    // Null, "" and 0 all mean no time; without this test a 0 would be written as 1970-01-01
    // 05:30:00.
    const bool empty = ts.is_null() || (ts.is_string() && ts.get<std::string>().empty()) ||
                       (ts.is_number() && ts.get<double>() == 0.0);
    if (!empty) {
      // Numbers are epoch milliseconds, as record_of writes them. Text is kept as it stands and
      // leaves t.time unset.
      if (ts.is_number()) {
        // A count no instant can hold leaves the tick without a time.
        if (const auto at = epoch_ms_time(ts.get<double>())) {
          t.timestamp = ist_from_instant(*at).strftime("%Y-%m-%d %H:%M:%S");
          t.time = *at;
        }
      } else {
        t.timestamp = ts.is_string() ? ts.get<std::string>() : py_str(ts);
      }
    }
  }
  t.bid = depth_price(field(message, "best_bid_price"));
  t.ask = depth_price(field(message, "best_ask_price"));
  t.volume = field(message, "volume");
  t.oi = field(message, "oi");
  t.open = field(message, "open_price");
  t.high = field(message, "high_price");
  t.low = field(message, "low_price");
  t.close = field(message, "prev_close_price");
  return t;
}

// ---------------------------------------------------------------- data socket

std::optional<std::string> topic_for(std::string_view ticker, std::string_view fytoken) {
  // The first four characters select the segment and, for tickers that are no index, the token
  // begins after the tenth: "1010", six more characters and "3045" give "sf|nse_cm|3045". An
  // unlisted segment gives nothing.
  if (fytoken.size() < 4) return std::nullopt;
  std::string_view segment;
  for (const auto& [code, name] : SEGMENTS)
    if (fytoken.substr(0, 4) == code) segment = name;
  if (segment.empty()) return std::nullopt;
  const std::size_t dash = ticker.rfind("-INDEX");
  if (dash != std::string_view::npos && dash + 6 == ticker.size()) {
    // Listed indices use the socket's own name, so "NSE:NIFTY50-INDEX" in segment nse_cm becomes
    // "if|nse_cm|Nifty 50". Any other index keeps its ticker without the exchange and the 6
    // characters of "-INDEX".
    for (const auto& [t, name] : INDEX_TOPIC_NAMES)
      if (ticker == t) return "if|" + std::string(segment) + "|" + std::string(name);
    const std::size_t colon = ticker.find(':');
    const std::string_view core = ticker.substr(colon == std::string_view::npos ? 0 : colon + 1);
    return "if|" + std::string(segment) + "|" + std::string(core.substr(0, core.size() - 6));
  }
  if (fytoken.size() <= 10) return std::nullopt;
  return "sf|" + std::string(segment) + "|" + std::string(fytoken.substr(10));
}

std::map<std::string, std::string> valid_symbols(const Json& reply) {
  // Stays empty for a refused reply as well, so an empty map alone does not tell a refusal from a
  // reply without valid symbols.
  std::map<std::string, std::string> out;
  if (!is_ok(reply)) return out;
  const auto valid = reply.find("validSymbol");
  if (valid == reply.end() || !valid->is_object()) return out;
  for (const auto& [ticker, token] : valid->items())
    if (token.is_string()) out[ticker] = token.get<std::string>();
  return out;
}

// Collects 6 bits per character and emits a byte whenever 8 are there. "TQ" is 19 and 16, together
// 12 bits; the top 8 give 77, which is "M", and the last 4 are dropped. Both the plain and the URL
// alphabet are accepted, decoding stops at the first "=", and other characters throw.
std::string base64url_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-' || c == '+') return 62;
    if (c == '_' || c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') break;
    const int v = value(c);
    if (v < 0) throw std::runtime_error("not base64url text");
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The mask cuts off bits already emitted, which stay in the buffer above the pending ones.
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

std::optional<std::string> hsm_key_from_token(std::string_view token) {
  const std::size_t a = token.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = token.find('.', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  try {
    // The claims sit between the first and second dot. Decoding and parsing errors are swallowed
    // below, so an unreadable token and one without hsm_key both give nothing.
    const Json claims = Json::parse(base64url_decode(token.substr(a + 1, b - a - 1)));
    if (claims.is_object() && claims.contains("hsm_key") && key_in(claims, "hsm_key").is_string())
      return key_in(claims, "hsm_key").get<std::string>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

Bytes hsm_auth_message(std::string_view hsm_key, std::string_view source) {
  // Two filler bytes for finish, then the message type and the number of fields that follow; the
  // other builders that call finish use the same layout. The count must be kept in step with the
  // fields written.
  Bytes out(2, '\0');
  out.push_back(1);
  out.push_back(4);
  put_field(out, 1, hsm_key);
  put_field(out, 2, "P");
  put_field(out, 3, std::string_view("\x01", 1));
  put_field(out, 4, source);
  return finish(std::move(out));
}

Bytes hsm_full_mode_message(std::uint8_t channel) {
  Bytes out(2, '\0');
  out.push_back(12);
  out.push_back(2);
  Bytes mask;
  // Sets the channel's bit in a 64-bit mask sent high byte first: channel 11 gives 00 00 00 00 00
  // 00 08 00. The channel must be below 64, the width of the shifted value.
  const std::uint64_t bit = std::uint64_t{1} << channel;
  for (int shift = 56; shift >= 0; shift -= 8) mask.push_back(static_cast<char>((bit >> shift) & 0xff));
  put_field(out, 1, mask);
  put_field(out, 2, "F");
  return finish(std::move(out));
}

Bytes hsm_subscribe_message(const std::vector<std::string>& topics, bool subscribe, std::uint8_t channel) {
  Bytes list;
  put_u16(list, static_cast<std::uint16_t>(topics.size()));
  for (const auto& t : topics) {
    // The length goes into a single byte, so 255 is the longest that fits. "sf|nse_cm|3045" is
    // listed as the byte 14 followed by its characters.
    if (t.size() > 255) throw std::invalid_argument("topic too long: " + t);
    list.push_back(static_cast<char>(t.size()));
    list += t;
  }
  Bytes out(2, '\0');
  out.push_back(subscribe ? 4 : 5);
  out.push_back(2);
  put_field(out, 1, list);
  put_field(out, 2, std::string(1, static_cast<char>(channel)));
  return finish(std::move(out));
}

Bytes hsm_ack_message(std::uint32_t message_number) {
  Bytes out(2, '\0');
  out.push_back(3);
  out.push_back(1);
  // This field is written by hand because its value is a number: id 1, length 4, then the four
  // bytes.
  out.push_back(1);
  put_u16(out, 4);
  put_u32(out, message_number);
  return finish(std::move(out));
}

// Already complete: prefix 1, type 11, no fields. The explicit 3 is needed because the literal
// begins with a zero byte, where it would otherwise end.
Bytes hsm_ping_message() { return Bytes("\x00\x01\x0b", 3); }

// Replaces the whole name map but leaves the topics learnt from snapshots. A topic missing from
// the map is reported under its topic name.
void HsmDecoder::set_topics(std::map<std::string, std::string> topic_to_ticker) {
  tickers_ = std::move(topic_to_ticker);
}

// Builds the message form that normalize_tick accepts. Slots without a value are left out, and the
// feed time is turned from seconds into milliseconds, the unit normalize_tick expects.
Json HsmDecoder::record_of(const Topic& topic) const {
  Json r = Json::object();
  const auto it = tickers_.find(topic.name);
  r["symbol"] = it != tickers_.end() ? it->second : topic.name;
  const double scale = price_scale(topic);
  for (const auto& s : slots_of(topic))
    if (const auto v = slot_value(topic, s, scale)) r[std::string(s.key)] = *v;
  if (const auto seconds = feed_seconds(topic)) r["timestamp"] = static_cast<long long>(*seconds) * 1000;
  r["type"] = topic.name.substr(0, 2);
  return r;
}

// Walks one frame and passes emit a reference to the topic's stored state once a record has
// updated it. A frame that ends too early throws: records before that point have already changed
// topics_ and been emitted, while the broken record changes nothing, since its bytes are read in
// full before the topic is touched.
template <typename Emit>
HsmDecoder::Result HsmDecoder::read(std::string_view frame, Emit emit) {
  Reader in(frame);
  Result result;
  in.u16();  // length prefix: not trusted, the fields decide
  result.type = in.u8();
  switch (result.type) {
    case 1: {
      const std::uint8_t count = in.u8();
      in.u8();
      result.status_ok = in.text(in.u16()) == "K";
      if (count >= 2) {
        in.u8();
        const std::uint16_t len = in.u16();
        if (len != 4) throw std::runtime_error("HSM auth reply: bad acknowledgement field");
        result.ack_count = in.u32();
      }
      return result;
    }
    case 4:
    case 5:
    case 7:
    case 8:
    case 12: {
      in.u8();
      in.u8();
      result.status_ok = in.text(in.u16()) == "K";
      return result;
    }
    case 6:
      break;
    default:
      return result;  // frames this client does not use
  }
  result.message_number = in.u32();
  const std::uint16_t records = in.u16();
  for (std::uint16_t i = 0; i < records; ++i) {
    const std::uint8_t kind = in.u8();
    const std::uint16_t id = in.u16();
    if (kind == 'S') {
      // Read into kept buffers, then into the topic's own: a snapshot of a
      // known topic allocates nothing.
      const std::string_view name = in.view(in.u8());
      const std::uint8_t n = in.u8();
      std::vector<std::int32_t>& values = update_values_;
      values.clear();
      for (std::uint8_t k = 0; k < n; ++k) values.push_back(in.i32());
      in.skip(2);
      const std::uint16_t multiplier = in.u16();
      const std::uint8_t precision = in.u8();
      in.skip(in.u8());  // exchange
      in.skip(in.u8());  // exchange token
      in.skip(in.u8());  // exchange symbol
      // Topic names are printable ASCII ("sf|nse_cm|3045"); other bytes would
      // make the record unprintable as JSON. Such a topic and its updates are left out.
      const bool printable = std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
      if (!printable) {
        // Dropping the id keeps later updates from being applied to the topic that held this
        // number before. The whole record has been read by now, so the loop goes on at the next
        // one.
        topics_.erase(id);
        continue;
      }
      Topic& topic = topics_[id];
      topic.name.assign(name);
      topic.values.assign(values.begin(), values.end());
      topic.multiplier = multiplier;
      topic.precision = precision;
      emit(topic);
    } else if (kind == 'U') {
      const std::uint8_t n = in.u8();
      const auto it = topics_.find(id);
      std::vector<std::int32_t>& values = update_values_;  // kept: no allocation per update
      values.clear();
      // Read even when the topic is unknown; otherwise the next record would be looked for inside
      // this one.
      for (std::uint8_t k = 0; k < n; ++k) values.push_back(in.i32());
      if (it == topics_.end()) continue;  // update of a topic never named: nothing to scale it by
      bool changed = false;
      for (std::size_t k = 0; k < values.size(); ++k) {
        // An update overwrites only the fields it carries: stored 100, 5 with the update NO_VALUE,
        // 6 becomes 100, 6. Positions beyond the stored end are added, with gaps padded by
        // NO_VALUE, and an update that changes nothing is not emitted.
        if (values[k] == NO_VALUE) continue;
        if (k >= it->second.values.size()) it->second.values.resize(k + 1, NO_VALUE);
        if (it->second.values[k] != values[k]) changed = true;
        it->second.values[k] = values[k];
      }
      if (changed) emit(it->second);
    } else if (kind == 'L') {
      // Carries just the value of slot 0, the ltp slot in both tables. Unlike a 'U' record, it is
      // emitted even when the price is the same.
      const std::int32_t ltp = in.i32();
      const auto it = topics_.find(id);
      if (it == topics_.end() || ltp == NO_VALUE) continue;
      if (it->second.values.empty()) it->second.values.push_back(ltp);
      else it->second.values[0] = ltp;
      emit(it->second);
    } else {
      throw std::runtime_error("HSM data record of unknown kind " + std::to_string(kind));
    }
  }
  return result;
}

HsmDecoder::Result HsmDecoder::decode(const Bytes& frame) {
  Result result;
  std::vector<Json> records;
  // The Result that read returns replaces this one, so the records are gathered beside it and
  // moved in afterwards.
  result = read(frame, [&](const Topic& topic) { records.push_back(record_of(topic)); });
  result.records = std::move(records);
  return result;
}

bool HsmDecoder::fill_tick(const Topic& topic, NormalizedTick& t) const {
  const double scale = price_scale(topic);
  // The tick is reused, so numbers from its last use go first; otherwise a field this topic lacks
  // would show another topic's value.
  clear_tick_numbers(t);
  bool priced = false;
  for (const auto& s : slots_of(topic)) {
    const auto v = slot_value(topic, s, scale);
    if (!v) continue;
    if (s.key == "ltp") {
      t.ltp = *v;
      priced = true;
    } else if (s.key == "volume") t.volume = v;
    else if (s.key == "best_bid_price") t.bid = depth_price(v);
    else if (s.key == "best_ask_price") t.ask = depth_price(v);
    else if (s.key == "oi") t.oi = v;
    else if (s.key == "low_price") t.low = v;
    else if (s.key == "high_price") t.high = v;
    else if (s.key == "open_price") t.open = v;
    else if (s.key == "prev_close_price") t.close = v;
  }
  // Without an ltp the numbers are already overwritten but symbol and time still hold older
  // content, so the caller must not use the tick.
  if (!priced) return false;
  const auto it = tickers_.find(topic.name);
  t.symbol.assign(it != tickers_.end() ? it->second : topic.name);
  write_tick_time(t, feed_seconds(topic), FeedTimeText::naive_blank);
  return true;
}

// Fills the caller's vector from the front and grows it only when it runs out, so entries of
// earlier frames are reused. It is not shortened: only the first `made` entries belong to this
// frame. A topic without a price leaves `made` where it is, and the next one fills the same slot
// again.
HsmDecoder::Result HsmDecoder::decode_typed(std::string_view frame, std::vector<NormalizedTick>& ticks,
                                            std::size_t& made, std::size_t& unpriced) {
  made = 0;
  unpriced = 0;
  return read(frame, [&](const Topic& topic) {
    if (made == ticks.size()) ticks.emplace_back();
    if (fill_tick(topic, ticks[made])) ++made;
    else ++unpriced;
  });
}

}  // namespace kestrelvane::fyers

/*
 * Builds Noren's REST requests and feed messages, and turns its replies and feed frames into the
 * program's own quotes, candles, ticks and status codes. A request starts as a route plus JSON
 * fields, and to_http() later adds the session and the form encoding. Reply numbers go through
 * number(), which turns a missing or non-finite value into "no value", and each decoder then
 * decides whether that means zero, an empty field or a dropped row. Ticks have two paths,
 * normalize_tick() over parsed JSON and TouchlineReader over the raw text. Both fill the same
 * fields, so a change to one belongs in the other too.
 */
#include "broker/noren/noren_wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <regex>

#include "Utils/OptionSymbolBuilder.h"
#include "Utils/date_time.h"
#include "Utils/digest.h"
#include "Utils/json_read.h"
#include "Utils/text.h"
#include "Utils/time_utils.h"
#include "Utils/value.h"
#include "broker/depth_price.h"
#include "broker/feed_time.h"
#include "broker/broker_call.h"
#include "data/resample.h"

namespace kestrelvane::noren {

namespace {

// substr() clamps to the length of `s`, so a text shorter than the prefix compares unequal instead
// of throwing.
bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (s.substr(0, p.size()) == p) return true;
  return false;
}

// `with_session` is false for the login requests, which run before a token exists; to_http() then
// sends no token in either place.
Request make(std::string route, Json jdata, bool with_session = true) {
  return Request{std::move(route), std::move(jdata), with_session};
}

}  // namespace

// ---------------------------------------------------------------- REST form

std::string form_body(const Json& jdata, std::optional<std::string_view> session_token) {
  // The JSON must be URL-encoded: a raw '&' inside a value, as in the symbol M&M-EQ, would end the
  // jData field early.
  std::string body = "jData=" + url_encode(jdata.dump());
  if (session_token) body += "&jKey=" + url_encode(*session_token);
  return body;
}

// Exactly one slash joins the two parts, whatever either side brings: "base/" and "/QuickAuth"
// give "base/QuickAuth".
std::string route_url(std::string_view base, std::string_view route) {
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  while (!route.empty() && route.front() == '/') route.remove_prefix(1);
  return url + "/" + std::string(route);
}

HttpRequest to_http(const Request& request, std::string_view base, std::string_view session_token,
                    std::chrono::milliseconds timeout, SessionStyle style) {
  HttpRequest r;
  r.method = "POST";
  r.url = route_url(base, request.route);
  // The token travels in one place only: the jKey form field for FormKey, the Authorization header
  // for Bearer.
  const bool in_form = request.with_session && style == SessionStyle::FormKey;
  r.body = form_body(request.jdata, in_form ? std::optional<std::string_view>(session_token) : std::nullopt);
  if (request.with_session && style == SessionStyle::Bearer)
    r.headers.emplace_back("Authorization", "Bearer " + std::string(session_token));
  r.content_type = "application/x-www-form-urlencoded";
  r.timeout = timeout;
  return r;
}

// ---------------------------------------------------------------- login

Request quick_auth_request(const QuickAuthFields& f) {
  // The password goes out only as its SHA-256 hex digest, and `appkey` is the digest of user id,
  // '|' and API key. The second factor is sent as given.
  return make("/QuickAuth",
              Json{{"source", std::string(SOURCE)},
                   {"apkversion", std::string(APK_VERSION)},
                   {"uid", f.user_id},
                   {"pwd", sha256_hex(f.password)},
                   {"factor2", f.totp},
                   {"vc", f.vendor_code},
                   {"appkey", sha256_hex(f.user_id + "|" + f.api_key)},
                   {"imei", f.device_id}},
              false);
}

namespace {
// The parts every Noren login reply shares: stat, emsg and the token under `token_key`.
LoginResult read_login_reply(const Json& reply, const char* token_key, const char* when_missing) {
  // Success needs both an Ok `stat` and a non-empty token. An Ok reply without a token is a
  // failure, explained by `when_missing` unless the broker sent its own message. `token` is filled
  // only when `ok` is true.
  LoginResult r;
  if (!reply.is_object()) {
    r.message = "reply is not a JSON object";
    return r;
  }
  r.status = text_of(reply.value("stat", Json()));
  r.message = text_of(reply.value("emsg", Json()));
  const std::string token = text_of(reply.value(token_key, Json()));
  r.ok = is_ok(reply) && !token.empty();
  if (r.ok) r.token = token;
  else if (is_ok(reply) && r.message.empty()) r.message = when_missing;
  return r;
}
}  // namespace

LoginResult parse_quick_auth_reply(const Json& reply) {
  LoginResult r = read_login_reply(reply, "susertoken", "no session token in the reply");
  // Read whether or not the login succeeded, so a refused login can still report that a password
  // reset is due. The object test is needed because value() throws on any other JSON type.
  if (reply.is_object()) r.password_reset = upper_text(text_of(reply.value("spasswordreset", Json()))) == "Y";
  return r;
}

std::string oauth_login_url(std::string_view authorize_url, std::string_view client_id) {
  // An authorize URL that already has a query gets its next parameter with '&'; a second '?' would
  // become part of the previous value.
  const char joint = authorize_url.find('?') == std::string_view::npos ? '?' : '&';
  return std::string(authorize_url) + joint + "client_id=" + url_encode(client_id);
}

Request access_token_request(const AccessTokenFields& f) {
  // The checksum covers client id, secret and code joined in this order with no separator, unlike
  // the '|' in the QuickAuth app key.
  return make("/GenAcsTok",
              Json{{"code", f.code}, {"checksum", sha256_hex(f.client_id + f.client_secret + f.code)}, {"uid", f.user_id}},
              false);
}

LoginResult parse_access_token_reply(const Json& reply, Instant now) {
  LoginResult r = read_login_reply(reply, "access_token", "no access token in the reply");
  if (!r.ok) return r;
  r.refresh_token = text_of(reply.value("refresh_token", Json()));
  // A count beyond a few thousand years is no expiry: the token's own rules apply.
  if (const auto expires = number(reply, "expires_in"); expires && *expires > 0 && *expires < 1e11) {
    const auto seconds = std::chrono::seconds(*checked_whole(*expires));
    // Below 1e9 the number is a lifetime counted from `now`, otherwise it is the expiry itself in
    // epoch seconds. So 86400 means one day from now, while 1800000000 is taken as a point in
    // time.
    r.expires_at = *expires < 1e9 ? now + seconds : Instant(seconds);
  }
  return r;
}

HttpRequest apitoken_request(std::string_view url, std::string_view api_key, std::string_view request_code,
                             std::string_view api_secret, std::chrono::milliseconds timeout) {
  // This request bypasses make() and to_http(): its fields go out as a plain JSON object without
  // the jData wrapper, and `url` is already complete.
  HttpRequest r;
  r.method = "POST";
  r.url = std::string(url);
  r.json(Json{{"api_key", std::string(api_key)},
              {"request_code", std::string(request_code)},
              {"api_secret", sha256_hex(std::string(api_key) + std::string(request_code) + std::string(api_secret))}});
  r.timeout = timeout;
  return r;
}

LoginResult parse_apitoken_reply(const Json& reply) {
  LoginResult r;
  if (!reply.is_object()) {
    r.message = "reply is not a JSON object";
    return r;
  }
  // `status` wins over `stat` whenever it is present, even if its value is not a success.
  r.status = text_of(reply.contains("status") ? key_in(reply, "status") : reply.value("stat", Json()));
  r.message = text_of(reply.value("emsg", Json()));
  const std::string token = text_of(reply.value("token", Json()));
  // is_ok() can't be used here because it looks only at `stat`.
  r.ok = lower_text(r.status) == "ok" && !token.empty();
  if (r.ok) r.token = token;
  else if (lower_text(r.status) == "ok" && r.message.empty()) r.message = "no token in the reply";
  return r;
}

// ---------------------------------------------------------------- requests

Request user_details_request(const std::string& uid) { return make("/UserDetails", Json{{"uid", uid}}); }

// The user id doubles as the account id (`actid`), here and in the order and position requests.
Request limits_request(const std::string& uid) { return make("/Limits", Json{{"uid", uid}, {"actid", uid}}); }

Request search_scrip_request(const std::string& uid, const std::string& exch, const std::string& text) {
  return make("/SearchScrip", Json{{"uid", uid}, {"exch", exch}, {"stext", text}});
}

Request quotes_request(const std::string& uid, const std::string& exch, const std::string& token) {
  return make("/GetQuotes", Json{{"uid", uid}, {"exch", exch}, {"token", token}});
}

// The start and end times are epoch seconds written as decimal strings, not as JSON numbers.
Request time_price_series_request(const std::string& uid, const std::string& exch, const std::string& token,
                                  long long start_epoch, long long end_epoch, const std::string& interval) {
  return make("/TPSeries", Json{{"ordersource", std::string(SOURCE)},
                                {"uid", uid},
                                {"exch", exch},
                                {"token", token},
                                {"st", std::to_string(start_epoch)},
                                {"et", std::to_string(end_epoch)},
                                {"intrv", interval}});
}

std::string price_text(double value) {
  // "{}" prints the shortest text that reads back as the same double, so 0.05 stays "0.05". A
  // whole number printed as "100" gets ".0" added. The 'e' and 'n' in the search leave exponents,
  // "inf" and "nan" without that suffix.
  std::string s = fmt::format("{}", value);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Moves the reference by `percent` towards a quicker fill, up for a buy and down for a sell, then
// rounds to the tick in the same direction. With reference 101.3, 1 percent and tick 0.05, a buy
// moves to 102.313, which is 2046.26 ticks, rounded up to 2047, so 102.35. A sell moves to
// 100.287, which is 2005.74 ticks, rounded down to 2005, so 100.25.
double protected_limit_price(double reference, bool buy, double percent, double tick, double low_limit,
                             double high_limit) {
  // Written as a negated comparison so that a NaN tick also falls back to 0.05, as zero and
  // negative ones do.
  if (!(tick > 0.0)) tick = 0.05;
  const double moved = reference * (buy ? 1.0 + percent / 100.0 : 1.0 - percent / 100.0);
  // A hair of slack so that a price already on the tick stays there.
  const double ticks = buy ? std::ceil(moved / tick - 1e-9) : std::floor(moved / tick + 1e-9);
  // Rounding to two decimals removes the binary residue of the multiplication, which price_text()
  // would otherwise print in full.
  double price = std::round(ticks * tick * 100.0) / 100.0;
  // A limit of zero or less means "no limit". The clamp comes after the tick rounding, so a limit
  // price is used exactly as given.
  if (high_limit > 0.0 && price > high_limit) price = high_limit;
  if (low_limit > 0.0 && price < low_limit) price = low_limit;
  // Keeps the price at one tick or more, for example when a large `percent` takes a sell to zero
  // or below.
  return std::max(price, tick);
}

Request place_order_request(const OrderFields& o) {
  Json j{{"ordersource", std::string(SOURCE)}, {"uid", o.uid},         {"actid", o.uid},
         {"trantype", o.side},    {"prd", o.product},     {"exch", o.exch},
         {"tsym", o.tsym},        {"qty", std::to_string(o.qty)}, {"dscqty", "0"},
         {"prctyp", o.price_type}, {"prc", price_text(o.price)}};
  // Zero means "no trigger": the key is left out rather than sent as "0.0".
  if (o.trigger_price != 0.0) j["trgprc"] = price_text(o.trigger_price);
  j["ret"] = "DAY";
  j["remarks"] = std::string(ORDER_REMARK);
  return make("/PlaceOrder", std::move(j));
}

// The price type is fixed to LMT, so whatever type the order had before, the modification asks for
// a limit order at `price`.
Request modify_order_request(const std::string& uid, const std::string& order_id, const std::string& exch,
                             const std::string& tsym, long long qty, double price) {
  return make("/ModifyOrder", Json{{"ordersource", std::string(SOURCE)},
                                   {"uid", uid},
                                   {"actid", uid},
                                   {"norenordno", order_id},
                                   {"exch", exch},
                                   {"tsym", tsym},
                                   {"qty", std::to_string(qty)},
                                   {"prctyp", "LMT"},
                                   {"prc", price_text(price)},
                                   {"ret", "DAY"}});
}

Request cancel_order_request(const std::string& uid, const std::string& order_id) {
  return make("/CancelOrder", Json{{"ordersource", std::string(SOURCE)}, {"uid", uid}, {"norenordno", order_id}});
}

Request eod_chart_request(const std::string& uid, const std::string& exch, const std::string& tsym,
                          long long from_epoch, long long to_epoch) {
  // Unlike the intraday series, which takes exchange and token separately, this route names the
  // instrument in one "EXCH:TSYM" field.
  return make("/EODChartData", Json{{"uid", uid},
                                    {"sym", exch + ":" + tsym},
                                    {"from", std::to_string(from_epoch)},
                                    {"to", std::to_string(to_epoch)}});
}

Request order_book_request(const std::string& uid) {
  return make("/OrderBook", Json{{"ordersource", std::string(SOURCE)}, {"uid", uid}});
}

Request position_book_request(const std::string& uid) {
  return make("/PositionBook", Json{{"uid", uid}, {"actid", uid}});
}

Request logout_request(const std::string& uid) { return make("/Logout", Json{{"ordersource", std::string(SOURCE)}, {"uid", uid}}); }

// ---------------------------------------------------------------- replies

bool is_ok(const Json& reply) {
  // An array is never "ok" here, so a reply that lists rows must be recognised by its type before
  // this test is used as a success check.
  if (!reply.is_object()) return false;
  // The string check comes before get(), which would throw on a `stat` of another type; such a
  // reply simply counts as not ok.
  const auto it = reply.find("stat");
  return it != reply.end() && it->is_string() && lower_text(it->get<std::string>()) == "ok";
}

std::string error_message(const Json& reply) {
  if (!reply.is_object()) return "";
  return text_of(reply.value("emsg", Json()));
}

// Matches by substring and ignores case, because the phrase may be surrounded by other words in
// the broker's message.
bool is_session_expired_text(std::string_view text) {
  const std::string t = lower_text(text);
  return t.find("session expired") != std::string::npos || t.find("invalid session key") != std::string::npos;
}

bool is_session_refusal(const Json& reply) {
  // The is_ok() test keeps a successful reply that happens to mention an expired session from
  // being taken as a refusal.
  return reply.is_object() && !is_ok(reply) && is_session_expired_text(error_message(reply));
}

// Gives no value for a non-object, a missing key, unreadable content, NaN or infinity. Callers can
// therefore compare and cast the result without a finiteness check of their own.
std::optional<double> number(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(std::string(key));
  if (it == object.end()) return std::nullopt;
  auto v = to_decimal(*it);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

BrokerOptionQuote decode_quote(const Json& reply) {
  // A missing price becomes 0.0 in a quote, whereas a tick leaves the field empty. Callers can't
  // tell an absent quote field from a real zero.
  auto price = [&](const char* k) { return number(reply, k).value_or(0.0); };
  auto whole = [&](const char* k) { return std::trunc(number(reply, k).value_or(0.0)); };
  BrokerOptionQuote q;
  q.ltp = price("lp");
  q.bid = depth_price(price("bp1"));
  q.ask = depth_price(price("sp1"));
  q.high = price("h");
  q.low = price("l");
  q.open = price("o");
  q.close = price("c");
  q.volume = whole("v");
  q.oi = whole("oi");
  return q;
}

namespace {

// Prefers the epoch field and falls back to the text time when `ssboe` is missing or out of range.
// The range check also protects the cast to long long.
std::optional<Instant> bar_time(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  // Seconds since 1970 that fit a time point (a bar from year 0 to 9999).
  if (auto ssboe = number(row, "ssboe"); ssboe && std::abs(*ssboe) < 253402300800.0)
    return Instant{std::chrono::seconds(static_cast<long long>(*ssboe))};
  const std::string t = text_of(row.value("time", Json()));
  for (const char* form : {"%d-%m-%Y %H:%M:%S", "%d/%m/%Y %H:%M:%S"})
    if (auto dt = DateTime::strptime(t, form)) return dt->instant();
  return std::nullopt;
}

}  // namespace

std::optional<CandleFrame> decode_candles(const Json& reply, std::size_t* skipped) {
  // Reset before the early returns, so the caller reads a valid count even when no frame comes
  // back.
  if (skipped) *skipped = 0;
  if (!reply.is_array() || reply.empty()) return std::nullopt;
  // The map puts the bars in ascending time order whatever order the reply used, and keeps one bar
  // per time; for a repeated time the later row wins.
  std::map<Instant, Candle> bars;
  for (const auto& row : reply) {
    const auto t = bar_time(row);
    const auto o = number(row, "into"), h = number(row, "inth"), l = number(row, "intl"), c = number(row, "intc");
    // A bar needs its time and all four prices, or it is skipped and counted. A missing volume
    // only becomes 0.
    if (!t || !o || !h || !l || !c) {
      if (skipped) ++*skipped;
      continue;
    }
    Candle bar{*t, *o, *h, *l, *c, number(row, "intv").value_or(0.0), std::nullopt};
    bars[*t] = bar;
  }
  // "No usable row" gives no frame, the same result as an empty reply, so a returned frame has at
  // least one bar.
  if (bars.empty()) return std::nullopt;
  CandleFrame frame;
  frame.reserve(bars.size());
  for (const auto& [t, bar] : bars) frame.push_back(bar);
  return frame;
}

std::optional<CandleFrame> decode_daily_candles(const Json& reply, std::size_t* skipped) {
  // Left to decode_candles(), which returns nothing for a non-array and still resets `skipped`.
  if (!reply.is_array()) return decode_candles(reply, skipped);
  constexpr long long DAY = 86400, IST_OFFSET = 19800;
  Json rows = Json::array();
  for (const auto& element : reply) {
    // Rows may arrive as strings that hold JSON. With exceptions off, bad text parses to a
    // discarded value, which is not an object, so decode_candles() counts it as skipped instead of
    // the whole reply failing.
    Json row = element.is_string() ? Json::parse(element.get<std::string>(), nullptr, false) : element;
    // "ssboe" is 00:00 UTC of the bar's date; the bar belongs to that Indian day.
    if (auto ssboe = number(row, "ssboe"); ssboe && std::abs(*ssboe) < 253402300800.0) {
      // Rounds down to the UTC day, then steps back 5 h 30 min (19800 s) to midnight in India. An
      // `ssboe` of 86400 is day 1 and becomes 66600, which is 18:30 UTC the evening before and
      // 00:00 Indian time on the bar's date.
      const auto day = static_cast<long long>(std::floor(*ssboe / static_cast<double>(DAY)));
      row["ssboe"] = day * DAY - IST_OFFSET;
    }
    rows.push_back(std::move(row));
  }
  return decode_candles(rows, skipped);
}

CandleFrame resample(const CandleFrame& frame, int minutes) {
  // Covers the 0 that interval_plan() uses for "no resampling"; the frame is then returned
  // unchanged, open interest included.
  if (minutes <= 1) return frame;
  CandleFrame out = kestrelvane::resample(frame, minutes, BarAnchor::each_session_open);
  out.oi.reset();
  return out;
}

// Returns the interval to request and the minutes to resample its bars to, 0 meaning "use as
// received". "2" fetches 1-minute bars and merges them to 2; an unknown interval falls back to
// plain 1-minute bars.
IntervalPlan interval_plan(std::string_view interval, bool four_hour_bars) {
  const std::string i = lower_text(trim(interval));
  if (i == "2") return {"1", 2};
  // Has to stand before the loop, whose list also contains "240" and would otherwise request
  // four-hour bars from a broker without them.
  if (i == "240" && !four_hour_bars) return {"120", 240};
  for (const char* m : {"1", "3", "5", "10", "15", "30", "60", "120", "240"})
    if (i == m) return {i, 0};
  if (i == "d" || i == "day") return {"D", 0};
  return {"1", 0};
}

// Cancelled and expired orders share the rejected code here; reconciliation_status() keeps them
// apart. An unknown status counts as open, so a new word from the broker never ends an order by
// itself.
int order_status_code(std::string_view status) {
  const std::string s = upper_text(trim(status));
  if (s == "COMPLETE" || s == "FILLED" || s == "TRADED") return ORDER_STATUS_FILLED;
  if (s == "REJECTED" || s == "REJECT" || s == "CANCELLED" || s == "CANCELED" || s == "EXPIRED")
    return ORDER_STATUS_REJECTED;
  return ORDER_STATUS_OPEN;
}

std::optional<Json> find_order_row(const std::vector<Json>& rows, const std::string& order_id) {
  // The first match wins and is returned as a copy, so the result stays valid after `rows` is
  // gone.
  for (const auto& row : rows)
    if (row.is_object() && row.contains("norenordno") && text_of(key_in(row, "norenordno")) == order_id) return row;
  return std::nullopt;
}

// A zero average counts as "not given". The fallback `prc` is the field that carries the order's
// own price in place_order_request(), so the result may be that price rather than a traded
// average.
std::optional<double> fill_price(const Json& row) {
  if (auto avg = number(row, "avgprc"); avg && *avg > 0.0) return avg;
  if (auto prc = number(row, "prc"); prc && *prc > 0.0) return prc;
  return std::nullopt;
}

std::vector<Json> rows_of(const Json& reply) {
  std::vector<Json> rows;
  // A refusal arrives as an object and yields an empty list, just like an empty book. Callers that
  // must tell them apart have to check the reply first.
  if (!reply.is_array()) return rows;
  for (const auto& r : reply)
    if (r.is_object()) rows.push_back(r);
  return rows;
}

std::string reconciliation_status(std::string_view status) {
  // Same words as order_status_code(), but cancelled and expired map to CANCELLED. A status word
  // added to one function belongs in the other as well.
  const std::string s = upper_text(trim(status));
  if (s == "COMPLETE" || s == "FILLED" || s == "TRADED") return "COMPLETE";
  if (s == "REJECTED" || s == "REJECT") return "REJECTED";
  if (s == "CANCELLED" || s == "CANCELED" || s == "EXPIRED") return "CANCELLED";
  return "OPEN";
}

std::optional<Instant> order_entry_time(const Json& row) {
  // `row` must be an object, since value() throws otherwise. Here the clock time precedes the
  // date, the reverse of the candle rows.
  const std::string t = text_of(row.value("norentm", Json()));
  if (auto dt = DateTime::strptime(t, "%H:%M:%S %d-%m-%Y")) return dt->instant();
  return std::nullopt;
}

// ---------------------------------------------------------------- symbols

namespace {

const std::regex& noren_option_form() {
  // Matches letters, two-digit day, month, two-digit year, then C, P or F and an optional strike,
  // as in NIFTY28NOV24C24000. It is static because compiling a regex is costly.
  static const std::regex re("^[A-Z]+[0-9]{2}[A-Z]{3}[0-9]{2}[CPF][0-9.]*$");
  return re;
}

}  // namespace

std::string exchange_from_symbol(std::string_view symbol) {
  const std::string s = upper_text(symbol);
  if (starts_with_any(s, {"NFO:", "NFO|"})) return "NFO";
  if (starts_with_any(s, {"BFO:", "BFO|"})) return "BFO";
  if (s.find("CE") != std::string::npos || s.find("PE") != std::string::npos || s.find("FUT") != std::string::npos)
    return "NFO";
  if (starts_with_any(s, {"BSE:", "BSE|"})) return "BSE";
  // Catches Noren's own option names, which have a single C or P and so contain no "CE" or "PE".
  // The prefix is removed first because the pattern is anchored at the start.
  if (std::regex_match(clean_symbol(s), noren_option_form())) return "NFO";
  return "NSE";
}

std::string clean_symbol(std::string_view symbol) {
  // Cuts after the last ':' or '|', so "NSE|NIFTY" gives "NIFTY". Text without a separator comes
  // back whole, and the case is left alone.
  const auto pos = symbol.find_last_of(":|");
  return std::string(pos == std::string_view::npos ? symbol : symbol.substr(pos + 1));
}

std::pair<std::string, std::string> feed_split(std::string_view symbol) {
  // Only an explicit prefix selects the exchange, with NSE as the default; unlike
  // exchange_from_symbol(), nothing is inferred from the symbol. The upper-case copy serves the
  // comparison, and the returned symbol keeps its case.
  const std::string s = upper_text(symbol);
  std::string exch = "NSE";
  for (const char* e : {"NSE", "NFO", "BSE", "BFO"})
    if (starts_with_any(s, {std::string(e) + ":", std::string(e) + "|"})) exch = e;
  return {exch, clean_symbol(symbol)};
}

std::optional<std::string> known_token(std::string_view exch, std::string_view tsym) {
  const std::string t = upper_text(trim(tsym));
  // An all-digit symbol is taken as a token already and returned for any exchange. The unsigned
  // char parameter matters because isdigit() is undefined for negative values.
  if (!t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); })) return t;
  static const std::map<std::string, std::string> NSE_INDICES{
      {"NIFTY-INDEX", "26000"},      {"NIFTY", "26000"},      {"NIFTY 50", "26000"},
      {"BANKNIFTY-INDEX", "26009"},  {"BANKNIFTY", "26009"},  {"NIFTY BANK", "26009"},
      {"FINNIFTY-INDEX", "26037"},   {"FINNIFTY", "26037"},   {"NIFTY FIN SERVICE", "26037"},
      {"MIDCPNIFTY-INDEX", "26074"}, {"MIDCPNIFTY", "26074"}, {"NIFTY MID SELECT", "26074"},
      {"INDIA VIX", "26017"},        {"INDIAVIX", "26017"}};
  static const std::map<std::string, std::string> BSE_INDICES{
      {"SENSEX-INDEX", "1"}, {"SENSEX", "1"}, {"BANKEX-INDEX", "12"}, {"BANKEX", "12"}};
  const std::string e = upper_text(exch);
  const auto& table = e == "BSE" ? BSE_INDICES : NSE_INDICES;
  // Without this check any other exchange would be looked up in the NSE table, which the line
  // above picks by default.
  if (e != "NSE" && e != "BSE") return std::nullopt;
  if (auto it = table.find(t); it != table.end()) return it->second;
  return std::nullopt;
}

std::string option_exchange(std::string_view underlying) {
  return upper_text(underlying) == "SENSEX" ? "BFO" : "NFO";
}

std::string option_tsym(const OptionParams& p) {
  // BFO contracts use the ready-made compact name; the day-month-year form below is built only for
  // NFO.
  if (option_exchange(p.underlying) == "BFO") return p.compact_core;
  const std::string day = p.expiry_date.strftime("%d");
  const std::string mon = upper_text(p.expiry_date.strftime("%b"));
  const std::string yy = p.expiry_date.strftime("%y");
  // Only the first letter of the option type is used, and an empty type counts as a call. NIFTY
  // expiring on 28 November 2024, type CE, strike 24000 gives NIFTY28NOV24C24000.
  return fmt::format("{}{}{}{}{}{}", p.underlying, day, mon, yy, p.option_type.empty() ? 'C' : p.option_type[0],
                     p.strike);
}

// ---------------------------------------------------------------- feed

FeedLogin feed_login_for(std::string_view feed_url) {
  // Compares without case or trailing slashes, so a URL ending in "/NorenWSTP/" selects the
  // Connect login; any other ending selects Access.
  std::string path = lower_text(feed_url);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path.size() >= 4 && path.compare(path.size() - 4, 4, "wstp") == 0 ? FeedLogin::Connect : FeedLogin::Access;
}

std::string feed_login_message(FeedLogin kind, const std::string& uid, const std::string& token) {
  Json j;
  // `kind` sets both the message type and the name of the token field. The two must change
  // together: "c" goes with susertoken, "a" with accesstoken.
  j["t"] = kind == FeedLogin::Connect ? "c" : "a";
  j["uid"] = uid;
  j["actid"] = uid;
  j[kind == FeedLogin::Connect ? "susertoken" : "accesstoken"] = token;
  j["source"] = std::string(SOURCE);
  return j.dump();
}

namespace {
// Puts '#' between keys, never at the ends: two keys give "NSE|26000#NSE|26009", and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += "#";
    out += k;
  }
  return out;
}
}  // namespace

std::string subscribe_message(const std::vector<std::string>& keys) { return Json{{"t", "t"}, {"k", joined(keys)}}.dump(); }
std::string unsubscribe_message(const std::vector<std::string>& keys) {
  return Json{{"t", "u"}, {"k", joined(keys)}}.dump();
}
std::string heartbeat_message() { return R"({"t":"h"})"; }

FeedEvent feed_event(const Json& message) {
  if (!message.is_object()) return FeedEvent::Other;
  const std::string t = text_of(message.value("t", Json()));
  // These answer the "c" and "a" logins. Anything but an ok in `s`, including a missing one,
  // counts as a refusal.
  if (t == "ck" || t == "ak")
    return lower_text(text_of(message.value("s", Json()))) == "ok" ? FeedEvent::Accepted : FeedEvent::Refused;
  // Wider than the tick readers: "dk" and "df" are market data here, but normalize_tick() and
  // TouchlineReader accept only "tk" and "tf".
  if (t == "tk" || t == "tf" || t == "dk" || t == "df") return FeedEvent::MarketData;
  if (t == "om") return FeedEvent::OrderUpdate;
  return FeedEvent::Other;
}

std::optional<NormalizedTick> normalize_tick(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const std::string t = text_of(message.value("t", Json()));
  if (t != "tk" && t != "tf") return std::nullopt;
  // An update without a last price gives no tick, even if it carries a new bid, ask or volume.
  const auto lp = number(message, "lp");
  if (!lp) return std::nullopt;
  NormalizedTick tick;
  const std::string e = message.contains("e") ? text_of(key_in(message, "e")) : "NSE";
  // The tick's symbol uses ':' while feed_key_of() uses '|' for the same instrument, so the two
  // strings can't be compared directly.
  tick.symbol = e + ":" + text_of(message.value("tk", Json()));
  tick.ltp = *lp;
  tick.bid = depth_price(number(message, "bp1"));
  tick.ask = depth_price(number(message, "sp1"));
  tick.open = number(message, "o");
  tick.high = number(message, "h");
  tick.low = number(message, "l");
  tick.close = number(message, "c");
  if (auto v = number(message, "v")) tick.volume = std::trunc(*v);
  if (auto oi = number(message, "oi")) tick.oi = std::trunc(*oi);
  tick.timestamp = text_of(message.value("ft", Json()));
  tick.time = epoch_s_tick_time(tick.timestamp);
  return tick;
}

std::string feed_key_of(const Json& message) {
  if (!message.is_object() || !message.contains("tk")) return "";
  const std::string e = message.contains("e") ? text_of(key_in(message, "e")) : "NSE";
  return e + "|" + text_of(key_in(message, "tk"));
}

namespace {
// Indexes into `fields_`, so the order must match the name list in the TouchlineReader constructor
// exactly; a name added to one has to go in the same position in the other.
enum Slot : std::size_t { T, E, TK, LP, BP1, SP1, O, H, L, C, V, OI, FT };

// The counterpart of number() for raw fields, so both tick paths drop NaN and infinity alike.
std::optional<double> finite(const JsonFrameFields::Field& f) {
  auto v = field_decimal(f);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}
}  // namespace

TouchlineReader::TouchlineReader() : fields_({"t", "e", "tk", "lp", "bp1", "sp1", "o", "h", "l", "c", "v", "oi", "ft"}) {}

// Fills `tick` straight from the frame text without building a JSON value. Other means the frame
// is not one this reader handles; NoTick means a touchline without a usable last price. Use `tick`
// only after Result::Tick, since the timestamp may already be overwritten when Other is returned.
TouchlineReader::Result TouchlineReader::read(std::string_view frame, NormalizedTick& tick) {
  using Kind = JsonFrameFields::Kind;
  if (!fields_.read(frame)) return Result::Other;
  const auto& t = fields_[T];
  if (t.kind != Kind::String || (t.text != "tk" && t.text != "tf")) return Result::Other;
  const auto lp = finite(fields_[LP]);
  if (!lp) return Result::NoTick;
  // `exchange_` still holds the previous frame's value, so the default has to be written
  // explicitly when "e" is absent.
  if (fields_[E].kind == Kind::Absent) exchange_.assign("NSE");
  else if (!field_text(fields_[E], exchange_)) return Result::Other;
  if (!field_text(fields_[TK], token_) || !field_text(fields_[FT], tick.timestamp)) return Result::Other;
  // assign() and append() reuse the string's existing capacity, which spares an allocation per
  // frame when the caller passes the same tick again.
  tick.symbol.assign(exchange_).append(":").append(token_);
  // Cleared so that the previous frame's key can't be attributed to this one; feed_key_of()
  // likewise gives an empty key without "tk".
  if (fields_[TK].kind == Kind::Absent) key_.clear();
  else key_.assign(exchange_).append("|").append(token_);
  tick.ltp = *lp;
  // The caller may reuse one tick for many frames. Volume and open interest below are written only
  // when present, so without this step the last frame's values would remain.
  clear_tick_numbers(tick);
  tick.bid = depth_price(finite(fields_[BP1]));
  tick.ask = depth_price(finite(fields_[SP1]));
  tick.open = finite(fields_[O]);
  tick.high = finite(fields_[H]);
  tick.low = finite(fields_[L]);
  tick.close = finite(fields_[C]);
  if (auto v = finite(fields_[V])) tick.volume = std::trunc(*v);
  if (auto oi = finite(fields_[OI])) tick.oi = std::trunc(*oi);
  // Relies on the timestamp text that the field_text() call above stored in `tick`.
  tick.time = epoch_s_tick_time(tick.timestamp);
  return Result::Tick;
}

}  // namespace kestrelvane::noren

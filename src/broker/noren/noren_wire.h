// The Noren order-management protocol that Shoonya and Flattrade both run:
// REST request builders, reply readers, the feed's JSON messages and the
// symbol rules. Pure functions, no I/O, any thread.
//
// Wire decisions where the broker's publications are silent or disagree:
// - The form body percent-encodes the whole jData value and the jKey value
//   (a server decodes form values once and gets the same JSON back); symbols
//   are therefore not encoded a second time inside the JSON.
// - /Limits carries only uid and actid, the fields both brokers document; the
//   published seg codes are CM/FO/FX, not exchange names.
// - "amo" is left out of /PlaceOrder: both brokers read an absent value as a
//   regular order, and Flattrade refuses any value but "Yes".
// - /ModifyOrder always carries "ret" "DAY" (mandatory on Flattrade).
// - "intrv" takes the published minute values; "2", which no Noren server
//   lists, is fetched as "1" and merged into 2-minute bars on our side, and
//   Flattrade's missing "240" is merged from "120". Daily bars come from
//   /EODChartData, the only published daily source.
// - A session is expired only on the published session texts ("Session
//   Expired", "Invalid Session Key"); other "Invalid ..." texts are refusals.
// - A jKey session's feed login is chosen by the socket path: the older
//   ".../NorenWSTP/", ".../PiConnectWSTp/" sockets take {"t":"c","susertoken"}
//   and answer "ck"; the current API sockets take {"t":"a","accesstoken"} and
//   answer "ak". A Bearer (OAuth) session always logs in with {"t":"a"}.
// - Ticks come from "tk" (first snapshot) and "tf" (changes) messages that
//   carry "lp"; the low is "l".
// - Order status "REJECT" (the spelling of the published sample) counts as
//   rejected; an average price of 0 is no fill price.
// - Flattrade publishes only the "LMT" and "SL-LMT" price types. A market
//   order goes to it as a marketable limit: "LMT" at the last price moved 5 %
//   against us (buy up, sell down), rounded outward to the tick ("ti") and kept
//   inside the circuit limits ("uc"/"lc"); a stop-market order as "SL-LMT" with
//   its limit the trigger moved the same way. Without a last price a market
//   order is not sent. Shoonya keeps "MKT" / "SL-MKT".
// - Shoonya has two logins, chosen by a setting (broker/noren/shoonya_login.h).
//   OAuth, the default and the only one its current documentation publishes:
//   the browser authorise page "<login>?client_id=<client id>" (no state: none
//   is published to come back), the redirect's "code", then /GenAcsTok with
//   jData {code, checksum = SHA-256(client id + secret + code), uid}; the
//   reply's access_token travels as "Authorization: Bearer" with no jKey on
//   REST base .../NorenWClientAPI/, and as "accesstoken" in {"t":"a"} on
//   .../NorenWSAPI/; "expires_in" is read as epoch seconds (small values as
//   seconds from now); an HTTP 401/403 on a Bearer call is an expired session.
//   QuickAuth, the older one: /QuickAuth, jKey, {"t":"c"} on the ...TP paths.
//   Flattrade keeps its browser + apitoken login and the jKey form.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Utils/http_client.h"
#include "Utils/value.h"
#include "broker/BaseBroker.h"
#include "broker/json_frame_fields.h"
#include "data/candle_frame.h"

namespace kestrelvane {
struct OptionParams;
}

namespace kestrelvane::noren {

inline constexpr std::string_view ORDER_REMARK = "brontivex";
inline constexpr std::string_view APK_VERSION = "1.0.0";
inline constexpr std::string_view DEVICE_ID = "tessmar-bot";
inline constexpr std::string_view SOURCE = "API";

// ---------------------------------------------------------------- REST form

// One REST call: the route ("/QuickAuth") and its jData fields, every value text.
struct Request {
  std::string route;
  Json jdata = Json::object();
  bool with_session = true;  // false: no session at all (login calls)
};

// How a request carries the session: the form's jKey (QuickAuth sessions,
// Flattrade) or an "Authorization: Bearer" header and no jKey (OAuth access tokens).
enum class SessionStyle { FormKey, Bearer };

// "jData=<percent-encoded JSON>" and, with a token, "&jKey=<percent-encoded token>".
std::string form_body(const Json& jdata, std::optional<std::string_view> session_token);
// The base and the route joined with exactly one "/".
std::string route_url(std::string_view base, std::string_view route);
// POST of the form to base + route, the session carried as `style` says.
HttpRequest to_http(const Request& request, std::string_view base, std::string_view session_token,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10),
                    SessionStyle style = SessionStyle::FormKey);

// ---------------------------------------------------------------- login

struct QuickAuthFields {
  std::string user_id;
  std::string password;  // plain; sent as its SHA-256 digest
  std::string totp;      // the current one-time code
  std::string vendor_code;
  std::string api_key;   // goes into appkey as SHA-256(user_id + "|" + api_key)
  std::string device_id = std::string(DEVICE_ID);
};
Request quick_auth_request(const QuickAuthFields& fields);

// What a login or token-exchange reply says. `status` and `message` are the
// broker's own status and error fields: the only parts of a login reply that
// may be logged.
struct LoginResult {
  bool ok = false;
  std::string token;
  std::string status;
  std::string message;
  bool password_reset = false;  // QuickAuth: the broker demands a password change
  std::string refresh_token;            // OAuth
  std::optional<Instant> expires_at;    // OAuth, when the reply gives it
};
LoginResult parse_quick_auth_reply(const Json& reply);

// Shoonya's OAuth: the browser's authorise address for a client id.
std::string oauth_login_url(std::string_view authorize_url, std::string_view client_id);
struct AccessTokenFields {
  std::string user_id;
  std::string client_id;      // the API key ("client ID")
  std::string client_secret;  // sent only inside the checksum
  std::string code;           // from the authorise redirect
};
// /GenAcsTok with {code, checksum, uid}; no session.
Request access_token_request(const AccessTokenFields& fields);
// Reads "stat" "Ok", "access_token", "refresh_token" and "expires_in" (epoch
// seconds; a value under 10^9 counts as seconds after `now`).
LoginResult parse_access_token_reply(const Json& reply, Instant now);

// Flattrade's token exchange: POST JSON {api_key, request_code, api_secret}
// where api_secret = SHA-256(api_key + request_code + secret).
HttpRequest apitoken_request(std::string_view url, std::string_view api_key, std::string_view request_code,
                             std::string_view api_secret,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Reads "status" (or "stat") "Ok" and "token".
LoginResult parse_apitoken_reply(const Json& reply);

// ---------------------------------------------------------------- requests

Request user_details_request(const std::string& uid);
Request limits_request(const std::string& uid);
Request search_scrip_request(const std::string& uid, const std::string& exch, const std::string& text);
Request quotes_request(const std::string& uid, const std::string& exch, const std::string& token);
Request time_price_series_request(const std::string& uid, const std::string& exch, const std::string& token,
                                  long long start_epoch, long long end_epoch, const std::string& interval);

struct OrderFields {
  std::string uid;
  std::string side;     // "B" / "S"
  std::string product;  // "I", "M", ...
  std::string exch;
  std::string tsym;
  long long qty = 0;
  std::string price_type;  // "LMT", "MKT", "SL-MKT"
  double price = 0.0;
  double trigger_price = 0.0;  // sent only when not 0
};
Request place_order_request(const OrderFields& order);
Request modify_order_request(const std::string& uid, const std::string& order_id, const std::string& exch,
                             const std::string& tsym, long long qty, double price);
Request cancel_order_request(const std::string& uid, const std::string& order_id);
Request order_book_request(const std::string& uid);
// Daily bars of "<exch>:<tsym>" between two epoch seconds (the one published daily source).
Request eod_chart_request(const std::string& uid, const std::string& exch, const std::string& tsym,
                          long long from_epoch, long long to_epoch);
Request position_book_request(const std::string& uid);
Request logout_request(const std::string& uid);

// Protection of a marketable limit that stands in for a market order, in percent.
inline constexpr double MARKET_PROTECTION_PERCENT = 5.0;
// The limit price that stands in for a market order: `reference` moved
// `percent` against the order (buy up, sell down), rounded outward to `tick`
// (0 or less: 0.05), then kept within [low_limit, high_limit] where those are
// above 0; never below one tick.
double protected_limit_price(double reference, bool buy, double percent, double tick, double low_limit = 0.0,
                             double high_limit = 0.0);

// Decimal text as Noren writes prices: "101.5", "0.0".
std::string price_text(double value);

// ---------------------------------------------------------------- replies

// A map whose "stat" is "Ok" (any letter case).
bool is_ok(const Json& reply);
// The "emsg" of a map, else "".
std::string error_message(const Json& reply);
// The broker's texts for an expired or unknown session.
bool is_session_expired_text(std::string_view text);
// A reply map refusing with a session text.
bool is_session_refusal(const Json& reply);

// A number sent as text (or as a number); nothing for absent, empty or unreadable.
std::optional<double> number(const Json& object, std::string_view key);

// The quote of a /GetQuotes reply: absent or empty prices read 0.0, volume and oi 0.
BrokerOptionQuote decode_quote(const Json& reply);

// Bars of a /TPSeries list: time from "ssboe" (epoch seconds), else from
// "time" ("DD-MM-YYYY HH:MM:SS", Indian time); into/inth/intl/intc/intv as
// numbers; sorted ascending, one bar per time. Rows without a readable time
// or price are left out and counted in `skipped`. Nothing for an empty list
// or a reply that is not a list.
std::optional<CandleFrame> decode_candles(const Json& reply, std::size_t* skipped = nullptr);
// Daily bars of an /EODChartData list (each element a JSON text of one bar),
// each at the Indian midnight that starts its day; otherwise as decode_candles.
std::optional<CandleFrame> decode_daily_candles(const Json& reply, std::size_t* skipped = nullptr);
// Bars merged into `minutes`-wide bars counted from 09:15 Indian time of each day.
CandleFrame resample(const CandleFrame& frame, int minutes);

// The "intrv" to ask for and the width to merge the reply into (0: as it comes).
struct IntervalPlan {
  std::string intrv;
  int merge_minutes = 0;
};
// `four_hour_bars`: whether the broker publishes "240" (Flattrade does not:
// its 240-minute bars are merged from "120").
IntervalPlan interval_plan(std::string_view interval, bool four_hour_bars = true);

// The order-status code of a Noren status text (any letter case).
int order_status_code(std::string_view status);
// The first row of an order book whose "norenordno" equals `order_id`.
std::optional<Json> find_order_row(const std::vector<Json>& rows, const std::string& order_id);
// "avgprc" when above 0, else "prc" when above 0; nothing otherwise.
std::optional<double> fill_price(const Json& row);
// A list reply as rows (each a map); a "no data" refusal is an empty book.
std::vector<Json> rows_of(const Json& reply);
// The reconciliation status of a Noren status text: COMPLETE, OPEN, CANCELLED or REJECTED.
std::string reconciliation_status(std::string_view status);
// Entry time of an order-book row ("norentm" "HH:MM:SS DD-MM-YYYY", Indian time).
std::optional<Instant> order_entry_time(const Json& row);

// ---------------------------------------------------------------- symbols

// The exchange of a symbol: "NFO|"/"NFO:" NFO, "BFO|"/"BFO:" BFO, a name with
// "CE", "PE", "FUT" or in the Noren option form NFO, "BSE|"/"BSE:" BSE, else NSE.
std::string exchange_from_symbol(std::string_view symbol);
// The text after the last ":" or "|".
std::string clean_symbol(std::string_view symbol);
// Feed resolution's split: the "NSE"/"NFO"/"BSE"/"BFO" prefix (else "NSE") and the clean symbol.
std::pair<std::string, std::string> feed_split(std::string_view symbol);
// The scrip token of an index name or a numeric token ("NIFTY-INDEX" -> "26000",
// "SENSEX-INDEX" -> "1", "26009" -> "26009"); nothing for any other symbol.
std::optional<std::string> known_token(std::string_view exch, std::string_view tsym);
// The trading symbol of one option: NFO "NIFTY18MAR25C25000"; BFO (SENSEX) the compact core.
std::string option_tsym(const OptionParams& params);
// "BFO" for SENSEX, else "NFO".
std::string option_exchange(std::string_view underlying);

// ---------------------------------------------------------------- feed

enum class FeedLogin { Connect, Access };  // {"t":"c",...}/"ck" or {"t":"a",...}/"ak"
FeedLogin feed_login_for(std::string_view feed_url);
std::string feed_login_message(FeedLogin kind, const std::string& uid, const std::string& token);
std::string subscribe_message(const std::vector<std::string>& keys);
std::string unsubscribe_message(const std::vector<std::string>& keys);
std::string heartbeat_message();

enum class FeedEvent { Accepted, Refused, MarketData, OrderUpdate, Other };
// The kind of one feed message ("ck"/"ak" with "s" OK -> Accepted, other "s" -> Refused;
// tk/tf/dk/df MarketData; om OrderUpdate).
FeedEvent feed_event(const Json& message);

// The tick of a "tk" or "tf" message with "lp"; nothing for anything else.
// Symbol "<e>:<tk>"; every number read from text, absent ones left empty; the
// time is "ft" read as epoch seconds. A "tf" carries only what changed, so a
// field it leaves out is empty on its tick (no earlier value is carried over).
std::optional<NormalizedTick> normalize_tick(const Json& message);
// "NSE|26000" of a feed message ("e" and "tk"), or "".
std::string feed_key_of(const Json& message);

// Reads touchline frames straight from their text into a caller's tick,
// equal to what normalize_tick makes of the frame parsed as a map. Any bytes
// may come (not only valid UTF-8). One per feed thread; no allocation once
// its buffers have grown.
class TouchlineReader {
 public:
  enum class Result {
    Tick,    // `tick` filled (symbol "<e>:<tk>"); key() is its feed key
    NoTick,  // a "tk"/"tf" frame without a price: normalize_tick gives nothing
    Other,   // any other frame, or one whose text forms only the map spells: read it as a map
  };
  TouchlineReader();
  Result read(std::string_view frame, NormalizedTick& tick);
  // feed_key_of the last Tick's frame.
  const std::string& key() const { return key_; }

 private:
  JsonFrameFields fields_;
  std::string exchange_, token_, key_;
};

}  // namespace kestrelvane::noren

// Angel One SmartAPI (REST v1) on the wire: request builders and reply
// readers. No I/O: the adapter (and the login helper) send what these build and
// hand the replies back to them.
//
// Decisions where the published API is silent or differs from what the adapter
// was written against:
//  1. Options are found in the instrument list by contract (underlying, expiry,
//     strike, call/put), not by the application's symbol text, and orders carry
//     Angel's own trading symbol and the list's exchange (SENSEX options: BFO).
//  2. Index names map to the published index tokens (NIFTY 99926000 on NSE ...
//     SENSEX 99919000 on BSE).
//  3. Quotes come from market/v1/quote in FULL mode (getLtpData has no bid, ask,
//     volume or open interest); up to 50 tokens per request.
//  4. Session faults: the gateway's {"success":false,"errorCode":...} envelope
//     is read as well as the usual {"status":false,"errorcode":...}; codes
//     AG8001-AG8003, AB1010, AB1011, AB8050, AB8051 and the texts "invalid
//     token" / "token expired" mean the session is gone.
//  5. The rate-limit refusal is HTTP 403 with a plain-text body; the adapter's
//     triage sees its text and retries.
//  6. Candle history is asked for in windows no longer than Angel's per-interval
//     day limits (ONE_MINUTE 30 days ...); replies are joined in time order.
//  7. The profile request carries no refresh token (the published API does not
//     need it, and it would put a secret into an address).
//  8. Orders carry an `ordertag` of our own (echoed in the order book), so a
//     placed order whose reply was lost can be found again.
//  9. The feed token: the login reply carries it; for a session started
//     elsewhere generateTokens with the stored refresh token gives it (and a
//     renewed session token).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/date_time.h"
#include "Utils/http_client.h"
#include "Utils/value.h"
#include "broker/BaseBroker.h"
#include "broker/order_book_row.h"
#include "data/candle_frame.h"

namespace kestrelvane::angelone {

inline constexpr std::string_view DEFAULT_REST_HOST = "https://apiconnect.angelone.in";
inline constexpr std::string_view DEFAULT_FEED_URL = "wss://smartapisocket.angelone.in/smart-stream";
inline constexpr std::string_view DEFAULT_INSTRUMENT_HOST = "https://margincalculator.angelbroking.com";
inline constexpr std::string_view SCRIP_MASTER_PATH = "/OpenAPI_File/files/OpenAPIScripMaster.json";

inline constexpr std::string_view LOGIN_PATH = "/rest/auth/angelbroking/user/v1/loginByPassword";
inline constexpr std::string_view GENERATE_TOKENS_PATH = "/rest/auth/angelbroking/jwt/v1/generateTokens";
inline constexpr std::string_view PROFILE_PATH = "/rest/secure/angelbroking/user/v1/getProfile";
inline constexpr std::string_view LOGOUT_PATH = "/rest/secure/angelbroking/user/v1/logout";
inline constexpr std::string_view RMS_PATH = "/rest/secure/angelbroking/user/v1/getRMS";
inline constexpr std::string_view PLACE_PATH = "/rest/secure/angelbroking/order/v1/placeOrder";
inline constexpr std::string_view MODIFY_PATH = "/rest/secure/angelbroking/order/v1/modifyOrder";
inline constexpr std::string_view CANCEL_PATH = "/rest/secure/angelbroking/order/v1/cancelOrder";
inline constexpr std::string_view ORDER_BOOK_PATH = "/rest/secure/angelbroking/order/v1/getOrderBook";
inline constexpr std::string_view POSITIONS_PATH = "/rest/secure/angelbroking/order/v1/getPosition";
inline constexpr std::string_view QUOTE_PATH = "/rest/secure/angelbroking/market/v1/quote";
inline constexpr std::string_view CANDLES_PATH = "/rest/secure/angelbroking/historical/v1/getCandleData";

inline constexpr std::size_t QUOTE_TOKENS_PER_REQUEST = 50;

// The three broker hosts (settings "broker_host:angelone:rest|feed|instruments").
std::string rest_host();
std::string feed_url();
std::string instrument_host();

// One REST request before headers: method, path under the REST host, JSON body.
struct WireRequest {
  std::string method;
  std::string path;
  std::optional<Json> body;
};

// The HTTP request with Angel's headers; `jwt_token` empty: no Authorization
// (the login). The session token is sent as "Bearer <jwt>" (a leading
// "Bearer " already in it is not doubled).
HttpRequest to_http(const WireRequest& request, std::string_view rest_host, std::string_view api_key,
                    std::string_view jwt_token);

// --- session -------------------------------------------------------------------

// Password login: client code, the 4-digit MPIN, the 6-digit TOTP.
WireRequest login_request(std::string_view client_code, std::string_view mpin, std::string_view totp);
// A renewed session (and the feed token) for a refresh token.
WireRequest generate_tokens_request(std::string_view refresh_token);
WireRequest profile_request();
WireRequest logout_request(std::string_view client_code);

struct SessionTokens {
  std::string jwt_token;  // without "Bearer "
  std::string refresh_token;
  std::string feed_token;
};
// The tokens of a successful login or generateTokens reply; nothing when the
// reply is a refusal or lacks the session token.
std::optional<SessionTokens> session_tokens(const Json& reply);
// A refusal as one loggable line, never the whole reply: "<message> (code: <code>)",
// "<message>", or "no reply" / "unreadable reply".
std::string refusal_text(const Json& reply);

// --- replies -------------------------------------------------------------------

// `status` true (or the text "true") or `message` "SUCCESS".
bool is_ok(const Json& reply);
// The reply's message when it says the session is gone (decision 4); nothing otherwise.
std::optional<std::string> session_fault(const Json& reply);
// A number sent as a number or as text; nothing for anything else or empty text.
std::optional<double> number_of(const Json& v);
// An id sent as text or as a whole number, as text; "" for anything else.
// A reply with the flag `status` true whose `data.orderid` names the order:
// Angel One's confirmation of a modify or cancel ("SUCCESS" alone is not).
bool confirms_order(const Json& reply, std::string_view order_id);
std::string id_text(const Json& v);

// --- account and data --------------------------------------------------------------

WireRequest rms_request();
// `availablecash` of a successful reply.
std::optional<double> available_cash(const Json& reply);

// Per-request day limit of one candle interval (ONE_MINUTE 30 ... ONE_DAY 2000).
int max_days_per_request(std::string_view interval);
// "2025-03-17 09:15" (Indian time).
std::string candle_time(const DateTime& t);
WireRequest candles_request(std::string_view exchange, std::string_view token, std::string_view interval,
                            const DateTime& from, const DateTime& to);
// Rows [time text with offset, open, high, low, close, volume] of a successful
// reply, in the order given; nothing for a refusal or no rows. Throws
// std::runtime_error for a row that cannot be read.
std::optional<CandleFrame> decode_candles(const Json& reply);

// FULL quotes of tokens grouped by exchange ("NFO" -> ["46569", ...]).
WireRequest quote_request(const std::vector<std::pair<std::string, std::vector<std::string>>>& tokens_by_exchange);
// `data.fetched` rows of a successful reply.
std::vector<Json> fetched_quotes(const Json& reply);
// ltp, best bid/ask of `depth`, high, low, open, close, tradeVolume, opnInterest.
BrokerOptionQuote decode_quote(const Json& row);

// --- orders ----------------------------------------------------------------------------

// What an `ordertag` may hold: fewer than 20 characters (longer ones are
// refused with AB4008), kept to letters and digits. The book gives it back as
// `ordertag`; its rows carry no entry time (`updatetime` is the last change).
inline constexpr OrderTagRule TAG_RULE{19, ""};

struct OrderFields {
  std::string variety = "NORMAL";
  std::string tradingsymbol;
  std::string symboltoken;
  std::string transactiontype;  // BUY / SELL
  std::string exchange;
  std::string ordertype;        // MARKET / LIMIT / STOPLOSS_MARKET
  std::string producttype = "INTRADAY";
  std::string duration = "DAY";
  double price = 0.0;
  double triggerprice = 0.0;
  long long quantity = 0;
  std::string ordertag;
};
// Prices and quantity as text in their shortest form ("101.5", "0", "75").
WireRequest place_order_request(const OrderFields& o);
WireRequest modify_order_request(std::string_view order_id, double price, long long quantity,
                                 std::string_view tradingsymbol, std::string_view symboltoken,
                                 std::string_view exchange);
WireRequest cancel_order_request(std::string_view order_id, std::string_view variety = "NORMAL");
WireRequest order_book_request();
WireRequest positions_request();
// `data.orderid` of a successful reply, as text.
std::optional<std::string> order_id(const Json& reply);
// `data` rows of a successful list reply (an absent or null `data` is no rows).
std::vector<Json> data_rows(const Json& reply);
// The rows of a list the broker answered: a successful reply whose `data` is
// a list, or null (Angel's empty book); anything else is no answer.
std::optional<std::vector<Json>> answered_rows(const Json& reply);
// Why a reply is no answer: "refused: <refusal_text>", or "reply holds no <what>".
std::string unanswered_reason(const Json& reply, std::string_view what);
// The order-book row whose `orderid` (text or number) is `id`.
std::optional<Json> find_order_row(const std::vector<Json>& rows, std::string_view id);
// 2 complete/filled/traded, -1 rejected/cancelled/canceled, else 1 (from
// `orderstatus`, any letter case).
int order_status_code(const Json& row);
// "COMPLETE", "REJECTED", "CANCELLED" or "OPEN" of a row.
std::string order_state(const Json& row);
// `averageprice`, else `avgprice`, when a usable price.
std::optional<double> fill_price(const Json& row);
// Shortest decimal text of a price: 101.5 -> "101.5", 80 -> "80", 0 -> "0".
std::string price_text(double v);

}  // namespace kestrelvane::angelone

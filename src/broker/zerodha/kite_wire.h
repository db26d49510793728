// Kite Connect v3 REST on the wire: request builders and reply decoders for the
// Zerodha adapter. No I/O here: the adapter sends what these functions build
// and hands the replies back to them, so every decoder is tested on recorded
// replies. The binary ticker lives in kite_ticks.h.
//
// Decisions where the published API is silent, or where the adapter's own rules
// would be refused by the real API (the adapter keeps its behaviour towards the
// rest of the system; this layer speaks the real API):
//  1. MARKET and SL-M orders (placed, or modified to market) carry
//     `market_protection=-1` (automatic): Kite refuses API market orders without it.
//  2. Index names: the master has no `NSE:FINNIFTY` / `NSE:MIDCPNIFTY`; those
//     names (and the bare index names) are read as `NSE:NIFTY FIN SERVICE` /
//     `NSE:NIFTY MID SELECT`, the master's trading symbols.
//  3. Intervals "2", "120" and "240" have no Kite interval: they are fetched as
//     `minute` / `60minute` candles and merged into bars of 2, 120 and 240
//     minutes counted from 09:15 Indian time.
//  4. The access token lives until Kite refuses it (HTTP 403 `TokenException`);
//     the stored expiry is only a hint for the clock check.
//  5. Refusals are classed by `error_type`, never by message text. A reply
//     without a readable body: 429 is a network error, 5xx a general error,
//     anything else a data error.
//  6. A placed order carries a `tag` (letters and digits, 20 at most) so that a
//     lost reply is found in the order book instead of the order being sent
//     twice. The book gives it back as `tag` (and in `tags`); `order_timestamp`
//     is the entry time, Indian wall-clock "yyyy-mm-dd hh:mm:ss".
//  7. Quote requests keep to one per second (Kite's own limit for /quote),
//     besides the adapter's three requests per second.
//  8. Feed handshake refusal (bad or expired token): the socket's upgrade is
//     refused; the adapter hands it on as an error and a close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Utils/http_client.h"
#include "Utils/value.h"
#include "broker/BaseBroker.h"
#include "broker/order_book_row.h"
#include "broker/zerodha/kite_ticks.h"
#include "data/candle_frame.h"

namespace kestrelvane::kite {

// Instruments one quote call may name.
inline constexpr std::size_t QUOTE_INSTRUMENTS_PER_CALL = 500;

inline constexpr std::string_view DEFAULT_REST_HOST = "https://api.kite.trade";
inline constexpr std::string_view DEFAULT_FEED_HOST = "wss://ws.kite.trade";
inline constexpr std::string_view DEFAULT_LOGIN_HOST = "https://kite.zerodha.com";
inline constexpr std::string_view API_VERSION = "3";

// Error classes of the `error_type` field.
inline constexpr std::string_view TOKEN_EXCEPTION = "TokenException";
inline constexpr std::string_view NETWORK_EXCEPTION = "NetworkException";
inline constexpr std::string_view GENERAL_EXCEPTION = "GeneralException";
inline constexpr std::string_view DATA_EXCEPTION = "DataException";
inline constexpr std::string_view INPUT_EXCEPTION = "InputException";

// ---------------------------------------------------------------- requests

struct WireRequest {
  std::string method = "GET";
  std::string path;  // "/user/profile"
  HttpParams params;  // query of GET/DELETE, form of POST/PUT
};

// "token <api_key>:<access_token>".
std::string authorization(std::string_view api_key, std::string_view access_token);
// The request against `host` with the version and authorisation headers; an
// empty `access_token` sends no Authorization (the session exchange).
HttpRequest to_http(const WireRequest& request, std::string_view host, std::string_view api_key,
                    std::string_view access_token);

// "<login host>/connect/login?v=3&api_key=<key>" (the key percent-encoded).
std::string login_url(std::string_view login_host, std::string_view api_key);
// The request token of a login exchanged for a session: POST /session/token
// with checksum = SHA-256 hex of api_key + request_token + api_secret.
WireRequest session_token_request(std::string_view api_key, std::string_view request_token,
                                  std::string_view api_secret);

WireRequest profile_request();
WireRequest margins_request();  // segment "equity"
WireRequest positions_request();
WireRequest orders_request();
WireRequest order_history_request(const std::string& order_id);
WireRequest instruments_request();
// `instruments`: "EXCHANGE:TRADINGSYMBOL" each, sent as repeated `i`.
WireRequest quote_request(const std::vector<std::string>& instruments);
// `from`/`to`: "yyyy-mm-dd hh:mm:ss" Indian time.
WireRequest historical_request(long long instrument_token, const std::string& interval, const std::string& from,
                               const std::string& to);

struct OrderFields {
  std::string exchange;
  std::string tradingsymbol;
  std::string transaction_type;  // BUY, SELL
  std::string order_type;        // MARKET, LIMIT, SL, SL-M
  int quantity = 0;
  std::string product = "MIS";
  std::optional<double> price;
  std::optional<double> trigger_price;
  std::string validity = "DAY";
  std::string tag;  // empty: not sent
};
// Regular variety; MARKET and SL-M with automatic market protection.
WireRequest place_order_request(const OrderFields& order);
WireRequest modify_order_request(const std::string& order_id, double price);
WireRequest cancel_order_request(const std::string& order_id);


// ---------------------------------------------------------------- replies

// The `data` of a success reply. Throws BrokerTransportError when no reply came,
// BrokerApiError(message, HTTP status, error_type) for an error envelope (a
// missing error_type reads as GeneralException), BrokerHttpError for a failure
// status without a readable body, BrokerApiError for a body that is not JSON.
Json unwrap(const HttpResponse& reply);

// "COMPLETE" -> 2, "REJECTED"/"CANCELLED" -> -1 (any letter case), other text -> 1.
int order_status_code(std::string_view status);
// The last row of an order history; nothing for an empty or malformed one.
std::optional<Json> last_history_row(const Json& history);
// `average_price` of a completed last row (0 when absent); nothing otherwise.
std::optional<double> fill_price(const Json& history);

// What Kite accepts as a `tag`.
inline constexpr OrderTagRule TAG_RULE{20, ""};

// A Kite order row with the reconciliation keys added (broker/order_book_row.h):
// status COMPLETE, CANCELLED, REJECTED, anything else OPEN (Kite's own text is
// then kept as `broker_status`); its tag, filled quantity and entry time.
Json book_row(const Json& row);

// `available.live_balance` of the equity margins; nothing when absent.
std::optional<double> live_balance(const Json& margins);

// A quote row: ltp, best bid/ask (first depth level; none for an empty level
// list), ohlc, volume, oi.
BrokerOptionQuote decode_quote(const Json& row);

// The tick of one decoded ticker message (a list gives its first element):
// its symbol is the subscription `token_symbols` holds for its instrument
// token, else "TOKEN:<token>"; its time the message's `timestamp`, else its
// `exchange_timestamp`. Nothing without a usable last price.
std::optional<NormalizedTick> normalize_tick(const Json& message,
                                             const std::unordered_map<long long, std::string>& token_symbols);

// The tick of one packet, straight from the bytes, equal to what
// normalize_tick gives for decode_packet's map of it (with `time` the exchange
// time). Every field of `tick` is replaced; its texts keep their buffers.
void packet_tick(const Packet& packet, const std::unordered_map<long long, std::string>& token_symbols,
                 NormalizedTick& tick);

// `data.candles` rows [time, o, h, l, c, v(, oi)] in time order; bad rows are
// skipped. Nothing when no row is usable.
std::optional<CandleFrame> decode_candles(const Json& data);

// ---------------------------------------------------------------- intervals

// What is asked of Kite for one of the system's intervals, and the bar length
// the reply is merged into (0: used as it comes).
struct HistoryInterval {
  std::string kite;
  int merge_minutes = 0;
};
// KITE_INTERVAL_MAP with decision 3; any other value gives "minute".
HistoryInterval history_interval(std::string_view interval);
// Bars of `minutes` counted from 09:15 Indian time of each day: first open,
// highest high, lowest low, last close, summed volume, last oi.
CandleFrame merge_bars(const CandleFrame& frame, int minutes);
// Days asked for by get_history_for_timeframe: at least 60 for "15", "30",
// "60" and at least 120 for "120", "240".
int timeframe_days(std::string_view interval, int days);

// ---------------------------------------------------------------- symbols

// Put in exchange-prefixed form ("NSE:" when it holds no ":"), index names as
// the master spells them (decision 2). Empty for an empty symbol.
std::string format_symbol(std::string_view symbol);
// Split at the first ":" (case kept); without one ("NSE", symbol).
std::pair<std::string, std::string> split_symbol(std::string_view symbol);
// "NFO:" + core, "BFO:" + core for SENSEX.
std::string option_symbol(std::string_view underlying, std::string_view compact_core);

// ---------------------------------------------------------------- instruments

// "EXCHANGE:TRADINGSYMBOL" -> instrument_token, first row wins.
struct InstrumentMaster {
  std::unordered_map<std::string, long long> tokens;
  std::size_t rows = 0;
};
// The instrument list CSV (columns by header name: exchange, tradingsymbol,
// instrument_token). Throws std::runtime_error when the header lacks them or
// no row is usable.
InstrumentMaster parse_instruments(std::string_view csv);

}  // namespace kestrelvane::kite

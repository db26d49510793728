// Fyers API v3 on the wire: request builders, reply decoders and the binary
// market-data (HSM) socket codec. No I/O here: the adapter sends what these
// functions build and hands the bytes it gets back to them, so every decoder is
// tested on recorded or constructed frames.
//
// Decisions where the published API is silent or differs from what the adapter
// was written against (the adapter keeps its behaviour; this layer speaks the
// real API and hands the adapter replies in the shape it reads):
//  1. One host setting ("rest", default https://api-t1.fyers.in) serves both the
//     trading paths (/api/v3/...) and the data paths (/data/...).
//  2. A stop-loss market order is our type 4 (the adapter's constant); Fyers
//     calls type 4 stop-limit and refuses it without a limit price, so type 4
//     with no limit price goes out as Fyers type 3 (stop-market).
//  3. Token-expiry codes: -101 is published as "Please provide a valid order
//     type", not a token fault, so it is not treated as an expiry (neither by
//     code nor by the text scan). -100 and -102 are kept (unpublished, harmless).
//  4. Retryable codes: the published rate-limit code -353 is retried like -429.
//  5. Quotes: Fyers names the best prices `bid`/`ask` and sends no open
//     interest; `bid_price`/`ask_price`/`oi` are read when present.
//  6. Fill price: the order-book field is `tradedPrice`; `traded_price` and
//     `avg_price` are read after it.
//  7. Integer order status 7 (expired) ends the order like the text "EXPIRED".
//  8. Chain-quote keys lose their "BSE:" prefix as well as "NSE:".
//  9. `filledQty` is not part of the published order request and is not sent.
// 10. Data socket: the session token reaches the socket as the `hsm_key` claim
//     of the access token (a JWT); the auth message carries mode "P" and the
//     source text "Kestrelvane". Prices are scaled by each topic's snapshot
//     (10^precision x multiplier); a value of 0x80000000 means "no value".
//     Decoded records are handed on with the keys the adapter reads:
//     `symbol` (the subscribed ticker), `ltp`, `timestamp` (exchange feed time in
//     milliseconds), `best_bid_price`, `best_ask_price`, `volume`, `oi`,
//     `open_price`, `high_price`, `low_price`, `prev_close_price`.
// 11. Only "SymbolUpdate" is a data-socket subscription; the order-update
//     stream ("OnOrders") lives on another socket that this system does not use.
// 12. `orderTag`: its limits are not published with the request model; tags
//     are kept to letters and digits, 20 at most. The book shows a tag behind
//     a numeric "<n>:" and an untagged order as "Untagged"; `orderDateTime` is
//     the entry time, Indian wall clock "dd-Mon-yyyy hh:mm:ss".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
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

namespace kestrelvane::fyers {

inline constexpr std::string_view DEFAULT_REST_HOST = "https://api-t1.fyers.in";
inline constexpr std::string_view DEFAULT_DATA_SOCKET = "wss://socket.fyers.in/hsm/v1-5/prod";

inline constexpr int TYPE_LIMIT = 1;
inline constexpr int TYPE_MARKET = 2;
inline constexpr int TYPE_STOP = 3;        // Fyers stop-market
inline constexpr int TYPE_STOP_LIMIT = 4;  // Fyers stop-limit; also our stop-loss market code

inline constexpr int TOKEN_EXPIRY_CODES[] = {-102, -100, -17, -16, -15, -8};
// Symbols one quote call may name.
inline constexpr std::size_t QUOTE_SYMBOLS_PER_CALL = 50;
// Rate limits, the published transient "Connection error" codes and server errors.
inline constexpr int RETRYABLE_CODES[] = {-429, -353, -201, -202, -204, -205, 500, 502, 503, 504};
// Retryable codes that refuse a request before it is acted on.
inline constexpr int RATE_LIMIT_CODES[] = {-429, -353};

// ---------------------------------------------------------------- requests

struct WireRequest {
  std::string method = "GET";
  std::string path;  // "/api/v3/funds", "/data/history"
  HttpParams query;
  std::optional<Json> body;
};

// "app_id:token": the REST Authorization header and the adapter's socket credential.
std::string authorization(std::string_view app_id, std::string_view token);
// The request against `host` ("https://api-t1.fyers.in", or a loopback fake).
HttpRequest to_http(const WireRequest& request, std::string_view host, std::string_view app_id,
                    std::string_view token);

WireRequest profile_request();
WireRequest funds_request();
WireRequest history_request(const std::string& symbol, const std::string& resolution, const std::string& range_from,
                            const std::string& range_to);
// One request for the whole list, joined with ",".
WireRequest quotes_request(const std::vector<std::string>& symbols);

struct OrderFields {
  std::string symbol;  // already in the Fyers form
  long long qty = 0;
  int type = TYPE_LIMIT;  // our code (1 limit, 2 market, 4 stop-loss market)
  int side = 1;
  std::string product_type = "MARGIN";
  double limit_price = 0.0;
  double stop_price = 0.0;
};
WireRequest place_order_request(const OrderFields& order);
WireRequest modify_order_request(const std::string& order_id, double limit_price);
WireRequest cancel_order_request(const std::string& order_id);
// The whole order book, or the rows of one order.
WireRequest orderbook_request(const std::optional<std::string>& order_id = std::nullopt);
WireRequest positions_request();
// `position_id` is "<symbol>-<product type>", as "NSE:NIFTY2531825000CE-MARGIN".
WireRequest exit_position_request(const std::string& position_id);
WireRequest symbol_token_request(const std::vector<std::string>& symbols);

// ---------------------------------------------------------------- symbols and dates

// The symbol as Fyers spells it: index names (any alias, any known prefix) as the
// Fyers index ticker, "BSE:" symbols unchanged, anything else "NSE:" + its core.
// Nothing for an empty symbol.
std::optional<std::string> format_symbol(std::string_view symbol);
// Fyers option ticker from a contract core: "BSE:" for SENSEX, else "NSE:".
std::string option_ticker(std::string_view underlying, std::string_view compact_core);

// `range_from` of the short history: 4 days before `now` (Indian time), 6 on a Sunday.
std::string history_range_from(const DateTime& now_ist);
// Days of history fetched for a timeframe: at least 60 for 15/30/60, 120 for 120/240.
int timeframe_fetch_days(std::string_view interval, int days);
std::string ist_date(const DateTime& t);  // "%Y-%m-%d" of the Indian date of t

// ---------------------------------------------------------------- replies

bool is_ok(const Json& reply);
// The reply's integer `code`; 0 when absent, not a whole number, or no map.
int error_code(const Json& reply);

enum class ReplyKind {
  Ok,            // `s` is "ok"
  TokenExpired,  // an expiry code, or an expiry pattern found in the text
  Retryable,     // a retryable code
  NoData,        // closed market, no data, invalid symbol: nothing, no retry
  Other,         // an unsuccessful reply the caller sees as it is
};
struct ReplyVerdict {
  ReplyKind kind = ReplyKind::Other;
  int code = 0;
  std::string pattern;  // the text that matched, for TokenExpired by scan and NoData
};
ReplyVerdict classify_reply(const Json& reply);

// `equityAmount` of the `fund_limit` row whose `id` is 10.
std::optional<double> available_equity(const Json& funds_reply);
// Candles (epoch seconds, o, h, l, c, v) of a successful history reply; nothing
// when there are none. Rows that are not six numbers are refused (throws).
std::optional<CandleFrame> decode_candles(const Json& reply);
// The `v` of the first item of `d`, if any.
std::optional<Json> first_quote(const Json& quotes_reply);
BrokerOptionQuote decode_quote(const Json& v, bool with_open_close = true);
// Key: the item's `n` (else its `v.symbol`) without "NSE:"/"BSE:".
ChainQuotes decode_chain_quotes(const Json& quotes_reply);
// The list under `key` ("orderBook", "netPositions") of a successful reply,
// an empty list included; anything else is no answer.
std::optional<std::vector<Json>> answered_rows(const Json& reply, std::string_view key);
// Why a reply is no answer: "refused: <code> <message>", or "reply holds no <what>".
std::string unanswered_reason(const Json& reply, std::string_view what);
// Whether a modify or cancel reply accepts order `order_id`: a successful
// reply whose `id` is that order.
bool confirms_order(const Json& reply, std::string_view order_id);
// The first `orderBook` row whose `id` equals `order_id` as text.
std::optional<Json> find_order_row(const Json& orderbook_reply, std::string_view order_id);
// What an `orderTag` may hold here (decision 12).
inline constexpr OrderTagRule TAG_RULE{20, ""};
// An `orderTag` as the order book shows it, without the leading "<digits>:"
// Fyers puts before it ("2:kv1a2b" -> "kv1a2b"; "2:Untagged" -> "Untagged").
std::string book_tag(std::string_view shown);
// 2 filled, -1 ended (cancelled, rejected, expired), 1 anything else.
int order_status(const Json& status);
// An `orderBook` row with the broker-neutral reconciliation keys added
// (Fyers' own integer status is kept as "broker_status"), with its tag (none
// for "Untagged"), filled quantity and entry time.
Json book_row(const Json& row);
// The row's fill price when usable (see usable_price).
std::optional<double> fill_price(const Json& row);
// The `id` of a successful order reply.
std::optional<std::string> order_id(const Json& reply);

// The adapter's tick layout from one feed record (see decision 10). Nothing
// without `symbol` or `ltp`; a millisecond `timestamp` becomes Indian
// "%Y-%m-%d %H:%M:%S". Throws on a record it cannot read.
std::optional<NormalizedTick> normalize_tick(const Json& message);

// ---------------------------------------------------------------- data socket (HSM)

inline constexpr std::uint8_t HSM_CHANNEL = 11;

// Topic of a ticker from its fytoken (symbol-token reply): "sf|nse_fo|35013",
// "if|nse_cm|Nifty 50". Nothing for an unknown segment.
std::optional<std::string> topic_for(std::string_view ticker, std::string_view fytoken);
// ticker -> fytoken of a symbol-token reply (`validSymbol`).
std::map<std::string, std::string> valid_symbols(const Json& symbol_token_reply);
// The `hsm_key` claim of an access token (JWT); nothing when it has none.
std::optional<std::string> hsm_key_from_token(std::string_view access_token);
std::string base64url_decode(std::string_view text);

using Bytes = std::string;  // binary frames travel as std::string

Bytes hsm_auth_message(std::string_view hsm_key, std::string_view source = "Kestrelvane");
Bytes hsm_full_mode_message(std::uint8_t channel = HSM_CHANNEL);
Bytes hsm_subscribe_message(const std::vector<std::string>& topics, bool subscribe = true,
                            std::uint8_t channel = HSM_CHANNEL);
Bytes hsm_ack_message(std::uint32_t message_number);
Bytes hsm_ping_message();

// Client-side reader of server frames. Keeps each topic's last values (updates
// are positional against the snapshot), so it lives as long as one connection.
class HsmDecoder {
 public:
  struct Result {
    std::uint8_t type = 0;
    bool status_ok = false;          // replies to auth, mode, (un)subscribe: "K"
    std::uint32_t ack_count = 0;     // auth reply
    std::uint32_t message_number = 0;  // data message
    std::vector<Json> records;       // data message: one map per record (decision 10)
  };

  // topic -> ticker the user subscribed, used for `symbol` of the records.
  void set_topics(std::map<std::string, std::string> topic_to_ticker);
  // Throws std::runtime_error on a frame it cannot read.
  Result decode(const Bytes& frame);
  // The same frame with its records read straight into ticks, each equal to
  // what normalize_tick makes of the record decode() gives: ticks[0, made)
  // are filled (the vector grows only when a frame brings more records than
  // before; its ticks are reused); `unpriced` counts records without a price
  // (their maps would normalise to nothing). `records` stays empty.
  Result decode_typed(std::string_view frame, std::vector<NormalizedTick>& ticks, std::size_t& made,
                      std::size_t& unpriced);

 private:
  struct Topic {
    std::string name;
    std::vector<std::int32_t> values;
    std::uint16_t multiplier = 1;
    std::uint8_t precision = 0;
  };
  Json record_of(const Topic& topic) const;
  bool fill_tick(const Topic& topic, NormalizedTick& tick) const;  // false: no price
  template <typename Emit>
  Result read(std::string_view frame, Emit emit);

  std::map<std::string, std::string> tickers_;
  std::map<std::uint16_t, Topic> topics_;
  std::vector<std::int32_t> update_values_;
};

}  // namespace kestrelvane::fyers

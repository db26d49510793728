// DhanHQ API v2 on the wire: request builders, the reply envelope, decoders,
// the scrip master and the binary live-feed codec. No I/O here: the adapter
// sends what these functions build and hands back what it received, so every
// decoder is tested on recorded or constructed bytes (and fuzzed).
//
// Decisions where the published API is silent or differs from what the adapter
// was written against (the adapter keeps its behaviour; this layer speaks the
// real API and hands the adapter replies in the shape it reads):
//  1. Replies are raw JSON on the wire. `envelope()` wraps them the way the
//     broker's own client library does: {"status":"success","remarks":"","data":
//     <body>} for HTTP 2xx, {"status":"failure","remarks":{error_code,
//     error_type,error_message},"data":""} otherwise (8xx data-API bodies of the
//     form {"data":{"807":"..."}} give that code). A 429 / DH-904 reply is
//     thrown as a rate-limit failure instead, so the wrapper retries it, and a
//     5xx reply as an HTTP failure: the request may have reached the broker,
//     so it is retried, and an order only after a look in the order book.
//  2. A rejected session is error code DH-901, 807, 808 or 809, error type
//     "Invalid_Authentication" or HTTP 401; a refusal that merely says
//     "invalid" (an invalid price, an invalid quantity) is an ordinary refusal.
//  3. Funds: the published field is `availabelBalance` (sic); `availableBalance`
//     is read when it is absent.
//  4. Indices live in segment IDX_I (feed code 0) with instrument "INDEX"; their
//     ids come from the scrip master's index rows, else NIFTY 13, BANKNIFTY 25,
//     FINNIFTY 27, MIDCPNIFTY 442, SENSEX 51.
//  5. Option trading symbols in the master look like "NIFTY-Mar2025-22500-CE",
//     never the compact core, so a contract is found by underlying, expiry date,
//     strike and type; a compact core ("NIFTY2531822500CE", monthly
//     "NIFTY25MAR22500CE") is parsed and found the same way. Each row keeps its
//     own segment, so a SENSEX contract is BSE_FNO (feed code 8).
//  6. Intraday candles exist only for 1, 5, 15, 25 and 60 minutes and at most 90
//     days per request. Other intervals are built from the largest of those that
//     divides them (2, 3 -> 1; 10 -> 5; 30 -> 15; 120, 240 -> 60), in bars
//     aligned at 09:15 Indian time. "D"/"day" use the daily request, whose
//     `toDate` is exclusive (tomorrow is sent). Timestamps are Unix seconds.
//  7. Quotes: the published request is a map segment -> [ids] (one call serves a
//     whole chain, at most 1000 ids) with the `client-id` header; values come
//     back under data.<segment>.<id> with `last_price`, `depth`, `ohlc`,
//     `volume`, `oi`, and are decoded into the quote layout.
//  8. Order status: EXPIRED ends an order like CANCELLED; PART_TRADED, TRANSIT,
//     PENDING, TRIGGERED, CLOSED and CONFIRM are working orders.
//  9. Modify: the published API wants the originally placed quantity, so the
//     adapter reads it from the order when the caller gives none.
// 10. Orders carry a `correlationId` of ours, which the order book echoes, so a
//     lost place reply can be looked up before anything is resent. Its limits
//     are not confirmed: tags are kept to letters and digits, 20 at most. A
//     row's `createTime` ("yyyy-MM-dd HH:mm:ss", Indian time) is its entry time.
// 11. Feed: options are subscribed in Full mode (21: depth gives bid/ask, OI
//     inside the packet), indices in Ticker mode (15), at most 100 instruments
//     per message. A frame may hold several packets; each is read by its length
//     field, unknown codes are skipped, and a packet shorter than its layout or
//     than its length field ends the frame with an error. The index packet
//     (code 1) and the market-status packet (7) carry no documented layout and
//     give no message. Epoch fields are Unix seconds, shown in Indian time.
//     Prices are float32 rupees, rounded to paise.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Utils/http_client.h"
#include "Utils/value.h"
#include "broker/BaseBroker.h"
#include "broker/order_book_row.h"
#include "data/candle_frame.h"

namespace kestrelvane::dhan {

inline constexpr std::string_view DEFAULT_REST_HOST = "https://api.dhan.co";
inline constexpr std::string_view DEFAULT_FEED_HOST = "wss://api-feed.dhan.co";
inline constexpr std::string_view DEFAULT_INSTRUMENT_HOST = "https://images.dhan.co";
inline constexpr std::string_view SCRIP_MASTER_PATH = "/api-data/api-scrip-master.csv";

// REST exchange segments.
inline constexpr std::string_view IDX_I = "IDX_I";
inline constexpr std::string_view NSE_EQ = "NSE_EQ";
inline constexpr std::string_view NSE_FNO = "NSE_FNO";
inline constexpr std::string_view BSE_EQ = "BSE_EQ";
inline constexpr std::string_view BSE_FNO = "BSE_FNO";

// Feed request codes.
inline constexpr int REQUEST_TICKER = 15;
inline constexpr int REQUEST_QUOTE = 17;
inline constexpr int REQUEST_FULL = 21;
inline constexpr std::size_t MAX_INSTRUMENTS_PER_MESSAGE = 100;
inline constexpr std::size_t MAX_QUOTE_IDS = 1000;

// Feed segment code of a REST segment ("NSE_FNO" -> 2); nothing when unknown.
std::optional<int> feed_code(std::string_view segment);
// REST segment of a feed segment code (2 -> "NSE_FNO"); nothing when unknown.
std::optional<std::string_view> segment_name(int code);

// One instrument: its security id (digits) and REST segment.
struct Instrument {
  std::string security_id;
  std::string segment;
  bool operator==(const Instrument&) const = default;
};

// ---------------------------------------------------------------- requests

struct WireRequest {
  std::string method = "GET";
  std::string path;  // after the "/v2" prefix: "/fundlimit"
  std::optional<Json> body;
  bool client_id_header = false;  // quote calls need `client-id`
};

// The request against `host` ("https://api.dhan.co", or a loopback fake).
HttpRequest to_http(const WireRequest& request, std::string_view host, std::string_view client_id,
                    std::string_view token);

WireRequest fund_limits_request();
WireRequest positions_request();
WireRequest orders_request();
WireRequest order_request(const std::string& order_id);

// What a `correlationId` may hold here (decision 10).
inline constexpr OrderTagRule TAG_RULE{20, ""};

struct OrderFields {
  std::string security_id;
  std::string exchange_segment;
  std::string transaction_type = "BUY";
  long long quantity = 0;
  std::string order_type = "MARKET";
  std::string product_type = "INTRADAY";
  double price = 0.0;
  double trigger_price = 0.0;
  std::string correlation_id;  // empty: not sent
};
WireRequest place_order_request(const OrderFields& order, const std::string& client_id);

struct ModifyFields {
  std::string order_id;
  std::string order_type = "LIMIT";
  std::string leg_name = "ENTRY_LEG";
  long long quantity = 0;
  double price = 0.0;
  double trigger_price = 0.0;
  long long disclosed_quantity = 0;
  std::string validity = "DAY";
};
WireRequest modify_order_request(const ModifyFields& fields, const std::string& client_id);
WireRequest cancel_order_request(const std::string& order_id);
// One request for every instrument, grouped by segment (ids as numbers).
WireRequest quote_request(const std::vector<Instrument>& instruments);

struct CandleQuery {
  Instrument instrument;
  std::string instrument_type;  // "INDEX", "OPTIDX", "EQUITY"
  std::string interval;         // "1", "5", "15", "25", "60" (intraday)
  std::string from;             // "YYYY-MM-DD HH:MM:SS" (intraday) or "YYYY-MM-DD" (daily)
  std::string to;
};
WireRequest intraday_request(const CandleQuery& query, const std::string& client_id);
WireRequest daily_request(const CandleQuery& query, const std::string& client_id);

// ---------------------------------------------------------------- replies

// The reply in the client library's envelope (decision 1). Throws
// BrokerTransportError when no reply came, BrokerApiError("Rate limited ...",
// "DH-904") for a rate-limit refusal, BrokerHttpError for a 5xx reply.
Json envelope(const HttpResponse& reply);
bool is_ok(const Json& reply);
// A good reply that names the order (`orderId`) it acted on: the only form in
// which Dhan confirms a modify or cancel.
bool confirms_order(const Json& reply, std::string_view order_id);
// Decision 2.
bool session_rejected(const Json& reply);
// "DH-901: <message>" of a failure envelope; the remarks as text otherwise.
std::string remarks_text(const Json& reply);
// The error code of a failure envelope ("DH-905", "807"), empty when none.
std::string error_code(const Json& reply);

// Decision 3; nothing when neither field is a number.
std::optional<double> available_balance(const Json& data);
// The order of an order-by-id reply's data: the object, or the first element
// of a one-element array.
std::optional<Json> order_object(const Json& data);
// 2 filled, -1 ended, 1 working (decision 8); the text is read in any case.
int order_status(std::string_view status);
// The normalised status of an order-book row: "COMPLETE", "OPEN", "CANCELLED", "REJECTED".
std::string book_status(std::string_view status);
// A usable `averageTradedPrice`, else a usable `tradedPrice` (see usable_price).
std::optional<double> fill_price(const Json& order);
// Quote of data.<segment>.<id> of a quote reply's data (decision 7).
std::optional<BrokerOptionQuote> decode_quote(const Json& data, const Instrument& instrument);
// Column arrays (open, high, low, close, volume, timestamp[, open_interest]) as
// a frame, ascending by time; nothing when there are no bars. Throws on
// arrays of unequal length or non-numeric values.
std::optional<CandleFrame> decode_candles(const Json& data);

// How a system interval is fetched (decision 6).
struct IntervalPlan {
  bool daily = false;
  std::string request_interval = "1";  // intraday request interval
  int bar_minutes = 1;                 // bars handed on; a multiple of request_interval
};
IntervalPlan interval_plan(std::string_view interval);
// Bars of `minutes` made of finer bars, aligned at 09:15 Indian time each day;
// the input unchanged when it already has that width.
CandleFrame resample(const CandleFrame& frame, int minutes, int source_minutes);

// ---------------------------------------------------------------- symbols

// The canonical index name ("NIFTY") of an index symbol in any spelling
// ("NIFTY", "NSE:NIFTY50-INDEX", "NIFTY 50"); nothing for anything else.
std::optional<std::string> index_name(std::string_view symbol);
// The published id of an index (decision 4).
std::optional<std::string> default_index_id(std::string_view canonical_index);

struct CoreParts {
  std::string underlying;
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;  // 0: monthly contract (the month's last expiry)
  long long strike = 0;
  std::string option_type;  // "CE" / "PE"
};
// "NIFTY2531822500CE" (weekly) or "NIFTY25MAR22500CE" (monthly); nothing otherwise.
std::optional<CoreParts> parse_compact_core(std::string_view core);

// The compact scrip master, reduced to what the adapter looks up.
class ScripMaster {
 public:
  // Reads the CSV (header with the SEM_* columns). Throws std::runtime_error
  // when the header lacks the id or trading-symbol column.
  static std::shared_ptr<const ScripMaster> parse(std::istream& csv);

  std::optional<Instrument> by_trading_symbol(std::string_view trading_symbol) const;
  std::optional<Instrument> index(std::string_view canonical_index) const;
  // An index option by expiry date "YYYY-MM-DD".
  std::optional<Instrument> option(std::string_view underlying, std::string_view expiry_date, long long strike,
                                   std::string_view option_type) const;
  // The contract of that month's last expiry.
  std::optional<Instrument> monthly_option(std::string_view underlying, int year, unsigned month, long long strike,
                                           std::string_view option_type) const;
  std::optional<std::string> segment_of(std::string_view security_id) const;
  std::size_t size() const { return rows_; }

 private:
  static std::string option_key(std::string_view underlying, long long strike, std::string_view type);

  std::size_t rows_ = 0;
  std::unordered_map<std::string, Instrument> by_symbol_;
  std::unordered_map<std::string, std::string> segment_by_id_;
  std::map<std::string, std::string> index_ids_;
  // underlying|strike|type -> expiry date -> instrument
  std::unordered_map<std::string, std::map<std::string, Instrument>> options_;
};

// ---------------------------------------------------------------- feed

// Query of the feed address: version=2, token, clientId, authType=2.
HttpParams feed_query(std::string_view client_id, std::string_view token);
// Subscribe (or unsubscribe: request code + 1) messages, at most 100 instruments each.
std::vector<std::string> subscribe_messages(const std::vector<Instrument>& instruments, int request_code,
                                            bool subscribe = true);
// The subscription mode of an instrument (decision 11).
int request_code_for(const Instrument& instrument);

// Response codes of the feed.
inline constexpr std::uint8_t PACKET_INDEX = 1;
inline constexpr std::uint8_t PACKET_TICKER = 2;
inline constexpr std::uint8_t PACKET_QUOTE = 4;
inline constexpr std::uint8_t PACKET_OI = 5;
inline constexpr std::uint8_t PACKET_PREV_CLOSE = 6;
inline constexpr std::uint8_t PACKET_MARKET_STATUS = 7;
inline constexpr std::uint8_t PACKET_FULL = 8;
inline constexpr std::uint8_t PACKET_DISCONNECT = 50;

// The decoded packets of one frame, each a map with "type" ("ticker", "quote",
// "full", "oi", "prev_close", "disconnect"), "exchange_segment" (feed code) and
// "security_id" (number), and:
//   ticker/quote/full: "LTP", "LTT" (Indian "%Y-%m-%d %H:%M:%S"; "" for 0);
//   quote/full: "LTQ", "avg_price", "volume", "total_buy_qty", "total_sell_qty",
//     "open", "close", "high", "low"; full also "OI", "best_bid_price",
//     "best_ask_price" (depth level 0, when non-zero);
//   oi: "OI"; prev_close: "prev_close", "prev_oi";
//   disconnect: "code" and "reason" (the published text of the code).
// `error` tells why reading stopped early (the packets before it are kept).
struct FeedFrame {
  std::vector<Json> messages;
  std::string error;
};
FeedFrame decode_feed_frame(std::string_view bytes);

// One packet as read off the wire (prices rounded to paise), the fields its
// `code` carries set, the others 0.
struct FeedPacket {
  std::uint8_t code = 0;  // PACKET_TICKER, _QUOTE, _OI, _PREV_CLOSE, _FULL or _DISCONNECT
  std::uint8_t segment = 0;
  std::uint32_t security_id = 0;
  double ltp = 0.0;
  std::int32_t ltt = 0;  // epoch seconds
  std::int16_t ltq = 0;
  double avg_price = 0.0;
  std::int32_t volume = 0, total_sell_qty = 0, total_buy_qty = 0;
  double open = 0.0, close = 0.0, high = 0.0, low = 0.0;
  std::int32_t oi = 0;
  double best_bid = 0.0, best_ask = 0.0;  // depth level 0
  double prev_close = 0.0;
  std::int32_t prev_oi = 0;
  int disconnect_code = 0;

  bool has_market_fields() const { return code == PACKET_QUOTE || code == PACKET_FULL; }
};

// The packets of one frame in order, as decode_feed_frame reads them; a
// reader allocates nothing until it meets a fault.
class FeedReader {
 public:
  explicit FeedReader(std::string_view bytes) : bytes_(bytes) {}
  // The next packet of a known kind into `out` (every field replaced); false
  // at the end or where reading stops (then error() says why).
  bool next(FeedPacket& out);
  const std::string& error() const { return error_; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
  std::string error_;
};

// "<feed code>:<security id>", the adapter's key of an instrument, into a
// caller's buffer of at least 16 characters.
std::string_view feed_key(const FeedPacket& packet, char (&buffer)[16]);

// The tick of a ticker, quote or full packet straight from the packet, equal
// to normalize_tick of its decoded map once the adapter put in `symbol` (empty:
// none), `known_oi` (for a packet without its own) and `prev_close` (for a
// close that is absent or 0). Every field of `tick` is replaced; false, and the
// tick left as it was, for a packet that gives no tick.
bool packet_tick(const FeedPacket& packet, std::string_view symbol, std::optional<double> known_oi,
                 std::optional<double> prev_close, NormalizedTick& tick);
// The published text of a feed disconnect / data-API code (805 -> "...").
std::string feed_code_text(int code);

// The tick layout of one decoded message: symbol = "symbol" when the message
// carries one (the subscribed symbol), else "<segment>:<id>" for a non-zero
// segment and the id alone otherwise. Nothing for a message without a price.
std::optional<NormalizedTick> normalize_tick(const Json& message);

}  // namespace kestrelvane::dhan

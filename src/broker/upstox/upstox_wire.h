// Upstox REST API (v2, orders v3) on the wire: request builders, reply
// decoders, the instrument master and the symbol forms. No I/O here: the
// adapter sends what these functions build and hands the replies back to them.
//
// Decisions where the published API is silent or differs from what the adapter
// was written against (the adapter keeps its behaviour towards the system):
//  1. Hosts: "api" (https://api.upstox.com) for everything but order writes,
//     "order" (https://api-hft.upstox.com) for place/modify/cancel,
//     "instruments" (https://assets.upstox.com) for the instrument files.
//  2. Instrument master: the published per-exchange CSV files NSE.csv.gz and
//     BSE.csv.gz (each holds all segments of its exchange, so NSE F&O and BSE
//     F&O, where SENSEX options live). There is no published NSE_FO file.
//  3. Option contracts are found by trading symbol first; since the published
//     CSV spells weekly contracts in more than one way, a contract core
//     (NIFTY2531825000CE, NIFTY25MAR25000CE) is also matched on its parts:
//     underlying (the leading letters of the row's trading symbol), expiry
//     date, strike and CE/PE of OPTIDX rows.
//  4. Candles use the version-3 paths (unit + interval): the version-2 paths
//     refuse every interval but 1 and 30 minutes. "120" and "240" are 120 and
//     240 minutes (not 1 minute). Replies come newest first and are turned
//     ascending. A historical range longer than the broker serves per request
//     (1 month up to 15-minute bars, 1 quarter above) is fetched in pieces.
//  5. The place reply carries a list `order_ids` (several when the broker
//     slices an order); the first is the order's id. `order_id` is read too.
//  6. Chain quotes: reply keys are "SEGMENT:TRADINGSYMBOL"; the instrument key
//     is each value's `instrument_token`, which is what results are keyed by.
//  7. Modify: `quantity` is sent only when given and `disclosed_quantity` is
//     not sent (the broker refuses a disclosed quantity of 0).
//  8. Order status "cancelled after market order" ends the order like
//     "cancelled"; every other working status counts as open.
//  9. Errors come as {"status":"error","errors":[{"errorCode"|"error_code",
//     "message"}]}; both spellings are read.
// 10. The feed is reached through the authorise request, which gives a
//     one-time wss address; see upstox_feed.h for the messages.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Utils/date_time.h"
#include "Utils/http_client.h"
#include "Utils/value.h"
#include "broker/BaseBroker.h"
#include "broker/order_book_row.h"
#include "data/candle_frame.h"

namespace kestrelvane::upstox {

// Instrument keys one quote call may name.
inline constexpr std::size_t QUOTE_KEYS_PER_CALL = 500;

inline constexpr std::string_view DEFAULT_API_HOST = "https://api.upstox.com";
inline constexpr std::string_view DEFAULT_ORDER_HOST = "https://api-hft.upstox.com";
inline constexpr std::string_view DEFAULT_INSTRUMENT_HOST = "https://assets.upstox.com";
inline constexpr std::string_view AUTHORIZE_PATH = "/v2/login/authorization/dialog";
inline constexpr std::string_view TOKEN_PATH = "/v2/login/authorization/token";
inline constexpr std::string_view FEED_AUTHORIZE_PATH = "/v3/feed/market-data-feed/authorize";
inline constexpr std::string_view INSTRUMENT_FILES[] = {"/market-quote/instruments/exchange/NSE.csv.gz",
                                                        "/market-quote/instruments/exchange/BSE.csv.gz"};
// Every order carries this tag, followed by a per-order suffix so that a lost
// reply can be told apart from an order that never arrived.
inline constexpr std::string_view ORDER_TAG = "brontivex";
// What a `tag` may hold: no limit is published; a caller's tag is kept to the
// form of our own (letters, digits, '-' and '_', 40 at most). The book gives it
// back as `tag`; `order_timestamp` ("yyyy-MM-dd HH:mm:ss", Indian time) is the
// entry time.
inline constexpr OrderTagRule TAG_RULE{40, "-_"};

// ---------------------------------------------------------------- requests

enum class Host { Api, Order };

struct WireRequest {
  std::string method = "GET";
  Host host = Host::Api;
  std::string path;  // "/v2/user/profile"; instrument keys already percent-encoded
  HttpParams query;
  std::optional<Json> body;
  bool api_version_header = true;  // "Api-Version: 2.0" on the version-2 requests
};

HttpRequest to_http(const WireRequest& request, std::string_view api_host, std::string_view order_host,
                    std::string_view access_token);

WireRequest profile_request();
WireRequest funds_request();
WireRequest positions_request();
WireRequest orderbook_request();
WireRequest order_details_request(const std::string& order_id);
// One request for all keys, joined with ",".
WireRequest quotes_request(const std::vector<std::string>& instrument_keys);
WireRequest feed_authorize_request();

// The system's interval text -> the Upstox interval name (UPSTOX_INTERVAL_MAP);
// anything else "1minute".
std::string upstox_interval(std::string_view interval);

// A candle size as the version-3 paths take it: "minutes"/5, "days"/1, ...
struct CandleUnit {
  std::string unit;
  int interval = 1;
};
// "5minute" -> minutes/5, "day" -> days/1, "week" -> weeks/1, "month" -> months/1;
// anything else minutes/1.
CandleUnit candle_unit(std::string_view upstox_interval_name);
// Days one historical request may span for this size.
int max_days_per_request(const CandleUnit& unit);
WireRequest intraday_candles_request(const std::string& instrument_key, const CandleUnit& unit);
// Dates "YYYY-MM-DD", `to_date` inclusive.
WireRequest historical_candles_request(const std::string& instrument_key, const CandleUnit& unit,
                                       const std::string& to_date, const std::string& from_date);

struct OrderFields {
  long long quantity = 0;
  std::string product = "I";
  double price = 0.0;
  std::string tag;  // ORDER_TAG and its suffix
  std::string instrument_token;
  std::string order_type = "MARKET";  // MARKET, LIMIT, SL, SL-M
  std::string transaction_type = "BUY";
  double trigger_price = 0.0;
};
Json place_order_body(const OrderFields& order);
WireRequest place_order_request(const OrderFields& order);
WireRequest modify_order_request(const std::string& order_id, double price, std::optional<long long> quantity);
WireRequest cancel_order_request(const std::string& order_id);

// ORDER_TAG + "-" + 12 random hex digits.
std::string new_order_tag();
// "MARKET" for 2 and anything unknown, "LIMIT" for 1, "SL-M" for 3.
std::string order_type_text(int order_type);

// ---------------------------------------------------------------- replies

// The reply's `data`, if it is there and not null.
std::optional<Json> data_of(const Json& reply);
// A "success" reply whose `data.order_id` names the order: Upstox's only
// confirmation of a modify or cancel.
bool confirms_order(const Json& reply, std::string_view order_id);
// "errorCode: message" of the first error of an error envelope; empty when none.
std::string error_summary(std::string_view body);
// `available_margin` of `data.equity`; nothing without it.
std::optional<double> available_margin(const Json& funds_reply);
// The `data` list of a successful list reply (an empty one included); anything
// else is no answer.
std::optional<std::vector<Json>> answered_rows(const Json& reply);
// Candles of `data.candles` ([ts, o, h, l, c, v, oi]) ascending by time;
// nothing when there are none. Rows it cannot read are refused (throws).
std::optional<CandleFrame> decode_candles(const Json& reply);
// ltp, bid/ask (price of the first buy/sell depth level), ohlc, volume, oi.
BrokerOptionQuote decode_quote(const Json& value);
// The value of the first entry of the reply's `data` map.
std::optional<Json> first_quote(const Json& reply);
// instrument_token -> value of each entry of the reply's `data` map.
std::vector<std::pair<std::string, Json>> quotes_by_key(const Json& reply);
// The first of `data.order_ids`, else `data.order_id`, as text.
std::optional<std::string> placed_order_id(const Json& reply);
// 2 filled, -1 ended, 1 anything else (decision 8).
int order_status_code(std::string_view status);
// An order-book record as the adapter hands it on: the adapter's fields plus
// the reconciliation fields of broker/order_book_row.h. Its `tradingsymbol`
// is the instrument key, the symbol the system trades with on Upstox; the
// broker's own trading symbol is kept as `broker_tradingsymbol`.
Json orderbook_row(const Json& record);
Json position_row(const Json& record);
// A usable `average_price` of an order record (see usable_price).
std::optional<double> fill_price(const Json& record);

// ---------------------------------------------------------------- instruments

// The contract parts of an option: underlying name, expiry date, strike, CE/PE.
struct OptionContract {
  std::string underlying;  // "NIFTY"
  std::string expiry;      // "2025-03-20"
  long long strike = 0;
  std::string option_type;  // "CE" or "PE"
  std::string key() const;
};
// The fields of a contract core: weekly NIFTY2531825000CE (year, month digit or
// O/N/D, day) or monthly NIFTY25MAR25000CE (the month's expiry is not in the
// core: the date is left empty and matched on year and month).
std::optional<OptionContract> parse_option_core(std::string_view core);

// The joined instrument files: trading symbol -> instrument key (first row
// wins) and option contract -> instrument key.
class InstrumentMaster {
 public:
  // Adds the rows of one CSV file (columns looked up by name). Throws
  // std::runtime_error when `instrument_key` or `tradingsymbol` is missing.
  void add_csv(std::string_view csv_text);
  std::optional<std::string> by_trading_symbol(std::string_view symbol) const;
  std::optional<std::string> by_contract(const OptionContract& contract) const;
  std::size_t size() const { return by_symbol_.size(); }

 private:
  std::unordered_map<std::string, std::string> by_symbol_;
  std::unordered_map<std::string, std::string> by_contract_;  // OptionContract::key()
  std::unordered_map<std::string, std::string> by_month_;     // underlying|YYYY-MM|strike|type -> last expiry's key
  std::unordered_map<std::string, std::string> month_expiry_;  // same key -> its expiry date
};

// ---------------------------------------------------------------- symbols

// The feed key of an index spelling: the listed forms ("NIFTY50-INDEX",
// "NIFTY 50", "BANKNIFTY", "SENSEX" contained in the upper-cased symbol) and
// the index names of the system (NIFTY, FINNIFTY, MIDCPNIFTY, ...); nothing
// for anything else. Option cores are not index spellings.
std::optional<std::string> index_feed_key(std::string_view symbol);
// The index key of one of the system's index names (NIFTY, NIFTY50,
// BANKNIFTY, FINNIFTY, MIDCPNIFTY, SENSEX and their known spellings); nothing
// for anything else.
std::optional<std::string> index_key_of_name(std::string_view symbol);
// "BSE_EQ|" or "NSE_EQ|" + the part after the last ":".
std::string equity_feed_key(std::string_view symbol);
// The symbol of a feed key: "NSE_INDEX|Nifty 50" -> "NSE:Nifty 50".
std::string tick_symbol(std::string_view instrument_key);

// ---------------------------------------------------------------- login

// The dialog address with every value percent-encoded.
std::string login_url(std::string_view api_host, std::string_view api_key, std::string_view redirect_uri);
HttpRequest token_exchange_request(std::string_view api_host, std::string_view code, std::string_view client_id,
                                   std::string_view client_secret, std::string_view redirect_uri);

}  // namespace kestrelvane::upstox

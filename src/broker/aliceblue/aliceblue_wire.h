// Alice Blue ANT API V2 on the wire: request builders, the two-step login,
// reply decoders, the contract master and the NorenWS market-data frames. No
// I/O here: the adapter (and the login helper) send what these functions build
// and hand the replies back to them.
//
// Decisions where the published API is silent or differs from what the adapter
// was written against (the adapter keeps its behaviour towards the system):
//  1. Login is V2 throughout: getAPIEncpkey with the user id, then getUserSID
//     with sha256_hex(user id + API key + encKey). The user id is the first part
//     of the stored "username|password|YOB" text, the API key is `secret_key`;
//     password and year of birth are not sent (V2 has no such login).
//  2. Session lifetime is not published: a session counts 24 hours from issue.
//  3. A session counts as refused only on the broker's session texts ("session
//     expired", "invalid session", "user does not login", ...) or HTTP 401; the
//     bare word "token" is not enough, since Alice Blue calls instruments tokens.
//  4. Funds: the rows' key is `net` (lower case); `Net` is read after it.
//  5. Quotes come from getScripQuoteDetails, renamed to the feed's keys `lp`,
//     `bp1`, `sp1`, `h`, `l`, `o`, `c`, `v`; the REST snapshot has no open
//     interest, so `oi` stays empty.
//  6. Place replies are arrays; the first element is the order's result.
//  7. Cancel sends only `nestOrderNumber`, as the official client does.
//  8. SENSEX and BANKEX options trade on BFO (orders and feed keys).
//  9. Option trading symbols are looked up, never built: every index option
//     row of the contract master is also found by our compact core (weekly and
//     monthly forms) from its Symbol, Expiry Date, Strike Price and Option Type.
//     Index names (NIFTY, NIFTY50-INDEX, ...) find their INDICES.csv row.
// 10. Feed heartbeat: WebSocket pings (as the official client); no text "h".
//     A connect ack other than "OK" is a refusal. `ft` is kept as text.
// 11. Touchline frames `tf` carry only changed fields; the decoder keeps the
//     last value per key, so a price-only frame keeps bid, ask, volume and OI.
// 12. Order-book status texts beyond open/complete/rejected/cancelled are not
//     published; anything else counts as open.
// 13. Rate: the published budget is 1800 requests in 15 minutes for everything
//     but orders (place, modify, cancel), which it leaves unlimited. The
//     adapter keeps that budget over a sliding 15-minute window (so it holds
//     whatever the broker's window boundaries) on top of its per-second pace;
//     order requests pass the budget and are not counted in it.
// 14. `orderTag`: no limits are published; tags are kept to letters and
//     digits, 20 at most. The book gives the tag back as `remarks`. Its entry
//     time `OrderedTime` has no published form: "dd/mm/yyyy hh:mm:ss" or
//     "dd-Mon-yyyy hh:mm:ss", Indian time, are read; any other gives no time.
// 15. A cancel reply is {"stat":"Ok"} without the order number: it counts for
//     the order asked unless it names another one. A modify reply's `Result`
//     names the order and must name the one asked.
// 16. Books (orders, positions) answer a list, or {"stat":"Not_Ok","emsg":"No
//     Data"} when empty; any other refusal is no answer, never an empty book.
#pragma once

#include <cstddef>
#include <istream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Utils/http_client.h"
#include "Utils/value.h"
#include "broker/BaseBroker.h"
#include "broker/json_frame_fields.h"
#include "broker/order_book_row.h"

namespace kestrelvane::aliceblue {

inline constexpr std::string_view DEFAULT_REST_BASE = "https://ant.aliceblueonline.com/rest/AliceBlueAPIService/api/";
inline constexpr std::string_view DEFAULT_FEED_URL = "wss://ws1.aliceblueonline.com/NorenWS/";
inline constexpr std::string_view DEFAULT_CONTRACT_MASTER_BASE =
    "https://v2api.aliceblueonline.com/restpy/static/contract_master/";
inline constexpr std::string_view API_VERSION = "2.0";

inline constexpr std::string_view PATH_ENCRYPTION_KEY = "customer/getAPIEncpkey";
inline constexpr std::string_view PATH_USER_SESSION = "customer/getUserSID";
inline constexpr std::string_view PATH_PROFILE = "customer/accountDetails";
inline constexpr std::string_view PATH_FUNDS = "limits/getRmsLimits";
inline constexpr std::string_view PATH_QUOTE = "ScripDetails/getScripQuoteDetails";
inline constexpr std::string_view PATH_PLACE = "placeOrder/executePlaceOrder";
inline constexpr std::string_view PATH_MODIFY = "placeOrder/modifyOrder";
inline constexpr std::string_view PATH_CANCEL = "placeOrder/cancelOrder";
inline constexpr std::string_view PATH_ORDER_BOOK = "placeOrder/fetchOrderBook";
inline constexpr std::string_view PATH_POSITIONS = "positionAndHoldings/positionBook";
inline constexpr std::string_view PATH_WS_INVALIDATE = "ws/invalidateSocketSess";
inline constexpr std::string_view PATH_WS_CREATE = "ws/createSocketSess";

// The published request budget outside orders.
inline constexpr std::size_t REQUESTS_PER_WINDOW = 1800;
inline constexpr double REQUEST_WINDOW_SECONDS = 15 * 60;
// Whether a request address is one of the order routes the budget leaves out.
bool is_order_route(std::string_view url);

// ---------------------------------------------------------------- session and requests

struct Session {
  std::string user_id;     // upper case
  std::string session_id;  // sessionID of getUserSID
};

// "Bearer <USERID> <sessionID>".
std::string authorization(const Session& session);
// `base` and `path` joined with exactly one "/".
std::string join_url(std::string_view base, std::string_view path);
// A V2 request with the version header; `session` null: no Authorization (login).
HttpRequest get_request(std::string_view base, std::string_view path, const Session* session);
HttpRequest post_request(std::string_view base, std::string_view path, const Json& body, const Session* session);

// ---------------------------------------------------------------- login (V2)

// Step 1: POST customer/getAPIEncpkey {"userId": USERID}.
HttpRequest encryption_key_request(std::string_view base, std::string_view user_id);
// sha256_hex(USERID + api_key + enc_key), lower-case hex.
std::string user_data(std::string_view user_id, std::string_view api_key, std::string_view enc_key);
// Step 2: POST customer/getUserSID {"userId": USERID, "userData": user_data(...)}.
HttpRequest user_session_request(std::string_view base, std::string_view user_id, std::string_view api_key,
                                 std::string_view enc_key);

// What one login step gave: the value (encKey, sessionID) or the broker's
// reason (`emsg`, "HTTP <status>", the transport error), redacted.
struct LoginStep {
  std::optional<std::string> value;
  std::string error;
};
LoginStep parse_encryption_key(const HttpResponse& reply);
LoginStep parse_user_session(const HttpResponse& reply);

// ---------------------------------------------------------------- replies

// `stat` in lower case is "ok".
bool stat_ok(const Json& reply);
// A map whose `stat` is a refusal ("Not_Ok", "Not_ok", "Not ok", any case).
bool stat_refused(const Json& reply);
// The adapter's success test: a map with `stat` "ok" (any case) or `status`
// "success", or a list.
bool is_ok(const Json& reply);
// `emsg` as text ("" when missing or null).
std::string emsg(const Json& reply);
// Whether a lower-cased text is one of the broker's session refusals.
bool is_session_refusal_text(std::string_view lower_text);
// A refused map (or a refused element of a list) whose `emsg` is a session refusal.
std::optional<std::string> session_refusal(const Json& reply);

// The result of one order: a list's first element, a map as it is.
Json order_result(const Json& reply);
// Order number of a place reply: `NOrdNo`, `nOrdNo`, `order_id` (first
// present) of a map, as text; a text reply is itself the number.
std::optional<std::string> order_number(const Json& reply);
// The number after the last ":" of a modify reply's `Result`.
std::optional<std::string> modified_order_number(const Json& reply);
// Whether a modify or cancel reply accepts order `order_id`: a map with
// `stat` "Ok" whose `Result` (or `nestOrderNumber`, `NOrdNo`), when present,
// names that order. A modify reply must name it.
bool confirms_order(const Json& reply, std::string_view order_id, bool must_name);
// Available cash: the first row's `net` (else `Net`) of a list, or of a map.
std::optional<double> available_funds(const Json& reply);
// The map rows of a list reply; anything else (the broker's "No Data" map) none.
std::vector<Json> rows(const Json& reply);
// The rows of a book the broker answered: a list, or its "No Data" refusal
// (an empty book); any other reply (another refusal, a map without rows) is no answer.
std::optional<std::vector<Json>> answered_rows(const Json& reply);
// Why a reply is no answer: "refused: <emsg>", or "reply holds no <what>".
std::string unanswered_reason(const Json& reply, std::string_view what);

// Order-book row fields.
std::string row_order_id(const Json& row);        // Nstordno, nOrdNo, order_id
std::string row_status(const Json& row);          // Status, status (lower case)
std::optional<double> row_fill_price(const Json& row);  // Avgprc, avgprc, average_price; a usable price
// 2 filled, -1 rejected or cancelled, 1 anything else.
int order_status(std::string_view lower_status);
// "COMPLETE", "OPEN", "CANCELLED", "REJECTED".
std::string reconciliation_status(std::string_view lower_status);
// What an `orderTag` may hold (decision 14).
inline constexpr OrderTagRule TAG_RULE{20, ""};
// The tag an order-book row gives back: `remarks`, else `orderTag`; "" when none.
std::string row_tag(const Json& row);
// The reconciliation keys of an order-book row: `Nstordno`, `Trsym`,
// `Trantype`, `Status`, `Qty`, `Avgprc`, `Prc` (the trading symbol is the
// broker's; the adapter puts its own symbol there when it knows the order),
// the tag, `Filledshares` and `OrderedTime`.
ReconciliationFields reconciliation_fields(const Json& row);

// The quote keys the adapter reads (`lp`, `bp1`, `sp1`, `h`, `l`, `o`, `c`,
// `v`, `oi`) from a getScripQuoteDetails reply; empty for a refusal.
std::optional<Json> quote_snapshot(const Json& reply);
BrokerOptionQuote decode_quote(const Json& snapshot);

// ---------------------------------------------------------------- contract master

struct Instrument {
  std::string exchange;        // "NFO", "BFO", "NSE", "BSE"
  std::string token;           // contract-master Token, integer text
  std::string trading_symbol;  // contract-master Trading Symbol (index: its name)
  std::string symbol;          // underlying ("NIFTY"), index name for indices
  std::string expiry;          // "YYYY-MM-DD" or empty
  std::optional<double> strike;
  std::string option_type;  // "CE", "PE" or empty
  long long lot_size = 0;

  // {"exchange", "token", "trading_symbol", "symbol"}.
  Json to_json() const;
  bool operator==(const Instrument&) const = default;
};

// The contract master as the broker publishes it: one CSV per exchange
// (columns looked up by name), INDICES.csv with `exch`, `token`, `symbol`.
// Not thread-safe by itself (the adapter's client guards it).
class ContractMaster {
 public:
  // Adds the rows of one exchange file; gives the number of instruments read.
  std::size_t load_csv(std::istream& in);
  // By exchange and trading symbol (any letter case); an option of an index
  // also by our compact core; an index by any of its names or aliases.
  std::optional<Instrument> find(std::string_view exchange, std::string_view trading_symbol) const;
  std::size_t size() const { return instruments_.size(); }

 private:
  void index(const std::string& key, std::size_t at);
  std::vector<Instrument> instruments_;
  std::unordered_map<std::string, std::size_t> by_key_;  // "EXCH|TEXT"
  std::unordered_map<std::string, std::size_t> indices_;  // upper index name
};

// The files a lookup on `exchange` needs ("NFO" -> NFO.csv; "NSE" -> INDICES.csv
// then NSE.csv; "BFO" -> BFO.csv; "BSE" -> INDICES.csv then BSE.csv).
std::vector<std::string> contract_files_for(std::string_view exchange);

// ---------------------------------------------------------------- orders

struct OrderFields {
  Instrument instrument;
  std::string transtype = "BUY";  // BUY, SELL
  std::string prctyp = "MKT";     // MKT, L, SL, SL-M
  std::string product = "MIS";    // MIS, NRML, CNC
  int qty = 0;
  double price = 0.0;
  std::optional<double> trigger_price;
  std::string order_tag;
};

// The executePlaceOrder body: an array of one order object.
Json place_order_body(const OrderFields& order);
// The modifyOrder body (order type, quantity and price as given).
Json modify_order_body(const OrderFields& order, const std::string& order_id);
Json cancel_order_body(const std::string& order_id);
Json positions_body();  // {"ret": "DAY"}
Json quote_body(const Instrument& instrument);
Json socket_session_body();  // {"loginType": "API"}

// ---------------------------------------------------------------- market-data feed

// sha256_hex(sha256_hex(session id)).
std::string feed_user_token(std::string_view session_id);
// {"t":"c","susertoken":...,"actid":"<USERID>_API","uid":"<USERID>_API","source":"API"}.
std::string connect_frame(const Session& session);
// "NFO|43214".
std::string feed_key(const Instrument& instrument);
// {"t":"t","k":"NFO|1#NSE|26000"} (subscribe) or {"t":"u","k":...}.
std::string touchline_frame(const std::vector<std::string>& keys, bool subscribe);

// One decoded server frame.
struct FeedEvent {
  enum class Kind { ConnectAck, ConnectRefused, Tick, Ignored };
  Kind kind = Kind::Ignored;
  Json tick;          // Tick: the merged tick (see FeedBook::decode)
  std::string error;  // ConnectRefused: the server's text
};

// Keeps the last touchline values per feed key and turns server frames into
// events. A tick carries `symbol` (the subscribed symbol, else the feed key),
// `exchange`, `token`, `ltp`, `best_bid_price`, `best_ask_price`, `volume`,
// `oi`, `open`, `high`, `low`, `prev_close`, `ltt` (the feed time), numbers as
// numbers; missing fields are left out. A "tk"/"dk" snapshot starts a key's
// values afresh, a "tf"/"df" change updates the fields it carries. Not
// thread-safe (one feed thread).
class FeedBook {
 public:
  FeedBook();
  // Feed key -> the application symbol to put on its ticks.
  void name(const std::string& key, const std::string& symbol);
  // Throws on a frame that is not JSON.
  FeedEvent decode(std::string_view frame);

  // The typed road: a touchline frame read straight from its text into the
  // same book, its tick into `tick` as normalize_tick would make it of the
  // Tick event decode() gives.
  enum class Typed {
    Tick,     // `tick` filled
    NoPrice,  // decode() would give a Tick that normalises to nothing (a price of 0)
    Ignored,  // decode() would give Ignored (no price known yet, no key)
    Other,    // not a touchline frame, or a form only the map spells: call decode()
  };
  Typed decode_typed(std::string_view frame, NormalizedTick& tick);
  void clear();

 private:
  struct Touchline {
    std::optional<double> ltp, best_bid_price, best_ask_price, volume, oi, open, high, low, prev_close;
    std::optional<std::string> ltt, trading_symbol;
  };
  Touchline& touchline(const std::string& key, bool snapshot);

  std::unordered_map<std::string, Touchline> last_;
  std::unordered_map<std::string, std::string> names_;
  JsonFrameFields fields_;
  std::string exchange_, token_, key_, ltt_;
};

// Tick normalisation of the adapter's raw tick (a map): price `ltp`, else
// `LTP` when `ltp` is missing, 0 or empty; symbol from `symbol` (an instrument
// map -> "NFO:"/"NSE:" + its trading symbol; a text without ":" -> "NFO:" for
// options and futures, else "NSE:"; a text with ":" kept). Nothing without a price.
std::optional<NormalizedTick> normalize_tick(const Json& raw);

}  // namespace kestrelvane::aliceblue

// A loopback stand-in for the Kite Connect v3 REST host, answering in the
// published shapes: `{"status":"success","data":...}` on success and
// `{"status":"error","message":...,"error_type":...}` with the HTTP status Kite
// uses on refusal. It keeps an account the test sets and the requests change:
// margins, quotes, candles per instrument token, an instrument list (CSV,
// optionally gzip-encoded), positions, and an order book with per-order
// histories (placed orders enter it, cancels and modifications extend it).
//
// Every request must carry `X-Kite-Version: 3` and
// `Authorization: token <api_key>:<access_token>`; a wrong or expired token gets
// HTTP 403 `TokenException`, as Kite answers.
//
// Extending: add_route() installs a handler for one "METHOD path" that is asked
// before the built-in routes (e.g. the login exchange POST /session/token with
// needs_auth = false). Faults queued per "METHOD path" come before both.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Utils/clock.h"
#include "Utils/value.h"
#include "support/loopback_rest_fake.h"

namespace kestrelvane::test {

struct KiteRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;
  std::multimap<std::string, std::string> form;
  std::multimap<std::string, std::string> headers;
  Instant at;  // now_utc() when it arrived (the test's fake clock when one is installed)

  // First value of a query or form field (query first), or empty.
  std::string param(const std::string& name) const;
  bool has(const std::string& name) const;
  std::vector<std::string> all(const std::string& name) const;  // every query value of a repeated field
  std::string header(const std::string& name) const;
};

class FakeKiteServer : public LoopbackRestFake<KiteRequest, LoopbackReply> {
 public:
  using Request = KiteRequest;
  using Reply = LoopbackReply;
  using Handler = std::function<Reply(const Request&)>;

  static constexpr const char* DEFAULT_API_KEY = "kite-api-key";
  static constexpr const char* DEFAULT_TOKEN = "kite-access-token";

  explicit FakeKiteServer(std::string api_key = DEFAULT_API_KEY, std::string access_token = DEFAULT_TOKEN);
  ~FakeKiteServer();

  // --- session
  void set_access_token(std::string token);  // the one token accepted from now on (revives an expired session)
  void expire_session();                     // every token refused from now on
  std::string api_key() const;
  void add_route(const std::string& method, const std::string& path, Handler handler, bool needs_auth = true);
  // The login exchange POST /session/token: takes `request_token` once with
  // checksum = sha256_hex(api_key + request_token + api_secret) and hands out
  // the accepted access token; else 403 TokenException.
  void set_login(std::string api_secret, std::string request_token);

  // --- account the test sets
  void set_live_balance(std::optional<double> rupees);  // nothing: no `available.live_balance`
  void set_profile(Json data);
  void set_quote(const std::string& key, Json row);  // key "NFO:NIFTY2532022500CE"
  void set_positions(Json net);
  // Candle rows [[ts text, o, h, l, c, v], ...] of an instrument token, any interval.
  void set_candles(long long instrument_token, Json rows);
  // Instruments: the default list (five indices, a few NFO/BFO options) plus added rows.
  void add_instrument(long long token, const std::string& tradingsymbol, const std::string& exchange,
                      const std::string& segment = "NFO-OPT", const std::string& name = "");
  void set_instruments_csv(std::string csv);
  void gzip_instruments(bool on);
  // Placed orders fill at once at this price (else they stay OPEN).
  using LoopbackRestFake::fill_orders_at;
  // The next `n` placed orders enter the book but their reply is HTTP 504
  // NetworkException (a lost reply), or with `cut_lost_replies(true)` a
  // connection cut before any reply.
  using LoopbackRestFake::lose_order_replies;
  void cut_lost_replies(bool on);
  using LoopbackRestFake::lag_book;
  // An order with this status history (oldest first) under `order_id`.
  void add_order(const std::string& order_id, const std::vector<std::string>& statuses, Json fields = Json::object());

  // --- how the exchange treats orders (each on top of fill_orders_at)
  // MARKET orders fill at this price; `filled_fraction` below 1 fills that
  // share of the quantity (whole lots of `lot`) and the exchange cancels the
  // rest (status CANCELLED with the filled part, as Kite shows it). Nothing:
  // back to fill_orders_at.
  void fill_market_orders_at(std::optional<double> price, double filled_fraction = 1.0, long long lot = 1);
  // LIMIT orders rest OPEN (fill_orders_at no longer fills them); with a
  // delay, each fills at its own price that many seconds after it was placed.
  void rest_limit_orders(bool rest, std::optional<double> fill_after_seconds = std::nullopt);
  // The next LIMIT order fills only `shares` of its quantity (at the fill
  // price) and rests OPEN with the rest until it is cancelled.
  void fill_next_limit_in_part(long long shares);
  // The next `n` placed orders are REJECTED with `message` (status_message).
  void reject_next_orders(int n, std::string message);
  // Every SELL is refused before it enters the book: HTTP 400 InputException
  // with `message` (as the RMS answers); nothing: sells are taken again.
  void refuse_sells(std::optional<std::string> message);
  // The order book and the per-order histories (GET /orders...) answer HTTP
  // 503 NetworkException until the clock reaches `until`.
  void make_book_unreadable_until(std::optional<Instant> until);
  // Where filled orders show their average price: in the book and in each
  // order's history (the default), in the history only, or nowhere (only a
  // quote of the contract then tells a price). Fills() keeps the true prices.
  enum class FillPrices { Everywhere, HistoryOnly, Nowhere };
  void show_fill_prices(FillPrices where);
  // The exchange's next day: the book and the order histories show only the
  // orders placed from now on (Kite keeps a day's orders). order_book() and
  // fills() keep every day's.
  void start_next_day();
  // Positions follow the filled orders (net quantity per contract, MIS), unless set_positions was called.
  void net_positions_from_fills(bool on);
  // Called after an order entered the book and before its reply goes out
  // (on the server's thread, without the fake's lock): a test can end the
  // placing process there.
  void on_order_placed(std::function<void(const Json& order)> hook);
  // Money bought and sold over every filled order: shares and value per side.
  struct Fills {
    long long bought = 0, sold = 0;
    double buy_value = 0.0, sell_value = 0.0;
  };
  Fills fills() const;

  // --- faults, answered before the normal reply of that route, in order
  void enqueue_reply(const std::string& method, const std::string& path, int http_status, std::string body,
                     std::string content_type = "application/json");
  void enqueue_error(const std::string& method, const std::string& path, int http_status,
                     const std::string& error_type, const std::string& message);

  // --- what arrived: requests(), requests_to(method, path)
  Json order_book() const;
  std::vector<std::string> order_history_statuses(const std::string& order_id) const;

  // Kite's shapes.
  static std::string success(const Json& data);
  static std::string error_body(const std::string& error_type, const std::string& message);
  // A quote row with five depth levels a side (zeros past the first).
  static Json quote_row(double ltp, double bid, double ask, double volume = 0, double oi = 0);
  static std::string default_instruments_csv();

  // Instrument tokens of the default list.
  static constexpr long long NIFTY_50 = 256265;
  static constexpr long long NIFTY_BANK = 260105;
  static constexpr long long NIFTY_FIN_SERVICE = 257801;
  static constexpr long long NIFTY_MID_SELECT = 288009;
  static constexpr long long SENSEX = 265;
  static constexpr long long NIFTY_22500_CE = 2560002;   // NFO:NIFTY2532022500CE
  static constexpr long long NIFTY_22500_PE = 2560258;   // NFO:NIFTY2532022500PE
  static constexpr long long NIFTY_25000_CE = 2560514;   // NFO:NIFTY2531825000CE
  static constexpr long long BANKNIFTY_48000_CE = 2560770;  // NFO:BANKNIFTY25MAR48000CE
  static constexpr long long SENSEX_75000_CE = 2561029;  // BFO:SENSEX2531875000CE

 private:
  Reply answer(const Request& r);
  Reply place(const Request& r);
  Reply modify_or_cancel(const Request& r, const std::string& id);
  Reply historical(const Request& r, const std::string& rest);
  Reply instruments() const;
  Json order_row(const std::string& id, const std::string& status) const;
  bool known_instrument(const std::string& exchange, const std::string& symbol, long long* token) const;

  // guarded by mutex_
  std::string api_key_;
  std::string token_;
  bool expired_ = false;
  std::string login_secret_;
  std::string login_request_token_;
  std::map<std::string, std::pair<Handler, bool>> routes_;
  std::optional<double> live_balance_ = 100000.0;
  Json profile_;
  std::map<std::string, Json> quotes_;
  Json positions_ = Json::array();
  std::map<long long, Json> candles_;
  std::string instruments_csv_;
  bool gzip_instruments_ = false;
  long long next_order_ = 250317000000001LL;
  std::vector<std::string> order_ids_;                  // placement order
  std::map<std::string, Json> orders_;                  // id -> current fields
  std::map<std::string, std::vector<std::string>> histories_;  // id -> statuses
  std::optional<double> market_fill_price_;
  double market_fill_fraction_ = 1.0;
  long long market_fill_lot_ = 1;
  bool rest_limits_ = false;
  std::optional<double> limit_fill_after_;
  long long limit_part_ = 0;
  std::map<std::string, Instant> fill_at_;  // resting order -> when it fills
  std::map<std::string, Instant> placed_at_;  // placed order -> when it was placed (lag_book)
  bool cut_lost_ = false;
  int rejects_ = 0;
  std::string reject_message_;
  std::optional<std::string> sells_refused_;
  std::optional<Instant> book_down_until_;
  FillPrices fill_prices_shown_ = FillPrices::Everywhere;
  std::set<std::string> earlier_days_;  // orders of an earlier day
  bool positions_from_fills_ = false;
  bool positions_set_ = false;
  std::function<void(const Json&)> placed_hook_;
  void advance_orders();       // the caller holds mutex_
  Json net_positions() const;  // the caller holds mutex_
};

}  // namespace kestrelvane::test

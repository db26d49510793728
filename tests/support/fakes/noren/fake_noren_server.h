// A loopback Noren order-management host, as Shoonya or Flattrade run it:
// the REST routes (POST "<base>/<Route>" with the jData/jKey form; bodies
// percent-encoded whole or SDK-style raw JSON both accepted), the login routes
// (Shoonya /QuickAuth with its digests and TOTP; Shoonya's OAuth /GenAcsTok
// with its checksum; Flattrade's token exchange /trade/apitoken) and the JSON
// feed (connect and acknowledgement, touchline subscribe with "tk" snapshots,
// "tf" ticks pushed by the test, heartbeat).
//
// Flavours: Shoonya with QuickAuth (".../NorenWClientTP/", session as jKey,
// feed "t":"c"/"ck"); Shoonya with OAuth (".../NorenWClientAPI/", session only
// as "Authorization: Bearer", refused with HTTP 403, feed "t":"a" with
// "accesstoken"/"ak"); Flattrade (".../PiConnectAPI/", jKey, feed "a"/"ak").
// Replies follow the published shapes: numbers as text, lists as bare arrays
// whose rows carry "stat":"Ok", refusals as {"stat":"Not_Ok","emsg":...},
// an unknown session as "Session Expired :  Invalid Session Key".
//
// The account (funds, scrips, quotes, candles, orders) is set by the test and
// changed by the requests. Threads: served on the servers' own threads; every
// public method may be called from the test thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Utils/clock.h"
#include "Utils/value.h"
#include "support/fake_ws_server.h"
#include "support/loopback_rest_fake.h"

namespace kestrelvane::test {

struct NorenRequest {
  std::string route;  // "/PlaceOrder"
  Json jdata;         // parsed jData (null when missing or unreadable)
  std::string jkey;
  bool has_jkey = false;
  std::string authorization;  // the header as sent
  std::string body;  // as sent
};

struct NorenReply {
  int status = 200;
  Json body;
  bool cut = false;
};

class FakeNorenServer : public LoopbackRestFake<NorenRequest, NorenReply> {
 public:
  enum class Flavour { Shoonya, ShoonyaOAuth, Flattrade };
  using Request = NorenRequest;

  explicit FakeNorenServer(Flavour flavour = Flavour::Shoonya, std::string user_id = "FA12345",
                           std::string token = "noren-session-token");
  ~FakeNorenServer();

  // "http://127.0.0.1:<port>/NorenWClientTP/" (OAuth ".../NorenWClientAPI/", Flattrade ".../PiConnectAPI/").
  std::string rest_base() const;
  // "ws://127.0.0.1:<port>/NorenWSTP/" (OAuth ".../NorenWSAPI/", Flattrade ".../PiConnectWSAPI/").
  std::string feed_url() const;
  // Flattrade's token exchange address.
  std::string apitoken_url() const;
  void stop();

  // --- the account the test sets
  void set_token(std::string token);  // the one session accepted from now on ("": none)
  std::string token() const;
  // QuickAuth accepts exactly this password, API key (in appkey) and TOTP secret.
  void set_login(std::string password, std::string api_key, std::string totp_secret);
  // /GenAcsTok accepts `code` once, with the checksum of this client id and
  // secret, and answers `issued_token` (then the session) with `expires_in`.
  void set_oauth(std::string client_id, std::string secret, std::string code, std::string issued_token,
                 std::string expires_in = "1742227200");
  // The token exchange accepts `request_code` once and answers `issued_token`.
  void set_apitoken(std::string api_key, std::string api_secret, std::string request_code,
                    std::string issued_token);
  void set_cash(std::optional<double> cash);  // nothing: Limits without "cash"
  void add_scrip(const std::string& exch, const std::string& tsym, const std::string& token);
  void set_quote(const std::string& token, Json fields);  // fields of the GetQuotes reply
  // Bars of a token as {epoch s, o, h, l, c, v}; answered newest first.
  void set_candles(const std::string& token, const std::vector<std::vector<double>>& bars);
  using LoopbackRestFake::fill_orders_at;
  void add_order_row(Json row);
  void set_positions(Json rows);
  // The replies of the next `n` placed orders are cut off; the orders enter the
  // book unless `enter_book` is false (the request was lost on its way).
  void lose_order_replies(int n, bool enter_book = true);
  using LoopbackRestFake::fail_order_replies;
  using LoopbackRestFake::lag_book;
  // The next reply of `route` is `body` (HTTP `status`), before the normal one.
  void enqueue_reply(const std::string& route, Json body, int status = 200);
  // Market orders ("MKT") fill at once at this price; nothing: as fill_orders_at.
  void fill_market_orders_at(std::optional<double> price);
  // The next limit order ("LMT") fills only `shares` of its quantity (at the
  // fill price) and rests OPEN with the rest until it is cancelled.
  void fill_next_limit_in_part(long long shares);
  // Every sell is refused before it enters the book (Not_Ok with `message`);
  // nothing: sells are taken again.
  void refuse_sells(std::optional<std::string> message);
  // /OrderBook answers HTTP 502 until the clock reaches `until`.
  void make_book_unreadable_until(std::optional<Instant> until);
  // /PositionBook follows the filled orders (net quantity per contract) unless set_positions was called.
  void net_positions_from_fills(bool on);
  // Whether /OrderBook gives a filled order's average price (avgprc); without
  // it only a quote of the contract tells a price. order_book() and fills()
  // keep the true prices.
  void show_fill_prices(bool on);
  // The exchange's next day: /OrderBook shows only the orders placed from now
  // on. order_book() and fills() keep every day's.
  void start_next_day();
  // Called after an order entered the book and before its reply goes out
  // (on the server's thread, without the fake's lock).
  void on_order_placed(std::function<void(const Json& order)> hook);
  // Shares and value bought and sold over every filled order.
  struct Fills {
    long long bought = 0, sold = 0;
    double buy_value = 0.0, sell_value = 0.0;
  };
  Fills fills() const;

  // --- what arrived: requests(), requests_to(route)
  std::vector<Request> requests_to(const std::string& route) const;
  Json order_book() const;

  // --- feed
  FakeWsServer& feed() { return ws_; }
  bool has_subscription(const std::string& key) const;  // "NFO|43210"
  std::vector<std::string> feed_frames() const;         // texts received
  // A "tf" tick of `key` ("NFO|43210") at `ltp`, with `extra` fields.
  void push_tick(const std::string& key, double ltp, Json extra = Json::object());

  static Json not_ok(const std::string& emsg);
  static constexpr const char* SESSION_EXPIRED = "Session Expired :  Invalid Session Key";

 private:
  using Reply = NorenReply;
  Reply answer(const Request& r);
  Reply login(const Request& r);
  std::vector<Json> feed_reply(const std::string& text);
  Json order_row(const std::string& id) const;

  Flavour flavour_;
  FakeWsServer ws_;

  // guarded by mutex_
  std::string user_id_;
  std::string token_;
  std::string password_ = "secret-pass";
  std::string api_key_ = "FA12345_U";
  std::string totp_secret_ = "JBSWY3DPEHPK3PXP";
  std::string ft_api_key_, ft_api_secret_, ft_code_, ft_issued_;
  std::string oa_client_, oa_secret_, oa_code_, oa_issued_, oa_expires_;
  std::optional<double> cash_ = 100000.0;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> scrips_;  // exch -> (tsym, token)
  std::map<std::string, Json> quotes_;
  std::map<std::string, std::vector<std::vector<double>>> candles_;
  Json orders_ = Json::array();
  Json positions_ = Json::array();
  long long next_order_ = 25031700000101LL;
  bool lost_enter_book_ = true;
  std::optional<Instant> book_down_until_;
  std::optional<double> market_fill_price_;
  std::optional<std::string> sells_refused_;
  long long limit_part_ = 0;
  bool positions_from_fills_ = false;
  bool positions_set_ = false;
  bool fill_prices_shown_ = true;
  std::size_t day_starts_at_ = 0;  // the first of orders_ placed today
  std::map<std::string, Instant> placed_at_;  // placed order -> when it was placed (lag_book)
  std::function<void(const Json&)> placed_hook_;
  Json net_positions() const;  // the caller holds mutex_
  std::set<std::string> subscriptions_;
  std::vector<std::string> feed_frames_;
};

}  // namespace kestrelvane::test

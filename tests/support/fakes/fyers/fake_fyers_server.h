// A loopback stand-in for the Fyers API v3 REST host (trading paths under
// /api/v3, data paths under /data), answering in the published reply shapes:
// `{"s":"ok","code":..., ...}` on success, `{"s":"error","code":<n>,"message":...}`
// with a non-2xx status on refusal. It keeps an account (funds, quotes, candles,
// order book, positions) that the test sets and the requests change (placed
// orders enter the book, cancels end them). Faults queued per "METHOD path" are
// answered before the normal behaviour.
//
// Every request must carry `Authorization: <app_id>:<token>`; anything else gets
// HTTP 401 with code -8, as Fyers answers an expired token.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Utils/value.h"
#include "support/loopback_rest_fake.h"

namespace kestrelvane::test {

struct FyersRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;
  Json body;  // parsed JSON body, null when none
  std::string authorization;

  std::string param(const std::string& name) const;
};

struct FyersReply {
  int status = 200;
  Json body;
};

class FakeFyersServer : public LoopbackRestFake<FyersRequest, FyersReply> {
 public:
  using Request = FyersRequest;

  FakeFyersServer(std::string app_id = "XC4XXXXM-100", std::string token = "fyers-token");
  ~FakeFyersServer();

  // --- account the test sets
  void set_token(std::string token);  // the one token accepted from now on
  void set_available_balance(double equity_amount);
  void drop_available_balance_row();
  void set_quote(const std::string& ticker, Json v);  // `v` of the quotes reply
  void set_candles(Json rows);                        // [[epoch s, o, h, l, c, v], ...]
  void add_order_row(Json row);
  void set_positions(Json rows);
  // The fytoken the symbol-token service gives `ticker` (unknown tickers are invalid).
  void set_fytoken(const std::string& ticker, std::string fytoken);
  // Placed orders are filled at once at this price (else they stay pending, status 6).
  using LoopbackRestFake::fill_orders_at;
  // The next `n` placed orders enter the book but their reply is HTTP 500 (a lost reply).
  using LoopbackRestFake::lose_order_replies;

  // --- login: POST /api/v3/validate-authcode (no Authorization) takes
  // appIdHash = sha256_hex(app_id + ":" + app_secret) and a code issued here,
  // once; it answers with the accepted token and `refresh_token`.
  void set_login(std::string app_secret, std::string auth_code, std::string refresh_token = "fyers-refresh");

  // --- faults, answered before the normal reply of that route, in order
  void enqueue_reply(const std::string& method, const std::string& path, int http_status, Json body);
  void enqueue_error(const std::string& method, const std::string& path, int code, const std::string& message,
                     int http_status = 400);

  // --- what arrived: requests(), requests_to(method, path)
  Json order_book() const;

  static Json error_body(int code, const std::string& message);

 private:
  using Reply = FyersReply;
  Reply answer(const Request& r);
  Reply orders_sync(const Request& r);
  Reply validate_authcode(const Request& r);

  // guarded by mutex_
  std::string app_id_;
  std::string token_;
  std::optional<double> equity_ = 100000.0;
  std::map<std::string, Json> quotes_;
  std::map<std::string, std::string> fytokens_;
  Json candles_ = Json::array();
  Json orders_ = Json::array();
  Json positions_ = Json::array();
  long long next_order_ = 25031800001LL;
  std::string app_secret_;
  std::string auth_code_;
  std::string refresh_token_;
};

}  // namespace kestrelvane::test

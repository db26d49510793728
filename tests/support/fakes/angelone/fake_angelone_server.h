// A loopback stand-in for Angel One SmartAPI: the REST host (login, token
// renewal, profile, funds, candles, quotes, orders, order book, positions,
// logout) and the instrument-list host (the same server), answering in the
// published shapes: {"status":true,"message":"SUCCESS","errorcode":"","data":...}
// on success, {"status":false,"message":...,"errorcode":"AB...","data":null} on
// refusal, the gateway's {"success":false,"message":"Invalid Token",
// "errorCode":"AG8001","data":""} for a session it does not know, and HTTP 403
// with a plain-text body when rate-limited.
//
// Login: POST loginByPassword needs X-PrivateKey == api key, the client code,
// the MPIN and the TOTP of the secret at now_utc() (or the code set with
// accept_totp). Success hands out the session's jwt, refresh and feed tokens;
// generateTokens with the refresh token renews them. Secure routes need
// "Authorization: Bearer <jwt>" of the current session.
//
// Threads: requests are served on the server's pool; every public method may be
// called from the test thread at any time.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "Utils/value.h"
#include "support/loopback_rest_fake.h"

namespace kestrelvane::test {

struct AngelOneRequest {
  std::string method;
  std::string path;
  Json body;  // parsed JSON body, null when none
  std::string authorization;
  std::string api_key;  // X-PrivateKey
  std::string content_type;
};

class FakeAngelOneServer : public LoopbackRestFake<AngelOneRequest, LoopbackReply> {
 public:
  using Request = AngelOneRequest;
  struct Session {
    std::string jwt_token;
    std::string refresh_token;
    std::string feed_token;
  };

  FakeAngelOneServer(std::string client_code = "A123456", std::string api_key = "angel-api-key");
  ~FakeAngelOneServer();

  // base_url(): REST and instrument host alike

  // --- login
  void set_credentials(std::string mpin, std::string totp_secret_base32);
  void accept_totp(std::optional<std::string> code);  // a fixed code instead of the secret's
  void set_session(Session s);                        // the session the secure routes accept
  Session session() const;
  // Secure routes answer the gateway's AG8001 envelope with this HTTP status (0: accept again).
  void expire_session(int http_status = 401);
  // The next `n` requests get HTTP 403 "Access denied because of exceeding access rate".
  void rate_limit_next(int n);

  // --- account and data
  void set_available_cash(std::string text);
  void set_candles(Json rows);  // [["2025-03-17T09:15:00+05:30", o, h, l, c, v], ...]; served within from..to
  void set_quote(const std::string& token, Json full_row);
  void set_scrip_master(std::string json_text);
  void add_order_row(Json row);
  void set_positions(Json rows);
  // Placed orders fill at once at this price (else they stay "open").
  using LoopbackRestFake::fill_orders_at;
  // The next `n` placed orders enter the book but their reply is HTTP 502 (a lost reply).
  using LoopbackRestFake::lose_order_replies;

  // --- faults, answered before the normal reply of "METHOD path", in order
  void enqueue_reply(const std::string& method, const std::string& path, int http_status, Json body);
  void enqueue_refusal(const std::string& method, const std::string& path, const std::string& code,
                       const std::string& message);

  // --- what arrived: requests(), requests_to(path)
  Json order_book() const;

  static Json ok(Json data);
  static Json refusal(const std::string& code, const std::string& message);

 private:
  using Reply = LoopbackReply;
  Reply answer(const Request& r);
  Reply secure(const Request& r);
  Reply login(const Request& r);
  Reply new_session();  // renumbers the session and answers its tokens
  Json candles_between(const Json& body) const;

  // guarded by mutex_
  std::string client_code_;
  std::string api_key_;
  std::string mpin_ = "1234";
  std::string totp_secret_ = "JBSWY3DPEHPK3PXP";
  std::optional<std::string> fixed_totp_;
  Session session_{"jwt-1", "refresh-1", "feed-1"};
  int renewals_ = 1;
  int expired_status_ = 0;
  int rate_limited_ = 0;
  std::string available_cash_ = "100000.00";
  Json candles_ = Json::array();
  std::map<std::string, Json> quotes_;
  std::string scrip_master_ = "[]";
  Json orders_ = Json::array();
  Json positions_;  // null: "no positions" as Angel answers it
  long long next_order_ = 250317000000001LL;
};

}  // namespace kestrelvane::test

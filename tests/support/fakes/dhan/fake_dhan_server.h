// A loopback stand-in for the DhanHQ API v2 REST host (paths under /v2) and
// the scrip-master host (/api-data/api-scrip-master.csv), answering in the
// published shapes: raw JSON on success, {"errorType","errorCode",
// "errorMessage"} with a 4xx status on refusal. It keeps an account (funds,
// quotes, candles, order book, positions) that the test sets and the requests
// change (placed orders enter the book, cancels end them). Faults queued per
// "METHOD path" are answered before the normal behaviour.
//
// Every /v2 request must carry `access-token: <token>`; anything else gets
// HTTP 401 DH-901, as Dhan answers an expired or invalid token. Quote calls
// need `client-id` and are refused with 429 DH-904 when they come less than a
// second apart on the process clock (now_utc, so a test's fake clock counts).
//
// Other routes (e.g. the consent and token routes of auth.dhan.co) are added
// with add_route; they are answered before everything else, without the
// token check.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Utils/clock.h"
#include "Utils/value.h"
#include "support/loopback_rest_fake.h"

namespace kestrelvane::test {

struct DhanRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;
  std::multimap<std::string, std::string> headers;
  std::string raw_body;
  Json body;  // parsed JSON body, null when none

  std::string param(const std::string& name) const;
  std::string header(const std::string& name) const;  // any letter case
};

class FakeDhanServer : public LoopbackRestFake<DhanRequest, LoopbackReply> {
 public:
  using Request = DhanRequest;
  using Reply = LoopbackReply;  // body sent as it is
  using Handler = std::function<Reply(const Request&)>;

  // One contract of the default scrip master.
  struct Contract {
    std::string exchange;  // "NSE", "BSE"
    std::string segment;   // "I", "D", "E"
    std::string security_id;
    std::string instrument;  // "INDEX", "OPTIDX", "EQUITY"
    std::string trading_symbol;
    std::string expiry;  // "2025-03-18" or ""
    double strike = 0.0;
    std::string option_type;  // "CE", "PE", "XX"
    std::string underlying;
  };

  FakeDhanServer(std::string client_id = "1000000001", std::string token = "dhan-token");
  ~FakeDhanServer();

  // --- routes of other hosts (login helpers): answered first, no token check
  void add_route(const std::string& method, const std::string& path, Handler handler);

  // --- the account the test sets
  void set_token(std::string token);  // the one token accepted from now on
  void set_available_balance(std::optional<double> rupees);  // nothing: the field is absent
  // The default master: NIFTY/BANKNIFTY/SENSEX index rows, NIFTY weekly
  // options of 2025-03-18 (22500 CE 43885, 22500 PE 43886, 22550 CE 43887), a
  // monthly NIFTY 22500 CE of 2025-03-27 (43890), a SENSEX 75000 CE of
  // 2025-03-20 on BSE (873412) and an equity row.
  static std::vector<Contract> default_contracts();
  static std::string scrip_master_csv(const std::vector<Contract>& contracts);
  void set_scrip_master(std::string csv);
  void set_scrip_master_status(int status);  // e.g. 500: the download fails
  void set_quote(const std::string& segment, const std::string& security_id, Json value);
  // 1-minute (or any) bars of an instrument: [[epoch s, o, h, l, c, v], ...].
  void set_candles(const std::string& security_id, Json rows);
  void set_daily_candles(const std::string& security_id, Json rows);
  void add_order_row(Json row);
  void set_positions(Json rows);
  // Placed orders are filled at once at this price (else they stay PENDING).
  using LoopbackRestFake::fill_orders_at;
  // The next `n` placed orders enter the book but their reply is a 502 gateway page.
  using LoopbackRestFake::lose_order_replies;

  // --- faults, answered before the normal reply of that route, in order
  void enqueue_reply(const std::string& method, const std::string& path, Reply reply);
  void enqueue_error(const std::string& method, const std::string& path, int http_status, const std::string& code,
                     const std::string& message, const std::string& type = "Input_Exception");

  // --- what arrived: requests(), requests_to(method, path)
  Json order_book() const;

  static Json error_body(const std::string& code, const std::string& message,
                         const std::string& type = "Input_Exception");

 private:
  Reply answer(const Request& r);
  Reply place(const Request& r);
  Reply candles(const Request& r, bool daily);
  Json* find_order(const std::string& id);

  // guarded by mutex_
  std::string client_id_;
  std::string token_;
  std::optional<double> balance_ = 100000.0;
  std::string master_csv_;
  int master_status_ = 200;
  std::map<std::string, Json> quotes_;  // "<segment>|<id>"
  std::map<std::string, Json> candles_;
  std::map<std::string, Json> daily_;
  Json orders_ = Json::array();
  Json positions_ = Json::array();
  long long next_order_ = 112111182045LL;
  std::optional<Instant> last_quote_;
  std::map<std::string, Handler> extra_routes_;
};

}  // namespace kestrelvane::test

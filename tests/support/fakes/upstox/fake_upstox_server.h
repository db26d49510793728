// A loopback stand-in for the Upstox hosts: the API host (version 2 and 3
// paths), the order host (/v3/order/...), the instrument-file host and the
// login token exchange, all on one port. Replies have the published shapes:
// {"status":"success","data":...} on success (order calls add
// "metadata":{"latency":...}), {"status":"error","errors":[{"errorCode",
// "error_code","message",...}]} with a 4xx/5xx status on refusal; the token
// exchange answers a bare object.
//
// It keeps an account the test sets and the requests change (placed orders
// enter the book and are filled at once or stay open, cancels end them), the
// instrument files (a few NIFTY, BANKNIFTY and SENSEX contracts by default),
// quotes and candles per instrument key, and the one-time feed address.
//
// Every request but the instrument files and the token exchange must carry
// "Authorization: Bearer <token>"; anything else gets HTTP 401 with
// UDAPI100050. Faults queued per "METHOD path" are answered first; a route set
// with on() replaces the built-in one (further login routes, odd replies).
//
// Threads: requests are served on the server's own threads; every public
// method may be called from the test at any time.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Utils/value.h"
#include "support/loopback_rest_fake.h"

namespace kestrelvane::test {

struct UpstoxRequest {
  std::string method;
  std::string path;                                // decoded
  std::multimap<std::string, std::string> params;  // query and form fields, decoded
  std::multimap<std::string, std::string> headers;
  std::string body;
  Json json;  // parsed JSON body, null when none

  std::string param(const std::string& name) const;
  std::string header(const std::string& name) const;
};

struct UpstoxReply {
  int status = 200;
  Json body;
  std::string raw;  // sent instead of body when not empty (instrument files)
  std::string content_type = "application/json";

  UpstoxReply() = default;
  UpstoxReply(int http_status, Json json_body) : status(http_status), body(std::move(json_body)) {}
};

class FakeUpstoxServer : public LoopbackRestFake<UpstoxRequest, UpstoxReply> {
 public:
  using Request = UpstoxRequest;
  using Reply = UpstoxReply;
  using Handler = std::function<Reply(const Request&)>;

  // A contract row of the instrument files.
  struct Instrument {
    std::string instrument_key;  // "NSE_FO|43885"
    std::string tradingsymbol;   // "NIFTY2532022500CE"
    std::string name;
    std::string expiry;  // "2025-03-20" or empty
    double strike = 0.0;
    int lot_size = 0;
    std::string instrument_type;  // OPTIDX, INDEX, EQ
    std::string option_type;      // CE, PE or empty
    std::string segment;          // NSE_FO, NSE_INDEX, BSE_FO, ...
  };

  explicit FakeUpstoxServer(std::string token = "upstox-token");
  ~FakeUpstoxServer();

  // Replaces (or adds) the route "METHOD path".
  void on(const std::string& method, const std::string& path, Handler handler);

  // --- account
  void set_token(std::string token);  // the one bearer token accepted from now on
  void set_available_margin(std::optional<double> rupees);  // nothing: no equity part
  // Instrument rows, per file ("NSE" or "BSE"); the defaults are replaced.
  void set_instruments(const std::string& exchange, std::vector<Instrument> rows);
  static std::vector<Instrument> default_instruments(const std::string& exchange);
  // `value` of the full-quote reply for that key (instrument_token and symbol filled in).
  void set_quote(const std::string& instrument_key, Json value);
  // Candle rows [iso time, o, h, l, c, v, oi] of a key, any order; served newest first.
  void set_candles(const std::string& instrument_key, Json rows);
  void set_positions(Json records);
  void add_order(Json record);
  // Placed orders are filled at once at this price (else they stay "open").
  using LoopbackRestFake::fill_orders_at;
  // The next `n` placed orders enter the book but their reply is HTTP 500.
  using LoopbackRestFake::lose_order_replies;
  // The ws:// address the feed authorisation hands out (a one-time code is appended).
  void set_feed_url(std::string url);
  // The authorisation code the token exchange accepts once, and the token it gives.
  void set_login_code(std::string code, std::string token);

  // --- faults
  void enqueue_reply(const std::string& method, const std::string& path, int status, Json body);
  void enqueue_error(const std::string& method, const std::string& path, int status, const std::string& code,
                     const std::string& message);

  // --- what arrived: requests(), requests_to(method, path)
  Json order_book() const;
  std::vector<std::string> feed_codes() const;  // codes handed out by the feed authorisation

  static Json error_body(const std::string& code, const std::string& message);

 private:
  Reply answer(const Request& r);
  Reply place(const Request& r);
  Reply candles(const Request& r);
  Reply quotes(const Request& r);
  std::string instrument_file(const std::string& exchange) const;
  const Instrument* instrument(const std::string& key) const;

  // guarded by mutex_
  std::string token_;
  std::map<std::string, Handler> routes_;
  std::optional<double> margin_ = 100000.0;
  std::map<std::string, std::vector<Instrument>> instruments_;
  std::map<std::string, Json> quotes_;
  std::map<std::string, Json> candles_;
  Json positions_ = Json::array();
  Json orders_ = Json::array();
  long long next_order_ = 250317000000001LL;
  std::string feed_url_;
  std::vector<std::string> feed_codes_;
  std::map<std::string, std::string> login_codes_;
};

}  // namespace kestrelvane::test

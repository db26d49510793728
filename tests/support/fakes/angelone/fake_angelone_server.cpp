/*
 * Runs an HTTP server that plays a broker with login, token renewal, market data and an order
 * book. The constructor's handler builds a Request and answer() takes it through the gates in
 * order: queued faults, rate limit, content type, API key and session. login() and the renewal
 * route both end in new_session(), whose tokens the client must send from then on, and secure()
 * serves the account and order routes. Script setters and answers share the state under mutex_,
 * which answer() holds for the whole request.
 */
#include "support/fakes/angelone/fake_angelone_server.h"

#include <httplib.h>

#include "Utils/clock.h"
#include "Utils/totp.h"
#include "broker/angelone/angelone_wire.h"

namespace kestrelvane::test {

namespace {

namespace wire = kestrelvane::angelone;

// Numbers and strings compare as the same text, 43214 and "43214" alike. Null, booleans, arrays
// and objects become empty.
std::string angelone_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return "";
}

// A body that is missing, malformed or not an object reads as empty fields, so callers test for ""
// and need no shape check.
std::string field(const Json& body, const char* key) {
  return body.is_object() ? angelone_text(body.value(key, Json())) : std::string();
}

// "2025-03-17T09:15:00+05:30" -> "2025-03-17 09:15" (the request's form).
std::string minute_of(const std::string& iso) {
  std::string s = iso.substr(0, 16);
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  return s;
}

}  // namespace

// Wraps data in the success envelope; refusal() builds its counterpart with a null data.
Json FakeAngelOneServer::ok(Json data) {
  return Json{{"status", true}, {"message", "SUCCESS"}, {"errorcode", ""}, {"data", std::move(data)}};
}

Json FakeAngelOneServer::refusal(const std::string& code, const std::string& message) {
  return Json{{"status", false}, {"message", message}, {"errorcode", code}, {"data", nullptr}};
}

FakeAngelOneServer::FakeAngelOneServer(std::string client_code, std::string api_key)
    : client_code_(std::move(client_code)), api_key_(std::move(api_key)) {
  auto h = [this](const httplib::Request& req, httplib::Response& res) {
    if (answer_broken_route(req.method, req.path, res)) return;
    Request r;
    r.method = req.method;
    r.path = req.path;
    if (!req.body.empty()) r.body = Json::parse(req.body, nullptr, false);
    r.authorization = req.get_header_value("Authorization");
    r.api_key = req.get_header_value("X-PrivateKey");
    r.content_type = req.get_header_value("Content-Type");
    send_reply(res, answer(r));
  };
  http_.start("FakeAngelOneServer", {"GET", "POST"}, h);
}

// Stops the server while the members its handler uses are still alive.
FakeAngelOneServer::~FakeAngelOneServer() { stop(); }

// One lock covers both, so a login cannot meet the new PIN with the old secret.
void FakeAngelOneServer::set_credentials(std::string mpin, std::string totp_secret_base32) {
  std::lock_guard lock(mutex_);
  mpin_ = std::move(mpin);
  totp_secret_ = std::move(totp_secret_base32);
}

// A set code replaces the time-based one in login(); nullopt goes back to computing it from the
// secret.
void FakeAngelOneServer::accept_totp(std::optional<std::string> code) { set(fixed_totp_, std::move(code)); }

void FakeAngelOneServer::set_session(Session s) { set(session_, std::move(s)); }

FakeAngelOneServer::Session FakeAngelOneServer::session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

// Stays in force through a login or renewal, since new_session() leaves it alone. Passing 0 lifts
// it.
void FakeAngelOneServer::expire_session(int http_status) { set(expired_status_, http_status); }

void FakeAngelOneServer::rate_limit_next(int n) { set(rate_limited_, n); }

void FakeAngelOneServer::set_available_cash(std::string value) { set(available_cash_, std::move(value)); }

void FakeAngelOneServer::set_candles(Json rows) { set(candles_, std::move(rows)); }

void FakeAngelOneServer::set_quote(const std::string& token, Json full_row) {
  std::lock_guard lock(mutex_);
  quotes_[token] = std::move(full_row);
}

void FakeAngelOneServer::set_scrip_master(std::string json_text) { set(scrip_master_, std::move(json_text)); }

void FakeAngelOneServer::add_order_row(Json row) {
  std::lock_guard lock(mutex_);
  orders_.push_back(std::move(row));
}

void FakeAngelOneServer::set_positions(Json rows) { set(positions_, std::move(rows)); }

// The key built here must equal the one answer() builds from the request, so method and path have
// to be spelled as the client sends them.
void FakeAngelOneServer::enqueue_reply(const std::string& method, const std::string& path, int http_status,
                                       Json body) {
  queue_fault(route_key(method, path), Reply::json(http_status, body));
}

// These refusals travel with HTTP 200, so the client has to read the body to notice them.
void FakeAngelOneServer::enqueue_refusal(const std::string& method, const std::string& path, const std::string& code,
                                         const std::string& message) {
  enqueue_reply(method, path, 200, refusal(code, message));
}

Json FakeAngelOneServer::order_book() const {
  std::lock_guard lock(mutex_);
  return orders_;
}

FakeAngelOneServer::Reply FakeAngelOneServer::answer(const Request& r) {
  std::lock_guard lock(mutex_);
  record(r);
  // Taken first, so a queued reply needs no valid headers or session and uses up none of the
  // rate-limited count.
  if (auto fault = take_fault(route_key(r.method, r.path))) return *fault;
  if (rate_limited_ > 0) {
    --rate_limited_;
    return {403, "Access denied because of exceeding access rate", "text/plain"};
  }
  // The instrument file needs no content type, key or session, but it does count against the rate
  // limit above.
  if (r.path == wire::SCRIP_MASTER_PATH) return {200, scrip_master_};
  // The gateway refuses any API request, body or not, that does not name JSON.
  if (!r.content_type.starts_with("application/json")) return {415, "Unsupported Media Type", "text/plain"};
  if (r.api_key != api_key_) return {200, refusal("AG8004", "Invalid API Key").dump()};
  if (r.path == wire::LOGIN_PATH) return login(r);
  if (r.path == wire::GENERATE_TOKENS_PATH) {
    // The empty check matters because a request without the field reads as "", which would
    // otherwise match a session that has no refresh token yet.
    if (field(r.body, "refreshToken") != session_.refresh_token || session_.refresh_token.empty())
      return {200, refusal("AB8050", "Invalid Refresh Token").dump()};
    return new_session();
  }
  // A wrong token gives 401, and a scripted expiry gives its own status. The body uses "success"
  // and "errorCode" here, unlike the envelope of refusal().
  if (expired_status_ != 0 || r.authorization != "Bearer " + session_.jwt_token)
    return {expired_status_ != 0 ? expired_status_ : 401,
            Json{{"success", false}, {"message", "Invalid Token"}, {"errorCode", "AG8001"}, {"data", ""}}.dump()};
  return secure(r);
}

FakeAngelOneServer::Reply FakeAngelOneServer::login(const Request& r) {
  // When no code can be computed this is empty, and the check below then refuses the login.
  const std::string expected = fixed_totp_ ? *fixed_totp_ : totp_now(totp_secret_, now_utc()).value_or("");
  // This refusal carries its status as the text "false" and its data as the text "null", not as a
  // JSON boolean and null.
  if (field(r.body, "clientcode") != client_code_ || field(r.body, "password") != mpin_)
    return {200, Json{{"status", "false"}, {"message", "Login Id or password is invalid"}, {"errorcode", "AB1007"},
                      {"data", "null"}}
                     .dump()};
  // Without the empty check, a request lacking "totp" would match an empty expected code.
  if (expected.empty() || field(r.body, "totp") != expected)
    return {200, refusal("AB1050", "Invalid totp").dump()};
  return new_session();
}

FakeAngelOneServer::Reply FakeAngelOneServer::new_session() {
  // The counter makes new tokens differ from the last ones: 1 gives jwt-1, refresh-1 and feed-1.
  // The previous jwt and refresh token stop being accepted at once.
  ++renewals_;
  const std::string n = std::to_string(renewals_);
  session_ = Session{"jwt-" + n, "refresh-" + n, "feed-" + n};
  return {200, ok(Json{{"jwtToken", session_.jwt_token},
                       {"refreshToken", session_.refresh_token},
                       {"feedToken", session_.feed_token}})
                   .dump()};
}

Json FakeAngelOneServer::candles_between(const Json& body) const {
  const std::string from = field(body, "fromdate");
  const std::string to = field(body, "todate");
  Json rows = Json::array();
  for (const auto& row : candles_) {
    const std::string t = minute_of(angelone_text(row[0]));
    // Both ends are included. Comparing text works because the format is fixed width with the year
    // first, so "2025-03-17 09:15" sorts before "2025-03-17 09:20".
    if (t >= from && t <= to) rows.push_back(row);
  }
  return rows;
}

// Expects answer() to hold the lock and to have checked key and session already.
FakeAngelOneServer::Reply FakeAngelOneServer::secure(const Request& r) {
  if (r.path == wire::PROFILE_PATH)
    return {200, ok(Json{{"clientcode", client_code_}, {"name", "TEST USER"}, {"exchanges", {"NSE", "NFO", "BFO"}},
                         {"products", {"MARGIN", "INTRADAY"}}})
                     .dump()};
  if (r.path == wire::LOGOUT_PATH) return {200, ok("").dump()};
  if (r.path == wire::RMS_PATH)
    return {200, ok(Json{{"net", available_cash_}, {"availablecash", available_cash_}, {"m2mrealized", "0.00"}})
                     .dump()};
  if (r.path == wire::CANDLES_PATH) {
    Json rows = candles_between(r.body);
    // A range without candles is answered as a refusal, not as an empty list.
    if (rows.empty()) return {200, refusal("AB1004", "Something Went Wrong, Please Try After Sometime").dump()};
    return {200, ok(rows).dump()};
  }
  if (r.path == wire::QUOTE_PATH || r.path == std::string(wire::QUOTE_PATH) + "/") {
    Json fetched = Json::array(), unfetched = Json::array();
    if (r.body.is_object() && r.body.contains("exchangeTokens") && r.body["exchangeTokens"].is_object())
      for (const auto& [exchange, tokens] : r.body["exchangeTokens"].items())
        for (const auto& t : tokens) {
          // Looked up by token alone; the exchange is just echoed back for tokens that have no
          // quote.
          auto it = quotes_.find(angelone_text(t));
          if (it != quotes_.end()) fetched.push_back(it->second);
          else unfetched.push_back(Json{{"exchange", exchange}, {"symbolToken", angelone_text(t)}});
        }
    return {200, ok(Json{{"fetched", fetched}, {"unfetched", unfetched}}).dump()};
  }
  // An empty order book is sent as null data.
  if (r.path == wire::ORDER_BOOK_PATH) return {200, ok(orders_.empty() ? Json() : orders_).dump()};
  if (r.path == wire::POSITIONS_PATH) return {200, ok(positions_).dump()};
  if (r.path == wire::PLACE_PATH) {
    // The first field that is missing or empty is named in the refusal, and nothing enters the
    // book.
    for (const char* k : {"variety", "tradingsymbol", "symboltoken", "transactiontype", "exchange", "ordertype",
                          "producttype", "duration", "quantity"})
      if (field(r.body, k).empty()) return {200, refusal("AB1008", std::string("Invalid ") + k).dump()};
    const std::string id = std::to_string(next_order_++);
    // Varieties other than NORMAL stay open even when a fill price is set.
    const bool filled = fill_price_.has_value() && field(r.body, "variety") == "NORMAL";
    // Prices are stored as numbers and quantities as text. An empty price becomes "0" first
    // because std::stod throws on empty text.
    Json row{{"variety", field(r.body, "variety")},
             {"ordertype", field(r.body, "ordertype")},
             {"producttype", field(r.body, "producttype")},
             {"duration", field(r.body, "duration")},
             {"price", std::stod(field(r.body, "price").empty() ? "0" : field(r.body, "price"))},
             {"triggerprice", std::stod(field(r.body, "triggerprice").empty() ? "0" : field(r.body, "triggerprice"))},
             {"quantity", field(r.body, "quantity")},
             {"tradingsymbol", field(r.body, "tradingsymbol")},
             {"transactiontype", field(r.body, "transactiontype")},
             {"exchange", field(r.body, "exchange")},
             {"symboltoken", field(r.body, "symboltoken")},
             {"ordertag", field(r.body, "ordertag")},
             {"averageprice", filled ? *fill_price_ : 0.0},
             {"filledshares", filled ? field(r.body, "quantity") : "0"},
             {"unfilledshares", filled ? "0" : field(r.body, "quantity")},
             {"orderid", id},
             {"text", ""},
             {"status", filled ? "complete" : "open"},
             {"orderstatus", filled ? "complete" : "open"},
             {"updatetime", "17-Mar-2025 10:00:00"},
             {"uniqueorderid", "u-" + id}};
    // Stored before the reply faults, so an order whose reply is lost or lacks an id can still be
    // found in the book.
    orders_.push_back(row);
    if (take_lost_reply()) return {502, "<html>Bad Gateway</html>", "text/html"};
    if (take_unnamed_reply()) return {200, ok(Json{{"script", field(r.body, "tradingsymbol")}}).dump()};
    return {200, ok(Json{{"script", field(r.body, "tradingsymbol")}, {"orderid", id}, {"uniqueorderid", "u-" + id}})
                     .dump()};
  }
  if (r.path == wire::MODIFY_PATH || r.path == wire::CANCEL_PATH) {
    const std::string id = field(r.body, "orderid");
    for (auto& row : orders_)
      if (angelone_text(row["orderid"]) == id) {
        // Tests orderstatus, which a modify leaves at "open" while status becomes "modified". An
        // order can thus be modified again or cancelled later.
        if (row["orderstatus"] != "open") return {200, refusal("AB1013", "Order not found").dump()};
        if (r.path == wire::CANCEL_PATH) {
          row["status"] = "cancelled";
          row["orderstatus"] = "cancelled";
        } else {
          // The price is replaced even when the request has none, in which case it becomes 0.
          row["price"] = std::stod(field(r.body, "price").empty() ? "0" : field(r.body, "price"));
          row["status"] = "modified";
        }
        return {200, ok(Json{{"orderid", id}, {"uniqueorderid", "u-" + id}}).dump()};
      }
    return {200, refusal("AB1013", "Order not found").dump()};
  }
  return {404, refusal("AB2000", "Error not specified").dump()};
}

}  // namespace kestrelvane::test

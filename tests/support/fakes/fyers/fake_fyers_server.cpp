/*
 * Serves a small in-memory account over HTTP. The handler set up in the constructor turns each
 * request that no broken route claims into a FyersRequest and hands it to answer(), which records
 * it, checks the Authorization text, gives queued faults their turn and then picks the reply by
 * method and path. Order writes go on to orders_sync() and the login exchange to
 * validate_authcode(). The setters and answer() share the account fields under mutex_, and the two
 * helpers run with that lock already held, so they must not take it again.
 */
#include "support/fakes/fyers/fake_fyers_server.h"

#include <httplib.h>

#include <algorithm>

#include "Utils/digest.h"
#include "Utils/time_utils.h"

namespace kestrelvane::test {

namespace {

// Compared letter for letter with the `resolution` parameter. "D" and "1D" are separate entries,
// so both spellings pass while "1d" is refused.
constexpr const char* RESOLUTIONS[] = {"5S", "10S", "15S", "30S", "45S", "1",   "2",   "3",   "5",  "10",
                                       "15", "20",  "30",  "45",  "60",  "120", "180", "240", "D",  "1D"};
constexpr const char* PRODUCT_TYPES[] = {"CNC", "INTRADAY", "MARGIN", "CO", "BO"};

// N is deduced from the array itself, so a list can gain or lose entries without a count to keep
// in step.
template <std::size_t N>
bool one_of(const char* const (&list)[N], const std::string& v) {
  for (const char* x : list)
    if (v == x) return true;
  return false;
}

// Rows and requests may hold an id as a string or as a number. dump() on a string would keep its
// quotes, so strings are taken as they are; 25031800001 and "25031800001" then compare equal.
std::string id_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

std::string FyersRequest::param(const std::string& name) const { return first_value(query, name); }

// Only the body is built here. The HTTP status is chosen apart by the caller, as the same code may
// go out with different statuses.
Json FakeFyersServer::error_body(int code, const std::string& message) {
  return Json{{"s", "error"}, {"code", code}, {"message", message}};
}

FakeFyersServer::FakeFyersServer(std::string app_id, std::string token)
    : app_id_(std::move(app_id)), token_(std::move(token)) {
  auto h = [this](const httplib::Request& req, httplib::Response& res) {
    // Returning here means the request does not reach answer(), so answer() does not record it and
    // no queued fault is used up.
    if (answer_broken_route(req.method, req.path, res)) return;
    Request r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.query.emplace(k, v);
    // With exceptions off, malformed JSON becomes a discarded value instead of throwing. That
    // value is not an object, so the is_object() checks further on refuse it; an empty body leaves
    // `body` null with the same result.
    if (!req.body.empty()) r.body = Json::parse(req.body, nullptr, false);
    // A missing header reads as an empty string, which cannot match because the expected text has
    // at least the colon.
    r.authorization = req.get_header_value("Authorization");
    const Reply reply = answer(r);
    res.status = reply.status;
    res.set_content(reply.body.dump(), "application/json");
  };
  http_.start("FakeFyersServer", {"GET", "POST", "DELETE", "PATCH"}, h);
}

// The request handler holds `this`, so stop() is called here, while the members it reads still
// exist.
FakeFyersServer::~FakeFyersServer() { stop(); }

void FakeFyersServer::set_token(std::string token) { set(token_, std::move(token)); }

void FakeFyersServer::set_available_balance(double equity_amount) { set(equity_, equity_amount); }

// Leaves the row with id 10 out of the funds reply altogether, which differs from a balance of 0.
// A later set_available_balance() brings it back.
void FakeFyersServer::drop_available_balance_row() {
  std::lock_guard lock(mutex_);
  equity_.reset();
}

// A second call for the same ticker replaces the whole value. The "symbol" field need not be
// given, as the quotes reply fills it in.
void FakeFyersServer::set_quote(const std::string& ticker, Json v) {
  std::lock_guard lock(mutex_);
  quotes_[ticker] = std::move(v);
}

void FakeFyersServer::set_candles(Json rows) { set(candles_, std::move(rows)); }

void FakeFyersServer::add_order_row(Json row) {
  std::lock_guard lock(mutex_);
  orders_.push_back(std::move(row));
}

void FakeFyersServer::set_positions(Json rows) { set(positions_, std::move(rows)); }

void FakeFyersServer::set_fytoken(const std::string& ticker, std::string fytoken) {
  std::lock_guard lock(mutex_);
  fytokens_[ticker] = std::move(fytoken);
}

// The key must be spelled as answer() builds it from the request, so `path` is the full path
// without a query string, such as "/api/v3/funds".
void FakeFyersServer::enqueue_reply(const std::string& method, const std::string& path, int http_status, Json body) {
  queue_fault(route_key(method, path), Reply{http_status, std::move(body)});
}

void FakeFyersServer::enqueue_error(const std::string& method, const std::string& path, int code,
                                    const std::string& message, int http_status) {
  enqueue_reply(method, path, http_status, error_body(code, message));
}

// Returns a copy with the tags as they were placed; the "2:" prefix is added only to the rows of
// the GET reply.
Json FakeFyersServer::order_book() const {
  std::lock_guard lock(mutex_);
  return orders_;
}

// The three values change under one lock, so an exchange under way sees either the old set or the
// new one. Calling it again arms a fresh code after the last one was used.
void FakeFyersServer::set_login(std::string app_secret, std::string auth_code, std::string refresh_token) {
  std::lock_guard lock(mutex_);
  app_secret_ = std::move(app_secret);
  auth_code_ = std::move(auth_code);
  refresh_token_ = std::move(refresh_token);
}

// Runs under the lock of answer(). The grant type is checked first, then the hash, then the code,
// so a request with several mistakes is told about the first in that order. A refused attempt
// leaves the code usable.
FakeFyersServer::Reply FakeFyersServer::validate_authcode(const Request& r) {
  const Json& b = r.body;
  if (!b.is_object() || b.value("grant_type", "") != "authorization_code")
    return {400, error_body(-370, "Please provide valid grant type")};
  if (b.value("appIdHash", "") != sha256_hex(app_id_ + ":" + app_secret_))
    return {400, error_body(-371, "Please provide sha256 hash of appId and app secret")};
  const std::string code = b.value("code", "");
  if (code.empty()) return {400, error_body(-374, "Please provide authorization code.")};
  // Once a code is used auth_code_ is empty, so a second exchange with it gets the same 401 as a
  // wrong code.
  if (auth_code_.empty() || code != auth_code_) return {401, error_body(-16, "Could not authenticate the user")};
  auth_code_.clear();  // single use
  return {200, Json{{"s", "ok"}, {"code", 200}, {"message", ""}, {"access_token", token_},
                    {"refresh_token", refresh_token_}}};
}

// The login route is handled before the Authorization check because a client has no token yet at
// that point. On the other routes the fault queue comes after that check, so a request with a
// stale token gets 401 and leaves the queued fault for the next good request.
FakeFyersServer::Reply FakeFyersServer::answer(const Request& r) {
  std::lock_guard lock(mutex_);
  record(r);
  const std::string route = route_key(r.method, r.path);
  if (route == "POST /api/v3/validate-authcode") {
    if (auto fault = take_fault(route)) return *fault;
    return validate_authcode(r);
  }
  if (r.authorization != app_id_ + ":" + token_)
    return {401, error_body(-8, "Your token has expired. Please generate a token")};
  if (auto fault = take_fault(route)) return *fault;
  if (route == "GET /api/v3/profile")
    return {200,
            Json{{"s", "ok"},
                 {"code", 200},
                 {"message", ""},
                 {"data",
                  {{"fy_id", "XY12345"}, {"name", "TEST USER"}, {"display_name", "Test"},
                   {"email_id", "user@example.invalid"}}}}};
  if (route == "GET /api/v3/funds") {
    Json rows = Json::array();
    const char* titles[] = {"Total Balance", "Utilized Amount", "Clear Balance", "Realized Profit and Loss",
                            "Collaterals",   "Fund Transfer",   "Receivables",   "Adhoc Limit",
                            "Limit at start of the day"};
    // Ids run from 1 while the titles are indexed from 0, hence id - 1. These nine rows stay at
    // zero, so a client that reads the wrong row sees 0 and not the balance.
    for (int id = 1; id <= 9; ++id)
      rows.push_back({{"id", id}, {"title", titles[id - 1]}, {"equityAmount", 0.0}, {"commodityAmount", 0.0}});
    if (equity_)
      rows.push_back({{"id", 10}, {"title", "Available Balance"}, {"equityAmount", *equity_}, {"commodityAmount", 0.0}});
    return {200, Json{{"s", "ok"}, {"code", 200}, {"message", ""}, {"fund_limit", rows}}};
  }
  if (route == "GET /data/history") {
    // Checked before the candles are looked at, so a bad resolution is refused even when no bars
    // are set. Symbol and date range are not read: the same bars answer whatever was asked.
    if (!one_of(RESOLUTIONS, r.param("resolution")))
      return {400, error_body(-300, "Invalid resolution")};
    if (candles_.empty()) return {200, Json{{"s", "no_data"}, {"message", "No data found"}, {"candles", Json::array()}}};
    return {200, Json{{"s", "ok"}, {"candles", candles_}}};
  }
  if (route == "GET /data/quotes") {
    Json d = Json::array();
    std::string symbols = r.param("symbols");
    // The number of symbols is the number of commas plus one: 49 commas make 50 symbols and pass,
    // 50 commas make 51 and are refused.
    if (std::count(symbols.begin(), symbols.end(), ',') >= 50)
      return {400, error_body(-300, "Symbol limit exceeded: at most 50 symbols per request")};
    std::size_t start = 0;
    // The `<=` lets a trailing comma through: for "A," start becomes 2, equal to the size, where
    // substr still gives an empty text. Empty pieces are skipped, so "A,,B" yields two rows.
    while (start <= symbols.size()) {
      const std::size_t comma = symbols.find(',', start);
      const std::string sym = symbols.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!sym.empty()) {
        if (auto q = quotes_.find(sym); q != quotes_.end()) {
          // Works on a copy, so adding "symbol" does not alter the stored quote.
          Json v = q->second;
          v["symbol"] = sym;
          d.push_back({{"n", sym}, {"s", "ok"}, {"v", v}});
        } else {
          // An unknown ticker fails in its own row while the reply as a whole stays 200 and "ok",
          // so a client has to check the status of the rows too.
          d.push_back({{"n", sym}, {"s", "error"}, {"v", {{"code", -300}, {"errmsg", "Unknown ticker"}}}});
        }
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return {200, Json{{"s", "ok"}, {"code", 200}, {"d", d}}};
  }
  // Matched on the path alone; orders_sync() sorts out the methods and answers 405 to those it
  // does not take.
  if (r.path == "/api/v3/orders/sync") return orders_sync(r);
  if (route == "POST /data/symbol-token") {
    if (!r.body.is_object() || !r.body.contains("symbols") || !r.body["symbols"].is_array())
      return {400, error_body(-50, "Invalid input")};
    Json valid = Json::object();
    Json invalid = Json::array();
    // Unknown tickers do not fail the request: they are listed under invalidSymbol beside the ones
    // that were found.
    for (const auto& sym : r.body["symbols"]) {
      const std::string t = sym.is_string() ? sym.get<std::string>() : sym.dump();
      if (auto it = fytokens_.find(t); it != fytokens_.end()) valid[t] = it->second;
      else invalid.push_back(t);
    }
    return {200, Json{{"s", "ok"}, {"code", 200}, {"validSymbol", valid}, {"invalidSymbol", invalid}}};
  }
  if (route == "GET /api/v3/orders") {
    const std::string id = r.param("id");
    Json rows = Json::array();
    // The live book shows a tag behind a numeric prefix, and an order without one as "Untagged".
    for (Json row : orders_)
      if (id.empty() || id_text(row["id"]) == id) {
        // The row is a copy, so the prefix does not pile up in the book. A tag "abc" is shown as
        // "2:abc" and an empty one as "2:Untagged".
        const std::string tag = row.value("orderTag", std::string());
        row["orderTag"] = "2:" + (tag.empty() ? std::string("Untagged") : tag);
        rows.push_back(std::move(row));
      }
    return {200, Json{{"s", "ok"}, {"code", 200}, {"message", ""}, {"orderBook", rows}}};
  }
  if (route == "GET /api/v3/positions")
    return {200, Json{{"s", "ok"}, {"code", 200}, {"netPositions", positions_}, {"overall", Json::object()}}};
  if (route == "DELETE /api/v3/positions") {
    const std::string id = r.body.is_object() && r.body.contains("id") ? id_text(r.body["id"]) : "";
    for (auto it = positions_.begin(); it != positions_.end(); ++it)
      if (id_text((*it)["id"]) == id) {
        // erase() invalidates the iterator, so the loop must be left at once. Exiting the same
        // position again finds no row and gets -397.
        positions_.erase(it);
        return {200, Json{{"s", "ok"}, {"code", 200}, {"message", "Position exited"}}};
      }
    return {400, error_body(-397, "Position quantity is zero")};
  }
  return {404, error_body(-96, "An unexpected error occurred. Please contact support.")};
}

// Changes or adds a row of the order book. The statuses it tells apart are 6 for pending, 2 for
// traded and 1 for cancelled; a PATCH or DELETE is accepted only at 6. Runs under the lock of
// answer().
FakeFyersServer::Reply FakeFyersServer::orders_sync(const Request& r) {
  const Json& b = r.body;
  if (!b.is_object()) return {400, error_body(-50, "Invalid input")};
  const std::string id = b.contains("id") ? id_text(b["id"]) : "";
  // Gives a pointer into orders_ so that the row is changed in place. It holds only until the
  // array grows or shrinks, which the PATCH and DELETE branches do not cause.
  auto find = [&]() -> Json* {
    for (auto& row : orders_)
      if (id_text(row["id"]) == id) return &row;
    return nullptr;
  };
  if (r.method == "PATCH" || r.method == "DELETE") {
    Json* row = find();
    if (!row) return {400, error_body(-209, "Please provide a valid order number")};
    if ((*row)["status"] == 1) return {400, error_body(-161, "This order has already been cancelled")};
    if ((*row)["status"] == 2) return {400, error_body(-162, "This order has already been traded")};
    // Whatever is not 1, 2 or 6 by now is answered as rejected, including a status that a test put
    // in through add_order_row().
    if ((*row)["status"] != 6) return {400, error_body(-164, "This order has already been rejected")};
    if (r.method == "DELETE") {
      (*row)["status"] = 1;
      return {200, Json{{"s", "ok"}, {"code", 1103}, {"message", "Successfully cancelled order"}, {"id", id}}};
    }
    // Only the limit price is taken over; other fields of a PATCH are ignored though the reply
    // reports success. A change does not fill the order either.
    if (b.contains("limitPrice")) (*row)["limitPrice"] = b["limitPrice"];
    return {200, Json{{"s", "ok"}, {"code", 1102}, {"message", "Successfully modified order"}, {"id", id}}};
  }
  if (r.method != "POST") return {405, error_body(-96, "method")};
  // The defaults are values the checks below refuse, so a missing field ends in the same error as
  // an invalid one.
  const int type = b.value("type", 0);
  const int side = b.value("side", 0);
  const long long qty = b.value("qty", 0LL);
  if (type < 1 || type > 4) return {400, error_body(-101, "Please provide a valid order type")};
  if (side != 1 && side != -1) return {400, error_body(-313, "Please provide a valid side")};
  if (qty <= 0) return {400, error_body(-310, "Please provide a valid qty")};
  if (!one_of(PRODUCT_TYPES, b.value("productType", std::string())))
    return {400, error_body(-314, "Please provide a valid productType")};
  const std::string validity = b.value("validity", std::string());
  if (validity != "DAY" && validity != "IOC") return {400, error_body(-326, "Please provide a valid validity")};
  // Type 3 needs only a stop price, type 4 needs both prices. A type 4 order with neither is told
  // about the limit price first.
  if (type == 4 && b.value("limitPrice", 0.0) <= 0.0)
    return {400, error_body(-315, "Please provide a valid price for stop limit order")};
  if ((type == 3 || type == 4) && b.value("stopPrice", 0.0) <= 0.0)
    return {400, error_body(-390, "Please provide a valid stop price")};
  // Taken after the checks, so refused orders use up no number.
  const std::string order_id = std::to_string(next_order_++);
  // The direct b["productType"] relies on the check above: reading an absent key of a const Json
  // is undefined, and one_of() has already refused an order without it.
  Json row = {{"id", order_id},
              {"symbol", b.value("symbol", std::string())},
              {"qty", qty},
              {"filledQty", 0},
              {"type", type},
              {"side", side},
              {"productType", b["productType"]},
              {"limitPrice", b.value("limitPrice", 0.0)},
              {"stopPrice", b.value("stopPrice", 0.0)},
              {"tradedPrice", 0.0},
              {"status", 6},
              {"message", ""},
              {"orderTag", b.value("orderTag", std::string())},
              // entry time as the live book writes it: Indian wall clock, "17-Mar-2025 10:00:00"
              {"orderDateTime", ist_now().strftime("%d-%b-%Y %H:%M:%S")}};
  // Fills the whole quantity at the set price, without comparing it with the order's own limit or
  // stop price.
  if (fill_price_) {
    row["status"] = 2;
    row["filledQty"] = qty;
    row["tradedPrice"] = *fill_price_;
  }
  // The row enters the book before the reply faults are tried, so an order whose reply is a 500 or
  // has no id can still be found in the book, as a client recovering from a lost reply needs.
  orders_.push_back(row);
  if (take_lost_reply()) return {500, error_body(500, "Internal server error")};
  if (take_unnamed_reply()) return {200, Json{{"s", "ok"}, {"code", 1101}}};
  return {200, Json{{"s", "ok"}, {"code", 1101}, {"message", "Successfully placed order"}, {"id", order_id}}};
}

}  // namespace kestrelvane::test

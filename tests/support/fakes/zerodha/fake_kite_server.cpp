/*
 * Answers Kite-style REST calls from an account held in memory, so that a test can script each
 * outcome and then read back what happened. The HTTP handler set up in the constructor turns each
 * request into a KiteRequest and passes it to answer(), which checks queued faults, headers and
 * added routes before the built-in ones. place() writes an order's fields, status history and id
 * into shared maps; the book, history, fills and position code derive their views from those maps,
 * and the last status in a history is the order's current one. Test controls change the same state
 * from other threads, so mutex_ guards it, and the private helpers rely on answer() already
 * holding it. Delayed fills have no timer: they are applied when the next request arrives.
 */
#include "support/fakes/zerodha/fake_kite_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "Utils/date_time.h"
#include "Utils/digest.h"
#include "Utils/gzip.h"
#include "Utils/time_utils.h"

namespace kestrelvane::test {

namespace {

// Twelve columns. known_instrument() reads the token, symbol and exchange by position (0, 2 and
// 11), so rows added elsewhere must keep this order.
constexpr const char* INSTRUMENT_HEADER =
    "instrument_token,exchange_token,tradingsymbol,name,last_price,expiry,strike,tick_size,lot_size,instrument_type,"
    "segment,exchange\n";

// Taking the array by reference lets N be deduced, so a list can grow without a separate count.
// The comparison is by content and case-sensitive: "nse" does not match "NSE".
template <std::size_t N>
bool kite_one_of(const char* const (&list)[N], const std::string& v) {
  return std::any_of(std::begin(list), std::end(list), [&](const char* x) { return v == x; });
}

constexpr const char* EXCHANGES[] = {"NSE", "BSE", "NFO", "BFO", "CDS", "BCD", "MCX"};
constexpr const char* ORDER_TYPES[] = {"MARKET", "LIMIT", "SL", "SL-M"};
constexpr const char* PRODUCTS[] = {"CNC", "NRML", "MIS", "MTF", "CO", "BO"};
constexpr const char* VALIDITIES[] = {"DAY", "IOC", "TTL"};
constexpr const char* INTERVALS[] = {"minute",   "day",      "3minute",  "5minute",
                                     "10minute", "15minute", "30minute", "60minute"};

// Kite's book times: Indian wall clock, no zone.
std::string kite_time(Instant t) { return ist_from_instant(t).strftime("%Y-%m-%d %H:%M:%S"); }

// Text in another format gives nothing, which historical() turns into a 400. "2025-03-17 09:15:00"
// means 09:15 in India, which is 03:45 UTC.
std::optional<Instant> range_instant(const std::string& text) {
  const auto t = DateTime::strptime(text, "%Y-%m-%d %H:%M:%S");
  if (!t) return std::nullopt;
  return t->instant();  // naive: Indian time
}

FakeKiteServer::Reply json_reply(int status, std::string body) {
  FakeKiteServer::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The status matters beyond the reply: answer() takes a 400 from place() to mean that no order
// entered the book, and then skips the placed hook.
FakeKiteServer::Reply input_error(const std::string& message) {
  return json_reply(400, FakeKiteServer::error_body("InputException", message));
}

}  // namespace

std::string KiteRequest::param(const std::string& name) const {
  if (auto it = query.find(name); it != query.end()) return it->second;
  if (auto it = form.find(name); it != form.end()) return it->second;
  return {};
}

// Tells a field sent empty from one not sent, which param() cannot. place() needs this for `tag`:
// an absent tag is fine, an empty one is refused.
bool KiteRequest::has(const std::string& name) const { return query.count(name) || form.count(name); }

// Equal keys in a multimap keep their insertion order, so the values come back in the order they
// were added. Form fields are not looked at.
std::vector<std::string> KiteRequest::all(const std::string& name) const {
  std::vector<std::string> out;
  auto [a, b] = query.equal_range(name);
  for (auto it = a; it != b; ++it) out.push_back(it->second);
  return out;
}

std::string KiteRequest::header(const std::string& name) const { return header_value(headers, name); }

std::string FakeKiteServer::success(const Json& data) { return Json{{"status", "success"}, {"data", data}}.dump(); }

std::string FakeKiteServer::error_body(const std::string& error_type, const std::string& message) {
  return Json{{"status", "error"}, {"message", message}, {"data", nullptr}, {"error_type", error_type}}.dump();
}

// The timestamps are fixed text and do not follow the test's clock, and instrument_token is 0
// whatever key the row is stored under. A test that depends on these must change the row before
// set_quote(). The upper circuit limit scales with the price: an ltp of 100 gives 300.
Json FakeKiteServer::quote_row(double ltp, double bid, double ask, double volume, double oi) {
  auto side = [](double first) {
    Json levels = Json::array();
    for (int i = 0; i < 5; ++i)
      levels.push_back({{"price", i == 0 ? first : 0.0}, {"quantity", i == 0 ? 75 : 0}, {"orders", i == 0 ? 1 : 0}});
    return levels;
  };
  return Json{{"instrument_token", 0},
              {"timestamp", "2025-03-17 10:00:00"},
              {"last_trade_time", "2025-03-17 09:59:58"},
              {"last_price", ltp},
              {"last_quantity", 75},
              {"buy_quantity", 0},
              {"sell_quantity", 0},
              {"volume", volume},
              {"average_price", ltp},
              {"oi", oi},
              {"oi_day_high", oi},
              {"oi_day_low", oi},
              {"net_change", 0},
              {"lower_circuit_limit", 0.05},
              {"upper_circuit_limit", ltp * 3},
              {"ohlc", {{"open", ltp}, {"high", ltp}, {"low", ltp}, {"close", ltp}}},
              {"depth", {{"buy", side(bid)}, {"sell", side(ask)}}}};
}

// The first column repeats the token constants in the header (NIFTY_50 is 256265, for example), so
// a token changed here must be changed there too.
std::string FakeKiteServer::default_instruments_csv() {
  return std::string(INSTRUMENT_HEADER) +
         "256265,1001,NIFTY 50,NIFTY 50,0.0,,0.0,0.0,0,EQ,INDICES,NSE\n"
         "260105,1016,NIFTY BANK,NIFTY BANK,0.0,,0.0,0.0,0,EQ,INDICES,NSE\n"
         "257801,1007,NIFTY FIN SERVICE,NIFTY FIN SERVICE,0.0,,0.0,0.0,0,EQ,INDICES,NSE\n"
         "288009,1125,NIFTY MID SELECT,NIFTY MID SELECT,0.0,,0.0,0.0,0,EQ,INDICES,NSE\n"
         "265,1,SENSEX,SENSEX,0.0,,0.0,0.0,0,EQ,INDICES,BSE\n"
         "2560002,10000,NIFTY2532022500CE,NIFTY,0.0,2025-03-20,22500.0,0.05,75,CE,NFO-OPT,NFO\n"
         "2560258,10001,NIFTY2532022500PE,NIFTY,0.0,2025-03-20,22500.0,0.05,75,PE,NFO-OPT,NFO\n"
         "2560514,10002,NIFTY2531825000CE,NIFTY,0.0,2025-03-18,25000.0,0.05,75,CE,NFO-OPT,NFO\n"
         "2560770,10003,BANKNIFTY25MAR48000CE,BANKNIFTY,0.0,2025-03-27,48000.0,0.05,30,CE,NFO-OPT,NFO\n"
         "2561029,10004,SENSEX2531875000CE,SENSEX,0.0,2025-03-18,75000.0,0.05,20,CE,BFO-OPT,BFO\n";
}

// The account state is filled in before http_.start(), because a request may be handled as soon as
// the server runs.
FakeKiteServer::FakeKiteServer(std::string api_key, std::string access_token)
    : api_key_(std::move(api_key)), token_(std::move(access_token)), instruments_csv_(default_instruments_csv()) {
  profile_ = Json{{"user_id", "AB1234"},       {"user_type", "individual"}, {"email", "trader@example.com"},
                  {"user_name", "Test Trader"}, {"user_shortname", "Trader"}, {"broker", "ZERODHA"},
                  {"exchanges", {"NSE", "NFO", "BFO", "BSE"}}, {"products", {"CNC", "NRML", "MIS"}},
                  {"order_types", {"MARKET", "LIMIT", "SL", "SL-M"}}, {"avatar_url", nullptr},
                  {"meta", {{"demat_consent", "physical"}}}};
  // Translates without holding mutex_, as it touches just the request and the local copy; answer()
  // does the locking.
  auto h = [this](const httplib::Request& req, httplib::Response& res) {
    Request r;
    r.method = req.method;
    r.path = req.path;
    r.at = now_utc();
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    // httplib merges form fields into params; split them back by looking at the body.
    httplib::Params form;
    if (req.get_header_value("Content-Type").find("x-www-form-urlencoded") != std::string::npos)
      httplib::detail::parse_query_text(req.body, form);
    for (const auto& [k, v] : form) r.form.emplace(k, v);
    // A parameter counts as a form field when both its name and its value occur in the body. With
    // id=1 in the URL and id=2 in the body, 1 stays in query and 2 in form. A pair sent
    // identically in both places is kept in form, where param() still finds it.
    for (const auto& [k, v] : req.params) {
      bool from_form = false;
      auto [a, b] = form.equal_range(k);
      for (auto it = a; it != b; ++it) from_form = from_form || it->second == v;
      if (!from_form) r.query.emplace(k, v);
    }
    send_reply(res, answer(r));
  };
  http_.start("FakeKiteServer", {"GET", "POST", "PUT", "DELETE"}, h);
}

// The handler captures this and uses members of this class, which are destroyed before the base
// class's destructor runs. Stopping here ends the serving while they still exist.
FakeKiteServer::~FakeKiteServer() { stop(); }

// ------------------------------------------------------------------ test controls

void FakeKiteServer::set_access_token(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
  expired_ = false;
}

void FakeKiteServer::expire_session() { set(expired_, true); }

std::string FakeKiteServer::api_key() const {
  std::lock_guard lock(mutex_);
  return api_key_;
}

void FakeKiteServer::set_login(std::string api_secret, std::string request_token) {
  {
    // The block ends before add_route() is called, because add_route() locks mutex_ itself.
    std::lock_guard lock(mutex_);
    login_secret_ = std::move(api_secret);
    login_request_token_ = std::move(request_token);
  }
  add_route(
      "POST", "/session/token",
      [this](const Request& r) {
        // answer() calls added handlers after releasing mutex_, so this one has to take the lock
        // itself.
        std::lock_guard lock(mutex_);
        const std::string request_token = r.param("request_token");
        // Checked before the request token, and a failure changes nothing, so a wrong checksum
        // does not use up the login.
        if (r.param("api_key") != api_key_ ||
            r.param("checksum") != sha256_hex(api_key_ + request_token + login_secret_))
          return json_reply(403, error_body("TokenException", "Invalid `checksum`."));
        // The empty check covers the time after a login has been used: without it, a request
        // sending no request_token would match the cleared value.
        if (login_request_token_.empty() || request_token != login_request_token_)
          return json_reply(403, error_body("TokenException", "Token is invalid or has expired."));
        login_request_token_.clear();  // single use
        return json_reply(200, success({{"user_type", "individual"},
                                        {"user_id", "AB1234"},
                                        {"broker", "ZERODHA"},
                                        {"api_key", api_key_},
                                        {"access_token", token_},
                                        {"public_token", "public-token"},
                                        {"refresh_token", ""},
                                        {"login_time", "2025-03-17 09:00:00"}}));
      },
      false);
}

// The path is matched whole, not as a prefix, and a second handler for the same method and path
// replaces the first. With needs_auth false the token check is skipped, but the version header is
// still required.
void FakeKiteServer::add_route(const std::string& method, const std::string& path, Handler handler, bool needs_auth) {
  std::lock_guard lock(mutex_);
  routes_[method + " " + path] = {std::move(handler), needs_auth};
}

void FakeKiteServer::set_live_balance(std::optional<double> rupees) { set(live_balance_, rupees); }

void FakeKiteServer::set_profile(Json data) { set(profile_, std::move(data)); }

void FakeKiteServer::set_quote(const std::string& key, Json row) {
  std::lock_guard lock(mutex_);
  quotes_[key] = std::move(row);
}

void FakeKiteServer::set_positions(Json net) {
  std::lock_guard lock(mutex_);
  positions_ = std::move(net);
  // Nothing resets this flag, so even an empty list set here keeps net_positions_from_fills() from
  // taking effect for the rest of the fake's life.
  positions_set_ = true;
}

void FakeKiteServer::fill_market_orders_at(std::optional<double> price, double filled_fraction, long long lot) {
  std::lock_guard lock(mutex_);
  market_fill_price_ = price;
  market_fill_fraction_ = filled_fraction;
  // place() divides the quantity by the lot, so a lot of zero or less is raised to 1.
  market_fill_lot_ = std::max(1LL, lot);
}

void FakeKiteServer::rest_limit_orders(bool rest, std::optional<double> fill_after_seconds) {
  std::lock_guard lock(mutex_);
  rest_limits_ = rest;
  limit_fill_after_ = fill_after_seconds;
}

void FakeKiteServer::reject_next_orders(int n, std::string message) {
  std::lock_guard lock(mutex_);
  rejects_ = n;
  reject_message_ = std::move(message);
}

void FakeKiteServer::refuse_sells(std::optional<std::string> message) { set(sells_refused_, std::move(message)); }

void FakeKiteServer::make_book_unreadable_until(std::optional<Instant> until) { set(book_down_until_, until); }

void FakeKiteServer::net_positions_from_fills(bool on) { set(positions_from_fills_, on); }

void FakeKiteServer::on_order_placed(std::function<void(const Json&)> hook) {
  std::lock_guard lock(mutex_);
  placed_hook_ = std::move(hook);
}

// Adds up orders whose last status is COMPLETE or CANCELLED. A cancelled order counts with the
// part that filled before the cancel, while a part-filled order still resting OPEN is left out
// until it ends. A BUY of 75 at 10 adds 75 to bought and 750 to buy_value.
FakeKiteServer::Fills FakeKiteServer::fills() const {
  std::lock_guard lock(mutex_);
  Fills f;
  for (const auto& id : order_ids_) {
    const Json& o = orders_.at(id);
    // The conditional yields a temporary string, and binding it to a const reference keeps it
    // alive for the loop body. An order without statuses gives an empty text, which matches
    // neither status below.
    const std::string& last = histories_.at(id).empty() ? std::string() : histories_.at(id).back();
    if (last != "COMPLETE" && last != "CANCELLED") continue;
    const long long qty = o.value("filled_quantity", 0LL);
    const double value = o.value("average_price", 0.0) * static_cast<double>(qty);
    if (o.value("transaction_type", std::string()) == "BUY") {
      f.bought += qty;
      f.buy_value += value;
    } else {
      f.sold += qty;
      f.sell_value += value;
    }
  }
  return f;
}

// Completes resting LIMIT orders whose time has come. It is called from answer() alone, so after
// the clock passes the due time, fills() and order_book() still show the order OPEN until another
// request arrives.
void FakeKiteServer::advance_orders() {
  const Instant now = now_utc();
  for (auto it = fill_at_.begin(); it != fill_at_.end();) {
    auto& history = histories_[it->first];
    // An order fills once the clock reaches its due time: placed at 10:00:00 with a delay of 5
    // seconds, it fills on the first request at 10:00:05 or later.
    if (it->second > now || history.empty() || history.back() != "OPEN") {
      // An order that has left OPEN, for instance by being cancelled, loses its timer even before
      // it is due, so it cannot fill afterwards.
      if (!history.empty() && history.back() != "OPEN") {
        it = fill_at_.erase(it);
      } else {
        ++it;
      }
      continue;
    }
    Json& o = orders_[it->first];
    o["filled_quantity"] = o["quantity"];
    // Uses the price stored now, so an order modified while resting fills at its new price.
    o["average_price"] = o["price"];
    history.push_back("COMPLETE");
    it = fill_at_.erase(it);
  }
}

// Nets the ended orders per trading symbol, with exchange and token taken from the symbol's latest
// counted order. A contract bought and then fully sold stays in the list with quantity 0.
Json FakeKiteServer::net_positions() const {
  std::map<std::string, std::pair<long long, Json>> net;
  for (const auto& id : order_ids_) {
    const Json& o = orders_.at(id);
    const std::string& last = histories_.at(id).empty() ? std::string() : histories_.at(id).back();
    if (last != "COMPLETE" && last != "CANCELLED") continue;
    const long long qty = o.value("filled_quantity", 0LL);
    // Orders cancelled without a fill are skipped before the map is touched; otherwise they would
    // create a row for a contract that was never traded.
    if (qty <= 0) continue;
    auto& [n, row] = net[o.value("tradingsymbol", std::string())];
    // Buying 75 and then selling 30 leaves 45; selling first gives a negative quantity.
    n += o.value("transaction_type", std::string()) == "BUY" ? qty : -qty;
    row = o;
  }
  Json rows = Json::array();
  for (const auto& [symbol, entry] : net) {
    rows.push_back({{"tradingsymbol", symbol},
                    {"exchange", entry.second.value("exchange", std::string("NFO"))},
                    {"instrument_token", entry.second.value("instrument_token", 0LL)},
                    {"product", "MIS"},
                    {"quantity", entry.first},
                    {"average_price", 0},
                    {"last_price", 0},
                    {"pnl", 0}});
  }
  return rows;
}

void FakeKiteServer::set_candles(long long instrument_token, Json rows) {
  std::lock_guard lock(mutex_);
  candles_[instrument_token] = std::move(rows);
}

// Appends to the current list, so a later set_instruments_csv() drops the row. A list set by hand
// must end in a newline, or the row added here joins its last line. The texts must hold no commas,
// as known_instrument() splits on each one.
void FakeKiteServer::add_instrument(long long token, const std::string& tradingsymbol, const std::string& exchange,
                                    const std::string& segment, const std::string& name) {
  std::lock_guard lock(mutex_);
  instruments_csv_ += std::to_string(token) + ",0," + tradingsymbol + "," + name + ",0.0,,0.0,0.05,1,EQ," + segment +
                      "," + exchange + "\n";
}

void FakeKiteServer::set_instruments_csv(std::string csv) { set(instruments_csv_, std::move(csv)); }

void FakeKiteServer::gzip_instruments(bool on) { set(gzip_instruments_, on); }

void FakeKiteServer::fill_next_limit_in_part(long long shares) {
  std::lock_guard lock(mutex_);
  limit_part_ = shares;
}

void FakeKiteServer::show_fill_prices(FillPrices where) {
  std::lock_guard lock(mutex_);
  fill_prices_shown_ = where;
}

void FakeKiteServer::start_next_day() {
  std::lock_guard lock(mutex_);
  // The ids are just marked, not removed, because net positions are still computed from every
  // day's orders.
  earlier_days_.insert(order_ids_.begin(), order_ids_.end());
}

// The id should be new: a repeated one replaces the fields and history but is listed twice in
// order_ids_. No placement time is stored, so the book lag does not hide such an order. For a
// COMPLETE order to count in fills(), `fields` must give filled_quantity, which is 0 by default.
void FakeKiteServer::add_order(const std::string& order_id, const std::vector<std::string>& statuses, Json fields) {
  std::lock_guard lock(mutex_);
  Json row{{"order_id", order_id},   {"exchange", "NFO"},         {"tradingsymbol", "NIFTY2532022500CE"},
           {"transaction_type", "BUY"}, {"order_type", "MARKET"}, {"product", "MIS"},
           {"quantity", 75},         {"price", 0},               {"trigger_price", 0},
           {"average_price", 0},     {"filled_quantity", 0},     {"tag", nullptr},
           {"order_timestamp", kite_time(now_utc())}};
  for (const auto& [k, v] : fields.items()) row[k] = v;
  orders_[order_id] = row;
  histories_[order_id] = statuses;
  order_ids_.push_back(order_id);
}

void FakeKiteServer::cut_lost_replies(bool on) { set(cut_lost_, on); }

void FakeKiteServer::enqueue_reply(const std::string& method, const std::string& path, int http_status,
                                   std::string body, std::string content_type) {
  Reply r;
  r.status = http_status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  queue_fault(route_key(method, path), std::move(r));
}

void FakeKiteServer::enqueue_error(const std::string& method, const std::string& path, int http_status,
                                   const std::string& error_type, const std::string& message) {
  enqueue_reply(method, path, http_status, error_body(error_type, message));
}

// Shows the orders as the fake knows them: unlike GET /orders, it ignores the book lag, the day
// change and the hiding of fill prices. Orders with an empty history are left out.
Json FakeKiteServer::order_book() const {
  std::lock_guard lock(mutex_);
  Json book = Json::array();
  for (const auto& id : order_ids_)
    if (!histories_.at(id).empty()) book.push_back(order_row(id, histories_.at(id).back()));
  return book;
}

std::vector<std::string> FakeKiteServer::order_history_statuses(const std::string& order_id) const {
  std::lock_guard lock(mutex_);
  auto it = histories_.find(order_id);
  return it == histories_.end() ? std::vector<std::string>{} : it->second;
}

// ------------------------------------------------------------------ answers

Json FakeKiteServer::order_row(const std::string& id, const std::string& status) const {
  // Builds the row as it looked at the given status, not at the current one. This lets the history
  // reuse it for each past step, although orders_ holds one set of fields per order.
  Json row = orders_.at(id);
  row["status"] = status;
  row["variety"] = "regular";
  row["validity"] = "DAY";
  row["pending_quantity"] = status == "OPEN" ? row["quantity"] : Json(0);
  const long long filled = row.value("filled_quantity", 0LL);
  // With 75 ordered and 30 filled before the cancel, this gives 45.
  row["cancelled_quantity"] = status == "CANCELLED" ? Json(row.value("quantity", 0LL) - filled) : Json(0);
  // Fills show only in the rows of an ended order (a partly filled market
  // order's remainder is cancelled by the exchange).
  if (status != "COMPLETE" && !(status == "CANCELLED" && filled > 0)) {
    row["average_price"] = 0;
    row["filled_quantity"] = 0;
  }
  if (status == "REJECTED") row["status_message"] = row.value("reject_message", std::string());
  row["tags"] = row["tag"].is_string() ? Json::array({row["tag"]}) : Json(nullptr);
  return row;
}

// Scans the CSV text on each call, so changes to the list take effect at once. Lines must end in a
// bare newline, as a carriage return would stay in the exchange column and spoil the match.
// `token` may be null when just the existence matters.
bool FakeKiteServer::known_instrument(const std::string& exchange, const std::string& symbol, long long* token) const {
  std::size_t at = 0;
  while (at < instruments_csv_.size()) {
    // find() returns npos for a last line without a newline; the min() then ends that line at the
    // end of the text.
    const std::size_t end = std::min(instruments_csv_.find('\n', at), instruments_csv_.size());
    const std::string line = instruments_csv_.substr(at, end - at);
    at = end + 1;
    std::vector<std::string> f;
    std::size_t s = 0;
    // Empty fields are kept, so a missing expiry does not shift the columns after it. The last
    // field has no comma behind it and is added after the loop.
    for (std::size_t c; (c = line.find(',', s)) != std::string::npos; s = c + 1) f.push_back(line.substr(s, c - s));
    f.push_back(line.substr(s));
    if (f.size() >= 12 && f[2] == symbol && f[11] == exchange) {
      if (token) *token = std::atoll(f[0].c_str());
      return true;
    }
  }
  return false;
}

FakeKiteServer::Reply FakeKiteServer::instruments() const {
  Reply r;
  r.content_type = "text/csv";
  if (gzip_instruments_) {
    // Not a text type, so that the server does not compress it a second time.
    r.content_type = "application/octet-stream";
    r.body = gzip_deflate(instruments_csv_);
    r.headers.emplace_back("Content-Encoding", "gzip");
  } else {
    r.body = instruments_csv_;
  }
  return r;
}

// Works in two locked stretches with a gap between them, in which an added handler runs without
// the lock. The order of the checks decides which reply wins when several apply.
FakeKiteServer::Reply FakeKiteServer::answer(const Request& r) {
  Handler custom;
  {
    std::lock_guard lock(mutex_);
    // Comes first, so that requests answered by a fault or refused for their headers are recorded
    // too.
    record(r);
    // Runs before anything reads the orders, so this reply already shows the fills that are due.
    advance_orders();
    const std::string key = route_key(r.method, r.path);
    // A queued fault wins over the header and token checks, so it also answers a request that
    // carries no credentials.
    if (auto fault = take_fault(key)) return *fault;
    // Just reads are blocked: orders can still be placed, changed and cancelled while the book is
    // down.
    if (book_down_until_ && now_utc() < *book_down_until_ && r.method == "GET" &&
        (r.path == "/orders" || r.path.rfind("/orders/", 0) == 0))
      return json_reply(503, error_body("NetworkException", "Kite OMS is not reachable"));
    auto route = routes_.find(key);
    // A path without an added route needs a token as well, so an unknown path called with a wrong
    // token gets 403, not 404.
    const bool needs_auth = route == routes_.end() || route->second.second;
    if (r.header("X-Kite-Version") != "3") return input_error("Missing or invalid `X-Kite-Version` header.");
    if (needs_auth && (expired_ || r.header("Authorization") != "token " + api_key_ + ":" + token_))
      return json_reply(403, error_body("TokenException", "Incorrect `api_key` or `access_token`."));
    // Copied while locked, so the handler stays valid after the lock is released even if
    // add_route() replaces it meanwhile.
    if (route != routes_.end()) custom = route->second.first;
  }
  if (custom) return custom(r);

  std::lock_guard lock(mutex_);
  const std::string& p = r.path;
  if (r.method == "GET") {
    if (p == "/user/profile") return json_reply(200, success(profile_));
    if (p == "/user/margins/equity") {
      Json available{{"adhoc_margin", 0}, {"cash", live_balance_.value_or(0.0)}, {"opening_balance", 0},
                     {"collateral", 0},   {"intraday_payin", 0}};
      if (live_balance_) available["live_balance"] = *live_balance_;
      return json_reply(200, success({{"enabled", true}, {"net", live_balance_.value_or(0.0)},
                                      {"available", available}, {"utilised", Json::object()}}));
    }
    if (p == "/portfolio/positions") {
      const Json net = positions_from_fills_ && !positions_set_ ? net_positions() : positions_;
      return json_reply(200, success({{"net", net}, {"day", Json::array()}}));
    }
    if (p == "/orders") {
      Json book = Json::array();
      for (const auto& id : order_ids_) {
        if (histories_.at(id).empty() || earlier_days_.count(id)) continue;
        // An order whose lag has not passed is left out without any hint in the reply. Orders from
        // add_order() have no entry in placed_at_ and show at once.
        if (const auto at = placed_at_.find(id); at != placed_at_.end() && !shown_in_book(at->second)) continue;
        Json row = order_row(id, histories_.at(id).back());
        if (fill_prices_shown_ != FillPrices::Everywhere) row["average_price"] = 0;
        book.push_back(std::move(row));
      }
      return json_reply(200, success(book));
    }
    if (p.rfind("/orders/", 0) == 0) {
      const std::string id = p.substr(8);
      auto it = histories_.find(id);
      const auto at = placed_at_.find(id);
      // An order still hidden by the lag or belonging to an earlier day gets the same error as an
      // unknown id, so the caller cannot tell these cases apart.
      if (it == histories_.end() || earlier_days_.count(id) || (at != placed_at_.end() && !shown_in_book(at->second)))
        return input_error("Couldn't find that `order_id`.");
      Json rows = Json::array();
      // One row per status. For an order filled at once, the first three rows show nothing filled
      // and the COMPLETE row carries the quantity and price.
      for (const auto& s : it->second) {
        Json row = order_row(id, s);
        if (fill_prices_shown_ == FillPrices::Nowhere) row["average_price"] = 0;
        rows.push_back(std::move(row));
      }
      return json_reply(200, success(rows));
    }
    if (p == "/quote") {
      if (r.all("i").size() > 500) return input_error("Too many instruments");
      Json data = Json::object();
      // Unknown keys are left out of the data instead of failing the request, so a caller has to
      // check for missing entries.
      for (const auto& i : r.all("i"))
        if (auto it = quotes_.find(i); it != quotes_.end()) data[i] = it->second;
      return json_reply(200, success(data));
    }
    if (p == "/instruments") return instruments();
    // 24 is the length of the prefix, which leaves "256265/5minute" for historical().
    if (p.rfind("/instruments/historical/", 0) == 0) return historical(r, p.substr(24));
  }
  if (r.method == "POST" && p == "/orders/regular") {
    Reply reply = place(r);
    // A 400 means that nothing was placed. A lost reply (504) still runs the hook, because its
    // order did enter the book.
    if (placed_hook_ && reply.status != 400 && !order_ids_.empty()) {
      // Outside the lock: the hook may end the caller's process, or look at the fake.
      const auto hook = placed_hook_;
      // The lock has been held since place(), so the last id is the order just placed. The hook
      // and the order are both copied before the lock is released, as another thread may change
      // them afterwards.
      const Json order = orders_.at(order_ids_.back());
      mutex_.unlock();
      hook(order);
      // The lock_guard above unlocks the mutex on return, so it must be held again by then.
      mutex_.lock();
    }
    return reply;
  }
  if ((r.method == "PUT" || r.method == "DELETE") && p.rfind("/orders/regular/", 0) == 0)
    return modify_or_cancel(r, p.substr(16));
  return json_reply(404, error_body("GeneralException", "Route not found"));
}

// `rest` is "token/interval". A token that is not a number becomes 0, and a token without candles
// gives an empty list with status 200. The interval must be a known one but does not affect which
// rows come back.
FakeKiteServer::Reply FakeKiteServer::historical(const Request& r, const std::string& rest) {
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return input_error("invalid path");
  const long long token = std::atoll(rest.substr(0, slash).c_str());
  const std::string interval = rest.substr(slash + 1);
  if (!kite_one_of(INTERVALS, interval)) return input_error("invalid interval");
  const auto from = range_instant(r.param("from"));
  const auto to = range_instant(r.param("to"));
  if (!from || !to) return input_error("invalid from/to");
  Json rows = Json::array();
  if (auto it = candles_.find(token); it != candles_.end())
    for (const auto& row : it->second) {
      const auto t = DateTime::parse_iso(row[0].get<std::string>());
      // Both ends are included, so a candle stamped exactly at `to` is returned. Rows whose time
      // cannot be parsed are dropped.
      if (t && t->instant() >= *from && t->instant() <= *to) rows.push_back(row);
    }
  return json_reply(200, success({{"candles", rows}}));
}

// The checks come first and change nothing, so a refused request uses up neither an order id nor a
// scripted rejection or part fill. After them the outcome is decided, stored as fields plus a
// history, and then the reply is chosen.
FakeKiteServer::Reply FakeKiteServer::place(const Request& r) {
  const std::string exchange = r.param("exchange");
  const std::string symbol = r.param("tradingsymbol");
  const std::string side = r.param("transaction_type");
  const std::string type = r.param("order_type");
  // Missing or non-numeric text becomes 0, which the `qty <= 0` check below refuses.
  const long long qty = std::atoll(r.param("quantity").c_str());
  if (!kite_one_of(EXCHANGES, exchange)) return input_error("Invalid `exchange`.");
  long long token = 0;
  if (!known_instrument(exchange, symbol, &token)) return input_error("Invalid `tradingsymbol`.");
  if (side != "BUY" && side != "SELL") return input_error("Invalid `transaction_type`.");
  if (!kite_one_of(ORDER_TYPES, type)) return input_error("Invalid `order_type`.");
  if (qty <= 0) return input_error("Invalid `quantity`.");
  if (!kite_one_of(PRODUCTS, r.param("product"))) return input_error("Invalid `product`.");
  if (!kite_one_of(VALIDITIES, r.param("validity"))) return input_error("Invalid `validity`.");
  if ((type == "LIMIT" || type == "SL") && !r.has("price")) return input_error("Missing `price`.");
  if ((type == "SL" || type == "SL-M") && !r.has("trigger_price")) return input_error("Missing `trigger_price`.");
  if (type == "MARKET" || type == "SL-M") {
    const double mp = std::atof(r.param("market_protection").c_str());
    // Accepts -1 or a value above 0 and up to 100: 5 passes, while 0 and 101 are refused. Text
    // that is not a number reads as 0 and is refused too.
    if (!r.has("market_protection") || !(mp == -1 || (mp > 0 && mp <= 100)))
      return input_error(
          "Market orders without market protection are not allowed via API. Please set market protection or use a "
          "Limit order.");
  }
  if (r.has("tag")) {
    const std::string tag = r.param("tag");
    // Takes 1 to 20 ASCII letters or digits. The unsigned char matters, as passing a negative char
    // to isalnum() is undefined.
    if (tag.empty() || tag.size() > 20 ||
        !std::all_of(tag.begin(), tag.end(), [](unsigned char c) { return c < 0x80 && std::isalnum(c); }))
      return input_error("Invalid `tag`.");
  }

  // Comes after the other checks, so a malformed SELL gets the error for its own mistake.
  if (side == "SELL" && sells_refused_) return input_error(*sells_refused_);

  const std::string id = std::to_string(next_order_++);
  // How the exchange treats it: rejected, filled (a market order maybe in
  // part), resting, or resting until a fill later on.
  const bool market = type == "MARKET";
  // Starts from the general fill price; the market price replaces it for MARKET orders, and
  // resting LIMIT orders drop it. No price at the end means that the order does not fill now. SL
  // and SL-M orders follow the general price alone.
  std::optional<double> fill = fill_price_;
  if (market && market_fill_price_) fill = market_fill_price_;
  if (type == "LIMIT" && rest_limits_) fill.reset();
  long long filled = fill ? qty : 0;
  if (fill && market && market_fill_price_ && market_fill_fraction_ < 1.0) {
    // Rounds down to whole lots. With lot 75 and fraction 0.5, an order for 150 is 2 lots and
    // fills 75, while an order for 75 fills nothing and is cancelled whole.
    const auto lots =
        static_cast<long long>(std::floor(static_cast<double>(qty / market_fill_lot_) * market_fill_fraction_));
    filled = std::max(0LL, lots * market_fill_lot_);
  }
  // Applies when the part is smaller than the order: a part of 30 on an order for 75 fills 30 and
  // rests. If the part is not smaller, the order fills whole and the part waits for a later LIMIT
  // order, as it also does while LIMIT orders are set to rest.
  const bool part_rests = type == "LIMIT" && fill && limit_part_ > 0 && limit_part_ < qty;
  if (part_rests) {
    filled = limit_part_;
    limit_part_ = 0;
  }
  const bool rejected = rejects_ > 0;
  if (rejected) --rejects_;
  // Holds the final fill from the start, even for an order that still rests in part. order_row()
  // hides these figures until the status is an ended one.
  Json row{{"order_id", id},
           {"exchange", exchange},
           {"tradingsymbol", symbol},
           {"instrument_token", token},
           {"transaction_type", side},
           {"order_type", type},
           {"product", r.param("product")},
           {"quantity", qty},
           {"price", std::atof(r.param("price").c_str())},
           {"trigger_price", std::atof(r.param("trigger_price").c_str())},
           {"market_protection", std::atof(r.param("market_protection").c_str())},
           {"average_price", rejected || filled == 0 ? 0.0 : fill.value_or(0.0)},
           {"filled_quantity", rejected ? 0 : filled},
           {"tag", r.has("tag") ? Json(r.param("tag")) : Json(nullptr)},
           {"order_timestamp", kite_time(r.at)}};
  if (rejected) row["reject_message"] = reject_message_;
  orders_[id] = row;
  // The last entry decides how the order is treated from here on: OPEN and TRIGGER PENDING can
  // still be changed or cancelled, the other endings cannot.
  std::vector<std::string> history{"PUT ORDER REQ RECEIVED", "VALIDATION PENDING"};
  if (rejected) {
    history.push_back("REJECTED");
  } else if (part_rests) {
    history.insert(history.end(), {"OPEN PENDING", "OPEN"});
  } else if (fill && filled >= qty) {
    history.insert(history.end(), {"OPEN PENDING", "COMPLETE"});
  } else if (fill) {
    // Reached by MARKET orders filled below their full quantity, since a part-filled LIMIT order
    // was handled two branches above.
    history.insert(history.end(), {"OPEN PENDING", "OPEN", "CANCELLED"});
  } else {
    history.insert(history.end(), {"OPEN PENDING", type == "SL-M" || type == "SL" ? "TRIGGER PENDING" : "OPEN"});
    if (type == "LIMIT" && rest_limits_ && limit_fill_after_)
      fill_at_[id] = r.at + std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::duration<double>(*limit_fill_after_));
  }
  histories_[id] = history;
  order_ids_.push_back(id);
  placed_at_[id] = r.at;
  // Decided after the order has been stored, so a caller that gets no usable reply can still find
  // the order in the book.
  if (take_lost_reply()) {
    Reply lost = json_reply(504, error_body("NetworkException", "Gateway timed out"));
    lost.cut = cut_lost_;
    return lost;
  }
  // Here the order is placed and the call succeeds, but the reply carries no order_id, so the
  // caller has to find the order by other means, such as its tag.
  if (take_unnamed_reply()) return json_reply(200, success(Json::object()));
  return json_reply(200, success({{"order_id", id}}));
}

// answer() has already applied the due fills, so a cancel arriving at or after the fill time finds
// the order COMPLETE and is refused.
FakeKiteServer::Reply FakeKiteServer::modify_or_cancel(const Request& r, const std::string& id) {
  auto it = histories_.find(id);
  if (it == histories_.end()) return input_error("Couldn't find that `order_id`.");
  if (it->second.empty()) return input_error("Order is not live.");
  const std::string now = it->second.back();
  const bool live = now == "OPEN" || now == "TRIGGER PENDING";
  if (r.method == "DELETE") {
    if (!live) return json_reply(400, error_body("OrderException", "Order cannot be cancelled as it is " + now));
    it->second.push_back("CANCEL PENDING");
    // The fill fields stay as they are. Cancelling an order for 75 with 30 filled therefore makes
    // those 30 visible in its row, in fills() and in the positions derived from fills.
    it->second.push_back("CANCELLED");
    return json_reply(200, success({{"order_id", id}}));
  }
  if (!live) return json_reply(400, error_body("OrderException", "Order cannot be modified as it is " + now));
  // The price is the one field a modification changes here; the others sent with it are not read.
  if (r.has("price")) orders_[id]["price"] = std::atof(r.param("price").c_str());
  // Ends with the status the order had before, so it stays live, can be modified again, and a
  // pending delayed fill still finds it OPEN.
  it->second.insert(it->second.end(), {"MODIFY VALIDATION PENDING", "MODIFY PENDING", "MODIFIED", now});
  return json_reply(200, success({{"order_id", id}}));
}

}  // namespace kestrelvane::test

/*
 * Plays the broker's HTTP side for tests: the constructor loads the default contracts and starts
 * the listener, whose handler turns each HTTP request into a Request and hands it to answer().
 * That method holds mutex_ from start to end and tries, in order, a queued fault, a route set by
 * the test, the routes open without a token, the bearer check and then the built-in account
 * routes. Orders, quotes, candles and login codes live in members that the setters change under
 * the same mutex, so a test can alter them between requests. place(), quotes() and candles() take
 * no lock themselves and rely on the one answer() holds.
 */
#include "support/fakes/upstox/fake_upstox_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>

#include "Utils/gzip.h"
#include "Utils/time_utils.h"

namespace kestrelvane::test {

namespace {

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty string gives one empty piece, so
// the result has at least one element.
std::vector<std::string> upstox_split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

Json success(Json data) { return Json{{"status", "success"}, {"data", std::move(data)}}; }

// Order replies are the plain success body with a metadata object beside data, not inside it.
Json order_success(Json data) {
  Json j = success(std::move(data));
  j["metadata"] = {{"latency", 12}};
  return j;
}

// Lets ids compare equal whether they came as JSON text or as a number: "42" and 42 both become
// 42. A null becomes the word null, so a record without an order_id matches no ordinary id.
std::string upstox_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The account's profile, as the profile route and the token exchange give it.
Json profile() {
  return Json{{"email", "user@example.invalid"},
              {"exchanges", {"NSE", "NFO", "BSE", "BFO"}},
              {"products", {"D", "I"}},
              {"broker", "UPSTOX"},
              {"user_id", "AB1234"},
              {"user_name", "Test User"},
              {"order_types", {"MARKET", "LIMIT", "SL", "SL-M"}},
              {"user_type", "individual"},
              {"poa", false},
              {"is_active", true}};
}

bool one_of(const std::string& v, std::initializer_list<const char*> list) {
  for (const char* x : list)
    if (v == x) return true;
  return false;
}

}  // namespace

std::string UpstoxRequest::param(const std::string& name) const { return first_value(params, name); }

std::string UpstoxRequest::header(const std::string& name) const { return header_value(headers, name); }

// The code is sent under both spellings, errorCode and error_code, so a client reading either one
// finds it.
Json FakeUpstoxServer::error_body(const std::string& code, const std::string& message) {
  return Json{{"status", "error"},
              {"errors",
               Json::array({{{"errorCode", code},
                             {"error_code", code},
                             {"message", message},
                             {"propertyPath", nullptr},
                             {"invalidValue", nullptr}}})}};
}

// "BSE" gets the BSE rows and any other name gets the NSE rows.
std::vector<FakeUpstoxServer::Instrument> FakeUpstoxServer::default_instruments(const std::string& exchange) {
  // Weekly contracts of the week of Monday 2025-03-17: NIFTY expires on Tuesday, SENSEX on Thursday.
  if (exchange == "BSE")
    return {{"BSE_INDEX|SENSEX", "SENSEX", "SENSEX", "", 0, 0, "INDEX", "", "BSE_INDEX"},
            {"BSE_FO|1140101", "SENSEX2532074000CE", "SENSEX", "2025-03-20", 74000, 20, "OPTIDX", "CE", "BSE_FO"},
            {"BSE_FO|1140102", "SENSEX2532074000PE", "SENSEX", "2025-03-20", 74000, 20, "OPTIDX", "PE", "BSE_FO"},
            {"BSE_FO|1140103", "SENSEX 74100 CE 20 MAR 25", "SENSEX", "2025-03-20", 74100, 20, "OPTIDX", "CE",
             "BSE_FO"}};
  // Index rows carry strike 0 and lot size 0; instrument_file() turns the zero strike into an
  // empty column. The option rows mix symbol spellings on purpose for parsers: NIFTY2531822500CE
  // has the expiry as digits (25, 3, 18) before strike 22500, while NIFTY25MAR22500CE names only
  // the month.
  return {{"NSE_INDEX|Nifty 50", "NIFTY", "Nifty 50", "", 0, 0, "INDEX", "", "NSE_INDEX"},
          {"NSE_INDEX|Nifty Bank", "BANKNIFTY", "Nifty Bank", "", 0, 0, "INDEX", "", "NSE_INDEX"},
          {"NSE_EQ|INE002A01018", "RELIANCE", "RELIANCE INDUSTRIES LTD", "", 0, 1, "EQ", "", "NSE_EQ"},
          {"NSE_FO|43885", "NIFTY2531822500CE", "NIFTY", "2025-03-18", 22500, 75, "OPTIDX", "CE", "NSE_FO"},
          {"NSE_FO|43886", "NIFTY2531822500PE", "NIFTY", "2025-03-18", 22500, 75, "OPTIDX", "PE", "NSE_FO"},
          // a weekly contract spelled the other way the published file uses
          {"NSE_FO|43890", "NIFTY 22600 CE 18 MAR 25", "NIFTY", "2025-03-18", 22600, 75, "OPTIDX", "CE", "NSE_FO"},
          {"NSE_FO|54321", "NIFTY25MAR22500CE", "NIFTY", "2025-03-25", 22500, 75, "OPTIDX", "CE", "NSE_FO"},
          {"NSE_FO|35001", "BANKNIFTY25MAR48000CE", "BANKNIFTY", "2025-03-25", 48000, 30, "OPTIDX", "CE", "NSE_FO"}};
}

// The instrument rows are filled in before the listener starts, because a request may arrive on
// another thread as soon as it runs.
FakeUpstoxServer::FakeUpstoxServer(std::string token) : token_(std::move(token)) {
  instruments_["NSE"] = default_instruments("NSE");
  instruments_["BSE"] = default_instruments("BSE");
  auto h = [this](const httplib::Request& req, httplib::Response& res) {
    // Runs before the request is copied, so a route answered here never reaches answer() and is
    // not recorded there.
    if (answer_broken_route(req.method, req.path, res)) return;
    Request r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.params.emplace(k, v);
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    r.body = req.body;
    // Parsing with exceptions off yields a discarded value on bad input, which the next line makes
    // null. A form body such as "code=abc" therefore ends up as null JSON, and its fields are read
    // through params instead.
    if (!req.body.empty()) r.json = Json::parse(req.body, nullptr, false);
    if (r.json.is_discarded()) r.json = nullptr;
    const Reply reply = answer(r);
    res.status = reply.status;
    // A non-empty raw text wins over the JSON body; this is how gzip, XML and HTML replies get out
    // unquoted.
    if (!reply.raw.empty()) res.set_content(reply.raw, reply.content_type);
    else res.set_content(reply.body.dump(), reply.content_type);
  };
  http_.start("FakeUpstoxServer", {"GET", "POST", "PUT", "DELETE"}, h);
}

// The handler uses members of this class, and those are destroyed before the base class that owns
// the listener. Stopping here keeps requests from running against members already gone.
FakeUpstoxServer::~FakeUpstoxServer() { stop(); }

// The path must match in full, without prefixes, so a candle route has to be given with its key,
// unit, interval and dates. The handler runs inside answer() while mutex_ is held, and before the
// bearer check.
void FakeUpstoxServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[method + " " + path] = std::move(handler);
}

void FakeUpstoxServer::set_token(std::string token) { set(token_, std::move(token)); }

void FakeUpstoxServer::set_available_margin(std::optional<double> rupees) { set(margin_, rupees); }

// Replaces the whole row list of that exchange, which ends the life of any pointer instrument()
// returned into the old one.
void FakeUpstoxServer::set_instruments(const std::string& exchange, std::vector<Instrument> rows) {
  std::lock_guard lock(mutex_);
  instruments_[exchange] = std::move(rows);
}

void FakeUpstoxServer::set_quote(const std::string& instrument_key, Json value) {
  std::lock_guard lock(mutex_);
  quotes_[instrument_key] = std::move(value);
}

void FakeUpstoxServer::set_candles(const std::string& instrument_key, Json rows) {
  std::lock_guard lock(mutex_);
  candles_[instrument_key] = std::move(rows);
}

void FakeUpstoxServer::set_positions(Json records) { set(positions_, std::move(records)); }

// The record is stored as given. Later lookups, changes and cancels read its order_id and status,
// so it needs both to take part in them.
void FakeUpstoxServer::add_order(Json record) {
  std::lock_guard lock(mutex_);
  orders_.push_back(std::move(record));
}

void FakeUpstoxServer::set_feed_url(std::string url) { set(feed_url_, std::move(url)); }

void FakeUpstoxServer::set_login_code(std::string code, std::string token) {
  std::lock_guard lock(mutex_);
  login_codes_[std::move(code)] = std::move(token);
}

// The reply waits under the same route key that answer() computes, and is taken before the token
// is looked at, so it is served even to a request with a wrong token.
void FakeUpstoxServer::enqueue_reply(const std::string& method, const std::string& path, int status, Json body) {
  queue_fault(route_key(method, path), Reply{status, std::move(body)});
}

void FakeUpstoxServer::enqueue_error(const std::string& method, const std::string& path, int status,
                                     const std::string& code, const std::string& message) {
  enqueue_reply(method, path, status, error_body(code, message));
}

// Returns a copy made under the lock, so later requests do not change what the test holds.
Json FakeUpstoxServer::order_book() const {
  std::lock_guard lock(mutex_);
  return orders_;
}

std::vector<std::string> FakeUpstoxServer::feed_codes() const {
  std::lock_guard lock(mutex_);
  return feed_codes_;
}

// Searches every exchange's rows and returns null for an unknown key. The pointer leads into
// instruments_, so the caller must hold mutex_ for as long as it uses the result.
const FakeUpstoxServer::Instrument* FakeUpstoxServer::instrument(const std::string& key) const {
  for (const auto& [exchange, rows] : instruments_)
    for (const auto& row : rows)
      if (row.instrument_key == key) return &row;
  return nullptr;
}

std::string FakeUpstoxServer::instrument_file(const std::string& exchange) const {
  std::string csv =
      "instrument_key,exchange_token,tradingsymbol,name,last_price,expiry,strike,tick_size,lot_size,"
      "instrument_type,option_type,exchange\n";
  auto it = instruments_.find(exchange);
  if (it == instruments_.end()) return csv;
  for (const auto& i : it->second) {
    // The part after the bar is the token: "NSE_FO|43885" gives 43885. A key without a bar is used
    // whole, because npos + 1 wraps to 0.
    const std::string token = i.instrument_key.substr(i.instrument_key.find('|') + 1);
    // A strike of 22500 is written as 22500.0 and a strike of 0 as an empty field. Last price and
    // tick size are the same constants in each row.
    csv += fmt::format("{},{},\"{}\",\"{}\",0.0,{},{},0.05,{},{},{},{}\n", i.instrument_key, token, i.tradingsymbol,
                       i.name, i.expiry, i.strike > 0 ? fmt::format("{:.1f}", i.strike) : std::string(),
                       i.lot_size, i.instrument_type, i.option_type, i.segment);
  }
  return csv;
}

FakeUpstoxServer::Reply FakeUpstoxServer::answer(const Request& r) {
  std::lock_guard lock(mutex_);
  // Recorded before anything can refuse it, so faulted and unauthorised requests are also visible
  // to the test.
  record(r);
  const std::string route = route_key(r.method, r.path);
  if (auto fault = take_fault(route)) return *fault;
  if (auto it = routes_.find(route); it != routes_.end()) return it->second(r);

  const std::string prefix = "/market-quote/instruments/exchange/";
  if (r.method == "GET" && r.path.rfind(prefix, 0) == 0) {
    const std::string file = r.path.substr(prefix.size());
    const auto dot = file.find(".csv.gz");
    // "NSE.csv.gz" is cut at position 3 and looked up as NSE. A name without that ending, or an
    // exchange without rows, gets an XML 404 instead of the usual JSON error.
    if (dot == std::string::npos || !instruments_.count(file.substr(0, dot))) {
      Reply missing(404, nullptr);
      missing.raw = "<Error>NoSuchKey</Error>";
      missing.content_type = "application/xml";
      return missing;
    }
    Reply reply;
    reply.raw = gzip_deflate(instrument_file(file.substr(0, dot)));
    reply.content_type = "application/gzip";
    return reply;
  }
  if (route == "POST /v2/login/authorization/token") {
    const std::string code = r.param("code");
    auto it = login_codes_.find(code);
    // The code is used up only after all these checks pass, so an attempt lacking client_secret,
    // for example, leaves it valid for another try.
    if (it == login_codes_.end() || r.param("grant_type") != "authorization_code" || r.param("client_id").empty() ||
        r.param("client_secret").empty() || r.param("redirect_uri").empty())
      return {400, error_body("UDAPI100016", "Invalid Credentials")};
    // Copied out first, since the erase below invalidates the iterator.
    const std::string token = it->second;
    login_codes_.erase(it);  // single use
    Json reply = profile();
    // Handing out this token does not change token_. Later calls with it are accepted only if the
    // test gave the server the same value.
    reply["access_token"] = token;
    reply["extended_token"] = nullptr;
    return {200, reply};
  }

  // The comparison is exact, including the word Bearer and the single space. It comes before the
  // 404 at the end, so an unknown path with a wrong token gets 401.
  if (r.header("Authorization") != "Bearer " + token_)
    return {401, error_body("UDAPI100050", "Invalid token used to access API")};

  if (route == "GET /v2/user/profile") return {200, success(profile())};
  if (route == "GET /v2/user/get-funds-and-margin") {
    Json data = Json::object();
    auto part = [](double available) {
      return Json{{"used_margin", 0.0},      {"payin_amount", 0.0},     {"span_margin", 0.0},
                  {"adhoc_margin", 0.0},     {"notional_cash", 0.0},    {"available_margin", available},
                  {"exposure_margin", 0.0}};
    };
    if (margin_) data["equity"] = part(*margin_);
    data["commodity"] = part(0.0);
    return {200, success(data)};
  }
  if (route == "GET /v2/portfolio/short-term-positions") return {200, success(positions_)};
  if (route == "GET /v2/order/retrieve-all") return {200, success(orders_)};
  // Both routes find the order the same way, but details returns the record itself and history
  // returns an array holding that one record.
  if (route == "GET /v2/order/details" || route == "GET /v2/order/history") {
    const std::string id = r.param("order_id");
    for (const auto& o : orders_)
      if (upstox_text(o.value("order_id", Json())) == id) return {200, success(route == "GET /v2/order/details" ? o : Json::array({o}))};
    return {400, error_body("UDAPI100010", "Order not found")};
  }
  if (route == "POST /v3/order/place") return place(r);
  if (route == "PUT /v3/order/modify" || route == "DELETE /v3/order/cancel") {
    // A change names its order in the JSON body and a cancel in the query. A body that is not an
    // object gives an empty id, so the code further down can treat r.json as an object.
    const std::string id = r.method == "PUT" ? (r.json.is_object() ? upstox_text(r.json.value("order_id", Json(""))) : "")
                                             : r.param("order_id");
    if (id.empty()) return {400, error_body("UDAPI1023", "Order id is required")};
    for (auto& o : orders_) {
      if (upstox_text(o.value("order_id", Json())) != id) continue;
      // Only orders still working can be changed or cancelled. A cancelled order stays in the
      // book, so cancelling it twice gives this error the second time.
      if (o["status"] != "open" && o["status"] != "trigger pending")
        return {400, error_body("UDAPI100040", "Order is already " + upstox_text(o["status"]))};
      if (r.method == "DELETE") {
        o["status"] = "cancelled";
      } else {
        if (!r.json.contains("price") || !r.json.contains("order_type") || !r.json.contains("validity") ||
            !r.json.contains("trigger_price"))
          return {400, error_body("UDAPI100036", "Invalid input")};
        // Leaving the field out is accepted, while sending it as 0 is refused.
        if (r.json.contains("disclosed_quantity") && r.json["disclosed_quantity"] == 0)
          return {400, error_body("UDAPI100036", "Invalid disclosed quantity")};
        // Only price and, when sent, quantity reach the book; the other required fields are just
        // checked for presence. A changed order is not filled here.
        o["price"] = r.json["price"];
        if (r.json.contains("quantity")) o["quantity"] = r.json["quantity"];
      }
      return {200, order_success({{"order_id", id}})};
    }
    return {400, error_body("UDAPI100010", "Order not found")};
  }
  if (route == "GET /v2/market-quote/quotes") return quotes(r);
  if (r.method == "GET" && r.path.rfind("/v3/historical-candle/", 0) == 0) return candles(r);
  if (route == "GET /v3/feed/market-data-feed/authorize") {
    if (feed_url_.empty()) return {500, error_body("UDAPI100500", "Something went wrong")};
    // Codes are numbered by how many were handed out: fc1, then fc2. Each is kept so that
    // feed_codes() can show what the client should have used.
    const std::string code = fmt::format("fc{}", feed_codes_.size() + 1);
    feed_codes_.push_back(code);
    const std::string url = feed_url_ + (feed_url_.find('?') == std::string::npos ? "?" : "&") + "requestId=r1&code=" + code;
    return {200, success({{"authorized_redirect_uri", url}, {"authorizedRedirectUri", url}})};
  }
  return {404, error_body("UDAPI100060", "Resource not Found.")};
}

// Checks the body, books the order, and only then decides whether the client gets to hear of it.
FakeUpstoxServer::Reply FakeUpstoxServer::place(const Request& r) {
  const Json& b = r.json;
  if (!b.is_object()) return {400, error_body("UDAPI100036", "Invalid input")};
  // Must come before the reads below: operator[] on a const Json requires the key to exist.
  for (const char* field : {"quantity", "product", "validity", "price", "instrument_token", "order_type",
                            "transaction_type", "disclosed_quantity", "trigger_price", "is_amo"})
    if (!b.contains(field)) return {400, error_body("UDAPI100036", std::string("Missing ") + field)};
  const std::string type = upstox_text(b["order_type"]);
  const std::string side = upstox_text(b["transaction_type"]);
  const std::string key = upstox_text(b["instrument_token"]);
  if (!one_of(type, {"MARKET", "LIMIT", "SL", "SL-M"})) return {400, error_body("UDAPI100036", "Invalid order_type")};
  if (!one_of(side, {"BUY", "SELL"})) return {400, error_body("UDAPI100036", "Invalid transaction_type")};
  if (!one_of(upstox_text(b["product"]), {"I", "D", "MTF"})) return {400, error_body("UDAPI100036", "Invalid product")};
  // The type is tested first, so "75" and 75.0 are refused before get() runs, as are zero and
  // negative values.
  if (!b["quantity"].is_number_integer() || b["quantity"].get<long long>() <= 0)
    return {400, error_body("UDAPI100036", "Invalid quantity")};
  if ((type == "SL" || type == "SL-M") && b.value("trigger_price", 0.0) <= 0.0)
    return {400, error_body("UDAPI100036", "Invalid trigger price")};
  const Instrument* inst = instrument(key);
  if (!inst) return {400, error_body("UDAPI100036", "Invalid instrument key")};
  // Taken after all checks, so refused orders use up no number.
  const std::string id = std::to_string(next_order_++);
  const long long qty = b["quantity"].get<long long>();
  Json o = {{"exchange", inst->segment.substr(0, 3) == "BSE" ? "BFO" : "NFO"},
            {"product", b["product"]},
            {"price", b["price"]},
            {"quantity", qty},
            {"status", "open"},
            {"guid", nullptr},
            {"tag", b.value("tag", Json(nullptr))},
            {"instrument_token", key},
            {"placed_by", "AB1234"},
            {"tradingsymbol", inst->tradingsymbol},
            {"trading_symbol", inst->tradingsymbol},
            {"order_type", type},
            {"validity", b["validity"]},
            {"trigger_price", b["trigger_price"]},
            {"disclosed_quantity", b["disclosed_quantity"]},
            {"transaction_type", side},
            {"average_price", 0.0},
            {"filled_quantity", 0},
            {"pending_quantity", qty},
            {"status_message", nullptr},
            {"exchange_order_id", ""},
            {"parent_order_id", nullptr},
            {"order_id", id},
            {"variety", "SIMPLE"},
            {"order_timestamp", ist_now().strftime("%Y-%m-%d %H:%M:%S")},
            {"exchange_timestamp", nullptr},
            {"is_amo", false},
            {"order_request_id", "1"},
            {"order_ref_id", "UDAPI-" + id}};
  // Set before the fill test, which looks for "open", so stop orders are never filled on
  // placement, even with a fill price set.
  if (type == "SL" || type == "SL-M") o["status"] = "trigger pending";
  // The fill is complete and at the test's price, whatever limit price the order carries.
  if (fill_price_ && o["status"] == "open") {
    o["status"] = "complete";
    o["average_price"] = *fill_price_;
    o["filled_quantity"] = qty;
    o["pending_quantity"] = 0;
  }
  // Booked before the reply faults below. A client that sees a 500 or a gateway page therefore has
  // a live order, which it can find only by reading the book.
  orders_.push_back(o);
  if (take_lost_reply()) return {500, error_body("UDAPI100500", "Something went wrong")};
  // Sends an HTML page in place of JSON, as a gateway would. It is reached only if no lost reply
  // was due, so one order consumes at most one of these faults.
  if (const auto status = take_failed_reply()) {
    Reply page(*status, Json());
    page.raw = "<html><body><h1>" + std::to_string(*status) + " Gateway Time-out</h1></body></html>";
    page.content_type = "text/html";
    return page;
  }
  // Reports success but leaves out order_ids, so the client knows the order was accepted but not
  // its id.
  if (take_unnamed_reply()) return {200, order_success(Json::object())};
  return {200, order_success({{"order_ids", Json::array({id})}})};
}

FakeUpstoxServer::Reply FakeUpstoxServer::quotes(const Request& r) {
  const std::string keys = r.param("instrument_key");
  if (keys.empty()) return {400, error_body("UDAPI100036", "Invalid instrument key")};
  // Counts the pieces as sent, duplicates and empty ones included: 500 pass and 501 are refused.
  if (upstox_split(keys, ',').size() > 500) return {400, error_body("UDAPI1004", "Instrument key limit exceeded")};
  Json data = Json::object();
  for (const auto& key : upstox_split(keys, ',')) {
    auto it = quotes_.find(key);
    // A key without a quote is left out of data; the call still succeeds, with an empty object if
    // none is known.
    if (it == quotes_.end()) continue;
    const Instrument* inst = instrument(key);
    const std::string segment = key.substr(0, key.find('|'));
    const std::string name = inst ? inst->tradingsymbol : key.substr(key.find('|') + 1);
    Json v = it->second;
    v["instrument_token"] = key;
    v["symbol"] = name;
    // The reply is not keyed by the requested key: "NSE_FO|43885" comes back under
    // "NSE_FO:NIFTY2531822500CE". A key with no instrument row uses its own part after the bar as
    // the name.
    data[segment + ":" + name] = v;
  }
  return {200, success(data)};
}

FakeUpstoxServer::Reply FakeUpstoxServer::candles(const Request& r) {
  // /v3/historical-candle/[intraday/]{key}/{unit}/{interval}[/{to}/{from}]
  auto parts = upstox_split(r.path.substr(std::string("/v3/historical-candle/").size()), '/');
  const bool intraday = !parts.empty() && parts[0] == "intraday";
  if (intraday) parts.erase(parts.begin());
  // Without the intraday part, three fixed parts are followed by the end date and an optional
  // start date; intraday takes no dates.
  if (parts.size() != (intraday ? 3u : 5u) && !(!intraday && parts.size() == 4u))
    return {400, error_body("UDAPI1015", "Invalid request path")};
  const std::string& key = parts[0];
  const std::string& unit = parts[1];
  const auto n = parse_whole(parts[2]);
  const std::map<std::string, int> max_n = {{"minutes", 300}, {"hours", 5}, {"days", 1}, {"weeks", 1}, {"months", 1}};
  auto lim = max_n.find(unit);
  // The order matters: an unknown unit or an unreadable number must be caught before lim and n are
  // dereferenced.
  if (lim == max_n.end() || !n || *n < 1 || *n > lim->second || (intraday && (unit == "weeks" || unit == "months")))
    return {400, error_body("UDAPI1020", "Invalid interval")};
  std::string from, to;
  if (intraday) {
    // Uses the real clock, so intraday rows are served only if the test dated them today in IST.
    from = to = ist_now().strftime("%Y-%m-%d");
  } else {
    to = parts[3];
    // With no start date the range begins in 2000. For an end of 2025-03-17 that is 9208 days, too
    // long for minutes, hours or days, so this short form suits weeks and months.
    from = parts.size() == 5 ? parts[4] : "2000-01-01";
    const auto t = DateTime::parse_iso(to), f = DateTime::parse_iso(from);
    if (!t || !f || *f > *t) return {400, error_body("UDAPI1022", "Invalid date range")};
    // Counts both end days: 2025-03-01 to 2025-03-31 is 30 days apart and gives 31, just within
    // the limit for intervals up to 15 minutes.
    const auto days = std::chrono::duration_cast<std::chrono::hours>(*t - *f).count() / 24 + 1;
    const long long limit = unit == "minutes" ? (*n <= 15 ? 31 : 92) : unit == "hours" ? 92 : unit == "days" ? 3660 : 1000000;
    if (days > limit) return {400, error_body("UDAPI1148", "Invalid date range: too long for this interval")};
  }
  Json rows = Json::array();
  // Rows are looked up by key alone and are not regrouped by unit or interval. An unknown key
  // gives an empty list with status 200.
  if (auto it = candles_.find(key); it != candles_.end())
    for (const auto& row : it->second) {
      const std::string day = upstox_text(row[0]).substr(0, 10);
      // Comparing as text works because ISO dates sort in calendar order; both end days are
      // included.
      if (day >= from && day <= to) rows.push_back(row);
    }
  // Newest first, again by text, so the rows of one key must share one time format and offset.
  std::sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) { return upstox_text(a[0]) > upstox_text(b[0]); });
  return {200, success({{"candles", rows}})};
}

}  // namespace kestrelvane::test

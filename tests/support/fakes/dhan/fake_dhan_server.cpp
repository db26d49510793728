/*
 * Plays the broker's REST host from memory: each HTTP request is turned into a Request and passed
 * to answer(), which holds mutex_ while it picks the reply. Test overrides come first, then queued
 * faults, the instrument list, the token and client id checks, and last the endpoints. Orders live
 * in orders_, where place() appends them and the order routes read, amend or cancel them. Quotes
 * and candles are served from what the test stored, and charts go through candles().
 */
#include "support/fakes/dhan/fake_dhan_server.h"

#include <httplib.h>

#include <algorithm>

#include "Utils/date_time.h"
#include "Utils/time_utils.h"

namespace kestrelvane::test {

namespace {

constexpr const char* INTRADAY_INTERVALS[] = {"1", "5", "15", "25", "60"};

// Lets ids and intervals be compared whether sent as strings or numbers: "1333" and 1333 both give
// 1333. A plain dump() would keep the quotes around a string.
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Epoch seconds of "YYYY-MM-DD[ HH:MM:SS]" read as Indian time; nothing when unreadable.
std::optional<long long> ist_epoch(const std::string& text) {
  auto t = DateTime::parse_iso(text);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(t->instant().time_since_epoch()).count();
}

}  // namespace

std::string DhanRequest::param(const std::string& name) const { return first_value(query, name); }

std::string DhanRequest::header(const std::string& name) const { return header_value(headers, name); }

Json FakeDhanServer::error_body(const std::string& code, const std::string& message, const std::string& type) {
  return Json{{"errorType", type}, {"errorCode", code}, {"errorMessage", message}};
}

// Feeds both the initial instrument list and the symbol lookup in place(). Ids 43885 and 43890
// share a trading symbol and differ only in expiry, so a client must tell contracts apart by more
// than the symbol.
std::vector<FakeDhanServer::Contract> FakeDhanServer::default_contracts() {
  return {
      {"NSE", "I", "13", "INDEX", "NIFTY", "", 0.0, "XX", "NIFTY"},
      {"NSE", "I", "25", "INDEX", "BANKNIFTY", "", 0.0, "XX", "BANKNIFTY"},
      {"BSE", "I", "51", "INDEX", "SENSEX", "", 0.0, "XX", "SENSEX"},
      {"NSE", "D", "43885", "OPTIDX", "NIFTY-Mar2025-22500-CE", "2025-03-18", 22500.0, "CE", "NIFTY"},
      {"NSE", "D", "43886", "OPTIDX", "NIFTY-Mar2025-22500-PE", "2025-03-18", 22500.0, "PE", "NIFTY"},
      {"NSE", "D", "43887", "OPTIDX", "NIFTY-Mar2025-22550-CE", "2025-03-18", 22550.0, "CE", "NIFTY"},
      {"NSE", "D", "43890", "OPTIDX", "NIFTY-Mar2025-22500-CE", "2025-03-25", 22500.0, "CE", "NIFTY"},
      {"BSE", "D", "873412", "OPTIDX", "SENSEX-Mar2025-75000-CE", "2025-03-20", 75000.0, "CE", "SENSEX"},
      {"NSE", "E", "1333", "EQUITY", "HDFCBANK", "", 0.0, "XX", "HDFCBANK"},
  };
}

std::string FakeDhanServer::scrip_master_csv(const std::vector<Contract>& contracts) {
  std::string csv =
      "SEM_EXM_EXCH_ID,SEM_SEGMENT,SEM_SMST_SECURITY_ID,SEM_INSTRUMENT_NAME,SEM_EXPIRY_CODE,SEM_TRADING_SYMBOL,"
      "SEM_LOT_UNITS,SEM_CUSTOM_SYMBOL,SEM_EXPIRY_DATE,SEM_STRIKE_PRICE,SEM_OPTION_TYPE,SEM_TICK_SIZE,"
      "SEM_EXPIRY_FLAG,SEM_EXCH_INSTRUMENT_TYPE,SEM_SERIES,SM_SYMBOL_NAME\r\n";
  // The fields must stay in the order of the 16 header columns. Only the custom symbol is quoted,
  // so the other text fields must hold no commas. Strikes go through std::to_string and get six
  // decimals, as in 22500.000000, and an instrument without expiry leaves that column empty.
  for (const auto& c : contracts) {
    const bool option = c.instrument == "OPTIDX";
    csv += c.exchange + "," + c.segment + "," + c.security_id + "," + c.instrument + ",0," + c.trading_symbol + "," +
           (option ? "75.0" : "1.0") + ",\"" + c.trading_symbol + "\"," +
           (c.expiry.empty() ? "" : c.expiry + " 14:30:00") + "," + std::to_string(c.strike) + "," + c.option_type +
           ",5.0000," + (option ? "W" : "NA") + "," + (option ? "OP" : c.instrument) + ",NA," + c.underlying + "\r\n";
  }
  return csv;
}

FakeDhanServer::FakeDhanServer(std::string client_id, std::string token)
    : client_id_(std::move(client_id)), token_(std::move(token)), master_csv_(scrip_master_csv(default_contracts())) {
  auto h = [this](const httplib::Request& req, httplib::Response& res) {
    // A broken route is handled before the request reaches answer(), so none of the checks or
    // endpoint state there is touched.
    if (answer_broken_route(req.method, req.path, res)) return;
    Request r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.query.emplace(k, v);
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    r.raw_body = req.body;
    // An unparsable body becomes a discarded value instead of an exception on the pool thread;
    // answer() then refuses it through its is_object() checks.
    if (!req.body.empty()) r.body = Json::parse(req.body, nullptr, false);
    send_reply(res, answer(r));
  };
  http_.start("FakeDhanServer", {"GET", "POST", "PUT", "DELETE"}, h);
}

// Stops here and not in a base destructor, because the handler uses members of this class that
// would already be gone by then.
FakeDhanServer::~FakeDhanServer() { stop(); }

// The handler runs while answer() holds mutex_, so it should not call members that lock it, such
// as order_book(). Adding the same method and path again replaces the earlier handler.
void FakeDhanServer::add_route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  extra_routes_[method + " " + path] = std::move(handler);
}

void FakeDhanServer::set_token(std::string token) { set(token_, std::move(token)); }

// With no value, the funds reply leaves out availabelBalance entirely, while sodLimit and
// withdrawableBalance fall back to 0.
void FakeDhanServer::set_available_balance(std::optional<double> rupees) { set(balance_, rupees); }

void FakeDhanServer::set_scrip_master(std::string csv) { set(master_csv_, std::move(csv)); }

void FakeDhanServer::set_scrip_master_status(int status) { set(master_status_, status); }

// The key joins segment and id, as in NSE_FNO|43885, and must match what the quote route builds
// from the integer ids in the request.
void FakeDhanServer::set_quote(const std::string& segment, const std::string& security_id, Json value) {
  std::lock_guard lock(mutex_);
  quotes_[segment + "|" + security_id] = std::move(value);
}

// Each row is [epoch seconds, open, high, low, close, volume]. Daily rows have the same form but a
// separate store, so setting one leaves the other alone.
void FakeDhanServer::set_candles(const std::string& security_id, Json rows) {
  std::lock_guard lock(mutex_);
  candles_[security_id] = std::move(rows);
}

void FakeDhanServer::set_daily_candles(const std::string& security_id, Json rows) {
  std::lock_guard lock(mutex_);
  daily_[security_id] = std::move(rows);
}

// The row is stored as given. It needs an orderId to be found by the single-order routes and an
// orderStatus for cancel and amend to judge it.
void FakeDhanServer::add_order_row(Json row) {
  std::lock_guard lock(mutex_);
  orders_.push_back(std::move(row));
}

void FakeDhanServer::set_positions(Json rows) { set(positions_, std::move(rows)); }

void FakeDhanServer::enqueue_reply(const std::string& method, const std::string& path, Reply reply) {
  queue_fault(route_key(method, path), std::move(reply));
}

void FakeDhanServer::enqueue_error(const std::string& method, const std::string& path, int http_status,
                                   const std::string& code, const std::string& message, const std::string& type) {
  enqueue_reply(method, path, Reply::json(http_status, error_body(code, message, type)));
}

Json FakeDhanServer::order_book() const {
  std::lock_guard lock(mutex_);
  return orders_;
}

// The pointer leads into orders_, so the caller must hold mutex_ while using it and must not
// append an order meanwhile.
Json* FakeDhanServer::find_order(const std::string& id) {
  for (auto& row : orders_)
    if (text_of(row["orderId"]) == id) return &row;
  return nullptr;
}

FakeDhanServer::Reply FakeDhanServer::answer(const Request& r) {
  std::lock_guard lock(mutex_);
  // Recorded before any override or refusal, so a test also sees the requests that were answered
  // with a fault.
  record(r);
  const std::string route = route_key(r.method, r.path);
  // An added route wins over a queued fault for the same key, and that fault stays in the queue.
  if (auto it = extra_routes_.find(route); it != extra_routes_.end()) return it->second(r);
  if (auto fault = take_fault(route)) return *fault;
  // Served ahead of the token check, so the instrument list needs no login.
  if (route == "GET /api-data/api-scrip-master.csv") return {master_status_, master_csv_, "text/csv"};
  if (r.path.rfind("/v2/", 0) != 0) return Reply::json(404, error_body("DH-907", "Unknown path", "Invalid_Request"));
  if (r.header("access-token") != token_)
    return Reply::json(401, error_body("DH-901", "Client ID or user generated access token is invalid or expired.",
                                       "Invalid_Authentication"));
  // Drops "/v2" but keeps the slash: /v2/orders/7 becomes /orders/7.
  const std::string path = r.path.substr(3);
  // The type test comes first because value() throws on anything but an object. Market feed calls
  // are exempt here since they name the client in a header, checked in their own branch.
  if ((r.method == "POST" || r.method == "PUT") && (!r.body.is_object() || text_of(r.body.value("dhanClientId", Json())) != client_id_) &&
      path.rfind("/marketfeed", 0) != 0)
    return Reply::json(400, error_body("DH-905", "Missing or wrong dhanClientId"));

  if (r.method == "GET" && path == "/fundlimit") {
    Json body{{"dhanClientId", client_id_}};
    if (balance_) body["availabelBalance"] = *balance_;
    body["sodLimit"] = balance_.value_or(0.0);
    body["collateralAmount"] = 0.0;
    body["receiveableAmount"] = 0.0;
    body["utilizedAmount"] = 0.0;
    body["blockedPayoutAmount"] = 0.0;
    body["withdrawableBalance"] = balance_.value_or(0.0);
    return Reply::json(200, body);
  }
  if (r.method == "GET" && path == "/profile")
    return Reply::json(200, Json{{"dhanClientId", client_id_},
                                 {"tokenValidity", ist_from_instant(now_utc() + std::chrono::hours(24))
                                                       .strftime("%d/%m/%Y %H:%M")},
                                 {"activeSegment", "Equity, Derivative"},
                                 {"ddpi", "Active"},
                                 {"dataPlan", "Active"}});
  if (r.method == "GET" && path == "/positions") return Reply::json(200, positions_);
  if (r.method == "GET" && path == "/orders") return Reply::json(200, orders_);
  if (r.method == "POST" && path == "/orders") return place(r);
  if (path.rfind("/orders/", 0) == 0) {
    const std::string id = path.substr(8);
    Json* row = find_order(id);
    if (!row) return Reply::json(400, error_body("DH-907", "No order found for the given order id", "Data_Exception"));
    if (r.method == "GET") return Reply::json(200, *row);
    const std::string status = text_of((*row)["orderStatus"]);
    // TRADED, CANCELLED and REJECTED are final; an order in another state is cancelled in place,
    // so the next read of the book shows it.
    if (r.method == "DELETE") {
      if (status == "TRADED") return Reply::json(400, error_body("DH-906", "Order is already traded", "Order_Error"));
      if (status == "CANCELLED" || status == "REJECTED")
        return Reply::json(400, error_body("DH-906", "Order is not open", "Order_Error"));
      (*row)["orderStatus"] = "CANCELLED";
      return Reply::json(202, Json{{"orderId", id}, {"orderStatus", "CANCELLED"}});
    }
    if (r.method == "PUT") {
      if (status != "PENDING") return Reply::json(400, error_body("DH-906", "Order is not open", "Order_Error"));
      // A missing quantity reads as null and is refused as well. These checks all precede the
      // writes, so a refused amendment leaves the row unchanged.
      if (r.body.value("quantity", Json()) != (*row)["quantity"])
        return Reply::json(400, error_body("DH-905", "Quantity must be the placed quantity"));
      if (!r.body.contains("orderType") || !r.body.contains("validity"))
        return Reply::json(400, error_body("DH-905", "Missing required fields"));
      (*row)["price"] = r.body.value("price", Json(0.0));
      (*row)["orderType"] = r.body["orderType"];
      return Reply::json(200, Json{{"orderId", id}, {"orderStatus", "PENDING"}});
    }
  }
  if (r.method == "POST" && path == "/marketfeed/quote") {
    if (r.header("client-id") != client_id_)
      return Reply::json(400, error_body("DH-905", "Missing client-id header"));
    const Instant now = now_utc();
    // The limit follows now_utc(), and a refused call does not restart it: after a call at 0.0 s,
    // one at 0.6 s gets 429 and one at 1.1 s passes. A malformed body still uses up the slot,
    // because the time is stored before the body is checked.
    if (last_quote_ && now - *last_quote_ < std::chrono::seconds(1))
      return Reply::json(429, error_body("DH-904", "Too many requests on server from single user breaching rate "
                                                   "limits. Try throttling API calls.", "Rate_Limit"));
    last_quote_ = now;
    if (!r.body.is_object()) return Reply::json(400, error_body("DH-905", "Invalid body"));
    Json data = Json::object();
    for (const auto& [segment, ids] : r.body.items()) {
      if (!ids.is_array()) return Reply::json(400, error_body("DH-905", "Ids must be a list"));
      Json by_id = Json::object();
      for (const auto& id : ids) {
        if (!id.is_number_integer()) return Reply::json(400, error_body("DH-905", "Ids must be numbers"));
        // An id without a stored quote is left out, not reported as an error; its segment still
        // appears, possibly as an empty object.
        if (auto q = quotes_.find(segment + "|" + id.dump()); q != quotes_.end()) by_id[id.dump()] = q->second;
      }
      data[segment] = by_id;
    }
    return Reply::json(200, Json{{"data", data}, {"status", "success"}});
  }
  if (r.method == "POST" && path == "/charts/intraday") return candles(r, false);
  if (r.method == "POST" && path == "/charts/historical") return candles(r, true);
  return Reply::json(404, error_body("DH-907", "Unknown path", "Invalid_Request"));
}

// Called from answer() with mutex_ held and the body already known to be an object. Validation
// ends before an id is drawn, so refused orders take no number and leave no row.
FakeDhanServer::Reply FakeDhanServer::place(const Request& r) {
  for (const char* key : {"transactionType", "exchangeSegment", "productType", "orderType", "validity", "securityId",
                          "quantity", "price"})
    if (!r.body.contains(key)) return Reply::json(400, error_body("DH-905", std::string("Missing ") + key));
  const auto qty = r.body["quantity"];
  // The value must be a JSON integer above zero: 75 passes, while 75.0, "75" and 0 are refused.
  if (!qty.is_number_integer() || qty.get<long long>() <= 0)
    return Reply::json(400, error_body("DH-905", "Quantity must be positive"));
  const std::string type = text_of(r.body["orderType"]);
  if (type != "MARKET" && type != "LIMIT" && type != "STOP_LOSS" && type != "STOP_LOSS_MARKET")
    return Reply::json(400, error_body("DH-905", "Invalid order type"));
  std::string trading_symbol;
  // Looks only in the default contracts, even if the test installed another instrument list. An
  // unknown id is still accepted and gets an empty symbol.
  for (const auto& c : default_contracts())
    if (c.security_id == text_of(r.body["securityId"])) trading_symbol = c.trading_symbol;
  const std::string id = std::to_string(next_order_++);
  // A set fill price fills the whole quantity at once, whatever the order type or limit price;
  // otherwise the order waits as PENDING with nothing filled.
  const bool filled = fill_price_.has_value();
  const std::string now = ist_now().strftime("%Y-%m-%d %H:%M:%S");
  // The exchange id ends in the last six digits of the order id, so the id must have at least six.
  orders_.push_back({{"dhanClientId", client_id_},
                     {"orderId", id},
                     {"exchangeOrderId", "1100000000" + id.substr(id.size() - 6)},
                     {"correlationId", r.body.value("correlationId", Json(""))},
                     {"orderStatus", filled ? "TRADED" : "PENDING"},
                     {"transactionType", r.body["transactionType"]},
                     {"exchangeSegment", r.body["exchangeSegment"]},
                     {"productType", r.body["productType"]},
                     {"orderType", r.body["orderType"]},
                     {"validity", r.body["validity"]},
                     {"tradingSymbol", trading_symbol},
                     {"securityId", r.body["securityId"]},
                     {"quantity", qty},
                     {"disclosedQuantity", 0},
                     {"price", r.body["price"]},
                     {"triggerPrice", r.body.value("triggerPrice", Json(0.0))},
                     {"afterMarketOrder", false},
                     {"createTime", now},
                     {"updateTime", now},
                     {"exchangeTime", filled ? now : std::string("0001-01-01 00:00:00")},
                     {"remainingQuantity", filled ? 0 : qty.get<long long>()},
                     {"averageTradedPrice", fill_price_.value_or(0.0)},
                     {"filledQty", filled ? qty.get<long long>() : 0}});
  // Comes after the row is stored: the client sees a failure although the order exists, and can
  // only learn of it from the order book. The reply without an orderId below works the same way.
  if (take_lost_reply()) return {502, "<html><body>502 Bad Gateway</body></html>", "text/html"};
  if (take_unnamed_reply()) return Reply::json(200, Json{{"orderStatus", "TRANSIT"}});
  // Says TRANSIT even when the row is already TRADED, so a client must read the order back to
  // learn its state.
  return Reply::json(200, Json{{"orderId", id}, {"orderStatus", "TRANSIT"}});
}

FakeDhanServer::Reply FakeDhanServer::candles(const Request& r, bool daily) {
  for (const char* key : {"securityId", "exchangeSegment", "instrument", "fromDate", "toDate"})
    if (!r.body.contains(key)) return Reply::json(400, error_body("DH-905", std::string("Missing ") + key));
  // Only intraday requests are checked for an interval; daily ones may omit it.
  if (!daily) {
    const std::string interval = text_of(r.body.value("interval", Json()));
    if (std::none_of(std::begin(INTRADAY_INTERVALS), std::end(INTRADAY_INTERVALS),
                     [&](const char* i) { return interval == i; }))
      return Reply::json(400, error_body("DH-905", "Invalid interval"));
  }
  const auto from = ist_epoch(text_of(r.body["fromDate"]));
  const auto to = ist_epoch(text_of(r.body["toDate"]));
  // Bad dates are refused in a different shape from error_body(), with the code as a key under
  // data, so clients must cope with both.
  if (!from || !to) return Reply::json(400, {{"data", {{"812", "Invalid date format"}}}, {"status", "failed"}});
  const auto& store = daily ? daily_ : candles_;
  // One array per field, where index i across all six describes one candle. An unknown id or empty
  // range gives empty arrays with status 200.
  Json out{{"open", Json::array()},  {"high", Json::array()},      {"low", Json::array()},
           {"close", Json::array()}, {"volume", Json::array()},    {"timestamp", Json::array()}};
  if (auto it = store.find(text_of(r.body["securityId"])); it != store.end())
    for (const auto& row : it->second) {
      const long long t = row[0].get<long long>();
      // The daily end is exclusive; the intraday end is read up to the end of its day.
      const long long next_midnight = *to - ((*to + 19800) % 86400) + 86400;
      // 19800 s is the Indian offset of 5:30. An intraday end of 2025-03-17 15:30 is 55800 s into
      // its local day, so the bound becomes 2025-03-18 00:00 and later candles of the 17th are
      // kept. A daily end of 2025-03-18 drops a row stamped at that midnight.
      if (t < *from || t >= (daily ? *to : next_midnight)) continue;
      out["timestamp"].push_back(t);
      out["open"].push_back(row[1]);
      out["high"].push_back(row[2]);
      out["low"].push_back(row[3]);
      out["close"].push_back(row[4]);
      out["volume"].push_back(row[5]);
    }
  return Reply::json(200, out);
}

}  // namespace kestrelvane::test

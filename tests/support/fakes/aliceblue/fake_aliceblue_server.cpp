/*
 * Runs an HTTP server that answers REST calls and contract-master downloads from state the test
 * has scripted. The constructor's handler turns an incoming call into a Request and passes it to
 * answer(), which records it, serves the CSV and login routes, and hands the rest to secure() for
 * the session check and the account and order routes. Script methods and answers share the same
 * fields under mutex_, so a change made between two calls shows in the next answer. Contracts have
 * to be added before orders are placed, because an order is checked against the aliases that
 * add_contract() fills.
 */
#include "support/fakes/aliceblue/fake_aliceblue_server.h"

#include <httplib.h>

#include <algorithm>
#include <cstdio>

#include "Utils/digest.h"
#include "Utils/time_utils.h"

namespace kestrelvane::test {

namespace {

// The handler strips this prefix, so routes compare against short paths such as
// "placeOrder/modifyOrder". A path without it stays whole, which is how MASTER_PREFIX still
// matches in answer().
constexpr const char* REST_PREFIX = "/rest/AliceBlueAPIService/api/";
constexpr const char* MASTER_PREFIX = "/contract_master/";

// These names are both the CSV header and the keys looked up in a row, so they must match the keys
// given to add_contract(). A row key spelled differently leaves an empty cell.
const std::vector<std::string> EXCHANGE_COLUMNS = {
    "Exch",        "Exchange Segment", "Symbol",         "Token",       "Instrument Type", "Option Type", "Strike Price",
    "Instrument Name", "Formatted Ins Name", "Trading Symbol", "Expiry Date", "Lot Size",        "Tick Size"};
const std::vector<std::string> INDEX_COLUMNS = {"exch", "token", "symbol"};
const std::vector<std::string> SESSION_FIELDS = {"loginType", "encKey", "apikey",  "userId", "imei", "fcmToken",
                                                 "login",     "stat",   "userData", "version", "emsg"};

// Quotes a value when it holds a comma, quote or newline, doubling inner quotes: a"b becomes
// "a""b". Numbers are written as their JSON text and null as an empty cell.
std::string csv_field(const Json& v) {
  std::string t = v.is_string() ? v.get<std::string>() : (v.is_null() ? "" : v.dump());
  if (t.find_first_of(",\"\n") == std::string::npos) return t;
  std::string q = "\"";
  for (char c : t) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

Json refused(const std::string& emsg) { return Json{{"stat", "Not_Ok"}, {"emsg", emsg}}; }

// Lets a token sent as the number 43214 match one stored as the string "43214".
std::string text(const Json& v) { return v.is_string() ? v.get<std::string>() : (v.is_null() ? "" : v.dump()); }

}  // namespace

FakeAliceBlueServer::FakeAliceBlueServer(std::string user_id, std::string api_key, std::string session_id)
    : user_id_(std::move(user_id)), api_key_(std::move(api_key)), session_id_(std::move(session_id)) {
  funds_ = Json::array({Json{{"net", "100000.00"}, {"segment", "ALL"}, {"cashmarginavailable", "100000.00"}}});
  // Broken routes are answered before answer() runs, so they reach neither record() here nor the
  // account state.
  auto h = [this](const httplib::Request& req, httplib::Response& res) {
    if (answer_broken_route(req.method, req.path, res)) return;
    Request r;
    r.method = req.method;
    r.path = req.path;
    if (r.path.rfind(REST_PREFIX, 0) == 0) r.path = r.path.substr(std::string(REST_PREFIX).size());
    // With exceptions off, malformed JSON gives a discarded value that is neither object nor
    // array, so the shape checks in the routes refuse it and nothing is thrown.
    if (!req.body.empty()) r.body = Json::parse(req.body, nullptr, false);
    r.authorization = req.get_header_value("Authorization");
    r.version = req.get_header_value("X-SAS-Version");
    send_reply(res, answer(r));
  };
  // Started last because a request may arrive as soon as the server listens, and the handler reads
  // fields set above.
  http_.start("FakeAliceBlueServer", {"GET", "POST"}, h);
}

// The handler captured `this` and reads members of this class. Stopping here happens while they
// still exist; by the time a base destructor ran they would be gone.
FakeAliceBlueServer::~FakeAliceBlueServer() { stop(); }

std::string FakeAliceBlueServer::rest_base() const { return base_url() + REST_PREFIX; }
std::string FakeAliceBlueServer::contract_master_base() const { return base_url() + MASTER_PREFIX; }

// ------------------------------------------------------------------ script

void FakeAliceBlueServer::set_enc_key(std::string enc_key) { set(enc_key_, std::move(enc_key)); }

void FakeAliceBlueServer::require_web_login(bool refused_login) { set(web_login_refused_, refused_login); }

// Both fields change under one lock, so no request sees the new id together with the old expiry.
// Tokens built on the previous id stop matching in secure().
void FakeAliceBlueServer::set_session(std::string session_id) {
  std::lock_guard lock(mutex_);
  session_id_ = std::move(session_id);
  expired_.reset();
}

// Lasts until set_session() or a successful getUserSID clears it. That login may hand out the same
// session id, which then works again.
void FakeAliceBlueServer::expire_session(Refusal how) { set(expired_, how); }

void FakeAliceBlueServer::set_net_funds(double rupees) {
  set(funds_, Json::array({Json{{"net", fmt_two(rupees)}, {"segment", "ALL"}}}));
}

void FakeAliceBlueServer::set_funds_reply(Json reply) { set(funds_, std::move(reply)); }

// Stores the row for the CSV and indexes its names to its token. Adding the same contract twice
// lists it twice in the file, while the index keeps the latest token.
void FakeAliceBlueServer::add_contract(const std::string& file, Json row) {
  std::lock_guard lock(mutex_);
  const std::string token = text(row.contains("Token") ? row["Token"] : row.value("token", Json()));
  if (row.contains("Trading Symbol")) aliases_[text(row["Trading Symbol"])] = token;
  // Lower-case "symbol" is the index-file column. The "Symbol" of an exchange row is not indexed,
  // since several options share a value such as NIFTY.
  if (row.contains("symbol")) aliases_[text(row["symbol"])] = token;
  if (row.contains("alias")) {
    aliases_[text(row["alias"])] = token;
    // The alias is a lookup name for the fake alone, so it is taken off before the row is stored.
    row.erase("alias");
  }
  contracts_[file].push_back(std::move(row));
}

void FakeAliceBlueServer::add_standard_contracts() {
  add_contract("INDICES", {{"exch", "NSE"}, {"token", "26000"}, {"symbol", "NIFTY 50"}});
  add_contract("INDICES", {{"exch", "NSE"}, {"token", "26009"}, {"symbol", "NIFTY BANK"}});
  add_contract("INDICES", {{"exch", "NSE"}, {"token", "26037"}, {"symbol", "NIFTY FIN SERVICE"}});
  add_contract("INDICES", {{"exch", "BSE"}, {"token", "1"}, {"symbol", "SENSEX"}});
  struct Opt {
    const char* file;
    const char* exch;
    const char* symbol;
    const char* token;
    const char* type;
    int strike;
    const char* expiry;
    const char* tsym;
    const char* core;
    int lot;
  };
  // tsym and core both lead to the same token: NIFTY20MAR25C22500 and NIFTY2532022500CE each
  // resolve to 43214.
  const Opt opts[] = {
      {"NFO", "NFO", "NIFTY", "43214", "CE", 22500, "2025-03-20", "NIFTY20MAR25C22500", "NIFTY2532022500CE", 75},
      {"NFO", "NFO", "NIFTY", "43215", "PE", 22500, "2025-03-20", "NIFTY20MAR25P22500", "NIFTY2532022500PE", 75},
      {"NFO", "NFO", "NIFTY", "43220", "CE", 22600, "2025-03-20", "NIFTY20MAR25C22600", "NIFTY2532022600CE", 75},
      {"NFO", "NFO", "NIFTY", "51001", "CE", 22500, "2025-03-27", "NIFTY27MAR25C22500", "NIFTY25MAR22500CE", 75},
      {"BFO", "BFO", "SENSEX", "845001", "CE", 74000, "2025-03-18", "SENSEX25MAR74000CE", "SENSEX2531874000CE", 20},
  };
  // Values go in as text, so strike 22500 is served as "22500.0" and lot 75 as "75".
  for (const auto& o : opts)
    add_contract(o.file, {{"Exch", o.exch},
                          {"Exchange Segment", std::string(o.exch) == "NFO" ? "nse_fo" : "bse_fo"},
                          {"Symbol", o.symbol},
                          {"Token", o.token},
                          {"Instrument Type", "OPTIDX"},
                          {"Option Type", o.type},
                          {"Strike Price", std::to_string(o.strike) + ".0"},
                          {"Instrument Name", std::string(o.symbol) + " " + o.expiry},
                          {"Formatted Ins Name", std::string(o.symbol) + " " + o.type},
                          {"Trading Symbol", o.tsym},
                          {"Expiry Date", o.expiry},
                          {"Lot Size", std::to_string(o.lot)},
                          {"Tick Size", "0.05"},
                          {"alias", o.core}});
}

void FakeAliceBlueServer::set_quote(const std::string& token, Json reply) {
  std::lock_guard lock(mutex_);
  quotes_[token] = std::move(reply);
}

void FakeAliceBlueServer::add_order_row(Json row) {
  std::lock_guard lock(mutex_);
  orders_.push_back(std::move(row));
}

void FakeAliceBlueServer::set_positions(Json rows) { set(positions_, std::move(rows)); }

void FakeAliceBlueServer::reject_orders(std::optional<std::string> emsg) { set(reject_, std::move(emsg)); }

// Sets the count afresh and does not add to what is left of an earlier call. keep_orders applies
// to all replies lost from now on.
void FakeAliceBlueServer::lose_order_replies(int n, bool keep_orders) {
  std::lock_guard lock(mutex_);
  lose_replies_ = n;
  keep_lost_ = keep_orders;
}

// The name is given without ".csv", as answer() strips it before looking here. Passing false
// serves the file again with its rows intact.
void FakeAliceBlueServer::fail_file(const std::string& file, bool fail) {
  std::lock_guard lock(mutex_);
  failing_files_[file] = fail;
}

Json FakeAliceBlueServer::order_book() const {
  std::lock_guard lock(mutex_);
  return orders_;
}

std::string FakeAliceBlueServer::token_of(const std::string& trading_symbol) const {
  std::lock_guard lock(mutex_);
  auto it = aliases_.find(trading_symbol);
  return it == aliases_.end() ? std::string() : it->second;
}

// ------------------------------------------------------------------ answers

std::string FakeAliceBlueServer::fmt_two(double v) {
  // Rounds to two decimals, so 152.456 becomes "152.46". The size passed to snprintf cuts an
  // overlong number short and keeps it inside the buffer.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Takes no lock itself; the caller must hold mutex_, as answer() does. A file without rows yields
// just the header line.
std::string FakeAliceBlueServer::csv(const std::string& file) const {
  const auto& columns = file == "INDICES" ? INDEX_COLUMNS : EXCHANGE_COLUMNS;
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) out += (i ? "," : "") + columns[i];
  out += "\r\n";
  auto it = contracts_.find(file);
  if (it == contracts_.end()) return out;
  for (const auto& row : it->second) {
    for (std::size_t i = 0; i < columns.size(); ++i) out += (i ? "," : "") + csv_field(row.value(columns[i], Json("")));
    out += "\r\n";
  }
  return out;
}

// Holds mutex_ for the whole request, which csv() and secure() rely on. Orders are therefore
// handled one at a time, and a script call cannot land halfway through one.
FakeAliceBlueServer::Reply FakeAliceBlueServer::answer(const Request& r) {
  std::lock_guard lock(mutex_);
  // Recorded ahead of the checks, so a test can also inspect requests that end up refused.
  record(r);
  auto json = [](const Json& body, int status = 200) { return Reply::json(status, body); };

  // Contract files come before the version and session checks, so they can be fetched without
  // headers.
  if (r.path.rfind(MASTER_PREFIX, 0) == 0) {
    std::string file = r.path.substr(std::string(MASTER_PREFIX).size());
    if (file.size() > 4 && file.ends_with(".csv")) file.resize(file.size() - 4);
    // Looking up an unseen name adds it as false, meaning not failing. INDICES is served even with
    // no rows, whereas another file without rows is a 404.
    if (failing_files_[file] || (!contracts_.count(file) && file != "INDICES"))
      return Reply{404, "Not Found", "text/plain"};
    return Reply{200, csv(file), "text/csv"};
  }
  if (r.version != "2.0") return json(refused("Invalid Input"), 400);

  if (r.path == "customer/getAPIEncpkey") {
    if (r.method != "POST") return json(refused("405 - Method Not Allowed"), 405);
    if (r.body.is_object() && r.body.value("userId", std::string()) == user_id_)
      return json(Json{{"userId", user_id_}, {"encKey", enc_key_}, {"stat", "Ok"}});
    return json(Json{{"stat", "Not_Ok"}, {"emsg", "Invalid Input"}, {"encKey", nullptr}});
  }
  if (r.path == "customer/getUserSID") {
    if (!r.body.is_object()) return json(refused("Invalid Input"), 400);
    // One key outside SESSION_FIELDS refuses the whole login, and the reply names that key.
    for (const auto& [k, v] : r.body.items())
      if (std::find(SESSION_FIELDS.begin(), SESSION_FIELDS.end(), k) == SESSION_FIELDS.end())
        return json(refused("Unrecognized field \"" + k + "\""), 400);
    // Uses the key held at this moment, so calling set_enc_key() between the two login requests
    // makes the client's digest fail.
    const std::string expected = sha256_hex(user_id_ + api_key_ + enc_key_);
    if (r.body.value("userId", std::string()) != user_id_ || r.body.value("userData", std::string()) != expected)
      return json(refused("Invalid Input"));
    // Checked after the digest, so wrong credentials still give "Invalid Input" when a web login
    // is required.
    if (web_login_refused_) return json(refused("User does not login"));
    expired_.reset();
    return json(Json{{"stat", "Ok"}, {"sessionID", session_id_}});
  }
  return secure(r);
}

FakeAliceBlueServer::Reply FakeAliceBlueServer::secure(const Request& r) {
  auto json = [](const Json& body, int status = 200) { return Reply::json(status, body); };
  if (r.authorization != "Bearer " + user_id_ + " " + session_id_ || expired_) {
    // A wrong token with no expiry set falls through to the line below: "Session Expired" with
    // HTTP status 200. The 401 needs expire_session(Refusal::Http401).
    if (expired_ == Refusal::Http401) return json(refused("Unauthorized"), 401);
    return json(refused("Session Expired"));
  }
  const Json& b = r.body;

  if (r.path == "customer/accountDetails")
    return json(Json{{"accountStatus", "Activated"},
                     {"accountId", user_id_},
                     {"accountName", "Test Trader"},
                     {"exchEnabled", "nse_cm|nse_fo|bse_fo|"}});
  if (r.path == "limits/getRmsLimits") return json(funds_);
  if (r.path == "ScripDetails/getScripQuoteDetails") {
    if (!b.is_object() || !b.contains("exch") || !b.contains("symbol")) return json(refused("Invalid Input"));
    // The "symbol" field carries the token that set_quote() was keyed by. "exch" has to be present
    // but plays no part in the lookup.
    auto it = quotes_.find(text(b["symbol"]));
    return json(it == quotes_.end() ? refused("No Data") : it->second);
  }
  if (r.path == "ws/invalidateSocketSess" || r.path == "ws/createSocketSess") {
    if (!b.is_object() || b.value("loginType", std::string()) != "API") return json(refused("Invalid Input"));
    return json(Json{{"stat", "Ok"}, {"result", Json{{"wsSess", "ws-" + session_id_}}}});
  }
  if (r.path == "placeOrder/fetchOrderBook") return json(orders_.empty() ? refused("No Data") : orders_);
  if (r.path == "positionAndHoldings/positionBook") return json(positions_.empty() ? refused("No Data") : positions_);

  if (r.path == "placeOrder/executePlaceOrder") {
    // The body is an array holding exactly one order, and the replies to it are arrays as well,
    // except for this shape error.
    if (!b.is_array() || b.size() != 1 || !b[0].is_object()) return json(refused("Invalid Input"), 400);
    const Json& o = b[0];
    static const std::vector<std::string> TYPES = {"MKT", "L", "SL", "SL-M"};
    static const std::vector<std::string> PRODUCTS = {"MIS", "NRML", "CNC", "CO", "BO"};
    const std::string tsym = o.value("trading_symbol", std::string());
    const std::string prctyp = o.value("prctyp", std::string());
    const std::string product = o.value("pCode", std::string());
    const std::string side = o.value("transtype", std::string());
    // A missing or non-integer quantity counts as 0 and is refused below, so "75" sent as text
    // fails where 75 passes.
    const long long qty = o.contains("qty") && o["qty"].is_number_integer() ? o["qty"].get<long long>() : 0;
    const auto known = aliases_.find(tsym);
    // The symbol must be known and symbol_id must be its token: NIFTY20MAR25C22500 passes with
    // 43214 and fails with 43215. The refusal comes inside an array with status 200.
    if (known == aliases_.end() || known->second != text(o.value("symbol_id", Json())) ||
        std::find(TYPES.begin(), TYPES.end(), prctyp) == TYPES.end() ||
        std::find(PRODUCTS.begin(), PRODUCTS.end(), product) == PRODUCTS.end() || (side != "BUY" && side != "SELL") ||
        qty <= 0 || o.value("complexty", std::string()) != "regular" || o.value("ret", std::string()) != "DAY")
      return json(Json::array({refused("Invalid Input")}));
    // Scripted rejection follows validation and precedes the id, so it uses up no order number and
    // leaves the book unchanged.
    if (reject_) return json(Json::array({refused(*reject_)}));
    const std::string id = std::to_string(next_order_++);
    // SL-M orders wait as "trigger pending" even when a fill price is set. The other types, SL
    // included, complete at once at that price.
    const bool filled = fill_price_.has_value() && prctyp != "SL-M";
    Json row = Json::object();
    row["Nstordno"] = id;
    row["Status"] = filled ? "complete" : (prctyp == "SL-M" ? "trigger pending" : "open");
    row["Avgprc"] = filled ? fmt_two(*fill_price_) : "0.00";
    row["Trsym"] = tsym;
    row["Trantype"] = side == "BUY" ? "B" : "S";
    row["Prctype"] = prctyp;
    row["Pcode"] = product;
    row["Qty"] = qty;
    const Json price = o.value("price", Json());
    // A price sent as text is not converted; it is stored as "0.00".
    row["Prc"] = fmt_two(price.is_number() ? price.get<double>() : 0.0);
    const Json trigger = o.value("trigPrice", Json());
    row["Trgprc"] = trigger.is_number() ? fmt_two(trigger.get<double>()) : "0.00";
    row["Filledshares"] = filled ? qty : 0;
    row["Unfilledsize"] = filled ? 0 : qty;
    row["Exchange"] = o.value("exch", std::string());
    row["token"] = known->second;
    const Json tag = o.value("orderTag", Json());
    row["remarks"] = tag.is_string() ? tag : Json("");
    row["RejReason"] = "";
    row["OrderedTime"] = ist_now().strftime("%d/%m/%Y %H:%M:%S");
    Reply reply = json(Json::array({Json{{"stat", "Ok"}, {"NOrdNo", id}}}));
    // A lost order that is not kept returns before reaching the book, though its number is already
    // used. One that is kept goes on to the push below.
    if (take_lost_reply()) {
      reply.cut = true;
      if (!keep_lost_) return reply;
    }
    // The failures below act on the reply alone: the client sees an error page or an Ok without
    // NOrdNo while the order stands in the book.
    orders_.push_back(row);
    if (const auto status = take_failed_reply())
      return {*status, "<html><body>" + std::to_string(*status) + " Bad Gateway</body></html>", "text/html"};
    if (take_unnamed_reply()) return json(Json::array({Json{{"stat", "Ok"}}}));
    return reply;
  }
  if (r.path == "placeOrder/modifyOrder" || r.path == "placeOrder/cancelOrder") {
    if (!b.is_object() || !b.contains("nestOrderNumber")) return json(refused("Invalid Input"), 400);
    const std::string id = text(b["nestOrderNumber"]);
    for (auto& row : orders_) {
      if (row.value("Nstordno", std::string()) != id) continue;
      const std::string status = row.value("Status", std::string());
      // Completed and cancelled orders refuse both changes, so cancelling the same order twice
      // fails the second time.
      if (status != "open" && status != "trigger pending") return json(refused("Order is not open: " + status));
      if (r.path == "placeOrder/cancelOrder") {
        row["Status"] = "cancelled";
        return json(Json{{"stat", "Ok"}});
      }
      // A price or quantity that is missing or of the wrong type is skipped, and the reply is
      // still Ok.
      if (b.contains("price") && b["price"].is_number()) row["Prc"] = fmt_two(b["price"].get<double>());
      if (b.contains("qty") && b["qty"].is_number_integer() && b["qty"].get<long long>() > 0) row["Qty"] = b["qty"];
      return json(Json{{"stat", "Ok"}, {"Result", " Nest Order Number : " + id}});
    }
    return json(refused("Order not found"));
  }
  // Reached after the session check, so an unknown path with a bad session gets the session
  // refusal and not this 404.
  return json(refused("404 - Not Found"), 404);
}

}  // namespace kestrelvane::test

/*
 * Plays the broker's REST host and its WebSocket feed for three flavours that differ in base path,
 * login and where the session token travels. The HTTP handler strips the base path, decodes the
 * form and passes the request to answer(), which goes through faults, login, session and user id
 * before it serves a route from the in-memory account. Feed messages go to feed_reply(), which
 * checks logins against the same token_ and takes prices from the same quotes_. Orders placed over
 * REST are rows of orders_, from which the order book, fills() and net_positions() are worked out.
 * All this state is guarded by mutex_, and helpers called from answer() rely on it being held.
 */
#include "support/fakes/noren/fake_noren_server.h"

#include <httplib.h>

#include <fmt/format.h>

#include <algorithm>

#include "Utils/clock.h"
#include "Utils/digest.h"
#include "Utils/text.h"
#include "Utils/time_utils.h"
#include "Utils/totp.h"

namespace kestrelvane::test {

namespace {

// Lets a field be sent as text or as a number: "75" and 75 both give "75". Null gives an empty
// text, so a missing field read with a null default simply fails the comparison instead of
// throwing.
std::string noren_text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Writes the shortest form, such as "101.25", without padding to two decimals as the avgprc of
// orders does.
std::string num(double v) { return fmt::format("{}", v); }

// The given fields are laid over the two standard ones, so a caller could replace "stat" as well.
// The request_time is fixed and does not follow the clock.
Json ok(Json fields = Json::object()) {
  Json j{{"request_time", "10:00:00 17-03-2025"}, {"stat", "Ok"}};
  for (auto& [k, v] : fields.items()) j[k] = v;
  return j;
}

// Keeps empty pieces: "A##B" gives three and an empty input gives one, so callers that mind must
// skip them. On the last piece pos is npos, and npos - start is still long enough for substr to
// run to the end.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

// "jData=...&jKey=...": whole-value encoded or raw SDK-style JSON.
void parse_form(const std::string& body, FakeNorenServer::Request& r) {
  // A body that does not begin with jData= leaves jdata null, which answer() reports as missing
  // jData.
  if (body.rfind("jData=", 0) != 0) return;
  std::string data = body.substr(6);
  // Searches from the end, so the same characters inside the JSON text do not cut it short. What
  // follows the last "&jKey=" is taken as the key.
  const auto key_at = data.rfind("&jKey=");
  if (key_at != std::string::npos) {
    r.jkey = httplib::detail::decode_url(data.substr(key_at + 6), true);
    r.has_jkey = true;
    data = data.substr(0, key_at);
  }
  // Text that already starts with '{' is raw JSON and must not be decoded, or a '+' or '%' inside
  // it would be changed. An encoded value starts with "%7B" and so gets decoded.
  if (data.empty() || data.front() != '{') data = httplib::detail::decode_url(data, true);
  r.jdata = Json::parse(data, nullptr, false);
  // A discarded value is turned into null so that malformed JSON and an absent jData take the same
  // path in answer().
  if (r.jdata.is_discarded()) r.jdata = nullptr;
}

}  // namespace

// The refusal is told by "stat" in the body. The HTTP status is set by the caller and is 200 for
// most refusals, so a client cannot judge by the status alone.
Json FakeNorenServer::not_ok(const std::string& emsg) {
  return Json{{"stat", "Not_Ok"}, {"request_time", "10:00:00 17-03-2025"}, {"emsg", emsg}};
}

FakeNorenServer::FakeNorenServer(Flavour flavour, std::string user_id, std::string token)
    : flavour_(flavour), user_id_(std::move(user_id)), token_(std::move(token)) {
  const std::string base = "/" + std::string(flavour_ == Flavour::Shoonya        ? "NorenWClientTP"
                                              : flavour_ == Flavour::ShoonyaOAuth ? "NorenWClientAPI"
                                                                                  : "PiConnectAPI");
  // Holds `base` by value, since the handler is used after the constructor has ended. Requests
  // outside the base path get a bare 404 and are not recorded.
  auto h = [this, base](const httplib::Request& req, httplib::Response& res) {
    Request r;
    r.body = req.body;
    r.authorization = req.get_header_value("Authorization");
    // This token exchange lies outside the base path and takes plain JSON, not a jData form, so
    // its route keeps the full path.
    if (req.path == "/trade/apitoken") {
      r.route = req.path;
      r.jdata = Json::parse(req.body, nullptr, false);
    } else {
      std::string path = req.path;
      if (path.rfind(base, 0) != 0) {
        res.status = 404;
        return;
      }
      // From "/NorenWClientTP/QuickAuth" this leaves "/QuickAuth", the form in which routes are
      // compared, recorded and used as fault keys.
      path = path.substr(base.size());
      while (path.size() > 1 && path[1] == '/') path.erase(0, 1);  // "//Route" as the SDKs send it
      r.route = path;
      parse_form(req.body, r);
    }
    const Reply reply = answer(r);
    send_reply(res, LoopbackReply{reply.status, reply.body.dump(), "application/json", {}, reply.cut});
  };
  http_.start("FakeNorenServer", {"POST"}, h);

  // Feed replies go out as text frames, one per Json that feed_reply() returns; an empty result
  // sends nothing.
  ws_.reply_with([this](const WsFrame& f) -> std::vector<WsFrame> {
    std::vector<WsFrame> out;
    for (auto& j : feed_reply(f.data)) out.push_back({j.dump(), false});
    return out;
  });
}

// Both handlers hold `this`, so the two servers are stopped while the members they use still
// exist.
FakeNorenServer::~FakeNorenServer() { stop(); }

void FakeNorenServer::stop() {
  LoopbackRestFake::stop();
  ws_.stop();
}

// The names must match those in the constructor, or requests built on this URL would get 404.
std::string FakeNorenServer::rest_base() const {
  return fmt::format("{}/{}/", base_url(),
                     flavour_ == Flavour::Shoonya        ? "NorenWClientTP"
                     : flavour_ == Flavour::ShoonyaOAuth ? "NorenWClientAPI"
                                                         : "PiConnectAPI");
}

std::string FakeNorenServer::feed_url() const {
  return ws_.url(flavour_ == Flavour::Shoonya        ? "/NorenWSTP/"
                 : flavour_ == Flavour::ShoonyaOAuth ? "/NorenWSAPI/"
                                                     : "/PiConnectWSAPI/");
}

std::string FakeNorenServer::apitoken_url() const { return base_url() + "/trade/apitoken"; }

// ---------------------------------------------------------------- test controls

void FakeNorenServer::set_token(std::string token) { set(token_, std::move(token)); }

std::string FakeNorenServer::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

void FakeNorenServer::set_login(std::string password, std::string api_key, std::string totp_secret) {
  std::lock_guard lock(mutex_);
  password_ = std::move(password);
  api_key_ = std::move(api_key);
  totp_secret_ = std::move(totp_secret);
}

// After a successful exchange issued_token becomes the session token, so requests with the earlier
// one are refused from then on. A further call is needed to arm a new code.
void FakeNorenServer::set_oauth(std::string client_id, std::string secret, std::string code, std::string issued_token,
                                std::string expires_in) {
  std::lock_guard lock(mutex_);
  oa_client_ = std::move(client_id);
  oa_secret_ = std::move(secret);
  oa_code_ = std::move(code);
  oa_issued_ = std::move(issued_token);
  oa_expires_ = std::move(expires_in);
}

void FakeNorenServer::set_apitoken(std::string api_key, std::string api_secret, std::string request_code,
                                   std::string issued_token) {
  std::lock_guard lock(mutex_);
  ft_api_key_ = std::move(api_key);
  ft_api_secret_ = std::move(api_secret);
  ft_code_ = std::move(request_code);
  ft_issued_ = std::move(issued_token);
}

void FakeNorenServer::set_cash(std::optional<double> cash) { set(cash_, cash); }

// Search, order placing and daily candles know only the symbols added here. Adding a symbol twice
// keeps both rows.
void FakeNorenServer::add_scrip(const std::string& exch, const std::string& tsym, const std::string& token) {
  std::lock_guard lock(mutex_);
  scrips_[exch].push_back({tsym, token});
}

void FakeNorenServer::set_quote(const std::string& token, Json fields) {
  std::lock_guard lock(mutex_);
  quotes_[token] = std::move(fields);
}

void FakeNorenServer::set_candles(const std::string& token, const std::vector<std::vector<double>>& bars) {
  std::lock_guard lock(mutex_);
  candles_[token] = bars;
}

void FakeNorenServer::add_order_row(Json row) {
  std::lock_guard lock(mutex_);
  orders_.push_back(std::move(row));
}

// Also marks the positions as set by hand. From then on they win over positions worked out from
// fills, even when `rows` is empty.
void FakeNorenServer::set_positions(Json rows) {
  std::lock_guard lock(mutex_);
  positions_ = std::move(rows);
  positions_set_ = true;
}

void FakeNorenServer::make_book_unreadable_until(std::optional<Instant> until) { set(book_down_until_, until); }

void FakeNorenServer::fill_market_orders_at(std::optional<double> price) { set(market_fill_price_, price); }

void FakeNorenServer::refuse_sells(std::optional<std::string> message) { set(sells_refused_, std::move(message)); }

void FakeNorenServer::fill_next_limit_in_part(long long shares) { set(limit_part_, shares); }

void FakeNorenServer::net_positions_from_fills(bool on) { set(positions_from_fills_, on); }

void FakeNorenServer::show_fill_prices(bool on) { set(fill_prices_shown_, on); }

// Only moves the start of the visible book to its present end. Earlier rows stay in orders_, so
// fills() and net_positions() go on counting them and an order still open can be cancelled by its
// id.
void FakeNorenServer::start_next_day() {
  std::lock_guard lock(mutex_);
  day_starts_at_ = orders_.size();
}

void FakeNorenServer::on_order_placed(std::function<void(const Json&)> hook) {
  std::lock_guard lock(mutex_);
  placed_hook_ = std::move(hook);
}

// Adds up fills over the whole of orders_, earlier days included. A part filled with 30 shares at
// "101.50" adds 30 and 3045.00. Text that is no number counts as 0, and whatever is not "B" is
// taken as a sale.
FakeNorenServer::Fills FakeNorenServer::fills() const {
  std::lock_guard lock(mutex_);
  Fills f;
  for (const auto& row : orders_) {
    const long long qty = std::atoll(noren_text_of(row.value("fillshares", Json("0"))).c_str());
    const double value = std::atof(noren_text_of(row.value("avgprc", Json("0"))).c_str()) * static_cast<double>(qty);
    if (noren_text_of(row.value("trantype", Json())) == "B") {
      f.bought += qty;
      f.buy_value += value;
    } else {
      f.sold += qty;
      f.sell_value += value;
    }
  }
  return f;
}

// Takes no lock itself, because answer() calls it with mutex_ held. Buys count up and sells down
// per exchange and symbol: 75 bought and 30 sold give "45". A position closed in full stays as a
// row with "0", while orders without fills give no row.
Json FakeNorenServer::net_positions() const {
  std::map<std::pair<std::string, std::string>, long long> net;
  for (const auto& row : orders_) {
    const long long qty = std::atoll(noren_text_of(row.value("fillshares", Json("0"))).c_str());
    if (qty <= 0) continue;
    net[{noren_text_of(row.value("exch", Json())), noren_text_of(row.value("tsym", Json()))}] +=
        noren_text_of(row.value("trantype", Json())) == "B" ? qty : -qty;
  }
  Json rows = Json::array();
  for (const auto& [key, qty] : net) {
    rows.push_back({{"stat", "Ok"},
                    {"exch", key.first},
                    {"tsym", key.second},
                    {"prd", "I"},
                    {"netqty", std::to_string(qty)},
                    {"daybuyqty", "0"},
                    {"daysellqty", "0"}});
  }
  return rows;
}

// With enter_book false the order is dropped along with its reply, so a client looking in the book
// finds nothing. With true it finds an order it got no answer for.
void FakeNorenServer::lose_order_replies(int n, bool enter_book) {
  std::lock_guard lock(mutex_);
  lose_replies_ = n;
  lost_enter_book_ = enter_book;
}

// `route` is the stripped form such as "/OrderBook", or the full "/trade/apitoken"; no method goes
// into the key.
void FakeNorenServer::enqueue_reply(const std::string& route, Json body, int status) {
  queue_fault(route, Reply{status, std::move(body), false});
}

std::vector<FakeNorenServer::Request> FakeNorenServer::requests_to(const std::string& route) const {
  return requests_where([&](const Request& r) { return r.route == route; });
}

Json FakeNorenServer::order_book() const {
  std::lock_guard lock(mutex_);
  return orders_;
}

// ---------------------------------------------------------------- REST

FakeNorenServer::Reply FakeNorenServer::login(const Request& r) {
  const Json& j = r.jdata;
  if (r.route == "/QuickAuth") {
    const std::string uid = noren_text_of(j.value("uid", Json()));
    // Worked out from now_utc(), so the time on that clock decides which code is right. Only the
    // code of this moment is compared, not the one before or after it.
    const std::string code = totp_now(totp_secret_, now_utc()).value_or("");
    // The password arrives as its SHA-256, the app key as the SHA-256 of "uid|api_key". Any
    // mismatch gets the same message; the one-time code is looked at only after these pass.
    if (uid != user_id_ || noren_text_of(j.value("pwd", Json())) != sha256_hex(password_) ||
        noren_text_of(j.value("appkey", Json())) != sha256_hex(uid + "|" + api_key_))
      return {200, not_ok("Invalid Input : Wrong Password")};
    if (noren_text_of(j.value("factor2", Json())) != code) return {200, not_ok("Invalid Input : Invalid OTP")};
    // Hands out the token already in force, so unlike the two code exchanges below a repeated
    // login here does not end a running session.
    return {200, ok({{"susertoken", token_}, {"uname", "TEST USER"}, {"actid", uid}, {"lastaccesstime", "1742185800"}})};
  }
  if (r.route == "/GenAcsTok") {
    // Shoonya's OAuth exchange: checksum = SHA-256(client id + secret + code), the code good once.
    const std::string code = noren_text_of(j.value("code", Json()));
    // The empty check is needed because a used code is cleared: without it a request with no code
    // would equal the empty oa_code_.
    if (oa_code_.empty() || code != oa_code_ ||
        noren_text_of(j.value("checksum", Json())) != sha256_hex(oa_client_ + oa_secret_ + code))
      return {200, Json{{"stat", "Not_Ok"}, {"emsg", "Invalid Input : INVALID_VERIFIER"},
                        {"uid", noren_text_of(j.value("uid", Json()))}}};
    oa_code_.clear();
    token_ = oa_issued_;
    // The access_token is what answer() expects from now on. The susertoken differs on purpose of
    // use: a client that sends that one as its Bearer token is refused.
    return {200, ok({{"access_token", oa_issued_},
                     {"expires_in", oa_expires_},
                     {"refresh_token", "refresh-" + oa_issued_},
                     {"susertoken", "user-token-not-for-requests"},
                     {"uid", user_id_},
                     {"actid", user_id_},
                     {"uname", "TEST USER"},
                     {"lastaccesstime", "1742185800"}})};
  }
  // Flattrade's token exchange: JSON in, {"token","client","status","emsg"} out.
  const std::string key = noren_text_of(j.value("api_key", Json()));
  const std::string code = noren_text_of(j.value("request_code", Json()));
  // An empty key or a cleared code is refused before the checksum counts. The checksum covers key,
  // code and secret joined without separators, in that order.
  if (key.empty() || key != ft_api_key_ || code != ft_code_ || ft_code_.empty() ||
      noren_text_of(j.value("api_secret", Json())) != sha256_hex(ft_api_key_ + code + ft_api_secret_))
    return {200, Json{{"token", ""}, {"client", ""}, {"status", "Not_Ok"}, {"emsg", "Invalid request code"}}};
  ft_code_.clear();  // one use
  token_ = ft_issued_;
  return {200, Json{{"token", ft_issued_}, {"client", user_id_}, {"status", "Ok"}, {"emsg", ""}}};
}

// Gives a copy, so changing the result does not change the book, and null when no row has the id.
// It takes no lock itself.
Json FakeNorenServer::order_row(const std::string& id) const {
  for (const auto& row : orders_)
    if (noren_text_of(row.value("norenordno", Json())) == id) return row;
  return nullptr;
}

// Faults come first, so a queued reply is given even to a request with a stale session or no
// jData. The lock is held to the end except while the order hook runs.
FakeNorenServer::Reply FakeNorenServer::answer(const Request& r) {
  std::lock_guard lock(mutex_);
  record(r);
  if (auto queued = take_fault(r.route)) return *queued;
  if (r.route == "/trade/apitoken") return login(r);
  if (r.jdata.is_null()) return {200, not_ok("Invalid Input :  jData is Missing.")};
  // Decides both the login route and where the session is read: the Bearer header on OAuth, jKey
  // on the others. An empty token_ refuses each request that needs a session, since otherwise an
  // empty jKey would match it.
  const bool oauth = flavour_ == Flavour::ShoonyaOAuth;
  if (r.route == (oauth ? "/GenAcsTok" : "/QuickAuth")) return login(r);
  // The OAuth host reads the session only from the Bearer header and refuses with 403.
  if (oauth ? token_.empty() || r.authorization != "Bearer " + token_ : token_.empty() || r.jkey != token_)
    return {oauth ? 403 : 200, not_ok(SESSION_EXPIRED)};
  const Json& j = r.jdata;
  const std::string uid = noren_text_of(j.value("uid", Json()));
  if (uid != user_id_) return {200, not_ok("Invalid Input : Invalid uid")};
  const std::string& route = r.route;

  if (route == "/UserDetails")
    return {200, ok({{"actid", user_id_}, {"uname", "TEST USER"}, {"exarr", {"NSE", "NFO", "BSE", "BFO"}},
                     {"uprev", "INVESTOR"}})};
  if (route == "/Limits") {
    Json body = ok({{"actid", user_id_}, {"prfname", "TEST"}, {"marginused", "0.00"}});
    // With no cash set the field is absent, which a client must tell apart from "0.00".
    if (cash_) body["cash"] = fmt::format("{:.2f}", *cash_);
    return {200, body};
  }
  if (route == "/Logout") return {200, ok()};
  if (route == "/SearchScrip") {
    const std::string exch = noren_text_of(j.value("exch", Json()));
    const std::string text = noren_text_of(j.value("stext", Json()));
    Json values = Json::array();
    // A plain substring match that minds letter case; an empty search text finds nothing. An
    // exchange without symbols gives an empty list and so the "No Data" refusal.
    for (const auto& [tsym, token] : scrips_[exch])
      if (!text.empty() && tsym.find(text) != std::string::npos)
        values.push_back({{"exch", exch}, {"tsym", tsym}, {"token", token}, {"pp", "2"}, {"ti", "0.05"}, {"ls", "75"}});
    if (values.empty()) return {200, not_ok("No Data :  ")};
    return {200, ok({{"values", values}})};
  }
  if (route == "/GetQuotes") {
    // Looked up by token alone. The exchange is echoed back but not checked.
    const auto it = quotes_.find(noren_text_of(j.value("token", Json())));
    if (it == quotes_.end()) return {200, not_ok("Error Occurred : 5 \"no data\"")};
    Json body = ok({{"exch", noren_text_of(j.value("exch", Json()))}, {"token", it->first}});
    // The fields set by the test are laid over the standard ones and can replace "exch" or "token"
    // too.
    for (auto& [k, v] : it->second.items()) body[k] = v;
    return {200, body};
  }
  if (route == "/TPSeries") {
    const std::string intrv = noren_text_of(j.value("intrv", Json()));
    // Flattrade publishes no 240-minute bars; neither broker takes "D" here.
    static const std::set<std::string> allowed{"1", "3", "5", "10", "15", "30", "60", "120", "240"};
    if (!allowed.count(intrv) || (intrv == "240" && flavour_ == Flavour::Flattrade))
      return {200, not_ok("Invalid Input : intrv")};
    const auto it = candles_.find(noren_text_of(j.value("token", Json())));
    // Both ends are inclusive. A missing `et` counts as 0, so bars later than the epoch are then
    // left out.
    const long long st = std::stoll(noren_text_of(j.value("st", Json("0"))));
    const long long et = std::stoll(noren_text_of(j.value("et", Json("0"))));
    Json rows = Json::array();
    if (it != candles_.end())
      for (auto b = it->second.rbegin(); b != it->second.rend(); ++b) {
        const auto t = static_cast<long long>((*b)[0]);
        if (t < st || t > et) continue;
        // The time text is Indian wall clock while ssboe keeps the epoch seconds: 1742185800 gives
        // "17-03-2025 10:00:00".
        const DateTime ist = ist_from_instant(Instant{std::chrono::seconds(t)});
        rows.push_back({{"stat", "Ok"},
                        {"time", ist.strftime("%d-%m-%Y %H:%M:%S")},
                        {"ssboe", std::to_string(t)},
                        {"into", num((*b)[1])},
                        {"inth", num((*b)[2])},
                        {"intl", num((*b)[3])},
                        {"intc", num((*b)[4])},
                        {"intvwap", "0.00"},
                        {"intv", num((*b)[5])},
                        {"intoi", "0"},
                        {"v", "0"},
                        {"oi", "0"}});
      }
    // An empty result is an object with "Not_Ok", not an empty array, so the client has to handle
    // both shapes.
    if (rows.empty()) return {200, not_ok("Error Occurred : 5 \"no data\"")};
    return {200, rows};
  }
  if (route == "/EODChartData") {
    // Daily bars: the set bars of the symbol's token taken as days, each element a JSON text.
    const std::string sym = noren_text_of(j.value("sym", Json()));
    const auto colon = sym.find(':');
    if (colon == std::string::npos) return {200, not_ok("Invalid Input : sym")};
    std::string token;
    // The loop does not stop at a match, so a symbol added twice takes the token added last. An
    // unknown symbol leaves the token empty.
    for (const auto& [tsym, tk] : scrips_[sym.substr(0, colon)])
      if (tsym == sym.substr(colon + 1)) token = tk;
    const auto it = candles_.find(token);
    const long long from = std::stoll(noren_text_of(j.value("from", Json("0"))));
    const long long to = std::stoll(noren_text_of(j.value("to", Json("0"))));
    Json rows = Json::array();
    if (it != candles_.end())
      for (auto b = it->second.rbegin(); b != it->second.rend(); ++b) {
        const auto t = static_cast<long long>((*b)[0]);
        if (t < from || t > to) continue;
        // The date is taken with a zero offset, in UTC and not in Indian time, so a bar stamped
        // 1742169600 (midnight UTC) becomes "17-MAR-2025".
        const Json bar{{"time", upper_text(DateTime::from_instant(Instant{std::chrono::seconds(t)}, std::chrono::seconds(0))
                                              .strftime("%d-%b-%Y"))},
                       {"into", num((*b)[1])},
                       {"inth", num((*b)[2])},
                       {"intl", num((*b)[3])},
                       {"intc", num((*b)[4])},
                       {"ssboe", std::to_string(t)},
                       {"intv", num((*b)[5])}};
        // Stored as text, not as an object, so the reply is an array of strings that the client
        // must parse one by one.
        rows.push_back(bar.dump());
      }
    if (rows.empty()) return {200, not_ok("Error Occurred : 5 \"no data\"")};
    return {200, rows};
  }
  if (route == "/PlaceOrder") {
    const std::string exch = noren_text_of(j.value("exch", Json()));
    const std::string tsym = noren_text_of(j.value("tsym", Json()));
    const auto& known = scrips_[exch];
    // An exchange with no symbols also ends here, as none_of is true for an empty list.
    if (std::none_of(known.begin(), known.end(), [&](const auto& s) { return s.first == tsym; }))
      return {200, not_ok("Error Occurred : 2 \"invalid input\"")};
    if (j.contains("amo") && noren_text_of(j["amo"]) != "Yes" && flavour_ == Flavour::Flattrade)
      return {200, not_ok("Invalid AMO")};
    // Flattrade publishes only the limit price types.
    if (const std::string prctyp = noren_text_of(j.value("prctyp", Json()));
        flavour_ == Flavour::Flattrade && prctyp != "LMT" && prctyp != "SL-LMT")
      return {200, not_ok("Invalid Input : prctyp")};
    // Checked before an id is taken, so a refused sale uses up no number and leaves no row in the
    // book.
    if (sells_refused_ && noren_text_of(j.value("trantype", Json())) == "S") return {200, not_ok(*sells_refused_)};
    const std::string id = std::to_string(next_order_++);
    Json row{{"stat", "Ok"},
             {"norenordno", id},
             {"uid", user_id_},
             {"actid", user_id_},
             {"exch", exch},
             {"tsym", tsym},
             {"qty", noren_text_of(j.value("qty", Json()))},
             {"trantype", noren_text_of(j.value("trantype", Json()))},
             {"prctyp", noren_text_of(j.value("prctyp", Json()))},
             {"ret", noren_text_of(j.value("ret", Json()))},
             {"prd", noren_text_of(j.value("prd", Json()))},
             {"prc", noren_text_of(j.value("prc", Json("0")))},
             {"remarks", noren_text_of(j.value("remarks", Json()))},
             {"norentm", ist_now().strftime("%H:%M:%S %d-%m-%Y")},
             {"status", "OPEN"},
             {"avgprc", "0"},
             {"fillshares", "0"}};
    std::optional<double> fill = fill_price_;
    // The market price setting wins over the general fill price, but only for "MKT" orders.
    // Without either price the order stays OPEN.
    if (market_fill_price_ && noren_text_of(j.value("prctyp", Json())) == "MKT") fill = market_fill_price_;
    const long long qty = std::atoll(noren_text_of(row["qty"]).c_str());
    // Needs a fill price as well. With a part of 30, an order for 75 stays OPEN with fillshares
    // "30", and the part is then used up. An order of 30 or fewer fills in full and leaves the
    // part waiting for a larger limit order.
    if (fill && limit_part_ > 0 && limit_part_ < qty && noren_text_of(row["prctyp"]) == "LMT") {
      row["avgprc"] = fmt::format("{:.2f}", *fill);
      row["fillshares"] = std::to_string(limit_part_);
      limit_part_ = 0;
    } else if (fill) {
      row["status"] = "COMPLETE";
      row["avgprc"] = fmt::format("{:.2f}", *fill);
      row["fillshares"] = row["qty"];
    }
    // The order book uses this time to decide whether the row may be shown yet.
    placed_at_[id] = now_utc();
    // Comes before the row is stored, because lost_enter_book_ decides whether it is kept at all.
    // The id is used up either way, and the order hook is not run for such an order.
    if (take_lost_reply()) {
      if (lost_enter_book_) orders_.push_back(row);
      return {200, ok({{"norenordno", id}}), true};
    }
    orders_.push_back(row);
    if (placed_hook_) {
      // Outside the lock: the hook may end the caller's process, or look at the fake.
      const auto hook = placed_hook_;
      // lock_guard releases the mutex when answer() returns, so it must be locked again after the
      // hook. The hook is a copy, as the test may set another one meanwhile, and `row` is local,
      // so neither depends on shared state while unlocked.
      mutex_.unlock();
      hook(row);
      mutex_.lock();
    }
    // The row is in the book by now and the hook has run, so the order stands though the client
    // sees an error.
    if (const auto status = take_failed_reply()) return {*status, Json{{"stat", "Not_Ok"}, {"emsg", "Bad Gateway"}}};
    if (take_unnamed_reply()) return {200, ok(Json::object())};
    return {200, ok({{"norenordno", id}})};
  }
  if (route == "/ModifyOrder" || route == "/CancelOrder") {
    const std::string id = noren_text_of(j.value("norenordno", Json()));
    // Only OPEN rows match. A completed or cancelled order is answered as not found, while one
    // filled in part can still be cancelled and keeps its filled shares.
    for (auto& row : orders_)
      if (noren_text_of(row.value("norenordno", Json())) == id && noren_text_of(row["status"]) == "OPEN") {
        if (route == "/CancelOrder") row["status"] = "CANCELED";
        else row["prc"] = noren_text_of(j.value("prc", Json()));
        return {200, ok({{"result", id}})};
      }
    return {200, not_ok(route == "/CancelOrder" ? "Rejected : ORA:Order not found to Cancel"
                                                 : "Rejected : ORA:Order not found")};
  }
  if (route == "/OrderBook") {
    // The book comes back by itself once now_utc() reaches the set time; that instant itself
    // already counts as readable.
    if (book_down_until_ && now_utc() < *book_down_until_) return {502, not_ok("Bad Gateway")};
    Json book = Json::array();
    // Starts at the first row of the current day. The row is copied so that hiding its price does
    // not touch orders_, which fills() reads. Rows without a placing time, such as those a test
    // adds itself, are shown at once.
    for (std::size_t i = day_starts_at_; i < orders_.size(); ++i) {
      Json row = orders_[i];
      if (const auto at = placed_at_.find(noren_text_of(row.value("norenordno", Json())));
          at != placed_at_.end() && !shown_in_book(at->second))
        continue;
      if (!fill_prices_shown_) row.erase("avgprc");
      book.push_back(std::move(row));
    }
    if (book.empty()) return {200, not_ok("Error Occurred : 5 \"no data\"")};
    return {200, book};
  }
  if (route == "/PositionBook") {
    // Positions follow the fills only when that is switched on and none were set by hand.
    const Json rows = positions_from_fills_ && !positions_set_ ? net_positions() : positions_;
    if (rows.empty()) return {200, not_ok("Error Occurred : 5 \"no data\"")};
    return {200, rows};
  }
  return {404, not_ok("no such route")};
}

// ---------------------------------------------------------------- feed

std::vector<Json> FakeNorenServer::feed_reply(const std::string& text) {
  const Json m = Json::parse(text, nullptr, false);
  std::lock_guard lock(mutex_);
  feed_frames_.push_back(text);
  if (!m.is_object()) return {};
  const std::string t = noren_text_of(m.value("t", Json()));
  const bool g1 = flavour_ == Flavour::Shoonya;  // the QuickAuth generation
  if (t == "c" || t == "a") {
    const std::string want = g1 ? "c" : "a";
    const std::string token = noren_text_of(m.value(g1 ? "susertoken" : "accesstoken", Json()));
    // A login of the other generation's type is refused even with the right token. The refusal
    // carries the reply type of this flavour, so the client reads it as an answer to its login.
    const bool good = t == want && noren_text_of(m.value("uid", Json())) == user_id_ && !token_.empty() && token == token_;
    return {Json{{"t", g1 ? "ck" : "ak"}, {"s", good ? "OK" : "Not_Ok"}, {"uid", user_id_}}};
  }
  if (t == "t") {
    std::vector<Json> out;
    // One reply per key: "NFO|43885#NFO|43886" gives two. The price is added only if a quote with
    // "lp" is set for that token.
    for (const auto& key : split(noren_text_of(m.value("k", Json())), '#')) {
      if (key.empty()) continue;
      subscriptions_.insert(key);
      // With no '|' bar is npos, and npos + 1 wraps to 0, so "e" and "tk" both hold the whole key.
      const auto bar = key.find('|');
      Json tk{{"t", "tk"}, {"e", key.substr(0, bar)}, {"tk", key.substr(bar + 1)}, {"pp", "2"}, {"ls", "75"},
              {"ti", "0.05"}};
      if (auto q = quotes_.find(key.substr(bar + 1)); q != quotes_.end() && q->second.contains("lp"))
        tk["lp"] = q->second["lp"];
      out.push_back(tk);
    }
    return out;
  }
  if (t == "u") {
    for (const auto& key : split(noren_text_of(m.value("k", Json())), '#')) subscriptions_.erase(key);
    // One reply covers all the keys and repeats the list as it was sent, whether or not they were
    // subscribed.
    return {Json{{"t", "uk"}, {"k", m.value("k", Json())}}};
  }
  if (t == "h") return {Json{{"t", "hk"}, {"ts", std::to_string(now_utc().time_since_epoch().count() / 1000000)}}};
  return {};
}

// The key must be spelled as the client sent it, such as "NFO|43885". The set is shared by all
// connections of this fake.
bool FakeNorenServer::has_subscription(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return subscriptions_.count(key) > 0;
}

std::vector<std::string> FakeNorenServer::feed_frames() const {
  std::lock_guard lock(mutex_);
  return feed_frames_;
}

// Does not look at the subscriptions, so a test can also push a tick for a key that was not asked
// for. `extra` is laid over the standard fields and may replace "lp"; the stored quote stays as it
// is.
void FakeNorenServer::push_tick(const std::string& key, double ltp, Json extra) {
  const auto bar = key.find('|');
  Json tf{{"t", "tf"}, {"e", key.substr(0, bar)}, {"tk", key.substr(bar + 1)}, {"lp", fmt::format("{:.2f}", ltp)}};
  for (auto& [k, v] : extra.items()) tf[k] = v;
  ws_.push_text(tf.dump());
}

}  // namespace kestrelvane::test

/*
 * Builds the REST requests and feed frames of the broker's protocol and reads the replies, but
 * sends nothing itself. Reply readers share first_present, number_at and text_of, so a missing,
 * null or unreadable field becomes an empty value. ContractMaster has to be loaded from CSV before
 * find can turn a symbol into the exchange and token that orders, quotes and feed keys carry.
 * FeedBook holds the last touchline per instrument; decode and decode_typed both merge partial
 * frames into it. The first yields JSON for normalize_tick, the second fills the same tick type
 * directly.
 */
#include "broker/aliceblue/aliceblue_wire.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "Utils/OptionSymbolBuilder.h"
#include "Utils/OptionUtils.h"
#include "Utils/csv_reader.h"
#include "Utils/date_time.h"
#include "Utils/digest.h"
#include "Utils/json_read.h"
#include "Utils/redact.h"
#include "Utils/value.h"
#include "broker/depth_price.h"
#include "broker/feed_time.h"
#include "broker/broker_call.h"

namespace kestrelvane::aliceblue {

namespace {

// Text of a scalar JSON value; "" for null, objects and arrays.
std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // A whole float loses its fraction, so 2885.0 gives "2885" and still matches an id sent as an
    // integer. The bound keeps the cast within long long.
    if (std::floor(d) == d && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
    return v.dump();
  }
  return "";
}

// The first of `keys` present with a non-null value.
const Json* first_present(const Json& map, std::initializer_list<const char*> keys) {
  if (!map.is_object()) return nullptr;
  for (const char* k : keys) {
    auto it = map.find(k);
    if (it != map.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

// Only the first key present with a non-null value counts. If that value is not a finite number
// the result is empty, and the later keys are not tried.
std::optional<double> number_at(const Json& map, std::initializer_list<const char*> keys) {
  const Json* v = first_present(map, keys);
  if (!v) return std::nullopt;
  const auto d = to_decimal(*v);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

// "2885.0" -> "2885"; other texts trimmed.
std::string token_text(std::string_view raw) {
  const std::string t(trim(raw));
  // Tokens are compared as text in lookups and feed keys, so both spellings of a number must end
  // up the same. Text that is no whole number below 1e15 in size is kept as it stands.
  if (auto d = parse_decimal(t); d && std::floor(*d) == *d && std::fabs(*d) < 1e15)
    return std::to_string(static_cast<long long>(*d));
  return t;
}

// An absent number is written as an explicit null, so the key is still there in the object.
Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// Underlyings whose options we index by our compact core.
constexpr std::array<std::string_view, 6> INDEX_UNDERLYINGS = {"NIFTY",  "BANKNIFTY", "FINNIFTY",
                                                               "MIDCPNIFTY", "SENSEX", "BANKEX"};

// Canonical index name -> its name in INDICES.csv.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> INDEX_NAMES = {{
    {"NIFTY", "NIFTY 50"},
    {"BANKNIFTY", "NIFTY BANK"},
    {"FINNIFTY", "NIFTY FIN SERVICE"},
    {"MIDCPNIFTY", "NIFTY MIDCAP SELECT"},
    {"SENSEX", "SENSEX"},
    {"BANKEX", "BANKEX"},
}};

// Reads the first ten characters only, so a time after the date is dropped: "2025-01-30 00:00:00"
// is read as "2025-01-30". Shorter text gives no date.
std::optional<DateTime> parse_expiry(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.size() < 10) return std::nullopt;
  const std::string_view head = t.substr(0, 10);
  // The first form that parses wins.
  for (const char* form : {"%Y-%m-%d", "%d-%m-%Y", "%d/%m/%Y"})
    if (auto d = DateTime::strptime(head, form)) return d;
  return std::nullopt;
}

bool is_index_underlying(std::string_view s) {
  return std::find(INDEX_UNDERLYINGS.begin(), INDEX_UNDERLYINGS.end(), s) != INDEX_UNDERLYINGS.end();
}

// Shared by both login steps, which differ only in the field they want. The result has either a
// value or an error: transport failure comes first, then a body that is no JSON object, then the
// HTTP status, then the field itself.
LoginStep login_step(const HttpResponse& reply, const char* field) {
  LoginStep step;
  if (!reply.transport_ok()) {
    step.error = reply.describe();
    return step;
  }
  const auto body = reply.json();
  if (!body || !body->is_object()) {
    step.error = reply.describe(200);
    return step;
  }
  // Read before the status check, because an HTTP error reply may carry the broker's own reason,
  // which is preferred to the bare status number.
  const std::string message = emsg(*body);
  if (!reply.ok()) {
    step.error = message.empty() ? "HTTP " + std::to_string(reply.status) : redact(message);
    return step;
  }
  const Json* v = first_present(*body, {field});
  // A reply without any "stat" is accepted if the field is a non-empty string; only an explicit
  // refusal overrides a field that is present.
  if (!stat_refused(*body) && v && v->is_string() && !v->get<std::string>().empty()) {
    step.value = v->get<std::string>();
    return step;
  }
  step.error = message.empty() ? std::string("no ") + field + " in the reply" : redact(message);
  return step;
}

}  // namespace

// ---------------------------------------------------------------- session and requests

std::string authorization(const Session& session) {
  // User id "ab1" with session "xyz" gives "Bearer AB1 xyz". The id is upper-cased as in the login
  // requests.
  return "Bearer " + upper_text(session.user_id) + " " + session.session_id;
}

// Strips the slashes on both sides of the joint and puts back one, so "x/api/" and "/orders" give
// "x/api/orders".
std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(base) + "/" + std::string(path);
}

// Compares the end of the path after cutting the query and trailing slashes. The character before
// the match must be a slash, so a route whose last segment merely ends in the same letters does
// not count.
bool is_order_route(std::string_view url) {
  if (const auto query = url.find('?'); query != std::string_view::npos) url = url.substr(0, query);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  for (const std::string_view path : {PATH_PLACE, PATH_MODIFY, PATH_CANCEL})
    if (url.size() > path.size() && url.ends_with(path) && url[url.size() - path.size() - 1] == '/') return true;
  return false;
}

namespace {
// A null session leaves out the Authorization header; the two login requests need this, as they
// run before a session exists.
void common_headers(HttpRequest& r, const Session* session) {
  r.headers.emplace_back("X-SAS-Version", std::string(API_VERSION));
  if (session) r.headers.emplace_back("Authorization", authorization(*session));
}
}  // namespace

HttpRequest get_request(std::string_view base, std::string_view path, const Session* session) {
  HttpRequest r;
  r.method = "GET";
  r.url = join_url(base, path);
  common_headers(r, session);
  return r;
}

HttpRequest post_request(std::string_view base, std::string_view path, const Json& body, const Session* session) {
  HttpRequest r;
  r.method = "POST";
  r.url = join_url(base, path);
  common_headers(r, session);
  r.json(body);
  return r;
}

// ---------------------------------------------------------------- login

HttpRequest encryption_key_request(std::string_view base, std::string_view user_id) {
  return post_request(base, PATH_ENCRYPTION_KEY, Json{{"userId", upper_text(user_id)}}, nullptr);
}

// The broker recomputes this hash, so the order of the three parts and the upper case of the user
// id must stay as they are. The id has to match the "userId" sent beside it in
// user_session_request.
std::string user_data(std::string_view user_id, std::string_view api_key, std::string_view enc_key) {
  return sha256_hex(upper_text(user_id) + std::string(api_key) + std::string(enc_key));
}

HttpRequest user_session_request(std::string_view base, std::string_view user_id, std::string_view api_key,
                                 std::string_view enc_key) {
  return post_request(base, PATH_USER_SESSION,
                      Json{{"userId", upper_text(user_id)}, {"userData", user_data(user_id, api_key, enc_key)}}, nullptr);
}

LoginStep parse_encryption_key(const HttpResponse& reply) { return login_step(reply, "encKey"); }
LoginStep parse_user_session(const HttpResponse& reply) { return login_step(reply, "sessionID"); }

// ---------------------------------------------------------------- replies

bool stat_ok(const Json& reply) {
  if (!reply.is_object()) return false;
  auto it = reply.find("stat");
  return it != reply.end() && it->is_string() && lower_text(it->get<std::string>()) == "ok";
}

// Lower-casing and turning blanks into underscores makes "Not_Ok" and "Not Ok" equal. A reply with
// no "stat" is neither ok nor refused, so this is not the opposite of stat_ok.
bool stat_refused(const Json& reply) {
  if (!reply.is_object()) return false;
  auto it = reply.find("stat");
  if (it == reply.end() || !it->is_string()) return false;
  std::string s = lower_text(it->get<std::string>());
  std::replace(s.begin(), s.end(), ' ', '_');
  return s == "not_ok";
}

// An array counts as success whatever its elements say, so per-element refusals have to be looked
// for separately, as session_refusal does.
bool is_ok(const Json& reply) {
  if (reply.is_array()) return true;
  if (!reply.is_object()) return false;
  if (stat_ok(reply)) return true;
  auto it = reply.find("status");
  return it != reply.end() && it->is_string() && lower_text(it->get<std::string>()) == "success";
}

std::string emsg(const Json& reply) {
  const Json* v = first_present(reply, {"emsg"});
  return v && v->is_string() ? v->get<std::string>() : "";
}

// The text must already be in lower case, as the phrases are. A phrase may stand anywhere in it,
// so words around it do not matter.
bool is_session_refusal_text(std::string_view lower_text) {
  static constexpr std::string_view PHRASES[] = {
      "session expired",  "session has expired", "session is expired", "session got expired",
      "invalid session",  "session invalid",     "session is invalid",  "session not valid",
      "session timed out", "user does not login", "user not logged in", "not logged in",
  };
  for (auto p : PHRASES)
    if (lower_text.find(p) != std::string_view::npos) return true;
  return false;
}

// Returns the broker's own message in its original case, not just a flag. For an array the first
// element with a session refusal decides.
std::optional<std::string> session_refusal(const Json& reply) {
  if (reply.is_array()) {
    for (const auto& e : reply)
      if (auto r = session_refusal(e)) return r;
    return std::nullopt;
  }
  // An ok reply is never a refusal, even if its message happens to hold one of the phrases.
  if (!reply.is_object() || stat_ok(reply)) return std::nullopt;
  const std::string m = emsg(reply);
  if (!m.empty() && is_session_refusal_text(lower_text(m))) return m;
  return std::nullopt;
}

// An empty array becomes null, for which order_number then finds no number.
Json order_result(const Json& reply) {
  if (reply.is_array()) return reply.empty() ? Json() : reply.front();
  return reply;
}

// Accepts the number as a bare string or as a field of an object. A numeric id goes through
// text_of, and blank text counts as no number.
std::optional<std::string> order_number(const Json& reply) {
  if (reply.is_string()) {
    const std::string t(trim(reply.get<std::string>()));
    return t.empty() ? std::nullopt : std::optional<std::string>(t);
  }
  const Json* v = first_present(reply, {"NOrdNo", "nOrdNo", "order_id"});
  if (!v) return std::nullopt;
  const std::string t(trim(text_of(*v)));
  return t.empty() ? std::nullopt : std::optional<std::string>(t);
}

// Takes what follows the last colon: "order modified: 2501" gives "2501". Without a colon the
// whole trimmed text is returned.
std::optional<std::string> modified_order_number(const Json& reply) {
  const Json* v = first_present(reply, {"Result", "result"});
  if (!v || !v->is_string()) return std::nullopt;
  const std::string& r = v->get_ref<const std::string&>();
  const auto colon = r.rfind(':');
  const std::string t(trim(colon == std::string::npos ? std::string_view(r) : std::string_view(r).substr(colon + 1)));
  return t.empty() ? std::nullopt : std::optional<std::string>(t);
}

// For a list only the first row is read; an empty list gives no amount, which differs from an
// amount of 0.
std::optional<double> available_funds(const Json& reply) {
  const Json* row = &reply;
  if (reply.is_array()) {
    if (reply.empty()) return std::nullopt;
    row = &reply.front();
  }
  return number_at(*row, {"net", "Net"});
}

std::vector<Json> rows(const Json& reply) {
  std::vector<Json> out;
  if (!reply.is_array()) return out;
  for (const auto& r : reply)
    if (r.is_object()) out.push_back(r);
  return out;
}

// Keeps "there are none" apart from "not answered": an empty vector means the broker has no rows,
// nullopt means the reply must not be taken as an empty book. A refusal with the message "no data"
// belongs to the first case.
std::optional<std::vector<Json>> answered_rows(const Json& reply) {
  if (reply.is_array()) return rows(reply);
  if (stat_refused(reply) && lower_text(trim(emsg(reply))) == "no data") return std::vector<Json>{};
  return std::nullopt;
}

std::string unanswered_reason(const Json& reply, std::string_view what) {
  if (stat_refused(reply)) {
    const std::string m = emsg(reply);
    return "refused: " + redact(m.empty() ? std::string("no reason given") : m);
  }
  return "reply holds no " + std::string(what);
}

// Needs an ok reply and a non-empty id. If the reply names an order, it must be this one; if it
// names none, must_name decides, so with false an ok alone is enough and with true it is not.
bool confirms_order(const Json& reply, std::string_view order_id, bool must_name) {
  if (!stat_ok(reply) || order_id.empty()) return false;
  // The id in the result text comes first; the id fields are read only when that gives nothing.
  std::optional<std::string> named = modified_order_number(reply);
  if (!named)
    if (const Json* v = first_present(reply, {"nestOrderNumber", "NOrdNo"})) {
      const std::string t(trim(text_of(*v)));
      if (!t.empty()) named = t;
    }
  return named ? *named == order_id : !must_name;
}

std::string row_order_id(const Json& row) {
  const Json* v = first_present(row, {"Nstordno", "nOrdNo", "order_id"});
  return v ? std::string(trim(text_of(*v))) : "";
}

// Lower-cased here because order_status and reconciliation_status compare with lower-case words
// and do no folding themselves.
std::string row_status(const Json& row) {
  const Json* v = first_present(row, {"Status", "status"});
  return v ? lower_text(trim(text_of(*v))) : "";
}

std::optional<double> row_fill_price(const Json& row) {
  return usable_price(number_at(row, {"Avgprc", "avgprc", "average_price"}));
}

// Unknown or empty text counts as open, so an unfamiliar status does not end an order. A cancelled
// order shares the rejected code here, while reconciliation_status keeps the two apart.
int order_status(std::string_view s) {
  if (s == "complete" || s == "filled" || s == "traded") return ORDER_STATUS_FILLED;
  if (s == "rejected" || s == "cancelled" || s == "canceled") return ORDER_STATUS_REJECTED;
  return ORDER_STATUS_OPEN;
}

std::string reconciliation_status(std::string_view s) {
  if (s == "complete" || s == "filled" || s == "traded") return "COMPLETE";
  if (s == "rejected") return "REJECTED";
  if (s == "cancelled" || s == "canceled") return "CANCELLED";
  return "OPEN";
}

// Takes the first non-empty string; an empty "remarks" therefore does not hide a filled
// "orderTag".
std::string row_tag(const Json& row) {
  if (!row.is_object()) return "";
  for (const char* k : {"remarks", "Remarks", "orderTag", "ordertag"})
    if (row.contains(k) && row[k].is_string() && !row[k].get<std::string>().empty()) return row[k].get<std::string>();
  return "";
}

ReconciliationFields reconciliation_fields(const Json& row) {
  ReconciliationFields f;
  f.order_id = row_order_id(row);
  if (const Json* t = first_present(row, {"Trsym", "trading_symbol"})) f.tradingsymbol = text_of(*t);
  if (const Json* side = first_present(row, {"Trantype", "transtype"})) f.transaction_type = book_side(*side);
  f.status = reconciliation_status(row_status(row));
  // A missing quantity becomes 0, as does filled_quantity below, while the two prices stay unset,
  // so an unknown price can be told from a price of 0.
  f.quantity = number_at(row, {"Qty", "qty"}).value_or(0.0);
  f.average_price = row_fill_price(row);
  f.price = number_at(row, {"Prc", "price"});
  f.client_tag = row_tag(row);
  f.filled_quantity = number_at(row, {"Filledshares", "Fillshares"}).value_or(0.0);
  if (const Json* t = first_present(row, {"OrderedTime"})) {
    // The time comes in one of two spellings, "30/01/2025 09:15:00" or "30-Jan-2025 09:15:00". The
    // second is tried only if the first does not parse; if both fail, placed_at stays unset.
    f.placed_at = placed_at_from(*t, "%d/%m/%Y %H:%M:%S");
    if (!f.placed_at) f.placed_at = placed_at_from(*t, "%d-%b-%Y %H:%M:%S");
  }
  return f;
}

// Renames the reply's fields to the short names that decode_quote reads. All nine keys are set,
// with null for a number the reply lacks; a refusal or a reply that is no object gives no
// snapshot.
std::optional<Json> quote_snapshot(const Json& reply) {
  if (!reply.is_object() || stat_refused(reply)) return std::nullopt;
  Json q = Json::object();
  q["lp"] = optional_number(number_at(reply, {"LTP", "lp"}));
  q["bp1"] = optional_number(number_at(reply, {"BRate", "bp1"}));
  q["sp1"] = optional_number(number_at(reply, {"SRate", "sp1"}));
  q["h"] = optional_number(number_at(reply, {"High", "h"}));
  q["l"] = optional_number(number_at(reply, {"Low", "l"}));
  q["o"] = optional_number(number_at(reply, {"openPrice", "o"}));
  q["c"] = optional_number(number_at(reply, {"PrvClose", "c"}));
  q["v"] = optional_number(number_at(reply, {"TradeVolume", "v"}));
  q["oi"] = optional_number(number_at(reply, {"oi", "OI", "openInterest"}));
  return q;
}

// Expects the short names from quote_snapshot; a null there becomes an unset field. Only bid and
// ask pass through depth_price.
BrokerOptionQuote decode_quote(const Json& s) {
  BrokerOptionQuote q;
  q.ltp = number_at(s, {"lp"});
  q.bid = depth_price(number_at(s, {"bp1"}));
  q.ask = depth_price(number_at(s, {"sp1"}));
  q.high = number_at(s, {"h"});
  q.low = number_at(s, {"l"});
  q.open = number_at(s, {"o"});
  q.close = number_at(s, {"c"});
  q.volume = number_at(s, {"v"});
  q.oi = number_at(s, {"oi"});
  return q;
}

// ---------------------------------------------------------------- contract master

Json Instrument::to_json() const {
  return Json{{"exchange", exchange}, {"token", token}, {"trading_symbol", trading_symbol}, {"symbol", symbol}};
}

// emplace does not overwrite, so a key that is already present keeps its earlier instrument and
// load order matters for duplicates.
void ContractMaster::index(const std::string& key, std::size_t at) { by_key_.emplace(key, at); }

// Adds to what is already loaded and returns the number of rows taken from this stream. An
// unreadable header, or an index list without its needed columns, gives 0.
std::size_t ContractMaster::load_csv(std::istream& in) {
  // Room for the file's rows up front (about 100 bytes a row) when the stream can tell its size.
  if (const auto here = in.tellg(); here != std::streampos(-1) && in.seekg(0, std::ios::end)) {
    // A million bytes left in the stream reserve room for 10000 instruments. This is only an
    // estimate; a wrong one costs memory or regrowth, not rows.
    const auto rows = static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg() - here) / 100);
    // Measuring moved the position to the end, so it has to go back before the reader starts.
    in.seekg(here);
    instruments_.reserve(instruments_.size() + rows);
    by_key_.reserve(by_key_.size() + rows * 2);
  }
  // A stream that cannot seek may be left in a failed state by the attempt above, and the reader
  // would then get no data from it.
  in.clear();
  CsvReader csv(in);
  if (!csv.read_header()) return 0;
  std::size_t count = 0;
  // This column tells the two layouts apart: with it the rows are contracts, without it they are a
  // plain list of indices.
  const bool exchange_file = csv.column("Trading Symbol").has_value();
  if (!exchange_file) {
    // The index list may spell its headings in lower case or with a capital, so both are accepted.
    const auto exch = csv.column("exch") ? csv.column("exch") : csv.column("Exch");
    const auto token = csv.column("token") ? csv.column("token") : csv.column("Token");
    const auto symbol = csv.column("symbol") ? csv.column("symbol") : csv.column("Symbol");
    if (!exch || !token || !symbol) return 0;
    while (csv.next()) {
      Instrument i;
      i.exchange = upper_text(trim(csv.field(*exch)));
      i.token = token_text(csv.field(*token));
      i.trading_symbol = std::string(trim(csv.field(*symbol)));
      i.symbol = i.trading_symbol;
      if (i.exchange.empty() || i.token.empty() || i.trading_symbol.empty()) continue;
      instruments_.push_back(std::move(i));
      // Positions are stored rather than pointers, because the vector may move its elements when
      // it grows.
      const std::size_t at = instruments_.size() - 1;
      const Instrument& added = instruments_.back();
      // Indices also get an entry by name alone, which lets find reach them when the asked
      // exchange differs from the one listed.
      indices_.emplace(upper_text(added.trading_symbol), at);
      index(added.exchange + "|" + upper_text(added.trading_symbol), at);
      ++count;
    }
    return count;
  }
  // Columns once; a file holds few distinct expiry texts, so each is read once.
  auto col = [&](const char* name) { return csv.column(name); };
  const auto c_exch = col("Exch"), c_token = col("Token"), c_tsym = col("Trading Symbol"), c_symbol = col("Symbol"),
             c_type = col("Option Type"), c_strike = col("Strike Price"), c_lot = col("Lot Size"),
             c_expiry = col("Expiry Date");
  // A missing column reads as empty text. For exchange, token or trading symbol this means the row
  // is skipped below; the other fields merely stay unset.
  auto field = [&](const std::optional<std::size_t>& c) { return c ? csv.field(*c) : std::string_view(); };
  // A text that does not parse is remembered as well, so it is not tried again on later rows.
  std::unordered_map<std::string, std::optional<DateTime>> expiries;
  while (csv.next()) {
    Instrument i;
    i.exchange = upper_text(trim(field(c_exch)));
    i.token = token_text(field(c_token));
    i.trading_symbol = std::string(trim(field(c_tsym)));
    i.symbol = upper_text(trim(field(c_symbol)));
    i.option_type = upper_text(trim(field(c_type)));
    if (i.option_type == "XX") i.option_type.clear();
    i.strike = parse_decimal(trim(field(c_strike)));
    // An unreadable lot leaves the field at its default, and a number that checked_whole turns
    // down becomes 0.
    if (auto lot = parse_decimal(trim(field(c_lot)))) i.lot_size = checked_whole(std::round(*lot)).value_or(0);
    const std::string expiry_text(trim(field(c_expiry)));
    auto cached = expiries.find(expiry_text);
    if (cached == expiries.end()) cached = expiries.emplace(expiry_text, parse_expiry(expiry_text)).first;
    const std::optional<DateTime>& expiry = cached->second;
    if (expiry) i.expiry = expiry->strftime("%Y-%m-%d");
    // Checked before the row is stored, so find never returns an instrument lacking one of these
    // three.
    if (i.exchange.empty() || i.token.empty() || i.trading_symbol.empty()) continue;
    instruments_.push_back(std::move(i));
    const std::size_t at = instruments_.size() - 1;
    const Instrument& added = instruments_.back();
    index(added.exchange + "|" + upper_text(added.trading_symbol), at);
    ++count;
    const bool option = added.option_type == "CE" || added.option_type == "PE";
    // The row is already stored and findable by trading symbol; this only skips the extra compact
    // keys, which need an index option with both expiry and strike.
    if (!option || !expiry || !added.strike || !is_index_underlying(added.symbol)) continue;
    const double strike = *added.strike;
    const auto whole_strike = checked_whole(strike);
    // The compact core takes a whole strike: 24500.0 passes, while 24500.5 gets no compact key
    // instead of being rounded to another contract's.
    if (!whole_strike || static_cast<double>(*whole_strike) != strike) continue;
    // Both spellings of the core are indexed, so a lookup succeeds whether the caller built the
    // symbol in its weekly or its monthly form.
    for (bool monthly : {false, true}) {
      const auto p = OptionParams::make(added.symbol, *whole_strike, added.option_type, *expiry, monthly);
      index(added.exchange + "|" + p.compact_core, at);
    }
  }
  return count;
}

// Tries the exact exchange and symbol first, which covers trading symbols and compact cores alike,
// and falls back to index names afterwards. Case and outer blanks do not matter, and the caller
// gets a copy.
std::optional<Instrument> ContractMaster::find(std::string_view exchange, std::string_view trading_symbol) const {
  const std::string exch = upper_text(trim(exchange));
  const std::string text = upper_text(trim(trading_symbol));
  if (text.empty()) return std::nullopt;
  if (auto it = by_key_.find(exch + "|" + text); it != by_key_.end()) return instruments_[it->second];
  // Index names are a fallback for the two cash exchanges only; on any other exchange a miss above
  // is final.
  if (exch != "NSE" && exch != "BSE") return std::nullopt;
  if (auto it = indices_.find(text); it != indices_.end()) return instruments_[it->second];
  // The list may use a longer name than the callers do: if the canonical symbol is "NIFTY", the
  // entry "NIFTY 50" is looked up.
  const std::string canonical = OptionUtils::canonical_symbol(text);
  for (const auto& [name, listed] : INDEX_NAMES)
    if (canonical == name)
      if (auto it = indices_.find(std::string(listed)); it != indices_.end()) return instruments_[it->second];
  return std::nullopt;
}

// Indices are listed apart from the shares, so both cash exchanges need two lists: "nse" gives
// "INDICES" and "NSE", "NFO" gives just "NFO".
std::vector<std::string> contract_files_for(std::string_view exchange) {
  const std::string e = upper_text(exchange);
  if (e == "NSE" || e == "BSE") return {"INDICES", e};
  return {e};
}

// ---------------------------------------------------------------- orders

Json place_order_body(const OrderFields& o) {
  // The contract is named twice, by token in symbol_id and by trading symbol, and both must come
  // from the same Instrument. The single order is wrapped in an array, whereas modify and cancel
  // send a plain object.
  Json order = Json::object();
  order["complexty"] = "regular";
  order["discqty"] = "0";
  order["exch"] = o.instrument.exchange;
  order["pCode"] = o.product;
  order["prctyp"] = o.prctyp;
  order["price"] = o.price;
  order["qty"] = o.qty;
  order["ret"] = "DAY";
  order["symbol_id"] = o.instrument.token;
  order["trading_symbol"] = o.instrument.trading_symbol;
  order["transtype"] = o.transtype;
  // No trigger price is sent as null rather than 0, and an empty tag below likewise.
  order["trigPrice"] = optional_number(o.trigger_price);
  order["orderTag"] = o.order_tag.empty() ? Json(nullptr) : Json(o.order_tag);
  return Json::array({order});
}

// Sends the order's full terms along with its number, not just the changed ones, so the caller
// must fill in the unchanged fields too.
Json modify_order_body(const OrderFields& o, const std::string& order_id) {
  Json m = Json::object();
  m["discqty"] = 0;
  m["exch"] = o.instrument.exchange;
  m["nestOrderNumber"] = order_id;
  m["prctyp"] = o.prctyp;
  m["price"] = o.price;
  m["qty"] = o.qty;
  m["trading_symbol"] = o.instrument.trading_symbol;
  m["trigPrice"] = optional_number(o.trigger_price);
  m["transtype"] = o.transtype;
  m["pCode"] = o.product;
  return m;
}

Json cancel_order_body(const std::string& order_id) { return Json{{"nestOrderNumber", order_id}}; }
Json positions_body() { return Json{{"ret", "DAY"}}; }
// The "symbol" field carries the token here, not the trading symbol.
Json quote_body(const Instrument& i) { return Json{{"exch", i.exchange}, {"symbol", i.token}}; }
Json socket_session_body() { return Json{{"loginType", "API"}}; }

// ---------------------------------------------------------------- feed

std::string feed_user_token(std::string_view session_id) { return sha256_hex(sha256_hex(session_id)); }

// User "ab1" gives "AB1_API" in both id fields. The session id itself does not go into the frame,
// only its double hash from feed_user_token.
std::string connect_frame(const Session& session) {
  const std::string account = upper_text(session.user_id) + "_API";
  Json f = Json::object();
  f["t"] = "c";
  f["susertoken"] = feed_user_token(session.session_id);
  f["actid"] = account;
  f["uid"] = account;
  f["source"] = "API";
  return f.dump();
}

// Must stay the same form as the key that decode and decode_typed build from "e" and "tk", or the
// names given to FeedBook are not found.
std::string feed_key(const Instrument& i) { return i.exchange + "|" + i.token; }

// Keys are joined by "#": "NSE|1" and "NSE|2" give "NSE|1#NSE|2". The same shape serves to
// unsubscribe, with type "u". No keys give an empty "k".
std::string touchline_frame(const std::vector<std::string>& keys, bool subscribe) {
  std::string k;
  for (const auto& key : keys) {
    if (!k.empty()) k += "#";
    k += key;
  }
  Json f = Json::object();
  f["t"] = subscribe ? "t" : "u";
  f["k"] = k;
  return f.dump();
}

// The names must stand in the order of Slot, since decode_typed picks fields by slot number;
// WIRE_NAMES has to follow the same order.
FeedBook::FeedBook() : fields_({"t", "e", "tk", "lp", "bp1", "sp1", "v", "oi", "o", "h", "l", "c", "ft", "ts"}) {}

// The key is that of feed_key; naming it again replaces the symbol.
void FeedBook::name(const std::string& key, const std::string& symbol) { names_[key] = symbol; }

// Names go along with the prices, so instruments must be named again afterwards, or their ticks
// carry the raw "exchange|token" key.
void FeedBook::clear() {
  last_.clear();
  names_.clear();
}

// A snapshot frame starts the entry afresh, so values from before it cannot linger; an update
// frame gets the entry as it was. An unknown key is created empty in both cases.
FeedBook::Touchline& FeedBook::touchline(const std::string& key, bool snapshot) {
  auto it = last_.find(key);
  if (it == last_.end()) return last_[key];
  if (snapshot) it->second = Touchline{};
  return it->second;
}

namespace {

// The wire fields of a touchline frame in slot order, then their place in the book.
enum Slot : std::size_t { T, E, TK, LP, BP1, SP1, V, OI, O, H, L, C, FT, TS };

// Shared by both decoders, which differ only in how they read a slot. A field that is absent or
// not finite keeps its last value, as update frames carry only what changed.
template <typename Read>
void update_numbers(auto& state, Read read) {
  const auto set = [&](std::optional<double>& field, Slot slot) {
    if (auto v = read(slot); v && std::isfinite(*v)) field = v;
  };
  set(state.ltp, LP);
  set(state.best_bid_price, BP1);
  set(state.best_ask_price, SP1);
  set(state.volume, V);
  set(state.oi, OI);
  set(state.open, O);
  set(state.high, H);
  set(state.low, L);
  set(state.prev_close, C);
}

constexpr const char* WIRE_NAMES[] = {"t", "e", "tk", "lp", "bp1", "sp1", "v", "oi", "o", "h", "l", "c", "ft", "ts"};

// Folds only the letters of s, so the suffix must be given in upper case. It compares in place and
// needs no upper-cased copy of the text.
bool ends_with_upper(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s.remove_prefix(s.size() - suffix.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i] >= 'a' && s[i] <= 'z' ? static_cast<char>(s[i] - 'a' + 'A') : s[i];
    if (c != suffix[i]) return false;
  }
  return true;
}

// normalize_tick's symbol of a symbol text, into `out`.
void symbol_of_text(std::string_view s, std::string& out) {
  // A text that already carries an exchange prefix is taken unchanged, so it is not prefixed
  // twice.
  if (s.find(':') != std::string_view::npos) {
    out.assign(s);
    return;
  }
  const bool derivative = ends_with_upper(s, "CE") || ends_with_upper(s, "PE") || ends_with_upper(s, "FUT");
  out.assign(derivative ? "NFO:" : "NSE:").append(s);
}

}  // namespace

// Parsing throws on text that is not JSON, so the caller must be ready for that. Frames of other
// types, or without exchange or token, return the event as first built.
FeedEvent FeedBook::decode(std::string_view frame) {
  const Json msg = Json::parse(frame.begin(), frame.end());
  FeedEvent ev;
  if (!msg.is_object()) return ev;
  const std::string t = text_of(msg.value("t", Json()));
  if (t == "ck" || t == "cf") {
    // The answer to the connect frame may hold its status under "s" or "k". Anything but "OK" in
    // any case, a missing status included, counts as refused.
    const Json* s = first_present(msg, {"s", "k"});
    const std::string status = s ? text_of(*s) : "";
    if (upper_text(status) == "OK") {
      ev.kind = FeedEvent::Kind::ConnectAck;
    } else {
      ev.kind = FeedEvent::Kind::ConnectRefused;
      ev.error = status.empty() ? "connection refused by the feed" : "connection refused by the feed: " + status;
    }
    return ev;
  }
  if (t != "tk" && t != "tf" && t != "dk" && t != "df") return ev;
  const std::string e = text_of(msg.value("e", Json()));
  const std::string tk = text_of(msg.value("tk", Json()));
  if (e.empty() || tk.empty()) return ev;
  const std::string key = e + "|" + tk;
  Touchline& state = touchline(key, t == "tk" || t == "dk");
  // Example: a "tk" frame sets lp 100 and bp1 99, then a "tf" frame brings only lp 101; the tick
  // has 101 as price and still 99 as bid.
  update_numbers(state, [&](Slot slot) -> std::optional<double> {
    auto it = msg.find(WIRE_NAMES[slot]);
    if (it == msg.end() || it->is_null()) return std::nullopt;
    return to_decimal(*it);
  });
  if (auto it = msg.find("ft"); it != msg.end() && !it->is_null()) state.ltt = text_of(*it);
  if (auto it = msg.find("ts"); it != msg.end() && it->is_string()) state.trading_symbol = it->get<std::string>();
  // Without a price so far there is no tick, but what the frame brought stays in the book and
  // shows up once a price arrives.
  if (!state.ltp) return ev;

  Json tick = Json::object();
  auto named = names_.find(key);
  tick["symbol"] = named != names_.end() ? named->second : key;
  tick["exchange"] = e;
  tick["token"] = tk;
  if (state.trading_symbol) tick["trading_symbol"] = *state.trading_symbol;
  const std::pair<const char*, const std::optional<double>*> numbers[] = {
      {"ltp", &state.ltp},   {"best_bid_price", &state.best_bid_price}, {"best_ask_price", &state.best_ask_price},
      {"volume", &state.volume}, {"oi", &state.oi}, {"open", &state.open}, {"high", &state.high},
      {"low", &state.low},   {"prev_close", &state.prev_close}};
  // Numbers not yet seen are left out of the tick, so a reader can tell unknown from 0.
  for (const auto& [k, v] : numbers)
    if (*v) tick[k] = **v;
  if (state.ltt) tick["ltt"] = *state.ltt;
  ev.kind = FeedEvent::Kind::Tick;
  ev.tick = std::move(tick);
  return ev;
}

// Does the work of decode and normalize_tick in one pass, over the same book, without building
// JSON. Other leaves the book untouched, so the frame can still go to decode; Ignored and NoPrice
// mean that it was dealt with but gives no tick.
FeedBook::Typed FeedBook::decode_typed(std::string_view frame, NormalizedTick& tick) {
  using Kind = JsonFrameFields::Kind;
  if (!fields_.read(frame)) return Typed::Other;
  const auto& t = fields_[T];
  if (t.kind != Kind::String || (t.text != "tk" && t.text != "tf" && t.text != "dk" && t.text != "df"))
    return Typed::Other;
  // Everything the map spells its own way goes there, before the book changes.
  if (!field_text(fields_[E], exchange_) || !field_text(fields_[TK], token_)) return Typed::Other;
  // A null time counts as absent, so the last known time stays in the book, as in decode.
  const bool has_time = fields_[FT].kind != Kind::Absent && fields_[FT].kind != Kind::Null;
  if (has_time && !field_text(fields_[FT], ltt_)) return Typed::Other;
  if (exchange_.empty() || token_.empty()) return Typed::Ignored;
  key_.assign(exchange_).append("|").append(token_);
  Touchline& state = touchline(key_, t.text == "tk" || t.text == "dk");
  update_numbers(state, [&](Slot slot) { return field_decimal(fields_[slot]); });
  if (has_time) {
    // The string is created once and then refilled, which reuses its storage from frame to frame.
    if (!state.ltt) state.ltt.emplace();
    state.ltt->assign(ltt_);
  }
  if (fields_[TS].kind == Kind::String) {
    if (!state.trading_symbol) state.trading_symbol.emplace();
    state.trading_symbol->assign(fields_[TS].text);
  }
  if (!state.ltp) return Typed::Ignored;
  // A price of 0 gives no tick, matching normalize_tick, but the book already holds the frame's
  // values by now.
  if (*state.ltp == 0.0) return Typed::NoPrice;

  tick.ltp = *state.ltp;
  const auto named = names_.find(key_);
  // Uses the given name if there is one, otherwise the raw key, just as decode does for "symbol".
  symbol_of_text(named != names_.end() ? std::string_view(named->second) : std::string_view(key_), tick.symbol);
  // The tick object may be reused by the caller, so a missing time must wipe the old one.
  if (state.ltt) tick.timestamp.assign(*state.ltt);
  else tick.timestamp.clear();
  tick.bid = depth_price(state.best_bid_price);
  tick.ask = depth_price(state.best_ask_price);
  tick.volume = state.volume;
  tick.oi = state.oi;
  tick.open = state.open;
  tick.high = state.high;
  tick.low = state.low;
  tick.close = state.prev_close;
  tick.sequence.reset();  // this feed has neither
  tick.ltq.reset();
  // Has to follow the timestamp assignment, as it is worked out from that text.
  tick.time = epoch_s_tick_time(tick.timestamp);
  return Typed::Tick;
}

// Turns the JSON tick from decode into the common type and returns nothing without a usable price.
// Its results must agree with decode_typed, which produces the same fields by the short way.
std::optional<NormalizedTick> normalize_tick(const Json& raw) {
  if (!raw.is_object()) return std::nullopt;
  auto price_of = [&](const char* key) -> std::optional<double> {
    auto it = raw.find(key);
    if (it == raw.end() || it->is_null()) return std::nullopt;
    if (it->is_string() && it->get<std::string>().empty()) return std::nullopt;
    const auto v = to_decimal(*it);
    // Zero counts as no price, as do null, empty and unreadable values, so "LTP" still gets its
    // turn when "ltp" is 0.
    if (!v || !std::isfinite(*v) || *v == 0.0) return std::nullopt;
    return v;
  };
  std::optional<double> ltp = price_of("ltp");
  if (!ltp) ltp = price_of("LTP");
  if (!ltp) return std::nullopt;

  NormalizedTick tick;
  tick.ltp = *ltp;
  const Json sym = raw.value("symbol", Json());
  // The symbol may be an object with its own exchange: "NSE_FO" and "NFO" both give the prefix
  // "NFO:", other exchanges "NSE:". If it is neither object nor string, the tick keeps its initial
  // symbol.
  if (sym.is_object() && sym.contains("trading_symbol")) {
    const std::string ts = text_of(key_in(sym, "trading_symbol"));
    const std::string ex = upper_text(text_of(sym.value("exchange", Json())));
    tick.symbol = (ex == "NFO" || ex == "NSE_FO" ? "NFO:" : "NSE:") + ts;
  } else if (sym.is_string()) {
    const std::string s = sym.get<std::string>();
    if (s.find(':') != std::string::npos) {
      tick.symbol = s;
    } else {
      const std::string u = upper_text(s);
      const bool derivative = u.ends_with("CE") || u.ends_with("PE") || u.ends_with("FUT");
      tick.symbol = (derivative ? "NFO:" : "NSE:") + s;
    }
  }
  auto num = [&](std::initializer_list<const char*> keys) { return number_at(raw, keys); };
  tick.timestamp = text_of(raw.value("ltt", Json()));
  tick.time = epoch_s_tick_time(tick.timestamp);
  // Accepts the book's long name first and the feed's short one second, so a raw touchline field
  // works too.
  tick.bid = depth_price(num({"best_bid_price", "bp1"}));
  tick.ask = depth_price(num({"best_ask_price", "sp1"}));
  tick.volume = num({"volume"});
  tick.oi = num({"oi"});
  tick.open = num({"open"});
  tick.high = num({"high"});
  tick.low = num({"low"});
  // The close of a tick is the previous session's close, as the feed's "c" is stored under
  // prev_close.
  tick.close = num({"prev_close"});
  return tick;
}

}  // namespace kestrelvane::aliceblue

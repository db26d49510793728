/*
 * Connects the trading engine to Angel One: REST calls for session, orders, account and market
 * data, and a socket feed for ticks. A typical call checks the token, resolves the symbol to a
 * broker instrument, builds the request with the wire helpers, sends it with _send inside _call,
 * and decodes the reply. Resolving goes through one instrument master shared by the process and
 * two caches under cache_mutex_; the token-to-symbol cache also names incoming ticks and
 * order-book rows. The session (JWT, refresh token, feed token, times) is kept under
 * session_mutex_ and is replaced by login, token recovery or a feed-token renewal. A feed must be
 * created before ws_connect, which blocks its thread until the stream ends; symbols may be
 * subscribed before or after the socket opens.
 */
#include "broker/AngelOneBroker.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <random>
#include <set>
#include <stdexcept>

#include "Utils/OptionUtils.h"
#include "Utils/http_client.h"
#include "Utils/json_read.h"
#include "Utils/logging.h"
#include "Utils/redact.h"
#include "Utils/time_utils.h"
#include "Utils/threads.h"
#include "Utils/totp.h"
#include "Utils/ws_client.h"
#include "broker/BrokerFactory.h"
#include "broker/token_times.h"
#include "broker/adapter_support.h"
#include "broker/BrokerLoginHelper.h"
#include "broker/angelone/angelone_feed.h"
#include "broker/feed_time.h"
#include "broker/broker_call.h"
#include "broker/brokerage_setting.h"
#include "broker/order_book_row.h"
#include "data/resample.h"
#include "data/trade_state.h"
#include "db/connector.h"
#include "db/kv_crud.h"
#include "db/settings_crud.h"

namespace kestrelvane {

namespace wire = angelone;

namespace {

// For the process-wide instrument master, which no adapter owns.
const Logger& angelone_log() {
  // Built on first use and shared from then on, so it does not depend on the order in which static
  // objects are initialised.
  static const Logger logger = get_logger("broker.angelone");
  return logger;
}

// Logged in two cases: when the JWT or a credential is missing, and when no feed token is stored
// and none could be obtained by renewal.
constexpr const char* MISSING_FEED_AUTH =
    "AngelOneBroker.create_websocket: missing auth_token/feed_token/api_key/client_code. Call broker.login() "
    "before starting WebSocket.";

// The published index tokens of the instrument list.
struct IndexToken {
  std::string_view name;
  std::string_view token;
  std::string_view exchange;
};
// Used by _resolve only after a look-up by trading symbol has failed. Names are compared with
// upper-cased text, so an entry added here must be in capitals. The exchange column matters when
// the loaded master has no row for the token.
constexpr IndexToken INDEX_TOKENS[] = {{"NIFTY", "99926000", "NSE"},
                                       {"BANKNIFTY", "99926009", "NSE"},
                                       {"FINNIFTY", "99926037", "NSE"},
                                       {"MIDCPNIFTY", "99926074", "NSE"},
                                       {"SENSEX", "99919000", "BSE"}};

// The published candle interval to fetch for `interval` and the bar width the
// reply is merged into (0: used as it comes): 2 from one-minute candles, 120
// and 240 from hourly ones. Anything else asks for one-minute candles.
struct AngelInterval {
  std::string name;
  int merge_minutes = 0;
};
AngelInterval angel_interval(const std::string& interval) {
  static const std::pair<std::string_view, std::string_view> ANGEL_INTERVAL_MAP[] = {
      {"1", "ONE_MINUTE"},      {"3", "THREE_MINUTE"},    {"5", "FIVE_MINUTE"}, {"10", "TEN_MINUTE"},
      {"15", "FIFTEEN_MINUTE"}, {"30", "THIRTY_MINUTE"}, {"60", "ONE_HOUR"},   {"D", "ONE_DAY"},
      {"day", "ONE_DAY"}};
  // The match is exact and case-sensitive. A merge width of 0 means the broker's candles are
  // already of the requested size.
  for (const auto& [k, v] : ANGEL_INTERVAL_MAP)
    if (k == interval) return {std::string(v), 0};
  if (interval == "2") return {"ONE_MINUTE", 2};
  // The broker interval is hourly in both cases; only the merge width differs, so "240" fetches
  // ONE_HOUR candles and _candles joins them into 240-minute bars.
  if (interval == "120" || interval == "240") return {"ONE_HOUR", interval == "120" ? 120 : 240};
  return {"ONE_MINUTE", 0};
}

// Raises short look-backs for coarse bars and leaves longer ones alone: "15" with 10 days fetches
// 60, "240" with 60 fetches 120, "240" with 200 stays at 200, and "5" or "D" keep the days as
// given.
int timeframe_fetch_days(const std::string& interval, int days) {
  if (interval == "15" || interval == "30" || interval == "60") return std::max(days, 60);
  if (interval == "120" || interval == "240") return std::max(days, 120);
  return days;
}

// "NSE:NIFTY" gives "NIFTY", and a symbol without a colon comes back unchanged. With several
// colons only the part after the last one remains.
std::string after_last_colon(const std::string& symbol) {
  const auto colon = symbol.rfind(':');
  return colon == std::string::npos ? symbol : symbol.substr(colon + 1);
}

// Decides what follows a failed request. The order of the tests matters: a network failure or a
// 5xx status is retried even when its text also mentions an invalid token, and a token message is
// recognised before the rate-limit words are looked for.
CallVerdict angelone_triage(const std::exception& e, int attempt) {
  const std::string what = redact(e.what());
  const std::string text = failure_text(e);
  const auto* http = dynamic_cast<const BrokerHttpError*>(&e);
  // The cast gives null for failures that carry no HTTP status, hence the test before `status`.
  // may_have_reached passes on whether the broker could already have acted on the request, which
  // matters when an order would be sent twice.
  if (is_network_failure(e) || (http && http->status >= 500))
    return CallVerdict::retry("Network error, retry " + std::to_string(attempt) + ": " + what, may_have_reached(e));
  if (contains_word(text, "token") && (contains_word(text, "invalid") || contains_word(text, "expired")))
    return CallVerdict::token_expired(what);
  // The false marks a request that was turned away, so repeating it cannot duplicate an order.
  if (contains_word(text, "rate") || contains_word(text, "throttl"))
    return CallVerdict::retry("Rate limited, retry " + std::to_string(attempt), false);
  return CallVerdict::give_up(what);
}

// The feed token stored with the session (by the login helper or by login()).
std::optional<std::string> stored_feed_token() {
  // A missing, non-string or empty entry counts as no feed token, and _ensure_feed_token then
  // tries a renewal.
  const Json v = kv().get(BrokerLoginHelper::FEED_TOKEN_KEY);
  if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  return std::nullopt;
}

// Two locks keep readers from waiting on a download: load_mutex is held for the whole load, mutex
// only for the moment the pointer is read or set. Where both are needed, load_mutex is taken
// first.
struct MasterSlot {
  std::mutex load_mutex;  // one download at a time
  std::mutex mutex;       // guards `master`
  std::shared_ptr<const wire::ScripMaster> master;
};

// One slot for the whole process, so several adapters share a single copy of the table.
MasterSlot& master_slot() {
  static MasterSlot slot;
  return slot;
}

}  // namespace

// One SmartStream session. Socket callbacks hold it weakly, never the adapter.
struct AngelOneBroker::Feed : FeedBase {
  using FeedBase::FeedBase;

  // With a typed listener (socket thread only; reused for every packet).
  TickSink on_typed_tick;
  wire::Packet packet;
  std::string symbol;
  NormalizedTick tick;

  // Handles one binary packet without building a JSON map. The symbol is copied out under
  // cache_mutex_ and the listener is called after that lock is released. If the adapter is gone or
  // the token unknown, packet_tick receives an empty symbol.
  void hand_on_typed(std::string_view data, const std::weak_ptr<BaseBroker>& adapter) {
    if (!wire::read_packet(data, packet)) return;
    symbol.clear();
    if (const auto a = std::static_pointer_cast<AngelOneBroker>(adapter.lock())) {
      std::lock_guard lock(a->cache_mutex_);
      // Tokens are short: the look-up key stays in the string's own buffer.
      if (auto it = a->_token_to_symbol_cache.find(std::string(packet.token())); it != a->_token_to_symbol_cache.end())
        symbol.assign(it->second);
    }
    // `closed` is read again after decoding, so a disconnect that happens while the packet is
    // being worked on still suppresses its tick.
    if (wire::packet_tick(packet, symbol, tick) && !closed) on_typed_tick(tick);
  }

  std::mutex mutex;  // guards everything below
  std::condition_variable cv;
  // Set by end() and tested by the wait in ws_connect; once true, the heartbeat loop stops.
  bool ended = false;
  // While this is false, ws_subscribe only records tokens in `subscribed` and on_open sends them
  // later. Once it is true, ws_subscribe sends its message itself.
  bool open = false;
  std::shared_ptr<WsClient> ws;
  // The set drops duplicate subscriptions, and its order by exchange type is what groups_locked()
  // relies on.
  std::set<std::pair<int, std::string>> subscribed;  // (exchange type, token), mode 3

  // May be called more than once: the socket's close callback and the disconnecting thread both do
  // so, and either is enough to release ws_connect.
  void end() {
    std::lock_guard lock(mutex);
    ended = true;
    cv.notify_all();
  }

  // Groups of the subscribed tokens, merged per exchange type.
  std::vector<wire::TokenGroup> groups_locked() const {
    // The caller must hold `mutex`, because the loop walks `subscribed` while other threads may
    // add to it or erase from it.
    std::vector<wire::TokenGroup> out;
    for (const auto& [type, token] : subscribed) {
      // Comparing with the last group is enough because the set is sorted by type: (1,"11"),
      // (1,"22"), (2,"33") becomes one group of type 1 with two tokens and one of type 2 with a
      // single token.
      if (out.empty() || out.back().exchange_type != type) out.push_back({type, {}});
      out.back().tokens.push_back(token);
    }
    return out;
  }
};

// ------------------------------------------------------------------ construction

AngelOneBroker::AngelOneBroker(TradeState* state, std::shared_ptr<BrokerageSetting> setting)
    : BrokerAdapter({"angelone", "AngelOneBroker", "[AngelOne.", "AngelOneBroker: ", ""}, state, std::move(setting)) {
  _construct([&] {
    // The generic credential fields are reused here: client_id holds the client code, secret_key
    // the API key and redirect_uri the TOTP secret. Surrounding blanks are cut so that pasted
    // values still match.
    client_code_ = std::string(trim(credentials_.client_id));
    api_key_ = std::string(trim(credentials_.secret_key));
    totp_secret_ = std::string(trim(credentials_.redirect_uri));
    // The TOTP secret is not required at this point, because a stored session can be used without
    // it and login() also accepts a code from its caller.
    if (client_code_.empty() || api_key_.empty())
      throw std::invalid_argument("AngelOne client_code and api_key are required.");
    http_ = std::make_shared<HttpClient>();

    const Json record = tokens().get();
    const Json access = record.value("access_token", Json());
    const Json refresh = record.value("refresh_token", Json());
    // The refresh token, times and feed token are loaded only together with an access token;
    // without one they all stay unset.
    if (access.is_string() && !access.get<std::string>().empty()) {
      std::lock_guard lock(session_mutex_);
      jwt_token_ = access.get<std::string>();
      if (refresh.is_string() && !refresh.get<std::string>().empty()) _refresh_token = refresh.get<std::string>();
      _token_times.set(parse_token_time(record.value("expires_at", Json())),
                       parse_token_time(record.value("issued_at", Json())));
      _feed_token = stored_feed_token();
    }
    // _jwt() takes session_mutex_ itself, so it is called only after the guard above has left its
    // scope.
    const std::string jwt = _jwt();
    if (!jwt.empty()) {
      _use_token(jwt);
      log().info("AngelOneBroker: loaded token from DB");
      // An expired token does not stop construction. The adapter still comes into being, so that
      // login() or a token recovery can replace the session.
      if (is_token_expired()) log().warning("AngelOneBroker: token is expired");
    } else {
      log().warning("AngelOneBroker: no stored session token; log in with the MPIN and TOTP first");
    }
    log().info("AngelOneBroker initialized for client {}", client_code_);
  });
}

AngelOneBroker::~AngelOneBroker() {
  // The feed only: the broker session belongs to the token record and
  // outlives this instance (cleanup() logs it out when asked).
  _ws_closed = true;
  // take() empties the slot, so a feed already taken by cleanup() is not closed a second time
  // here.
  if (auto feed = feed_.take()) ws_disconnect(feed);
  // The background save runs on `this`, so it has to finish before the members are destroyed.
  _join_session_writer();
}

// Returns nothing for a value that is not a string, is blank or fits none of the forms; the
// session is then kept without that time.
std::optional<DateTime> AngelOneBroker::parse_token_time(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string text(trim(value.get<std::string>()));
  if (text.empty()) return std::nullopt;
  for (const char* form : {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S.%f"}) {
    // The form with an offset is tried before the plain one, so a stated zone is honoured. A time
    // without a zone is taken as Indian time.
    if (auto t = DateTime::strptime(text, std::string(form) + "%z")) return t;
    if (auto t = DateTime::strptime(text, form)) return ist_localize(*t);
  }
  return std::nullopt;
}

// Returns a copy made under the lock, so a caller keeps a complete token even if another thread
// replaces the session in the meantime.
std::string AngelOneBroker::_jwt() const {
  std::lock_guard lock(session_mutex_);
  return jwt_token_;
}

// Replaces the session in memory with the one now in the token record. Errors are logged and go no
// further, so the recovery code that calls this does not see them.
void AngelOneBroker::_on_token_recovered() {
  log().info("[AngelOneBroker] Token recovered, reloading the session from DB");
  try {
    const Json record = tokens().get();
    const Json access = record.value("access_token", Json());
    // A record without an access token leaves the present session untouched.
    if (!access.is_string() || access.get<std::string>().empty()) return;
    {
      std::lock_guard lock(session_mutex_);
      jwt_token_ = access.get<std::string>();
      const Json refresh = record.value("refresh_token", Json());
      // Cleared first, so that a refresh token of the former session does not stay beside the new
      // access token when the record holds none.
      _refresh_token.reset();
      if (refresh.is_string() && !refresh.get<std::string>().empty()) _refresh_token = refresh.get<std::string>();
      _feed_token = stored_feed_token();
      _token_times.set(parse_token_time(record.value("expires_at", Json())),
                       parse_token_time(record.value("issued_at", Json())));
    }
    _use_token(access.get<std::string>());
  } catch (const std::exception& e) {
    log().error("[AngelOneBroker._on_token_recovered] {}", redact(e.what()));
  }
}

void AngelOneBroker::_adopt_session(const wire::SessionTokens& t, const std::optional<DateTime>& issued,
                                    const std::optional<DateTime>& expires, bool store_in_background) {
  {
    std::lock_guard lock(session_mutex_);
    jwt_token_ = t.jwt_token;
    _refresh_token = t.refresh_token;
    // A reply without a feed token clears the old one too, because a feed token belongs to the
    // session it was issued with. _store_session then deletes the stored copy as well.
    _feed_token.reset();
    if (!t.feed_token.empty()) _feed_token = t.feed_token;
    // set() takes the expiry first, the reverse of this method's own parameter order; swapping the
    // two would give the session a wrong end.
    _token_times.set(expires, issued);
  }
  _use_token(t.jwt_token);
  // The fields above are already in place, so requests can use the new session whichever way it is
  // saved. The background road is for callers that should not wait for the database, such as the
  // creation of a feed.
  if (!store_in_background) {
    _store_session();
    return;
  }
  std::lock_guard lock(writer_mutex_);
  // Assigning to a std::thread that is still joinable ends the program, so the earlier writer is
  // joined first. That cannot deadlock, since _store_session does not take writer_mutex_.
  if (session_writer_.joinable()) session_writer_.join();
  session_writer_ = start_named_thread("AngelOneSessionSave", [this] { _store_session(); });
}

void AngelOneBroker::_store_session() {
  // Taken before the session is copied. A second save that waited here then copies the session as
  // it is at that moment, so an older copy cannot overwrite a newer one.
  std::lock_guard store(store_mutex_);
  std::string jwt, refresh, feed_token;
  TokenTimes::Stored times;
  {
    // The values are copied under session_mutex_ and written after it is released, so requests
    // that need the JWT do not wait for the database.
    std::lock_guard lock(session_mutex_);
    jwt = jwt_token_;
    refresh = _refresh_token.value_or("");
    feed_token = _feed_token.value_or("");
    times = _token_times.stored();
  }
  // Keeps an unknown time as "none" instead of storing an empty text.
  const auto iso = [](const std::optional<DateTime>& d) -> std::optional<std::string> {
    if (!d) return std::nullopt;
    return d->isoformat();
  };
  try {
    DbRef db(nullptr);
    // Both writes go through the same database object, and a failure of either one throws out of
    // the callback, so a partly failed save ends in the warning below.
    db->connection([&](Connection&) {
      if (!tokens().save_token(jwt, refresh, iso(times.issued_at), iso(times.expiry), &*db))
        throw std::runtime_error("the token record was not written");
      // With no feed token the stored key is deleted. Otherwise a restart would pair the feed
      // token of an earlier session with the new JWT.
      const bool feed_saved = feed_token.empty() ? kv().delete_(BrokerLoginHelper::FEED_TOKEN_KEY, &*db)
                                                 : kv().set(BrokerLoginHelper::FEED_TOKEN_KEY, feed_token, &*db);
      if (!feed_saved) throw std::runtime_error("the feed token was not written");
    });
  } catch (const std::exception& e) {
    // The session in memory stays usable after a failed save; what is lost is the ability to
    // restore it in a later run.
    log().warning("AngelOneBroker: the session could not be saved to the token record ({})", redact(e.what()));
  }
}

void AngelOneBroker::_join_session_writer() {
  std::thread writer;
  {
    std::lock_guard lock(writer_mutex_);
    // The thread object is moved out under the lock and joined outside it, so a long save does not
    // hold writer_mutex_. A second caller finds an empty thread and returns at once.
    writer = std::move(session_writer_);
  }
  // The writer holds no reference to the adapter, so it is never the thread that ends it.
  if (writer.joinable()) writer.join();
}

// ------------------------------------------------------------------ requests

Json AngelOneBroker::_send(const wire::WireRequest& request) const {
  // The JWT is read at the moment of sending, so a repeated attempt uses the session then in
  // force. A JSON object is returned even with status 400, which is why callers test is_ok on the
  // reply.
  const HttpResponse res = http_->send(wire::to_http(request, wire::rest_host(), api_key_, _jwt()));
  if (!res.transport_ok()) throw BrokerTransportError(res.transport, res.describe());
  // A refusal comes as a JSON object whatever the status; anything else outside 2xx is an HTTP failure.
  if (auto body = res.json(); body && (body->is_object() || res.ok())) return *body;
  // A 2xx status with a body that is not JSON, such as an HTML page, ends up here as an API error;
  // the same page with status 502 goes to the line below, and _triage retries it.
  if (res.ok()) throw BrokerApiError("reply is not JSON: " + res.describe(200));
  throw BrokerHttpError(res.status, res.body);
}

// Turns a session refusal inside an otherwise delivered reply into TokenExpiredError, so that it
// is treated like an expired token and not like an ordinary refusal.
void AngelOneBroker::_check_token_error(const Json& reply) const {
  if (auto message = wire::session_fault(reply)) throw TokenExpiredError(*message);
}

CallVerdict AngelOneBroker::_triage(const std::exception& e, int attempt) const {
  return angelone_triage(e, attempt);
}

// ------------------------------------------------------------------ instruments and symbols

void AngelOneBroker::reset_instrument_master(ResetKey) { set_instrument_master(nullptr); }

// Passing null empties the slot, and the next _instruments() call downloads the list again.
// Threads that already hold the former table keep it alive through their shared pointer.
void AngelOneBroker::set_instrument_master(std::shared_ptr<const wire::ScripMaster> master) {
  auto& slot = master_slot();
  std::lock_guard lock(slot.mutex);
  slot.master = std::move(master);
}

// Returns the shared table, downloading it on first need, or null when the load fails. A failure
// is not remembered, so the next caller tries again.
std::shared_ptr<const wire::ScripMaster> AngelOneBroker::_instruments() {
  auto& slot = master_slot();
  {
    std::lock_guard lock(slot.mutex);
    if (slot.master) return slot.master;
  }
  // Callers that arrive during a download wait here and then find the table in the second check,
  // instead of each fetching the list for itself.
  std::lock_guard load(slot.load_mutex);
  {
    std::lock_guard lock(slot.mutex);
    if (slot.master) return slot.master;  // loaded while this thread waited
  }
  try {
    std::string host = wire::instrument_host();
    while (!host.empty() && host.back() == '/') host.pop_back();
    HttpRequest request;
    request.url = host + std::string(wire::SCRIP_MASTER_PATH);
    // Other threads waiting on load_mutex can be held up for as long as this request runs.
    request.timeout = std::chrono::seconds(120);
    HttpClient http;
    std::shared_ptr<const wire::ScripMaster> master;
    {
      HttpResponse res = http.send(request);
      if (!res.ok()) throw std::runtime_error(res.describe(200));
      // The table is complete before it is published and const afterwards, so readers need the
      // lock only to copy the pointer.
      master = std::make_shared<const wire::ScripMaster>(wire::ScripMaster::parse(res.body));
    }  // the downloaded text goes before the table is published
    angelone_log().info("AngelOneBroker: instrument master loaded");
    std::lock_guard lock(slot.mutex);
    slot.master = master;
    return master;
  } catch (const std::exception& e) {
    angelone_log().error("AngelOneBroker: instrument load failed: {}", redact(e.what()));
    return nullptr;
  }
}

// A prefix decides before the ending is looked at. modify_order relies on this when it cannot
// resolve the symbol to an instrument.
std::string AngelOneBroker::_exchange_from_symbol(const std::string& symbol) {
  if (symbol.starts_with("NFO:")) return "NFO";
  if (symbol.starts_with("BSE:")) return "BSE";
  const std::string bare = upper_text(after_last_colon(symbol));
  if (bare.ends_with("CE") || bare.ends_with("PE") || bare.ends_with("FUT")) return "NFO";
  return "NSE";
}

// Turns an application symbol into the broker's token, trading symbol and exchange. It tries the
// cache, the exact trading symbol, the index table and finally the compact option name. Failures
// are not cached, so a symbol missed while the master was unavailable can still resolve later.
std::optional<AngelOneBroker::Resolved> AngelOneBroker::_resolve(const std::string& symbol) {
  try {
    if (symbol.empty()) return std::nullopt;
    {
      std::lock_guard lock(cache_mutex_);
      if (auto it = _scrip_cache.find(symbol); it != _scrip_cache.end()) return it->second;
    }
    const auto master = _instruments();
    if (!master) return std::nullopt;
    const std::string bare = after_last_colon(symbol);
    std::optional<Resolved> found;
    // Copies the row's texts into strings of their own, so a cached result does not depend on the
    // master staying loaded. An exchange without a known feed type gets type 1.
    auto from_row = [](const wire::Instrument& row) {
      return Resolved{std::string(row.token), std::string(row.symbol), std::string(row.exchange),
                      wire::exchange_type_of(row.exchange).value_or(1)};
    };
    if (auto row = master->by_symbol(bare)) found = from_row(*row);
    if (!found) {
      // Two spellings are compared, the canonical name and the plain upper-cased one, so
      // "NSE:banknifty" reaches BANKNIFTY through its bare name "banknifty".
      const std::string canonical = upper_text(OptionUtils::canonical_symbol(bare));
      for (const auto& ix : INDEX_TOKENS)
        if (canonical == ix.name || upper_text(bare) == ix.name) {
          // The master's own row is preferred, since it carries the broker's trading symbol; the
          // table's values fill in when the master lacks that token.
          if (auto row = master->by_token(ix.token)) found = from_row(*row);
          else
            found = Resolved{std::string(ix.token), std::string(ix.name), std::string(ix.exchange),
                             wire::exchange_type_of(ix.exchange).value_or(1)};
          break;
        }
    }
    // The last attempt reads the name as a compact option symbol and looks the contract up by its
    // parts, because the broker spells option symbols differently from the application.
    if (!found)
      if (auto key = wire::parse_compact_core(upper_text(bare)))
        if (auto row = master->option(*key)) found = from_row(*row);
    if (!found) {
      log().warning("AngelOneBroker: token not found for {}", symbol);
      return std::nullopt;
    }
    std::lock_guard lock(cache_mutex_);
    _scrip_cache.emplace(symbol, *found);
    // emplace keeps a spelling already stored for this token, so the first symbol resolved names
    // it until _token_groups overwrites the entry for the feed.
    _token_to_symbol_cache.emplace(found->token, symbol);
    return found;
  } catch (const std::exception& e) {
    log().error("[AngelOneBroker._get_scrip_token] {}", redact(e.what()));
    return std::nullopt;
  }
}

std::optional<std::string> AngelOneBroker::_get_scrip_token(const std::string& symbol) {
  auto r = _resolve(symbol);
  if (!r) return std::nullopt;
  return r->token;
}

// ------------------------------------------------------------------ session

bool AngelOneBroker::login(const std::string& password, const std::optional<std::string>& totp) {
  try {
    std::optional<std::string> code;
    // A code from the caller goes before the stored secret, and a blank one counts as absent, in
    // which case the code is computed from the secret for the current time.
    if (totp && !trim(*totp).empty()) code = std::string(trim(*totp));
    else if (!totp_secret_.empty()) code = totp_now(totp_secret_, now_utc());
    if (!code)
      throw std::runtime_error("TOTP is required for Angel One login. Store your TOTP secret in redirect_uri field.");
    _check_rate_limit();
    // Sent directly and not through _call, so one login attempt is one request. The empty last
    // argument leaves out any JWT of an earlier session.
    const HttpResponse res =
        http_->send(wire::to_http(wire::login_request(client_code_, password, *code), wire::rest_host(), api_key_, ""));
    if (!res.transport_ok()) throw BrokerTransportError(res.transport, res.describe());
    const Json reply = res.json().value_or(Json());
    const auto session = wire::session_tokens(reply);
    if (!session) {
      log().error("AngelOneBroker login failed: {}", redact(wire::refusal_text(reply)));
      return false;
    }
    const DateTime issued = ist_now();
    // The expiry is the next 05:00 after the login: a session opened at 22:00 ends the following
    // morning, one opened at 03:00 ends two hours later.
    _adopt_session(*session, issued, next_session_end(issued, 5, 0));  // sessions end at 05:00
    log().info("AngelOneBroker: session generated successfully");
    return true;
  } catch (const std::exception& e) {
    log().error("[AngelOneBroker.login] {}", redact(e.what()));
    return false;
  }
}

// Gives the stored feed token or renews the session to get one. The request is made without
// session_mutex_, since _send needs that lock to read the JWT.
std::optional<std::string> AngelOneBroker::_ensure_feed_token() {
  std::optional<std::string> refresh;
  std::optional<DateTime> issued, expires;
  {
    std::lock_guard lock(session_mutex_);
    if (_feed_token && !_feed_token->empty()) return _feed_token;
    refresh = _refresh_token;
    // The times are remembered so that they can be put back with the renewed tokens.
    const TokenTimes::Stored times = _token_times.stored();
    issued = times.issued_at;
    expires = times.expiry;
  }
  if (!refresh || refresh->empty()) return std::nullopt;
  const auto reply = _call([&] { return _send(wire::generate_tokens_request(*refresh)); }, "create_websocket");
  if (!reply) return std::nullopt;
  const auto session = wire::session_tokens(*reply);
  // A renewal that brings no feed token is treated as refused, and the present session is left as
  // it was.
  if (!session || session->feed_token.empty()) {
    log().error("[AngelOneBroker.create_websocket] Session renewal refused: {}", redact(wire::refusal_text(*reply)));
    return std::nullopt;
  }
  // The former issue and expiry times are kept, so a renewal does not lengthen the recorded life
  // of the session.
  _adopt_session(*session, issued, expires, /*store_in_background=*/true);
  return session->feed_token;
}

// ------------------------------------------------------------------ account

std::optional<Json> AngelOneBroker::get_profile() {
  // Stands outside _guarded, so whatever this check throws goes straight to the caller. The other
  // guarded requests below follow the same pattern.
  _check_token_before_request();
  return _guarded("get_profile", std::optional<Json>{}, [&]() -> std::optional<Json> {
    if (_jwt().empty()) return std::nullopt;
    const auto reply = _call([this] { return _send(wire::profile_request()); }, "get_profile");
    if (!reply || !wire::is_ok(*reply) || !reply->contains("data")) return std::nullopt;
    return key_in(*reply, "data");
  });
}

double AngelOneBroker::get_balance(double capital_reserve) {
  // A failed read and a true balance of zero both give 0.0 here; read_balance keeps them apart.
  return read_balance(capital_reserve).answer.value_or(0.0);
}

BalanceRead AngelOneBroker::read_balance(double capital_reserve) {
  _check_token_before_request();
  return _read<double>("read_balance", [&]() -> BalanceRead {
    ReadFailure failure;
    // watch() wraps the sender so that the cause of the last failure is still known when _call
    // comes back with nothing.
    const auto reply = _call(failure.watch([this] { return _send(wire::rms_request()); }), "get_balance");
    if (!reply) return BalanceRead::failed(failure.reason());
    if (!wire::is_ok(*reply)) return BalanceRead::failed(wire::unanswered_reason(*reply, "funds"));
    return balance_answer(wire::available_cash(*reply), capital_reserve, "availablecash");
  });
}

// ------------------------------------------------------------------ market data

std::optional<CandleFrame> AngelOneBroker::_candles(const std::string& symbol, const std::string& interval, int days,
                                                    const std::string& context) {
  const auto r = _resolve(symbol);
  if (!r) return std::nullopt;
  const AngelInterval plan = angel_interval(interval);
  const std::string& angel = plan.name;
  const DateTime to = ist_now();
  // Negative days count as 0. Then `from` equals `to`, the loop does not run, and the result is
  // empty.
  const DateTime from = to - std::chrono::hours(24 * std::max(days, 0));
  const auto window = std::chrono::hours(24 * wire::max_days_per_request(angel));
  std::vector<Candle> bars;
  // Splits the span into windows the broker accepts: with a limit of 30 days, a span of 70 is
  // asked for as 30, 30 and 10. The limit must be above zero, or `start` would not advance.
  for (DateTime start = from; start < to;) {
    const DateTime end = std::min(start + window, to);
    const auto reply = _call(
        [&] { return _send(wire::candles_request(r->exchange, r->token, angel, start, end)); }, context);
    // A window that fails or cannot be decoded is passed over, and the bars of the others are
    // still returned.
    if (reply)
      if (auto frame = wire::decode_candles(*reply))
        for (std::size_t i = 0; i < frame->size(); ++i) bars.push_back(frame->row(i));
    // The next window starts exactly where this one ended, so a bar on the edge can arrive twice;
    // the loop after the sort removes the repeat.
    start = end;
  }
  if (bars.empty()) return std::nullopt;
  // The stable sort keeps bars of equal time in the order they were fetched, so the one from the
  // earlier window survives the removal of repeats.
  std::stable_sort(bars.begin(), bars.end(), [](const Candle& a, const Candle& b) { return a.time < b.time; });
  CandleFrame out;
  out.reserve(bars.size());
  for (const auto& bar : bars)
    if (out.empty() || out.time.back() != bar.time) out.push_back(bar);  // window edges repeat a bar
  // Merging comes last because it needs sorted bars without repeats. For interval "2", the
  // one-minute bars of 09:15 and 09:16 form a single bar.
  if (plan.merge_minutes > 1) return resample(out, plan.merge_minutes, BarAnchor::each_session_open);
  return out;
}

std::optional<CandleFrame> AngelOneBroker::get_history(const std::string& symbol, const std::string& interval,
                                                       int length) {
  _check_token_before_request();
  return _guarded("get_history", std::optional<CandleFrame>{}, [&]() -> std::optional<CandleFrame> {
    // The look-back is fixed at four calendar days. `length` only cuts the result down to its
    // latest bars and does not widen the fetch.
    auto frame = _candles(symbol, interval, 4, "get_history");
    if (!frame) return frame;
    return frame->tail(length);
  });
}

std::optional<CandleFrame> AngelOneBroker::get_history_for_timeframe(const std::string& symbol,
                                                                     const std::string& interval, int days) {
  _check_token_before_request();
  return _guarded("get_history_for_timeframe", std::optional<CandleFrame>{}, [&] {
    return _candles(symbol, interval, timeframe_fetch_days(interval, days), "get_history_for_timeframe");
  });
}

std::optional<double> AngelOneBroker::get_option_current_price(const std::string& option_name) {
  const auto q = get_option_quote(option_name);
  if (!q) return std::nullopt;
  return q->ltp;
}

std::optional<BrokerOptionQuote> AngelOneBroker::get_option_quote(const std::string& option_name) {
  _check_token_before_request();
  return _guarded("get_option_quote", std::optional<BrokerOptionQuote>{},
                    [&]() -> std::optional<BrokerOptionQuote> {
                      const auto r = _resolve(option_name);
                      if (!r) return std::nullopt;
                      _check_rate_limit();
                      const auto reply = _call(
                          [&] { return _send(wire::quote_request({{r->exchange, {r->token}}})); }, "get_option_quote");
                      if (!reply) return std::nullopt;
                      // The row is chosen by its token and not by its position, so a reply without
                      // the requested instrument gives no quote.
                      for (const auto& row : wire::fetched_quotes(*reply))
                        if (wire::id_text(row.value("symbolToken", Json())) == r->token) return wire::decode_quote(row);
                      return std::nullopt;
                    });
}

ChainQuotes AngelOneBroker::get_option_chain_quotes(const std::vector<std::string>& symbols) {
  _check_token_before_request();
  return _guarded("get_option_chain_quotes", ChainQuotes{}, [&] {
    // Keeps the caller's spelling beside the instrument, because the result is keyed by the
    // former. Symbols that cannot be resolved are left out and will be missing from the result.
    std::vector<std::pair<std::string, Resolved>> wanted;
    for (const auto& s : symbols)
      if (!s.empty())
        if (auto r = _resolve(s)) wanted.emplace_back(s, *r);
    ChainQuotes out;
    // Sends the tokens in portions of the size the broker allows: with a limit of 50, 120
    // instruments would go out as 50, 50 and 20.
    for (std::size_t at = 0; at < wanted.size(); at += wire::QUOTE_TOKENS_PER_REQUEST) {
      const std::size_t end = std::min(wanted.size(), at + wire::QUOTE_TOKENS_PER_REQUEST);
      // Built anew for each portion, with one entry per exchange holding its tokens, which is the
      // shape quote_request expects.
      std::vector<std::pair<std::string, std::vector<std::string>>> groups;
      for (std::size_t i = at; i < end; ++i) {
        const Resolved& r = wanted[i].second;
        auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == r.exchange; });
        if (g == groups.end()) groups.push_back({r.exchange, {r.token}});
        else g->second.push_back(r.token);
      }
      const auto reply = _call([&] { return _send(wire::quote_request(groups)); }, "get_option_chain_quotes");
      // A failed portion costs only its own symbols; the quotes of the others are kept.
      if (!reply) continue;
      std::unordered_map<std::string, Json> by_token;
      // Rows are indexed by token, so the broker may return them in any order or leave some out.
      for (auto& row : wire::fetched_quotes(*reply)) by_token[wire::id_text(row.value("symbolToken", Json()))] = row;
      for (std::size_t i = at; i < end; ++i)
        if (auto it = by_token.find(wanted[i].second.token); it != by_token.end())
          out[after_last_colon(wanted[i].first)] = wire::decode_quote(it->second);
    }
    return out;
  });
}

// ------------------------------------------------------------------ orders

std::optional<std::string> AngelOneBroker::_place(const OrderRequest& request, int order_type, int side,
                                                  const std::string& label) {
  const auto r = _resolve(request.symbol);
  if (!r) {
    log().error("AngelOne: could not resolve token for {}", request.symbol);
    return std::nullopt;
  }
  wire::OrderFields o;
  // Only the stop-loss market type gets its own variety, and it must agree with the ordertype
  // chosen below.
  o.variety = order_type == STOPLOSS_MARKET_ORDER_TYPE ? "STOPLOSS" : std::string(ANGEL_VARIETY_NORMAL);
  o.tradingsymbol = r->tradingsymbol;
  o.symboltoken = r->token;
  // Any side other than SIDE_BUY is sent as a sell, so callers have to pass a valid side.
  o.transactiontype = side == SIDE_BUY ? "BUY" : "SELL";
  o.exchange = r->exchange;
  // Any type besides limit and stop-loss market is sent as a market order.
  o.ordertype = order_type == LIMIT_ORDER_TYPE             ? "LIMIT"
                : order_type == STOPLOSS_MARKET_ORDER_TYPE ? "STOPLOSS_MARKET"
                                                           : "MARKET";
  o.producttype = request.product_type.value_or(std::string(ANGEL_PRODUCT_INTRADAY));
  o.price = request.limitPrice.value_or(0.0);
  o.triggerprice = request.stopPrice.value_or(0.0);
  // The default of 75 is repeated in the quantity check of place_order; the two must be changed
  // together.
  o.quantity = request.qty.value_or(75);
  // The tag is settled once, before the first attempt, so all attempts for this order carry the
  // same one and find_order can recognise the order in the book.
  o.ordertag = outgoing_order_tag(request.client_tag, wire::TAG_RULE,
                                  [] { return new_order_tag(ORDER_TAG_PREFIX, ORDER_TAG_DIGITS); });
  const std::string tag = o.ordertag;
  // Raw look-up of our tag in today's book (no retry, no slot): any doubt is "unknown".
  auto find_order = [this, tag]() -> OrderLookup {
    try {
      const Json book = _send(wire::order_book_request());
      if (!wire::is_ok(book)) return OrderLookup::unknown();
      for (const auto& row : wire::data_rows(book))
        if (row.value("ordertag", Json()) == tag) {
          const std::string id = wire::id_text(row.value("orderid", Json()));
          // Our tag was found but without an order id. That must not be reported as absent, since
          // the order exists and sending it again would duplicate it.
          if (id.empty()) return OrderLookup::unknown();
          // Takes the shape of a normal placement reply, so that is_ok and order_id below read it
          // in the same way.
          return OrderLookup::found(Json{{"status", true}, {"message", "SUCCESS"}, {"data", {{"orderid", id}}}});
        }
      // Reached only after a complete, accepted order book was searched without finding the tag.
      return OrderLookup::absent();
    } catch (const std::exception&) {
      return OrderLookup::unknown();
    }
  };
  _check_rate_limit();
  // find_order goes along so that an attempt which may have reached the broker can be looked up by
  // its tag before another one is sent.
  const auto reply = _call([&] { return _send(wire::place_order_request(o)); }, label, find_order);
  if (!reply) return std::nullopt;
  if (wire::is_ok(*reply)) {
    auto id = wire::order_id(*reply);
    // The broker accepted the order but named no id, so the id is sought in the order book by the
    // tag. If that fails too, the caller gets nothing although the order was accepted.
    if (!id)
      if (const auto found = _look_up_unnamed_order(label, find_order)) id = wire::order_id(*found);
    if (id) log().info("AngelOne: order placed {}", *id);
    return id;
  }
  // A refusal caused by the session is thrown as an expired token; only other refusals are logged
  // and returned as nothing.
  _check_token_error(*reply);
  log().error("[AngelOneBroker.{}] Order refused: {}", label, redact(wire::refusal_text(*reply)));
  return std::nullopt;
}

std::optional<std::string> AngelOneBroker::place_order(const OrderRequest& request) {
  _check_token_before_request();
  return _guarded("place_order", std::optional<std::string>{}, [&]() -> std::optional<std::string> {
    // An explicit quantity of zero or less is turned down before anything is sent, while a missing
    // one passes with the default.
    if (request.symbol.empty() || request.qty.value_or(75) <= 0) return std::nullopt;
    return _place(request, request.order_type.value_or(MARKET_ORDER_TYPE), request.side.value_or(SIDE_BUY),
                  "place_order");
  });
}

bool AngelOneBroker::modify_order(const ModifyOrderRequest& request) {
  _check_token_before_request();
  return _guarded("modify_order", false, [&] {
    if (request.order_id.empty()) return false;
    const std::string symbol = request.symbol.value_or("");
    // The symbol is optional. Without an instrument, the bare symbol, an empty token and an
    // exchange derived from the symbol's text are sent in its place.
    const auto r = symbol.empty() ? std::nullopt : _resolve(symbol);
    const std::string tradingsymbol = r ? r->tradingsymbol : after_last_colon(symbol);
    const std::string token = r ? r->token : "";
    const std::string exchange = r ? r->exchange : _exchange_from_symbol(symbol);
    _check_rate_limit();
    const auto reply = _call(
        [&] {
          return _send(wire::modify_order_request(request.order_id, request.limit_price, request.qty.value_or(0),
                                                  tradingsymbol, token, exchange));
        },
        "modify_order");
    // An accepted reply alone is not enough: it also has to pass confirms_order for this order id.
    return reply && wire::confirms_order(*reply, request.order_id);
  });
}

bool AngelOneBroker::cancel_order(const std::string& order_id) {
  _check_token_before_request();
  return _guarded("cancel_order", false, [&] {
    if (order_id.empty()) return false;
    _check_rate_limit();
    const auto reply = _call([&] { return _send(wire::cancel_order_request(order_id)); }, "cancel_order");
    return reply && wire::confirms_order(*reply, order_id);
  });
}

bool AngelOneBroker::exit_position(const std::string& symbol, int qty, std::optional<int> side) {
  if (symbol.empty() || qty <= 0) return false;
  // Goes through place_order like the stop-loss and market-sell helpers below, so the token check,
  // tagging and duplicate look-up apply here as well. A missing side is left to
  // exit_order_request.
  return place_order(exit_order_request(*this, symbol, qty, side)).has_value();
}

bool AngelOneBroker::add_stoploss(const OrderRequest& request) {
  return place_order(stoploss_order_request(*this, request)).has_value();
}

bool AngelOneBroker::remove_stoploss(const std::string& order_id) { return cancel_order(order_id); }

bool AngelOneBroker::sell_at_current(const std::string& symbol, int qty) {
  return place_order(market_sell_request(*this, symbol, qty)).has_value();
}

// An empty list can mean no positions or a failed read; callers that must tell the two apart use
// read_positions.
std::vector<Json> AngelOneBroker::get_positions() { return read_positions().answer.value_or(std::vector<Json>{}); }

RowsRead AngelOneBroker::read_positions() {
  _check_token_before_request();
  return _read<std::vector<Json>>("read_positions", [&] {
    return _read_rows(wire::positions_request(), "get_positions", "position list");
  });
}

RowsRead AngelOneBroker::_read_rows(const wire::WireRequest& request, const std::string& context,
                                    std::string_view what) {
  // Three outcomes are kept distinct: no reply at all, a reply that holds no readable list, and a
  // list, which may be empty. The first two carry a reason.
  ReadFailure failure;
  const auto reply = _call(failure.watch([&] { return _send(request); }), context);
  if (!reply) return RowsRead::failed(failure.reason());
  auto rows = wire::answered_rows(*reply);
  if (!rows) return RowsRead::failed(wire::unanswered_reason(*reply, what));
  return RowsRead::of(std::move(*rows));
}

// Gives the broker's rows without the reconciliation keys, which is what the status and fill-price
// look-ups work on. A failed read looks like an empty book here.
std::vector<Json> AngelOneBroker::_orderbook_rows(const std::string& context) {
  return _read_rows(wire::order_book_request(), context, "order list").answer.value_or(std::vector<Json>{});
}

std::vector<Json> AngelOneBroker::get_orderbook() { return read_orderbook().answer.value_or(std::vector<Json>{}); }

RowsRead AngelOneBroker::read_orderbook() {
  _check_token_before_request();
  return _read<std::vector<Json>>("read_orderbook", [&]() -> RowsRead {
    RowsRead book = _read_rows(wire::order_book_request(), "get_orderbook", "order list");
    if (!book.answered()) return book;
    // Takes the master only if it is already loaded, so reading the order book does not start a
    // download. The copied pointer keeps the table alive during the loop.
    const auto master = [&] {
      auto& slot = master_slot();
      std::lock_guard lock(slot.mutex);
      return slot.master;
    }();
    for (auto& row : *book.answer) {
      ReconciliationFields f;
      f.order_id = wire::id_text(row.value("orderid", Json()));
      const std::string token = wire::id_text(row.value("symboltoken", Json()));
      // The application's own spelling, so that the executor can match what it placed.
      f.tradingsymbol = wire::id_text(row.value("tradingsymbol", Json()));
      {
        std::lock_guard lock(cache_mutex_);
        // The name is chosen in order: the application's spelling from the cache, then the compact
        // name derived from the master, and otherwise the broker's own trading symbol set above.
        if (auto it = _token_to_symbol_cache.find(token); it != _token_to_symbol_cache.end()) {
          f.tradingsymbol = after_last_colon(it->second);
        } else if (master) {
          if (auto inst = master->by_token(token))
            if (auto core = master->compact_core(*inst)) f.tradingsymbol = *core;
        }
      }
      f.transaction_type = upper_text(wire::id_text(row.value("transactiontype", Json())));
      f.status = wire::order_state(row);
      // A missing quantity becomes 0, whereas a missing price stays empty, so that it is not
      // mistaken for a price of zero.
      f.quantity = wire::number_of(row.value("quantity", Json())).value_or(0.0);
      f.average_price = wire::fill_price(row);
      f.price = wire::number_of(row.value("price", Json()));
      f.client_tag = wire::id_text(row.value("ordertag", Json()));
      f.filled_quantity = wire::number_of(row.value("filledshares", Json())).value_or(0.0);
      row = with_reconciliation_fields(std::move(row), f);
    }
    return book;
  });
}

OrderStatus AngelOneBroker::get_current_order_status(const std::string& order_id) {
  _check_token_before_request();
  return _guarded("get_current_order_status", OrderStatus{}, [&]() -> OrderStatus {
    if (order_id.empty()) return std::nullopt;
    // The status comes from a fresh read of the whole order book, so each call costs one request.
    // A failed read and an unknown id both give no status.
    const auto row = wire::find_order_row(_orderbook_rows("get_orderbook"), order_id);
    if (!row || trim(wire::id_text(row->value("orderstatus", Json()))).empty()) return std::nullopt;  // unreadable, not open
    return wire::order_status_code(*row);
  });
}

std::optional<double> AngelOneBroker::get_fill_price(const std::string& broker_order_id) {
  _check_token_before_request();
  // TokenExpiredError too gives nothing: best effort after the first check.
  return _best_effort("get_fill_price", std::nullopt, [&]() -> std::optional<double> {
    if (broker_order_id.empty()) return std::nullopt;
    const auto row = wire::find_order_row(_orderbook_rows("get_orderbook"), broker_order_id);
    return row ? wire::fill_price(*row) : std::nullopt;
  });
}

bool AngelOneBroker::is_connected() {
  try {
    // The local expiry test comes first and saves a request for a session known to be over.
    // Otherwise the answer rests on a real profile request, whose exceptions count as not
    // connected.
    if (is_token_expired()) return false;
    return get_profile().has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// ------------------------------------------------------------------ feed

WsHandle AngelOneBroker::create_websocket(TickCallback on_tick, ConnectCallback on_connect, CloseCallback on_close,
                                          ErrorCallback on_error) {
  // With no typed listener, on_message takes the other branch and hands decoded packets to
  // on_tick.
  return create_typed_websocket(nullptr, std::move(on_tick), std::move(on_connect), std::move(on_close),
                                std::move(on_error));
}

WsHandle AngelOneBroker::create_typed_websocket(TickSink on_typed_tick, TickCallback on_tick,
                                                ConnectCallback on_connect, CloseCallback on_close,
                                                ErrorCallback on_error) {
  return _best_effort("create_websocket", nullptr, [&]() -> WsHandle {
    if (_jwt().empty() || api_key_.empty() || client_code_.empty()) {
      log().error(MISSING_FEED_AUTH);
      return nullptr;
    }
    if (is_token_expired()) _handle_token_expired("Cannot create websocket with expired token", _recovery_callback());
    const auto feed_token = _ensure_feed_token();
    if (!feed_token) {
      log().error(MISSING_FEED_AUTH);
      return nullptr;
    }
    // Cleared for the new feed: while it is set, ws_connect and the subscribe calls return at
    // once.
    _ws_closed = false;
    auto feed = std::make_shared<Feed>(
        FeedCallbacks{std::move(on_tick), std::move(on_connect), std::move(on_close), std::move(on_error)}, log());
    feed->on_typed_tick = std::move(on_typed_tick);
    const std::weak_ptr<BaseBroker> adapter = weak_from_this();

    WsOptions options;
    options.url = wire::feed_url();
    options.headers = {{"Authorization", _jwt()},
                       {"x-api-key", api_key_},
                       {"x-client-code", client_code_},
                       {"x-feed-token", *feed_token}};
    options.thread_name = "AngelOneFeed";
    // The feed owns the socket and the socket owns these callbacks. A strong pointer here would
    // close the circle, and neither would be freed.
    std::weak_ptr<Feed> weak = feed;
    WsCallbacks cb;
    cb.on_open = [weak] {
      auto f = weak.lock();
      if (!f || f->closed) return;
      {
        // Setting `open` and reading the set under one lock leaves no gap: a concurrent
        // ws_subscribe has either recorded its tokens before this point or sees `open` and sends
        // them itself.
        std::lock_guard lock(f->mutex);
        f->open = true;
        const auto groups = f->groups_locked();  // subscribed before the socket was open
        if (!groups.empty() && f->ws) f->ws->send_text(wire::subscribe_message(wire::MODE_SNAP_QUOTE, groups));
      }
      // Called after the lock is released, because a listener is likely to subscribe here, and
      // ws_subscribe takes the same mutex.
      if (f->on_connect && !f->closed) f->on_connect();
    };
    cb.on_message = [weak, adapter](std::string_view data, bool binary) {
      auto f = weak.lock();
      if (!f || f->closed) return;
      if (!binary) {
        // "pong" is the answer to the heartbeat sent by ws_connect. Other text is logged, cut to
        // 300 characters and redacted.
        if (data != "pong") f->log.warning("AngelOneBroker: feed message: {}", redact(std::string(data.substr(0, 300))));
        return;
      }
      if (f->on_typed_tick) {
        f->hand_on_typed(data, adapter);
        return;
      }
      if (auto packet = wire::decode_packet(data))
        if (f->on_tick && !f->closed) f->on_tick(*packet);
    };
    cb.on_error = [weak](const std::string& error) {
      auto f = weak.lock();
      if (f && !f->closed && f->on_error) f->on_error(error);
    };
    cb.on_close = [weak](int code, const std::string& reason) {
      auto f = weak.lock();
      if (!f) return;
      // The listener is told only about a close that this side did not ask for.
      if (!f->closed && f->on_close) f->on_close(std::to_string(code) + ": " + reason);
      // Runs in either case, since ws_connect may still be waiting for the end of the stream.
      f->end();
    };
    {
      // Only builds the client; the connection is opened later by ws_connect.
      std::lock_guard lock(feed->mutex);
      feed->ws = std::make_shared<WsClient>(std::move(options), std::move(cb));
    }
    feed_.set(feed);
    log().info("AngelOneBroker: WebSocket object created");
    return feed;
  });
}

void AngelOneBroker::ws_connect(const WsHandle& handle) {
  auto feed = std::dynamic_pointer_cast<Feed>(handle);
  if (!feed || feed->closed || _ws_closed) return;
  try {
    std::shared_ptr<WsClient> ws;
    {
      // The pointer is copied so that connect() runs without the mutex, which on_open needs.
      std::lock_guard lock(feed->mutex);
      ws = feed->ws;
    }
    if (!ws || !ws->connect()) throw std::runtime_error(ws ? ws->last_error() : "no socket");
    // The stream runs until it ends or is closed; the server wants a text heartbeat.
    std::unique_lock lock(feed->mutex);
    while (!feed->ended && !feed->closed) {
      // Waits up to ten seconds. A true result means the feed has ended or was closed; a time-out
      // means a heartbeat is due.
      if (feed->cv.wait_for(lock, std::chrono::seconds(10), [&] { return feed->ended || feed->closed.load(); }))
        break;
      // The mutex is released while sending, so that callbacks and subscriptions are not held up
      // by the network.
      lock.unlock();
      ws->send_text("ping");
      lock.lock();
    }
    lock.unlock();
    log().info("AngelOneBroker: WebSocket connect() returned");
  } catch (const std::exception& e) {
    log().error("[AngelOneBroker.ws_connect] {}", redact(e.what()));
  }
}

std::vector<wire::TokenGroup> AngelOneBroker::_token_groups(const std::vector<std::string>& symbols,
                                                            std::vector<std::string>*) {
  // Makes one group per symbol, without merging as groups_locked() does. Empty and unresolved
  // symbols are dropped, so the result can be shorter than the input or empty.
  std::vector<wire::TokenGroup> groups;
  for (const auto& s : symbols) {
    if (s.empty()) continue;
    const auto r = _resolve(s);
    if (!r) continue;
    groups.push_back({r->feed_type, {r->token}});
    // Ticks of this token carry the spelling the feed user subscribed.
    std::lock_guard lock(cache_mutex_);
    _token_to_symbol_cache[r->token] = s;
  }
  return groups;
}

void AngelOneBroker::ws_subscribe(const WsHandle& handle, const std::vector<std::string>& symbols) {
  auto feed = std::dynamic_pointer_cast<Feed>(handle);
  if (!feed || symbols.empty() || feed->closed || _ws_closed) return;
  try {
    // Done before the feed's mutex is taken, because resolving a symbol may download the
    // instrument master.
    const auto groups = _token_groups(symbols, nullptr);
    if (groups.empty()) {
      log().warning("AngelOneBroker.ws_subscribe: no valid tokens");
      return;
    }
    {
      std::lock_guard lock(feed->mutex);
      // Recorded before anything is sent, so tokens subscribed before the socket opens are sent by
      // on_open.
      for (const auto& g : groups)
        for (const auto& t : g.tokens) feed->subscribed.emplace(g.exchange_type, t);
      if (feed->open && feed->ws && !feed->ws->send_text(wire::subscribe_message(wire::MODE_SNAP_QUOTE, groups)))
        throw std::runtime_error("socket not open");
    }
    log().info("AngelOneBroker: subscribed {} token groups in mode=3", groups.size());
  } catch (const std::exception& e) {
    log().error("[AngelOneBroker.ws_subscribe] {}", redact(e.what()));
  }
}

void AngelOneBroker::ws_unsubscribe(const WsHandle& handle, const std::vector<std::string>& symbols) {
  auto feed = std::dynamic_pointer_cast<Feed>(handle);
  if (!feed || symbols.empty() || feed->closed || _ws_closed) return;
  try {
    const auto groups = _token_groups(symbols, nullptr);
    if (groups.empty()) return;
    // Before the socket opens, erasing the tokens is enough, as on_open will then not ask for
    // them. On an open socket the message below, with its last argument false, cancels them.
    std::lock_guard lock(feed->mutex);
    for (const auto& g : groups)
      for (const auto& t : g.tokens) feed->subscribed.erase(std::make_pair(g.exchange_type, t));
    if (feed->open && feed->ws) feed->ws->send_text(wire::subscribe_message(wire::MODE_SNAP_QUOTE, groups, false));
  } catch (const std::exception& e) {
    log().error("[AngelOneBroker.ws_unsubscribe] {}", redact(e.what()));
  }
}

void AngelOneBroker::ws_disconnect(const WsHandle& handle) {
  auto feed = std::dynamic_pointer_cast<Feed>(handle);
  if (!feed) return;
  feed_disconnect_step(log(), "AngelOneBroker", "[AngelOneBroker.ws_disconnect] ", [&] {
    // Both flags are set before the socket is closed, so the callbacks fall silent first and the
    // close is not reported to the listener.
    _ws_closed = true;
    feed->closed = true;
    std::shared_ptr<WsClient> ws;
    {
      // The mutex is held only to copy the pointer; closing under it would block the close
      // callback, which takes it in end().
      std::lock_guard lock(feed->mutex);
      ws = feed->ws;
    }
    // WsClient::close is bounded and cuts the connection after its time-out.
    if (ws && !ws->close(std::chrono::milliseconds(2000))) log().warning("[AngelOneBroker] close_connection timed out");
    // Needed even after a close that timed out, when the socket's own close callback may not have
    // run.
    feed->end();  // ws_connect returns
    // Clears the slot only if it still holds this feed, so a newer one created in the meantime
    // stays registered.
    feed_.reset_if(feed);
  });
}

void AngelOneBroker::cleanup() {
  // A pending save is finished first, so it does not run alongside the logout below.
  _join_session_writer();
  feed_cleanup_step(log(), "AngelOneBroker", "[AngelOneBroker.cleanup] ", [&] {
    _ws_closed = true;
    if (auto feed = feed_.take()) {
      feed->closed = true;
      std::shared_ptr<WsClient> ws;
      {
        std::lock_guard lock(feed->mutex);
        ws = feed->ws;
      }
      if (ws && !ws->close(std::chrono::milliseconds(2000))) log().warning("[AngelOneBroker] WebSocket close timed out");
      feed->end();
    }
    if (!_jwt().empty()) {
      try {
        _check_rate_limit();
        // Sent once through _send, without the retrying wrapper. A failed logout only produces a
        // warning, and the cleanup still completes.
        const Json reply = _send(wire::logout_request(client_code_));
        if (!wire::is_ok(reply)) throw std::runtime_error(wire::refusal_text(reply));
      } catch (const std::exception& e) {
        log().warning("[AngelOneBroker.cleanup] Session termination error: {}", redact(e.what()));
      }
    }
  });
}

std::optional<NormalizedTick> AngelOneBroker::normalize_tick(const RawFeedMessage& message) {
  return normalize_open_feed(_ws_closed, log(), "AngelOneBroker", [&]() -> std::optional<NormalizedTick> {
    // Messages without a last traded price give no tick.
    if (!message.is_object() || !message.contains("last_traded_price")) return std::nullopt;
    const auto ltp = wire::number_of(key_in(message, "last_traded_price"));
    if (!ltp) return std::nullopt;
    const Json type_value = message.value("exchange_type", Json(1));
    const int type = type_value.is_number_integer() ? type_value.get<int>() : 1;
    // Feed prices are whole numbers in a smaller unit that depends on the exchange type: with a
    // divisor of 100, a raw 2512550 becomes 25125.50. Volume and open interest are not divided.
    const double divisor = wire::price_divisor(type);
    const std::string token = wire::id_text(message.value("token", Json("")));
    NormalizedTick t;
    t.ltp = *ltp / divisor;
    {
      std::lock_guard lock(cache_mutex_);
      auto it = _token_to_symbol_cache.find(token);
      // A token that was not resolved or subscribed here still gets a name, made of its exchange
      // and token.
      t.symbol = it != _token_to_symbol_cache.end() ? it->second : wire::exchange_name_of(type) + ":" + token;
    }
    if (message.contains("exchange_timestamp")) t.timestamp = wire::id_text(key_in(message, "exchange_timestamp"));
    t.time = epoch_ms_tick_time(t.timestamp);
    if (message.contains("volume_trade_for_the_day"))
      t.volume = wire::number_of(key_in(message, "volume_trade_for_the_day"));
    // A missing or unreadable price stays empty instead of becoming zero, so a listener can tell
    // it from a real value.
    auto price = [&](const char* key) -> std::optional<double> {
      if (!message.contains(key)) return std::nullopt;
      const auto v = wire::number_of(message[key]);
      if (!v) return std::nullopt;
      return *v / divisor;
    };
    t.open = price("open_price_of_the_day");
    t.high = price("high_price_of_the_day");
    t.low = price("low_price_of_the_day");
    t.close = price("closed_price");
    // SnapQuote: best bid and ask are record 0 of each side's best five; a zero price is an empty side.
    auto best = [&](const char* side) -> std::optional<double> {
      const Json rows = message.value(side, Json());
      if (!rows.is_array() || rows.empty() || !rows[0].is_object()) return std::nullopt;
      const auto v = wire::number_of(rows[0].value("price", Json()));
      if (!v || *v <= 0.0) return std::nullopt;
      return *v / divisor;
    };
    t.bid = best("best_5_buy_data");
    t.ask = best("best_5_sell_data");
    if (message.contains("open_interest")) t.oi = wire::number_of(key_in(message, "open_interest"));
    return t;
  });
}

// ------------------------------------------------------------------ registration

void register_angelone_broker() {
  // Has to run before the factory is asked for a broker of this type.
  BrokerFactory::register_adapter<AngelOneBroker>(BrokerType::ANGELONE);
}

}  // namespace kestrelvane

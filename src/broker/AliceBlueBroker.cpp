/*
 * Connects the program to Alice Blue: login and session, account and order requests over HTTP, and
 * a WebSocket price feed. Requests on a session take the current Client from client_ and go
 * through _send, which turns failures into typed exceptions; _call runs them, and the triage here
 * sorts those exceptions into retry, expired token or give up. Orders, quotes and subscriptions
 * need instruments, which come from contract masters shared by the whole process. Placing an order
 * records its symbol and details, and later reads of the order book, changes and cancels use them.
 * A feed is first created, then connected; subscriptions made before the broker's connect ack wait
 * in the feed and go out with it.
 */
#include "broker/AliceBlueBroker.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>

#include "Utils/OptionSymbolBuilder.h"
#include "Utils/http_client.h"
#include "Utils/json_read.h"
#include "Utils/logging.h"
#include "Utils/redact.h"
#include "Utils/time_utils.h"
#include "Utils/value.h"
#include "Utils/ws_client.h"
#include "broker/BrokerFactory.h"
#include "broker/aliceblue/aliceblue_login.h"
#include "broker/broker_call.h"
#include "broker/broker_hosts.h"
#include "broker/adapter_support.h"
#include "broker/order_book_row.h"
#include "broker/order_tag.h"
#include "broker/brokerage_setting.h"
#include "data/trade_state.h"
#include "db/settings_crud.h"

namespace kestrelvane {

namespace ab = aliceblue;

namespace {

// For the process-wide contract masters, which no adapter owns.
const Logger& aliceblue_log() {
  static const Logger logger = get_logger("broker.aliceblue");
  return logger;
}

// Asked at each session install and kept in the Client, so lookups use the address their session
// started with.
std::string master_base() {
  return broker_host("aliceblue", "contract_master", ab::DEFAULT_CONTRACT_MASTER_BASE);
}

// The contract masters of this process, one per address, reloaded each trading
// day (the broker publishes the day's files after 08:00 IST). Files are fetched
// on the first lookup that needs them.
class MasterStore {
 public:
  // Returns the instrument, nullopt when it is in none of the exchange's files, or throws when a
  // file that might hold it could not be loaded. Two locks are used: the store's lock covers just
  // the map, while the entry's lock is held through the download, so two threads do not fetch the
  // same file twice and other addresses are not held up.
  std::optional<ab::Instrument> find(const HttpClient& http, const std::string& base, const std::string& exchange,
                                     const std::string& trading_symbol) {
    std::shared_ptr<Entry> e;
    {
      std::lock_guard lock(mutex_);
      auto& slot = entries_[base];
      if (!slot) slot = std::make_shared<Entry>();
      e = slot;
    }
    std::lock_guard lock(e->mutex);
    // Taking eight hours off moves the change of day to 08:00 IST: at 07:59 on the 12th the key is
    // still the 11th, at 08:00 it becomes the 12th.
    const std::string day = ist_from_instant(now_utc() - std::chrono::hours(8)).strftime("%Y-%m-%d");
    // A new entry has an empty day, so its first lookup passes through here too. Clearing `loaded`
    // and `failed_at` along with the master lets the files be fetched again for the new day.
    if (e->day != day) {
      e->master = ab::ContractMaster();
      e->loaded.clear();
      e->failed_at.clear();
      e->day = day;
    }
    // Files already loaded are searched first, so a known symbol costs no request.
    if (auto i = e->master.find(exchange, trading_symbol)) return i;
    std::string failure;
    // Files are fetched one at a time and the search stops at the first hit, so later files are
    // not loaded until a symbol needs them.
    for (const auto& file : ab::contract_files_for(exchange)) {
      if (e->loaded.count(file)) continue;
      const Instant now = now_utc();
      // A file that failed is left alone for a minute, counted from the start of that attempt. The
      // failure is still noted, so the lookup ends in an exception and not in "not found", unless
      // another file has the symbol.
      if (auto f = e->failed_at.find(file); f != e->failed_at.end() && now - f->second < std::chrono::minutes(1)) {
        failure = "contract master " + file + " unavailable";
        continue;
      }
      const HttpResponse res = http.get(ab::join_url(base, file + ".csv"), {}, {}, std::chrono::seconds(60));
      if (!res.ok()) {
        e->failed_at[file] = now;
        failure = "contract master " + file + " could not be loaded: " + res.describe(200);
        aliceblue_log().warning("AliceBlue: {}", failure);
        continue;
      }
      std::istringstream in(res.body);
      const std::size_t n = e->master.load_csv(in);
      e->loaded.insert(file);
      aliceblue_log().info("AliceBlue: contract master {} loaded ({} instruments)", file, n);
      if (auto i = e->master.find(exchange, trading_symbol)) return i;
    }
    // Not knowing is not "not found": the caller must not remember it as missing.
    if (!failure.empty()) throw std::runtime_error(failure);
    // Reached when the files for this exchange are all loaded and none has the symbol, so the
    // caller may remember the answer.
    return std::nullopt;
  }

  // A lookup under way holds its entry by shared_ptr and finishes on it; the next lookup starts
  // with a new entry and loads again.
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  // The entry's mutex guards the fields below it. `loaded` and `failed_at` hold file names without
  // the .csv ending.
  struct Entry {
    std::mutex mutex;
    ab::ContractMaster master;
    std::set<std::string> loaded;
    std::map<std::string, Instant> failed_at;
    std::string day;
  };
  // Guards the map alone and is released before an entry's mutex is taken, so a slow download does
  // not block it.
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

MasterStore& masters() {
  static MasterStore store;
  return store;
}

// Cuts at the last colon: "NFO:ABC" gives "ABC", a symbol without a colon comes back whole, and
// "NFO:" gives an empty string, which the instrument lookups treat as not found.
std::string aliceblue_token_part(const std::string& symbol) {
  const auto colon = symbol.rfind(':');
  return colon == std::string::npos ? symbol : symbol.substr(colon + 1);
}

// The order of the tests decides. Network failures come first and are the one kind that is
// retried; the flag from may_have_reached goes along because a request that may have arrived, such
// as an order, must not simply be sent twice.
CallVerdict triage(const std::exception& e, int attempt) {
  if (is_network_failure(e))
    return CallVerdict::retry("Network error, retry " + std::to_string(attempt) + ": " + redact(e.what()),
                              may_have_reached(e));
  // The kind "session" is what _send sets for HTTP 401.
  if (const auto* api = dynamic_cast<const BrokerApiError*>(&e); api && api->kind == "session")
    return CallVerdict::token_expired(api->what());
  // Other exceptions are judged by their text, so a refused session that arrives under another
  // type still counts as an expired token.
  if (ab::is_session_refusal_text(failure_text(e))) return CallVerdict::token_expired(redact(e.what()));
  return CallVerdict::give_up(redact(e.what()));
}

}  // namespace

// ------------------------------------------------------------------ client and feed objects

struct AliceBlueBroker::Client {
  // Filled in completely by _install_session before it is published. A new login publishes a new
  // Client instead of changing this one, so calls under way finish with the session and address
  // they began with.
  HttpClient http;
  ab::Session session;
  std::string rest_base;
  std::string master_base;
};

// One feed session. Socket callbacks hold it weakly and never touch the adapter.
struct AliceBlueBroker::Feed : FeedBase {
  using FeedBase::FeedBase;
  // The feed keeps the Client it was created with, so a later login does not change the session
  // under an existing feed.
  std::shared_ptr<const Client> client;
  Instant created{};
  std::atomic<bool> active{true};

  // With a typed listener (socket thread only; reused for every frame).
  TickSink on_typed_tick;
  NormalizedTick tick;

  std::mutex mutex;  // book, keys, acked, ws
  ab::FeedBook book;
  std::vector<std::string> keys;  // subscribed feed keys in order
  // Set by the connect ack. Until then ws_subscribe just stores keys and sends nothing.
  bool acked = false;
  std::shared_ptr<WsClient> ws;

  // Copies the pointer under the lock and returns it, so that callers send or close without
  // holding the mutex that the socket's callbacks also need.
  std::shared_ptr<WsClient> socket() {
    std::lock_guard lock(mutex);
    return ws;
  }

  // Silent once the feed is closed, so errors caused by shutting down do not reach the listener.
  void error(const std::string& text) {
    if (closed) return;
    log.error("AliceBlueBroker WS error: {}", redact(text));
    if (on_error) on_error(text);
  }

  // Handles one text frame on two routes. With a typed listener the frame is first decoded
  // straight into the reused tick; frames that decoder leaves as Other, and all frames when there
  // is no typed listener, go through the general decoder below.
  void frame(std::string_view data) {
    if (closed) return;
    if (on_typed_tick) {
      ab::FeedBook::Typed typed;
      {
        // The book is shared with ws_subscribe, which runs on other threads. The lock ends before
        // a listener is called, so a listener may itself subscribe without blocking on this mutex.
        std::lock_guard lock(mutex);
        typed = book.decode_typed(data, tick);
      }
      switch (typed) {
        case ab::FeedBook::Typed::Tick:
          // `closed` is tested again because a disconnect may have come in while the frame was
          // being decoded.
          if (!closed) on_typed_tick(tick);
          return;
        case ab::FeedBook::Typed::NoPrice:  // a sign of life that normalises to nothing
          if (!closed && on_tick) on_tick(Json());
          return;
        case ab::FeedBook::Typed::Ignored:
          return;
        case ab::FeedBook::Typed::Other:
          break;
      }
    }
    ab::FeedEvent ev;
    std::string subscribe;
    {
      // The flag is set and the keys are read under one lock. A concurrent ws_subscribe therefore
      // either has stored its key in time for this frame, or sees `acked` and sends the key
      // itself; none falls between.
      std::lock_guard lock(mutex);
      ev = book.decode(data);
      if (ev.kind == ab::FeedEvent::Kind::ConnectAck) {
        acked = true;
        if (!keys.empty()) subscribe = ab::touchline_frame(keys, true);
      }
    }
    switch (ev.kind) {
      case ab::FeedEvent::Kind::ConnectAck:
        // The stored keys go out before on_connect runs, and outside the lock.
        if (!subscribe.empty())
          if (auto s = socket()) s->send_text(subscribe);
        if (closed) return;
        log.info("AliceBlueBroker: WebSocket opened");
        if (on_connect) on_connect();
        return;
      case ab::FeedEvent::Kind::ConnectRefused:
        error(ev.error);
        return;
      case ab::FeedEvent::Kind::Tick:
        if (!closed && on_tick) on_tick(ev.tick);
        return;
      case ab::FeedEvent::Kind::Ignored:
        return;
    }
  }
};

// ------------------------------------------------------------------ construction

AliceBlueBroker::AliceBlueBroker(TradeState* state, std::shared_ptr<BrokerageSetting> setting)
    : BrokerAdapter({"aliceblue", "AliceBlueBroker", "[AliceBlue.", "AliceBlueBroker: ", ""}, state,
                    std::move(setting)) {
  // Credentials are read and checked before the session is restored, since the session needs the
  // user name. A missing session is no error: the adapter exists, and its calls give empty answers
  // until login installs a Client.
  _construct([&] {
    app_id_ = credentials_.client_id;
    api_secret_ = credentials_.secret_key;
    const ab::StoredLogin stored = ab::split_redirect_uri(credentials_.redirect_uri);
    username_ = stored.username.value_or("");
    password_ = stored.password;
    yob_ = stored.yob;
    // Password and year of birth are not demanded here: login works with the user id and the API
    // secret.
    if (app_id_.empty() || api_secret_.empty() || username_.empty())
      throw std::invalid_argument(
          "AliceBlue requires app_id (client_id), api_secret (secret_key), and username|password|YOB in "
          "redirect_uri.");
    if (_restore_session()) {
      log().info("AliceBlueBroker: session restored from DB");
      // An expired session is installed all the same; this just warns, and the token checks of the
      // single calls deal with it.
      if (is_token_expired()) log().warning("AliceBlueBroker: restored token is expired");
    } else {
      log().warning("AliceBlueBroker: no stored session; a login is needed");
    }
    log().info("AliceBlueBroker initialized");
  });
}

// Closes the feed while the adapter's members still exist.
AliceBlueBroker::~AliceBlueBroker() { cleanup(); }

// The store belongs to the process, so this drops the files for every adapter, not for one.
void AliceBlueBroker::forget_contract_masters(ResetKey) { masters().clear(); }

// Gives nullopt for a value that is no string or no ISO time; the session is then installed
// without an expiry. A valid time is converted to IST, the zone that login uses for its own issue
// time.
std::optional<DateTime> AliceBlueBroker::parse_issued_at(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto t = DateTime::parse_iso(trim(value.get<std::string>()));
  if (!t) return std::nullopt;
  return to_ist(t);
}

// Needs just a non-empty access token in the record. Returning true says that a session was
// installed, not that the broker still accepts it.
bool AliceBlueBroker::_restore_session() {
  const Json record = tokens().get();
  const Json access = record.value("access_token", Json());
  if (!access.is_string() || access.get<std::string>().empty()) return false;
  _install_session(access.get<std::string>(), parse_issued_at(record.value("issued_at", Json())));
  return true;
}

// Makes a session current for the whole adapter; login and _restore_session both end here. The
// Client is completed first, and the token times are set before it is published, so a thread that
// picks up the new session does not judge it by the old expiry.
void AliceBlueBroker::_install_session(const std::string& session_id, const std::optional<DateTime>& issued_at) {
  auto client = std::make_shared<Client>();
  client->session = ab::Session{upper_text(username_), session_id};
  client->rest_base = ab::rest_base();
  client->master_base = master_base();
  std::optional<DateTime> expiry;
  // The expiry is calculated from the issue time. Without an issue time it stays empty.
  if (issued_at) expiry = *issued_at + std::chrono::hours(SESSION_DURATION_HOURS);
  _token_times.set(std::move(expiry), issued_at);
  client_.set(std::move(client));
  _use_token(session_id);
}

// ------------------------------------------------------------------ login

bool AliceBlueBroker::login() {
  // Exceptions are turned into false here, so callers test the result. The session counts as
  // logged in when it has been installed and also saved in the token record.
  try {
    if (username_.empty() || api_secret_.empty())
      throw std::runtime_error(
          "User id and API key required. Store as 'username|password|YOB' in redirect_uri field and the API key "
          "in secret_key.");
    HttpClient http;
    const ab::LoginResult result = ab::login_v2(http, ab::rest_base(), username_, api_secret_);
    if (!result.session_id) {
      log().error("AliceBlueBroker: login failed — no session_id returned");
      if (!result.error.empty()) log().error("[AliceBlueBroker.login] {}", result.error);
      return false;
    }
    // One issue time serves both the running session and the saved record, so a session restored
    // later works out the same expiry.
    const DateTime issued = ist_now();
    _install_session(*result.session_id, issued);
    const DateTime expires = issued + std::chrono::hours(SESSION_DURATION_HOURS);
    if (!tokens().save_token(*result.session_id, "", issued.isoformat(), expires.isoformat()))
      throw std::runtime_error("the session could not be saved in the token record");
    log().info("AliceBlueBroker: login successful");
    return true;
  } catch (const std::exception& e) {
    // The API key is passed to redact by value, so that it can be taken out of an error text that
    // happens to quote it. The copy must outlive the call because the span just points at it.
    const std::string secret = api_secret_;
    log().error("[AliceBlueBroker.login] {}", redact(e.what(), std::span<const std::string>(&secret, 1)));
    return false;
  }
}

// Tries a fresh login first and falls back to the stored record when that returns false. login
// catches its own exceptions, so the catch here serves the fallback.
void AliceBlueBroker::_on_token_recovered() {
  log().info("[AliceBlueBroker] Token recovered, re-login required");
  try {
    // The popup's renewal is in the record; our own login replaces it only when it works.
    if (!login() && _restore_session()) log().info("[AliceBlueBroker] Session reloaded from DB");
  } catch (const std::exception& e) {
    log().error("[AliceBlueBroker._on_token_recovered] {}", redact(e.what()));
  }
}

// ------------------------------------------------------------------ requests

Json AliceBlueBroker::_send(const Client& client, const HttpRequest& request) {
  // Addresses that is_order_route accepts skip the budget, so an order is not delayed by it. Other
  // requests reserve a place first and sleep for as long as reserve tells them; a retry passes
  // through here again and takes another place.
  if (!ab::is_order_route(request.url)) {
    const double wait = budget_.reserve(_wall_seconds());
    if (wait > 0.0) {
      log().warning("AliceBlue: request budget of {} per 15 minutes reached; waiting {:.0f} s",
                    ab::REQUESTS_PER_WINDOW, wait);
      _sleep(wait);
    }
  }
  const HttpResponse res = client.http.send(request);
  // The order of the checks matters. Without a transport there is no status to read; 401 has its
  // own kind so that triage can see an expired session; and server errors are raised before
  // parsing, since their body is often not JSON.
  if (!res.transport_ok()) throw BrokerTransportError(res.transport, res.describe());
  if (res.status == 401) throw BrokerApiError("Session Expired (HTTP 401)", "401", "session");
  if (res.status >= 500) throw BrokerHttpError(res.status, res.body);
  auto body = res.json();
  // A body that is not JSON is reported by its status when that is a failure, and as a malformed
  // reply when the status was good.
  if (!body) {
    if (!res.ok()) throw BrokerHttpError(res.status, res.body);
    throw BrokerApiError("reply is not JSON: " + res.describe(200));
  }
  // A 4xx refusal in the broker's envelope is read like a refusal in a 200 reply.
  if (!res.ok() && !body->is_object() && !body->is_array()) throw BrokerHttpError(res.status, res.body);
  return *body;
}

CallVerdict AliceBlueBroker::_triage(const std::exception& e, int attempt) const { return triage(e, attempt); }

// The broker can refuse a session inside an ordinary JSON reply. Throwing here gives that case the
// meaning of an expired token instead of an odd answer; a refusal without a text gets a default
// one.
void AliceBlueBroker::_inspect_reply(const Json& reply) const {
  if (auto refusal = ab::session_refusal(reply)) throw TokenExpiredError(refusal->empty() ? "Session expired" : *refusal);
}

// ------------------------------------------------------------------ symbols and instruments

std::string AliceBlueBroker::_exchange_from_symbol(const std::string& symbol) {
  // An explicit derivative or BSE prefix decides first, then the ending. "BSE:SENSEX80000CE" gives
  // BFO, as does the same name without a prefix; "NIFTY24500PE" gives NFO; a name with neither a
  // known prefix nor a derivative ending gives NSE.
  const std::string s = upper_text(symbol);
  const std::string tail = aliceblue_token_part(s);
  const bool derivative = tail.ends_with("CE") || tail.ends_with("PE") || tail.ends_with("FUT");
  const bool bse_derivative = derivative && (tail.starts_with("SENSEX") || tail.starts_with("BANKEX"));
  if (s.starts_with("NFO:")) return "NFO";
  if (s.starts_with("BFO:")) return "BFO";
  if (s.starts_with("BSE:")) return derivative ? "BFO" : "BSE";
  if (derivative) return bse_derivative ? "BFO" : "NFO";
  return "NSE";
}

// Used for quotes and orders. A failed load of a contract master leaves as an exception, so a
// caller can tell it from an unknown symbol. The second search adds "-EQ": "NSE:ABC" is looked up
// as ABC and then as ABC-EQ.
std::optional<ab::Instrument> AliceBlueBroker::_get_instrument(const Client& client, const std::string& symbol) const {
  const std::string exchange = _exchange_from_symbol(symbol);
  const std::string trading_symbol = aliceblue_token_part(symbol);
  if (trading_symbol.empty()) return std::nullopt;
  if (auto i = masters().find(client.http, client.master_base, exchange, trading_symbol)) return i;
  return masters().find(client.http, client.master_base, exchange, trading_symbol + "-EQ");
}

// The lookup for feed subscriptions. Hits and misses are both remembered per symbol, so
// subscribing again does not search the masters. A failed load throws past the store into the
// cache, so the symbol is tried again next time.
std::optional<ab::Instrument> AliceBlueBroker::_resolve_alice_instrument(const Client& client,
                                                                         const std::string& symbol) {
  {
    // Held for the cache access alone, because the search below may download a file. Two threads
    // may then search for the same symbol at once, and each stores its result.
    std::lock_guard lock(inst_cache_mutex_);
    if (auto it = _alice_inst_cache.find(symbol); it != _alice_inst_cache.end()) return it->second;
  }
  try {
    const std::string exchange = _exchange_from_symbol(symbol);
    const std::string trading_symbol = aliceblue_token_part(symbol);
    std::optional<ab::Instrument> found;
    if (!trading_symbol.empty()) {
      found = masters().find(client.http, client.master_base, exchange, trading_symbol);
      if (!found && exchange == "NSE")
        found = masters().find(client.http, client.master_base, exchange, trading_symbol + "-EQ");
    }
    std::lock_guard lock(inst_cache_mutex_);
    _alice_inst_cache[symbol] = found;
    return found;
  } catch (const std::exception& e) {
    log().warning("AliceBlueBroker: instrument lookup failed for {}: {}", symbol, redact(e.what()));
    return std::nullopt;
  }
}

// The symbol form this broker uses is the option's compact core. A null pointer gives nullopt.
std::optional<std::string> AliceBlueBroker::_params_to_symbol(const OptionParams* params) {
  if (!params) return std::nullopt;
  return params->compact_core;
}

// The shared helper selects the contract from spot price, expiry offset and strikes; the lambda
// just supplies this broker's spelling. build_option_chain works the same way for a range of
// strikes.
std::optional<std::string> AliceBlueBroker::build_option_symbol(const std::string& underlying, double spot_price,
                                                                const std::string& option_type, int weeks_offset,
                                                                int lookback_strikes) {
  return option_symbol_in_form(
      log(), "AliceBlueBroker", [this](const OptionParams& p) { return _params_to_symbol(&p); }, underlying, spot_price,
      option_type, weeks_offset, lookback_strikes);
}

std::vector<std::string> AliceBlueBroker::build_option_chain(const std::string& underlying, double spot_price,
                                                             const std::string& option_type, int weeks_offset,
                                                             int itm, int otm) {
  return option_chain_in_form(
      log(), "AliceBlueBroker", [this](const OptionParams& p) { return _params_to_symbol(&p); }, underlying, spot_price,
      option_type, weeks_offset, itm, otm);
}

// ------------------------------------------------------------------ account

std::optional<Json> AliceBlueBroker::get_profile() {
  // Stands outside the guarded part, here and in the calls below, so an exception from the token
  // check is not swallowed into that call's empty answer.
  _check_token_before_request();
  return _guarded("get_profile", std::nullopt, [&]() -> std::optional<Json> {
    // The local pointer keeps this Client alive for the whole call, even when another thread logs
    // in or cleanup resets client_ meanwhile.
    const auto c = client_.get();
    if (!c) return std::nullopt;
    const auto reply = _call(
        [&] { return _send(*c, ab::get_request(c->rest_base, ab::PATH_PROFILE, &c->session)); }, "get_profile");
    if (!reply || !reply->is_object() || ab::stat_refused(*reply)) return std::nullopt;
    return reply;
  });
}

// A failed read also gives 0.0. Code that must tell "no money" from "no answer" has to use
// read_balance.
double AliceBlueBroker::get_balance(double capital_reserve) {
  return read_balance(capital_reserve).answer.value_or(0.0);
}

// Keeps the failures apart: no session, no reply, and a reply in which the broker refuses. The
// caller gets the reason in words for each.
BalanceRead AliceBlueBroker::read_balance(double capital_reserve) {
  _check_token_before_request();
  return _read<double>("read_balance", [&]() -> BalanceRead {
    const auto c = client_.get();
    if (!c) return BalanceRead::failed("no session");
    // _call returns nothing on failure, so `failure` watches the request itself and keeps the
    // reason for the answer below.
    ReadFailure failure;
    const auto reply = _call(
        failure.watch([&] { return _send(*c, ab::get_request(c->rest_base, ab::PATH_FUNDS, &c->session)); }),
        "get_balance");
    if (!reply) return BalanceRead::failed(failure.reason());
    if (ab::stat_refused(*reply)) return BalanceRead::failed(ab::unanswered_reason(*reply, "funds"));
    return balance_answer(ab::available_funds(*reply), capital_reserve, "net funds");
  });
}

// ------------------------------------------------------------------ market data

std::optional<CandleFrame> AliceBlueBroker::get_history(const std::string&, const std::string&, int) {
  // Sends no request. The answer is nullopt and not an empty frame, so it does not look like a
  // period without candles.
  log().warning("AliceBlueBroker: candle history is not available for Alice Blue");
  return std::nullopt;
}

std::optional<CandleFrame> AliceBlueBroker::get_history_for_timeframe(const std::string&, const std::string&, int) {
  log().warning("AliceBlueBroker: candle history is not available for Alice Blue");
  return std::nullopt;
}

// Resolves the name to an instrument, posts for its quote and decodes the snapshot. No session, an
// unknown instrument, no reply and a reply without a snapshot all end in nullopt.
std::optional<BrokerOptionQuote> AliceBlueBroker::get_option_quote(const std::string& option_name) {
  _check_token_before_request();
  return _guarded("get_option_quote", std::nullopt, [&]() -> std::optional<BrokerOptionQuote> {
    const auto c = client_.get();
    if (!c || option_name.empty()) return std::nullopt;
    const auto inst = _get_instrument(*c, option_name);
    if (!inst) return std::nullopt;
    const auto reply = _call(
        [&] {
          return _send(*c, ab::post_request(c->rest_base, ab::PATH_QUOTE, ab::quote_body(*inst), &c->session));
        },
        "get_option_quote");
    if (!reply) return std::nullopt;
    const auto snapshot = ab::quote_snapshot(*reply);
    if (!snapshot) return std::nullopt;
    // Missing values read as 0, as the snapshot's users expect numbers.
    BrokerOptionQuote q = ab::decode_quote(*snapshot);
    for (auto* f : {&q.ltp, &q.bid, &q.ask, &q.high, &q.low, &q.open, &q.close})
      if (!*f) *f = 0.0;
    // Volume and open interest are counts, so a fraction is dropped; a missing one becomes 0.
    q.volume = std::floor(q.volume.value_or(0.0));
    q.oi = std::floor(q.oi.value_or(0.0));
    return q;
  });
}

// Empty means that there was no quote at all. A quote without a last price gives 0.0, because
// get_option_quote has already filled the gap, so callers must treat 0 as "no price".
std::optional<double> AliceBlueBroker::get_option_current_price(const std::string& option_name) {
  const auto q = get_option_quote(option_name);
  if (!q) return std::nullopt;
  return q->ltp;
}

// Asks for one symbol after another, one quote request each, so a long chain takes its time.
// Results are keyed without the exchange prefix, and symbols without a quote are left out: the map
// can be smaller than the list.
ChainQuotes AliceBlueBroker::get_option_chain_quotes(const std::vector<std::string>& symbols) {
  ChainQuotes out;
  for (const auto& s : symbols) {
    if (s.empty()) continue;
    if (auto q = get_option_quote(s)) out[aliceblue_token_part(s)] = *q;
  }
  return out;
}

// ------------------------------------------------------------------ orders

std::optional<std::string> AliceBlueBroker::_place(const Client& c, ab::OrderFields order,
                                                   const std::string& symbol) {
  // The tag must be fixed before the body is built, since it is the mark by which find_order
  // recognises this very order.
  if (order.order_tag.empty()) order.order_tag = new_order_tag(ORDER_TAG_PREFIX, ORDER_TAG_DIGITS);
  {
    std::lock_guard lock(orders_mutex_);
    // Recorded before sending, so that an order book read while the reply is still outstanding
    // already shows the program's own symbol.
    ordered_symbols_[ab::feed_key(order.instrument)] = aliceblue_token_part(symbol);
  }
  const HttpRequest request =
      ab::post_request(c.rest_base, ab::PATH_PLACE, ab::place_order_body(order), &c.session);
  // The lookup gets its own copies of tag and order but holds the Client by reference; it must not
  // be kept beyond this call.
  const std::string tag = order.order_tag;
  const ab::OrderFields sent = order;
  // A raw look into today's book (no retry, no slot): our tag finds the order;
  // an order like ours without the tag leaves it unknown, so it is not resent.
  auto find_order = [this, &c, tag, sent]() -> OrderLookup {
    try {
      const Json book = _send(c, ab::get_request(c.rest_base, ab::PATH_ORDER_BOOK, &c.session));
      // A plain refusal instead of a list is taken as a book without our order. A refused session
      // or any other shape says nothing about the order, so the result is unknown.
      if (!book.is_array()) return ab::stat_refused(book) && !ab::session_refusal(book) ? OrderLookup::absent()
                                                                                         : OrderLookup::unknown();
      bool similar = false;
      for (const auto& row : ab::rows(book)) {
        const std::string row_tag = ab::row_tag(row);
        if (row_tag == tag) {
          const std::string id = ab::row_order_id(row);
          if (!id.empty()) return OrderLookup::found(Json::array({Json{{"stat", "Ok"}, {"NOrdNo", id}}}));
        }
        // A row carrying the program's kind of tag, but not this one, belongs to a different order
        // and must not count as similar.
        if (is_client_order_tag(row_tag)) continue;  // another request of the program's
        const ReconciliationFields f = ab::reconciliation_fields(row);
        // Trading symbol and side are compared, not the quantity. A row with another kind of tag,
        // or none, that buys the same contract therefore makes the answer unknown instead of
        // absent.
        if (upper_text(f.tradingsymbol) == upper_text(sent.instrument.trading_symbol) &&
            f.transaction_type == sent.transtype)
          similar = true;
      }
      return similar ? OrderLookup::unknown() : OrderLookup::absent();
    } catch (const std::exception&) {
      return OrderLookup::unknown();
    }
  };
  // find_order goes along so that after a failure with an uncertain outcome the book can be asked
  // before anything is sent again.
  const auto reply = _call([&] { return _send(c, request); }, "place_order", find_order);
  if (!reply) return std::nullopt;
  const Json result = ab::order_result(*reply);
  // A refusal means that no order exists, so it is logged and ends here without a lookup.
  if (result.is_object() && ab::stat_refused(result)) {
    log().error("AliceBlue: order refused for {}: {}", symbol, redact(ab::emsg(result)));
    return std::nullopt;
  }
  auto id = ab::order_number(result);
  // The reply was no refusal but names no order. The order may well exist, so the book is searched
  // by tag before giving up.
  if (!id)
    if (const auto found = _look_up_unnamed_order("place_order", find_order)) id = ab::order_number(ab::order_result(*found));
  if (!id) return std::nullopt;
  log().info("AliceBlue: order placed {}", *id);
  std::lock_guard lock(orders_mutex_);
  // Remembers what was ordered under its number, so that _order_info can answer for it without
  // reading the book.
  placed_[*id] = OrderInfo{order.instrument, order.qty, order.transtype};
  return id;
}

// Translates a neutral request into the broker's fields and hands it to _place. The result is the
// order number; nullopt covers invalid input, an unknown instrument and a refusal alike, so it
// gives no reason.
std::optional<std::string> AliceBlueBroker::place_order(const OrderRequest& request) {
  _check_token_before_request();
  return _guarded("place_order", std::nullopt, [&]() -> std::optional<std::string> {
    const auto c = client_.get();
    // A missing quantity becomes 75, while an explicit zero or negative one is rejected on the
    // next line.
    const int qty = request.qty.value_or(75);
    if (!c || request.symbol.empty() || qty <= 0) return std::nullopt;
    const auto inst = _get_instrument(*c, request.symbol);
    if (!inst) {
      log().error("AliceBlue: instrument not found for {}", request.symbol);
      return std::nullopt;
    }
    ab::OrderFields o;
    o.instrument = *inst;
    // A missing side means buy; any side other than SIDE_BUY is sent as a sell.
    o.transtype = request.side.value_or(SIDE_BUY) == SIDE_BUY ? "BUY" : "SELL";
    switch (request.order_type.value_or(MARKET_ORDER_TYPE)) {
      case LIMIT_ORDER_TYPE: o.prctyp = "L"; break;
      case STOPLOSS_MARKET_ORDER_TYPE: o.prctyp = "SL-M"; break;
      default: o.prctyp = "MKT"; break;
    }
    // Products other than NRML and CNC fall back to MIS. "cnc" stays CNC on NSE but becomes NRML
    // on NFO, through the exchange test further down.
    const std::string product = upper_text(request.product_type.value_or("MIS"));
    o.product = product == "NRML" || product == "CNC" ? product : "MIS";
    // Delivery of a derivative is carried forward as NRML (the broker refuses CNC there).
    if (o.product == "CNC" && (inst->exchange == "NFO" || inst->exchange == "BFO" || inst->exchange == "MCX"))
      o.product = "NRML";
    o.qty = qty;
    o.price = request.limitPrice.value_or(0.0);
    const double stop = request.stopPrice.value_or(0.0);
    // The trigger is set just for a non-zero stop, so an order without one leaves the field as it
    // was initialised.
    if (stop != 0.0) o.trigger_price = stop;
    o.order_tag = outgoing_order_tag(request.client_tag, ab::TAG_RULE,
                                     [] { return new_order_tag(ORDER_TAG_PREFIX, ORDER_TAG_DIGITS); });
    return _place(*c, o, request.symbol);
  });
}

// Looks in the adapter's own record first and then in the order book, which also covers orders
// placed before a restart or by other means. `book_read` may be null; it lets the caller tell "the
// order is not in the book" from "the book could not be read".
std::optional<AliceBlueBroker::OrderInfo> AliceBlueBroker::_order_info(const std::string& order_id,
                                                                       bool* book_read) {
  // Stays false when the adapter's own record answers, so the flag has a meaning just when no info
  // comes back.
  if (book_read) *book_read = false;
  {
    std::lock_guard lock(orders_mutex_);
    if (auto it = placed_.find(order_id); it != placed_.end()) return it->second;
  }
  const RowsRead book = read_orderbook();
  if (!book.answered()) return std::nullopt;
  if (book_read) *book_read = true;
  for (const auto& row : *book.answer) {
    if (ab::row_order_id(row) != order_id) continue;
    // The broker's own trading symbol: the neutral key may hold the engine's.
    const ReconciliationFields f = ab::reconciliation_fields(row);
    // A row without a trading symbol cannot identify the instrument, so it counts as not found.
    if (f.tradingsymbol.empty()) return std::nullopt;
    OrderInfo info;
    info.instrument.exchange = upper_text(row.value("Exchange", std::string()));
    if (const auto t = row.find("token"); t != row.end())
      info.instrument.token = t->is_string() ? t->get<std::string>() : t->dump();
    info.instrument.trading_symbol = f.tradingsymbol;
    // A quantity that is no whole number, or does not fit an int, becomes 0.
    info.qty = checked_whole<int>(f.quantity).value_or(0);
    info.transtype = f.transaction_type;
    return info;
  }
  return std::nullopt;
}

// Changes an order to a limit order at the given price, which must be above zero. The instrument
// comes from the request's symbol when there is one, otherwise from _order_info.
bool AliceBlueBroker::modify_order(const ModifyOrderRequest& request) {
  _check_token_before_request();
  return _guarded("modify_order", false, [&]() -> bool {
    const auto c = client_.get();
    if (!c || request.order_id.empty() || request.limit_price <= 0.0) return false;
    // The order's own instrument, quantity and side unless the caller names them.
    std::optional<OrderInfo> info;
    if (request.symbol && !request.symbol->empty()) {
      // A symbol tells nothing about size or side, so the two are left as 0 and empty; the
      // request's own values are meant to fill them below.
      if (auto inst = _get_instrument(*c, *request.symbol)) info = OrderInfo{*inst, 0, ""};
    } else {
      info = _order_info(request.order_id, nullptr);
    }
    if (!info) {
      log().error("[AliceBlueBroker.modify_order] Cannot resolve instrument for order '{}'", request.order_id);
      return false;
    }
    ab::OrderFields o;
    o.instrument = info->instrument;
    // The request's side wins, then the order's own, and BUY stands in when neither is known.
    if (request.side) o.transtype = *request.side == SIDE_BUY ? "BUY" : "SELL";
    else o.transtype = info->transtype.empty() ? "BUY" : info->transtype;
    o.prctyp = "L";
    o.product = "MIS";
    o.qty = request.qty.value_or(info->qty);
    o.price = request.limit_price;
    const auto reply = _call(
        [&] {
          return _send(*c, ab::post_request(c->rest_base, ab::PATH_MODIFY,
                                            ab::modify_order_body(o, request.order_id), &c->session));
        },
        "modify_order");
    // A reply alone is not success: it must confirm this very order number.
    return reply && ab::confirms_order(*reply, request.order_id, true);
  });
}

// Gives up before sending just when the book was read and does not contain the order. If the book
// could not be read, the cancel is still sent, since an open order is the greater risk.
bool AliceBlueBroker::cancel_order(const std::string& order_id) {
  _check_token_before_request();
  return _guarded("cancel_order", false, [&]() -> bool {
    const auto c = client_.get();
    if (!c || order_id.empty()) return false;
    bool book_read = false;
    const auto info = _order_info(order_id, &book_read);
    if (!info && book_read) {
      log().error("[AliceBlueBroker.cancel_order] Cannot resolve instrument for order '{}' — cancel aborted.",
                  order_id);
      return false;
    }
    // V2 cancels by order number alone; an unreadable book does not block it.
    const auto reply = _call(
        [&] {
          return _send(*c,
                       ab::post_request(c->rest_base, ab::PATH_CANCEL, ab::cancel_order_body(order_id), &c->session));
        },
        "cancel_order");
    return reply && ab::confirms_order(*reply, order_id, false);
  });
}

// True means that the exit order got an order number, not that it was filled. An absent side is
// passed on for exit_order_request to settle.
bool AliceBlueBroker::exit_position(const std::string& symbol, int qty, std::optional<int> side) {
  if (symbol.empty() || qty <= 0) return false;
  return place_order(exit_order_request(*this, symbol, qty, side)).has_value();
}

bool AliceBlueBroker::add_stoploss(const OrderRequest& request) {
  return place_order(stoploss_order_request(*this, request)).has_value();
}

// A stop loss is an ordinary order here, so removing one is cancelling it by its number.
bool AliceBlueBroker::remove_stoploss(const std::string& order_id) { return cancel_order(order_id); }

bool AliceBlueBroker::sell_at_current(const std::string& symbol, int qty) {
  return place_order(market_sell_request(*this, symbol, qty)).has_value();
}

// Shared by the position and order lists. A request that failed and a reply that holds no usable
// list become different failure reasons; `context` names the call and `what` names the list in the
// message.
RowsRead AliceBlueBroker::_read_rows(const Client& client, const HttpRequest& request, const std::string& context,
                                     std::string_view what) {
  ReadFailure failure;
  const auto reply = _call(failure.watch([&] { return _send(client, request); }), context);
  if (!reply) return RowsRead::failed(failure.reason());
  auto rows = ab::answered_rows(*reply);
  if (!rows) return RowsRead::failed(ab::unanswered_reason(*reply, what));
  return RowsRead::of(std::move(*rows));
}

// A failed read looks the same as having no positions. Use read_positions where acting on a false
// "none" would matter, and likewise read_orderbook instead of get_orderbook.
std::vector<Json> AliceBlueBroker::get_positions() { return read_positions().answer.value_or(std::vector<Json>{}); }

RowsRead AliceBlueBroker::read_positions() {
  _check_token_before_request();
  return _read<std::vector<Json>>("read_positions", [&]() -> RowsRead {
    const auto c = client_.get();
    if (!c) return RowsRead::failed("no session");
    return _read_rows(*c, ab::post_request(c->rest_base, ab::PATH_POSITIONS, ab::positions_body(), &c->session),
                      "get_positions", "position list");
  });
}

std::vector<Json> AliceBlueBroker::get_orderbook() { return read_orderbook().answer.value_or(std::vector<Json>{}); }

// Reads today's orders and adds the neutral reconciliation fields to each row, so that its users
// need not know the broker's names. A failed read is handed back untouched.
RowsRead AliceBlueBroker::read_orderbook() {
  _check_token_before_request();
  return _read<std::vector<Json>>("read_orderbook", [&]() -> RowsRead {
    const auto c = client_.get();
    if (!c) return RowsRead::failed("no session");
    RowsRead book =
        _read_rows(*c, ab::get_request(c->rest_base, ab::PATH_ORDER_BOOK, &c->session), "get_orderbook", "order list");
    if (!book.answered()) return book;
    // Taken after the request, so the network wait does not block _place, which writes to the same
    // map.
    std::lock_guard lock(orders_mutex_);
    for (Json& row : *book.answer) {
      ReconciliationFields f = ab::reconciliation_fields(row);
      // The engine's own symbol for instruments this adapter ordered, so that a
      // lost order can be matched; the broker's trading symbol stays in Trsym.
      const Json* token = row.contains("token") ? &key_in(row, "token") : nullptr;
      // Must have the form of ab::feed_key, under which _place stored the symbol. Exchange "nfo"
      // with token 12345 gives "NFO|12345", whether the token arrives as a string or as a number.
      const std::string key = upper_text(row.value("Exchange", std::string())) + "|" +
                              (token ? (token->is_string() ? token->get<std::string>() : token->dump()) : "");
      if (auto it = ordered_symbols_.find(key); it != ordered_symbols_.end()) f.tradingsymbol = it->second;
      // The row is moved into the call and replaced by its result, so whatever is needed from it
      // has to be read before this line.
      row = with_reconciliation_fields(std::move(row), f);
    }
    return book;
  });
}

// Each call reads the whole order book. Nothing comes back for an order that is not listed and
// also when the book could not be read, so an empty status does not prove that the order is gone.
OrderStatus AliceBlueBroker::get_current_order_status(const std::string& order_id) {
  _check_token_before_request();
  return _guarded("get_current_order_status", std::nullopt, [&]() -> OrderStatus {
    if (order_id.empty()) return std::nullopt;
    for (const auto& row : get_orderbook())
      if (ab::row_order_id(row) == order_id) return ab::order_status(ab::row_status(row));
    return std::nullopt;
  });
}

std::optional<double> AliceBlueBroker::get_fill_price(const std::string& broker_order_id) {
  _check_token_before_request();
  // TokenExpiredError too gives nothing: best effort after the first check.
  return _best_effort("get_fill_price", std::nullopt, [&]() -> std::optional<double> {
    if (broker_order_id.empty()) return std::nullopt;
    for (const auto& row : get_orderbook())
      if (ab::row_order_id(row) == broker_order_id) return ab::row_fill_price(row);
    return std::nullopt;
  });
}

// Sends a real profile request, so it costs a round trip and tells about the HTTP session, not
// about the price feed. Exceptions count as not connected.
bool AliceBlueBroker::is_connected() {
  try {
    if (is_token_expired()) return false;
    return get_profile().has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// ------------------------------------------------------------------ feed

std::shared_ptr<AliceBlueBroker::Feed> AliceBlueBroker::_feed_of(const WsHandle& handle) const {
  // A null handle finds nothing. A handle of another type stands for the newest feed, read under
  // the lock because creating and cleaning up replace it.
  if (!handle) return nullptr;
  if (auto f = std::dynamic_pointer_cast<Feed>(handle)) return f;
  std::lock_guard lock(feed_mutex_);
  return feed_;
}

// Passes no typed listener, so Feed::frame sends its ticks through the general decoder to on_tick.
WsHandle AliceBlueBroker::create_websocket(TickCallback on_tick, ConnectCallback on_connect, CloseCallback on_close,
                                           ErrorCallback on_error) {
  return create_typed_websocket(nullptr, std::move(on_tick), std::move(on_connect), std::move(on_close),
                                std::move(on_error));
}

// Prepares a feed without touching the network; ws_connect opens it. Returns null when there is no
// session or something throws.
WsHandle AliceBlueBroker::create_typed_websocket(TickSink on_typed_tick, TickCallback on_tick,
                                                 ConnectCallback on_connect, CloseCallback on_close,
                                                 ErrorCallback on_error) {
  return _best_effort("create_websocket", nullptr, [&]() -> WsHandle {
    const auto c = client_.get();
    if (!c) {
      log().error("AliceBlueBroker.create_websocket: alice not initialized — login first");
      return nullptr;
    }
    if (is_token_expired()) _handle_token_expired("Cannot create websocket with expired token", _recovery_callback());
    // An earlier disconnect leaves this flag set, and ws_connect and ws_subscribe would then
    // refuse the new feed.
    _ws_closed = false;
    auto feed = std::make_shared<Feed>(
        FeedCallbacks{std::move(on_tick), std::move(on_connect), std::move(on_close), std::move(on_error)}, log());
    feed->client = c;
    feed->created = now_utc();
    feed->on_typed_tick = std::move(on_typed_tick);
    {
      std::lock_guard lock(feed_mutex_);
      // The adapter now points to the newest feed. An older one lives on as long as its handle is
      // held, and can still be closed through it.
      feed_ = feed;
    }
    log().info("AliceBlueBroker: WebSocket callbacks stored");
    return feed;
  });
}

// Renews the broker's feed session over HTTP, opens the socket and sends the connect frame. It
// returns before the feed is usable: the listener's on_connect follows at the connect ack.
// Failures do not leave as exceptions but reach the feed's on_error.
void AliceBlueBroker::ws_connect(const WsHandle& handle) {
  std::shared_ptr<Feed> feed;
  try {
    feed = _feed_of(handle);
    if (!feed || !feed->client || feed->closed || _ws_closed) return;
    // A feed has one socket for life. After a disconnect a new feed has to be created, since
    // `closed` is not reset.
    if (feed->socket()) {
      log().warning("AliceBlueBroker.ws_connect: feed already started");
      return;
    }
    {
      std::lock_guard lock(feed_mutex_);
      ws_thread_ = std::this_thread::get_id();
    }
    const Client& c = *feed->client;
    auto session_call = [&](std::string_view path) {
      return _send(c, ab::post_request(c.rest_base, path, ab::socket_session_body(), &c.session));
    };
    // The result is ignored on purpose: there may be no earlier feed session to end, and the
    // create call that follows decides.
    _call([&] { return session_call(ab::PATH_WS_INVALIDATE); }, "ws_invalidate_session");
    const auto created = _call([&] { return session_call(ab::PATH_WS_CREATE); }, "ws_create_session");
    if (!created || !ab::stat_ok(*created))
      throw std::runtime_error("feed session refused" +
                               (created && !ab::emsg(*created).empty() ? ": " + ab::emsg(*created) : std::string()));

    // The feed owns the socket and the socket owns the callbacks. A strong pointer in them would
    // close a circle and keep the feed alive for good.
    std::weak_ptr<Feed> weak = feed;
    WsOptions options;
    options.url = broker_host("aliceblue", "feed", ab::DEFAULT_FEED_URL);
    options.thread_name = "AliceBlueFeed";
    WsCallbacks cb;
    cb.on_open = [] {};  // the feed counts as open at its connect ack
    cb.on_message = [weak](std::string_view data, bool binary) {
      auto f = weak.lock();
      if (!f || f->closed || binary) return;
      // An exception from the listener stops here and is reported as a feed error instead of
      // running into the socket thread.
      try {
        f->frame(data);
      } catch (const std::exception& e) {
        f->error(e.what());
      }
    };
    cb.on_close = [weak](int, const std::string&) {
      auto f = weak.lock();
      // After a user's disconnect `closed` is already set, and ws_disconnect reports the close
      // itself; this test prevents a second report.
      if (!f || f->closed) return;
      f->log.info("AliceBlueBroker: WebSocket closed");
      try {
        if (f->on_close) f->on_close("connection closed");
      } catch (const std::exception& e) {
        f->log.warning("[AliceBlueBroker] Error in close callback: {}", e.what());
      }
    };
    cb.on_error = [weak](const std::string& error) {
      auto f = weak.lock();
      if (!f) return;
      try {
        f->error(error);
      } catch (const std::exception& e) {
        f->log.warning("[AliceBlueBroker] Error in error callback: {}", e.what());
      }
    };
    auto ws = std::make_shared<WsClient>(std::move(options), std::move(cb));
    {
      // Stored before connecting, because the ack can arrive on the socket thread while this
      // method is still running, and the answer to it needs socket().
      std::lock_guard lock(feed->mutex);
      feed->ws = ws;
    }
    if (!ws->connect()) throw std::runtime_error(ws->last_error());
    // Queued now, sent right after the upgrade and before anything else.
    ws->send_text(ab::connect_frame(c.session));
    log().info("AliceBlueBroker: WebSocket feed started in background");
  } catch (const std::exception& e) {
    log().error("[AliceBlueBroker.ws_connect] {}", redact(e.what()));
    try {
      // The listener is called in its own try block, so that an exception from it does not escape
      // from ws_connect.
      if (feed && !feed->closed && feed->on_error) feed->on_error(e.what());
    } catch (const std::exception&) {
    }
  }
}

// Resolves symbols to feed keys, stores them in the feed and sends them when the feed is already
// acknowledged. Symbols that cannot be resolved are left out; the others are still subscribed.
void AliceBlueBroker::ws_subscribe(const WsHandle& handle, const std::vector<std::string>& symbols) {
  try {
    auto feed = _feed_of(handle);
    if (!feed || !feed->client || symbols.empty() || _ws_closed || feed->closed) return;
    std::vector<std::pair<std::string, std::string>> found;  // feed key, symbol
    // Resolved before the feed's mutex is taken, since this can download a contract master and
    // would otherwise hold up incoming frames.
    for (const auto& s : symbols)
      if (!s.empty())
        if (auto inst = _resolve_alice_instrument(*feed->client, s)) found.emplace_back(ab::feed_key(*inst), s);
    if (found.empty()) {
      log().warning("AliceBlueBroker.ws_subscribe: no valid instruments");
      return;
    }
    std::string frame;
    {
      std::lock_guard lock(feed->mutex);
      std::vector<std::string> keys;
      for (const auto& [key, symbol] : found) {
        // Gives the book the caller's own symbol for the key, since frames are identified by key.
        feed->book.name(key, symbol);
        keys.push_back(key);
        // A key is stored once however often it is subscribed, so the frame sent at the ack has no
        // repeats.
        if (std::find(feed->keys.begin(), feed->keys.end(), key) == feed->keys.end()) feed->keys.push_back(key);
      }
      // Before the connect ack the keys wait; the ack sends them all.
      if (feed->acked) frame = ab::touchline_frame(keys, true);
    }
    if (!frame.empty())
      if (auto ws = feed->socket()) ws->send_text(frame);
    log().info("AliceBlueBroker: subscribed {} instruments", found.size());
  } catch (const std::exception& e) {
    log().error("[AliceBlueBroker.ws_subscribe] {}", redact(e.what()));
  }
}

// Mirrors ws_subscribe. Before the ack it is enough to take the keys out of the stored list, as
// nothing has been sent for them yet.
void AliceBlueBroker::ws_unsubscribe(const WsHandle& handle, const std::vector<std::string>& symbols) {
  try {
    auto feed = _feed_of(handle);
    if (!feed || !feed->client || symbols.empty() || _ws_closed || feed->closed) return;
    std::vector<std::string> keys;
    for (const auto& s : symbols)
      if (!s.empty())
        if (auto inst = _resolve_alice_instrument(*feed->client, s)) keys.push_back(ab::feed_key(*inst));
    if (keys.empty()) return;
    std::string frame;
    {
      std::lock_guard lock(feed->mutex);
      for (const auto& k : keys) std::erase(feed->keys, k);
      if (feed->acked) frame = ab::touchline_frame(keys, false);
    }
    if (!frame.empty())
      if (auto ws = feed->socket()) ws->send_text(frame);
    log().info("AliceBlueBroker: unsubscribed {} instruments", keys.size());
  } catch (const std::exception& e) {
    log().error("[AliceBlueBroker.ws_unsubscribe] {}", redact(e.what()));
  }
}

void AliceBlueBroker::ws_disconnect(const WsHandle& handle) {
  // Declared outside the try so that the steps below can use what was found; a failed lookup
  // leaves it null and the call ends quietly.
  std::shared_ptr<Feed> feed;
  try {
    feed = _feed_of(handle);
  } catch (const std::exception& e) {
    log().warning("[AliceBlueBroker.ws_disconnect] {}", redact(e.what()));
  }
  if (!feed) return;
  feed_disconnect_step(log(), "AliceBlueBroker", "[AliceBlueBroker.ws_disconnect] ", [&] {
    {
      // Closing an older feed late must not silence the one created after it.
      std::lock_guard lock(feed_mutex_);
      // The adapter-wide flag is set when this is the newest feed or there is none. Closing feed A
      // after feed B was created leaves B running.
      if (!feed_ || feed_ == feed) _ws_closed = true;
    }
    // `closed` is set before the socket is closed, which keeps the socket's own close callback
    // silent. The exchange lets just the first of several calls report the close to the listener.
    const bool first = !feed->closed.exchange(true);
    feed->active = false;
    if (auto ws = feed->socket())
      if (!ws->close(std::chrono::milliseconds(2000))) log().warning("[AliceBlueBroker] WebSocket close timed out");
    if (first) report_closed_by_user(log(), feed->on_close, "AliceBlueBroker");
  });
}

// Ends the feed and drops the session. Unlike ws_disconnect it does not call the listener's
// on_close, whose owner may already be going away. With client_ empty, later calls give empty
// answers.
void AliceBlueBroker::cleanup() {
  feed_cleanup_step(log(), "AliceBlueBroker", "[AliceBlueBroker.cleanup] ", [&] {
    _ws_closed = true;
    std::shared_ptr<Feed> feed;
    {
      std::lock_guard lock(feed_mutex_);
      // Taken out under the lock but closed after it, because closing can wait up to two seconds.
      feed = std::move(feed_);
    }
    if (feed) {
      feed->closed = true;
      feed->active = false;
      if (auto ws = feed->socket())
        if (!ws->close(std::chrono::milliseconds(2000))) log().warning("[AliceBlueBroker] WebSocket close timed out");
    }
    client_.reset();
  });
}

std::optional<NormalizedTick> AliceBlueBroker::normalize_tick(const RawFeedMessage& message) {
  return normalize_open_feed(_ws_closed, log(), "AliceBlueBroker", [&] { return ab::normalize_tick(message); });
}

// ------------------------------------------------------------------ registration

void register_aliceblue_broker() {
  // Has to run before the factory can build this adapter for its broker type.
  BrokerFactory::register_adapter<AliceBlueBroker>(BrokerType::ALICEBLUE);
}

}  // namespace kestrelvane

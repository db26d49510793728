/*
 * Runs an account over the Noren protocol: requests go through a NorenClient, live prices through
 * a NorenFeed. Account, quote and order calls check the token's expiry, run in a guard with a
 * fallback answer, and send through _call, which retries by the verdicts of _triage. Symbols are
 * split into exchange and trading symbol and resolved to the broker's token, which is cached. A
 * feed is created first and connected second; keys subscribed in between wait in its handle.
 * cache_mutex_ covers the token and feed-key maps and the placed order ids, feed_mutex_ the
 * current handle and its client.
 */
#include "broker/NorenBroker.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "Utils/OptionSymbolBuilder.h"
#include "Utils/json_read.h"
#include "Utils/redact.h"
#include "Utils/text.h"
#include "Utils/time_utils.h"
#include "broker/broker_hosts.h"
#include "broker/fyers/fyers_wire.h"
#include "broker/order_book_row.h"
#include "data/trade_state.h"
#include "db/settings_crud.h"

namespace kestrelvane {

namespace {

// Noren answers an empty list as a refusal whose text says "no data".
bool says_no_data(const Json& reply) {
  // Lower-casing comes first, so "No Data" and "no data" both match. A reply that is not an object
  // gives false, so callers may ask without testing its shape.
  return reply.is_object() && lower_text(text_of(reply.value("emsg", Json()))).find("no data") != std::string::npos;
}

// Never returns an empty text, because callers append it to their own message. The broker's words
// are redacted since they end up in logs and failure reasons.
std::string refusal_text(const Json& reply) {
  const std::string emsg = reply.is_object() ? text_of(reply.value("emsg", Json())) : std::string();
  return emsg.empty() ? std::string("no readable reply") : redact(emsg);
}

// A span counted back from the present, not a point in time; get_history cuts the candles of this
// window down to the length asked for.
constexpr long long HISTORY_SECONDS = 345600;  // 4 days

}  // namespace

// One feed: the callbacks, the client it runs on and the running connection.
// Socket callbacks hold it weakly and never the adapter.
struct NorenBroker::Handle : FeedBase {
  using FeedBase::FeedBase;
  // The client that was current when the feed was created. ws_connect takes the URL, token and
  // login from it, so a client put in the adapter's slot later does not change this feed.
  std::shared_ptr<NorenClient> client;
  std::string user_id;
  // Makes sure on_close runs at most once, whether the socket closes by itself or ws_disconnect
  // gets there first.
  std::atomic<bool> close_called{false};

  // Guards feed and pending_keys together: a subscriber either sees the running feed or leaves its
  // keys where ws_connect will pick them up. With two locks, keys could fall in between.
  std::mutex mutex;
  std::shared_ptr<NorenFeed> feed;
  std::vector<std::string> pending_keys;  // subscribed before the feed started

  // With a typed listener (socket thread only; reused for every frame).
  TickSink on_typed_tick;
  noren::TouchlineReader reader;
  NormalizedTick tick;

  // True when the frame was handled here.
  bool hand_on_typed(std::string_view frame, const std::weak_ptr<BaseBroker>& adapter) {
    switch (reader.read(frame, tick)) {
      case noren::TouchlineReader::Result::Other:
        return false;
      case noren::TouchlineReader::Result::NoTick:
        // A price frame that yields no tick still reaches the plain listener, as a null message,
        // and counts as handled.
        if (!closed && on_tick) on_tick(Json());
        return true;
      case noren::TouchlineReader::Result::Tick:
        break;
    }
    // The adapter is held for the length of this one frame, so the feed cannot keep it alive. If
    // it is gone or closed, the frame is swallowed by returning true. The static cast is valid
    // because ws_connect takes the weak pointer from the NorenBroker itself.
    const auto a = std::static_pointer_cast<NorenBroker>(adapter.lock());
    if (!a || a->ws_closed_) return true;
    if (!reader.key().empty()) {
      // Ticks are renamed to the symbol text the caller subscribed with; for a key not in the map
      // the reader's own symbol stays. The lock ends before the listener is called, so a listener
      // may itself call ws_subscribe, which takes the same lock.
      std::lock_guard lock(a->cache_mutex_);
      if (auto it = a->feed_symbol_of_key_.find(reader.key()); it != a->feed_symbol_of_key_.end())
        tick.symbol.assign(it->second);
    }
    // Tested again here because the feed may have been closed while the frame was being read.
    if (!closed) on_typed_tick(tick);
    return true;
  }

  // Hands out a copy of the pointer, so callers can close or unsubscribe the feed without holding
  // the mutex during that call.
  std::shared_ptr<NorenFeed> running() {
    std::lock_guard lock(mutex);
    return feed;
  }
  // The exchange lets the first caller through and turns later ones away, even when two threads
  // arrive together.
  void call_close(const std::string& reason) {
    if (close_called.exchange(true) || !on_close) return;
    on_close(reason);
  }
};

// ------------------------------------------------------------------ construction

NorenBroker::NorenBroker(AdapterIdentity identity, Profile profile, TradeState* state,
                         std::shared_ptr<BrokerageSetting> setting)
    : BrokerAdapter(std::move(identity), state, std::move(setting)), profile_(std::move(profile)) {}

NorenBroker::~NorenBroker() {
  // The session stays valid: other adapters of the same login may still use it.
  std::shared_ptr<Handle> handle;
  {
    // The handle is taken out under the lock but closed after it, so a close that waits up to two
    // seconds does not block others on feed_mutex_.
    std::lock_guard lock(feed_mutex_);
    handle = std::move(handle_);
  }
  ws_closed_ = true;
  if (handle) {
    // Set before the close, so callbacks that arrive while the socket shuts down find the flag and
    // stay silent.
    handle->closed = true;
    if (auto feed = handle->running()) feed->close(std::chrono::milliseconds(2000));
  }
}

// Splits the configured client id at the first bar. "AB12|XYZ" sets user_id_ to "AB12" and returns
// "XYZ"; without a bar, "AB12" serves as both. An empty user part, as in "|XYZ", throws with the
// caller's text.
std::string NorenBroker::_read_user_id(const std::string& missing_user) {
  const std::string& client_id = credentials_.client_id;
  const auto bar = client_id.find('|');
  user_id_ = client_id.substr(0, bar);
  if (user_id_.empty()) throw std::invalid_argument(missing_user);
  return bar == std::string::npos ? client_id : client_id.substr(bar + 1);
}

// Takes up the stored session without asking the broker. A client is made even when no token is
// saved, so that a later _adopt_session has one to put its session on. An expired token is still
// installed and merely warned about here; the check before each request deals with it.
void NorenBroker::_restore_session(std::string_view restored, std::string_view expired, std::string_view absent) {
  const auto saved = _saved_token();
  _make_client(saved.value_or(""));
  if (!saved) {
    log().warning("{}", absent);
    return;
  }
  // The client keeps (user id, token) as its session; the broker first sees it on the next request.
  _use_token(*saved);
  _load_token_times();
  log().info("{}", restored);
  if (is_token_expired()) log().warning("{}", expired);
}

// The session is put on the client before the client is published in the slot, so another thread
// cannot pick up one that still lacks its token. An empty token leaves the client without a
// session.
void NorenBroker::_make_client(const std::string& token) {
  auto client = std::make_shared<NorenClient>(broker_host(broker_type(), "rest", profile_.rest_path),
                                              broker_host(broker_type(), "feed", profile_.feed_path),
                                              profile_.session_style);
  if (!token.empty()) client->set_session(user_id_, token);
  client_.set(std::move(client));
}

// Reads one time of the token record as Indian time. A blank, missing or unreadable value gives
// nothing; a failing token store is logged and gives nothing too, so the caller cannot tell these
// apart.
std::optional<DateTime> NorenBroker::read_token_time(const std::string& field, std::string_view what_for) {
  try {
    const Json record = tokens().get();
    const std::string text(trim(text_of(record.value(field, Json()))));
    if (text.empty()) return std::nullopt;
    auto t = DateTime::parse_iso(text);
    if (!t) return std::nullopt;
    return to_ist(t);
  } catch (const std::exception& e) {
    get_logger("broker.noren").error("Error parsing token {}: {}", what_for, redact(e.what()));
    return std::nullopt;
  }
}

void NorenBroker::_load_token_times() {
  auto expiry = read_token_time("expires_at", "expiry");
  auto issued = read_token_time("issued_at", "issued at");
  _token_times.set(std::move(expiry), std::move(issued));
}

// An empty token and a failed read look the same to the caller, as no saved session; the failure
// leaves a log line.
std::optional<std::string> NorenBroker::_saved_token() {
  try {
    const std::string token = tokens().get_access_token();
    if (token.empty()) return std::nullopt;
    return token;
  } catch (const std::exception& e) {
    log().error("[{}._load_token_from_db] {}", class_name(), redact(e.what()));
    return std::nullopt;
  }
}

// Makes a fresh login the current session: on the client, in the adapter and, with `save`, in the
// token store. Without an expiry from the broker, the session is taken to last
// SESSION_DURATION_HOURS from now. If storing fails it is logged and the session stays in use in
// this process.
void NorenBroker::_adopt_session(const std::string& token, bool save, std::optional<Instant> expires_at,
                                 const std::string& refresh_token) {
  const DateTime issued = ist_now();
  const DateTime expires =
      expires_at ? ist_from_instant(*expires_at) : issued + std::chrono::hours(SESSION_DURATION_HOURS);
  auto client = _client();
  if (client) client->set_session(user_id_, token);
  _use_token(token);
  _token_times.set(expires, issued);
  if (save && !tokens().save_token(token, refresh_token, issued.isoformat(), expires.isoformat()))
    log().error("{}: the session could not be stored", class_name());
}

void NorenBroker::_on_token_recovered() {
  log().info("[{}] Token recovered, re-login required", class_name());
}

// ------------------------------------------------------------------ wrapper

void NorenBroker::_check_token_error(const Json& reply) const {
  // A refusal that concerns the session becomes the exception for expired tokens. Other refusals
  // pass through, and the calling method judges them with is_ok.
  if (noren::is_session_refusal(reply)) throw TokenExpiredError(noren::error_message(reply));
}

// Decides what _call does after a failed attempt. Network failures are tested first and retried;
// may_have_reached records whether the request could have arrived although its reply was lost,
// which matters for orders, where a blind repeat could buy twice. Session errors ask for a new
// token, and other failures end the call.
CallVerdict NorenBroker::_triage(const std::exception& e, int attempt) const {
  if (is_network_failure(e))
    return CallVerdict::retry(fmt::format("Network error, retry {}: {}", attempt, redact(e.what())),
                              may_have_reached(e));
  // The raw failure text is matched, while the verdict carries the redacted one.
  if (noren::is_session_expired_text(failure_text(e))) return CallVerdict::token_expired(redact(e.what()));
  return CallVerdict::give_up(redact(e.what()));
}

// ------------------------------------------------------------------ symbols

std::pair<std::string, std::string> NorenBroker::split_noren_symbol(const std::string& symbol) {
  // Used by the order, quote and history calls. Feed keys are split by noren::feed_split instead,
  // so a change here does not reach subscriptions.
  return {noren::exchange_from_symbol(symbol), noren::clean_symbol(symbol)};
}

std::string NorenBroker::_to_interval(const std::string& interval) {
  return noren::interval_plan(interval, profile_.four_hour_bars).intrv;
}

// Gives "<exchange>|<trading symbol>", worked out from the parameters alone. The broker is not
// asked whether the contract exists; that shows when _get_token searches for it.
std::optional<std::string> NorenBroker::_params_to_symbol(const OptionParams* params) {
  if (!params) return std::nullopt;
  return noren::option_exchange(params->underlying) + "|" + noren::option_tsym(*params);
}

// The shared builder does the choosing and calls back into _params_to_symbol for the wording, so
// its results can go straight into the order and quote calls. build_option_chain works the same
// way.
std::optional<std::string> NorenBroker::build_option_symbol(const std::string& underlying, double spot_price,
                                                            const std::string& option_type, int weeks_offset,
                                                            int lookback_strikes) {
  return option_symbol_in_form(
      log(), class_name(), [this](const OptionParams& p) { return _params_to_symbol(&p); }, underlying,
      spot_price, option_type, weeks_offset, lookback_strikes);
}

std::vector<std::string> NorenBroker::build_option_chain(const std::string& underlying, double spot_price,
                                                         const std::string& option_type, int weeks_offset, int itm,
                                                         int otm) {
  return option_chain_in_form(
      log(), class_name(), [this](const OptionParams& p) { return _params_to_symbol(&p); }, underlying,
      spot_price, option_type, weeks_offset, itm, otm);
}

// Looks for the broker's token in three steps, cheapest first: the cache, the table of known
// tokens, then a search request. An empty exchange counts as NFO, so the cache key has its
// exchange part in either case.
std::optional<std::string> NorenBroker::_get_token(const std::string& tsym, const std::string& exch_in) {
  const std::string exch = exch_in.empty() ? "NFO" : exch_in;
  const std::string key = exch + ":" + tsym;
  try {
    {
      // The inner block frees the lock before the search request; held over a network call, it
      // would stall the ticks that need the same mutex.
      std::lock_guard lock(cache_mutex_);
      // The cached value is itself optional: an entry without a token is returned as it is and
      // saves a second search.
      if (auto it = symbol_token_cache_.find(key); it != symbol_token_cache_.end()) return it->second;
    }
    if (auto known = noren::known_token(exch, tsym)) return known;
    auto client = _client();
    if (!client || tsym.empty()) return std::nullopt;
    const auto reply =
        _call([&] { return client->post(noren::search_scrip_request(user_id_, exch, tsym)); }, "search_scrip");
    // A failed, refused or empty search leaves the cache untouched, so the next call asks again.
    if (!reply || !noren::is_ok(*reply) || !reply->contains("values") || !key_in(*reply, "values").is_array() ||
        key_in(*reply, "values").empty())
      return std::nullopt;
    // The search matches text partly: the exact trading symbol wins over the first hit.
    const Json& values = key_in(*reply, "values");
    // Without an exact match the first hit is used, so the token may belong to a symbol that
    // merely resembles the one asked for.
    const Json* pick = &values.front();
    for (const auto& v : values)
      if (v.is_object() && text_of(v.value("tsym", Json())) == tsym) {
        pick = &v;
        break;
      }
    std::optional<std::string> token;
    if (pick->is_object() && pick->contains("token") && !text_of(key_in(*pick, "token")).empty())
      token = text_of(key_in(*pick, "token"));
    std::lock_guard lock(cache_mutex_);
    // Stored even when the chosen hit had no token, and later calls then get that empty answer
    // from the cache.
    symbol_token_cache_[key] = token;
    return token;
  } catch (const std::exception& e) {
    log().error("[{}._get_token] {}", class_name(), redact(e.what()));
    return std::nullopt;
  }
}

// Turns a symbol into the key the feed subscribes by: exchange NFO with token 12345 gives
// "NFO|12345". The search is posted straight on the client and not through _call, so it gets one
// attempt here; a failure is logged and gives nothing.
std::optional<std::string> NorenBroker::_resolve_feed_key(const std::string& symbol) {
  try {
    {
      std::lock_guard lock(cache_mutex_);
      if (auto it = feed_key_cache_.find(symbol); it != feed_key_cache_.end()) return it->second;
    }
    const auto [exch, tsym] = noren::feed_split(symbol);
    std::optional<std::string> token = noren::known_token(exch, tsym);
    if (!token) {
      auto client = _client();
      if (!client) return std::nullopt;
      const Json reply = client->post(noren::search_scrip_request(user_id_, exch, tsym));
      if (!reply.is_object() || !reply.contains("values") || !key_in(reply, "values").is_array() || key_in(reply, "values").empty())
        return std::nullopt;
      const Json& values = key_in(reply, "values");
      auto token_of = [](const Json& v) -> std::optional<std::string> {
        if (!v.is_object() || !v.contains("token") || text_of(key_in(v, "token")).empty()) return std::nullopt;
        return text_of(key_in(v, "token"));
      };
      // The exact match is tried under three conditions: the profile asks for it, the exchange is
      // NFO and there are several hits. A matching row without a token is passed over, and the
      // first hit remains the fallback.
      if (profile_.exact_feed_match && exch == "NFO" && values.size() > 1)
        for (const auto& v : values)
          if (text_of(v.value("tsym", Json())) == tsym && token_of(v)) {
            token = token_of(v);
            break;
          }
      if (!token) token = token_of(values.front());
      if (!token) return std::nullopt;
    }
    const std::string key = exch + "|" + *token;
    std::lock_guard lock(cache_mutex_);
    // Both directions are written under one lock: symbol to key for subscribing, key to symbol for
    // naming the ticks. If two symbols lead to the same key, the one resolved last names its
    // ticks.
    feed_key_cache_[symbol] = key;
    feed_symbol_of_key_[key] = symbol;
    return key;
  } catch (const std::exception& e) {
    log().warning("{}.{}({}): {}", class_name(),
                 broker_type() == "shoonya" ? "_resolve_shoonya_symbol" : "_resolve_ft_symbol", symbol,
                 redact(e.what()));
    return std::nullopt;
  }
}

// ------------------------------------------------------------------ account

std::optional<Json> NorenBroker::get_profile() {
  // The check stands outside the guard, so an expired token reaches the caller as an exception
  // rather than as the fallback answer. The other account, quote and order methods follow the same
  // order.
  _check_token_before_request();
  return _guarded("get_profile", std::nullopt, [&]() -> std::optional<Json> {
    auto client = _client();
    if (!client) return std::nullopt;
    auto reply = _call([&] { return client->post(noren::user_details_request(user_id_)); }, "get_profile");
    // A refusal gives nothing, the same as no reply; is_connected relies on this to tell whether
    // the session works.
    if (reply && noren::is_ok(*reply)) return reply;
    return std::nullopt;
  });
}

// Gives 0.0 for a failed read as well as for an empty account; read_balance keeps the two apart.
double NorenBroker::get_balance(double capital_reserve) {
  const auto read = read_balance(capital_reserve);
  return read.answer.value_or(0.0);
}

BrokerRead<double> NorenBroker::read_balance(double capital_reserve) {
  _check_token_before_request();
  return _guarded("get_balance", BrokerRead<double>::failed("the limits read failed"), [&]() -> BrokerRead<double> {
    auto client = _client();
    if (!client) return BrokerRead<double>::failed("no Noren session");
    std::string why;
    // noting_failure wraps the request inside the retry loop and leaves the reason in `why`,
    // because _call itself returns just an empty optional when it gives up.
    auto reply =
        _call([&] { return noting_failure(why, [&] { return client->post(noren::limits_request(user_id_)); }); },
              "get_balance");
    if (!reply) return BrokerRead<double>::failed(why.empty() ? "no reply to the limits request" : why);
    if (!noren::is_ok(*reply)) return BrokerRead<double>::failed("limits refused: " + refusal_text(*reply));
    const auto cash = noren::number(*reply, "cash");
    if (!cash) return BrokerRead<double>::failed("the limits reply has no cash");
    // Cash of 50000 with a reserve of 10000 gives 40000. The result is not held at zero: 5000 with
    // the same reserve gives -5000. A negative reserve is ignored rather than added.
    return BrokerRead<double>::of(capital_reserve > 0.0 ? *cash - capital_reserve : *cash);
  });
}

// ------------------------------------------------------------------ market data

std::optional<CandleFrame> NorenBroker::_history(const std::string& symbol, const std::string& interval,
                                                 long long start, const std::string& context) {
  auto client = _client();
  if (!client || symbol.empty()) return std::nullopt;
  const auto [exch, tsym] = split_noren_symbol(symbol);
  // The token is looked up for daily bars too, although their request does not use it, so a symbol
  // without a token has no history at either scale.
  const auto token = _get_token(tsym, exch);
  if (!token) return std::nullopt;
  const noren::IntervalPlan plan = noren::interval_plan(interval, profile_.four_hour_bars);
  const bool daily = plan.intrv == "D";
  // `start` is a length in seconds counted back from this moment: 345600 asks for candles from
  // four days ago until now.
  const auto end = static_cast<long long>(_wall_seconds());
  _check_rate_limit();
  // exch and tsym are structured bindings, which a lambda could not capture directly before C++20;
  // the init-captures copy them under the same names.
  const auto reply = _call(
      [&, exch = exch, tsym = tsym] {
        // Daily bars have a request of their own, which goes by trading symbol; shorter bars go by
        // token and interval.
        if (daily) return client->post(noren::eod_chart_request(user_id_, exch, tsym, end - start, end));
        return client->post(noren::time_price_series_request(user_id_, exch, *token, end - start, end, plan.intrv));
      },
      context);
  if (!reply) return std::nullopt;
  std::size_t skipped = 0;
  // Unreadable rows are counted and left out, so one bad row does not cost the whole frame; the
  // log line below tells that the frame has gaps.
  auto frame = daily ? noren::decode_daily_candles(*reply, &skipped) : noren::decode_candles(*reply, &skipped);
  if (skipped > 0) log().warning("[{}.{}] {} unreadable candle rows left out", class_name(), context, skipped);
  // A plan with merge_minutes above 1 fetches finer bars than were asked for and joins them here
  // into bars of that many minutes; with 1 or less they stay as they came.
  if (frame && plan.merge_minutes > 1) frame = noren::resample(*frame, plan.merge_minutes);
  return frame;
}

std::optional<CandleFrame> NorenBroker::get_history(const std::string& symbol, const std::string& interval,
                                                    int length) {
  _check_token_before_request();
  return _guarded("get_history", std::nullopt, [&]() -> std::optional<CandleFrame> {
    // The window is fixed at four days, so a large `length` may give fewer candles than asked for.
    auto frame = _history(symbol, interval, HISTORY_SECONDS, "get_history");
    if (!frame) return frame;
    return frame->tail(length);
  });
}

std::optional<CandleFrame> NorenBroker::get_history_for_timeframe(const std::string& symbol,
                                                                  const std::string& interval, int days) {
  _check_token_before_request();
  return _guarded("get_history_for_timeframe", std::nullopt, [&]() -> std::optional<CandleFrame> {
    // Shares the Fyers adapter's rule for how many days to fetch for an interval. Ten days would
    // give 864000 seconds; the LL keeps the product in 64 bits.
    const long long span = 86400LL * fyers::timeframe_fetch_days(interval, days);
    return _history(symbol, interval, span, "get_history_for_timeframe");
  });
}

std::optional<BrokerOptionQuote> NorenBroker::get_option_quote(const std::string& option_name) {
  _check_token_before_request();
  return _guarded("get_option_quote", std::nullopt, [&]() -> std::optional<BrokerOptionQuote> {
    auto client = _client();
    if (!client || option_name.empty()) return std::nullopt;
    const auto [exch, tsym] = split_noren_symbol(option_name);
    const auto token = _get_token(tsym, exch);
    if (!token) return std::nullopt;
    _check_rate_limit();
    const auto reply =
        _call([&, exch = exch] { return client->post(noren::quotes_request(user_id_, exch, *token)); },
              "get_option_quote");
    if (!reply || !noren::is_ok(*reply)) return std::nullopt;
    return noren::decode_quote(*reply);
  });
}

std::optional<double> NorenBroker::get_option_current_price(const std::string& option_name) {
  const auto quote = get_option_quote(option_name);
  if (!quote) return std::nullopt;
  return quote->ltp;
}

// Asks for one quote after another, so the time grows with the chain. Symbols without a quote are
// missing from the result, and the keys are the cleaned trading symbols, not the texts passed in.
// A token that expires midway throws and loses the quotes gathered so far.
ChainQuotes NorenBroker::get_option_chain_quotes(const std::vector<std::string>& symbols) {
  ChainQuotes out;
  for (const auto& s : symbols) {
    if (s.empty()) continue;
    if (auto q = get_option_quote(s)) out[noren::clean_symbol(s)] = *q;
  }
  return out;
}

// ------------------------------------------------------------------ orders

std::optional<std::string> NorenBroker::_place(const OrderRequest& request, int default_side, int default_type,
                                               const std::string& context) {
  auto client = _client();
  if (!client) return std::nullopt;
  // An order without a quantity is for 75. Zero or less is turned down on the next line, before
  // anything is sent.
  const int qty = request.qty.value_or(75);
  if (request.symbol.empty() || qty <= 0) return std::nullopt;
  const auto [exch, tsym] = split_noren_symbol(request.symbol);
  // A symbol without a token is not ordered. The token itself is needed below for the quote that
  // prices a protected market order.
  const auto token = _get_token(tsym, exch);
  if (!token) return std::nullopt;

  noren::OrderFields o;
  o.uid = user_id_;
  // Whatever is not the buy side goes out as a sell, so a wrong side code is not caught here.
  o.side = request.side.value_or(default_side) == side_buy() ? "B" : "S";
  o.product = request.product_type.value_or("I");
  o.exch = exch;
  o.tsym = tsym;
  o.qty = qty;
  const int type = request.order_type.value_or(default_type);
  // Types other than limit and stop-loss market fall through to a plain market order.
  o.price_type = type == limit_order_type() ? "LMT" : type == stoploss_market_order_type() ? "SL-MKT" : "MKT";
  o.price = request.limitPrice.value_or(0.0);
  o.trigger_price = request.stopPrice.value_or(0.0);
  // Where the profile takes no market orders, MKT and SL-MKT are rewritten as limit orders. This
  // must come before find_order is built, which copies `o` as it will be sent. If no price can be
  // worked out, the order is dropped.
  if (!profile_.market_orders && o.price_type != "LMT" && !_protect_market_order(o, *token, context))
    return std::nullopt;

  // A lost reply: our order is the one row of this symbol, side, quantity and
  // remark entered since the first attempt began and not already handed back to
  // a caller; any doubt leaves it unsent.
  const Instant began = now_utc() - std::chrono::seconds(2);
  // A copy, so the lookup can compare ids without holding the lock during its request. The two
  // seconds taken off `began` widen the match: for an order started at 10:00:05, rows entered from
  // 10:00:03 on count.
  std::set<std::string> known;
  {
    std::lock_guard lock(cache_mutex_);
    known = placed_ids_;
  }
  // Holds copies of the client and the order, so it asks the same login about the same order even
  // if the adapter's client changes meanwhile. It posts directly on the client, since _call is
  // what runs it.
  auto find_order = [client, o, began, known = std::move(known)]() -> OrderLookup {
    try {
      const Json book = client->post(noren::order_book_request(o.uid));
      if (!book.is_array() && !(book.is_object() && text_of(book.value("emsg", Json())).find("no data") !=
                                                         std::string::npos))
        return OrderLookup::unknown();
      std::vector<std::string> ids;
      for (const auto& row : noren::rows_of(book)) {
        // A row without a quantity reads as -1, which cannot equal the order's positive quantity.
        if (text_of(row.value("tsym", Json())) != o.tsym || text_of(row.value("trantype", Json())) != o.side ||
            text_of(row.value("remarks", Json())) != noren::ORDER_REMARK ||
            noren::number(row, "qty").value_or(-1) != static_cast<double>(o.qty))
          continue;
        // Without this, a second order equal to one just placed could be mistaken for the first
        // and given its id.
        if (known.count(text_of(row.value("norenordno", Json())))) continue;
        const auto entered = noren::order_entry_time(row);
        // A matching row without a readable time could be from before or after the first attempt,
        // so the whole lookup ends as unknown.
        if (!entered) return OrderLookup::unknown();
        if (*entered >= began) ids.push_back(text_of(row.value("norenordno", Json())));
      }
      // No match means the order did not arrive, one match is taken as ours, and two or more
      // cannot be told apart and count as unknown.
      if (ids.empty()) return OrderLookup::absent();
      // Built like the broker's own answer to a placed order, so the code after _call reads both
      // in the same way.
      if (ids.size() == 1) return OrderLookup::found(Json{{"stat", "Ok"}, {"norenordno", ids.front()}});
      return OrderLookup::unknown();
    } catch (const std::exception&) {
      return OrderLookup::unknown();
    }
  };
  _check_rate_limit();
  const auto reply =
      _call([&] { return client->post(noren::place_order_request(o)); }, context, find_order);
  if (!reply) return std::nullopt;
  if (!noren::is_ok(*reply)) {
    const std::string why = refusal_text(*reply);
    log().log(_order_refusal_level(LogLevel::Warning),
              fmt::format("[{}.{}] Order refused: {}", class_name(), context, why));
    _note_order_refusal(why);
    return std::nullopt;
  }
  std::string id = text_of(reply->value("norenordno", Json()));
  // The broker accepted the order but gave no number, so the order book is asked with the same
  // lookup that serves a lost reply.
  if (id.empty())
    if (const auto found = _look_up_unnamed_order(context, find_order)) id = text_of(found->value("norenordno", Json()));
  if (id.empty()) return std::nullopt;
  {
    std::lock_guard lock(cache_mutex_);
    // Recorded before the id is returned, so the lookup of a later equal order passes this one
    // over.
    placed_ids_.insert(id);
  }
  log().info("{}: order placed {}", class_name(), id);
  return id;
}

// Rewrites a market order in place as a limit order priced from a reference: the trigger for a
// stop, the last price otherwise. False means the order must not be sent.
bool NorenBroker::_protect_market_order(noren::OrderFields& o, const std::string& token, const std::string& context) {
  const bool buy = o.side == "B";
  const bool stop = o.price_type == "SL-MKT";
  // A stop is priced from its trigger, so one without it is refused before a quote is fetched.
  if (stop && o.trigger_price <= 0.0) {
    log().error("[{}.{}] stop order without a trigger price; not sent", class_name(), context);
    return false;
  }
  // Stays null when the quote cannot be had, and `field` then gives 0 throughout. A stop order
  // still goes on, with its trigger as reference, while a plain market order ends at the check for
  // a last price.
  Json quote;
  if (auto client = _client()) {
    _check_rate_limit();
    if (auto reply = _call([&] { return client->post(noren::quotes_request(user_id_, o.exch, token)); }, context);
        reply && noren::is_ok(*reply))
      quote = *reply;
  }
  auto field = [&](const char* key) { return quote.is_object() ? noren::number(quote, key).value_or(0.0) : 0.0; };
  const double reference = stop ? o.trigger_price : field("lp");
  if (reference <= 0.0) {
    log().error("[{}.{}] no last price for {}; market order not sent", class_name(), context, o.tsym);
    return false;
  }
  o.price = noren::protected_limit_price(reference, buy, noren::MARKET_PROTECTION_PERCENT, field("ti"), field("lc"),
                                         field("uc"));
  // A stop becomes SL-LMT and keeps its trigger price, so it still waits for the trigger; a plain
  // market order becomes LMT.
  o.price_type = stop ? "SL-LMT" : "LMT";
  log().info("[{}.{}] {} order sent as {} at {} ({} {})", class_name(), context, stop ? "stop-market" : "market",
             o.price_type, noren::price_text(o.price), stop ? "trigger" : "last", noren::price_text(reference));
  return true;
}

std::optional<std::string> NorenBroker::place_order(const OrderRequest& request) {
  _check_token_before_request();
  return _guarded("place_order", std::nullopt, [&]() -> std::optional<std::string> {
    // A request that names neither side nor type is a market buy. Other callers get a different
    // order by filling in the request, not by other defaults.
    return _place(request, side_buy(), market_order_type(), "place_order");
  });
}

bool NorenBroker::modify_order(const ModifyOrderRequest& request) {
  _check_token_before_request();
  return _guarded("modify_order", false, [&]() -> bool {
    auto client = _client();
    if (request.order_id.empty() || !client) return false;
    const std::string symbol = request.symbol.value_or("");
    const auto [exch, tsym] = split_noren_symbol(symbol);
    _check_rate_limit();
    // No order lookup is passed here or in cancel_order: repeating the same change or cancel after
    // a lost reply does not create a second order.
    const auto reply = _call(
        [&, exch = exch, tsym = tsym] {
          return client->post(noren::modify_order_request(user_id_, request.order_id, exch, tsym,
                                                          request.qty.value_or(0), request.limit_price));
        },
        "modify_order");
    return reply && noren::is_ok(*reply);
  });
}

bool NorenBroker::cancel_order(const std::string& order_id) {
  _check_token_before_request();
  return _guarded("cancel_order", false, [&]() -> bool {
    auto client = _client();
    if (order_id.empty() || !client) return false;
    _check_rate_limit();
    const auto reply =
        _call([&] { return client->post(noren::cancel_order_request(user_id_, order_id)); }, "cancel_order");
    return reply && noren::is_ok(*reply);
  });
}

// Closes a position by placing an ordinary order for `qty`; the position book is not read first.
// True means that the broker accepted the order, not that it was filled.
bool NorenBroker::exit_position(const std::string& symbol, int qty, std::optional<int> side) {
  _check_token_before_request();
  if (symbol.empty() || qty <= 0) return false;
  return place_order(exit_order_request(*this, symbol, qty, side)).has_value();
}

bool NorenBroker::add_stoploss(const OrderRequest& request) {
  _check_token_before_request();
  return place_order(stoploss_order_request(*this, request)).has_value();
}

// A stop-loss is placed through place_order like other orders, so cancelling it by its order
// number is enough.
bool NorenBroker::remove_stoploss(const std::string& order_id) { return cancel_order(order_id); }

bool NorenBroker::sell_at_current(const std::string& symbol, int qty) {
  _check_token_before_request();
  return place_order(market_sell_request(*this, symbol, qty)).has_value();
}

// A failed read and an account without positions both give an empty list; read_positions tells
// them apart.
std::vector<Json> NorenBroker::get_positions() {
  auto read = read_positions();
  return read.answer ? std::move(*read.answer) : std::vector<Json>{};
}

BrokerRead<std::vector<Json>> NorenBroker::read_positions() {
  using Read = BrokerRead<std::vector<Json>>;
  _check_token_before_request();
  return _guarded("get_positions", Read::failed("the position-book read failed"), [&]() -> Read {
    auto client = _client();
    if (!client) return Read::failed("no Noren session");
    std::string why;
    const auto reply =
        _call([&] { return noting_failure(why, [&] { return client->post(noren::position_book_request(user_id_)); }); },
              "get_positions");
    if (!reply) return Read::failed(why.empty() ? "no reply to the position-book request" : why);
    // The three outcomes are kept apart: an array is the book, a "no data" refusal is a successful
    // read of an empty book, and other replies are failures. A caller that took a failure for an
    // empty book would believe the account holds nothing.
    if (reply->is_array()) return Read::of(noren::rows_of(*reply));
    if (says_no_data(*reply)) return Read::of({});
    return Read::failed("position book refused: " + refusal_text(*reply));
  });
}

// Gives the raw reply, which may still be a refusal; the callers pick out the rows and treat an
// order they cannot find as unknown.
std::optional<Json> NorenBroker::_book(const std::string& context) {
  auto client = _client();
  if (!client) return std::nullopt;
  return _call([&] { return client->post(noren::order_book_request(user_id_)); }, context);
}

std::vector<Json> NorenBroker::get_orderbook() {
  auto read = read_orderbook();
  return read.answer ? std::move(*read.answer) : std::vector<Json>{};
}

BrokerRead<std::vector<Json>> NorenBroker::read_orderbook() {
  using Read = BrokerRead<std::vector<Json>>;
  _check_token_before_request();
  return _guarded("get_orderbook", Read::failed("the order-book read failed"), [&]() -> Read {
    auto client = _client();
    if (!client) return Read::failed("no Noren session");
    std::string why;
    const auto reply =
        _call([&] { return noting_failure(why, [&] { return client->post(noren::order_book_request(user_id_)); }); },
              "get_orderbook");
    if (!reply) return Read::failed(why.empty() ? "no reply to the order-book request" : why);
    if (!reply->is_array()) {
      if (says_no_data(*reply)) return Read::of({});
      return Read::failed("order book refused: " + refusal_text(*reply));
    }
    std::vector<Json> rows;
    // Each broker row is kept whole and gets the common reconciliation fields added, so rows of
    // different brokers can be compared.
    for (auto& row : noren::rows_of(*reply)) {
      ReconciliationFields f;
      f.order_id = text_of(row.value("norenordno", Json()));
      f.tradingsymbol = text_of(row.value("tsym", Json()));
      f.transaction_type = book_side(row.value("trantype", Json()));
      f.status = noren::reconciliation_status(text_of(row.value("status", Json())));
      f.quantity = noren::number(row, "qty").value_or(0.0);
      // An average of zero is left unset, so an order without fills does not seem to have traded
      // at 0.
      if (auto avg = noren::number(row, "avgprc"); avg && *avg > 0.0) f.average_price = avg;
      f.price = noren::number(row, "prc");
      // Every order carries the same fixed remark: no row names one of ours
      // (is_own_order_row tells ours from the user's).
      f.client_tag = "";
      f.filled_quantity = noren::number(row, "fillshares").value_or(0.0);
      // An unreadable entry time leaves placed_at unset instead of inventing one.
      if (const auto entered = noren::order_entry_time(row)) f.placed_at = placed_at_text(*entered);
      // The row is moved away here, so its fields must have been read before this point.
      rows.push_back(with_reconciliation_fields(std::move(row), f));
    }
    return Read::of(std::move(rows));
  });
}

// Goes by the fixed remark, the same mark by which the lookup in _place recognises an order.
bool NorenBroker::is_own_order_row(const Json& book_row) const {
  return book_row.is_object() && text_of(book_row.value("remarks", Json())) == noren::ORDER_REMARK;
}

// Nothing means unknown: the book could not be had or holds no such order. It must not be read as
// cancelled or rejected.
OrderStatus NorenBroker::get_current_order_status(const std::string& order_id) {
  _check_token_before_request();
  return _guarded("get_current_order_status", std::nullopt, [&]() -> OrderStatus {
    const auto reply = _book("get_orderbook");
    if (!reply) return std::nullopt;
    const auto row = noren::find_order_row(noren::rows_of(*reply), order_id);
    if (!row) return std::nullopt;
    return noren::order_status_code(text_of(row->value("status", Json())));
  });
}

std::optional<double> NorenBroker::get_fill_price(const std::string& broker_order_id) {
  _check_token_before_request();
  // TokenExpiredError too gives nothing: best effort after the first check.
  return _best_effort("get_fill_price", std::nullopt, [&]() -> std::optional<double> {
    const auto reply = _book("get_orderbook");
    if (!reply) return std::nullopt;
    const auto row = noren::find_order_row(noren::rows_of(*reply), broker_order_id);
    // A row without a fill price gives nothing, just like a missing row, so callers cannot tell an
    // unfilled order from an unknown one here.
    return row ? noren::fill_price(*row) : std::nullopt;
  });
}

bool NorenBroker::is_connected() {
  try {
    // The expiry is tested first, which saves a request when the token has run out. After that the
    // broker itself is asked, through the profile.
    if (is_token_expired()) return false;
    return get_profile().has_value();
  } catch (const std::exception&) {  // an expired session too
    return false;
  }
}

// ------------------------------------------------------------------ feed

WsHandle NorenBroker::create_websocket(TickCallback on_tick, ConnectCallback on_connect, CloseCallback on_close,
                                       ErrorCallback on_error) {
  // The null sink means ws_connect installs no frame handler, so messages arrive as JSON through
  // on_tick.
  return create_typed_websocket(nullptr, std::move(on_tick), std::move(on_connect), std::move(on_close),
                                std::move(on_error));
}

WsHandle NorenBroker::create_typed_websocket(TickSink on_typed_tick, TickCallback on_tick, ConnectCallback on_connect,
                                             CloseCallback on_close, ErrorCallback on_error) {
  const std::string& cls = class_name();
  try {
    auto client = _client();
    if (!client) {
      log().error("{}.create_websocket: api not initialized — {}", cls,
                 broker_type() == "shoonya" ? "login first" : "set_session first");
      return nullptr;
    }
    if (is_token_expired()) _handle_token_expired("Cannot create websocket with expired token", _recovery_callback());
    auto handle = std::make_shared<Handle>(
        FeedCallbacks{std::move(on_tick), std::move(on_connect), std::move(on_close), std::move(on_error)}, log());
    handle->client = client;
    handle->user_id = user_id_;
    handle->on_typed_tick = std::move(on_typed_tick);
    // An earlier ws_disconnect or cleanup leaves this flag set; if it stayed so, ws_connect and
    // ws_subscribe would return at once for the new handle.
    ws_closed_ = false;
    {
      std::lock_guard lock(feed_mutex_);
      handle_ = handle;
      // For this broker type the feed's client is known from creation on; for the others
      // ws_connect sets it.
      if (broker_type() == "shoonya") ws_api_ = client;
    }
    if (broker_type() == "shoonya") log().info("{}: WebSocket callbacks stored (connect via ws_connect)", cls);
    else log().info("{}: WebSocket callbacks stored", cls);
    return handle;
  } catch (const std::exception& e) {
    log().error("[{}.create_websocket] {}", cls, redact(e.what()));
    return nullptr;
  }
}

void NorenBroker::ws_connect(const WsHandle& handle_in) {
  const std::string cls = class_name();
  try {
    // A null handle or one made by another adapter type fails the cast and is ignored.
    auto handle = std::dynamic_pointer_cast<Handle>(handle_in);
    if (!handle || handle->closed || ws_closed_) return;
    if (!handle->client) {
      if (broker_type() == "shoonya") log().error("{}.ws_connect: no api object", cls);
      return;
    }
    {
      std::lock_guard lock(feed_mutex_);
      ws_api_ = handle->client;
    }
    _note_feed_client(handle->client);
    // The handle owns the feed and the feed owns these callbacks; a strong pointer here would
    // close the circle and none of them would be freed.
    std::weak_ptr<Handle> weak = handle;
    // Copied, as is `cls`, so the callbacks can log without touching the adapter, which may be
    // gone by then.
    const Logger log = this->log();
    NorenFeed::Callbacks cb;
    cb.on_open = [weak, log, cls] {
      auto h = weak.lock();
      if (!h || h->closed) return;
      log.info("{}: WebSocket opened", cls);
      if (h->on_connect) h->on_connect();
    };
    cb.on_message = [weak](const Json& message) {
      auto h = weak.lock();
      if (h && !h->closed && h->on_tick) h->on_tick(message);
    };
    if (handle->on_typed_tick) {
      const std::weak_ptr<BaseBroker> adapter = weak_from_this();
      cb.on_frame = [weak, adapter](std::string_view frame) {
        auto h = weak.lock();
        // True marks the frame as handled, so a closed feed drops it instead of passing it on as a
        // message.
        if (!h || h->closed) return true;
        return h->hand_on_typed(frame, adapter);
      };
    }
    cb.on_error = [weak, log, cls](const std::string& error) {
      auto h = weak.lock();
      if (!h || h->closed) return;
      log.error("{} WS error: {}", cls, error);
      if (h->on_error) h->on_error(error);
    };
    cb.on_close = [weak, log, cls](const std::string& reason) {
      auto h = weak.lock();
      // After ws_disconnect or cleanup this stays silent; ws_disconnect reports the close itself.
      if (!h || h->closed) return;
      log.info("{}: WebSocket closed", cls);
      h->call_close(reason);
    };
    auto feed = std::make_shared<NorenFeed>(handle->client->feed_url(), handle->user_id,
                                            handle->client->session_token(), std::move(cb), std::chrono::seconds(3),
                                            handle->client->feed_login());
    std::vector<std::string> pending;
    {
      std::lock_guard lock(handle->mutex);
      // A second ws_connect on the same handle keeps the first feed; the new one was not started
      // and is simply dropped.
      if (handle->feed) return;  // already started
      handle->feed = feed;
      // Emptied under the same lock that publishes the feed: keys added before are taken along
      // here, and later subscribers see the feed and go to it directly.
      pending.swap(handle->pending_keys);
    }
    // Subscribed before the start, so the feed already has the keys when its connection opens.
    if (!pending.empty()) feed->subscribe(pending);
    if (!feed->start()) {
      log.error("[{}.ws_connect] the feed could not be started", cls);
      return;
    }
    log.info("{}: WebSocket started", cls);
  } catch (const std::exception& e) {
    log().error("[{}.ws_connect] {}", cls, redact(e.what()));
  }
}

void NorenBroker::ws_subscribe(const WsHandle& handle_in, const std::vector<std::string>& symbols) {
  auto handle = std::dynamic_pointer_cast<Handle>(handle_in);
  if (!handle || symbols.empty() || handle->closed || ws_closed_) return;
  try {
    std::vector<std::string> keys;
    for (const auto& s : symbols) {
      // A symbol that cannot be resolved is logged and left out, and the others are still
      // subscribed.
      if (auto key = _resolve_feed_key(s)) keys.push_back(*key);
      else log().warning("{}: no feed key for {}", class_name(), s);
    }
    if (keys.empty()) return;
    std::shared_ptr<NorenFeed> feed;
    {
      std::lock_guard lock(handle->mutex);
      // Looking for the feed and queueing the keys happen under one lock; otherwise ws_connect
      // could empty the queue in between and the keys would stay behind. The subscription itself
      // is sent after the lock is released.
      feed = handle->feed;
      if (!feed) handle->pending_keys.insert(handle->pending_keys.end(), keys.begin(), keys.end());
    }
    if (feed) feed->subscribe(keys);
    log().info("{}: subscribed {} symbols", class_name(), keys.size());
  } catch (const std::exception& e) {
    log().error("[{}.ws_subscribe] {}", class_name(), redact(e.what()));
  }
}

void NorenBroker::ws_unsubscribe(const WsHandle& handle_in, const std::vector<std::string>& symbols) {
  auto handle = std::dynamic_pointer_cast<Handle>(handle_in);
  if (!handle || symbols.empty() || handle->closed || ws_closed_) return;
  try {
    std::vector<std::string> keys;
    for (const auto& s : symbols)
      if (auto key = _resolve_feed_key(s)) keys.push_back(*key);
    if (keys.empty()) return;
    if (auto feed = handle->running()) feed->unsubscribe(keys);
  } catch (const std::exception& e) {
    log().error("[{}.ws_unsubscribe] {}", class_name(), redact(e.what()));
  }
}

void NorenBroker::ws_disconnect(const WsHandle& handle_in) {
  auto handle = std::dynamic_pointer_cast<Handle>(handle_in);
  if (!handle) return;
  const std::string& cls = class_name();
  feed_disconnect_step(log(), cls, "[" + cls + ".ws_disconnect] ", [&] {
    // Both flags go up before the socket is closed, so ticks and close events that arrive during
    // the wait of up to two seconds are dropped. A close that times out is logged and the rest of
    // the steps still run.
    ws_closed_ = true;
    handle->closed = true;
    if (auto feed = handle->running()) {
      if (feed->close(std::chrono::milliseconds(2000))) log().debug("[{}] close_websocket completed", cls);
      else log().warning("[{}] close_websocket timed out", cls);
    }
    {
      std::lock_guard lock(feed_mutex_);
      // For "shoonya" the client is released only if it is the one this handle used, so closing an
      // old handle does not take it from a newer feed. Likewise handle_ is cleared just when it
      // still points to this handle.
      if (broker_type() != "shoonya" || ws_api_ == handle->client) ws_api_.reset();
      if (handle_ == handle) handle_.reset();
    }
    // Reports the close unless that has already happened, so a second ws_disconnect on the same
    // handle does not call the listener again.
    if (!handle->close_called.exchange(true)) report_closed_by_user(log(), handle->on_close, cls);
  });
}

// Ends the feed first and the session after it, since the feed runs on that login. Unlike
// ws_disconnect it does not call on_close, and unlike the destructor it logs out, which also
// affects other adapters that share the login.
void NorenBroker::cleanup() {
  const std::string& cls = class_name();
  feed_cleanup_step(log(), cls, "[" + cls + ".cleanup] ", [&] {
    ws_closed_ = true;
    std::shared_ptr<Handle> handle;
    {
      std::lock_guard lock(feed_mutex_);
      handle = std::move(handle_);
      ws_api_.reset();
    }
    // Dropping the handle drops the callbacks (the caller may still hold it).
    if (handle) {
      handle->closed = true;
      if (auto feed = handle->running()) {
        log().debug("[{}] close_websocket called", cls);
        if (!feed->close(std::chrono::milliseconds(2000))) log().warning("[{}] WebSocket close timed out", cls);
      }
    }
    if (auto client = _client()) {
      try {
        // Posted directly, without the retries of _call: one attempt is made, and a failure is
        // logged.
        client->post(noren::logout_request(user_id_));
      } catch (const std::exception& e) {
        log().warning("[{}.cleanup] Logout error: {}", cls, redact(e.what()));
      }
      // Runs even when the logout failed, so this client does not go on with the old session.
      client->clear_session();
    }
  });
}

std::optional<NormalizedTick> NorenBroker::normalize_tick(const RawFeedMessage& message) {
  return normalize_open_feed(ws_closed_, log(), class_name(), [&]() -> std::optional<NormalizedTick> {
    auto tick = noren::normalize_tick(message);
    if (!tick) return std::nullopt;
    const std::string key = noren::feed_key_of(message);
    std::lock_guard lock(cache_mutex_);
    // Gives the tick the symbol text the caller subscribed with, as hand_on_typed does for typed
    // frames. For an unknown key the decoder's symbol stays.
    if (auto it = feed_symbol_of_key_.find(key); it != feed_symbol_of_key_.end()) tick->symbol = it->second;
    return tick;
  });
}

}  // namespace kestrelvane

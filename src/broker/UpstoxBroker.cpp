/*
 * Runs account, market-data, order and live-feed operations against Upstox. A REST call typically
 * checks the token, turns the caller's symbol into an instrument key, builds a wire request and
 * passes `_send` to the inherited `_call`, which uses `_triage` to judge failures. Instrument keys
 * come from one process-wide master, loaded on first need, with a cache of resolved symbols in
 * each adapter. The feed has its own order: create a handle, connect it, subscribe, then
 * disconnect or clean up. Socket callbacks reach a `Feed` object and not the adapter, and the
 * `closed` flags silence callbacks that arrive late.
 */
#include "broker/UpstoxBroker.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "Utils/OptionSymbolBuilder.h"
#include "Utils/gzip.h"
#include "Utils/http_client.h"
#include "Utils/json_read.h"
#include "Utils/logging.h"
#include "Utils/redact.h"
#include "Utils/time_utils.h"
#include "Utils/ws_client.h"
#include "broker/BrokerFactory.h"
#include "broker/token_times.h"
#include "broker/chunks.h"
#include "broker/broker_hosts.h"
#include "broker/adapter_support.h"
#include "broker/brokerage_setting.h"
#include "broker/upstox/upstox_feed.h"
#include "data/trade_state.h"
#include "db/settings_crud.h"

namespace kestrelvane {

namespace {

const Logger& upstox_broker_log() {
  static const Logger logger = get_logger("broker.upstox");
  return logger;
}

// The host is looked up anew on each call, so nothing in this file holds on to an old address.
std::string api_host() { return broker_host("upstox", "api", upstox::DEFAULT_API_HOST); }
std::string order_host() { return broker_host("upstox", "order", upstox::DEFAULT_ORDER_HOST); }
std::string instrument_host() { return broker_host("upstox", "instruments", upstox::DEFAULT_INSTRUMENT_HOST); }

// The triage of one failed attempt.
CallVerdict upstox_triage(const std::exception& e, int attempt) {
  // HTTP errors are sorted by status before the network test. A 503 on attempt 2 becomes "Server
  // error 503, retry 2", while a 404 falls through to the give-up line.
  if (const auto* http = dynamic_cast<const BrokerHttpError*>(&e)) {
    const long s = http->status;
    if (s == 401 || s == 403) return CallVerdict::token_expired("Upstox auth error: " + redact(http->body));
    // The last argument says whether the request may have taken effect. A rate-limited request was
    // turned away, so it is false here and true for server errors.
    if (s == 429) return CallVerdict::retry("Rate limit, retry " + std::to_string(attempt), false);
    // Any server error, the gateway's 504 included: the order may have reached Upstox.
    if (s >= 500) return CallVerdict::retry(fmt::format("Server error {}, retry {}", s, attempt), true);
    // The remaining statuses, such as 400 or 404, describe the request itself, so sending it again
    // would not help. The body is cut to 500 characters to keep the log line short.
    return CallVerdict::give_up(fmt::format("API error {}: {}", s, redact(http->body.substr(0, 500))));
  }
  // A dropped connection is ambiguous: the request may or may not have arrived. `may_have_reached`
  // decides that from the exception.
  if (is_network_failure(e))
    return CallVerdict::retry(fmt::format("Network error, retry {}: {}", attempt, e.what()), may_have_reached(e));
  return CallVerdict::give_up(std::string("Unexpected: ") + redact(e.what()));
}

// ------------------------------------------------------------------ instrument master

struct UpstoxMasterStore {
  // Held through the whole download, so it is separate from `mutex`; readers of a loaded master
  // never wait for the network. When both are needed, this one is taken first.
  std::mutex load_mutex;  // one loader at a time for the whole process
  std::mutex mutex;       // guards `master`
  // Null until a load succeeds. The pointee is const and shared, so a caller keeps a usable master
  // even after the store has been reset.
  std::shared_ptr<const upstox::InstrumentMaster> master;
};

UpstoxMasterStore& master_store() {
  static UpstoxMasterStore store;
  return store;
}

// Returns the shared master, downloading it on first use. A failed load is logged and gives null,
// and nothing is stored, so the next call tries again.
std::shared_ptr<const upstox::InstrumentMaster> instrument_master() {
  auto& store = master_store();
  {
    std::lock_guard lock(store.mutex);
    if (store.master) return store.master;
  }
  std::lock_guard load(store.load_mutex);
  {
    // Checked a second time because another thread may have finished the load while this one
    // waited for `load_mutex`. Without it, each waiting thread would download all the files again.
    std::lock_guard lock(store.mutex);
    if (store.master) return store.master;
  }
  try {
    auto master = std::make_shared<upstox::InstrumentMaster>();
    HttpClient http;
    // Each file must download, inflate and parse before anything is published. One failure throws
    // out of the loop and drops the half-filled master, so callers never see a partial one.
    for (std::string_view path : upstox::INSTRUMENT_FILES) {
      HttpRequest req;
      req.url = instrument_host() + std::string(path);
      // The limit applies to each file separately, and `load_mutex` is held meanwhile, so other
      // callers that need the first load wait for all of them.
      req.timeout = std::chrono::seconds(60);
      const HttpResponse res = http.send(req);
      if (!res.ok()) throw std::runtime_error(std::string(path) + ": " + res.describe(200));
      std::string error;
      const auto csv = gzip_inflate(res.body, &error);
      if (!csv) throw std::runtime_error(std::string(path) + ": " + error);
      master->add_csv(*csv);
    }
    upstox_broker_log().info("UpstoxBroker: instrument master loaded");
    // `mutex` is taken only for the moment of publishing, inside `load_mutex`, which is the same
    // order that the reset uses.
    std::lock_guard lock(store.mutex);
    store.master = std::move(master);
    return store.master;
  } catch (const std::exception& e) {
    upstox_broker_log().error("UpstoxBroker: instrument load failed: {}", redact(e.what()));
    return nullptr;
  }
}

}  // namespace

void UpstoxBroker::reset_instrument_master(ResetKey) {
  auto& store = master_store();
  // Waits for a running load to end. Without this lock, a download already under way could store
  // its master just after the reset. Symbols already cached inside an adapter are not touched.
  std::lock_guard load(store.load_mutex);
  std::lock_guard lock(store.mutex);
  store.master.reset();
}

// Keeps the HTTP client and its token in one object, so a new login replaces both together and a
// request never mixes an old client with a new token.
struct UpstoxBroker::RestClient {
  HttpClient http;
  std::string token;
};

// ------------------------------------------------------------------ construction

UpstoxBroker::UpstoxBroker(TradeState* state, std::shared_ptr<BrokerageSetting> setting)
    : BrokerAdapter({"upstox", "UpstoxBroker", "[Upstox.", "[UpstoxBroker.UpstoxBroker] ", ""}, state,
                    std::move(setting)),
      api_key(credentials_.client_id),
      api_secret(credentials_.secret_key),
      redirect_uri(credentials_.redirect_uri) {
  _construct([&] {
    _token_expiry_check_interval = 60.0;

    const Json record = tokens().get();
    const Json access = record.value("access_token", Json());
    // A missing record, or a token that is not text, counts as no token, and the adapter still
    // comes up without a client.
    const std::string token = access.is_string() ? access.get<std::string>() : "";
    if (!token.empty()) {
      _use_token(token);
      auto issued = read_token_time(log(), record.value("issued_at", Json()), "issued at");
      // The times are set before `is_token_expired()` is asked below, so that the answer concerns
      // this token.
      _token_times.set(read_token_time(log(), record.value("expires_at", Json()), "expiry"), std::move(issued));
      _build_client(token);
      log().info("UpstoxBroker: token loaded from DB");
      // An expired token is still installed and only warned about. Construction goes on, and the
      // token checks in the request methods deal with it later.
      if (is_token_expired()) log().warning("UpstoxBroker: token is expired");
    } else {
      log().warning("UpstoxBroker: no token found — call generate_session(code)");
    }
    // Opens the gate that the `ws_` methods test; `ws_disconnect` and `cleanup` shut it again.
    _ws_closed = false;
    log().info("UpstoxBroker initialized");
  });
}

UpstoxBroker::~UpstoxBroker() { cleanup(); }

void UpstoxBroker::_build_client(const std::string& token) {
  // The client is completed before it is published. A request already running holds its own shared
  // pointer and finishes on the old client.
  auto client = std::make_shared<RestClient>();
  client->token = token;
  client_.set(std::move(client));
}

// Only logs. No client or token is renewed here; a fresh `generate_session` does that.
void UpstoxBroker::_on_token_recovered() { log().info("[UpstoxBroker] Token recovered, re-login required"); }

// ------------------------------------------------------------------ requests

Json UpstoxBroker::_send(const upstox::WireRequest& request) const {
  // Makes one bare attempt, with retries and failure triage left to `_call`. The local shared
  // pointer keeps the client alive even if a login replaces it during the request. Callers test
  // `client_` beforehand, so the throw is a backstop.
  const auto client = client_.get();
  if (!client) throw std::runtime_error("Upstox client is not available");
  return reply_json(client->http.send(upstox::to_http(request, api_host(), order_host(), client->token)));
}

CallVerdict UpstoxBroker::_triage(const std::exception& e, int attempt) const { return upstox_triage(e, attempt); }

void UpstoxBroker::_inspect_reply(const Json& reply) const {
  // An HTTP success can still carry an error in its body. Throwing here turns such a reply into a
  // failure instead of letting callers decode it as data.
  if (reply.is_object() && reply.value("status", std::string()) == "error")
    throw BrokerApiError("Upstox error reply: " + upstox::error_summary(reply.dump()));
}

// ------------------------------------------------------------------ symbols

std::optional<std::string> UpstoxBroker::_get_instrument_key(const std::string& symbol) {
  // A `|` marks text that is already an instrument key, so it is returned as it stands, with no
  // cache entry and no check against the master.
  if (symbol.find('|') != std::string::npos) return symbol;
  {
    std::lock_guard lock(cache_mutex_);
    // The cache lock is released before the master is consulted, because a first load can take
    // long. Two threads may then resolve the same symbol at once, which merely stores it twice.
    if (auto it = _instrument_cache.find(symbol); it != _instrument_cache.end()) return it->second;
  }
  const auto colon = symbol.rfind(':');
  // Drops the exchange prefix: "NFO:ABC" becomes "ABC", and text without a colon is used whole.
  const std::string bare = colon == std::string::npos ? symbol : symbol.substr(colon + 1);
  std::optional<std::string> key;
  // The index table is tried only when the text does not parse as an option. Otherwise an option
  // on an index could be given the key of the index itself.
  if (!upstox::parse_option_core(bare)) key = upstox::index_key_of_name(symbol);
  if (!key) {
    // The master is searched by trading symbol first. Only when that misses is the option text
    // split into a contract and matched by its parts.
    const auto master = instrument_master();
    if (!master) return std::nullopt;
    key = master->by_trading_symbol(bare);
    if (!key)
      if (const auto contract = upstox::parse_option_core(bare)) key = master->by_contract(*contract);
  }
  if (!key) {
    log().warning("UpstoxBroker: instrument_key not found for {}", symbol);
    return std::nullopt;
  }
  std::lock_guard lock(cache_mutex_);
  // Only successes are cached, under the symbol as the caller wrote it. A miss is looked up again
  // next time, so it can succeed once the master has loaded.
  _instrument_cache[symbol] = *key;
  return key;
}

// Finds the key for feed subscriptions. Unlike `_get_instrument_key`, it tries the feed's index
// names first and ends with an equity key for plain symbols that are not found. The two can
// therefore differ for one symbol, which is why each has its own cache.
std::optional<std::string> UpstoxBroker::_resolve_upstox_key(const std::string& symbol) {
  return _best_effort("_resolve_upstox_key", std::nullopt, [&]() -> std::optional<std::string> {
    if (symbol.find('|') != std::string::npos) return symbol;
    {
      std::lock_guard lock(cache_mutex_);
      if (auto it = _upstox_key_cache.find(symbol); it != _upstox_key_cache.end()) return it->second;
    }
    const auto colon = symbol.rfind(':');
    const std::string bare = colon == std::string::npos ? symbol : symbol.substr(colon + 1);
    std::optional<std::string> key = upstox::index_feed_key(symbol);
    if (!key) {
      if (upstox::parse_option_core(bare)) {
        // An option that is not in the master has no feed key (never the index's).
        key = _get_instrument_key(symbol);
        if (!key) return std::nullopt;
      } else if (const auto master = instrument_master()) {
        // A plain symbol goes on to the equity fallback if the master lacks it or could not be
        // loaded; an option returned earlier instead.
        key = master->by_trading_symbol(bare);
      }
    }
    if (!key) key = upstox::equity_feed_key(symbol);
    std::lock_guard lock(cache_mutex_);
    _upstox_key_cache[symbol] = *key;
    return key;
  });
}

std::optional<std::string> UpstoxBroker::_params_to_symbol(const OptionParams* params) {
  if (!params) return std::nullopt;
  // The compact text is tried first because it uses the cache. If it matches nothing, the contract
  // is put together from the separate fields, which does not depend on parsing that text.
  auto key = _get_instrument_key("NFO:" + params->compact_core);
  if (!key)
    if (const auto master = instrument_master()) {
      upstox::OptionContract c;
      c.underlying = params->underlying;
      // The expiry is written as year-month-day text, the form in which this lookup passes
      // contract dates to the master.
      c.expiry = params->expiry_date.strftime("%Y-%m-%d");
      c.strike = params->strike;
      c.option_type = params->option_type;
      key = master->by_contract(c);
    }
  if (!key) {
    log().warning("[UpstoxBroker._params_to_symbol] instrument_key not found for {}", params->compact_core);
    return std::nullopt;
  }
  return key;
}

std::optional<std::string> UpstoxBroker::build_option_symbol(const std::string& underlying, double spot_price,
                                                             const std::string& option_type, int weeks_offset,
                                                             int lookback_strikes) {
  // The shared helper picks the contract and hands it to `_params_to_symbol`, so the result is an
  // instrument key and not a readable trading symbol. Since `_get_instrument_key` accepts keys, it
  // can be passed on to the quote and order methods.
  return option_symbol_in_form(
      log(), "UpstoxBroker", [this](const OptionParams& p) { return _params_to_symbol(&p); }, underlying, spot_price,
      option_type, weeks_offset, lookback_strikes);
}

// ------------------------------------------------------------------ account

std::optional<Json> UpstoxBroker::get_profile() {
  // The token check stands outside the guarded body here and in the methods below, so an exception
  // from it goes straight to the caller and is not turned into the fallback value.
  _check_token_before_request();
  return _guarded("get_profile", std::nullopt, [&]() -> std::optional<Json> {
    if (!client_.get()) return std::nullopt;
    const auto reply = _call([this] { return _send(upstox::profile_request()); }, "get_profile");
    if (!reply) return std::nullopt;
    return upstox::data_of(*reply);
  });
}

// A failed read and a true zero both come back as 0.0. Use `read_balance` where the difference
// matters.
double UpstoxBroker::get_balance(double capital_reserve) { return read_balance(capital_reserve).answer.value_or(0.0); }

BalanceRead UpstoxBroker::read_balance(double capital_reserve) {
  _check_token_before_request();
  return _read<double>("read_balance", [&]() -> BalanceRead {
    if (!client_.get()) return BalanceRead::failed("no session");
    // Declared outside the call because `_call` returns only an empty result on failure; the
    // watcher keeps the reason for the answer.
    ReadFailure failure;
    const auto reply = _call(failure.watch([this] { return _send(upstox::funds_request()); }), "get_balance");
    if (!reply) return BalanceRead::failed(failure.reason());
    // A negative reserve frees nothing.
    return balance_answer(upstox::available_margin(*reply), std::max(capital_reserve, 0.0),
                          "equity available_margin");
  });
}

// ------------------------------------------------------------------ market data

std::optional<CandleFrame> UpstoxBroker::_candles(const upstox::WireRequest& request, const std::string& context) {
  // One rate-limit check is made per request, so a long history loaded in several chunks passes
  // here once for each chunk.
  _check_rate_limit();
  const auto reply = _call([&] { return _send(request); }, context);
  if (!reply) return std::nullopt;
  return upstox::decode_candles(*reply);
}

std::optional<CandleFrame> UpstoxBroker::get_history(const std::string& symbol, const std::string& interval,
                                                     int length) {
  _check_token_before_request();
  return _guarded("get_history", std::nullopt, [&]() -> std::optional<CandleFrame> {
    if (symbol.empty() || !client_.get()) return std::nullopt;
    const auto key = _get_instrument_key(symbol);
    if (!key) return std::nullopt;
    const auto unit = upstox::candle_unit(upstox::upstox_interval(interval));
    // Asks for intraday candles only, so `length` can cut the result down but cannot reach back to
    // earlier days. `get_history_for_timeframe` serves those.
    auto frame = _candles(upstox::intraday_candles_request(*key, unit), "get_history");
    if (!frame) return std::nullopt;
    return frame->tail(length);
  });
}

std::optional<CandleFrame> UpstoxBroker::get_history_for_timeframe(const std::string& symbol,
                                                                   const std::string& interval, int days) {
  _check_token_before_request();
  return _guarded("get_history_for_timeframe", std::nullopt, [&]() -> std::optional<CandleFrame> {
    if (symbol.empty() || !client_.get()) return std::nullopt;
    const auto key = _get_instrument_key(symbol);
    if (!key) return std::nullopt;
    // Raises short requests to a minimum range: "15" with 5 days loads 60, while "60" with 90 days
    // stays at 90. The two longest intervals below get at least 120.
    if (interval == "15" || interval == "30" || interval == "60") days = std::max(days, 60);
    if (interval == "120" || interval == "240") days = std::max(days, 120);
    const auto unit = upstox::candle_unit(upstox::upstox_interval(interval));
    const DateTime today = ist_now();
    const DateTime start = today - std::chrono::hours(24 * days);
    // Must be at least 1. With 0, `from` would land a day after `to` and the loop would never move
    // back.
    const int span = upstox::max_days_per_request(unit);
    // Newest chunk first; the broker serves a limited range per request.
    std::vector<Candle> bars;
    // Both ends of a chunk are included, hence `span - 1`. With 60 days and a span of 30, the
    // requests cover days 0 to 29 back, then 30 to 59, then day 60 alone. Stepping `to` one day
    // before `from` keeps chunks from overlapping.
    for (DateTime to = today; to >= start;) {
      DateTime from = to - std::chrono::hours(24 * (span - 1));
      if (from < start) from = start;
      const auto chunk = _candles(upstox::historical_candles_request(*key, unit, to.strftime("%Y-%m-%d"),
                                                                     from.strftime("%Y-%m-%d")),
                                  "get_history_for_timeframe");
      // A failed older chunk just leaves its days out. If the newest one fails, the whole read
      // ends, so callers do not take a history without its latest days for a current one. `to`
      // equals `today` on the first pass only.
      if (chunk)
        for (std::size_t i = 0; i < chunk->size(); ++i) bars.push_back(chunk->row(i));
      else if (to == today)
        return std::nullopt;
      to = from - std::chrono::hours(24);
    }
    if (bars.empty()) return std::nullopt;
    // The chunks were appended newest first, so the bars need sorting into time order.
    // `std::unique` removes only neighbours, so it depends on this sort, and the stable sort makes
    // the first-loaded bar win among equal times.
    std::stable_sort(bars.begin(), bars.end(), [](const Candle& a, const Candle& b) { return a.time < b.time; });
    bars.erase(std::unique(bars.begin(), bars.end(), [](const Candle& a, const Candle& b) { return a.time == b.time; }),
               bars.end());
    CandleFrame frame;
    frame.reserve(bars.size());
    for (const auto& c : bars) frame.push_back(c);
    return frame;
  });
}

std::optional<Json> UpstoxBroker::_quotes(const std::vector<std::string>& keys, const std::string& context) {
  _check_rate_limit();
  return _call([&] { return _send(upstox::quotes_request(keys)); }, context);
}

std::optional<double> UpstoxBroker::get_option_current_price(const std::string& option_name) {
  // Leans on `get_option_quote` for the token check, the key lookup and the request, so it costs a
  // full quote call.
  const auto quote = get_option_quote(option_name);
  if (!quote) return std::nullopt;
  return quote->ltp;
}

std::optional<BrokerOptionQuote> UpstoxBroker::get_option_quote(const std::string& option_name) {
  _check_token_before_request();
  return _guarded("get_option_quote", std::nullopt, [&]() -> std::optional<BrokerOptionQuote> {
    if (option_name.empty() || !client_.get()) return std::nullopt;
    const auto key = _get_instrument_key(option_name);
    if (!key) return std::nullopt;
    const auto reply = _quotes({*key}, "get_option_quote");
    if (!reply) return std::nullopt;
    // Only one key was asked for, so the first quote in the reply is taken without comparing its
    // key.
    const auto value = upstox::first_quote(*reply);
    if (!value) return std::nullopt;
    return upstox::decode_quote(*value);
  });
}

ChainQuotes UpstoxBroker::get_option_chain_quotes(const std::vector<std::string>& symbols) {
  _check_token_before_request();
  return _guarded("get_option_chain_quotes", {}, [&]() -> ChainQuotes {
    if (symbols.empty() || !client_.get()) return {};
    std::vector<std::string> keys;
    std::multimap<std::string, std::string> requested;  // key -> symbol as passed
    for (const auto& s : symbols) {
      if (s.empty()) continue;
      const auto key = _get_instrument_key(s);
      if (!key) continue;
      // Several symbols may share a key: "NFO:ABC" and "ABC" add one key to the request but two
      // entries to the map. The test must come before `emplace`, or no key would ever be sent.
      if (requested.find(*key) == requested.end()) keys.push_back(*key);
      requested.emplace(*key, s);
    }
    if (keys.empty()) return {};
    Json replies = Json::array();
    // Keys go out in groups of the permitted size. A group that fails adds nothing, and the others
    // still count, so a symbol missing from the result may mean a failed request.
    for (const auto& chunk : in_chunks(keys, upstox::QUOTE_KEYS_PER_CALL))
      if (auto reply = _quotes(chunk, "get_option_chain_quotes")) replies.push_back(std::move(*reply));
    ChainQuotes out;
    for (const auto& reply : replies) {
      for (const auto& [key, value] : upstox::quotes_by_key(reply)) {
        const BrokerOptionQuote full = upstox::decode_quote(value);
        // Only price, bid, ask, volume and open interest are handed on; other fields of a chain
        // quote keep their defaults.
        BrokerOptionQuote q;
        q.ltp = full.ltp;
        q.bid = full.bid;
        q.ask = full.ask;
        q.volume = full.volume;
        q.oi = full.oi;
        // Gives the quote to each symbol that asked for this key. A key that nobody asked for
        // yields an empty range and is ignored.
        const auto [lo, hi] = requested.equal_range(key);
        for (auto it = lo; it != hi; ++it) {
          const std::string& s = it->second;
          // Results are named without the prefix, cut at the first `:` or `|`, so "NFO:ABC" is
          // found under "ABC". Symbols that differ only in prefix share one entry.
          const auto cut = s.find_first_of(":|");
          out[cut == std::string::npos ? s : s.substr(cut + 1)] = q;
        }
      }
    }
    return out;
  });
}

// ------------------------------------------------------------------ orders

std::optional<std::string> UpstoxBroker::_place(const OrderRequest& request, int default_side, int default_type,
                                                const std::string& context) {
  // A request without a quantity is sent for 75. An explicit zero or negative quantity is refused
  // on the next line, before anything goes out.
  const long long qty = request.qty.value_or(75);
  if (request.symbol.empty() || qty <= 0 || !client_.get()) return std::nullopt;
  const auto key = _get_instrument_key(request.symbol);
  if (!key) return std::nullopt;
  upstox::OrderFields o;
  o.quantity = qty;
  o.product = request.product_type.value_or("I");
  o.price = request.limitPrice.value_or(0.0);
  // The tag is fixed before the wire request is built and is copied into `find_order`. Each
  // attempt thus carries the same tag, which lets the order be recognised in the book afterwards.
  o.tag = outgoing_order_tag(request.client_tag, upstox::TAG_RULE, [] { return upstox::new_order_tag(); });
  o.instrument_token = *key;
  o.order_type = upstox::order_type_text(request.order_type.value_or(default_type));
  // Anything other than `SIDE_BUY` goes out as a sell, so callers must pass a valid side or leave
  // it empty for the default.
  o.transaction_type = request.side.value_or(default_side) == SIDE_BUY ? "BUY" : "SELL";
  o.trigger_price = request.stopPrice.value_or(0.0);
  const upstox::WireRequest wire = upstox::place_order_request(o);
  // Raw look-up of our tag in today's book (no retry, no slot): any doubt is "unknown".
  auto find_order = [this, tag = o.tag]() -> OrderLookup {
    try {
      const Json book = _send(upstox::orderbook_request());
      const auto rows = upstox::data_of(book);
      // "Absent" may be answered only after a real list has been searched to its end. A reply
      // without such a list proves nothing about the order.
      if (!rows || !rows->is_array()) return OrderLookup::unknown();
      // A match is wrapped in the same shape as a placement reply, so `placed_order_id` can read
      // the id from either.
      for (const auto& r : *rows)
        if (r.is_object() && r.value("tag", std::string()) == tag && r.contains("order_id"))
          return OrderLookup::found(
              Json{{"status", "success"}, {"data", {{"order_ids", Json::array({key_in(r, "order_id")})}}}});
      return OrderLookup::absent();
    } catch (const std::exception&) {
      return OrderLookup::unknown();
    }
  };
  _check_rate_limit();
  // `find_order` gives `_call` a way to learn whether an attempt with an unclear outcome left an
  // order behind, since a blind resend could place it twice.
  const auto reply = _call([this, wire] { return _send(wire); }, context, find_order);
  if (!reply) return std::nullopt;
  auto id = upstox::placed_order_id(*reply);
  // Upstox accepted the order but the reply names no id. The order exists, so it is searched for
  // by tag; returning nothing at once would suggest that it was not placed.
  if (!id && reply->is_object() && reply->value("status", Json()) == "success")
    if (const auto found = _look_up_unnamed_order(context, find_order)) id = upstox::placed_order_id(*found);
  if (id) log().info("UpstoxBroker: order placed {}", *id);
  return id;
}

std::optional<std::string> UpstoxBroker::place_order(const OrderRequest& request) {
  _check_token_before_request();
  return _guarded("place_order", std::nullopt, [&]() -> std::optional<std::string> {
    // Side and type are only defaults: a request that sets neither becomes a market buy.
    return _place(request, SIDE_BUY, MARKET_ORDER_TYPE, "place_order");
  });
}

bool UpstoxBroker::modify_order(const ModifyOrderRequest& request) {
  _check_token_before_request();
  return _guarded("modify_order", false, [&]() -> bool {
    if (request.order_id.empty() || !client_.get()) return false;
    // Stays empty when the request has no quantity, so "not given" is not confused with zero.
    std::optional<long long> qty;
    if (request.qty) qty = *request.qty;
    const upstox::WireRequest wire = upstox::modify_order_request(request.order_id, request.limit_price, qty);
    _check_rate_limit();
    const auto reply = _call([&] { return _send(wire); }, "modify_order");
    // Success needs a reply that confirms this very order id. False therefore also covers calls
    // whose outcome is unknown.
    return reply && upstox::confirms_order(*reply, request.order_id);
  });
}

bool UpstoxBroker::cancel_order(const std::string& order_id) {
  _check_token_before_request();
  return _guarded("cancel_order", false, [&]() -> bool {
    if (order_id.empty() || !client_.get()) return false;
    _check_rate_limit();
    const auto reply = _call([&] { return _send(upstox::cancel_order_request(order_id)); }, "cancel_order");
    // False means that the cancellation was not confirmed; the order may still be live or may
    // already be done, so check its status before acting on it.
    return reply && upstox::confirms_order(*reply, order_id);
  });
}

bool UpstoxBroker::exit_position(const std::string& symbol, int qty, std::optional<int> side) {
  _check_token_before_request();
  return _guarded("exit_position", false, [&]() -> bool {
    if (symbol.empty() || qty <= 0) return false;
    // True means that the exit order got an id, not that it was filled. `place_order` repeats the
    // token check and has its own guard.
    return place_order(exit_order_request(*this, symbol, qty, side)).has_value();
  });
}

bool UpstoxBroker::add_stoploss(const OrderRequest& request) {
  _check_token_before_request();
  return _guarded("add_stoploss", false, [&]() -> bool {
    // Only success is reported and the new order's id is dropped. A caller that wants to remove
    // the stop later has to find the id, for instance in the order book.
    return place_order(stoploss_order_request(*this, request)).has_value();
  });
}

bool UpstoxBroker::remove_stoploss(const std::string& order_id) {
  _check_token_before_request();
  // The stop was placed as an ordinary order, so an ordinary cancel removes it.
  return cancel_order(order_id);
}

bool UpstoxBroker::sell_at_current(const std::string& symbol, int qty) {
  _check_token_before_request();
  return _guarded("sell_at_current", false, [&]() -> bool {
    // The order passes through `_place`, whose refusal of an empty symbol or non-positive quantity
    // applies here too.
    return place_order(market_sell_request(*this, symbol, qty)).has_value();
  });
}

// Shared path for list reads. `row` converts one broker row, `op` names the read, `context` names
// the call and `what` completes the failure text. Failures keep their reason, so they stay
// distinct from a list with no rows.
RowsRead UpstoxBroker::_read_rows(const upstox::WireRequest& request, Json (*row)(const Json&), const std::string& op,
                                  const std::string& context, std::string_view what) {
  _check_token_before_request();
  return _read<std::vector<Json>>(op, [&]() -> RowsRead {
    if (!client_.get()) return RowsRead::failed("no session");
    ReadFailure failure;
    const auto reply = _call(failure.watch([&] { return _send(request); }), context);
    if (!reply) return RowsRead::failed(failure.reason());
    // Empty only when the reply holds no usable list. A list with no rows is a valid answer and
    // goes through as a success.
    auto rows = upstox::answered_rows(*reply);
    if (!rows) return RowsRead::failed("reply holds no " + std::string(what));
    for (Json& r : *rows) r = row(r);
    return RowsRead::of(std::move(*rows));
  });
}

// "No positions" and "could not read positions" look the same here. Code that acts on an empty
// list should call `read_positions`.
std::vector<Json> UpstoxBroker::get_positions() { return read_positions().answer.value_or(std::vector<Json>{}); }

RowsRead UpstoxBroker::read_positions() {
  return _read_rows(upstox::positions_request(), upstox::position_row, "read_positions", "get_positions",
                    "position list");
}

// A failed read gives an empty list here as well; `read_orderbook` tells the two apart.
std::vector<Json> UpstoxBroker::get_orderbook() { return read_orderbook().answer.value_or(std::vector<Json>{}); }

RowsRead UpstoxBroker::read_orderbook() {
  return _read_rows(upstox::orderbook_request(), upstox::orderbook_row, "read_orderbook", "get_orderbook",
                    "order list");
}

OrderStatus UpstoxBroker::get_current_order_status(const std::string& order_id) {
  _check_token_before_request();
  return _guarded("get_current_order_status", std::nullopt, [&]() -> OrderStatus {
    if (order_id.empty() || !client_.get()) return std::nullopt;
    const auto reply = _call([&] { return _send(upstox::order_details_request(order_id)); }, "order_status");
    if (!reply) return std::nullopt;
    const auto data = upstox::data_of(*reply);
    if (!data || !data->is_object()) return std::nullopt;
    const Json status = data->value("status", Json());
    // A missing, non-text or blank status gives no answer, so an unclear reply is never mapped to
    // a status code.
    if (!status.is_string() || trim(status.get_ref<const std::string&>()).empty()) return std::nullopt;
    return upstox::order_status_code(status.get<std::string>());
  });
}

std::optional<double> UpstoxBroker::get_fill_price(const std::string& broker_order_id) {
  _check_token_before_request();
  // TokenExpiredError too gives nothing: best effort after the first check.
  return _best_effort("get_fill_price", std::nullopt, [&]() -> std::optional<double> {
    if (broker_order_id.empty() || !client_.get()) return std::nullopt;
    const auto reply =
        _call([&] { return _send(upstox::order_details_request(broker_order_id)); }, "get_fill_price");
    if (!reply) return std::nullopt;
    const auto data = upstox::data_of(*reply);
    if (!data) return std::nullopt;
    return upstox::fill_price(*data);
  });
}

bool UpstoxBroker::is_connected() {
  try {
    // Spares a network call when the token is known to have expired. Otherwise the test is a real
    // profile request, so polling this method costs traffic.
    if (is_token_expired()) return false;
    return get_profile().has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// ------------------------------------------------------------------ session

std::string UpstoxBroker::get_login_url() const { return upstox::login_url(api_host(), api_key, redirect_uri); }

std::optional<std::string> UpstoxBroker::generate_session(const std::string& auth_code) {
  return _best_effort("generate_session", std::nullopt, [&]() -> std::optional<std::string> {
    // Uses its own HTTP client because `client_` exists only once there is a token. The exchange
    // is attempted once, without `_call`.
    HttpClient http;
    const HttpResponse res =
        http.send(upstox::token_exchange_request(api_host(), auth_code, api_key, api_secret, redirect_uri));
    // Transport failures and HTTP errors are told apart only for the log; both end in an empty
    // result.
    if (!res.transport_ok()) throw std::runtime_error(res.describe());
    if (!res.ok()) throw std::runtime_error(fmt::format("HTTP {}: {}", res.status, upstox::error_summary(res.body)));
    const auto body = res.json();
    // A successful reply without a non-empty text token returns nothing before any state changes,
    // so an earlier session stays in place.
    if (!body || !body->is_object() || !key_in(*body, "access_token").is_string() ||
        key_in(*body, "access_token").get<std::string>().empty())
      return std::nullopt;
    const std::string token = key_in(*body, "access_token").get<std::string>();
    const DateTime issued = ist_now();
    // The broker ends every token at 03:30 the next morning, whenever it was made.
    const DateTime expires = next_session_end(issued, 3, 30);
    // The token is put to use in this adapter before it is saved. If the save fails, the method
    // returns nothing although this process already works with the new token; a restart would not
    // find it.
    _use_token(token);
    _token_times.set(expires, issued);
    _build_client(token);
    if (!tokens().save_token(token, "", issued.isoformat(), expires.isoformat()))
      throw std::runtime_error("the token record could not be saved");
    log().info("UpstoxBroker: session generated and token saved");
    return token;
  });
}

// ------------------------------------------------------------------ feed

// One feed session. Socket callbacks hold this object (weakly), never the adapter.
struct UpstoxBroker::Feed : FeedBase {
  using FeedBase::FeedBase;
  // Copied when the handle is created. `ws_connect` authorises with this copy, whatever token the
  // adapter holds by then.
  std::string token;

  std::mutex mutex;  // socket and subscribed keys
  // Null until `ws_connect` publishes it, which tells `ws_subscribe` to store keys without
  // sending.
  std::shared_ptr<WsClient> ws;
  // The wanted subscriptions, which may be filled before the socket exists. `ws_connect` sends
  // what is here at that time.
  std::vector<std::string> keys;
  // Atomic, so request ids stay distinct without taking the mutex. The first one is "kv-1".
  std::atomic<unsigned> guid{0};

  // Returns a copy, so that sending or closing happens without holding the mutex.
  std::shared_ptr<WsClient> socket() {
    std::lock_guard lock(mutex);
    return ws;
  }
  std::string next_guid() { return fmt::format("kv-{}", ++guid); }

  // With a typed listener: frames straight into ticks (socket thread only).
  TickSink on_typed_tick;
  TickSink open_sink;  // on_typed_tick while the feed is open
  upstox::FeedDecoder decoder;

  // Must run before the socket is connected, as `handle_frame` reads the sinks without a lock. The
  // lambda holds a plain `this`, which is valid because it lives inside the same object. An empty
  // sink leaves `open_sink` empty and so selects the JSON route.
  void set_typed_sink(TickSink sink) {
    on_typed_tick = std::move(sink);
    if (on_typed_tick) open_sink = [this](NormalizedTick& tick) {
      if (!closed) on_typed_tick(tick);
    };
  }

  void handle_frame(std::string_view data, bool binary) {
    // Feed data comes as binary frames, so text frames are ignored.
    if (closed || !binary) return;
    // The typed route replaces the JSON one: `on_tick` is not called when a typed sink is set. A
    // bad frame is dropped and the session goes on, but ticks delivered before the error are not
    // taken back.
    if (open_sink) {
      try {
        decoder.decode(data, open_sink);
      } catch (const std::exception& e) {
        log.warning("[UpstoxBroker] feed frame dropped: {}", e.what());
      }
      return;
    }
    std::vector<Json> messages;
    try {
      messages = upstox::decode_feed_frame(data);
    } catch (const std::exception& e) {
      log.warning("[UpstoxBroker] feed frame dropped: {}", e.what());
      return;
    }
    for (const auto& m : messages) {
      // Tested before each message because a callback may disconnect the feed while the frame is
      // still being worked through.
      if (closed) return;
      if (on_tick) on_tick(m);
    }
  }
};

WsHandle UpstoxBroker::create_websocket(TickCallback on_tick, ConnectCallback on_connect, CloseCallback on_close,
                                        ErrorCallback on_error) {
  // With a null typed sink, the feed delivers JSON messages through `on_tick`.
  return create_typed_websocket(nullptr, std::move(on_tick), std::move(on_connect), std::move(on_close),
                                std::move(on_error));
}

// Prepares a handle only; no socket is opened until `ws_connect`. A missing token or a failed
// recovery gives a null handle, which the other `ws_` methods ignore.
WsHandle UpstoxBroker::create_typed_websocket(TickSink on_typed_tick, TickCallback on_tick, ConnectCallback on_connect,
                                              CloseCallback on_close, ErrorCallback on_error) {
  return _best_effort("create_websocket", nullptr, [&]() -> WsHandle {
    const std::optional<std::string> token = state_ ? state_->token() : std::nullopt;
    if (!token || token->empty()) {
      log().error("UpstoxBroker.create_websocket: no access_token — call login first");
      return nullptr;
    }
    if (is_token_expired()) {
      try {
        _handle_token_expired("Cannot create websocket with expired token", _recovery_callback());
      } catch (const TokenExpiredError& e) {
        // Caught here so that the caller gets a null handle and not an exception.
        log().error("[UpstoxBroker.create_websocket] {}", e.what());
        return nullptr;
      }
    }
    // An earlier `ws_disconnect` leaves this flag set, and `ws_connect` would then return at once.
    _ws_closed = false;
    auto feed = std::make_shared<Feed>(
        FeedCallbacks{std::move(on_tick), std::move(on_connect), std::move(on_close), std::move(on_error)}, log());
    feed->token = *token;
    feed->set_typed_sink(std::move(on_typed_tick));
    // Remembered by the adapter so that `cleanup` can close the feed even if the caller never
    // disconnects.
    _ws_streamer.set(feed);
    return feed;
  });
}

void UpstoxBroker::ws_connect(const WsHandle& handle) {
  // A null handle, or one from another adapter type, casts to null and is ignored.
  auto feed = std::dynamic_pointer_cast<Feed>(handle);
  if (!feed || feed->closed || _ws_closed) return;
  try {
    // The one-time address of the feed; it carries its own credential.
    HttpClient http;
    const HttpResponse res =
        http.send(upstox::to_http(upstox::feed_authorize_request(), api_host(), order_host(), feed->token));
    const Json reply = reply_json(res);
    const auto data = upstox::data_of(reply);
    std::string url;
    if (data && data->is_object()) {
      url = data->value("authorized_redirect_uri", std::string());
      // The address field is accepted in either spelling, with the snake-case name tried first.
      if (url.empty()) url = data->value("authorizedRedirectUri", std::string());
    }
    if (url.empty()) throw std::runtime_error("feed authorisation gave no address");

    // The feed owns the socket and the socket owns these callbacks. Strong pointers would form a
    // cycle that never frees either, and a weak one also turns late callbacks into no-ops.
    std::weak_ptr<Feed> weak = feed;
    WsOptions options;
    options.url = url;
    options.thread_name = "UpstoxFeed";
    WsCallbacks cb;
    cb.on_open = [weak] {
      auto f = weak.lock();
      if (f && !f->closed && f->on_connect) f->on_connect();
    };
    cb.on_message = [weak](std::string_view data, bool binary) {
      if (auto f = weak.lock()) f->handle_frame(data, binary);
    };
    // Once the feed is marked closed this stays silent, because `ws_disconnect` makes its own
    // report; otherwise the listener would hear of the same close twice.
    cb.on_close = [weak](int, const std::string&) {
      auto f = weak.lock();
      if (f && !f->closed && f->on_close) f->on_close("connection closed");
    };
    cb.on_error = [weak](const std::string& error) {
      auto f = weak.lock();
      if (f && !f->closed && f->on_error) f->on_error(error);
    };
    auto ws = std::make_shared<WsClient>(std::move(options), std::move(cb));
    std::vector<std::string> pending;
    {
      std::lock_guard lock(feed->mutex);
      // A disconnect may have come during the authorisation request. It sets `closed` before
      // reading the socket under this mutex, so either this line sees the flag or the disconnect
      // sees the new socket and closes it.
      if (feed->closed) return;
      feed->ws = ws;
      pending = feed->keys;
    }
    if (!ws->connect()) throw std::runtime_error(ws->last_error());
    // Keys subscribed before the socket existed go out right after the upgrade.
    if (!pending.empty()) ws->send_binary(upstox::feed_request("sub", pending, "full", feed->next_guid()));
  } catch (const std::exception& e) {
    log().error("[UpstoxBroker.ws_connect] {}", redact(e.what()));
  }
}

void UpstoxBroker::ws_subscribe(const WsHandle& handle, const std::vector<std::string>& symbols) {
  auto feed = std::dynamic_pointer_cast<Feed>(handle);
  if (!feed || symbols.empty() || feed->closed || _ws_closed) return;
  try {
    std::vector<std::string> keys;
    // Symbols that cannot be resolved are skipped, and two symbols with the same key are sent
    // once.
    for (const auto& s : symbols)
      if (!s.empty())
        if (auto k = _resolve_upstox_key(s); k && std::find(keys.begin(), keys.end(), *k) == keys.end())
          keys.push_back(*k);
    if (keys.empty()) {
      log().warning("UpstoxBroker.ws_subscribe: no valid instrument keys");
      return;
    }
    std::shared_ptr<WsClient> ws;
    {
      std::lock_guard lock(feed->mutex);
      // Keys are recorded whether or not a socket exists, without duplicates, and the socket is
      // read under the same lock.
      for (const auto& k : keys)
        if (std::find(feed->keys.begin(), feed->keys.end(), k) == feed->keys.end()) feed->keys.push_back(k);
      ws = feed->ws;
    }
    // Without a socket nothing is sent yet; the stored keys go out from `ws_connect`.
    if (ws && !ws->send_binary(upstox::feed_request("sub", keys, "full", feed->next_guid())))
      throw std::runtime_error("feed socket is not open");
    log().info("UpstoxBroker: subscribed {} instrument keys", keys.size());
  } catch (const std::exception& e) {
    log().error("[UpstoxBroker.ws_subscribe] {}", redact(e.what()));
  }
}

void UpstoxBroker::ws_unsubscribe(const WsHandle& handle, const std::vector<std::string>& symbols) {
  auto feed = std::dynamic_pointer_cast<Feed>(handle);
  if (!feed || symbols.empty() || feed->closed || _ws_closed) return;
  try {
    std::vector<std::string> keys;
    for (const auto& s : symbols)
      if (!s.empty())
        if (auto k = _resolve_upstox_key(s)) keys.push_back(*k);
    if (keys.empty()) return;
    std::shared_ptr<WsClient> ws;
    {
      std::lock_guard lock(feed->mutex);
      // Removed from the stored list before sending, so a connection made later does not subscribe
      // to them again.
      for (const auto& k : keys) std::erase(feed->keys, k);
      ws = feed->ws;
    }
    if (ws && !ws->send_binary(upstox::feed_request("unsub", keys, "", feed->next_guid())))
      throw std::runtime_error("feed socket is not open");
  } catch (const std::exception& e) {
    log().error("[UpstoxBroker.ws_unsubscribe] {}", redact(e.what()));
  }
}

namespace {
constexpr std::string_view UPSTOX_CLOSE_ERROR = "[UpstoxBroker] disconnect error: ";
}  // namespace

void UpstoxBroker::ws_disconnect(const WsHandle& handle) {
  auto feed = std::dynamic_pointer_cast<Feed>(handle);
  if (!feed) return;
  feed_disconnect_step(log(), "UpstoxBroker", "[UpstoxBroker.ws_disconnect] ", [&] {
    _ws_closed = true;
    // `exchange` tells the first caller from later ones, so a repeated disconnect does not report
    // the close again. Setting the flag before closing the socket also silences the callbacks that
    // the close sets off.
    const bool first = !feed->closed.exchange(true);
    if (!close_feed_socket(log(), feed->socket(), UPSTOX_CLOSE_ERROR)) log().warning("[UpstoxBroker] disconnect timed out");
    _ws_streamer.reset_if(feed);
    // Reported last, after the socket has been dealt with and the adapter has been asked to let go
    // of the feed.
    if (first) report_closed_by_user(log(), feed->on_close, "UpstoxBroker");
  });
}

void UpstoxBroker::cleanup() {
  feed_cleanup_step(log(), "UpstoxBroker", "[UpstoxBroker] Error during WebSocket cleanup: ", [&] {
    _ws_closed = true;
    // Runs from the destructor as well as on request. Unlike `ws_disconnect`, it does not call the
    // listener's `on_close`, and the flag set below keeps the socket callbacks quiet too.
    if (auto feed = _ws_streamer.take()) {
      feed->closed = true;
      if (!close_feed_socket(log(), feed->socket(), UPSTOX_CLOSE_ERROR))
        log().warning("[UpstoxBroker] WebSocket disconnect timed out");
    }
  });
}

std::optional<NormalizedTick> UpstoxBroker::normalize_tick(const RawFeedMessage& message) {
  // Passes the adapter-wide closed flag along, so the shared helper can take it into account
  // before a message is converted.
  return normalize_open_feed(_ws_closed, log(), "UpstoxBroker",
                             [&] { return upstox::normalize_feed_message(message); });
}

// ------------------------------------------------------------------ registration

void register_upstox_broker() {
  // The name is the one that the constructor gives as the adapter's own id; keep the two the same.
  BrokerFactory::register_adapter<UpstoxBroker>("upstox");
}

}  // namespace kestrelvane

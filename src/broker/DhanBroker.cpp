/*
 * Serves the adapter's account, candle, quote, order and feed operations over the broker's REST
 * and socket interfaces. A typical request checks the token, enters a guard, resolves the symbol
 * to an Instrument and sends a WireRequest through _call to _send; the dhan:: functions build
 * requests and decode replies. Resolution draws on one instrument master shared by the process and
 * on a cache per adapter. The session is a RestClient that token recovery replaces whole. A feed
 * starts as a Feed handle, gets its socket at the first ws_subscribe, and ends through
 * ws_disconnect or cleanup.
 */
#include "broker/DhanBroker.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <stdexcept>

#include "Utils/OptionSymbolBuilder.h"
#include "Utils/http_client.h"
#include "Utils/json_read.h"
#include "Utils/logging.h"
#include "Utils/redact.h"
#include "Utils/text.h"
#include "Utils/time_utils.h"
#include "Utils/ws_client.h"
#include "broker/BrokerFactory.h"
#include "broker/broker_hosts.h"
#include "broker/adapter_support.h"
#include "broker/order_book_row.h"
#include "broker/brokerage_setting.h"
#include "data/trade_state.h"
#include "db/settings_crud.h"

namespace kestrelvane {

namespace {

// For the process-wide instrument master, which no adapter owns.
const Logger& dhan_log() {
  static const Logger logger = get_logger("broker.dhan");
  return logger;
}

std::string dhan_rest_host() { return broker_host("dhan", "rest", dhan::DEFAULT_REST_HOST); }

// Gives nothing when the row is no object or lacks the key, so a caller can tell a missing number
// from a zero. with_reconciliation keeps that difference for prices and turns it into 0 for
// quantities.
std::optional<double> number_of(const Json& row, const char* key) {
  if (!row.is_object() || !row.contains(key)) return std::nullopt;
  return to_decimal(row[key]);
}

// Derived from the segment alone: the index segment gives INDEX, a segment name containing FNO
// gives OPTIDX, and what is left counts as EQUITY. Candle requests carry the result.
std::string instrument_type(const dhan::Instrument& i) {
  if (i.segment == dhan::IDX_I) return "INDEX";
  return i.segment.find("FNO") != std::string::npos ? "OPTIDX" : "EQUITY";
}

// The tests run from the surest evidence to the weakest: exception kind, then HTTP status, then
// words in the text. The order matters, since a 503 whose text mentions an invalid token is
// retried as a server error and does not count as an expired session.
CallVerdict dhan_triage(const std::exception& e, int attempt) {
  const std::string n = std::to_string(attempt);
  if (is_network_failure(e))
    return CallVerdict::retry("Network error, retry " + n + ": " + redact(e.what()), may_have_reached(e));
  // A 5xx answer does not show whether the broker acted on the request, so the verdict carries
  // true (may have reached it). The rate-limit verdict below carries false.
  if (auto* http = dynamic_cast<const BrokerHttpError*>(&e); http && http->status >= 500)
    return CallVerdict::retry("Server error, retry " + n + ": " + redact(e.what()), true);
  const std::string text = failure_text(e);
  if (contains_word(text, "unauthori") || contains_word(text, "invalid token"))
    return CallVerdict::token_expired(redact(e.what()));
  if (contains_word(text, "rate") || contains_word(text, "throttl"))
    return CallVerdict::retry("Rate limited, retry " + n, false);
  return CallVerdict::give_up(redact(e.what()));
}

// resolve_instrument formats the same YYYY-MM-DD form by hand, so both callers of
// ScripMaster::option pass dates alike; change the two together.
std::string day_text(const DateTime& t) { return t.strftime("%Y-%m-%d"); }

// The mutex guards both other fields. The master is const once stored and handed out by shared
// pointer, so a caller can go on reading its copy without the lock, even after a reset.
struct DhanMasterSlot {
  std::mutex mutex;
  std::shared_ptr<const dhan::ScripMaster> master;
  std::optional<Instant> failed_at;  // last failed load
};
// After a failed load the next attempt waits this long, so that look-ups (an
// order's among them) do not each wait for a download that keeps failing.
constexpr std::chrono::seconds MASTER_RETRY_AFTER{60};
DhanMasterSlot& dhan_master_slot() {
  static DhanMasterSlot slot;
  return slot;
}

}  // namespace

// Client id and token are filled in before the object is published and not changed afterwards, so
// a thread holding the pointer sees a matching pair. A new token means a new RestClient.
struct DhanBroker::RestClient {
  HttpClient http;
  std::string client_id;
  std::string token;
};

// ------------------------------------------------------------------ construction

DhanBroker::DhanBroker(TradeState* state, std::shared_ptr<BrokerageSetting> setting)
    : BrokerAdapter({"dhan", "DhanBroker", "[DhanBroker.", "[DhanBroker.DhanBroker] ", ""}, state, std::move(setting)) {
  _construct([&] {
    client_id_ = std::string(trim(credentials_.client_id));
    std::string token(trim(credentials_.secret_key));
    const Json record = tokens().get();
    // The stored record wins over the configured secret_key: with secret_key "A" and a record
    // holding "B", the client is built with "B". A missing, empty or non-string access_token
    // leaves "A" in use.
    if (const Json access = record.value("access_token", Json()); access.is_string() && !access.get<std::string>().empty())
      token = access.get<std::string>();
    // Checked after the record was read, so an empty secret_key is accepted when a stored token
    // exists.
    if (client_id_.empty() || token.empty())
      throw std::invalid_argument("Dhan client_id and access_token (secret_key) are required.");
    _build_client(token);
    _use_token(token);
    _read_token_times();
    // An expired token only warns; construction goes through, and _on_token_recovered can swap in
    // a working client later.
    if (is_token_expired()) log().warning("DhanBroker: token is expired");
    log().info("DhanBroker initialized for client {}", client_id_);
  });
}

// In a destructor this call binds to this class's own cleanup(), so feeds still held are closed
// while the members they need exist.
DhanBroker::~DhanBroker() { cleanup(); }

void DhanBroker::_read_token_times() {
  const Json record = tokens().get();
  auto expiry = read_token_time(log(), record.value("expires_at", Json()), "expiry");
  auto issued = read_token_time(log(), record.value("issued_at", Json()), "issued at");
  // Without a readable expiry the token counts as issued now and valid for TOKEN_VALIDITY_HOURS. A
  // stored issue time is replaced too, so that the two times always belong together.
  if (!expiry) {
    issued = ist_now();
    expiry = *issued + std::chrono::hours(TOKEN_VALIDITY_HOURS);
  }
  _token_times.set(std::move(expiry), std::move(issued));
}

// The client is completed first and published last. A request already under way keeps the old
// client through its own shared pointer and finishes with the old token.
void DhanBroker::_build_client(const std::string& token) {
  auto client = std::make_shared<RestClient>();
  client->client_id = client_id_;
  client->token = token;
  client_.set(std::move(client));
}

// Reads the token back from the store instead of receiving it, so the new record must be saved
// before this runs. Failures are logged and go no further.
void DhanBroker::_on_token_recovered() {
  log().info("[DhanBroker] Token recovered, reloading from DB");
  try {
    const std::string token = tokens().get_access_token();
    // With no stored token the present client and token times stay as they are.
    if (token.empty()) return;
    _build_client(token);
    _use_token(token);
    _read_token_times();
    log().info("[DhanBroker] Dhan client re-initialized with new token");
  } catch (const std::exception& e) {
    log().error("[DhanBroker._on_token_recovered] {}", redact(e.what()));
  }
}

// ------------------------------------------------------------------ requests

Json DhanBroker::_send(const dhan::WireRequest& request) const {
  // Holds its own reference for the whole request, so a recovery that replaces client_ meanwhile
  // cannot free the client in use.
  const auto client = client_.get();
  if (!client) throw std::runtime_error("Dhan client is not available");
  // The envelope gives replies one shape with status, remarks and data, which is_ok, remarks_text
  // and the readers of "data" rely on. A refusal comes back as such an envelope, so callers must
  // test is_ok.
  return dhan::envelope(client->http.send(dhan::to_http(request, dhan_rest_host(), client->client_id, client->token)));
}

// Turns only a rejected session into an exception. Another refusal passes through silently, and
// the caller still has to handle it.
void DhanBroker::_check_token_error(const Json& reply) {
  if (dhan::session_rejected(reply)) throw TokenExpiredError(dhan::remarks_text(reply));
}

CallVerdict DhanBroker::_triage(const std::exception& e, int attempt) const { return dhan_triage(e, attempt); }

// ------------------------------------------------------------------ instruments

std::shared_ptr<const dhan::ScripMaster> DhanBroker::scrip_master() {
  // The slot stays locked during the download, so callers arriving meanwhile wait and then find
  // the finished master instead of starting a second download. The result can be null, which
  // callers must handle.
  DhanMasterSlot& slot = dhan_master_slot();
  std::lock_guard lock(slot.mutex);  // one loader for the whole process
  if (slot.master) return slot.master;
  // After a failure at 10:00:00, calls up to 10:00:59 return null at once, and the first one from
  // 10:01:00 on tries the download again.
  if (slot.failed_at && now_utc() - *slot.failed_at < MASTER_RETRY_AFTER) return nullptr;
  try {
    HttpClient http;
    HttpRequest request;
    request.url = broker_host("dhan", "instruments", dhan::DEFAULT_INSTRUMENT_HOST) + std::string(dhan::SCRIP_MASTER_PATH);
    request.timeout = std::chrono::seconds(120);
    const HttpResponse reply = http.send(request);
    if (!reply.ok()) throw std::runtime_error(reply.describe(200));
    std::istringstream in(reply.body);
    slot.master = dhan::ScripMaster::parse(in);
    // Reached only after the parse went through, so a recorded failure is dropped only when a load
    // has succeeded.
    slot.failed_at.reset();
    dhan_log().info("DhanBroker: instrument master loaded");
  } catch (const std::exception& e) {
    // The time is taken when the attempt ends, not when it began, so a download that hung until
    // its timeout is still followed by the full pause.
    slot.failed_at = now_utc();
    dhan_log().error("DhanBroker: failed to load instruments: {}", redact(e.what()));
  }
  return slot.master;
}

void DhanBroker::reset_scrip_master(ResetKey) {
  DhanMasterSlot& slot = dhan_master_slot();
  std::lock_guard lock(slot.mutex);
  // Holders of the old master keep it alive until they let go. The instrument caches of existing
  // adapters are not touched, so symbols already resolved keep their answers.
  slot.master.reset();
  // Clearing the failure time as well lets the next look-up download at once instead of waiting
  // out the pause.
  slot.failed_at.reset();
}

// Takes three kinds of symbol after a cache miss: a numeric security id, an index name, or a
// contract name looked up in the master. A failed look-up is not cached, so the same symbol is
// tried afresh next time.
std::optional<dhan::Instrument> DhanBroker::resolve_instrument(const std::string& symbol) {
  if (symbol.empty()) return std::nullopt;
  {
    // The cache lock is released before the master is asked for; otherwise one slow download would
    // block threads whose symbols are already cached.
    std::lock_guard lock(cache_mutex_);
    if (auto it = instrument_cache_.find(symbol); it != instrument_cache_.end()) return it->second;
  }
  // Splits at the first colon: "NFO:12345" gives prefix "NFO" and bare "12345". Without a colon
  // the prefix is empty and the whole symbol is bare.
  const auto colon = symbol.find(':');
  const std::string prefix = colon == std::string::npos ? "" : symbol.substr(0, colon);
  const std::string bare = colon == std::string::npos ? symbol : symbol.substr(colon + 1);
  std::optional<dhan::Instrument> found;
  bool keep = true;
  if (all_digits(bare)) {
    // A security id already; its segment comes from the master, else from the prefix.
    std::optional<std::string> segment;
    if (auto master = scrip_master()) segment = master->segment_of(bare);
    else keep = false;  // a guessed segment is not remembered past a master that could not be read
    // The prefix counts only when the master does not give a segment: "BFO:12345" then becomes
    // BSE_FNO, while "12345" without a prefix becomes NSE_FNO.
    if (!segment) {
      if (prefix == "BFO" || prefix == dhan::BSE_FNO) segment = std::string(dhan::BSE_FNO);
      else if (prefix == "BSE" || prefix == dhan::BSE_EQ) segment = std::string(dhan::BSE_EQ);
      else if (prefix == dhan::NSE_EQ || prefix == dhan::IDX_I) segment = prefix;
      else segment = std::string(dhan::NSE_FNO);
    }
    found = dhan::Instrument{bare, *segment};
  } else if (const auto index = dhan::index_name(symbol)) {
    // An index resolves even without a master, through its built-in id in the index segment. The
    // default id is dereferenced unchecked, so each name that index_name yields needs an entry in
    // default_index_id.
    const auto master = scrip_master();
    found = master ? master->index(*index) : std::nullopt;
    if (!found) found = dhan::Instrument{*dhan::default_index_id(*index), std::string(dhan::IDX_I)};
  } else if (const auto master = scrip_master()) {
    // The exact trading symbol is tried first. Only when it is not listed is the name parsed into
    // underlying, expiry, strike and option type and looked up by those parts.
    found = master->by_trading_symbol(bare);
    if (!found)
      if (const auto core = dhan::parse_compact_core(bare)) {
        if (core->day > 0) {
          // A core with a day names one exact expiry: year 2025, month 1, day 9 gives
          // "2025-01-09". The zero padding is needed to match the date form that day_text
          // produces.
          const std::string date = fmt::format("{:04d}-{:02d}-{:02d}", core->year, core->month, core->day);
          found = master->option(core->underlying, date, core->strike, core->option_type);
        } else {
          // A core without a day is looked up by year and month, and the master settles which
          // expiry that is.
          found = master->monthly_option(core->underlying, core->year, core->month, core->strike, core->option_type);
        }
      }
  }
  if (!found) {
    log().warning("DhanBroker: security_id not found for {}", symbol);
    return std::nullopt;
  }
  if (keep) {
    std::lock_guard lock(cache_mutex_);
    // If another thread resolved the same symbol meanwhile, emplace keeps its entry, and this call
    // still returns its own result.
    instrument_cache_.emplace(symbol, *found);
  }
  return found;
}

// Tries the contract's parts in the master, then its compact core through resolve_instrument, and
// at last returns the core itself. The result is therefore normally a numeric security id, which
// resolve_instrument accepts when it is passed back in, but callers must not rely on it being
// digits.
std::optional<std::string> DhanBroker::_params_to_symbol(const OptionParams* params) {
  if (!params) return std::nullopt;
  if (const auto master = scrip_master())
    if (auto inst = master->option(params->underlying, day_text(params->expiry_date), params->strike,
                                   params->option_type))
      return inst->security_id;
  if (auto inst = resolve_instrument("NFO:" + params->compact_core)) return inst->security_id;
  log().warning("[DhanBroker._params_to_symbol] security_id not found for {} — returning compact core as fallback",
                params->compact_core);
  return params->compact_core;
}

// Makes no token check and needs no client: the contract comes from OptionSymbolBuilder and its id
// from the instrument master, not from the broker session.
std::optional<std::string> DhanBroker::build_option_symbol(const std::string& underlying, double spot_price,
                                                           const std::string& option_type, int weeks_offset,
                                                           int lookback_strikes) {
  return _guarded("build_option_symbol", std::nullopt, [&]() -> std::optional<std::string> {
    const auto params =
        OptionSymbolBuilder::get_option_params(underlying, spot_price, option_type, weeks_offset, lookback_strikes);
    if (!params) return std::nullopt;
    return _params_to_symbol(&*params);
  });
}

// ------------------------------------------------------------------ account

std::optional<Json> DhanBroker::get_profile() {
  // The check stands outside the guard, here and in the operations below, so an exception it
  // throws reaches the caller instead of becoming the fallback value.
  _check_token_before_request();
  return _guarded("get_profile", std::optional<Json>{}, [&]() -> std::optional<Json> {
    if (!client_.get()) return std::nullopt;
    // A fund-limits request serves as the profile: an accepted one shows that the session works.
    // The caller gets the whole envelope, not only its data, and is_connected depends on this
    // call.
    auto reply = _call([this] { return _send(dhan::fund_limits_request()); }, "get_profile");
    if (reply && dhan::is_ok(*reply)) return reply;
    return std::nullopt;
  });
}

// A failed read looks like a balance of 0.0 here. Code that must tell the two apart needs
// read_balance.
double DhanBroker::get_balance(double capital_reserve) { return read_balance(capital_reserve).answer.value_or(0.0); }

BalanceRead DhanBroker::read_balance(double capital_reserve) {
  _check_token_before_request();
  return _read<double>("read_balance", [&]() -> BalanceRead {
    if (!client_.get()) return BalanceRead::failed("no session");
    ReadFailure failure;
    // _call gives nothing on failure and so loses the cause. The watch wrapper around the send
    // notes it, and failure.reason() gives it back for the answer.
    const auto reply = _call(failure.watch([this] { return _send(dhan::fund_limits_request()); }), "get_balance");
    if (!reply) return BalanceRead::failed(failure.reason());
    if (!dhan::is_ok(*reply)) return BalanceRead::failed("refused: " + dhan::remarks_text(*reply));
    // A negative reserve frees nothing.
    return balance_answer(dhan::available_balance(key_in(*reply, "data")), std::max(capital_reserve, 0.0),
                          "availabelBalance");
  });
}

// ------------------------------------------------------------------ candles

std::optional<CandleFrame> DhanBroker::_candles(const dhan::Instrument& instrument, const dhan::IntervalPlan& plan,
                                                int days, const std::string& context) {
  // Daily plans take one request and are returned as decoded. Intraday plans are fetched in
  // windows, joined in time order and then resampled to the wanted bar length.
  const DateTime now = ist_now();
  // Days are counted back in blocks of 24 hours from now; a negative count is treated as 0, which
  // leaves today.
  const DateTime first = now - std::chrono::hours(24 * std::max(days, 0));
  dhan::CandleQuery q;
  q.instrument = instrument;
  q.instrument_type = instrument_type(instrument);
  // Builds on q by reference only through the finished request, so q's dates must be set before
  // each call. A failure and a refusal both come back as nothing.
  auto fetch = [&](const dhan::WireRequest& request) -> std::optional<CandleFrame> {
    const auto reply = _call([&] { return _send(request); }, context);
    if (!reply || !dhan::is_ok(*reply)) return std::nullopt;
    return dhan::decode_candles(key_in(*reply, "data"));
  };
  if (plan.daily) {
    // With days 4 on 10 March, the request runs from 6 March to 11 March, and the exclusive end
    // keeps 10 March in.
    q.from = day_text(first);
    q.to = day_text(now + std::chrono::hours(24));  // the daily request's end is exclusive
    return fetch(dhan::daily_request(q, client_id_));
  }
  q.interval = plan.request_interval;
  // The intraday request spans at most 90 days.
  constexpr int SPAN_DAYS = 90;
  CandleFrame all;
  // With days 120, the first window covers day -120 to day -31 and the second starts at day -30
  // and is cut at now, so two requests are sent. With days 0 the start equals now and one window,
  // today's, is still fetched.
  for (DateTime start = first; start.local() <= now.local(); start = start + std::chrono::hours(24 * SPAN_DAYS)) {
    const DateTime last_day = start + std::chrono::hours(24 * (SPAN_DAYS - 1));
    q.from = day_text(start) + " 00:00:00";
    // The last window ends at the present second instead of at a future date; earlier windows run
    // to the last second of their final day, and the next begins at midnight after it.
    q.to = last_day.local() >= now.local() ? now.strftime("%Y-%m-%d %H:%M:%S") : day_text(last_day) + " 23:59:59";
    const auto part = fetch(dhan::intraday_request(q, client_id_));
    // A window that failed is left out and the others still count, so the joined frame can hold a
    // gap.
    if (!part) continue;
    // Only bars later than the last one kept are added. This drops repeats where windows meet and
    // keeps the times strictly rising.
    for (std::size_t i = 0; i < part->size(); ++i)
      if (all.empty() || part->time[i] > all.time.back()) all.push_back(part->row(i));
  }
  if (all.empty()) return std::nullopt;
  // Resampling needs both the wanted bar length and the length of the bars fetched, in minutes; an
  // interval that is no whole number counts as 1.
  const int source = static_cast<int>(parse_whole(plan.request_interval).value_or(1));
  return dhan::resample(all, plan.bar_minutes, source);
}

std::optional<CandleFrame> DhanBroker::get_history(const std::string& symbol, const std::string& interval,
                                                   int length) {
  _check_token_before_request();
  return _guarded("get_history", std::optional<CandleFrame>{}, [&]() -> std::optional<CandleFrame> {
    if (symbol.empty() || !client_.get()) return std::nullopt;
    const auto instrument = resolve_instrument(symbol);
    if (!instrument) return std::nullopt;
    // Four calendar days are fetched whatever length is, so length can only shorten the result. A
    // caller asking for more bars than those days hold gets fewer.
    auto frame = _candles(*instrument, dhan::interval_plan(interval), 4, "get_history");
    if (!frame || frame->empty()) return std::nullopt;
    if (length <= 0) return frame;  // no cut at all (a cut to nothing would be no candles)
    return frame->tail(length);
  });
}

std::optional<CandleFrame> DhanBroker::get_history_for_timeframe(const std::string& symbol,
                                                                 const std::string& interval, int days) {
  _check_token_before_request();
  return _guarded("get_history_for_timeframe", std::optional<CandleFrame>{}, [&]() -> std::optional<CandleFrame> {
    if (symbol.empty() || !client_.get()) return std::nullopt;
    const auto instrument = resolve_instrument(symbol);
    if (!instrument) return std::nullopt;
    int span = days;
    // The larger bars get a minimum span: "15" with days 5 fetches 60 days, and "240" with days 5
    // fetches 120, which takes two windows in _candles. A longer span from the caller is kept.
    if (interval == "15" || interval == "30" || interval == "60") span = std::max(span, 60);
    if (interval == "120" || interval == "240") span = std::max(span, 120);
    auto frame = _candles(*instrument, dhan::interval_plan(interval), span, "get_history_for_timeframe");
    if (!frame || frame->empty()) return std::nullopt;
    return frame;
  });
}

// ------------------------------------------------------------------ quotes

void DhanBroker::_pace_quotes() {
  // Spaces quote requests at least one second apart across threads. Each caller reserves its time
  // under the lock and sleeps after releasing it, so waiting callers queue up without holding the
  // mutex.
  double wait = 0.0;
  {
    std::lock_guard lock(quote_mutex_);
    const double now = _wall_seconds();
    // Example: the last slot is 100.0. A caller at 100.25 waits 0.75 and stores 101.0; another at
    // 100.5 sees a slot in the future, waits 1.5 and stores 102.0. The value 0 means that no quote
    // was requested yet.
    if (last_quote_time_ > 0.0 && now - last_quote_time_ < 1.0) wait = 1.0 - (now - last_quote_time_);
    last_quote_time_ = now + wait;
  }
  _sleep(wait);
}

std::optional<Json> DhanBroker::_quotes(const std::vector<dhan::Instrument>& instruments, const std::string& context) {
  const dhan::WireRequest request = dhan::quote_request(instruments);
  auto reply = _call(
      [&] {
        // Pacing sits inside the repeated step, so a retry waits for a slot of its own instead of
        // following the failed attempt at once.
        _pace_quotes();
        return _send(request);
      },
      context);
  if (!reply || !dhan::is_ok(*reply)) return std::nullopt;
  return key_in(*reply, "data");
}

std::optional<double> DhanBroker::get_option_current_price(const std::string& option_name) {
  // Takes the same path as a full quote, paced slot included. Nothing is returned both when the
  // quote failed and when it carries no last price.
  const auto quote = get_option_quote(option_name);
  return quote ? quote->ltp : std::nullopt;
}

std::optional<BrokerOptionQuote> DhanBroker::get_option_quote(const std::string& option_name) {
  _check_token_before_request();
  return _guarded("get_option_quote", std::optional<BrokerOptionQuote>{},
                   [&]() -> std::optional<BrokerOptionQuote> {
                     if (option_name.empty() || !client_.get()) return std::nullopt;
                     const auto instrument = resolve_instrument(option_name);
                     if (!instrument) return std::nullopt;
                     // Counted only once the symbol is resolved, so calls that end early do not
                     // use up the request allowance.
                     _check_rate_limit();
                     const auto data = _quotes({*instrument}, "get_option_quote");
                     if (!data) return std::nullopt;
                     return dhan::decode_quote(*data, *instrument);
                   });
}

ChainQuotes DhanBroker::get_option_chain_quotes(const std::vector<std::string>& symbols) {
  _check_token_before_request();
  return _guarded("get_option_chain_quotes", ChainQuotes{}, [&]() -> ChainQuotes {
    if (!client_.get()) return {};
    // Keeps each caller's symbol beside its instrument, because the reply is decoded by instrument
    // while the result is keyed by symbol. Symbols that do not resolve are dropped and simply have
    // no entry in the answer.
    std::vector<std::pair<std::string, dhan::Instrument>> wanted;
    for (const auto& s : symbols)
      if (!s.empty())
        if (auto i = resolve_instrument(s)) wanted.emplace_back(s, *i);
    ChainQuotes out;
    // One request takes at most MAX_QUOTE_IDS instruments; the last batch holds the remainder.
    for (std::size_t start = 0; start < wanted.size(); start += dhan::MAX_QUOTE_IDS) {
      const std::size_t end = std::min(wanted.size(), start + dhan::MAX_QUOTE_IDS);
      std::vector<dhan::Instrument> batch;
      for (std::size_t i = start; i < end; ++i) batch.push_back(wanted[i].second);
      _check_rate_limit();
      const auto data = _quotes(batch, "get_option_chain_quotes");
      // A failed batch costs only its own symbols, so a partial answer is possible and callers
      // must check for each key.
      if (!data) continue;
      for (std::size_t i = start; i < end; ++i)
        if (auto q = dhan::decode_quote(*data, wanted[i].second)) {
          const auto& s = wanted[i].first;
          // Results are keyed without the exchange prefix: a request for "NFO:X" is answered under
          // "X". Two symbols that differ only in prefix share one entry, and the later one stays.
          const auto colon = s.find(':');
          out[colon == std::string::npos ? s : s.substr(colon + 1)] = *q;
        }
    }
    return out;
  });
}

// ------------------------------------------------------------------ orders

std::optional<std::string> DhanBroker::_place(const dhan::OrderFields& fields, const std::string& context,
                                              const std::optional<std::string>& client_tag) {
  // The tag is fixed before the request is built, so repeated attempts carry the same correlation
  // id, and find_order can recognise an order whose reply was lost.
  dhan::OrderFields order = fields;
  order.correlation_id = outgoing_order_tag(client_tag, dhan::TAG_RULE,
                                            [] { return new_order_tag(ORDER_TAG_PREFIX, ORDER_TAG_DIGITS); });
  const dhan::WireRequest request = dhan::place_order_request(order, client_id_);
  // Raw look-up of our tag in today's book (no retry, no slot): any doubt is "unknown".
  auto find_order = [this, tag = order.correlation_id]() -> OrderLookup {
    try {
      const Json book = _send(dhan::orders_request());
      if (!dhan::is_ok(book) || !key_in(book, "data").is_array()) return OrderLookup::unknown();
      // A row counts only when it has both our tag and an order id. It is repacked in the shape of
      // a placement reply, so that id_of below reads either one.
      for (const auto& row : key_in(book, "data"))
        if (row.is_object() && text_of(row.value("correlationId", Json())) == tag && row.contains("orderId"))
          return OrderLookup::found(Json{{"status", "success"},
                                         {"remarks", ""},
                                         {"data", {{"orderId", key_in(row, "orderId")}, {"orderStatus", row.value("orderStatus", Json())}}}});
      // Absent is claimed only after an accepted, well-formed book was read to its end. A wrong
      // "absent" could let the same order be sent twice.
      return OrderLookup::absent();
    } catch (const std::exception&) {
      return OrderLookup::unknown();
    }
  };
  const auto reply = _call([&] { return _send(request); }, context, find_order);
  if (!reply) return std::nullopt;
  if (!dhan::is_ok(*reply)) {
    // A rejected session leaves as an exception at this point; the lines after it handle refusals
    // of the order itself.
    _check_token_error(*reply);
    log().error("[DhanBroker.{}] Order refused: {}", context, dhan::remarks_text(*reply));
    return std::nullopt;
  }
  auto id_of = [](const Json& r) { return text_of(key_in(key_in(r, "data"), "orderId")); };
  std::string id = id_of(*reply);
  // An accepted reply without an order id does not prove that no order exists, so the book is
  // searched by tag before giving up.
  if (id.empty())
    if (const auto found = _look_up_unnamed_order(context, find_order)) id = id_of(*found);
  // Nothing here means that no id is known, although the broker accepted the request. Callers
  // should not take it as proof that no order is in the book.
  if (id.empty()) return std::nullopt;
  log().info("DhanBroker: order placed {}", id);
  return id;
}

std::optional<std::string> DhanBroker::place_order(const OrderRequest& request) {
  _check_token_before_request();
  return _guarded("place_order", std::optional<std::string>{}, [&]() -> std::optional<std::string> {
    if (request.symbol.empty() || !client_.get()) return std::nullopt;
    // A request without a quantity orders 75; an explicit zero or negative quantity is turned away
    // before anything is sent.
    const int qty = request.qty.value_or(75);
    if (qty <= 0) return std::nullopt;
    const auto instrument = resolve_instrument(request.symbol);
    if (!instrument) return std::nullopt;
    dhan::OrderFields o;
    o.security_id = instrument->security_id;
    o.exchange_segment = instrument->segment;
    // A missing side means buy. A given side is compared with side_buy() only, and another value
    // sells, so callers must pass one of the adapter's own side values.
    o.transaction_type = request.side.value_or(side_buy()) == side_buy() ? "BUY" : "SELL";
    o.quantity = qty;
    const int type = request.order_type.value_or(market_order_type());
    o.order_type = type == limit_order_type()              ? "LIMIT"
                   : type == stoploss_market_order_type() ? "STOP_LOSS_MARKET"
                                                           : "MARKET";
    const std::string product = request.product_type.value_or("");
    // An empty product type is treated like a missing one, and both become INTRADAY.
    o.product_type = product.empty() ? "INTRADAY" : product;
    // Prices that were not given go out as 0.0, so a limit or stop order depends on the caller
    // having set them.
    o.price = request.limitPrice.value_or(0.0);
    o.trigger_price = request.stopPrice.value_or(0.0);
    _check_rate_limit();
    return _place(o, "place_order", request.client_tag);
  });
}

bool DhanBroker::modify_order(const ModifyOrderRequest& request) {
  _check_token_before_request();
  return _guarded("modify_order", false, [&]() -> bool {
    if (request.order_id.empty() || !client_.get()) return false;
    dhan::ModifyFields f;
    f.order_id = request.order_id;
    f.price = request.limit_price;
    // The modification always carries a quantity. When the caller gave none, the order is read
    // back and its placed quantity used, at the cost of a further request.
    if (request.qty) {
      f.quantity = *request.qty;
    } else {
      const auto reply = _call([&] { return _send(dhan::order_request(request.order_id)); }, "modify_order");
      const auto order = reply && dhan::is_ok(*reply) ? dhan::order_object(key_in(*reply, "data")) : std::nullopt;
      const auto qty = order ? to_whole(order->value("quantity", Json())) : std::nullopt;
      // A missing, unreadable or non-positive quantity stops the change; sending a guess could
      // resize a live order.
      if (!qty || *qty <= 0) {
        log().warning("[DhanBroker.modify_order] placed quantity of order {} unknown; not modified", request.order_id);
        return false;
      }
      f.quantity = *qty;
    }
    _check_rate_limit();
    const auto reply = _call([&] { return _send(dhan::modify_order_request(f, client_id_)); }, "modify_order");
    // An accepted reply is not enough: it must also confirm this very order id before the change
    // counts as done.
    return reply && dhan::confirms_order(*reply, request.order_id);
  });
}

bool DhanBroker::cancel_order(const std::string& order_id) {
  _check_token_before_request();
  return _guarded("cancel_order", false, [&]() -> bool {
    if (order_id.empty() || !client_.get()) return false;
    _check_rate_limit();
    const auto reply = _call([&] { return _send(dhan::cancel_order_request(order_id)); }, "cancel_order");
    // As with a modification, true requires the reply to confirm the same order id.
    return reply && dhan::confirms_order(*reply, order_id);
  });
}

bool DhanBroker::exit_position(const std::string& symbol, int qty, std::optional<int> side) {
  _check_token_before_request();
  return _guarded("exit_position", false, [&]() -> bool {
    if (symbol.empty() || qty <= 0) return false;
    // True means that the exit order received an id, not that it was filled. The session check is
    // left to place_order, which also resolves the symbol and applies the rate limit.
    return place_order(exit_order_request(*this, symbol, qty, side)).has_value();
  });
}

bool DhanBroker::add_stoploss(const OrderRequest& request) {
  _check_token_before_request();
  return _guarded("add_stoploss", false, [&]() -> bool {
    // The stop-loss is an order of its own, sent through place_order. The caller learns only
    // whether it was placed; its id is not returned.
    return place_order(stoploss_order_request(*this, request)).has_value();
  });
}

bool DhanBroker::remove_stoploss(const std::string& order_id) {
  _check_token_before_request();
  // A stop-loss is cancelled like another order, so order_id must be that of the stop-loss order
  // and not of the position's entry order.
  return cancel_order(order_id);
}

bool DhanBroker::sell_at_current(const std::string& symbol, int qty) {
  _check_token_before_request();
  return _guarded("sell_at_current", false, [&]() -> bool {
    return place_order(market_sell_request(*this, symbol, qty)).has_value();
  });
}

// Keeps the failure kinds apart by reason: no session, no reply, a refusal, or data that is no
// list. An empty list is a successful answer with zero rows.
RowsRead DhanBroker::_read_rows(const dhan::WireRequest& request, const std::string& context, std::string_view what) {
  if (!client_.get()) return RowsRead::failed("no session");
  ReadFailure failure;
  const auto reply = _call(failure.watch([&] { return _send(request); }), context);
  if (!reply) return RowsRead::failed(failure.reason());
  if (!dhan::is_ok(*reply)) return RowsRead::failed("refused: " + dhan::remarks_text(*reply));
  const Json& data = key_in(*reply, "data");
  if (!data.is_array()) return RowsRead::failed("reply holds no " + std::string(what));
  // The rows are copied out because data refers into reply, which ends with this function.
  return RowsRead::of(std::vector<Json>(data.begin(), data.end()));
}

// A failed read looks like an empty list here; code that must not mistake a failure for "no
// positions" needs read_positions.
std::vector<Json> DhanBroker::get_positions() { return read_positions().answer.value_or(std::vector<Json>{}); }

RowsRead DhanBroker::read_positions() {
  _check_token_before_request();
  return _read<std::vector<Json>>("read_positions", [&] {
    return _read_rows(dhan::positions_request(), "get_positions", "position list");
  });
}

namespace {

// The keys the order executor reconciles a lost order by. Contracts are traded
// by security id here, so that is the row's `tradingsymbol`.
Json with_reconciliation(const Json& row) {
  // A row that is no object has no fields to read and is passed on unchanged, so the book keeps
  // its length and order.
  if (!row.is_object()) return row;
  ReconciliationFields f;
  f.order_id = text_of(row.value("orderId", Json()));
  f.tradingsymbol = text_of(row.value("securityId", Json()));
  f.transaction_type = book_side(row.value("transactionType", Json()));
  f.status = dhan::book_status(text_of(row.value("orderStatus", Json())));
  // A missing quantity becomes 0, while the two prices below stay empty, so an unknown price is
  // not taken for a price of zero.
  f.quantity = number_of(row, "quantity").value_or(0.0);
  f.average_price = number_of(row, "averageTradedPrice");
  f.price = number_of(row, "price");
  // This is the correlation id that _place sent, which lets a placed order be matched even when
  // its id never arrived.
  f.client_tag = text_of(row.value("correlationId", Json()));
  f.filled_quantity = number_of(row, "filledQty").value_or(0.0);
  f.placed_at = placed_at_from(row.value("createTime", Json()), "%Y-%m-%d %H:%M:%S");
  return with_reconciliation_fields(row, f);
}

}  // namespace

// As with positions, a failed read gives an empty list; read_orderbook keeps the reason.
std::vector<Json> DhanBroker::get_orderbook() { return read_orderbook().answer.value_or(std::vector<Json>{}); }

RowsRead DhanBroker::read_orderbook() {
  _check_token_before_request();
  return _read<std::vector<Json>>("read_orderbook", [&] {
    RowsRead book = _read_rows(dhan::orders_request(), "get_orderbook", "order list");
    // Rows are replaced in place only when there is an answer; a failed read goes back with its
    // reason untouched.
    if (book.answered())
      for (Json& row : *book.answer) row = with_reconciliation(row);
    return book;
  });
}

OrderStatus DhanBroker::get_current_order_status(const std::string& order_id) {
  _check_token_before_request();
  return _guarded("get_current_order_status", OrderStatus{}, [&]() -> OrderStatus {
    // Bad input, a failed request, a refusal and a blank status all give nothing, so a caller must
    // treat nothing as "could not tell" and not as a state of the order.
    if (order_id.empty() || !client_.get()) return std::nullopt;
    const auto reply = _call([&] { return _send(dhan::order_request(order_id)); }, "order_status");
    if (!reply || !dhan::is_ok(*reply)) return std::nullopt;
    const auto order = dhan::order_object(key_in(*reply, "data"));
    const std::string status = order ? text_of(order->value("orderStatus", Json())) : std::string();
    if (trim(status).empty()) return std::nullopt;  // unreadable, not open
    return dhan::order_status(status);
  });
}

std::optional<double> DhanBroker::get_fill_price(const std::string& broker_order_id) {
  _check_token_before_request();
  try {
    if (broker_order_id.empty() || !client_.get()) return std::nullopt;
    const auto reply = _call([&] { return _send(dhan::order_request(broker_order_id)); }, "get_fill_price");
    if (!reply || !dhan::is_ok(*reply)) return std::nullopt;
    const auto order = dhan::order_object(key_in(*reply, "data"));
    return order ? dhan::fill_price(*order) : std::nullopt;
  } catch (const std::exception& e) {  // an expired session too: best effort after the first check
    log().error("[DhanBroker.get_fill_price] {}", redact(e.what()));
    return std::nullopt;
  }
}

bool DhanBroker::is_connected() {
  try {
    // The local tests come first, since they cost no request. Past them a real request is made
    // through get_profile, retries included, so this is too heavy for a tight loop.
    if (!client_.get() || is_token_expired()) return false;
    return get_profile().has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// ------------------------------------------------------------------ feed

// One feed socket. Its callbacks run on the socket's thread and hold this
// object (weakly), never the adapter.
struct DhanBroker::Feed : FeedHandle {
  explicit Feed(Logger adapter_log) : log(std::move(adapter_log)) {}

  // Set before the socket is shut, and tested at the start of each report and for each packet, so
  // reports stop even while the socket thread is still running.
  std::atomic<bool> closed{false};
  Logger log;
  // These two flags limit each event to one report per handle. exchange(true) tests and sets in
  // one step, so of two threads reporting together only one calls the listener.
  std::atomic<bool> connect_reported{false};
  std::atomic<bool> close_reported{false};
  std::string client_id;
  std::string token;

  // When on_typed_tick is set, frames go to it and on_tick is not called for them; otherwise the
  // raw messages go to on_tick. The set is const once stored, so it can be read without the mutex.
  struct Listeners : FeedCallbacks {
    TickSink on_typed_tick;
  };

  std::mutex mutex;  // everything below but the socket thread's own
  std::shared_ptr<const Listeners> callbacks;
  std::shared_ptr<WsClient> ws;
  std::map<std::string, std::string, std::less<>> symbols;  // "<feed code>:<id>" -> subscribed symbol
  // Open interest arrives in packets of its own. The latest value per instrument is kept here and
  // added to ticks that lack one.
  std::map<std::string, Json, std::less<>> last_oi;
  // Previous close per instrument: the session's packets carry close 0 until the market closes.
  std::map<std::string, Json, std::less<>> prev_close;

  // Socket thread only: reused for every packet.
  dhan::FeedPacket packet;
  NormalizedTick tick;

  // Copies the pointer under the lock so that listeners run without it. The copy also keeps them
  // alive if cleanup drops callbacks during a call.
  std::shared_ptr<const Listeners> cbs() {
    std::lock_guard lock(mutex);
    return callbacks;
  }
  // Leaves ws empty, so only one caller gets the socket to close. Closing happens after the lock
  // is released, because the socket thread needs this mutex to finish the frame it is handling.
  std::shared_ptr<WsClient> take_socket() {
    std::lock_guard lock(mutex);
    return std::move(ws);
  }

  void report_connect() {
    if (closed || connect_reported.exchange(true)) return;
    if (auto c = cbs(); c && c->on_connect) c->on_connect();
  }
  void report_close(const std::string& reason) {
    if (closed || close_reported.exchange(true)) return;
    if (auto c = cbs(); c && c->on_close) c->on_close(reason);
  }
  void report_error(const std::string& text) {
    if (closed) return;
    if (auto c = cbs(); c && c->on_error) c->on_error(text);
  }

  static void remember(std::map<std::string, Json, std::less<>>& by_key, std::string_view key, Json value) {
    // The maps compare with std::less<>, so a known key is found from the view itself; a string is
    // built only for an instrument seen for the first time.
    if (auto it = by_key.find(key); it != by_key.end()) {
      it->second = std::move(value);
    } else {
      by_key.emplace(std::string(key), std::move(value));
    }
  }

  // The packets straight into the reused tick, named and completed as the
  // raw-message path below does.
  void hand_on_typed(std::string_view data, const Listeners& c) {
    dhan::FeedReader reader(data);
    while (reader.next(packet)) {
      // Tested per packet, since a frame can hold several and a listener may disconnect while the
      // frame is still being handed on.
      if (closed) return;
      // A server disconnect ends the frame: the error is reported first, then the close, and
      // packets after it are dropped. The later close of the socket is not reported again.
      if (packet.code == dhan::PACKET_DISCONNECT) {
        const std::string reason = dhan::feed_code_text(packet.disconnect_code);
        log.warning("[DhanBroker] Feed disconnected by the server: {} {}", packet.disconnect_code, reason);
        report_error("Feed disconnected by the server: " + reason);
        report_close(reason);
        return;
      }
      // Backing store for the key view, so it must live as long as key is used.
      char digits[16];
      const std::string_view key = dhan::feed_key(packet, digits);
      bool ticked = false;
      try {
        // The lock covers the maps and the building of the tick, whose symbol is a view into the
        // map while it is passed in. It ends with the try block, before the listener is called.
        std::lock_guard lock(mutex);
        if (packet.code == dhan::PACKET_OI) {
          remember(last_oi, key, packet.oi);
          continue;
        }
        if (packet.code == dhan::PACKET_PREV_CLOSE) {
          remember(prev_close, key, packet.prev_close);
          continue;
        }
        // Gives the remembered number for this instrument, or nothing when none has arrived or the
        // stored value is not a number.
        const auto known = [&](const std::map<std::string, Json, std::less<>>& by_key) -> std::optional<double> {
          auto it = by_key.find(key);
          if (it == by_key.end() || !it->second.is_number()) return std::nullopt;
          return it->second.get<double>();
        };
        const auto named = symbols.find(key);
        ticked = dhan::packet_tick(packet, named != symbols.end() ? std::string_view(named->second) : "",
                                   known(last_oi), known(prev_close), tick);
      } catch (const std::exception& e) {
        if (!closed) log.error("[DhanBroker.normalize_tick] {}", redact(e.what()));
      }
      // Called without the mutex, because a listener may subscribe or unsubscribe on this feed,
      // which locks it again. An exception from the listener leaves the loop and is caught in the
      // socket's message callback.
      if (ticked) c.on_typed_tick(tick);
    }
    if (!reader.error().empty()) log.warning("[DhanBroker] Feed packet skipped: {}", reader.error());
  }

  void handle_frame(std::string_view data, bool binary) {
    // Market data comes in binary frames only; text frames are ignored.
    if (closed || !binary) return;
    if (const auto c = cbs(); c && c->on_typed_tick) {
      hand_on_typed(data, *c);
      return;
    }
    dhan::FeedFrame frame = dhan::decode_feed_frame(data);
    if (!frame.error.empty()) log.warning("[DhanBroker] Feed packet skipped: {}", frame.error);
    const auto c = cbs();
    for (auto& m : frame.messages) {
      if (closed) return;
      const std::string type = m.value("type", "");
      if (type == "disconnect") {
        const std::string reason = m.value("reason", "");
        log.warning("[DhanBroker] Feed disconnected by the server: {} {}", text_of(key_in(m, "code")), reason);
        report_error("Feed disconnected by the server: " + reason);
        report_close(reason);
        return;
      }
      // Must have the same "<feed code>:<id>" form that ws_subscribe stores, or the tick gets no
      // symbol name.
      const std::string key = text_of(key_in(m, "exchange_segment")) + ":" + text_of(key_in(m, "security_id"));
      {
        std::lock_guard lock(mutex);
        if (type == "oi") {
          // Open interest and previous close are only remembered; they reach the listener as part
          // of later ticks, not as ticks of their own.
          last_oi[key] = key_in(m, "OI");
          continue;
        }
        if (type == "prev_close") {
          prev_close[key] = key_in(m, "prev_close");
          continue;
        }
        if (auto it = symbols.find(key); it != symbols.end()) m["symbol"] = it->second;
        // A value carried by the message itself wins over the remembered one.
        if (!m.contains("OI"))
          if (auto it = last_oi.find(key); it != last_oi.end()) m["OI"] = it->second;
        // A close that is missing, not a number or 0 is replaced: with close 0 and a remembered
        // 101.5 the tick carries 101.5. Without a remembered value it stays as received.
        if (const Json close = m.value("close", Json()); !close.is_number() || close.get<double>() == 0.0)
          if (auto it = prev_close.find(key); it != prev_close.end()) m["close"] = it->second;
      }
      if (c && c->on_tick) c->on_tick(m);
    }
  }
};

WsHandle DhanBroker::create_websocket(TickCallback on_tick, ConnectCallback on_connect, CloseCallback on_close,
                                      ErrorCallback on_error) {
  // The null typed sink makes the feed deliver raw messages to on_tick; all else is shared with
  // the typed form.
  return create_typed_websocket(nullptr, std::move(on_tick), std::move(on_connect), std::move(on_close),
                                std::move(on_error));
}

WsHandle DhanBroker::create_typed_websocket(TickSink on_typed_tick, TickCallback on_tick, ConnectCallback on_connect,
                                            CloseCallback on_close, ErrorCallback on_error) {
  return _best_effort("create_websocket", nullptr, [&]() -> WsHandle {
    // The token in the trade state is preferred, and that of the REST client is used only when the
    // state has none.
    std::optional<std::string> token = state_ ? state_->token() : std::nullopt;
    if ((!token || token->empty()) && client_.get()) token = client_.get()->token;
    if (client_id_.empty() || !token || token->empty()) {
      log().error("DhanBroker.create_websocket: missing client_id or token");
      return nullptr;
    }
    if (is_token_expired()) {
      // An expired token starts recovery. If that ends in TokenExpiredError, the caller gets a
      // null handle instead of an exception.
      try {
        _handle_token_expired("Cannot create websocket with expired token", _recovery_callback());
      } catch (const TokenExpiredError& e) {
        log().error("[DhanBroker.create_websocket] {}", e.what());
        return nullptr;
      }
    }
    // This flag belongs to the whole adapter and stays set after a disconnect or cleanup; unless
    // it is cleared here, ws_subscribe would return at once.
    ws_closed_ = false;
    auto feed = std::make_shared<Feed>(log());
    feed->callbacks = std::make_shared<const Feed::Listeners>(Feed::Listeners{
        {std::move(on_tick), std::move(on_connect), std::move(on_close), std::move(on_error)}, std::move(on_typed_tick)});
    feed->client_id = client_id_;
    // The feed keeps its own copy of the token. A later recovery does not reach it, so a new token
    // needs a new handle.
    feed->token = *token;
    {
      std::lock_guard lock(feed_mutex_);
      // The adapter's own reference lets cleanup close feeds that nobody disconnected.
      feeds_.push_back(feed);
    }
    log().info("DhanBroker: feed handle created; the socket opens at the first subscription");
    return feed;
  });
}

void DhanBroker::ws_connect(const WsHandle&) {
  log().info("DhanBroker: ws_connect called — actual connection starts at ws_subscribe");
}

void DhanBroker::ws_subscribe(const WsHandle& handle, const std::vector<std::string>& symbols) {
  // A null handle or one from another adapter fails the cast and is ignored.
  auto feed = std::dynamic_pointer_cast<Feed>(handle);
  if (!feed || symbols.empty() || feed->closed || ws_closed_) return;
  try {
    // Symbols are resolved before the feed is locked, since the look-up may download the master,
    // and the socket thread needs that lock for each tick.
    std::vector<std::pair<std::string, dhan::Instrument>> resolved;
    for (const auto& s : symbols)
      if (!s.empty())
        if (auto i = resolve_instrument(s)) resolved.emplace_back(s, *i);
    if (resolved.empty()) {
      log().warning("DhanBroker.ws_subscribe: no valid instruments");
      return;
    }
    std::vector<dhan::Instrument> ticker;
    std::vector<dhan::Instrument> full;
    std::shared_ptr<WsClient> ws;
    bool start = false;
    {
      std::lock_guard lock(feed->mutex);
      for (const auto& [symbol, inst] : resolved) {
        const std::string key = std::to_string(dhan::feed_code(inst.segment).value_or(-1)) + ":" + inst.security_id;
        // An instrument already present is not sent again, and it keeps its first name: two
        // symbols that resolve to the same instrument give ticks named after the one subscribed
        // first.
        if (!feed->symbols.emplace(key, symbol).second) continue;  // already on this socket
        (dhan::request_code_for(inst) == dhan::REQUEST_TICKER ? ticker : full).push_back(inst);
      }
      if (!feed->ws) {
        WsOptions options;
        options.url = broker_host("dhan", "feed", dhan::DEFAULT_FEED_HOST);
        // The query carries the client id and the session token, so the full address must not be
        // logged.
        options.query = dhan::feed_query(feed->client_id, feed->token);
        options.thread_name = "DhanFeed";
        // The feed owns the socket and the socket owns these callbacks. A shared pointer captured
        // here would close that circle, and neither would be freed.
        std::weak_ptr<Feed> weak = feed;
        WsCallbacks cb;
        cb.on_open = [weak] {
          if (auto f = weak.lock()) f->report_connect();
        };
        cb.on_message = [weak](std::string_view data, bool binary) {
          auto f = weak.lock();
          if (!f || f->closed) return;
          // Keeps an exception from decoding or from a listener out of the socket's own loop; the
          // rest of that frame is lost, and the feed goes on.
          try {
            f->handle_frame(data, binary);
          } catch (const std::exception& e) {
            f->log.error("[DhanBroker] Feed error: {}", redact(e.what()));
            f->report_error(e.what());
          }
        };
        cb.on_close = [weak](int code, const std::string& reason) {
          if (auto f = weak.lock())
            f->report_close(reason.empty() ? "closed by the server (code " + std::to_string(code) + ")" : reason);
        };
        cb.on_error = [weak](const std::string& error) {
          auto f = weak.lock();
          if (!f || f->closed) return;
          f->log.error("[DhanBroker] Feed error: {}", error);
          f->report_error(error);
        };
        feed->ws = std::make_shared<WsClient>(std::move(options), std::move(cb));
        // Only remembers that a connect is due. It is made after the lock is released, because the
        // open, message and error callbacks may need the same mutex.
        start = true;
      }
      ws = feed->ws;
    }
    // Frames queued before the upgrade go out right after it, in order.
    if (start && !ws->connect()) throw std::runtime_error(ws->last_error());
    // Instruments go out in two groups by request code, ticker and full, and only those new to
    // this feed are included.
    std::vector<std::string> messages = dhan::subscribe_messages(ticker, dhan::REQUEST_TICKER);
    for (auto& m : dhan::subscribe_messages(full, dhan::REQUEST_FULL)) messages.push_back(std::move(m));
    for (auto& m : messages)
      if (!ws->send_text(std::move(m))) throw std::runtime_error("the feed socket is not open");
    log().info("DhanBroker: feed subscribed to {} instruments ({} new)", resolved.size(), ticker.size() + full.size());
  } catch (const std::exception& e) {
    log().error("[DhanBroker.ws_subscribe] {}", redact(e.what()));
    feed->report_error(redact(e.what()));
  }
}

void DhanBroker::ws_unsubscribe(const WsHandle& handle, const std::vector<std::string>& symbols) {
  auto feed = std::dynamic_pointer_cast<Feed>(handle);
  if (!feed || symbols.empty() || feed->closed || ws_closed_) return;
  try {
    std::vector<dhan::Instrument> ticker;
    std::vector<dhan::Instrument> full;
    std::shared_ptr<WsClient> ws;
    {
      std::lock_guard lock(feed->mutex);
      // Matches the symbol text exactly as it was subscribed, without resolving it again. The map
      // is keyed by instrument, so each symbol needs a full pass over it.
      for (const auto& s : symbols)
        for (auto it = feed->symbols.begin(); it != feed->symbols.end();) {
          if (it->second != s) {
            ++it;
            continue;
          }
          const auto colon = it->first.find(':');
          // Rebuilds the instrument from its key: for "2:12345" the code 2 gives the segment and
          // "12345" is the id. A code without a segment name is only forgotten, and nothing is
          // sent for it.
          const auto segment = dhan::segment_name(std::stoi(it->first.substr(0, colon)));
          if (segment) {
            const dhan::Instrument inst{it->first.substr(colon + 1), std::string(*segment)};
            (dhan::request_code_for(inst) == dhan::REQUEST_TICKER ? ticker : full).push_back(inst);
          }
          // erase returns the next position, which keeps the loop valid after a removal.
          it = feed->symbols.erase(it);
        }
      ws = feed->ws;
    }
    if (!ws || (ticker.empty() && full.empty())) return;
    // The argument false asks for the unsubscribe form. The groups are chosen by the same rule as
    // in ws_subscribe, so each instrument is withdrawn with the request type it was subscribed
    // with.
    std::vector<std::string> messages = dhan::subscribe_messages(ticker, dhan::REQUEST_TICKER, false);
    for (auto& m : dhan::subscribe_messages(full, dhan::REQUEST_FULL, false)) messages.push_back(std::move(m));
    for (auto& m : messages)
      if (!ws->send_text(std::move(m))) throw std::runtime_error("the feed socket is not open");
    log().info("DhanBroker: feed unsubscribed from {} instruments", ticker.size() + full.size());
  } catch (const std::exception& e) {
    log().error("[DhanBroker.ws_unsubscribe] {}", redact(e.what()));
  }
}

namespace {
// A normal close frame ends the feed session as the JSON disconnect request would.
constexpr std::string_view DHAN_CLOSE_ERROR = "[DhanBroker] disconnect error: ";
}  // namespace

void DhanBroker::ws_disconnect(const WsHandle& handle) {
  auto feed = std::dynamic_pointer_cast<Feed>(handle);
  if (!feed) return;
  feed_disconnect_step(log(), "DhanBroker", DHAN_CLOSE_ERROR, [&] {
    // Both flags are set before the socket is touched, so the shutdown itself causes no error or
    // close report from the socket thread.
    ws_closed_ = true;
    feed->closed = true;
    if (!close_feed_socket(log(), feed->take_socket(), DHAN_CLOSE_ERROR)) log().warning("[DhanBroker] disconnect timed out");
    {
      std::lock_guard lock(feed_mutex_);
      feeds_.erase(std::remove(feeds_.begin(), feeds_.end(), feed), feeds_.end());
    }
    // report_close stays silent once closed is set, so the listener is told from here. The
    // exchange prevents a second report when the server had already closed the feed.
    if (!feed->close_reported.exchange(true))
      if (auto c = feed->cbs()) report_closed_by_user(log(), c->on_close, "DhanBroker");
  });
}

void DhanBroker::cleanup() {
  feed_cleanup_step(log(), "DhanBroker", "[DhanBroker] Error during WebSocket cleanup: ", [&] {
    ws_closed_ = true;
    std::vector<std::shared_ptr<Feed>> feeds;
    {
      std::lock_guard lock(feed_mutex_);
      // Takes the whole list at once, so the closing below, which may wait for threads, runs
      // without feed_mutex_, and a second cleanup finds nothing left to do.
      feeds.swap(feeds_);
    }
    for (const auto& feed : feeds) {
      feed->closed = true;
      if (!close_feed_socket(log(), feed->take_socket(), DHAN_CLOSE_ERROR)) {
        log().warning("[DhanBroker] WebSocket thread still alive after join");
        // The listeners are dropped only for a feed whose thread has ended; for this one they stay
        // in place, muted by the closed flag.
        continue;
      }
      std::lock_guard lock(feed->mutex);
      // Releases what the listeners captured, even if a caller still holds the handle. Unlike
      // ws_disconnect, cleanup does not call on_close.
      feed->callbacks.reset();
    }
  });
}

std::optional<NormalizedTick> DhanBroker::normalize_tick(const RawFeedMessage& message) {
  // Serves the raw messages that on_tick delivers; typed feeds do not come through here, as
  // hand_on_typed builds its ticks with dhan::packet_tick.
  return normalize_open_feed(ws_closed_, log(), "DhanBroker", [&] { return dhan::normalize_tick(message); });
}

// ------------------------------------------------------------------ registration

void register_dhan_broker() {
  // Has to run before the factory is asked for "dhan".
  BrokerFactory::register_adapter<DhanBroker>("dhan");
}

}  // namespace kestrelvane

/*
 * Assembles the trading engine from its parts, connects them and keeps market data subscribed
 * while it runs. initialize() claims the database, builds the components, opens a session row and
 * sets up the restart settlement; run() relies on that work, seeds an index price, subscribes and
 * then idles until stop(). A closed market or a missing price leads to a timer that tries the
 * subscription again. Components are shared pointers guarded by components_mutex_: code copies one
 * out under the lock and works on the copy with the lock released. Callbacks handed to other
 * objects go through Liveness, which the destructor retires before it takes the engine apart.
 */
#include "new_main.h"
#include "new_main_detail.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "BaseEnums.h"
#include "Utils/OptionUtils.h"
#include "Utils/Utils.h"
#include "Utils/clock.h"
#include "Utils/errors.h"
#include "Utils/guarded.h"
#include "Utils/logging.h"
#include "Utils/notifier.h"
#include "Utils/redact.h"
#include "Utils/threads.h"
#include "Utils/time_utils.h"
#include "broker/BrokerFactory.h"
#include "broker/brokerage_setting.h"
#include "config.h"
#include "data/candle_store_manager.h"
#include "data/trade_state_manager.h"
#include "db/connector.h"
#include "db/records_crud.h"
#include "hooks/rthook_appdata.h"
#include "hooks/running_copy.h"
#include "settings/daily_trade_setting.h"
#include "settings/profit_stoploss_setting.h"
#include "settings/reentry_setting.h"
#include "settings/trading_mode_setting.h"
#include "strategy/dynamic_signal_engine.h"
#include "strategy/multi_tf_filter.h"
#include "strategy/strategy_manager.h"
#include "strategy/trend_detector.h"
#include "trade/order_executor.h"
#include "trade/order_journal.h"
#include "trade/position_monitor.h"
#include "trade/restart_settlement.h"
#include "trade/risk_manager.h"

namespace kestrelvane {

namespace {

using engine_detail::engine_log;
using engine_detail::state;

// Linear search over the symbol lists. The callers in this code test with it before push_back,
// which keeps a symbol from being listed twice.
bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// Hooks that other objects keep (the state's cancel hook, the risk-breach
// listener, the trade-closed callback, the feed's tick callback) reach the
// engine only while it lives; the destructor waits for a hook in progress.
struct TradingApp::Liveness {
  // Covers `alive` and `users` together. The check and the count in enter() have to be one step,
  // or retire() could see zero users just before a hook walks in.
  std::mutex mutex;
  std::condition_variable cv;
  bool alive = true;
  // Hooks that are inside the engine at this moment; retire() waits for it to reach zero.
  int users = 0;

  // A true result must be paired with exactly one leave(). After a false result the caller must
  // not touch the engine, because its destruction has begun.
  bool enter() {
    std::lock_guard lock(mutex);
    if (!alive) return false;
    ++users;
    return true;
  }
  // Wakes the waiter at each exit, not just the last one; the predicate in retire() sorts out
  // whether the count has really reached zero.
  void leave() {
    std::lock_guard lock(mutex);
    --users;
    cv.notify_all();
  }
  // Clears `alive` before waiting, so no new hook can enter and the count can only fall. It must
  // not be called from inside a hook: that hook's own count would keep the wait from ending.
  void retire() {
    std::unique_lock lock(mutex);
    alive = false;
    cv.wait(lock, [&] { return users == 0; });
  }
};

// Runs `f` on the engine only while it lives.
#define KESTREL_WHILE_ALIVE(life, body)            \
  do {                                             \
    if (!(life)->enter()) return;                  \
    struct Leave {                                 \
      TradingApp::Liveness* l;                     \
      ~Leave() { l->leave(); }                     \
    } leave_{(life).get()};                        \
    body;                                          \
  } while (false)

// Takes the settings and starts the stage 2 worker, but builds no broker or other component; that
// is left to create_broker_only() or initialize(). A null sleeper is replaced by the real one, so
// sleeper_ can be used by the timers without a check. A null config costs only a warning.
TradingApp::TradingApp(std::shared_ptr<Config> config, std::shared_ptr<TradingModeSetting> trading_mode_var,
                       std::shared_ptr<BrokerageSetting> broker_setting, std::shared_ptr<Sleeper> sleeper)
    : config_(std::move(config)),
      trading_mode_setting_(std::move(trading_mode_var)),
      broker_setting_(std::move(broker_setting)),
      sleeper_(sleeper ? std::move(sleeper) : real_sleeper()),
      life_(std::make_shared<Liveness>()) {
  try {
    // Looks at config_ and not at the parameter, which was moved from in the initializer list and
    // is empty by now.
    if (!config_) engine_log().warning("[TradingApp.__init__] No config given - components get none");
    backtest_mode_ = _is_backtest_mode();
    // Started last: the worker may use every field above at once.
    _stage2_thread = start_named_thread("Stage2Worker", [this] { _stage2_worker(); });
  } catch (const std::exception& e) {
    engine_log().critical("[TradingApp.__init__] Failed: {}", redact(e.what()));
    throw;
  }
}

// The order matters. stop() comes first so that idle loops and timers wake, then retire() waits
// for hooks in progress and turns later ones away. Only then are the socket, the pool, the timers
// and the worker shut down, as a hook still running could be using them.
TradingApp::~TradingApp() {
  stop();
  life_->retire();
  journal::clear_session_source(session_source_id_);
  if (auto w = ws()) w->cleanup();
  if (auto pool = _fetch_executor()) {
    pool->shutdown();
    pool->join();
  }
  // Timer threads hold a plain pointer to the engine and make no liveness check, so they have to
  // be dealt with before the members go.
  join_timers();
  if (_stage2_thread.joinable()) {
    // If the engine is destroyed on the worker's own thread, joining would mean the thread waiting
    // for itself, so it is detached instead.
    if (_stage2_thread.get_id() == std::this_thread::get_id()) {
      _stage2_thread.detach();
    } else {
      _stage2_thread.join();
    }
  }
}

void TradingApp::set_error_callback(ErrorCallback callback) {
  std::lock_guard lock(components_mutex_);
  error_callback_ = std::move(callback);
}

// initialize() copies these settings when it builds the socket manager, so they have to be set
// before that call to reach the socket.
void TradingApp::set_websocket_settings(WebSocketManagerSettings settings) {
  std::lock_guard lock(components_mutex_);
  ws_settings_ = std::move(settings);
}

// Logs the message, sends it as a notice if `telegram` is set and a notifier exists, then calls
// the error callback. Each receiver has its own try block, so a failed notice does not keep the
// callback from hearing the message, and neither failure reaches the caller.
void TradingApp::report_error(const std::string& message, bool telegram) {
  engine_log().warning("[TradingApp] {}", message);
  ErrorCallback cb;
  std::shared_ptr<Notifier> note;
  {
    // Copies both receivers out and lets go of the lock before using them. A callback that asks
    // the engine for a component takes this same mutex, and would block on it if it were still
    // held here.
    std::lock_guard lock(components_mutex_);
    cb = error_callback_;
    note = notifier_;
  }
  if (telegram && note) {
    try {
      note->submit(message);
    } catch (const std::exception& e) {
      engine_log().warning("[TradingApp] Notice failed: {}", redact(e.what()));
    }
  }
  if (!cb) return;
  try {
    cb(message);
  } catch (const std::exception& e) {
    engine_log().warning("[TradingApp] Error callback failed: {}", redact(e.what()));
  }
}

// ---------------------------------------------------------------------------
// Components

#define KESTREL_COMPONENT_GETTER(Type, name, member) \
  std::shared_ptr<Type> TradingApp::name() const {   \
    std::lock_guard lock(components_mutex_);         \
    return member;                                   \
  }
// Each getter hands out a copy of the shared pointer, null if the component was not set. Keep that
// copy in a local for the whole of its use: it keeps the object alive, while a second call may
// return a different object once initialize() has put a new one in place.
KESTREL_COMPONENT_GETTER(Config, config, config_)
KESTREL_COMPONENT_GETTER(TradingModeSetting, trading_mode_setting, trading_mode_setting_)
KESTREL_COMPONENT_GETTER(BaseBroker, broker, broker_)
KESTREL_COMPONENT_GETTER(DailyTradeSetting, trade_config, trade_config_)
KESTREL_COMPONENT_GETTER(ProfitStoplossSetting, profit_loss_config, profit_loss_config_)
KESTREL_COMPONENT_GETTER(ReEntrySetting, reentry_setting, reentry_setting_)
KESTREL_COMPONENT_GETTER(StrategyManager, strategy_manager, strategy_manager_)
KESTREL_COMPONENT_GETTER(DynamicSignalEngine, signal_engine, signal_engine_)
KESTREL_COMPONENT_GETTER(TrendDetector, detector, detector_)
KESTREL_COMPONENT_GETTER(OrderExecutor, executor, executor_)
KESTREL_COMPONENT_GETTER(PositionMonitor, monitor, monitor_)
KESTREL_COMPONENT_GETTER(RiskManager, risk_manager, risk_manager_)
KESTREL_COMPONENT_GETTER(Notifier, notifier, notifier_)
KESTREL_COMPONENT_GETTER(MultiTimeframeFilter, mtf_filter, mtf_filter_)
KESTREL_COMPONENT_GETTER(WebSocketManager, ws, ws_)
KESTREL_COMPONENT_GETTER(WorkerPool, _fetch_executor, fetch_executor_)
#undef KESTREL_COMPONENT_GETTER

void TradingApp::set_trade_config(std::shared_ptr<DailyTradeSetting> model) {
  // Swaps the pointer only. Code that already fetched the old model goes on working with it until
  // it calls the getter again.
  std::lock_guard lock(components_mutex_);
  trade_config_ = std::move(model);
}
void TradingApp::set_profit_loss_config(std::shared_ptr<ProfitStoplossSetting> model) {
  std::lock_guard lock(components_mutex_);
  profit_loss_config_ = std::move(model);
}
void TradingApp::set_reentry_setting(std::shared_ptr<ReEntrySetting> model) {
  std::lock_guard lock(components_mutex_);
  reentry_setting_ = std::move(model);
}

// ---------------------------------------------------------------------------
// Flags and status

std::optional<DateTime> TradingApp::_last_tick_received() const {
  // Zero stands for no tick so far and becomes nullopt instead of a time at the epoch. Other
  // values count microseconds: 2,500,000 is 2.5 seconds after the epoch.
  const long long us = last_tick_received_us_.load();
  if (us == 0) return std::nullopt;
  return ist_from_instant(Instant(std::chrono::microseconds(us)));
}

// The exception_ptr carries the original exception over to the thread in run(), which rethrows it
// there with its type intact.
std::exception_ptr TradingApp::_token_expired_error() const {
  std::lock_guard lock(token_error_mutex_);
  return token_error_;
}

void TradingApp::_store_token_error(std::exception_ptr error) {
  std::lock_guard lock(token_error_mutex_);
  token_error_ = std::move(error);
}

std::optional<bool> TradingApp::_market_is_open() const {
  // One atomic int holds three states: negative for not known, 0 for closed and 1 for open.
  const int v = market_is_open_.load();
  if (v < 0) return std::nullopt;
  return v == 1;
}

void TradingApp::_store_market_status(bool open, double epoch) {
  // The time is written before the status. _check_market_status() loads them the other way round,
  // so when it sees a new status it also sees the time of that check or a later one, not an
  // outdated time.
  last_market_status_check_.store(epoch);
  market_is_open_.store(open ? 1 : 0);
}

// Adds the unfinished stage 2 worker, the pool's live workers and the timers that have not
// finished. With the worker still busy, three pool workers and one waiting timer the result is 1 +
// 3 + 1 = 5.
int TradingApp::running_threads() const {
  int n = 0;
  {
    std::lock_guard lock(stage2_mutex_);
    if (!stage2_done_) ++n;
  }
  if (auto pool = _fetch_executor()) n += pool->live_workers();
  return n + live_timers();
}

int TradingApp::live_timers() const {
  std::lock_guard lock(timers_mutex_);
  int n = 0;
  // The size of the list would count too many: a finished timer stays in it until the next
  // arm_timer() or join_timers() clears it out.
  for (const auto& t : timers_) n += t.done->load() ? 0 : 1;
  return n;
}

// ---------------------------------------------------------------------------
// Evaluation caches

void TradingApp::_store_evaluation(const std::string& key, TrendRecord trend, std::optional<Instant> last_bar) {
  // Both maps change under one lock, so a reader cannot pair a new trend with the bar time of an
  // older one.
  std::lock_guard lock(evaluation_mutex_);
  _indicator_cache[key] = std::move(trend);
  _last_bar_times[key] = last_bar;
}

std::optional<TrendRecord> TradingApp::_cached_evaluation(const std::string& key,
                                                           std::optional<Instant> last_bar) const {
  std::lock_guard lock(evaluation_mutex_);
  auto bar = _last_bar_times.find(key);
  auto hit = _indicator_cache.find(key);
  // A hit needs the same last bar as when the trend was stored. A trend stored for the 10:05 bar
  // is not returned once the caller asks with 10:10. Two empty bar times compare equal, so a trend
  // stored without a bar time is found again by a request without one.
  if (bar == _last_bar_times.end() || hit == _indicator_cache.end() || bar->second != last_bar) return std::nullopt;
  return hit->second;
}

void TradingApp::_clear_evaluation_caches() {
  std::lock_guard lock(evaluation_mutex_);
  _indicator_cache.clear();
  _last_bar_times.clear();
}

std::size_t TradingApp::_evaluation_cache_size() const {
  std::lock_guard lock(evaluation_mutex_);
  return _indicator_cache.size();
}

// ---------------------------------------------------------------------------
// Stage 2 join (the worker itself: new_main_pipeline.cpp)

bool TradingApp::join_stage2(double seconds) {
  // A thread that is not joinable has been joined already, which counts as success. The worker
  // asking about itself gets false at once, since it cannot wait for its own end.
  if (!_stage2_thread.joinable()) return true;
  if (_stage2_thread.get_id() == std::this_thread::get_id()) return false;
  {
    // join() has no time limit, so the limited wait is on the stage2_done_ flag and join() follows
    // only once that is set. On a timeout the thread stays joinable, and a later call or the
    // destructor can still join it.
    std::unique_lock lock(stage2_mutex_);
    if (!stage2_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stage2_done_; })) {
      return false;
    }
  }
  _stage2_thread.join();
  return true;
}

// ---------------------------------------------------------------------------
// Re-entry guard

void TradingApp::_on_trade_closed(const ClosedTrade& trade) {
  // A trade marked `settled` skips the re-entry guard and the postponed settings, which react only
  // to the other closings. The listener further down is told of both kinds.
  if (!trade.settled) {
    reentry_guard_._on_trade_closed(trade);
    // exchange(false) reads and clears the flag in one step, so two closings close together apply
    // the postponed settings once. The index change flag below works the same way.
    if (pnl_refresh_pending_.exchange(false)) {
      // The P&L settings saved while the trade was open apply from the next trade.
      apply_pnl_block(state(), false);
    }
    if (index_change_waits_.exchange(false)) {
      // Off the exit's thread: the move asks the broker for prices and contracts.
      arm_timer("index_change", 0.0, [this] { refresh_settings_live(); });
    }
  }
  TradeClosedCallback listener;
  {
    // The listener is copied under the lock and called without it, so it may itself call
    // set_trade_closed_listener() without blocking.
    std::lock_guard lock(trade_closed_listener_mutex_);
    listener = trade_closed_listener_;
  }
  if (listener) listener(trade);
}

void TradingApp::set_trade_closed_listener(TradeClosedCallback listener) {
  std::lock_guard lock(trade_closed_listener_mutex_);
  trade_closed_listener_ = std::move(listener);
}
void TradingApp::_record_reentry_exit(const ClosedTrade& trade) { reentry_guard_._record_reentry_exit(trade); }
void TradingApp::_on_bar_closed_reentry_tick() { reentry_guard_._on_bar_closed_reentry_tick(); }
bool TradingApp::_check_reentry_allowed(std::string_view direction) {
  return reentry_guard_._check_reentry_allowed(direction, state());
}
void TradingApp::_on_reentry_placed(std::string_view direction) { reentry_guard_._on_reentry_placed(direction); }

// ---------------------------------------------------------------------------
// Mode and market status

bool TradingApp::_is_backtest_mode() const {
  // A missing mode setting counts as not being in backtest mode.
  auto mode = trading_mode_setting();
  return mode && mode->mode() == TradingMode::BACKTEST;
}

void TradingApp::_apply_trading_mode_to_executor() {
  best_effort(engine_log(), "TradingApp._apply_trading_mode_to_executor", false, [&] {
    auto mode = trading_mode_setting();
    // Starts as paper, so a missing setting cannot switch on live trading. Only a setting whose
    // is_live() is true changes this; any other mode is written to the state and to the broker as
    // paper.
    bool paper = true;
    if (!mode) {
      engine_log().warning("[TradingApp] TradingModeSetting missing - trading as PAPER");
    } else {
      paper = !mode->is_live();
    }
    state().set_trading_mode(std::string(paper ? PAPER : LIVE));
    if (auto b = broker()) b->paper_mode.store(paper);
    engine_log().info("[TradingApp] Trading mode applied: {} (setting={})", paper ? "PAPER" : "LIVE",
               mode ? std::string(trading_mode_text(mode->mode())) : std::string("N/A"));
    return true;
  });
}

bool TradingApp::_check_market_status() {
  try {
    // A backtest does not depend on trading hours, so it counts as open without asking or changing
    // the cached status.
    if (backtest_mode_.load()) return true;
    const double now = epoch_seconds_now();
    const int cached = market_is_open_.load();
    // Asks again when no status is known or the last one is older than the time limit; otherwise
    // the cached answer is used. The broker is preferred, with Utils as the fallback when there is
    // none. If the question throws, the caller is told closed, but nothing is stored, so that
    // failure is not cached as an answer.
    if (cached < 0 || now - last_market_status_check_.load() > MARKET_STATUS_TTL_SECONDS) {
      auto b = broker();
      const bool open = b ? b->is_market_open() : Utils::is_market_open();
      _store_market_status(open, now);
      return open;
    }
    return cached == 1;
  } catch (const std::exception& e) {
    engine_log().error("Error checking market status: {}", redact(e.what()));
    return false;
  }
}

// ---------------------------------------------------------------------------
// Assembly

bool TradingApp::create_broker_only() {
  // The short assembly: a broker and the candle store, with no database claim, session row or
  // executor. It returns true or throws. An expired token is passed on without the log line, so
  // that the caller can handle it apart from other failures.
  try {
    std::shared_ptr<BrokerageSetting> setting;
    {
      std::lock_guard lock(components_mutex_);
      setting = broker_setting_;
    }
    // The broker is built without holding components_mutex_, so getters on other threads do not
    // wait for the factory. The lock is taken only to publish the finished object.
    auto b = BrokerFactory::create(&state(), setting);
    {
      std::lock_guard lock(components_mutex_);
      broker_ = b;
    }
    candle_store_manager().initialize(b);
    backtest_mode_ = _is_backtest_mode();
    engine_log().info("TradingApp.create_broker_only() completed");
    return true;
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    engine_log().error("[TradingApp.create_broker_only] Failed: {}", redact(e.what()));
    throw;
  }
}

// An empty or non-object configuration leaves the engine at its defaults. If reading the
// configuration fails, a fresh default engine is returned and not the one that from_dict() may
// have filled halfway.
std::shared_ptr<DynamicSignalEngine> TradingApp::_create_signal_engine(StrategyManager& manager) {
  try {
    auto engine = std::make_shared<DynamicSignalEngine>();
    Json cfg = manager.get_active_engine_config();
    if (cfg.is_object() && !cfg.empty()) engine->from_dict(cfg);
    return engine;
  } catch (const std::exception& e) {
    engine_log().error("[TradingApp._create_signal_engine] Failed: {}", redact(e.what()));
    return std::make_shared<DynamicSignalEngine>();
  }
}

// The position is exited before stop() because the executor was built with the same stop event
// that stop() sets. A failed exit is logged and does not keep the engine from stopping or the
// notice from going out.
void TradingApp::on_risk_breach(const std::string& reason) {
  engine_log().warning("[TradingApp] Risk breach: {}", reason);
  try {
    auto ex = executor();
    if (ex && state().current_position()) ex->exit_position();
  } catch (const std::exception& e) {
    engine_log().error("[TradingApp] Exit on risk breach failed: {}", redact(e.what()));
  }
  stop();
  if (auto n = notifier()) n->notify_risk_breach(reason);
}

// Keeps the hold in database_claim_, so the lock lasts at least as long as this engine keeps it.
// Calling this again for the same database does not drop the lock in between: the new claim raises
// the count from 1 to 2, and replacing the old hold brings it back to 1.
void TradingApp::claim_database_for_run() {
  const std::string database = default_db_path();
  RunningCopyClaim claim = claim_database(database);
  switch (claim.outcome) {
    case RunningCopyClaim::Outcome::Held:
      database_claim_ = std::move(claim.hold);
      return;
    case RunningCopyClaim::Outcome::Unlockable:
      // Failing to try the lock says nothing about another copy, so start-up goes on without a
      // hold. Only a lock known to be taken by another process stops it.
      engine_log().warning("[TradingApp.initialize] Whether another copy uses {} cannot be told ({}); going on",
                           database, claim.error);
      return;
    case RunningCopyClaim::Outcome::InUse:
      break;
  }
  const std::string text = "Another copy of Kestrelvane is running with the data folder " +
                           user_data_path().string() + " (database " + database +
                           "): its orders and position are its own, so this one places no order and settles none of "
                           "them. Close the other copy before trading here.";
  engine_log().error("[TradingApp.initialize] {}", text);
  throw DatabaseInUseError(text);
}

// Builds the parts in the order they depend on each other: the broker before the executor, the
// filter and the socket, and the strategy store before the rule engine that reads its
// configuration. It returns true or throws. An expired token and a database in use pass through
// without the critical log line, as the caller may answer them differently. Components published
// before a failure stay in place.
bool TradingApp::initialize() {
  try {
    // 0. Before the first adapter, row or settlement.
    claim_database_for_run();
    auto& st = state();
    std::shared_ptr<BrokerageSetting> setting;
    std::shared_ptr<Config> cfg;
    WebSocketManagerSettings socket_settings;
    {
      std::lock_guard lock(components_mutex_);
      setting = broker_setting_;
      cfg = config_;
      socket_settings = ws_settings_;
    }
    // 1. Always a new adapter.
    auto b = BrokerFactory::create(&st, setting);
    // 2. The engine's own settings models.
    auto daily = std::make_shared<DailyTradeSetting>();
    auto pnl = std::make_shared<ProfitStoplossSetting>();
    auto reentry = std::make_shared<ReEntrySetting>();
    reentry->_apply_to_state();
    // 3. The state's cancel hook.
    st.set_cancel_pending_trade([life = life_, this] { KESTREL_WHILE_ALIVE(life, cancel_pending_trade()); });
    // 4. Strategy store and rule engine.
    auto manager = std::make_shared<StrategyManager>();
    auto engine = _create_signal_engine(*manager);
    // 5.
    auto trend = std::make_shared<TrendDetector>(cfg, engine);
    // 6.
    auto exec = std::make_shared<OrderExecutor>(b, sleeper_, _stop_event);
    {
      std::lock_guard lock(components_mutex_);
      broker_ = b;
      trade_config_ = daily;
      profit_loss_config_ = pnl;
      reentry_setting_ = reentry;
      strategy_manager_ = manager;
      signal_engine_ = engine;
      detector_ = trend;
      executor_ = exec;
    }
    // Reaches the new adapter through broker(), so it has to follow the block that publishes it.
    // Any earlier and the paper flag would be set on the previous adapter, or on none.
    _apply_trading_mode_to_executor();
    // 7.
    auto mon = std::make_shared<PositionMonitor>();
    auto note = std::make_shared<Notifier>(cfg);
    auto risk = std::make_shared<RiskManager>();
    // The hook owns a share of the Liveness but holds the engine by plain pointer. An object that
    // outlives the engine can therefore still ask whether it is alive, and is turned away before
    // `this` is touched.
    risk->add_risk_breach_listener(
        [life = life_, this](const std::string& reason) { KESTREL_WHILE_ALIVE(life, on_risk_breach(reason)); });
    // 8.
    auto mtf = std::make_shared<MultiTimeframeFilter>(b);
    {
      std::lock_guard lock(components_mutex_);
      monitor_ = mon;
      notifier_ = note;
      risk_manager_ = risk;
      mtf_filter_ = mtf;
    }
    // 9.
    exec->set_risk_manager(risk);
    exec->set_notifier(note);
    exec->set_notice_callback(
        [life = life_, this](const std::string& message) { KESTREL_WHILE_ALIVE(life, report_error(message, true)); });
    exec->set_on_trade_closed_callback(
        [life = life_, this](const ClosedTrade& trade) { KESTREL_WHILE_ALIVE(life, _on_trade_closed(trade)); });
    // 10.
    auto pool = std::make_shared<WorkerPool>("TradingApp", POOL_WORKERS);
    {
      std::lock_guard lock(components_mutex_);
      fetch_executor_ = pool;
    }
    // 11.
    candle_store_manager().initialize(b);
    // 12.
    auto socket = std::make_shared<WebSocketManager>(
        b, [life = life_, this](const NormalizedTick& tick) { KESTREL_WHILE_ALIVE(life, on_message(tick)); },
        st.all_symbols(), 5, 5.0, 30.0, 10.0, std::move(socket_settings));
    // These two hooks use the notifier, which they keep alive themselves, and not the engine, so
    // they need no liveness check.
    socket->set_on_disconnect_callback([note] { note->notify_ws_disconnect(); });
    socket->set_on_reconnect_callback([note] { note->notify_ws_reconnected(); });
    {
      std::lock_guard lock(components_mutex_);
      ws_ = socket;
    }
    // 13.
    backtest_mode_ = _is_backtest_mode();
    // 14.
    const auto startup_session = st.session_id();
    // Replaces the session id in the state, which is why startup_session was read just before. If
    // the state held 7 and the new row is 8, the settlement below gets 8 as its own session and 7
    // as the earlier one; if both are the same, it gets no earlier one.
    open_session_row();
    // No order row goes without a session: one the database refused now is
    // made with the first row it takes.
    session_source_id_ = journal::set_session_source([life = life_, this]() -> long long {
      // The macro returns without a value, so a hook that has to return a number spells out the
      // same guard. Once the engine is going away the answer is 0, which is not a usable session
      // id.
      if (!life->enter()) return 0;
      struct Leave {
        Liveness* l;
        ~Leave() { l->leave(); }
      } leave{life.get()};
      return session_for_orders();
    });
    {
      // The session source is already registered at this point, and session_for_orders() may read
      // restart_ from another thread.
      std::lock_guard lock(restart_mutex_);
      restart_ = std::make_shared<RestartSettlement>(
          b, exec, own_session_id_.load(),
          startup_session && *startup_session != own_session_id_.load() ? startup_session : std::nullopt,
          [life = life_, this] { KESTREL_WHILE_ALIVE(life, apply_pnl_block(state(), false)); });
    }
    _resolve_orders_left_open();
    // 15.
    assembled_.store(true);
    engine_log().info("TradingApp.initialize() completed successfully");
    return true;
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const DatabaseInUseError&) {
    throw;
  } catch (const std::exception& e) {
    engine_log().critical("[TradingApp.initialize] Failed: {}", redact(e.what()));
    throw;
  }
}

#undef KESTREL_WHILE_ALIVE

// Creates the row and stores its id both in the engine and in the state. A failure is logged and
// not thrown, and leaves own_session_id_ as it was, so session_for_orders() can try again later.
void TradingApp::open_session_row() {
  try {
    auto mode = trading_mode_setting();
    std::string text = "PAPER";
    if (mode && mode->mode() == TradingMode::LIVE) text = "LIVE";
    if (mode && mode->mode() == TradingMode::BACKTEST) text = "BACKTEST";
    const std::string derivative = state().derivative();
    std::optional<std::string> slug;
    // The slug is an extra on the row: failing to read it leaves the value out and does not cost
    // the whole session.
    try {
      if (auto m = strategy_manager()) slug = m->get_active_slug();
    } catch (const std::exception&) {
      slug.reset();
    }
    const long long id = sessions().create(text, std::nullopt,
                                           derivative.empty() ? std::nullopt : std::optional<std::string>(derivative),
                                           std::nullopt, std::nullopt, slug);
    // Joins the path of a thrown database error, so an id that is not positive is not stored as a
    // session.
    if (id <= 0) throw std::runtime_error("the trade_sessions row was not created");
    own_session_id_.store(id);
    state().set_session_id(id);
    engine_log().info("[TradingApp.initialize] Created trade session id={} mode={}", id, text);
  } catch (const std::exception& e) {
    engine_log().error("[TradingApp.initialize] Session creation failed: {}", redact(e.what()));
  }
}

// Returns the session id and creates the row if there is none yet. The second check under the lock
// stops double rows: of two threads that both find no id, the first creates row 12, and the
// second, having waited, finds 12 and uses it. If creation fails again, the result is not positive
// and the next call makes another attempt.
long long TradingApp::session_for_orders() {
  if (const long long id = own_session_id_.load(); id > 0) return id;
  std::lock_guard lock(session_mutex_);
  if (const long long id = own_session_id_.load(); id > 0) return id;
  open_session_row();
  const long long id = own_session_id_.load();
  if (id > 0) {
    // The settlement was built with whatever id was known during initialize(), so an id gained
    // later has to be passed on to it. restart_mutex_ is taken here while session_mutex_ is held;
    // other code that needs both must keep that order.
    std::lock_guard restart_lock(restart_mutex_);
    if (restart_) restart_->set_own_session(id);
  }
  return id;
}

// ---------------------------------------------------------------------------
// Run

void TradingApp::stop() {
  // The flag is set before the event, so a thread woken by the event already finds should_stop
  // true. This only asks for the end: waiting for the threads is left to the destructor and
  // join_stage2().
  should_stop.store(true);
  _stop_event->set();
  tick_queue_.interrupt();
  engine_log().info("TradingApp stop requested");
}

void TradingApp::run() {
  // Drops an error left by an earlier run, which would otherwise be thrown again when this one
  // ends.
  _store_token_error(nullptr);
  if (should_stop.load()) {
    engine_log().info("Stop requested before run, exiting");
    return;
  }
  try {
    // Must come before the subscription, which is put off for as long as the state has no index
    // price.
    initialize_market_state();
    subscribe_market_data();
    engine_log().info("Trading thread entering keep-alive loop (WebSocket running in background)");
    // Idle until stopped: the stop event wakes this wait at once.
    while (!should_stop.load()) _stop_event->wait_for(0.1);
    engine_log().info("Trading thread keep-alive loop exited (should_stop=True)");
    // The stored error is looked at only after the loop has ended, so whoever stores one also has
    // to request a stop for it to surface. Rethrowing it here gives the caller of run() the
    // original exception.
    if (auto error = _token_expired_error()) std::rethrow_exception(error);
  } catch (const TokenExpiredError& e) {
    engine_log().error("Token expired during run: {}", redact(e.what()));
    throw;
  } catch (const std::exception& e) {
    engine_log().critical("Unhandled exception during run: {}", redact(e.what()));
    throw;
  }
}

// Fetches a first index price and puts it into the candle store and the state. It returns false
// without a broker, without a positive price or after an ordinary error; an expired token is
// thrown on to the caller.
bool TradingApp::seed_index_price() {
  auto b = broker();
  if (!b) {
    engine_log().warning("Broker doesn't support get_option_current_price");
    return false;
  }
  auto& st = state();
  const std::string derivative = st.derivative();
  try {
    auto price = b->get_option_current_price(derivative);
    if (price && *price > 0) {
      candle_store_manager().push_tick(derivative, *price);
      // The state takes its price from the store, so that both show the same value; the fetched
      // price fills in only if the store has none to give.
      auto close = candle_store_manager().get_current_price(derivative);
      st.set_derivative_current_price(close.value_or(*price));
      index_in_use(derivative);
      engine_log().info("[initialize_market_state] Bootstrap derivative price {:.2f} seeded into CandleStore", *price);
      return true;
    }
    engine_log().warning("[initialize_market_state] No initial price for {} - the CandleStore stays empty until the first tick",
                  derivative);
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    engine_log().error("Failed to get initial price: {}", redact(e.what()));
  }
  return false;
}

void TradingApp::initialize_market_state() {
  guarded_void(engine_log(), "TradingApp.initialize_market_state", [&] {
    // The settings go first because seed_index_price() reads the name of the derivative from the
    // state.
    apply_settings_to_state();
    _apply_trading_mode_to_executor();
    seed_index_price();
  });
}

// ---------------------------------------------------------------------------
// Subscription

void TradingApp::subscribe_market_data() {
  // Can be run repeatedly, since the timers and ensure_symbol_subscribed() call it again. It gives
  // up early for a backtest, a closed market, a missing derivative or a missing price, and all but
  // the backtest leave a retry armed. Only after these checks are the contracts, the chain and the
  // symbol list rebuilt.
  try {
    if (backtest_mode_.load()) {
      engine_log().info("Backtest mode - skipping WebSocket connection");
      return;
    }
    if (!_check_market_status()) {
      engine_log().info("Market is closed - WebSocket connection deferred until market opens");
      _schedule_market_open_connection();
      return;
    }
    auto& st = state();
    const double spot = st.derivative_current_price();
    const std::string derivative = st.derivative();
    if (derivative.empty()) {
      engine_log().warning("Missing derivative ({})", derivative);
      subscription_deferred("Market data not subscribed: no derivative configured. Retrying every 5 minutes.");
      return;
    }
    // Written as a negated comparison so that a NaN price is turned away along with zero and
    // negative ones.
    if (!(spot > 0)) {
      engine_log().warning("Cannot subscribe market data: no index price for {} yet", derivative);
      subscription_deferred("Market data not subscribed: no index price for " + derivative +
                            " yet. Retrying every 5 minutes.");
      return;
    }
    auto b = broker();
    if (!b) throw std::runtime_error("no broker");
    const int expiry = static_cast<int>(st.expiry());
    // While a position is held or an entry is under way the ATM symbols stay:
    // the executor and the held contract's price follow them.
    const bool keep_contracts = st.current_position().has_value() || st.order_pending();
    if (!keep_contracts) {
      st.set_put_option(b->build_option_symbol(derivative, spot, "PE", expiry, static_cast<int>(st.put_lookback())));
      st.set_call_option(
          b->build_option_symbol(derivative, spot, "CE", expiry, static_cast<int>(st.call_lookback())));
    }
    const auto ce = b->build_option_chain(derivative, spot, "CE", expiry, chain_itm_, chain_otm_);
    const auto pe = b->build_option_chain(derivative, spot, "PE", expiry, chain_itm_, chain_otm_);

    std::vector<std::string> all;
    if (auto index = symbol_full(derivative); index && !index->empty()) all.push_back(*index);
    {
      // Held from reading the old chain to storing the new chain and list.
      // ensure_symbol_subscribed() makes its own change under the same lock; without it, one of
      // them could overwrite a symbol that the other had just added.
      std::lock_guard lock(_option_chain_lock);
      const OptionChain old = st.option_chain();
      OptionChain fresh;
      for (const auto* side : {&ce, &pe}) {
        for (const auto& symbol : *side) {
          if (symbol.empty()) continue;
          const OptionQuote* kept = old.find(symbol);
          // Quotes already received survive the rebuild. If the old chain holds A and B and the
          // new one B and C, B keeps its quote, C starts with an empty one and A is dropped,
          // unless the step below brings it back as a kept contract.
          fresh.insert_or_assign(symbol, kept ? *kept : OptionQuote{});
          if (!contains(all, symbol)) all.push_back(symbol);
        }
      }
      // After the index has moved, a contract in use may lie outside the new chain. Adding it back
      // keeps its quote and its place in the subscription while the position or the entry lasts.
      if (keep_contracts) {
        for (const auto& kept : {st.call_option(), st.put_option(), st.current_trading_symbol()}) {
          if (!kept || kept->empty()) continue;
          if (!fresh.contains(*kept)) {
            const OptionQuote* quote = old.find(*kept);
            fresh.insert_or_assign(*kept, quote ? *quote : OptionQuote{});
          }
          if (!contains(all, *kept)) all.push_back(*kept);
        }
      }
      st.set_option_chain(std::move(fresh));
      // Copied and not moved, because the socket manager is given the same list further down.
      st.set_all_symbols(all);
    }
    index_in_use(derivative);
    engine_log().info("[subscribe_market_data] Chain built: {} CE + {} PE | ATM CE: {} | ATM PE: {}", ce.size(), pe.size(),
               st.call_option().value_or("None"), st.put_option().value_or("None"));

    auto w = ws();
    if (!w) {
      engine_log().error("WebSocket manager not initialized");
      return;
    }
    _refresh_tick_symbols();
    // The list is handed over before connect(), so that the manager has the new symbols by the
    // time it connects.
    w->set_symbols(all);
    w->connect();
    // From here on a new deferral is news again and will be reported once more.
    subscription_reported_.store(false);
  } catch (const std::exception& e) {
    engine_log().error("WebSocket connection/subscription failed: {}", redact(e.what()));
  }
}

void TradingApp::subscription_deferred(const std::string& message) {
  // exchange() returns the previous value, so the message goes out for the first deferral and
  // later retries stay quiet until a subscription has gone through.
  if (!subscription_reported_.exchange(true)) report_error(message);
  // Keeps at most one retry timer waiting, however many callers run into the same obstacle.
  if (subscription_retry_armed_.exchange(true)) return;
  arm_timer("subscribe_retry", RETRY_SECONDS, [this] {
    // Cleared before the retry runs. If it were still set, a retry that is put off again could not
    // arm the next timer and the attempts would end there.
    subscription_retry_armed_.store(false);
    retry_subscription();
  });
}

void TradingApp::retry_subscription() {
  try {
    if (should_stop.load()) return;
    engine_log().info("Retrying market data subscription");
    // Fetches a price only if the state has none, as one may have arrived while the timer was
    // waiting.
    if (!(state().derivative_current_price() > 0)) seed_index_price();
    subscribe_market_data();
  } catch (const std::exception& e) {
    engine_log().error("Error in scheduled connection: {}", redact(e.what()));
  }
}

// Chooses how long to wait before the next connection attempt. A start 600 seconds ahead and
// within the horizon gives 600 and sets at_open. A start 10 seconds ago gives -10, which is not
// ahead, so the result is RETRY_SECONDS, as it is for an unknown start or one beyond the horizon.
// at_open may be null.
double TradingApp::market_open_wait(Instant now, std::optional<Instant> market_start, bool* at_open) {
  if (at_open) *at_open = false;
  if (market_start) {
    const double ahead = std::chrono::duration<double>(*market_start - now).count();
    if (ahead > 0 && ahead <= MARKET_OPEN_HORIZON_SECONDS) {
      if (at_open) *at_open = true;
      return ahead;
    }
  }
  return RETRY_SECONDS;
}

void TradingApp::_schedule_market_open_connection() {
  if (backtest_mode_.load()) return;
  try {
    bool at_open = false;
    const double seconds = market_open_wait(now_utc(), BaseBroker::get_market_start_time(), &at_open);
    if (at_open) {
      engine_log().info("Scheduling WebSocket connection in {:.0f} seconds (at market open)", seconds);
    } else {
      engine_log().info("Scheduling WebSocket connection retry in 5 minutes");
    }
    arm_timer("market_open", seconds, [this] { _connect_at_market_open(); });
  } catch (const std::exception& e) {
    engine_log().error("Error scheduling market open connection: {}", redact(e.what()));
  }
}

// Runs on a timer thread. The end of the wait does not prove that the market is open, so the
// status is checked again, and a market still closed arms the next timer. The chain ends with an
// open market or a stop.
void TradingApp::_connect_at_market_open() {
  try {
    if (should_stop.load()) return;
    if (_check_market_status()) {
      engine_log().info("Market is now open - connecting WebSocket");
      subscribe_market_data();
    } else {
      engine_log().info("Market still closed - rescheduling connection check");
      _schedule_market_open_connection();
    }
  } catch (const std::exception& e) {
    engine_log().error("Error in scheduled connection: {}", redact(e.what()));
  }
}

// Runs `fire` on a thread of its own after the given wait and returns without waiting for it.
// `fire` may arm further timers, because timers_mutex_ is not held while it runs.
void TradingApp::arm_timer(std::string what, double seconds, std::function<void()> fire) {
  std::lock_guard lock(timers_mutex_);
  // Timers that have fired are joined here, so a day of retries keeps no threads.
  for (auto it = timers_.begin(); it != timers_.end();) {
    // `done` is set after `fire` has returned, so this join cannot wait for a callback that itself
    // needs timers_mutex_, which is held here.
    if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
      if (it->thread.joinable()) it->thread.join();
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
  // After a stop no further timers are started, which lets join_timers() arrive at an empty list.
  if (should_stop.load()) return;
  // Shared by the list entry and the thread, because either may go first: a detached timer still
  // has to set the flag after its entry is gone.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto thread = start_named_thread(
      "MarketOpenTimer", [this, what = std::move(what), seconds, fire = std::move(fire), done,
                          sleeper = sleeper_, stop_event = _stop_event] {
        // Sets the flag on leaving the body, including the early return below, so a timer that was
        // called off is also counted as finished.
        struct Mark {
          std::atomic<bool>* d;
          ~Mark() { d->store(true); }
        } mark{done.get()};
        // A true result from the sleeper ends the timer without firing. The flag is checked as
        // well, for a stop that arrives just as the wait runs out.
        if (sleeper->sleep(what, seconds, *stop_event) || should_stop.load()) return;
        fire();
      });
  timers_.push_back({std::move(thread), std::move(done)});
}

// Takes the timers out of the list and joins them without the lock, because a timer still running
// may need that lock to arm another one. The loop then looks again, and returns once a pass finds
// nothing left.
void TradingApp::join_timers() {
  for (;;) {
    std::vector<Timer> timers;
    {
      std::lock_guard lock(timers_mutex_);
      timers.swap(timers_);
    }
    if (timers.empty()) return;
    for (auto& t : timers) {
      if (!t.thread.joinable()) continue;
      // A timer that brings about this call on its own thread cannot join itself, so it is
      // detached.
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();
      } else {
        t.thread.join();
      }
    }
  }
}

// Adds one symbol to a running subscription, for instance a contract outside the current chain. It
// records the symbol in the state, then tries to subscribe just that one on the open socket, and
// falls back to the full subscription when there is no connection or the attempt fails.
bool TradingApp::ensure_symbol_subscribed(const std::string& symbol) {
  try {
    if (symbol.empty()) {
      engine_log().warning("[ensure_symbol_subscribed] called with empty symbol");
      return false;
    }
    auto& st = state();
    if (contains(st.all_symbols(), symbol)) return true;
    auto w = ws();
    {
      // Chain and list are read, extended and stored under the lock shared with
      // subscribe_market_data(), so neither loses the other's change.
      std::lock_guard lock(_option_chain_lock);
      OptionChain chain = st.option_chain();
      engine_log().info("[ensure_symbol_subscribed] {} NOT in subscription (chain has {} symbols). Subscribing incrementally.",
                 symbol, chain.size());
      if (!chain.contains(symbol)) {
        chain.insert_or_assign(symbol, OptionQuote{});
        st.set_option_chain(std::move(chain));
      }
      auto all = st.all_symbols();
      // Checked again because the first look was made without the lock, and another thread may
      // have added the symbol since.
      if (!contains(all, symbol)) all.push_back(symbol);
      st.set_all_symbols(std::move(all));
    }
    // Done whether or not the socket is connected, so that the manager's own list is told of the
    // symbol even when the direct subscribe below is skipped.
    if (w) w->extend_symbols({symbol});
    auto b = broker();
    if (w && b && w->is_connected()) {
      if (auto handle = w->_ws_obj()) {
        try {
          b->ws_subscribe(handle, {symbol});
          engine_log().info("[ensure_symbol_subscribed] ✅ Incremental subscribe OK: {}", symbol);
          return true;
        } catch (const std::exception& e) {
          engine_log().warning(
              "[ensure_symbol_subscribed] Incremental subscribe failed ({}); falling back to full "
              "subscribe_market_data()",
              redact(e.what()));
        }
      }
    }
    engine_log().info("[ensure_symbol_subscribed] Triggering full subscribe_market_data()");
    subscribe_market_data();
    // The full subscription builds a new list, which holds the symbol only if it is the index, in
    // the new chain or a kept contract. A true result means that the symbol is listed, not that a
    // price has arrived.
    if (!contains(st.all_symbols(), symbol)) {
      engine_log().error(
          "[ensure_symbol_subscribed] {} still missing after full subscribe_market_data() — live price feed "
          "unavailable!",
          symbol);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    engine_log().error("[ensure_symbol_subscribed] Unexpected error: {}", redact(e.what()));
    return false;
  }
}

}  // namespace kestrelvane

// TradingApp: the engine of one run of automatic trading. It owns the broker
// adapter and every trading component (settings models, strategy store, rule
// engine, trend detector, order executor, position monitor, notifier, risk
// manager, re-entry guard, multi-timeframe filter, worker pool, WebSocket
// manager), assembles them on the trading thread, applies the settings and the
// trading mode to the trade state, seeds the index price, subscribes the index
// and the option chain around the at-the-money strike (or waits for the
// market's opening), follows settings changes while it runs and releases
// everything once at the end, closing its `trade_sessions` row with the day's
// totals.
//
// An engine runs once: after stop the stop flag stays raised, Stage2Worker has
// ended and run returns at once. The owner builds a fresh engine per run.
//
// Threads: the constructor and the settings operations run on the GUI thread,
// initialize and run on the trading thread, subscriptions also on the
// market-open timers and Stage2Worker, stop and cleanup on any thread. Every
// component is held in a shared_ptr and handed out as a copy, so a pool job, a
// timer or a manual-order thread never uses a component that clean-up let go.
// The destructor stops the engine and joins every thread it started; it must
// not run on one of them.
//
// Locks: `_option_chain_lock` (not re-entrant) guards every rebuild of, and
// insertion into, the state's option chain; only trade-state calls run under
// it (option-chain lock, then the state's lock). The component lock guards the
// component pointers only. The evaluation-cache lock guards the two caches.
//
// Failures: TokenExpiredError goes to the caller of initialize, run,
// create_broker_only and the settings operations; cleanup, stop, the mode
// application, the market status and ensure_symbol_subscribed never throw.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Utils/clock.h"
#include "Utils/date_time.h"
#include "Utils/reset_key.h"
#include "Utils/value.h"
#include "broker/BaseBroker.h"
#include "data/candle_frame.h"
#include "data/trade_state_snapshots.h"
#include "data/trend_record.h"
#include "data/websocket_manager.h"
#include "trade/closed_trade.h"
#include "trade/engine_threads.h"
#include "trade/reentry_guard.h"
#include "trade/sleeper.h"

namespace kestrelvane {

class BrokerageSetting;
class Config;
class DailyTradeSetting;
class DynamicSignalEngine;
class MultiTimeframeFilter;
class Notifier;
class OrderExecutor;
class PositionMonitor;
class ProfitStoplossSetting;
class ReEntrySetting;
class RestartSettlement;
class RiskManager;
class StrategyManager;
class TradeState;
class TradingModeSetting;
class TrendDetector;

// The engine lacks a component an operation needs (told apart from other
// failures by the trading thread).
class MissingComponentError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Another running process holds the engine's database: the orders and the
// position in it are that copy's to settle and trade.
class DatabaseInUseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TradingApp {
 public:
  static constexpr std::size_t TICK_QUEUE_SLOTS = 500;
  static constexpr int POOL_WORKERS = 2;
  static constexpr double MARKET_STATUS_TTL_SECONDS = 60.0;
  // Furthest opening a timer is armed for; past it, and once today's opening
  // has passed, the engine looks again after RETRY_SECONDS.
  static constexpr double MARKET_OPEN_HORIZON_SECONDS = 43200.0;
  static constexpr double RETRY_SECONDS = 300.0;
  static constexpr double STAGE2_JOIN_SECONDS = 2.0;

  // Told of a failure the owner should show (the trading thread turns it into a signal).
  using ErrorCallback = std::function<void(const std::string& message)>;
  // The window's price callback (symbol, price), held by the engine.
  using PriceCallback = std::function<void(const std::string& symbol, double price)>;

  // Safe defaults, no network work; Stage2Worker is started last. A null
  // sleeper waits in real time.
  explicit TradingApp(std::shared_ptr<Config> config, std::shared_ptr<TradingModeSetting> trading_mode_var = nullptr,
                      std::shared_ptr<BrokerageSetting> broker_setting = nullptr,
                      std::shared_ptr<Sleeper> sleeper = nullptr);
  ~TradingApp();
  TradingApp(const TradingApp&) = delete;
  TradingApp& operator=(const TradingApp&) = delete;

  void set_error_callback(ErrorCallback callback);
  // Timings and probes of the WebSocket manager that initialize builds.
  void set_websocket_settings(WebSocketManagerSettings settings);

  // ---- assembly and run ----
  bool create_broker_only();
  bool initialize();
  void run();
  void stop();
  void initialize_market_state();
  void subscribe_market_data();
  void _schedule_market_open_connection();
  void _connect_at_market_open();
  bool ensure_symbol_subscribed(const std::string& symbol);
  std::optional<std::string> symbol_full(const std::optional<std::string>& symbol) const { return symbol; }
  void _apply_trading_mode_to_executor();
  bool _is_backtest_mode() const;
  bool _check_market_status();

  // Seconds until the next market-open check from `now`: until `market_start`
  // when it lies ahead within the horizon (then *at_open is true), else
  // RETRY_SECONDS.
  static double market_open_wait(Instant now, std::optional<Instant> market_start, bool* at_open = nullptr);

  // Settles the `orders` rows an earlier run left PENDING or OPEN with the
  // broker's book and positions (trade/restart_settlement.h); entries stay
  // fenced until it is done.
  void _resolve_orders_left_open();
  // One pass of the executor's fence and, until it is done, of the restart
  // settlement (each paced). Stage2Worker.
  void settle_orders();
  static constexpr double RESTART_RETRY_SECONDS = 30.0;

  // ---- settings and shutdown ----
  // While a trade is open the index stays the open trade's: an index saved
  // then is taken on (the feed and contracts with it) once the trade closes.
  void apply_settings_to_state();
  // A new index moves the index price, the contracts and the feed to it at
  // once (when trading has started and no trade is open).
  void refresh_settings_live();
  void reload_signal_engine();
  void cleanup();
  bool cleanup_done() const { return _cleanup_done.load(); }
  // What the clean-up told when order rows the database refused could still
  // not be written (which orders); empty when every row was written.
  std::string rows_not_written() const;

  // ---- re-entry guard ----
  // Every trade closed (by an exit, or settled at a restart): the re-entry
  // guard hears the exits of this run, then the listener hears each one.
  void _on_trade_closed(const ClosedTrade& trade);
  // The window's listener (any thread, before or during a run); called on
  // the thread that closed the trade, with the executor's order lock held.
  void set_trade_closed_listener(TradeClosedCallback listener);
  void _record_reentry_exit(const ClosedTrade& trade);
  void _on_bar_closed_reentry_tick();
  bool _check_reentry_allowed(std::string_view direction);
  void _on_reentry_placed(std::string_view direction);
  ReEntryGuard& reentry_guard() { return reentry_guard_; }

  // ---- tick intake (stage 1, the socket thread; never waits, never throws) ----
  void on_message(const NormalizedTick& tick);
  void set_price_callback(PriceCallback callback);
  // Price, sequence, gap and spike checks; false rejects the tick.
  bool _validate_tick(const std::string& symbol, double ltp, std::optional<long long> sequence = std::nullopt);
  void update_market_state(const std::string& symbol, std::optional<double> ltp, std::optional<double> ask,
                           std::optional<double> bid, double volume = 0.0,
                           std::optional<long long> sequence = std::nullopt);
  // Re-reads the symbols stage 1 routes by (index, ATM call and put, the held
  // contract). Stage 2 does it on every pass and the engine whenever it
  // changes one, so the tick path never copies them from the state.
  void _refresh_tick_symbols();
  // _refresh_tick_symbols, and a held contract new to the record is
  // subscribed. Stage 2, at the start of a pass and after settling.
  void _follow_held_contract();
  // Whether the stop, target and trailing checks wait for a first price of
  // the held contract: a position settling took over carries only a fill of
  // another time, never a price of this run.
  bool _held_price_awaited() const { return held_price_awaited_.load(); }
  // A wait that long for that first price is told (once, and again when it
  // comes): the position's stop is not working meanwhile. Only open-market
  // time counts, from the later of the takeover and the first check that
  // found the market open; the text says the wait it counted.
  static constexpr double HELD_PRICE_PATIENCE_SECONDS = 60.0;
  void _tell_if_held_price_late();
  // What Stage2Worker does between passes, at least once a second while no
  // tick comes: the held contract followed, the no-price notice and the retry
  // of a refused exit, so a silent feed still gets them.
  void _stage2_idle_checks();

  // ---- stage 2 (Stage2Worker; the heavy evaluation on the pool) ----
  void _process_snapshot_stage2(const PositionSnapshot& snapshot);
  void _update_unrealized_pnl_from_snapshot(const PositionSnapshot& snapshot);
  void evaluate_trend_from_snapshot(const PositionSnapshot& snapshot);
  void evaluate_trend_and_decision();
  // `position`: the state's position when the job was submitted.
  void _fetch_history_and_detect(std::optional<std::string> position);
  std::optional<TrendRecord> _run_trend_detection_safe(const std::optional<CandleFrame>& frame,
                                                       const std::string& symbol,
                                                       const std::optional<std::string>& position);
  void _evaluate_tick_close_gate();
  bool _engine_has_column_rules();
  void _log_signal_details();
  // "5m" -> 5, "1h" -> 60, "15" -> 15; anything else (also "1d", "") -> 1.
  static int interval_minutes(std::string_view interval);
  bool _fetch_in_flight() const;
  bool _bar_completed() const { return _last_bar_completed.load(); }
  static constexpr double STAGE2_TOKEN_WAIT_SECONDS = 1.0;
  static constexpr int STAGE2_IDLE_WAITS = 10;
  static constexpr double STAGE2_IDLE_SLEEP_SECONDS = 5.0;
  static constexpr double STAGE2_BACKTEST_SLEEP_SECONDS = 0.5;
  static constexpr double STAGE2_ERROR_PAUSE_SECONDS = 0.1;
  static constexpr int HISTORY_DAYS = 5;
  // Tests shorten the real-time wait for a token.
  void set_stage2_token_wait(double seconds) { stage2_token_wait_.store(seconds); }
  // Tests that run the passes themselves: the worker takes its tokens but
  // processes nothing while held, so it cannot race them to a bar close.
  void _hold_stage2(bool held, ResetKey) { stage2_held_.store(held); }

  // ---- decisions and exits (Stage2Worker) ----
  // The trend the stored signal result calls for in the current position
  // (ENTER_CALL ... RESET_PREVIOUS_TRADE), or none.
  std::optional<std::string_view> determine_trend_from_signals();
  // Why a held "CALL" or "PUT" is exited, from the stored result's rules.
  std::string _get_exit_reason(std::string_view position_type);
  // Acts on the state's `trend` behind the stop, market, sideways and
  // near-close gates.
  void execute_based_on_trend();
  void monitor_active_trade_status_from_snapshot(const PositionSnapshot& snapshot);
  void monitor_profit_loss_status_from_snapshot(const PositionSnapshot& snapshot);
  // Withdraws the unconfirmed entry orders; a filled order is kept and
  // confirms the trade, the trade goes flat only when no order is left.
  void cancel_pending_trade();
  // The Indian time from which no decision is taken and positions are closed.
  static constexpr int CUTOFF_HOUR = 15;
  static constexpr int CUTOFF_MINUTE = 25;

  // ---- components (copies; null before they are built) ----
  std::shared_ptr<Config> config() const;
  std::shared_ptr<TradingModeSetting> trading_mode_setting() const;
  std::shared_ptr<BaseBroker> broker() const;
  std::shared_ptr<DailyTradeSetting> trade_config() const;
  std::shared_ptr<ProfitStoplossSetting> profit_loss_config() const;
  std::shared_ptr<ReEntrySetting> reentry_setting() const;
  // The main window's models after a settings save.
  void set_trade_config(std::shared_ptr<DailyTradeSetting> model);
  void set_profit_loss_config(std::shared_ptr<ProfitStoplossSetting> model);
  void set_reentry_setting(std::shared_ptr<ReEntrySetting> model);
  std::shared_ptr<StrategyManager> strategy_manager() const;
  std::shared_ptr<DynamicSignalEngine> signal_engine() const;
  std::shared_ptr<TrendDetector> detector() const;
  std::shared_ptr<OrderExecutor> executor() const;
  std::shared_ptr<PositionMonitor> monitor() const;
  std::shared_ptr<RiskManager> risk_manager() const;
  std::shared_ptr<Notifier> notifier() const;
  std::shared_ptr<MultiTimeframeFilter> mtf_filter() const;
  std::shared_ptr<WebSocketManager> ws() const;
  std::shared_ptr<WorkerPool> _fetch_executor() const;
  std::shared_ptr<Sleeper> sleeper() const { return sleeper_; }

  // ---- flags and status ----
  std::atomic<bool> should_stop{false};
  const std::shared_ptr<StopEvent> _stop_event = std::make_shared<StopEvent>();
  TickQueue& _tick_queue() { return tick_queue_; }
  std::optional<DateTime> _last_tick_received() const;
  // The stored token error, if another thread left one.
  std::exception_ptr _token_expired_error() const;
  void _store_token_error(std::exception_ptr error);
  // The cached market status: nothing before the first query.
  std::optional<bool> _market_is_open() const;
  double _last_market_status_check() const { return last_market_status_check_.load(); }
  // Replaces the cached status as a query at `epoch_seconds` would.
  void _store_market_status(bool open, double epoch_seconds);
  bool _backtest_mode() const { return backtest_mode_.load(); }
  int _chain_itm() const { return chain_itm_; }
  int _chain_otm() const { return chain_otm_; }

  // Engine threads still running: Stage2Worker, pool workers, timers.
  int running_threads() const;
  // Market-open and retry timers still waiting or firing.
  int live_timers() const;

  // Heavy-evaluation caches (filled by the pool, emptied by refresh and clean-up).
  // A trend record is handed over and kept typed: a copy shares its bars.
  void _store_evaluation(const std::string& key, TrendRecord trend, std::optional<Instant> last_bar);
  std::optional<TrendRecord> _cached_evaluation(const std::string& key, std::optional<Instant> last_bar) const;
  void _clear_evaluation_caches();
  std::size_t _evaluation_cache_size() const;

 private:
  struct Liveness;
  struct Timer {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void _stage2_worker();
  std::shared_ptr<DynamicSignalEngine> _create_signal_engine(StrategyManager& manager);
  void on_risk_breach(const std::string& reason);
  void open_session_row();
  // Holds the database for this engine's life, before a row of it is read;
  // throws DatabaseInUseError when another running copy holds it.
  void claim_database_for_run();
  // The session order rows carry: this run's row, made now when the start
  // could not make it (0 while the database refuses it).
  long long session_for_orders();
  // Arms a one-shot timer that waits `seconds` on the stop event, then runs `fire`.
  void arm_timer(std::string what, double seconds, std::function<void()> fire);
  void join_timers();
  bool join_stage2(double seconds);
  // The subscription that could not go ahead: report once, look again later.
  void subscription_deferred(const std::string& message);
  void retry_subscription();
  bool seed_index_price();
  void apply_pnl_block(TradeState& state, bool holding);
  // The index price, contracts and feed moved to the state's index when
  // they were made for another one.
  void follow_index();
  void index_in_use(const std::string& derivative);
  // The message to the owner's error callback and the log; `telegram`: also as a notice.
  void report_error(const std::string& message, bool telegram = false);
  void enter_on_trend(std::string_view side);
  // After settling found the engine flat: a position it took over waits for
  // its contract's first price.
  void await_held_price();
  // Exits with `reason` on the state; logs `refused` when the executor says no.
  void exit_for(const std::string& reason, const char* refused_line, std::string_view refused_arg = {});

  // Components, under components_mutex_.
  mutable std::mutex components_mutex_;
  std::shared_ptr<Config> config_;
  std::shared_ptr<TradingModeSetting> trading_mode_setting_;
  std::shared_ptr<BrokerageSetting> broker_setting_;
  std::shared_ptr<BaseBroker> broker_;
  std::shared_ptr<DailyTradeSetting> trade_config_;
  std::shared_ptr<ProfitStoplossSetting> profit_loss_config_;
  std::shared_ptr<ReEntrySetting> reentry_setting_;
  std::shared_ptr<StrategyManager> strategy_manager_;
  std::shared_ptr<DynamicSignalEngine> signal_engine_;
  std::shared_ptr<TrendDetector> detector_;
  std::shared_ptr<OrderExecutor> executor_;
  std::shared_ptr<PositionMonitor> monitor_;
  std::shared_ptr<RiskManager> risk_manager_;
  std::shared_ptr<Notifier> notifier_;
  std::shared_ptr<MultiTimeframeFilter> mtf_filter_;
  std::shared_ptr<WebSocketManager> ws_;
  std::shared_ptr<WorkerPool> fetch_executor_;
  ErrorCallback error_callback_;
  WebSocketManagerSettings ws_settings_;
  // Shared, so the tick path takes it without copying the callable.
  std::shared_ptr<const PriceCallback> _price_cb_ref;

  const std::shared_ptr<Sleeper> sleeper_;
  const std::shared_ptr<Liveness> life_;
  ReEntryGuard reentry_guard_;
  std::mutex trade_closed_listener_mutex_;
  TradeClosedCallback trade_closed_listener_;

  TickQueue tick_queue_{TICK_QUEUE_SLOTS};
  std::mutex _option_chain_lock;
  const int chain_itm_ = 2;
  const int chain_otm_ = 2;

  std::shared_ptr<const void> database_claim_;  // set once, by initialize
  // The trade_sessions row this engine opened (0: none).
  std::atomic<long long> own_session_id_{0};
  std::mutex session_mutex_;  // one attempt at a time to make it late
  int session_source_id_ = 0;
  // What earlier runs left, until settled (Stage2Worker after initialize).
  std::mutex restart_mutex_;
  std::shared_ptr<RestartSettlement> restart_;
  double next_restart_try_ = 0.0;  // epoch seconds
  std::atomic<bool> _cleanup_done{false};
  std::atomic<bool> cleanup_started_{false};
  mutable std::mutex rows_not_written_mutex_;
  std::string rows_not_written_;
  std::atomic<bool> backtest_mode_{false};
  mutable std::mutex token_error_mutex_;
  std::exception_ptr token_error_;

  // Market status: -1 none yet, 0 closed, 1 open; the query time in epoch seconds.
  std::atomic<int> market_is_open_{-1};
  std::atomic<double> last_market_status_check_{0.0};

  // Stage 1's own maps (the socket thread only).
  std::map<std::string, long long, std::less<>> _last_tick_seq;
  std::map<std::string, Instant, std::less<>> _last_tick_time;
  // Microseconds since the epoch of the last accepted tick; 0: none.
  std::atomic<long long> last_tick_received_us_{0};
  struct TickSymbols {
    std::string derivative;
    std::optional<std::string> call, put, held;
    bool operator==(const TickSymbols&) const = default;
  };
  mutable std::mutex tick_symbols_mutex_;
  std::shared_ptr<const TickSymbols> tick_symbols_ = std::make_shared<const TickSymbols>();
  std::shared_ptr<const TickSymbols> tick_symbols() const;
  std::atomic<double> stage2_token_wait_{STAGE2_TOKEN_WAIT_SECONDS};
  // Set when settling takes a position over; cleared by its contract's first
  // tick, or once flat.
  std::atomic<bool> held_price_awaited_{false};
  std::atomic<double> held_price_awaited_since_{0.0};  // epoch seconds
  std::atomic<bool> held_price_late_told_{false};  // a pass and an idle check may both look
  // Epoch seconds of the first check that found the market open after one
  // that found it closed; 0: open since before the takeover; -1: closed.
  std::atomic<double> market_open_since_{0.0};
  std::atomic<bool> stage2_held_{false};
  // Set once initialize has assembled everything: before, the worker's idle
  // checks would race the assembly (a takeover among them).
  std::atomic<bool> assembled_{false};
  // Whether the signal engine's configuration compares against price columns,
  // worked out once per configuration.
  std::mutex column_rules_mutex_;
  std::shared_ptr<const void> column_rules_config_;
  bool column_rules_ = false;
  void submit_heavy_evaluation(bool bar_closed);

  // Heavy evaluation (the flags are used by the pipeline).
  mutable std::mutex _fetch_lock;
  bool _fetch_in_progress = false;
  std::atomic<bool> _last_bar_completed{false};
  mutable std::mutex evaluation_mutex_;
  std::map<std::string, TrendRecord> _indicator_cache;
  std::map<std::string, std::optional<Instant>> _last_bar_times;

  // A P&L refresh while a position was held: applied once the trade closes.
  std::atomic<bool> pnl_refresh_pending_{false};
  // An index saved while a trade was open: taken on once it closes.
  std::atomic<bool> index_change_waits_{false};
  // The index whose price was seeded and whose contracts and feed were built last.
  mutable std::mutex index_in_use_mutex_;
  std::string index_in_use_;
  // The deferred subscription was reported (once per deferral).
  std::atomic<bool> subscription_reported_{false};
  std::atomic<bool> subscription_retry_armed_{false};

  mutable std::mutex timers_mutex_;
  std::vector<Timer> timers_;

  mutable std::mutex stage2_mutex_;
  std::condition_variable stage2_cv_;
  bool stage2_done_ = false;
  std::thread _stage2_thread;
};

}  // namespace kestrelvane

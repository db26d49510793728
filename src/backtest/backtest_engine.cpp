/*
 * Replays a spot-price history bar by bar through a strategy and simulates the option trades that
 * result. BacktestEngine::run fetches and filters the bars, readies the option pricer and the
 * signal engine, and hands them to _replay, which drives one Replay object holding what changes
 * during the loop: equity, open position, evaluation history and debugger. For a bar that is not
 * skipped the order is history, evaluation, action, option bar, debug record, exits, then entry;
 * later steps read what earlier ones left in the shared state and tracker. Statistics, the
 * analysis per timeframe and the debug file follow once the loop has ended.
 */
#include "backtest/backtest_engine.h"
#include "backtest/candle_debug_index.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "BaseEnums.h"
#include "Utils/Utils.h"
#include "Utils/errors.h"
#include "Utils/http_client.h"
#include "Utils/logging.h"
#include "Utils/number_format.h"
#include "Utils/request_watch.h"
#include "Utils/time_utils.h"
#include "Utils/value.h"
#include "broker/BaseBroker.h"
#include "broker/broker_call.h"
#include "data/candle_store.h"
#include "data/candle_store_manager.h"
#include "data/trade_state.h"
#include "strategy/dynamic_signal_engine.h"
#include "strategy/rule_evaluation.h"
#include "strategy/strategy_manager.h"

namespace kestrelvane {

namespace ch = std::chrono;
namespace fs = std::filesystem;

namespace {

const Logger& backtest_engine_log() {
  static const Logger l = get_logger("backtest.backtest_engine");
  return l;
}

constexpr std::string_view kGroups[] = {"BUY_CALL", "BUY_PUT", "EXIT_CALL", "EXIT_PUT", "HOLD"};
constexpr const char* CANCELLED_BY_USER = "Backtest cancelled by user.";
constexpr int kMinutesPerDay = 24 * 60;

// Seconds are dropped: 09:20:45 gives 560, the same as 09:20:00, so the window checks in run()
// work on whole minutes.
int minute_of_day(const DateTime& t) { return t.hour() * 60 + t.minute(); }
ch::local_days day_of(const DateTime& t) { return ch::floor<ch::days>(t.local()); }
// "05-Feb 10:35"
std::string bar_label(const DateTime& t) { return t.strftime("%d-%b %H:%M"); }
std::string pct0(double fraction) { return fixed(fraction * 100.0, 0) + "%"; }

// A missing key, a value that is no number and a boolean all give the fallback, so a true in a
// confidence map is not read as 1.
double json_number_or(const Json& map, std::string_view key, double fallback) {
  if (!map.is_object()) return fallback;
  const auto it = map.find(key);
  if (it == map.end() || !it->is_number() || it->is_boolean()) return fallback;
  return it->get<double>();
}

std::string py_optional(const std::optional<double>& v) { return v ? py_float(*v) : "None"; }

// A value as the assessment shows it: fractions with 4 decimals, empty as N/A.
std::string assess_value(const Json* v) {
  // A key that is not there and a JSON null look alike here, because member hands over a null
  // pointer for the first.
  if (!v || v->is_null()) return "N/A";
  if (v->is_number_float()) return fixed(v->get<double>(), 4);
  if (v->is_number() && !v->is_boolean()) return v->dump();
  if (v->is_string()) return v->get<std::string>().empty() ? "N/A" : v->get<std::string>();
  return py_str(*v);
}

// The pointer goes into `map` itself: it holds only while that object lives unchanged. A map that
// is no JSON object is treated like one without the key.
const Json* member(const Json& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

}  // namespace

// ---------------------------------------------------------------------------
// The working data of one replay
// ---------------------------------------------------------------------------

struct BacktestEngine::Replay {
  BacktestEngine& engine;
  const BacktestConfig& cfg;
  const SpotBars& spot;
  // May be null when no strategy could be loaded; the replay then runs without evaluating, so each
  // signal stays WAIT and nothing is entered.
  DynamicSignalEngine* signals;
  OptionPricer& pricer;
  TradeState& state;

  BacktestResult result;
  // The capital plus the net of closed trades. The gain or loss of a position still open is not in
  // it, so the curve stays level between closes.
  double equity = 0.0;
  // Trades closed so far. It moves on only when a close succeeds, which is why the entry log line
  // shows trade_no + 1.
  int trade_no = 0;
  PositionTracker tracker;
  CandleDebugger debugger;

  // The evaluation history: the last HISTORY_BUFFER_MAX bars that entered it,
  // rows [ring_start, ring_start + ring_size) of columns twice that long. A bar
  // is appended in place; the rows slide back to 0 only when the end is reached,
  // so each evaluation copies one contiguous block per column.
  struct HistoryColumns {
    std::vector<Instant> time;
    std::vector<double> open, high, low, close;
  } hist;
  std::size_t cap = 0;
  std::size_t ring_start = 0;
  std::size_t ring_size = 0;
  CandleFrame window;  // reused for each evaluate
  // The table the run's engine computes with (it is always built with the engine's own).
  const std::shared_ptr<const IndicatorResolver> resolver = engine_indicator_resolver();
  // The last evaluation's cache, and how the history moved since: the next
  // evaluation keeps what its rolling windows computed.
  std::shared_ptr<const IndicatorCache> last_cache;
  // Both count from the evaluation that filled last_cache and go back to 0 after the next one.
  // They run on over bars that enter the history without being evaluated, so the cache can still
  // be matched to the rows as they have shifted.
  std::size_t appended_since = 0, dropped_since = 0;
  // Caches and result details of earlier bars that nothing holds any more.
  EvaluationPool pool;

  std::optional<ch::local_days> prev_day;
  std::optional<int> cooldown_end;  // minute of day
  int forced_exit = 0;              // minute of day
  std::optional<std::size_t> prev_index;  // last bar the loop handled

  // Tallies for the closing log line; they need not add up to the number of bars. A cooldown bar
  // is counted again under what it does later, and a bar that closes a position through the exit
  // rules after evaluation is in none of them.
  long long sideway = 0, market = 0, warmup = 0, cooldown = 0, no_signal = 0, in_trade = 0;
  long long entries = 0;
  std::vector<std::pair<std::string, long long>> signal_counts;  // first-seen order

  Replay(BacktestEngine& e, const SpotBars& s, DynamicSignalEngine* sig, OptionPricer& p)
      : engine(e),
        cfg(e.config),
        spot(s),
        signals(sig),
        pricer(p),
        state(e.state),
        debugger(e.config.debug_candles),
        cap(HISTORY_BUFFER_MAX) {
    // Twice the capacity leaves room for `cap` appends after the window is full before the rows
    // must be moved, so the copying back costs about one row per bar on average.
    for (auto* col : {&hist.open, &hist.high, &hist.low, &hist.close}) col->resize(2 * cap);
    hist.time.resize(2 * cap);
    window.reserve(HISTORY_BUFFER_MAX);
  }

  // Whatever is not CALL gives PE, no position included, so this is meaningful only while a
  // position is open. Callers must ask before flatten() clears the state.
  std::string opt_type() const { return state.current_position() == std::string(CALL) ? "CE" : "PE"; }
  int interval() const { return std::max(cfg.execution_interval_minutes, 1); }

  // A linear search keeps the names in the order they first came up, which the closing log line
  // shows; the list stays as short as the number of different signals.
  void count_signal(const std::string& s) {
    for (auto& [name, n] : signal_counts)
      if (name == s) {
        ++n;
        return;
      }
    signal_counts.emplace_back(s, 1);
  }

  // Only the point on the curve is rounded; the running equity is not changed by it.
  void add_equity_point(const DateTime& t) { result.equity_curve.push_back({t, Utils::round_off(equity)}); }

  // Appends bar i and drops the oldest row once the window is full. With a cap of 4, bars 1 to 4
  // fill rows 0 to 3; bar 5 goes to row 4 and the start moves to 1; bar 8 goes to row 7 with the
  // start at 4. For bar 9 the end, 4 + 4 = 8, is reached: rows 4 to 7 are copied to 0 to 3, the
  // bar goes to row 4 and the start becomes 1.
  void push_history(std::size_t i) {
    ++appended_since;
    // Must be tested before ring_size changes: a full window loses its oldest row to this append,
    // while one still filling loses none.
    if (ring_size == cap) ++dropped_since;
    if (ring_start + ring_size == 2 * cap) {
      auto slide = [&](auto& col) { std::copy(col.begin() + ring_start, col.end(), col.begin()); };
      slide(hist.time);
      for (auto* col : {&hist.open, &hist.high, &hist.low, &hist.close}) slide(*col);
      ring_start = 0;
    }
    const CandleFrame& f = spot.frame;
    const std::size_t at = ring_start + ring_size;
    hist.time[at] = f.time[i];
    hist.open[at] = f.open[i];
    hist.high[at] = f.high[i];
    hist.low[at] = f.low[i];
    hist.close[at] = f.close[i];
    if (ring_size < cap) ++ring_size;
    else ++ring_start;
  }

  // Copies the current rows into the one reused window and returns a reference to it, so the next
  // call overwrites what an earlier caller was given.
  const CandleFrame& history_frame() {
    const auto from = static_cast<std::ptrdiff_t>(ring_start), to = static_cast<std::ptrdiff_t>(ring_start + ring_size);
    window.time.assign(hist.time.begin() + from, hist.time.begin() + to);
    window.open.assign(hist.open.begin() + from, hist.open.begin() + to);
    window.high.assign(hist.high.begin() + from, hist.high.begin() + to);
    window.low.assign(hist.low.begin() + from, hist.low.begin() + to);
    window.close.assign(hist.close.begin() + from, hist.close.begin() + to);
    window.volume.resize(ring_size, 0.0);  // always 0: only its length follows the history
    return window;
  }

  DebugPositionInput position_input() const {
    DebugPositionInput p;
    p.entry_time = tracker.entry_time;
    p.entry_spot = tracker.spot_entry;
    p.entry_price = tracker.entry_price;
    p.strike = tracker.strike;
    p.bars_in_trade = tracker.bars_in_trade;
    p.trailing_high = tracker.trailing_sl_high;
    return p;
  }

  // For each bar, how many records are sure to follow it (filled only when
  // the debugger's cap will drop some): every later bar is recorded but for
  // at most one a day, the one whose forced exit closes a position. A
  // cancelled run records fewer, and its file may then lack some early bars.
  std::vector<std::size_t> sure_to_follow;

  // Works backwards, taking from the bars after i one for each day among them. Take five bars on
  // days A A A B B: the last has 0; bar 3 has one bar after it less one day, 0; bar 2 has 2 - 1 =
  // 1; bar 1 has 3 - 2 = 1; bar 0 has 4 - 2 = 2. One a day is enough because no entry is made on a
  // forced bar, so a second forced close cannot follow on the same day.
  void count_sure_records() {
    const std::size_t n = spot.size();
    if (!debugger.debug_mode || n <= debugger.max_candles) return;
    sure_to_follow.assign(n, 0);
    std::size_t days_after = 0;  // runs of one day among the bars after i
    for (std::size_t i = n - 1; i-- > 0;) {
      if (i + 1 == n - 1 || day_of(spot.time[i + 1]) != day_of(spot.time[i + 2])) ++days_after;
      sure_to_follow[i] = (n - 1 - i) - days_after;
    }
  }

  // Whether bar i's record would be dropped by the cap: then it is only counted.
  bool dropped_anyway(std::size_t i, const SignalResultPtr& sr = nullptr,
                      const std::shared_ptr<const EvaluatedView>& view = nullptr) {
    // An empty list means the cap is not exceeded, and the size check then answers false for each
    // bar. skip_dropped also counts the bar it drops, so this must be asked once per bar and no
    // more.
    return i < sure_to_follow.size() && debugger.skip_dropped(sure_to_follow[i], sr, view);
  }

  void record_skip(std::size_t i, const DateTime& t, const std::string& reason) {
    // The debugger is asked about dropping before position_input and the reason are handed over,
    // so a dropped bar costs no record.
    if (!debugger.debug_mode || dropped_anyway(i)) return;
    const CandleFrame& f = spot.frame;
    debugger.record(t, f.open[i], f.high[i], f.low[i], f.close[i], nullptr, "SKIP", state, position_input(), reason);
  }

  OptionBar resolve(std::size_t i, const DateTime& t, bool feed_history) {
    const CandleFrame& f = spot.frame;
    // The strike fixed at entry is kept, so the option priced is the one held even after the spot
    // has moved away from it. The at-the-money strike of the close stands in only when the tracker
    // has none.
    const int strike = tracker.strike ? *tracker.strike : atm_strike(f.close[i], cfg.derivative);
    return pricer.resolve_bar(t, f.open[i], f.high[i], f.low[i], f.close[i], opt_type(), std::nullopt, interval(),
                              strike, feed_history);
  }

  // Recomputes the exit levels for the debug record without changing the tracker. It runs before
  // check_exits, so the trailing level rests on the peak that earlier bars left, without this
  // bar's high. A level that is switched off, or lacks its buy price, peak or spot entry, stays
  // empty with its hit flag false. On an exception the fields set so far are still returned.
  std::pair<DebugOptionBlock, DebugTpSl> debug_tpsl(std::size_t i, const OptionBar& bar) {
    DebugTpSl tpsl;
    DebugOptionBlock block;
    try {
      const CandleFrame& f = spot.frame;
      tpsl.current_option_price = _r(bar.close);
      const auto buy = state.current_buy_price();
      if (cfg.active_tp() && buy) {
        const double level = *buy * (1 + *cfg.active_tp());
        tpsl.tp_price = _r(level);
        tpsl.tp_hit = bar.high >= level;
      }
      if (cfg.active_sl() && buy) {
        const double level = *buy * (1 - *cfg.active_sl());
        tpsl.sl_price = _r(level);
        tpsl.sl_hit = bar.low <= level;
      }
      if (cfg.active_trailing() && tracker.trailing_sl_high) {
        const double level = *tracker.trailing_sl_high * (1 - *cfg.active_trailing());
        tpsl.trailing_sl_price = _r(level);
        tpsl.trailing_sl_hit = bar.low <= level;
      }
      if (cfg.active_index_sl() && tracker.spot_entry && *tracker.spot_entry != 0) {
        const bool call = opt_type() == "CE";
        const double level =
            call ? *tracker.spot_entry - *cfg.active_index_sl() : *tracker.spot_entry + *cfg.active_index_sl();
        tpsl.index_sl_level = _r(level);
        tpsl.index_sl_hit = call ? f.low[i] <= level : f.high[i] >= level;
      }
      block.symbol = cfg.derivative + std::to_string(bar.strike) + opt_type();
      block.open = _r(bar.open);
      block.high = _r(bar.high);
      block.low = _r(bar.low);
      block.close = _r(bar.close);
      block.price_source = std::string(price_source_text(bar.source));
    } catch (const std::exception& e) {
      backtest_engine_log().debug("[_build_debug_tpsl] {}", e.what());
    }
    return {block, tpsl};
  }

  // The close of the open position; the trade is kept or, on a failure,
  // reported once through error_msg.
  void close_trade(const DateTime& exit_time, double exit_spot, std::string_view reason,
                   std::optional<double> exit_price = std::nullopt,
                   std::optional<PriceSource> source = std::nullopt) {
    // engine_close catches its own failures and then gives back the old equity and trade number,
    // so both assignments are harmless in that case.
    const CloseResult c = engine_close(exit_time, exit_spot, reason, exit_price, source);
    equity = c.equity;
    trade_no = c.trade_no;
  }

  CloseResult engine_close(const DateTime& exit_time, double exit_spot, std::string_view reason,
                           std::optional<double> exit_price, std::optional<PriceSource> source);

  // Close at a given price, then flat state, reset tracker and an equity point.
  void close_at(const DateTime& t, double exit_spot, std::string_view reason, double price, PriceSource source) {
    // The close comes first because it reads the option type from the state and the entry from the
    // tracker, both of which flatten() clears. The equity point comes last so that it holds the
    // trade's net.
    close_trade(t, exit_spot, reason, price, source);
    flatten();
    add_equity_point(t);
  }

  void flatten() {
    // State and tracker are cleared together: opt_type reads the first and is_open the second, and
    // they must agree on whether a position exists.
    state.reset_trade_attributes(std::nullopt);
    tracker.reset();
  }

  // The exit rules on an open position; true when one closed it. With
  // `signal_exit` false (the sideways window) the strategy's exit is not asked.
  bool apply_exits(std::size_t i, const DateTime& t, const OptionBar& ob, const std::string& action, bool signal_exit) {
    const CandleFrame& f = spot.frame;
    const bool call = state.current_position() == std::string(CALL);
    // check_exits changes the tracker even when it finds no exit, raising the trailing peak and
    // counting the bar, so it may run only once per bar.
    const auto exit = check_exits(cfg, tracker, state.current_buy_price(), call, ob, f.low[i], f.high[i], action,
                                  signal_exit);
    if (!exit) return false;
    close_at(t, f.close[i], exit->reason, exit->price, ob.source);
    return true;
  }

  void enter(std::size_t i, const DateTime& t, const std::string& action, const std::string& raw) {
    const CandleFrame& f = spot.frame;
    ++entries;
    const std::string type = action == "BUY_CALL" ? "CE" : "PE";
    // The strike is chosen from this bar's close, the same close the signal was evaluated on, and
    // the position is opened at that bar's option close.
    const int strike = atm_strike(f.close[i], cfg.derivative);
    const OptionBar ob = pricer.resolve_bar(t, f.open[i], f.high[i], f.low[i], f.close[i], type, std::nullopt,
                                            interval(), strike, true);
    // Slippage is a fraction that makes the purchase dearer: a close of 100 with 0.01 is bought at
    // 101. engine_close takes the same fraction off the sale.
    const double price = Utils::round_off(ob.close * (1 + cfg.slippage_pct));
    const std::string name = cfg.derivative + std::to_string(strike) + type;
    // The state must name the position before the next bar, because opt_type, _signal_to_action
    // and the exit rules read the direction from there and not from the tracker.
    state.set_current_position(std::string(type == "CE" ? CALL : PUT));
    state.set_current_buy_price(price);
    if (type == "CE")
      state.set_call_option(name);
    else
      state.set_put_option(name);
    tracker.open(t, f.close[i], strike, type, price, ob.source, raw);
    backtest_engine_log().info("[BT {}] ENTRY #{}: {} strike={} @ ₹{} | spot={} | sig={}", bar_label(t), trade_no + 1, type, strike,
               fixed(price, 2), fixed(f.close[i], 0), raw);
  }

  void run();
};

// ---------------------------------------------------------------------------
// Module helpers
// ---------------------------------------------------------------------------

std::string _bt_log_candle_assessment(const DateTime& time, bool new_day, double open, double high, double low,
                                      double close, std::size_t bars, const std::optional<std::string>& position,
                                      const SignalResult& result, std::string_view raw_signal) {
  // The line character takes three bytes in UTF-8, so 72 of them need 216; building the string at
  // that size and clearing it leaves the room ready for the appends.
  std::string rule(72 * 3, ' ');
  rule.clear();
  for (int k = 0; k < 72; ++k) rule += "─";
  std::string dots;
  for (int k = 0; k < 36; ++k) dots += "· ";
  std::string out = "\n" + rule + "\n";
  out += fmt::format("  CANDLE  {}{}  |  O={}  H={}  L={}  C={}  |  bars={}  |  pos={}\n", bar_label(time),
                     new_day ? " [NEW DAY]" : "", fixed(open, 1), fixed(high, 1), fixed(low, 1), fixed(close, 1), bars,
                     position && !position->empty() ? *position : "FLAT");
  out += dots + "\n";
  if (result.indicator_values().is_object() && !result.indicator_values().empty()) {
    std::string line = "  [INDICATORS]  ";
    bool first = true;
    for (const auto& [k, v] : result.indicator_values().items()) {
      if (!first) line += "   ";
      first = false;
      line += fmt::format("{}={} (prev={})", k, assess_value(member(v, "last")), assess_value(member(v, "prev")));
    }
    out += line + "\n" + dots + "\n";
  }
  for (std::string_view group : kGroups) {
    const Json* rules = member(result.rule_results(), group);
    if (!rules || !rules->is_array() || rules->empty()) continue;
    const double conf = json_number_or(result.confidence(), group, 0.0);
    const Json* fired = member(result.fired(), group);
    std::string status;
    // Three outcomes: the group fired; its confidence reached the threshold but it was not fired,
    // e.g. 0.70 against 0.60 prints "SUPPRESSED (70% >= 60%)"; or the confidence fell short and it
    // is shown as blocked.
    if (fired && fired->is_boolean() && fired->get<bool>())
      status = "FIRED ✓";
    else if (conf >= result.threshold)
      status = fmt::format("SUPPRESSED ({} >= {})", pct0(conf), pct0(result.threshold));
    else
      status = fmt::format("blocked ({} < {})", pct0(conf), pct0(result.threshold));
    out += fmt::format("  [{:<10}]  conf={}  thresh={}  → {}\n", group, pct0(conf), pct0(result.threshold), status);
    std::size_t index = 0;
    for (const Json& r : *rules) {
      const Json* passed = member(r, "result");
      const bool ok = passed && passed->is_boolean() && passed->get<bool>();
      const Json* text = member(r, "rule");
      const std::string rule_text = text && text->is_string() ? text->get<std::string>() : "?";
      out += fmt::format("    rule[{}]  {}  {}  w={}", index++, ok ? "✓" : "✗", rule_text,
                         fixed(json_number_or(r, "weight", 1.0), 1));
      const Json* err = member(r, "error");
      // A null or an empty text counts as no error, and the line then shows both sides of the rule
      // and its detail instead.
      if (err && !err->is_null() && !(err->is_string() && err->get<std::string>().empty()))
        out += "  ERROR: " + (err->is_string() ? err->get<std::string>() : py_str(*err));
      else
        out += fmt::format("  LHS={}  RHS={}  [{}]", assess_value(member(r, "lhs_value")),
                           assess_value(member(r, "rhs_value")), assess_value(member(r, "detail")));
      out += "\n";
    }
  }
  out += dots + "\n";
  out += fmt::format("  [RESOLVED]  signal={}", raw_signal);
  if (result.bt_override) out += "  ⚡ OVERRIDE: " + *result.bt_override;
  out += "  |  " + result.explanation() + "\n";
  out += rule;
  return out;
}

std::optional<ExitDecision> check_exits(const BacktestConfig& cfg, PositionTracker& tracker,
                                        std::optional<double> buy_price, bool call, const OptionBar& ob,
                                        double spot_low, double spot_high, std::string_view action,
                                        bool signal_exit) {
  // The first rule that hits decides, in the order target, stop, trailing stop, index stop,
  // holding time, signal. A bar whose range touches both target and stop therefore counts as a
  // target. The price is the level, not the bar's extreme: bought at 100 with a target of 0.2, a
  // high of 125 closes at 120.
  if (cfg.active_tp() && buy_price) {
    const double level = *buy_price * (1 + *cfg.active_tp());
    if (ob.high >= level) return ExitDecision{EXIT_TP, level};
  }
  if (cfg.active_sl() && buy_price) {
    const double level = *buy_price * (1 - *cfg.active_sl());
    if (ob.low <= level) return ExitDecision{EXIT_SL, level};
  }
  // The peak starts from the buy price and is kept in the tracker for later bars. Bought at 100
  // with a trail of 0.1, a bar with high 130 lifts the peak to 130 and the level to 117; a low of
  // 118 keeps the position, a low of 116 closes it at 117. A rule above that hits returns before
  // the peak is touched.
  if (cfg.active_trailing() && buy_price) {
    // The bar's high raises the peak before its low is compared.
    tracker.trailing_sl_high = std::max(tracker.trailing_sl_high.value_or(*buy_price), ob.high);
    const double level = *tracker.trailing_sl_high * (1 - *cfg.active_trailing());
    if (ob.low <= level) return ExitDecision{EXIT_TRAILING_SL, level};
  }
  // The distance is in points of the underlying and its side depends on the direction: entered at
  // a spot of 22000 with 50, a call is closed when the low reaches 21950 and a put when the high
  // reaches 22050. No option price belongs to that moment within the bar, so the option bar's low
  // is used.
  if (cfg.active_index_sl() && tracker.spot_entry) {
    const double sl = *cfg.active_index_sl();
    const bool hit = call ? spot_low <= *tracker.spot_entry - sl : spot_high >= *tracker.spot_entry + sl;
    if (hit) return ExitDecision{EXIT_INDEX_SL, ob.low};
  }
  // Reached only when no price rule closed the position, and for sideways bars as well, so those
  // count towards the holding time. The entry bar is not counted, since run() enters only after
  // the exits have had their turn. With a limit of 3 and a count of 0 after entry, the third bar
  // checked here closes at its option close.
  ++tracker.bars_in_trade;
  if (cfg.active_max_hold() && tracker.bars_in_trade >= *cfg.active_max_hold())
    return ExitDecision{EXIT_MAX_HOLD, ob.close};
  // A signal closes only its own direction. The sideways window passes signal_exit as false and
  // leaves just the rules above.
  if (signal_exit && ((call && action == "EXIT_CALL") || (!call && action == "EXIT_PUT")))
    return ExitDecision{EXIT_SIGNAL, ob.close};
  return std::nullopt;
}

double exit_price_after_slippage(double raw_exit) {
  // The check has to come before std::max, which returns its first argument when the second is
  // NaN: a price that is not a number would otherwise pass as 0.05. engine_close catches the
  // exception and reports the failed close. A finite price never goes below 0.05.
  if (!std::isfinite(raw_exit)) throw std::domain_error(fmt::format("exit price {} is not a number", raw_exit));
  return std::max(0.05, Utils::round_off(raw_exit));
}

// Entry 100, exit 110, 2 lots of 50 and a brokerage of 20 per lot: gross is 10 * 2 * 50 = 1000,
// brokerage 20 * 2 * 2 = 80, net 920. Because each figure is rounded on its own, net can differ
// slightly from the rounded gross less the rounded brokerage.
TradeCosts trade_costs(const BacktestConfig& cfg, double entry_price, double exit_price) {
  TradeCosts c;
  const double gross = (exit_price - entry_price) * cfg.num_lots * cfg.lot_size;
  const double brokerage = cfg.brokerage_per_lot * cfg.num_lots * 2;
  c.gross = Utils::round_off(gross);
  c.brokerage = Utils::round_off(brokerage);
  c.net = Utils::round_off(gross - brokerage);  // from the unrounded gross, rounded once
  return c;
}

// ---------------------------------------------------------------------------
// The engine
// ---------------------------------------------------------------------------

BacktestEngine::BacktestEngine(std::shared_ptr<BaseBroker> broker_, BacktestConfig config_)
    : broker(std::move(broker_)),
      config(std::move(config_)),
      _own_state(TradeState::make_detached()),
      state(*_own_state),
      _candle_stores(std::make_unique<CandleStoreManager>()) {
  _candle_stores->initialize_for_backtest();
}

BacktestEngine::~BacktestEngine() = default;

void BacktestEngine::report(double percent, const std::string& text) {
  if (!progress_callback) return;
  // A callback that throws a standard exception is logged and forgotten, so a failing display does
  // not end the run.
  try {
    progress_callback(percent, text);
  } catch (const std::exception& e) {
    backtest_engine_log().debug("[BacktestEngine] progress callback failed: {}", e.what());
  }
}

// Counts back from today, not from the end of the range, because the fetch takes a number of days
// up to now. A start 10 days ago gives 12; a start in the future is taken as 0 days and gives 2.
int BacktestEngine::history_days() const {
  const auto today = ch::floor<ch::days>(ist_now().without_zone().local());
  const auto start = day_of(config.start_date.without_zone());
  return static_cast<int>(std::max<long long>((today - start).count(), 0)) + 2;
}

BacktestResult BacktestEngine::run() {
  BacktestResult result;
  result.config = config;
  // The fetch steps' outside requests: each moves the bar within its step
  // (towards the step's end, never reaching it) and names itself; Stop cuts them.
  struct Step {
    double from = 0.0;
    double to = 0.0;
    std::string text;
    int requests = 0;
  } step;
  int requests = 0;
  // The share requests / (requests + 1) grows without reaching 1. For the step from 0 to 5, the
  // first request shows 2.5, the second about 3.33 and the fourth 4, so the bar moves on however
  // many requests there turn out to be.
  const auto step_percent = [&step] {
    return step.from + (step.to - step.from) * step.requests / (step.requests + 1.0);
  };
  RequestWatch watch;
  watch.stop = [this] { return stop_requested(); };
  watch.on_request = [&](const HttpRequest&) {
    ++requests;
    ++step.requests;
    report(step_percent(), fmt::format("{} (request {})", step.text, requests));
  };
  watch.on_reply = [&](const HttpRequest&, const HttpResponse& reply) {
    if (!reply.ok() && !requests_stopped())
      report(step_percent(), fmt::format("{} (request {}: {})", step.text, requests, failure_words(reply)));
  };
  // Declared after the watch and the step its callbacks refer to, so it is destroyed before them
  // and no callback can outlive what it captured.
  const ScopedRequestWatch watching(watch);
  const auto begin_step = [&](double from, double to, std::string text) {
    step = Step{from, to, std::move(text), 0};
    report(from, step.text);
  };
  // Stopped before the replay: the result of a replay stopped at its first bar.
  const auto cancelled = [&result] {
    result.error_msg = CANCELLED_BY_USER;
    result.finalize();
  };
  try {
    begin_step(0, 5, "Fetching spot history…");
    SpotBars spot = _fetch_spot();
    // Asked before the empty check: a fetch cut short by Stop may leave no bars, and the run would
    // then be reported as a failed fetch instead of a cancelled one.
    if (stop_requested()) {
      cancelled();
    } else if (spot.empty()) {
      result.error_msg = "Could not fetch spot history from broker.";
    } else {
      begin_step(5, 10, fmt::format("Loaded {} spot candles. Fetching VIX…", spot.size()));
      OptionPricer pricer(config.derivative, config.expiry_type, RISK_FREE_RATE, broker, config.use_vix);
      if (config.use_vix) pricer.load_vix(config.start_date, config.end_date, broker);
      if (stop_requested()) {
        cancelled();
      } else {
        report(10, "Loading strategy signals…");
        std::unique_ptr<DynamicSignalEngine> signals = _load_signal_engine();
        report(12, "Starting bar-by-bar replay…");
        result = _replay(spot, signals.get(), pricer);
      }
    }
  } catch (const std::exception& e) {
    backtest_engine_log().error("[BacktestEngine.run] {}", e.what());
    // Failures leave as text in the result and not as an exception, so callers have to look at
    // error_msg.
    result.error_msg = e.what();
  }
  return result;
}

// --- history ---

SpotBars BacktestEngine::_filter_spot_df(const CandleFrame& frame) const {
  // Keeps the bars from the start day to the end day, both included, that lie within market hours
  // in Indian time, and fills frame and time in step, so that index i means the same bar in both.
  SpotBars out;
  const auto first = day_of(config.start_date.without_zone());
  const auto last = day_of(config.end_date.without_zone());
  const int open = MARKET_OPEN.minutes();
  const int close = MARKET_CLOSE.minutes();
  std::vector<std::size_t> order(frame.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts indices and leaves the frame alone; the stable sort keeps bars with equal times in the
  // order they came. The replay relies on ascending time to see a change of day.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return frame.time[a] < frame.time[b]; });
  out.frame.reserve(frame.size());
  out.time.reserve(frame.size());
  for (std::size_t i : order) {
    const DateTime t = ist_from_instant(frame.time[i]).without_zone();
    const auto day = day_of(t);
    if (day < first || day > last) continue;
    const DateTime::LocalTime wall = t.local();
    const auto since_midnight = wall - DateTime::LocalTime(day);
    // Compares with the seconds included, unlike minute_of_day: with a close at 15:30, a bar at
    // 15:30:00 stays and one at 15:30:30 goes.
    if (since_midnight < ch::minutes(open) || since_midnight > ch::minutes(close)) continue;
    Candle c = frame.row(i);
    c.oi.reset();
    out.frame.push_back(c);
    out.time.push_back(t);
  }
  return out;
}

namespace {
// Bars of the execution interval from 1-minute bars.
std::optional<CandleFrame> to_interval(const CandleFrame& one_minute, int minutes) {
  if (minutes <= 1) return resample_df(one_minute, 1);
  return resample_df(one_minute, minutes);
}

// Whether the bars reach the market days of the range at both ends.
bool covers_range(const SpotBars& bars, ch::local_days first, ch::local_days last) {
  // Looks at the first and the last bar only, so days missing in between go unnoticed here.
  if (bars.empty()) return false;
  return day_of(bars.time.front()) <= first && day_of(bars.time.back()) >= last;
}

// Gives `from` back when the range is empty or holds nothing but holidays, so callers always have
// a day to compare with.
ch::local_days first_market_day(ch::local_days from, ch::local_days to) {
  for (auto d = from; d <= to; d += ch::days(1))
    if (!is_holiday(DateTime::naive(DateTime::LocalTime(d)))) return d;
  return from;
}
// The counterpart from the other end, falling back to `to` in the same way.
ch::local_days last_market_day(ch::local_days from, ch::local_days to) {
  for (auto d = to; d >= from; d -= ch::days(1))
    if (!is_holiday(DateTime::naive(DateTime::LocalTime(d)))) return d;
  return to;
}
}  // namespace

SpotBars BacktestEngine::_fetch_spot() {
  const int days = history_days();
  const int minutes = std::max(config.execution_interval_minutes, 1);
  SpotBars bars;
  try {
    const std::string broker_type = broker ? broker->broker_type() : std::string();
    const auto start = day_of(config.start_date.without_zone());
    const auto end = day_of(config.end_date.without_zone());
    const auto today = ch::floor<ch::days>(ist_now().without_zone().local());
    const auto first = first_market_day(start, end);
    // A range that ends in the future is judged up to today, since later days have no bars yet and
    // would look like a gap.
    const auto last = last_market_day(start, std::min(end, today));

    bool from_store = false;
    try {
      std::shared_ptr<CandleStore> store = _candle_stores->get_store(config.derivative);
      if (store && store->fetch(days, broker_type)) {
        if (auto one = store->get_1min()) {
          // The minute bars are filtered once just to see how far back they reach. The resampling
          // below starts from the unfiltered bars again, and its result is filtered to get the
          // bars used.
          SpotBars all = _filter_spot_df(*one);
          // A store holds a bounded number of bars; one that does not reach back
          // to the range start cannot serve it.
          if (!all.empty() && day_of(all.time.front()) <= first) {
            if (auto bars_n = to_interval(*one, minutes)) {
              bars = _filter_spot_df(*bars_n);
              from_store = !bars.empty();
            }
          }
        }
      }
    } catch (const TokenExpiredError& e) {
      backtest_engine_log().warning("[BacktestEngine._fetch_spot] {}", e.what());
    } catch (const std::exception& e) {
      backtest_engine_log().warning("[BacktestEngine._fetch_spot] {}", e.what());
    }
    // Taken whenever the store gave nothing usable: no store, a failed fetch, bars that begin too
    // late, an empty result or an exception, which the handlers above log without ending the
    // fetch.
    if (!from_store) {
      backtest_engine_log().warning("[BacktestEngine._fetch_spot] CandleStore failed — using legacy fetch");
      bars = _fetch_spot_legacy(days);
    }
    if (bars.empty()) return bars;
    backtest_engine_log().info("[BacktestEngine._fetch_spot] {} bars ({}m) for {}", bars.size(), minutes, config.derivative);
    // A shortfall is only logged; the run goes on with the bars there are.
    if (!covers_range(bars, first, last))
      backtest_engine_log().warning("[BacktestEngine._fetch_spot] History covers {} to {} of {} to {}",
                    bars.time.front().strftime("%Y-%m-%d"), bars.time.back().strftime("%Y-%m-%d"),
                    config.start_date.strftime("%Y-%m-%d"), config.end_date.strftime("%Y-%m-%d"));
  } catch (const std::exception& e) {
    backtest_engine_log().error("[BacktestEngine._fetch_spot] Failed: {}", e.what());
    return {};
  }
  return bars;
}

SpotBars BacktestEngine::_fetch_spot_legacy(int days) {
  try {
    if (!broker) return {};
    std::optional<CandleFrame> frame;
    try {
      frame = broker->get_history_for_timeframe(config.derivative, "1", days);
    } catch (const TokenExpiredError& e) {
      // The adapter has already reported the expiry.
      backtest_engine_log().warning("[BacktestEngine._fetch_spot_legacy] {}", e.what());
      return {};
    }
    if (!frame || frame->empty()) return {};
    auto bars = to_interval(*frame, std::max(config.execution_interval_minutes, 1));
    if (!bars) return {};
    return _filter_spot_df(*bars);
  } catch (const std::exception& e) {
    backtest_engine_log().error("[BacktestEngine._fetch_spot_legacy] Failed: {}", e.what());
    return {};
  }
}

// --- strategy ---

std::unique_ptr<DynamicSignalEngine> BacktestEngine::_load_signal_engine() {
  // The sources are tried in order: an engine configuration in the config, then the named
  // strategy, then the active one. A slug that is not found leaves the engine as constructed and
  // does not fall through to the active strategy. Null is returned on a failure.
  try {
    auto engine = std::make_unique<DynamicSignalEngine>();
    if (config.has_engine_cfg()) {
      engine->from_dict(config.signal_engine_cfg);
    } else if (config.strategy_slug && !config.strategy_slug->empty()) {
      if (auto strategy = strategy_manager().get(*config.strategy_slug)) {
        // A strategy may hold its engine settings under "engine" or be those settings itself; both
        // forms are accepted.
        const Json* cfg = member(*strategy, "engine");
        engine->from_dict(cfg ? *cfg : *strategy);
        backtest_engine_log().info("[BacktestEngine] Loaded strategy slug: {}", *config.strategy_slug);
      }
    } else {
      Json active = strategy_manager().get_active_engine_config();
      if (active.is_object() && !active.empty()) engine->from_dict(active);
    }
    return engine;
  } catch (const std::exception& e) {
    backtest_engine_log().error("[BacktestEngine._load_signal_engine] Failed: {}", e.what());
    return nullptr;
  }
}

// Turns a signal into what can be done with the present position. When flat, only the two buys
// act. With a position open, its own exit and the buy of the other side both mean an exit: BUY_PUT
// while holding a call gives EXIT_CALL, and the put itself needs a signal on a later bar.
std::string BacktestEngine::_signal_to_action(std::string_view raw, const std::optional<std::string>& position) {
  const bool flat = !position || position->empty();
  if (flat) {
    if (raw == "BUY_CALL") return "BUY_CALL";
    if (raw == "BUY_PUT") return "BUY_PUT";
    return "WAIT";
  }
  if (*position == CALL && (raw == "EXIT_CALL" || raw == "BUY_PUT")) return "EXIT_CALL";
  if (*position == PUT && (raw == "EXIT_PUT" || raw == "BUY_CALL")) return "EXIT_PUT";
  return "WAIT";
}

// With no position, an exit or hold signal may hide a buy group that also reached the threshold.
// At a threshold of 0.6, confidences of 0.70 for the call and 0.65 for the put give BUY_CALL; a
// tie goes to the call as well. If neither reaches it the signal becomes WAIT. Other signals give
// nothing and stay as they are.
std::optional<std::pair<std::string, std::string>> BacktestEngine::_flat_override(std::string_view raw,
                                                                                  const SignalResult& r) {
  if (raw != "EXIT_CALL" && raw != "EXIT_PUT" && raw != "HOLD") return std::nullopt;
  const double bc = r.confidence_or("BUY_CALL", 0.0);
  const double bp = r.confidence_or("BUY_PUT", 0.0);
  const double thr = r.threshold;
  if (bc >= thr && bp >= thr) {
    const std::string s = bc >= bp ? "BUY_CALL" : "BUY_PUT";
    return std::make_pair(s, fmt::format("flat+conflict→{}(bc={},bp={})", s, pct0(bc), pct0(bp)));
  }
  if (bc >= thr) return std::make_pair(std::string("BUY_CALL"), fmt::format("flat:exit→BUY_CALL(conf={})", pct0(bc)));
  if (bp >= thr) return std::make_pair(std::string("BUY_PUT"), fmt::format("flat:exit→BUY_PUT(conf={})", pct0(bp)));
  return std::make_pair(std::string("WAIT"), fmt::format("flat:exit_suppressed(bc={},bp={})", pct0(bc), pct0(bp)));
}

// Case and outer blanks are ignored: "1H" gives 60, "15m" and "15" give 15. Text that does not
// fit, such as "1d" or "abc", gives 5.
int BacktestEngine::_parse_tf_minutes(std::string_view tf) {
  std::string t = lower_text(tf);
  const auto b = t.find_first_not_of(" \t\r\n");
  const auto e = t.find_last_not_of(" \t\r\n");
  t = b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
  auto whole = [](std::string_view s) -> std::optional<int> {
    // At most six digits keeps the number at 999999 or less, so even times 60 for hours it is
    // 59999940 and fits in a 32-bit int.
    if (s.empty() || s.size() > 6) return std::nullopt;
    int v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  if (!t.empty() && t.back() == 'h') {
    if (auto v = whole(std::string_view(t).substr(0, t.size() - 1))) return *v * 60;
    return 5;
  }
  if (!t.empty() && t.back() == 'm') {
    if (auto v = whole(std::string_view(t).substr(0, t.size() - 1))) return *v;
    return 5;
  }
  if (auto v = whole(t)) return *v;
  return 5;
}

// --- replay ---

CloseResult BacktestEngine::Replay::engine_close(const DateTime& exit_time, double exit_spot, std::string_view reason,
                                                 std::optional<double> given_price,
                                                 std::optional<PriceSource> given_source) {
  // Taken before anything is changed, so that a failure can hand back the equity and trade number
  // as they were.
  CloseResult before{&result, equity, trade_no};
  try {
    const std::string type = opt_type();
    const int strike = tracker.strike ? *tracker.strike : atm_strike(exit_spot, cfg.derivative);
    double raw_exit = 0.0;
    PriceSource exit_source = PriceSource::SYNTHETIC;
    // Exit rules bring the price they closed at; closes at the end of a day or of the data bring
    // none, and the option is then priced from the spot alone, as a flat bar and without feeding
    // the pricer's history. Slippage lowers the price on both paths: 120 with 0.01 becomes 118.8.
    if (given_price) {
      raw_exit = *given_price * (1 - cfg.slippage_pct);
      exit_source = given_source.value_or(PriceSource::SYNTHETIC);
    } else {
      const OptionBar ob = pricer.resolve_bar(exit_time, exit_spot, exit_spot, exit_spot, exit_spot, type,
                                              std::nullopt, interval(), strike, false);
      raw_exit = ob.close * (1 - cfg.slippage_pct);
      exit_source = ob.source;
    }
    const double exit_price = exit_price_after_slippage(raw_exit);
    // The tracker's price is preferred, then the state's. With neither, the exit price stands in,
    // so the gross is zero and only the brokerage is lost.
    const double entry_price =
        tracker.entry_price ? *tracker.entry_price : state.current_buy_price().value_or(exit_price);
    const TradeCosts costs = trade_costs(cfg, entry_price, exit_price);
    const double gross = costs.gross;
    const double brokerage = costs.brokerage;
    const double net = costs.net;
    BacktestTrade t;
    t.trade_no = trade_no + 1;
    t.direction = type;
    t.entry_time = tracker.entry_time.value_or(exit_time);
    t.exit_time = exit_time;
    t.spot_entry = tracker.spot_entry.value_or(exit_spot);
    t.spot_exit = exit_spot;
    t.strike = strike;
    t.option_entry = entry_price;
    t.option_exit = exit_price;
    t.lots = cfg.num_lots;
    t.lot_size = cfg.lot_size;
    t.gross_pnl = gross;
    // Slippage is already inside the entry and exit prices, so a separate cost here would count it
    // twice.
    t.slippage_cost = 0.0;
    t.brokerage = brokerage;
    t.net_pnl = net;
    t.entry_source = tracker.entry_source;
    t.exit_source = exit_source;
    t.exit_reason = std::string(reason);
    t.signal_name = tracker.signal_name;
    result.trades.push_back(std::move(t));
    // Counted per trade: one synthetic price at either end makes the whole trade synthetic.
    if (tracker.entry_source == PriceSource::SYNTHETIC || exit_source == PriceSource::SYNTHETIC)
      ++result.synthetic_bars;
    else
      ++result.real_bars;
    return CloseResult{&result, equity + net, trade_no + 1};
  } catch (const std::exception& e) {
    backtest_engine_log().error("[BacktestEngine._close_trade] {}", e.what());
    // Only the first failure is kept, so a later one does not cover the cause. A set error_msg
    // also makes _replay leave out the analysis.
    if (!result.error_msg) result.error_msg = fmt::format("Trade close failed: {}", e.what());
    return before;
  }
}

void BacktestEngine::Replay::run() {
  const std::size_t n = spot.size();
  const CandleFrame& f = spot.frame;
  result.config = cfg;
  if (signals) result.unevaluable_rules = signals->config()->unevaluable_rules();
  state.set_derivative(cfg.derivative);
  if (cfg.lot_size > 0) state.set_lot_size(cfg.lot_size);
  state.set_expiry(0);
  equity = cfg.capital;
  count_sure_records();
  backtest_engine_log().info("[Backtest] {} bars | {}m | tp={} | sl={}", n, cfg.execution_interval_minutes, py_optional(cfg.tp_pct),
             py_optional(cfg.sl_pct));
  if (!spot.empty()) {
    result.data_start = spot.time.front();
    result.data_end = spot.time.back();
  }
  const int sw_start = cfg.sideway_start.minutes();
  const int sw_end = cfg.sideway_end.minutes();
  const int market_open = MARKET_OPEN.minutes();
  const int market_close = MARKET_CLOSE.minutes();
  const int step = interval();
  // Read once for the run, so a change of the log level during the replay has no effect on the
  // assessments.
  const bool assess = backtest_engine_log().is_enabled_for(LogLevel::Debug);

  for (std::size_t i = 0; i < n; ++i) {
    // Stopping here, before prev_index moves on, means that an open position is closed below at
    // the last bar really handled.
    if (engine.stop_requested()) {
      result.error_msg = "Backtest cancelled by user.";
      break;
    }
    const DateTime& t = spot.time[i];
    const auto day = day_of(t);
    const int minute = minute_of_day(t);
    bool new_day = false;
    if (!prev_day) {
      forced_exit = market_close - AUTO_EXIT_BEFORE_CLOSE_MINUTES;
    } else if (day != *prev_day) {
      new_day = true;
      cooldown_end = market_open + COOLDOWN_MINUTES;
      forced_exit = market_close - AUTO_EXIT_BEFORE_CLOSE_MINUTES;
      // A gap ate the end of the day: nothing is carried overnight.
      if (tracker.is_open() && prev_index) {
        // prev_index still points at the last bar of the earlier day, because it is updated only
        // after this check. The trade is therefore dated and priced on the day it belonged to, and
        // the new day starts flat.
        const std::size_t p = *prev_index;
        close_trade(spot.time[p], f.close[p], EXIT_MARKET_CLOSE);
        flatten();
        add_equity_point(spot.time[p]);
      }
    }
    prev_day = day;
    prev_index = i;

    // The loop covers 12 to just under 97 percent: bar 500 of 1000 shows 12 + 0.5 * 85 = 54.5. The
    // steps after it go on from 98.
    if (i % PROGRESS_INTERVAL == 0)
      engine.report(12.0 + static_cast<double>(i) / static_cast<double>(n) * 85.0,
                    fmt::format("Bar {}/{}  |  {}  |  ₹{}  |  Trades: {}", i, n, bar_label(t),
                                with_thousands(equity, 0), trade_no));

    // Sideways window: no evaluation, no entry, not in the history; an open
    // position still has its price exits.
    if (cfg.sideway_zone_skip && minute >= sw_start && minute <= sw_end) {
      ++sideway;
      // Recorded before the exits below, so the record shows the position as it stood when the bar
      // came.
      record_skip(i, t, "SIDEWAY");
      if (tracker.is_open()) {
        // Priced without feeding the pricer's spot history, in keeping with the evaluation
        // history, which leaves these bars out too.
        const OptionBar ob = resolve(i, t, false);
        apply_exits(i, t, ob, "WAIT", false);
      }
      continue;
    }
    if (minute < market_open || minute > market_close) {
      ++market;
      record_skip(i, t, "MARKET_CLOSED");
      continue;
    }
    // The day's last bar on the grid, or 15:25 and later.
    const bool forced_bar = minute >= forced_exit || minute + 2 * step > market_close;
    // A bar also counts as forced when the one after it would end past the close. With a close at
    // 15:30 (930) and a step of 15, the 15:00 bar gives 900 + 30 = 930 and is not; the 15:15 bar
    // gives 945 and is. Such a bar makes no record, which count_sure_records allows for.
    if (tracker.is_open() && forced_bar) {
      close_trade(t, f.close[i], EXIT_MARKET_CLOSE);
      flatten();
      add_equity_point(t);
      continue;
    }

    // Comes before the evaluation so that the strategy sees this bar's close as the latest row.
    push_history(i);
    bool fed = false;  // whether this bar's close reached the pricer's spot history
    if (ring_size < static_cast<std::size_t>(MIN_WARMUP_BARS)) {
      ++warmup;
      record_skip(i, t, fmt::format("WARMUP({}/{})", ring_size, MIN_WARMUP_BARS));
      pricer.push_spot(f.close[i]);
      continue;
    }
    // A tally only: the bar goes on to its evaluation like any other. The limit is first set at a
    // change of day, so the first day has none.
    if (cooldown_end && minute < *cooldown_end) ++cooldown;

    std::string raw = "WAIT";
    SignalResultPtr stored;
    std::shared_ptr<const EvaluatedView> view;
    const std::optional<std::string> position = state.current_position();
    const bool flat = !position || position->empty();
    if (signals) {
      try {
        // The engine's configuration evaluated here rather than through the
        // engine, for the typed view the candle debugger records from.
        const IndicatorCache::Predecessor before{last_cache.get(), dropped_since, appended_since};
        // Where neither the debugger nor the assessment log reads the bar's
        // evaluation, its signal is all that is needed of it.
        const bool unread =
            !debugger.debug_mode || (i < sure_to_follow.size() && debugger.drops_unread(sure_to_follow[i]));
        // drops_unread stays false until one dropped bar has been handed over with its evaluation
        // to measure a record, so that bar is still evaluated in full.
        const RuleDepth depth = unread && !assess ? RuleDepth::UntilSignalSure : RuleDepth::EveryRule;
        Evaluation ev = evaluate_config(signals->config(), &history_frame(), position.value_or(""), resolver.get(),
                                        &pool, before, depth);
        last_cache = std::move(ev.cache);
        // Cleared only once the new cache is in place, since the counts describe how the history
        // moved after that very cache was made.
        appended_since = dropped_since = 0;
        SignalResult& r = ev.result;
        view = std::move(ev.view);
        if (r.available) {
          raw = r.signal_value.empty() ? "WAIT" : r.signal_value;
          if (flat) {
            // The result is altered here, while it is still the replay's own. From make_shared on
            // it is const and shared with the state and the debugger.
            if (auto ov = _flat_override(raw, r)) {
              raw = ov->first;
              r.signal_value = raw;
              r.signal = to_option_signal(raw);
              r.bt_override = ov->second;
            }
          }
          stored = std::make_shared<const SignalResult>(std::move(r));
          state.set_option_signal_result(stored);
          count_signal(raw);
          if (assess)
            try {
              backtest_engine_log().debug("{}", _bt_log_candle_assessment(t, new_day, f.open[i], f.high[i], f.low[i], f.close[i],
                                                           ring_size, position, *stored, raw));
            } catch (const std::exception& e) {
              backtest_engine_log().debug("[_bt_log_candle_assessment] {}", e.what());
            }
        } else {
          raw = "WAIT";
          stored = std::make_shared<const SignalResult>(std::move(r));
          state.set_option_signal_result(nullptr);
        }
      } catch (const std::exception& e) {
        // The next evaluation then gets a null predecessor, as the first one of the run does. The
        // signal falls back to WAIT, which leaves an open position to its price and holding-time
        // exits.
        last_cache.reset();
        backtest_engine_log().warning("[BT {}] SignalEngine error: {}", t.strftime("%H:%M"), e.what());
        raw = "WAIT";
        state.set_option_signal_result(nullptr);
      }
    }
    // Uses the position read before the evaluation; nothing in between opens or closes one.
    const std::string action = _signal_to_action(raw, position);

    std::optional<OptionBar> option_bar;
    // An open position's option bar is priced once and shared by the debug record and the exit
    // rules, so both judge the same prices. It also feeds this bar's close to the pricer, hence
    // `fed`.
    if (tracker.is_open()) {
      option_bar = resolve(i, t, true);
      fed = true;
    }
    // Must come before the exits and the entry, which change the state and tracker that the record
    // is taken from. dropped_anyway needs the view first; only then is it moved into the record.
    if (debugger.debug_mode && !dropped_anyway(i, stored, view)) {
      std::optional<DebugOptionBlock> block;
      std::optional<DebugTpSl> tpsl;
      if (option_bar) {
        auto [b, tp] = debug_tpsl(i, *option_bar);
        block = std::move(b);
        tpsl = tp;
      }
      debugger.record(t, f.open[i], f.high[i], f.low[i], f.close[i], stored, action, state, position_input(),
                      std::nullopt, std::move(block), tpsl, std::move(view));
    }

    if (tracker.is_open()) {
      // A bar that closes a position ends here and opens no other. The close has added the equity
      // point, and resolve has fed the pricer.
      if (apply_exits(i, t, *option_bar, action, true)) continue;
      ++in_trade;
    } else if ((action == "BUY_CALL" || action == "BUY_PUT") && !forced_bar) {
      // Not reached on a forced bar, as such a position would have to be closed at once or carried
      // past the day.
      enter(i, t, action, raw);
      fed = true;
    } else {
      ++no_signal;
      if (!fed) pricer.push_spot(f.close[i]);
      add_equity_point(t);
      continue;
    }
    // Each bar that entered the evaluation history gives its close to the pricer exactly once;
    // `fed` prevents a second time after resolve or enter.
    if (!fed) pricer.push_spot(f.close[i]);
    add_equity_point(t);
  }

  // End of data (or a stop): close at the last bar the loop handled.
  if (tracker.is_open() && prev_index) {
    // Runs after a stop too, so a cancelled run still books its open trade. The state is not
    // flattened, as no bar follows.
    const std::size_t p = *prev_index;
    close_trade(spot.time[p], f.close[p], EXIT_MARKET_CLOSE);
    add_equity_point(spot.time[p]);
  }

  // Builds a text like {'WAIT': 10, 'BUY_CALL': 2}, in the order the signals first came up.
  std::string signals_text = "{";
  for (std::size_t k = 0; k < signal_counts.size(); ++k)
    signals_text += fmt::format("{}'{}': {}", k ? ", " : "", signal_counts[k].first, signal_counts[k].second);
  signals_text += "}";
  backtest_engine_log().info(
      "[Backtest] DONE — {} bars | sideway={} market={} warmup={} cooldown={} no_signal={} in_trade={} | "
      "entries={} trades={} | signals={}",
      n, sideway, market, warmup, cooldown, no_signal, in_trade, entries, trade_no, signals_text);
  if (const std::size_t bad = result.unevaluable_rules.size())
    backtest_engine_log().warning("[Backtest] {} {} of the strategy could not be evaluated on any bar", bad, bad == 1 ? "rule" : "rules");
  if (entries == 0)
    backtest_engine_log().warning(
        "[Backtest] ZERO entries — check: (1) strategy rules loaded, (2) min_confidence not too high, (3) warmup "
        "bars >=15, (4) sideway_zone not covering all signal bars.");
}

BacktestResult BacktestEngine::_replay(const SpotBars& spot, DynamicSignalEngine* signals, OptionPricer& pricer) {
  Replay replay(*this, spot, signals, pricer);
  replay.run();
  BacktestResult& result = replay.result;

  report(98, "Finalising statistics…");
  result.finalize();
  // Statistics are finalised whatever happened, but the analysis evaluates the bars all over
  // again, so it is left out after a stop or a failed close.
  if (!config.analysis_timeframes.empty() && !result.error_msg) {
    report(98, "Building analysis data…");
    try {
      result.analysis_data = _build_analysis_data(spot, signals);
    } catch (const std::exception& e) {
      backtest_engine_log().warning("[BacktestEngine] Analysis build failed: {}", e.what());
      result.analysis_data.clear();
    }
  }
  if (config.debug_candles && replay.debugger.size() > 0) {
    // The temporary folder is shared between runs, so a file there is never replaced and old ones
    // are pruned. A path from the config is overwritten on purpose, and its folder is not pruned.
    const bool shared_temp = config.debug_output_path.empty();
    const fs::path path = shared_temp ? fs::temp_directory_path() / ("backtest_debug_" + fmt_stamp() + ".json")
                                      : fs::path(config.debug_output_path);
    fs::path written;
    if (replay.debugger.save(path, shared_temp, &written)) {
      result.debug_log_path = written.string();
      report(99, "Debug log → " + written.string());
    }
    // One file per run in the shared folder: the older ones go, the newest few stay.
    if (shared_temp) prune_debug_files(path.parent_path(), KEPT_DEBUG_FILES);
  }
  // The entries are shared pointers, so the records outlive the debugger, which goes with the
  // replay on return.
  result.debugger_entries = replay.debugger.get_entries();
  report(100, fmt::format("Complete — {} trades | ₹{}", result.total_trades, with_thousands(result.total_net_pnl, 0)));
  // `result` is a reference to a member of the replay; without the move, the trades and the curve
  // would be copied.
  return std::move(result);
}

// --- analysis ---

AnalysisData BacktestEngine::_build_analysis_data(const SpotBars& spot, DynamicSignalEngine* signals) {
  AnalysisData out;
  if (spot.empty() || !signals) return out;
  std::vector<std::string> seen;
  for (const std::string& tf : config.analysis_timeframes) {
    // Compares the text, not the minutes, so "5" and "5m" are analysed separately while a second
    // "5m" is passed over.
    if (std::find(seen.begin(), seen.end(), tf) != seen.end()) continue;
    seen.push_back(tf);
    try {
      const int minutes = _parse_tf_minutes(tf);
      const int interval = std::max(config.execution_interval_minutes, 1);
      SpotBars resampled;
      const SpotBars* bars = &spot;
      // Bars can be merged but not split: on a 5-minute replay a 3-minute timeframe is passed
      // over, 5 uses the replay's own bars and 15 resamples them.
      if (minutes < interval || (minutes == 1 && interval != 1)) {
        backtest_engine_log().debug("[Analysis] skip {}: cannot upsample from {}m", tf, interval);
        continue;
      }
      if (minutes > interval) {
        auto frame = resample_df(spot.frame, minutes);
        if (!frame || frame->empty()) continue;
        // resample_df gives only a frame; the filter builds the matching column of local times
        // that the list below needs.
        resampled = _filter_spot_df(*frame);
        bars = &resampled;
      }
      if (bars->empty()) continue;
      std::vector<BarAnalysis> list;
      CandleFrame window;
      window.reserve(HISTORY_BUFFER_MAX);
      const CandleFrame& f = bars->frame;
      for (std::size_t i = 0; i < bars->size(); ++i) {
        window.push_back(Candle{f.time[i], f.open[i], f.high[i], f.low[i], f.close[i], 0.0, std::nullopt});
        // Keeps the same maximum number of rows as the replay's history. All six columns lose
        // their first entry together, or their rows would no longer belong to one another.
        if (window.size() > static_cast<std::size_t>(HISTORY_BUFFER_MAX)) {
          for (auto* col : {&window.time}) col->erase(col->begin());
          for (auto* col : {&window.open, &window.high, &window.low, &window.close, &window.volume})
            col->erase(col->begin());
        }
        if (window.size() < static_cast<std::size_t>(MIN_WARMUP_BARS)) continue;
        SignalResult r;
        try {
          // Each bar is evaluated as if no position were open, and without the flat override of
          // the replay, so its signal here can be an exit that the replay turned into a buy or
          // WAIT. A bar that fails is left out of the list.
          r = signals->evaluate(window, "");
        } catch (const std::exception&) {
          continue;
        }
        if (!r.available) continue;
        const std::string sig = r.signal_value.empty() ? "WAIT" : r.signal_value;
        list.push_back(BarAnalysis::summed_up(bars->time[i], f.close[i], sig, std::move(r), tf));
      }
      backtest_engine_log().info("[Analysis] {}: {} bars", tf, list.size());
      out.emplace_back(tf, std::move(list));
    } catch (const std::exception& e) {
      backtest_engine_log().warning("[Analysis] {} failed: {}", tf, e.what());
    }
  }
  return out;
}

}  // namespace kestrelvane

// The shared broker core: token check and expiry report, the rate limiter, the
// retry loops, paper wrappers, symbol and option helpers, market hours and the
// balance, price and P&L helpers.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "Utils/OptionSymbolBuilder.h"
#include "Utils/OptionUtils.h"
#include "Utils/Utils.h"
#include "Utils/clock.h"
#include "Utils/guarded.h"
#include "Utils/logging.h"
#include "Utils/number_format.h"
#include "Utils/redact.h"
#include "Utils/request_watch.h"
#include "Utils/time_utils.h"
#include "broker/BaseBroker.h"
#include "broker/token_expiry_reporter.h"
#include "data/trade_state_manager.h"

namespace kestrelvane {

namespace {

const Logger& broker_core_log() {
  static const Logger logger = get_logger("broker");
  return logger;
}

// The type test comes first because get<double>() throws on a JSON string or null; NaN and
// infinity are turned down as well.
bool is_finite_number(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// Optional fields that are unset are left out of the text, so a missing limitPrice can be told
// from a limitPrice of 0.
std::string describe(const OrderRequest& r) {
  std::string out = "symbol=" + r.symbol;
  if (r.qty) out += ", qty=" + std::to_string(*r.qty);
  if (r.side) out += ", side=" + std::to_string(*r.side);
  if (r.order_type) out += ", order_type=" + std::to_string(*r.order_type);
  if (r.product_type) out += ", product_type=" + *r.product_type;
  if (r.limitPrice) out += ", limitPrice=" + py_str(Json(*r.limitPrice));
  if (r.stopPrice) out += ", stopPrice=" + py_str(Json(*r.stopPrice));
  return out;
}

// What the broker said when it refused the newest order request of this
// thread, and whether such refusals are logged quietly now.
thread_local std::string t_order_refusal;
// Per thread, so one thread's QuietRefusals does not hush the refusals of orders sent from
// another.
thread_local bool t_quiet_refusals = false;

long long epoch_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_utc().time_since_epoch()).count();
}

}  // namespace

// --- timing seams -------------------------------------------------------------------

void BaseBroker::set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }
void BaseBroker::set_jitter(Jitter jitter) { jitter_ = std::move(jitter); }

void BaseBroker::_sleep(double seconds) {
  // Written as a negated comparison so that NaN returns here too, along with zero and negative
  // waits.
  if (!(seconds > 0)) return;
  // Stopped work does not wait out a back-off or a rate slot.
  if (requests_stopped()) return;
  if (sleeper_) {
    sleeper_(seconds);
    return;
  }
  // With no request watch on this thread the wait is one plain sleep. With one, the loop below
  // sleeps in slices of at most 50 ms and looks for a stop between them: a wait of 0.12 s goes as
  // about 50, 50 and 20 ms.
  if (!current_request_watch()) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return;
  }
  using Clock = std::chrono::steady_clock;
  // The end is fixed once on the steady clock, so slices that overrun do not add up and a change
  // of the system time cannot stretch the wait.
  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (!requests_stopped()) {
    const Clock::duration left = end - Clock::now();
    if (left <= Clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(50)));
  }
}

double BaseBroker::_jitter(double lo, double hi) {
  if (jitter_) return jitter_(lo, hi);
  // One engine per thread, seeded at its first use, so concurrent callers need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(lo, hi)(engine);
}

double BaseBroker::_wall_seconds() { return epoch_seconds_now(); }

// --- session token ------------------------------------------------------------------

void BaseBroker::_check_token_before_request() {
  // Throttles the expiry test: until more than _token_expiry_check_interval seconds have passed
  // since the last one, the request goes on without asking. When the token has expired this does
  // not return, because _handle_token_expired throws.
  const double now = _wall_seconds();
  if (now - _last_token_check.load() <= _token_expiry_check_interval) return;
  _last_token_check.store(now);
  if (!is_token_expired()) return;
  const auto expiry = token_expiry();
  const std::string when = expiry ? ist_from_instant(*expiry).isoformat(' ') : "an unknown time";
  _handle_token_expired("Token expired at " + when, _recovery_callback());
}

void BaseBroker::_handle_token_expired(const std::string& message, std::function<void()> recovery) {
  const std::string key = broker_type();
  broker_core_log().critical("[{}] {}", key, message);
  // A failing reporter is logged and goes no further, so the caller still gets the
  // TokenExpiredError thrown below and not the reporter's own error. This method has no normal
  // return.
  try {
    token_expiry_reporter()->handle_token_expired(key, message, std::move(recovery));
  } catch (const std::exception& e) {
    broker_core_log().error("[{}] Token-expiry report failed: {}", key, e.what());
  }
  throw TokenExpiredError(message);
}

std::function<void()> BaseBroker::_recovery_callback() {
  // The callback may run long after this call. Holding a weak pointer, it neither keeps the broker
  // alive nor touches one that is gone: lock() then gives null and nothing happens.
  std::weak_ptr<BaseBroker> weak = weak_from_this();
  if (!weak.expired()) {
    return [weak] {
      if (auto self = weak.lock()) self->_on_token_recovered();
    };
  }
  return [this] { _on_token_recovered(); };
}

// --- paper wrappers -------------------------------------------------------------------

std::optional<std::string> BaseBroker::_maybe_paper_place_order(const OrderRequest& request) {
  // paper_mode is read at each call, so a switch takes effect with the next order. In paper mode
  // place_order is not called and the id is made up from the clock, for example
  // PAPER-1700000000000.
  if (!paper_mode.load()) return place_order(request);
  std::string id = "PAPER-" + std::to_string(epoch_millis());
  broker_core_log().info("[{}] Paper order {}: {}", class_name(), id, describe(request));
  return id;
}

bool BaseBroker::_maybe_paper_exit_position(const std::string& symbol, int qty, std::optional<int> side) {
  // The paper branch reports success without consulting any position, so true here does not show
  // that there was something to exit.
  if (!paper_mode.load()) return exit_position(symbol, qty, side);
  broker_core_log().info("[{}] Paper exit_position: symbol={}, qty={}, side={}", class_name(), symbol, qty,
             side ? std::to_string(*side) : std::string("None"));
  return true;
}

bool BaseBroker::_maybe_paper_sell_at_current(const std::string& symbol, int qty) {
  if (!paper_mode.load()) return sell_at_current(symbol, qty);
  broker_core_log().info("[{}] Paper sell_at_current: symbol={}, qty={}", class_name(), symbol, qty);
  return true;
}

// --- option symbols ---------------------------------------------------------------------

std::optional<std::string> BaseBroker::build_option_symbol(const std::string& underlying, double spot_price,
                                                           const std::string& option_type, int weeks_offset,
                                                           int lookback_strikes) {
  // An exception inside the lambda is logged by guarded and becomes the fallback value, so callers
  // see nullopt both for a failure and for missing parameters.
  return guarded(
      broker_core_log(), "BaseBroker.build_option_symbol", std::optional<std::string>(),
      [&]() -> std::optional<std::string> {
        auto params = OptionSymbolBuilder::get_option_params(underlying, spot_price, option_type, weeks_offset,
                                                             lookback_strikes);
        if (!params) return std::nullopt;
        broker_core_log().debug("[BaseBroker.build_option_symbol] fallback core: {}", params->compact_core);
        return params->compact_core;
      },
      FailureLine::Bare);
}

std::vector<std::string> BaseBroker::build_option_chain(const std::string& underlying, double spot_price,
                                                        const std::string& option_type, int weeks_offset, int itm,
                                                        int otm) {
  return guarded(
      broker_core_log(), "BaseBroker.build_option_chain", std::vector<std::string>(),
      [&] {
        // One expiry computation for the whole chain.
        const auto all =
            OptionSymbolBuilder::get_all_option_params(underlying, spot_price, option_type, weeks_offset, itm, otm);
        std::vector<std::string> symbols;
        symbols.reserve(all.size());
        for (const auto& params : all) {
          // Parameters that give no symbol or an empty one are dropped. The result can therefore
          // be shorter than the chain asked for, and an index in it need not match a strike
          // offset.
          auto symbol = _params_to_symbol(&params);
          if (symbol && !symbol->empty()) symbols.push_back(std::move(*symbol));
        }
        return symbols;
      },
      FailureLine::Bare);
}

std::optional<std::string> BaseBroker::_params_to_symbol(const OptionParams* params) {
  if (!params) return std::nullopt;
  return params->compact_core;
}

// --- symbols and intervals ---------------------------------------------------------------

std::optional<std::string> BaseBroker::_format_symbol(const std::string& symbol) {
  // An empty symbol gives nullopt, while a failed translation below gives the symbol back
  // unchanged; a returned value is thus no proof that it was translated.
  if (symbol.empty()) return std::nullopt;
  try {
    return OptionUtils::get_symbol_for_broker(symbol, broker_type());
  } catch (const std::exception& e) {
    broker_core_log().debug("[BaseBroker._format_symbol] {}: {}", symbol, e.what());
    return symbol;
  }
}

std::string BaseBroker::_to_interval(const std::string& interval) {
  try {
    // An interval that cannot be translated is passed on as it came, with only a debug line to
    // show for it.
    return OptionUtils::translate_interval(interval, broker_type());
  } catch (const std::exception& e) {
    broker_core_log().debug("[BaseBroker._to_interval] {}: {}", interval, e.what());
    return interval;
  }
}

// --- rate limiter ----------------------------------------------------------------------------

void BaseBroker::_check_rate_limit() {
  try {
    // Counts requests in a window of one second under _rate_lock. With a limit of 3, the fourth
    // request at 0.4 s raises the count to 4 and waits 1.0 - 0.4 + 0.1 = 0.7 s, which ends just
    // past the window.
    std::unique_lock lock(_rate_lock);
    const double now = _wall_seconds();
    const double elapsed = now - _last_request_time;
    if (elapsed < 1.0) {
      ++_request_count;
      if (_request_count > max_requests_per_second()) {
        const double wait = 1.0 - elapsed + 0.1;
        // The lock is let go for the sleep; held, it would block every other thread at this
        // limiter for the whole wait. The state may have changed by the time it is taken again, so
        // the window is set anew and not continued.
        lock.unlock();
        _sleep(wait);
        lock.lock();
        // The sleeper is not counted in the new window.
        _request_count = 0;
        _last_request_time = _wall_seconds();
      }
    } else {
      // The old window is at least a second old, so this request opens a new one and counts as its
      // first.
      _request_count = 1;
      _last_request_time = now;
    }
    _last_call_time.store(_wall_seconds());  // after any wait: when the request really goes
  } catch (const std::exception& e) {
    // A failure in the limiter is logged and swallowed: the request then goes out without having
    // been limited.
    broker_core_log().error("[BaseBroker._check_rate_limit] {}", e.what());
  }
}

// --- retrying -----------------------------------------------------------------------------------

std::optional<Json> BaseBroker::retry_on_failure(const std::function<Json()>& func, const std::string& context,
                                                 int max_retries, double base_delay, bool respect_market_hours) {
  // Makes up to max_retries attempts in all, the first included. A reply is returned at once, a
  // network failure is tried again after a back-off, and other errors give nullopt. An expired
  // token is the one failure that leaves as an exception.
  const std::string ctx = context.empty() ? broker_type() : context;
  if (respect_market_hours && !is_market_open()) {
    broker_core_log().info("[{}] Market closed - skipping retry", ctx);
    return std::nullopt;
  }
  for (int attempt = 0; attempt < max_retries; ++attempt) {
    if (requests_stopped()) {
      broker_core_log().info("[{}] Stopped before attempt {}", ctx, attempt + 1);
      return std::nullopt;
    }
    try {
      _check_token_before_request();
      // Asked again in each attempt, since the back-off before it may have run past the close.
      if (respect_market_hours && !is_market_open()) {
        broker_core_log().info("[{}] Market closed during retry {}", ctx, attempt + 1);
        return std::nullopt;
      }
      // Comes right before the call and after the checks that can end the attempt, so an attempt
      // that is dropped takes no place in the rate window.
      _check_rate_limit();
      return func();
    } catch (const TokenExpiredError&) {
      broker_core_log().critical("[{}] Token expired, propagating", ctx);
      throw;
    } catch (const std::exception& e) {
      // Only network failures are worth another try; anything else ends the call on the first
      // occurrence, with its text passed through redact before it is logged.
      if (!is_network_failure(e)) {
        broker_core_log().error("[{}] Unexpected error: {}", ctx, redact(e.what()));
        return std::nullopt;
      }
      if (respect_market_hours && !is_market_open()) {
        broker_core_log().info("[{}] Market closed - stopping retry", ctx);
        return std::nullopt;
      }
      // Doubles with each attempt, plus a random part so that callers failing together do not all
      // return together. With base_delay 1 the first wait is 1.5 to 2.5 s and the third 4.5 to 5.5
      // s.
      const double delay = base_delay * std::pow(2.0, attempt) + _jitter(0.5, 1.5);
      broker_core_log().warning("[{}] Network error (attempt {}): {}. Retry in {:.1f}s", ctx, attempt + 1, redact(e.what()),
                    delay);
      _sleep(delay);
    }
  }
  broker_core_log().log(RETRIES_EXHAUSTED_LEVEL, fmt::format("[{}] Max retries ({}) reached.", ctx, max_retries));
  return std::nullopt;
}

// Reading also empties the text, so a refusal is reported once. It must be called on the thread
// that ran the order, as the text is thread-local.
std::string BaseBroker::take_order_refusal() { return std::exchange(t_order_refusal, std::string()); }

void BaseBroker::_note_order_refusal(std::string why) { t_order_refusal = std::move(why); }

// While a QuietRefusals is alive on this thread, the level asked for is replaced by Debug.
LogLevel BaseBroker::_order_refusal_level(LogLevel level) { return t_quiet_refusals ? LogLevel::Debug : level; }

// Saves the earlier flag, and the destructor puts it back, so scopes can nest: an inner
// QuietRefusals(false) makes refusals loud until it ends. Create and destroy it on the same
// thread, inner scopes first.
BaseBroker::QuietRefusals::QuietRefusals(bool quiet) : previous_(t_quiet_refusals) { t_quiet_refusals = quiet; }

BaseBroker::QuietRefusals::~QuietRefusals() { t_quiet_refusals = previous_; }

std::optional<Json> BaseBroker::_run_call(const std::function<Json()>& request, const CallSpec& call_spec) {
  // Runs one broker request with retries, where the call's triage function decides what each
  // failure means. For orders the rule is that a request which may have reached the broker is not
  // sent again: the order book is asked instead, and the call ends with whatever that look shows.
  const std::string head = call_spec.prefix + call_spec.context + "] ";
  // Drops the refusal of an earlier order, so that take_order_refusal cannot pair it with this
  // one. Calls that submit no order leave the text alone.
  if (call_spec.submits_order) t_order_refusal.clear();
  // A triage can keep a failure silent by leaving its line empty.
  auto emit = [&](LogLevel level, const std::string& line) {
    if (!line.empty()) broker_core_log().log(level, head + line);
  };
  auto not_resent = [&](const std::string& error) {
    broker_core_log().error("{}Order state unknown after: {}; not resent", head, error);
    return std::nullopt;
  };

  // After a failure that may have reached the broker, an order request looks
  // in the order book before it answers: Found ends the call with the order,
  // Unknown ends it unsent, Absent lets the caller go on (resend or give up).
  auto look_up = [&]() -> OrderLookup {
    // Calls find_order without testing it, so both users below make sure it is set first. A lookup
    // that fails counts as Unknown, which must not be read as the order being absent; an expired
    // token still goes through to the caller.
    try {
      return call_spec.find_order();
    } catch (const TokenExpiredError&) {
      throw;
    } catch (const std::exception& e) {
      broker_core_log().error("{}Order book lookup failed: {}", head, redact(e.what()));
      return OrderLookup::unknown();
    }
  };

  for (int attempt = 0; attempt < call_spec.max_retries; ++attempt) {
    if (requests_stopped()) {
      broker_core_log().info("{}Stopped before attempt {}", head, attempt + 1);
      return std::nullopt;
    }
    _check_token_before_request();  // its TokenExpiredError goes straight to the caller
    _check_rate_limit();

    CallVerdict verdict;
    std::string error_text;
    bool reached = false;
    try {
      Json reply = request();
      // Runs inside the try, so an inspect that throws turns a delivered reply into a failure,
      // which then goes through triage like a lost connection.
      if (call_spec.inspect) call_spec.inspect(reply);
      return reply;
    } catch (const TokenExpiredError&) {
      throw;
    } catch (const std::exception& e) {
      error_text = redact(e.what());
      // Taken from the exception itself, before triage. The GiveUp branch relies on it, while the
      // Retry branch goes by the verdict's own may_have_reached.
      reached = may_have_reached(e);
      try {
        // Triage gets the attempt counted from 1. Without a triage function, or when it throws,
        // the verdict is to give up, so an error nobody has classified is not retried.
        verdict = call_spec.triage ? call_spec.triage(e, attempt + 1) : CallVerdict::give_up("Unexpected: " + error_text);
      } catch (const std::exception& triage_error) {
        verdict = CallVerdict::give_up("Unexpected: " + error_text + " (triage failed: " + triage_error.what() + ")");
      }
    }

    switch (verdict.action) {
      case CallVerdict::Action::TokenExpired:
        emit(LogLevel::Critical, verdict.line);
        // With report set, _handle_token_expired throws and the next line is not reached; that
        // line serves verdicts that want the exception without the report. No recovery callback is
        // passed here.
        if (verdict.report) _handle_token_expired(verdict.message, nullptr);
        throw TokenExpiredError(verdict.message);
      case CallVerdict::Action::GiveUp: {
        // Refused outright: the caller may tell the user why.
        const bool refused = call_spec.submits_order && !reached;
        emit(refused ? _order_refusal_level(verdict.level) : verdict.level, verdict.line);
        // Kept only when the request did not reach the broker's books for certain, so the text can
        // be shown as the reason for an order that was not placed.
        if (refused) t_order_refusal = error_text;
        // A server error or a cut reply the triage will not retry: the order
        // may stand all the same, and "not placed" would invite a second one.
        if (!call_spec.submits_order || !reached) return std::nullopt;
        if (!call_spec.find_order) return not_resent(error_text);
        // Gives the book time to show the order before the single look: with base_delay 1 the wait
        // is 1.5 to 2.5 s.
        _sleep(call_spec.base_delay + _jitter(0.5, 1.5));
        const OrderLookup lookup = look_up();
        if (lookup.outcome == OrderLookup::Outcome::Found) {
          broker_core_log().warning("{}Order found in the order book after a failed reply", head);
          // The order as found in the book stands in for the reply that was lost, so the caller
          // sees a placed order and has no cause to submit another.
          return lookup.reply;
        }
        if (lookup.outcome == OrderLookup::Outcome::Unknown) return not_resent(error_text);
        // A book shows an order seconds late: absent now is not proof it was never placed.
        broker_core_log().warning("{}Order not in the order book yet after a failed reply; outcome unknown, not resent",
                                  head);
        return std::nullopt;
      }
      case CallVerdict::Action::Retry: {
        emit(verdict.level, verdict.line);
        // Calls that submit no order are never ambiguous: repeating them cannot place a second
        // order, so they go straight on to the next attempt after the back-off.
        const bool ambiguous = call_spec.submits_order && verdict.may_have_reached;
        if (ambiguous && !call_spec.find_order) return not_resent(error_text);
        _sleep(call_spec.base_delay * std::pow(2.0, attempt) + _jitter(0.5, 1.5));
        // All three lookup outcomes return from this block, so an ambiguous order does not come
        // back to request() in a later attempt.
        if (ambiguous) {
          const OrderLookup lookup = look_up();
          if (lookup.outcome == OrderLookup::Outcome::Found) {
            broker_core_log().warning("{}Order found in the order book after a lost reply; not resent", head);
            return lookup.reply;
          }
          if (lookup.outcome == OrderLookup::Outcome::Unknown) return not_resent(error_text);
          // One look proves nothing (a busy book shows an order seconds
          // late): the executor waits for the book and the positions.
          broker_core_log().warning(
              "{}Order not in the order book yet after a lost reply; outcome unknown, not resent", head);
          return std::nullopt;
        }
        // Leaves the switch, not the loop: the next attempt sends the request again.
        break;
      }
    }
  }
  // Reached when the attempts ran out on retryable failures, and also at once when max_retries is
  // zero or less.
  broker_core_log().log(RETRIES_EXHAUSTED_LEVEL, head + "Max retries reached.");
  return std::nullopt;
}

// --- market hours ------------------------------------------------------------------------------------

bool BaseBroker::is_market_open() {
  try {
    return Utils::is_market_open();
  } catch (const std::exception& e) {
    broker_core_log().error("[BaseBroker.is_market_open] {}", e.what());
  }
  // Second source when the first one throws: the market counts as open unless it is closed for the
  // day. Should this fail too, the answer is closed.
  try {
    return !kestrelvane::is_market_closed_for_the_day();
  } catch (const std::exception& e) {
    broker_core_log().error("[BaseBroker.is_market_open] {}", e.what());
    return false;
  }
}

bool BaseBroker::is_market_closed_for_the_day() {
  try {
    // The namespace prefix is needed: inside the class the bare name finds this method, which
    // would then call itself without end.
    return kestrelvane::is_market_closed_for_the_day();
  } catch (const std::exception& e) {
    broker_core_log().error("[BaseBroker.is_market_closed_for_the_day] {}", e.what());
    // Failures lean to closed here, whereas is_near_market_close answers false when it fails.
    return true;
  }
}

bool BaseBroker::is_near_market_close(int buffer_minutes) {
  try {
    return Utils::is_near_market_close(buffer_minutes);
  } catch (const std::exception& e) {
    broker_core_log().error("[BaseBroker.is_near_market_close] {}", e.what());
    return false;
  }
}

Instant BaseBroker::get_market_start_time(std::optional<Instant> day) {
  try {
    std::optional<DateTime> when;
    // The calendar day is taken in Indian time, not UTC: 20:00 UTC is already 01:30 of the next
    // day there, so the start time belongs to that next day.
    if (day) when = ist_from_instant(*day);
    return get_time_of_day(MARKET_OPEN_HOUR, MARKET_OPEN_MINUTE, 0, when).instant();
  } catch (const std::exception& e) {
    broker_core_log().error("[BaseBroker.get_market_start_time] {}", e.what());
    return now_utc();
  }
}

Instant BaseBroker::get_market_end_time(std::optional<Instant> day) {
  try {
    std::optional<DateTime> when;
    if (day) when = ist_from_instant(*day);
    // Qualified to reach the free function that takes a DateTime, since the bare name would find
    // this method. As with the start time, a failure yields the current instant, which callers
    // cannot tell from a real answer.
    return kestrelvane::get_market_end_time(when).instant();
  } catch (const std::exception& e) {
    broker_core_log().error("[BaseBroker.get_market_end_time] {}", e.what());
    return now_utc();
  }
}

// --- balance, price and P&L ------------------------------------------------------------------------------

double BaseBroker::get_balance_after_reserve(std::optional<double> balance, std::optional<double> reserve_pct) {
  try {
    // A missing, zero, negative or NaN balance gives 0.0. A missing or non-positive reserve below
    // leaves the balance whole, only rounded to 2 decimals.
    if (!balance || !(*balance > 0)) return 0.0;
    if (!reserve_pct || !(*reserve_pct > 0)) return round_half_even(*balance, 2);
    // Capped so that a reserve above 100 gives 0 and not a negative balance. For example, 10000
    // with a reserve of 20 leaves 10000 * (1 - 0.2) = 8000.
    const double reserve = std::min(*reserve_pct, 100.0);
    return round_half_even(*balance * (1 - reserve / 100), 2);
  } catch (const std::exception& e) {
    broker_core_log().error("[BaseBroker.get_balance_after_reserve] {}", e.what());
    return 0.0;
  }
}

double BaseBroker::get_available_balance(double reserve_pct) {
  return guarded(broker_core_log(), "BaseBroker.get_available_balance", 0.0,
                 [&] { return get_balance_after_reserve(get_balance(0.0), reserve_pct); });
}

double BaseBroker::get_current_pnl_from_state() {
  return guarded(broker_core_log(), "BaseBroker.get_current_pnl_from_state", 0.0, [&] {
    const Json snapshot = state_manager().get_position_snapshot().to_json();
    // The order is the priority: the first key present and not null decides, even when its value
    // is 0. A value that is no number throws, and guarded turns that into 0.0 without trying the
    // later keys.
    for (const char* key : {"pnl", "current_pnl", "unrealized_pnl", "live_pnl"}) {
      auto it = snapshot.find(key);
      if (it == snapshot.end() || it->is_null()) continue;
      auto value = to_decimal(*it);
      if (!value) throw std::invalid_argument(std::string(key) + " is not a number: " + py_str(*it));
      return *value;
    }
    return 0.0;
  });
}

double BaseBroker::get_net_balance(double reserve_pct) {
  return guarded(broker_core_log(), "BaseBroker.get_net_balance", 0.0, [&] {
    // Both helpers have their own guard and give 0.0 on failure, so one that fails drops out of
    // the sum and does not void it. Available 8000 with a P&L of -250.5 nets 7749.5.
    const double available = get_available_balance(reserve_pct);
    const double pnl = get_current_pnl_from_state();
    const double net = round_half_even(available + pnl, 2);
    broker_core_log().debug("[BaseBroker.get_net_balance] available={}, pnl={}, net={}", py_float(available), py_float(pnl),
                py_float(net));
    return net;
  });
}

Json BaseBroker::get_trade_state_value(const std::string& key, const Json& default_value) {
  // default_value serves twice, for the lookup itself and as the result when the lookup throws.
  return guarded(broker_core_log(), "BaseBroker.get_trade_state_value", default_value,
                 [&] { return state_manager().get_value(key, default_value); });
}

bool BaseBroker::update_trade_state(const std::string& key, const Json& value) {
  return guarded(broker_core_log(), "BaseBroker.update_trade_state", false, [&] { return state_manager().set_value(key, value); });
}

std::optional<double> BaseBroker::round_to_nse_price(const Json& price) {
  // Rounding to 2 decimals comes before the step up, so tiny excess does not cost a whole tick:
  // 100.001 becomes 100.0 and stays there, while 101.02 * 20 = 2020.4 goes up to 2021 and gives
  // 101.05.
  if (!is_finite_number(price)) {
    broker_core_log().error("[BaseBroker.round_to_nse_price] Invalid price: {}", py_str(price));
    return std::nullopt;
  }
  // Up to the next 0.05 (a price already on the grid stays).
  return std::ceil(round_half_even(price.get<double>(), 2) * 20) / 20;
}

int BaseBroker::calculate_shares_to_buy(double balance, double price, int lot_size) {
  if (!(balance > 0) || !(price > 0) || lot_size <= 0) {
    broker_core_log().warning("[BaseBroker.calculate_shares_to_buy] Invalid inputs: balance={}, price={}, lot_size={}",
                  py_float(balance), py_float(price), lot_size);
    return 0;
  }
  // Whole lots only, so the result is a multiple of lot_size. A balance of 100000 at 120.5 with
  // lots of 75 is 100000 / 9037.5, about 11.06, hence 11 lots or 825 shares; a balance below one
  // lot gives 0.
  const double lots = std::floor(balance / (price * lot_size));
  // Needed before the cast: converting a double that does not fit an int is undefined behaviour.
  if (!std::isfinite(lots) || lots > 1e9) return 0;
  return static_cast<int>(lots) * lot_size;
}

double BaseBroker::percentage_above_or_below(const Json& price, double percentage, std::string_view side) {
  // Null and values that cannot be converted give 0.0; a numeric string is returned as its number,
  // with neither the percentage nor the tick rounding applied.
  if (!is_finite_number(price)) return price.is_null() ? 0.0 : to_decimal(price).value_or(0.0);
  const double p = price.get<double>();
  double moved = p;
  if (side == "positive") moved = p * (1 + percentage / 100);
  else if (side == "negative") moved = p * (1 - percentage / 100);
  // Rounds up for both sides: 101 moved by 1 percent gives 102.01 and then 102.05 for "positive",
  // 99.99 and then 100.0 for "negative". Any other side leaves the price unmoved but still rounds
  // it.
  return round_to_nse_price(Json(moved)).value_or(moved);
}

std::optional<double> BaseBroker::calculate_pnl(std::optional<double> current_price, std::optional<double> buy_price,
                                                std::optional<int> quantity) {
  // A missing input gives nullopt, so an unknown P&L stays distinct from one of 0. Otherwise 75
  // bought at 100 and now at 110.5 gives 787.5.
  if (!current_price || !buy_price || !quantity) return std::nullopt;
  return round_half_even((*current_price - *buy_price) * *quantity, 2);
}

}  // namespace kestrelvane

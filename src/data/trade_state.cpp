/*
 * Holds the trading state behind one lock and hands its values out as copies, by typed accessor or
 * by text name. The field list is expanded twice: into getters and setters that apply the rule of
 * the field's kind, and into a table whose entries convert a Json value first and then call those
 * same setters. Setters take mu_ themselves and are also called by methods that already hold it,
 * so the same thread must be able to lock it again. The trend map is built outside that lock and
 * cached against a write counter, and the cancel callback has a lock of its own.
 */
#include "data/trade_state.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "Utils/guarded.h"
#include "Utils/logging.h"
#include "Utils/safe_getattr.h"
#include "Utils/time_utils.h"
#include "data/state_json.h"

namespace kestrelvane {

namespace {

// A local static is built on first use, so the logger is ready even when the state is created
// during static initialisation.
const Logger& trade_state_log() {
  static const Logger log = get_logger("data.trade_state");
  return log;
}

// Creation and reset of the one instance.
std::recursive_mutex& class_lock() {
  // Recursive, so that what runs under it on the same thread, such as cleanup() in reset_instance,
  // may take it again.
  static std::recursive_mutex m;
  return m;
}
// Written only under class_lock(), but read without it on the fast path of get_instance, hence
// atomic.
std::atomic<TradeState*> g_instance{nullptr};
// Instances forgotten by reset_instance: kept alive so that references held
// elsewhere never dangle (tests only). The list itself is never destroyed, so
// they stay reachable for a leak checker at exit.
std::vector<TradeState*>& retired_instances() {
  static auto* v = new std::vector<TradeState*>;
  return *v;
}

// Goes through to_json_value, so a change line shows a value in the same form as a snapshot does.
template <typename T>
std::string render(const T& v) {
  return py_str(to_json_value(v));
}

}  // namespace

// ---------------------------------------------------------------- creation

TradeState& TradeState::get_instance() {
  // The acquire load pairs with the release store below: a thread that sees the pointer also sees
  // the finished object. Once the instance exists, this path takes no lock.
  if (TradeState* p = g_instance.load(std::memory_order_acquire)) return *p;
  std::lock_guard lk(class_lock());
  // Looked up again under the lock, since another thread may have created the instance between the
  // first load and here. Relaxed is enough because writers hold the same lock.
  TradeState* p = g_instance.load(std::memory_order_relaxed);
  if (!p) {
    p = new TradeState();
    g_instance.store(p, std::memory_order_release);
  }
  return *p;
}

void TradeState::reset_instance(ResetKey) {
  std::lock_guard lk(class_lock());
  TradeState* p = g_instance.load(std::memory_order_relaxed);
  if (p) {
    // A cleanup that throws must not stop the reset: the error is logged, and the old instance is
    // still retired and the pointer cleared, so the next get_instance() creates a new one.
    try {
      p->cleanup();
    } catch (const std::exception& e) {
      trade_state_log().error("[reset_instance] Cleanup failed: {}", e.what());
    }
    retired_instances().push_back(p);
  }
  g_instance.store(nullptr, std::memory_order_release);
  trade_state_log().info("TradeState singleton reset");
}

// The object belongs to the returned pointer alone. g_instance is not touched, so get_instance()
// does not return it and reset_instance does not retire it.
std::shared_ptr<TradeState> TradeState::make_detached() {
  return std::shared_ptr<TradeState>(new TradeState(), [](TradeState* s) { delete s; });
}

// A failed check is only logged and construction goes on. With a lot size of 75, for example, a
// maximum of 50 logs the second error, while 75 passes.
TradeState::TradeState() {
  // The defaults are the member initialisers; check the pair that sizing relies on.
  if (lot_size_ <= 0) {
    trade_state_log().error("Startup validation failed: lot_size must be positive");
  } else if (max_num_of_option_ < lot_size_) {
    trade_state_log().error("Startup validation failed: max_num_of_option must not be less than lot_size");
  }
  trade_state_log().info("TradeState singleton initialized (CandleStore integration ready)");
}

Json TradeState::empty_trend_map() { return default_trend_map(); }

SignalResult TradeState::neutral_signal_result() {
  // The defaults already say WAIT and not available, so the signal readers below treat this result
  // like none at all. Only the fired map gets its five groups; the other maps stay empty.
  SignalResult r;
  Json& fired = r.mutable_fired();
  for (const char* g : {"BUY_CALL", "BUY_PUT", "EXIT_CALL", "EXIT_PUT", "HOLD"}) fired[g] = false;
  r.threshold = 0.6;
  return r;
}

// ---------------------------------------------------------------- field rules

template <typename T>
void TradeState::store(T& member, T value, const char* stored_name, bool loggable) {
  // Callers such as update_prices hold mu_ already, so this is often a nested lock. The old value
  // is rendered under it, before the move below overwrites the member.
  std::lock_guard lk(mu_);
  // The level is tested before the comparison and the rendering, so neither costs anything when
  // debug lines are off. Writing an equal value gives no line.
  if (loggable && trade_state_log().is_enabled_for(LogLevel::Debug) && !(member == value)) {
    trade_state_log().debug("State update: {} = {} (was: {})", stored_name, render(value), render(member));
  }
  member = std::move(value);
}

template <FieldKind K, typename T>
T TradeState::read_field(const T& member) const {
  // The return value is copied while the lock is held, so the caller's copy is unaffected by later
  // writes.
  std::lock_guard lk(mu_);
  if constexpr (K == FieldKind::TrendMap) {
    // A stored null or empty map reads as the default trend map, so an empty map passed to the
    // setter is kept as it is and replaced only on reading.
    if (member.is_null() || member.empty()) return empty_trend_map();
    return member;
  } else if constexpr (K == FieldKind::Map) {
    return member.is_object() ? member : Json::object();
  } else {
    return member;
  }
}

template <FieldKind K, typename T>
void TradeState::write_field(T& member, T value, const char* stored_name) {
  // The kind is a template argument, so each setter compiles to just its own branch. These kinds
  // have no rule left to apply here; what they refuse or convert when set by name is decided
  // earlier, in convert_by_name.
  constexpr bool scalar = K == FieldKind::Plain || K == FieldKind::Number || K == FieldKind::Whole ||
                          K == FieldKind::Flag || K == FieldKind::IndexPrice || K == FieldKind::EpochSeconds;
  if constexpr (scalar) {
    store(member, std::move(value), stored_name, true);
  } else if constexpr (K == FieldKind::Secret) {
    store(member, std::move(value), stored_name, false);  // a session token never reaches the log
  } else if constexpr (K == FieldKind::LotSize) {
    // Checked here as well as in convert_by_name, because typed callers reach this setter
    // directly. A refused value leaves the field as it was.
    if (value <= 0) {
      trade_state_log().error("lot_size must be positive, got {}", value);
      return;
    }
    store(member, value, stored_name, true);
  } else if constexpr (K == FieldKind::ActivationFloor) {
    // Raises small values to 0.1: 0.05 is stored as 0.1, while 0.3 stays. The constant comes first
    // on purpose, as std::max returns its first argument when the comparison is false, so a NaN
    // also ends as 0.1.
    store(member, std::max(0.1, value), stored_name, true);
  } else if constexpr (K == FieldKind::FloorAtZero) {
    // A value of -5 is stored as 0. As above, the floor is the first argument, so for a floating
    // field NaN becomes 0.
    store(member, std::max(T{0}, value), stored_name, true);
  } else if constexpr (K == FieldKind::ModeText) {
    bool paper;
    {
      std::lock_guard lk(mu_);
      // Any text other than LIVE counts as paper, but is stored as given. Text and flag are
      // written under one lock so that they change together; `value` is copied, not moved, because
      // the log line still needs it.
      paper = value != LIVE;
      trading_mode_ = value;
      is_paper_mode_ = paper;
    }
    trade_state_log().info("[TradeState] Trading mode set to: {} (paper_mode={})", value, paper ? "True" : "False");
  } else if constexpr (K == FieldKind::ModeFlag) {
    {
      std::lock_guard lk(mu_);
      // The mirror of the text setter: the flag decides, and the text is derived from it, so that
      // the two agree whichever one is set.
      is_paper_mode_ = value;
      trading_mode_ = std::string(value ? PAPER : LIVE);
    }
    trade_state_log().debug("[TradeState] Paper mode set to: {}", value ? "True" : "False");
  } else if constexpr (K == FieldKind::TrendMap) {
    if (value.is_null()) value = empty_trend_map();
    if (!value.is_object()) {
      // stored_name starts with an underscore, and the + 1 skips it: "_mtf_results" is logged as
      // "mtf_results".
      trade_state_log().error("[{} setter] Failed: expected a map, got {}", stored_name + 1, py_type_name(value));
      return;
    }
    std::lock_guard lk(mu_);
    member = std::move(value);
  } else if constexpr (K == FieldKind::Map) {
    if (value.is_null()) value = Json::object();
    if (!value.is_object()) {
      trade_state_log().error("[{} setter] Failed: expected a map, got {}", stored_name + 1, py_type_name(value));
      return;
    }
    std::lock_guard lk(mu_);
    member = std::move(value);
  } else {
    // Whole collections and the signal result: replaced whole, no change line.
    std::lock_guard lk(mu_);
    member = std::move(value);
  }
}

// Defines the getter and setter of each entry in the field list. The kind picks the branch of
// read_field and write_field, and "_" #name is the name seen in change lines, so a new field needs
// only its list entry here.
#define KESTREL_DEFINE_FIELD_ACCESSORS(name, Type, kind, def)                                        \
  Type TradeState::name() const { return read_field<FieldKind::kind>(name##_); }                    \
  void TradeState::set_##name(Type value) { write_field<FieldKind::kind>(name##_, std::move(value), "_" #name); }
KESTREL_TRADE_STATE_FIELDS(KESTREL_DEFINE_FIELD_ACCESSORS)
#undef KESTREL_DEFINE_FIELD_ACCESSORS

void TradeState::set_last_index_updated(const DateTime& when) {
  // The cast drops the fraction: 09:15:00.750 is kept as 09:15:00. Wrapping the count in
  // OptionalWhole selects the overload that stores seconds, not this one again.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.instant().time_since_epoch()).count();
  set_last_index_updated(OptionalWhole(secs));
}

OptionalTime TradeState::last_index_updated_dt() const {
  // Taken through the getter once, so the test and the conversion work on the same value even if
  // another thread writes meanwhile.
  auto secs = last_index_updated();
  if (!secs) return std::nullopt;
  return ist_from_instant(Instant(std::chrono::seconds(*secs)));
}

void TradeState::set_last_index_updated_dt(OptionalTime when) {
  if (when) set_last_index_updated(*when);
  else set_last_index_updated(OptionalWhole{});
}

CancelPendingTradeFn TradeState::cancel_pending_trade() const {
  // Only the pointer is copied under the lock. The shared ownership keeps the callable alive while
  // it is copied afterwards, even if a setter replaces it in between.
  std::shared_ptr<const CancelPendingTradeFn> fn;
  {
    std::lock_guard lk(slot_mu_);
    fn = cancel_pending_trade_;
  }
  return fn ? *fn : CancelPendingTradeFn{};
}

void TradeState::set_cancel_pending_trade(CancelPendingTradeFn fn) {
  // An empty function is stored as a null pointer, which the getter turns back into an empty
  // function. The allocation happens before the lock is taken.
  auto p = fn ? std::make_shared<const CancelPendingTradeFn>(std::move(fn)) : nullptr;
  std::lock_guard lk(slot_mu_);
  cancel_pending_trade_ = std::move(p);
}

// ---------------------------------------------------------------- signal accessors

bool TradeState::signal_is(std::string_view value) const {
  // A result that is not available matches no value, so the buy, sell and hold questions all
  // answer false for a neutral result.
  std::lock_guard lk(mu_);
  return option_signal_result_ && option_signal_result_->available && option_signal_result_->signal_value == value;
}

std::string TradeState::option_signal() const {
  std::lock_guard lk(mu_);
  if (option_signal_result_ && option_signal_result_->available) return option_signal_result_->signal_value;
  return "WAIT";
}

bool TradeState::should_buy_call() const { return signal_is("BUY_CALL"); }
bool TradeState::should_buy_put() const { return signal_is("BUY_PUT"); }
bool TradeState::should_sell_call() const { return signal_is("EXIT_CALL"); }
bool TradeState::should_sell_put() const { return signal_is("EXIT_PUT"); }
bool TradeState::should_hold() const { return signal_is("HOLD"); }

// Not written as signal_is("WAIT"), which would be false without an available result; here a
// missing or unavailable result means waiting.
bool TradeState::should_wait() const {
  std::lock_guard lk(mu_);
  if (!option_signal_result_ || !option_signal_result_->available) return true;
  return option_signal_result_->signal_value == "WAIT";
}

bool TradeState::signal_conflict() const {
  std::lock_guard lk(mu_);
  return option_signal_result_ && option_signal_result_->conflict;
}

bool TradeState::dynamic_signals_active() const {
  std::lock_guard lk(mu_);
  return option_signal_result_ && option_signal_result_->available;
}

Json TradeState::derivative_trend() const {
  // The cached map is valid only for the write count it was built from. If it is current, only a
  // pointer is taken under the lock; if not, the record and its count are copied out together, so
  // that they belong to the same write.
  TrendRecord record;
  std::uint64_t write = 0;
  std::shared_ptr<const Json> built;
  {
    std::lock_guard lk(mu_);
    if (trend_map_ && trend_map_write_ == trend_writes_) {
      built = trend_map_;
    } else {
      record = derivative_trend_;
      write = trend_writes_;
    }
  }
  if (!built) {
    // Thousands of bar values: built and copied without holding the lock.
    built = std::make_shared<const Json>(record.to_json());
    std::lock_guard lk(mu_);
    // Kept only if nothing was written during the build. If the count was 7 when the record was
    // copied and a setter has made it 8, this caller still gets the map for 7, but it is not
    // cached, and the next reader builds the one for 8.
    if (write == trend_writes_) {
      trend_map_ = built;
      trend_map_write_ = write;
    }
  }
  return *built;
}

// Null clears the trend to an empty map, and any other value that is not a map is logged and
// leaves the record alone. The counter and cache are handled by the overload called at the end.
void TradeState::set_derivative_trend(Json value) {
  if (value.is_null()) value = Json::object();
  if (!value.is_object()) {
    trade_state_log().error("[derivative_trend setter] Failed: expected a map, got {}", py_type_name(value));
    return;
  }
  set_derivative_trend(TrendRecord(std::move(value)));
}

void TradeState::set_derivative_trend(TrendRecord record) {
  // Declared outside the locked block so that it outlives the lock. The swap likewise leaves the
  // old record in the parameter, and the raised count makes a build now in progress in
  // derivative_trend() go uncached.
  std::shared_ptr<const Json> map;
  {
    std::lock_guard lk(mu_);
    std::swap(derivative_trend_, record);
    ++trend_writes_;
    map = std::move(trend_map_);
  }
  // The record and map replaced are freed here, outside the lock.
}

void TradeState::set_derivative_trend_signal(SignalResultPtr signal) {
  std::shared_ptr<const Json> map;
  {
    std::lock_guard lk(mu_);
    // Changes the signal inside the stored record, so the built map no longer matches. Without the
    // count and the cleared cache, derivative_trend() would go on giving the earlier signal.
    derivative_trend_.set_signal(std::move(signal));
    ++trend_writes_;
    map = std::move(trend_map_);
  }
}

Json TradeState::signal_confidence() const {
  // The shared pointer keeps this result alive after mu_ is released, so a map that is first built
  // by this read does not hold up other users of the state.
  SignalResultPtr r = option_signal_result();
  if (!r || !r->confidence().is_object()) return Json::object();
  return r->confidence();  // copied outside the lock: the result never changes
}

std::string TradeState::signal_explanation() const {
  SignalResultPtr r = option_signal_result();
  return r ? r->explanation() : std::string();
}

// ---------------------------------------------------------------- option chain

bool TradeState::set_current_price_of(std::string_view contract, double price) {
  // The check of the held contract and the write share one lock, so the price cannot land on a
  // position that was closed or changed in between. False means that nothing is held or that
  // another contract is.
  std::lock_guard lk(mu_);
  if (!current_position_ || !current_trading_symbol_ || *current_trading_symbol_ != contract) return false;
  store(current_price_, OptionalNumber(price), "_current_price", true);
  return true;
}

bool TradeState::update_option_chain_symbol(std::string_view symbol, const OptionQuote& quote) {
  std::lock_guard lk(mu_);
  // Only symbols already in the chain are updated; an unknown one is reported and not added. A
  // known one has its quote replaced whole, with no merging of single fields.
  OptionQuote* q = option_chain_.find(symbol);
  if (!q) {
    trade_state_log().debug("Symbol {} not in option chain", symbol);
    return false;
  }
  *q = quote;
  if (trade_state_log().is_enabled_for(LogLevel::Debug)) {
    trade_state_log().debug("Updated option chain for {}: {}", symbol, py_str(quote.to_json()));
  }
  return true;
}

int TradeState::update_option_chain_batch(const std::vector<std::pair<std::string, OptionQuote>>& updates) {
  return guarded(trade_state_log(), "update_option_chain_batch", 0, [&] {
    int count = 0;
    // One lock covers the batch, so a reader does not see it half applied. Unknown symbols are
    // passed over: three updates with one unknown give 2. A symbol listed twice counts twice, and
    // its later quote stays.
    std::lock_guard lk(mu_);
    for (const auto& [symbol, quote] : updates) {
      if (OptionQuote* q = option_chain_.find(symbol)) {
        *q = quote;
        ++count;
      }
    }
    if (count > 0) trade_state_log().debug("Batch updated {} symbols in option chain", count);
    return count;
  });
}

std::optional<OptionQuote> TradeState::get_option_chain_symbol(std::string_view symbol) const {
  std::lock_guard lk(mu_);
  const OptionQuote* q = option_chain_.find(symbol);
  // Returns a copy, because the pointer into the chain is good only while the lock is held.
  return q ? std::optional<OptionQuote>(*q) : std::nullopt;
}

// ---------------------------------------------------------------- order lists

void TradeState::append_order(OrderRecord order) {
  std::lock_guard lk(mu_);
  orders_.push_back(std::move(order));
}

bool TradeState::remove_order(std::string_view order_id) {
  std::lock_guard lk(mu_);
  auto before = orders_.size();
  // Compares the number's text, so "042" does not remove the order with id 42. All orders with a
  // matching id go, and the result is true if at least one did.
  std::erase_if(orders_, [&](const OrderRecord& o) { return std::to_string(o.id) == order_id; });
  return orders_.size() != before;
}

void TradeState::extend_confirmed_orders(const std::vector<OrderRecord>& more) {
  std::lock_guard lk(mu_);
  // Appends without looking for duplicates: a record already in the list is stored a second time.
  confirmed_orders_.insert(confirmed_orders_.end(), more.begin(), more.end());
}

// ---------------------------------------------------------------- prices

void TradeState::update_prices(OptionalNumber index_price, OptionalNumber current_price, OptionalNumber call_ask,
                               OptionalNumber call_bid, OptionalNumber put_ask, OptionalNumber put_bid,
                               bool position_held) {
  // Held across all the stores, so that the prices of one tick appear together. An empty argument
  // leaves its field unchanged.
  std::lock_guard lk(mu_);
  if (index_price) store(derivative_current_price_, *index_price, "_derivative_current_price", true);
  if (current_price) store(current_price_, current_price, "_current_price", true);
  // With a position held, the bid counts, the price it could be sold at; otherwise the ask, the
  // price to buy at. For a call bid of 101.0 and ask of 101.5, a held position stores 101.0. If
  // the chosen side is empty, the old close stays, even when the other side has a price.
  const OptionalNumber& call = position_held ? call_bid : call_ask;
  const OptionalNumber& put = position_held ? put_bid : put_ask;
  if (call) store(call_current_close_, call, "_call_current_close", true);
  if (put) store(put_current_close_, put, "_put_current_close", true);
}

// ---------------------------------------------------------------- access by name

namespace {

// Words the failure as Python's float() does. A null, for example, gives "float() argument must be
// a string or a real number, not 'NoneType'".
[[noreturn]] void float_error(const Json& v) {
  if (v.is_string()) throw StateConversionError("could not convert string to float: " + py_repr(v));
  throw StateConversionError(
      fmt::format("float() argument must be a string or a real number, not '{}'", py_type_name(v)));
}

[[noreturn]] void int_error(const Json& v) {
  if (v.is_string()) throw StateConversionError("invalid literal for int() with base 10: " + py_repr(v));
  if (v.is_number_float()) {
    double d = v.get<double>();
    throw StateConversionError(std::isnan(d) ? "cannot convert float NaN to integer"
                                             : "cannot convert float infinity to integer");
  }
  throw StateConversionError(fmt::format(
      "int() argument must be a string, a bytes-like object or a real number, not '{}'", py_type_name(v)));
}

double number_by_name(const Json& v) {
  auto d = to_decimal(v);
  if (!d) float_error(v);
  return *d;
}

long long whole_by_name(const Json& v) {
  auto w = to_whole(v);
  if (!w) int_error(v);
  return *w;
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A value of the field's own type, for the plain kind.
template <typename T>
T plain_by_name(const Json& v, const char* name) {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (IsOptional<T>::value) {
    // Null empties the optional whatever its inner type. For an optional flag this keeps "not set"
    // apart from false, which truthy alone would not do.
    if (v.is_null()) return T{};
    using V = typename T::value_type;
    if constexpr (std::is_same_v<V, bool>) {
      return T(truthy(v));
    } else if constexpr (std::is_same_v<V, DateTime>) {
      // Text that parse_iso cannot read falls through to the same error as a value of another
      // type.
      if (v.is_string()) {
        if (auto t = DateTime::parse_iso(v.get_ref<const std::string&>())) return T(*t);
      }
      throw StateConversionError(fmt::format("{} takes a date-time, got {} {}", name, py_type_name(v), py_str(v)));
    } else {
      // The other inner types follow the rules of the bare type below.
      return T(plain_by_name<V>(v, name));
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) throw StateConversionError(fmt::format("{} takes text, got {}", name, py_type_name(v)));
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, double>) {
    // Stricter than the Number kind: text is refused here, even "12.5", before number_by_name sees
    // it.
    if (!v.is_number() && !v.is_boolean()) {
      throw StateConversionError(fmt::format("{} takes a number, got {}", name, py_type_name(v)));
    }
    return number_by_name(v);
  } else if constexpr (std::is_same_v<T, long long>) {
    if (!v.is_number() && !v.is_boolean()) {
      throw StateConversionError(fmt::format("{} takes a whole number, got {}", name, py_type_name(v)));
    }
    return whole_by_name(v);
  } else {
    // The condition depends on T, so it fails only when a field of an unhandled type is compiled.
    // A bare bool ends here too, and needs the Flag kind instead.
    static_assert(sizeof(T) == 0, "no plain conversion for this type");
  }
}

// Refusals that the list and map setters log themselves, then report.
[[noreturn]] void refuse(const std::string& message) { throw StateConversionError(message); }

// The value to hand to the typed setter, or nothing when the kind's rule
// refuses it quietly (logged; the field keeps its value and no error is raised).
template <FieldKind K, typename T>
std::optional<T> convert_by_name(const Json& v, const char* name) {
  // There are three outcomes: a value, which goes to the setter; nothing, which skips the setter;
  // and an exception, which reaches the caller of set_attribute. In each case the field is not
  // touched here.
  const Logger& log = trade_state_log();
  if constexpr (K == FieldKind::Plain || K == FieldKind::Secret) {
    return plain_by_name<T>(v, name);
  } else if constexpr (K == FieldKind::Number || K == FieldKind::ActivationFloor ||
                       (K == FieldKind::FloorAtZero && std::is_same_v<T, double>)) {
    // FloorAtZero fields of type double convert here and the others as whole numbers in the next
    // branch. The floors themselves are applied later, by write_field.
    return number_by_name(v);
  } else if constexpr (K == FieldKind::Whole || K == FieldKind::FloorAtZero) {
    return whole_by_name(v);
  } else if constexpr (K == FieldKind::Flag || K == FieldKind::ModeFlag) {
    return truthy(v);
  } else if constexpr (K == FieldKind::ModeText) {
    return plain_by_name<std::string>(v, name);
  } else if constexpr (K == FieldKind::TrendMap) {
    if (!v.is_null() && !v.is_object()) {
      refuse(fmt::format("{} takes a map, got {}", name, py_type_name(v)));
    }
    return v;
  } else if constexpr (K == FieldKind::OptionChain) {
    try {
      return OptionChain::from_json(v);
    } catch (const std::invalid_argument& e) {
      refuse(e.what());
    }
  } else if constexpr (K == FieldKind::IndexPrice) {
    // Null is refused here instead of clearing the field, so the last index price stays.
    if (v.is_null()) {
      log.warning("Attempted to set derivative_current_price to None - keeping the last index price");
      return std::nullopt;
    }
    auto d = to_decimal(v);
    if (!d) {
      log.error("Cannot convert {} to float", py_str(v));
      return std::nullopt;
    }
    return *d;
  } else if constexpr (K == FieldKind::EpochSeconds) {
    // T is itself an optional. T{} is a present result that holds an empty time, so the setter
    // runs and clears the field; std::nullopt would leave the old time in place.
    if (v.is_null()) return T{};
    if (v.is_number() || v.is_boolean()) {
      auto w = to_whole(v);
      if (!w) {
        // Thrown and caught at once, just to get the message for the log.
        try {
          int_error(v);
        } catch (const std::exception& e) {
          log.error("Error converting to epoch timestamp: {}", e.what());
        }
        return T{};
      }
      return T(*w);
    }
    if (v.is_string()) {
      if (auto t = DateTime::parse_iso(v.get_ref<const std::string&>())) {
        return T(std::chrono::duration_cast<std::chrono::seconds>(t->instant().time_since_epoch()).count());
      }
    }
    log.error("Cannot convert {} to epoch timestamp", py_type_name(v));
    return T{};
  } else if constexpr (K == FieldKind::OrderList) {
    if (v.is_null()) return T{};
    if (!v.is_array()) {
      if (v.is_number() || v.is_string() || v.is_boolean()) {
        log.warning("[{} setter] Attempted to set non-list value: {}={}", name, py_type_name(v), py_str(v));
      } else {
        log.error("[{} setter] Cannot convert {} to list", name, py_type_name(v));
      }
      refuse(fmt::format("{} takes a list, got {}", name, py_type_name(v)));
    }
    // Collected in a local list first: if the second of three entries cannot be read, the
    // exception leaves before the setter runs, and the field keeps all its old orders.
    T records;
    for (const Json& e : v) {
      try {
        records.push_back(OrderRecord::from_json(e));
      } catch (const std::invalid_argument& err) {
        log.error("[{} setter] Cannot convert {} to an order record", name, py_type_name(e));
        refuse(err.what());
      }
    }
    return records;
  } else if constexpr (K == FieldKind::Map) {
    if (v.is_null()) return Json::object();
    if (!v.is_object()) {
      std::string why = fmt::format("expected a map, got {}", py_type_name(v));
      log.error("[{} setter] Failed: {}", name, why);
      refuse(why);
    }
    return v;
  } else if constexpr (K == FieldKind::LotSize) {
    auto w = to_whole(v);
    if (!w) {
      try {
        int_error(v);
      } catch (const std::exception& e) {
        log.error("[lot_size setter] Failed: {}", e.what());
      }
      return std::nullopt;
    }
    // Tested before the setter does so, in order to log the value as it was given. Nothing is
    // returned, so the caller sees no error.
    if (*w <= 0) {
      log.error("lot_size must be positive, got {}", py_str(v));
      return std::nullopt;
    }
    return *w;
  } else if constexpr (K == FieldKind::List) {
    if (v.is_null()) return T{};
    // Stays empty as long as the value is good, and so decides below between returning the list
    // and refusing it. The first entry that is not text ends the loop.
    std::string why;
    if (!v.is_array()) {
      why = fmt::format("expected a list, got {}", py_type_name(v));
    } else {
      T out;
      for (const Json& e : v) {
        if (!e.is_string()) {
          why = fmt::format("list holds {}, not text", py_type_name(e));
          break;
        }
        out.push_back(e.get<std::string>());
      }
      if (why.empty()) return out;
    }
    log.error("[{} setter] Failed: {}", name, why);
    refuse(why);
  } else if constexpr (K == FieldKind::SignalResult) {
    // An empty map means no result, just as null does. The returned optional holds a null pointer,
    // so the setter runs and should_wait() is true afterwards.
    if (v.is_null() || (v.is_object() && v.empty())) return T{};
    try {
      return std::make_shared<const SignalResult>(SignalResult::from_json(v));
    } catch (const std::invalid_argument& e) {
      refuse(e.what());
    }
  } else {
    static_assert(K != K, "unhandled field kind");
  }
}

struct NamedMember {
  Json (*get)(const TradeState&);
  void (*set)(TradeState&, const Json&);  // null: read only
};

// Stands in the table as the setter of derived names, so every entry has a function and
// set_attribute can call it without a null test.
[[noreturn]] void read_only(TradeState&, const Json&) { throw std::invalid_argument("can't set attribute"); }

const std::unordered_map<std::string_view, NamedMember>& named_members() {
  // Built once, on first use, and only read afterwards, so lookups need no lock. The keys are
  // views of string literals, which last as long as the program.
  static const auto table = [] {
    std::unordered_map<std::string_view, NamedMember> t;
// Converts by the kind's rule, then calls the typed setter, which applies its own rule as well.
// When the conversion gives nothing, the setter is not called and the field keeps its value.
#define KESTREL_NAMED_FIELD(name, Type, kind, def)                                                      \
  t.emplace(#name, NamedMember{[](const TradeState& s) -> Json { return to_json_value(s.name()); },    \
                               [](TradeState& s, const Json& v) {                                      \
                                 if (auto c = convert_by_name<FieldKind::kind, Type>(v, #name))        \
                                   s.set_##name(std::move(*c));                                        \
                               }});
    KESTREL_TRADE_STATE_FIELDS(KESTREL_NAMED_FIELD)
#undef KESTREL_NAMED_FIELD
    t.emplace("derivative_trend",
              NamedMember{[](const TradeState& s) -> Json { return s.derivative_trend(); },
                          [](TradeState& s, const Json& v) {
                            // The converted value is Json, so this picks the overload that turns
                            // null into an empty map and wraps the map in a TrendRecord.
                            if (auto c = convert_by_name<FieldKind::TrendMap, Json>(v, "derivative_trend"))
                              s.set_derivative_trend(std::move(*c));
                          }});
    t.emplace("last_index_updated_dt",
              NamedMember{[](const TradeState& s) -> Json { return to_json_value(s.last_index_updated_dt()); },
                          [](TradeState& s, const Json& v) {
                            // Shares the rule for epoch seconds, so it takes a number of seconds
                            // as well as ISO text. *c may be an empty optional, which clears the
                            // time.
                            if (auto c = convert_by_name<FieldKind::EpochSeconds, OptionalWhole>(
                                    v, "last_index_updated"))
                              s.set_last_index_updated(*c);
                          }});
    t.emplace("cancel_pending_trade",
              NamedMember{[](const TradeState& s) -> Json {
                            // A function has no Json form, so a reader only learns whether one is
                            // set. The setter accepts null alone, to clear it, and so refuses this
                            // text when it is handed back.
                            return s.cancel_pending_trade() ? Json("<callable>") : Json(nullptr);
                          },
                          [](TradeState& s, const Json& v) {
                            if (!v.is_null()) {
                              throw StateConversionError(fmt::format(
                                  "cancel_pending_trade takes a callable, got {}", py_type_name(v)));
                            }
                            s.set_cancel_pending_trade({});
                          }});
#define KESTREL_NAMED_DERIVED(name) \
  t.emplace(#name, NamedMember{[](const TradeState& s) -> Json { return s.name(); }, &read_only});
    KESTREL_NAMED_DERIVED(option_signal)
    KESTREL_NAMED_DERIVED(should_buy_call)
    KESTREL_NAMED_DERIVED(should_buy_put)
    KESTREL_NAMED_DERIVED(should_sell_call)
    KESTREL_NAMED_DERIVED(should_sell_put)
    KESTREL_NAMED_DERIVED(should_hold)
    KESTREL_NAMED_DERIVED(should_wait)
    KESTREL_NAMED_DERIVED(signal_conflict)
    KESTREL_NAMED_DERIVED(dynamic_signals_active)
    KESTREL_NAMED_DERIVED(signal_confidence)
    KESTREL_NAMED_DERIVED(signal_explanation)
#undef KESTREL_NAMED_DERIVED
    return t;
  }();
  return table;
}

}  // namespace

bool TradeState::has_attribute(std::string_view name) const { return named_members().contains(name); }

// No value means an unknown name; a known field that is empty gives a Json null instead.
std::optional<Json> TradeState::get_attribute(std::string_view name) const {
  auto it = named_members().find(name);
  if (it == named_members().end()) return std::nullopt;
  return it->second.get(*this);
}

// False means only that the name is unknown. A value refused quietly, such as a lot size of 0,
// still gives true, while conversion errors and writes to derived names come out as exceptions.
bool TradeState::set_attribute(std::string_view name, const Json& value) {
  auto it = named_members().find(name);
  if (it == named_members().end()) return false;
  it->second.set(*this, value);
  return true;
}

// ---------------------------------------------------------------- restore from a map

void TradeState::update_from_dict(const Json& data) {
  const Logger& log = trade_state_log();
  if (!data.is_object() || data.empty()) {
    log.debug("[update_from_dict] No data to restore");
    return;
  }
  // The names whose table entry is read_only. A name added there belongs here too, or a restore
  // would try to set it and meet the exception.
  static const std::unordered_map<std::string_view, bool> derived = {
      {"option_signal", true},   {"should_buy_call", true}, {"should_buy_put", true},
      {"should_sell_call", true}, {"should_sell_put", true}, {"should_hold", true},
      {"should_wait", true},     {"signal_conflict", true}, {"dynamic_signals_active", true},
      {"signal_confidence", true}, {"signal_explanation", true}};
  // Gathered during the loop and logged once the lock is released. The type names are views of
  // literals, so they stay valid.
  std::vector<std::pair<std::string, std::string_view>> wrong_type;
  int applied = 0;
  int skipped = 0;
  try {
    // Held for the whole restore, so other threads do not see half of it; the setters lock again
    // inside. If an exception ends the loop, the fields set before it keep their new values.
    std::lock_guard lk(mu_);
    for (const auto& [key, value] : data.items()) {
      if (derived.contains(key)) {
        ++skipped;
        continue;
      }
      // Stricter than setting by name: a null list is skipped here and the current one stays,
      // whereas the list conversions above read null as an empty list.
      bool wants_list = key == "orders" || key == "confirmed_orders" || key == "all_symbols";
      bool wants_map = key == "mtf_results" || key == "current_order_id";
      if ((wants_list && !value.is_array()) || (wants_map && !value.is_object())) {
        wrong_type.emplace_back(key, py_type_name(value));
        ++skipped;
        continue;
      }
      if (!named_members().contains(key)) {
        ++skipped;
        continue;
      }
      if (safe_setattr(*this, key, value)) ++applied;
      else ++skipped;
    }
  } catch (const std::exception& e) {
    log.error("[update_from_dict] Failed: {}", e.what());
    return;
  }
  for (const auto& [key, type] : wrong_type) {
    log.warning("[update_from_dict] {} has wrong type {} - skipping", key, type);
  }
  log.debug("[update_from_dict] Restored {} fields, skipped {} fields", applied, skipped);
}

}  // namespace kestrelvane

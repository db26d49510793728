#include "trade/order_executor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include "BaseEnums.h"
#include "Utils/OptionUtils.h"
#include "Utils/Utils.h"
#include "Utils/logging.h"
#include "Utils/notifier.h"
#include "Utils/number_format.h"
#include "Utils/time_utils.h"
#include "broker/adapter_support.h"
#include "broker/order_book_row.h"
#include "data/candle_store_manager.h"
#include "data/trade_state_manager.h"
#include "db/records_crud.h"
#include "trade/risk_manager.h"

namespace kestrelvane {

namespace {

const Logger& log() {
  static const Logger log = get_logger("trade.order_executor");
  return log;
}

std::string signed2(double x) { return (x >= 0 ? "+" : "") + fixed(x, 2); }

double epoch_seconds() {
  using namespace std::chrono;
  return duration<double>(now_utc().time_since_epoch()).count();
}

long long epoch_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(now_utc().time_since_epoch()).count();
}

// The price as Python writes a float: shortest round-trip text, ".0" when whole.
std::string plain_decimal(double x) { return py_str(Json(x)); }

std::string text_of(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = row.find(k);
    if (it == row.end() || it->is_null()) continue;
    if (it->is_string()) {
      if (!it->get<std::string>().empty()) return it->get<std::string>();
      continue;
    }
    return py_str(*it);
  }
  return "";
}

double number_of(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = row.find(k);
    if (it == row.end() || it->is_null()) continue;
    if (auto v = to_decimal(*it); v && *v != 0.0) return *v;
  }
  return 0.0;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string bare_symbol(const std::string& symbol) {
  auto at = symbol.rfind(':');
  return at == std::string::npos ? symbol : symbol.substr(at + 1);
}

const char* mode_text(bool paper) { return paper ? "PAPER" : "LIVE"; }

}  // namespace

// One entry's working set, alive for one buy_option.
struct OrderExecutor::Entry {
  std::string option_type;  // "Call" / "Put"
  std::string symbol;
  long long shares = 0;     // asked
  double market_price = 0.0;
  double mid = 0.0;
  bool paper = true;
  Instant started;
  std::set<std::string> tags;        // client tags sent with this entry's orders
  std::set<std::string> broker_ids;  // ids the broker gave this entry's orders
  std::set<std::string> lost_tags;   // children sent without an id, not yet found in the book
  std::vector<OrderRecord> kept;     // filled shares held so far
  bool kept_uncertain = false;       // a kept order's fill is not yet confirmed

  long long kept_shares() const {
    long long n = 0;
    for (const auto& r : kept) n += r.qty;
    return n;
  }
  long long missing() const { return std::max(0LL, shares - kept_shares()); }
};

OrderExecutor::OrderExecutor(std::shared_ptr<BaseBroker> broker_api, std::shared_ptr<Sleeper> sleeper,
                             std::shared_ptr<StopEvent> stop)
    : api_(std::move(broker_api)),
      sleeper_(sleeper ? std::move(sleeper) : real_sleeper()),
      stop_(stop ? std::move(stop) : std::make_shared<StopEvent>()) {
  log().info("OrderExecutor initialized with thread safety and idempotency");
}

OrderExecutor::~OrderExecutor() = default;

void OrderExecutor::set_risk_manager(std::shared_ptr<RiskManager> risk_manager) {
  std::lock_guard lk(_order_lock);
  risk_manager_ = std::move(risk_manager);
}
void OrderExecutor::set_notifier(std::shared_ptr<Notifier> notifier) {
  std::lock_guard lk(_order_lock);
  notifier_ = std::move(notifier);
}
void OrderExecutor::set_on_trade_closed_callback(TradeClosedCallback callback) {
  std::lock_guard lk(_order_lock);
  on_trade_closed_callback_ = std::move(callback);
}
double OrderExecutor::last_failed_entry_time() const {
  std::lock_guard lk(_order_lock);
  return _last_failed_entry_time;
}
std::shared_ptr<BaseBroker> OrderExecutor::api() const {
  std::lock_guard lk(_order_lock);
  return api_;
}

bool OrderExecutor::stopped() const { return stop_->is_set(); }

bool OrderExecutor::_is_paper_mode() const {
  try {
    return state_manager().get_state().is_paper_mode();
  } catch (const std::exception& e) {
    log().error("[_is_paper_mode] {} — defaulting to PAPER", e.what());
    return true;
  }
}

// ---------------------------------------------------------------------------
// Entry

bool OrderExecutor::buy_option(std::string_view option_type) {
  std::lock_guard lk(_order_lock);
  TradeState* state = nullptr;
  bool pending_set = false;
  try {
    state = &state_manager().get_state();
    if (option_type != CALL && option_type != PUT) {
      log().error("Invalid option_type: {}", option_type);
      return false;
    }
    if (risk_manager_) {
      auto [allowed, reason] = risk_manager_->should_allow_trade();
      if (!allowed) {
        log().warning("[RiskManager] Trade blocked: {}", reason);
        return false;
      }
    }
    if (state->current_position()) {
      log().info("[BUY] Position already open.");
      return false;
    }
    if (state->order_pending()) {
      log().warning("Order already pending");
      return false;
    }
    const double since_failure = epoch_seconds() - _last_failed_entry_time;
    if (_last_failed_entry_time > 0 && since_failure < _entry_cooldown_seconds) {
      log().info(
          "[BUY] Cooldown active — {}s remaining after last failed attempt. Skipping entry to avoid repeat broker "
          "submissions.",
          fixed(_entry_cooldown_seconds - since_failure, 0));
      return false;
    }

    Entry entry;
    entry.option_type = std::string(option_type);
    entry.paper = _is_paper_mode();
    entry.started = now_utc();
    state->set_order_pending(true);
    pending_set = true;

    const bool call = option_type == CALL;
    auto finish = [&](bool result) {
      state->set_order_pending(false);
      return result;
    };
    auto symbol = call ? state->call_option() : state->put_option();
    if (!symbol || symbol->empty()) {
      log().error("[BUY] No {} option symbol — the option chain may not be loaded yet", option_type);
      return finish(false);
    }
    std::optional<double> price = call ? state->call_current_close() : state->put_current_close();
    if (!price || *price <= 0) price = _fetch_live_price(*symbol);
    if (!price || *price <= 0) {
      log().error("Failed to fetch live price for {}", *symbol);
      return finish(false);
    }
    const std::string derivative = state->derivative();
    const long long fallback_lot = state->lot_size();
    const long long lot = OptionUtils::get_lot_size(derivative, fallback_lot);
    if (lot <= 0) {
      log().error(
          "[BUY] Could not determine lot size for '{}' (fallback={}). Aborting order to prevent zero-quantity trade.",
          derivative, fallback_lot);
      return finish(false);
    }
    long long shares = Utils::calculate_shares_to_buy(state->account_balance(), *price, lot);
    log().info("Buying {}: {}, Price: {}, Shares: {}, Lot size: {} (index: {})", option_type, *symbol,
               py_str(Json(*price)), shares, lot, derivative);
    if (shares < lot) {
      shares = adjust_positions(shares, option_type);
      symbol = call ? state->call_option() : state->put_option();
      if (!symbol || symbol->empty()) return finish(false);
      price = _fetch_live_price(*symbol);
      if (!price || *price <= 0) return finish(false);
      if (shares < lot) {
        log().warning("Insufficient balance even after adjusting positions.");
        // Each pass would otherwise walk the strikes with a burst of broker calls.
        _last_failed_entry_time = epoch_seconds();
        return finish(false);
      }
    }

    entry.symbol = *symbol;
    entry.shares = shares;
    entry.market_price = *price;
    const bool ok = _smart_order_execution(entry);
    if (ok) {
      log().info("{} position entered successfully.", option_type);
      _last_failed_entry_time = 0.0;
    } else {
      _last_failed_entry_time = epoch_seconds();
      if (!state->current_position() && !state->previous_position()) {
        state->set_previous_position(std::string(option_type));
        log().warning(
            "[BUY] Entry failed — set previous_position='{}' to block re-entry for {}s. Signal must reset before "
            "next attempt.",
            option_type, _entry_cooldown_seconds);
      }
    }
    return finish(ok);
  } catch (const std::exception& e) {
    log().error("Exception in buy_option: {}", e.what());
    if (state && pending_set) state->set_order_pending(false);
    return false;
  }
}

std::optional<double> OrderExecutor::_fetch_live_price(const std::string& symbol) {
  try {
    if (auto p = candle_store_manager().get_current_price(symbol); p && *p > 0) {
      log().debug("[_fetch_live_price] {} = {} (CandleStore)", symbol, *p);
      return p;
    }
  } catch (const std::exception& e) {
    log().debug("[_fetch_live_price] CandleStore read failed for {}: {}", symbol, e.what());
  }
  if (!api_) {
    log().warning("[_fetch_live_price] No price in CandleStore and no api for {}", symbol);
    return std::nullopt;
  }
  try {
    auto p = api_->get_option_current_price(symbol);
    if (p && *p > 0) {
      log().debug("[_fetch_live_price] {} = {} (broker REST fallback — CandleStore was empty)", symbol, *p);
      try {
        candle_store_manager().push_tick(symbol, *p);
      } catch (const std::exception&) {
        // The next reader asks the broker again.
      }
      return p;
    }
  } catch (const std::exception& e) {
    log().warning("[_fetch_live_price] Broker REST also failed for {}: {}", symbol, e.what());
  }
  return std::nullopt;
}

long long OrderExecutor::adjust_positions(long long shares, std::string_view side) {
  auto& state = state_manager().get_state();
  const bool call = side == CALL;
  const long long lot = OptionUtils::get_lot_size(state.derivative(), state.lot_size());
  const long long ceiling =
      (call ? state.original_call_lookback() : state.original_put_lookback()) + MAX_STEP_DOWN_STRIKES;
  for (int attempt = 1; attempt <= MAX_STEP_DOWN_STRIKES; ++attempt) {
    if (shares >= lot) break;
    try {
      const long long lookback = (call ? state.call_lookback() : state.put_lookback()) + 1;
      if (lookback > ceiling) {
        log().warning("[ADJUST] Attempt {}: look-back {} would pass the step-down limit, stopping", attempt,
                      lookback);
        break;
      }
      if (call) {
        state.set_call_lookback(lookback);
      } else {
        state.set_put_lookback(lookback);
      }
      std::optional<std::string> built;
      if (api_) {
        built = api_->build_option_symbol(state.derivative(), state.derivative_current_price(), call ? "CE" : "PE",
                                          static_cast<int>(state.expiry()), static_cast<int>(lookback));
      }
      if (built && !built->empty()) {
        // The old strike's close must not price the new one.
        if (call) {
          state.set_call_option(built);
          state.set_call_current_close(std::nullopt);
        } else {
          state.set_put_option(built);
          state.set_put_current_close(std::nullopt);
        }
      }
      const auto symbol = call ? state.call_option() : state.put_option();
      if (!symbol || symbol->empty()) {
        log().info("[ADJUST] Attempt {}: no symbol built, skipping", attempt);
        continue;
      }
      const auto price = _fetch_live_price(*symbol);
      if (!price) {
        log().info("[ADJUST] Attempt {}: no price for {}", attempt, *symbol);
        continue;
      }
      shares = Utils::calculate_shares_to_buy(state.account_balance(), *price, lot);
      log().info("[ADJUST] Attempt {}: {} @ {}, shares={}, lot={}", attempt, *symbol, fixed(*price, 2), shares, lot);
    } catch (const std::exception& e) {
      log().warning("[ADJUST] Attempt {} failed: {}", attempt, e.what());
    }
  }
  return shares;
}

double OrderExecutor::_calculate_mid_price(const std::string& symbol, double market_price) const {
  const auto& state = state_manager().get_state();
  double lower_pct = state.lower_percentage();
  if (!(lower_pct > 0)) lower_pct = 0.001;
  try {
    const auto quote = state.get_option_chain_symbol(symbol);
    const double ask = quote && quote->ask && *quote->ask != 0 ? *quote->ask : market_price;
    const double raw = quote && quote->bid && *quote->bid > 0 ? (ask + *quote->bid) / 2 : market_price * (1 - lower_pct);
    const auto nse = Utils::round_to_nse_price(Utils::round_off(raw));
    if (!nse) throw std::invalid_argument("no tick price for " + py_str(Json(raw)));
    return std::max(*nse, 0.05);
  } catch (const std::exception& e) {
    log().warning("[_calculate_mid_price] fallback: {}", e.what());
    return Utils::round_to_nse_price(market_price * (1 - lower_pct)).value_or(market_price);
  }
}

// ---------------------------------------------------------------------------
// Placing

long long OrderExecutor::write_row(const std::string& symbol, const std::string& position_type, long long qty,
                                   const std::optional<std::string>& broker_id, double price) {
  auto& state = state_manager().get_state();
  return kestrelvane::orders().create(state.session_id().value_or(0), symbol, position_type, qty, broker_id, price,
                         state.stop_loss(), state.tp_point());
}

std::optional<std::string> OrderExecutor::place_order_with_idempotency(
    const std::string& symbol, long long quantity, double price, const std::string& idempotency_key, TradeState&,
    const std::optional<std::string>&, const std::optional<std::string>& client_tag) {
  std::lock_guard lk(_order_lock);
  if (auto it = _idempotency_keys.find(idempotency_key); it != _idempotency_keys.end()) {
    log().info("Duplicate submission detected for key {}, returning {}", idempotency_key, it->second);
    return it->second;
  }
  try {
    if (!api_) return std::nullopt;
    OrderRequest request;
    request.symbol = symbol;
    request.qty = static_cast<int>(quantity);
    request.side = api_->side_buy();
    request.order_type = api_->limit_order_type();
    request.limitPrice = price;
    request.client_tag = client_tag;
    auto id = api_->place_order(request);
    if (id && !id->empty()) {
      _idempotency_keys[idempotency_key] = *id;
      placed_ids_.insert(*id);
      log().debug("[place_order_with_idempotency] Placed: {} qty={} price={} → broker_id={}", symbol, quantity,
                  fixed(price, 2), *id);
      return id;
    }
    log().warning("[place_order_with_idempotency] Broker returned no order ID for {} qty={} @ {}", symbol, quantity,
                  fixed(price, 2));
  } catch (const std::exception& e) {
    log().error("[place_order_with_idempotency] Order submission failed: {} qty={} @ {}: {}", symbol, quantity,
                fixed(price, 2), e.what());
  }
  return std::nullopt;
}

std::vector<OrderRecord> OrderExecutor::place_orders(const std::string& symbol, long long shares, double price,
                                                     TradeState& state,
                                                     const std::optional<std::string>& option_type) {
  std::lock_guard lk(_order_lock);
  Entry entry;
  entry.option_type = option_type.value_or(state.current_position().value_or("UNKNOWN"));
  entry.symbol = symbol;
  entry.shares = shares;
  entry.paper = _is_paper_mode();
  entry.started = now_utc();
  return place_attempt(entry, shares, price, false);
}

std::vector<OrderRecord> OrderExecutor::place_attempt(Entry& entry, long long shares, double price, bool market) {
  std::vector<OrderRecord> out;
  const std::string& symbol = entry.symbol;
  if (symbol.empty() || shares <= 0 || (!market && price <= 0)) return out;
  try {
    auto& state = state_manager().get_state();
    const std::string position_type = entry.option_type.empty() ? "UNKNOWN" : entry.option_type;
    if (!entry.paper && api_) {
      const auto derivative = state.derivative();
      auto children = OptionUtils::split_order_quantities(derivative, shares);
      std::string list;
      for (std::size_t i = 0; i < children.size(); ++i) list += (i ? ", " : "") + std::to_string(children[i]);
      log().info("[place_orders] {}: {} shares split into {} order(s) [{}] (freeze limit: {})", symbol, shares,
                 children.size(), list, OptionUtils::get_freeze_size(derivative));
      const std::size_t n = children.size();
      std::set<std::string> unnamed;  // tags of children the broker gave no id
      for (std::size_t i = 0; i < n; ++i) {
        const long long qty = children[i];
        const std::string tag = new_order_tag(ORDER_TAG_PREFIX, ORDER_TAG_DIGITS);
        entry.tags.insert(tag);
        try {
          std::optional<std::string> id;
          if (market) {
            OrderRequest request;
            request.symbol = symbol;
            request.qty = static_cast<int>(qty);
            request.side = api_->side_buy();
            request.order_type = api_->market_order_type();
            request.client_tag = tag;
            id = api_->place_order(request);
            if (id && !id->empty()) placed_ids_.insert(*id);
          } else {
            const std::string key = symbol + "_" + std::to_string(qty) + "_" + plain_decimal(price) + "_" +
                                    std::to_string(i + 1) + "_" + std::to_string(epoch_millis());
            id = place_order_with_idempotency(symbol, qty, price, key, state, entry.option_type, tag);
          }
          if (!id || id->empty()) {
            log().warning("[place_orders] Broker returned no ID for chunk {}/{} qty={}", i + 1, n, qty);
            unnamed.insert(tag);
            continue;
          }
          entry.broker_ids.insert(*id);
          const long long row = write_row(symbol, position_type, qty, id, price);
          if (row <= 0) {
            // The broker holds this order: it stays tracked without its row.
            log().error("[place_orders] DB record failed for chunk {}/{} qty={} broker_id={} — kept as id -1",
                        i + 1, n, qty, *id);
          }
          out.push_back(OrderRecord{row > 0 ? row : -1, id, qty, symbol, price, "LIVE"});
          log().debug("[place_orders] Child order {}/{}: qty={} broker_id={}", i + 1, n, qty, *id);
        } catch (const std::exception& e) {
          log().error("[place_orders] Failed to place chunk {}/{} qty={}: {}", i + 1, n, qty, e.what());
          unnamed.insert(tag);
        }
      }
      // A child without an id may stand at the broker all the same (a lost
      // reply) while its siblings go on to fill: found by its tag, it joins
      // the attempt, so its shares are neither left untracked nor bought
      // twice. With nothing placed the reconciliation looks for it instead.
      if (!unnamed.empty() && !out.empty() && api_->echoes_order_tag()) {
        entry.lost_tags.insert(unnamed.begin(), unnamed.end());
        auto found = adopt_lost_children(entry, price);
        out.insert(out.end(), found.begin(), found.end());
        if (!entry.lost_tags.empty())
          log().warning("[place_orders] {} child order(s) without an ID not found in the order book",
                        entry.lost_tags.size());
      }
      return out;
    }
    try {
      static thread_local std::mt19937 rng{std::random_device{}()};
      std::uniform_int_distribution<int> five(10000, 99999);
      const std::string id =
          "PAPER_" + std::to_string(five(rng)) + "_" + std::to_string(get_epoch().value_or(0));
      const long long row = write_row(symbol, position_type, shares, id, price);
      if (row > 0) {
        out.push_back(OrderRecord{row, id, shares, symbol, price, "PAPER"});
      } else {
        log().error("[place_orders] Failed to create paper order: the row could not be written");
      }
    } catch (const std::exception& e) {
      log().error("[place_orders] Failed to create paper order: {}", e.what());
    }
  } catch (const std::exception& e) {
    log().error("[place_orders] Failed: {}", e.what());
  }
  return out;
}

// ---------------------------------------------------------------------------
// Waiting and resolving

// Rows of the order book carrying the tag of a child sent without an id: each
// joins the entry as a record of its own (written to the orders table), so it
// is waited for, cancelled or kept like its siblings.
std::vector<OrderRecord> OrderExecutor::adopt_lost_children(Entry& entry, double price) {
  std::vector<OrderRecord> found;
  if (entry.lost_tags.empty() || !api_) return found;
  std::vector<Json> book;
  try {
    book = api_->get_orderbook();
  } catch (const std::exception& e) {
    log().warning("[place_orders] order book read failed: {}", e.what());
    return found;
  }
  const std::string position_type = entry.option_type.empty() ? "UNKNOWN" : entry.option_type;
  for (const auto& row : book) {
    if (!row.is_object()) continue;
    const std::string tag = text_of(row, {"client_tag"});
    if (!entry.lost_tags.count(tag)) continue;
    const std::string id = text_of(row, {"order_id", "id"});
    const std::string status = upper(text_of(row, {"status"}));
    const std::string side = upper(text_of(row, {"transaction_type", "side"}));
    const auto qty = static_cast<long long>(number_of(row, {"quantity", "qty"}));
    if (id.empty() || entry.broker_ids.count(id) || side != "BUY" || qty <= 0) continue;
    entry.lost_tags.erase(tag);
    if (status == BOOK_STATUS_REJECTED || status == BOOK_STATUS_CANCELLED) continue;  // nothing to hold
    log().warning("[place_orders] Child without an ID found by its tag: broker_id={} qty={}", id, qty);
    entry.broker_ids.insert(id);
    placed_ids_.insert(id);
    const long long row_id = write_row(entry.symbol, position_type, qty, id, price);
    if (row_id <= 0) log().error("[place_orders] DB record failed for broker_id={} — kept as id -1", id);
    found.push_back(OrderRecord{row_id > 0 ? row_id : -1, id, qty, entry.symbol, price, "LIVE"});
  }
  return found;
}

std::vector<OrderExecutor::Poll> OrderExecutor::poll(const std::vector<OrderRecord>& orders, double seconds,
                                                    std::string_view what, bool* was_stopped) {
  std::vector<Poll> seen(orders.size(), Poll::Open);
  const Instant start = now_utc();
  while (true) {
    bool open = false;
    for (std::size_t i = 0; i < orders.size(); ++i) {
      if (seen[i] != Poll::Open) continue;
      try {
        const auto status = orders[i].broker_id && api_ ? api_->get_current_order_status(*orders[i].broker_id)
                                                        : OrderStatus{};
        if (status == ORDER_STATUS_FILLED) {
          seen[i] = Poll::Filled;
        } else if (status == ORDER_STATUS_REJECTED) {
          seen[i] = Poll::Rejected;
        } else {
          open = true;
        }
      } catch (const std::exception& e) {
        log().debug("[_wait_for_fill] poll error: {}", e.what());
        open = true;
      }
    }
    if (!open) return seen;
    const double elapsed = std::chrono::duration<double>(now_utc() - start).count();
    if (elapsed >= seconds) return seen;
    if (sleeper_->sleep(what, 0.5, *stop_)) {
      if (was_stopped) *was_stopped = true;
      return seen;
    }
  }
}

bool OrderExecutor::_wait_for_fill(const std::vector<OrderRecord>& orders, std::optional<double> timeout) {
  if (orders.empty()) return false;
  auto& state = state_manager().get_state();
  const bool paper = orders.front().mode == "PAPER";
  if (paper) {
    if (!state.current_buy_price()) state.set_current_buy_price(orders.front().price);
    return true;
  }
  if (!api_) return false;
  double t = timeout.value_or(state.cancel_after() > 0 ? static_cast<double>(state.cancel_after()) : 5.0);
  t = std::max(t, 2.0);
  log().debug("[_wait_for_fill] Waiting up to {}s for fill on {} order(s)", py_str(Json(t)), orders.size());
  const auto seen = poll(orders, t, "fill", nullptr);
  if (std::all_of(seen.begin(), seen.end(), [](Poll p) { return p == Poll::Filled; })) {
    if (!state.current_buy_price()) state.set_current_buy_price(orders.front().price);
    return true;
  }
  std::string ids;
  for (const auto& o : orders) ids += (ids.empty() ? "" : ", ") + ("'" + o.broker_id.value_or("None") + "'");
  log().warning("[_wait_for_fill] Timeout after {}s — orders not filled: [{}]", py_str(Json(t)), ids);
  return false;
}

std::optional<Json> OrderExecutor::book_row(const std::string& broker_id) {
  try {
    for (const auto& row : api_->get_orderbook()) {
      if (row.is_object() && text_of(row, {"order_id", "id"}) == broker_id) return row;
    }
  } catch (const std::exception& e) {
    log().warning("[_cancel_unconfirmed_orders] order book read failed: {}", e.what());
  }
  return std::nullopt;
}

// After an unfilled wait: filled children are kept, the others cancelled (each
// answer checked); a refused cancel is asked again; a child filled in part
// keeps its filled lots under a row of their own.
void OrderExecutor::resolve(Entry& entry, const std::vector<OrderRecord>& orders, const std::vector<Poll>& seen) {
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const OrderRecord& r = orders[i];
    try {
      if (seen[i] == Poll::Filled) {
        entry.kept.push_back(r);
        continue;
      }
      if (!r.broker_id || !api_) continue;
      const std::string& id = *r.broker_id;
      bool ended = seen[i] == Poll::Rejected;
      if (!ended) {
        if (api_->cancel_order(id)) {
          log().info("[CANCEL] Cancelled order {}", id);
          ended = true;
        } else {
          const auto again = api_->get_current_order_status(id);
          if (again == ORDER_STATUS_FILLED) {
            log().warning("[CANCEL] Cancel of {} refused — the order filled; kept", id);
            entry.kept.push_back(r);
            continue;
          }
          if (again == ORDER_STATUS_REJECTED) {
            ended = true;
          } else {
            // Still open at the broker: tracked with the position so it is
            // confirmed or cancelled later, never left behind.
            log().warning("[CANCEL] Cancel of {} refused and the order is still open — kept for confirmation", id);
            entry.kept.push_back(r);
            entry.kept_uncertain = true;
            continue;
          }
        }
      }
      long long filled = 0;
      double fill_price = r.price;
      if (auto row = book_row(id)) {
        filled = static_cast<long long>(number_of(*row, {"filled_quantity"}));
        if (double avg = number_of(*row, {"average_price"}); avg > 0) fill_price = avg;
      }
      if (filled > 0 && filled < r.qty) {
        const long long part =
            write_row(r.symbol, entry.option_type.empty() ? "UNKNOWN" : entry.option_type, filled, id, fill_price);
        entry.kept.push_back(OrderRecord{part > 0 ? part : -1, id, filled, r.symbol, fill_price, r.mode});
        if (r.id > 0) kestrelvane::orders().cancel(r.id, "Partly filled - remainder cancelled");
        log().warning("[CANCEL] Order {} filled {} of {} before its cancel — filled part kept", id, filled, r.qty);
      } else if (filled >= r.qty && filled > 0) {
        entry.kept.push_back(r);
      } else if (r.id > 0) {
        kestrelvane::orders().cancel(r.id, "Unfilled - switched to better price");
      }
    } catch (const std::exception& e) {
      log().error("[_cancel_unconfirmed_orders] Failed: {}", e.what());
      // Unknown outcome: keep it tracked rather than lose shares.
      entry.kept.push_back(r);
      entry.kept_uncertain = true;
    }
  }
}

void OrderExecutor::_cancel_unconfirmed_orders(const std::vector<OrderRecord>& orders) {
  if (orders.empty() || !api_) return;
  std::lock_guard lk(_order_lock);
  Entry scratch;
  scratch.option_type = state_manager().get_state().current_position().value_or("UNKNOWN");
  std::vector<Poll> seen;
  for (const auto& o : orders) {
    OrderStatus s;
    try {
      if (o.broker_id && o.mode != "PAPER") s = api_->get_current_order_status(*o.broker_id);
    } catch (const std::exception& e) {
      log().error("[_cancel_unconfirmed_orders] Failed: {}", e.what());
    }
    seen.push_back(s == ORDER_STATUS_FILLED ? Poll::Filled : s == ORDER_STATUS_REJECTED ? Poll::Rejected : Poll::Open);
  }
  std::vector<OrderRecord> live;
  std::vector<Poll> live_seen;
  for (std::size_t i = 0; i < orders.size(); ++i) {
    if (orders[i].mode == "PAPER") {
      if (orders[i].id > 0) kestrelvane::orders().cancel(orders[i].id, "Unfilled - switched to better price");
      continue;
    }
    live.push_back(orders[i]);
    live_seen.push_back(seen[i]);
  }
  resolve(scratch, live, live_seen);
}

// ---------------------------------------------------------------------------
// The ladder

bool OrderExecutor::enter_with_kept(Entry& entry, std::string_view how, bool confirmed) {
  auto& state = state_manager().get_state();
  const long long qty = entry.kept_shares();
  if (qty <= 0) return false;
  double value = 0.0;
  for (const auto& r : entry.kept) value += r.price * static_cast<double>(r.qty);
  const double price = Utils::round_off(value / static_cast<double>(qty));
  if (!record_trade_state(state, entry.option_type, entry.symbol, price, qty, entry.kept)) return false;
  if (confirmed && !entry.kept_uncertain) state.set_current_trade_confirmed(true);
  const double slippage = price - entry.mid;
  state.set_last_slippage(slippage);
  log().info("[FILL] {}. Slippage: Rs{}", how, signed2(slippage));
  _notify_entry(entry.symbol, entry.option_type, price);
  return true;
}

// A child whose reply was lost may reach the book only after the one read
// made when it was sent. Once its siblings were waited for, the book is read
// again: what is found is waited for a little and then handled with them.
void OrderExecutor::look_again_for_lost_children(Entry& entry, std::vector<OrderRecord>& orders,
                                                 std::vector<Poll>& seen, bool* was_stopped) {
  if (entry.lost_tags.empty() || orders.empty() || !api_ || !api_->echoes_order_tag()) return;
  auto late = adopt_lost_children(entry, orders.front().price);
  if (!late.empty()) {
    bool stopped_now = false;
    const auto late_seen = poll(late, LOST_CHILD_WAIT_SECONDS, "fill", &stopped_now);
    if (stopped_now && was_stopped) *was_stopped = true;
    orders.insert(orders.end(), late.begin(), late.end());
    seen.insert(seen.end(), late_seen.begin(), late_seen.end());
  }
  if (!entry.lost_tags.empty())
    log().warning("[place_orders] {} child order(s) without an ID still not in the order book",
                  entry.lost_tags.size());
}

std::optional<bool> OrderExecutor::end_limit_attempt(Entry& entry, const std::vector<OrderRecord>& placed,
                                                     double wait, std::string_view fill_text,
                                                     std::string_view failed_line) {
  bool was_stopped = false;
  auto seen = poll(placed, wait, "fill", &was_stopped);
  std::vector<OrderRecord> orders = placed;
  look_again_for_lost_children(entry, orders, seen, &was_stopped);
  if (std::all_of(seen.begin(), seen.end(), [](Poll p) { return p == Poll::Filled; })) {
    entry.kept.insert(entry.kept.end(), orders.begin(), orders.end());
    return enter_with_kept(entry, fill_text, false);
  }
  log().info("{}", failed_line);
  resolve(entry, orders, seen);
  if (was_stopped || stopped()) {
    log().warning("[ORDER] Stop requested — no further attempts");
    return enter_with_kept(entry, "Fill kept at stop", false);
  }
  return std::nullopt;
}

bool OrderExecutor::_smart_order_execution(Entry& entry) {
  try {
    auto& state = state_manager().get_state();
    entry.mid = _calculate_mid_price(entry.symbol, entry.market_price);
    const bool paper = entry.paper;

    // Attempt 1: limit at the mid price.
    log().info("[ORDER] Attempt 1/3: LIMIT at mid-price Rs{}", fixed(entry.mid, 2));
    auto placed = place_attempt(entry, entry.shares, entry.mid, false);
    if (placed.empty()) {
      log().warning("[ORDER] Attempt 1 returned no orders — reconciling with broker");
      return _reconcile_with_broker(entry, 8.0, entry.mid);
    }
    if (paper) {
      if (!state.current_buy_price()) state.set_current_buy_price(placed.front().price);
      entry.kept = placed;
      return enter_with_kept(entry, "Mid-price fill", false);
    }
    double t = state.cancel_after() > 0 ? static_cast<double>(state.cancel_after()) : 5.0;
    t = std::max(t, 2.0);
    log().debug("[_wait_for_fill] Waiting up to {}s for fill on {} order(s)", py_str(Json(t)), placed.size());
    if (auto ended = end_limit_attempt(entry, placed, t, "Mid-price fill", "[ORDER] Attempt 1 failed. Retrying at LTP.")) {
      return *ended;
    }

    // Attempt 2: limit at the last price, for the shares still missing.
    const double ltp = Utils::round_to_nse_price(entry.market_price).value_or(entry.market_price);
    if (entry.missing() > 0) {
      log().info("[ORDER] Attempt 2/3: LIMIT at LTP Rs{}", fixed(ltp, 2));
      placed = place_attempt(entry, entry.missing(), ltp, false);
      if (placed.empty()) {
        log().warning("[ORDER] Attempt 2 returned no orders — reconciling with broker");
        return _reconcile_with_broker(entry, 8.0, ltp);
      }
      if (auto ended = end_limit_attempt(entry, placed, 3.0, "LTP retry fill",
                                         "[ORDER] Attempt 2 failed. Trying MARKET order.")) {
        return *ended;
      }
    }

    // Attempt 3: market, split like the limits; a child counts only once the
    // broker reports it filled.
    if (entry.missing() > 0) {
      if (!api_) {
        log().info("[ORDER] MARKET order not available (paper or no API)");
      } else {
        log().info("[ORDER] Attempt 3/3: MARKET order for {} shares", entry.missing());
        placed = place_attempt(entry, entry.missing(), entry.market_price, true);
        if (!placed.empty()) {
          bool was_stopped = false;
          auto seen = poll(placed, MARKET_CONFIRM_SECONDS, "market-fill", &was_stopped);
          look_again_for_lost_children(entry, placed, seen, &was_stopped);
          for (std::size_t i = 0; i < placed.size(); ++i) {
            if (seen[i] != Poll::Rejected) continue;
            std::string reason = "Rejected by broker";
            if (auto row = book_row(*placed[i].broker_id)) {
              const auto text = text_of(*row, {"status_message", "rejection_reason", "message", "text"});
              if (!text.empty()) reason = text;
            }
            if (placed[i].id > 0) kestrelvane::orders().cancel(placed[i].id, reason);
            log().warning("[ORDER] MARKET order {} rejected: {}", *placed[i].broker_id, reason);
            seen[i] = Poll::Filled;  // resolved: nothing to cancel or keep
            placed[i].qty = 0;
          }
          std::vector<OrderRecord> rest;
          std::vector<Poll> rest_seen;
          for (std::size_t i = 0; i < placed.size(); ++i) {
            if (placed[i].qty == 0) continue;
            rest.push_back(placed[i]);
            rest_seen.push_back(seen[i]);
          }
          resolve(entry, rest, rest_seen);
          if (entry.missing() == 0) {
            log().info("[ORDER] Market order confirmed by the broker");
            return enter_with_kept(entry, "MARKET fill", true);
          }
        }
      }
    }
    if (entry.missing() == 0) return enter_with_kept(entry, "Limit fill", false);

    log().warning("[ORDER] All placement attempts failed — attempting broker reconciliation.");
    if (_reconcile_with_broker(entry, 10.0, entry.market_price)) return true;
    log().warning("[ORDER] Reconciliation found no matching fill. Trade not entered.");
    return false;
  } catch (const std::exception& e) {
    log().error("[_smart_order_execution] Failed: {}", e.what());
    // Whatever was filled stays tracked.
    return enter_with_kept(entry, "Fill kept after failure", false);
  }
}

bool OrderExecutor::known_broker_id(const std::string& id, const Entry& entry) const {
  if (entry.broker_ids.count(id) || placed_ids_.count(id)) return true;
  for (const auto& [key, known] : _idempotency_keys) {
    if (known == id) return true;
  }
  const auto& state = state_manager().get_state();
  for (const auto& list : {state.orders(), state.confirmed_orders()}) {
    for (const auto& r : list) {
      if (r.broker_id == id) return true;
    }
  }
  const auto row = kestrelvane::orders().find_by_broker_id(id);
  return row.failed || row.row.has_value();  // an unreadable table is no licence to adopt
}

bool OrderExecutor::_reconcile_with_broker(Entry& entry, double wait_seconds, double fallback_price) {
  try {
    if (!api_) return false;
    log().info("[reconcile] Querying broker orderbook for {} after failed order-ID responses …", entry.symbol);
    const std::string bare = bare_symbol(entry.symbol);
    const bool by_tag = api_->echoes_order_tag();
    const Instant start = now_utc();
    std::vector<OrderRecord> adopted;
    while (true) {
      std::vector<Json> book;
      bool read = false;
      try {
        book = api_->get_orderbook();
        read = true;
      } catch (const std::exception& e) {
        log().warning("[reconcile] get_orderbook() raised: {} — retrying …", e.what());
      }
      const double elapsed = std::chrono::duration<double>(now_utc() - start).count();
      if (read && book.empty()) log().info("[reconcile] Broker returned empty orderbook — retrying …");
      long long room = entry.missing();
      for (const auto& row : book) {
        if (!row.is_object() || room <= 0) continue;
        const std::string symbol = text_of(row, {"tradingsymbol", "symbol"});
        const std::string side = upper(text_of(row, {"transaction_type", "side"}));
        const std::string status = upper(text_of(row, {"status"}));
        const std::string id = text_of(row, {"order_id", "id"});
        long long qty = static_cast<long long>(number_of(row, {"filled_quantity"}));
        if (qty <= 0) qty = static_cast<long long>(number_of(row, {"quantity", "qty"}));
        if (symbol.empty() || (side != "BUY" && side != "B" && side != "1") || status != "COMPLETE" || qty <= 0)
          continue;
        if (bare_symbol(symbol) != bare) continue;
        if (std::any_of(adopted.begin(), adopted.end(), [&](const OrderRecord& r) { return r.broker_id == id; }))
          continue;
        if (by_tag) {
          if (!entry.tags.count(text_of(row, {"client_tag"}))) continue;
          if (!id.empty() && entry.broker_ids.count(id)) continue;
        } else {
          const auto placed_at = DateTime::parse_iso(text_of(row, {"placed_at"}));
          if (!placed_at || placed_at->instant() < entry.started - std::chrono::seconds(1)) continue;
          if (id.empty() || known_broker_id(id, entry)) continue;
        }
        if (qty > room) continue;
        double price = number_of(row, {"average_price"});
        if (price <= 0) price = number_of(row, {"price"});
        if (price <= 0) price = fallback_price;
        log().warning("[reconcile] ⚠️  Recovered position from broker orderbook: {} qty={} fill={} broker_id={}",
                      entry.symbol, qty, py_str(Json(price)), id.empty() ? "None" : id);
        const std::optional<std::string> broker_id = id.empty() ? std::nullopt : std::optional<std::string>(id);
        const long long row_id = write_row(entry.symbol, entry.option_type, qty, broker_id, price);
        if (row_id <= 0) log().error("[reconcile] DB record failed: the row could not be written");
        adopted.push_back(OrderRecord{row_id > 0 ? row_id : -1, broker_id, qty, entry.symbol, price,
                                      mode_text(entry.paper)});
        if (!id.empty()) placed_ids_.insert(id);
        room -= qty;
        if (!by_tag) break;  // without tags only one row is taken
      }
      if (!adopted.empty()) break;
      if (elapsed >= wait_seconds) break;
      log().info("[reconcile] No COMPLETE BUY found yet for {} (elapsed ~{}s / {}s) — retrying …", entry.symbol,
                 fixed(elapsed, 0), fixed(wait_seconds, 0));
      if (sleeper_->sleep("reconcile", 1.5, *stop_)) break;
    }
    if (adopted.empty()) {
      log().warning("[reconcile] No COMPLETE BUY order found for {} in orderbook", entry.symbol);
      return enter_with_kept(entry, "Fill kept", false);
    }
    entry.kept.insert(entry.kept.end(), adopted.begin(), adopted.end());
    const bool ok = enter_with_kept(entry, "Reconciled fill", true);
    if (ok) {
      log().info("[reconcile] Trade confirmed immediately (recovered from COMPLETE broker order)");
      log().info("[reconcile] ✅ State updated from broker reconciliation: position={} fill={}", entry.option_type,
                 py_str(Json(state_manager().get_state().current_buy_price().value_or(0.0))));
    }
    return ok;
  } catch (const std::exception& e) {
    log().error("[reconcile] Failed: {}", e.what());
    return enter_with_kept(entry, "Fill kept after failure", false);
  }
}

// ---------------------------------------------------------------------------
// Recording and notices

bool OrderExecutor::record_trade_state(TradeState& state, std::string_view option_type, const std::string& symbol,
                                       double price, long long shares, const std::vector<OrderRecord>& orders) {
  if (!(price > 0)) {
    log().error("[record_trade_state] Invalid state or price ({})", py_str(Json(price)));
    return false;
  }
  const double tp_pct = state.tp_percentage();
  const double sl_pct = state.stoploss_percentage();
  const double tp = price * (1 + tp_pct / 100);
  const double sl = price * (1 - std::abs(sl_pct) / 100);
  state.set_orders(orders);
  state.set_current_position(std::string(option_type));
  state.set_current_trading_symbol(symbol);
  state.set_current_buy_price(price);
  state.set_current_price(price);
  state.set_highest_current_price(price);
  state.set_current_trade_started_time(ist_now());
  state.set_current_trade_confirmed(false);
  state.set_positions_hold(shares);
  state.set_tp_point(tp);
  state.set_stop_loss(sl);
  log().info("[record_trade_state] Entry: {}, TP: {} ({}%), SL: {} ({}%)", fixed(price, 2), fixed(tp, 2),
             py_str(Json(tp_pct)), fixed(sl, 2), py_str(Json(sl_pct)));
  return true;
}

void OrderExecutor::_notify_entry(const std::string& symbol, std::string_view option_type,
                                  std::optional<double> price) {
  if (!notifier_) return;
  try {
    const auto& state = state_manager().get_state();
    notifier_->notify_entry(symbol, std::string(option_type), price.value_or(state.current_buy_price().value_or(0.0)),
                            state.stop_loss().value_or(0.0), state.tp_point().value_or(0.0));
  } catch (const std::exception& e) {
    log().error("[_notify_entry] Failed: {}", e.what());
  }
}

// ---------------------------------------------------------------------------
// The order model

namespace order_model {

bool Order::refuse(std::string_view what) const {
  log().warning("[Order] Cannot {} an order in state {}", what, static_cast<int>(status_));
  return false;
}

bool Order::submit(const std::string& broker_id) {
  if (status_ != OrderStatus::PENDING) return refuse("submit");
  broker_id_ = broker_id;
  status_ = OrderStatus::SUBMITTED;
  return true;
}

bool Order::fill(long long qty, double price) {
  if (status_ != OrderStatus::SUBMITTED && status_ != OrderStatus::PARTIAL) return refuse("fill");
  filled_ += qty;
  fill_value_ += static_cast<double>(qty) * price;
  status_ = filled_ >= quantity_ ? OrderStatus::FILLED : OrderStatus::PARTIAL;
  return true;
}

bool Order::cancel() {
  if (status_ != OrderStatus::PENDING && status_ != OrderStatus::SUBMITTED && status_ != OrderStatus::PARTIAL)
    return refuse("cancel");
  status_ = OrderStatus::CANCELLED;
  return true;
}

bool Order::reject() {
  if (status_ != OrderStatus::SUBMITTED) return refuse("reject");
  status_ = OrderStatus::REJECTED;
  return true;
}

bool Order::is_active() const { return status_ == OrderStatus::SUBMITTED || status_ == OrderStatus::PARTIAL; }
bool Order::is_terminal() const {
  return status_ == OrderStatus::FILLED || status_ == OrderStatus::CANCELLED || status_ == OrderStatus::REJECTED;
}
double Order::average_fill_price() const { return filled_ > 0 ? fill_value_ / static_cast<double>(filled_) : 0.0; }

}  // namespace order_model

}  // namespace kestrelvane

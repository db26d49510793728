// The exit and the row operations of OrderExecutor. Every market sell is
// journalled before it goes out and counted at the broker's fill; a sell
// whose outcome is unknown is never sent again until the book settles it.
#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "BaseEnums.h"
#include "Utils/OptionUtils.h"
#include "Utils/Utils.h"
#include "Utils/logging.h"
#include "Utils/notifier.h"
#include "Utils/number_format.h"
#include "Utils/time_utils.h"
#include "broker/adapter_support.h"
#include "broker/order_limits.h"
#include "broker/order_tag.h"
#include "data/trade_state_manager.h"
#include "db/records_crud.h"
#include "trade/exits_told.h"
#include "trade/order_executor.h"
#include "trade/order_executor_detail.h"
#include "trade/risk_manager.h"

namespace kestrelvane {

namespace {

using executor_detail::executor_log;
using executor_detail::record_key;

// Book reads an exit's sell waits through for its outcome.
constexpr int SELL_BOOK_READS = 4;

// Which trade is open: a refusal is told, and a refused exit paced, once for it.
std::string trade_of(const TradeState& state, const std::string& position) {
  const auto started = state.current_trade_started_time();
  return fmt::format("{} {} {}", position, state.current_trading_symbol().value_or(""),
                     started ? started->isoformat() : std::string());
}

}  // namespace

OrderExecutor::PlacedSell OrderExecutor::place_sell(const OrderRecord& record, long long part, double tick,
                                                    const std::string& key, bool quiet) {
  PlacedSell out;
  auto& state = state_manager().get_state();
  SentOrder& o = out.order;
  o.tag = new_client_order_tag();
  o.side = "SELL";
  o.symbol = record.symbol;
  o.position_type = state.current_position().value_or("UNKNOWN");
  o.qty = part;
  o.price = tick;
  o.attempt = ATTEMPT_EXIT;
  o.parent_row = record.id > 0 ? record.id : 0;
  o.record_key = key;
  o.sent_at = now_utc();
  // A sell reduces risk: it goes out even when the database refuses its row,
  // which is then kept in memory until it takes writes again.
  o.row = journal::open_exit(o, state.session_id().value_or(0), "LIVE");
  out.why = "broker reported not placed";
  (void)BaseBroker::take_order_refusal();  // nothing an earlier request left
  try {
    const BaseBroker::QuietRefusals told_already(quiet);
    if (auto id = api_->sell_at_current(record.symbol, static_cast<int>(part), o.tag); id && !id->empty()) {
      o.broker_id = id;
      journal::named(o, *id);
      placed_ids_.insert(*id);
    } else if (std::string refused = BaseBroker::take_order_refusal(); !refused.empty()) {
      out.why = std::move(refused);
      out.refused = true;
    }
  } catch (const std::exception& e) {
    out.why = e.what();
  }
  // The broker answered no: there is nothing of it to look for in its book.
  if (out.refused) journal::rejected(o.row, out.why);
  return out;
}

OrderExecutor::Sale OrderExecutor::settle_sell(PlacedSell& placed, bool quiet) {
  Sale out;
  SentOrder& o = placed.order;
  const long long part = o.qty;
  out.row = o.row;
  out.broker_id = o.broker_id;
  if (placed.refused) {
    out.failed = true;
    out.why = placed.why;
    return out;
  }
  // The status while it fills; the book then tells what it sold, and at what
  // price. A stop does not cut these waits short: the shutdown's own exit
  // must know what it sold.
  const StopEvent never;
  OrderStatus status;
  if (o.broker_id) {
    const Instant start = now_utc();
    while (true) {
      try {
        status = api_->get_current_order_status(*o.broker_id);
      } catch (const std::exception& e) {
        executor_log().debug("[EXIT] status of {} failed: {}", *o.broker_id, e.what());
      }
      if (status == ORDER_STATUS_FILLED || status == ORDER_STATUS_REJECTED) break;
      if (executor_detail::seconds_since(start) >= EXIT_CONFIRM_SECONDS) break;
      if (sleeper_->sleep("exit-fill", 0.5, never)) break;
    }
  }
  std::optional<Settled> settled;
  quiet_sell_ = quiet;
  struct Loud {
    bool& quiet;
    ~Loud() { quiet = false; }
  } loud{quiet_sell_};
  for (int i = 0; i < SELL_BOOK_READS && !settled; ++i) {
    const auto read = read_orderbook_of(*api_);
    if (read.answered()) {
      const auto book = read_book(*read.answer, api_.get());
      // A sell still resting is waited for here, not cancelled.
      const auto s = settle_sent(o, book, known_ids(book), false);
      if (s.kind != Settled::Kind::Unknown) settled = s;
    }
    // Filled by its own status, the book aside: sold, at the broker's price where it gives one.
    if (!settled && status == ORDER_STATUS_FILLED && (!read.answered() || i + 1 == SELL_BOOK_READS)) {
      Settled s;
      s.kind = Settled::Kind::Filled;
      s.filled = part;
      if (const auto p = fill_price_of(*o.broker_id, nullptr)) {
        s.price = *p;
      } else {
        s.price = o.price;
        s.source = PRICE_FROM_QUOTE;
      }
      journal::sell_filled(o.row, part, s.price, s.source);
      settled = s;
    }
    if (!settled && i + 1 < SELL_BOOK_READS && sleeper_->sleep("exit-fill", BOOK_READ_PAUSE_SECONDS, never)) break;
  }
  out.broker_id = o.broker_id;  // the book may have named it
  if (!settled) {
    // Sold or not, nobody can say: it is not sold again until the book does.
    executor_log().error("[EXIT] Sell {} {} x{} has no known outcome — not sold again until the broker's book settles it",
                o.broker_id.value_or("(no id)"), o.symbol, part);
    fence({o}, "an exit sell has no known outcome");
    out.failed = true;
    out.doubtful = true;
    out.why = "outcome unknown";
    return out;
  }
  if (settled->kind == Settled::Kind::NotFilled) {
    out.failed = true;
    out.why = !settled->reason.empty() ? settled->reason : o.broker_id ? "the broker did not fill it" : placed.why;
    return out;
  }
  out.qty = settled->filled;
  out.price = settled->price;
  out.quoted = std::string_view(settled->source) == PRICE_FROM_QUOTE;
  if (out.qty < part) {
    out.failed = true;
    out.why = fmt::format("only {} of {} sold", out.qty, part);
  }
  return out;
}

void OrderExecutor::quoted_sale(const std::string& symbol, long long qty, double quote, Instant at) {
  exit_quoted_ = true;
  notice(quoted_sale_notice(symbol, qty, quote, at));
}

std::string OrderExecutor::quoted_sale_notice(const std::string& symbol, long long qty, double quote, Instant at,
                                              bool earlier_run) {
  // A restart's quote is read long after the sale: the loss limit counts it
  // no better than a sale at the trade's stop (OrderCRUD's limit_pnl).
  return fmt::format(
      "The sell of {} x{}{} is priced from a quote of {} taken at {}: the broker gives no fill price for it. The "
      "trade's P&L is an estimate{}; the broker's contract note has the price.",
      symbol, qty, earlier_run ? " of an earlier run" : "", fixed(quote, 2),
      fmt_display(ist_from_instant(at), false, true),
      earlier_run ? "; the quote was taken after the sale, so the loss limit counts none of its gain and no more "
                    "than a sale at the trade's stop"
                  : " and the loss limit counts none of its gain");
}

ExitResult OrderExecutor::exit_position(const std::optional<std::string>& reason) {
  return exit_locked(reason, nullptr);
}

ExitResult OrderExecutor::exit_position(const std::optional<std::string>& reason, const ExpectedPosition& expected) {
  return exit_locked(reason, &expected);
}

ExitResult OrderExecutor::exit_locked(const std::optional<std::string>& reason_given,
                                      const ExpectedPosition* expected) {
  std::lock_guard lk(_order_lock);
  TradeState* state = nullptr;
  bool flags_set = false;
  ExitResult result;
  try {
    state = &state_manager().get_state();
    if (expected) {
      // Entries and exits change the trade only under the order lock, held here.
      const ExpectedPosition open = open_position_now();
      if (!expected->position || open != *expected) {
        executor_log().warning("[EXIT] Position changed since it was confirmed (expected {} {}, open {} {}) - not exiting",
                      expected->position.value_or("None"), expected->symbol.value_or("None"),
                      open.position.value_or("None"), open.symbol.value_or("None"));
        result.position_changed = true;
        return result;
      }
    }
    const auto position = state->current_position();
    if (!position || (*position != CALL && *position != PUT)) {
      executor_log().warning("[EXIT] Not in CALL or PUT. Current: {}", position.value_or("None"));
      return result;
    }
    result.position = *position;
    const std::string trade = trade_of(*state, *position);
    // Told already: the retries go on without a line each.
    const bool quiet = exit_refusal_told_ == trade;
    if (refused_exit_.trade != trade) forget_refused_exit();
    // A refused exit goes again on its pace, so that a refusal that lasts
    // never spends the broker's order allowance; the trader's own exit and
    // the shutdown's last one go at once.
    const auto would_sell = [&] {
      const auto records = state->orders();
      return std::any_of(records.begin(), records.end(),
                         [](const OrderRecord& r) { return r.mode == "LIVE" && r.qty > 0; });
    };
    if (refused_exit_.pace && !expected && !stopped() && !resend_now_ && would_sell()) {
      const double wait = refused_exit_.pace->next_try() - epoch_seconds_now();
      if (wait > 0) {
        // The refusal (or the sell of unknown outcome) was told when it came.
        executor_log().debug("[EXIT] Refused exit of {}: next try in {}s", trade, fixed(wait, 1));
        result.told = true;
        return result;
      }
    }
    if (state->order_pending()) {
      executor_log().warning("[EXIT] Order already pending");
      return result;
    }
    if (_exit_in_progress) {
      executor_log().warning(
          "[EXIT] Exit already in progress — ignoring duplicate call. Broker sell is still being processed or "
          "position not yet cleared.");
      return result;
    }
    // First what became of this position's sells of unknown outcome: what
    // they sold is never sold again, and while one stays unknown nothing more
    // is sold.
    auto doubtful = [&] {
      const auto unsettled = unsettled_orders();
      return std::count_if(unsettled.begin(), unsettled.end(), [](const SentOrder& o) { return o.side == "SELL"; });
    };
    if (doubtful() > 0) {
      exit_settling_ = true;
      // The pace's own tries look on the fence's back-off: a try due on every
      // pass must not read the book on every pass.
      settle_unknown_orders(expected != nullptr || stopped());
      exit_settling_ = false;
      if (doubtful() > 0) {
        executor_log().warning(
            "[EXIT] An earlier sell of this position has no known outcome — nothing more is sold until the "
            "broker's order book settles it");
        return result;
      }
    }
    state->set_order_pending(true);
    _exit_in_progress = true;
    flags_set = true;
    resend_now_ = false;
    struct Clear {
      OrderExecutor* self;
      TradeState* state;
      ~Clear() {
        try {
          state->set_order_pending(false);
        } catch (const std::exception& e) {
          executor_log().error("[EXIT] Failed to clear order_pending in finally: {}", e.what());
        }
        self->_exit_in_progress = false;
      }
    } clear{this, state};

    const auto tick = state->current_price();
    if (!tick) return result;
    const double sell_price = *tick;
    const std::string reason = reason_given ? *reason_given : state->reason_to_exit().value_or("");
    const std::string derivative = state->derivative();
    exit_reason_ = reason;

    std::vector<OrderRecord> kept;
    bool any_live = false;
    std::optional<Sale> refused;  // the first sale that failed, not for an unknown outcome
    bool by_broker = false;       // ... and the broker would not make it
    long long doubt_qty = 0;      // shares of this try's sells of unknown outcome
    int sent = 0;                 // sell requests this try sent
    const double try_started = epoch_seconds_now();
    const Instant priced_at = now_utc();  // when the try read the price it sells at
    const LogLevel retry_level = quiet ? LogLevel::Debug : LogLevel::Warning;
    const std::vector<OrderRecord> records = state->orders();
    // Every part of every record goes out before any is waited for: the
    // adapter's request limit alone spaces them, never another's fill.
    std::vector<std::vector<PlacedSell>> placed(records.size());
    std::vector<std::optional<std::string>> not_placed(records.size());  // why placing a record's sells stopped
    for (std::size_t r = 0; r < records.size(); ++r) {
      const OrderRecord& record = records[r];
      if (record.mode != "LIVE" || record.qty <= 0) continue;
      try {
        if (!api_) throw std::runtime_error("no broker to sell a LIVE order");
        const auto parts = OptionUtils::split_order_quantities(derivative, record.qty);
        std::string list;
        for (std::size_t i = 0; i < parts.size(); ++i) list += (i ? ", " : "") + std::to_string(parts[i]);
        executor_log().log(quiet ? LogLevel::Debug : LogLevel::Info,
                           fmt::format("[EXIT] {}: selling {} shares in {} order(s) [{}]", record.symbol, record.qty,
                                       parts.size(), list));
        for (const long long part : parts) {
          placed[r].push_back(place_sell(record, part, sell_price, record_key(record), quiet));
          ++sent;
        }
      } catch (const std::exception& e) {
        not_placed[r] = e.what();
      }
    }
    long long quoted_qty = 0;  // shares this try sold at the quote's price
    std::string quoted_symbol;
    for (std::size_t r = 0; r < records.size(); ++r) {
      OrderRecord record = records[r];
      const std::string key = record_key(record);
      try {
        const bool live = record.mode == "LIVE";
        any_live = any_live || live;
        bool failed = false;
        for (std::size_t i = 0; i < placed[r].size(); ++i) {
          const long long part = placed[r][i].order.qty;
          Sale sale;
          try {
            sale = settle_sell(placed[r][i], quiet);
          } catch (const std::exception& e) {
            // It went out: until the book says what it sold, nothing of it is sold again.
            executor_log().error("[EXIT] Sell {} {} x{} not settled: {}",
                                 placed[r][i].order.broker_id.value_or("(no id)"), record.symbol, part, e.what());
            fence({placed[r][i].order}, "an exit sell has no known outcome");
            sale = Sale{0, 0.0, true, true, e.what(), placed[r][i].order.broker_id, placed[r][i].order.row};
          }
          if (sale.qty > 0) {
            // Each part sold comes off the record, so a retry sells only what is left.
            auto& sold = exit_parts_[key];
            const double pnl = (sale.price - record.price) * static_cast<double>(sale.qty);
            sold.qty += sale.qty;
            sold.value += sale.price * static_cast<double>(sale.qty);
            sold.pnl += pnl;
            record.qty -= sale.qty;
            exit_pnl_total_ += pnl;
            exit_qty_total_ += sale.qty;
            exit_value_total_ += sale.price * static_cast<double>(sale.qty);
            count_bought(record.price, sale.qty);
            if (sale.quoted) {
              quoted_qty += sale.qty;
              quoted_symbol = record.symbol;
            }
          }
          if (sale.failed) {
            executor_log().log(retry_level,
                               fmt::format("[EXIT] Sell of {} x{} for order row {} failed (sell {}): {}", record.symbol,
                                           part, record.id, sale.broker_id.value_or("without an order id"), sale.why));
            if (sale.doubtful) doubt_qty += part;
            if (!sale.doubtful && !refused) {
              refused = sale;
              by_broker = true;
            }
            if (!sale.doubtful && sale.qty == 0) {
              // Refused again for the same reason: the row that shows the
              // refusal stands for this try too (each part has its own).
              auto& shown = refused_exit_.shown[fmt::format("{}#{}", key, i)];
              if (shown.row != 0 && shown.why == sale.why) {
                journal::folded(sale.row, shown.row);
              } else {
                shown = {sale.row, sale.why};
              }
            }
            // The other parts went out too: what they sold comes off the record as well.
            failed = true;
          }
        }
        if (not_placed[r]) throw std::runtime_error(*not_placed[r]);
        if (!live && record.qty > 0) {
          auto& sold = exit_parts_[key];
          const double pnl = (sell_price - record.price) * static_cast<double>(record.qty);
          sold.qty += record.qty;
          sold.value += sell_price * static_cast<double>(record.qty);
          sold.pnl += pnl;
          exit_pnl_total_ += pnl;
          exit_qty_total_ += record.qty;
          exit_value_total_ += sell_price * static_cast<double>(record.qty);
          count_bought(record.price, record.qty);
          record.qty = 0;
        }
        if (failed) {
          kept.push_back(record);
          continue;
        }
        const auto it = exit_parts_.find(key);
        if (it != exit_parts_.end() && it->second.qty > 0) {
          const double exit_price = Utils::round_off(it->second.value / static_cast<double>(it->second.qty));
          const double pnl = it->second.pnl;
          exit_parts_.erase(it);
          if (record.id > 0 && !journal::closed(record.id, exit_price, pnl, reason)) {
            executor_log().warning("[EXIT] Row {} not closed now: its close is written when the database takes writes",
                                   record.id);
          }
        }
      } catch (const std::exception& e) {
        executor_log().log(quiet ? LogLevel::Debug : LogLevel::Error,
                           fmt::format("[EXIT] Order processing error: {}", e.what()));
        if (!refused) refused = Sale{0, 0.0, true, false, e.what(), std::nullopt};
        // What it still holds stays held: each part sold came off it already,
        // so a sold part is never sold again and an unsold one never dropped.
        if (record.qty > 0) kept.push_back(record);
      }
    }
    if (quoted_qty > 0) quoted_sale(quoted_symbol, quoted_qty, sell_price, priced_at);

    if (!kept.empty()) {
      if (sent > 0) {
        if (!refused_exit_.pace) {
          const std::string broker = api_->broker_type();
          refused_exit_.pace.emplace(published_order_quotas(broker), requests_per_refused_sell(broker));
        }
        refused_exit_.trade = trade;
        refused_exit_.reason = reason;
        refused_exit_.pace->refused(try_started, epoch_seconds_now(), sent);
        refused_exit_due_.store(refused_exit_.pace->next_try());
      }
      state->set_orders(kept);
      // What is held now: a part sold is no longer the trader's.
      long long held = 0;
      for (const auto& r : kept) held += r.qty;
      state->set_positions_hold(held);
      if (refused && !quiet) {
        // Once per trade: the stop is not working until the broker takes a sell.
        exit_refusal_told_ = trade;
        const std::string open = fmt::format("{} {} x{} is still open{}", *position,
                                             state->current_trading_symbol().value_or(""), held,
                                             reason.empty() ? std::string() : " (" + reason + ")");
        // When the next try comes, and that the trader need not wait for it.
        std::string again = "The sell is tried again until it goes through; your own Exit goes at once.";
        if (refused_exit_.pace) {
          // A try that outlasted its pause is due as it ends: the next pass tries it.
          const double wait = std::ceil(refused_exit_.pace->next_try() - epoch_seconds_now());
          again = fmt::format("The sell is tried again {}, then at pauses that grow to {:.0f} s at most, until it "
                              "goes through; your own Exit goes at once.",
                              wait >= 1.0 ? fmt::format("in {:.0f} s", wait) : std::string("right away"),
                              refused_exit_.pace->cap_seconds(sent));
        }
        if (by_broker) {
          notice(fmt::format("Exit refused by the broker: {}. The broker's reason: {} ({}). {}", open, refused->why,
                             refused->broker_id ? "sell order " + *refused->broker_id
                                                : std::string("the sell got no order id"),
                             again),
                 true);
        } else {
          notice(fmt::format("Exit failed: {}. Error: {}. {}", open, refused->why, again), true);
        }
      } else if (doubt_qty > 0 && !refused && exit_doubt_told_ != trade) {
        // Not a refusal: the sell may have gone through. Told once per trade.
        exit_doubt_told_ = trade;
        notice(fmt::format(
            "Exit being checked: the sell of {} {} x{}{} got no clear answer from the broker. It may have gone "
            "through, so it is not sent again until the broker's order book and positions show what became of it. "
            "If they show it never reached the broker ({:.0f} s after it went, at the earliest), it goes again "
            "then, for no more than the broker holds. Until then nothing more of the position is sold, your own "
            "Exit included.",
            *position, state->current_trading_symbol().value_or(""), doubt_qty,
            reason.empty() ? std::string() : " (" + reason + ")", LOST_ORDER_GRACE_SECONDS),
            true);
      } else {
        executor_log().log(quiet ? LogLevel::Debug : LogLevel::Error,
                           fmt::format("[EXIT] {} order(s) failed to sell with broker. Position NOT fully closed. "
                                       "Retaining state for retry.",
                                       kept.size()));
      }
      result.told = exit_refusal_told_ == trade || exit_doubt_told_ == trade;
      return result;
    }
    executor_log().info("[EXIT] Completed exit for {}. Reason: {}", *position, reason.empty() ? "None" : reason);

    // Entered at its fills' average over every child, not at one child's price.
    const double entry_price = exit_bought_qty_ > 0
                                   ? Utils::round_off(exit_bought_value_ / static_cast<double>(exit_bought_qty_))
                                   : state->current_buy_price().value_or(0.0);
    // Read once sold (the sells never wait for it), from the records this try sold.
    ClosedTrade closed{exit_pnl_total_, exit_pnl_total_ > 0, *position, entry_price, reason, exit_qty_total_,
                       exits_told::trade_of(state->orders())};
    closed.exit_quoted = exit_quoted_;
    const double exit_price =
        exit_qty_total_ > 0 ? exit_value_total_ / static_cast<double>(exit_qty_total_) : sell_price;
    exit_pnl_total_ = 0.0;
    exit_qty_total_ = 0;
    exit_value_total_ = 0.0;
    exit_bought_value_ = 0.0;
    exit_bought_qty_ = 0;
    exit_quoted_ = false;
    exit_parts_.clear();
    forget_refused_exit();
    if (exit_refusal_told_ == trade || exit_doubt_told_ == trade) {
      exit_refusal_told_.clear();
      exit_doubt_told_.clear();
      notice(fmt::format("Exit done after the earlier failed tries: {} {} x{} sold at {}{}.", *position,
                         state->current_trading_symbol().value_or(""), closed.qty, fixed(exit_price, 2),
                         reason.empty() ? std::string() : " (" + reason + ")"));
    }

    const std::string symbol = state->current_trading_symbol().value_or("");
    if (any_live && api_) {
      // A balance the broker did not give (or gave as 0 or less) never replaces the known one.
      try {
        const auto balance = api_->read_balance(state->capital_reserve());
        if (balance.answered() && *balance.answer > 0) {
          state->set_account_balance(*balance.answer);
        } else {
          executor_log().error("[EXIT] Balance update failed: {} — keeping {}",
                      balance.answered() ? "the broker gave " + py_str(Json(*balance.answer)) : balance.error,
                      py_str(Json(state->account_balance())));
        }
      } catch (const std::exception& e) {
        executor_log().error("[EXIT] Balance update failed: {}", e.what());
      }
    }
    state->set_orders({});
    state->set_confirmed_orders({});
    state->reset_trade_attributes(*position);
    tell_trade_closed(closed, symbol, exit_price);
    result.ok = true;
    result.pnl = closed.pnl;
    result.qty = closed.qty;
    return result;
  } catch (const std::exception& e) {
    executor_log().error("[EXIT] Exception: {}", e.what());
    (void)flags_set;
    return result;
  }
}

void OrderExecutor::tell_trade_closed(const ClosedTrade& closed, const std::string& symbol,
                                      std::optional<double> exit_price) {
  if (notifier_ && closed.buy_price > 0 && exit_price) {
    try {
      if (exits_told::told(closed.entry_key)) {
        executor_log().info("[EXIT] The exit of trade {} was told on Telegram before: not told again",
                            closed.entry_key);
      } else {
        std::string reason = closed.reason.empty() ? "Signal" : closed.reason;
        if (closed.exit_quoted) reason += " (exit price a quote's: the P&L is an estimate)";
        std::function<void()> on_sent;
        if (!closed.entry_key.empty()) on_sent = [key = closed.entry_key] { exits_told::mark(key); };
        notifier_->notify_exit(symbol, closed.position, closed.buy_price, Utils::round_off(*exit_price), closed.pnl,
                               reason, std::move(on_sent));
      }
    } catch (const std::exception& e) {
      executor_log().error("[EXIT] Telegram notify failed: {}", e.what());
    }
  }
  if (on_trade_closed_callback_ && closed.qty > 0) {
    try {
      on_trade_closed_callback_(closed);
    } catch (const std::exception& e) {
      executor_log().error("[EXIT] Trade closed callback failed: {}", e.what());
    }
  }
  if (risk_manager_) {
    try {
      risk_manager_->invalidate_cache();
    } catch (const std::exception& e) {
      executor_log().warning("[EXIT] Risk manager cache invalidation failed: {}", e.what());
    }
  }
}

void OrderExecutor::report_settled_trade(const ClosedTrade& closed, const std::string& symbol,
                                         std::optional<double> exit_price) {
  std::lock_guard lk(_order_lock);
  tell_trade_closed(closed, symbol, exit_price);
}

void OrderExecutor::forget_refused_exit() {
  refused_exit_ = RefusedExit{};
  refused_exit_due_.store(0.0);
}

std::optional<double> OrderExecutor::refused_exit_due() const {
  const double due = refused_exit_due_.load();
  return due > 0 ? std::optional<double>(due) : std::nullopt;
}

void OrderExecutor::retry_refused_exit() {
  const double due = refused_exit_due_.load();
  if (due <= 0 || epoch_seconds_now() < due) return;
  // An entry or exit holding the lock is the trading itself: the next call comes soon.
  std::unique_lock lk(_order_lock, std::try_to_lock);
  if (!lk.owns_lock() || !refused_exit_.pace) return;
  try {
    const auto& state = state_manager().get_state();
    const auto position = state.current_position();
    if (!position || trade_of(state, *position) != refused_exit_.trade) {
      forget_refused_exit();
      return;
    }
  } catch (const std::exception& e) {
    executor_log().error("[EXIT] Refused exit not tried again: {}", e.what());
    return;
  }
  executor_log().debug("[EXIT] Refused exit of {} tried again", refused_exit_.trade);
  const auto reason = refused_exit_.reason;  // the exit may end the episode
  (void)exit_locked(reason, nullptr);
}

bool OrderExecutor::confirm_order(long long order_id, const std::optional<std::string>& broker_order_id) {
  try {
    return journal::confirmed(order_id, broker_order_id);
  } catch (const std::exception& e) {
    executor_log().error("[confirm_order] {}", e.what());
    return false;
  }
}

bool OrderExecutor::cancel_order(long long order_id, const std::optional<std::string>& reason) {
  try {
    const Json row = kestrelvane::orders().get(order_id);
    const auto api = this->api();
    if (api && row.is_object() && row.contains("broker_order_id") && row["broker_order_id"].is_string()) {
      try {
        api->cancel_order(row["broker_order_id"].get<std::string>());
      } catch (const std::exception& e) {
        executor_log().error("Broker cancel failed: {}", e.what());
      }
    }
    return journal::cancelled(order_id, reason.value_or(""));
  } catch (const std::exception& e) {
    executor_log().error("[cancel_order] {}", e.what());
    return false;
  }
}

bool OrderExecutor::update_stop_loss(long long order_id, double stop_loss) {
  try {
    return journal::stop_loss(order_id, stop_loss);
  } catch (const std::exception& e) {
    executor_log().error("[update_stop_loss] {}", e.what());
    return false;
  }
}

std::vector<Json> OrderExecutor::get_open_orders(const std::optional<long long>& session_id) {
  try {
    return kestrelvane::orders().list_open(session_id);
  } catch (const std::exception& e) {
    executor_log().error("[get_open_orders] {}", e.what());
    return {};
  }
}

std::optional<Json> OrderExecutor::get_order(long long order_id) {
  try {
    return kestrelvane::orders().get(order_id);
  } catch (const std::exception& e) {
    executor_log().error("[get_order] {}", e.what());
    return std::nullopt;
  }
}

double OrderExecutor::calculate_total_transaction_cost(long long quantity, double buy_price, double sell_price,
                                                       double broker_fee) {
  try {
    if (quantity <= 0 || buy_price <= 0 || sell_price <= 0) return 0.0;
    const double q = static_cast<double>(quantity);
    const double buy_turnover = q * buy_price;
    const double sell_turnover = q * sell_price;
    const double rate = 0.000495 + 0.000001;
    const double buy = (broker_fee + buy_turnover * rate) * 1.18 + buy_turnover * 0.00003;
    const double sell = (broker_fee + sell_turnover * rate) * 1.18 + sell_turnover * 0.000125;
    return round_half_even(buy + sell, 2);
  } catch (const std::exception& e) {
    executor_log().error("Error calculating transaction cost: {}", e.what());
    return 0.0;
  }
}

void OrderExecutor::cleanup() {
  std::lock_guard lk(_order_lock);
  executor_log().info("[OrderExecutor] Starting cleanup");
  api_.reset();
  notifier_.reset();
  risk_manager_.reset();
  on_trade_closed_callback_ = nullptr;
  _idempotency_keys.clear();
  _exit_in_progress = false;
  _last_failed_entry_time = 0.0;
  forget_refused_exit();
  executor_log().info("[OrderExecutor] Cleanup completed");
}

}  // namespace kestrelvane

// What the broker's order book says of the executor's orders: the
// reconciliation of an entry whose orders went out without a reply, and the
// fence -- orders of unknown outcome that hold new entries back until an
// answered read of the book settles them. Only answered reads count: a read
// that gives no answer is never taken for an empty book.
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "BaseEnums.h"
#include "Utils/Utils.h"
#include "Utils/notifier.h"
#include "Utils/number_format.h"
#include "data/trade_state_manager.h"
#include "db/records_crud.h"
#include "trade/order_executor_detail.h"

namespace kestrelvane {

namespace {

using executor_detail::executor_log;
using executor_detail::seconds_since;

std::string order_text(const SentOrder& o) {
  return fmt::format("{} {} x{}{}", o.side, o.symbol, o.qty, o.broker_id ? " (order " + *o.broker_id + ")" : "");
}

}  // namespace

// ---------------------------------------------------------------------------
// Book look-ups

bool OrderExecutor::known_broker_id(const std::string& id) const {
  if (placed_ids_.count(id)) return true;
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

std::set<std::string> OrderExecutor::known_ids(const std::vector<BookOrder>& book) const {
  std::set<std::string> known;
  for (const auto& b : book) {
    if (!b.id.empty() && known_broker_id(b.id)) known.insert(b.id);
  }
  return known;
}

std::optional<double> OrderExecutor::fill_price_of(const std::string& broker_id, const BookOrder* row) {
  if (!api_) return row && row->average_price > 0 ? std::optional(row->average_price) : std::nullopt;
  try {
    return kestrelvane::fill_price_of(*api_, broker_id, row);
  } catch (const TokenExpiredError& e) {
    // A price is best effort here: the next call that must answer meets the expiry.
    executor_log().debug("[fill] get_fill_price({}) failed: {}", broker_id, e.what());
    return std::nullopt;
  }
}

std::optional<bool> OrderExecutor::positions_clear_of(const SentOrder& o, HeldLook& held) {
  if (!held.read) {
    held.read = true;
    try {
      const auto read = api_->read_positions();
      if (read.answered()) {
        held.net = net_positions(*read.answer);
      } else {
        executor_log().warning("[reconcile] The broker's positions gave no answer: {}", read.error);
      }
    } catch (const TokenExpiredError&) {
      throw;
    } catch (const std::exception& e) {
      executor_log().warning("[reconcile] The broker's positions gave no answer: {}", e.what());
    }
  }
  if (!held.net) return std::nullopt;
  const std::string contract = bare_contract(o.symbol);
  const auto it = held.net->find(contract);
  const long long at_broker = it == held.net->end() ? 0 : it->second;
  long long tracked = 0;
  for (const auto& r : state_manager().get_state().orders()) {
    if (r.mode == "LIVE" && bare_contract(r.symbol) == contract) tracked += r.qty;
  }
  // A sell that went through leaves fewer held than the records say; a buy, more.
  return o.side == "SELL" ? at_broker >= tracked : at_broker <= tracked;
}

OrderExecutor::Settled OrderExecutor::settle_sent(SentOrder& o, const std::vector<BookOrder>& book,
                                                  const std::set<std::string>& known, bool cancel_resting,
                                                  HeldLook* held) {
  Settled out;
  const BookOrder* row = find_in_book(book, o, api_->echoes_order_tag(), known);
  if (!row) {
    ++o.absent_reads;
    // A book shows an order seconds late: only answered reads spread over the
    // grace, and positions that show none of its shares moved, say the broker
    // never took the request.
    if (o.broker_id || o.absent_reads < 2 || seconds_since(o.sent_at) < LOST_ORDER_GRACE_SECONDS) return out;
    HeldLook own;
    const auto clear = positions_clear_of(o, held ? *held : own);
    if (!clear || !*clear) {
      executor_log().debug("[reconcile] {} not in the order book, but the positions {}: its outcome stays unknown",
                           order_text(o), clear ? "show it may have filled" : "give no answer");
      return out;
    }
    executor_log().log(quiet_sell_ ? LogLevel::Debug : LogLevel::Warning,
                       fmt::format("[reconcile] {} is not in the broker's order book after {}s, nor in its positions "
                                   "— it never reached the broker",
                                   order_text(o), fixed(seconds_since(o.sent_at), 0)));
    journal::cancelled(o.row, "Never reached the broker: not in its order book");
    out.kind = Settled::Kind::NotFilled;
    out.never_reached = true;
    return out;
  }
  if (!o.broker_id && !row->id.empty()) {
    o.broker_id = row->id;
    journal::named(o, row->id);
    placed_ids_.insert(row->id);
  }
  if (!row->finished()) {
    if (cancel_resting && !o.cancel_sent) {
      // Found resting after its attempt moved on: it must not fill later on
      // top of what the ladder did. What fills before the cancel is kept.
      executor_log().warning("[reconcile] {} found resting at the broker — cancelling it", order_text(o));
      o.cancel_sent = true;
      try {
        if (!api_->cancel_order(row->id)) executor_log().warning("[reconcile] Cancel of {} refused — looking again", row->id);
      } catch (const std::exception& e) {
        executor_log().warning("[reconcile] Cancel of {} failed: {}", row->id, e.what());
      }
    }
    return out;
  }
  const long long filled = std::min(row->filled, o.qty);
  if (filled <= 0) {
    if (row->status == "REJECTED") {
      out.reason = row->reason.empty() ? "Rejected by broker" : row->reason;
      journal::rejected(o.row, out.reason);
    } else {
      journal::cancelled(o.row,
                         o.cancel_sent ? "Unfilled - cancelled after its reply was lost" : "Cancelled at the broker");
    }
    out.kind = Settled::Kind::NotFilled;
    return out;
  }
  out.kind = Settled::Kind::Filled;
  out.filled = filled;
  if (const auto price = fill_price_of(row->id, row)) {
    out.price = *price;
  } else {
    out.price = o.price;
    out.source = o.side == "BUY" && o.attempt != ATTEMPT_MARKET ? PRICE_FROM_LIMIT : PRICE_FROM_QUOTE;
    executor_log().warning("[reconcile] No fill price from the broker for order {}: the row keeps {}", row->id,
                  fixed(o.price, 2));
  }
  if (o.side == "SELL") {
    journal::sell_filled(o.row, filled, out.price, out.source);
  } else {
    journal::entry_filled(o.row, filled, out.price, out.source);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reconciliation of an entry

bool OrderExecutor::_reconcile_with_broker(Entry& entry, double wait_seconds, double fallback_price) {
  try {
    if (!api_) return false;
    executor_log().info("[reconcile] Querying broker orderbook for {} after failed order-ID responses …", entry.symbol);
    for (auto& o : entry.lost) {
      if (o.price <= 0) o.price = fallback_price;
    }
    const Instant start = now_utc();
    const std::size_t kept_before = entry.kept.size();
    // The wait counts answered reads only: reads the broker did not answer
    // are retried with a back-off up to a cap, and leave what they could not
    // settle to the fence.
    double answered_time = 0.0;
    double backoff = BOOK_READ_PAUSE_SECONDS;
    while (true) {
      const auto read = read_orderbook_of(*api_);
      if (!read.answered()) {
        executor_log().warning("[reconcile] get_orderbook() raised: {} — retrying …", read.error);
        if (seconds_since(start) >= UNANSWERED_BOOK_CAP_SECONDS) {
          executor_log().warning("[reconcile] The order book gave no answer for {}s", fixed(seconds_since(start), 0));
          break;
        }
        if (sleeper_->sleep("reconcile", backoff, *stop_)) break;
        backoff = std::min(backoff * 2, 8.0);
        continue;
      }
      backoff = BOOK_READ_PAUSE_SECONDS;
      const auto book = read_book(*read.answer, api_.get());
      if (book.empty()) executor_log().info("[reconcile] Broker returned empty orderbook — retrying …");
      const auto known = known_ids(book);
      for (auto it = entry.lost.begin(); it != entry.lost.end();) {
        const Settled s = settle_sent(*it, book, known);
        if (s.kind == Settled::Kind::Unknown) {
          ++it;
          continue;
        }
        if (s.kind == Settled::Kind::Filled) {
          executor_log().warning("[reconcile] ⚠️  Recovered position from broker orderbook: {} qty={} fill={} broker_id={}",
                        entry.symbol, s.filled, py_str(Json(s.price)), it->broker_id.value_or("None"));
          entry.kept.push_back(OrderRecord{it->row, it->broker_id, s.filled, entry.symbol, s.price, "LIVE"});
          if (it->row > 0) entry.confirmed_rows.insert(it->row);
        }
        it = entry.lost.erase(it);
      }
      if (entry.kept.size() > kept_before && entry.lost.empty()) break;
      if (answered_time >= wait_seconds) break;
      executor_log().info("[reconcile] No COMPLETE BUY found yet for {} (elapsed ~{}s / {}s) — retrying …", entry.symbol,
                 fixed(answered_time, 0), fixed(wait_seconds, 0));
      if (sleeper_->sleep("reconcile", BOOK_READ_PAUSE_SECONDS, *stop_)) break;
      answered_time += BOOK_READ_PAUSE_SECONDS;
    }
    if (entry.kept.size() == kept_before) {
      executor_log().warning("[reconcile] No COMPLETE BUY order found for {} in orderbook", entry.symbol);
      return enter_with_kept(entry, "Fill kept", false);
    }
    const bool ok = enter_with_kept(entry, "Reconciled fill", true);
    if (ok) {
      executor_log().info("[reconcile] Trade confirmed immediately (recovered from COMPLETE broker order)");
      executor_log().info("[reconcile] ✅ State updated from broker reconciliation: position={} fill={}", entry.option_type,
                 py_str(Json(state_manager().get_state().current_buy_price().value_or(0.0))));
    }
    return ok;
  } catch (const std::exception& e) {
    executor_log().error("[reconcile] Failed: {}", e.what());
    return enter_with_kept(entry, "Fill kept after failure", false);
  }
}

// ---------------------------------------------------------------------------
// The fence

void OrderExecutor::notice(const std::string& message, bool error) {
  if (error) {
    executor_log().error("{}", message);
  } else {
    executor_log().warning("{}", message);
  }
  if (!notice_callback_) return;
  try {
    notice_callback_(message);
  } catch (const std::exception& e) {
    executor_log().warning("[fence] Notice callback failed: {}", e.what());
  }
}

void OrderExecutor::tell(const std::string& message) {
  std::lock_guard lk(_order_lock);
  notice(message);
}

void OrderExecutor::fence(std::vector<SentOrder> orders, const std::string& why) {
  std::lock_guard lk(_order_lock);
  if (orders.empty()) return;
  for (auto& o : orders) unknown_.push_back(std::move(o));
  has_unknown_.store(true);
  next_settle_at_ = epoch_seconds_now() + SETTLE_BACKOFF_FIRST_SECONDS;
  if (!fence_told_) {
    fence_told_ = true;
    notice(fmt::format(
        "Entries paused: {} — {} order(s) sent to the broker have no known outcome yet. No new entry is placed until "
        "the broker's order book shows what became of them.",
        why, unknown_.size()));
  }
}

std::vector<SentOrder> OrderExecutor::unsettled_orders() const {
  std::lock_guard lk(_order_lock);
  return unknown_;
}

std::string OrderExecutor::fence_reason() const {
  std::lock_guard lk(_order_lock);
  if (!block_reason_.empty()) return block_reason_;
  if (!unknown_.empty())
    return fmt::format("{} order(s) sent to the broker have no known outcome yet ({})", unknown_.size(),
                       order_text(unknown_.front()));
  return {};
}

void OrderExecutor::block_entries(std::string why) {
  std::lock_guard lk(_order_lock);
  if (block_reason_ == why) return;
  block_reason_ = std::move(why);
  notice("Entries paused: " + block_reason_);
}

void OrderExecutor::unblock_entries() {
  std::lock_guard lk(_order_lock);
  if (block_reason_.empty()) return;
  block_reason_.clear();
  notice("Entries resumed.");
}

void OrderExecutor::database_health(bool refusing) {
  std::lock_guard lk(_order_lock);
  if (refusing == db_refusing_told_) return;
  db_refusing_told_ = refusing;
  if (refusing) {
    notice(
        "The database cannot be written (is the disk full?): no new entry can be placed. Exits still go to the "
        "broker; their order rows are kept in memory and written when the database takes writes again.",
        true);
  } else {
    notice("The database takes writes again: entries can be placed, and the order rows kept in memory are written.");
  }
}

void OrderExecutor::settle_unknown_orders(bool now) {
  // Rows the database refused are written once it takes writes (on a
  // back-off), under the journal's own lock: an entry or exit holds that for
  // one write at a time, never across a broker call. A pass that ends a
  // refusing episode, or meets a write the database will never take, tells
  // this executor (database_health, the fault notice), which takes the order
  // lock: such a pass alone may wait behind an entry or exit in flight.
  journal::catch_up();
  // The engine's stage thread asks on every pass: without `now` it takes the
  // order lock only when something is unsettled and no entry or exit holds it.
  std::unique_lock lk(_order_lock, std::defer_lock);
  if (now) {
    lk.lock();
  } else if (!has_unknown_.load() || !lk.try_lock()) {
    return;
  }
  struct Flag {
    OrderExecutor* self;
    ~Flag() { self->has_unknown_.store(!self->unknown_.empty()); }
  } flag{this};
  try {
    if (unknown_.empty() || !api_) return;
    const double t = epoch_seconds_now();
    if (!now && t < next_settle_at_) return;
    const auto read = read_orderbook_of(*api_);
    if (!read.answered()) {
      settle_backoff_ = settle_backoff_ <= 0 ? SETTLE_BACKOFF_FIRST_SECONDS
                                             : std::min(settle_backoff_ * 2, SETTLE_BACKOFF_MAX_SECONDS);
      next_settle_at_ = t + settle_backoff_;
      executor_log().warning("[fence] The order book gave no answer ({}); next look in {}s", read.error,
                    fixed(settle_backoff_, 0));
      if (!fence_told_) {
        fence_told_ = true;
        notice(fmt::format(
            "Entries paused: {} order(s) sent to the broker have no known outcome and its order book cannot be read "
            "({}). No new entry is placed until the book answers.",
            unknown_.size(), read.error));
      }
      return;
    }
    settle_backoff_ = 0.0;
    next_settle_at_ = t + SETTLE_BACKOFF_FIRST_SECONDS;
    const auto book = read_book(*read.answer, api_.get());
    const auto known = known_ids(book);
    auto pending = std::move(unknown_);
    unknown_.clear();
    std::vector<SentOrder> still;
    HeldLook held;
    bool sell_never_placed = false;
    for (auto& o : pending) {
      const Settled s = settle_sent(o, book, known, true, &held);
      if (s.kind == Settled::Kind::Unknown) {
        still.push_back(o);
      } else {
        if (o.side == "SELL" && s.never_reached) sell_never_placed = true;
        apply_settled(o, s);
      }
    }
    // The exit's sell never reached the broker: it goes again at once (it
    // spent none of the broker's allowance), not on a refusal's pace.
    if (sell_never_placed && refused_exit_.pace) {
      resend_now_ = true;
      refused_exit_due_.store(epoch_seconds_now());
    }
    unknown_.insert(unknown_.begin(), still.begin(), still.end());
    if (unknown_.empty() && fence_told_) {
      fence_told_ = false;
      notice("Entries resumed: the broker's order book shows what became of every order sent.");
    }
  } catch (const std::exception& e) {
    executor_log().error("[fence] Settling failed: {}", e.what());
  }
}

void OrderExecutor::apply_settled(const SentOrder& o, const Settled& s) {
  if (s.kind != Settled::Kind::Filled) return;
  auto& state = state_manager().get_state();
  OrderRecord record{o.row, o.broker_id, s.filled, o.symbol, s.price, "LIVE"};
  if (o.side == "SELL") {
    // Shares this sell sold come off the record it sold, never to be sold again.
    auto records = state.orders();
    bool applied = false;
    for (auto& r : records) {
      if (executor_detail::record_key(r) != o.record_key) continue;
      const long long qty = std::min(s.filled, r.qty);
      auto& sold = exit_parts_[o.record_key];
      const double pnl = (s.price - r.price) * static_cast<double>(qty);
      sold.qty += qty;
      sold.value += s.price * static_cast<double>(qty);
      sold.pnl += pnl;
      exit_pnl_total_ += pnl;
      exit_qty_total_ += qty;
      exit_value_total_ += s.price * static_cast<double>(qty);
      count_bought(r.price, qty);
      r.qty -= qty;
      applied = true;
      break;
    }
    if (!applied) {
      executor_log().warning("[fence] Sell {} filled but its position record is gone", order_text(o));
      return;
    }
    state.set_orders(records);
    executor_log().warning("[fence] Sell {} filled {} @ {}", order_text(o), s.filled, fixed(s.price, 2));
    if (std::string_view(s.source) == PRICE_FROM_QUOTE) quoted_sale(o.symbol, s.filled, s.price, o.sent_at);
    long long left = 0;
    for (const auto& r : records) {
      if (r.mode == "LIVE") left += r.qty;
    }
    // The whole position is sold: the exit ends as it would have.
    if (left == 0 && !exit_settling_ && state.current_position()) exit_locked(exit_reason_, nullptr);
    return;
  }
  const auto position = state.current_position();
  if (!position && !state.order_pending()) {
    if (!record_trade_state(state, o.position_type, o.symbol, s.price, s.filled, {record})) return;
    journal::confirmed(o.row, o.broker_id);
    state.set_confirmed_orders({record});
    state.set_current_trade_confirmed(true);
    notice(fmt::format(
        "An entry order whose outcome was unknown has filled ({} x{} @ {}): it is now the open position, with its "
        "stop and target.",
        o.symbol, s.filled, fixed(s.price, 2)));
    _notify_entry(o.symbol, o.position_type, s.price);
    return;
  }
  if (position == o.position_type && state.current_trading_symbol() == o.symbol) {
    // More of the same contract: one position, priced over all its fills.
    auto records = state.orders();
    records.push_back(record);
    long long qty = 0;
    double value = 0.0;
    for (const auto& r : records) {
      qty += r.qty;
      value += r.price * static_cast<double>(r.qty);
    }
    state.set_orders(records);
    auto confirmed = state.confirmed_orders();
    confirmed.push_back(record);
    state.set_confirmed_orders(confirmed);
    journal::confirmed(o.row, o.broker_id);
    state.set_positions_hold(qty);
    const double price = Utils::round_off(value / static_cast<double>(qty));
    state.set_current_buy_price(price);
    if (!state.trailing_activated()) {
      state.set_tp_point(price * (1 + state.tp_percentage() / 100));
      state.set_stop_loss(price * (1 - std::abs(state.stoploss_percentage()) / 100));
    }
    // The rows keep the trade's stop, the new one's too: a sell priced later
    // from a quote counts for the loss limit no better than a sale at it.
    if (const auto sl = state.stop_loss()) {
      for (const auto& r : records) {
        if (r.id > 0) journal::stop_loss(r.id, *sl);
      }
    }
    notice(
        fmt::format("An entry order whose outcome was unknown has filled ({} x{} @ {}): added to the open "
                    "position, now {} shares at {}.",
                    o.symbol, s.filled, fixed(s.price, 2), qty, fixed(price, 2)));
    return;
  }
  block_entries(
      fmt::format("order {} ({} x{}) filled after its entry ended while another position is open — "
                  "close it at the broker",
                  o.broker_id.value_or("?"), o.symbol, s.filled));
}

}  // namespace kestrelvane

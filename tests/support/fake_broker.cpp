/*
 * Stands in for a live broker in tests by answering each call from memory. The constructor gives
 * the mocked methods default actions; most of them log their name through record(), check the
 * token, then read or change the state guarded by mu_. All order-placing calls end in
 * record_order(), which appends to orders_, and the book, positions, status and fill-price answers
 * are worked out from that list. Tests steer the answers with the setters, scripts and failure
 * counters, and can block a named call with hold(). Feed events go through the current Feed, whose
 * callbacks run with mu_ released.
 */
#include "support/fake_broker.h"

#include <algorithm>
#include <cmath>

#include "Utils/time_utils.h"

namespace kestrelvane::test {

using ::testing::_;
using ::testing::Invoke;

// The handle create_websocket gives out. closed is atomic because the emit methods and ws_connect
// read it without mu_, while cleanup and ws_disconnect set it outside the lock.
struct FakeBroker::Feed : FeedHandle {
  TickCallback on_tick;
  ConnectCallback on_connect;
  CloseCallback on_close;
  ErrorCallback on_error;
  std::atomic<bool> closed{false};
};

namespace {

// A missing key, a null and a number written as a string all give nothing, so a tick with "ltp":
// "101.5" counts as having no price.
std::optional<double> number_at(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Cancelled and rejected orders share ORDER_STATUS_REJECTED, and only the cancelled flag tells
// them apart: a PartialCancel order reads CANCELLED, a Reject order REJECTED. An order without a
// status reads UNKNOWN.
const char* book_status(const PlacedOrder& o) {
  if (!o.status) return "UNKNOWN";
  switch (*o.status) {
    case ORDER_STATUS_FILLED:
      return "COMPLETE";
    case ORDER_STATUS_OPEN:
      return "OPEN";
    default:
      return o.cancelled ? "CANCELLED" : "REJECTED";
  }
}

}  // namespace

FakeBroker::FakeBroker() { install_defaults(); }

FakeBroker::~FakeBroker() = default;

// Takes mu_ itself, so the default actions call it before they lock. The name is logged before any
// blocking, so call_count() already includes a call that is still held.
void FakeBroker::record(const std::string& operation) {
  std::unique_lock lk(mu_);
  calls_.push_back(operation);
  if (!holds_.count(operation)) return;
  // Each blocked thread has its own entry, and erasing by iterator below removes just that one, so
  // two threads held in the same operation are tracked separately.
  auto it = held_.insert(operation);
  // wait_until_held() sleeps on the same condition variable and needs this wake-up to see the new
  // entry.
  hold_cv_.notify_all();
  // Waiting gives up mu_, so other calls, the setters and release() go on meanwhile. The condition
  // is checked again on each wake-up, because the variable also signals other operations.
  hold_cv_.wait(lk, [&] { return !holds_.count(operation); });
  held_.erase(it);
}

// Locks only for the check. The actions call it after record(), so a token that expires while a
// call is held makes that call throw once it is released.
void FakeBroker::throw_if_expired() {
  std::lock_guard lk(mu_);
  if (token_expired_) throw TokenExpiredError("Token expired or invalid");
}

void FakeBroker::_check_token_before_request() { throw_if_expired(); }

std::optional<std::string> FakeBroker::_format_symbol(const std::string& symbol) {
  if (symbol.empty()) return std::nullopt;
  return symbol;
}

// Runs func exactly once: the attempt count and delay are ignored, and an exception from func goes
// straight to the caller.
std::optional<Json> FakeBroker::retry_on_failure(const std::function<Json()>& func, const std::string&, int, double,
                                                 bool) {
  throw_if_expired();
  return func();
}

// Hands out a shared pointer, so the feed outlives a disconnect on another thread and its
// callbacks can run without mu_.
std::shared_ptr<FakeBroker::Feed> FakeBroker::current_feed() const {
  std::lock_guard lk(mu_);
  return feed_;
}

// Holds mu_ throughout, so callers must not hold it. No id comes back for Refuse, Lost and both
// timeouts, but the timeouts still leave an order in orders_, which a caller can then find only by
// reading the book.
std::optional<std::string> FakeBroker::record_order(const std::string& operation, OrderRequest request) {
  std::lock_guard lk(mu_);
  (void)take_order_refusal();  // as every adapter's order request does
  OrderOutcome outcome = default_outcome_;
  // Each order uses up one scripted outcome, whichever method placed it; once the script is empty,
  // the default outcome applies.
  if (!outcome_script_.empty()) {
    outcome = outcome_script_.front();
    outcome_script_.pop_front();
  }
  // A refusal notes its reason but stores no order, so nothing appears in the book and no order
  // number is used.
  if (outcome == OrderOutcome::Refuse) {
    _note_order_refusal(reject_reason_);
    return std::nullopt;
  }
  // Unlike a timeout, a lost order leaves nothing in the book, and unlike a refusal it notes no
  // reason.
  if (outcome == OrderOutcome::Lost) return std::nullopt;

  PlacedOrder order;
  order.order_id = "FAKE-" + std::to_string(next_order_++);
  order.operation = operation;
  // Filled in before the request is copied into the order, so the book and positions see the same
  // quantity and side as the fill below.
  if (!request.qty) request.qty = 75;
  if (!request.side) request.side = SIDE_BUY;
  order.request = request;
  order.outcome = outcome;
  order.placed_at = ist_now().isoformat();
  const int qty = *request.qty;
  // The first price found wins: the fixed fill price, a positive limit price, the symbol's quoted
  // price, then 0. With no fixed price, a limit of 102 on a symbol quoted at 101 fills at 102.
  double price = 0.0;
  if (fill_price_) {
    price = *fill_price_;
  } else if (request.limitPrice && *request.limitPrice > 0) {
    price = *request.limitPrice;
  } else if (auto it = prices_.find(request.symbol); it != prices_.end()) {
    price = it->second;
  }
  switch (outcome) {
    case OrderOutcome::Fill:
    case OrderOutcome::Timeout:
      order.status = ORDER_STATUS_FILLED;
      order.filled_qty = qty;
      order.fill_price = price;
      break;
    case OrderOutcome::Open:
    case OrderOutcome::TimeoutResting:
      order.status = ORDER_STATUS_OPEN;
      break;
    case OrderOutcome::PartialFill:
      order.status = ORDER_STATUS_OPEN;
      // Integer division rounds down: 75 fills 37 and leaves the order open, while a quantity of 1
      // fills 0 and so adds nothing to the positions.
      order.filled_qty = qty / 2;
      order.fill_price = price;
      break;
    case OrderOutcome::PartialCancel:
      // Dead for further fills, but the filled half stays on the order and still counts in the
      // positions.
      order.status = ORDER_STATUS_REJECTED;
      order.cancelled = true;
      order.filled_qty = qty / 2;
      order.fill_price = price;
      break;
    case OrderOutcome::Reject:
      order.status = ORDER_STATUS_REJECTED;
      break;
    // Both returned before the order was built; they are listed so that the switch names these
    // outcomes too.
    case OrderOutcome::Refuse:
    case OrderOutcome::Lost:
      break;
  }
  orders_.push_back(order);
  if (outcome == OrderOutcome::Timeout || outcome == OrderOutcome::TimeoutResting) return std::nullopt;
  return order.order_id;
}

// ON_CALL sets only the default behaviour, so a test can still override a method or set
// expectations on it. Inside an action the order matters: record() and throw_if_expired() lock mu_
// themselves and must come before the action's own lock.
void FakeBroker::install_defaults() {
  ON_CALL(*this, token_expiry()).WillByDefault(Invoke([this]() {
    std::lock_guard lk(mu_);
    return token_expiry_;
  }));
  ON_CALL(*this, get_profile()).WillByDefault(Invoke([this]() -> std::optional<Json> {
    record("get_profile");
    throw_if_expired();
    return Json{{"user_id", "FAKE01"}, {"user_name", "Fake Trader"}};
  }));
  ON_CALL(*this, get_balance(_)).WillByDefault(Invoke([this](double reserve) {
    record("get_balance");
    throw_if_expired();
    std::lock_guard lk(mu_);
    // get_balance and read_balance draw on the same counter, so fail_balance_reads(1) fails
    // whichever is called first. Here the failure shows as 0.0, there as an unanswered read with
    // an error text.
    if (failed_balance_reads_ > 0) {
      --failed_balance_reads_;
      return 0.0;
    }
    return balance_ - reserve;
  }));
  ON_CALL(*this, read_balance(_)).WillByDefault(Invoke([this](double reserve) {
    record("read_balance");
    throw_if_expired();
    std::lock_guard lk(mu_);
    if (failed_balance_reads_ > 0) {
      --failed_balance_reads_;
      return BrokerRead<double>::failed("funds request timed out");
    }
    return BrokerRead<double>::of(balance_ - reserve);
  }));
  ON_CALL(*this, get_history(_, _, _))
      .WillByDefault(Invoke([this](const std::string&, const std::string&, int length) -> std::optional<CandleFrame> {
        record("get_history");
        throw_if_expired();
        std::lock_guard lk(mu_);
        if (!fallback_history_ || fallback_history_->empty()) return fallback_history_;
        // A length of zero or less, or one that covers the whole frame, returns everything.
        // Otherwise only the newest bars are copied: 10 stored bars and a length of 3 give rows 7,
        // 8 and 9.
        if (length <= 0 || static_cast<std::size_t>(length) >= fallback_history_->size()) return fallback_history_;
        CandleFrame tail;
        for (std::size_t i = fallback_history_->size() - static_cast<std::size_t>(length);
             i < fallback_history_->size(); ++i) {
          tail.push_back(fallback_history_->row(i));
        }
        return tail;
      }));
  ON_CALL(*this, get_history_for_timeframe(_, _, _))
      .WillByDefault(Invoke([this](const std::string&, const std::string&, int) -> std::optional<CandleFrame> {
        record("get_history_for_timeframe");
        throw_if_expired();
        std::lock_guard lk(mu_);
        // The requested length is ignored here, and the frame is separate from the one get_history
        // serves, so a test can make one source fail while the other answers.
        return history_;
      }));
  ON_CALL(*this, get_option_current_price(_))
      .WillByDefault(Invoke([this](const std::string& symbol) -> std::optional<double> {
        record("get_option_current_price");
        throw_if_expired();
        std::lock_guard lk(mu_);
        auto it = prices_.find(symbol);
        if (it == prices_.end()) return std::nullopt;
        return it->second;
      }));
  ON_CALL(*this, get_option_quote(_)).WillByDefault(Invoke([this](const std::string& symbol) -> std::optional<BrokerOptionQuote> {
    record("get_option_quote");
    throw_if_expired();
    std::lock_guard lk(mu_);
    auto it = prices_.find(symbol);
    if (it == prices_.end()) return std::nullopt;
    BrokerOptionQuote q;
    // One stored price fills all the price fields, so the quote has no spread and no daily range.
    q.ltp = q.bid = q.ask = q.open = q.high = q.low = q.close = it->second;
    q.volume = 0.0;
    q.oi = 0.0;
    return q;
  }));
  ON_CALL(*this, get_option_chain_quotes(_)).WillByDefault(Invoke([this](const std::vector<std::string>& symbols) {
    record("get_option_chain_quotes");
    throw_if_expired();
    ChainQuotes out;
    std::lock_guard lk(mu_);
    for (const auto& s : symbols) {
      auto it = prices_.find(s);
      // A symbol without a price is left out of the result and does not fail the batch.
      if (it == prices_.end()) continue;
      BrokerOptionQuote q;
      q.ltp = q.bid = q.ask = it->second;
      q.volume = 0.0;
      q.oi = 0.0;
      // The price is looked up under the full symbol, but the result is keyed without its prefix:
      // "NSE:ABC" is returned as "ABC".
      auto sep = s.find_first_of(":|");
      out[sep == std::string::npos ? s : s.substr(sep + 1)] = q;
    }
    return out;
  }));
  ON_CALL(*this, place_order(_)).WillByDefault(Invoke([this](const OrderRequest& r) -> std::optional<std::string> {
    record("place_order");
    throw_if_expired();
    // Checked before record_order(), so a bad request neither stores an order nor uses up a
    // scripted outcome. A missing quantity passes and becomes 75 there.
    if (r.symbol.empty() || (r.qty && *r.qty <= 0)) return std::nullopt;
    return record_order("place_order", r);
  }));
  ON_CALL(*this, modify_order(_)).WillByDefault(Invoke([this](const ModifyOrderRequest& r) {
    record("modify_order");
    throw_if_expired();
    if (r.order_id.empty() || r.limit_price <= 0) return false;
    std::lock_guard lk(mu_);
    for (auto& o : orders_) {
      // Only an open order can be changed. The new limit is stored without filling the order,
      // whatever the quoted price.
      if (o.order_id == r.order_id && o.status == ORDER_STATUS_OPEN) {
        o.request.limitPrice = r.limit_price;
        return true;
      }
    }
    return false;
  }));
  // Shared by cancel_order and remove_stoploss, which differ only in the logged name. A filled,
  // dead or unknown order gives false. filled_qty is left alone, so a part filled before the
  // cancel stays in the positions.
  auto cancel = [this](const std::string& op, const std::string& id) {
    record(op);
    throw_if_expired();
    std::lock_guard lk(mu_);
    for (auto& o : orders_) {
      if (o.order_id == id && o.status == ORDER_STATUS_OPEN) {
        o.status = ORDER_STATUS_REJECTED;
        o.cancelled = true;
        return true;
      }
    }
    return false;
  };
  ON_CALL(*this, cancel_order(_)).WillByDefault(Invoke([cancel](const std::string& id) {
    return cancel("cancel_order", id);
  }));
  ON_CALL(*this, remove_stoploss(_)).WillByDefault(Invoke([cancel](const std::string& id) {
    return cancel("remove_stoploss", id);
  }));
  ON_CALL(*this, exit_position(_, _, _))
      .WillByDefault(Invoke([this](const std::string& symbol, int qty, std::optional<int> side) {
        record("exit_position");
        throw_if_expired();
        OrderRequest r;
        r.symbol = symbol;
        r.qty = qty;
        // side is that of the position being closed, so the order takes the opposite one; without
        // a side the position is taken as bought and is sold.
        r.side = (side && *side == SIDE_SELL) ? SIDE_BUY : SIDE_SELL;
        r.order_type = MARKET_ORDER_TYPE;
        auto id = record_order("exit_position", r);
        // A timeout outcome gives false here although the exit order was stored and may even be
        // filled.
        return id.has_value();
      }));
  ON_CALL(*this, add_stoploss(_)).WillByDefault(Invoke([this](const OrderRequest& req) {
    record("add_stoploss");
    throw_if_expired();
    OrderRequest r = req;
    // Must be set here, since record_order() would turn a missing side into a buy.
    if (!r.side) r.side = SIDE_SELL;
    r.order_type = STOPLOSS_MARKET_ORDER_TYPE;
    return record_order("add_stoploss", r).has_value();
  }));
  ON_CALL(*this, sell_at_current(_, _)).WillByDefault(Invoke([this](const std::string& symbol, int qty) {
    record("sell_at_current");
    throw_if_expired();
    OrderRequest r;
    r.symbol = symbol;
    r.qty = qty;
    r.side = SIDE_SELL;
    r.order_type = MARKET_ORDER_TYPE;
    return record_order("sell_at_current", r).has_value();
  }));
  // Logged under the same name as the two-argument form, so hold() and call_count() cover both.
  // This form keeps the tag and returns the order id.
  ON_CALL(*this, sell_at_current(_, _, _))
      .WillByDefault(Invoke([this](const std::string& symbol, int qty, const std::string& tag) {
        record("sell_at_current");
        throw_if_expired();
        OrderRequest r;
        r.symbol = symbol;
        r.qty = qty;
        r.side = SIDE_SELL;
        r.order_type = MARKET_ORDER_TYPE;
        r.client_tag = tag;
        return record_order("sell_at_current", r);
      }));
  // Backs both get_positions and read_positions, which draw on the same failure counter; the
  // operation name is only for the log and for hold().
  auto positions = [this](const char* operation) -> BrokerRead<std::vector<Json>> {
    record(operation);
    throw_if_expired();
    std::vector<Json> rows;
    std::lock_guard lk(mu_);
    if (failed_positions_reads_ > 0) {
      --failed_positions_reads_;
      return BrokerRead<std::vector<Json>>::failed("positions request timed out");
    }
    // A copy, so the fills are added afresh on each read and held_before_ keeps the starting
    // quantities.
    std::map<std::string, int> net = held_before_;
    for (const auto& o : orders_) {
      // The side multiplies the quantity, so the netting relies on SIDE_BUY and SIDE_SELL being
      // opposite numbers. Partial fills count with the part that was filled.
      if (o.filled_qty > 0) net[o.request.symbol] += o.filled_qty * o.request.side.value_or(SIDE_BUY);
    }
    for (const auto& [symbol, qty] : net) {
      // A symbol bought and sold in equal amounts gives no row at all, not a row with quantity 0.
      if (qty != 0) rows.push_back(Json{{"tradingsymbol", symbol}, {"quantity", qty}});
    }
    return BrokerRead<std::vector<Json>>::of(std::move(rows));
  };
  ON_CALL(*this, get_positions()).WillByDefault(Invoke([positions]() {
    auto read = positions("get_positions");
    // The list form cannot show a failure: a failed read and a flat account both come back as an
    // empty list.
    return read.answer.value_or(std::vector<Json>{});
  }));
  ON_CALL(*this, read_positions()).WillByDefault(Invoke([positions]() { return positions("read_positions"); }));
  auto book = [this](const char* operation) -> BrokerRead<std::vector<Json>> {
    record(operation);
    throw_if_expired();
    std::lock_guard lk(mu_);
    // A failed read returns before the rows are built, so it does not use up one of the reads that
    // hide timed-out orders.
    if (failed_book_reads_ > 0) {
      --failed_book_reads_;
      return BrokerRead<std::vector<Json>>::failed("order-book request timed out");
    }
    return BrokerRead<std::vector<Json>>::of(book_rows_locked());
  };
  ON_CALL(*this, get_orderbook()).WillByDefault(Invoke([book]() {
    auto read = book("get_orderbook");
    return read.answer.value_or(std::vector<Json>{});
  }));
  ON_CALL(*this, read_orderbook()).WillByDefault(Invoke([book]() { return book("read_orderbook"); }));
  ON_CALL(*this, get_current_order_status(_)).WillByDefault(Invoke([this](const std::string& id) -> OrderStatus {
    record("get_current_order_status");
    throw_if_expired();
    std::lock_guard lk(mu_);
    for (auto& o : orders_) {
      if (o.order_id != id) continue;
      // Each poll takes the next scripted status and the last one stays for good: with OPEN,
      // FILLED the first poll sees open, the second and later ones filled. The order changes only
      // when polled, so until then the book shows its earlier state.
      if (auto s = status_script_.find(id); s != status_script_.end() && !s->second.empty()) {
        o.status = s->second.front();
        if (s->second.size() > 1) s->second.pop_front();
        if (o.status == ORDER_STATUS_FILLED) {
          o.filled_qty = o.request.qty.value_or(0);
          // A price the order already has, such as one from a partial fill, is kept; otherwise the
          // fixed fill price or else the limit is used.
          if (o.fill_price <= 0) o.fill_price = fill_price_.value_or(o.request.limitPrice.value_or(0.0));
        }
      }
      return o.status;
    }
    return std::nullopt;
  }));
  ON_CALL(*this, get_fill_price(_)).WillByDefault(Invoke([this](const std::string& id) -> std::optional<double> {
    record("get_fill_price");
    throw_if_expired();
    std::lock_guard lk(mu_);
    for (const auto& o : orders_) {
      // A partly filled order that is still open gives no price here, although its book row shows
      // an average.
      if (o.order_id == id && o.status == ORDER_STATUS_FILLED) return o.fill_price;
    }
    return std::nullopt;
  }));
  ON_CALL(*this, is_connected()).WillByDefault(Invoke([this]() {
    record("is_connected");
    std::lock_guard lk(mu_);
    // An expired token gives false here, where most other calls throw.
    return !token_expired_;
  }));
  ON_CALL(*this, cleanup()).WillByDefault(Invoke([this]() {
    record("cleanup");
    std::shared_ptr<Feed> feed;
    {
      std::lock_guard lk(mu_);
      // Moving the feed out under the lock leaves no current feed for later emits. on_close is not
      // called, unlike in ws_disconnect.
      feed = std::move(feed_);
      subscribed_.clear();
    }
    if (feed) feed->closed = true;
  }));
  ON_CALL(*this, create_websocket(_, _, _, _))
      .WillByDefault(Invoke([this](TickCallback on_tick, ConnectCallback on_connect, CloseCallback on_close,
                                   ErrorCallback on_error) -> WsHandle {
        record("create_websocket");
        std::lock_guard lk(mu_);
        // An expired token shows as a null handle, not as an exception.
        if (token_expired_) return nullptr;
        auto feed = std::make_shared<Feed>();
        feed->on_tick = std::move(on_tick);
        feed->on_connect = std::move(on_connect);
        feed->on_close = std::move(on_close);
        feed->on_error = std::move(on_error);
        // Published only after the callbacks are set, so an emit on another thread cannot meet a
        // half-built feed.
        feed_ = feed;
        return feed;
      }));
  ON_CALL(*this, ws_connect(_)).WillByDefault(Invoke([this](const WsHandle& handle) {
    record("ws_connect");
    auto feed = std::dynamic_pointer_cast<Feed>(handle);
    // Null handles, handles of another type and closed feeds are ignored. on_connect then runs on
    // the calling thread without mu_, so it may itself call ws_subscribe.
    if (!feed || feed->closed) return;
    if (feed->on_connect) feed->on_connect();
  }));
  ON_CALL(*this, ws_subscribe(_, _)).WillByDefault(Invoke([this](const WsHandle&, const std::vector<std::string>& s) {
    record("ws_subscribe");
    std::lock_guard lk(mu_);
    for (const auto& sym : s) {
      // Subscribing twice keeps one entry, so a single unsubscribe is enough to drop the symbol.
      if (std::find(subscribed_.begin(), subscribed_.end(), sym) == subscribed_.end()) subscribed_.push_back(sym);
    }
  }));
  ON_CALL(*this, ws_unsubscribe(_, _))
      .WillByDefault(Invoke([this](const WsHandle&, const std::vector<std::string>& s) {
        record("ws_unsubscribe");
        std::lock_guard lk(mu_);
        std::erase_if(subscribed_,
                      [&](const std::string& sym) { return std::find(s.begin(), s.end(), sym) != s.end(); });
      }));
  ON_CALL(*this, ws_disconnect(_)).WillByDefault(Invoke([this](const WsHandle& handle) {
    record("ws_disconnect");
    auto feed = std::dynamic_pointer_cast<Feed>(handle);
    if (!feed) return;
    // Marked closed before on_close runs, so anything emitted on this feed from inside the
    // callback is dropped.
    feed->closed = true;
    {
      std::lock_guard lk(mu_);
      // A late disconnect of an old handle must not drop a newer feed that has replaced it.
      if (feed_ == feed) feed_.reset();
      subscribed_.clear();
    }
    if (feed->on_close) feed->on_close("disconnected by user");
  }));
  ON_CALL(*this, normalize_tick(_))
      .WillByDefault(Invoke([this](const RawFeedMessage& m) -> std::optional<NormalizedTick> {
        // After cleanup or a disconnect there is no current feed, and messages yield no tick. Of
        // the fields, only a numeric ltp is required; missing prices and sizes stay unset.
        if (!current_feed()) return std::nullopt;
        if (!m.is_object()) return std::nullopt;
        auto ltp = number_at(m, "ltp");
        if (!ltp) return std::nullopt;
        NormalizedTick t;
        t.symbol = m.value("symbol", std::string());
        t.ltp = *ltp;
        t.timestamp = m.value("timestamp", std::string());
        t.bid = number_at(m, "bid");
        t.ask = number_at(m, "ask");
        t.volume = number_at(m, "volume");
        t.oi = number_at(m, "oi");
        t.open = number_at(m, "open");
        t.high = number_at(m, "high");
        t.low = number_at(m, "low");
        t.close = number_at(m, "close");
        return t;
      }));
  ON_CALL(*this, build_option_symbol(_, _, _, _, _))
      .WillByDefault(Invoke([this](const std::string& underlying, double spot, const std::string& type, int,
                                   int lookback) -> std::optional<std::string> {
        record("build_option_symbol");
        if (underlying.empty() || spot <= 0 || (type != "CE" && type != "PE")) return std::nullopt;
        std::lock_guard lk(mu_);
        // Rounds to the nearest strike, then moves lookback steps up for a call and down for a
        // put. With a step of 50, a spot of 22520 gives 22500, and a lookback of 2 gives 22600 CE
        // or 22400 PE.
        const double atm = std::round(spot / strike_step_) * strike_step_;
        const double strike = atm + (type == "CE" ? 1 : -1) * lookback * strike_step_;
        return underlying + std::to_string(static_cast<long long>(strike)) + type;
      }));
  ON_CALL(*this, build_option_chain(_, _, _, _, _, _))
      .WillByDefault(Invoke([this](const std::string& underlying, double spot, const std::string& type, int,
                                   int itm, int otm) {
        record("build_option_chain");
        std::vector<std::string> out;
        if (underlying.empty() || spot <= 0 || (type != "CE" && type != "PE")) return out;
        std::lock_guard lk(mu_);
        const double atm = std::round(spot / strike_step_) * strike_step_;
        for (int k = -itm; k <= otm; ++k) {
          out.push_back(underlying + std::to_string(static_cast<long long>(atm + k * strike_step_)) + type);
        }
        return out;
      }));
}

void FakeBroker::set_balance(double rupees) {
  std::lock_guard lk(mu_);
  balance_ = rupees;
}
void FakeBroker::set_history(std::optional<CandleFrame> frame) {
  std::lock_guard lk(mu_);
  history_ = std::move(frame);
}
void FakeBroker::set_fallback_history(std::optional<CandleFrame> frame) {
  std::lock_guard lk(mu_);
  fallback_history_ = std::move(frame);
}
void FakeBroker::set_price(const std::string& symbol, std::optional<double> ltp) {
  std::lock_guard lk(mu_);
  if (ltp) {
    prices_[symbol] = *ltp;
  } else {
    prices_.erase(symbol);
  }
}
void FakeBroker::script_orders(std::vector<OrderOutcome> outcomes) {
  std::lock_guard lk(mu_);
  // Appended to what is left of the earlier script, not put in its place.
  outcome_script_.insert(outcome_script_.end(), outcomes.begin(), outcomes.end());
}
void FakeBroker::set_default_outcome(OrderOutcome outcome) {
  std::lock_guard lk(mu_);
  default_outcome_ = outcome;
}
void FakeBroker::set_fill_price(std::optional<double> price) {
  std::lock_guard lk(mu_);
  fill_price_ = price;
}
void FakeBroker::set_order_status(const std::string& order_id, OrderStatus status) {
  std::lock_guard lk(mu_);
  for (auto& o : orders_) {
    if (o.order_id != order_id) continue;
    o.status = status;
    // Filling completes the quantity as well, so the positions and the book agree with the new
    // status.
    if (status == ORDER_STATUS_FILLED) {
      o.filled_qty = o.request.qty.value_or(0);
      if (o.fill_price <= 0) o.fill_price = fill_price_.value_or(o.request.limitPrice.value_or(0.0));
    } else if (o.outcome == OrderOutcome::Fill || o.outcome == OrderOutcome::Timeout) {
      // An order that had filled at once loses its fill when moved to another status, so it leaves
      // the positions. Partial outcomes keep their filled part.
      o.filled_qty = 0;
    }
  }
}
// Changes only what the book shows, and only while the order is open; status polls still give the
// real status. An empty optional removes the status field from the row.
void FakeBroker::set_book_status(const std::string& order_id, std::optional<Json> status) {
  std::lock_guard lk(mu_);
  book_statuses_[order_id] = std::move(status);
}
void FakeBroker::set_token_expired(bool expired) {
  std::lock_guard lk(mu_);
  token_expired_ = expired;
}
void FakeBroker::set_token_expiry(std::optional<Instant> expiry) {
  std::lock_guard lk(mu_);
  token_expiry_ = expiry;
}
void FakeBroker::set_strike_step(double step) {
  std::lock_guard lk(mu_);
  strike_step_ = step;
}

void FakeBroker::set_status_sequence(const std::string& order_id, std::vector<OrderStatus> statuses) {
  std::lock_guard lk(mu_);
  status_script_[order_id] = std::deque<OrderStatus>(statuses.begin(), statuses.end());
}
// With polls = 2 the script is OPEN, OPEN, FILLED, so the third status poll sees the fill. Zero or
// a negative count fills on the first poll.
void FakeBroker::fill_after_polls(const std::string& order_id, int polls) {
  std::vector<OrderStatus> seq(static_cast<std::size_t>(std::max(polls, 0)), OrderStatus(ORDER_STATUS_OPEN));
  seq.push_back(ORDER_STATUS_FILLED);
  set_status_sequence(order_id, std::move(seq));
}
void FakeBroker::add_book_row(Json row) {
  std::lock_guard lk(mu_);
  extra_book_rows_.push_back(std::move(row));
}

// The caller must hold mu_. Building the rows is not a pure read: it uses up one of the hidden
// reads.
std::vector<Json> FakeBroker::book_rows_locked() {
  std::vector<Json> rows;
  // Decided once, before the count drops, so one read treats all orders alike: with a count of 1
  // this read hides the timed-out orders and the next shows them.
  const bool hide_lost = lost_orders_hidden_reads_ > 0;
  if (hide_lost) --lost_orders_hidden_reads_;
  for (const auto& o : orders_) {
    if (hide_lost && (o.outcome == OrderOutcome::Timeout || o.outcome == OrderOutcome::TimeoutResting)) continue;
    const char* status = book_status(o);
    Json row{{"order_id", o.order_id},
             {"tradingsymbol", o.request.symbol},
             {"transaction_type", o.request.side.value_or(SIDE_BUY) == SIDE_BUY ? "BUY" : "SELL"},
             {"quantity", o.request.qty.value_or(0)},
             {"filled_quantity", o.filled_qty},
             {"status", status},
             {"average_price", o.filled_qty > 0 ? o.fill_price : 0.0},
             {"price", o.request.limitPrice.value_or(0.0)},
             {"client_tag", echoes_tags_ ? o.request.client_tag.value_or("") : ""},
             {"remarks", OWN_REMARK},
             {"placed_at", o.placed_at}};
    // Uses the reason set at the time of the read, so set_reject_reason() also changes the text on
    // orders rejected earlier.
    if (std::string(status) == "REJECTED") row["status_message"] = reject_reason_;
    if (const auto shown = book_statuses_.find(o.order_id);
        shown != book_statuses_.end() && o.status == ORDER_STATUS_OPEN) {
      if (shown->second) {
        row["status"] = *shown->second;
      } else {
        row.erase("status");
      }
    }
    rows.push_back(std::move(row));
  }
  // Rows added by a test come after the broker's own, are not affected by hiding and do not count
  // in the positions.
  rows.insert(rows.end(), extra_book_rows_.begin(), extra_book_rows_.end());
  return rows;
}

bool FakeBroker::is_own_order_row(const Json& book_row) const {
  // A row without remarks compares as null and so is not an own order; rows from add_book_row()
  // count as own only if they carry the same remark.
  return book_row.is_object() && book_row.value("remarks", Json()) == Json(OWN_REMARK);
}

void FakeBroker::fail_book_reads(int reads) {
  // Replaces the remaining count and does not add to it. get_orderbook and read_orderbook share
  // it.
  std::lock_guard lk(mu_);
  failed_book_reads_ = reads;
}
void FakeBroker::fail_positions_reads(int reads) {
  std::lock_guard lk(mu_);
  failed_positions_reads_ = reads;
}
void FakeBroker::fail_balance_reads(int reads) {
  std::lock_guard lk(mu_);
  failed_balance_reads_ = reads;
}
void FakeBroker::set_reject_reason(std::string reason) {
  std::lock_guard lk(mu_);
  reject_reason_ = std::move(reason);
}

void FakeBroker::hide_lost_orders_from_book(int reads) {
  std::lock_guard lk(mu_);
  lost_orders_hidden_reads_ = reads;
}

void FakeBroker::set_held_before(const std::string& symbol, int qty) {
  std::lock_guard lk(mu_);
  // A starting quantity that later fills of the same symbol add to; it has no row in the order
  // book.
  held_before_[symbol] = qty;
}

bool FakeBroker::echoes_order_tag() const {
  std::lock_guard lk(mu_);
  return echoes_tags_;
}
void FakeBroker::set_echoes_order_tag(bool echoes) {
  std::lock_guard lk(mu_);
  echoes_tags_ = echoes;
}

// Blocks calls that reach record() from now on, on their own thread, until release() or
// release_all(). A test must release before it joins such a thread, or the join never returns.
void FakeBroker::hold(const std::string& operation) {
  std::lock_guard lk(mu_);
  holds_.insert(operation);
}
void FakeBroker::release(const std::string& operation) {
  std::lock_guard lk(mu_);
  holds_.erase(operation);
  hold_cv_.notify_all();
}
void FakeBroker::release_all() {
  std::lock_guard lk(mu_);
  holds_.clear();
  hold_cv_.notify_all();
}
bool FakeBroker::wait_until_held(const std::string& operation, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  // The bound lets a test fail with false instead of hanging when the call never arrives.
  return hold_cv_.wait_for(lk, bound, [&] { return held_.count(operation) > 0; });
}

std::vector<std::string> FakeBroker::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}
std::size_t FakeBroker::call_count(const std::string& operation) const {
  std::lock_guard lk(mu_);
  return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), operation));
}
std::vector<PlacedOrder> FakeBroker::placed_orders() const {
  std::lock_guard lk(mu_);
  // A snapshot: later status changes or fills do not show in a list already returned.
  return orders_;
}
std::vector<std::string> FakeBroker::subscribed() const {
  std::lock_guard lk(mu_);
  return subscribed_;
}
void FakeBroker::clear_calls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

// Runs the callback on the caller's thread with mu_ free, so it may call the broker again.
// Subscriptions are not checked: a tick for any symbol is delivered while the feed is open.
void FakeBroker::emit_tick(const RawFeedMessage& message) {
  auto feed = current_feed();
  if (feed && !feed->closed && feed->on_tick) feed->on_tick(message);
}
void FakeBroker::emit_connect() {
  auto feed = current_feed();
  if (feed && !feed->closed && feed->on_connect) feed->on_connect();
}
void FakeBroker::emit_close(const std::string& message) {
  auto feed = current_feed();
  if (feed && !feed->closed && feed->on_close) feed->on_close(message);
}
void FakeBroker::emit_error(const std::string& message) {
  auto feed = current_feed();
  if (feed && !feed->closed && feed->on_error) feed->on_error(message);
}
bool FakeBroker::feed_open() const {
  auto feed = current_feed();
  return feed && !feed->closed;
}
// Being open is not enough for a test that waits for the engine's subscription, so at least one
// symbol must be subscribed as well.
bool FakeBroker::feed_ready() const { return feed_open() && !subscribed().empty(); }

RawFeedMessage FakeBroker::tick_message(const std::string& symbol, double ltp, double volume) {
  // These are the keys normalize_tick reads; with no timestamp, bid or ask here, the tick gets an
  // empty timestamp and leaves the other two unset.
  return Json{{"symbol", symbol}, {"ltp", ltp}, {"volume", volume}};
}

}  // namespace kestrelvane::test

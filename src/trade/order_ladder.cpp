// The entry ladder of OrderExecutor: a limit at the mid price, a limit at the
// last price, a market order. Each attempt journals and places its children,
// waits for them, keeps what filled (at the broker's price), cancels what did
// not and hands the shares still missing to the next attempt; shares whose
// outcome is unknown are never bought again.
#include <algorithm>
#include <random>

#include "BaseEnums.h"
#include "Utils/OptionUtils.h"
#include "Utils/Utils.h"
#include "Utils/number_format.h"
#include "broker/adapter_support.h"
#include "broker/order_tag.h"
#include "data/trade_state_manager.h"
#include "db/records_crud.h"
#include "trade/order_executor_detail.h"

namespace kestrelvane {

namespace {

using executor_detail::executor_log;
using executor_detail::seconds_since;

// Non-negative values get an explicit plus, and negative ones already carry their minus from
// fixed(): 0.5 gives "+0.50" and -0.25 gives "-0.25".
std::string signed2(double x) { return (x >= 0 ? "+" : "") + fixed(x, 2); }

long long ladder_epoch_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(now_utc().time_since_epoch()).count();
}

// The price as Python writes a float: shortest round-trip text, ".0" when whole.
std::string plain_decimal(double x) { return py_str(Json(x)); }

// 0 stands for no session; the journal then takes one from its session source, so a row is never
// written without one.
long long session_of(const TradeState& state) { return state.session_id().value_or(0); }

}  // namespace

// ---------------------------------------------------------------------------
// Placing

std::optional<std::string> OrderExecutor::place_order_with_idempotency(const std::string& symbol, long long quantity,
                                                                       double price, const std::string& idempotency_key,
                                                                       TradeState&, const std::optional<std::string>&,
                                                                       const std::optional<std::string>& client_tag) {
  // The calling thread may hold this lock already: place_orders takes it and gets here through
  // place_attempt. The mutex must therefore be one that the same thread can take twice.
  std::lock_guard lk(_order_lock);
  // A key that already produced an order returns that order's id and sends nothing. Keys are
  // stored only after the broker gave a non-empty id, so a failed submission leaves its key free
  // for another try.
  if (auto it = _idempotency_keys.find(idempotency_key); it != _idempotency_keys.end()) {
    executor_log().info("Duplicate submission detected for key {}, returning {}", idempotency_key, it->second);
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
      executor_log().debug("[place_order_with_idempotency] Placed: {} qty={} price={} → broker_id={}", symbol, quantity,
                  fixed(price, 2), *id);
      return id;
    }
    executor_log().warning("[place_order_with_idempotency] Broker returned no order ID for {} qty={} @ {}", symbol, quantity,
                  fixed(price, 2));
  } catch (const std::exception& e) {
    executor_log().error("[place_order_with_idempotency] Order submission failed: {} qty={} @ {}: {}", symbol, quantity,
                fixed(price, 2), e.what());
    // The exception stops here and the result is nullopt, the same as for a reply without an id.
    // place_attempt then files the child as lost, unless the adapter left a refusal to read.
    entry_failed(std::string("the order could not be sent: ") + e.what());
  }
  return std::nullopt;
}

// Runs a single mid-price attempt outside the ladder, with an Entry of its own. That Entry ends
// with the call, so children whose fate is still unknown are handed to fence() before returning;
// the caller receives the orders known by id.
std::vector<OrderRecord> OrderExecutor::place_orders(const std::string& symbol, long long shares, double price,
                                                     TradeState& state, const std::optional<std::string>& option_type) {
  std::lock_guard lk(_order_lock);
  Entry entry;
  entry.option_type = option_type.value_or(state.current_position().value_or("UNKNOWN"));
  entry.symbol = symbol;
  entry.shares = shares;
  entry.paper = _is_paper_mode();
  entry.started = now_utc();
  auto placed = place_attempt(entry, shares, price, ATTEMPT_MID);
  if (!entry.lost.empty()) fence(std::move(entry.lost), "an order placed without a reply");
  return placed;
}

// Journals and sends one attempt, child by child. The result holds just the children that have an
// id. Those that may have reached the broker without one are left in entry.lost, so an empty
// result does not mean that nothing went out: callers have to look at entry.lost as well.
std::vector<OrderRecord> OrderExecutor::place_attempt(Entry& entry, long long shares, double price,
                                                      const char* attempt) {
  std::vector<OrderRecord> out;
  // The string_view makes this a comparison of text; two const char* would be compared by address.
  const bool market = std::string_view(attempt) == ATTEMPT_MARKET;
  const std::string& symbol = entry.symbol;
  // A market attempt may come with a price of 0 or less, because its request carries no limit
  // price; the value is just noted in the row and the record.
  if (symbol.empty() || shares <= 0 || (!market && price <= 0)) return out;
  try {
    auto& state = state_manager().get_state();
    const std::string position_type = entry.option_type.empty() ? "UNKNOWN" : entry.option_type;
    if (!entry.paper && api_) {
      const auto derivative = state.derivative();
      auto children = OptionUtils::split_order_quantities(derivative, shares);
      std::string list;
      for (std::size_t i = 0; i < children.size(); ++i) list += (i ? ", " : "") + std::to_string(children[i]);
      executor_log().info("[place_orders] {}: {} shares split into {} order(s) [{}] (freeze limit: {})", symbol, shares,
                 children.size(), list, OptionUtils::get_freeze_size(derivative));
      const std::size_t n = children.size();
      for (std::size_t i = 0; i < n; ++i) {
        const long long qty = children[i];
        SentOrder o;
        o.tag = new_client_order_tag();
        o.side = "BUY";
        o.symbol = symbol;
        o.position_type = position_type;
        o.qty = qty;
        o.price = price;
        o.attempt = attempt;
        o.entry_key = entry.key;
        std::string key;
        // Only limit children go through the idempotency map, so only they need a key. The first
        // child of 75 at 101.5 gets symbol + "_75_101.5_1_" + the milliseconds; the child number
        // keeps equal siblings apart, and the time keeps a later attempt at the same price from
        // being taken for a duplicate.
        if (!market) {
          key = symbol + "_" + std::to_string(qty) + "_" + plain_decimal(price) + "_" + std::to_string(i + 1) + "_" +
                std::to_string(ladder_epoch_millis());
          // Another request in the same millisecond (an earlier entry's child):
          // its own key, never the earlier order's id.
          if (_idempotency_keys.count(key)) key += "_" + o.tag;
        }
        // The row first: a request is never out without one.
        o.sent_at = now_utc();
        // The stop and target in force now are written with the row, so they are on record before
        // the broker can fill anything.
        o.row = journal::open(o, session_of(state), "LIVE", state.stop_loss(), state.tp_point());
        // Without a row this child is skipped, but its siblings still go out. It does not join
        // entry.lost, since nothing of it can be at the broker.
        if (o.row <= 0) {
          executor_log().error("[place_orders] Chunk {}/{} qty={} not sent: its order row could not be written", i + 1, n, qty);
          continue;
        }
        // The try covers one child, so a failure here does not keep the remaining children from
        // being sent.
        try {
          (void)BaseBroker::take_order_refusal();  // nothing an earlier request left
          std::optional<std::string> id;
          if (market) {
            OrderRequest request;
            request.symbol = symbol;
            request.qty = static_cast<int>(qty);
            request.side = api_->side_buy();
            request.order_type = api_->market_order_type();
            request.client_tag = o.tag;
            id = api_->place_order(request);
            if (id && !id->empty()) placed_ids_.insert(*id);
          } else {
            id = place_order_with_idempotency(symbol, qty, price, key, state, entry.option_type, o.tag);
          }
          if (!id || id->empty()) {
            // A refusal and a missing reply both arrive without an id, and this text is what tells
            // them apart. A refusal ends the row as REJECTED; without one the order may be
            // standing at the broker, so the row is left as it is and the child goes to
            // entry.lost.
            if (std::string refused = BaseBroker::take_order_refusal(); !refused.empty()) {
              // The broker answered no: there is nothing of it to look for in its book.
              executor_log().warning("[place_orders] Chunk {}/{} qty={} refused by the broker: {}", i + 1, n, qty,
                                     refused);
              journal::rejected(o.row, refused);
              entry_failed("the broker refused the order: " + refused);
              continue;
            }
            executor_log().warning("[place_orders] Broker returned no ID for chunk {}/{} qty={}", i + 1, n, qty);
            entry.lost.push_back(o);
            continue;
          }
          // The id is set on the request before anything else is done with it. Should naming the
          // row then throw, the child lands in entry.lost with its id, and find_in_book can look
          // it up by that id instead of by tag.
          o.broker_id = id;
          journal::named(o, *id);
          // resolve() later looks the request up here by broker id, to learn its attempt and to
          // build the row of a partial fill.
          entry.sent[*id] = o;
          out.push_back(OrderRecord{o.row, id, qty, symbol, price, "LIVE"});
          executor_log().debug("[place_orders] Child order {}/{}: qty={} broker_id={}", i + 1, n, qty, *id);
        } catch (const std::exception& e) {
          executor_log().error("[place_orders] Failed to place chunk {}/{} qty={}: {}", i + 1, n, qty, e.what());
          entry_failed(std::string("the order could not be sent: ") + e.what());
          entry.lost.push_back(o);
        }
      }
      // A child without an id may stand at the broker all the same (a lost
      // reply) while its siblings go on to fill: found in the book, it joins
      // the attempt, so its shares are neither left untracked nor bought
      // twice. With nothing placed the reconciliation looks for it instead.
      if (!entry.lost.empty() && !out.empty()) {
        // What the book shows is moved from entry.lost to the result; what it does not show stays
        // lost for look_again_for_lost_children.
        auto found = find_lost_children(entry);
        out.insert(out.end(), found.begin(), found.end());
        if (!entry.lost.empty())
          executor_log().warning("[place_orders] {} child order(s) without an ID not found in the order book",
                        entry.lost.size());
      }
      return out;
    }
    try {
      // Each thread seeds its own generator once, so no lock is needed. The range makes the number
      // five digits long, as in "PAPER_48213_" followed by the epoch.
      static thread_local std::mt19937 rng{std::random_device{}()};
      std::uniform_int_distribution<int> five(10000, 99999);
      SentOrder o;
      o.side = "BUY";
      o.symbol = symbol;
      o.position_type = position_type;
      // The full quantity goes into one row: nothing is split by freeze size here, and nothing is
      // sent.
      o.qty = shares;
      o.price = price;
      o.attempt = attempt;
      o.entry_key = entry.key;
      o.broker_id = "PAPER_" + std::to_string(five(rng)) + "_" + std::to_string(get_epoch().value_or(0));
      o.row = journal::open(o, session_of(state), "PAPER", state.stop_loss(), state.tp_point());
      if (o.row > 0) {
        out.push_back(OrderRecord{o.row, o.broker_id, shares, symbol, price, "PAPER"});
      } else {
        executor_log().error("[place_orders] Failed to create paper order: the row could not be written");
      }
    } catch (const std::exception& e) {
      executor_log().error("[place_orders] Failed to create paper order: {}", e.what());
    }
  } catch (const std::exception& e) {
    executor_log().error("[place_orders] Failed: {}", e.what());
  }
  return out;
}

// Children sent without an id that the book shows: each joins the attempt
// under its own row, so it is waited for, cancelled or kept like its siblings.
std::vector<OrderRecord> OrderExecutor::find_lost_children(Entry& entry) {
  std::vector<OrderRecord> found;
  if (entry.lost.empty() || !api_) return found;
  const auto read = read_orderbook_of(*api_);
  // A read without an answer proves nothing about the children, so they all stay in entry.lost for
  // a later look.
  if (!read.answered()) {
    executor_log().warning("[place_orders] order book read failed: {}", read.error);
    return found;
  }
  const auto book = read_book(*read.answer, api_.get());
  const auto known = known_ids(book);
  // Erasing hands back the next position, so the iterator is advanced by hand only when a child is
  // not found. The request is copied before the erase, which would otherwise destroy it while it
  // is still needed.
  for (auto it = entry.lost.begin(); it != entry.lost.end();) {
    const BookOrder* row = find_in_book(book, *it, api_->echoes_order_tag(), known);
    if (!row || row->id.empty()) {
      ++it;
      continue;
    }
    SentOrder o = *it;
    it = entry.lost.erase(it);
    o.broker_id = row->id;
    journal::named(o, row->id);
    placed_ids_.insert(row->id);
    entry.sent[row->id] = o;
    // An order that ended without a fill gets its row closed and is not returned, though it has
    // left entry.lost: its fate is now known. One that ended part filled goes on to the caller,
    // and resolve() then keeps the part.
    if (row->finished() && row->filled <= 0) {
      // Nothing to hold.
      if (row->status == "REJECTED") {
        journal::rejected(o.row, row->reason.empty() ? "Rejected by broker" : row->reason);
      } else {
        journal::cancelled(o.row, "Cancelled at the broker");
      }
      continue;
    }
    executor_log().warning("[place_orders] Child without an ID found by its tag: broker_id={} qty={}", row->id, o.qty);
    found.push_back(OrderRecord{o.row, o.broker_id, o.qty, o.symbol, o.price, "LIVE"});
  }
  return found;
}

// A child whose reply was lost may reach the book only after the one read
// made when it was sent. Once its siblings were waited for, the book is read
// again: what is found is waited for a little and then handled with them.
void OrderExecutor::look_again_for_lost_children(Entry& entry, std::vector<OrderRecord>& orders,
                                                 std::vector<Poll>& seen, bool* was_stopped) {
  // With no placed siblings there is nothing to wait alongside, and the ladder goes to
  // reconciliation instead.
  if (entry.lost.empty() || orders.empty() || !api_) return;
  auto late = find_lost_children(entry);
  if (!late.empty()) {
    bool stopped_now = false;
    const auto late_seen = poll(late, LOST_CHILD_WAIT_SECONDS, "fill", &stopped_now);
    // The flag is raised here but never cleared, so a stop seen during the first wait is not
    // forgotten.
    if (stopped_now && was_stopped) *was_stopped = true;
    orders.insert(orders.end(), late.begin(), late.end());
    // Both lists must grow together, because resolve() reads seen[i] as the outcome of orders[i]:
    // three orders and one late child make four entries in each.
    seen.insert(seen.end(), late_seen.begin(), late_seen.end());
  }
  if (!entry.lost.empty())
    executor_log().warning("[place_orders] {} child order(s) without an ID still not in the order book", entry.lost.size());
}

// ---------------------------------------------------------------------------
// Waiting

std::vector<OrderExecutor::Poll> OrderExecutor::poll(const std::vector<OrderRecord>& orders, double seconds,
                                                     std::string_view what, bool* was_stopped) {
  // Every order starts as Open and is asked about until it is Filled or Rejected; after that its
  // outcome stands and no more requests are spent on it.
  std::vector<Poll> seen(orders.size(), Poll::Open);
  const Instant start = now_utc();
  while (true) {
    bool open = false;
    for (std::size_t i = 0; i < orders.size(); ++i) {
      if (seen[i] != Poll::Open) continue;
      try {
        const auto status =
            orders[i].broker_id && api_ ? api_->get_current_order_status(*orders[i].broker_id) : OrderStatus{};
        if (status == ORDER_STATUS_FILLED) {
          seen[i] = Poll::Filled;
        } else if (status == ORDER_STATUS_REJECTED) {
          seen[i] = Poll::Rejected;
        } else {
          open = true;
        }
      } catch (const std::exception& e) {
        // A failed status read counts as still open, so the order is asked about again on the next
        // pass instead of being given up.
        executor_log().debug("[_wait_for_fill] poll error: {}", e.what());
        open = true;
      }
    }
    if (!open) return seen;
    // The deadline is checked after a full pass, so even a wait of 0 asks about each order once.
    // With 3.0 seconds and pauses of 0.5 there are at most about seven passes, fewer when the
    // broker answers slowly.
    if (seconds_since(start) >= seconds) return seen;
    // True from the sleeper means a stop was requested. The outcomes gathered so far are returned,
    // and orders still Open are left for the caller to cancel.
    if (sleeper_->sleep(what, 0.5, *stop_)) {
      if (was_stopped) *was_stopped = true;
      return seen;
    }
  }
}

bool OrderExecutor::_wait_for_fill(const std::vector<OrderRecord>& orders, std::optional<double> timeout) {
  if (orders.empty()) return false;
  auto& state = state_manager().get_state();
  // The mode of the first order decides for the whole list, so paper and live orders must not be
  // mixed in one call.
  const bool paper = orders.front().mode == "PAPER";
  if (paper) {
    if (!state.current_buy_price()) state.set_current_buy_price(orders.front().price);
    return true;
  }
  if (!api_) return false;
  double t = timeout.value_or(state.cancel_after() > 0 ? static_cast<double>(state.cancel_after()) : 5.0);
  // The wait never drops below two seconds: a cancel_after of 1 gives 2.0, a cancel_after of 0
  // gives the default 5.0, and a timeout of 0.5 also becomes 2.0.
  t = std::max(t, 2.0);
  executor_log().debug("[_wait_for_fill] Waiting up to {}s for fill on {} order(s)", py_str(Json(t)), orders.size());
  const auto seen = poll(orders, t, "fill", nullptr);
  // One order that is not filled makes the whole wait fail. Nothing is cancelled here; that is
  // left to the caller.
  if (std::all_of(seen.begin(), seen.end(), [](Poll p) { return p == Poll::Filled; })) {
    if (!state.current_buy_price()) state.set_current_buy_price(orders.front().price);
    return true;
  }
  std::string ids;
  for (const auto& o : orders) ids += (ids.empty() ? "" : ", ") + ("'" + o.broker_id.value_or("None") + "'");
  executor_log().warning("[_wait_for_fill] Timeout after {}s — orders not filled: [{}]", py_str(Json(t)), ids);
  return false;
}

// ---------------------------------------------------------------------------
// Resolving an attempt

void OrderExecutor::keep_filled(Entry& entry, const OrderRecord& r, const BookOrder* row, long long filled,
                                bool confirm, const SentOrder* part, const std::string& split_reason) {
  // Works on a copy, so the caller's record keeps the quantity that was asked for while the kept
  // one holds what filled.
  OrderRecord kept = r;
  kept.qty = filled;
  const char* source = PRICE_FROM_BROKER;
  if (const auto price = r.broker_id ? fill_price_of(*r.broker_id, row) : std::nullopt) {
    kept.price = *price;
  } else {
    // Without a broker price the record keeps the price it was sent with. Whether that was a limit
    // or the last quote depends on the attempt, which is why the request is looked up; an id not
    // found in entry.sent is taken as a limit order.
    const auto it = r.broker_id ? entry.sent.find(*r.broker_id) : entry.sent.end();
    const bool market = it != entry.sent.end() && it->second.attempt == ATTEMPT_MARKET;
    source = market ? PRICE_FROM_QUOTE : PRICE_FROM_LIMIT;
    executor_log().warning("[FILL] No fill price from the broker for order {}: the row keeps the {} price {}",
                  r.broker_id.value_or("None"), market ? "last quoted" : "limit", fixed(r.price, 2));
  }
  if (part) {
    auto& state = state_manager().get_state();
    // The id must come from the return value: it is the new PARTIAL row, or the child's own row
    // when the database refused the split. Keeping r.id regardless could tie the position to a row
    // that was just cancelled.
    kept.id = journal::split(r.id, split_reason, *part, session_of(state), "LIVE", state.stop_loss(), state.tp_point(),
                             kept.price, source);
  } else {
    journal::entry_filled(r.id, filled, kept.price, source);
  }
  entry.kept.push_back(kept);
  // This only marks the row. enter_with_kept() writes the confirmation once the trade itself has
  // been recorded.
  if (confirm && kept.id > 0) entry.confirmed_rows.insert(kept.id);
}

// After an unfilled wait: filled children are kept, the open ones cancelled
// (each answer checked); a child the broker reports finished is never
// cancelled again, and what it filled before it ended stays the position's
// (a part under a row of its own). `confirm`: kept fills count as confirmed.
void OrderExecutor::resolve(Entry& entry, const std::vector<OrderRecord>& orders, const std::vector<Poll>& seen) {
  // The book is read when first needed and then shared by the children that follow. It is dropped
  // after each cancel or changed status, because a copy read earlier could miss the last fills. A
  // failed read is not stored, so the next child tries again.
  std::optional<std::vector<BookOrder>> book;
  auto row_of = [&](const std::string& id) -> const BookOrder* {
    if (!book) {
      const auto read = read_orderbook_of(*api_);
      if (!read.answered()) {
        executor_log().warning("[resolve] order book read failed: {}", read.error);
        return nullptr;
      }
      book = read_book(*read.answer, api_.get());
    }
    for (const auto& b : *book) {
      // The pointer leads into the cached book and dies with book.reset(), so each caller has to
      // finish with it before the next cancel.
      if (b.id == id) return &b;
    }
    return nullptr;
  };
  // Returns a copy that callers may change freely. For an id without a stored request one is built
  // from the record; its attempt stays empty, so it is not treated as a market order.
  auto request_of = [&](const OrderRecord& r) {
    if (auto it = entry.sent.find(*r.broker_id); it != entry.sent.end()) return it->second;
    SentOrder o;
    o.row = r.id;
    o.side = "BUY";
    o.symbol = r.symbol;
    o.position_type = entry.option_type;
    o.qty = r.qty;
    o.price = r.price;
    o.broker_id = r.broker_id;
    o.sent_at = entry.started;
    o.entry_key = entry.key;
    return o;
  };
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const OrderRecord& r = orders[i];
    try {
      if (!r.broker_id || !api_) continue;
      const std::string& id = *r.broker_id;
      const bool market = request_of(r).attempt == ATTEMPT_MARKET;
      if (seen[i] == Poll::Filled) {
        // The status says the order filled, so the full quantity is kept even if the book cannot
        // be read; the row only helps with the price. Market fills count as confirmed at once,
        // limit fills found this way do not.
        keep_filled(entry, r, row_of(id), r.qty, market);
        continue;
      }
      bool cancelled_here = false;
      if (seen[i] == Poll::Open) {
        // An accepted cancel does not mean that nothing filled. The code goes on to a fresh read
        // of the book to see what was bought before the cancel took effect.
        if (api_->cancel_order(id)) {
          executor_log().info("[CANCEL] Cancelled order {}", id);
          cancelled_here = true;
          book.reset();
        } else {
          // A refused cancel has three meanings: the order filled meanwhile and is kept whole, it
          // is still open and is kept as uncertain, or it has ended and is settled from the book
          // below.
          const auto again = api_->get_current_order_status(id);
          if (again == ORDER_STATUS_FILLED) {
            executor_log().warning("[CANCEL] Cancel of {} refused — the order filled; kept", id);
            book.reset();
            keep_filled(entry, r, row_of(id), r.qty, market);
            continue;
          }
          if (again != ORDER_STATUS_REJECTED) {
            // Still open at the broker: tracked with the position so it is
            // confirmed or cancelled later, never left behind.
            executor_log().warning("[CANCEL] Cancel of {} refused and the order is still open — kept for confirmation", id);
            entry.kept.push_back(r);
            // The full quantity is tracked although it may not be filled, so this flag stops
            // enter_with_kept() from marking the trade confirmed.
            entry.kept_uncertain = true;
            continue;
          }
          book.reset();
        }
      }
      // The order has ended: what it filled first is the position's.
      const BookOrder* row = row_of(id);
      if (!row) {
        executor_log().warning("[CANCEL] Order {} has ended but the order book cannot say what it filled — left unsettled", id);
        SentOrder o = request_of(r);
        o.cancel_sent = cancelled_here;
        // Guessing zero here could buy the same shares twice, and guessing a full fill could track
        // shares nobody holds. The request therefore joins entry.lost, with cancel_sent noting
        // whether a cancel has already gone out.
        entry.lost.push_back(o);
        continue;
      }
      // The fill is capped at what was asked, so a larger figure in the book cannot inflate the
      // position. An order for 150 with 50 filled takes the partial branch with 50; one with 150
      // filled is kept whole even though its cancel was accepted.
      const long long filled = std::min(row->filled, r.qty);
      if (filled >= r.qty) {
        keep_filled(entry, r, row, r.qty, true);
      } else if (filled > 0) {
        SentOrder part = request_of(r);
        // The new row goes without the tag, which stays with the child's own row; the broker id
        // copied with the request still ties the part to its order.
        part.tag.clear();
        part.qty = filled;
        part.attempt = ATTEMPT_PARTIAL;
        part.sent_at = now_utc();
        // The filled part's row and the end of the child's own row commit together.
        keep_filled(entry, r, row, filled, true, &part,
                    cancelled_here ? "Partly filled - remainder cancelled"
                                   : "Partly filled - remainder cancelled by the broker");
        executor_log().warning("[CANCEL] Order {} filled {} of {} before it ended — filled part kept", id, filled, r.qty);
      } else if (row->status == "REJECTED") {
        const std::string reason = row->reason.empty() ? "Rejected by broker" : row->reason;
        journal::rejected(r.id, reason);
        executor_log().warning("[ORDER] Order {} rejected: {}", id, reason);
        // Only a rejection is reported as a failure of the entry. An unfilled cancel is the normal
        // way from one attempt to the next.
        entry_failed("the broker rejected the order: " + reason);
      } else {
        journal::cancelled(r.id, cancelled_here ? "Unfilled - switched to better price" : "Cancelled by the broker");
      }
    } catch (const std::exception& e) {
      executor_log().error("[resolve] Failed: {}", e.what());
      // Unknown outcome: keep it tracked rather than lose shares.
      entry.kept.push_back(r);
      entry.kept_uncertain = true;
    }
  }
}

// ---------------------------------------------------------------------------
// The ladder

bool OrderExecutor::enter_with_kept(Entry& entry, std::string_view how, bool confirmed) {
  auto& state = state_manager().get_state();
  const long long qty = entry.kept_shares();
  // Nothing kept means no trade. The check also protects the division below from a zero quantity.
  if (qty <= 0) return false;
  double value = 0.0;
  // The entry price is the average weighted by shares: 50 at 100 and 100 at 103 give 15300 / 150 =
  // 102.
  for (const auto& r : entry.kept) value += r.price * static_cast<double>(r.qty);
  const double price = Utils::round_off(value / static_cast<double>(qty));
  // If the trade cannot be recorded, the method leaves before any row is confirmed or any notice
  // is sent.
  if (!record_trade_state(state, entry.option_type, entry.symbol, price, qty, entry.kept)) return false;
  // Fills the broker reported finished are confirmed now: no cancel is ever
  // sent for them, and the position's stop and target act at once.
  std::vector<OrderRecord> confirmed_now;
  for (const auto& r : entry.kept) {
    // Records without a written row, and those not marked by keep_filled(), are passed over; they
    // stay part of the position but unconfirmed.
    if (r.id <= 0 || !entry.confirmed_rows.count(r.id)) continue;
    journal::confirmed(r.id, r.broker_id);
    confirmed_now.push_back(r);
  }
  if (!confirmed_now.empty()) state.set_confirmed_orders(confirmed_now);
  const bool all_confirmed = confirmed_now.size() == entry.kept.size();
  // The trade is confirmed on the caller's word or when every kept record was confirmed just now.
  // One order that may still be open overrules both.
  if ((confirmed || all_confirmed) && !entry.kept_uncertain) state.set_current_trade_confirmed(true);
  // Positive means bought above the mid price: an average of 102 against a mid of 101.50 is logged
  // as "+0.50".
  const double slippage = price - entry.mid;
  state.set_last_slippage(slippage);
  executor_log().info("[FILL] {}. Slippage: Rs{}", how, signed2(slippage));
  _notify_entry(entry.symbol, entry.option_type, price);
  return true;
}

// The result has three states: true or false ends the ladder with that answer, and nullopt tells
// it to go on to the next attempt.
std::optional<bool> OrderExecutor::end_limit_attempt(Entry& entry, const std::vector<OrderRecord>& placed, double wait,
                                                     std::string_view fill_text, std::string_view failed_line) {
  bool was_stopped = false;
  auto seen = poll(placed, wait, "fill", &was_stopped);
  std::vector<OrderRecord> orders = placed;
  look_again_for_lost_children(entry, orders, seen, &was_stopped);
  // Filled siblings are not enough while a child is still lost, because its shares may or may not
  // have been bought.
  if (entry.lost.empty() && std::all_of(seen.begin(), seen.end(), [](Poll p) { return p == Poll::Filled; })) {
    // Fills reach entry.kept only through resolve(), so it has to run before enter_with_kept()
    // even when there is nothing to cancel.
    resolve(entry, orders, seen);
    return enter_with_kept(entry, fill_text, false);
  }
  executor_log().info("{}", failed_line);
  resolve(entry, orders, seen);
  // The stop is looked at after resolve(), so open orders have been cancelled and fills kept by
  // then. Asking stopped() as well catches a stop that came after the wait had ended.
  if (was_stopped || stopped()) {
    executor_log().warning("[ORDER] Stop requested — no further attempts");
    return enter_with_kept(entry, "Fill kept at stop", false);
  }
  return std::nullopt;
}

bool OrderExecutor::_smart_order_execution(Entry& entry) {
  // The ladder runs in a lambda so that each of its many returns, and its catch, still leads to
  // the handling of lost children at the end.
  const bool ok = [&] {
    try {
      auto& state = state_manager().get_state();
      entry.mid = _calculate_mid_price(entry.symbol, entry.market_price);
      const bool paper = entry.paper;

      // Attempt 1: limit at the mid price.
      executor_log().info("[ORDER] Attempt 1/3: LIMIT at mid-price Rs{}", fixed(entry.mid, 2));
      auto placed = place_attempt(entry, entry.shares, entry.mid, ATTEMPT_MID);
      if (placed.empty()) {
        executor_log().warning("[ORDER] Attempt 1 returned no orders — reconciling with broker");
        // No orders with an id does not prove that none were placed, since a reply may have been
        // lost. The broker is asked first, and a second attempt is not risked.
        return _reconcile_with_broker(entry, 8.0, entry.mid);
      }
      if (paper) {
        if (!state.current_buy_price()) state.set_current_buy_price(placed.front().price);
        entry.kept = placed;
        return enter_with_kept(entry, "Mid-price fill", false);
      }
      double t = state.cancel_after() > 0 ? static_cast<double>(state.cancel_after()) : 5.0;
      t = std::max(t, 2.0);
      executor_log().debug("[_wait_for_fill] Waiting up to {}s for fill on {} order(s)", py_str(Json(t)), placed.size());
      if (auto ended =
              end_limit_attempt(entry, placed, t, "Mid-price fill", "[ORDER] Attempt 1 failed. Retrying at LTP.")) {
        return *ended;
      }

      // Attempt 2: limit at the last price, for the shares still missing.
      const double ltp = Utils::round_to_nse_price(entry.market_price).value_or(entry.market_price);
      // An attempt can end with nothing missing although the wait did not see every order filled,
      // for instance when one filled just as it was being cancelled. Both later attempts are then
      // skipped and the kept fills are entered below.
      if (entry.missing() > 0) {
        executor_log().info("[ORDER] Attempt 2/3: LIMIT at LTP Rs{}", fixed(ltp, 2));
        placed = place_attempt(entry, entry.missing(), ltp, ATTEMPT_LTP);
        if (placed.empty()) {
          executor_log().warning("[ORDER] Attempt 2 returned no orders — reconciling with broker");
          return _reconcile_with_broker(entry, 8.0, ltp);
        }
        if (auto ended = end_limit_attempt(entry, placed, 3.0, "LTP retry fill",
                                           "[ORDER] Attempt 2 failed. Trying MARKET order.")) {
          return *ended;
        }
      }

      // Attempt 3: market, split like the limits; a child counts only once the
      // broker reports it filled, at the broker's price.
      if (entry.missing() > 0) {
        if (!api_) {
          executor_log().info("[ORDER] MARKET order not available (paper or no API)");
        } else {
          executor_log().info("[ORDER] Attempt 3/3: MARKET order for {} shares", entry.missing());
          // The price passed here is the last quote: it goes into the row and serves as the
          // fallback when the broker gives no fill price.
          placed = place_attempt(entry, entry.missing(), entry.market_price, ATTEMPT_MARKET);
          if (!placed.empty()) {
            bool was_stopped = false;
            auto seen = poll(placed, MARKET_CONFIRM_SECONDS, "market-fill", &was_stopped);
            look_again_for_lost_children(entry, placed, seen, &was_stopped);
            resolve(entry, placed, seen);
            // If shares are missing or a child is lost, the code falls through to reconciliation,
            // with the fills so far still in entry.kept.
            if (entry.missing() == 0 && entry.lost.empty()) {
              executor_log().info("[ORDER] Market order confirmed by the broker");
              return enter_with_kept(entry, "MARKET fill", true);
            }
          }
        }
      }
      if (entry.missing() == 0 && entry.lost.empty()) return enter_with_kept(entry, "Limit fill", false);

      executor_log().warning("[ORDER] All placement attempts failed — attempting broker reconciliation.");
      if (_reconcile_with_broker(entry, 10.0, entry.market_price)) return true;
      executor_log().warning("[ORDER] Reconciliation found no matching fill. Trade not entered.");
      // An earlier and more exact reason, such as the broker's refusal, is not overwritten by this
      // general one.
      if (entry_failure_.empty()) entry_failed("no fill at the mid price, the last price or the market: nothing was bought");
      return false;
    } catch (const std::exception& e) {
      executor_log().error("[_smart_order_execution] Failed: {}", e.what());
      // Whatever was filled stays tracked.
      return enter_with_kept(entry, "Fill kept after failure", false);
    }
  }();
  // What is still unsettled holds new entries back until the book settles it.
  if (!ok && !entry.lost.empty() && entry_failure_.empty()) {
    entry_failed("the broker has not shown whether the order reached it: new entries wait until its order book says");
  }
  // This also runs after a successful entry, as one child can be lost while others filled. It
  // comes last because the list is moved away here and the check above still needs it.
  if (!entry.lost.empty()) fence(std::move(entry.lost), "the outcome of an entry order is not known");
  return ok;
}

}  // namespace kestrelvane

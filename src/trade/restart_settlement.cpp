#include "trade/restart_settlement.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "Utils/Utils.h"
#include "Utils/clock.h"
#include "Utils/date_time.h"
#include "Utils/value.h"
#include "Utils/logging.h"
#include "Utils/number_format.h"
#include "Utils/redact.h"
#include "broker/BaseBroker.h"
#include "broker/adapter_support.h"
#include "broker/broker_call.h"
#include "broker/order_tag.h"
#include "db/connector.h"
#include "db/records_crud.h"
#include "db/storage_time.h"
#include "trade/order_executor.h"
#include "trade/order_journal.h"

namespace kestrelvane {

namespace {

const Logger& restart_settlement_log() {
  static const Logger log = get_logger("trade.restart");
  return log;
}

constexpr const char* CLOSED_BY_EXIT = "Exit filled at the broker before the restart";
constexpr const char* CLOSED_ELSEWHERE = "Closed at the broker outside this program (found at restart)";

std::string text(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long whole_field(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return 0;
  return to_whole(*it).value_or(0);
}

double number(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return 0.0;
  return to_decimal(*it).value_or(0.0);
}

// The request a row journalled, as the book matching reads it.
SentOrder request_of(const Json& row) {
  SentOrder o;
  o.row = whole_field(row, "id");
  o.tag = text(row, "order_tag");
  o.side = text(row, "side").empty() ? "BUY" : text(row, "side");
  o.symbol = text(row, "symbol");
  o.position_type = text(row, "position_type");
  o.qty = whole_field(row, "quantity");
  o.price = number(row, "entry_price");
  o.attempt = text(row, "attempt");
  o.parent_row = whole_field(row, "parent_id");
  if (const std::string id = text(row, "broker_order_id"); !id.empty()) o.broker_id = id;
  // Rows are stamped in Indian wall-clock time just before the request went out.
  const auto stamped = DateTime::strptime(text(row, "created_at"), "%Y-%m-%dT%H:%M:%S");
  o.sent_at = stamped ? stamped->instant() : Instant{};
  return o;
}

// The Indian date a row was entered on ("YYYY-MM-DD"), from its own stamps.
std::string entry_day(const Json& row) {
  std::string at = text(row, "entered_at");
  if (at.size() < 10) at = text(row, "created_at");
  return at.size() >= 10 ? at.substr(0, 10) : std::string();
}

bool paper_row(const Json& row) {
  const std::string mode = text(row, "mode");
  if (!mode.empty()) return mode == "PAPER";
  return text(row, "broker_order_id").starts_with("PAPER");
}

// Older versions wrote a partial fill's split as two commits; killed between
// them, the PARTIAL row and the child it came from both stayed live, naming one
// broker order, and each would take that order's whole fill. The PARTIAL row
// holds the filled part: the child is ended as the split would have ended it.
void finish_interrupted_splits(std::vector<Json>& entries) {
  std::map<std::string, std::vector<std::size_t>> by_order;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (const std::string id = text(entries[i], "broker_order_id"); !id.empty()) by_order[id].push_back(i);
  }
  std::set<std::size_t> ended;
  for (const auto& [id, rows] : by_order) {
    if (rows.size() != 2) continue;
    const bool first_part = text(entries[rows[0]], "attempt") == ATTEMPT_PARTIAL;
    const bool second_part = text(entries[rows[1]], "attempt") == ATTEMPT_PARTIAL;
    if (first_part == second_part) continue;  // not what a split leaves: settled as any other rows
    const std::size_t child = first_part ? rows[1] : rows[0];
    journal::cancelled(whole_field(entries[child], "id"), "Partly filled - remainder cancelled (found at restart)");
    restart_settlement_log().warning("[restart] Order {}: row {} and its PARTIAL row were both live — the PARTIAL row kept",
                                     id, whole_field(entries[child], "id"));
    ended.insert(child);
  }
  if (ended.empty()) return;
  std::vector<Json> kept;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!ended.count(i)) kept.push_back(std::move(entries[i]));
  }
  entries = std::move(kept);
}

// What the sells of one entry row sold.
struct Sold {
  long long qty = 0;       // shares sold
  long long unpriced = 0;  // of them, shares no price is known of
  double value = 0.0;      // price x shares, over the priced ones

  void add(long long shares, std::optional<double> price) {
    qty += shares;
    if (price) {
      value += *price * static_cast<double>(shares);
    } else {
      unpriced += shares;
    }
  }
  // What a row that bought `filled` can have sold of it.
  Sold share_of(long long filled) const {
    if (qty <= filled) return *this;
    const double part = static_cast<double>(filled) / static_cast<double>(qty);
    Sold s;
    s.qty = filled;
    s.value = value * part;
    s.unpriced = unpriced == 0 ? 0 : std::max(1LL, std::llround(static_cast<double>(unpriced) * part));
    return s;
  }
};

// One entry row of an earlier run and what the broker says became of it.
struct Held {
  Json row;
  SentOrder request;
  long long filled = 0;
  double price = 0.0;
  Sold sold;
  bool fill_known = true;  // false: its row never got its fill, so `price` is only the request's
  // An earlier day's row that nothing shows bought or not (its fill, even its
  // id, may have been kept in memory then): the broker's positions decide.
  bool maybe_bought = false;
};

// The sells of one trade priced from the contract's quote: the broker gave no
// fill price for them.
struct QuotedSells {
  std::string symbol;
  long long qty = 0;
  double quote = 0.0;
  Instant at;
};

// Who placed a book order that no row names.
enum class Owner {
  None,         // nobody of the program's (a hand-placed order): not counted as one of ours
  Ours,         // this installation, whose row was lost
  AnotherCopy,  // another copy of the program on the same account
  RoundTrip,    // a buy of ours sold again by such orders: flat, nothing to manage
};

// Orders in time order where the book gives every one a time; else as the book lists them.
void in_time_order(std::vector<const BookOrder*>& list) {
  if (std::all_of(list.begin(), list.end(), [](const BookOrder* b) { return b->placed_at.has_value(); }))
    std::stable_sort(list.begin(), list.end(),
                     [](const BookOrder* a, const BookOrder* b) { return *a->placed_at < *b->placed_at; });
}

// The owner of each book order that no row names (`known`). A tag tells this
// installation's from another copy's. Without one (Noren's fixed remark),
// every buy of ours has a row that names it, so an unnamed buy is another
// copy's -- unless a buy row of ours of that contract is not found in the
// book (`buys_unfound`): it may be that one, and it stays ours. Either way
// the unnamed sells of a contract that come after unnamed buys of it, up to
// what those bought, are taken as those buys' round trip: neither adopted
// under an entry of ours nor, once flat, a reason to fence.
std::map<std::string, Owner> owners_of_unnamed(const std::vector<BookOrder>& book,
                                               const std::set<std::string>& known, bool tags,
                                               const std::set<std::string>& tags_named,
                                               const std::set<std::string>& buys_unfound) {
  std::map<std::string, Owner> owner;
  std::map<std::string, std::vector<const BookOrder*>> by_contract;
  for (const auto& b : book) {
    if (b.id.empty() || known.count(b.id)) continue;
    if (tags) {
      const TagOwner t = client_order_tag_owner(b.tag);
      if (t == TagOwner::None || tags_named.count(b.tag)) continue;
      if (t == TagOwner::AnotherCopy) {
        owner[b.id] = Owner::AnotherCopy;
        continue;
      }
    } else if (!b.own) {
      continue;
    }
    by_contract[b.contract].push_back(&b);
  }
  for (auto& [contract, list] : by_contract) {
    in_time_order(list);
    const bool buys_ours = tags || buys_unfound.count(contract) > 0;
    const Owner buyer = buys_ours ? Owner::Ours : Owner::AnotherCopy;
    long long open = 0;  // shares unnamed buys bought that no unnamed sell has sold yet
    std::vector<const BookOrder*> buys;
    for (const BookOrder* b : list) {
      if (b->side == "BUY") {
        owner[b->id] = buyer;
        buys.push_back(b);
        open += b->finished() ? b->filled : b->quantity;
        continue;
      }
      if (open > 0 && b->quantity <= open) {
        owner[b->id] = buys_ours ? Owner::RoundTrip : Owner::AnotherCopy;
        open -= b->quantity;
        continue;
      }
      owner[b->id] = Owner::Ours;
    }
    if (buys_ours && open <= 0) {
      for (const BookOrder* b : buys) owner[b->id] = Owner::RoundTrip;
    }
  }
  return owner;
}

}  // namespace

RestartSettlement::RestartSettlement(std::shared_ptr<BaseBroker> broker, std::shared_ptr<OrderExecutor> executor,
                                     long long own_session, std::optional<long long> startup_session,
                                     std::function<void()> apply_levels)
    : broker_(std::move(broker)),
      executor_(std::move(executor)),
      own_session_(own_session),
      startup_session_(startup_session),
      apply_levels_(std::move(apply_levels)) {}

bool RestartSettlement::settle() {
  if (done_) return true;
  // What this pass found that the trader must hear of, told once however the pass ends.
  std::vector<std::string> earlier_days;  // rows an earlier day left, closed as of that day
  std::vector<std::string> unpriced;      // sells filled at the broker that no price could be had of
  std::vector<Json> closed_today;         // rows of today this pass closed
  std::vector<std::string> fate_unknown;  // rows of an earlier day nothing shows traded or not
  std::map<std::string, QuotedSells> quoted;  // trade -> its sells priced from a quote
  struct TellOnce {
    RestartSettlement& self;
    std::vector<std::string>& found;
    std::vector<std::string>& unpriced;
    std::vector<Json>& closed;
    std::vector<std::string>& fate_unknown;
    std::map<std::string, QuotedSells>& quoted;
    ~TellOnce() {
      try {
        if (!found.empty()) {
          const bool unknown = std::any_of(found.begin(), found.end(), [](const std::string& f) {
            return f.ends_with("no price known");
          });
          self.executor_->tell(fmt::format(
              "{} order row(s) an earlier day left open are no longer held at the broker: closed as of that day, "
              "outside today's trades and figures ({}).{}",
              found.size(), fmt::join(found, "; "),
              unknown ? " The broker's contract notes have the prices of those without one." : ""));
        }
        if (!fate_unknown.empty()) {
          self.executor_->tell(fmt::format(
              "{} order row(s) of an earlier day are not in the broker's order book today and no row shows them "
              "filled ({}): cancelled, outside that day's trades. If the broker did fill them, its contract notes "
              "have those trades.",
              fate_unknown.size(), fmt::join(fate_unknown, "; ")));
        }
        for (const auto& [trade, q] : quoted) {
          self.executor_->tell(OrderExecutor::quoted_sale_notice(q.symbol, q.qty, q.quote, q.at, true));
        }
        if (!unpriced.empty()) {
          self.executor_->tell(fmt::format(
              "The broker filled {} sell(s) of an earlier run but gives no price for them, nor a quote of the "
              "contract ({}): what they sold is closed without a price and left out of the day's P&L. Look the "
              "price up at the broker.",
              unpriced.size(), fmt::join(unpriced, "; ")));
        }
        self.report_closed(closed);
      } catch (const std::exception& e) {
        restart_settlement_log().error("[restart] Could not tell what the restart settled: {}", redact(e.what()));
      }
    }
  } tell_once{*this, earlier_days, unpriced, closed_today, fate_unknown, quoted};
  try {
    // Writes this process still keeps (an earlier run of it met a database
    // that refused them) go in first: the rows must say all that is known.
    if (!journal::catch_up(true)) {
      executor_->block_entries(fmt::format(
          "{} order row write(s) of an earlier run wait for the database, so its orders cannot be settled yet",
          journal::kept_writes()));
      return false;
    }
    const auto unsettled = orders().list_unsettled();
    if (unsettled.failed) {
      executor_->block_entries("the order rows of an earlier run cannot be read from the database");
      return false;
    }
    std::vector<Json> entries, sells;
    for (const auto& row : unsettled.rows) {
      if (own_session_ > 0 && whole_field(row, "session_id") == own_session_) continue;
      if (paper_row(row)) {
        journal::cancelled(whole_field(row, "id"), "Abandoned at restart (paper)");
        restart_settlement_log().info("[restart] Paper order {} {} cancelled", text(row, "broker_order_id"), text(row, "symbol"));
        continue;
      }
      (text(row, "side") == "SELL" ? sells : entries).push_back(row);
    }
    finish_interrupted_splits(entries);
    if (!entries.empty() || !sells.empty()) {
      restart_settlement_log().info("[restart] {} order row(s) left PENDING or OPEN by an earlier run", entries.size() + sells.size());
      if (!broker_) {
        executor_->block_entries("orders left by an earlier run cannot be checked: no broker");
        return false;
      }
      auto read = broker_->read_orderbook();
      if (!read.answered()) {
        executor_->block_entries(
            "orders left by an earlier run cannot be checked: the broker's order book gives no "
            "answer (" +
            read.error + ")");
        return false;
      }
      auto book = read_book(*read.answer, broker_.get());
      const bool tags = broker_->echoes_order_tag();
      std::set<std::string> known;  // book orders some row already names
      for (const auto& b : book) {
        if (!b.id.empty() && orders().find_by_broker_id(b.id).row) known.insert(b.id);
      }
      // Each row's book order; an untagged match is taken by one row only,
      // and stays that row's when the book is read again.
      std::map<long long, std::string> matched;  // row -> book order
      auto find = [&](SentOrder& o) -> const BookOrder* {
        if (!o.broker_id) {
          if (auto it = matched.find(o.row); it != matched.end()) o.broker_id = it->second;
        }
        const BookOrder* b = find_in_book(book, o, tags, known);
        if (b && !b->id.empty() && !o.broker_id) {
          o.broker_id = b->id;
          journal::named(o, b->id);
          known.insert(b->id);
          matched[o.row] = b->id;
        }
        return b;
      };
      // Contracts with a buy row of ours that the book does not show: an
      // unnamed buy there may be that row's order.
      std::set<std::string> buys_unfound;
      for (const auto& row : entries) {
        SentOrder o = request_of(row);
        if (!find(o) && !o.broker_id) buys_unfound.insert(bare_contract(o.symbol));
      }
      // Who placed the book's orders that no row names: their rows were kept
      // in memory while the database refused them and the process ended
      // first, or another copy of the program placed them.
      std::set<std::string> tags_named;
      for (const auto& r : get_db()
                               ->execute("SELECT order_tag FROM orders WHERE order_tag IS NOT NULL AND created_at >= ?",
                                         {Json(storage_time::date(0) + "T00:00:00")})
                               .rows) {
        tags_named.insert(text(r, "order_tag"));
      }
      const auto owners = owners_of_unnamed(book, known, tags, tags_named, buys_unfound);
      auto owner_of = [&](const BookOrder& b) {
        const auto it = owners.find(b.id);
        return it == owners.end() ? Owner::None : it->second;
      };
      std::set<std::string> cancelled_here;
      auto unfilled = [&](const SentOrder& o, const BookOrder& b) {
        if (b.status == "REJECTED") {
          journal::rejected(o.row, b.reason.empty() ? "Rejected by broker" : b.reason);
        } else if (cancelled_here.count(b.id)) {
          journal::cancelled(o.row, "Unfilled at restart - cancelled");
        } else {
          journal::cancelled(o.row, "Cancelled at the broker (found at restart)");
        }
      };

      // Resting orders first: cancelled, then the book read again.
      bool cancelled_any = false;
      for (const auto* list : {&entries, &sells}) {
        for (const auto& row : *list) {
          SentOrder o = request_of(row);
          const BookOrder* b = find(o);
          if (!b || b->finished()) continue;
          restart_settlement_log().warning("[restart] Order {} {} is still resting at the broker — cancelling it", b->id, o.symbol);
          if (broker_->cancel_order(b->id)) cancelled_here.insert(b->id);
          cancelled_any = true;
        }
      }
      // Rows were matched above: what is left unnamed is an order whose row was lost.
      for (const auto& b : book) {
        if (owner_of(b) != Owner::Ours || b.finished()) continue;
        restart_settlement_log().warning(
            "[restart] Order {} ({} {} x{}) of ours that no row names is still resting at the broker — cancelling it",
            b.id, b.side, b.contract, b.quantity);
        if (broker_->cancel_order(b.id)) cancelled_here.insert(b.id);
        cancelled_any = true;
      }
      if (cancelled_any) {
        read = broker_->read_orderbook();
        if (!read.answered()) {
          executor_->block_entries(
              "orders left by an earlier run cannot be checked: the broker's order book gives "
              "no answer (" +
              read.error + ")");
          return false;
        }
        book = read_book(*read.answer, broker_.get());
      }

      // A lost exit sell that filled gets its row, under the child it sold; a
      // lost buy cannot be told to a trade.
      bool unsure = false;
      std::vector<const BookOrder*> lost_sells;
      for (const auto& b : book) {
        if (owner_of(b) != Owner::Ours) continue;
        if (!b.finished()) {
          unsure = true;
          continue;
        }
        if (b.filled <= 0) continue;
        if (b.side != "SELL") {
          executor_->block_entries(fmt::format(
              "the broker's order book shows a buy of ours that no order row names ({} x{}, order {}) — close it at "
              "the broker",
              b.contract, b.filled, b.id));
          return false;
        }
        lost_sells.push_back(&b);
      }
      in_time_order(lost_sells);
      // What a child still held when a sell went out: what it bought, less
      // what its other sells sold (or, not settled yet, asked to sell).
      auto left_of = [&](const Json& e) {
        SentOrder o = request_of(e);
        const BookOrder* b = find(o);
        long long left = b && b->finished() ? std::min(b->filled, o.qty) : o.qty;
        for (const auto& sell : orders().list_sells_of(o.row)) {
          const std::string status = text(sell, "status");
          if (status == "CONFIRMED") {
            left -= whole_field(sell, "quantity");
          } else if (status == "PENDING") {
            SentOrder so = request_of(sell);
            const BookOrder* sb = find(so);
            left -= sb && sb->finished() ? std::min(sb->filled, so.qty) : so.qty;
          }
        }
        return left;
      };
      for (const BookOrder* b : lost_sells) {
        // The exit sells child by child, each in parts no larger than what
        // it holds: the first child (in entry order) that held just this
        // many shares, else the first that held as many; never one that held fewer.
        const Json* exact = nullptr;
        const Json* fits = nullptr;
        for (const auto& e : entries) {
          if (bare_contract(text(e, "symbol")) != b->contract) continue;
          // Never the sell of an entry bought after it (the broker's clock
          // may run a little behind ours).
          const Instant bought = request_of(e).sent_at;
          if (b->placed_at && bought != Instant{} && *b->placed_at < bought - std::chrono::seconds(120)) continue;
          const long long left = left_of(e);
          if (!exact && left == b->quantity) exact = &e;
          if (!fits && left >= b->quantity) fits = &e;
        }
        const Json* parent = exact ? exact : fits;
        if (!parent) {
          restart_settlement_log().warning("[restart] Sell {} of {} x{} of ours has no row and no open entry of its "
                                           "contract that held as many — left as it is",
                                           b->id, b->contract, b->quantity);
          continue;
        }
        SentOrder lost;
        lost.tag = b->tag;
        lost.side = "SELL";
        lost.symbol = text(*parent, "symbol");
        lost.position_type = text(*parent, "position_type");
        lost.qty = b->quantity;
        lost.attempt = ATTEMPT_ADOPTED;
        lost.parent_row = whole_field(*parent, "id");
        lost.broker_id = b->id;
        lost.sent_at = b->placed_at.value_or(now_utc());
        const long long row = journal::open(lost, whole_field(*parent, "session_id"), "LIVE");
        if (row <= 0) {
          executor_->block_entries("the row of an exit sell found in the broker's book cannot be written");
          return false;
        }
        known.insert(b->id);
        sells.push_back(orders().get(row));
        restart_settlement_log().warning("[restart] Sell {} of {} x{} (filled {}) had no row: row {} written for it",
                                         b->id, b->contract, b->quantity, b->filled, row);
      }
      for (const auto& [id, owner] : owners) {
        if (owner == Owner::AnotherCopy || owner == Owner::RoundTrip) {
          restart_settlement_log().info("[restart] Order {} in the broker's book is {} — left to it", id,
                                        owner == Owner::AnotherCopy ? "another copy's of the program"
                                                                    : "a buy sold again that no row names");
        }
      }

      // A sell's price, as the exit prices one: the broker's, else the
      // contract's quote now.
      std::map<std::string, std::optional<double>> quotes;
      std::map<std::string, Instant> quoted_at;  // contract -> when its quote was taken
      auto price_of = [&](const BookOrder& b, const std::string& symbol) -> std::optional<std::pair<double, const char*>> {
        if (const auto p = fill_price_of(*broker_, b.id, &b)) return std::pair{*p, PRICE_FROM_BROKER};
        auto [it, fresh] = quotes.try_emplace(b.contract);
        if (fresh) {
          try {
            if (auto q = broker_->get_option_current_price(symbol); q && std::isfinite(*q) && *q > 0) {
              it->second = q;
              quoted_at[b.contract] = now_utc();
            }
          } catch (const TokenExpiredError&) {
            throw;
          } catch (const std::exception& e) {
            restart_settlement_log().debug("[restart] Quote of {} failed: {}", symbol, redact(e.what()));
          }
        }
        if (it->second) return std::pair{*it->second, PRICE_FROM_QUOTE};
        return std::nullopt;
      };

      // The stop level an entry row holds, when it holds one.
      auto stop_of = [&](long long entry_row) -> std::optional<double> {
        const Json* found = nullptr;
        for (const auto& e : entries) {
          if (whole_field(e, "id") == entry_row) found = &e;
        }
        const Json row = found ? *found : orders().get(entry_row);
        const auto it = row.find("stop_loss");
        if (it == row.end() || !it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() <= 0) {
          return std::nullopt;
        }
        return it->get<double>();
      };

      // The trade an entry row is part of: its entry's key, else the row.
      auto trade_of = [&](long long entry_row) {
        for (const auto& e : entries) {
          if (whole_field(e, "id") == entry_row) {
            const std::string key = text(e, "entry_key");
            return key.empty() ? std::to_string(entry_row) : key;
          }
        }
        const std::string key = text(orders().get(entry_row), "entry_key");
        return key.empty() ? std::to_string(entry_row) : key;
      };

      // A row of today closes now; one an earlier day left closes as of the
      // end of that day, so it never counts among today's trades.
      const std::string today = storage_time::date(0);
      auto earlier_day = [&](const Json& row) {
        const std::string day = entry_day(row);
        return !day.empty() && day < today;
      };

      // Today's rows that never got an id and no book read shows: placed or
      // not, the broker's positions say, once the grace a book may lag by is over.
      std::vector<SentOrder> unplaced;
      auto within_grace = [](const SentOrder& o) {
        return std::chrono::duration<double>(now_utc() - o.sent_at).count() < OrderExecutor::LOST_ORDER_GRACE_SECONDS;
      };
      // The broker's positions, read once a pass.
      std::optional<std::map<std::string, long long>> net;
      std::string positions_error;
      auto read_net = [&] {
        if (!net) {
          auto positions = broker_->read_positions();
          if (positions.answered()) {
            net = net_positions(*positions.answer);
          } else {
            positions_error = positions.error;
          }
        }
        return net.has_value();
      };

      // The sells an earlier run sent: what each sold.
      std::map<long long, Sold> sold_by_entry;  // entry row -> what its sells sold
      std::set<long long> sells_seen;
      // Sells of an earlier day that today's book no longer shows: what they
      // did is decided with their entry (what the broker still holds).
      std::map<long long, std::vector<SentOrder>> sent_earlier;  // entry row -> such sells
      auto count_sell = [&](const Json& row) {
        SentOrder o = request_of(row);
        if (sells_seen.count(o.row)) return true;
        sells_seen.insert(o.row);
        const std::string status = text(row, "status");
        if (status == "CONFIRMED") {
          const auto it = row.find("exit_price");
          sold_by_entry[o.parent_row].add(o.qty, it == row.end() || it->is_null() ? std::nullopt
                                                                                   : std::optional(number(row, "exit_price")));
          return true;
        }
        if (status != "PENDING") return true;
        const BookOrder* b = find(o);
        if (!b) {
          if (earlier_day(row)) {
            sent_earlier[o.parent_row].push_back(o);
            return true;
          }
          if (!o.broker_id) {
            // It may have gone out just before the end, and a book shows an
            // order seconds late: never placed only once the grace is over
            // and the positions agree (below).
            if (within_grace(o)) return false;
            unplaced.push_back(o);
            return true;
          }
          // Named but not in today's book: an earlier day's. What is held says the rest.
          journal::cancelled(o.row, "Not in the broker's order book (found at restart)");
          return true;
        }
        if (!b->finished()) return false;
        const long long filled = std::min(b->filled, o.qty);
        if (filled <= 0) {
          unfilled(o, *b);
          return true;
        }
        const auto price = price_of(*b, o.symbol);
        if (price) {
          journal::sell_filled(o.row, filled, price->first, price->second);
          if (std::string_view(price->second) == PRICE_FROM_QUOTE) {
            // The quote is read now, after the sale: the loss limit counts
            // the sell no better than a sale at the trade's stop.
            if (const auto stop = stop_of(o.parent_row)) journal::stop_loss(o.row, *stop);
            auto& q = quoted[trade_of(o.parent_row)];
            q.symbol = o.symbol;
            q.qty += filled;
            q.quote = price->first;
            q.at = quoted_at[b->contract];
            restart_settlement_log().warning("[restart] Sell {} of {} x{} filled; the broker gives no price of it: "
                                             "priced from a quote of {}",
                                             b->id, o.symbol, filled, fixed(price->first, 2));
          }
        } else {
          journal::sell_filled(o.row, filled, std::nullopt, nullptr);
          unpriced.push_back(fmt::format("{} x{}, order {}", o.symbol, filled, b->id));
          restart_settlement_log().error("[restart] Sell {} of {} x{} filled, but no price of it can be had", b->id,
                                         o.symbol, filled);
        }
        sold_by_entry[o.parent_row].add(filled, price ? std::optional(price->first) : std::nullopt);
        return true;
      };
      for (const auto& row : sells) unsure = !count_sell(row) || unsure;

      auto close_held = [&](const Held& h, std::optional<double> exit, std::optional<double> pnl, const char* reason) {
        const std::string day = entry_day(h.row);
        if (day.empty() || day >= today) {
          if (exit && pnl) {
            journal::closed(h.request.row, *exit, *pnl, reason);
          } else {
            journal::closed_unpriced(h.request.row, reason);
          }
          closed_today.push_back(h.row);
          return;
        }
        journal::closed_as_of(h.request.row, day + "T23:59:59", exit, pnl, reason);
        earlier_days.push_back(fmt::format("{} x{} of {}, {}", h.request.symbol, h.filled, day,
                                           exit && pnl ? "exit " + fixed(*exit, 2) + ", P&L " + fixed(*pnl, 2)
                                                       : std::string("no price known")));
      };

      // The entries: filled, and how much of it is still held.
      std::vector<Held> held;
      for (const auto& row : entries) {
        Held h;
        h.row = row;
        h.request = request_of(row);
        const auto sells_of_entry = orders().list_sells_of(h.request.row);
        for (const auto& sell : sells_of_entry) unsure = !count_sell(sell) || unsure;
        const BookOrder* b = find(h.request);
        if (!b) {
          // On a later day the book no longer shows an earlier day's orders,
          // and the row may lack what was kept in memory then (its id, its
          // fill): an exit sell of it shows it was bought all the same.
          const bool earlier = earlier_day(row);
          const bool open = text(row, "status") == "OPEN";
          if (!earlier && !h.request.broker_id) {
            if (within_grace(h.request)) {
              unsure = true;
            } else {
              unplaced.push_back(h.request);
            }
            continue;
          }
          if (!earlier && !open) {
            // Named but never seen filled, and not in the book: it came to nothing.
            restart_settlement_log().warning("[restart] Order {} {} is not in the broker's order book today", *h.request.broker_id,
                          h.request.symbol);
            journal::cancelled(h.request.row, "Not in the broker's order book today (found at restart)");
            continue;
          }
          // Filled on an earlier day, or maybe (no row shows it either way):
          // what the broker still holds says the rest.
          h.filled = h.request.qty;
          h.price = h.request.price;
          h.fill_known = open;
          h.maybe_bought = !open && sells_of_entry.empty();
        } else {
          if (!b->finished()) {
            unsure = true;
            continue;
          }
          h.filled = std::min(b->filled, h.request.qty);
          if (h.filled <= 0) {
            unfilled(h.request, *b);
            continue;
          }
          h.price = b->average_price > 0 ? b->average_price : h.request.price;
          journal::entry_filled(h.request.row, h.filled, h.price,
                                b->average_price > 0 ? PRICE_FROM_BROKER : PRICE_FROM_LIMIT);
        }
        h.sold = sold_by_entry[h.request.row].share_of(h.filled);
        if (h.sold.qty >= h.filled) {
          if (h.sold.unpriced > 0 || !h.fill_known) {
            close_held(h, std::nullopt, std::nullopt, CLOSED_BY_EXIT);
            restart_settlement_log().warning("[restart] Order row {} {} was sold before the restart: closed without a "
                                             "price",
                                             h.request.row, h.request.symbol);
            continue;
          }
          const double exit = Utils::round_off(h.sold.value / static_cast<double>(h.sold.qty));
          const double pnl = h.sold.value - h.price * static_cast<double>(h.filled);
          close_held(h, exit, pnl, CLOSED_BY_EXIT);
          restart_settlement_log().warning("[restart] Order row {} {} was sold before the restart: closed at {} (P&L {})", h.request.row,
                        h.request.symbol, fixed(exit, 2), fixed(pnl, 2));
          continue;
        }
        held.push_back(std::move(h));
      }
      if (unsure) {
        executor_->block_entries("orders left by an earlier run are still being settled with the broker");
        return false;
      }

      if (!unplaced.empty()) {
        if (!read_net()) {
          executor_->block_entries(
              "orders left by an earlier run cannot be checked: the broker's positions give no answer (" +
              positions_error + ")");
          return false;
        }
        for (const auto& o : unplaced) {
          const std::string contract = bare_contract(o.symbol);
          long long ours = 0;
          for (const auto& h : held) {
            if (bare_contract(h.request.symbol) == contract) ours += h.filled - h.sold.qty;
          }
          const auto it = net->find(contract);
          const long long at_broker = it == net->end() ? 0 : it->second;
          // A sell that went through leaves fewer held than the rows say; a buy, more.
          if (o.side == "SELL" ? at_broker < ours : at_broker > ours) {
            restart_settlement_log().warning("[restart] Order row {} ({} {} x{}) is not in the broker's order book, "
                                             "but the broker holds {} of it where the rows say {}: looked at again later",
                                             o.row, o.side, o.symbol, o.qty, at_broker, ours);
            // Said plainly: it may stand until the trader looks at the broker.
            executor_->block_entries(fmt::format(
                "an order of an earlier run ({} {} x{}) is not in the broker's order book, but the broker holds {} of "
                "that contract where this program's rows say {}: it may have gone through. Entries wait until the "
                "order book shows it{}",
                o.side, o.symbol, o.qty, at_broker, ours,
                o.side == "SELL" ? "; check the order at the broker"
                                 : ", or until what the rows do not show is closed at the broker"));
            return false;
          }
        }
        for (const auto& o : unplaced) {
          restart_settlement_log().info("[restart] Order row {} {} {} never reached the broker", o.row, o.side, o.symbol);
          journal::cancelled(o.row, "Never reached the broker (found at restart)");
        }
      }

      if (!held.empty()) {
        if (!read_net()) {
          executor_->block_entries(
              "a position left by an earlier run cannot be checked: the broker's positions "
              "give no answer (" +
              positions_error + ")");
          return false;
        }
        const auto& net_held = *net;
        std::map<std::string, std::vector<Held*>> by_contract;
        for (auto& h : held) by_contract[bare_contract(h.request.symbol)].push_back(&h);
        std::vector<std::string> contracts_held;
        for (auto& [contract, rows] : by_contract) {
          long long ours = 0;
          for (const auto* h : rows) ours += h->filled - h->sold.qty;
          const auto it = net_held.find(contract);
          const long long at_broker = it == net_held.end() ? 0 : it->second;
          if (at_broker <= 0) {
            // The broker is flat: it was closed there. At the price of the
            // day's other sells of it (by hand, or an order of ours the
            // book does not show), when the book prices them.
            long long qty = 0;
            double value = 0.0;
            for (const auto& b : book) {
              if (b.contract != contract || b.side != "SELL" || b.filled <= 0) continue;
              if (known.count(b.id) || owner_of(b) == Owner::AnotherCopy || owner_of(b) == Owner::RoundTrip) continue;
              if (const auto p = fill_price_of(*broker_, b.id, &b)) {
                qty += b.filled;
                value += *p * static_cast<double>(b.filled);
              }
            }
            for (const auto* h : rows) {
              if (h->maybe_bought) {
                restart_settlement_log().warning("[restart] Order row {} {} of {} is not in the broker's order book "
                                                 "today, no row shows it filled and the broker holds none of it",
                                                 h->request.row, h->request.symbol, entry_day(h->row));
                journal::cancelled(h->request.row, "Not in the broker's order book today (found at restart)");
                fate_unknown.push_back(
                    fmt::format("{} x{} of {}", h->request.symbol, h->request.qty, entry_day(h->row)));
                continue;
              }
              const long long rest = h->filled - h->sold.qty;
              // An earlier day's exit sell of ours that the book no longer
              // shows sold it (at a price nobody can tell now), not a sale
              // of today's.
              if (auto own = sent_earlier.find(h->request.row); own != sent_earlier.end()) {
                long long left = rest;
                for (const auto& o : own->second) {
                  const long long part = std::min(o.qty, left);
                  if (part > 0) {
                    journal::sell_filled(o.row, part, std::nullopt, nullptr);
                  } else {
                    journal::cancelled(o.row, "Not in the broker's order book (found at restart)");
                  }
                  left -= std::max(0LL, part);
                }
                sent_earlier.erase(own);
                close_held(*h, std::nullopt, std::nullopt, CLOSED_BY_EXIT);
                restart_settlement_log().warning("[restart] Order row {} {}: sold by an exit of an earlier day that the "
                                                 "broker's book no longer shows — closed without a price",
                                                 h->request.row, h->request.symbol);
                continue;
              }
              if (qty > 0 && h->sold.unpriced == 0 && h->fill_known) {
                const double average = value / static_cast<double>(qty);
                const double pnl = average * static_cast<double>(rest) + h->sold.value -
                                   h->price * static_cast<double>(h->filled);
                const double exit = Utils::round_off((h->sold.value + average * static_cast<double>(rest)) /
                                                     static_cast<double>(h->filled));
                close_held(*h, exit, pnl, CLOSED_ELSEWHERE);
              } else {
                close_held(*h, std::nullopt, std::nullopt, CLOSED_ELSEWHERE);
              }
              restart_settlement_log().warning("[restart] Order row {} {}: the broker holds none of it — closed", h->request.row,
                            h->request.symbol);
            }
            continue;
          }
          // The broker holds the contract of a row nothing shows bought:
          // taken for that row's only when it holds just what the rows ask
          // and a price to set a stop from is known; else it stays the
          // trader's to close, and entries wait.
          std::vector<std::string> maybe;
          bool unpriced_maybe = false;
          for (const auto* h : rows) {
            if (!h->maybe_bought) continue;
            maybe.push_back(fmt::format("{} x{} of {}", h->request.symbol, h->request.qty, entry_day(h->row)));
            unpriced_maybe = unpriced_maybe || !(h->price > 0);
          }
          if (!maybe.empty() && (at_broker != ours || unpriced_maybe)) {
            executor_->block_entries(fmt::format(
                "a position is open at the broker that this program does not manage: {} x{}. An earlier day's order "
                "row(s) whose fill was never written ({}) may have bought it, but {} — close the position at the "
                "broker",
                contract, at_broker, fmt::join(maybe, "; "),
                at_broker != ours ? fmt::format("they asked for {}, not what the broker holds", ours)
                                  : std::string("no price of it is known to set a stop from")));
            return false;
          }
          if (at_broker < ours) {
            executor_->block_entries(
                fmt::format("the broker holds {} of {} but an earlier run's rows say {} — close it at the broker",
                            at_broker, contract, ours));
            return false;
          }
          contracts_held.push_back(contract);
        }
        if (contracts_held.size() > 1) {
          executor_->block_entries(
              fmt::format("earlier runs left {} positions open ({}, {}, ...) — only one can be "
                          "managed; close them at the broker",
                          contracts_held.size(), contracts_held[0], contracts_held[1]));
          return false;
        }
        if (contracts_held.size() == 1) {
          const auto& rows = by_contract[contracts_held.front()];
          std::vector<OrderRecord> records;
          for (const auto* h : rows) {
            records.push_back(OrderRecord{h->request.row, h->request.broker_id, h->filled - h->sold.qty,
                                          h->request.symbol, h->price, "LIVE"});
          }
          if (apply_levels_) apply_levels_();
          const auto& first = rows.front()->request;
          if (!executor_->adopt_position(first.position_type, first.symbol, records)) {
            executor_->block_entries(fmt::format(
                "a position left by an earlier run ({} x{}) could not be taken over — close it at the broker",
                first.symbol, records.front().qty));
            return false;
          }
          long long qty = 0;
          std::set<std::string> trades;
          bool estimated = false;  // a row's fill was never written: its price is the order's own
          double value = 0.0;
          for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto* h = rows[i];
            qty += records[i].qty;
            value += records[i].price * static_cast<double>(records[i].qty);
            if (!h->fill_known) {
              // Its price is the order's own (a limit's, or the quote a
              // market order went out at), and its row says so.
              journal::entry_filled(h->request.row, h->filled, h->price,
                                    h->request.attempt == ATTEMPT_MARKET ? PRICE_FROM_QUOTE : PRICE_FROM_LIMIT);
              estimated = true;
            }
            if (h->sold.qty > 0)
              executor_->note_sold_before(records[i], h->sold.qty, h->sold.value,
                                          h->sold.value - h->price * static_cast<double>(h->sold.qty - h->sold.unpriced));
            if (const std::string key = text(h->row, "entry_key"); !key.empty()) trades.insert(key);
          }
          // Children of the held trades that were sold out are part of them:
          // their figures come with the trade's when the rest is sold.
          for (const auto& key : trades) {
            for (const auto& child :
                 get_db()->execute("SELECT quantity, entry_price, exit_price, pnl FROM orders WHERE entry_key = ? AND "
                                   "status = 'CLOSED' AND pnl IS NOT NULL AND exit_price IS NOT NULL",
                                   {Json(key)}).rows) {
              const long long n = whole_field(child, "quantity");
              executor_->note_trade_sold_before(n, number(child, "exit_price") * static_cast<double>(n),
                                                number(child, "pnl"),
                                                number(child, "entry_price") * static_cast<double>(n));
            }
          }
          // Reported with the held rest when it is sold.
          std::erase_if(closed_today, [&](const Json& row) { return trades.count(text(row, "entry_key")) > 0; });
          executor_->tell(
              fmt::format("A position left by an earlier run ({} {} x{}) is held at the broker: it is "
                          "now managed, with its stop and target.{}",
                          first.position_type, first.symbol, qty,
                          estimated ? fmt::format(" Its fill price was never written: the stop and target are set "
                                                  "from the order's own price, {}, an estimate.",
                                                  fixed(Utils::round_off(value / static_cast<double>(qty)), 2))
                                    : std::string()));
        }
      }
      // An earlier day's sells whose entry is still held, or was settled
      // without them, did not sell it.
      for (const auto& [entry, list] : sent_earlier) {
        for (const auto& o : list) journal::cancelled(o.row, "Not in the broker's order book (found at restart)");
      }
    }
    close_sessions();
    done_ = true;
    executor_->unblock_entries();
    return true;
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    restart_settlement_log().error("[restart] Orders of an earlier run could not be settled: {}", redact(e.what()));
    executor_->block_entries("orders left by an earlier run could not be settled");
    return false;
  }
}

void RestartSettlement::report_closed(const std::vector<Json>& rows) {
  // One trade per entry: the children closed here are told once, as their
  // entry's trade, and only once none of its children is still held.
  std::vector<std::string> keys_told;
  for (const auto& row : rows) {
    const std::string key = text(row, "entry_key");
    if (!key.empty() && std::find(keys_told.begin(), keys_told.end(), key) != keys_told.end()) continue;
    const long long id = whole_field(row, "id");
    std::vector<Json> children;
    if (key.empty()) {
      if (Json own = orders().get(id); !own.empty()) children.push_back(std::move(own));
    } else {
      children = get_db()->execute("SELECT * FROM orders WHERE entry_key = ? AND side = 'BUY'", {Json(key)}).rows;
    }
    if (!key.empty()) keys_told.push_back(key);
    bool complete = !children.empty();
    bool priced = true;
    bool quoted = false;  // a sell of it priced from a quote
    long long qty = 0;
    double pnl = 0.0, bought = 0.0, sold = 0.0;
    for (const auto& c : children) {
      const std::string status = text(c, "status");
      if (status == "PENDING" || status == "OPEN") complete = false;
      if (status != "CLOSED") continue;
      const long long n = whole_field(c, "quantity");
      qty += n;
      bought += number(c, "entry_price") * static_cast<double>(n);
      const auto exit = c.find("exit_price");
      const auto p = c.find("pnl");
      if (exit == c.end() || exit->is_null() || p == c.end() || p->is_null()) {
        priced = false;
        continue;
      }
      sold += number(c, "exit_price") * static_cast<double>(n);
      pnl += number(c, "pnl");
      quoted = quoted || !get_db()
                              ->execute("SELECT 1 FROM orders WHERE parent_id = ? AND side = 'SELL' AND "
                                        "price_source = 'QUOTE' LIMIT 1",
                                        {Json(whole_field(c, "id"))})
                              .rows.empty();
    }
    if (!complete || qty <= 0) continue;
    ClosedTrade trade;
    trade.pnl = priced ? pnl : 0.0;
    trade.won = priced && pnl > 0;
    trade.position = text(row, "position_type");
    trade.buy_price = Utils::round_off(bought / static_cast<double>(qty));
    trade.reason = text(row, "reason_to_exit");
    if (trade.reason.empty()) {
      // `row` was read before it closed; its fresh self is among the children.
      for (const auto& c : children) {
        if (whole_field(c, "id") == id) trade.reason = text(c, "reason_to_exit");
      }
    }
    trade.qty = qty;
    trade.entry_key = key;
    trade.settled = true;
    trade.exit_quoted = priced && quoted;
    executor_->report_settled_trade(trade, text(row, "symbol"),
                                    priced ? std::optional(sold / static_cast<double>(qty)) : std::nullopt);
  }
}

void RestartSettlement::close_sessions() {
  try {
    const auto rows = get_db()
                          ->execute(
                              "SELECT id FROM trade_sessions WHERE ended_at IS NULL AND EXISTS "
                              "(SELECT 1 FROM orders WHERE orders.session_id = trade_sessions.id) ORDER BY id")
                          .rows;
    for (const auto& s : rows) {
      const long long id = whole_field(s, "id");
      if (id == own_session_ || (startup_session_ && id == *startup_session_)) continue;
      const auto totals = orders().session_trades(id).value_or(OrderCRUD::TradeTotals{});
      sessions().close(id, totals.total_pnl, totals.trades, totals.winners, totals.losers,
                       "Closed at restart: the run ended without closing its session");
      restart_settlement_log().info("[restart] Session {} of an earlier run closed (pnl={})", id,
                                    fixed(totals.total_pnl, 2));
    }
    // A trade that closed after its session did (a position this or a later
    // run took over) is its session's: that session's totals are made again.
    // Closed today is written today: a row an earlier day left closes as of
    // that day, before today and maybe before its session's end, but is
    // written now, after both.
    const std::string today = storage_time::date(0) + "T00:00:00";
    const auto late = get_db()
                          ->execute(
                              "SELECT DISTINCT s.id AS id FROM orders o JOIN trade_sessions s ON s.id = o.session_id "
                              "WHERE o.status = 'CLOSED' AND s.ended_at IS NOT NULL AND "
                              "(o.exited_at >= ? OR o.updated_at >= ?) AND "
                              "(o.exited_at >= s.ended_at OR o.updated_at >= s.ended_at) ORDER BY s.id",
                              {Json(today), Json(today)})
                          .rows;
    for (const auto& s : late) {
      const long long id = whole_field(s, "id");
      if (id == own_session_ || (startup_session_ && id == *startup_session_)) continue;
      const auto totals = orders().session_trades(id);
      if (!totals) continue;
      sessions().set_totals(id, totals->total_pnl, totals->trades, totals->winners, totals->losers);
      restart_settlement_log().info("[restart] Session {} totals made again for a trade it left open (pnl={})", id,
                                    fixed(totals->total_pnl, 2));
    }
  } catch (const std::exception& e) {
    restart_settlement_log().error("[restart] Sessions of earlier runs could not be closed: {}", redact(e.what()));
  }
}

}  // namespace kestrelvane

#include "trade/order_journal.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "Utils/clock.h"
#include "Utils/date_time.h"
#include "Utils/value.h"
#include "Utils/logging.h"
#include "broker/BaseBroker.h"
#include "db/connector.h"
#include "db/records_crud.h"
#include "db/storage_time.h"

namespace kestrelvane {

namespace {

const Logger& order_journal_log() {
  static const Logger log = get_logger("trade.order_journal");
  return log;
}

// How much earlier than our stamp of the send a broker may stamp the order's
// entry: its clock is not ours. Only rows of ours that no journal row names
// are looked at, so the slack is generous.
constexpr auto SEND_CLOCK_SLACK = std::chrono::seconds(120);

std::string text_at(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = row.find(k);
    if (it == row.end() || it->is_null()) continue;
    if (it->is_string()) {
      if (!it->get_ref<const std::string&>().empty()) return it->get<std::string>();
      continue;
    }
    return py_str(*it);
  }
  return "";
}

// A finite number of the first key that holds one (numeric text too).
std::optional<double> number_at(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = row.find(k);
    if (it == row.end() || it->is_null() || it->is_boolean()) continue;
    if (auto v = to_decimal(*it); v && std::isfinite(*v)) return v;
  }
  return std::nullopt;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string bare_contract(std::string_view symbol) {
  const auto at = symbol.find_last_of(":|");
  return std::string(at == std::string_view::npos ? symbol : symbol.substr(at + 1));
}

BrokerRead<std::vector<Json>> read_orderbook_of(BaseBroker& broker) {
  try {
    return broker.read_orderbook();
  } catch (const std::exception& e) {
    return BrokerRead<std::vector<Json>>::failed(e.what());
  }
}

BookOrder read_book_order(const Json& row, const BaseBroker* broker) {
  BookOrder b;
  if (!row.is_object()) return b;
  b.id = text_at(row, {"order_id", "id"});
  b.contract = bare_contract(text_at(row, {"tradingsymbol", "symbol"}));
  const std::string side = upper(text_at(row, {"transaction_type", "side"}));
  b.side = side == "B" || side == "1" ? "BUY" : side == "S" || side == "-1" ? "SELL" : side;
  b.status = upper(text_at(row, {"status"}));
  if (b.status != "COMPLETE" && b.status != "CANCELLED" && b.status != "REJECTED") b.status = "OPEN";
  b.tag = text_at(row, {"client_tag"});
  b.reason = text_at(row, {"status_message", "rejreason", "rejection_reason", "message", "text"});
  const auto quantity = number_at(row, {"quantity", "qty"});
  b.quantity = quantity ? checked_whole<long long>(*quantity).value_or(0) : 0;
  const auto filled = number_at(row, {"filled_quantity"});
  const auto filled_whole = filled ? checked_whole<long long>(*filled) : std::nullopt;
  b.filled = filled_whole ? *filled_whole : (b.status == "COMPLETE" ? b.quantity : 0);
  if (b.status == "COMPLETE" && b.filled <= 0) b.filled = b.quantity;
  b.average_price = std::max(0.0, number_at(row, {"average_price"}).value_or(0.0));
  if (const auto t = DateTime::parse_iso(text_at(row, {"placed_at"}))) b.placed_at = t->instant();
  b.own = broker && broker->is_own_order_row(row);
  return b;
}

std::vector<BookOrder> read_book(const std::vector<Json>& rows, const BaseBroker* broker) {
  std::vector<BookOrder> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    if (r.is_object()) out.push_back(read_book_order(r, broker));
  }
  return out;
}

const BookOrder* find_in_book(const std::vector<BookOrder>& book, const SentOrder& sent, bool echoes_tags,
                              const std::set<std::string>& known_ids) {
  if (sent.broker_id) {
    for (const auto& b : book) {
      if (b.id == *sent.broker_id) return &b;
    }
    return nullptr;
  }
  if (echoes_tags) {
    if (sent.tag.empty()) return nullptr;
    for (const auto& b : book) {
      if (b.tag == sent.tag && !b.id.empty()) return &b;
    }
    return nullptr;
  }
  // Without a tag the row must be ours beyond doubt: our mark, this contract,
  // side and quantity, entered since the request went out, and no order we
  // already know. Two candidates cannot be told apart: nothing.
  const std::string contract = bare_contract(sent.symbol);
  const BookOrder* found = nullptr;
  for (const auto& b : book) {
    if (!b.own || b.id.empty() || known_ids.count(b.id)) continue;
    if (b.contract != contract || b.side != sent.side || b.quantity != sent.qty) continue;
    if (!b.placed_at || *b.placed_at < sent.sent_at - SEND_CLOCK_SLACK) continue;
    if (found) return nullptr;
    found = &b;
  }
  return found;
}

EndedOrder settle_ended_order(BaseBroker& broker, const OrderRecord& record) {
  EndedOrder out;
  if (!record.broker_id) return out;
  const auto read = read_orderbook_of(broker);
  if (!read.answered()) return out;
  for (const auto& raw : *read.answer) {
    const BookOrder b = read_book_order(raw, &broker);
    if (b.id != *record.broker_id) continue;
    if (!b.finished()) return out;
    out.known = true;
    const long long filled = std::min(b.filled, record.qty);
    if (filled <= 0) {
      if (b.status == "REJECTED") {
        journal::rejected(record.id, b.reason.empty() ? "Rejected by broker" : b.reason);
      } else {
        journal::cancelled(record.id, "Cancelled at the broker");
      }
      return out;
    }
    OrderRecord kept = record;
    kept.qty = filled;
    double price = b.average_price;
    if (!(price > 0)) {
      try {
        if (auto p = broker.get_fill_price(*record.broker_id); p && std::isfinite(*p) && *p > 0) price = *p;
      } catch (const std::exception&) {
        price = 0.0;
      }
    }
    if (price > 0) kept.price = price;
    journal::entry_filled(record.id, filled, kept.price, price > 0 ? PRICE_FROM_BROKER : PRICE_FROM_LIMIT);
    out.filled = kept;
    return out;
  }
  return out;
}

namespace journal {

namespace {

// Pauses between the catch-up's tries while the database refuses writes.
constexpr double CATCH_UP_FIRST_SECONDS = 2.0;
constexpr double CATCH_UP_MAX_SECONDS = 120.0;

// A write the database refused, kept until it takes it: what to write, not
// code, so it can be listed, told and stamped with its own time.
struct Kept {
  KeptWrite info;
  OrderCRUD::JournalRow insert;           // Open
  std::string text;                       // Named: the broker id; else the reason
  std::optional<std::string> broker_id;   // Confirmed
  long long qty = 0;                      // fills
  double price = 0.0;                     // fills; Closed: the exit price; StopLoss: the stop
  bool priced = true;                     // SellFilled: `price` is known
  double pnl = 0.0;                       // Closed
  std::string source;                     // fills
  std::string exited_at;                  // ClosedAsOf
  std::optional<double> exit_as_of, pnl_as_of;
};

struct State {
  std::mutex mutex;
  std::deque<Kept> kept;
  std::map<long long, long long> written;  // stand-in id -> its row, once written
  long long next_stand_in = -2;
  bool refusing = false;
  double next_try = 0.0;  // epoch seconds
  double backoff = 0.0;
  HealthListener listener;
  int listener_id = 0;
};

State& journal_state() {
  static State s;
  return s;
}
std::atomic<std::size_t> kept_count{0};
std::atomic<std::uint64_t> made_count{0};

std::mutex hook_mutex;
std::function<void(const WritePoint&)> hook;

void at(Write write, Phase phase, long long row, std::string_view attempt = {}) {
  std::function<void(const WritePoint&)> h;
  {
    std::lock_guard lk(hook_mutex);
    h = hook;
  }
  if (h) h(WritePoint{write, phase, row, attempt});
}

// The written row of `row` (itself when it is one); 0 while a stand-in waits.
long long target_of(State& s, long long row) {
  if (row > 0) return row;
  const auto it = s.written.find(row);
  return it == s.written.end() ? 0 : it->second;
}

// Whether the database took a write (`ok`) changes the episode: what to tell.
std::optional<bool> note(State& s, bool ok) {
  if (ok == !s.refusing) return std::nullopt;
  s.refusing = !ok;
  return s.refusing;
}

std::string order_text(const std::string& side, const std::string& symbol, long long qty,
                       const std::optional<std::string>& broker_id) {
  return fmt::format("{} {} x{}{}", side, symbol, qty, broker_id ? " (order " + *broker_id + ")" : "");
}

// The order a kept write belongs to, as the user reads it: from the kept
// insert of a stand-in, else from the row (the database may still read).
std::string order_of(State& s, long long row) {
  for (const auto& k : s.kept) {
    if (k.info.write == Write::Open && k.info.row == row) return k.info.order;
  }
  const long long target = target_of(s, row);
  if (target > 0) {
    try {
      const Json r = orders().get(target);
      if (r.is_object() && r.contains("symbol")) {
        const auto id = r.value("broker_order_id", Json());
        return order_text(r.value("side", std::string("BUY")), r.value("symbol", std::string()),
                          r.value("quantity", 0LL), id.is_string() ? std::optional(id.get<std::string>()) : std::nullopt);
      }
    } catch (const std::exception&) {
      // Named by its row below.
    }
  }
  return fmt::format("order row {}", row);
}

std::optional<std::string> reason_of(const Kept& k) {
  return k.text.empty() ? std::nullopt : std::optional<std::string>(k.text);
}

bool make(State& s, const Kept& k, long long row) {
  const std::optional<std::string> when = k.info.at;
  switch (k.info.write) {
    case Write::Open: {
      const long long written = orders().journal(k.insert);
      if (written <= 0) return false;
      s.written[k.info.row] = written;
      return true;
    }
    case Write::Named: return row > 0 && orders().name_order(row, k.text, nullptr, when);
    case Write::EntryFilled: return row > 0 && orders().record_entry_fill(row, k.qty, k.price, k.source, nullptr, when);
    case Write::SellFilled:
      return row > 0 && orders().confirm_sell(row, k.qty, k.priced ? std::optional(k.price) : std::nullopt,
                                              k.source, nullptr, when);
    case Write::Rejected: return row > 0 && orders().reject(row, reason_of(k), nullptr, when);
    case Write::Cancelled: return row > 0 && orders().cancel(row, reason_of(k), nullptr, when);
    case Write::Confirmed: return row > 0 && orders().confirm(row, k.broker_id, nullptr, when);
    case Write::StopLoss: return row > 0 && orders().update_stop_loss(row, k.price);
    case Write::Closed: return row > 0 && orders().close_order(row, k.price, k.pnl, k.text, nullptr, when);
    case Write::ClosedUnpriced: return row > 0 && orders().close_unpriced(row, k.text, nullptr, when);
    case Write::ClosedAsOf:
      return row > 0 && orders().close_as_of(row, k.exited_at, k.exit_as_of, k.pnl_as_of, k.text);
    case Write::Split: return false;  // never kept: a refused split keeps the child's fill instead
  }
  return false;
}

// Tries the kept writes in order; a refused one holds back the later ones of
// its row. A refused first try ends the pass: the database still refuses, and
// every further try would only log the same failure. Whether any was made.
bool replay(State& s) {
  bool any = false;
  std::set<long long> held;
  for (auto it = s.kept.begin(); it != s.kept.end();) {
    if (held.count(it->info.row)) {
      ++it;
      continue;
    }
    if (make(s, *it, target_of(s, it->info.row))) {
      any = true;
      made_count.fetch_add(1);
      it = s.kept.erase(it);
      continue;
    }
    if (!any) break;
    held.insert(it->info.row);
    ++it;
  }
  kept_count.store(s.kept.size());
  if (s.kept.empty()) {
    s.backoff = 0.0;
  } else {
    s.backoff = s.backoff <= 0 ? CATCH_UP_FIRST_SECONDS : std::min(s.backoff * 2, CATCH_UP_MAX_SECONDS);
    s.next_try = epoch_seconds_now() + s.backoff;
  }
  if (any) order_journal_log().info("[journal] Order rows kept in memory written ({} still waiting)", s.kept.size());
  return any;
}

void tell(State& s, std::optional<bool> refusing) {
  if (!refusing) return;
  HealthListener listener;
  {
    std::lock_guard lk(s.mutex);
    listener = s.listener;
  }
  if (!listener) return;
  try {
    listener(*refusing);
  } catch (const std::exception& e) {
    order_journal_log().warning("[journal] Health listener failed: {}", e.what());
  }
}

void keep(State& s, Kept k) {
  if (k.info.order.empty()) k.info.order = order_of(s, k.info.row);
  if (k.info.write == Write::StopLoss) {
    // Only the newest stop matters, and nothing else writes that column.
    for (auto& waiting : s.kept) {
      if (waiting.info.write == Write::StopLoss && waiting.info.row == k.info.row) {
        waiting = std::move(k);
        return;
      }
    }
  }
  s.kept.push_back(std::move(k));
  kept_count.store(s.kept.size());
  if (s.backoff <= 0) s.next_try = epoch_seconds_now() + CATCH_UP_FIRST_SECONDS;
}

// `k` for its row now, unless earlier writes of that row wait; kept when the
// database refuses it. True when made now.
bool write_row(Kept k) {
  const long long row = k.info.row;
  if (row == 0 || row == -1) return false;
  k.info.at = storage_time::stamp();
  State& s = journal_state();
  std::optional<bool> told;
  bool done = false;
  {
    std::lock_guard lk(s.mutex);
    const bool waits = std::any_of(s.kept.begin(), s.kept.end(), [&](const Kept& w) { return w.info.row == row; });
    const long long target = waits ? 0 : target_of(s, row);
    if (target > 0) {
      at(k.info.write, Phase::Before, target);
      done = make(s, k, target);
      at(k.info.write, Phase::After, target);
      told = note(s, done);
    }
    if (!done) {
      order_journal_log().warning("[journal] Row {} not written now: kept to be written when the database takes writes",
                                  row);
      keep(s, std::move(k));
    } else if (!s.kept.empty()) {
      replay(s);
    }
  }
  tell(s, told);
  return done;
}

Kept for_row(Write write, long long row) {
  Kept k;
  k.info.write = write;
  k.info.row = row;
  return k;
}

OrderCRUD::JournalRow journal_row(const SentOrder& o, long long session_id, const std::string& mode,
                                  std::optional<double> stop_loss, std::optional<double> take_profit) {
  OrderCRUD::JournalRow row;
  row.session_id = session_id;
  row.symbol = o.symbol;
  row.position_type = o.position_type.empty() ? "UNKNOWN" : o.position_type;
  row.quantity = o.qty;
  row.side = o.side;
  row.mode = mode;
  row.attempt = o.attempt;
  if (!o.tag.empty()) row.order_tag = o.tag;
  row.broker_order_id = o.broker_id;
  if (o.side == "BUY" && o.price > 0) row.entry_price = o.price;
  if (o.parent_row > 0) row.parent_id = o.parent_row;
  if (o.side == "BUY" && !o.entry_key.empty()) row.entry_key = o.entry_key;
  row.stop_loss = stop_loss;
  row.take_profit = take_profit;
  // Stamped when the request went out (the book's entry time is matched to it).
  row.at = storage_time::stamp(o.sent_at == Instant{} ? now_utc() : o.sent_at);
  return row;
}

// The insert of a new row; its id or -1.
long long insert(const OrderCRUD::JournalRow& row) {
  State& s = journal_state();
  std::optional<bool> told;
  long long id = -1;
  {
    std::lock_guard lk(s.mutex);
    at(Write::Open, Phase::Before, 0, row.attempt);
    id = orders().journal(row);
    at(Write::Open, Phase::After, id, row.attempt);
    told = note(s, id > 0);
    if (id > 0 && !s.kept.empty()) replay(s);
  }
  tell(s, told);
  return id;
}

}  // namespace

long long open(const SentOrder& o, long long session_id, const std::string& mode, std::optional<double> stop_loss,
               std::optional<double> take_profit) {
  const long long id = insert(journal_row(o, session_id, mode, stop_loss, take_profit));
  if (id <= 0) order_journal_log().error("[journal] {} {} x{} not written: the order is not sent", o.side, o.symbol, o.qty);
  return id;
}

long long open_exit(const SentOrder& o, long long session_id, const std::string& mode) {
  const auto row = journal_row(o, session_id, mode, std::nullopt, std::nullopt);
  const long long id = insert(row);
  if (id > 0) return id;
  State& s = journal_state();
  std::lock_guard lk(s.mutex);
  const long long stand_in = s.next_stand_in--;
  Kept k = for_row(Write::Open, stand_in);
  k.insert = row;
  k.info.at = *row.at;
  k.info.order = order_text(o.side, o.symbol, o.qty, o.broker_id);
  keep(s, std::move(k));
  order_journal_log().warning(
      "[journal] {} {} x{} not written: sent all the same (it reduces risk); its row is kept until the database "
      "takes writes",
      o.side, o.symbol, o.qty);
  return stand_in;
}

void named(const SentOrder& o, const std::string& broker_id) {
  Kept k = for_row(Write::Named, o.row);
  k.text = broker_id;
  {
    // The kept insert of a stand-in names the order for the user from now on.
    State& s = journal_state();
    std::lock_guard lk(s.mutex);
    for (auto& w : s.kept) {
      if (w.info.write == Write::Open && w.info.row == o.row)
        w.info.order = order_text(o.side, o.symbol, o.qty, broker_id);
    }
  }
  write_row(std::move(k));
}

void entry_filled(long long row, long long qty, double price, const char* source) {
  Kept k = for_row(Write::EntryFilled, row);
  k.qty = qty;
  k.price = price;
  k.source = source;
  write_row(std::move(k));
}

void sell_filled(long long row, long long qty, std::optional<double> price, const char* source) {
  Kept k = for_row(Write::SellFilled, row);
  k.qty = qty;
  k.priced = price.has_value();
  k.price = price.value_or(0.0);
  if (price && source) k.source = source;
  write_row(std::move(k));
}

void rejected(long long row, const std::string& reason) {
  Kept k = for_row(Write::Rejected, row);
  k.text = reason;
  write_row(std::move(k));
}

bool cancelled(long long row, const std::string& reason) {
  Kept k = for_row(Write::Cancelled, row);
  k.text = reason;
  return write_row(std::move(k));
}

bool confirmed(long long row, const std::optional<std::string>& broker_id) {
  Kept k = for_row(Write::Confirmed, row);
  k.broker_id = broker_id;
  return write_row(std::move(k));
}

bool stop_loss(long long row, double stop) {
  Kept k = for_row(Write::StopLoss, row);
  k.price = stop;
  return write_row(std::move(k));
}

bool closed(long long row, double exit_price, double pnl, const std::string& reason) {
  Kept k = for_row(Write::Closed, row);
  k.price = exit_price;
  k.pnl = pnl;
  k.text = reason;
  return write_row(std::move(k));
}

void closed_unpriced(long long row, const std::string& reason) {
  Kept k = for_row(Write::ClosedUnpriced, row);
  k.text = reason;
  write_row(std::move(k));
}

void closed_as_of(long long row, const std::string& exited_at, std::optional<double> exit_price,
                  std::optional<double> pnl, const std::string& reason) {
  Kept k = for_row(Write::ClosedAsOf, row);
  k.exited_at = exited_at;
  k.exit_as_of = exit_price;
  k.pnl_as_of = pnl;
  k.text = reason;
  write_row(std::move(k));
}

long long split(long long row, const std::string& reason, const SentOrder& part, long long session_id,
                const std::string& mode, std::optional<double> stop_loss, std::optional<double> take_profit,
                double price, const char* source) {
  const auto fields = journal_row(part, session_id, mode, stop_loss, take_profit);
  State& s = journal_state();
  std::optional<bool> told;
  long long id = -1;
  {
    std::lock_guard lk(s.mutex);
    const bool waits = std::any_of(s.kept.begin(), s.kept.end(), [&](const Kept& k) { return k.info.row == row; });
    if (row > 0 && !waits) {
      at(Write::Split, Phase::Before, row, fields.attempt);
      try {
        id = get_db()->connection([&](Connection&) {
          const long long made = orders().journal(fields);
          if (made <= 0) throw std::runtime_error("the PARTIAL row was refused");
          at(Write::Split, Phase::Within, made, fields.attempt);
          if (!orders().record_entry_fill(made, part.qty, price, source) || !orders().cancel(row, reason))
            throw std::runtime_error("the split was refused");
          return made;
        });
      } catch (const std::exception& e) {
        order_journal_log().warning("[journal] Split of row {} not written: {}", row, e.what());
        id = -1;
      }
      at(Write::Split, Phase::After, id > 0 ? id : row, fields.attempt);
      told = note(s, id > 0);
      if (id > 0 && !s.kept.empty()) replay(s);
    }
  }
  tell(s, told);
  if (id > 0) return id;
  // The child's own row stays its order's one live row, with the fill.
  entry_filled(row, part.qty, price, source);
  return row;
}

bool catch_up(bool now) {
  if (kept_count.load() == 0) return true;
  State& s = journal_state();
  std::optional<bool> told;
  bool left = false;
  {
    std::lock_guard lk(s.mutex);
    if (s.kept.empty()) return true;
    if (!now && epoch_seconds_now() < s.next_try) return false;
    const bool any = replay(s);
    if (any) told = note(s, true);
    left = !s.kept.empty();
  }
  tell(s, told);
  return !left;
}

std::size_t kept_writes() { return kept_count.load(); }
std::uint64_t kept_writes_made() { return made_count.load(); }

std::vector<KeptWrite> kept() {
  State& s = journal_state();
  std::lock_guard lk(s.mutex);
  std::vector<KeptWrite> out;
  out.reserve(s.kept.size());
  for (const auto& k : s.kept) out.push_back(k.info);
  return out;
}

std::vector<std::string> kept_orders() {
  std::vector<std::string> out;
  for (const auto& k : kept()) {
    if (std::find(out.begin(), out.end(), k.order) == out.end()) out.push_back(k.order);
  }
  return out;
}

int set_health_listener(HealthListener listener) {
  State& s = journal_state();
  std::lock_guard lk(s.mutex);
  s.listener = std::move(listener);
  return ++s.listener_id;
}

void clear_health_listener(int id) {
  State& s = journal_state();
  std::lock_guard lk(s.mutex);
  if (s.listener_id == id) s.listener = nullptr;
}

void set_write_hook(std::function<void(const WritePoint&)> h, ResetKey) {
  std::lock_guard lk(hook_mutex);
  hook = std::move(h);
}

void reset(ResetKey key) {
  set_write_hook(nullptr, key);
  State& s = journal_state();
  std::lock_guard lk(s.mutex);
  s.kept.clear();
  s.written.clear();
  s.next_stand_in = -2;
  s.refusing = false;
  s.next_try = 0.0;
  s.backoff = 0.0;
  s.listener = nullptr;
  kept_count.store(0);
}

}  // namespace journal

}  // namespace kestrelvane

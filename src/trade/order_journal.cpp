#include "trade/order_journal.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "Utils/clock.h"
#include "Utils/date_time.h"
#include "Utils/errors.h"
#include "Utils/value.h"
#include "Utils/logging.h"
#include "Utils/redact.h"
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

std::map<std::string, long long> net_positions(const std::vector<Json>& rows) {
  const auto text = [](const Json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::map<std::string, long long> net;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    std::string symbol;
    for (const char* k : {"tradingsymbol", "tsym", "tradingSymbol", "trading_symbol", "Tsym", "symbol"}) {
      if (symbol = text(row, k); !symbol.empty()) break;
    }
    if (symbol.empty()) continue;
    long long qty = 0;
    for (const char* k : {"netqty", "netQty", "net_quantity", "Netqty", "quantity"}) {
      if (auto it = row.find(k); it != row.end() && !it->is_null()) {
        const auto n = to_decimal(*it);
        qty = n ? checked_whole<long long>(*n).value_or(0) : 0;
        break;
      }
    }
    net[bare_contract(symbol)] += qty;
  }
  return net;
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

std::optional<double> fill_price_of(BaseBroker& broker, const std::string& broker_id, const BookOrder* row) {
  if (row && row->average_price > 0) return row->average_price;
  try {
    if (auto p = broker.get_fill_price(broker_id); p && std::isfinite(*p) && *p > 0) return p;
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    order_journal_log().debug("[fill] get_fill_price({}) failed: {}", broker_id, redact(e.what()));
  }
  return std::nullopt;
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
    std::optional<double> price;
    try {
      price = fill_price_of(broker, b.id, &b);
    } catch (const TokenExpiredError&) {
      // The fill is written now all the same, at its limit price.
    }
    if (price) kept.price = *price;
    journal::entry_filled(record.id, filled, kept.price, price ? PRICE_FROM_BROKER : PRICE_FROM_LIMIT);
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
  long long into = 0;                     // Folded: the row kept in its place
};

// What became of one write: it went in, the database refused it for now, or
// the database will never take it.
enum class Outcome { Made, Refused, Never };

struct State {
  std::mutex mutex;
  std::deque<Kept> kept;
  std::map<long long, long long> written;  // stand-in id -> its row, once written
  std::set<long long> abandoned;           // stand-ins whose row the database will never take
  long long next_stand_in = -2;
  bool refusing = false;
  double next_try = 0.0;  // epoch seconds
  double backoff = 0.0;
  double refused_at = 0.0;  // epoch seconds of the last catch-up the database refused
  HealthListener listener;
  FaultListener on_fault;
  int listener_id = 0;
  std::set<std::string> faults_told;  // failures the fault listener heard of
  SessionSource session_source;
  int session_source_id = 0;
};

State& journal_state() {
  static State s;
  return s;
}
std::atomic<std::size_t> kept_count{0};
std::atomic<std::uint64_t> made_count{0};
std::atomic<std::size_t> sessionless_count{0};  // kept inserts without a session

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

// What a write under the lock leaves to tell once the lock is let go.
struct Told {
  std::optional<bool> refusing;
  std::vector<std::string> faults;
};

// The written row of `row` (itself when it is one); 0 while a stand-in waits.
long long target_of(State& s, long long row) {
  if (row > 0) return row;
  const auto it = s.written.find(row);
  return it == s.written.end() ? 0 : it->second;
}

// Whether a write was answered (`ok`: taken, or never to be taken) changes
// the episode: what to tell. It ends only once every kept write went in.
std::optional<bool> note(State& s, bool ok) {
  if (!ok) {
    if (s.refusing) return std::nullopt;
    s.refusing = true;
    return true;
  }
  if (!s.refusing || !s.kept.empty()) return std::nullopt;
  s.refusing = false;
  return false;
}

Outcome outcome_of(bool ok) {
  if (ok) return Outcome::Made;
  return write_refused_for_now(last_write_failure().code) ? Outcome::Refused : Outcome::Never;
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

// A write the database will never take, for the user: said once per kind of
// failure (the log has each).
void fault(State& s, Told& told, Write write, const std::string& order, bool sell, const std::string& error) {
  std::string text;
  if (write == Write::Open) {
    text = fmt::format("The order row of {} cannot be written: {}. The database will not take this row{}", order, error,
                       sell ? "; the sell goes to the broker all the same." : ", so the order is not sent.");
  } else {
    text = fmt::format("A change to the order row of {} cannot be written: {}. The database will not take it; the "
                       "row keeps what it said before.",
                       order, error);
  }
  order_journal_log().error("[journal] {}", text);
  if (s.faults_told.insert(error).second) told.faults.push_back(std::move(text));
}

std::optional<std::string> reason_of(const Kept& k) {
  return k.text.empty() ? std::nullopt : std::optional<std::string>(k.text);
}

Outcome make(State& s, const Kept& k, long long row) {
  const std::optional<std::string> when = k.info.at;
  // A write for a row not written yet waits for it.
  if (k.info.write != Write::Open && row <= 0) return Outcome::Refused;
  switch (k.info.write) {
    case Write::Open: {
      // A row without a session waits for one: the schema would refuse it.
      if (k.insert.session_id <= 0) return Outcome::Refused;
      const long long written = orders().journal(k.insert);
      if (written <= 0) return outcome_of(false);
      s.written[k.info.row] = written;
      return Outcome::Made;
    }
    case Write::Named: return outcome_of(orders().name_order(row, k.text, nullptr, when));
    case Write::EntryFilled:
      return outcome_of(orders().record_entry_fill(row, k.qty, k.price, k.source, nullptr, when));
    case Write::SellFilled:
      return outcome_of(
          orders().confirm_sell(row, k.qty, k.priced ? std::optional(k.price) : std::nullopt, k.source, nullptr, when));
    case Write::Rejected: return outcome_of(orders().reject(row, reason_of(k), nullptr, when));
    case Write::Cancelled: return outcome_of(orders().cancel(row, reason_of(k), nullptr, when));
    case Write::Confirmed: return outcome_of(orders().confirm(row, k.broker_id, nullptr, when));
    case Write::StopLoss: return outcome_of(orders().update_stop_loss(row, k.price));
    case Write::Closed: return outcome_of(orders().close_order(row, k.price, k.pnl, k.text, nullptr, when));
    case Write::ClosedUnpriced: return outcome_of(orders().close_unpriced(row, k.text, nullptr, when));
    case Write::ClosedAsOf:
      return outcome_of(orders().close_as_of(row, k.exited_at, k.exit_as_of, k.pnl_as_of, k.text));
    case Write::Folded: {
      // The row kept in its place is stamped: it must exist first, unless it never will.
      const long long into = target_of(s, k.into);
      if (into <= 0 && !s.abandoned.count(k.into)) return Outcome::Refused;
      return outcome_of(orders().drop_refused_sell(row, into, nullptr, when));
    }
    case Write::Split: return Outcome::Refused;  // never kept: a refused split keeps the child's fill instead
  }
  return Outcome::Refused;
}

void count_sessionless(const State& s) {
  sessionless_count.store(static_cast<std::size_t>(std::count_if(s.kept.begin(), s.kept.end(), [](const Kept& k) {
    return k.info.write == Write::Open && k.insert.session_id <= 0;
  })));
}

// Forgets what waits for `row`, whose row the database will never take: none
// of it could ever be written.
void abandon(State& s, long long row) {
  s.abandoned.insert(row);
  s.kept.erase(std::remove_if(s.kept.begin(), s.kept.end(), [row](const Kept& k) { return k.info.row == row; }),
               s.kept.end());
  kept_count.store(s.kept.size());
  count_sessionless(s);
}

// Tries the kept writes in order; a refused one holds back the later ones of
// its row, and one the database will never take is told and dropped. A
// refused first try ends the pass: the database still refuses, and every
// further try would only log the same failure. Whether any was answered.
bool replay(State& s, Told& told) {
  bool answered = false;
  bool any = false;
  std::set<long long> held;
  for (std::size_t i = 0; i < s.kept.size();) {
    const Kept& k = s.kept[i];
    if (held.count(k.info.row)) {
      ++i;
      continue;
    }
    const Outcome outcome = make(s, k, target_of(s, k.info.row));
    if (outcome == Outcome::Made) {
      answered = any = true;
      made_count.fetch_add(1);
      s.kept.erase(s.kept.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (outcome == Outcome::Never) {
      answered = true;
      const long long row = k.info.row;
      const bool insert = k.info.write == Write::Open;
      fault(s, told, k.info.write, k.info.order, insert && k.insert.side == "SELL", last_write_failure().what);
      s.kept.erase(s.kept.begin() + static_cast<std::ptrdiff_t>(i));
      if (insert) abandon(s, row);
      continue;
    }
    if (!answered) {
      s.refused_at = epoch_seconds_now();
      break;
    }
    held.insert(k.info.row);
    ++i;
  }
  kept_count.store(s.kept.size());
  count_sessionless(s);
  if (s.kept.empty()) {
    s.backoff = 0.0;
  } else {
    s.backoff = s.backoff <= 0 ? CATCH_UP_FIRST_SECONDS : std::min(s.backoff * 2, CATCH_UP_MAX_SECONDS);
    s.next_try = epoch_seconds_now() + s.backoff;
  }
  if (any) order_journal_log().info("[journal] Order rows kept in memory written ({} still waiting)", s.kept.size());
  return answered;
}

void tell(State& s, const Told& told) {
  if (!told.refusing && told.faults.empty()) return;
  HealthListener listener;
  FaultListener on_fault;
  {
    std::lock_guard lk(s.mutex);
    listener = s.listener;
    on_fault = s.on_fault;
  }
  try {
    if (on_fault)
      for (const auto& text : told.faults) on_fault(text);
    if (told.refusing && listener) listener(*told.refusing);
  } catch (const std::exception& e) {
    order_journal_log().warning("[journal] Health listener failed: {}", e.what());
  }
}

// The end of a write that answered `outcome` (the lock held): a database that
// answered is given the kept writes at once.
void end_write(State& s, Told& told, Outcome outcome) {
  if (outcome != Outcome::Refused) {
    if (!s.kept.empty()) replay(s, told);
    told.refusing = note(s, true);
  } else {
    told.refusing = note(s, false);
  }
}

// The session source's answer (outside the lock); 0 when there is none.
long long ask_session_source(State& s) {
  SessionSource source;
  {
    std::lock_guard lk(s.mutex);
    source = s.session_source;
  }
  if (!source) return 0;
  try {
    return std::max(0LL, source());
  } catch (const std::exception& e) {
    order_journal_log().warning("[journal] No session for the order rows: {}", e.what());
    return 0;
  }
}

// What the session source said during one write. It may try to make a
// session row: while the database refuses writes, each ask is a failed
// insert and an ERROR line, so a write asks once.
using SourceAnswer = std::optional<long long>;

// The session for a row: the given one, else the source's.
long long session_now(State& s, long long given, SourceAnswer& asked) {
  if (given > 0) return given;
  if (!asked) asked = ask_session_source(s);
  return *asked;
}

// Kept inserts made without a session take one as soon as there is one.
void give_kept_rows_a_session(State& s, SourceAnswer& asked) {
  if (sessionless_count.load() == 0) return;
  const long long session = session_now(s, 0, asked);
  if (session <= 0) return;
  std::lock_guard lk(s.mutex);
  for (auto& k : s.kept) {
    if (k.info.write == Write::Open && k.insert.session_id <= 0) k.insert.session_id = session;
  }
  sessionless_count.store(0);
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
  count_sessionless(s);
  if (s.backoff <= 0) s.next_try = epoch_seconds_now() + CATCH_UP_FIRST_SECONDS;
}

// `k` for its row now, unless earlier writes of that row wait; kept when the
// database refuses it for now. True when made now. `asked`: what the session
// source said earlier in the same write.
bool write_row(Kept k, SourceAnswer asked = std::nullopt) {
  const long long row = k.info.row;
  if (row == 0 || row == -1) return false;
  k.info.at = storage_time::stamp();
  State& s = journal_state();
  give_kept_rows_a_session(s, asked);
  Told told;
  bool done = false;
  {
    std::lock_guard lk(s.mutex);
    if (s.abandoned.count(row)) {
      order_journal_log().debug("[journal] Row {} is not written: the database never took its insert", row);
      return false;
    }
    const bool waits = std::any_of(s.kept.begin(), s.kept.end(), [&](const Kept& w) { return w.info.row == row; });
    const long long target = waits ? 0 : target_of(s, row);
    std::optional<Outcome> outcome;
    if (target > 0) {
      at(k.info.write, Phase::Before, target);
      outcome = make(s, k, target);
      at(k.info.write, Phase::After, target);
      done = outcome == Outcome::Made;
    }
    if (outcome == Outcome::Never) {
      fault(s, told, k.info.write, order_of(s, row), false, last_write_failure().what);
    } else if (!done) {
      order_journal_log().warning("[journal] Row {} not written now: kept to be written when the database takes writes",
                                  row);
      keep(s, std::move(k));
    }
    if (outcome) end_write(s, told, *outcome);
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

Kept entry_fill(long long row, long long qty, double price, const char* source) {
  Kept k = for_row(Write::EntryFilled, row);
  k.qty = qty;
  k.price = price;
  k.source = source;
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

// The insert of a new row: its id or -1, and what became of it.
struct Inserted {
  long long id = -1;
  Outcome outcome = Outcome::Refused;
  std::string error;  // why the database will never take it
};

Inserted insert(const OrderCRUD::JournalRow& row, SourceAnswer asked) {
  State& s = journal_state();
  give_kept_rows_a_session(s, asked);
  Told told;
  Inserted out;
  {
    std::lock_guard lk(s.mutex);
    if (row.session_id > 0) {
      at(Write::Open, Phase::Before, 0, row.attempt);
      out.id = orders().journal(row);
      at(Write::Open, Phase::After, out.id, row.attempt);
      out.outcome = outcome_of(out.id > 0);
      if (out.outcome == Outcome::Never) out.error = last_write_failure().what;
    } else {
      order_journal_log().warning("[journal] {} {} x{}: no session row could be made for it", row.side, row.symbol,
                                  row.quantity);
    }
    end_write(s, told, out.outcome);
  }
  tell(s, told);
  return out;
}

// A row the database will never take: told as the fault it is.
void never_taken(const SentOrder& o, const std::string& error) {
  State& s = journal_state();
  Told told;
  {
    std::lock_guard lk(s.mutex);
    fault(s, told, Write::Open, order_text(o.side, o.symbol, o.qty, o.broker_id), o.side == "SELL", error);
  }
  tell(s, told);
}

}  // namespace

long long open(const SentOrder& o, long long session_id, const std::string& mode, std::optional<double> stop_loss,
               std::optional<double> take_profit) {
  SourceAnswer asked;
  const auto row = journal_row(o, session_now(journal_state(), session_id, asked), mode, stop_loss, take_profit);
  const Inserted made = insert(row, asked);
  if (made.id > 0) return made.id;
  if (made.outcome == Outcome::Never) never_taken(o, made.error);
  order_journal_log().error("[journal] {} {} x{} not written: the order is not sent", o.side, o.symbol, o.qty);
  return -1;
}

long long open_exit(const SentOrder& o, long long session_id, const std::string& mode) {
  State& s = journal_state();
  SourceAnswer asked;
  const auto row = journal_row(o, session_now(s, session_id, asked), mode, std::nullopt, std::nullopt);
  const Inserted made = insert(row, asked);
  if (made.id > 0) return made.id;
  if (made.outcome == Outcome::Never) {
    // Nothing to keep: the sell goes out without a row, and what happens to
    // it afterwards has no row to go to either.
    never_taken(o, made.error);
    std::lock_guard lk(s.mutex);
    const long long stand_in = s.next_stand_in--;
    s.abandoned.insert(stand_in);
    return stand_in;
  }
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
  write_row(entry_fill(row, qty, price, source));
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

void folded(long long row, long long into) {
  if (row == into || row == 0 || row == -1 || into == 0 || into == -1) return;
  State& s = journal_state();
  {
    std::lock_guard lk(s.mutex);
    if (row < -1 && target_of(s, row) == 0) {
      // Never written: what waits for it goes, and it never reaches the database.
      abandon(s, row);
      return;
    }
  }
  Kept k = for_row(Write::Folded, row);
  k.into = into;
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
  State& s = journal_state();
  SourceAnswer asked;
  const auto fields = journal_row(part, session_now(s, session_id, asked), mode, stop_loss, take_profit);
  give_kept_rows_a_session(s, asked);
  Told told;
  long long id = -1;
  {
    std::lock_guard lk(s.mutex);
    const bool waits = std::any_of(s.kept.begin(), s.kept.end(), [&](const Kept& k) { return k.info.row == row; });
    if (row > 0 && !waits) {
      Outcome outcome = Outcome::Refused;
      std::string error;
      at(Write::Split, Phase::Before, row, fields.attempt);
      try {
        // Without a session the PARTIAL row waits like a refused one.
        if (fields.session_id <= 0) throw std::invalid_argument("no session row for the PARTIAL row");
        id = get_db()->connection([&](Connection&) {
          const long long made = orders().journal(fields);
          if (made <= 0) throw std::runtime_error("the PARTIAL row was refused");
          at(Write::Split, Phase::Within, made, fields.attempt);
          if (!orders().record_entry_fill(made, part.qty, price, source) || !orders().cancel(row, reason))
            throw std::runtime_error("the split was refused");
          return made;
        });
        outcome = Outcome::Made;
      } catch (const DatabaseError& e) {
        order_journal_log().warning("[journal] Split of row {} not written: {}", row, e.what());
        outcome = write_refused_for_now(e.code()) ? Outcome::Refused : Outcome::Never;
        error = e.what();
        id = -1;
      } catch (const std::invalid_argument& e) {
        order_journal_log().warning("[journal] Split of row {} not written: {}", row, e.what());
        id = -1;
      } catch (const std::exception& e) {
        order_journal_log().warning("[journal] Split of row {} not written: {}", row, e.what());
        outcome = outcome_of(false);
        error = last_write_failure().what;
        id = -1;
      }
      at(Write::Split, Phase::After, id > 0 ? id : row, fields.attempt);
      if (outcome == Outcome::Never) fault(s, told, Write::Split, order_of(s, row), false, error);
      end_write(s, told, outcome);
    }
  }
  tell(s, told);
  if (id > 0) return id;
  // The child's own row stays its order's one live row, with the fill.
  write_row(entry_fill(row, part.qty, price, source), asked);
  return row;
}

bool catch_up(bool now) {
  if (kept_count.load() == 0) return true;
  State& s = journal_state();
  {
    std::lock_guard lk(s.mutex);
    if (s.kept.empty()) return true;
    const double t = epoch_seconds_now();
    if (!now && t < s.next_try) return false;
    // Asked at once (an entry on every signal), a database that just refused
    // is not asked again within the first pause: each refusal is a line.
    if (now && t - s.refused_at < CATCH_UP_FIRST_SECONDS) return false;
  }
  SourceAnswer asked;
  give_kept_rows_a_session(s, asked);
  Told told;
  bool left = false;
  {
    std::lock_guard lk(s.mutex);
    if (s.kept.empty()) return true;
    if (replay(s, told)) told.refusing = note(s, true);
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

int set_health_listener(HealthListener listener, FaultListener on_fault) {
  State& s = journal_state();
  std::lock_guard lk(s.mutex);
  s.listener = std::move(listener);
  s.on_fault = std::move(on_fault);
  return ++s.listener_id;
}

void clear_health_listener(int id) {
  State& s = journal_state();
  std::lock_guard lk(s.mutex);
  if (s.listener_id != id) return;
  s.listener = nullptr;
  s.on_fault = nullptr;
}

int set_session_source(SessionSource source) {
  State& s = journal_state();
  std::lock_guard lk(s.mutex);
  s.session_source = std::move(source);
  return ++s.session_source_id;
}

void clear_session_source(int id) {
  State& s = journal_state();
  std::lock_guard lk(s.mutex);
  if (s.session_source_id == id) s.session_source = nullptr;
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
  s.refused_at = 0.0;
  s.listener = nullptr;
  kept_count.store(0);
  s.on_fault = nullptr;
  s.abandoned.clear();
  s.faults_told.clear();
  s.session_source = nullptr;
  sessionless_count.store(0);
}

}  // namespace journal

}  // namespace kestrelvane
